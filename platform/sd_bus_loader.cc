/*
 * Fills a table of sd-bus function pointers from a shared library and uses it to open a connection
 * and drain its input. openBus and processPendingInput call through sdBus() without testing it for
 * null, so a caller must have seen a non-null table first.
 */
#include "platform/sd_bus_loader.h"

#include <dlfcn.h>

namespace tolvern {

std::optional<SdBus> loadSdBus(const char* soname, std::string* error) {
  // The library lives for the rest of the process: callers keep objects of
  // it (bus connections, messages) in objects that are never destroyed.
  void* library = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    // dlerror describes the latest failure, so it is read before any other dl call.
    if (error) *error = dlerror();
    return std::nullopt;
  }
  SdBus table;
  bool complete = true;
  std::string missing;
// Goes on after a missing name, so the error lists them all, separated by commas.
#define TOLVERN_SD_BUS_RESOLVE(name)                                               \
  table.name = reinterpret_cast<decltype(table.name)>(dlsym(library, #name));      \
  if (!table.name) {                                                               \
    complete = false;                                                              \
    missing += missing.empty() ? #name : ", " #name;                               \
  }
  TOLVERN_SD_BUS_FUNCTIONS(TOLVERN_SD_BUS_RESOLVE)
#undef TOLVERN_SD_BUS_RESOLVE
  if (!complete) {
    if (error) *error = std::string(soname) + " lacks " + missing;
    dlclose(library);
    return std::nullopt;
  }
  return table;
}

int openBus(const std::string& address, BusPtr* bus) {
  sd_bus* raw = nullptr;
  int r;
  if (address.empty()) {
    r = sdBus()->sd_bus_open_system(&raw);
  } else {
    r = sdBus()->sd_bus_new(&raw);
    if (r >= 0) r = sdBus()->sd_bus_set_address(raw, address.c_str());
    // Must come before the start, which then registers the connection with the bus.
    if (r >= 0) r = sdBus()->sd_bus_set_bus_client(raw, 1);
    if (r >= 0) r = sdBus()->sd_bus_start(raw);
  }
  if (r < 0) {
    // *bus is untouched on failure, so the half-made connection is released here.
    if (raw) sdBus()->sd_bus_unref(raw);
    return r;
  }
  bus->reset(raw);
  return 0;
}

int processPendingInput(sd_bus* bus) {
  for (;;) {
    int r = sdBus()->sd_bus_process(bus, nullptr);
    // Positive means progress was made and more may wait; zero means nothing is left.
    if (r <= 0) return r;
  }
}

const SdBus* sdBus() {
  static const std::optional<SdBus> table = loadSdBus("libsystemd.so.0", nullptr);
  return table ? &*table : nullptr;
}

}  // namespace tolvern
