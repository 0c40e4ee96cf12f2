// A directory in which nothing can be created, removed or renamed, not
// even by root, for as long as the object lives: the way tests make the
// store's writes fail as a full disk or a read-only folder would.
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

#include <string>

#include "platform/unique_fd.h"

namespace tolvern::testing {

class ImmutableDirectory {
 public:
  explicit ImmutableDirectory(const std::string& dir)
      : fd_(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    int flags = 0;
    if (!fd_ || ioctl(fd_.get(), FS_IOC_GETFLAGS, &flags) != 0) return;
    flags |= FS_IMMUTABLE_FL;
    set_ = ioctl(fd_.get(), FS_IOC_SETFLAGS, &flags) == 0;
  }
  ~ImmutableDirectory() { lift(); }
  ImmutableDirectory(const ImmutableDirectory&) = delete;
  ImmutableDirectory& operator=(const ImmutableDirectory&) = delete;

  /// False when the file system cannot make a directory immutable.
  bool set() const { return set_; }
  /// Makes it writable again before the object goes.
  void lift() {
    int flags = 0;
    if (!set_ || ioctl(fd_.get(), FS_IOC_GETFLAGS, &flags) != 0) return;
    flags &= ~FS_IMMUTABLE_FL;
    if (ioctl(fd_.get(), FS_IOC_SETFLAGS, &flags) == 0) set_ = false;
  }

 private:
  UniqueFd fd_;
  bool set_ = false;
};

}  // namespace tolvern::testing
