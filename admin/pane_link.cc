#include "admin/pane_link.h"

#include <string.h>
#include <time.h>
#include <unistd.h>

#include <utility>

#include "admin/daemon_service.h"
#include "admin/pane_contract.h"
#include "admin/pane_name.h"
#include "admin/stored_configuration.h"
#include "jobs/job_controller.h"
#include "jobs/managed_jobs.h"
#include "jobs/product_settings.h"
#include "jobs/job_list_merge.h"
#include "platform/log.h"
#include "platform/plist_xml.h"
#include "platform/preferences.h"
#include "platform/process_context.h"

namespace tolvern {
namespace {

// A front-end that stops answering, or answers slowly, fails the command
// instead of holding it: the whole exchange has this long.
double exchangeSeconds = pane::kPaneExchangeSeconds;

double monotonicSeconds() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Owns the error that sd-bus fills in, so each return path of a call frees it. `r` is the negative
// errno of the failed call; its text serves when the error carries no message of its own.
struct BusError {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  ~BusError() { sdBus()->sd_bus_error_free(&error); }
  std::string describe(int r) const {
    if (error.message) return error.message;
    return strerror(-r);
  }
};

BusPtr openSystemBus(std::string* error) {
  if (!sdBus()) {
    *error = "libsystemd cannot be loaded";
    return nullptr;
  }
  // Reads DBUS_SYSTEM_BUS_ADDRESS with secure_getenv: a set-user-ID run
  // always talks to the real system bus.
  sd_bus* raw = nullptr;
  int r = sdBus()->sd_bus_open_system(&raw);
  if (r < 0) {
    *error = strerror(-r);
    return nullptr;
  }
  return BusPtr(raw);
}

// The user ids the bus reports for the owner of `creds`; each must be the
// invoking user's or root's, and at least one must be known.
bool ownerIsTrusted(sd_bus_creds* creds, uid_t invokingUser, uid_t* owner) {
  // Takes the effective id first, then the real one, and stops at the first that fails, so *owner
  // is the id the log line names. With invoking user 1000, an owner with effective id 1000 and
  // real id 1001 passes the first round and fails the second with *owner 1001. When neither id can
  // be read, *owner keeps the caller's value.
  bool known = false;
  uid_t uid;
  for (auto get : {sdBus()->sd_bus_creds_get_euid, sdBus()->sd_bus_creds_get_uid}) {
    if (get(creds, &uid) < 0) continue;
    known = true;
    *owner = uid;
    if (uid != invokingUser && uid != 0) return false;
  }
  return known;
}

}  // namespace

PaneProxy::PaneProxy(BusPtr bus, std::string uniqueName, std::string linkName)
    : bus_(std::move(bus)),
      uniqueName_(std::move(uniqueName)),
      linkName_(std::move(linkName)),
      deadline_(monotonicSeconds() + exchangeSeconds) {}

bool PaneProxy::call(const char* member, const Value* argument, std::optional<Value>* answer,
                     std::string* error) {
  return exchange(member, argument, answer, false, error);
}

bool PaneProxy::callIfKnown(const char* member, std::optional<Value>* answer, std::string* error) {
  return exchange(member, nullptr, answer, true, error);
}

bool PaneProxy::exchange(const char* member, const Value* argument, std::optional<Value>* answer,
                         bool unknownIsNone, std::string* error) {
  const double left = deadline_ - monotonicSeconds();
  if (left <= 0) {
    *error = std::string(member) + ": the front-end took longer than " +
             std::to_string(static_cast<int>(exchangeSeconds)) + " s to answer";
    return false;
  }
  sdBus()->sd_bus_set_method_call_timeout(bus_.get(), static_cast<uint64_t>(left * 1e6) + 1);
  BusError busError;
  sd_bus_message* rawReply = nullptr;
  int r;
  if (argument) {
    std::string text = writeXmlPropertyList(*argument);
    r = sdBus()->sd_bus_call_method(bus_.get(), uniqueName_.c_str(), pane::kPaneObjectPath,
                                    pane::kPaneInterface, member, &busError.error, &rawReply,
                                    "s", text.c_str());
  } else {
    r = sdBus()->sd_bus_call_method(bus_.get(), uniqueName_.c_str(), pane::kPaneObjectPath,
                                    pane::kPaneInterface, member, &busError.error, &rawReply,
                                    "");
  }
  MessagePtr reply(rawReply);
  if (r < 0 && unknownIsNone && answer && busError.error.name &&
      strcmp(busError.error.name, SD_BUS_ERROR_UNKNOWN_METHOD) == 0) {
    answer->reset();  // a front-end that predates the message
    return true;
  }
  if (r < 0) {
    *error = std::string(member) + ": " + busError.describe(r);
    return false;
  }
  if (!answer) return true;
  const char* text = nullptr;
  r = sdBus()->sd_bus_message_read(reply.get(), "s", &text);
  if (r < 0) {
    *error = std::string(member) + ": the answer is not a text";
    return false;
  }
  answer->reset();
  if (text[0] == '\0') return true;
  Value value;
  std::string parseError;
  if (!parseXmlPropertyList(text, &value, &parseError)) {
    *error = std::string(member) + ": the answer is not a property list (" + parseError + ")";
    return false;
  }
  *answer = std::move(value);
  return true;
}

void setPaneExchangeSecondsForTesting(double seconds) {
  exchangeSeconds = seconds > 0 ? seconds : pane::kPaneExchangeSeconds;
}

std::unique_ptr<PaneProxy> connectToPane() {
  std::string linkName = paneLinkName(processContext().connectionName, getppid());
  std::string busName = paneBusName(linkName);
  std::string error;
  BusPtr bus = openSystemBus(&error);
  if (!bus) {
    logMessage("Cannot reach the front-end \"%s\": no system bus (%s)", linkName.c_str(),
               error.c_str());
    return nullptr;
  }
  sd_bus_creds* rawCreds = nullptr;
  int r = sdBus()->sd_bus_get_name_creds(
      bus.get(), busName.c_str(), SD_BUS_CREDS_UNIQUE_NAME | SD_BUS_CREDS_UID | SD_BUS_CREDS_EUID,
      &rawCreds);
  if (r < 0) {
    logMessage("No front-end serves the link name \"%s\"", linkName.c_str());
    return nullptr;
  }
  CredsPtr creds(rawCreds);
  const char* unique = nullptr;
  uid_t invokingUser = processContext().realUserIdAtStart;
  uid_t owner = static_cast<uid_t>(-1);
  if (sdBus()->sd_bus_creds_get_unique_name(creds.get(), &unique) < 0 ||
      !ownerIsTrusted(creds.get(), invokingUser, &owner)) {
    if (invokingUser == 0)
      logMessage("Refusing the front-end \"%s\": it runs as user %d, not as root",
                 linkName.c_str(), static_cast<int>(owner));
    else
      logMessage("Refusing the front-end \"%s\": it runs as user %d, not as root or as user %d, "
                 "who started the tool",
                 linkName.c_str(), static_cast<int>(owner), static_cast<int>(invokingUser));
    return nullptr;
  }
  return std::make_unique<PaneProxy>(std::move(bus), unique, std::move(linkName));
}

namespace {

// The ids of a stored job list.
std::vector<std::string> idsOf(const Value& jobs) {
  std::vector<std::string> ids;
  if (!jobs.isArray()) return ids;
  for (const Value& job : jobs.array()) {
    const Value* id = job.isDictionary() ? job.dictionary().find("id") : nullptr;
    if (id && id->isString()) ids.push_back(id->string());
  }
  return ids;
}

// The managed jobs (jobs/managed_jobs.h) after the stored ones, with the
// run dates stored for them, as every reader of the list sees them.
void appendManagedJobs(Preferences& prefs, Value* jobs) {
  if (!jobs->isArray()) return;
  ManagedJobs managed = readManagedJobs(idsOf(*jobs));
  if (managed.jobs.empty()) return;
  std::optional<Value> states = prefs.copyValue(kManagedJobStateKey);
  for (Dictionary& job : managed.jobs)
    jobs->array().emplace_back(withRunState(std::move(job), states ? &*states : nullptr));
}

}  // namespace

bool sendJobsToPane() {
  std::unique_ptr<PaneProxy> pane = connectToPane();
  if (!pane) return false;
  Preferences& prefs = Preferences::shared();
  std::optional<Value> jobs = prefs.copyValue(kScheduledJobsKey);
  if (!jobs) {
    logMessage("No job list is stored; nothing was sent to the front-end");
    return false;
  }
  appendManagedJobs(prefs, &*jobs);
  std::string error;
  if (!pane->call(pane::kReadJobsFromDictArray, &*jobs, nullptr, &error)) {
    logMessage("Sending the job list to the front-end failed: %s", error.c_str());
    return false;
  }
  return true;
}

namespace {

// What -w stores of one list: the front-end's answer, and the list as it
// read it when it says (then only the differences are applied).
struct Edited {
  Value now;
  std::optional<Value> read;
  bool merges() const { return now.isArray() && read && read->isArray(); }
};

// The history as the front-end edited it, applied to the history as
// re-read under the store's lock.
void storeHistory(Preferences& prefs, Edited history) {
  if (!history.merges()) {
    prefs.setValue(kJobHistoryKey, std::move(history.now));
    return;
  }
  prefs.updateValues([now = std::move(history.now.array()),
                      read = std::move(history.read->array())](Dictionary& content) {
    Value* stored = content.find(kJobHistoryKey);
    if (!stored || !stored->isArray()) {
      content.set(kJobHistoryKey, Value(now));
      return true;
    }
    return mergeHistoryEdits(stored->array(), read, now);
  });
}

// The job list likewise; the keys of jobs that another writer had changed
// too since the front-end read them land in *overwritten (of the attempt
// that was written).
void storeJobs(Preferences& prefs, Edited jobs,
               const std::shared_ptr<std::vector<OverwrittenKey>>& overwritten) {
  if (!jobs.merges()) {
    prefs.setValue(kScheduledJobsKey, std::move(jobs.now));
    return;
  }
  prefs.updateValues([now = std::move(jobs.now.array()), read = std::move(jobs.read->array()),
                      overwritten](Dictionary& content) {
    overwritten->clear();
    Value* stored = content.find(kScheduledJobsKey);
    if (!stored || !stored->isArray()) {
      content.set(kScheduledJobsKey, Value(now));
      return true;
    }
    return mergeJobListEdits(stored->array(), read, now, overwritten.get());
  });
}

void logOverwritten(const std::vector<OverwrittenKey>& overwritten) {
  if (overwritten.empty()) return;
  std::string which;
  for (const OverwrittenKey& k : overwritten)
    which += (which.empty() ? "" : ", ") + k.key + " of job " + k.jobId;
  logMessage("The front-end's changes replaced changes stored meanwhile by another writer: %s",
             which.c_str());
}

// False, after one log line naming the key, when a value the front-end
// gave may not be stored (admin/stored_configuration.h).
bool storable(const Value* history, const std::vector<std::pair<const char*, Value>>& settings,
              const Edited& jobs) {
  std::optional<std::string> why = whyNotStorable(kScheduledJobsKey, jobs.now);
  if (!why) why = whyProgramsNotStorable(jobs.now, jobs.read);
  if (!why && history) why = whyNotStorable(kJobHistoryKey, *history);
  for (const auto& [key, value] : settings)
    if (!why) why = whyNotStorable(key, value);
  if (!why) return true;
  logMessage("Not storing the front-end's configuration: %s; nothing was stored", why->c_str());
  return false;
}

// The product's settings a front-end gave (admin/pane_contract.h), for the
// settings to store; false, after one log line, when the answer is no
// dictionary or names a key that is no setting.
bool takeProductSettings(Value answer, std::vector<std::pair<const char*, Value>>* settings) {
  if (!answer.isDictionary()) {
    logMessage("Not storing the front-end's configuration: its settings are %s, not a dictionary; "
               "nothing was stored",
               typeName(answer.type()));
    return false;
  }
  for (auto& [key, value] : answer.dictionary()) {
    const char* setting = nullptr;
    for (const char* known : kProductSettingKeys)
      if (key == known) setting = known;
    if (!setting) {
      logMessage("Not storing the front-end's configuration: \"%s\" is no setting; nothing was "
                 "stored",
                 key.c_str());
      return false;
    }
    settings->emplace_back(setting, std::move(value));
  }
  return true;
}

// Managed jobs are never stored in the list: taken out of what the
// front-end gave, and the whole configuration refused (one log line) when
// it changed one of them.
bool takeOutManagedJobs(Edited* jobs) {
  if (!jobs->now.isArray()) return true;  // refused by storable()
  std::optional<Value> stored = Preferences::shared().copyValue(kScheduledJobsKey);
  ManagedJobs managed = readManagedJobs(stored ? idsOf(*stored) : std::vector<std::string>{});
  Array* read = jobs->read && jobs->read->isArray() ? &jobs->read->array() : nullptr;
  std::optional<std::string> why = takeOutManagedJobs(&jobs->now.array(), read, managed);
  if (!why) return true;
  logMessage("Not storing the front-end's configuration: %s; nothing was stored", why->c_str());
  return false;
}

}  // namespace

bool saveConfigFromPane() {
  std::unique_ptr<PaneProxy> pane = connectToPane();
  if (!pane) return false;
  // Gathered first and set together, so a front-end that goes away halfway
  // leaves nothing pending in this process's store either.
  static const std::pair<const char*, const char*> kSettings[] = {
      {pane::kHistoryExpireEnabled, kHistoryAutoExpireEnableKey},
      {pane::kHistoryExpireTime, kHistoryExpireTimeKey},
      {pane::kJobListVersion, kDefaultJobListVersionKey},
  };
  std::string error;
  auto failed = [&] {
    logMessage("Storing the front-end's configuration failed: %s", error.c_str());
    return false;
  };
  std::optional<Edited> history;
  std::optional<Value> answer;
  if (!pane->call(pane::kJobHistoryDictArray, nullptr, &answer, &error)) return failed();
  if (answer) {
    history = Edited{std::move(*answer), std::nullopt};
    if (!pane->callIfKnown(pane::kJobHistoryDictArrayAsRead, &history->read, &error)) return failed();
  }
  std::vector<std::pair<const char*, Value>> settings;
  for (const auto& [member, key] : kSettings) {
    if (!pane->call(member, nullptr, &answer, &error)) return failed();
    if (answer) settings.emplace_back(key, std::move(*answer));
  }
  if (!pane->callIfKnown(pane::kProductSettings, &answer, &error)) return failed();
  if (answer && !takeProductSettings(std::move(*answer), &settings)) return false;
  if (!pane->call(pane::kJobDictArray, nullptr, &answer, &error)) return failed();
  if (!answer) {
    logMessage("The front-end gave no job list; nothing was stored");
    return false;
  }
  Edited jobs{std::move(*answer), std::nullopt};
  if (!pane->callIfKnown(pane::kJobDictArrayAsRead, &jobs.read, &error)) return failed();
  if (!takeOutManagedJobs(&jobs)) return false;
  if (!storable(history ? &history->now : nullptr, settings, jobs)) return false;

  Preferences& prefs = Preferences::shared();
  if (history) storeHistory(prefs, std::move(*history));
  for (auto& [key, value] : settings) prefs.setValue(key, std::move(value));
  auto overwritten = std::make_shared<std::vector<OverwrittenKey>>();
  storeJobs(prefs, std::move(jobs), overwritten);
  if (!prefs.synchronize()) return false;
  logOverwritten(*overwritten);
  tellDaemonJobListChanged();
  return true;
}

}  // namespace tolvern
