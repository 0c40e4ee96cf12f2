// The pane link server on a private bus (and the change observer), called the way TolvernTool calls
// it: every message's answer as XML text or the empty text, the job list of
// -r delivered, bad input and strangers refused, the name held once.
#include "frontend/pane_server.h"

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include "admin/pane_contract.h"
#include "admin/pane_name.h"
#include "frontend/change_observer.h"
#include "frontend/pane_configuration.h"
#include "frontend/pane_test_fixture.h"
#include "platform/distributed_notification_center.h"
#include "platform/plist_xml.h"
#include "testsupport/private_bus.h"
#include "testsupport/run_process.h"
#include "testsupport/temp_root.h"

namespace tolvern::frontend {
namespace {

using frontend::testing::PaneThread;
using frontend::testing::ScriptedPane;

// Each test talks to the server through a raw sd-bus client on the test's own thread, while
// PaneThread runs the server's loop on another, so a blocking call here cannot starve the answer.
// Members are destroyed in reverse order: the bus goes before the directory whose path it was
// given.
class PaneServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here leaves client_ null, and gtest still runs TearDown(), which is why that checks
    // the pointer.
    if (!bus_.running()) GTEST_SKIP() << "no dbus-daemon";
    ASSERT_GE(sd_bus_new(&client_), 0);
    ASSERT_GE(sd_bus_set_address(client_, bus_.address().c_str()), 0);
    // Has to be set before sd_bus_start(), which then says Hello to the daemon and gets a unique
    // name. Without it the connection would count as a direct peer and calls to a bus name would
    // not be routed.
    ASSERT_GE(sd_bus_set_bus_client(client_, 1), 0);
    ASSERT_GE(sd_bus_start(client_), 0);
  }
  void TearDown() override {
    if (client_) sd_bus_flush_close_unref(client_);
  }

  // Calls `member` on the server for `link`; the answer text, or none with
  // *error when the call failed.
  std::optional<std::string> call(const std::string& link, const char* member,
                                  const char* argument = nullptr, std::string* error = nullptr) {
    // Stays unset when the call fails without an error reply or name; the text of the negative
    // return code is reported then.
    sd_bus_error busError = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    std::string name = paneBusName(link);
    int r = argument ? sd_bus_call_method(client_, name.c_str(), pane::kPaneObjectPath,
                                          pane::kPaneInterface, member, &busError, &reply, "s",
                                          argument)
                     : sd_bus_call_method(client_, name.c_str(), pane::kPaneObjectPath,
                                          pane::kPaneInterface, member, &busError, &reply, "");
    std::optional<std::string> text;
    if (r < 0) {
      if (error) *error = busError.name ? busError.name : strerror(-r);
    } else {
      // `s` points into the reply, so it is copied to `text` before the message is released below.
      // A call with an argument expects no text back: success gives "" and only a failed call
      // gives none.
      const char* s = "";
      if (!argument) sd_bus_message_read(reply, "s", &s);
      text = s;
    }
    sd_bus_error_free(&busError);
    sd_bus_message_unref(reply);
    return text;
  }

  ::tolvern::testing::TempRoot root_;
  ::tolvern::testing::PrivateBus bus_{root_.path()};
  sd_bus* client_ = nullptr;
};

TEST_F(PaneServerTest, AnswersEachMessageFromItsConfiguration) {
  Configuration configuration;
  configuration.jobs = Array{Dictionary{{"name", "A"}}};
  configuration.historyExpireTime = 30;
  ConfigurationPane pane(configuration);
  // Declared after the pane and the configuration, so its destructor joins the serving thread
  // before either of them goes away.
  PaneThread serving(pane, "Tolvern-test", bus_.address());
  ASSERT_TRUE(serving.serving()) << serving.error();

  EXPECT_EQ(call("Tolvern-test", pane::kJobDictArray),
            writeXmlPropertyList(Value(*configuration.jobs)));
  EXPECT_EQ(call("Tolvern-test", pane::kHistoryExpireTime), writeXmlPropertyList(Value(30)));
  // A value that is not set is still answered, with the empty text; call() would give none if the
  // call had failed.
  for (const char* none : {pane::kJobHistoryDictArray, pane::kHistoryExpireEnabled,
                           pane::kJobListVersion}) {
    EXPECT_EQ(call("Tolvern-test", none), "") << none;
  }

  Array sent{Dictionary{{"name", "B"}}, Dictionary{{"name", "C"}}};
  EXPECT_EQ(call("Tolvern-test", pane::kReadJobsFromDictArray,
                 writeXmlPropertyList(Value(sent)).c_str()),
            "");
  // The call has returned by now, so the server's thread is done with the list and the
  // configuration can be read from here.
  EXPECT_EQ(pane.jobListsReceived(), 1);
  EXPECT_EQ(configuration.jobs, sent);
  // What -r delivered stays known as read, whatever is edited since.
  configuration.jobs->pop_back();
  // `jobs` holds only B after the pop_back(), while the list as read still has both B and C.
  EXPECT_EQ(configuration.jobsAsRead, sent);
  EXPECT_EQ(call("Tolvern-test", pane::kJobDictArrayAsRead), writeXmlPropertyList(Value(sent)));
  EXPECT_EQ(call("Tolvern-test", pane::kJobHistoryDictArrayAsRead), "");
}

