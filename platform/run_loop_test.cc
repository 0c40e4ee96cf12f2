/*
 * Drives real timers, pipes, threads and signals through a run loop, local to the test in all but
 * the last one, which compares per-thread loops. Handlers record into locals captured by
 * reference, and the handles stay in scope because dropping one removes its registration. Tests
 * that call the open-ended run() also hold a five-second watchdog, so a lost stop fails an
 * expectation and does not hang.
 */
#include "platform/run_loop.h"

#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/unique_fd.h"

namespace tolvern {
namespace {

// A timer that ends the test run if the behaviour under test never does.
RunLoopRegistration guard(RunLoop& loop, bool* fired) {
  // The caller must hold the returned handle until its run ends, since destroying it cancels the
  // timer. The stop() reaches the innermost run only.
  return loop.addTimer(5.0, false, [&loop, fired] {
    *fired = true;
    loop.stop();
  });
}

TEST(RunLoopTest, TimersFireInDeadlineOrderWhateverTheOrderAdded) {
  RunLoop loop;
  std::vector<std::string> fired;
  struct Case {
    const char* name;
    double delay;
  };
  // Added as c, a, d, b, so insertion order cannot give the expected result. Timers found due in
  // one pass are still sorted by deadline.
  const Case cases[] = {{"c", 0.030}, {"a", 0.010}, {"d", 0.040}, {"b", 0.020}};
  std::vector<RunLoopRegistration> timers;
  for (const Case& c : cases) {
    timers.push_back(loop.addTimer(c.delay, false, [&fired, name = c.name] { fired.push_back(name); }));
  }
  EXPECT_FALSE(loop.runFor(0.2));
  EXPECT_EQ(fired, (std::vector<std::string>{"a", "b", "c", "d"}));
  for (auto& timer : timers) EXPECT_FALSE(timer.active()) << "one-shot timers are gone after firing";
}

TEST(RunLoopTest, RepeatingTimerRepeatsUntilItCancelsItself) {
  RunLoop loop;
  int count = 0;
  RunLoopRegistration timer;
  timer = loop.addTimer(0.005, true, [&] {
    // Cancelling marks the running entry removed, so the pass does not reschedule it. At 5 ms, the
    // 100 ms run would otherwise have room for about 20 fires.
    if (++count == 3) timer.cancel();
  });
  loop.runFor(0.1);
  EXPECT_EQ(count, 3);
  EXPECT_FALSE(timer.active());
}

TEST(RunLoopTest, DestroyingTheHandleRemovesTheTimer) {
  RunLoop loop;
  int count = 0;
  {
    RunLoopRegistration timer = loop.addTimer(0.01, false, [&] { ++count; });
  }
  loop.runFor(0.05);
  EXPECT_EQ(count, 0);
}

TEST(RunLoopTest, BoottimeTimerFires) {
  RunLoop loop;
  bool fired = false;
  RunLoopRegistration timer =
      loop.addTimer(0.01, false, [&] { fired = true; }, TimerClock::Boottime);
  loop.runFor(0.1);
  EXPECT_TRUE(fired);
}

// The due-job pass spins the loop from inside a timer handler: other timers
// go on firing inside, the handler's own timer is not re-entered.
TEST(RunLoopTest, NestedRunInsideATimerHandlerDispatchesOthersButNotItself) {
  RunLoop loop;
  int outerEntries = 0;
  bool nested = false;
  std::vector<int> depthsInside;
  RunLoopRegistration outer = loop.addTimer(0.005, true, [&] {
    ++outerEntries;
    if (outerEntries == 1) {
      nested = true;
      // The outer entry stays busy during this call, so nested passes leave it out. If the call
      // returns 31 ms after the timer was added, the next fire is 5 + 5 = 10 ms, already past;
      // adding ceil(21 / 5) * 5 = 25 gives 35 ms, so missed fires are skipped.
      loop.runFor(10);  // ended by the other timer's third fire inside it
      nested = false;
    } else {
      loop.stop();
    }
  });
  // Fires outside the nested run (before or after it, on a busy machine)
  // are not what this looks at.
  RunLoopRegistration inner = loop.addTimer(0.01, true, [&] {
    if (!nested) return;
    depthsInside.push_back(loop.runDepth());
    // run() is level 1 and runFor() level 2, hence the recorded depths. The nested run consumes
    // this request as it ends, so run() goes on to the outer timer's second entry.
    if (depthsInside.size() == 3) loop.stop();
  });
  bool timedOut = false;
  RunLoopRegistration watchdog = guard(loop, &timedOut);
  loop.run();
  EXPECT_FALSE(timedOut);
  EXPECT_EQ(outerEntries, 2) << "the outer timer fired once more only after its nested run";
  EXPECT_EQ(depthsInside, (std::vector<int>{2, 2, 2}));
}

TEST(RunLoopTest, StopEndsOnlyTheInnermostRun) {
  RunLoop loop;
  std::vector<std::string> events;
  // Declared outside the starter handler because outerStopper must stay registered after that
  // handler returns; a local handle would remove its timer.
  RunLoopRegistration nestedStopper;
  RunLoopRegistration outerStopper;
  RunLoopRegistration starter = loop.addTimer(0.001, false, [&] {
    nestedStopper = loop.addTimer(0.01, false, [&] { loop.stop(); });
    bool stopped = loop.runFor(5.0);
    events.push_back(stopped ? "inner stopped" : "inner timed out");
    outerStopper = loop.addTimer(0.01, false, [&] {
      events.push_back("outer stopping");
      loop.stop();
    });
  });
  bool timedOut = false;
  RunLoopRegistration watchdog = guard(loop, &timedOut);
  loop.run();
  EXPECT_FALSE(timedOut);
  EXPECT_EQ(events, (std::vector<std::string>{"inner stopped", "outer stopping"}));
  EXPECT_EQ(loop.runDepth(), 0);
}

// A stop asked for an outer run from inside a nested one waits until the
// nested run has ended by itself; a level with no run ignores it.
TEST(RunLoopTest, StopRunAtDepthEndsTheOuterRunOnceTheNestedOneReturns) {
  RunLoop loop;
  std::vector<std::string> events;
  bool outerStopped = false;
  RunLoopRegistration starter = loop.addTimer(0.001, false, [&] {
    RunLoopRegistration asker = loop.addTimer(0.005, false, [&] {
      // Sets a flag for level 1, which the nested run at level 2 does not check, so that run lasts
      // until ender fires.
      loop.stopRunAtDepth(1);
      loop.stopRunAtDepth(3);  // no run there
    });
    RunLoopRegistration ender = loop.addTimer(0.05, false, [&] {
      events.push_back("inner ending");
      loop.stop();
    });
    bool innerStopped = loop.runFor(5.0);
    events.push_back(innerStopped ? "inner stopped" : "inner timed out");
  });
  RunLoopRegistration late = loop.addTimer(0.5, false, [&] { events.push_back("outer went on"); });
  double start = clockSeconds(TimerClock::Monotonic);
  outerStopped = loop.runFor(5.0);
  EXPECT_TRUE(outerStopped);
  // The nested run ends at about 1 + 50 = 51 ms and the outer one right after it, well before late
  // is due at 500 ms.
  EXPECT_LT(clockSeconds(TimerClock::Monotonic) - start, 0.4);
  EXPECT_EQ(events, (std::vector<std::string>{"inner ending", "inner stopped"}));

  loop.stopRunAtDepth(1);  // no run active: nothing is left for the next one
  EXPECT_FALSE(loop.runFor(0.02));
}

// Two tasks ending in one pass each stop the slice they are waited in; the
// loop around the slice must go on.
TEST(RunLoopTest, SeveralStopsInOnePassEndOneRun) {
  RunLoop loop;
  bool outerEnded = false;
  bool innerStopped = false;
  RunLoopRegistration starter = loop.addTimer(0.001, false, [&] {
    // The pass returns once a handler leaves a stop pending, so the other two timers may not run
    // at all. Their handles are locals of this lambda, destroyed when it returns, so they cannot
    // stop the outer run later.
    RunLoopRegistration a = loop.addTimer(0.01, false, [&] { loop.stop(); });
    RunLoopRegistration b = loop.addTimer(0.01, false, [&] { loop.stop(); });
    RunLoopRegistration c = loop.addTimer(0.01, false, [&] { loop.stop(); });
    innerStopped = loop.runFor(5.0);
  });
  RunLoopRegistration ender = loop.addTimer(0.2, false, [&] {
    outerEnded = true;
    loop.stop();
  });
  bool timedOut = false;
  RunLoopRegistration watchdog = guard(loop, &timedOut);
  loop.run();
  EXPECT_TRUE(innerStopped);
  EXPECT_TRUE(outerEnded) << "the outer run ended by its own stop, not by a leftover";
  EXPECT_FALSE(timedOut);
}

TEST(RunLoopTest, StopWithoutARunIsIgnored) {
  RunLoop loop;
  // With no run active, stop() returns before setting its flag. Runs do not clear that flag at
  // entry, so a stored request would end the runFor() below after one pass.
  loop.stop();
  double start = clockSeconds(TimerClock::Monotonic);
  EXPECT_FALSE(loop.runFor(0.03));
  EXPECT_GE(clockSeconds(TimerClock::Monotonic) - start, 0.03);
}

TEST(RunLoopTest, RunUntilDateReadsTheInstalledClock) {
  RunLoop loop;
  // The time left comes from systemClock(): 1000.05 - 1000.0 = 0.05 s, then waited out on the real
  // monotonic clock. Against the real date, 1000.05 would be long past and the lower bound on
  // elapsed would fail.
  ScopedFakeClock fake(1000.0);
  double start = clockSeconds(TimerClock::Monotonic);
  EXPECT_FALSE(loop.runUntilDate(Date{1000.05}));
  double elapsed = clockSeconds(TimerClock::Monotonic) - start;
  EXPECT_GE(elapsed, 0.05);
  EXPECT_LT(elapsed, 1.0);
  // A date in the past returns after one pass.
  start = clockSeconds(TimerClock::Monotonic);
  EXPECT_FALSE(loop.runUntilDate(Date{10.0}));
  EXPECT_LT(clockSeconds(TimerClock::Monotonic) - start, 0.5);
}

TEST(RunLoopTest, PerformFromAnotherThreadWakesTheLoopPromptly) {
  RunLoop loop;
  std::vector<int> order;
  bool timedOut = false;
  RunLoopRegistration watchdog = guard(loop, &timedOut);
  std::thread other([&loop, &order] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (int i = 0; i < 3; ++i) loop.performOnLoop([&order, i] { order.push_back(i); });
    // Queued behind the three callbacks so they run first; a direct stop() from this thread could
    // end the run before they were dispatched.
    loop.performOnLoop([&loop] { loop.stop(); });
  });
  double start = clockSeconds(TimerClock::Monotonic);
  loop.run();
  double elapsed = clockSeconds(TimerClock::Monotonic) - start;
  // The thread may still be writing to the loop's eventfd when run() returns, so it is joined
  // before the loop is destroyed.
  other.join();
  EXPECT_FALSE(timedOut);
  EXPECT_LT(elapsed, 1.0);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

TEST(RunLoopTest, StopFromAnotherThreadEndsTheRun) {
  RunLoop loop;
  bool timedOut = false;
  RunLoopRegistration watchdog = guard(loop, &timedOut);
  std::thread stopper;
  // Starting the thread from a handler means a run is already active; a stop() sent before run()
  // begins would be ignored.
  RunLoopRegistration starter = loop.addTimer(0.001, false, [&loop, &stopper] {
    stopper = std::thread([&loop] { loop.stop(); });
  });
  loop.run();
  stopper.join();
  EXPECT_FALSE(timedOut);
}

// Non-blocking ends let a handler read until the pipe is empty without stalling. Tests declare the
// Pipe before the source handle, so the registration goes before the descriptors do.
struct Pipe {
  UniqueFd read;
  UniqueFd write;
  Pipe() {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    read.reset(fds[0]);
    write.reset(fds[1]);
  }
};

TEST(RunLoopTest, FdSourceCallsBackWhenReadableAndAtEndOfStream) {
  RunLoop loop;
  Pipe pipe;
  std::string received;
  bool sawEnd = false;
  RunLoopRegistration source = loop.addFdSource(pipe.read.get(), [&] {
    char buffer[64];
    ssize_t got = ::read(pipe.read.get(), buffer, sizeof buffer);
    if (got > 0) received.append(buffer, static_cast<size_t>(got));
    if (got == 0) {
      sawEnd = true;
      source.cancel();
      loop.stop();
    }
  });
  ASSERT_EQ(::write(pipe.write.get(), "hello", 5), 5);
  loop.runFor(0.05);
  EXPECT_EQ(received, "hello");
  // poll reports POLLHUP even though only POLLIN was requested, and the loop dispatches on it, so
  // the handler gets to read the end of the stream.
  pipe.write.reset();
  bool timedOut = false;
  RunLoopRegistration watchdog = guard(loop, &timedOut);
  loop.run();
  EXPECT_TRUE(sawEnd);
  EXPECT_FALSE(timedOut);
}

TEST(RunLoopTest, FdSourceIsNotReenteredByANestedRun) {
  RunLoop loop;
  Pipe pipe;
  int entries = 0;
  int maxNesting = 0;
  int nesting = 0;
  RunLoopRegistration source = loop.addFdSource(pipe.read.get(), [&] {
    ++entries;
    maxNesting = std::max(maxNesting, ++nesting);
    // Spin without reading: the fd stays readable.
    if (entries == 1) loop.runFor(0.05);
    char buffer[16];
    // A byte left unread would make the outer run call this handler again and raise entries above
    // 1.
    while (::read(pipe.read.get(), buffer, sizeof buffer) > 0) {
    }
    --nesting;
  });
  ASSERT_EQ(::write(pipe.write.get(), "x", 1), 1);
  loop.runFor(0.1);
  EXPECT_EQ(entries, 1);
  EXPECT_EQ(maxNesting, 1);
}

TEST(RunLoopTest, WakeObserverRunsOnEveryWakeUp) {
  RunLoop loop;
  int wakes = 0;
  RunLoopRegistration observer = loop.addWakeObserver([&] { ++wakes; });
  RunLoopRegistration timer = loop.addTimer(0.005, true, [] {});
  loop.runFor(0.05);
  EXPECT_GE(wakes, 3);
}

TEST(RunLoopTest, HandlerMayRemoveAnotherReadySource) {
  RunLoop loop;
  int secondFired = 0;
  RunLoopRegistration second;
  // If both timers are due in one pass, second is already on that pass's list when it is
  // cancelled; its removed flag makes the loop skip it. With equal delays, the timer added first
  // sorts first.
  RunLoopRegistration first = loop.addTimer(0.005, false, [&] { second.cancel(); });
  second = loop.addTimer(0.005, false, [&] { ++secondFired; });
  loop.runFor(0.05);
  EXPECT_EQ(secondFired, 0);
}

volatile sig_atomic_t gotSignal = 0;
void onSignal(int) { gotSignal = 1; }

// A signal blocked in the thread still ends the wait when the wait mask
// lets it through; its handler only sets a flag, read on the loop.
TEST(RunLoopTest, WaitSignalMaskLetsBlockedSignalsInterruptTheWait) {
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  struct sigaction saved;
  ASSERT_EQ(sigaction(SIGUSR1, &action, &saved), 0);
  sigset_t block, previous;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &block, &previous);

