// Closes files on a worker thread, for closes that can block: the last close
// of a file that was replaced or removed frees its blocks, and where the
// file system discards freed blocks that costs about as much as writing the
// file did. A process that starts a short job right after such a close would
// otherwise wait for it before it sees the job end. The same worker flushes
// the files whose flush need not hold up the caller (a record appended just
// before a job's start, flushed while the job starts).
#pragma once

#include <memory>

#include "platform/unique_fd.h"

namespace tolvern {

/// A flush handed to the worker (syncInBackground()): wait() returns once
/// it is done. An empty one is done, and succeeded.
class BackgroundFlush {
 public:
  BackgroundFlush() = default;
  /// Waits until it is done; 0 when what was written before it is on the
  /// disk, else the errno of the failed fdatasync() (a write-back error:
  /// what was written since the last good flush may be lost, and a later
  /// flush need not write it again).
  int wait() const;
  bool done() const;

  struct State {
    bool done = false;
    int error = 0;
  };

 private:
  friend BackgroundFlush syncInBackground(UniqueFd fd);
  explicit BackgroundFlush(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;  ///< under the worker's mutex
};

/// Hands `fd` over to be closed soon, on a worker thread that the first call
/// in each process starts (every signal blocked there, so signals still
/// reach the threads that wait for them). Where no thread can be started,
/// closes it at once.
void closeInBackground(UniqueFd fd);

/// As closeInBackground(), with an fdatasync() of `fd` first, `delaySeconds`
/// from now: the fds of one file that are due by the time the worker gets
/// to them are flushed once (a flush takes every write before it along).
/// Where no thread can be started, flushes and closes it at once.
void syncAndCloseInBackground(UniqueFd fd, double delaySeconds = 0);

/// As syncAndCloseInBackground() with no delay, for a caller that must
/// know when the flush is done (a record that must be on the disk before
/// the next is written).
BackgroundFlush syncInBackground(UniqueFd fd);

/// Returns once every fd this process handed over is flushed (when asked)
/// and closed, those handed over with a delay included.
void waitForBackgroundCloses();

}  // namespace tolvern
