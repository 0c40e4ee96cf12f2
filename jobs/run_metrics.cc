/*
 * Turns the job list and the run journal into a Prometheus textfile, one gauge family after
 * another, and puts it in place as a whole. The text is built without touching any file: each job
 * is paired with its last finished run, and small callbacks supply the value for each family or
 * leave the job out. The writer settles the path, opens and checks the folder, reads the journal
 * and only then asks for the jobs, so an early exit costs little. It remembers the last failure
 * logged and whether the default folder was missing, which keeps repeated updates quiet.
 */
#include "jobs/run_metrics.h"

#include <stdio.h>

#include <algorithm>
#include <map>

#include "platform/atomic_file.h"
#include "platform/calendar_date.h"
#include "platform/checked_directory.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace tolvern {
namespace {

// The length of the well-formed UTF-8 sequence at the start of `text`; 0
// when it is not one.
size_t utf8SequenceLength(std::string_view text) {
  // `text` must not be empty, since its first byte is read unchecked; labelValue() calls this only
  // while text remains.
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  size_t length;
  if (lead < 0x80) {
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    // Leads 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII.
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (size_t i = 1; i < length; ++i)
    if ((byte(i) & 0xC0) != 0x80) return 0;
  // Overlong forms, surrogates and code points past U+10FFFF.
  if (lead == 0xE0 && byte(1) < 0xA0) return 0;
  if (lead == 0xED && byte(1) >= 0xA0) return 0;
  if (lead == 0xF0 && byte(1) < 0x90) return 0;
  if (lead == 0xF4 && byte(1) >= 0x90) return 0;
  return length;
}

// A label value as the exposition format writes it: UTF-8 (anything else,
// and control characters, as U+FFFD), with backslash, double quote and line
// feed escaped.
std::string labelValue(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    size_t length = utf8SequenceLength(text);
    const unsigned char first = static_cast<unsigned char>(text[0]);
    // Only one byte is dropped here, so decoding resumes at the very next one: a lone E2 82 at the
    // end of a name gives two U+FFFD. Line feed is exempt because it has an escape of its own
    // below.
    if (length == 0 || (first < 0x20 && first != '\n') || first == 0x7F) {
      out += "\xEF\xBF\xBD";
      text.remove_prefix(1);
      continue;
    }
    if (text[0] == '\\') {
      out += "\\\\";
    } else if (text[0] == '"') {
      out += "\\\"";
    } else if (text[0] == '\n') {
      out += "\\n";
    } else {
      out.append(text.substr(0, length));
    }
    text.remove_prefix(length);
  }
  return out;
}

std::string number(double value) {
  char text[64];
  snprintf(text, sizeof text, "%.3f", value);
  return text;
}

struct Family {
  const char* name;
  const char* help;
};

constexpr Family kEnabled{"tolvern_job_enabled", "Whether the job is enabled (1) or not (0)."};
constexpr Family kStart{"tolvern_job_last_run_start_timestamp_seconds",
                        "When the job's last finished run started, in seconds since 1970."};
constexpr Family kEnd{"tolvern_job_last_run_end_timestamp_seconds",
                      "When the job's last finished run ended, in seconds since 1970."};
constexpr Family kDuration{"tolvern_job_last_run_duration_seconds",
                           "How long the job's last finished run took, time paused included."};
constexpr Family kPaused{"tolvern_job_last_run_paused_seconds",
                         "How long the job's last finished run was paused (on battery, or the "
                         "computer in use)."};
constexpr Family kSuccess{"tolvern_job_last_run_success",
                          "1 when the job's last finished run succeeded; 0 when it failed, was "
                          "killed, could not start, was stopped or was interrupted."};
constexpr Family kResult{"tolvern_job_last_run_result",
                         "The result of the job's last finished run, as its label (always 1)."};
constexpr Family kExitStatus{"tolvern_job_last_run_exit_status",
                             "The exit status of the job's last finished run, when its program "
                             "exited."};

void header(std::string& text, const Family& family) {
  text += std::string("# HELP ") + family.name + " " + family.help + "\n# TYPE " + family.name +
          " gauge\n";
}

}  // namespace

