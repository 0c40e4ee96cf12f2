// ComOrvaneAuthorizer in a root process, where authorizations are recorded
// in the test root's store without asking polkit.
#include "uninstaller/authorizer.h"

#include <string.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/token_store.h"
#include "testsupport/temp_root.h"

namespace tolvern {
namespace {

// Each test gets its own TempRoot, so records stored by one test are not seen by the next.
class AuthorizerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (getuid() != 0 || geteuid() != 0) GTEST_SKIP() << "root records authorizations itself";
  }
  // The form's bytes are the token itself, which lets a test ask the store about a form directly.
  static AuthToken tokenOf(const AuthorizationExternalForm& form) {
    return AuthToken::fromBytes(form.bytes);
  }
  testing::TempRoot root_;
};

TEST_F(AuthorizerTest, NewObjectHoldsNothingAndCannotExternalize) {
  auto authorizer = ComOrvaneAuthorizer::initWithAuthRightName("com.orvane.tolvern.toolrun");
  EXPECT_FALSE(authorizer->authorized());
  EXPECT_EQ(authorizer->lastRequestFlags(), 0u);
  AuthorizationExternalForm form;
  EXPECT_FALSE(authorizer->externalForm(&form));
  EXPECT_FALSE(authorizer->copyRightsWithAuthRightName("system.privilege.admin"));
  // No handle is checked for in executeWithPrivileges() itself; the platform call has to refuse
  // the null one, and that becomes -1.
  EXPECT_EQ(authorizer->executeWithPrivileges("/bin/true", nullptr), -1);
}

TEST_F(AuthorizerTest, PreauthorizeRevokeCycle) {
  auto authorizer = ComOrvaneAuthorizer::initWithAuthRightName("com.orvane.tolvern.toolrun");
  ASSERT_TRUE(authorizer->preauthorize());
  EXPECT_TRUE(authorizer->authorized());
  EXPECT_EQ(authorizer->lastRequestFlags(), 19u);

  AuthorizationExternalForm form;
  ASSERT_TRUE(authorizer->externalForm(&form));
  // The uid is 0 because the test process, which was granted the authorization, is root.
  EXPECT_EQ(TokenStore().verify(tokenOf(form), 0), TokenVerdict::kValid);

  EXPECT_TRUE(authorizer->copyRightsWithAuthRightName("system.privilege.admin"));
  EXPECT_EQ(authorizer->lastRequestFlags(), 3u);

  authorizer->revokeAuthorization();
  EXPECT_FALSE(authorizer->authorized());
  // The test's copy of the form outlives the handle, so it can still be used to show that the
  // record is gone.
  EXPECT_EQ(TokenStore().verify(tokenOf(form), 0), TokenVerdict::kUnknown);
  authorizer->revokeAuthorization();
  EXPECT_FALSE(authorizer->authorized());
}

// preauthorize() creates a handle before it asks for the right, so this covers the path that frees
// it again.
TEST_F(AuthorizerTest, RightOutsideTheAdministratorRightsIsRefusedAndLeavesNoHandle) {
  auto authorizer = ComOrvaneAuthorizer::initWithAuthRightName("system.login.console");
  EXPECT_FALSE(authorizer->preauthorize());
  EXPECT_FALSE(authorizer->authorized());
}

TEST_F(AuthorizerTest, TakesOverAValidFormOnly) {
  auto granting = ComOrvaneAuthorizer::initWithAuthRightName("com.orvane.tolvern.toolrun");
  ASSERT_TRUE(granting->preauthorize());
  AuthorizationExternalForm form;
  ASSERT_TRUE(granting->externalForm(&form));

  auto taken = ComOrvaneAuthorizer::initFromExternalForm(&form);
  ASSERT_TRUE(taken);
  EXPECT_TRUE(taken->authorized());
  // An object made from a form starts with no right set; this call supplies the name and then
  // asks.
  EXPECT_TRUE(taken->copyRightsWithAuthRightName("system.privilege.admin"));

  // A user's form is not root's.
  std::string error;
  // This form is well made and has a stored record, so the uid, 1234 instead of 0, is what gets it
  // refused.
  TokenRecord record = freshRecord(1234, getpid());
  AuthToken userToken = *AuthToken::generate(&error);
  ASSERT_TRUE(TokenStore().store(userToken, record, &error)) << error;
  AuthorizationExternalForm userForm;
  memcpy(userForm.bytes, userToken.data(), sizeof userForm.bytes);
  EXPECT_FALSE(ComOrvaneAuthorizer::initFromExternalForm(&userForm));

  // `taken` still holds its handle here, yet the form stops working, because revoking destroys the
  // rights behind it.
  granting->revokeAuthorization();
  EXPECT_FALSE(ComOrvaneAuthorizer::initFromExternalForm(&form)) << "revoked";
  EXPECT_FALSE(ComOrvaneAuthorizer::initFromExternalForm(nullptr));
}

TEST_F(AuthorizerTest, WithoutAPrivilegedStarterThereIsNoPrivilegedReference) {
  EXPECT_FALSE(ComOrvaneAuthorizer::initByCopyPrivilegedRef());
}

}  // namespace
}  // namespace tolvern
