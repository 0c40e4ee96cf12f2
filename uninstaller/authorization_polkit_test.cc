// End-to-end authorization: polkitd on a private bus decides, the
// set-user-ID helper records, and processes of the test users hand the
// external form on, run with it, and run programs as root with it.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/token_store.h"
#include "testsupport/polkit_fixture.h"
#include "testsupport/run_process.h"
#include "testsupport/temp_root.h"

namespace tolvern {
namespace {

using testing::PolkitFixture;
using testing::RunOptions;
using testing::RunResult;
using testing::TestUser;

// The tests ask for this right, while the probe's verify mode asks the form it was handed for
// "system.privilege.admin".
constexpr const char kRight[] = "com.orvane.tolvern.toolrun";
constexpr const char kProbe[] = "/usr/libexec/tolvern/probe";
constexpr const char kHelper[] = "/usr/libexec/tolvern/authorize";

// Writes two lower-case digits for each byte, high half first, so the byte 0x5a becomes "5a". The
// loop variable is unsigned so that bytes from 0x80 up cannot give a negative index.
std::string hex(const std::string& bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned char c : bytes) text += std::string{kHex[c >> 4], kHex[c & 15]};
  return text;
}

class AuthorizationPolkitTest : public ::testing::Test {
 protected:
  // The order matters: the accounts are checked before user_->name is read, and polkitd must be
  // running before programs are installed. A skip here also skips the test body, but TearDown
  // still runs, with forms_ empty.
  void SetUp() override {
    if (!PolkitFixture::available()) GTEST_SKIP() << "needs root, unshare and polkitd";
    user_ = testing::testUser();
    other_ = testing::secondTestUser();
    if (!user_ || !other_) GTEST_SKIP() << "test accounts missing (scripts/setup.sh)";
    std::string packaging = std::string(TOLVERN_SOURCE_DIR) + "/packaging/";
    // The rule grants the action to user_ alone, which makes other_ the refused user in the tests
    // below.
    polkit_ = std::make_unique<PolkitFixture>(
        root_, packaging + "com.orvane.tolvern.policy",
        PolkitFixture::grantOnlyTo("com.orvane.tolvern.admin", user_->name),
        std::vector<std::string>{packaging + "com.orvane.Tolvern.conf"});
    if (!polkit_->running()) GTEST_SKIP() << "polkitd did not start on the private bus";
    // Mode 04755 carries the set-user-ID bit, so the helper gains its owner's rights whoever
    // starts it. The probe gets plain 0755 and keeps its caller's identity.
    polkit_->installProgram(testing::builtProgram("authorize"), kHelper, 04755);
    polkit_->installProgram(testing::builtProgram("authorizer_probe"), kProbe, 0755);
  }

  // Runs argv inside the fixture under the user's uid and gid. What it wrote to standard error is
  // added to logs_, which TearDown searches, so a program started without this method would escape
  // that search.
  RunResult as(const TestUser& user, std::vector<std::string> argv, std::string input = "") {
    RunOptions options;
    options.argv = std::move(argv);
    options.uid = user.uid;
    options.gid = user.gid;
    options.stdinData = std::move(input);
    RunResult result = polkit_->runInside(options);
    logs_ += result.err;
    return result;
  }
  RunResult probe(const TestUser& user, std::vector<std::string> args, std::string input = "") {
    args.insert(args.begin(), kProbe);
    return as(user, std::move(args), std::move(input));
  }
  // The size check is an EXPECT because a fatal assertion cannot be used in a function that
  // returns a value. After a failure the caller still gets whatever was printed.
  std::string grantedForm() {
    RunResult r = probe(*user_, {"print-form", kRight});
    EXPECT_EQ(r.exitStatus(), 0) << r.err;
    EXPECT_EQ(r.out.size(), kAuthTokenLength);
    return r.out;
  }
  // Skipping names that start with a dot leaves out "." and "..". A folder that does not exist
  // counts as 0, the same as an empty one.
  int recordCount() const {
    DIR* dir = opendir(root_.at("/run/tolvern/auth").c_str());
    if (!dir) return 0;
    int count = 0;
    while (struct dirent* e = readdir(dir)) count += e->d_name[0] != '.';
    closedir(dir);
    return count;
  }
  void TearDown() override {
    // Whatever happened, no token may have reached a log line.
    for (const std::string& form : forms_) {
      // An empty form is found at position 0 of any text, so a test that registered a form it
      // never received fails here too.
      EXPECT_EQ(logs_.find(form), std::string::npos);
      EXPECT_EQ(logs_.find(hex(form)), std::string::npos);
    }
  }

