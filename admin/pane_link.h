// The tool's end of the link to the front-end that plays the preference
// pane's part, and the two commands that move the configuration over it:
// -r (sendJobsToPane) hands the stored job list to the front-end, -w
// (saveConfigFromPane) stores the front-end's configuration and restarts a
// running daemon.
//
// The front-end serves on the system bus under the name of paneBusName()
// (admin/pane_name.h); the messages and their order are those of
// admin/pane_contract.h, each property list carried as XML text and none as
// the empty text. Before it trusts anything, the tool resolves the name to
// the connection that owns it and checks that connection runs as the
// invoking user (the real user id at the tool's start) or as root; every
// call then goes to that connection's unique name, so the name cannot change
// hands halfway through. A front-end of another user is refused: no one can
// feed root a job list through somebody else's front-end.
//
// Each failure logs one line and gives false; a -w that fails before its
// values are complete stores nothing.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/sd_bus_loader.h"
#include "platform/value.h"

namespace tolvern {

/// An open link to one front-end connection.
class PaneProxy {
 public:
  PaneProxy(BusPtr bus, std::string uniqueName, std::string linkName);

  /// Sends `member` with `argument` (null: no argument) and waits for the
  /// answer, which lands in *answer (absent for the empty text) when
  /// `answer` is given. False, with *error, when the call fails, the answer
  /// is not a property list, or the exchange's time is up: all calls of one
  /// proxy together have pane::kPaneExchangeSeconds.
  bool call(const char* member, const Value* argument, std::optional<Value>* answer,
            std::string* error);
  /// As call() without an argument, for a message a front-end may not know
  /// (one made before the message was): its "unknown method" answers none.
  bool callIfKnown(const char* member, std::optional<Value>* answer, std::string* error);

  const std::string& linkName() const { return linkName_; }

 private:
  bool exchange(const char* member, const Value* argument, std::optional<Value>* answer,
                bool unknownIsNone, std::string* error);

  BusPtr bus_;
  std::string uniqueName_;
  std::string linkName_;
  /// Monotonic seconds by which every call must be answered: the link's
  /// whole exchange is bounded, not only each call.
  double deadline_;
};

/// Opens the link to the front-end under the link name (the -N name of
/// processContext(), else "Tolvern<parent pid>"). Null, after one log line,
/// when there is no bus, no front-end owns the name, or its owner is
/// neither the invoking user nor root.
std::unique_ptr<PaneProxy> connectToPane();

/// -r: sends the stored "Scheduled Jobs" to the front-end
/// (readJobsFromDictArray). False when there is no link, nothing is stored,
/// or the call fails.
bool sendJobsToPane();

/// -w: asks the front-end for the history, its two expiry settings and the
/// job list version (storing each one it answers), then for the job list
/// (none fails the command), stores it all in one synchronize and hands the
/// new list to a running daemon. True when the configuration was stored.
/// When the front-end says what it read (admin/pane_contract.h), the job list
/// and the history take only its changes (jobs/job_list_merge.h) under the
/// store's lock; else they are stored whole.
bool saveConfigFromPane();

/// Shortens the time the link's exchange may take (every -r or -w in this
/// process); 0 restores pane::kPaneExchangeSeconds.
void setPaneExchangeSecondsForTesting(double seconds);

}  // namespace tolvern
