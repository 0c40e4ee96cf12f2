#include "jobs/job_controller.h"

#include <utility>

#include "jobs/default_jobs.h"
#include "jobs/job_list_merge.h"
#include "jobs/managed_jobs.h"
#include "jobs/run_metrics.h"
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

// ---- The job save as an update of the stored list ----

// A job whose dictionary form changed since it was read or saved.
struct JobChange {
  std::optional<std::string> id;  ///< its stored "id", when that is a string
  Dictionary storedForm;          ///< what it was when read or last saved
  Dictionary readForm;            ///< the job record's own form of storedForm
  Dictionary form;                ///< what it is now
};

// The job record's form of `storedForm`: the same job with the keys the
// record fills in and its values in the record's form. What differs from
// `storedForm` there is no change of this process's.
Dictionary recordFormOf(const Dictionary& storedForm) {
  std::unique_ptr<ComOrvaneScheduledJob> job = ComOrvaneScheduledJob::initFromDictionary(storedForm);
  return job ? job->dictionaryRep() : storedForm;
}

// A default job merged in this process, not yet stored.
struct NewDefaultJob {
  int64_t release;
  std::string id;
  Dictionary form;
};

std::optional<std::string> stringId(const Dictionary& form) {
  const Value* id = form.find("id");
  if (id && id->isString()) return id->string();
  return std::nullopt;
}

// Where `change` is in the stored list: the entry with its id (the one
// still as it was read when the id is not unique), or else the entry still
// exactly as it was read. None when another process removed it or, for an
// entry without an id of its own, changed it.
std::optional<size_t> locate(const Array& list, const JobChange& change) {
  std::optional<size_t> found;
  size_t withId = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    if (!list[i].isDictionary()) continue;
    const Dictionary& entry = list[i].dictionary();
    if (change.id) {
      if (stringId(entry) != change.id) continue;
      if (entry == change.storedForm) return i;
      if (++withId == 1) found = i;
    } else if (entry == change.storedForm) {
      return i;
    }
  }
  return withId == 1 ? found : std::nullopt;
}

bool holdsId(const Array& list, const std::string& id) {
  for (const Value& entry : list)
    if (entry.isDictionary() && stringId(entry.dictionary()) == id) return true;
  return false;
}

// What a controller whose list came from the store writes back when the
// store no longer holds one (it was unreadable and set aside, or emptied):
// its whole list and settings, so the jobs are not lost.
struct WholeConfiguration {
  Array jobs;
  std::optional<int64_t> historyExpireTime;
  std::optional<bool> historyExpireEnabled;
};

void restoreLostList(Dictionary& content, const WholeConfiguration& whole) {
  logMessage("The store holds no job list; writing back the %zu jobs this process holds",
             whole.jobs.size());
  content.set(kScheduledJobsKey, Value(whole.jobs));
  if (whole.historyExpireTime && !content.contains(kHistoryExpireTimeKey))
    content.set(kHistoryExpireTimeKey, Value(*whole.historyExpireTime));
  if (whole.historyExpireEnabled && !content.contains(kHistoryAutoExpireEnableKey))
    content.set(kHistoryAutoExpireEnableKey, Value(*whole.historyExpireEnabled));
}