  RunLoop loop;
  // ppoll swaps this mask in atomically. A signal sent while handlers run stays pending until the
  // next wait, so it cannot be missed between the observer's check and that wait.
  sigset_t waitMask = previous;
  sigdelset(&waitMask, SIGUSR1);
  loop.setWaitSignalMask(waitMask);
  RunLoopRegistration observer = loop.addWakeObserver([&] {
    if (gotSignal) loop.stop();
  });
  bool timedOut = false;
  RunLoopRegistration watchdog = guard(loop, &timedOut);
  gotSignal = 0;
  std::thread sender([] {  // inherits the blocked mask: only the wait can take it
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    kill(getpid(), SIGUSR1);
  });
  double start = clockSeconds(TimerClock::Monotonic);
  loop.run();
  double elapsed = clockSeconds(TimerClock::Monotonic) - start;
  sender.join();
  // The mask is restored before the saved action, so a SIGUSR1 still pending goes to onSignal and
  // not to the default action, which ends the process.
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  sigaction(SIGUSR1, &saved, nullptr);
  EXPECT_FALSE(timedOut);
  EXPECT_EQ(gotSignal, 1);
  EXPECT_LT(elapsed, 1.0);
}

TEST(RunLoopTest, MainLoopIsTheCurrentLoopOfTheMainThreadOnly) {
  EXPECT_EQ(&currentRunLoop(), &mainRunLoop());
  RunLoop* other = nullptr;
  // The other thread's loop is destroyed with its thread, so after join() the pointer is only
  // compared and must not be dereferenced.
  std::thread([&other] { other = &currentRunLoop(); }).join();
  EXPECT_NE(other, &mainRunLoop());
}

}  // namespace
}  // namespace tolvern
