/*
 * Runs a real TokenStore under a temporary root and checks what it leaves on disk and which
 * verdict verify() gives. The fixture's tests typically mint or store a token for uid 1234, alter
 * its record, its entry or the store directory, then present the token again. They act as root and
 * switch users just by passing another uid as caller. The last two tests use no store: one checks
 * the buffer comparison, the other reads the start time of a forked child.
 */
#include "platform/token_store.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "testsupport/run_process.h"
#include "testsupport/temp_root.h"

namespace tolvern {
namespace {

using testing::TempRoot;

class TokenStoreTest : public ::testing::Test {
 protected:
  // Skipping in SetUp keeps the test body from running, so without root no test reaches the store.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the store is root's; needs root";
  }
  // Must be declared before store_: members are built in order, and store_ takes its default
  // directory when constructed, which has to lie under this root.
  TempRoot root_;
  TokenStore store_;
  uid_t user_ = 1234;

  // Goes through mint(), so each call also sweeps stale records. A failed mint is reported as a
  // non-fatal failure and a default token is returned.
  AuthToken mintFor(uid_t uid) {
    std::string error;
    std::optional<AuthToken> token = store_.mint(freshRecord(uid, getpid()), &error);
    EXPECT_TRUE(token) << error;
    return token.value_or(AuthToken());
  }
  std::string recordPath(const AuthToken& token) const {
    return store_.directory() + "/" + token.recordName();
  }
};

TEST_F(TokenStoreTest, StoreLivesUnderTheRootInAPrivateDirectory) {
  AuthToken token = mintFor(user_);
  EXPECT_EQ(store_.directory(), root_.at("/var/run/tolvern/auth"));
  struct stat st;
  ASSERT_EQ(stat(store_.directory().c_str(), &st), 0);
  // The mask drops the file type bits but keeps setuid, setgid and sticky, so a stray special bit
  // fails the comparison as well.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(stat(recordPath(token).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(TokenStoreTest, RecordHoldsNoCopyOfTheToken) {
  AuthToken token = mintFor(user_);
  std::string text = root_.readFile("/var/run/tolvern/auth/" + token.recordName());
  ASSERT_FALSE(text.empty());
  std::string raw(reinterpret_cast<const char*>(token.data()), token.size());
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  // High nibble first, so a byte 0xa7 becomes "a7". The record is searched for both the raw bytes
  // and this hex form.
  for (unsigned char c : raw) hex += std::string{kHex[c >> 4], kHex[c & 15]};
  EXPECT_EQ(text.find(raw), std::string::npos);
  EXPECT_EQ(text.find(hex), std::string::npos);
}

TEST_F(TokenStoreTest, MintedRecordIsGrantedToTheUserForFiveMinutes) {
  AuthToken token = mintFor(user_);
  TokenRecord record;
  ASSERT_EQ(store_.verify(token, user_, &record), TokenVerdict::kValid);
  EXPECT_EQ(record.uid, user_);
  EXPECT_EQ(record.pid, getpid());
  EXPECT_EQ(record.processStartTime, processStartTime(getpid()).value());
  EXPECT_EQ(record.bootId, currentBootId());
  // The unsigned difference is cast to signed before dividing, so an expiry already past shows as
  // negative instead of huge. Division truncates: 299.99 s left counts as 299. The accepted range
  // 295 to 300 leaves five seconds for a slow machine.
  int64_t left = int64_t(record.expiresBoottimeNs - boottimeNowNs()) / 1000000000;
  EXPECT_GE(left, kAuthTokenLifetimeSeconds - 5);
  EXPECT_LE(left, kAuthTokenLifetimeSeconds);
}

TEST_F(TokenStoreTest, RefusesTokensThatAreNotValidForTheCaller) {
  struct Case {
    const char* what;
    std::function<void(TokenRecord&)> change;
    uid_t caller;
    TokenVerdict expected;
  };
  // The callers are compared with uid 1234, which the loop puts in each record. Root gets no
  // exception in verify(), unlike in revoke().
  const Case cases[] = {
      {"own token", [](TokenRecord&) {}, 1234, TokenVerdict::kValid},
      {"another user's token", [](TokenRecord&) {}, 4321, TokenVerdict::kOtherUser},
      {"root presenting a user's token", [](TokenRecord&) {}, 0, TokenVerdict::kOtherUser},
      {"expired", [](TokenRecord& r) { r.expiresBoottimeNs = boottimeNowNs() - 1; }, 1234,
       TokenVerdict::kExpired},
      {"another boot",
       [](TokenRecord& r) { r.bootId = "00000000-0000-0000-0000-000000000000"; }, 1234,
       TokenVerdict::kOtherBoot},
  };
  for (const Case& c : cases) {
    TokenRecord record = freshRecord(1234, getpid());
    c.change(record);
    std::string error;
    // store() is called directly because it writes the altered record without the sweep that
    // mint() runs first.
    AuthToken token = *AuthToken::generate(&error);
    ASSERT_TRUE(store_.store(token, record, &error)) << error;
    EXPECT_EQ(store_.verify(token, c.caller), c.expected) << c.what;
  }
}

TEST_F(TokenStoreTest, ForgedTokenIsUnknown) {
  // Creates the store directory. Without it the verdict would be kStoreUnavailable, not kUnknown.
  mintFor(user_);
  std::string error;
  AuthToken forged = *AuthToken::generate(&error);
  EXPECT_EQ(store_.verify(forged, user_), TokenVerdict::kUnknown);
  unsigned char zeros[kAuthTokenLength] = {};
  EXPECT_EQ(store_.verify(AuthToken::fromBytes(zeros), user_), TokenVerdict::kUnknown);
}

TEST_F(TokenStoreTest, RefusesEntriesThatAreNotRootOwnedRegularFiles) {
  auto user = testing::testUser();
  struct Case {
    const char* what;
    // Replaces the valid record at `path` (whose content is `text`) by
    // something else.
    std::function<bool(const std::string& path, const std::string& text)> replace;
  };
  // Each replacement spoils one property of a good record and returns false if the system call
  // fails, so a case that was not set up stops the test instead of passing unnoticed.
  const Case cases[] = {
      {"symbolic link to a good record",
       [](const std::string& path, const std::string&) {
         // The target keeps its owner, mode and content, so following the link would find a good
         // record; the link itself has to cause the refusal.
         std::string target = path + ".target";
         return rename(path.c_str(), target.c_str()) == 0 &&
                symlink(target.c_str(), path.c_str()) == 0;
       }},
      {"hard link", [](const std::string& path,
                       const std::string&) { return link(path.c_str(), (path + ".2").c_str()) == 0; }},
      {"directory",
       [](const std::string& path, const std::string&) {
         return unlink(path.c_str()) == 0 && mkdir(path.c_str(), 0700) == 0;
       }},
      {"fifo",
       [](const std::string& path, const std::string&) {
         return unlink(path.c_str()) == 0 && mkfifo(path.c_str(), 0600) == 0;
       }},
      {"writable by others",
       [](const std::string& path, const std::string&) { return chmod(path.c_str(), 0666) == 0; }},
      {"owned by an ordinary user",
       [&user](const std::string& path, const std::string&) {
         // Falls back to uid 65534 when there is no test user. The group stays 0, so the owner is
         // what differs.
         return chown(path.c_str(), user ? user->uid : 65534, 0) == 0;
       }},
      {"record of another token under this name",
       [](const std::string& path, const std::string& text) {
         std::string changed = text;
         // Picks a character that surely differs from the old one: 'a' becomes 'b', anything else
         // becomes 'a'. The length and layout of the text stay the same.
         changed[13] = changed[13] == 'a' ? 'b' : 'a';  // inside the digest line
         // Mode "w" rewrites the existing file in place, so owner and permissions stay good and
         // just the content is wrong.
         FILE* f = fopen(path.c_str(), "w");
         bool ok = f && fputs(changed.c_str(), f) >= 0;
         if (f) fclose(f);
         return ok;
       }},
      {"truncated record",
       [](const std::string& path, const std::string&) { return truncate(path.c_str(), 20) == 0; }},
  };
  for (const Case& c : cases) {
    // A new token per case gives a new record name, since the spoiled entries stay behind. Minting
    // therefore also has to succeed with links, a directory and a fifo lying in the store.
    AuthToken token = mintFor(user_);
    std::string path = recordPath(token);
    std::string text = root_.readFile("/var/run/tolvern/auth/" + token.recordName());
    ASSERT_TRUE(c.replace(path, text)) << c.what;
    EXPECT_EQ(store_.verify(token, user_), TokenVerdict::kUntrustedEntry) << c.what;
  }
}

TEST_F(TokenStoreTest, RefusesAStoreOthersCanEnterOrThatIsALink) {
  AuthToken token = mintFor(user_);
  ASSERT_EQ(chmod(store_.directory().c_str(), 0755), 0);
  EXPECT_EQ(store_.verify(token, user_), TokenVerdict::kStoreUnavailable);
  // Restores the mode so that the next refusal can come from the link alone.
  ASSERT_EQ(chmod(store_.directory().c_str(), 0700), 0);

  std::string moved = store_.directory() + ".real";
  ASSERT_EQ(rename(store_.directory().c_str(), moved.c_str()), 0);
  // The directory behind the link is still the good one with mode 0700, so a check that followed
  // links would accept it.
  ASSERT_EQ(symlink(moved.c_str(), store_.directory().c_str()), 0);
  EXPECT_EQ(store_.verify(token, user_), TokenVerdict::kStoreUnavailable);
  std::string error;
  EXPECT_FALSE(store_.store(token, freshRecord(user_, getpid()), &error));
}

TEST_F(TokenStoreTest, MissingStoreIsUnavailable) {
  std::string error;
  // Generating a token does not touch the disk, so the store directory does not exist yet.
  AuthToken token = *AuthToken::generate(&error);
  EXPECT_EQ(store_.verify(token, user_), TokenVerdict::kStoreUnavailable);
}

TEST_F(TokenStoreTest, RevokeRemovesOnlyTheOwnersOrRootsRecord) {
  AuthToken token = mintFor(user_);
  std::string error;
  EXPECT_FALSE(store_.revoke(token, 4321, &error));
  EXPECT_EQ(store_.verify(token, user_), TokenVerdict::kValid);
  EXPECT_TRUE(store_.revoke(token, user_, &error)) << error;
  EXPECT_EQ(store_.verify(token, user_), TokenVerdict::kUnknown);
  // revoke() reports whether the record is gone, not whether this call removed it, so repeating it
  // succeeds.
  EXPECT_TRUE(store_.revoke(token, user_, &error)) << "revoking twice is harmless";

  AuthToken other = mintFor(user_);
  EXPECT_TRUE(store_.revoke(other, 0, &error)) << error;
  EXPECT_EQ(store_.verify(other, user_), TokenVerdict::kUnknown);
}

TEST_F(TokenStoreTest, MintingSweepsStaleRecordsAndKeepsValidOnes) {
  std::string error;
  AuthToken expired = *AuthToken::generate(&error);
  TokenRecord old = freshRecord(user_, getpid());
  // One nanosecond after boot, which is long past.
  old.expiresBoottimeNs = 1;
  ASSERT_TRUE(store_.store(expired, old, &error));
  AuthToken earlierBoot = *AuthToken::generate(&error);
  TokenRecord other = freshRecord(user_, getpid());
  other.bootId = "another-boot";
  ASSERT_TRUE(store_.store(earlierBoot, other, &error));
  AuthToken valid = mintFor(user_);

  // The first mint already sweeps the two stale records; this second one runs with a valid record
  // present and shows that the sweep spares it.
  AuthToken fresh = mintFor(user_);
  EXPECT_FALSE(root_.exists("/var/run/tolvern/auth/" + expired.recordName()));
  EXPECT_FALSE(root_.exists("/var/run/tolvern/auth/" + earlierBoot.recordName()));
  EXPECT_EQ(store_.verify(valid, user_), TokenVerdict::kValid);
  EXPECT_EQ(store_.verify(fresh, user_), TokenVerdict::kValid);
}

TEST_F(TokenStoreTest, StoringNeverReplacesAnExistingRecord) {
  AuthToken token = mintFor(user_);
  std::string error;
  EXPECT_FALSE(store_.store(token, freshRecord(4321, getpid()), &error));
  // Had the second record taken over, its uid 4321 would make this kOtherUser.
  EXPECT_EQ(store_.verify(token, user_), TokenVerdict::kValid);
}

TEST(ConstantTimeEqualTest, ComparesEveryByte) {
  unsigned char a[32] = {}, b[32] = {};
  EXPECT_TRUE(constantTimeEqual(a, b, 32));
  // First, middle and last byte, one at a time: b is set back after each check so that a single
  // difference has to be noticed.
  for (size_t at : {0, 15, 31}) {
    b[at] = 1;
    EXPECT_FALSE(constantTimeEqual(a, b, 32)) << at;
    b[at] = 0;
  }
}

TEST(ProcessStartTimeTest, ReadsPastACommandNameWithSpacesAndParentheses) {
  // A child whose command name is ") x (" still yields its start time.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = fork();
  if (pid == 0) {
    // The stat line shows the name in parentheses, here as "() x ()". Splitting at spaces or
    // stopping at the first ")" would miscount the fields before the start time.
    prctl(PR_SET_NAME, ") x (", 0, 0, 0);
    close(ready[0]);
    close(ready[1]);  // tells the parent the name is set
    // Keeps the child alive, and its /proc entry with it, until the parent kills it.
    pause();
    _exit(0);
  }
  // The parent's own write end must be closed too, or the read below would wait forever for end of
  // file.
  close(ready[1]);
  char c;
  // Zero means end of file: the child writes nothing, its closing of the pipe is the signal.
  EXPECT_EQ(read(ready[0], &c, 1), 0);
  close(ready[0]);
  std::optional<uint64_t> start = processStartTime(pid);
  EXPECT_TRUE(start);
  // The child started later, but start times are counted in clock ticks, so the two can be equal.
  EXPECT_GE(*start, processStartTime(getpid()).value());
  kill(pid, SIGKILL);
  // Reaping has to come before the last check, because a killed but unreaped child still has a
  // stat file.
  waitpid(pid, nullptr, 0);
  EXPECT_FALSE(processStartTime(pid));
}

}  // namespace
}  // namespace tolvern
