#include "jobs/job_controller.h"

#include <utility>

#include "jobs/default_jobs.h"
#include "platform/log.h"

namespace tolvern {
namespace {

// The stored value under `key` when it is of the expected kind; absent when
// not stored, and absent with one log line when of another kind.
template <typename Accepts>
std::optional<Value> storedValue(Preferences& preferences, const char* key, const char* expected,
                                 Accepts accepts) {
  std::optional<Value> value = preferences.copyValue(key);
  if (!value || accepts(*value)) return value;
  logMessage("Ignoring the stored \"%s\": expected %s, found %s", key, expected,
             typeName(value->type()));
  return std::nullopt;
}

std::optional<int64_t> storedInteger(Preferences& preferences, const char* key) {
  std::optional<Value> value =
      storedValue(preferences, key, "a number", [](const Value& v) { return v.isNumber(); });
  if (!value) return std::nullopt;
  return value->asInt64();
}

std::optional<bool> storedBoolean(Preferences& preferences, const char* key) {
  std::optional<Value> value =
      storedValue(preferences, key, "a number", [](const Value& v) { return v.isNumber(); });
  if (!value) return std::nullopt;
  return value->asBool();
}

int64_t releaseOf(const Value& defaultJob) {
  const Value* release = defaultJob.dictionary().find(kDefaultJobReleaseKey);
  return release ? release->asInt64() : 0;
}

}  // namespace

ComOrvaneJobController::ComOrvaneJobController(Preferences& preferences,
                                               NotificationCenter& center)
    : preferences_(preferences), center_(center) {
  center_.addObserver(
      this, [this](const Notification&) { setConfigChanged(); },
      kScheduledJobWasChangedNotification);
}

ComOrvaneJobController::~ComOrvaneJobController() { center_.removeObserver(this); }

bool ComOrvaneJobController::readJobsFromPrefs() {
  scheduledJobs_.reset();
  preferences_.synchronize();
  if (preferences_.readFailure()) return false;
  historyExpireTime_ = storedInteger(preferences_, kHistoryExpireTimeKey);
  historyExpireEnabled_ = storedBoolean(preferences_, kHistoryAutoExpireEnableKey);
  std::optional<Value> storedJobs = storedValue(preferences_, kScheduledJobsKey, "an array",
                                                [](const Value& v) { return v.isArray(); });
  jobListVersion_ = storedInteger(preferences_, kDefaultJobListVersionKey).value_or(-1);

  scheduledJobs_.emplace();
  if (storedJobs) {
    appendJobsFromStore(*storedJobs);
    configIsFactoryDefault_ = false;
  } else {
    configIsFactoryDefault_ = true;
  }
  createDefaultJobs();
  return true;
}

// Something in the stored list that is not a dictionary is no job; it is
// left out (with one log line) rather than failing the whole list.
void ComOrvaneJobController::appendJobsFromStore(const Value& storedJobs) {
  for (const Value& dictionary : storedJobs.array()) {
    if (auto job = ComOrvaneScheduledJob::initFromDictionary(dictionary))
      scheduledJobs_->push_back(std::move(job));
  }
}

bool ComOrvaneJobController::readJobsFromDictArray(const Value* array) {
  scheduledJobs_.reset();
  if (array == nullptr || !array->isArray()) return false;
  JobList jobs;
  for (const Value& dictionary : array->array()) {
    auto job = ComOrvaneScheduledJob::initFromDictionary(dictionary);
    if (!job) return false;
    jobs.push_back(std::move(job));
  }
  scheduledJobs_ = std::move(jobs);
  return true;
}

void ComOrvaneJobController::createDefaultJobs() {
  if (!scheduledJobs_) scheduledJobs_.emplace();
  const int64_t version = jobListVersion_.value_or(-1);
  for (const Value& defaultJob : builtInDefaultJobs()) {
    const int64_t release = releaseOf(defaultJob);
    if (version < release && release <= kToolReleaseNumber)
      scheduledJobs_->push_back(ComOrvaneScheduledJob::initFromDictionary(defaultJob));
  }
  if (version < kToolReleaseNumber) jobListVersion_ = kToolReleaseNumber;
  if (!historyExpireTime_) historyExpireTime_ = kDefaultHistoryExpireDays;
  if (!historyExpireEnabled_) historyExpireEnabled_ = true;
}

void ComOrvaneJobController::saveJobsToPrefs() {
  if (jobListVersion_) preferences_.setValue(kDefaultJobListVersionKey, Value(*jobListVersion_));
  if (scheduledJobs_) preferences_.setValue(kScheduledJobsKey, Value(jobDictArray()));
  preferences_.synchronize();
}

Array ComOrvaneJobController::jobDictArray() const {
  Array dictionaries;
  if (scheduledJobs_) {
    dictionaries.reserve(scheduledJobs_->size());
    for (const auto& job : *scheduledJobs_) dictionaries.emplace_back(job->dictionaryRep());
  }
  return dictionaries;
}

std::vector<ComOrvaneScheduledJob*> ComOrvaneJobController::jobEnumerator() const {
  std::vector<ComOrvaneScheduledJob*> jobs;
  if (scheduledJobs_) {
    for (const auto& job : *scheduledJobs_) jobs.push_back(job.get());
  }
  return jobs;
}

size_t ComOrvaneJobController::numberOfJobs() const {
  return scheduledJobs_ ? scheduledJobs_->size() : 0;
}

ComOrvaneScheduledJob* ComOrvaneJobController::jobID(std::string_view jobID) const {
  if (!scheduledJobs_) return nullptr;
  for (const auto& job : *scheduledJobs_) {
    if (job->jobID() == jobID) return job.get();
  }
  return nullptr;
}

}  // namespace tolvern