TEST_F(PaneServerTest, RefusesAJobListThatIsNotAPropertyListAndKeepsItsOwn) {
  Configuration configuration;
  configuration.jobs = Array{};
  ConfigurationPane pane(configuration);
  // A bus name can hold neither spaces nor a percent sign, so this link name works only if
  // paneBusName() maps them, the same way for the server and the caller.
  PaneThread serving(pane, "odd name %d", bus_.address());
  ASSERT_TRUE(serving.serving()) << serving.error();
  std::string error;
  // The elements are never closed, so the text does not parse. The count of 0 below shows that the
  // list was refused before the pane took it.
  EXPECT_FALSE(call("odd name %d", pane::kReadJobsFromDictArray, "<plist><array>", &error));
  EXPECT_EQ(error, SD_BUS_ERROR_INVALID_ARGS);
  EXPECT_EQ(pane.jobListsReceived(), 0);
  EXPECT_EQ(configuration.jobs, Array{});
}

TEST_F(PaneServerTest, TheNameIsServedOnce) {
  Configuration configuration;
  ConfigurationPane pane(configuration);
  PaneThread first(pane, "Tolvern-twice", bus_.address());
  ASSERT_TRUE(first.serving()) << first.error();
  std::string error;
  // Started straight from the test's thread without a loop: the name is already owned, so no
  // server comes back that would need one.
  EXPECT_FALSE(PaneServer::start(pane, "Tolvern-twice", &error, bus_.address()));
  EXPECT_NE(error.find("already serves"), std::string::npos) << error;
}

// Names of the tool's default form can be owned by anyone beforehand; a
// fresh name has a random part, and one found taken is tried again.
TEST_F(PaneServerTest, AFreshNameIsUnguessableAndATakenOneIsTriedAgain) {
  std::string first = PaneServer::freshLinkName(), second = PaneServer::freshLinkName();
  // Both names share this prefix within one process and differ in the 32 characters after it. With
  // process id 4321 the prefix "Tolvern4321-" has 12 characters and the whole name 44.
  std::string own = "Tolvern" + std::to_string(getpid()) + "-";
  EXPECT_EQ(first.compare(0, own.size(), own), 0) << first;
  EXPECT_EQ(first.size(), own.size() + 32) << first;
  EXPECT_NE(first, second);

  Configuration configuration;
  ConfigurationPane pane(configuration);
  PaneThread squatter(pane, "Tolvern-taken", bus_.address());
  ASSERT_TRUE(squatter.serving()) << squatter.error();
  // The first two tries meet the squatter and the third succeeds. at() throws if a fourth name is
  // asked for.
  std::vector<std::string> names{"Tolvern-taken", "Tolvern-taken", "Tolvern-free"};
  size_t next = 0;
  std::string error;
  std::unique_ptr<PaneServer> server = PaneServer::startUnderFreshName(
      pane, &error, bus_.address(), [&] { return names.at(next++); });
  ASSERT_TRUE(server) << error;
  EXPECT_EQ(server->linkName(), "Tolvern-free");

  // Eight taken names bound the retries: a ninth request would throw from at() instead of
  // returning no server with the last error.
  names.assign(8, "Tolvern-taken");
  next = 0;
  EXPECT_FALSE(PaneServer::startUnderFreshName(pane, &error, bus_.address(),
                                               [&] { return names.at(next++); }));
  EXPECT_NE(error.find("already serves"), std::string::npos) << error;
}

