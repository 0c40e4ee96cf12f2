#include "jobs/scheduled_job.h"

#include <sys/stat.h>

#include <cmath>
#include <utility>

#include "jobs/job_identifier.h"
#include "jobs/job_log_file.h"
#include "jobs/probes.h"
#include "platform/log.h"
#include "platform/plist_xml.h"

namespace tolvern {
namespace {

constexpr int32_t kDefaultIdleTime = 300;

// The keys of the dictionary form that the record interprets.
constexpr const char* kInterpretedKeys[] = {
    "pathToScript", "arguments",   "Schedule Type", "Schedule Info", "name",
    "enabled",      "lastRunStartDate", "lastRunEndDate", "logFileName", "waitForIdle",
    "idleTime",     "runOnBattery", "JobVarInfo",   "JobVarValues",  "id",
    "wakeToRun",
    kDeadlineDaysKey, kTimeLimitKey, kRetryCountKey, kRetryDelayKey,
};

bool isInterpretedKey(std::string_view key) {
  for (const char* known : kInterpretedKeys)
    if (key == known) return true;
  return false;
}

// Reads the interpreted keys of a stored dictionary and gathers what it
// cannot interpret (a value of the wrong kind), which the record keeps as
// stored.
class DictionaryReader {
 public:
  DictionaryReader(const Dictionary& dictionary, Dictionary* kept)
      : dictionary_(dictionary), kept_(kept) {}

  // The value under `key` when it is of the kind the dictionary form
  // expects; null when absent, and null with one log line when of another
  // kind (then kept).
  template <typename Accepts>
  const Value* typedValue(const char* key, const char* expected, Accepts accepts) {
    const Value* value = dictionary_.find(key);
    if (value == nullptr || accepts(*value)) return value;
    logMessage("Ignoring \"%s\" of a scheduled job: expected %s, found %s", key, expected,
               typeName(value->type()));
    kept_->set(key, *value);
    return nullptr;
  }

  std::optional<std::string> stringUnder(const char* key) {
    const Value* v = typedValue(key, "a string", [](const Value& x) { return x.isString(); });
    if (v == nullptr) return std::nullopt;
    return v->string();
  }

  std::optional<Value> numberUnder(const char* key) {
    const Value* v = typedValue(key, "a number", [](const Value& x) { return x.isNumber(); });
    if (v == nullptr) return std::nullopt;
    return *v;
  }

  // An integer in the range of int64_t; anything else is kept as stored.
  std::optional<int64_t> integerUnder(const char* key) {
    const Value* v = typedValue(key, "an integer", [](const Value& x) {
      return x.isInteger() && !x.integerValue().isUnsigned;
    });
    if (v == nullptr) return std::nullopt;
    return v->asInt64();
  }

  std::optional<CalendarDate> dateUnder(const char* key) {
    const Value* v = typedValue(key, "a date", [](const Value& x) { return x.isDate(); });
    if (v == nullptr) return std::nullopt;
    return CalendarDate(v->date());
  }

  // The string elements of an array; an array holding anything else is
  // kept as stored (with one log line), and its strings are still used.
  std::optional<std::vector<std::string>> stringsUnder(const char* key) {
    const Value* v = typedValue(key, "an array of strings", [](const Value& x) { return x.isArray(); });
    if (v == nullptr) return std::nullopt;
    std::vector<std::string> strings;
    bool others = false;
    for (const Value& element : v->array()) {
      if (element.isString()) {
        strings.push_back(element.string());
      } else {
        others = true;
      }
    }
    if (others) {
      logMessage("Ignoring the elements of \"%s\" of a scheduled job that are not strings", key);
      kept_->set(key, *v);
    }
    return strings;
  }

  std::optional<Dictionary> dictionaryUnder(const char* key) {
    const Value* v = typedValue(key, "a dictionary", [](const Value& x) { return x.isDictionary(); });
    if (v == nullptr) return std::nullopt;
    return v->dictionary();
  }

  // Keeps a stored value the record has no field to write back from.
  void keep(const char* key) {
    if (const Value* value = dictionary_.find(key)) kept_->set(key, *value);
  }

  // Keeps every key the record does not interpret.
  void keepOthers() {
    for (const auto& [key, value] : dictionary_)
      if (!isInterpretedKey(key)) kept_->set(key, value);
  }

