#include "platform/distributed_notification_center.h"

#include <string.h>

#include <algorithm>
#include <deque>
#include <map>
#include <new>
#include <vector>

#include "platform/plist_xml.h"
#include "platform/sd_bus_loader.h"

namespace tolvern {

namespace {

std::string errnoText(const char* what, int negativeErrno) {
  return std::string(what) + ": " + strerror(-negativeErrno);
}

// A match-rule value in single quotes; a quote inside ends the quoted part,
// is written as \' and starts a new one, as the D-Bus match syntax wants.
std::string quoteMatchValue(std::string_view value) {
  std::string quoted = "'";
  for (char c : value) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += "'";
  return quoted;
}

std::string matchRuleFor(std::string_view name) {
  std::string rule = "type='signal',path='";
  rule += kDistributedNotificationPath;
  rule += "',interface='";
  rule += kDistributedNotificationInterface;
  rule += "',member='";
  rule += kDistributedNotificationMember;
  rule += "'";
  // Names the bus could misread fall back to a match on every notification;
  // delivery filters by name anyway.
  bool plain = std::none_of(name.begin(), name.end(),
                            [](char c) { return c == '\'' || c == '\\' || c == ','; });
  if (plain) rule += ",arg0=" + quoteMatchValue(name);
  return rule;
}

}  // namespace

struct DistributedNotificationCenter::State {
  explicit State(RunLoop& l) : loop(l) {}

  struct Observation {
    const void* owner;
    std::string name;
    DistributedNotificationCallback callback;
    bool removed = false;
  };

  RunLoop& loop;
  std::optional<std::string> address;
  BusPtr bus;
  RunLoopRegistration busWatch;
  std::map<std::string, SlotPtr, std::less<>> matches;
  std::vector<std::shared_ptr<Observation>> observations;
  std::deque<MessagePtr> incoming;
  std::string lastError;
  bool dispatching = false;
  bool reconnectWhenLost = false;
  RunLoopRegistration retryTimer;
  double retryDelay = 1;
  // A post finds no bus: posts until then are dropped without another try
  // (a runner without a bus posts after every job; each try costs a socket
  // and sd-bus's set-up).
  double postsDroppedUntil = 0;
  // Cleared when the center goes, for work it queued on the loop.
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);

  bool connect();
  void disconnect();
  void connectionLost();
  void scheduleRetry();
  bool ensureMatch(const std::string& name);
  void dropUnusedMatches();
  void onBusReadable();
  void drainInput();
  bool processInput();
  void deliver(sd_bus_message* message);
  static int onSignal(sd_bus_message* message, void* userdata, sd_bus_error* error);
};

bool DistributedNotificationCenter::State::connect() {
  if (bus) return true;
  if (!sdBus()) {
    lastError = "cannot connect to the system bus: libsystemd cannot be loaded";
    return false;
  }
  int r = openBus(address.value_or(""), &bus);
  if (r < 0) {
    lastError = errnoText("cannot connect to the system bus", r);
    return false;
  }
  sd_bus* raw = bus.get();
  int fd = sdBus()->sd_bus_get_fd(raw);
  busWatch = loop.addFdSource(fd, [this] { onBusReadable(); });
  lastError.clear();
  // Observations that outlived a lost connection are subscribed anew.
  for (const auto& observation : observations)
    if (!observation->removed) ensureMatch(observation->name);
  retryDelay = 1;
  return true;
}

void DistributedNotificationCenter::State::connectionLost() {
  disconnect();
  if (reconnectWhenLost && !observations.empty()) scheduleRetry();
}

void DistributedNotificationCenter::State::scheduleRetry() {
  retryTimer = loop.addTimer(retryDelay, false, [this] {
    if (bus) return;
    if (!connect()) scheduleRetry();
  });
  retryDelay = std::min(retryDelay * 2, 60.0);
}

void DistributedNotificationCenter::State::disconnect() {
  busWatch.cancel();
  matches.clear();
  incoming.clear();
  bus.reset();
}

