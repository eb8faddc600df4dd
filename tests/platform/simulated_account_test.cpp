// The simulated account of the in-memory platform: devices whose changes travel only when the
// test delivers them, merged by the platform's rules, with the Linux store's notifications.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/MemorySystemLog.h"
#include "platform/NSNotificationCenter.h"
#include "platform/testing/SimulatedAccount.h"

using platform::Dictionary;
using platform::Value;
using platform::testing::SimulatedAccount;
using platform::testing::SimulatedStore;

namespace {

struct Posted {
  // In these tests 1 comes with the first change a store receives, 0 with later ones, 2 with a
  // quota violation and 3 with an account change. The recorder puts -1 when the notification
  // carries no reason.
  std::int64_t reason;
  // Sorted by the recorder; equality compares element by element, so expected lists must be
  // written in sorted order too.
  std::vector<std::string> keys;
  bool operator==(const Posted&) const = default;
};

// Lets a failed comparison print readable values, such as "reason 1 [ k ]". It sits in the same
// namespace as Posted so that GoogleTest finds it by argument-dependent lookup.
std::ostream& operator<<(std::ostream& out, const Posted& p) {
  out << "reason " << p.reason << " [";
  for (const auto& k : p.keys) out << ' ' << k;
  return out << " ]";
}

// The external-change notifications one store posted since the last take().
class Notifications {
 public:
  // Registers this object's address as the observer and the store, as its base class, as the
  // sender to listen to. Changes made before construction are not recorded, which the tests use to
  // skip their setup.
  explicit Notifications(SimulatedStore& store) {
    platform::NSNotificationCenter::defaultCenter().addObserver(
        this,
        [this](const platform::NSNotification& n) {
          Posted p{-1, {}};
          if (const Value* r = n.userInfo->find(platform::NSUbiquitousKeyValueStoreChangeReasonKey))
            p.reason = r->integerPayload();
          if (const Value* keys = n.userInfo->find(platform::NSUbiquitousKeyValueStoreChangedKeysKey))
            for (const Value& k : *keys->asArray()) p.keys.emplace_back(*k.asString());
          std::sort(p.keys.begin(), p.keys.end());
          posted_.push_back(std::move(p));
        },
        platform::NSUbiquitousKeyValueStoreDidChangeExternallyNotification,
        static_cast<platform::NSUbiquitousKeyValueStore*>(&store));
  }
  // The registered lambda writes through this, so it must be gone before the object is. Each test
  // declares its recorders after the account, which destroys them while the stores still exist.
  ~Notifications() { platform::NSNotificationCenter::defaultCenter().removeObserver(this); }
  // A copy would have an address the notification center doesn't know and would record nothing.
  Notifications(const Notifications&) = delete;
  Notifications& operator=(const Notifications&) = delete;

  // Leaves the list empty, so each check sees just what came since the previous one, and an empty
  // result means no notification at all.
  std::vector<Posted> take() { return std::exchange(posted_, {}); }