// The job save applied to the content as re-read under the store's lock.
// A version is never written without a job list beside it: readers would
// take the built-in jobs for merged and find none.
bool applyJobSave(Dictionary& content, const std::vector<JobChange>& changes,
                  const std::vector<NewDefaultJob>& newJobs, std::optional<int64_t> version,
                  const std::shared_ptr<const WholeConfiguration>& whole) {
  bool changed = false;
  if (whole && !content.contains(kScheduledJobsKey)) {
    restoreLostList(content, *whole);
    changed = true;
  }
  const Value* storedVersion = content.find(kDefaultJobListVersionKey);
  const int64_t versionNow = storedVersion && storedVersion->isNumber() ? storedVersion->asInt64() : -1;
  Value* list = content.find(kScheduledJobsKey);
  if (list && !list->isArray()) {
    if (!changes.empty() || !newJobs.empty())
      logMessage("Not saving the job list: the stored \"%s\" is %s, not an array", kScheduledJobsKey,
                 typeName(list->type()));
    return false;
  }
  bool appends = false;
  for (const NewDefaultJob& job : newJobs) appends |= versionNow < job.release;
  if (!list && appends) {
    content.set(kScheduledJobsKey, Array{});
    list = content.find(kScheduledJobsKey);
  }
  if (list) {
    Array& jobs = list->array();
    for (const JobChange& change : changes) {
      std::optional<size_t> at = locate(jobs, change);
      // Only the keys this process changed, so another writer's change to
      // other keys of the same job stays; the keys its reading only filled
      // in, only where nobody stored another value meanwhile.
      if (!at) continue;
      Dictionary& job = jobs[*at].dictionary();
      changed |= applyRewrittenKeys(job, change.storedForm, change.readForm);
      changed |= applyChangedKeys(job, change.readForm, change.form);
    }
    for (const NewDefaultJob& job : newJobs) {
      if (versionNow >= job.release || holdsId(jobs, job.id)) continue;
      jobs.emplace_back(job.form);
      changed = true;
    }
  }
  // A stored version that is no number reads as none (every built-in job is
  // merged): it is replaced, or each run would merge them all again.
  if (version && content.contains(kScheduledJobsKey) &&
      (!storedVersion || !storedVersion->isNumber() || versionNow < *version)) {
    content.set(kDefaultJobListVersionKey, Value(*version));
    changed = true;
  }
  return changed;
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
  jobOrigins_.clear();
  listHandedOver_ = false;
  listFromStore_ = false;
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
    listFromStore_ = true;
  } else {
    configIsFactoryDefault_ = true;
  }
  createDefaultJobs();
  appendManagedJobs();
  return true;
}

void ComOrvaneJobController::appendManagedJobs() {
  std::vector<std::string> taken;
  for (const auto& job : *scheduledJobs_) taken.push_back(job->jobID());
  ManagedJobs managed = readManagedJobs(taken);
  managedFingerprint_ = std::move(managed.fingerprint);
  if (managed.jobs.empty()) return;
  std::optional<Value> states = preferences_.copyValue(kManagedJobStateKey);
  for (Dictionary& form : managed.jobs) {
    std::unique_ptr<ComOrvaneScheduledJob> job =
        ComOrvaneScheduledJob::initFromDictionary(withRunState(std::move(form), states ? &*states : nullptr));
    jobOrigins_.push_back(JobOrigin{job->dictionaryRep(), std::nullopt, true});
    scheduledJobs_->push_back(std::move(job));
  }
}

bool ComOrvaneJobController::managedJobsChanged() const {
  return scheduledJobs_ && managedJobsFingerprint() != managedFingerprint_;
}

bool ComOrvaneJobController::reloadJobsFromPrefs() {
  if (currentRunningJobs_ && !currentRunningJobs_->empty()) {
    reloadRequested_ = true;
    return false;
  }
  reloadRequested_ = false;
  if (!listFromStore_) return readJobsFromPrefs();
  // What this controller holds stays when the store has no list to give.
  std::optional<JobList> kept = std::move(scheduledJobs_);
  std::vector<JobOrigin> keptOrigins = std::move(jobOrigins_);
  ListSettings keptSettings{historyExpireTime_, historyExpireEnabled_, jobListVersion_};
  bool read = readJobsFromPrefs();
  if (read && listFromStore_) {
    // A failed run's next try outlives the change of the list.
    if (kept)
      for (const auto& old : *kept)
        if (old->pendingRetry())
          if (ComOrvaneScheduledJob* job = jobID(old->jobID()))
            job->setPendingRetry(old->pendingRetry());
    return true;
  }
  logMessage(read ? "Keeping the %zu jobs in memory: the store holds no job list"
                  : "Keeping the %zu jobs in memory: the store cannot be read",
             kept ? kept->size() : size_t{0});
  scheduledJobs_ = std::move(kept);
  jobOrigins_ = std::move(keptOrigins);
  historyExpireTime_ = keptSettings.historyExpireTime;
  historyExpireEnabled_ = keptSettings.historyExpireEnabled;
  jobListVersion_ = keptSettings.jobListVersion;
  listFromStore_ = true;
  configIsFactoryDefault_ = false;
  // Written back at once when the list is gone; an unreadable store is
  // left as it is.
  if (read) saveJobsToPrefs();
  return false;
}

void ComOrvaneJobController::keepTheListStored() {
  if (!listFromStore_ || listHandedOver_) return;
  preferences_.synchronize();
  if (preferences_.readFailure() || preferences_.storedContains(kScheduledJobsKey)) return;
  saveJobsToPrefs();
}

bool ComOrvaneJobController::takeReloadRequest() {
  if (!reloadRequested_ || (currentRunningJobs_ && !currentRunningJobs_->empty())) return false;
  reloadJobsFromPrefs();
  return true;
}