 private:
  const Dictionary& dictionary_;
  Dictionary* kept_;
};

Array toArray(const std::vector<std::string>& strings) {
  Array array;
  for (const std::string& s : strings) array.emplace_back(s);
  return array;
}

// A number as the record keeps a 32-bit integer: the integer value, wrapped
// to 32 bits as a C int conversion does.
int32_t int32Value(const Value& number) {
  return static_cast<int32_t>(static_cast<uint32_t>(number.asInt64()));
}

}  // namespace

std::unique_ptr<ComOrvaneScheduledJob> ComOrvaneScheduledJob::initWithPath(
    InitArguments arguments) {
  return std::make_unique<ComOrvaneScheduledJob>(PrivateTag{}, std::move(arguments));
}

ComOrvaneScheduledJob::ComOrvaneScheduledJob(PrivateTag, InitArguments a)
    : pathToScript_(std::move(a.path)),
      arguments_(std::move(a.arguments)),
      scheduler_(std::move(a.scheduler)),
      logFileName_(std::move(a.logFileName)) {
  // The date defaults read the log file name, stored above.
  lastRunStartSeconds_ =
      (a.lastRunStartDate ? *a.lastRunStartDate : logFileDate()).timeIntervalSinceReferenceDate();
  lastRunEndSeconds_ =
      (a.lastRunEndDate ? *a.lastRunEndDate : logFileDate()).timeIntervalSinceReferenceDate();
  name_ = std::move(a.name);
  enabled_ = a.enabled ? a.enabled->asBool() : false;
  waitForIdle_ = a.waitForIdle ? a.waitForIdle->asBool() : true;
  idleTime_ = a.idleTime ? int32Value(*a.idleTime) : kDefaultIdleTime;
  runOnBattery_ = a.runOnBattery && a.runOnBattery->asBool() ? 1 : 0;
  if (a.varInfoFile || a.varValues)
    variables_ = std::make_unique<Variables>(
        Variables{std::move(a.varInfoFile), std::move(a.varValues)});
  if (a.limits != JobLimits{}) limitState_ = std::make_unique<LimitState>(LimitState{a.limits, {}});
  jobID_ = a.jobID ? std::move(*a.jobID) : newJobIdentifier();
}

ComOrvaneScheduledJob::~ComOrvaneScheduledJob() = default;

std::unique_ptr<ComOrvaneScheduledJob> ComOrvaneScheduledJob::initFromDictionary(
    const Value& dictionary) {
  if (!dictionary.isDictionary()) {
    logMessage("Ignoring a scheduled job that is %s, not a dictionary",
               typeName(dictionary.type()));
    return nullptr;
  }
  return initFromDictionary(dictionary.dictionary());
}

std::unique_ptr<ComOrvaneScheduledJob> ComOrvaneScheduledJob::initFromDictionary(
    const Dictionary& d) {
  Dictionary kept;
  DictionaryReader r(d, &kept);
  std::optional<std::string> scheduleType = r.stringUnder("Schedule Type");
  const Value* scheduleInfo =
      r.typedValue("Schedule Info", "an array", [](const Value& x) { return x.isArray(); });
  InitArguments a;
  a.path = r.stringUnder("pathToScript");
  a.arguments = r.stringsUnder("arguments");
  a.scheduler = ComOrvaneScheduler::schedulerFromString(scheduleType ? &*scheduleType : nullptr,
                                                        scheduleInfo);
  // Schedule keys the schedule does not write back (an unknown type, data
  // a Wake schedule has no use for) are kept as stored.
  if (scheduleType && !(a.scheduler && a.scheduler->type())) r.keep("Schedule Type");
  if (scheduleInfo && !(a.scheduler && a.scheduler->data())) r.keep("Schedule Info");
  a.lastRunStartDate = r.dateUnder("lastRunStartDate");
  a.lastRunEndDate = r.dateUnder("lastRunEndDate");
  a.logFileName = r.stringUnder("logFileName");
  a.name = r.stringUnder("name");
  a.enabled = r.numberUnder("enabled");
  a.waitForIdle = r.numberUnder("waitForIdle");
  a.idleTime = r.numberUnder("idleTime");
  a.runOnBattery = r.numberUnder("runOnBattery");
  a.varInfoFile = r.stringUnder("JobVarInfo");
  a.varValues = r.dictionaryUnder("JobVarValues");
  a.jobID = r.stringUnder("id");
  std::optional<Value> wakeToRun = r.numberUnder("wakeToRun");
  a.limits.deadlineDays = r.integerUnder(kDeadlineDaysKey);
  a.limits.timeLimit = r.integerUnder(kTimeLimitKey);
  a.limits.retryCount = r.integerUnder(kRetryCountKey);
  a.limits.retryDelay = r.integerUnder(kRetryDelayKey);
  r.keepOthers();
  std::unique_ptr<ComOrvaneScheduledJob> job = initWithPath(std::move(a));
  if (wakeToRun) job->wakeToRun_ = wakeToRun->asBool();
  job->kept_ = std::move(kept);
  return job;
}

std::unique_ptr<ComOrvaneScheduledJob> ComOrvaneScheduledJob::defaultNewJob() {
  InitArguments a;
  a.path = "";
  a.arguments = std::vector<std::string>{""};
  Array everyDay{Value(1)};
  a.scheduler = std::make_unique<ComOrvaneSchedulerInterval>(&everyDay);
  a.logFileName = "";
  a.name = "New Job";
  a.enabled = Value(true);
  a.waitForIdle = Value(true);
  a.idleTime = Value(kDefaultIdleTime);
  a.runOnBattery = Value(false);
  return initWithPath(std::move(a));
}

Dictionary ComOrvaneScheduledJob::dictionaryRep() const {
  // Every job end builds the form of every job: room for all its keys at once.
  constexpr size_t kFieldKeys = 16;
  Dictionary d;
  d.reserve(kFieldKeys + kept_.size());
  if (pathToScript_) d.set("pathToScript", *pathToScript_);
  if (arguments_) d.set("arguments", toArray(*arguments_));
  if (scheduler_) {
    if (std::optional<std::string> type = scheduler_->type()) d.set("Schedule Type", *type);
    if (const Array* data = scheduler_->data()) d.set("Schedule Info", *data);
  }
  if (name_) d.set("name", *name_);
  d.set("enabled", enabled_);
  d.set("lastRunStartDate", Date{lastRunStartSeconds_});
  d.set("lastRunEndDate", Date{lastRunEndSeconds_});
  if (logFileName_) d.set("logFileName", *logFileName_);
  d.set("waitForIdle", waitForIdle_);
  d.set("idleTime", idleTime_);
  d.set("runOnBattery", runOnBattery_ != 0);
  if (varInfoFile()) d.set("JobVarInfo", *varInfoFile());
  if (varValues()) d.set("JobVarValues", *varValues());
  d.set("id", jobID_);
  if (wakeToRun_) d.set("wakeToRun", *wakeToRun_);
  // Only what is stored: a job without them keeps the form it had.
  const JobLimits& l = limits();
  if (l.deadlineDays) d.set(kDeadlineDaysKey, *l.deadlineDays);
  if (l.timeLimit) d.set(kTimeLimitKey, *l.timeLimit);
  if (l.retryCount) d.set(kRetryCountKey, *l.retryCount);
  if (l.retryDelay) d.set(kRetryDelayKey, *l.retryDelay);
  for (const auto& [key, value] : kept_) d.set(key, value);
  return d;
}

const std::optional<std::string>& ComOrvaneScheduledJob::varInfoFile() const {
  static const std::optional<std::string> none;
  return variables_ ? variables_->infoFile : none;
}

const std::optional<Dictionary>& ComOrvaneScheduledJob::varValues() const {
  static const std::optional<Dictionary> none;
  return variables_ ? variables_->values : none;
}

ComOrvaneScheduledJob::RunState& ComOrvaneScheduledJob::runState() {
  if (!runState_) runState_ = std::make_unique<RunState>();
  return *runState_;
}

void ComOrvaneScheduledJob::releaseRunState() {
  if (runState_ && !isRunning_ && !runState_->jobTask && !runState_->lastRefusal &&
      runState_->runningElsewhereLogged.empty())
    runState_.reset();
}

std::string ComOrvaneScheduledJob::description() const {
  return writeXmlPropertyList(Value(dictionaryRep()));
}

int32_t ComOrvaneScheduledJob::runOnBattery() const {
  if (powerSourceState() == kPowerSourceUnknown) return -1;
  return runOnBattery_;
}

void ComOrvaneScheduledJob::setEnabled(bool enabled) {
  enabled_ = enabled;
  kept_.erase("enabled");
}

void ComOrvaneScheduledJob::setScheduler(std::unique_ptr<ComOrvaneScheduler> scheduler) {
  scheduler_ = std::move(scheduler);
  kept_.erase("Schedule Type");
  kept_.erase("Schedule Info");
}

void ComOrvaneScheduledJob::setLastRunStartDate(std::optional<CalendarDate> date) {
  lastRunStartSeconds_ = (date ? *date : CalendarDate::date()).timeIntervalSinceReferenceDate();
  kept_.erase("lastRunStartDate");
}

void ComOrvaneScheduledJob::setLastRunEndDate(std::optional<CalendarDate> date) {
  lastRunEndSeconds_ = (date ? *date : CalendarDate::date()).timeIntervalSinceReferenceDate();
  kept_.erase("lastRunEndDate");
}

// Stored dates keep whole seconds (the property-list form has no fraction),
// so the modification time is cut to whole seconds too: otherwise a log file
// written at the end of the run that the stored end date records would look
// newer than that end once the list had been saved and read back.
CalendarDate ComOrvaneScheduledJob::logFileDate() const {
  if (!logFileName_ || logFileName_->empty()) return CalendarDate();
  struct stat attributes;
  if (stat(logFilePath().c_str(), &attributes) != 0) return CalendarDate();
  return CalendarDate(static_cast<double>(attributes.st_mtim.tv_sec) -
                      kReferenceInstantUnixSeconds);
}

std::string ComOrvaneScheduledJob::logFilePath() const {
  return expandTildeInPath(logFileName_.value_or(""));
}

CalendarDate ComOrvaneScheduledJob::lastRunDateMerged() {
  CalendarDate logDate = logFileDate();
  if (logDate.timeIntervalSinceReferenceDate() > lastRunEndSeconds_) {
    setLastRunStartDate(logDate);
    setLastRunEndDate(logDate);
    return logDate;
  }
  return lastRunStartDate();
}

std::string ComOrvaneScheduledJob::lastRunDateInfo() {
  CalendarDate merged = lastRunDateMerged();
  if (isReferenceInstant(merged)) return "-";
  return merged.description();
}

const JobLimits& ComOrvaneScheduledJob::limits() const {
  static const JobLimits none;
  return limitState_ ? limitState_->limits : none;
}

const std::optional<ComOrvaneScheduledJob::PendingRetry>& ComOrvaneScheduledJob::pendingRetry() const {
  static const std::optional<PendingRetry> none;
  return limitState_ ? limitState_->pendingRetry : none;
}

void ComOrvaneScheduledJob::setPendingRetry(std::optional<PendingRetry> retry) {
  if (!limitState_ && !retry) return;
  if (!limitState_) limitState_ = std::make_unique<LimitState>();
  limitState_->pendingRetry = retry;
}

bool ComOrvaneScheduledJob::isPastDeadline() const { return isPastDeadline(CalendarDate::date()); }

bool ComOrvaneScheduledJob::isPastDeadline(const CalendarDate& now) const {
  const std::optional<int64_t> days = limits().deadline();
  if (!days || !enabled_ || !scheduler_) return false;
  // A start in the future counts as never run, as isDue() takes it.
  const CalendarDate lastStart =
      lastRunStartSeconds_ > now.timeIntervalSinceReferenceDate() ? CalendarDate() : lastRunStartDate();
  return scheduler_->isTimeToRunOn(lastStart, now.dateByAddingDays(-*days));
}

std::string ComOrvaneScheduledJob::scriptCommand() const {
  std::string command = pathToScript_ ? *pathToScript_ : "(null)";
  command += ' ';
  if (!arguments_) return command + "(null)";
  for (size_t i = 0; i < arguments_->size(); ++i) {
    if (i > 0) command += ' ';
    command += (*arguments_)[i];
  }
  return command;
}

}  // namespace tolvern
