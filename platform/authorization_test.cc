// The authorization API in a root process: what the set-user-ID tool relies
// on when it takes an external form from its caller.
#include "platform/authorization.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include "platform/token_store.h"
#include "testsupport/immutable_directory.h"
#include "testsupport/temp_root.h"

namespace tolvern {
namespace {

AuthorizationExternalForm formOf(const AuthToken& token) {
  AuthorizationExternalForm form;
  memcpy(form.bytes, token.data(), sizeof form.bytes);
  return form;
}

// Each test gets a new fixture and so its own root_. The tests run as root, so tokens are checked
// straight against the store without the helper.
class AuthorizationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (getuid() != 0 || geteuid() != 0) GTEST_SKIP() << "reads the root-only store";
  }
  // A token recorded for `uid`, after `change` is applied to its record.
  AuthToken recorded(uid_t uid, const std::function<void(TokenRecord&)>& change = {}) {
    TokenRecord record = freshRecord(uid, getpid());
    // The change reaches the record before it is stored, so the token itself stays well formed and
    // only its record is off.
    if (change) change(record);
    std::string error;
    AuthToken token = *AuthToken::generate(&error);
    EXPECT_TRUE(TokenStore().store(token, record, &error)) << error;
    return token;
  }
  AuthorizationRef fromForm(const AuthToken& token, OSStatus* status) {
    AuthorizationExternalForm form = formOf(token);
    // Starts non-null so that a null reference after a refusal proves the call cleared it.
    AuthorizationRef ref = reinterpret_cast<AuthorizationRef>(&form);  // must be overwritten
    *status = AuthorizationCreateFromExternalForm(&form, &ref);
    return ref;
  }
  static OSStatus copyAdminRight(AuthorizationRef ref, AuthorizationFlags flags) {
    AuthorizationItem right = {"system.privilege.admin", 0, nullptr, 0};
    AuthorizationRights rights = {1, &right};
    return AuthorizationCopyRights(ref, &rights, nullptr, flags, nullptr);
  }
  testing::TempRoot root_;
};

TEST_F(AuthorizationTest, ExternalFormOfTheCallerIsTakenAndHoldsTheAdminRight) {
  OSStatus status;
  AuthorizationRef ref = fromForm(recorded(0), &status);
  ASSERT_EQ(status, errAuthorizationSuccess);
  ASSERT_NE(ref, nullptr);
  EXPECT_EQ(copyAdminRight(ref, kAuthorizationFlagExtendRights), errAuthorizationSuccess);
  EXPECT_EQ(AuthorizationFree(ref, kAuthorizationFlagDefaults), errAuthorizationSuccess);
}

TEST_F(AuthorizationTest, RefusesExternalFormsThatAreNotValidForTheCaller) {
  struct Case {
    const char* what;
    std::function<AuthToken()> make;
  };
  // Each case spoils one condition: no record was stored, the record is for uid 1234 while the
  // caller is 0, its expiry of 1 ns after boot has long passed, its boot id differs, or its file
  // has another owner.
  const Case cases[] = {
      {"forged", [] { std::string e; return *AuthToken::generate(&e); }},
      {"another user's", [this] { return recorded(1234); }},
      {"expired", [this] { return recorded(0, [](TokenRecord& r) { r.expiresBoottimeNs = 1; }); }},
      {"another boot",
       [this] { return recorded(0, [](TokenRecord& r) { r.bootId = "earlier-boot"; }); }},
      {"record not root's",
       [this] {
         AuthToken token = recorded(0);
         // Changes the owner after a normal store, so the content of the record is still valid and
         // only its ownership can cause the refusal.
         chown(root_.at("/var/run/tolvern/auth/" + token.recordName()).c_str(), 1234, 0);
         return token;
       }},
  };
  for (const Case& c : cases) {
    OSStatus status;
    AuthorizationRef ref = fromForm(c.make(), &status);
    EXPECT_NE(status, errAuthorizationSuccess) << c.what;
    EXPECT_EQ(ref, nullptr) << c.what;
  }
}

TEST_F(AuthorizationTest, RecordRemovedAfterTheFormWasTakenNoLongerGrants) {
  AuthToken token = recorded(0);
  OSStatus status;
  AuthorizationRef ref = fromForm(token, &status);
  ASSERT_EQ(status, errAuthorizationSuccess);
  std::string error;
  ASSERT_TRUE(TokenStore().revoke(token, 0, &error));
  // The reference still holds its token, so the denial shows that the store is asked again.
  // Extending is left off because root would otherwise mint a new record and succeed.
  EXPECT_EQ(copyAdminRight(ref, kAuthorizationFlagDefaults), errAuthorizationDenied);
  AuthorizationFree(ref, kAuthorizationFlagDefaults);
}

