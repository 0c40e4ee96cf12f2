/*
 * Keeps one connection to a bus, owns a name on it and runs a method for each known call that
 * reaches its object. A call travels in two steps: onCall() only queues a reference while sd-bus
 * is processing input, and onBusReadable() then takes calls off the queue and gives them to
 * answer(), which replies before it runs the method. connect() and disconnect() build up and tear
 * down the connection, and a timer repeats connect() until it succeeds. The object callback, the
 * fd watch and the timer hold a bare State pointer, so they must end before the State does.
 */
#include "platform/bus_service.h"

#include <string.h>

#include <algorithm>
#include <deque>

#include "platform/sd_bus_loader.h"

namespace tolvern {
namespace {

// sd-bus reports a failure as a negative errno, so the sign is turned back here: -2 gives "<what>:
// No such file or directory".
std::string errnoText(const char* what, int negativeErrno) {
  return std::string(what) + ": " + strerror(-negativeErrno);
}

// A failure at either step gives nullopt, not a default id: 0 would read as root.
std::optional<uid_t> callerEffectiveUid(sd_bus_message* call) {
  sd_bus_creds* raw = nullptr;
  if (sdBus()->sd_bus_query_sender_creds(call, SD_BUS_CREDS_EUID, &raw) < 0) return std::nullopt;
  CredsPtr creds(raw);
  uid_t uid;
  if (sdBus()->sd_bus_creds_get_euid(creds.get(), &uid) < 0) return std::nullopt;
  return uid;
}

}  // namespace

struct BusService::State {
  State(RunLoop& l, std::string n, std::string p, std::string i, std::string a)
      : loop(l), name(std::move(n)), path(std::move(p)), interface(std::move(i)),
        address(std::move(a)) {}

  RunLoop& loop;
  const std::string name;
  const std::string path;
  const std::string interface;
  const std::string address;
  std::map<std::string, Method> methods;
  BusPtr bus;
  SlotPtr object;
  RunLoopRegistration busWatch;
  RunLoopRegistration retryTimer;
  // Seconds until the next attempt; connect() puts it back to 1 once the name is owned.
  double retryDelay = 1;
  // References taken by onCall() and not yet answered; they belong to the current connection.
  std::deque<MessagePtr> calls;
  std::string lastError;
  bool serving = false;
  bool dispatching = false;
  // Cleared when the service goes, which a method may make it do.
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);

  bool connect();
  void disconnect();
  void connectionLost();
  void scheduleRetry();
  void onBusReadable();
  bool processInput();
  void answer(sd_bus_message* call);
  static int onCall(sd_bus_message* call, void* userdata, sd_bus_error* error);
};

bool BusService::State::connect() {
  if (serving) return true;
  if (!sdBus()) {
    lastError = "cannot connect to the system bus: libsystemd cannot be loaded";
    return false;
  }
  int r = openBus(address, &bus);
  if (r < 0) {
    lastError = errnoText("cannot connect to the system bus", r);
    return false;
  }
  sd_bus* raw = bus.get();
  sd_bus_slot* slot = nullptr;
  r = sdBus()->sd_bus_add_object(raw, &slot, path.c_str(), &State::onCall, this);
  if (r < 0) {
    lastError = errnoText("cannot serve the object", r);
    disconnect();
    return false;
  }
  object.reset(slot);
  // Asked for after the object is in place, so the first call sent to the name already finds it.
  // With flags 0 a name that has an owner is an error at once: the request neither queues nor
  // replaces.
  r = sdBus()->sd_bus_request_name(raw, name.c_str(), 0);
  if (r < 0) {
    lastError = errnoText(("cannot own the bus name " + name).c_str(), r);
    disconnect();
    return false;
  }
  busWatch = loop.addFdSource(sdBus()->sd_bus_get_fd(raw), [this] { onBusReadable(); });
  serving = true;
  lastError.clear();
  retryDelay = 1;
  // Calls may already wait in sd-bus's buffer, where the fd would not show
  // them.
  onBusReadable();
  // Touches no member any more, since a method run just above may have destroyed the service. If
  // the connection was lost in that round, connectionLost() has already set the timer.
  return true;
}