// Something in the stored list that is not a dictionary is no job; it is
// left out (with one log line) rather than failing the whole list. A
// built-in job still in an earlier release's form takes the current one;
// its stored form stays the origin, so the next save stores the upgrade.
//
// The jobs are made first and their stored forms copied after them, so the
// copies lie together in memory: a long-lived controller that lets them go
// between passes (compactStoredForms()) gives back whole pages, not holes
// between jobs.
void ComOrvaneJobController::appendJobsFromStore(const Value& storedJobs) {
  std::vector<const Dictionary*> forms;
  for (const Value& dictionary : storedJobs.array()) {
    std::optional<Dictionary> upgraded;
    if (dictionary.isDictionary()) upgraded = upgradedBuiltInJob(dictionary.dictionary());
    if (auto job = ComOrvaneScheduledJob::initFromDictionary(upgraded ? Value(*upgraded)
                                                                      : dictionary)) {
      scheduledJobs_->push_back(std::move(job));
      forms.push_back(&dictionary.dictionary());
    }
  }
  jobOrigins_.reserve(jobOrigins_.size() + forms.size());
  for (const Dictionary* form : forms) jobOrigins_.push_back(JobOrigin{*form, std::nullopt});
}

bool ComOrvaneJobController::readJobsFromDictArray(const Value* array) {
  scheduledJobs_.reset();
  jobOrigins_.clear();
  listHandedOver_ = true;
  listFromStore_ = false;
  if (array == nullptr || !array->isArray()) return false;
  JobList jobs;
  for (const Value& dictionary : array->array()) {
    auto job = ComOrvaneScheduledJob::initFromDictionary(dictionary);
    if (!job) return false;
    jobs.push_back(std::move(job));
  }
  scheduledJobs_ = std::move(jobs);
  jobOrigins_.resize(scheduledJobs_->size());
  return true;
}

void ComOrvaneJobController::createDefaultJobs() {
  if (!scheduledJobs_) scheduledJobs_.emplace();
  const int64_t version = jobListVersion_.value_or(-1);
  jobOrigins_.resize(scheduledJobs_->size());
  for (Value& defaultJob : builtInDefaultJobs()) {
    const int64_t release = releaseOf(defaultJob);
    if (version < release && release <= kToolReleaseNumber) {
      // Its release is the merge's business, not part of the job.
      defaultJob.dictionary().erase(kDefaultJobReleaseKey);
      scheduledJobs_->push_back(ComOrvaneScheduledJob::initFromDictionary(defaultJob));
      jobOrigins_.push_back(JobOrigin{std::nullopt, release});
    }
  }
  if (version < kToolReleaseNumber) jobListVersion_ = kToolReleaseNumber;
  if (!historyExpireTime_) historyExpireTime_ = kDefaultHistoryExpireDays;
  if (!historyExpireEnabled_) historyExpireEnabled_ = true;
}

bool ComOrvaneJobController::saveJobsToPrefs() {
  queueJobSave();
  return preferences_.synchronize();
}

namespace {

// A fingerprint of a value, its dictionaries' keys in their order (FNV-1a).
void mixFingerprint(const Value& value, uint64_t* hash) {
  auto mix = [hash](const void* data, size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < size; ++i) *hash = (*hash ^ bytes[i]) * 0x100000001b3ULL;
  };
  const auto type = static_cast<unsigned char>(value.type());
  mix(&type, 1);
  switch (value.type()) {
    case Value::Type::String:
      mix(value.string().data(), value.string().size() + 1);
      break;
    case Value::Type::Integer: {
      const Integer& n = value.integerValue();
      mix(&n, sizeof n);
      break;
    }
    case Value::Type::Real: {
      const double r = value.real();
      mix(&r, sizeof r);
      break;
    }
    case Value::Type::Boolean: {
      const bool b = value.boolean();
      mix(&b, sizeof b);
      break;
    }
    case Value::Type::Date:
      mix(&value.date().seconds, sizeof value.date().seconds);
      break;
    case Value::Type::Data:
      mix(value.data().bytes.data(), value.data().bytes.size());
      break;
    case Value::Type::Array:
      for (const Value& element : value.array()) mixFingerprint(element, hash);
      mix("]", 1);
      break;
    case Value::Type::Dictionary:
      for (const auto& [key, element] : value.dictionary()) {
        mix(key.data(), key.size() + 1);
        mixFingerprint(element, hash);
      }
      mix("}", 1);
      break;
  }
}