TEST_F(PaneServerTest, ClosingInsideAHandlerLeavesTheCallerWithoutAnAnswer) {
  ScriptedPane pane;
  pane.answers["jobDictArray"] = Value(Array{});
  pane.vanishAt = "historyExpireTime";
  // Runs on the serving thread before PaneThread's constructor returns, so the pane has its server
  // pointer before the first call can arrive.
  PaneThread serving(pane, "Tolvern-vanish", bus_.address(),
                     [&](PaneServer* server) { pane.server = server; });
  ASSERT_TRUE(serving.serving()) << serving.error();
  EXPECT_EQ(call("Tolvern-vanish", pane::kHistoryExpireEnabled), "");
  EXPECT_FALSE(call("Tolvern-vanish", pane::kHistoryExpireTime));
  EXPECT_FALSE(call("Tolvern-vanish", pane::kJobDictArray));  // the name is gone
  // The message that closed the connection is listed, as the pane records a message before acting
  // on it. The third call never got as far as the pane, although an answer was set for it.
  EXPECT_EQ(pane.asked(), (std::vector<std::string>{"historyExpireEnabled", "historyExpireTime"}));
}

// A caller that is neither root nor the server's own user is refused before
// the handler hears of it.
TEST_F(PaneServerTest, StrangersAreRefused) {
  std::optional<::tolvern::testing::TestUser> user = ::tolvern::testing::testUser();
  if (!user || geteuid() != 0) GTEST_SKIP() << "needs root and the test user";
  ScriptedPane pane;
  PaneThread serving(pane, "Tolvern-stranger", bus_.address());
  ASSERT_TRUE(serving.serving()) << serving.error();
  ::tolvern::testing::RunOptions busctl;
  // The call comes from a separate process because the caller's user is what counts: the fixture's
  // own connection has the server's user and would be let in.
  busctl.argv = {"/usr/bin/busctl", "--address=" + bus_.address(), "call",
                 paneBusName("Tolvern-stranger"), pane::kPaneObjectPath, pane::kPaneInterface,
                 pane::kJobDictArray};
  busctl.uid = user->uid;
  busctl.gid = user->gid;
  ::tolvern::testing::RunResult r = ::tolvern::testing::runProcess(busctl);
  EXPECT_NE(r.exitStatus(), 0);
  EXPECT_NE(r.err.find("Access denied"), std::string::npos) << r.err;
  EXPECT_TRUE(pane.asked().empty());
}

}  // namespace
}  // namespace tolvern::frontend

namespace tolvern::frontend {
namespace {

// The three announcements of changed state reach a change observer; other
// notifications do not.
TEST(ChangeObserverTest, HearsTheAnnouncementsOfChangedState) {
  ::tolvern::testing::TempRoot root;
  ::tolvern::testing::PrivateBus bus(root.path());
  if (!bus.running()) GTEST_SKIP() << "no dbus-daemon";
  RunLoop& loop = currentRunLoop();
  std::vector<std::string> heard;
  // Must be listening before anything is posted, since the bus does not keep signals for later
  // subscribers. Observer and poster share this thread's loop, so nothing is heard until it runs
  // below.
  ChangeObserver observer(loop, [&](const std::string& name) { heard.push_back(name); },
                          bus.address());
  ASSERT_TRUE(observer.observing()) << observer.lastError();
  DistributedNotificationCenter poster(loop, bus.address());
  for (const char* name : {pane::kPrefsUpdated, pane::kStopDaemon, pane::kToolNeedsUIUpdate,
                           pane::kUIUpdateNeeded})
    ASSERT_TRUE(poster.postNotificationName(name));
  // Waits at most 100 times 0.05 seconds, five in all, and leaves once three names came.
  // kStopDaemon is posted second, so if it got through it would be among those three and the
  // comparison would fail.
  for (int i = 0; i < 100 && heard.size() < 3; ++i) loop.runFor(0.05);
  EXPECT_EQ(heard, (std::vector<std::string>{pane::kPrefsUpdated, pane::kToolNeedsUIUpdate,
                                             pane::kUIUpdateNeeded}));
}

}  // namespace
}  // namespace tolvern::frontend
