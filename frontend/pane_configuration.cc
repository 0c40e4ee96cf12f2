/*
 * Passes the job list and its settings between the pane link and a Configuration that the
 * front-end owns. A delivered list is stored twice, once to be edited and once as the baseline,
 * and the getters hand the current fields back at the time they are asked.
 */
#include "frontend/pane_configuration.h"

#include <utility>

namespace tolvern::frontend {
namespace {

// Tests whether the field is set, not what it holds: false, 0 and an empty array are still
// answers.
template <typename T>
std::optional<Value> answer(const std::optional<T>& field) {
  if (!field) return std::nullopt;
  return Value(*field);
}

}  // namespace

void ConfigurationPane::readJobsFromDictArray(Value jobs) {
  // The tool sends what is stored; anything but an array is no job list.
  if (jobs.isArray()) {
    // The copy has to come first, as the next line gives up the array held in `jobs`.
    configuration_.jobs = jobs.array();
    configuration_.jobsAsRead = std::move(jobs.array());
  } else {
    // Both go together, so no old baseline is left beside a missing list. Edits to the previous
    // list are dropped too.
    configuration_.jobs.reset();
    configuration_.jobsAsRead.reset();
  }
  // Counts each delivery, including one that was not an array.
  ++jobListsReceived_;
}

std::optional<Value> ConfigurationPane::jobHistoryDictArray() {
  return answer(configuration_.history);
}
std::optional<Value> ConfigurationPane::historyExpireEnabled() {
  return answer(configuration_.historyExpireEnabled);
}
std::optional<Value> ConfigurationPane::historyExpireTime() {
  return answer(configuration_.historyExpireTime);
}
std::optional<Value> ConfigurationPane::jobListVersion() {
  return answer(configuration_.jobListVersion);
}
std::optional<Value> ConfigurationPane::jobDictArray() { return answer(configuration_.jobs); }
std::optional<Value> ConfigurationPane::jobDictArrayAsRead() {
  return answer(configuration_.jobsAsRead);
}
std::optional<Value> ConfigurationPane::jobHistoryDictArrayAsRead() {
  return answer(configuration_.historyAsRead);
}
std::optional<Value> ConfigurationPane::productSettings() {
  // Unlike an empty job list, an empty settings dictionary is answered as none.
  if (!configuration_.settings || configuration_.settings->empty()) return std::nullopt;
  return Value(*configuration_.settings);
}

}  // namespace tolvern::frontend
