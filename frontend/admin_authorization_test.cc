// The front-end's authorization over a life longer than one authorization
// lasts: as root in a temporary root (root records its own, in the root's
// token store), with the clock it reads moved by the test.
#include "frontend/admin_authorization.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "platform/token_store.h"
#include "testsupport/temp_root.h"
#include "testsupport/token_records.h"

namespace tolvern::frontend {
namespace {

std::string tokenText(const AdminAuthorization& authorization) {
  std::optional<AuthorizationExternalForm> form = authorization.externalForm();
  return form ? std::string(reinterpret_cast<const char*>(form->bytes), sizeof form->bytes) : "";
}

bool honoured(const std::string& token) {
  return TokenStore().verify(AuthToken::fromBytes(reinterpret_cast<const unsigned char*>(token.data())),
                             getuid()) == TokenVerdict::kValid;
}

// Each row does something to the held authorization (or lets time pass)
// and says whether the next use must ask anew.
TEST(AdminAuthorizationTest, AsksAgainWhenTheHeldOneHasExpiredOrIsAboutTo) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  constexpr uint64_t kSecond = 1000000000ull;
  struct Row {
    const char* what;
    std::function<void(uint64_t* later)> happen;
    bool asksAgain;
  } rows[] = {
      {"a minute later", [&](uint64_t* later) { *later += 60 * kSecond; }, false},
      {"its record expired (a short lifetime)",
       [](uint64_t*) { testing::expireTokenRecords(TokenStore().directory()); }, true},
      {"its record removed (revoked elsewhere)",
       [](uint64_t*) { std::filesystem::remove_all(TokenStore().directory()); }, true},
      {"about to expire",
       [&](uint64_t* later) {
         *later += (kAuthTokenLifetimeSeconds - AdminAuthorization::kRenewalMarginSeconds + 1) * kSecond;
       },
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    testing::TempRoot root;
    uint64_t later = 0;
    AdminAuthorization authorization([&] { return boottimeNowNs() + later; });
    std::string error;
    ASSERT_TRUE(authorization.obtain(false, &error)) << error;
    const std::string first = tokenText(authorization);
    ASSERT_TRUE(honoured(first));
    row.happen(&later);
    ASSERT_TRUE(authorization.obtain(false, &error)) << error;
    const std::string now = tokenText(authorization);
    EXPECT_EQ(now != first, row.asksAgain);
    EXPECT_TRUE(honoured(now)) << "what is held after obtain() is honoured by the tool";
  }
}

}  // namespace
}  // namespace tolvern::frontend
