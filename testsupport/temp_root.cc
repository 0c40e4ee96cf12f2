/*
 * Creates a directory tree for one test and points the process at it through TOLVERN_ROOT; the
 * destructor removes the tree and puts the earlier value back. The variable belongs to the whole
 * process, so nested roots must be destroyed in reverse order of creation.
 */
#include "testsupport/temp_root.h"

#include <fcntl.h>
#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/paths.h"

namespace tolvern::testing {

TempRoot::TempRoot() {
  const char* old = getenv("TOLVERN_ROOT");
  if (old) {
    // Kept apart from the value, so that a variable set to "" is restored as such and not unset.
    hadRoot_ = true;
    savedRoot_ = old;
  }
  const char* tmp = getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/tolvern-root.XXXXXX";
  if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  // mkdtemp makes the directory 0700; other users, such as the test accounts, must be able to
  // enter it.
  chmod(templ.c_str(), 0755);
  path_ = templ;
  setenv("TOLVERN_ROOT", path_.c_str(), 1);
  reloadSystemRootForTesting();
}

TempRoot::~TempRoot() {
  removeTree(path_);
  if (hadRoot_)
    setenv("TOLVERN_ROOT", savedRoot_.c_str(), 1);
  else
    unsetenv("TOLVERN_ROOT");
  reloadSystemRootForTesting();
}

// "/etc/x" and "etc/x" give the same path inside the root.
std::string TempRoot::at(std::string_view fixed) const {
  std::string p = path_;
  if (fixed.empty() || fixed.front() != '/') p += '/';
  p += fixed;
  return p;
}

void TempRoot::makeDirs(std::string_view fixed, mode_t mode) const {
  std::string full = at(fixed);
  // Starts just past the root's own slash: with root /tmp/r, "/a/b" makes /tmp/r/a, then
  // /tmp/r/a/b.
  for (size_t i = path_.size() + 1; i <= full.size(); ++i) {
    if (i == full.size() || full[i] == '/') {
      std::string part = full.substr(0, i);
      // chmod undoes the umask, but only on directories made here; existing ones keep their mode.
      if (mkdir(part.c_str(), mode) == 0) chmod(part.c_str(), mode);
    }
  }
}

void TempRoot::writeFile(std::string_view fixed, std::string_view content, mode_t mode) const {
  std::string full = at(fixed);
  std::string dir = full.substr(0, full.rfind('/'));
  makeDirs(std::string_view(dir).substr(path_.size()));
  std::ofstream out(full, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  chmod(full.c_str(), mode);
}

std::string TempRoot::readFile(std::string_view fixed) const {
  std::ifstream in(at(fixed), std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool TempRoot::exists(std::string_view fixed) const {
  struct stat st;
  // lstat does not follow links, so a dangling link counts as present.
  return lstat(at(fixed).c_str(), &st) == 0;
}

void removeTree(const std::string& path) {
  if (path.empty() || path == "/") return;
  // Depth-first order empties each directory before removing it, and FTW_PHYS removes links rather
  // than what they point to.
  nftw(
      path.c_str(),
      [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16,
      FTW_DEPTH | FTW_PHYS);
}

}  // namespace tolvern::testing
