// The set-user-ID helper "authorize" run by an ordinary user in the sandbox,
// with polkitd on a private bus deciding: what it leaves in the root-only
// store, and what it does when the process that asked is gone by the time
// polkit answers.
#include "platform/authorize_helper.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/token_store.h"
#include "testsupport/polkit_fixture.h"
#include "testsupport/run_process.h"
#include "testsupport/immutable_directory.h"
#include "testsupport/temp_root.h"

namespace tolvern {
namespace {

using testing::PolkitFixture;
using testing::RunOptions;
using testing::RunResult;

constexpr const char kStore[] = "/run/tolvern/auth";

// Grants the test user, after a pause that leaves the requester time to go.
std::string slowGrantTo(const std::string& user) {
  return std::string("polkit.addRule(function(action, subject) {\n"
                     "  if (action.id != \"") + kPolkitAdminAction +
         "\") return polkit.Result.NOT_HANDLED;\n"
         "  if (subject.user != \"" + user + "\") return polkit.Result.NO;\n"
         "  polkit.spawn([\"/bin/sleep\", \"2\"]);\n"
         "  return polkit.Result.YES;\n"
         "});\n";
}

class AuthorizeHelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PolkitFixture::available()) GTEST_SKIP() << "needs root, unshare and polkitd";
    user_ = testing::testUser();
    if (!user_) GTEST_SKIP() << "test account missing (scripts/setup.sh)";
    std::string packaging = std::string(TOLVERN_SOURCE_DIR) + "/packaging/";
    polkit_ = std::make_unique<PolkitFixture>(
        root_, packaging + "com.orvane.tolvern.policy", slowGrantTo(user_->name),
        std::vector<std::string>{packaging + "com.orvane.Tolvern.conf"});
    if (!polkit_->running()) GTEST_SKIP() << "polkitd did not start on the private bus";
    polkit_->installProgram(testing::builtProgram("authorize"), kAuthorizeHelperPath, 04755);
  }

  RunResult asUser(const std::string& script) {
    RunOptions options;
    options.argv = {"/bin/sh", "-c", script};
    options.uid = user_->uid;
    options.gid = user_->gid;
    return polkit_->runInside(options);
  }

  int recordCount() const {
    DIR* dir = opendir(root_.at(kStore).c_str());
    if (!dir) return 0;
    int count = 0;
    while (struct dirent* e = readdir(dir)) count += e->d_name[0] != '.';
    closedir(dir);
    return count;
  }

  testing::TempRoot root_;
  std::optional<testing::TestUser> user_;
  std::unique_ptr<PolkitFixture> polkit_;
};

// The helper keeps its caller's group; the store's folders and records must
// not get it.
TEST_F(AuthorizeHelperTest, StoreItMakesBelongsToRootsUserAndGroup) {
  RunResult r = asUser(std::string(kAuthorizeHelperPath) + " grant");
  ASSERT_EQ(r.exitStatus(), 0) << r.err;
  ASSERT_EQ(r.out.size(), kAuthTokenLength);
  AuthToken token = AuthToken::fromBytes(reinterpret_cast<const unsigned char*>(r.out.data()));
  struct Case {
    std::string fixed;
    mode_t mode;
  } cases[] = {{"/run/tolvern", 0755},
               {kStore, 0700},
               {std::string(kStore) + "/" + token.recordName(), 0600}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixed);
    struct stat st;
    ASSERT_EQ(lstat(root_.at(c.fixed).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
  }
}

// A grant that cannot be recorded (the store's folder cannot be written,
// as on a full disk) ends with a status of its own, so the caller can say so.
TEST_F(AuthorizeHelperTest, AGrantTheStoreCannotRecordEndsWithItsOwnStatus) {
  ASSERT_EQ(asUser(std::string(kAuthorizeHelperPath) + " grant").exitStatus(), 0);
  testing::ImmutableDirectory frozen(root_.at(kStore));
  if (!frozen.set()) GTEST_SKIP() << "the file system cannot make a directory immutable";
  RunResult r = asUser(std::string(kAuthorizeHelperPath) + " grant");
  EXPECT_EQ(r.exitStatus(), kHelperNotRecorded) << r.err;
  EXPECT_EQ(r.out, "");
}

// polkit judged the requester by its process id and start time; when that
// process is gone by the time polkit answers (its id free for another), no
// authorization may be recorded for it.
TEST_F(AuthorizeHelperTest, RequesterGoneBeforeTheAnswerGetsNothing) {
  std::string helper = kAuthorizeHelperPath;
  RunResult waited = asUser(helper + " grant > /tmp/kept");
  ASSERT_EQ(waited.exitStatus(), 0) << "the rule grants a requester that waits: " << waited.err;
  ASSERT_EQ(root_.readFile("/tmp/kept").size(), kAuthTokenLength);
  ASSERT_EQ(recordCount(), 1);

  // The shell starts the helper and ends half a second later; polkit
  // answers after two. The run returns once the helper, which keeps the
  // shell's standard error, has ended too.
  RunResult left = asUser(helper + " grant > /tmp/left & sleep 0.5");
  EXPECT_EQ(root_.readFile("/tmp/left"), "") << left.err;
  EXPECT_EQ(recordCount(), 1);
}

}  // namespace
}  // namespace tolvern