bool DistributedNotificationCenter::State::ensureMatch(const std::string& name) {
  if (matches.count(name)) return true;
  sd_bus_slot* slot = nullptr;
  int r = sdBus()->sd_bus_add_match(bus.get(), &slot, matchRuleFor(name).c_str(), &State::onSignal,
                                    this);
  if (r < 0) {
    lastError = errnoText("cannot subscribe to notifications", r);
    return false;
  }
  matches.emplace(name, SlotPtr(slot));
  return true;
}

void DistributedNotificationCenter::State::dropUnusedMatches() {
  for (auto it = matches.begin(); it != matches.end();) {
    bool used = std::any_of(observations.begin(), observations.end(),
                            [&](const auto& o) { return o->name == it->first; });
    it = used ? std::next(it) : matches.erase(it);
  }
}

int DistributedNotificationCenter::State::onSignal(sd_bus_message* message, void* userdata,
                                                   sd_bus_error*) {
  // Only queue here; observers run after sd_bus_process has returned. A
  // message that matches several subscriptions comes once per match, and
  // sd-bus hands them over one after another: queue it once.
  auto& incoming = static_cast<State*>(userdata)->incoming;
  if (incoming.empty() || incoming.back().get() != message) {
    incoming.emplace_back(sdBus()->sd_bus_message_ref(message));
  }
  return 0;
}

bool DistributedNotificationCenter::State::processInput() {
  int r = processPendingInput(bus.get());
  if (r < 0) lastError = errnoText("lost the bus connection", r);
  return r >= 0;
}

void DistributedNotificationCenter::State::onBusReadable() {
  // A delivery that spins the loop must not start a second one inside; the
  // outer pass picks up whatever arrives meanwhile.
  if (dispatching) return;
  dispatching = true;
  drainInput();
  dispatching = false;
}

void DistributedNotificationCenter::State::drainInput() {
  // Each delivery may ask the bus for a sender's id, which can read more
  // input into sd-bus's queue; go on until nothing is left.
  for (;;) {
    if (!bus) return;
    if (!processInput() || sdBus()->sd_bus_is_open(bus.get()) <= 0) {
      connectionLost();
      return;
    }
    if (incoming.empty()) return;
    while (!incoming.empty() && bus) {
      MessagePtr message = std::move(incoming.front());
      incoming.pop_front();
      deliver(message.get());
    }
  }
}

void DistributedNotificationCenter::State::deliver(sd_bus_message* message) {
  const char* name = nullptr;
  const char* info = nullptr;
  // Matching arg0 may have moved the read position.
  if (sdBus()->sd_bus_message_rewind(message, 1) < 0) return;
  if (sdBus()->sd_bus_message_read(message, "ss", &name, &info) < 0) return;

  DistributedNotification note;
  note.name = name;
  if (info[0] != '\0') {
    Value value;
    if (parseXmlPropertyList(info, &value, nullptr) && value.isDictionary()) {
      note.userInfo = value.dictionary();
    }
  }

  std::vector<std::shared_ptr<Observation>> recipients;
  for (auto& observation : observations) {
    if (observation->name == note.name) recipients.push_back(observation);
  }
  if (recipients.empty()) return;

  sd_bus_creds* rawCreds = nullptr;
  if (sdBus()->sd_bus_query_sender_creds(message, SD_BUS_CREDS_UID | SD_BUS_CREDS_EUID,
                                         &rawCreds) >= 0) {
    CredsPtr creds(rawCreds);
    uid_t uid;
    if (sdBus()->sd_bus_creds_get_euid(creds.get(), &uid) >= 0 ||
        sdBus()->sd_bus_creds_get_uid(creds.get(), &uid) >= 0) {
      note.senderUid = uid;
    }
  }

  for (auto& observation : recipients) {
    if (observation->removed) continue;
    auto callback = observation->callback;
    callback(note);
  }
}

DistributedNotificationCenter::DistributedNotificationCenter(RunLoop& loop)
    : state_(std::make_unique<State>(loop)) {}

