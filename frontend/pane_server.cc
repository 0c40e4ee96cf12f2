/*
 * Serves a PaneHandler's answers as D-Bus methods on a connection of its own. start connects,
 * registers the object and then takes the bus name; from there process, driven by a RunLoop or by
 * the owner's event loop, lets sd-bus dispatch each call through onCall to handle. handle checks
 * the caller, asks the handler and sends the reply. Closing is the delicate part: a handler may
 * ask for it while sd-bus is still dispatching, so handling_ and closeRequested_ postpone it until
 * process has control again.
 */
#include "frontend/pane_server.h"

#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <unistd.h>

#include <utility>

#include "admin/pane_contract.h"
#include "admin/pane_name.h"
#include "platform/plist_xml.h"

namespace tolvern::frontend {
namespace {

// sd-bus reports failures as negative errno values, while strerror wants the positive number.
std::string errnoText(int negativeErrno) { return strerror(-negativeErrno); }

// The answer text of an optional property list: XML, or "" for none.
std::string answerText(const std::optional<Value>& value) {
  return value ? writeXmlPropertyList(*value) : std::string();
}

}  // namespace

void PaneServer::BusCloser::operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
void PaneServer::SlotUnref::operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }

// busName_ is computed from the member linkName_, because the parameter has been moved from by
// then. This relies on linkName_ being declared before busName_.
PaneServer::PaneServer(PaneHandler& handler, std::string linkName)
    : handler_(handler), linkName_(std::move(linkName)), busName_(paneBusName(linkName_)) {}

PaneServer::~PaneServer() { closeNow(); }

