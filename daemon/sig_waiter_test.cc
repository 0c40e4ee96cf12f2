/*
 * Sends real signals to the test's own process and checks which calls reach the requestor, on
 * which thread, and what becomes of the blocked set and the signal actions. The test's thread is
 * the asking thread, so a call arrives only while a test runs the main loop. Waits are ended
 * through the loop, by finishSignalWait() and by destruction.
 */
#include "daemon/sig_waiter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "platform/run_loop.h"

namespace tolvern {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Runs the main loop in slices of 10 ms until `done` holds or the time is up. The condition is
// asked again at the end, so one that came true in the last slice still counts.
bool runLoopUntil(const std::function<bool()>& done, double seconds = 5) {
  double end = clockSeconds(TimerClock::Monotonic) + seconds;
  while (!done() && clockSeconds(TimerClock::Monotonic) < end) mainRunLoop().runFor(0.01);
  return done();
}

// With a null new set pthread_sigmask() only reads the calling thread's mask, so this must run on
// the asking thread to tell anything about the wait.
bool isBlocked(int sig) {
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  return sigismember(&mask, sig) == 1;
}

bool hasDefaultAction(int sig) {
  struct sigaction action;
  sigaction(sig, nullptr, &action);
  return action.sa_handler == SIG_DFL;
}

// Signals whose default action ends nothing, plus two that would end the
// test if the waiter failed to catch them.
constexpr int kWaited[] = {SIGHUP, SIGWINCH, SIGTERM};

class SigWaiterTest : public ::testing::Test {
 protected:
  // Ends a wait that a test left active while received_ and threads_ still exist, so that its
  // blocked set and handlers do not carry over into the next test.
  void TearDown() override {
    if (waiter_.handlingSignals()) {
      waiter_.stopSignalWait();
      runLoopUntil([&] { return !waiter_.handlingSignals(); });
    }
  }

  void start(int exitSig = SIGUSR2) {
    waiter_.waitOnSignals(
        std::vector<int>(std::begin(kWaited), std::end(kWaited)),
        [this](int sig) {
          received_.push_back(sig);
          threads_.push_back(std::this_thread::get_id());
        },
        exitSig);
  }

