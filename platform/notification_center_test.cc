/*
 * Checks order and name matching, the user information passed on, and callbacks that add, remove
 * or post while a post is running. Each test builds its own center, so no observation carries
 * over, and owner tokens are mere addresses, such as those of local ints. Delivery is synchronous,
 * so results are checked right after each post returns.
 */
#include "platform/notification_center.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvern {
namespace {

TEST(NotificationCenterTest, DeliversInsideThePostToObserversOfThatName) {
  NotificationCenter center;
  std::vector<std::string> seen;
  int a = 0, b = 0;
  center.addObserver(&a, [&](const Notification& n) { seen.push_back("a:" + n.name); }, "X");
  center.addObserver(&b, [&](const Notification& n) { seen.push_back("b:" + n.name); }, "X");
  // The same owner under a second name: a post of X must not reach it.
  center.addObserver(&b, [&](const Notification& n) { seen.push_back("b:" + n.name); }, "Y");
  center.postNotificationName("X");
  EXPECT_EQ(seen, (std::vector<std::string>{"a:X", "b:X"}));
  center.postNotificationName("Z");
  EXPECT_EQ(seen.size(), 2u);
}

TEST(NotificationCenterTest, PassesUserInfoOrNull) {
  NotificationCenter center;
  int owner = 0;
  std::vector<const Dictionary*> infos;
  center.addObserver(&owner, [&](const Notification& n) { infos.push_back(n.userInfo); }, "N");
  const Dictionary info{{"Percent", 5}};
  center.postNotificationName("N", &info);
  center.postNotificationName("N");
  ASSERT_EQ(infos.size(), 2u);
  // Compared by address: the observer sees the caller's dictionary itself, not a copy.
  EXPECT_EQ(infos[0], &info);
  EXPECT_EQ(infos[1], nullptr);
}

TEST(NotificationCenterTest, RemovingAnOwnerRemovesAllItsObservations) {
  NotificationCenter center;
  int a = 0, b = 0, calls = 0;
  center.addObserver(&a, [&](const Notification&) { ++calls; }, "X");
  center.addObserver(&a, [&](const Notification&) { ++calls; }, "Y");
  // Adding 100 tells the owners apart in one counter: a total of 100 means b ran once and a not at
  // all.
  center.addObserver(&b, [&](const Notification&) { calls += 100; }, "X");
  center.removeObserver(&a);
  center.postNotificationName("X");
  center.postNotificationName("Y");
  EXPECT_EQ(calls, 100);
  // b has nothing under Y, so its observation of X must survive this.
  center.removeObserver(&b, "Y");
  EXPECT_EQ(center.observerCount("X"), 1u);
  center.removeObserver(&b, "X");
  EXPECT_EQ(center.observerCount("X"), 0u);
}

// An observer that destroys itself or another observer from inside a
// delivery: the removed ones receive nothing more, the rest still do.
TEST(NotificationCenterTest, ObserversMayRemoveThemselvesAndOthersDuringDelivery) {
  struct Observer {
    NotificationCenter& center;
    std::vector<std::string>& log;
    std::string name;
    Observer(NotificationCenter& c, std::vector<std::string>& l, std::string n)
        : center(c), log(l), name(std::move(n)) {
      center.addObserver(this, [this](const Notification&) { log.push_back(name); }, "X");
    }
    // Deregisters before the object goes, as the callback has captured `this`.
    ~Observer() { center.removeObserver(this); }
  };
  // Declared before the observers and so destroyed after them; their destructors still call it.
  NotificationCenter center;
  std::vector<std::string> log;
  int remover = 0;
  std::unique_ptr<Observer> victim;
  center.addObserver(&remover, [&](const Notification&) {
    log.push_back("remover");
    center.removeObserver(&remover);  // itself
    victim.reset();                   // another one, whose turn has not come yet
  }, "X");
  // Registration order is remover, middle, victim, so the victim is among the recipients of the
  // first post but is destroyed before its turn.
  Observer middle(center, log, "middle");
  victim = std::make_unique<Observer>(center, log, "victim");
  center.postNotificationName("X");
  EXPECT_EQ(log, (std::vector<std::string>{"remover", "middle"}));
  log.clear();
  // Remover and victim are both gone now, which leaves middle alone.
  center.postNotificationName("X");
  EXPECT_EQ(log, (std::vector<std::string>{"middle"}));
}

TEST(NotificationCenterTest, ObservationsAddedDuringDeliveryStartWithTheNextPost) {
  NotificationCenter center;
  int owner = 0, later = 0, calls = 0, laterCalls = 0;
  center.addObserver(&owner, [&](const Notification&) {
    // Registers `later` on the first call only, so the second post finds exactly one such
    // observation and laterCalls ends at 1.
    if (++calls == 1) center.addObserver(&later, [&](const Notification&) { ++laterCalls; }, "X");
  }, "X");
  center.postNotificationName("X");
  EXPECT_EQ(laterCalls, 0);
  center.postNotificationName("X");
  EXPECT_EQ(laterCalls, 1);
}

TEST(NotificationCenterTest, PostsMayNestInsideDeliveries) {
  NotificationCenter center;
  int owner = 0;
  std::vector<std::string> log;
  center.addObserver(&owner, [&](const Notification&) {
    log.push_back("outer begins");
    // The nested post finishes before it returns, which puts "inner" between the two outer lines.
    center.postNotificationName("inner");
    log.push_back("outer ends");
  }, "outer");
  center.addObserver(&owner, [&](const Notification&) { log.push_back("inner"); }, "inner");
  center.postNotificationName("outer");
  EXPECT_EQ(log, (std::vector<std::string>{"outer begins", "inner", "outer ends"}));
}

}  // namespace
}  // namespace tolvern
