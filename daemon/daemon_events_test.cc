#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>

#include "daemon/tolvern_daemon.h"
#include "testsupport/run_process.h"

namespace tolvern {
namespace {

TEST(SenderMayControlDaemon, RootAndAdministratorsOnly) {
  EXPECT_TRUE(ComOrvaneTolvernDaemon::senderMayControlDaemon(0u));
  EXPECT_FALSE(ComOrvaneTolvernDaemon::senderMayControlDaemon(std::nullopt))
      << "a sender the bus could not name";
  EXPECT_FALSE(ComOrvaneTolvernDaemon::senderMayControlDaemon(3999999u)) << "no such user";
  std::optional<testing::TestUser> user = testing::testUser();
  if (!user) GTEST_SKIP() << "no test user";
  EXPECT_FALSE(ComOrvaneTolvernDaemon::senderMayControlDaemon(user->uid));
  // Membership is what counts: with the test user's own group standing for
  // the administrators, the test user may.
  struct group* own = getgrgid(user->gid);
  ASSERT_TRUE(own);
  EXPECT_TRUE(ComOrvaneTolvernDaemon::senderMayControlDaemon(user->uid, {"wheel", own->gr_name}));
  EXPECT_FALSE(ComOrvaneTolvernDaemon::senderMayControlDaemon(user->uid, {"wheel"}));
  // Whoever is in one of the administrators' groups on this machine may.
  for (const char* name : {"sudo", "wheel", "admin"}) {
    struct group* g = getgrnam(name);
    if (!g) continue;
    for (char** member = g->gr_mem; *member; ++member) {
      struct passwd* pw = getpwnam(*member);
      if (!pw) continue;
      EXPECT_TRUE(ComOrvaneTolvernDaemon::senderMayControlDaemon(pw->pw_uid)) << *member;
    }
  }
}

}  // namespace
}  // namespace tolvern
