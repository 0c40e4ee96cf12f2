// Run metrics for Prometheus' node exporter: after each run the runner (the
// daemon, -X, -x) writes a textfile in the exposition format with each job
// of the list and its last finished run, as the run journal
// (jobs/run_journal.h) holds it, for the node exporter's textfile
// collector to serve:
//   tolvern_job_enabled                           1 or 0, for every job
//   tolvern_job_last_run_start_timestamp_seconds  the run's start (Unix time)
//   tolvern_job_last_run_end_timestamp_seconds    its end
//   tolvern_job_last_run_duration_seconds         from start to end, paused time included
//   tolvern_job_last_run_paused_seconds           the time of that spent paused
//   tolvern_job_last_run_success                  1 when it succeeded, else 0
//   tolvern_job_last_run_result{result=...}       1, its result as the label
//   tolvern_job_last_run_exit_status              its exit status, when it exited
// each labelled with job_id and job_name; a job that has not run since the
// journal was begun has only the first. So an alert on
// tolvern_job_last_run_success == 0 names each job whose last run failed.
//
// Where: the store's "Metrics file" (an absolute path; the empty string
// turns the file off), by default kDefaultMetricsFile, the folder that
// Debian's node exporter reads. The file's folder is never made: where it
// does not exist (no node exporter) nothing is written, silently for the
// default and with one log line for a folder the setting names. The folder
// is reached without following any link and must be root's and writable by
// nobody else (platform/checked_directory.h); the file (0644) replaces the
// old one whole, without a flush of its own, since the next run writes it
// again. Failures are logged once per writer, never hold a run back.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "jobs/run_journal.h"
#include "platform/value.h"

namespace tolvern {

/// The store's key for the textfile's place.
inline constexpr char kMetricsFileKey[] = "Metrics file";
/// Its place unless the store says otherwise (under the system root).
inline constexpr char kDefaultMetricsFile[] = "/var/lib/prometheus/node-exporter/tolvern.prom";

/// A job of the list, as the metrics name it.
struct MetricsJob {
  std::string id;
  std::string name;
  bool enabled = false;
};

/// The exposition text for `jobs` (in their order) and the runs of the
/// journal: for each job, its last run with an end.
std::string runMetricsText(const std::vector<MetricsJob>& jobs, const std::vector<RunRecord>& runs);

/// Why `setting` cannot stand under kMetricsFileKey: not a string, or
/// neither empty nor an absolute path of a file whose name ends in
/// ".prom"; none when it can.
std::optional<std::string> whyNotAMetricsFile(const Value& setting);

class RunMetricsWriter {
 public:
  /// Writes the textfile for the jobs `jobs` gives from `journal`, where
  /// `setting` (the stored value under kMetricsFileKey, if any) puts it;
  /// `jobs` is asked only then (a runner without a node exporter pays for
  /// no list after each run). False when it was not written (off, no
  /// folder, a failure).
  bool update(const std::optional<Value>& setting,
              const std::function<std::vector<MetricsJob>()>& jobs, const RunJournal& journal);
  /// The default place's folder found missing is looked for again at the
  /// next update(), not before: a pass of many runs on a machine without a
  /// node exporter looks once (the pass calls this at its start).
  void lookForTheFolderAgain() { defaultFolderMissing_ = false; }

 private:
  void report(const std::string& failure);
  std::string lastReported_;
  bool defaultFolderMissing_ = false;  ///< see lookForTheFolderAgain()
};

}  // namespace tolvern
