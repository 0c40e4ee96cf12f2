// The wake alarm on a clock the test sets (platform/clock.h), a timer that
// records what it is set to, the power source the test chooses and, for
// the sleep it holds, dbusmock's logind on a private bus.
#include "daemon/wake_alarm.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/sleep_watcher.h"
#include "jobs/probes.h"
#include "jobs/scheduled_job.h"
#include "jobs/scheduler.h"
#include "platform/calendar_date.h"
#include "platform/clock.h"
#include "platform/scoped_time_zone.h"
#include "testsupport/captured_log.h"
#include "testsupport/logind_mock.h"
#include "testsupport/private_bus.h"
#include "testsupport/temp_root.h"

namespace tolvern {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

double localTime(int year, int month, int day, int hour = 0, int minute = 0) {
  return CalendarDate::fromLocalTime(year, month, day, hour, minute)->timeIntervalSinceReferenceDate();
}

class FakeTimer : public WakeTimer {
 public:
  explicit FakeTimer(std::vector<std::optional<double>>* settings) : settings_(settings) {}
  bool arm(double wallSeconds, std::string*) override {
    armed_ = wallSeconds;
    settings_->push_back(wallSeconds);
    return true;
  }
  void disarm() override {
    if (armed_) settings_->push_back(std::nullopt);
    armed_.reset();
  }
  std::optional<double> armedFor() const override { return armed_; }

 private:
  std::vector<std::optional<double>>* settings_;
  std::optional<double> armed_;
};

class WakeAlarmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setSystemProbesForTesting(&probes_);
    probes_.setPowerSourceState(kPowerSourceMains);
  }
  void TearDown() override { setSystemProbesForTesting(nullptr); }

  // A job as stored: `type` with `info`, asking to wake or not, last run at
  // `lastRun` (0: never).
  std::unique_ptr<ComOrvaneScheduledJob> job(const std::string& id, const char* type, Array info,
                                             double lastRun, std::optional<bool> wake = true,
                                             bool enabled = true) {
    Dictionary d{{"id", id},
                 {"name", "Job " + id},
                 {"pathToScript", "/bin/true"},
                 {"Schedule Type", type},
                 {"Schedule Info", std::move(info)},
                 {"enabled", enabled},
                 {"lastRunStartDate", Date{lastRun}},
                 {"lastRunEndDate", Date{lastRun}}};
    if (wake) d.set("wakeToRun", *wake);
    return ComOrvaneScheduledJob::initFromDictionary(d);
  }

  std::unique_ptr<WakeAlarm> alarm(std::vector<ComOrvaneScheduledJob*> jobs, bool hears = true,
                                   std::optional<std::string> logind = std::nullopt) {
    WakeAlarm::Options o;
    o.jobs = [jobs] { return jobs; };
    o.hearsOfSleeps = [hears] { return hears; };
    o.timer = std::make_unique<FakeTimer>(&settings_);
    o.logindBus = std::move(logind);
    return std::make_unique<WakeAlarm>(loop_, center_, std::move(o));
  }

  testing::ScopedTimeZone zone_{"America/New_York"};
  // Friday 2024-03-08, 22:00 in New York; summer time starts on the 10th.
  ScopedFakeClock clock_{localTime(2024, 3, 8, 22)};
  FakeProbes probes_;
  RunLoop loop_;
  NotificationCenter center_;
  std::vector<std::optional<double>> settings_;
};