DistributedNotificationCenter::DistributedNotificationCenter(RunLoop& loop, std::string address)
    : state_(std::make_unique<State>(loop)) {
  state_->address = std::move(address);
}

DistributedNotificationCenter::~DistributedNotificationCenter() {
  *state_->alive = false;
  state_->retryTimer.cancel();
  state_->disconnect();
}

bool DistributedNotificationCenter::postNotificationName(std::string_view name,
                                                         const Dictionary* userInfo,
                                                         bool deliverImmediately) {
  State& s = *state_;
  if (!s.bus && clockSeconds(TimerClock::Monotonic) < s.postsDroppedUntil) return false;
  if (!s.connect()) {
    s.postsDroppedUntil = clockSeconds(TimerClock::Monotonic) + kPostRetrySeconds;
    return false;
  }
  std::string info = userInfo ? writeXmlPropertyList(Value(*userInfo)) : std::string();
  std::string nameText(name);

  sd_bus_message* raw = nullptr;
  int r = sdBus()->sd_bus_message_new_signal(s.bus.get(), &raw, kDistributedNotificationPath,
                                             kDistributedNotificationInterface,
                                             kDistributedNotificationMember);
  MessagePtr message(raw);
  if (r >= 0)
    r = sdBus()->sd_bus_message_append(message.get(), "ss", nameText.c_str(), info.c_str());
  if (r >= 0) r = sdBus()->sd_bus_send(s.bus.get(), message.get(), nullptr);
  if (r >= 0) r = sdBus()->sd_bus_flush(s.bus.get());
  if (r < 0) {
    s.lastError = errnoText("cannot post a notification", r);
    if (sdBus()->sd_bus_is_open(s.bus.get()) <= 0) s.connectionLost();
    return false;
  }
  // Our own post may already be waiting in sd-bus's buffer, where the fd
  // would not show it; let the loop look at the connection soon.
  if (!s.matches.empty()) {
    State* state = &s;
    std::shared_ptr<bool> alive = s.alive;
    s.loop.performOnLoop([state, alive] {
      if (*alive) state->onBusReadable();
    });
  }
  return true;
}

bool DistributedNotificationCenter::addObserver(const void* owner,
                                                DistributedNotificationCallback callback,
                                                std::string name) {
  State& s = *state_;
  if (!s.connect()) {
    // A center that reconnects keeps the observation for when the bus comes.
    if (!s.reconnectWhenLost) return false;
    s.observations.push_back(std::make_shared<State::Observation>(
        State::Observation{owner, std::move(name), std::move(callback)}));
    if (!s.retryTimer.active()) s.scheduleRetry();
    return false;
  }
  if (!s.ensureMatch(name)) return false;
  s.observations.push_back(std::make_shared<State::Observation>(
      State::Observation{owner, std::move(name), std::move(callback)}));
  return true;
}

void DistributedNotificationCenter::removeObserver(const void* owner) {
  State& s = *state_;
  std::erase_if(s.observations, [owner](const auto& observation) {
    if (observation->owner != owner) return false;
    observation->removed = true;
    return true;
  });
  s.dropUnusedMatches();
}

bool DistributedNotificationCenter::connected() const { return state_->bus != nullptr; }

void DistributedNotificationCenter::setReconnectWhenLost(bool reconnect) {
  state_->reconnectWhenLost = reconnect;
  if (!reconnect) state_->retryTimer.cancel();
}

const std::string& DistributedNotificationCenter::lastError() const { return state_->lastError; }

DistributedNotificationCenter& defaultDistributedCenter() {
  // Never destroyed: observers registered for the life of the process stay
  // valid through exit.
  alignas(DistributedNotificationCenter) static unsigned char storage[sizeof(
      DistributedNotificationCenter)];
  static DistributedNotificationCenter* center =
      ::new (static_cast<void*>(storage)) DistributedNotificationCenter(mainRunLoop());
  return *center;
}

}  // namespace tolvern
