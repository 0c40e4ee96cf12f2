// libsystemd's sd-bus functions, loaded when a bus is first needed.
//
// TolvernTool is exec'd for every job start ("-j"), and a binary linked
// against libsystemd loads and relocates it and its six dependencies on every
// exec (about a millisecond here), although only notifications and the idle
// probe ever use the bus. So the tool does not link libsystemd: the first
// user of the bus opens "libsystemd.so.0" with dlopen and every call goes
// through the table below, whose members carry the functions' own names
// (sdBus()->sd_bus_open_system(&bus)). When the library cannot be loaded
// there is no bus, and callers behave as when the bus cannot be reached.
//
// Only the types, constants and macros of <systemd/sd-bus.h> are used
// directly; calling an sd_* function by its name would bring the link back.
#pragma once

#include <systemd/sd-bus.h>

#include <memory>
#include <optional>
#include <string>

namespace tolvern {

// Every sd-bus function the tool calls. sd_bus_error_has_names is a macro
// over sd_bus_error_has_names_sentinel, which is what the library exports.
#define TOLVERN_SD_BUS_FUNCTIONS(X)    \
  X(sd_bus_add_match)                  \
  X(sd_bus_add_object)                 \
  X(sd_bus_call_method)                \
  X(sd_bus_creds_get_euid)             \
  X(sd_bus_creds_get_uid)              \
  X(sd_bus_creds_get_unique_name)      \
  X(sd_bus_creds_unref)                \
  X(sd_bus_error_free)                 \
  X(sd_bus_error_has_names_sentinel)   \
  X(sd_bus_flush)                      \
  X(sd_bus_flush_close_unref)          \
  X(sd_bus_get_fd)                     \
  X(sd_bus_get_name_creds)             \
  X(sd_bus_get_property_string)        \
  X(sd_bus_get_property_trivial)       \
  X(sd_bus_is_open)                    \
  X(sd_bus_message_append)             \
  X(sd_bus_message_enter_container)    \
  X(sd_bus_message_get_member)         \
  X(sd_bus_message_is_method_call)     \
  X(sd_bus_message_new_signal)         \
  X(sd_bus_message_read)               \
  X(sd_bus_message_ref)                \
  X(sd_bus_message_rewind)             \
  X(sd_bus_message_unref)              \
  X(sd_bus_new)                        \
  X(sd_bus_open_system)                \
  X(sd_bus_process)                    \
  X(sd_bus_query_sender_creds)         \
  X(sd_bus_reply_method_errorf)        \
  X(sd_bus_reply_method_return)        \
  X(sd_bus_request_name)               \
  X(sd_bus_send)                       \
  X(sd_bus_set_address)                \
  X(sd_bus_set_bus_client)             \
  X(sd_bus_set_method_call_timeout)    \
  X(sd_bus_slot_unref)                 \
  X(sd_bus_start)                      \
  X(sd_bus_unref)

/// The sd-bus functions of one loaded copy of libsystemd.
struct SdBus {
#define TOLVERN_SD_BUS_POINTER(name) decltype(&::name) name = nullptr;
  TOLVERN_SD_BUS_FUNCTIONS(TOLVERN_SD_BUS_POINTER)
#undef TOLVERN_SD_BUS_POINTER
};

/// The process's table, loaded from "libsystemd.so.0" at the first call;
/// nullptr, at that call and every later one, when the library cannot be
/// loaded or lacks one of the functions. Safe from any thread; the library
/// stays loaded until the process ends.
const SdBus* sdBus();

/// Loads the table from the library `soname` (a fresh dlopen, kept open);
/// absent with *error (if non-null) when it cannot be loaded or lacks a
/// function. sdBus() uses it once; exposed for tests.
std::optional<SdBus> loadSdBus(const char* soname, std::string* error);

/// Owners of sd-bus objects that release them through the loaded table.
/// Only made from objects the table created, so the table is loaded.
struct SdBusCloser {
  void operator()(sd_bus* bus) const { sdBus()->sd_bus_flush_close_unref(bus); }
};
struct SdBusMessageUnref {
  void operator()(sd_bus_message* message) const { sdBus()->sd_bus_message_unref(message); }
};
struct SdBusSlotUnref {
  void operator()(sd_bus_slot* slot) const { sdBus()->sd_bus_slot_unref(slot); }
};
struct SdBusCredsUnref {
  void operator()(sd_bus_creds* creds) const { sdBus()->sd_bus_creds_unref(creds); }
};
using BusPtr = std::unique_ptr<sd_bus, SdBusCloser>;
using MessagePtr = std::unique_ptr<sd_bus_message, SdBusMessageUnref>;
using SlotPtr = std::unique_ptr<sd_bus_slot, SdBusSlotUnref>;
using CredsPtr = std::unique_ptr<sd_bus_creds, SdBusCredsUnref>;

/// Connects to the bus at `address` (a D-Bus address, for tests) or, when
/// it is empty, to the system bus (whose address sd-bus reads with
/// secure_getenv, so a set-user-ID run always gets the real one). A
/// negative errno when it cannot; the table must be loaded.
int openBus(const std::string& address, BusPtr* bus);

/// Processes what the connection has read until nothing is left; a
/// negative errno when the connection failed.
int processPendingInput(sd_bus* bus);

}  // namespace tolvern