uint64_t fingerprintOf(const Dictionary& form) {
  uint64_t hash = 0xcbf29ce484222325ULL;
  mixFingerprint(Value(form), &hash);
  return hash;
}

// The dictionary a job renders now, with the run dates it had then.
Dictionary withRunDates(Dictionary form, Date start, Date end) {
  form.set("lastRunStartDate", Value(start));
  form.set("lastRunEndDate", Value(end));
  return form;
}

}  // namespace

void ComOrvaneJobController::compactStoredForms() {
  if (!scheduledJobs_) return;
  for (size_t i = 0; i < scheduledJobs_->size(); ++i) {
    (*scheduledJobs_)[i]->releaseRunState();
    JobOrigin& origin = jobOrigins_[i];
    if (!origin.storedForm || origin.defaultRelease) continue;
    const ComOrvaneScheduledJob& job = *(*scheduledJobs_)[i];
    Dictionary form = job.dictionaryRep();
    const Date start = job.lastRunStartDate().asDate(), end = job.lastRunEndDate().asDate();
    // Only a form that is the job's own, its dates the job's fields (not
    // values kept as read), can be made again from the job.
    const Value* storedStart = form.find("lastRunStartDate");
    const Value* storedEnd = form.find("lastRunEndDate");
    if (!(form == *origin.storedForm) || !storedStart || !(*storedStart == Value(start)) ||
        !storedEnd || !(*storedEnd == Value(end)))
      continue;
    origin.compact = JobOrigin::Compact{start, end, fingerprintOf(form)};
    origin.storedForm.reset();
  }
}

void ComOrvaneJobController::expandStoredForm(size_t index) {
  JobOrigin& origin = jobOrigins_[index];
  if (!origin.compact) return;
  const ComOrvaneScheduledJob& job = *(*scheduledJobs_)[index];
  Dictionary form = withRunDates(job.dictionaryRep(), origin.compact->start, origin.compact->end);
  if (fingerprintOf(form) != origin.compact->fingerprint) {
    logMessage(job.logFields(),
               "Job %s changed beyond its run dates since it was saved; taking it as stored now",
               job.jobName().value_or("(null)").c_str());
    std::optional<Value> list = preferences_.copyValue(kScheduledJobsKey);
    if (list && list->isArray()) {
      for (const Value& entry : list->array())
        if (entry.isDictionary() && stringId(entry.dictionary()) == job.jobID()) form = entry.dictionary();
    }
  }
  origin.storedForm = std::move(form);
  origin.compact.reset();
}

void ComOrvaneJobController::queueJobSave() {
  if (scheduledJobs_)
    for (size_t i = 0; i < scheduledJobs_->size(); ++i) expandStoredForm(i);
  if (listHandedOver_) {
    if (jobListVersion_) preferences_.setValue(kDefaultJobListVersionKey, Value(*jobListVersion_));
    if (scheduledJobs_) {
      Array jobs = jobDictArray();
      std::erase_if(jobs, [](const Value& job) { return isManagedJob(job); });
      preferences_.setValue(kScheduledJobsKey, Value(std::move(jobs)));
    }
    return;
  }
  std::vector<JobChange> changes;
  std::vector<NewDefaultJob> newJobs;
  std::vector<std::pair<std::string, Dictionary>> runStates;  // of managed jobs, by id
  std::shared_ptr<WholeConfiguration> whole;
  if (listFromStore_) {
    whole = std::make_shared<WholeConfiguration>();
    whole->historyExpireTime = historyExpireTime_;
    whole->historyExpireEnabled = historyExpireEnabled_;
  }
  if (scheduledJobs_) {
    if (whole) whole->jobs.reserve(scheduledJobs_->size());
    for (size_t i = 0; i < scheduledJobs_->size(); ++i) {
      JobOrigin& origin = jobOrigins_[i];
      Dictionary form = (*scheduledJobs_)[i]->dictionaryRep();
      if (origin.managed) {
        if (!origin.storedForm || *origin.storedForm != form)
          runStates.emplace_back((*scheduledJobs_)[i]->jobID(), runStateOf(form));
        origin.storedForm = std::move(form);
        continue;
      }
      bool unchanged = !origin.defaultRelease && (!origin.storedForm || *origin.storedForm == form);
      if (unchanged) {
        if (whole) whole->jobs.emplace_back(std::move(form));
        continue;
      }
      if (whole) whole->jobs.emplace_back(form);
      if (origin.defaultRelease) {
        newJobs.push_back(NewDefaultJob{*origin.defaultRelease, (*scheduledJobs_)[i]->jobID(), form});
        origin.defaultRelease.reset();
      } else {
        Dictionary readForm = recordFormOf(*origin.storedForm);
        changes.push_back(JobChange{stringId(*origin.storedForm), std::move(*origin.storedForm),
                                    std::move(readForm), form});
      }
      origin.storedForm = std::move(form);
    }
  }
  if (!runStates.empty()) queueRunStateSave(std::move(runStates));
  if (changes.empty() && newJobs.empty() && !jobListVersion_ && !whole) return;
  preferences_.updateValues([changes = std::move(changes), newJobs = std::move(newJobs),
                             version = jobListVersion_, whole = std::move(whole)](
                                Dictionary& content) {
    return applyJobSave(content, changes, newJobs, version, whole);
  });
}

