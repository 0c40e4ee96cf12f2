// The configuration a front-end holds in memory, and the pane-link handler
// that serves it.
//
// Configuration: the job list (job dictionaries, the stored form of jobs)
// and, optionally, the history and its settings to be stored with it.
// ConfigurationPane keeps the job list that -r sends into it and answers
// -w's questions from it: a field left empty is answered with none, so -w
// leaves that key as stored (an empty job list, by contrast, is a list and
// is stored).
//
// With the job list, the configuration keeps the list as -r delivered it
// (jobsAsRead) and answers it too: -w then stores only what this front-end
// changed since, so an edit here never undoes another writer's change to
// another job, or a run date recorded meanwhile. Without it (a list made
// from nothing), -w stores the list whole.
#pragma once

#include <cstdint>
#include <optional>

#include "frontend/pane_server.h"
#include "platform/value.h"

namespace tolvern::frontend {

struct Configuration {
  /// The job list; none until it was received or set. -w fails without one.
  std::optional<Array> jobs;
  /// The job list as received, before the edits of `jobs`; none to store
  /// `jobs` whole.
  std::optional<Array> jobsAsRead;
  /// History entries ({"Date", "Message"} dictionaries) to store, or none.
  std::optional<Array> history;
  /// The history as read before the edits of `history`; none to store
  /// `history` whole.
  std::optional<Array> historyAsRead;
  std::optional<bool> historyExpireEnabled;
  std::optional<int64_t> historyExpireTime;
  std::optional<int64_t> jobListVersion;
  /// The product's settings to store (jobs/product_settings.h), key by
  /// key; none, or an empty dictionary, leaves them as stored.
  std::optional<Dictionary> settings;
};

class ConfigurationPane : public PaneHandler {
 public:
  /// Serves `configuration` (not owned; it must outlive the handler).
  explicit ConfigurationPane(Configuration& configuration) : configuration_(configuration) {}

  /// How many job lists -r has delivered.
  int jobListsReceived() const { return jobListsReceived_; }

  void readJobsFromDictArray(Value jobs) override;
  std::optional<Value> jobHistoryDictArray() override;
  std::optional<Value> historyExpireEnabled() override;
  std::optional<Value> historyExpireTime() override;
  std::optional<Value> jobListVersion() override;
  std::optional<Value> jobDictArray() override;
  std::optional<Value> jobDictArrayAsRead() override;
  std::optional<Value> jobHistoryDictArrayAsRead() override;
  std::optional<Value> productSettings() override;

 private:
  Configuration& configuration_;
  int jobListsReceived_ = 0;
};

}  // namespace tolvern::frontend
