#include "jobs/handed_job.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "testsupport/temp_root.h"

namespace tolvern {
namespace {

bool isOpen(int fd) { return fcntl(fd, F_GETFD) >= 0; }

// What the runner hands over is what -j takes: the program and every
// argument as they were, none the worse for spaces, empty ones or bytes
// beyond ASCII; the variable is gone and the descriptor closed afterwards.
TEST(HandedJobTest, TakesWhatTheRunnerHandedOverAndLeavesNothingBehind) {
  const HandedJob job{"8CFB2177-EBAC", "/usr/local/sbin/a program", {"", "-v", "caf\xC3\xA9 x"}};
  std::string error;
  UniqueFd fd = handJobOver(job, &error);
  ASSERT_TRUE(fd) << error;
  EXPECT_NE(fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0) << "only a launch hands it on";
  const int number = fd.release();
  setenv(kHandedJobVariable, std::to_string(number).c_str(), 1);
  std::string ignored;
  std::optional<HandedJob> taken = takeHandedJob("8CFB2177-EBAC", true, &ignored);
  ASSERT_TRUE(taken) << ignored;
  EXPECT_EQ(taken->jobID, job.jobID);
  EXPECT_EQ(taken->program, job.program);
  EXPECT_EQ(taken->arguments, job.arguments);
  EXPECT_EQ(getenv(kHandedJobVariable), nullptr);
  EXPECT_FALSE(isOpen(number));

  // A -j started by hand, with nothing handed: nothing to say.
  EXPECT_FALSE(takeHandedJob("8CFB2177-EBAC", true, &ignored));
  EXPECT_EQ(ignored, "");
}

// Anything but a sealed memory file of the job asked for, from a root
// caller, is not taken (and said why): -j then reads the store.
TEST(HandedJobTest, TakesNothingButASealedJobOfTheIdAskedForFromRoot) {
  testing::TempRoot root;
  root.writeFile("/job", std::string("tolvern-job 1\0J\0/bin/true\0", 26));
  auto handed = [](const std::string& id) {
    std::string error;
    return handJobOver(HandedJob{id, "/bin/true", {}}, &error);
  };
  auto unsealed = [](const std::string& text) {
    UniqueFd fd(memfd_create("unsealed", MFD_CLOEXEC));
    EXPECT_EQ(write(fd.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    return fd;
  };
  auto sealed = [&](const std::string& text) {
    UniqueFd fd(memfd_create("sealed", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    EXPECT_EQ(write(fd.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE);
    return fd;
  };
  struct Case {
    const char* name;
    UniqueFd fd;            // handed at its number, unless the text below names another
    const char* variable;   // the variable's text when not the fd's number
    bool callerIsRoot;
    const char* why;
  };
  Case cases[] = {
      {"an ordinary user's", handed("J"), nullptr, false, "its caller is not root"},
      {"another job's", handed("K"), nullptr, true, "it is another job's"},
      {"an ordinary file", UniqueFd(open(root.at("/job").c_str(), O_RDONLY | O_CLOEXEC)), nullptr,
       true, "not a sealed memory file"},
      {"a memory file not sealed", unsealed(std::string("tolvern-job 1\0J\0/bin/true\0", 26)),
       nullptr, true, "not a sealed memory file"},
      {"another form", sealed("J /bin/true"), nullptr, true, "not in the form"},
      {"no number", UniqueFd(), "3x", true, "names no descriptor"},
      {"standard input", UniqueFd(), "0", true, "names no descriptor"},
      {"a descriptor not open", UniqueFd(), "1000", true, "not open"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string variable = c.variable ? c.variable : std::to_string(c.fd.get());
    setenv(kHandedJobVariable, variable.c_str(), 1);
    const int number = c.fd.release();
    std::string ignored;
    EXPECT_FALSE(takeHandedJob("J", c.callerIsRoot, &ignored));
    EXPECT_NE(ignored.find(c.why), std::string::npos) << ignored;
    EXPECT_EQ(getenv(kHandedJobVariable), nullptr);
    if (number >= 0) {
      if (c.callerIsRoot) {
        EXPECT_FALSE(isOpen(number)) << "taken away from the job's program";
      } else {
        close(number);
      }
    }
  }
}

}  // namespace
}  // namespace tolvern
