// The configuration a front-end holds in memory, and the pane-link handler
// that serves it.
//
// Configuration: the job list (job dictionaries, the stored form of jobs)
// and, optionally, the history and its settings to be stored with it.
// ConfigurationPane keeps the job list that -r sends into it and answers
// -w's questions from it: a field left empty is answered with none, so -w
// leaves that key as stored (an empty job list, by contrast, is a list and
// is stored).
#pragma once

#include <cstdint>
#include <optional>

#include "frontend/pane_server.h"
#include "platform/value.h"

namespace tolvern::frontend {

struct Configuration {
  /// The job list; none until it was received or set. -w fails without one.
  std::optional<Array> jobs;
  /// History entries ({"Date", "Message"} dictionaries) to store, or none.
  std::optional<Array> history;
  std::optional<bool> historyExpireEnabled;
  std::optional<int64_t> historyExpireTime;
  std::optional<int64_t> jobListVersion;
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

 private:
  Configuration& configuration_;
  int jobListsReceived_ = 0;
};

}  // namespace tolvern::frontend
