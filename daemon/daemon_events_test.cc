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

// A member by a supplementary group (as the administrators usually are:
// their own group is primary, sudo supplementary) counts as one; a user
// outside it does not.
TEST(SenderMayControlDaemon, MembershipBySupplementaryGroupCounts) {
  // The set-up puts tolverntest2 in tolverntests besides its own group;
  // elsewhere any such membership of this machine will do.
  std::optional<std::pair<uid_t, std::string>> member;
  if (struct passwd* pw = getpwnam("tolverntest2"); pw && getgrnam("tolverntests"))
    member.emplace(pw->pw_uid, "tolverntests");
  setgrent();
  for (struct group* g; !member && (g = getgrent());) {
    for (char** name = g->gr_mem; *name && !member; ++name) {
      struct passwd* pw = getpwnam(*name);
      if (pw && pw->pw_gid != g->gr_gid) member.emplace(pw->pw_uid, g->gr_name);
    }
  }
  endgrent();
  if (!member) GTEST_SKIP() << "no user here is in a group besides its own";
  const auto& [uid, group] = *member;
  ASSERT_NE(getpwuid(uid)->pw_gid, getgrnam(group.c_str())->gr_gid);
  EXPECT_TRUE(ComOrvaneTolvernDaemon::senderMayControlDaemon(uid, {"wheel", group})) << group;
  std::optional<testing::TestUser> other = testing::testUser();
  if (other && other->uid != uid) {
    EXPECT_FALSE(ComOrvaneTolvernDaemon::senderMayControlDaemon(other->uid, {group}));
  }
}

}  // namespace
}  // namespace tolvern
