/*
 * Reads logind's sessions over sd-bus and turns their idle hints into one idle time.
 * readLogindIdle() opens a connection, lists the session paths, reads three properties of each
 * session and hands the collected hints to idleFromSessionHints(), which does no I/O and takes the
 * current time as an argument. The helpers call through sdBus() without checking it, so they may
 * run only after readLogindIdle() has found it non-null. A session that cannot be read is left out
 * and does not end the reading.
 */
#include "platform/idle_source_logind.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "platform/sd_bus_loader.h"

namespace tolvern {
namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManagerInterface = "org.freedesktop.login1.Manager";
constexpr const char* kSessionInterface = "org.freedesktop.login1.Session";
constexpr uint64_t kCallTimeoutUsec = 2 * 1000 * 1000;

// Frees an sd_bus_error when the scope ends.
struct BusError {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  ~BusError() { sdBus()->sd_bus_error_free(&error); }
  std::string text(int r) const {
    return error.message ? error.message : strerror(-r);
  }
  // The object (the session) is gone: closed between the list and the read.
  bool vanished() const {
    return sdBus()->sd_bus_error_has_names_sentinel(
        &error, SD_BUS_ERROR_UNKNOWN_OBJECT, SD_BUS_ERROR_UNKNOWN_INTERFACE,
        "org.freedesktop.login1.NoSuchSession", nullptr);
  }
};

bool isGraphical(const std::string& type) {
  return type == "x11" || type == "wayland" || type == "mir";
}

uint64_t realtimeNowUsec() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

bool listSessionPaths(sd_bus* bus, std::vector<std::string>* paths, std::string* error) {
  BusError e;
  sd_bus_message* raw = nullptr;
  int r = sdBus()->sd_bus_call_method(bus, kLogind, kManagerPath, kManagerInterface, "ListSessions",
                                      &e.error, &raw, "");
  MessagePtr reply(raw);
  if (r < 0) {
    *error = "ListSessions: " + e.text(r);
    return false;
  }
  r = sdBus()->sd_bus_message_enter_container(reply.get(), SD_BUS_TYPE_ARRAY, "(susso)");
  // One `r` drives the loop and tells its endings apart: positive for each session read, zero at
  // the end of the array, negative when the reply cannot be parsed.
  while (r > 0) {
    const char *id, *user, *seat, *path;
    uint32_t uid;
    r = sdBus()->sd_bus_message_read(reply.get(), "(susso)", &id, &uid, &user, &seat, &path);
    if (r > 0) paths->push_back(path);
  }
  if (r < 0) {
    *error = std::string("ListSessions reply: ") + strerror(-r);
    return false;
  }
  return true;
}

enum class HintResult { kRead, kVanished, kFailed };

HintResult readSessionHint(sd_bus* bus, const std::string& path, SessionIdleHint* hint,
                           std::string* error) {
  BusError e;
  char* type = nullptr;
  int r = sdBus()->sd_bus_get_property_string(bus, kLogind, path.c_str(), kSessionInterface, "Type",
                                              &e.error, &type);
  if (r >= 0) {
    hint->type = type;
    // sd_bus_get_property_string hands over an allocated string, and the hint already has its own
    // copy.
    free(type);
    // sd-bus stores a D-Bus boolean as an int, so reading straight into the bool field would write
    // past it.
    int idle = 0;
    r = sdBus()->sd_bus_get_property_trivial(bus, kLogind, path.c_str(), kSessionInterface,
                                             "IdleHint", &e.error, 'b', &idle);
    hint->idleHint = idle != 0;
  }
  // Skipped after an earlier failure, so that `r` and `e` still describe the property that failed
  // first.
  if (r >= 0)
    r = sdBus()->sd_bus_get_property_trivial(bus, kLogind, path.c_str(), kSessionInterface,
                                             "IdleSinceHint", &e.error, 't', &hint->idleSinceUsec);
  if (r >= 0) return HintResult::kRead;
  if (e.vanished()) return HintResult::kVanished;
  *error = path + ": " + e.text(r);
  return HintResult::kFailed;
}

}  // namespace

IdleReading idleFromSessionHints(const std::vector<SessionIdleHint>& sessions, uint64_t nowUsec) {
  std::optional<uint64_t> lastUse;
  for (const SessionIdleHint& s : sessions) {
    std::optional<uint64_t> used;
    // A graphical session counts as used now unless it is idle with a known start; another session
    // without a time is passed over. With now at 100 s, a tty last used at 40 s and a wayland
    // session idle since 70 s, the last use is 70 s and the result 30 s.
    if (isGraphical(s.type))
      used = s.idleHint && s.idleSinceUsec != 0 ? s.idleSinceUsec : nowUsec;
    else if (s.idleSinceUsec != 0)
      used = s.idleSinceUsec;
    if (used) lastUse = std::max(lastUse.value_or(0), std::min(*used, nowUsec));
  }
  if (!lastUse) return IdleReading::failure(IdleReadStep::kNoSessionHint, "no session gives an idle hint");
  // Each use was capped at nowUsec, so the difference cannot wrap; the factor turns microseconds
  // into nanoseconds.
  return IdleReading::success((nowUsec - *lastUse) * 1000u);
}

IdleReading readLogindIdle() {
  if (!sdBus())
    return IdleReading::failure(IdleReadStep::kConnect, "system bus: libsystemd cannot be loaded");
  sd_bus* raw = nullptr;
  int r = sdBus()->sd_bus_open_system(&raw);
  BusPtr bus(raw);
  if (r < 0)
    return IdleReading::failure(IdleReadStep::kConnect,
                                std::string("system bus: ") + strerror(-r));
  sdBus()->sd_bus_set_method_call_timeout(bus.get(), kCallTimeoutUsec);

  std::vector<std::string> paths;
  std::string error;
  if (!listSessionPaths(bus.get(), &paths, &error))
    return IdleReading::failure(IdleReadStep::kListSessions, error);

  std::vector<SessionIdleHint> hints;
  std::string lookupError;
  for (const std::string& path : paths) {
    SessionIdleHint hint;
    if (readSessionHint(bus.get(), path, &hint, &lookupError) == HintResult::kRead)
      hints.push_back(hint);
  }
  IdleReading reading = idleFromSessionHints(hints, realtimeNowUsec());
  // A failed lookup matters only when the other sessions gave no answer. Vanished sessions leave
  // lookupError empty, so if nothing else went wrong the kNoSessionHint result stands.
  if (!reading.ok && !lookupError.empty())
    return IdleReading::failure(IdleReadStep::kPropertyLookup, lookupError);
  return reading;
}

}  // namespace tolvern