  SigWaiter waiter_;
  std::vector<int> received_;
  std::vector<std::thread::id> threads_;
};

TEST_F(SigWaiterTest, AWaitedSignalBecomesOneCallOnTheAskingThread) {
  start();
  ASSERT_TRUE(waiter_.handlingSignals());
  kill(getpid(), SIGHUP);
  ASSERT_TRUE(runLoopUntil([&] { return !received_.empty(); }));
  // Leaves time for a surplus call to arrive, which the exact match below would then show.
  mainRunLoop().runFor(0.05);
  EXPECT_THAT(received_, ElementsAre(SIGHUP));
  EXPECT_THAT(threads_, ElementsAre(std::this_thread::get_id()));
}

TEST_F(SigWaiterTest, TwoDifferentSignalsInQuickSuccessionGiveTwoCalls) {
  start();
  kill(getpid(), SIGTERM);
  kill(getpid(), SIGWINCH);
  ASSERT_TRUE(runLoopUntil([&] { return received_.size() >= 2; }));
  mainRunLoop().runFor(0.05);
  // Both signals can be pending together, and then the order of delivery need not be the order of
  // sending.
  EXPECT_THAT(received_, UnorderedElementsAre(SIGTERM, SIGWINCH));
}

TEST_F(SigWaiterTest, ASignalBeforeTheLoopRunsIsReportedWhenItDoes) {
  start();
  kill(getpid(), SIGHUP);
  // Gives the worker time to catch the signal and post it; the call must still wait for this
  // thread's loop.
  usleep(50 * 1000);
  EXPECT_TRUE(received_.empty()) << "nothing runs outside the loop";
  ASSERT_TRUE(runLoopUntil([&] { return !received_.empty(); }));
  EXPECT_THAT(received_, ElementsAre(SIGHUP));
}

TEST_F(SigWaiterTest, StoppingEndsTheWaitAndPutsTheMaskAndActionsBack) {
  waiter_.stopSignalWait();  // idle: nothing happens
  EXPECT_FALSE(waiter_.handlingSignals());

  // SIGUSR1 is neither waited for nor the exit signal here, so blocking it first tells replacing
  // the mask from adding to it: it must be unblocked during the wait and blocked again afterwards.
  sigset_t before, blockUsr1;
  sigemptyset(&blockUsr1);
  sigaddset(&blockUsr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &blockUsr1, &before);
  start();
  EXPECT_FALSE(isBlocked(SIGUSR1)) << "the blocked set is replaced, not added to";
  EXPECT_TRUE(isBlocked(SIGTERM) && isBlocked(SIGUSR2));
  EXPECT_FALSE(hasDefaultAction(SIGTERM));

  waiter_.stopSignalWait();
  EXPECT_TRUE(waiter_.handlingSignals()) << "ends when the loop delivers the last report";
  ASSERT_TRUE(runLoopUntil([&] { return !waiter_.handlingSignals(); }));
  EXPECT_TRUE(isBlocked(SIGUSR1));
  EXPECT_FALSE(isBlocked(SIGTERM));
  for (int sig : {SIGHUP, SIGWINCH, SIGTERM, SIGUSR2}) EXPECT_TRUE(hasDefaultAction(sig)) << sig;
  EXPECT_TRUE(received_.empty()) << "the exit signal is not the requestor's";
  pthread_sigmask(SIG_SETMASK, &before, nullptr);

  // A new wait may start afterwards.
  start();
  kill(getpid(), SIGWINCH);
  ASSERT_TRUE(runLoopUntil([&] { return !received_.empty(); }));
  EXPECT_THAT(received_, ElementsAre(SIGWINCH));
}

TEST_F(SigWaiterTest, ASecondWaitWhileWaitingChangesNothing) {
  start();
  std::vector<int> other;
  // SIGUSR1 differs from the active wait's SIGUSR2, so a mask changed by this call would show.
  waiter_.waitOnSignals({SIGWINCH}, [&](int sig) { other.push_back(sig); }, SIGUSR1);
  EXPECT_FALSE(isBlocked(SIGUSR1)) << "the second wait's exit signal is not blocked";
  kill(getpid(), SIGWINCH);
  ASSERT_TRUE(runLoopUntil([&] { return !received_.empty(); }));
  EXPECT_THAT(received_, ElementsAre(SIGWINCH));
  EXPECT_TRUE(other.empty());
}

TEST_F(SigWaiterTest, TheDefaultExitSignalIsSigusr1) {
  waiter_.waitOnSignals({SIGWINCH}, [&](int sig) { received_.push_back(sig); });
  EXPECT_TRUE(isBlocked(SIGUSR1));
  waiter_.stopSignalWait();
  ASSERT_TRUE(runLoopUntil([&] { return !waiter_.handlingSignals(); }));
  EXPECT_TRUE(received_.empty());
}

TEST(SigWaiterLifetime, DestroyingAWaitingWaiterEndsItsWorker) {
  sigset_t before;
  pthread_sigmask(SIG_SETMASK, nullptr, &before);
  {
    // No loop runs in this block, so the destructor alone must stop the worker and restore the
    // mask and the actions.
    SigWaiter waiter;
    waiter.waitOnSignals({SIGWINCH}, [](int) {}, SIGUSR2);
  }
  EXPECT_FALSE(isBlocked(SIGUSR2));
  EXPECT_TRUE(hasDefaultAction(SIGUSR2));
  mainRunLoop().runFor(0.05);  // its last report finds nobody
}

TEST_F(SigWaiterTest, FinishingEndsTheWaitWithoutTheLoop) {
  start();
  waiter_.finishSignalWait();
  EXPECT_FALSE(waiter_.handlingSignals());
  EXPECT_FALSE(isBlocked(SIGTERM));
  EXPECT_TRUE(hasDefaultAction(SIGTERM));
  mainRunLoop().runFor(0.05);  // the worker's last report changes nothing now
  EXPECT_TRUE(received_.empty());
  EXPECT_FALSE(waiter_.handlingSignals());
}

}  // namespace
}  // namespace tolvern