TEST_F(AuthorizationTest, GrantsOnlyAdministratorRights) {
  OSStatus status;
  AuthorizationRef ref = fromForm(recorded(0), &status);
  ASSERT_EQ(status, errAuthorizationSuccess);
  AuthorizationItem items[] = {{"com.orvane.tolvern.toolrun", 0, nullptr, 0},
                               {"system.login.console", 0, nullptr, 0},
                               {"system.privilege.admin", 0, nullptr, 0}};
  AuthorizationRights rights = {3, items};
  AuthorizationRights* granted = nullptr;
  // The second name is unknown, so without partial rights the whole request fails although the
  // first name would pass.
  EXPECT_EQ(AuthorizationCopyRights(ref, &rights, nullptr, kAuthorizationFlagDefaults, &granted),
            errAuthorizationDenied);
  EXPECT_EQ(granted, nullptr);

  ASSERT_EQ(AuthorizationCopyRights(ref, &rights, nullptr, kAuthorizationFlagPartialRights,
                                    &granted),
            errAuthorizationSuccess);
  ASSERT_NE(granted, nullptr);
  ASSERT_EQ(granted->count, 2u);
  EXPECT_STREQ(granted->items[0].name, "com.orvane.tolvern.toolrun");
  EXPECT_STREQ(granted->items[1].name, "system.privilege.admin");
  EXPECT_NE(granted->items[0].name, items[0].name) << "the set owns copies";
  AuthorizationFreeItemSet(granted);
  AuthorizationFree(ref, kAuthorizationFlagDefaults);
}

TEST_F(AuthorizationTest, ArgumentErrors) {
  OSStatus status;
  AuthorizationRef ref = fromForm(recorded(0), &status);
  ASSERT_EQ(status, errAuthorizationSuccess);
  AuthorizationRights noItems = {1, nullptr};
  AuthorizationExternalForm form;
  // Both the reference and the set are wrong here; the reference is checked first and decides the
  // error.
  EXPECT_EQ(AuthorizationCopyRights(nullptr, &noItems, nullptr, 0, nullptr),
            errAuthorizationInvalidRef);
  EXPECT_EQ(AuthorizationCopyRights(ref, &noItems, nullptr, 0, nullptr),
            errAuthorizationInvalidSet);
  EXPECT_EQ(AuthorizationCopyRights(ref, nullptr, nullptr, 0, nullptr),
            errAuthorizationInvalidSet);
  // The set is valid, so bit 20, outside the known mask of 31, is the only error.
  EXPECT_EQ(copyAdminRight(ref, 1u << 20), errAuthorizationInvalidFlags);
  EXPECT_EQ(AuthorizationMakeExternalForm(nullptr, &form), errAuthorizationInvalidRef);
  EXPECT_EQ(AuthorizationMakeExternalForm(ref, nullptr), errAuthorizationInvalidPointer);
  // form is never filled in; the null output pointer is refused before its bytes are read.
  EXPECT_EQ(AuthorizationCreateFromExternalForm(&form, nullptr), errAuthorizationInvalidPointer);
  // This call and the next two fail in the argument checks, so no helper is started.
  EXPECT_EQ(AuthorizationExecuteWithPrivileges(ref, "relative/tool", 0, nullptr, nullptr),
            errAuthorizationToolExecuteFailure);
  EXPECT_EQ(AuthorizationExecuteWithPrivileges(ref, "/bin/true", 1, nullptr, nullptr),
            errAuthorizationInvalidFlags);
  EXPECT_EQ(AuthorizationExecuteWithPrivileges(nullptr, "/bin/true", 0, nullptr, nullptr),
            errAuthorizationInvalidRef);
  EXPECT_EQ(AuthorizationFree(nullptr, 0), errAuthorizationInvalidRef);
  AuthorizationFree(ref, kAuthorizationFlagDefaults);
}

TEST_F(AuthorizationTest, EmptyReferenceCannotBeExternalizedUntilItIsGranted) {
  AuthorizationRef ref = nullptr;
  // Without rights nothing is verified or minted, so the reference starts without a token.
  ASSERT_EQ(AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &ref),
            errAuthorizationSuccess);
  AuthorizationExternalForm form;
  EXPECT_EQ(AuthorizationMakeExternalForm(ref, &form), errAuthorizationExternalizeNotAllowed);
  EXPECT_EQ(copyAdminRight(ref, kAuthorizationFlagDefaults), errAuthorizationDenied)
      << "nothing granted without extending";
  // Root records its own authorization when asked to extend.
  ASSERT_EQ(copyAdminRight(ref, kAuthorizationFlagExtendRights), errAuthorizationSuccess);
  ASSERT_EQ(AuthorizationMakeExternalForm(ref, &form), errAuthorizationSuccess);
  // Verifying the exported bytes for uid 0 shows that extending stored a real record and put its
  // token in the reference.
  EXPECT_EQ(TokenStore().verify(AuthToken::fromBytes(form.bytes), 0), TokenVerdict::kValid);
  AuthorizationFree(ref, kAuthorizationFlagDefaults);
}

