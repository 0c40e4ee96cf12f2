// A named service on the system bus: owns one well-known name and answers
// method calls without arguments on one object path and interface, through
// a run loop.
//
// Who may call is the bus policy's business (the system bus denies method
// calls that its policy does not allow), and the service checks again: each
// call is handed to its method with the caller's effective user id as the
// bus reports it, asked while the caller waits for the reply. A caller that
// asked for no reply may be gone by then; its id is then absent, and the
// method decides (the policy has let the call through).
//
// A call is answered (an empty reply, or an error for an unknown method)
// before its method runs, and methods run on the loop after sd-bus has
// processed its input, never from inside it, so a method may stop the
// service or spin the loop.
//
// A lost connection is made again after 1, 2, 4 ... up to 60 seconds, and
// the name taken anew. The service costs no wake-up while nothing arrives.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/run_loop.h"

namespace tolvern {

class BusService {
 public:
  /// A method: runs with the caller's effective user id, absent when the
  /// bus could not tell it.
  using Method = std::function<void(std::optional<uid_t> callerUid)>;

  /// The service `busName` serving `interface` at `objectPath`, on the
  /// system bus (`address` empty) or on the bus at `address` (tests).
  BusService(RunLoop& loop, std::string busName, std::string objectPath, std::string interface,
             std::string address = "");
  ~BusService();
  BusService(const BusService&) = delete;
  BusService& operator=(const BusService&) = delete;

  /// `method` answers calls of `member`. Add every method before start().
  void addMethod(const std::string& member, Method method);

  /// Connects, serves the object and takes the name. False, with
  /// lastError(), when there is no bus or the name cannot be had; the
  /// service then tries again by itself as after a lost connection.
  bool start();

  /// True while connected with the name owned.
  bool serving() const;

  /// Why the last attempt failed ("" when none did).
  const std::string& lastError() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tolvern
