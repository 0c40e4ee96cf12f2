#include "admin/pane_link.h"

#include <string.h>
#include <unistd.h>

#include <utility>

#include "admin/daemon_service.h"
#include "admin/pane_contract.h"
#include "admin/pane_name.h"
#include "jobs/job_controller.h"
#include "platform/log.h"
#include "platform/plist_xml.h"
#include "platform/preferences.h"
#include "platform/process_context.h"

namespace tolvern {
namespace {

// A front-end that stops answering fails the command instead of holding it.
constexpr uint64_t kCallTimeoutMicroseconds = 15 * 1000 * 1000;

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
  BusPtr bus(raw);
  sdBus()->sd_bus_set_method_call_timeout(raw, kCallTimeoutMicroseconds);
  return bus;
}

// The user ids the bus reports for the owner of `creds`; each must be the
// invoking user's or root's, and at least one must be known.
bool ownerIsTrusted(sd_bus_creds* creds, uid_t invokingUser, uid_t* owner) {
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
    : bus_(std::move(bus)), uniqueName_(std::move(uniqueName)), linkName_(std::move(linkName)) {}

bool PaneProxy::call(const char* member, const Value* argument, std::optional<Value>* answer,
                     std::string* error) {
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
    logMessage("Refusing the front-end \"%s\": it runs as user %d, not as user %d or root",
               linkName.c_str(), static_cast<int>(owner), static_cast<int>(invokingUser));
    return nullptr;
  }
  return std::make_unique<PaneProxy>(std::move(bus), unique, std::move(linkName));
}

bool sendJobsToPane() {
  std::unique_ptr<PaneProxy> pane = connectToPane();
  if (!pane) return false;
  std::optional<Value> jobs = Preferences::shared().copyValue(kScheduledJobsKey);
  if (!jobs) {
    logMessage("No job list is stored; nothing was sent to the front-end");
    return false;
  }
  std::string error;
  if (!pane->call(pane::kReadJobsFromDictArray, &*jobs, nullptr, &error)) {
    logMessage("Sending the job list to the front-end failed: %s", error.c_str());
    return false;
  }
  return true;
}

bool saveConfigFromPane() {
  std::unique_ptr<PaneProxy> pane = connectToPane();
  if (!pane) return false;
  // Gathered first and set together, so a front-end that goes away halfway
  // leaves nothing pending in this process's store either.
  static const std::pair<const char*, const char*> kOptionalValues[] = {
      {pane::kJobHistoryDictArray, kJobHistoryKey},
      {pane::kHistoryExpireEnabled, kHistoryAutoExpireEnableKey},
      {pane::kHistoryExpireTime, kHistoryExpireTimeKey},
      {pane::kJobListVersion, kDefaultJobListVersionKey},
  };
  std::vector<std::pair<const char*, Value>> answers;
  std::string error;
  for (const auto& [member, key] : kOptionalValues) {
    std::optional<Value> answer;
    if (!pane->call(member, nullptr, &answer, &error)) {
      logMessage("Storing the front-end's configuration failed: %s", error.c_str());
      return false;
    }
    if (answer) answers.emplace_back(key, std::move(*answer));
  }
  std::optional<Value> jobs;
  if (!pane->call(pane::kJobDictArray, nullptr, &jobs, &error)) {
    logMessage("Storing the front-end's configuration failed: %s", error.c_str());
    return false;
  }
  if (!jobs) {
    logMessage("The front-end gave no job list; nothing was stored");
    return false;
  }
  Preferences& prefs = Preferences::shared();
  for (auto& [key, value] : answers) prefs.setValue(key, std::move(value));
  prefs.setValue(kScheduledJobsKey, std::move(*jobs));
  if (!prefs.synchronize()) return false;
  tellDaemonJobListChanged();
  return true;
}

}  // namespace tolvern
