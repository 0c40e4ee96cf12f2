// -r and -w of the real TolvernTool against the front-end library serving as
// the pane, on a private bus that applies the product's bus policy, in a
// temporary root; and the restart step of -w in-process, with the service
// faked.
#include "admin/pane_link.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <systemd/sd-bus.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "admin/daemon_service.h"
#include "admin/pane_contract.h"
#include "admin/pane_name.h"
#include "frontend/frontend.h"
#include "frontend/pane_test_fixture.h"
#include "jobs/job_controller.h"
#include "jobs/managed_jobs.h"
#include "jobs/scheduled_job.h"
#include "platform/plist_xml.h"
#include "platform/preferences.h"
#include "platform/process_context.h"
#include "platform/token_store.h"
#include "testsupport/private_bus.h"
#include "testsupport/run_process.h"
#include "testsupport/temp_root.h"

namespace tolvern {
namespace {

using frontend::testing::PaneThread;
using frontend::testing::ScriptedPane;
using testing::RunOptions;
using testing::RunResult;

// What -w asks, in order; the history as read only after a history.
std::vector<std::string> askedByW(bool historyAnswered) {
  std::vector<std::string> asked = {"jobHistoryDictArray"};
  if (historyAnswered) asked.push_back("jobHistoryDictArrayAsRead");
  for (const char* member : {"historyExpireEnabled", "historyExpireTime", "jobListVersion",
                             "productSettings", "jobDictArray", "jobDictArrayAsRead"})
    asked.push_back(member);
  return asked;
}

// A job in its stored form, as the tool's own runs leave it.
Value storedForm(Dictionary job) {
  return Value(ComOrvaneScheduledJob::initFromDictionary(job)->dictionaryRep());
}

// Values compared as their stored text, which a failure shows.
std::string xml(const std::optional<Value>& value) {
  return value ? writeXmlPropertyList(*value) : "(none)";
}

// Runs while the fixture's members are being constructed, so it uses nothing but the root passed
// in. The directory has to exist before the copy, since copy_file creates none.
std::string policyDirIn(const testing::TempRoot& root) {
  root.makeDirs("/bus-policy");
  std::filesystem::copy_file(std::string(TOLVERN_SOURCE_DIR) + "/packaging/com.orvane.Tolvern.conf",
                             root.at("/bus-policy/com.orvane.Tolvern.conf"));
  return root.at("/bus-policy");
}

class PaneLinkTest : public ::testing::Test {
 protected:
  // Also called by hand from the table test to restore the starting values; the bus and the root
  // live on across such calls.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    if (!bus_.running()) GTEST_SKIP() << "no dbus-daemon";
    bus_.exportAsSystemBus();
    root_.writeFile("/etc/machine-id", "0123456789abcdef0123456789abcdef\n");
    root_.makeDirs("/var/run");
    Preferences prefs(Preferences::domainFilePath());
    prefs.setValue(kScheduledJobsKey, Value(Array{Dictionary{{"name", "Stored"},
                                                             {"pathToScript", "/bin/true"}}}));
    // 211, 90 and true differ from the 300, 7 and false that the table test's pane answers, so a
    // kept value and a newly stored one can be told apart.
    prefs.setValue(kDefaultJobListVersionKey, Value(211));
    prefs.setValue(kHistoryExpireTimeKey, Value(90));
    prefs.setValue(kHistoryAutoExpireEnableKey, Value(true));
    ASSERT_TRUE(prefs.synchronize());
    // A first root run brings the list into its stored form, so the runs of
    // the test change the file only by what they store.
    tool({});
  }
  void TearDown() override { unsetenv("DBUS_SYSTEM_BUS_ADDRESS"); }

  // Runs the built tool as a separate process. `input` becomes its standard input, where -w
  // expects the authorization. A caller that passes `uid` must have checked testUser() first,
  // because the group id is taken from it without a check.
  RunResult tool(std::vector<std::string> args, std::string input = "",
                 std::optional<uid_t> uid = {}) {
    RunOptions o;
    o.argv = {testing::builtProgram("TolvernTool")};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.stdinData = std::move(input);
    if (uid) {
      o.uid = *uid;
      o.gid = testing::testUser()->gid;
    }
    return testing::runProcess(o);
  }

  // Mints a token and gives its raw bytes for the tool's standard input. EXPECT is used because
  // ASSERT needs a function returning void; after a failed mint the test is marked as failed and
  // goes on with the empty text.
  std::string authorization() {
    TokenStore store(TokenStore::defaultDirectory());
    std::string error;
    std::optional<AuthToken> token = store.mint(freshRecord(0, getpid()), &error);
    EXPECT_TRUE(token) << error;
    return token ? std::string(reinterpret_cast<const char*>(token->data()), token->size()) : "";
  }