// A grant that cannot be recorded (the store's folder cannot be written)
// says so, apart from the other failures.
TEST_F(AuthorizationTest, AGrantTheStoreCannotRecordSaysSo) {
  recorded(0);  // the store's folder exists
  testing::ImmutableDirectory frozen(TokenStore::defaultDirectory());
  if (!frozen.set()) GTEST_SKIP() << "the file system cannot make a directory immutable";
  AuthorizationRef ref = nullptr;
  ASSERT_EQ(AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &ref),
            errAuthorizationSuccess);
  EXPECT_EQ(copyAdminRight(ref, kAuthorizationFlagExtendRights), errAuthorizationNotRecorded);
  AuthorizationFree(ref, kAuthorizationFlagDefaults);
}

TEST_F(AuthorizationTest, FreeDestroysTheRecordOnlyWhenAsked) {
  AuthToken kept = recorded(0), destroyed = recorded(0);
  OSStatus status;
  // Two tokens differ only in the flag passed to free, so the kept one shows that freeing alone
  // leaves the store untouched.
  AuthorizationFree(fromForm(kept, &status), kAuthorizationFlagDefaults);
  AuthorizationFree(fromForm(destroyed, &status), kAuthorizationFlagDestroyRights);
  EXPECT_EQ(TokenStore().verify(kept, 0), TokenVerdict::kValid);
  EXPECT_EQ(TokenStore().verify(destroyed, 0), TokenVerdict::kUnknown);
}

// Puts a pipe holding `bytes` on fd 3 for the duration of one check, keeping
// whatever the test runner had there.
class PrivilegedDescriptor {
 public:
  explicit PrivilegedDescriptor(const std::string& bytes) {
    // Is -1 when nothing was open on fd 3; the destructor then closes 3 instead of restoring it.
    saved_ = fcntl(3, F_DUPFD_CLOEXEC, 10);
    int ends[2];
    EXPECT_EQ(pipe(ends), 0);
    // The few bytes fit in the pipe's buffer, so the write does not wait for a reader.
    EXPECT_EQ(write(ends[1], bytes.data(), bytes.size()), ssize_t(bytes.size()));
    // Closing the writer gives a short payload an end-of-file, where the reader would otherwise
    // wait for more bytes.
    close(ends[1]);
    dup2(ends[0], 3);
    // When fd 3 was free, pipe may return 3 itself; dup2 then does nothing and closing it would
    // lose the pipe.
    if (ends[0] != 3) close(ends[0]);
  }
  ~PrivilegedDescriptor() {
    if (saved_ >= 0) {
      dup2(saved_, 3);
      close(saved_);
    } else {
      close(3);
    }
  }

 private:
  int saved_ = -1;
};

TEST_F(AuthorizationTest, PrivilegedReferenceComesFromAPipeOnFd3AndIsReadOnce) {
  AuthToken token = recorded(0);
  std::string bytes(reinterpret_cast<const char*>(token.data()), token.size());
  {
    PrivilegedDescriptor fd3(bytes);
    AuthorizationRef ref = nullptr;
    // The wrong flag comes first on the same pipe: the next call succeeds only if this one left
    // the token unread.
    EXPECT_EQ(AuthorizationCopyPrivilegedReference(&ref, 1), errAuthorizationInvalidFlags);
    ASSERT_EQ(AuthorizationCopyPrivilegedReference(&ref, 0), errAuthorizationSuccess);
    EXPECT_EQ(copyAdminRight(ref, kAuthorizationFlagExtendRights), errAuthorizationSuccess);
    AuthorizationFree(ref, kAuthorizationFlagDefaults);
    EXPECT_EQ(fcntl(3, F_GETFD), -1) << "fd 3 is closed after use";
  }
  struct Case {
    const char* what;
    std::string bytes;
  };
  // The forged token has the full length but no record, the short one ends a byte before 32, and
  // the empty pipe only reports a hang-up.
  const Case cases[] = {{"forged", std::string(kAuthTokenLength, '\x33')},
                        {"short", bytes.substr(0, 31)},
                        {"empty", ""}};
  for (const Case& c : cases) {
    // Each case needs a new pipe, since the call closes fd 3 even when it fails.
    PrivilegedDescriptor fd3(c.bytes);
    AuthorizationRef ref = nullptr;
    EXPECT_NE(AuthorizationCopyPrivilegedReference(&ref, 0), errAuthorizationSuccess) << c.what;
    EXPECT_EQ(ref, nullptr);
  }
}

}  // namespace
}  // namespace tolvern
