// The front-end's end of the pane link: serves its configuration on the
// system bus so that TolvernTool, started with -r or -w and "-N <link
// name>", can hand over the stored job list or fetch what is to be stored.
//
// The server owns the bus name paneBusName(linkName) (admin/pane_name.h) and
// answers the messages of admin/pane_contract.h on the object
// kPaneObjectPath, interface kPaneInterface, each property list as XML text
// and "none" as the empty text:
//   readJobsFromDictArray(s jobs)  -> ()     the tool's -r
//   jobHistoryDictArray()          -> (s)    asked by -w in this order...
//   jobHistoryDictArrayAsRead()    -> (s)
//   historyExpireEnabled()         -> (s)
//   historyExpireTime()            -> (s)
//   jobListVersion()               -> (s)
//   jobDictArray()                 -> (s)    (none makes -w fail)
//   jobDictArrayAsRead()           -> (s)    ...so that -w stores only changes
//   productSettings()              -> (s)    the settings to store, asked after jobListVersion
// What it answers comes from a PaneHandler; PaneConfiguration
// (frontend/pane_configuration.h) is the ordinary one.
//
// Only root (the set-user-ID tool) and this process's own user may call it;
// anyone else gets an access-denied error and the handler is not asked. The
// tool checks the other way round that the server runs as its invoking user.
//
// Threading: a server belongs to the thread that made it. Drive it either by
// attach() to a RunLoop (the tool runner does that while the tool runs), or
// from another event loop: watch fd() for events() and call process() when
// it is ready (and at least every timeoutMicroseconds()). Handlers run
// inside process().
#pragma once

#include <systemd/sd-bus.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/run_loop.h"
#include "platform/value.h"

namespace tolvern::frontend {

/// What the server answers. The getters return none to answer the empty text.
class PaneHandler {
 public:
  virtual ~PaneHandler() = default;
  /// The stored job list, sent by -r.
  virtual void readJobsFromDictArray(Value jobs) = 0;
  virtual std::optional<Value> jobHistoryDictArray() = 0;
  virtual std::optional<Value> historyExpireEnabled() = 0;
  virtual std::optional<Value> historyExpireTime() = 0;
  virtual std::optional<Value> jobListVersion() = 0;
  virtual std::optional<Value> jobDictArray() = 0;
  /// The job list as this front-end read it, before its edits; none (the
  /// default) makes -w store jobDictArray() whole.
  virtual std::optional<Value> jobDictArrayAsRead() { return std::nullopt; }
  /// The history as read before the edits of jobHistoryDictArray(); none
  /// makes -w store that history whole.
  virtual std::optional<Value> jobHistoryDictArrayAsRead() { return std::nullopt; }
  /// The product's settings to store (a dictionary); none (the default)
  /// leaves them as stored.
  virtual std::optional<Value> productSettings() { return std::nullopt; }
};

class PaneServer {
 public:
  /// Connects to the system bus (or to the bus at `busAddress`, a D-Bus
  /// address, when given), takes the name for `linkName` and starts serving
  /// `handler` (not owned; it must outlive the server). Null, with *error,
  /// when the bus cannot be reached or the name is taken.
  static std::unique_ptr<PaneServer> start(PaneHandler& handler, std::string linkName,
                                           std::string* error,
                                           const std::optional<std::string>& busAddress = {});
  /// Like start(), under a link name from `nextName` (freshLinkName() unless
  /// a test gives another); a name found taken is tried again with the next
  /// one, a few times.
  static std::unique_ptr<PaneServer> startUnderFreshName(
      PaneHandler& handler, std::string* error,
      const std::optional<std::string>& busAddress = {},
      const std::function<std::string()>& nextName = freshLinkName);
  /// A link name no other user can take in advance: "Tolvern<pid>-" and 128
  /// random bits in hex. (The name the tool forms without -N, "Tolvern<pid>",
  /// any user can own before this process starts.)
  static std::string freshLinkName();

  ~PaneServer();
  PaneServer(const PaneServer&) = delete;
  PaneServer& operator=(const PaneServer&) = delete;

  /// The name to pass to the tool with -N.
  const std::string& linkName() const { return linkName_; }
  /// The well-known bus name served.
  const std::string& busName() const { return busName_; }

  /// Serves through `loop`'s fd sources until detach() or destruction.
  void attach(RunLoop& loop);
  void detach();

  /// For other event loops: the bus fd, the poll events it waits for now,
  /// and the longest wait before process() must run (UINT64_MAX: none).
  int fd() const;
  short events() const;
  uint64_t timeoutMicroseconds() const;
  /// Handles everything pending (replies included); false when the
  /// connection is lost (the server then stops serving).
  bool process();

  /// Stops serving at once, giving up the name: a call being handled gets
  /// no answer (its caller sees the front-end go away). Safe from inside a
  /// handler.
  void closeConnection();
  bool serving() const { return bus_ != nullptr; }

  /// How many calls were answered or refused, for tests and diagnostics.
  int callsHandled() const { return callsHandled_; }

 private:
  struct BusCloser {
    void operator()(sd_bus* bus) const;
  };
  struct SlotUnref {
    void operator()(sd_bus_slot* slot) const;
  };

  PaneServer(PaneHandler& handler, std::string linkName);
  /// start(), telling in *nameTaken (when given) whether another owns the name.
  static std::unique_ptr<PaneServer> start(PaneHandler& handler, std::string linkName,
                                           std::string* error,
                                           const std::optional<std::string>& busAddress,
                                           bool* nameTaken);
  static const sd_bus_vtable* vtable();
  static int onCall(sd_bus_message* call, void* userdata, sd_bus_error* error);
  int handle(sd_bus_message* call);
  bool callerMayCall(sd_bus_message* call) const;
  void closeNow();

  PaneHandler& handler_;
  std::string linkName_;
  std::string busName_;
  std::unique_ptr<sd_bus, BusCloser> bus_;
  std::unique_ptr<sd_bus_slot, SlotUnref> object_;
  RunLoop* loop_ = nullptr;
  RunLoopRegistration watch_;
  bool handling_ = false;
  bool closeRequested_ = false;
  int callsHandled_ = 0;
};

}  // namespace tolvern::frontend
