/*
 * Drives the Preferences store against real files in a temporary root and checks both what the
 * store says and what lies on the disk. A typical test puts a file in place with writeStore or a
 * root's writeFile, acts through one or more Preferences objects, then reads the result with
 * helpers such as parsedFile and fileState, which go round the store so that its cached view
 * cannot hide a wrong file. The fixture collects log lines, so tests can require silence or
 * exactly one message. Tests that need other processes fork: a child reports through its exit
 * status, because assertions made there would not reach the parent. Tests that change ownership
 * need to run as root, and some need the test users.
 */
#include "platform/preferences.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/background_closer.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/plist_xml.h"
#include "platform/unique_fd.h"
#include "testsupport/immutable_directory.h"
#include "testsupport/run_process.h"
#include "testsupport/temp_root.h"

namespace tolvern {
namespace {

using ::testing::HasSubstr;
using ::testing::SizeIs;
using testing::TempRoot;

// Both paths are relative to a root directory made for the test; they go through TempRoot::at or
// its writeFile before they name anything on the machine.
constexpr const char* kDir = "/Library/Preferences/ByHost";
constexpr const char* kFile = "/Library/Preferences/ByHost/test.plist";

std::string plistText(const Dictionary& content) { return writeXmlPropertyList(Value(content)); }

/// The file's content parsed as a dictionary; absent when it is missing or
/// does not parse.
std::optional<Dictionary> parsedFile(const std::string& path) {
  // With O_NOFOLLOW a symbolic link at the path fails to open and so counts as missing. A test
  // that expects content therefore also shows that the store put a regular file there, not a link
  // to one.
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::nullopt;
  std::string text;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd.get(), buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  Value root;
  // This is the XML parser alone, with no fallback to the binary form, so a dictionary returned
  // here also proves that the file was stored as XML.
  if (!parseXmlPropertyList(text, &root, nullptr) || !root.isDictionary()) return std::nullopt;
  return root.dictionary();
}

// The names are sorted because readdir gives no fixed order, which lets tests compare whole lists.
// Hidden files are included, as temporary files start with a dot. A directory that cannot be
// opened gives an empty list, the same as an empty one.
std::vector<std::string> directoryEntries(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Matches ".tmp-" anywhere in a name, which is wider than what the store removes:
// ".test.plist.tmp-short" counts here although the store leaves it alone.
std::vector<std::string> temporaryFiles(const std::string& dir) {
  std::vector<std::string> result;
  for (const std::string& name : directoryEntries(dir))
    if (name.find(".tmp-") != std::string::npos) result.push_back(name);
  return result;
}

/// What a refused file looked like, to show it was left untouched.
struct FileState {
  mode_t mode = 0;
  uid_t uid = 0;
  nlink_t links = 0;
  ino_t inode = 0;
  std::string content;
  std::string linkTarget;
  // Compares all six fields. The inode is what exposes a file replaced by an identical copy; times
  // are left out, so merely reading a file does not count as touching it.
  bool operator==(const FileState&) const = default;
};

// Uses lstat, so a symbolic link is described itself and not its target. A missing path yields the
// default state, which lets a test watch a path that must not come into being: it is equal before
// and after only if nothing was created.
FileState fileState(const std::string& path) {
  FileState state;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return state;
  state = {st.st_mode, st.st_uid, st.st_nlink, st.st_ino, "", ""};
  if (S_ISLNK(st.st_mode)) {
    char buf[4096];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    if (n > 0) state.linkTarget.assign(buf, static_cast<size_t>(n));
  } else if (S_ISREG(st.st_mode)) {
    // Only regular files are opened. Opening a FIFO for reading would block until a writer came,
    // so for one the mode, owner, link count and inode have to do.
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    char buf[65536];
    ssize_t n;
    while (fd && (n = read(fd.get(), buf, sizeof buf)) > 0) state.content.append(buf, static_cast<size_t>(n));
  }
  return state;
}

/// Runs `body` in a child process and returns its exit status (or -1 when it
/// did not exit normally).
int inChild(const std::function<int()>& body) {
  pid_t pid = fork();
  // _exit ends the child without unwinding the stack or running exit handlers, so the copies of
  // the parent's fixture and temporary roots are not destroyed in the child, which would otherwise
  // clean up under the parent.
  if (pid == 0) _exit(body());
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/// Writer processes, one per slot, each running `body(slot)` until killed;
/// every one still running is killed and reaped on destruction, so a failed
/// assertion never leaves writers behind.
class WriterProcesses {
 public:
  explicit WriterProcesses(std::function<void(int slot)> body) : body_(std::move(body)) {}
  ~WriterProcesses() { killAll(); }

  // The slot must be empty, either new or emptied by killAndReap: the pid stored there is
  // overwritten, and a writer still running would then never be killed or reaped. Slots skipped by
  // the resize hold -1. A failed fork stores -1 too, so the slot stays empty and the call returns
  // false.
  bool spawn(int slot) {
    if (static_cast<size_t>(slot) >= pids_.size()) pids_.resize(slot + 1, -1);
    pid_t pid = fork();
    if (pid == 0) {
      // The child works on its own copy of the object made by fork, so nothing it changes reaches
      // the parent. A body that returns ends with status 0, which killAndReap later reports as
      // false because no signal ended it.
      body_(slot);
      _exit(0);
    }
    pids_[slot] = pid;
    return pid > 0;
  }

  /// Kills the slot's writer; false unless it was still running until then.
  bool killAndReap(int slot) {
    // The slot is emptied first, so a second call, or killAll after a single kill, finds nothing
    // to do. The test for pid <= 0 matters: kill(-1, SIGKILL) would signal every process the
    // caller may signal, and 0 would hit its own process group.
    pid_t pid = std::exchange(pids_[slot], -1);
    if (pid <= 0) return false;
    kill(pid, SIGKILL);
    int status = 0;
    // A writer that had already exited stays a zombie until waited for, so kill still succeeds on
    // it. Only the wait status tells the cases apart: ended by SIGKILL means it was running until
    // now, a normal exit means it gave up by itself.
    return waitpid(pid, &status, 0) == pid && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

  void killAll() {
    for (size_t slot = 0; slot < pids_.size(); ++slot) killAndReap(static_cast<int>(slot));
  }

 private:
  std::function<void(int slot)> body_;
  // Indexed by slot; -1 marks a slot with no child to reap.
  std::vector<pid_t> pids_;
};

/// Drops the calling (child) process to `user` for good.
bool becomeUser(const tolvern::testing::TestUser& user) {
  // The order is fixed: groups and group ID need the privilege that setuid gives up, so setuid
  // comes last. Called as root it sets the real, effective and saved user ID together, so there is
  // no way back; call it only in a child process.
  return setgroups(0, nullptr) == 0 && setgid(user.gid) == 0 && setuid(user.uid) == 0;
}

class PreferencesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sink holds a pointer to this fixture, so TearDown must take it out again before the
    // fixture goes away, or a later log line would be appended to a destroyed vector.
    setLogSinkForTesting([this](const std::string& line) { logLines_.push_back(line); });
  }
  void TearDown() override { setLogSinkForTesting({}); }

  std::string path() const { return root_.at(kFile); }
  std::string dir() const { return root_.at(kDir); }
  // Writes the file without going through a Preferences object, so to any store under test it
  // looks like the work of another program. The mode can be set to one the store refuses, such as
  // 0666.
  void writeStore(const Dictionary& content, mode_t mode = 0644) {
    root_.writeFile(kFile, plistText(content), mode);
  }

  TempRoot root_;
  std::vector<std::string> logLines_;
};

TEST_F(PreferencesTest, RoundTripsEveryValueKind) {
  Dictionary nested{{"Date", Value(Date{219000000.0})}, {"Message", "done"}};
  std::vector<std::pair<std::string, Value>> values = {
      {"Scheduled Jobs", Value(Array{Value(nested), Value(Array{})})},
      {"Default job list version", 211},
      {"History auto-expire enable", false},
      {"History expire time", 90},
      {"real", 0.1},
      {"huge", Value::unsignedInteger(UINT64_MAX)},
      {"data", Value(Data{{0, 1, 2, 255}})},
      {"empty string", ""},
  };
  Preferences writer(path());
  for (const auto& [key, value] : values) writer.setValue(key, value);
  ASSERT_TRUE(writer.synchronize());

  // A second object is used so that the values come from the file and not from what the writer
  // still holds in memory.
  Preferences reader(path());
  for (const auto& [key, value] : values) EXPECT_EQ(reader.copyValue(key), value) << key;
  EXPECT_EQ(reader.copyValue("never set"), std::nullopt);
  EXPECT_THAT(logLines_, SizeIs(0));
}

TEST_F(PreferencesTest, CreatesRootOwnedDirectoriesAndFileWhateverTheUmask) {
  // New entries would take the group of a set-group-ID parent, not ours.
  constexpr gid_t kOtherGroup = 12345;
  ASSERT_EQ(chown(root_.path().c_str(), 0, kOtherGroup), 0);
  ASSERT_EQ(chmod(root_.path().c_str(), 02755), 0);
  // With this umask a plain mkdir of 0755 would give 0700 and a file of 0644 would become 0600.
  // The set-group-ID bit on the parent would in addition pass on both its group and, for
  // directories, the bit itself; the 07777 mask below catches that as 02755.
  mode_t saved = umask(077);
  Preferences prefs(path());
  prefs.setValue("k", 1);
  bool ok = prefs.synchronize();
  // Restored before the first assertion on the result, since ASSERT_TRUE returns from the test and
  // would leave the process with the narrow umask for the tests after it.
  umask(saved);
  ASSERT_TRUE(ok);
  for (const char* fixed : {"/Library", "/Library/Preferences", kDir}) {
    struct stat st;
    ASSERT_EQ(stat(root_.at(fixed).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u) << fixed;
    EXPECT_EQ(st.st_uid, 0u) << fixed;
    EXPECT_EQ(st.st_gid, 0u) << fixed;
  }
  struct stat st;
  ASSERT_EQ(stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);

  // The file that replaces it, in a folder that became set-group-ID.
  ASSERT_EQ(chown(root_.at(kDir).c_str(), 0, kOtherGroup), 0);
  ASSERT_EQ(chmod(root_.at(kDir).c_str(), 02755), 0);
  // A save makes a new file and renames it over the old one, so the group is decided afresh each
  // time; getting it right when the store was created is not enough.
  prefs.setValue("k", 2);
  ASSERT_TRUE(prefs.synchronize());
  ASSERT_EQ(stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, 0u) << "the replacing file";
}

TEST_F(PreferencesTest, SynchronizeWithoutChangesWritesNothing) {
  Preferences prefs(path());
  ASSERT_TRUE(prefs.synchronize());
  EXPECT_FALSE(root_.exists(kDir)) << "nothing to store, nothing created";

  prefs.setValue("k", 1);
  ASSERT_TRUE(prefs.synchronize());
  // A save that really writes puts a new file under the name, so the inode serves as the sign of a
  // write. It must stay the same through both calls below, though the first follows a setValue.
  ino_t before = fileState(path()).inode;
  prefs.setValue("k", 1);  // the same value again
  ASSERT_TRUE(prefs.synchronize());
  ASSERT_TRUE(prefs.synchronize());
  EXPECT_EQ(fileState(path()).inode, before);
}

TEST_F(PreferencesTest, ReadsBeforeAnySynchronizeAndKeepsThatViewUntilTheNext) {
  writeStore({{"k", "old"}});
  Preferences prefs(path());
  EXPECT_EQ(prefs.copyValue("k"), Value("old"));

  writeStore({{"k", "new"}, {"other", 2}});
  // The first copyValue read the file and that view is kept, so several looks in a row agree with
  // each other even while another program writes. Only synchronize moves the view on.
  EXPECT_EQ(prefs.copyValue("k"), Value("old"));
  ASSERT_TRUE(prefs.synchronize());
  EXPECT_EQ(prefs.copyValue("k"), Value("new"));
  EXPECT_EQ(prefs.copyValue("other"), Value(2));
}

TEST_F(PreferencesTest, ReleasedContentIsReadAgainAndPendingChangesSurviveTheRelease) {
  writeStore({{"k", "old"}, {"kept", 1}});
  Preferences prefs(path());
  ASSERT_TRUE(prefs.synchronize());
  prefs.setValue("mine", "pending");
  prefs.releaseReadContent();
  EXPECT_EQ(prefs.copyValue("mine"), Value("pending")) << "a pending change is not dropped";

  // The look above may have brought the content back into memory, so it is released again before
  // the file is changed. Without this the next copyValue could still answer "old".
  prefs.releaseReadContent();
  writeStore({{"k", "new"}, {"kept", 1}});
  EXPECT_EQ(prefs.copyValue("k"), Value("new")) << "read again at the next look";
  ASSERT_TRUE(prefs.synchronize());
  EXPECT_EQ(parsedFile(path()), (Dictionary{{"k", "new"}, {"kept", 1}, {"mine", "pending"}}));
}

TEST_F(PreferencesTest, TwoWritersKeepEachOthersKeysAndTheLastWriterOfAKeyWins) {
  writeStore({{"shared", "initial"}, {"removed", 1}});
  Preferences a(path());
  Preferences b(path());
  a.setValue("a", 1);
  a.setValue("shared", "from a");
  b.setValue("b", 2);
  b.setValue("shared", "from b");
  b.setValue("removed", std::nullopt);
  EXPECT_EQ(b.copyValue("removed"), std::nullopt) << "a pending removal hides the stored key";

  ASSERT_TRUE(a.synchronize());
  // Nothing of b is in the file yet: its changes are pending in its own object until it
  // synchronizes.
  EXPECT_EQ(a.copyValue("b"), std::nullopt);
  ASSERT_TRUE(b.synchronize());
  // By now a has nothing pending, so this call only reads. The file went from a's save {shared:
  // "from a", a: 1, removed: 1} to b's {shared: "from b", a: 1, b: 2}; b changed just the keys it
  // had set, which is why a's own key survived.
  ASSERT_TRUE(a.synchronize());

  Dictionary expected{{"shared", "from b"}, {"a", 1}, {"b", 2}};
  EXPECT_EQ(parsedFile(path()), expected);
  EXPECT_EQ(a.copyValue("b"), Value(2));
  EXPECT_EQ(a.copyValue("shared"), Value("from b"));
}

// One thing done to the file behind the store's back. An absent expectedK covers both a refused
// file and a removed one; the synchronizes field tells them apart.
struct OutsideChangeCase {
  const char* name;
  std::function<void(const std::string& file)> change;
  bool synchronizes;                  ///< the next synchronize() succeeds
  std::optional<Value> expectedK;     ///< what "k" reads afterwards
};

// A store skips re-reading a file that is still the one it last read or
// wrote; whatever happened to the file since must still be seen.
TEST_F(PreferencesTest, SeesEveryChangeToTheFileSinceItLastLooked) {
  auto rewriteInPlace = [](const std::string& file) {
    // Same inode, same length, other content: only the file's times differ.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Opened without O_TRUNC and overwritten from the start. This works because "old" and "new"
    // have the same length and the text includes the "mine" key that the test stores before the
    // change; a shorter text would leave the old tail behind it. The pause above lets the file's
    // time stamp move on, as the kernel's clock for these is coarse.
    UniqueFd fd(open(file.c_str(), O_WRONLY | O_CLOEXEC));
    std::string text = plistText({{"k", "new"}, {"mine", 1}});
    ASSERT_TRUE(fd);
    ASSERT_EQ(write(fd.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  };
  const std::vector<OutsideChangeCase> cases = {
      {"another writer replaced it",
       [](const std::string& file) {
         Preferences other(file);
         other.setValue("k", "new");
         ASSERT_TRUE(other.synchronize());
       },
       true, Value("new")},
      {"rewritten in place with the same length", rewriteInPlace, true, Value("new")},
      {"made group-writable",
       [](const std::string& file) { ASSERT_EQ(chmod(file.c_str(), 0664), 0); }, false,
       std::nullopt},
      {"given a second name",
       [](const std::string& file) {
         ASSERT_EQ(link(file.c_str(), (file + ".second").c_str()), 0);
       },
       false, std::nullopt},
      {"replaced by a symbolic link to a copy",
       [](const std::string& file) {
         ASSERT_EQ(rename(file.c_str(), (file + ".moved").c_str()), 0);
         // The link leads to the very same bytes, and following it would find an unchanged file
         // with an acceptable owner and mode. The store has to look at the name itself to notice.
         ASSERT_EQ(symlink((file + ".moved").c_str(), file.c_str()), 0);
       },
       false, std::nullopt},
      {"removed", [](const std::string& file) { ASSERT_EQ(unlink(file.c_str()), 0); }, true,
       std::nullopt},
  };
  for (const OutsideChangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempRoot root;
    root.writeFile(kFile, plistText({{"k", "old"}}));
    std::string file = root.at(kFile);
    Preferences prefs(file);
    ASSERT_EQ(prefs.copyValue("k"), Value("old"));
    prefs.setValue("mine", 1);
    ASSERT_TRUE(prefs.synchronize());
    ASSERT_TRUE(prefs.synchronize());  // nothing changed: no write

    c.change(file);
    logLines_.clear();
    EXPECT_EQ(prefs.synchronize(), c.synchronizes);
    EXPECT_EQ(prefs.copyValue("k"), c.expectedK);
    // A refusal gives one line in all, though both synchronize and copyValue ran into it. A
    // removed file is no error: the store is then simply empty.
    EXPECT_THAT(logLines_, SizeIs(c.synchronizes ? 0 : 1));
  }
}

/// How many of this process's fds refer to `path`, and how many to files
/// that were at `path` and have been replaced since.
std::pair<int, int> openCopiesOf(const std::string& path) {
  int live = 0, replaced = 0;
  // For an open file whose name was removed or renamed over, the kernel adds " (deleted)" to the
  // link text, which is how the two counts are told apart. The descriptor that listed this
  // directory is closed by now, so its link no longer resolves and is skipped.
  for (const std::string& fd : directoryEntries("/proc/self/fd")) {
    char target[4096];
    ssize_t n = readlink(("/proc/self/fd/" + fd).c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    std::string text(target, static_cast<size_t>(n));
    if (text == path) ++live;
    if (text == path + " (deleted)") ++replaced;
  }
  return {live, replaced};
}

TEST_F(PreferencesTest, KeepsFewReplacedFilesOpenAndReleasesThemOnRequest) {
  Preferences prefs(path());
  for (int i = 0; i < 6; ++i) {
    prefs.setValue("k", i);
    ASSERT_TRUE(prefs.synchronize());
  }
  // Replaced files are closed in the background, so counting before those closes are done would
  // give a number that depends on timing. Six saves replace five files, the first having created
  // the store.
  waitForBackgroundCloses();
  auto [live, replaced] = openCopiesOf(path());
  EXPECT_EQ(live, 1) << "the file last written";
  EXPECT_EQ(replaced, static_cast<int>(Preferences::kKeptReplacedFiles));

  // A file another process replaced is let go of the same way.
  Preferences other(path());
  other.setValue("other", 1);
  ASSERT_TRUE(other.synchronize());
  ASSERT_TRUE(prefs.synchronize());
  EXPECT_EQ(prefs.copyValue("other"), Value(1));

  prefs.releaseReplacedFiles();
  other.releaseReplacedFiles();
  waitForBackgroundCloses();
  // Two live copies, because prefs and other each keep a descriptor on the same current file
  // within this one process.
  EXPECT_EQ(openCopiesOf(path()), std::make_pair(2, 0)) << "each store holds the current file";
}

TEST_F(PreferencesTest, ConcurrentWriterProcessesLoseNoKey) {
  constexpr int kWriters = 8;
  constexpr int kKeysEach = 25;
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      Preferences prefs(path());
      for (int k = 0; k < kKeysEach; ++k) {
        // The keys are distinct across writers and rounds, 8 times 25 giving 200, so a missing key
        // can only mean that one save overwrote another's. That would happen if a writer merged
        // its change into content read before it held the lock.
        prefs.setValue("writer " + std::to_string(w) + " key " + std::to_string(k), k);
        if (!prefs.synchronize()) _exit(1);
      }
      _exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::optional<Dictionary> stored = parsedFile(path());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), static_cast<size_t>(kWriters * kKeysEach));
  for (int w = 0; w < kWriters; ++w)
    for (int k = 0; k < kKeysEach; ++k) {
      std::string key = "writer " + std::to_string(w) + " key " + std::to_string(k);
      const Value* value = stored->find(key);
      ASSERT_NE(value, nullptr) << key;
      EXPECT_EQ(*value, Value(k)) << key;
    }
}

// Writers killed at random points of their saves: the file always parses
// with every key in it, and at most one killed writer's temporary file (plus
// the one being written) exists at any time; the next synchronize removes it.
TEST_F(PreferencesTest, WritersKilledMidSaveNeverBreakTheFile) {
  constexpr int kWriters = 4;
  const auto kDuration = std::chrono::milliseconds(2500);
  Dictionary initial{{"sentinel", "kept"}};
  // Each slot's key is there from the start, so the check after a kill can demand all of them even
  // if a writer dies before its first save.
  for (int w = 0; w < kWriters; ++w) initial.set("slot " + std::to_string(w), 0);
  writeStore(initial);

  WriterProcesses writers([this](int slot) {
    Preferences prefs(path());
    // 48 KiB of payload makes a save long enough for a kill to land within it. The loop below has
    // no end of its own: a writer stops by being killed, or exits with 1 when a save fails, which
    // killAndReap then reports.
    std::string payload(48 * 1024, static_cast<char>('a' + slot));
    for (int i = 1;; ++i) {
      prefs.setValue("slot " + std::to_string(slot), Value(Dictionary{{"i", i}, {"payload", payload}}));
      if (!prefs.synchronize()) _exit(1);
    }
  });
  for (int w = 0; w < kWriters; ++w) ASSERT_TRUE(writers.spawn(w));

  // A fixed seed repeats the same waits and slots from run to run; where in a save the kill falls
  // still depends on scheduling.
  std::mt19937 random(12345);
  int kills = 0;
  size_t mostTemporaries = 0;
  auto deadline = std::chrono::steady_clock::now() + kDuration;
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
    int slot = static_cast<int>(random() % kWriters);
    ASSERT_TRUE(writers.killAndReap(slot)) << "a writer failed on its own";
    ++kills;

    // The other three writers are still saving while this reads. It can still expect a whole file,
    // because a save shows up under this name only by a rename, which swaps old for new in one
    // step.
    std::optional<Dictionary> stored = parsedFile(path());
    ASSERT_TRUE(stored) << "the file does not parse after " << kills << " kills";
    for (const auto& [key, value] : initial) ASSERT_TRUE(stored->contains(key)) << key << " lost";
    mostTemporaries = std::max(mostTemporaries, temporaryFiles(dir()).size());
    ASSERT_TRUE(writers.spawn(slot));
  }
  writers.killAll();
  EXPECT_LE(mostTemporaries, 2u);
  // The waits are under 20 ms, about 10 ms on average, so 2.5 seconds would allow around 250
  // rounds. The low bound leaves room for a slow machine and still shows that the loop did real
  // work.
  EXPECT_GT(kills, 20);

  Preferences last(path());
  ASSERT_TRUE(last.synchronize());
  EXPECT_THAT(temporaryFiles(dir()), SizeIs(0));
  ASSERT_TRUE(parsedFile(path()));
}

TEST_F(PreferencesTest, RemovesOnlyLeftoverTemporaryFilesOfItsOwnFile) {
  writeStore({{"k", 1}});
  // Near misses: a temporary file of another store, one of this store whose ending has 5 letters
  // instead of the 12 of the leftover below, and an unrelated file. Removing by a loose pattern
  // would delete one of them.
  const std::vector<std::string> kept = {".other.plist.tmp-abcdefghijkl", ".test.plist.tmp-short", "notes"};
  root_.writeFile(std::string(kDir) + "/.test.plist.tmp-abcdefghijkl", "half a plist");
  for (const std::string& name : kept) root_.writeFile(std::string(kDir) + "/" + name, "x");

  Preferences prefs(path());
  ASSERT_TRUE(prefs.synchronize());
  std::vector<std::string> expected = kept;
  expected.push_back("test.plist");
  // The lock file stays behind after the save. It must not be deleted at the end, since a process
  // waiting on the old file and one making a new one could then both believe they hold the lock.
  expected.push_back("test.plist.lock");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(directoryEntries(dir()), expected);
}

// Looking through the directory at every synchronize would cost every
// process several system calls a save; a store looks once, when it first
// holds the lock, and again only when the lock's last holder was killed in
// the middle of a save.
// A re-read with nothing pending and nothing changed since the last read
// takes no lock (a runner looking between two jobs is not held up by a
// writer, nor pays for the lock); every change of another writer is still
// read: the file replaced, a record appended to the journal, the journal
// made or replaced, the file's mode changed.
TEST_F(PreferencesTest, SynchronizeTakesNoLockWhileNothingChangedSinceTheRead) {
  writeStore({{"k", 1}});
  Preferences prefs(path());
  // This first call takes the lock and so makes the lock file, which is opened below without
  // O_CREAT. It also leaves the store with a view it can compare the disk against.
  ASSERT_TRUE(prefs.synchronize());
  {
    UniqueFd holder(open((path() + ".lock").c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(holder);
    // flock belongs to the open file description, so a lock taken through this separate open
    // conflicts with the store's own even inside one process.
    ASSERT_EQ(flock(holder.get(), LOCK_EX), 0);
    // Run on another thread so that a store which does wait for the lock blocks there and not
    // here, and the test can fail instead of hanging.
    auto synchronized = std::async(std::launch::async, [&] { return prefs.synchronize(); });
    const bool atOnce = synchronized.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    // Let go before the assertions and before get(): if the store was waiting, it can now finish.
    // The future's destructor would otherwise block for ever on a thread that waits for this lock.
    flock(holder.get(), LOCK_UN);
    EXPECT_TRUE(atOnce) << "waited for the lock";
    EXPECT_TRUE(synchronized.get());
  }

  auto appendTo = [&](const char* key) {
    Preferences other(path());
    JournalEdit edit;
    edit.appends.push_back({key, Array{Value(1)}});
    ASSERT_TRUE(other.appendToJournal(edit));
    other.waitForJournalFlush();
  };
  struct Change {
    const char* name;
    std::function<void()> make;
    const char* key;  ///< what the change sets
  };
  // The changes are made in this order on the same files and build on each other: the first append
  // finds no journal, the second finds one. Each sets a key of its own, so seeing that key proves
  // that this very change was read and not an earlier one.
  const std::vector<Change> changes = {
      {"the journal made", [&] { appendTo("made"); }, "made"},
      {"a record appended to it", [&] { appendTo("appended"); }, "appended"},
      {"the file replaced",
       [&] {
         Preferences other(path());
         other.setValue("replaced", 1);
         ASSERT_TRUE(other.synchronize());
       },
       "replaced"},
      {"the journal folded and replaced",
       [&] {
         appendTo("folded");
         Preferences other(path());
         ASSERT_TRUE(other.foldJournal());
       },
       "folded"},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    change.make();
    ASSERT_TRUE(prefs.synchronize());
    EXPECT_TRUE(prefs.copyValue(change.key).has_value());
  }
  // Changing the mode alters neither content nor inode, so a check for changes that compared only
  // those would keep the old view and miss that the file must now be refused.
  ASSERT_EQ(chmod(path().c_str(), 0666), 0);  // another may write it now
  prefs.synchronize();
  EXPECT_NE(prefs.readFailure(), std::nullopt) << "read again, and refused";
}

TEST_F(PreferencesTest, LooksForLeftoversOnceAndAfterAHolderDiedMidSave) {
  const std::string leftover = std::string(kDir) + "/.test.plist.tmp-abcdefghijkl";
  writeStore({{"k", 1}});
  Preferences prefs(path());
  ASSERT_TRUE(prefs.synchronize());
  // Put there after prefs has held the lock once, so its single search is over and the next save
  // is expected to leave this file where it is.
  root_.writeFile(leftover, "half a plist");
  prefs.setValue("k", 2);
  ASSERT_TRUE(prefs.synchronize());
  EXPECT_TRUE(root_.exists(leftover)) << "looked already";
  EXPECT_EQ(fileState(path() + ".lock").content, "") << "the mark is gone after the save";

  // A holder that died between its temporary file and the rename leaves
  // the lock file marked.
  root_.writeFile(std::string(kFile) + ".lock", "x", 0600);
  // Nothing is pending and the store file is as it was; the content of the lock file alone has to
  // send the store through the directory again. A shortcut that skips the lock must therefore look
  // at this mark as well.
  ASSERT_TRUE(prefs.synchronize());
  EXPECT_FALSE(root_.exists(leftover));

  root_.writeFile(leftover, "half a plist");
  Preferences another(path());
  ASSERT_TRUE(another.synchronize());
  EXPECT_FALSE(root_.exists(leftover)) << "a new store looks at its first lock";
}

struct CorruptCase {
  const char* name;
  std::string content;
};

TEST_F(PreferencesTest, MovesAFileThatDoesNotParseAsideAndLogsIt) {
  std::string valid = plistText({{"k", "v"}, {"n", 1}});
  // An empty file is among them: zero bytes are treated as damage and not as a store without keys.
  // The array is well-formed XML, but a store needs a dictionary at the top.
  const std::vector<CorruptCase> cases = {
      {"garbage", "this is not a property list"},
      {"truncated", valid.substr(0, valid.size() / 2)},
      {"empty", ""},
      {"array at the top", writeXmlPropertyList(Value(Array{1, 2}))},
      {"binary, cut short", std::string("bplist00\x09\x08", 10)},
  };
  for (const CorruptCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempRoot root;
    logLines_.clear();
    root.writeFile(kFile, c.content);
    std::string file = root.at(kFile);

    Preferences prefs(file);
    EXPECT_EQ(prefs.copyValue("k"), std::nullopt);
    ASSERT_THAT(logLines_, SizeIs(1));
    EXPECT_THAT(logLines_[0], HasSubstr(file));
    EXPECT_THAT(logLines_[0], HasSubstr("moved it aside"));

    std::vector<std::string> entries = directoryEntries(root.at(kDir));
    // The ending of the name is chosen by the store, so the copy is found by its prefix. The bytes
    // are then compared in full, since the copy is the user's one chance to recover the content.
    auto aside = std::find_if(entries.begin(), entries.end(),
                              [](const std::string& e) { return e.starts_with("test.plist.corrupt-"); });
    ASSERT_NE(aside, entries.end());
    EXPECT_EQ(root.readFile(std::string(kDir) + "/" + *aside), c.content);

    prefs.setValue("fresh", true);
    ASSERT_TRUE(prefs.synchronize());
    // With the damaged file out of the way the store starts empty, so the new file holds just the
    // pending key. The line count is still one, as the later save has nothing further to report.
    EXPECT_EQ(parsedFile(file), (Dictionary{{"fresh", true}}));
    EXPECT_THAT(logLines_, SizeIs(1));
  }
}

// The three corruptions follow each other at once, so the names of the copies have to differ even
// then. If one copy replaced another, fewer than three contents would be found.
TEST_F(PreferencesTest, RepeatedCorruptionKeepsEveryCopyAside) {
  for (int i = 0; i < 3; ++i) {
    root_.writeFile(kFile, "broken " + std::to_string(i));
    Preferences prefs(path());
    prefs.setValue("k", i);
    ASSERT_TRUE(prefs.synchronize());
  }
  std::vector<std::string> contents;
  for (const std::string& name : directoryEntries(dir()))
    if (name.starts_with("test.plist.corrupt-")) contents.push_back(root_.readFile(std::string(kDir) + "/" + name));
  std::sort(contents.begin(), contents.end());
  EXPECT_EQ(contents, (std::vector<std::string>{"broken 0", "broken 1", "broken 2"}));
}

// A store converted to the binary form (plutil, plistlib) is read, and
// written back as XML.
TEST_F(PreferencesTest, ReadsTheBinaryFormAndWritesXml) {
  // {"k": "v", "n": 1}: a dictionary, two keys, two values.
  std::string binary("bplist00", 8);
  const std::vector<std::string> objects = {std::string("\xD2\x01\x02\x03\x04", 5), "\x51k",
                                            "\x51n", "\x51v", std::string("\x10\x01", 2)};
  std::vector<size_t> offsets;
  for (const std::string& object : objects) {
    // Each object's position is noted just before it is added. After the 8-byte header, objects of
    // 5, 2, 2, 2 and 2 bytes start at 8, 13, 15, 17 and 19, and the table of these offsets begins
    // at 21. All fit in one byte, which is why the table can be written with one push_back per
    // entry.
    offsets.push_back(binary.size());
    binary += object;
  }
  const size_t table = binary.size();
  for (size_t offset : offsets) binary.push_back(static_cast<char>(offset));
  std::string trailer(32, '\0');
  trailer[6] = 1;
  trailer[7] = 1;
  // The trailer's numbers are big-endian, so for small values only the last byte of a field is
  // set: here 5 objects at index 15 and the table offset 21 at index 31. Adding a longer object
  // that pushes an offset past 255 would need wider entries.
  trailer[15] = static_cast<char>(objects.size());
  trailer[31] = static_cast<char>(table);
  root_.writeFile(kFile, binary + trailer);

  Preferences prefs(path());
  EXPECT_EQ(prefs.copyValue("k"), Value("v"));
  EXPECT_EQ(prefs.copyValue("n"), Value(1));
  prefs.setValue("mine", true);
  ASSERT_TRUE(prefs.synchronize());
  EXPECT_EQ(parsedFile(path()), (Dictionary{{"k", "v"}, {"n", 1}, {"mine", true}}));
  EXPECT_THAT(logLines_, SizeIs(0));
}

struct RefusalCase {
  const char* name;
  /// Makes the unsafe state in the root; returns the paths whose state must
  /// stay exactly as they are.
  std::function<std::vector<std::string>(const TempRoot& root)> make;
};

std::vector<RefusalCase> refusalCases() {
  // The store holds "existing", so a test that reads this key and gets nothing knows the file was
  // refused rather than read and found empty.
  auto validStore = [](const TempRoot& root, mode_t mode) {
    root.writeFile(kFile, plistText({{"existing", 1}}), mode);
  };
  auto chownTo = [](const std::string& path, std::optional<tolvern::testing::TestUser> user) {
    // Returns false when there is no test user, so that a missing set-up fails the case instead of
    // quietly leaving the file owned by root and testing nothing.
    return user && chown(path.c_str(), user->uid, user->gid) == 0;
  };
  return {
      {"symbolic link",
       [](const TempRoot& root) {
         root.writeFile("/elsewhere/real.plist", plistText({{"existing", 1}}));
         root.makeDirs(kDir);
         EXPECT_EQ(symlink(root.at("/elsewhere/real.plist").c_str(), root.at(kFile).c_str()), 0);
         return std::vector<std::string>{root.at(kFile), root.at("/elsewhere/real.plist")};
       }},
      {"FIFO",
       [](const TempRoot& root) {
         root.makeDirs(kDir);
         // Opening a FIFO for reading waits for a writer unless O_NONBLOCK is given, so a store
         // that opened this carelessly would hang rather than fail.
         EXPECT_EQ(mkfifo(root.at(kFile).c_str(), 0644), 0);
         return std::vector<std::string>{root.at(kFile)};
       }},
      {"directory",
       [](const TempRoot& root) {
         root.makeDirs(kFile);
         return std::vector<std::string>{root.at(kFile)};
       }},
      {"group-writable",
       [=](const TempRoot& root) {
         validStore(root, 0664);
         return std::vector<std::string>{root.at(kFile)};
       }},
      {"other-writable",
       [=](const TempRoot& root) {
         validStore(root, 0646);
         return std::vector<std::string>{root.at(kFile)};
       }},
      {"owned by another user",
       [=](const TempRoot& root) {
         validStore(root, 0644);
         EXPECT_TRUE(chownTo(root.at(kFile), tolvern::testing::testUser()));
         return std::vector<std::string>{root.at(kFile)};
       }},
      {"hard link",
       [=](const TempRoot& root) {
         validStore(root, 0644);
         EXPECT_EQ(link(root.at(kFile).c_str(), root.at("/second-name").c_str()), 0);
         return std::vector<std::string>{root.at(kFile)};
       }},
      {"lock file is a symbolic link",
       [=](const TempRoot& root) {
         validStore(root, 0644);
         std::string lock = root.at(std::string(kFile) + ".lock");
         EXPECT_EQ(symlink(root.at("/victim").c_str(), lock.c_str()), 0);
         // The link points at nothing. Creating the lock file through it would make /victim, so
         // that path is watched although it does not exist: its state has to remain the default
         // one.
         return std::vector<std::string>{root.at(kFile), lock, root.at("/victim")};
       }},
      {"lock file owned by another user",
       [=](const TempRoot& root) {
         validStore(root, 0644);
         std::string lock = std::string(kFile) + ".lock";
         root.writeFile(lock, "", 0600);
         EXPECT_TRUE(chownTo(root.at(lock), tolvern::testing::testUser()));
         return std::vector<std::string>{root.at(kFile), root.at(lock)};
       }},
  };
}

TEST_F(PreferencesTest, RefusesUnsafeFilesWithOneLogLineAndLeavesThemAlone) {
  ASSERT_TRUE(tolvern::testing::testUser()) << "the set-up script makes the test user";
  for (const RefusalCase& c : refusalCases()) {
    SCOPED_TRACE(c.name);
    TempRoot root;
    // The states are taken after the case is set up and before any store looks, so the comparison
    // at the end covers the reads as well as the failed save.
    std::vector<std::string> watched = c.make(root);
    std::vector<FileState> before;
    for (const std::string& p : watched) before.push_back(fileState(p));
    std::string file = root.at(kFile);

    logLines_.clear();
    Preferences reader(file);
    EXPECT_EQ(reader.copyValue("existing"), std::nullopt);
    EXPECT_TRUE(reader.readFailure()) << "a refused store is no empty one";
    EXPECT_FALSE(reader.synchronize());
    // copyValue and synchronize both met the refusal, yet one line was logged. The memory of it
    // belongs to the object: the new writer below logs the same refusal again.
    ASSERT_THAT(logLines_, SizeIs(1)) << "the same refusal is logged once";
    EXPECT_THAT(logLines_[0], HasSubstr(file));

    logLines_.clear();
    Preferences writer(file);
    writer.setValue("mine", 1);
    EXPECT_FALSE(writer.synchronize());
    ASSERT_THAT(logLines_, SizeIs(1));
    EXPECT_THAT(logLines_[0], HasSubstr(file));
    // The refused save keeps its change pending, and the view answers from it, while the key in
    // the refused file stays invisible.
    EXPECT_EQ(writer.copyValue("mine"), Value(1));
    EXPECT_EQ(writer.copyValue("existing"), std::nullopt);

    for (size_t i = 0; i < watched.size(); ++i) EXPECT_EQ(fileState(watched[i]), before[i]) << watched[i];
    EXPECT_THAT(temporaryFiles(root.at(kDir)), SizeIs(0));
  }
}

// A reader that needs a few fields of one key: only they are built, nothing
// is kept or written, and the file is trusted, refused or moved aside as by
// every other read.
TEST_F(PreferencesTest, ReadsASelectedValueOnceAsStrictlyAsEveryRead) {
  writeStore({{"Jobs", Array{Dictionary{{"id", "a"}, {"other", 1}}, "x"}},
              {"History", Array{Dictionary{{"Message", "m"}}}}});
  // Picks "id" from each element of an array. The element {id: "a", other: 1} comes out as {id:
  // "a"}, while the plain string "x", which has no keys, passes through unchanged.
  const PlistSelection ids = PlistSelection().elements(PlistSelection().key("id"));
  Preferences prefs(path());
  prefs.setValue("Jobs", Value("pending, not seen"));
  std::string failure = "untouched";
  // The answer is the file's own value, not the pending one set above, because this read goes
  // round the object's view. The failure text is emptied on success, so a caller may reuse one
  // string for several reads.
  EXPECT_EQ(prefs.readSelectedValue("Jobs", ids, &failure), Value(Array{Dictionary{{"id", "a"}}, "x"}));
  EXPECT_EQ(failure, "");
  EXPECT_EQ(prefs.readSelectedValue("Absent", ids), std::nullopt);
  EXPECT_TRUE(prefs.hasPendingChanges()) << "nothing written";
  EXPECT_EQ(parsedFile(path())->find("Jobs")->array().size(), 2u);

  for (const RefusalCase& c : refusalCases()) {
    SCOPED_TRACE(c.name);
    TempRoot root;
    c.make(root);
    logLines_.clear();
    Preferences reader(root.at(kFile));
    EXPECT_EQ(reader.readSelectedValue("existing", ids, &failure), std::nullopt);
    EXPECT_THAT(failure, HasSubstr(root.at(kFile)));
    EXPECT_THAT(logLines_, SizeIs(1));
  }

  std::string text = plistText({{"Jobs", Array{}}, {"History", Array{Dictionary{{"n", 1}}}}});
  // The ten characters "<integer>1" become "<integer>one", a number that does not parse. It lies
  // under "History" and not under the selected "Jobs", so skipping unselected parts without
  // checking them would let the damaged file through.
  text.replace(text.find("<integer>1"), 10, "<integer>one");
  root_.writeFile(kFile, text);
  logLines_.clear();
  EXPECT_EQ(prefs.readSelectedValue("Jobs", ids), std::nullopt) << "refused whole, as a whole read would";
  ASSERT_THAT(logLines_, SizeIs(1));
  EXPECT_THAT(logLines_[0], HasSubstr("moved it aside"));
  EXPECT_FALSE(root_.exists(kFile));
}

TEST_F(PreferencesTest, KeepsPendingKeysThroughARefusalUntilTheFileIsSafeAgain) {
  writeStore({{"existing", 1}}, 0666);
  Preferences prefs(path());
  prefs.setValue("mine", 2);
  EXPECT_FALSE(prefs.synchronize());

  EXPECT_TRUE(prefs.readFailure());

  // Only the mode changes; the content is as it was. The store must check afresh at the next
  // synchronize instead of holding on to its earlier refusal, and then merge the key it kept.
  ASSERT_EQ(chmod(path().c_str(), 0644), 0);
  EXPECT_TRUE(prefs.synchronize());
  EXPECT_EQ(prefs.readFailure(), std::nullopt);
  EXPECT_EQ(parsedFile(path()), (Dictionary{{"existing", 1}, {"mine", 2}}));
}


TEST_F(PreferencesTest, KeepsPendingKeysThroughAFailedWriteUntilTheNextSucceeds) {
  writeStore({{"existing", 1}, {"removed", 3}});
  Array list{Value(Dictionary{{"id", "A"}, {"name", "first"}}), Value(Dictionary{{"id", "B"}})};
  Preferences prefs(path());
  ASSERT_EQ(prefs.copyValue("existing"), Value(1));
  prefs.setValue("existing", 2);
  prefs.setValue("list", Value(list));
  prefs.setValue("removed", std::nullopt);
  {
    // These tests run as root, whom permission bits do not stop from writing; the immutable flag
    // makes creating or renaming a file in the directory fail even for root. The block ends this
    // object's life before the save is tried again.
    testing::ImmutableDirectory frozen(dir());
    if (!frozen.set()) GTEST_SKIP() << "the file system cannot make a directory immutable";
    EXPECT_FALSE(prefs.synchronize());
  }
  // After the failure the view still shows all three kinds of pending change: a replaced value, a
  // new one and a removal. Losing the removal here would bring the stored key back.
  EXPECT_EQ(prefs.copyValue("existing"), Value(2));
  EXPECT_EQ(prefs.copyValue("list"), Value(list));
  EXPECT_EQ(prefs.copyValue("removed"), std::nullopt);

  ASSERT_TRUE(prefs.synchronize());
  EXPECT_EQ(parsedFile(path()), (Dictionary{{"existing", 2}, {"list", Value(list)}}));
}

// An update is a change of the content as re-read under the lock: another
// writer's change made meanwhile stays, and an update kept through a failed
// write is applied once, to what the next attempt reads.
TEST_F(PreferencesTest, UpdatesChangeTheContentAsReReadAndApplyOnceAfterAFailedWrite) {
  writeStore({{"list", Array{1}}, {"other", "kept"}});
  // Builds an update that adds n to the list. It works on whatever content it is handed, and it
  // relies on "list" being there as an array; returning true tells the store that something
  // changed.
  auto append = [](int n) {
    return [n](Dictionary& content) {
      content.find("list")->array().push_back(Value(n));
      return true;
    };
  };
  Preferences prefs(path());
  ASSERT_EQ(prefs.copyValue("list"), Value(Array{1}));
  prefs.updateValues(append(2));
  EXPECT_EQ(prefs.copyValue("list"), Value(Array{1, 2})) << "pending updates are seen";
  {
    testing::ImmutableDirectory frozen(dir());
    if (!frozen.set()) GTEST_SKIP() << "the file system cannot make a directory immutable";
    EXPECT_FALSE(prefs.synchronize());
  }
  EXPECT_TRUE(prefs.hasPendingChanges());
  EXPECT_EQ(prefs.copyValue("list"), Value(Array{1, 2})) << "applied once in the view";
  EXPECT_EQ(prefs.copyValue("other"), Value("kept"));

  Preferences other(path());
  other.updateValues(append(9));
  ASSERT_TRUE(other.synchronize());
  prefs.updateValues(append(3));
  ASSERT_TRUE(prefs.synchronize());
  EXPECT_FALSE(prefs.hasPendingChanges());
  // The file held [1, 9] after the other store's save. The two kept updates then ran on that in
  // the order they were given, adding 2 and then 3. Saving the earlier view [1, 2] would have lost
  // 9, and applying the first update twice would have added a second 2.
  EXPECT_EQ(parsedFile(path()), (Dictionary{{"list", Array{1, 9, 2, 3}}, {"other", "kept"}}));

  // An update that changes nothing writes nothing.
  const ino_t before = fileState(path()).inode;
  prefs.updateValues([](Dictionary&) { return false; });
  ASSERT_TRUE(prefs.synchronize());
  EXPECT_EQ(fileState(path()).inode, before);
}

TEST_F(PreferencesTest, AProcessThatIsNotRootTrustsRootAndItselfOnly) {
  auto user = tolvern::testing::testUser();
  auto other = tolvern::testing::secondTestUser();
  ASSERT_TRUE(user && other) << "the set-up script makes the test users";
  root_.makeDirs("/home/prefs");
  // The user owns the directory because a save needs to create files in it and rename one over the
  // store; owning the store file itself would not be enough.
  ASSERT_EQ(chown(root_.at("/home/prefs").c_str(), user->uid, user->gid), 0);
  std::string file = root_.at("/home/prefs/user.plist");

  // Its own new file.
  EXPECT_EQ(inChild([&] {
              // Each step in the child has its own exit status, so a failure names the step: 10
              // means that dropping privileges failed, and the higher numbers mean that the store
              // did something unexpected.
              if (!becomeUser(*user)) return 10;
              Preferences prefs(file);
              prefs.setValue("k", 1);
              return prefs.synchronize() ? 0 : 11;
            }),
            0);
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, user->uid);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // A root-owned file is trusted too, and may be replaced by the directory's owner.
  ASSERT_EQ(unlink(file.c_str()), 0);
  root_.writeFile("/home/prefs/user.plist", plistText({{"from root", true}}));
  EXPECT_EQ(inChild([&] {
              if (!becomeUser(*user)) return 10;
              Preferences prefs(file);
              if (prefs.copyValue("from root") != Value(true)) return 11;
              prefs.setValue("k", 2);
              return prefs.synchronize() ? 0 : 12;
            }),
            0);
  // The file was root's, but a rename needs rights to the directory and not to the file it
  // replaces. The key written by root is still there, as the user's save merged into what it read.
  EXPECT_EQ(parsedFile(file), (Dictionary{{"from root", true}, {"k", 2}}));

  // Another user's file is not.
  ASSERT_EQ(chown(file.c_str(), other->uid, other->gid), 0);
  EXPECT_EQ(inChild([&] {
              if (!becomeUser(*user)) return 10;
              Preferences prefs(file);
              if (prefs.copyValue("k")) return 11;
              prefs.setValue("k", 3);
              // The sense is turned round here: a save that succeeds is the failure, since it
              // would have replaced a file that this user must not trust.
              return prefs.synchronize() ? 12 : 0;
            }),
            0);
}

TEST_F(PreferencesTest, AnOrdinaryUserReadsTheRootStoreButCannotWriteIt) {
  auto user = tolvern::testing::testUser();
  ASSERT_TRUE(user);
  Preferences root(path());
  root.setValue("History expire time", 30);
  ASSERT_TRUE(root.synchronize());

  EXPECT_EQ(inChild([&] {
              if (!becomeUser(*user)) return 10;
              Preferences prefs(path());
              if (prefs.copyValue("History expire time") != Value(30)) return 11;
              prefs.setValue("History expire time", 1);
              return prefs.synchronize() ? 12 : 0;
            }),
            0);
  EXPECT_EQ(parsedFile(path()), (Dictionary{{"History expire time", 30}}));
}

// A reader that may not take the lock (root's 0600 lock file) still reads:
// every write is an atomic rename, so it sees a whole file either way.
TEST_F(PreferencesTest, AnOrdinaryUserWhoSynchronizesFirstKeepsWhatItRead) {
  auto user = tolvern::testing::testUser();
  ASSERT_TRUE(user);
  Preferences root(path());
  root.setValue("History expire time", 30);
  ASSERT_TRUE(root.synchronize());

  EXPECT_EQ(inChild([&] {
              if (!becomeUser(*user)) return 10;
              Preferences prefs(path());
              // With nothing pending this succeeds without the lock. Once a key is pending, the
              // same call has to fail, and that failure must not cost the view the content read
              // before.
              if (!prefs.synchronize()) return 11;
              if (prefs.readFailure()) return 12;
              if (prefs.copyValue("History expire time") != Value(30)) return 13;
              prefs.setValue("mine", 1);
              if (prefs.synchronize()) return 14;  // writing needs the lock
              if (prefs.copyValue("History expire time") != Value(30)) return 15;
              return prefs.copyValue("mine") == Value(1) ? 0 : 16;
            }),
            0);
  EXPECT_EQ(parsedFile(path()), (Dictionary{{"History expire time", 30}}));
}

// Any user could make the tool run short of memory (a low address-space
// limit); that must never make root's store look corrupt.
TEST_F(PreferencesTest, RunningOutOfMemoryFailsTheReadAndLeavesTheFileWhereItIs) {
  Array history;
  for (int i = 0; i < 60000; ++i)
    history.push_back(Value(Dictionary{{"Date", Value(Date{1.0 * i})}, {"Message", std::string(100, 'm')}}));
  writeStore({{"Job History", Value(std::move(history))}});
  const FileState before = fileState(path());
  // Makes sure that the file is much larger than the 4 MiB to spare allowed below. With a small
  // file the parse could fit within the limit and the test would prove nothing.
  ASSERT_GT(before.content.size(), 8u << 20);

  EXPECT_EQ(inChild([&] {
              // Room for what the process holds now and little more than a
              // copy of the file.
              struct rlimit limit;
              long pages = 0;
              if (FILE* f = fopen("/proc/self/statm", "re")) {
                if (fscanf(f, "%ld", &pages) != 1) pages = 0;
                fclose(f);
              }
              // The first number in statm is the size of the address space in pages, which is what
              // RLIMIT_AS limits. The file's text and 4 MiB are added, so reading the bytes may
              // succeed while building 60000 dictionaries from them does not. It is set in the
              // child alone.
              limit.rlim_cur = limit.rlim_max =
                  static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + before.content.size() + (4u << 20);
              if (pages == 0 || setrlimit(RLIMIT_AS, &limit) != 0) return 10;
              Preferences prefs(path());
              if (prefs.synchronize()) return 11;
              std::optional<std::string> why = prefs.readFailure();
              return why && why->find("out of memory") != std::string::npos ? 0 : 12;
            }),
            0);
  // A failure to get memory says nothing about the file, so it must be neither changed nor moved
  // aside; treating this like a parse error would let a caller with a low limit remove the store
  // from its place.
  EXPECT_EQ(fileState(path()), before);
  for (const std::string& name : directoryEntries(dir()))
    EXPECT_FALSE(name.starts_with("test.plist.corrupt-")) << name;
}

struct HostCase {
  const char* name;
  std::optional<std::string> etcMachineId;
  std::optional<std::string> dbusMachineId;
  std::optional<std::string> expected;  ///< absent: the host-name fallback
};

TEST_F(PreferencesTest, NamesTheDomainFileAfterTheMachineId) {
  const std::string id = "0123456789abcdef0123456789abcdef";
  const std::string dbusId = "fedcba9876543210fedcba9876543210";
  // The id becomes part of a file name, so a value such as "../../etc/shadow" must not get
  // through; it is passed over for the second source, as an empty one is. The accepted form is
  // folded to lower case, so that both spellings name the same store.
  const std::vector<HostCase> cases = {
      {"machine id", id + "\n", dbusId, id},
      {"upper case is folded", "0123456789ABCDEF0123456789ABCDEF\n", std::nullopt, id},
      {"malformed machine id", "../../etc/shadow\n", dbusId + "\n", dbusId},
      {"empty machine id", "", dbusId, dbusId},
      {"no machine id at all", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const HostCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempRoot root;
    if (c.etcMachineId) root.writeFile("/etc/machine-id", *c.etcMachineId, 0444);
    if (c.dbusMachineId) root.writeFile("/var/lib/dbus/machine-id", *c.dbusMachineId, 0444);
    std::string host = Preferences::currentHostIdentifier();
    if (c.expected) {
      EXPECT_EQ(host, *c.expected);
    } else {
      // The fallback depends on the machine the test runs on, so only its form is checked: not
      // empty, no slash that would lead into another directory, and no leading dot.
      EXPECT_FALSE(host.empty());
      EXPECT_EQ(host.find('/'), std::string::npos);
      EXPECT_NE(host.front(), '.');
    }
    EXPECT_EQ(Preferences::domainFilePath(),
              root.at("/Library/Preferences/ByHost/com.orvane.TolvernTool." + host + ".plist"));
  }
}

TEST_F(PreferencesTest, SharedStoreFollowsTheRootItRunsIn) {
  root_.writeFile("/etc/machine-id", "0123456789abcdef0123456789abcdef\n");
  Preferences& shared = Preferences::shared();
  EXPECT_EQ(shared.filePath(), Preferences::domainFilePath());
  shared.setValue("Default job list version", 211);
  ASSERT_TRUE(shared.synchronize());
  EXPECT_EQ(parsedFile(Preferences::domainFilePath()), (Dictionary{{"Default job list version", 211}}));

  // Making a second root moves the process over to it. The shared object stays at the same
  // address, so references taken earlier remain valid, but it now has the new root's path and none
  // of the content read under the old one.
  TempRoot other;
  Preferences& again = Preferences::shared();
  EXPECT_EQ(&again, &shared);
  EXPECT_EQ(again.filePath(), Preferences::domainFilePath());
  EXPECT_EQ(again.copyValue("Default job list version"), std::nullopt);
}

}  // namespace
}  // namespace tolvern