std::string runMetricsText(const std::vector<MetricsJob>& jobs, const std::vector<RunRecord>& runs) {
  // The last run with an end of each job: the journal holds runs in the
  // order of their starts.
  std::map<std::string_view, const RunRecord*> last;
  // Later runs overwrite earlier ones, and a run still without an end does not displace the
  // finished one before it. The keys are views into `runs`, which outlives the map.
  for (const RunRecord& run : runs)
    if (run.end) last[run.start.jobID] = &run;
  // Both vectors run parallel to `jobs`: index i means the same job in all three.
  std::vector<std::string> labels;
  std::vector<const RunRecord*> lastRuns;
  for (const MetricsJob& job : jobs) {
    // The closing brace must stay the last character, as the result family inserts its extra label
    // just before it.
    labels.push_back("{job_id=\"" + labelValue(job.id) + "\",job_name=\"" + labelValue(job.name) +
                     "\"}");
    auto found = last.find(job.id);
    lastRuns.push_back(found == last.end() ? nullptr : found->second);
  }
  std::string text;
  // Jobs are looped over inside each family because the format wants all samples of a metric
  // together under its header. An empty optional leaves out that job's sample, while the header is
  // written regardless.
  auto family = [&](const Family& f, auto value) {
    header(text, f);
    for (size_t i = 0; i < jobs.size(); ++i) {
      std::optional<std::string> shown = value(jobs[i], lastRuns[i]);
      if (shown) text += f.name + labels[i] + " " + *shown + "\n";
    }
  };
  // Skips jobs without a finished run. The callbacks may therefore dereference `end` unchecked,
  // since `last` holds only runs that have one.
  auto ofRun = [&](const Family& f, auto value) {
    family(f, [&](const MetricsJob&, const RunRecord* run) -> std::optional<std::string> {
      if (!run) return std::nullopt;
      return value(*run);
    });
  };
  family(kEnabled, [](const MetricsJob& job, const RunRecord*) -> std::optional<std::string> {
    return job.enabled ? "1" : "0";
  });
  ofRun(kStart, [](const RunRecord& r) -> std::optional<std::string> {
    return number(r.start.startDate + kReferenceInstantUnixSeconds);
  });
  ofRun(kEnd, [](const RunRecord& r) -> std::optional<std::string> {
    return number(r.end->endDate + kReferenceInstantUnixSeconds);
  });
  ofRun(kDuration, [](const RunRecord& r) -> std::optional<std::string> {
    // If the clock was set back during a run, its end can precede its start: start 1000 and end
    // 990 give 0.000, not -10.000.
    return number(std::max(0.0, r.end->endDate - r.start.startDate));
  });
  ofRun(kPaused, [](const RunRecord& r) -> std::optional<std::string> {
    return number(r.end->pausedSeconds);
  });
  ofRun(kSuccess, [](const RunRecord& r) -> std::optional<std::string> {
    return r.end->result == RunOutcome::Succeeded ? "1" : "0";
  });
  // Written by hand because here the varying part is a label and not the value:
  // {job_id="a",job_name="b"} gains ,result="..." ahead of its brace.
  header(text, kResult);
  for (size_t i = 0; i < jobs.size(); ++i) {
    if (!lastRuns[i]) continue;
    std::string withResult = labels[i];
    withResult.insert(withResult.size() - 1,
                      std::string(",result=\"") + runOutcomeName(lastRuns[i]->end->result) + "\"");
    text += std::string(kResult.name) + withResult + " 1\n";
  }
  ofRun(kExitStatus, [](const RunRecord& r) -> std::optional<std::string> {
    // No sample is written for a negative status or a run ended by a signal, so neither can be
    // mistaken for a real exit status.
    if (r.end->exitStatus < 0 || r.end->signal != 0) return std::nullopt;
    return std::to_string(r.end->exitStatus);
  });
  return text;
}

std::optional<std::string> whyNotAMetricsFile(const Value& setting) {
  if (!setting.isString()) return std::string("\"") + kMetricsFileKey + "\" must be a string";
  const std::string& path = setting.string();
  if (path.empty()) return std::nullopt;
  constexpr std::string_view kSuffix = ".prom";
  // Without a slash this is npos, but then the first test below already refuses the path before
  // the subtraction is used. The name must be longer than the suffix: "/a/.prom" has a name of 5
  // characters and is refused, "/a/x.prom" has 6 and passes.
  const size_t slash = path.rfind('/');
  if (path[0] != '/' || path.size() - slash - 1 <= kSuffix.size() || !path.ends_with(kSuffix))
    return std::string("\"") + kMetricsFileKey +
           "\" must be an absolute path of a file whose name ends in .prom (or empty for none)";
  return std::nullopt;
}

// Compares with the last message only: a different failure is logged, and so is the same one after
// a successful update has cleared it.
void RunMetricsWriter::report(const std::string& failure) {
  if (failure == lastReported_) return;
  lastReported_ = failure;
  logMessage("Not writing the run metrics: %s", failure.c_str());
}

bool RunMetricsWriter::update(const std::optional<Value>& setting,
                              const std::function<std::vector<MetricsJob>()>& jobs,
                              const RunJournal& journal) {
  // The remembered absence concerns the default folder alone, so a path from the setting is still
  // tried.
  if (!setting && defaultFolderMissing_) return false;
  std::string path = systemPath(kDefaultMetricsFile);
  if (setting) {
    if (std::optional<std::string> why = whyNotAMetricsFile(*setting)) {
      report(*why);
      return false;
    }
    if (setting->string().empty()) return false;
    path = systemPath(setting->string());
  }
  const size_t slash = path.rfind('/');
  // For a file directly under the root, the part before the slash would be empty.
  const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
  std::string error;
  bool missing = false;
  // The ownership check and the write both use this descriptor, so the folder examined is the one
  // written to even if its path changes meanwhile.
  UniqueFd dir = openDirectoryWithoutLinks(folder, &error, &missing);
  if (!dir) {
    if (missing && !setting) {
      defaultFolderMissing_ = true;
    } else {
      report(error);
    }
    return false;
  }
  struct stat st;
  std::string why;
  if (fstat(dir.get(), &st) != 0 || !ownedAndGuarded(st, &why)) {
    // `why` is still empty when fstat() itself failed, as the second check never ran.
    report(folder + ": " + (why.empty() ? std::string("cannot be examined") : why));
    return false;
  }
  std::optional<std::vector<RunRecord>> runs = journal.readRuns(&error);
  if (!runs) {
    report(error);
    return false;
  }
  if (!writeFileAtomicallyAt(dir.get(), folder, path.substr(slash + 1),
                             runMetricsText(jobs(), *runs), 0644, false, &error)) {
    report(error);
    return false;
  }
  lastReported_.clear();
  return true;
}

}  // namespace tolvern