std::string PaneServer::freshLinkName() {
  unsigned char random[16] = {};
  size_t got = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
  // on until the buffer is full.
  while (got < sizeof random) {
    ssize_t n = getrandom(random + got, sizeof random - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  std::string name = paneLinkName(std::nullopt, getpid()) + "-";
  // Two hex digits and the terminating zero.
  char hex[3];
  for (unsigned char byte : random) {
    snprintf(hex, sizeof hex, "%02x", byte);
    name += hex;
  }
  return name;
}

// Tries up to kTries names, but goes on just when the name was taken; another failure, such as an
// unreachable bus, would not be cured by a new name. After a taken name and a later success *error
// still holds the earlier message, so judge by the returned pointer.
std::unique_ptr<PaneServer> PaneServer::startUnderFreshName(
    PaneHandler& handler, std::string* error, const std::optional<std::string>& busAddress,
    const std::function<std::string()>& nextName) {
  constexpr int kTries = 8;
  std::unique_ptr<PaneServer> server;
  for (int i = 0; i < kTries && !server; ++i) {
    bool taken = false;
    server = start(handler, nextName(), error, busAddress, &taken);
    if (!server && !taken) break;
  }
  return server;
}

std::unique_ptr<PaneServer> PaneServer::start(PaneHandler& handler, std::string linkName,
                                              std::string* error,
                                              const std::optional<std::string>& busAddress) {
  return start(handler, std::move(linkName), error, busAddress, nullptr);
}

std::unique_ptr<PaneServer> PaneServer::start(PaneHandler& handler, std::string linkName,
                                              std::string* error,
                                              const std::optional<std::string>& busAddress,
                                              bool* nameTaken) {
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<PaneServer> server(new PaneServer(handler, std::move(linkName)));
  sd_bus* raw = nullptr;
  int r;
  if (busAddress) {
    r = sd_bus_new(&raw);
    if (r >= 0) r = sd_bus_set_address(raw, busAddress->c_str());
    // Marks the peer as a message bus, so that sd-bus performs the Hello exchange that gives the
    // connection its unique name. sd_bus_open_system does this by itself.
    if (r >= 0) r = sd_bus_set_bus_client(raw, 1);
    if (r >= 0) r = sd_bus_start(raw);
    // The server does not own the connection yet, so a failed setup has to release it here.
    if (r < 0 && raw) raw = sd_bus_unref(raw);
  } else {
    r = sd_bus_open_system(&raw);
  }
  if (r < 0) {
    *error = "cannot connect to the system bus: " + errnoText(r);
    return nullptr;
  }
  // From here on the server owns the connection, and the error returns below release it through
  // the destructor.
  server->bus_.reset(raw);
  sd_bus_slot* slot = nullptr;
  // The server's address is the userdata onCall receives. It stays valid while the unique_ptr is
  // passed around, since the object itself does not move.
  r = sd_bus_add_object_vtable(raw, &slot, pane::kPaneObjectPath, pane::kPaneInterface,
                               vtable(), server.get());
  if (r < 0) {
    *error = "cannot serve the front-end object: " + errnoText(r);
    return nullptr;
  }
  server->object_.reset(slot);
  // Requested after the object is registered, so a caller that finds the name also finds the
  // object. Without flags the request neither queues nor replaces an owner: a name in use fails at
  // once with -EEXIST.
  r = sd_bus_request_name(raw, server->busName_.c_str(), 0);
  if (r < 0) {
    if (nameTaken) *nameTaken = r == -EEXIST;
    *error = r == -EEXIST ? "another front-end already serves the link name \"" +
                                server->linkName_ + "\""
                          : "cannot take the bus name " + server->busName_ + ": " + errnoText(r);
    return nullptr;
  }
  return server;
}

// Drops an earlier registration first, so the server is watched by one loop at a time. After the
// connection was closed this does nothing more.
void PaneServer::attach(RunLoop& loop) {
  detach();
  if (!bus_) return;
  loop_ = &loop;
  watch_ = loop.addFdSource(sd_bus_get_fd(bus_.get()), [this] { process(); });
  // Input sd-bus already read into its buffer would not show on the fd.
  loop.performOnLoop([this, &loop] {
    // Skips the call if the server was detached or attached to another loop in the meantime.
    if (loop_ == &loop) process();
  });
}

void PaneServer::detach() {
  watch_.cancel();
  loop_ = nullptr;
}

int PaneServer::fd() const { return bus_ ? sd_bus_get_fd(bus_.get()) : -1; }

short PaneServer::events() const {
  if (!bus_) return 0;
  int r = sd_bus_get_events(bus_.get());
  // An error is reported as no events, as after closing; process is where a lost connection is
  // noticed.
  return r < 0 ? 0 : static_cast<short>(r);
}

uint64_t PaneServer::timeoutMicroseconds() const {
  uint64_t usec = UINT64_MAX;
  if (bus_) sd_bus_get_timeout(bus_.get(), &usec);
  return usec;
}

// sd_bus_process does one piece of work per call and returns 0 when nothing is left, hence the
// loop.
bool PaneServer::process() {
  while (bus_) {
    int r = sd_bus_process(bus_.get(), nullptr);
    // Tested before anything else touches the bus. The handler's request was postponed to this
    // point because sd_bus_process has now returned and no longer uses the connection.
    if (closeRequested_) {
      closeNow();
      return false;
    }
    if (r < 0 || sd_bus_is_open(bus_.get()) <= 0) {
      closeNow();
      return false;
    }
    if (r == 0) break;
  }
  // Replies may still sit in the output buffer; push them out before going back to wait.
  if (bus_) sd_bus_flush(bus_.get());
  return bus_ != nullptr;
}

void PaneServer::closeConnection() {
  // Inside a handler sd-bus is still working on the call, so just note the wish: handle then skips
  // the reply and process closes.
  if (handling_) {
    closeRequested_ = true;
    return;
  }
  closeNow();
}

// Takes things down from the outside in: the loop's watch before the fd it watches, the object's
// slot before its bus. Calling it again is harmless, which the destructor relies on after an
// earlier close.
void PaneServer::closeNow() {
  detach();
  object_.reset();
  if (bus_) {
    // Closing the connection gives up the name and ends every call in
    // progress for its caller.
    sd_bus_close(bus_.get());
    // The connection is already closed, so the flush in BusCloser has nothing left to send.
    bus_.reset();
  }
}

// Refuses when the sender's identity cannot be found out. The effective user ID is preferred,
// since a set-user-ID root program has 0 there but its invoker's ID as the real one; the real ID
// is used when the effective one is not available.
bool PaneServer::callerMayCall(sd_bus_message* call) const {
  sd_bus_creds* raw = nullptr;
  if (sd_bus_query_sender_creds(call, SD_BUS_CREDS_EUID | SD_BUS_CREDS_UID, &raw) < 0) return false;
  std::unique_ptr<sd_bus_creds, decltype(&sd_bus_creds_unref)> creds(raw, &sd_bus_creds_unref);
  uid_t uid;
  if (sd_bus_creds_get_euid(raw, &uid) < 0 && sd_bus_creds_get_uid(raw, &uid) < 0) return false;
  return uid == 0 || uid == geteuid();
}

// sd-bus takes a plain function, so this gets the server back from userdata. `error` stays unused
// because handle sends its error replies itself.
int PaneServer::onCall(sd_bus_message* call, void* userdata, sd_bus_error* error) {
  return static_cast<PaneServer*>(userdata)->handle(call);
}

int PaneServer::handle(sd_bus_message* call) {
  // Counted before the check, so refused calls are included.
  ++callsHandled_;
  if (!callerMayCall(call)) {
    return sd_bus_reply_method_errorf(call, SD_BUS_ERROR_ACCESS_DENIED,
                                      "only root and this front-end's user may call it");
  }
  const char* member = sd_bus_message_get_member(call);
  // Set around the handler calls so that closeConnection can tell it is called from inside one.
  handling_ = true;
  // At most one of these gets set, and that decides the reply: an error, a string, or an empty
  // reply when neither is set, as after a job list was accepted.
  std::optional<std::string> answer;
  std::optional<std::string> refusal;
  if (strcmp(member, pane::kReadJobsFromDictArray) == 0) {
    const char* text = nullptr;
    Value jobs;
    std::string parseError;
    // `text` is read first and parsed just if that succeeded; it belongs to the message, so it is
    // not freed here.
    if (sd_bus_message_read(call, "s", &text) < 0 || !parseXmlPropertyList(text, &jobs, &parseError))
      refusal = "the job list is not a property list";
    else
      handler_.readJobsFromDictArray(std::move(jobs));
  } else if (strcmp(member, pane::kJobHistoryDictArray) == 0) {
    answer = answerText(handler_.jobHistoryDictArray());
  } else if (strcmp(member, pane::kHistoryExpireEnabled) == 0) {
    answer = answerText(handler_.historyExpireEnabled());
  } else if (strcmp(member, pane::kHistoryExpireTime) == 0) {
    answer = answerText(handler_.historyExpireTime());
  } else if (strcmp(member, pane::kJobListVersion) == 0) {
    answer = answerText(handler_.jobListVersion());
  } else if (strcmp(member, pane::kJobDictArray) == 0) {
    answer = answerText(handler_.jobDictArray());
  } else if (strcmp(member, pane::kJobDictArrayAsRead) == 0) {
    answer = answerText(handler_.jobDictArrayAsRead());
  } else if (strcmp(member, pane::kJobHistoryDictArrayAsRead) == 0) {
    answer = answerText(handler_.jobHistoryDictArrayAsRead());
  } else if (strcmp(member, pane::kProductSettings) == 0) {
    answer = answerText(handler_.productSettings());
  }
  handling_ = false;
  // A handler that closed the connection leaves the call unanswered.
  if (closeRequested_) return 1;
  if (refusal) return sd_bus_reply_method_errorf(call, SD_BUS_ERROR_INVALID_ARGS, "%s", refusal->c_str());
  // A handler's none arrives here as an empty string, which still sends an "s" reply as the
  // method's signature promises.
  if (answer) return sd_bus_reply_method_return(call, "s", answer->c_str());
  return sd_bus_reply_method_return(call, "");
}

// The table is static because sd-bus keeps using it after registration. The signatures must match
// what handle reads and sends, so a new method needs both an entry here and a branch there;
// without the branch its caller would get a reply with no string. The unprivileged flag turns off
// sd-bus's own privilege check and leaves the decision to callerMayCall.
const sd_bus_vtable* PaneServer::vtable() {
  static const sd_bus_vtable table[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD(pane::kReadJobsFromDictArray, "s", "", &PaneServer::onCall,
                    SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD(pane::kJobHistoryDictArray, "", "s", &PaneServer::onCall,
                    SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD(pane::kHistoryExpireEnabled, "", "s", &PaneServer::onCall,
                    SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD(pane::kHistoryExpireTime, "", "s", &PaneServer::onCall,
                    SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD(pane::kJobListVersion, "", "s", &PaneServer::onCall,
                    SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD(pane::kJobDictArray, "", "s", &PaneServer::onCall,
                    SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD(pane::kJobDictArrayAsRead, "", "s", &PaneServer::onCall,
                    SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD(pane::kJobHistoryDictArrayAsRead, "", "s", &PaneServer::onCall,
                    SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD(pane::kProductSettings, "", "s", &PaneServer::onCall,
                    SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_VTABLE_END,
  };
  return table;
}

}  // namespace tolvern::frontend