 private:
  std::vector<Posted> posted_;
};

std::optional<std::string> text(SimulatedStore& store, const char* key) { return store.stringForKey(key); }

// ---- Delivery ----

TEST(SimulatedAccount, AWriteTravelsOnlyWhenDeliveredAndReachesEachOtherDeviceWithExactlyItsKey) {
  SimulatedAccount account({"a", "b", "c"});
  SimulatedStore &a = account.device(0), &b = account.device(1), &c = account.device(2);
  Notifications na(a), nb(b), nc(c);

  a.setString("v", "k");
  EXPECT_EQ(text(a, "k"), "v");
  EXPECT_EQ(text(b, "k"), std::nullopt);
  // One write waits once per receiving device, here for b and for c.
  EXPECT_EQ(account.pending(), 2u);
  EXPECT_EQ(account.deliver(0, 1), 1u);  // one link only
  EXPECT_EQ(text(b, "k"), "v");
  EXPECT_EQ(text(c, "k"), std::nullopt);
  EXPECT_EQ(nb.take(), (std::vector<Posted>{{1, {"k"}}}));
  EXPECT_EQ(account.deliver(), 1u);
  EXPECT_EQ(nc.take(), (std::vector<Posted>{{1, {"k"}}}));
  EXPECT_TRUE(na.take().empty());  // a device's own changes are never posted

  a.setString("w", "k2");
  account.deliver();
  // The reason is now 0, as b and c have each had their first change already.
  EXPECT_EQ(nb.take(), (std::vector<Posted>{{0, {"k2"}}}));
  EXPECT_EQ(nc.take(), (std::vector<Posted>{{0, {"k2"}}}));

  c.setString("v", "k");  // the value the others show already: a later entry, but nothing to list
  // The return value counts messages that arrived, not values that changed: both arrive here, yet
  // neither recorder gets anything.
  EXPECT_EQ(account.deliver(), 2u);
  EXPECT_TRUE(na.take().empty());
  EXPECT_TRUE(nb.take().empty());
  EXPECT_EQ(account.deliver(), 0u);
}

// ---- Conflicts ----

TEST(SimulatedAccount, ConcurrentChangesOnAPartitionConvergeByTheClockAndTheLoserIsNotListed) {
  struct Case {
    const char* what;
    std::uint64_t aheadA, aheadB;  // milliseconds each device's wall clock moves on
    // An empty optional stands for a removal, which competes by the clock just as a write does.
    std::optional<std::string> a, b;  // each side's change: a value, or a removal
    std::optional<std::string> result;
  } cases[] = {
      {"same clock: the greater device name", 0, 0, "from a", "from b", "from b"},
      {"a later", 5, 0, "from a", "from b", "from a"},
      {"b later", 0, 5, "from a", "from b", "from b"},
      {"a later removal wins over a write", 5, 0, std::nullopt, "from b", std::nullopt},
      {"an earlier removal loses to a write", 0, 5, std::nullopt, "from b", "from b"},
      {"b later removal wins over a write", 0, 5, "from a", std::nullopt, std::nullopt},
      {"same clock: a removal by the greater name", 0, 0, "from a", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SimulatedAccount account({"a", "b"});
    SimulatedStore &a = account.device(0), &b = account.device(1);
    a.setString("base", "k");
    // Both sides start from a shared value, so a removal has something to remove. It also uses up
    // b's first notification, before the recorders exist, which is why b later reports reason 0
    // and a reason 1.
    account.deliver();
    Notifications na(a), nb(b);

    // Cut before either side changes, so that neither has seen the other's change when it makes
    // its own.
    account.partition(0, 1);
    account.setWallClock(0, account.wallClock(0) + c.aheadA);
    account.setWallClock(1, account.wallClock(1) + c.aheadB);
    for (auto [store, change] : {std::pair{&a, c.a}, std::pair{&b, c.b}}) {
      if (change)
        store->setString(*change, "k");
      else
        store->removeObjectForKey("k");
    }
    // A partition holds messages back without losing them: none arrives, and both still count as
    // pending.
    EXPECT_EQ(account.deliver(), 0u);
    EXPECT_EQ(account.pending(), 2u);
    account.heal();
    EXPECT_EQ(account.deliver(), 2u);

    EXPECT_EQ(text(a, "k"), c.result);
    EXPECT_EQ(text(b, "k"), c.result);
    EXPECT_EQ(a.dictionaryRepresentation(), b.dictionaryRepresentation());
    // Only the device whose own change lost sees the key change: a for the first time, b after
    // the base value's notification.
    const std::vector<Posted> none, aLost{{1, {"k"}}}, bLost{{0, {"k"}}};
    // Works because the two changes differ in every case. With a removal by a at +5 and a write by
    // b, the result is empty like a's change, so a won and only b is notified. A new case with
    // equal changes would break this test of the winner.
    bool aWon = c.result == c.a;
    EXPECT_EQ(na.take(), aWon ? none : aLost);
    EXPECT_EQ(nb.take(), aWon ? bLost : none);
  }
}

TEST(SimulatedAccount, AHeldMessageOvertakenByLaterOnesLosesAndIsNotListed) {
  SimulatedAccount account({"a", "b"});
  SimulatedStore &a = account.device(0), &b = account.device(1);
  Notifications nb(b);
  // Set before the writes, so it catches the first of them; "second" and "y" pass it.
  account.delay(0, 1, 1);
  a.setString("first", "x");
  a.setString("second", "x");
  a.setString("y", "y");
  EXPECT_EQ(account.deliver(), 2u);
  EXPECT_EQ(text(b, "x"), "second");
  // Two messages in one delivery give two notifications, in the order they arrived, and just the
  // first has reason 1.
  EXPECT_EQ(nb.take(), (std::vector<Posted>{{1, {"x"}}, {0, {"y"}}}));
  EXPECT_EQ(account.pending(), 1u);
  EXPECT_EQ(account.deliver(), 1u);  // the held message arrives last, and changes nothing
  EXPECT_EQ(text(b, "x"), "second");
  EXPECT_TRUE(nb.take().empty());
  EXPECT_EQ(a.dictionaryRepresentation(), b.dictionaryRepresentation());
}

// Random changes on three devices, delivered link by link in random order through partitions and
// delays: once every link is healed and everything delivered, every device shows the same map,
// whatever the order was.
TEST(SimulatedAccount, AnyOrderOfDeliveryConvergesToTheSameMap) {
  std::mt19937 random(20250117);
  // Gives 0 to n - 1. Taking the remainder directly, instead of using a standard distribution,
  // keeps the numbers independent of the library's implementation.
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  for (int round = 0; round < 200; ++round) {
    SimulatedAccount account({"a", "b", "c"});
    for (int step = 0; step < 40; ++step) {
      // Adding 1 or 2 modulo 3 can never give d itself: for d = 2 the other device is 0 or 1.
      std::size_t d = pick(3), other = (d + 1 + pick(2)) % 3;
      switch (pick(8)) {
        case 0:
          account.partition(d, other);
          break;
        case 1:
          account.heal();
          break;
        case 2:
          account.delay(d, other, 1 + pick(3));
          break;
        case 3:
          account.deliver(d, other);
          break;
        // Steps of 0 to 2 keep the clocks close, so equal times and the tie-break between devices
        // come up too.
        case 4:
          account.setWallClock(d, account.wallClock(d) + pick(3));
          break;
        case 5:
          account.device(d).removeObjectForKey("k" + std::to_string(pick(4)));
          break;
        // Takes two of the eight picks, so writes are twice as likely as any other step. Three
        // values on four keys make conflicts, and writes of a value already there, frequent.
        default:
          account.device(d).setObject(Value::integer(static_cast<std::int64_t>(pick(3))), "k" + std::to_string(pick(4)));
      }
    }
    // Links still cut would keep their messages pending for good. The loop that follows demands at
    // least one arrival from every two deliveries, so a stuck message fails the test instead of
    // hanging it.
    account.heal();
    while (account.pending() > 0) ASSERT_GT(account.deliver() + account.deliver(), 0u) << round;
    Value first = account.device(0).dictionaryRepresentation();
    ASSERT_EQ(account.device(1).dictionaryRepresentation(), first) << round;
    ASSERT_EQ(account.device(2).dictionaryRepresentation(), first) << round;
  }
}

// ---- Faults ----

TEST(SimulatedAccount, AFailedWriteKeepsTheValuesUnsentUntilWritesWorkAgain) {
  SimulatedAccount account({"a", "b"});
  SimulatedStore &a = account.device(0), &b = account.device(1);
  Notifications nb(b);
  account.failWrites(0, true);
  a.setString("1", "k1");
  a.setString("2", "k2");
  EXPECT_EQ(text(a, "k1"), "1");
  EXPECT_FALSE(a.synchronize());
  // Asked twice, because a failed attempt must neither drop the kept changes nor report success
  // the next time.
  EXPECT_FALSE(a.synchronize());
  EXPECT_EQ(account.pending(), 0u);

  account.failWrites(0, false);
  EXPECT_TRUE(a.synchronize());
  EXPECT_EQ(account.pending(), 1u);  // one write carries every kept change
  account.deliver();
  EXPECT_EQ(text(b, "k2"), "2");
  // Both keys arrive in a single notification, since they travelled in a single message.
  EXPECT_EQ(nb.take(), (std::vector<Posted>{{1, {"k1", "k2"}}}));
  EXPECT_TRUE(a.synchronize());  // nothing left to write
  EXPECT_EQ(account.pending(), 0u);
}

TEST(SimulatedAccount, WithoutTheEntitlementTheStoreIsLocalAndSynchronizeSaysSo) {
  // Declared before the account, which is given its address, so the log is destroyed after it.
  platform::MemorySystemLog log;
  SimulatedAccount::Options options;
  options.log = &log;
  options.bundleIdentifier = "com.example.game";
  SimulatedAccount account({"a", "b"}, options);
  SimulatedStore &a = account.device(0), &b = account.device(1);
  account.missingEntitlement(0);
  a.setString("local", "k");
  b.setString("remote", "r");
  // Neither write travels: b's does not reach a, and a's stays readable on a alone.
  EXPECT_EQ(account.deliver(), 0u);
  EXPECT_EQ(text(a, "k"), "local");
  EXPECT_EQ(text(a, "r"), std::nullopt);
  EXPECT_EQ(text(b, "k"), std::nullopt);
  EXPECT_FALSE(a.synchronize());
  EXPECT_TRUE(b.synchronize());
  auto lines = log.messages();
  // Exactly one line, although both devices share this log: b's successful synchronize() adds
  // nothing.
  ASSERT_EQ(lines.size(), 1u);
  ASSERT_NE(lines[0].get("Message"), nullptr);
  EXPECT_EQ(*lines[0].get("Message"),
            "com.example.game has no valid com.apple.developer.ubiquity-kvstore-identifier entitlement");
}

TEST(SimulatedAccount, AnAccountChangeShowsTheOtherAccountsValuesWithReasonThreeAndEveryChangedKey) {
  SimulatedAccount account({"a", "b"});
  SimulatedStore &a = account.device(0), &b = account.device(1);
  // setString takes the value first and the key second, while Dictionary::set below takes the key
  // first. Both put "same" under "kept", so that key does not change with the account.
  b.setString("same", "kept");
  b.setString("old", "dropped");
  account.deliver();
  Notifications na(a);
  b.setString("unsent", "waiting");  // waiting for a: dropped with the account

  Dictionary other;
  other.set("kept", Value::string("same"));
  other.set("new", Value::string("theirs"));
  account.changeAccount(0, other);
  // "dropped" vanished and "new" appeared, so both are listed; "kept" has the same value in both
  // accounts and is left out.
  EXPECT_EQ(na.take(), (std::vector<Posted>{{3, {"dropped", "new"}}}));
  EXPECT_EQ(a.dictionaryRepresentation(), Value::dictionary(other));
  EXPECT_EQ(account.pending(), 0u);

  // It no longer belongs to this account: nothing travels either way.
  a.setString("mine", "m");
  // With a gone, b has no device left to send to, so its write does not even become pending.
  b.setString("yours", "y");
  EXPECT_EQ(account.pending(), 0u);
  EXPECT_EQ(text(b, "m"), std::nullopt);
  // Unlike a missing entitlement, belonging to another account is no failure.
  EXPECT_TRUE(a.synchronize());

  account.changeAccount(0, {});  // an empty account: every key it showed is listed
  // "m" is listed as well, because a wrote it while showing the second account.
  EXPECT_EQ(na.take(), (std::vector<Posted>{{3, {"kept", "m", "new"}}}));
  account.changeAccount(0, {});  // posted even when no value changed
  EXPECT_EQ(na.take(), (std::vector<Posted>{{3, {}}}));
}

TEST(SimulatedAccount, AQuotaViolationIsPostedWithItsReasonAndKeys) {
  SimulatedAccount account({"a", "b"});
  Notifications na(account.device(0)), nb(account.device(1));
  account.quotaExceeded(0, {"big"});
  // The notification goes to the device that hit the quota, with the keys as given; b hears
  // nothing.
  EXPECT_EQ(na.take(), (std::vector<Posted>{{2, {"big"}}}));
  EXPECT_TRUE(nb.take().empty());
}

}  // namespace