  // Declared before polkit_, so it is destroyed after the fixture that was built on it.
  testing::TempRoot root_;
  std::optional<TestUser> user_, other_;
  std::unique_ptr<PolkitFixture> polkit_;
  std::string logs_;
  // Only forms a test adds here are looked for in logs_.
  std::vector<std::string> forms_;
};

// The probe that printed the form has ended by the time it is verified. Its authorizer released
// the handle without destroying the rights, which is why the form still works.
TEST_F(AuthorizationPolkitTest, GrantedFormWorksForItsUserOnlyAndIsRecordedByHash) {
  std::string form = grantedForm();
  forms_.push_back(form);
  ASSERT_EQ(form.size(), kAuthTokenLength);

  EXPECT_EQ(probe(*user_, {"verify"}, form).exitStatus(), 0);
  EXPECT_EQ(probe(*other_, {"verify"}, form).exitStatus(), 2) << "another user's form";

  AuthToken token = AuthToken::fromBytes(reinterpret_cast<const unsigned char*>(form.data()));
  TokenRecord record;
  // Asks the store directly from the test process, so the record is checked without going through
  // the probe.
  EXPECT_EQ(TokenStore().verify(token, user_->uid, &record), TokenVerdict::kValid);
  EXPECT_EQ(record.uid, user_->uid);
  EXPECT_TRUE(root_.exists("/run/tolvern/auth/" + token.recordName()));
  struct stat st;
  ASSERT_EQ(stat(root_.at("/run/tolvern/auth").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The outer probe pipes the form to a second probe in verify mode and exits with that one's
// status, so 0 means the second probe accepted the form.
TEST_F(AuthorizationPolkitTest, FormHandedOnStandardInputLetsTheCommandRun) {
  EXPECT_EQ(probe(*user_, {"hand-form", kRight, kProbe, "verify"}).exitStatus(), 0);
}

TEST_F(AuthorizationPolkitTest, DeniedAnswerGivesNoHandleAndNoRecord) {
  RunResult r = probe(*other_, {"preauthorize", kRight});
  // Status 1 covers the handle as well: the probe exits 9 when authorized() disagrees with the
  // answer of preauthorize().
  EXPECT_EQ(r.exitStatus(), 1) << r.err;
  EXPECT_EQ(recordCount(), 0);
}

TEST_F(AuthorizationPolkitTest, RevokedForgedAndShortFormsAreRefused) {
  RunResult revoked = probe(*user_, {"print-form-revoked", kRight});
  ASSERT_EQ(revoked.exitStatus(), 0) << revoked.err;
  forms_.push_back(revoked.out);
  struct Case {
    const char* what;
    std::string form;
  };
  // The revoked form once had a record and the forged one is only the right length. The short one,
  // 20 of 32 bytes, is turned away by the probe's size check before any lookup.
  const Case cases[] = {
      {"revoked", revoked.out},
      {"forged", std::string(kAuthTokenLength, '\x5a')},
      {"short", grantedForm().substr(0, 20)},
  };
  for (const Case& c : cases) EXPECT_EQ(probe(*user_, {"verify"}, c.form).exitStatus(), 2) << c.what;
  // Shows that the record itself is gone, not just that the probe said no.
  AuthToken token = AuthToken::fromBytes(reinterpret_cast<const unsigned char*>(revoked.out.data()));
  EXPECT_EQ(TokenStore().verify(token, user_->uid), TokenVerdict::kUnknown);
}

TEST_F(AuthorizationPolkitTest, ExecuteWithPrivilegesRunsTheProgramAsRootFedFromThePipe) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // The child compares its input with "hello" and exits 20 on a match, 5 otherwise. It checks the
  // privileged reference and its root identity first, so a 5 also shows that those two passed.
  const Case cases[] = {
      {"hello", "20\n"},  // the program's own status comes back
      {"other", "5\n"},   // it saw exactly what the caller wrote
  };
  for (const Case& c : cases) {
    RunResult r = probe(*user_, {"execute", kRight, kProbe, "privileged-child", "20", "hello"},
                        c.input);
    // The outer probe exits 0 whatever the child returned; the child's status is in the printed
    // line.
    EXPECT_EQ(r.exitStatus(), 0) << r.err;
    EXPECT_EQ(r.out, c.expected) << r.err;
  }
}

// The input is 4 << 20 = 4194304 bytes, far more than the shell takes before it exits with 7.
// Sending then fails in the probe, which has SIGPIPE at its default action, and it must still
// reach the wait and print 7.
TEST_F(AuthorizationPolkitTest, CallerSurvivesAProgramThatEndsWithoutReadingItsInput) {
  RunResult r = probe(*user_, {"execute", kRight, "/bin/sh", "-c", "exit 7"},
                      std::string(4 << 20, 'x'));
  EXPECT_EQ(r.exitStatus(), 0) << r.err;
  EXPECT_EQ(r.out, "7\n");
}

TEST_F(AuthorizationPolkitTest, HelperRunsNothingForAForgedOrAnotherUsersToken) {
  std::string form = grantedForm();
  forms_.push_back(form);
  // The token goes on fd 3, the status pipe on fd 4, as the library does.
  std::vector<std::string> execute = {"/bin/sh", "-c",
                                      std::string("exec ") + kHelper +
                                          " execute /usr/bin/touch /run/ran 3<&0 4>/dev/null"};
  struct Case {
    const char* what;
    const TestUser& user;
    std::string token;
  };
  // Each case has one thing wrong: a made-up token from the right user, then a live token from the
  // wrong user.
  const Case cases[] = {
      {"forged", *user_, std::string(kAuthTokenLength, '\x01')},
      {"another user's", *other_, form},
  };
  for (const Case& c : cases) {
    RunResult r = as(c.user, execute, c.token);
    EXPECT_EQ(r.exitStatus(), 1) << c.what << ": " << r.err;
    EXPECT_FALSE(root_.exists("/run/ran")) << c.what;
  }
  // Must come last, since it creates /run/ran. It also proves that the command can create the
  // file, which gives the absences above their meaning.
  RunResult own = as(*user_, execute, form);
  EXPECT_EQ(own.exitStatus(), 0) << own.err;
  EXPECT_TRUE(root_.exists("/run/ran"));
}

TEST_F(AuthorizationPolkitTest, RootCallerMayRunWithAUsersLiveTokenButNotAStaleOne) {
  // A set-user-ID tool that has become root passes its caller's token on.
  std::string form = grantedForm();
  forms_.push_back(form);
  const TestUser root = {0, 0, "root"};
  std::vector<std::string> execute = {"/bin/sh", "-c",
                                      std::string("exec ") + kHelper +
                                          " execute /usr/bin/touch /run/ran 3<&0 4>/dev/null"};
  // The refusal is tried first because the successful run leaves /run/ran behind.
  EXPECT_EQ(as(root, execute, std::string(kAuthTokenLength, '\x02')).exitStatus(), 1);
  EXPECT_FALSE(root_.exists("/run/ran"));
  EXPECT_EQ(as(root, execute, form).exitStatus(), 0);
  EXPECT_TRUE(root_.exists("/run/ran"));
}

TEST_F(AuthorizationPolkitTest, HelperWithoutArgumentsOrWithUnknownOnesDoesNothing) {
  // The probe itself exits 127 if the exec fails, so 64 here is the helper's own answer to an
  // empty argument list.
  EXPECT_EQ(probe(*user_, {"exec-without-arguments", kHelper}).exitStatus(), 64);
  EXPECT_EQ(as(*user_, {kHelper, "grant", "--everyone"}).exitStatus(), 64);
  EXPECT_EQ(recordCount(), 0);
}

TEST_F(AuthorizationPolkitTest, ToolRefusesAnotherUsersFormWithStatus2) {
  std::string tool = testing::builtProgram("TolvernTool");
  if (access(tool.c_str(), X_OK) != 0) GTEST_SKIP() << "TolvernTool not built";
  polkit_->installProgram(tool, "/usr/libexec/tolvern/TolvernTool", 04755);
  std::string form = grantedForm();
  forms_.push_back(form);
  // Standard input carries the form's bytes first and the job name directly after them.
  RunResult other = as(*other_, {"/usr/libexec/tolvern/TolvernTool", "-x"}, form + "no-such-job");
  EXPECT_EQ(other.exitStatus(), 2) << other.err;
  RunResult own = as(*user_, {"/usr/libexec/tolvern/TolvernTool", "-x"}, form + "no-such-job");
  // The job does not exist, so success is not expected; the test only requires a status other than
  // the one for a refused form.
  EXPECT_NE(own.exitStatus(), 2) << own.err;
}

}  // namespace
}  // namespace tolvern