void ComOrvaneJobController::queueRunStateSave(
    std::vector<std::pair<std::string, Dictionary>> runStates) {
  preferences_.updateValues([runStates = std::move(runStates)](Dictionary& content) {
    Value* stored = content.find(kManagedJobStateKey);
    if (!stored || !stored->isDictionary()) {
      content.set(kManagedJobStateKey, Dictionary{});
      stored = content.find(kManagedJobStateKey);
    }
    bool changed = false;
    for (const auto& [id, state] : runStates) {
      const Value* now = stored->dictionary().find(id);
      if (now && now->isDictionary() && now->dictionary() == state) continue;
      stored->dictionary().set(id, state);
      changed = true;
    }
    return changed;
  });
}

namespace {

// What `form` changes of the job stored as `storedForm`, as the journal
// keeps it: the keys set to another value, the keys removed.
JournalEdit::EntryChange journalChange(const std::string& id, const Dictionary& storedForm,
                                       const Dictionary& form) {
  JournalEdit::EntryChange change{kScheduledJobsKey, id, {}, {}};
  for (const auto& [key, value] : form) {
    const Value* before = storedForm.find(key);
    if (!before || !(*before == value)) change.set.set(key, value);
  }
  for (const auto& [key, value] : storedForm)
    if (!form.contains(key)) change.removed.push_back(key);
  return change;
}

}  // namespace

bool ComOrvaneJobController::journalRunRecord(const ComOrvaneScheduledJob* ended) {
  if (listHandedOver_) return false;
  JournalEdit edit;
  JobOrigin* origin = nullptr;
  std::optional<Dictionary> endedForm;
  if (ended && scheduledJobs_) {
    size_t withId = 0, at = scheduledJobs_->size();
    for (size_t i = 0; i < scheduledJobs_->size(); ++i) {
      if ((*scheduledJobs_)[i].get() == ended) at = i;
      withId += (*scheduledJobs_)[i]->jobID() == ended->jobID() ? 1 : 0;
    }
    if (at == scheduledJobs_->size()) return false;
    expandStoredForm(at);
    origin = &jobOrigins_[at];
    endedForm = ended->dictionaryRep();
    if (origin->managed) {
      // Its run dates are kept apart from the list, by its id.
      if (!origin->storedForm || !(*origin->storedForm == *endedForm))
        edit.dictionarySets.push_back(
            {kManagedJobStateKey, ended->jobID(), Value(runStateOf(*endedForm))});
    } else if (origin->defaultRelease || !origin->storedForm) {
      return false;
    } else if (!(*origin->storedForm == *endedForm)) {
      // The journal changes the first stored job of an id, by the keys
      // changed: only for a job that alone has its id and whose stored
      // form is this tool's own (else the job save's merge decides).
      if (withId != 1 || stringId(*origin->storedForm) != ended->jobID() ||
          !(recordFormOf(*origin->storedForm) == *origin->storedForm))
        return false;
      edit.entryChanges.push_back(journalChange(ended->jobID(), *origin->storedForm, *endedForm));
    }
  }
  if (!unsavedHistory_.empty()) {
    Array entries;
    entries.reserve(unsavedHistory_.size());
    for (const ComOrvaneJobHistoryEntry& entry : unsavedHistory_)
      entries.emplace_back(entry.dictionaryRep());
    edit.appends.emplace_back(kJobHistoryKey, std::move(entries));
  }
  if (edit.empty()) return true;
  if (!preferences_.appendToJournal(edit)) return false;
  unsavedHistory_.clear();
  if (origin && (!edit.entryChanges.empty() || !edit.dictionarySets.empty()))
    origin->storedForm = std::move(endedForm);
  return true;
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