// Also undoes a connect() that stopped halfway. The loop stops watching the fd before the bus
// goes, and queued calls are dropped so that none is answered over a later connection.
void BusService::State::disconnect() {
  busWatch.cancel();
  calls.clear();
  object.reset();
  bus.reset();
  serving = false;
}

void BusService::State::connectionLost() {
  disconnect();
  scheduleRetry();
}

void BusService::State::scheduleRetry() {
  retryTimer = loop.addTimer(retryDelay, false, [this] {
    if (!connect()) scheduleRetry();
  });
  // Doubled after the timer is set, so the first wait is 1; after 32 the doubled 64 is cut to 60.
  retryDelay = std::min(retryDelay * 2, 60.0);
}

// Runs inside sd-bus's processing, so it takes a reference of its own to keep the message past its
// return. The null member matches any name: unknown methods are queued too, and answer() refuses
// them. Returning 1 tells sd-bus that the call is dealt with.
int BusService::State::onCall(sd_bus_message* call, void* userdata, sd_bus_error*) {
  State& s = *static_cast<State*>(userdata);
  if (sdBus()->sd_bus_message_is_method_call(call, s.interface.c_str(), nullptr) <= 0)
    return 0;  // not ours: sd-bus answers it
  s.calls.emplace_back(sdBus()->sd_bus_message_ref(call));
  return 1;
}

bool BusService::State::processInput() {
  int r = processPendingInput(bus.get());
  if (r < 0) lastError = errnoText("lost the bus connection", r);
  return r >= 0;
}

void BusService::State::onBusReadable() {
  // A method that spins the loop must not start a second round inside; the
  // outer round picks up whatever arrives meanwhile.
  if (dispatching) return;
  dispatching = true;
  // A copy on the stack, because the flag must still be readable after a method has destroyed this
  // State; the early return below then leaves even `dispatching` alone.
  std::shared_ptr<bool> stillAlive = alive;
  while (bus) {
    if (!processInput() || sdBus()->sd_bus_is_open(bus.get()) <= 0) {
      connectionLost();
      break;
    }
    if (calls.empty()) break;
    // Moved out of the queue first, so the message stays valid should the queue be cleared while
    // its method runs.
    MessagePtr call = std::move(calls.front());
    calls.pop_front();
    answer(call.get());
    if (!*stillAlive) return;
  }
  dispatching = false;
}

void BusService::State::answer(sd_bus_message* call) {
  const char* member = sdBus()->sd_bus_message_get_member(call);
  auto method = member ? methods.find(member) : methods.end();
  if (method == methods.end()) {
    sdBus()->sd_bus_reply_method_errorf(call, SD_BUS_ERROR_UNKNOWN_METHOD, "No method %s",
                                        member ? member : "");
    sdBus()->sd_bus_flush(bus.get());
    return;
  }
  // Must stay ahead of the reply: once answered, the caller may exit and the bus can no longer
  // tell its id.
  std::optional<uid_t> caller = callerEffectiveUid(call);
  sdBus()->sd_bus_reply_method_return(call, "");
  // Sends the reply now; the method may run for long or drop the connection with the reply still
  // buffered.
  sdBus()->sd_bus_flush(bus.get());
  // A copy: the method may destroy the service.
  Method run = method->second;
  run(caller);
}

BusService::BusService(RunLoop& loop, std::string busName, std::string objectPath,
                       std::string interface, std::string address)
    : state_(std::make_unique<State>(loop, std::move(busName), std::move(objectPath),
                                     std::move(interface), std::move(address))) {}

// May run inside a method, below onBusReadable() and answer(); clearing the flag makes that outer
// round leave without using the State.
BusService::~BusService() {
  *state_->alive = false;
  state_->retryTimer.cancel();
  state_->disconnect();
}

void BusService::addMethod(const std::string& member, Method method) {
  state_->methods[member] = std::move(method);
}

bool BusService::start() {
  if (state_->connect()) return true;
  // With a retry already pending, another failed start() neither postpones it nor doubles the
  // delay again.
  if (!state_->retryTimer.active()) state_->scheduleRetry();
  return false;
}

bool BusService::serving() const { return state_->serving; }

const std::string& BusService::lastError() const { return state_->lastError; }

}  // namespace tolvern