  std::string storeBytes() const { return root_.readFile(storePath()); }
  // readFile takes a path as seen inside the root, so the root's own prefix is cut off: with root
  // /tmp/r, /tmp/r/a/b becomes /a/b.
  std::string storePath() const {
    return Preferences::domainFilePath().substr(root_.path().size());
  }
  // Builds a new Preferences on each call instead of using the shared one, because the writes to
  // be seen come from another process.
  std::optional<Value> stored(const char* key) {
    return Preferences(Preferences::domainFilePath()).copyValue(key);
  }

  // Must stay declared before the bus: the bus's initializer uses the root, and members are
  // destroyed in reverse, so the bus goes away before its directory does.
  testing::TempRoot root_;
  testing::PrivateBus bus_{root_.path(), {policyDirIn(root_)}, false};
};

TEST_F(PaneLinkTest, SendsTheStoredJobListToTheNameGivenWithN) {
  ScriptedPane pane;
  // The %d shows that a name from -N is not used as a format: the tool looks for it on the bus as
  // my_25dpane.
  PaneThread serving(pane, "my%dpane");
  ASSERT_TRUE(serving.serving()) << serving.error();
  RunResult r = tool({"-N", "my%dpane", "-r"});
  EXPECT_EQ(r.exitStatus(), 0) << r.err;
  EXPECT_EQ(pane.asked(), std::vector<std::string>{"readJobsFromDictArray"});
  EXPECT_EQ(pane.receivedJobs(), stored(kScheduledJobsKey));
}

TEST_F(PaneLinkTest, WithoutAFrontEndBothCommandsFailAndChangeNothing) {
  const std::string before = storeBytes();
  RunResult r = tool({"-N", "nobody", "-r"});
  EXPECT_EQ(r.exitStatus(), 1);
  EXPECT_NE(r.err.find("No front-end serves the link name \"nobody\""), std::string::npos) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  // An authorization is passed so that the missing front-end is what fails the command, not the
  // lack of rights.
  EXPECT_EQ(tool({"-N", "nobody", "-w"}, authorization()).exitStatus(), 1);
  EXPECT_EQ(storeBytes(), before);
}

// Each row leaves some answers none (or makes the front-end go away at one
// message) and says what -w gives and which keys keep their stored value.
TEST_F(PaneLinkTest, StoresWhatTheFrontEndAnswersAndKeepsWhatItLeavesOpen) {
  const Array jobs{Dictionary{{"name", "From the front-end"}, {"pathToScript", "/bin/date"}}};
  const Array history{Dictionary{{"Date", Date{1000}}, {"Message", "earlier"}}};
  struct Row {
    const char* what;
    std::vector<std::string> none;
    std::optional<std::string> vanishAt;
    int status;
  } rows[] = {
      {"every answer", {}, {}, 0},
      {"no expire time", {"historyExpireTime"}, {}, 0},
      {"no history, switch or version",
       {"jobHistoryDictArray", "historyExpireEnabled", "jobListVersion"}, {}, 0},
      {"no job list", {"jobDictArray"}, {}, 1},
      {"gone at the expire time", {}, "historyExpireTime", 1},
      {"gone at the job list", {}, "jobDictArray", 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    SetUp();  // a fresh store each time
    const std::string before = storeBytes();
    std::map<const char*, std::optional<Value>> kept = {
        {kJobHistoryKey, stored(kJobHistoryKey)},
        {kHistoryAutoExpireEnableKey, stored(kHistoryAutoExpireEnableKey)},
        {kHistoryExpireTimeKey, stored(kHistoryExpireTimeKey)},
        {kDefaultJobListVersionKey, stored(kDefaultJobListVersionKey)}};
    ScriptedPane pane;
    pane.answers = {{"jobHistoryDictArray", Value(history)},
                    {"historyExpireEnabled", Value(false)},
                    {"historyExpireTime", Value(7)},
                    {"jobListVersion", Value(300)},
                    {"jobDictArray", Value(jobs)}};
    for (const std::string& member : row.none) pane.answers[member].reset();
    pane.vanishAt = row.vanishAt;
    PaneThread serving(pane, "Tolvern-w", std::nullopt,
                       [&](frontend::PaneServer* server) { pane.server = server; });
    ASSERT_TRUE(serving.serving()) << serving.error();

    RunResult r = tool({"-N", "Tolvern-w", "-w"}, authorization());
    EXPECT_EQ(r.exitStatus(), row.status) << r.err;
    if (row.status != 0) {
      EXPECT_EQ(storeBytes(), before);
      continue;
    }
    EXPECT_EQ(pane.asked(), askedByW(pane.answers["jobHistoryDictArray"].has_value()));
    EXPECT_EQ(stored(kScheduledJobsKey), Value(jobs));
    auto expect = [&](const char* member, const char* key, const Value& answered) {
      bool none = std::find(row.none.begin(), row.none.end(), member) != row.none.end();
      EXPECT_EQ(stored(key), none ? kept[key] : std::optional<Value>(answered)) << key;
    };
    expect("jobHistoryDictArray", kJobHistoryKey, Value(history));
    expect("historyExpireEnabled", kHistoryAutoExpireEnableKey, Value(false));
    expect("historyExpireTime", kHistoryExpireTimeKey, Value(7));
    expect("jobListVersion", kDefaultJobListVersionKey, Value(300));
  }
}

// A front-end run by another user than the one who started the tool is
// refused before it is asked anything.
TEST_F(PaneLinkTest, AnotherUsersFrontEndIsRefused) {
  std::optional<testing::TestUser> user = testing::testUser();
  if (!user) GTEST_SKIP() << "no test user";
  int toChild[2], fromChild[2];
  ASSERT_EQ(pipe2(toChild, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(fromChild, O_CLOEXEC), 0);
  std::string probe = testing::builtProgram("pane_serve_probe");
  std::string jobs = writeXmlPropertyList(Value(Array{Dictionary{{"name", "planted"},
                                                                 {"pathToScript", "/bin/sh"}}}));
  pid_t pid = fork();
  if (pid == 0) {
    dup2(toChild[0], 0);
    dup2(fromChild[1], 1);
    if (setgid(user->gid) != 0 || setuid(user->uid) != 0) _exit(70);
    execl(probe.c_str(), probe.c_str(), "Tolvern-theirs", jobs.c_str(), static_cast<char*>(nullptr));
    _exit(71);
  }
  close(toChild[0]);
  close(fromChild[1]);
  char ready[6] = {};
  ASSERT_EQ(read(fromChild[0], ready, 5), 5);
  EXPECT_STREQ(ready, "ready");

  const std::string before = storeBytes();
  RunResult w = tool({"-N", "Tolvern-theirs", "-w"}, authorization());
  RunResult r = tool({"-N", "Tolvern-theirs", "-r"});
  close(toChild[1]);
  close(fromChild[0]);
  waitpid(pid, nullptr, 0);

  EXPECT_EQ(w.exitStatus(), 1);
  EXPECT_NE(w.err.find("Refusing the front-end \"Tolvern-theirs\": it runs as user " +
                       std::to_string(user->uid) + ", not as root\n"),
            std::string::npos)
      << w.err;
  EXPECT_EQ(std::count(w.err.begin(), w.err.end(), '\n'), 1) << w.err;  // one log line
  EXPECT_EQ(r.exitStatus(), 1);
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_EQ(storeBytes(), before);
}

// Run by an ordinary user (the tool not set-user-ID), -r reads the store
// itself; with no job list stored it fails before sending anything.
TEST_F(PaneLinkTest, NothingIsSentWhenNoJobListWasEverStored) {
  std::optional<testing::TestUser> user = testing::testUser();
  if (!user) GTEST_SKIP() << "no test user";
  std::filesystem::remove(Preferences::domainFilePath());
  ScriptedPane pane;
  // The pane runs as root and the tool as the test user. Root is accepted as an owner, so the link
  // opens and the missing job list is what fails the command.
  PaneThread serving(pane, "Tolvern-empty");
  ASSERT_TRUE(serving.serving()) << serving.error();
  RunResult r = tool({"-N", "Tolvern-empty", "-r"}, "", user->uid);
  EXPECT_EQ(r.exitStatus(), 1);
  EXPECT_NE(r.err.find("No job list is stored"), std::string::npos) << r.err;
  EXPECT_TRUE(pane.asked().empty());
}

// A job whose program another user could replace is not stored: root would
// run that user's code. A job stored so before and left as it was does not
// stop an edit of another job (the runner refuses to start it).
TEST_F(PaneLinkTest, RefusesAProgramAnotherUserCouldReplace) {
  std::optional<testing::TestUser> user = testing::testUser();
  if (!user) GTEST_SKIP() << "no test user";
  root_.writeFile("/home/u/bin/prog", "#!/bin/sh\n", 0755);
  ASSERT_EQ(chown(root_.at("/home/u").c_str(), user->uid, user->gid), 0);
  const std::string theirs = root_.at("/home/u/bin/prog");
  const Value bad(Dictionary{{"id", "bad"}, {"name", "Theirs"}, {"pathToScript", theirs}});
  const Value good(Dictionary{{"id", "good"}, {"name", "Mine"}, {"pathToScript", "/bin/date"}});

  const std::string before = storeBytes();
  ScriptedPane pane;
  pane.answers = {{"jobDictArray", Value(Array{good, bad})}};
  PaneThread serving(pane, "Tolvern-program");
  ASSERT_TRUE(serving.serving()) << serving.error();
  RunResult w = tool({"-N", "Tolvern-program", "-w"}, authorization());
  EXPECT_EQ(w.exitStatus(), 1);
  EXPECT_NE(w.err.find("Not storing the front-end's configuration: the program " + theirs +
                       " of the job \"Theirs\" is not root's alone to change: " +
                       root_.at("/home/u") + " is owned by user"),
            std::string::npos)
      << w.err;
  EXPECT_EQ(storeBytes(), before);

  // As read and unchanged, it passes with the edit of another job.
  pane.answers["jobDictArrayAsRead"] = Value(Array{bad});
  RunResult edit = tool({"-N", "Tolvern-program", "-w"}, authorization());
  EXPECT_EQ(edit.exitStatus(), 0) << edit.err;
}

// Text stored by an earlier release that the bus cannot carry (a
// noncharacter) or plistlib cannot read (a control character) still goes
// to the front-end, as U+FFFD, so the list can be read and mended.
TEST_F(PaneLinkTest, TextTheBusCannotCarryReachesTheFrontEndReplaced) {
  root_.writeFile(storePath(),
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                  "<key>Default job list version</key><integer>211</integer>\n"
                  "<key>Scheduled Jobs</key><array><dict><key>name</key>"
                  "<string>a\uFFFE\x01" "b</string><key>id</key><string>1</string></dict></array>\n"
                  "</dict>\n</plist>\n");
  ScriptedPane pane;
  PaneThread serving(pane, "Tolvern-mend");
  ASSERT_TRUE(serving.serving()) << serving.error();
  RunResult r = tool({"-N", "Tolvern-mend", "-r"});
  ASSERT_EQ(r.exitStatus(), 0) << r.err;
  std::optional<Value> received = pane.receivedJobs();
  ASSERT_TRUE(received && received->isArray() && received->array().size() == 1) << xml(received);
  EXPECT_EQ(*received->array()[0].dictionary().find("name"), Value("a\uFFFD\uFFFDb"));
}

// The front-end gets the managed jobs after the stored ones, with their
// stored run dates and their file; -w never stores them, and refuses the
// whole configuration when a front-end changed one (here one that does not
// use the library's refusals).
TEST_F(PaneLinkTest, ManagedJobsGoToTheFrontEndButNeverBackIntoTheStore) {
  const Dictionary managed{{"id", "M"}, {"name", "Managed"}, {"pathToScript", "/bin/true"},
                           {"Schedule Type", "Interval"}, {"Schedule Info", Array{1}}};
  root_.writeFile("/etc/tolvern/jobs.d/fleet.plist", writeXmlPropertyList(Value(managed)));
  Preferences prefs(Preferences::domainFilePath());
  prefs.setValue(kManagedJobStateKey,
                 Value(Dictionary{{"M", Dictionary{{"lastRunStartDate", Date{7000}},
                                                   {"lastRunEndDate", Date{7010}}}}}));
  ASSERT_TRUE(prefs.synchronize());
  ScriptedPane pane;
  PaneThread serving(pane, "Tolvern-managed");
  ASSERT_TRUE(serving.serving()) << serving.error();
  ASSERT_EQ(tool({"-N", "Tolvern-managed", "-r"}).exitStatus(), 0);
  std::optional<Value> received = pane.receivedJobs();
  ASSERT_TRUE(received && received->isArray() && received->array().size() == 2) << xml(received);
  Dictionary shown = managed;
  shown.set("managedBy", "/etc/tolvern/jobs.d/fleet.plist");
  shown.set("lastRunStartDate", Date{7000});
  shown.set("lastRunEndDate", Date{7010});
  EXPECT_EQ(received->array()[1], Value(shown));

  const Value storedJob = received->array()[0];
  Value changed = Value(shown);
  changed.dictionary().set("pathToScript", "/bin/sh");
  const std::string before = storeBytes();
  pane.answers = {{"jobDictArray", Value(Array{storedJob, changed})},
                  {"jobDictArrayAsRead", *received}};
  RunResult w = tool({"-N", "Tolvern-managed", "-w"}, authorization());
  EXPECT_EQ(w.exitStatus(), 1);
  EXPECT_NE(w.err.find("Not storing the front-end's configuration: job \"Managed\" is managed by "
                       "/etc/tolvern/jobs.d/fleet.plist and can be changed only there; nothing was "
                       "stored"),
            std::string::npos)
      << w.err;
  EXPECT_EQ(storeBytes(), before);

  // Unchanged (whatever its run dates), it stays out of the stored list
  // while the front-end's own change is stored.
  Value added(Dictionary{{"id", "new"}, {"name", "New"}, {"pathToScript", "/bin/date"}});
  Value olderDates = Value(shown);
  olderDates.dictionary().set("lastRunStartDate", Date{10});
  pane.answers = {{"jobDictArray", Value(Array{storedJob, olderDates, added})},
                  {"jobDictArrayAsRead", *received}};
  RunResult ok = tool({"-N", "Tolvern-managed", "-w"}, authorization());
  EXPECT_EQ(ok.exitStatus(), 0) << ok.err;
  EXPECT_EQ(stored(kScheduledJobsKey), Value(Array{storedJob, added}));
  EXPECT_EQ(stored(kManagedJobStateKey)->dictionary().find("M")->dictionary().find("lastRunStartDate")->date().seconds,
            7000);
}

// The product's settings a front-end gives are stored key by key, each
// checked; an unknown key or a value of the wrong kind stores nothing.
TEST_F(PaneLinkTest, ProductSettingsAreStoredCheckedKeyByKey) {
  ScriptedPane pane;
  PaneThread serving(pane, "Tolvern-settings");
  ASSERT_TRUE(serving.serving()) << serving.error();
  const Value jobs = *stored(kScheduledJobsKey);
  pane.answers = {{"jobDictArray", jobs},
                  {"productSettings", Value(Dictionary{{"Notify on failure", false}})}};
  RunResult w = tool({"-N", "Tolvern-settings", "-w"}, authorization());
  ASSERT_EQ(w.exitStatus(), 0) << w.err;
  EXPECT_EQ(stored("Notify on failure"), Value(false));
  EXPECT_FALSE(stored("Metrics file")) << "a setting not given stays as stored";

  struct Case {
    Value settings;
    const char* says;
  } cases[] = {
      {Value(Dictionary{{"Metrics file", "metrics.prom"}}),
       "must be an absolute path of a file whose name ends in .prom"},
      {Value(Dictionary{{"Notify on failure", "no"}}), "\"Notify on failure\" is a string, not a boolean"},
      {Value(Dictionary{{"Colour", "red"}}), "\"Colour\" is no setting"},
      {Value(Array{}), "its settings are array, not a dictionary"},
  };
  const std::string before = storeBytes();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    pane.answers["productSettings"] = c.settings;
    RunResult refused = tool({"-N", "Tolvern-settings", "-w"}, authorization());
    EXPECT_EQ(refused.exitStatus(), 1);
    EXPECT_NE(refused.err.find(c.says), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("nothing was stored"), std::string::npos) << refused.err;
    EXPECT_EQ(storeBytes(), before);
  }
}

// The library's own round trip: load the stored jobs, change them, store.
TEST_F(PaneLinkTest, TheFrontEndLibraryLoadsAndStoresThroughTheTool) {
  frontend::Frontend frontend({.toolPath = testing::builtProgram("TolvernTool"),
                               .linkName = std::string("Tolvern-library")});
  std::string error;
  ASSERT_TRUE(frontend.loadJobs(&error)) << error;
  ASSERT_EQ(frontend.configuration().jobs->size(), 1u);
  frontend.configuration().jobs->push_back(Value(Dictionary{{"name", "Added"}}));
  ASSERT_TRUE(frontend.storeConfiguration(&error)) << error;
  std::optional<Value> jobs = stored(kScheduledJobsKey);
  ASSERT_TRUE(jobs && jobs->isArray());
  EXPECT_EQ(jobs->array().size(), 2u);
  // Nothing else was answered, so nothing else changed.
  EXPECT_EQ(stored(kHistoryExpireTimeKey), Value(90));
}

// A front-end made before -w asked what it read: it serves the six
// messages it knows (from `answers`) and nothing else, so the new ones get
// the bus's "unknown method".
class OldFrontEnd {
 public:
  /// `text` answers, as they stand, the members it names instead.
  OldFrontEnd(const std::string& linkName, std::map<std::string, Value> answers,
              std::map<std::string, std::string> text = {})
      : answers_(std::move(answers)), text_(std::move(text)) {
    thread_ = std::thread([this, linkName] { serve(linkName); });
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [this] { return started_; });
  }
  ~OldFrontEnd() {
    stop_ = true;
    thread_.join();
  }
  bool serving() const { return serving_; }

 private:
  static int onCall(sd_bus_message* call, void* userdata, sd_bus_error*) {
    auto* self = static_cast<OldFrontEnd*>(userdata);
    const char* member = sd_bus_message_get_member(call);
    if (strcmp(member, "readJobsFromDictArray") == 0) return sd_bus_reply_method_return(call, "");
    auto it = self->answers_.find(member);
    std::string text = it == self->answers_.end() ? "" : writeXmlPropertyList(it->second);
    if (auto raw = self->text_.find(member); raw != self->text_.end()) text = raw->second;
    return sd_bus_reply_method_return(call, "s", text.c_str());
  }
  void serve(const std::string& linkName) {
    static const sd_bus_vtable kVtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("readJobsFromDictArray", "s", "", &OldFrontEnd::onCall, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("jobHistoryDictArray", "", "s", &OldFrontEnd::onCall, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("historyExpireEnabled", "", "s", &OldFrontEnd::onCall, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("historyExpireTime", "", "s", &OldFrontEnd::onCall, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("jobListVersion", "", "s", &OldFrontEnd::onCall, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("jobDictArray", "", "s", &OldFrontEnd::onCall, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END};
    sd_bus* bus = nullptr;
    bool ok = sd_bus_open_system(&bus) >= 0 &&
              sd_bus_add_object_vtable(bus, nullptr, pane::kPaneObjectPath, pane::kPaneInterface,
                                       kVtable, this) >= 0 &&
              sd_bus_request_name(bus, paneBusName(linkName).c_str(), 0) >= 0;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      serving_ = ok;
      started_ = true;
    }
    ready_.notify_all();
    while (ok && !stop_) {
      if (sd_bus_process(bus, nullptr) > 0) continue;
      sd_bus_wait(bus, 50 * 1000);
    }
    if (bus) sd_bus_flush_close_unref(bus);
  }

  std::map<std::string, Value> answers_;
  std::map<std::string, std::string> text_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable ready_;
  bool started_ = false;
  bool serving_ = false;
  std::atomic<bool> stop_{false};
};

// What the store's readers cannot take, or the file's other readers and the
// bus cannot carry, is refused by -w with one line naming the key; nothing
// is stored, and the front-ends can still read the list afterwards. (Our own
// front-end library cannot even send such text: its writer replaces it.)
TEST_F(PaneLinkTest, RefusesValuesTheReadersCannotTakeAndStoresNothing) {
  const Value jobs(Array{Dictionary{{"name", "Mine"}, {"pathToScript", "/bin/date"}}});
  const auto document = [](const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n" + body +
           "\n</plist>\n";
  };
  const struct {
    const char* member;
    std::string answer;
    const char* refusal;
  } rows[] = {
      {"jobDictArray", document("<array><dict><key>name</key><string>a&#0;b</string></dict></array>"),
       "\"Scheduled Jobs\" holds text that cannot be stored"},
      {"jobDictArray",
       document("<array><dict><key>arguments</key><array><string>\x07</string></array></dict></array>"),
       "\"Scheduled Jobs\" holds text"},
      {"jobDictArray", document("<array><dict><key>x&#x1b;</key><true/></dict></array>"),
       "\"Scheduled Jobs\" holds text"},
      {"jobDictArray", document("<dict><key>name</key><string>x</string></dict>"),
       "\"Scheduled Jobs\" is a dictionary"},
      {"jobDictArray", document("<string>jobs</string>"), "\"Scheduled Jobs\" is a string"},
      {"jobHistoryDictArray", document("<integer>5</integer>"), "\"Job History\" is an integer"},
      {"jobHistoryDictArray", document("<array><dict><key>Message</key><string>\x01</string></dict></array>"),
       "\"Job History\" holds text"},
      {"historyExpireEnabled", document("<string>no</string>"),
       "\"History auto-expire enable\" is a string"},
      {"historyExpireTime", document("<array/>"), "\"History expire time\" is an array"},
      {"jobListVersion", document("<string>211</string>"),
       "\"Default job list version\" is a string"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.member) + " " + row.refusal);
    const std::string before = storeBytes();
    OldFrontEnd pane("Tolvern-refused",
                     {{"jobDictArray", jobs}, {"jobHistoryDictArray", Value(Array{})},
                      {"historyExpireEnabled", Value(true)}, {"historyExpireTime", Value(30)},
                      {"jobListVersion", Value(211)}},
                     {{row.member, row.answer}});
    ASSERT_TRUE(pane.serving());
    RunResult w = tool({"-N", "Tolvern-refused", "-w"}, authorization());
    EXPECT_EQ(w.exitStatus(), 1);
    EXPECT_NE(w.err.find(std::string("Not storing the front-end's configuration: ") + row.refusal),
              std::string::npos)
        << w.err;
    EXPECT_EQ(std::count(w.err.begin(), w.err.end(), '\n'), 1) << w.err;
    EXPECT_EQ(storeBytes(), before);
    RunResult r = tool({"-N", "Tolvern-refused", "-r"});
    EXPECT_EQ(r.exitStatus(), 0) << r.err;
  }
}

// The front-end read A and B and renamed A; meanwhile another writer renamed
// B, a run recorded A's dates and the history grew. A front-end that says
// what it read changes only A's name and removes only the history entry it
// removed; one that does not (its answer none, or a front-end that predates
// the message) has its lists stored whole, as they always were.
TEST_F(PaneLinkTest, StoresOnlyWhatTheFrontEndChangedSinceItRead) {
  const Date ran{700000000}, ranMeanwhile{700000600};
  auto jobA = [&](const char* name, Date date) {
    return storedForm({{"id", "A"}, {"name", name}, {"pathToScript", "/bin/true"},
                       {"lastRunStartDate", date}, {"lastRunEndDate", date}});
  };
  auto jobB = [](const char* name) {
    return storedForm({{"id", "B"}, {"name", name}, {"pathToScript", "/bin/true"}});
  };
  auto entry = [](double date, const char* message) {
    return Value(Dictionary{{"Date", Date{date}}, {"Message", message}});
  };
  const Array read{jobA("a", ran), jobB("b")};
  const Array edited{jobA("a mine", ran), jobB("b")};
  const Array readHistory{entry(1, "old"), entry(2, "kept")};
  const Array editedHistory{entry(2, "kept")};
  const Array merged{jobA("a mine", ranMeanwhile), jobB("b theirs")};
  const Array mergedHistory{entry(2, "kept"), entry(3, "recorded meanwhile")};
  enum class FrontEnd { SaysWhatItRead, AnswersNone, Old };
  struct Row {
    const char* what;
    FrontEnd frontEnd;
    Array jobs, history;
  } rows[] = {
      {"says what it read", FrontEnd::SaysWhatItRead, merged, mergedHistory},
      {"answers none for what it read", FrontEnd::AnswersNone, edited, editedHistory},
      {"predates the message", FrontEnd::Old, edited, editedHistory},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Preferences prefs(Preferences::domainFilePath());
    prefs.setValue(kScheduledJobsKey, Value(Array{jobA("a", ranMeanwhile), jobB("b theirs")}));
    prefs.setValue(kJobHistoryKey,
                   Value(Array{entry(1, "old"), entry(2, "kept"), entry(3, "recorded meanwhile")}));
    ASSERT_TRUE(prefs.synchronize());
    std::map<std::string, Value> answers = {{"jobDictArray", Value(edited)},
                                            {"jobHistoryDictArray", Value(editedHistory)}};
    ScriptedPane pane;
    std::unique_ptr<PaneThread> serving;
    std::unique_ptr<OldFrontEnd> old;
    if (row.frontEnd == FrontEnd::Old) {
      old = std::make_unique<OldFrontEnd>("Tolvern-merge", answers);
      ASSERT_TRUE(old->serving());
    } else {
      for (auto& [member, value] : answers) pane.answers[member] = value;
      if (row.frontEnd == FrontEnd::SaysWhatItRead) {
        pane.answers["jobDictArrayAsRead"] = Value(read);
        pane.answers["jobHistoryDictArrayAsRead"] = Value(readHistory);
      }
      serving = std::make_unique<PaneThread>(pane, "Tolvern-merge");
      ASSERT_TRUE(serving->serving()) << serving->error();
    }
    RunResult r = tool({"-N", "Tolvern-merge", "-w"}, authorization());
    ASSERT_EQ(r.exitStatus(), 0) << r.err;
    EXPECT_EQ(xml(stored(kScheduledJobsKey)), xml(Value(row.jobs)));
    EXPECT_EQ(xml(stored(kJobHistoryKey)), xml(Value(row.history)));
  }
}

// The front-end's change of a key that another writer changed too wins (it
// came later), and the tool says so in one line.
TEST_F(PaneLinkTest, AKeyChangedByTwoTakesTheLaterChangeAndIsLogged) {
  auto job = [](const char* name) {
    return storedForm({{"id", "A"}, {"name", name}, {"pathToScript", "/bin/true"}});
  };
  Preferences prefs(Preferences::domainFilePath());
  prefs.setValue(kScheduledJobsKey, Value(Array{job("theirs")}));
  ASSERT_TRUE(prefs.synchronize());
  ScriptedPane pane;
  pane.answers["jobDictArray"] = Value(Array{job("mine")});
  pane.answers["jobDictArrayAsRead"] = Value(Array{job("read")});
  PaneThread serving(pane, "Tolvern-both");
  ASSERT_TRUE(serving.serving()) << serving.error();
  RunResult r = tool({"-N", "Tolvern-both", "-w"}, authorization());
  ASSERT_EQ(r.exitStatus(), 0) << r.err;
  EXPECT_EQ(xml(stored(kScheduledJobsKey)), xml(Value(Array{job("mine")})));
  EXPECT_NE(r.err.find("replaced changes stored meanwhile by another writer: name of job A"),
            std::string::npos)
      << r.err;
}

// A front-end that answers slowly fails -w once the whole exchange has
// taken its time, however quickly each answer comes; nothing is stored.
TEST_F(PaneLinkTest, ASlowFrontEndFailsTheWholeExchangeInBoundedTime) {
  class SlowPane : public ScriptedPane {
   public:
    std::optional<Value> historyExpireEnabled() override { return slowly(); }
    std::optional<Value> historyExpireTime() override { return slowly(); }
    std::optional<Value> jobListVersion() override { return slowly(); }

   private:
    std::optional<Value> slowly() {
      usleep(400 * 1000);
      return Value(1);
    }
  } pane;
  pane.answers["jobDictArray"] = Value(Array{});
  PaneThread serving(pane, "Tolvern-slow");
  ASSERT_TRUE(serving.serving()) << serving.error();
  processContext().connectionName = "Tolvern-slow";
  processContext().realUserIdAtStart = 0;
  setPaneExchangeSecondsForTesting(1);
  const std::string before = storeBytes();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(saveConfigFromPane());
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  setPaneExchangeSecondsForTesting(0);
  processContext().connectionName.reset();
  EXPECT_LT(took, 3.0) << "three answers of 0.4 s each against a second in all";
  EXPECT_EQ(storeBytes(), before);
}

// After -w stored the configuration the daemon is asked to take it in
// place, whether or not it runs (the request finds out), and the service
// is never switched.
class FakeDaemonService : public DaemonService {
 public:
  DaemonRequestResult answer = DaemonRequestResult::NotRunning;
  std::vector<bool> switched;
  int reloads = 0;
  std::string launchdPlistPath() override { return "/nowhere"; }
  bool daemonIsRunning() override { return answer != DaemonRequestResult::NotRunning; }
  int32_t pidFilePID() override { return -1; }
  bool setTolvernState(bool on) override {
    switched.push_back(on);
    return true;
  }
  DaemonRequestResult reloadJobList(std::string* error) override {
    ++reloads;
    if (answer == DaemonRequestResult::Failed) *error = "no answer";
    return answer;
  }
};

TEST_F(PaneLinkTest, AStoredConfigurationIsHandedToTheDaemonWithoutSwitchingTheService) {
  ScriptedPane pane;
  pane.answers["jobDictArray"] = Value(Array{});
  PaneThread serving(pane, "Tolvern-reload");
  ASSERT_TRUE(serving.serving()) << serving.error();
  processContext().connectionName = "Tolvern-reload";
  processContext().realUserIdAtStart = 0;
  FakeDaemonService service;
  setDaemonServiceForTesting(&service);
  for (DaemonRequestResult answer : {DaemonRequestResult::NotRunning, DaemonRequestResult::Done,
                                     DaemonRequestResult::Failed}) {
    service.answer = answer;
    service.reloads = 0;
    EXPECT_TRUE(saveConfigFromPane()) << "stored whatever the daemon answers";
    EXPECT_EQ(service.reloads, 1);
    EXPECT_TRUE(service.switched.empty());
  }
  setDaemonServiceForTesting(nullptr);
  processContext().connectionName.reset();
}

}  // namespace
}  // namespace tolvern