// The instant is the start of the local day the schedule next calls for a
// run on; a job due already counts only when the machine goes to sleep.
TEST_F(WakeAlarmTest, TheAlarmIsForTheStartOfTheNextDueDay) {
  const double now = clock_.clock().now();
  const double todayAt10 = localTime(2024, 3, 8, 10);
  struct Case {
    const char* what;
    std::unique_ptr<ComOrvaneScheduledJob> job;
    std::optional<double> awake;
    std::optional<double> goingToSleep;
  } cases[] = {
      {"every day, ran today", job("daily", "Interval", Array{1}, todayAt10),
       localTime(2024, 3, 9), localTime(2024, 3, 9)},
      {"every 3 days, ran on the 7th", job("three", "Interval", Array{3}, localTime(2024, 3, 7, 9)),
       localTime(2024, 3, 10), localTime(2024, 3, 10)},
      // Across the change to summer time: midnight as the clock then reads.
      {"Mondays, ran on Monday the 4th", job("weekly", "Weekly", Array{1}, localTime(2024, 3, 4, 9)),
       localTime(2024, 3, 11), localTime(2024, 3, 11)},
      {"on the 15th, ran on the 1st", job("monthly", "Monthly", Array{15}, localTime(2024, 3, 1, 9)),
       localTime(2024, 3, 15), localTime(2024, 3, 15)},
      {"every day, never ran (due now)", job("due", "Interval", Array{1}, 0), std::nullopt,
       now + WakeAlarm::kLeastSleepSeconds},
      {"not asking", job("plain", "Interval", Array{1}, todayAt10, std::nullopt), std::nullopt,
       std::nullopt},
      {"asking not to", job("no", "Interval", Array{1}, todayAt10, false), std::nullopt,
       std::nullopt},
      {"disabled", job("off", "Interval", Array{1}, todayAt10, true, false), std::nullopt,
       std::nullopt},
      {"after each wake", job("wake", "Wake", Array{}, todayAt10), std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(WakeAlarm::nextWakeTime({c.job.get()}, now, false), c.awake);
    EXPECT_EQ(WakeAlarm::nextWakeTime({c.job.get()}, now, true), c.goingToSleep);
  }
  std::vector<ComOrvaneScheduledJob*> all;
  for (const Case& c : cases) all.push_back(c.job.get());
  EXPECT_EQ(WakeAlarm::nextWakeTime(all, now, false), localTime(2024, 3, 9));
  EXPECT_EQ(WakeAlarm::nextWakeTime(all, now, true), now + WakeAlarm::kLeastSleepSeconds);
}

// Set after each pass and at each sleep; cancelled at a sleep on battery,
// and never set when a sleep could come unannounced.
TEST_F(WakeAlarmTest, ItIsSetWhileSleepsAreToldAndNeverForASleepOnBattery) {
  auto daily = job("daily", "Interval", Array{1}, localTime(2024, 3, 8, 10));
  auto due = job("due", "Weekly", Array{5}, localTime(2024, 3, 1, 10));  // Friday: due today
  {
    auto unheard = alarm({daily.get()}, false);
    unheard->update();
    center_.postNotificationName(kSystemWillSleepNotification);
    EXPECT_THAT(settings_, IsEmpty());
  }
  auto wake = alarm({daily.get(), due.get()});
  wake->update();
  EXPECT_EQ(wake->armedFor(), localTime(2024, 3, 9));
  center_.postNotificationName(kSystemWillSleepNotification);
  EXPECT_EQ(wake->armedFor(), clock_.clock().now() + WakeAlarm::kLeastSleepSeconds);
  probes_.setPowerSourceState(kPowerSourceBattery);
  center_.postNotificationName(kSystemWillSleepNotification);
  EXPECT_FALSE(wake->armedFor());
  // Awake on battery it stays set for the day's start: a sleep cancels it.
  wake->update();
  EXPECT_EQ(wake->armedFor(), localTime(2024, 3, 9));
  EXPECT_THAT(settings_, ElementsAre(localTime(2024, 3, 9),
                                     clock_.clock().now() + WakeAlarm::kLeastSleepSeconds,
                                     std::nullopt, localTime(2024, 3, 9)));
}

// A job due already wakes the machine once a day at most: one that still
// cannot run after that wake (its idle rule unmet, a program that will not
// start) leaves the later sleeps of the day alone. A wake the person made
// before the instant does not count.
TEST_F(WakeAlarmTest, AJobDueAlreadyWakesTheMachineOnceADay) {
  auto due = job("due", "Interval", Array{1}, 0);  // never ran: due every day
  auto wake = alarm({due.get()});
  auto sleepAt = [&](double instant) {
    clock_.clock().set(instant);
    center_.postNotificationName(kSystemWillSleepNotification);
    return wake->armedFor();
  };
  auto wakeAt = [&](double instant) {
    clock_.clock().set(instant);
    center_.postNotificationName(kSystemPoweredOnNotification);
    wake->update();  // the pass after the wake: the job is held again
  };
  const double friday22 = localTime(2024, 3, 8, 22);
  ASSERT_EQ(sleepAt(friday22), friday22 + WakeAlarm::kLeastSleepSeconds);
  wakeAt(friday22 + 60);  // the person, before the instant
  EXPECT_FALSE(wake->armedFor()) << "awake, a due job sets nothing";
  ASSERT_EQ(sleepAt(friday22 + 120), friday22 + 120 + WakeAlarm::kLeastSleepSeconds);
  wakeAt(friday22 + 120 + WakeAlarm::kLeastSleepSeconds);  // the alarm
  EXPECT_FALSE(sleepAt(friday22 + 900)) << "woken for it once today";
  wakeAt(localTime(2024, 3, 8, 23, 30));
  EXPECT_FALSE(sleepAt(localTime(2024, 3, 8, 23, 40)));
  wakeAt(localTime(2024, 3, 9, 8));
  EXPECT_EQ(sleepAt(localTime(2024, 3, 9, 8, 10)),
            localTime(2024, 3, 9, 8, 10) + WakeAlarm::kLeastSleepSeconds)
      << "a new day";
}

TEST_F(WakeAlarmTest, AListWithoutAJobThatAsksMakesNothing) {
  auto plain = job("plain", "Interval", Array{1}, 0, std::nullopt);
  WakeAlarm::Options o;
  o.jobs = [&] { return std::vector<ComOrvaneScheduledJob*>{plain.get()}; };
  o.hearsOfSleeps = [] { return true; };
  WakeAlarm wake(loop_, center_, std::move(o));  // the real timer, made when needed
  wake.update();
  center_.postNotificationName(kSystemWillSleepNotification);
  center_.postNotificationName(kSystemPoweredOnNotification);
  EXPECT_FALSE(wake.armedFor());
  wake.jobRan(*plain, true);
  EXPECT_FALSE(wake.holdsInhibitor());
}

class WakeInhibitorTest : public WakeAlarmTest {
 protected:
  void SetUp() override {
    WakeAlarmTest::SetUp();
    bus_ = std::make_unique<testing::PrivateBus>(root_.at("/"));
    ASSERT_TRUE(bus_->running());
    logind_ = std::make_unique<testing::LogindMock>(bus_->address());
    ASSERT_TRUE(logind_->running());
  }
  testing::TempRoot root_;
  std::unique_ptr<testing::PrivateBus> bus_;
  std::unique_ptr<testing::LogindMock> logind_;
};

// Woken for it (the sleep came, then the instant), a job that asks is held
// from sleep while it runs, on mains power only; a wake the person made
// before the instant, and a job that does not ask, hold nothing.
TEST_F(WakeInhibitorTest, AJobRunAfterTheAlarmIsHeldFromSleepWhileItRuns) {
  auto daily = job("daily", "Interval", Array{1}, localTime(2024, 3, 8, 10));
  auto plain = job("plain", "Interval", Array{1}, localTime(2024, 3, 8, 10), std::nullopt);
  auto wake = alarm({daily.get(), plain.get()}, true, bus_->address());
  wake->update();
  center_.postNotificationName(kSystemWillSleepNotification);
  ASSERT_EQ(wake->armedFor(), localTime(2024, 3, 9));

  // The person opens the lid at 23:00: not the alarm's wake.
  clock_.clock().set(localTime(2024, 3, 8, 23));
  center_.postNotificationName(kSystemPoweredOnNotification);
  wake->jobRan(*daily, true);
  EXPECT_FALSE(wake->holdsInhibitor());
  wake->jobRan(*daily, false);

  // Asleep again; woken at midnight.
  center_.postNotificationName(kSystemWillSleepNotification);
  clock_.clock().set(localTime(2024, 3, 9, 0, 0) + 2);
  center_.postNotificationName(kSystemPoweredOnNotification);
  wake->jobRan(*plain, true);
  EXPECT_FALSE(wake->holdsInhibitor());
  EXPECT_EQ(logind_->inhibitorCount(), 0);
  wake->jobRan(*daily, true);
  EXPECT_TRUE(wake->holdsInhibitor());
  EXPECT_EQ(logind_->inhibitorCount(), 1);
  wake->jobRan(*plain, false);
  EXPECT_TRUE(wake->holdsInhibitor()) << "held for the job that asked";
  wake->jobRan(*daily, false);
  EXPECT_FALSE(wake->holdsInhibitor());
  EXPECT_TRUE(testing::eventually([&] { return logind_->inhibitorCount() == 0; }));

  // After its pass (the run's dates recorded) the alarm is for the next
  // day, and a later run holds nothing; nor does one that starts on
  // battery after an alarm's wake.
  daily->setLastRunStartDate(CalendarDate(clock_.clock().now()));
  daily->setLastRunEndDate(CalendarDate(clock_.clock().now()));
  wake->update();
  EXPECT_EQ(wake->armedFor(), localTime(2024, 3, 10));
  wake->jobRan(*daily, true);
  EXPECT_FALSE(wake->holdsInhibitor());
  wake->jobRan(*daily, false);
  center_.postNotificationName(kSystemWillSleepNotification);
  clock_.clock().set(localTime(2024, 3, 10, 0, 1));
  probes_.setPowerSourceState(kPowerSourceBattery);
  wake->jobRan(*daily, true);
  EXPECT_FALSE(wake->holdsInhibitor());
}

TEST_F(WakeInhibitorTest, WithoutLogindTheRunGoesOnAndOneLineSaysWhy) {
  auto daily = job("daily", "Interval", Array{1}, localTime(2024, 3, 8, 10));
  testing::CapturedLog log;
  auto wake = alarm({daily.get()}, true, "unix:path=" + root_.at("/no-bus"));
  wake->update();
  center_.postNotificationName(kSystemWillSleepNotification);
  clock_.clock().set(localTime(2024, 3, 9, 0, 1));
  for (int i = 0; i < 2; ++i) {
    wake->jobRan(*daily, true);
    EXPECT_FALSE(wake->holdsInhibitor());
    wake->jobRan(*daily, false);
  }
  EXPECT_THAT(log.lines, ElementsAre(::testing::StartsWith(
                             "Cannot wake the computer for its jobs: cannot reach logind")));
}

}  // namespace
}  // namespace tolvern
