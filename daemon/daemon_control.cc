/*
 * Makes one method call without arguments to the daemon over the system bus and sorts the outcome
 * into three results. A null sdBus() and a bus that cannot be opened both count as NotRunning.
 * Only Failed writes *error, so the pointer must be valid.
 */
#include "daemon/daemon_control.h"

#include <string.h>

#include "platform/sd_bus_loader.h"

namespace tolvern {
namespace {

constexpr uint64_t kRequestTimeoutMicroseconds = 5 * 1000 * 1000;

struct BusError {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  ~BusError() { sdBus()->sd_bus_error_free(&error); }
};

}  // namespace

DaemonRequestResult requestDaemon(const char* method, std::string* error) {
  if (!sdBus()) return DaemonRequestResult::NotRunning;
  sd_bus* raw = nullptr;
  // Reads DBUS_SYSTEM_BUS_ADDRESS with secure_getenv: a set-user-ID run
  // always talks to the real system bus.
  if (sdBus()->sd_bus_open_system(&raw) < 0) return DaemonRequestResult::NotRunning;
  BusPtr bus(raw);
  sdBus()->sd_bus_set_method_call_timeout(raw, kRequestTimeoutMicroseconds);
  BusError busError;
  sd_bus_message* reply = nullptr;
  int r = sdBus()->sd_bus_call_method(raw, kDaemonBusName, kDaemonObjectPath, kDaemonInterface,
                                      method, &busError.error, &reply, "");
  MessagePtr replyOwner(reply);
  if (r >= 0) return DaemonRequestResult::Done;
  // Either error means that nobody owns the name, so there is no daemon to refuse. The nullptr
  // ends the variable-length list of names.
  if (sdBus()->sd_bus_error_has_names_sentinel(&busError.error, SD_BUS_ERROR_SERVICE_UNKNOWN,
                                               SD_BUS_ERROR_NAME_HAS_NO_OWNER, nullptr))
    return DaemonRequestResult::NotRunning;
  *error = busError.error.message ? busError.error.message : strerror(-r);
  return DaemonRequestResult::Failed;
}

}  // namespace tolvern
