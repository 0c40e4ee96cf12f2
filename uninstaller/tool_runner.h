// Runs "UninstallTool" and follows its progress notifications for the
// uninstaller's window.
//
// The tool's task and the bus connection belong to the platform layer, which
// waits on its own run loop; Qt's event loop owns the main thread. So a
// ToolRunner keeps one thread of its own running a platform run loop, does
// all platform work there, and hands every event (the tool's end, each
// progress notification) to the main thread through Qt's event queue: the
// window only ever sees them on the main thread, in the order they happened.
#pragma once

#include <sys/types.h>

#include <QObject>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/distributed_notification_center.h"

namespace tolvern {

inline constexpr const char* kUninstallProgressNotification = "ORVN Tolvern uninstall progress";

/// How the tool ended: its exit status, or the signal that ended it.
struct ToolEnd {
  bool bySignal = false;
  int status = 0;
};

class ToolRunner : public QObject {
 public:
  explicit ToolRunner(QObject* parent = nullptr);
  /// Stops following the bus and ends the platform thread. A tool still
  /// running is left to run to its end.
  ~ToolRunner() override;
  ToolRunner(const ToolRunner&) = delete;
  ToolRunner& operator=(const ToolRunner&) = delete;

  /// Called on the main thread when the launched tool has ended.
  void setEndHandler(std::function<void(ToolEnd)> handler);
  /// Called on the main thread for each progress notification, with the
  /// sender's user id as the bus reported it.
  void setProgressHandler(std::function<void(const DistributedNotification&)> handler);

  /// Starts `path` with `arguments` (after argv[0]), its standard input a
  /// pipe that holds `input` and then ends. False, with *error set, when
  /// the program could not be started; nothing runs then.
  bool launch(const std::string& path, const std::vector<std::string>& arguments,
              std::string_view input, std::string* error);
  /// True from a successful launch() until the end has been handed over.
  bool running() const { return running_; }

  /// Follows kUninstallProgressNotification on the system bus. False when
  /// there is no bus.
  bool observeProgress();
  /// Stops following all notifications; none is handed over after this,
  /// not even one that had arrived already.
  void stopObservingProgress();

 private:
  struct Worker;
  std::unique_ptr<Worker> worker_;
  std::function<void(ToolEnd)> endHandler_;
  std::function<void(const DistributedNotification&)> progressHandler_;
  bool running_ = false;
  bool observing_ = false;  // main thread: posts already queued are dropped after a stop
};

}  // namespace tolvern
