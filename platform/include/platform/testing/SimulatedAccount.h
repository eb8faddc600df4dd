#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Export.h"
#include "platform/KeyValueTable.h"
#include "platform/NSUbiquitousKeyValueStore.h"
#include "platform/SystemLog.h"
#include "platform/Value.h"

namespace platform::testing {

class SimulatedAccount;

// One simulated device's key-value store: a complete store over the platform's merge rules
// (per key the last writer wins by hybrid logical clock, the device name breaking ties; removals
// are tombstones), whose changes travel to the account's other devices only when the test
// delivers them. Reads and writes are thread-safe and act on this device alone.
//
// The external-change notification follows the Linux store's rules: posted by this store, on the
// thread that delivers (SimulatedAccount::deliver), with the reason (1 for the device's first
// notification, 0 afterwards) and exactly the keys whose merged value changed; a change that
// loses to a newer one, or sets the value already shown, is not listed, and a delivery that
// changes nothing posts nothing. The device's own changes are never posted.
class PLATFORM_EXPORT SimulatedStore final : public NSUbiquitousKeyValueStore {
 public:
  SimulatedStore(const SimulatedStore&) = delete;
  SimulatedStore& operator=(const SimulatedStore&) = delete;

  // Sends this device's changes that have not gone out yet; true when they did (or none were
  // due). False while writes fail (the changes are kept and sent by the next write or
  // synchronize once writes work again) and without the entitlement (which also appends the
  // missing-entitlement line to the account's system log). Delivers nothing.
  bool synchronize() override;
  Value dictionaryRepresentation() override { return table_.snapshot(); }
  std::optional<Value> objectForKey(std::string_view key) override { return table_.get(key); }
  // Each change is written at once: it goes out as one message to every other device, unless
  // writes fail or the entitlement is missing.
  void setObject(Value value, std::string_view key) override;
  void removeObjectForKey(std::string_view key) override;

  const std::string& name() const noexcept { return name_; }

 private:
  friend class SimulatedAccount;
  SimulatedStore(SimulatedAccount& account, std::size_t index, std::string name);

  SimulatedAccount& account_;
  const std::size_t index_;
  const std::string name_;
  KeyValueTable table_;
};

// An account of several simulated devices, and the network between them, driven by hand: every
// change a device makes waits as a message until the test delivers it, so every reason and every
// conflict can be produced deterministically, in one process, without threads. Messages carry
// the entries a device wrote (value or tombstone, clock); each device merges what it receives as
// the Linux store merges other devices' files, so the order and grouping of deliveries never
// change the map a device ends with.
//
// Each device has a wall clock of its own, read by its hybrid logical clock; all start at the
// same time and stand still until the test moves them, so two changes made "at once" on two
// devices carry equal clock readings and the greater device name wins. A reading more than a
// day ahead of the receiving device's wall clock is not believed (it counts as the earliest).
//
// Methods take devices by index, in the order of the names given (std::out_of_range for an
// unknown one). Any thread; notifications are
// posted on the calling thread, outside the account's lock, so observers may use the stores.
class PLATFORM_EXPORT SimulatedAccount {
 public:
  struct Options {
    // Where a device without the entitlement writes, at each synchronize, the line the Linux
    // store writes ("<bundle identifier> has no valid …-kvstore-identifier entitlement"); none
    // when null. Must outlive the account.
    SystemLog* log = nullptr;
    std::string bundleIdentifier = "(null)";
    // The wall clock of every device at the start, in milliseconds since 1970.
    std::uint64_t wallMilliseconds = 1'700'000'000'000;
  };

  // Device names must be distinct and not empty; at least one.
  explicit SimulatedAccount(std::vector<std::string> devices);
  SimulatedAccount(std::vector<std::string> devices, Options options);
  ~SimulatedAccount();
  SimulatedAccount(const SimulatedAccount&) = delete;
  SimulatedAccount& operator=(const SimulatedAccount&) = delete;

  std::size_t size() const noexcept { return devices_.size(); }
  SimulatedStore& device(std::size_t index) { return *devices_.at(index); }

  // ---- The network ----

  // Delivers every message that was waiting when called and may travel now (its link is not
  // partitioned, neither end lacks the entitlement or left the account, it is not held), in the
  // order sent; a message held by delay() is skipped once, so a later deliver carries it.
  // Returns the number delivered. Messages sent by observers while it delivers wait for the
  // next call.
  std::size_t deliver();
  // The same for the messages from one device to another only.
  std::size_t deliver(std::size_t from, std::size_t to);
  // Messages still waiting, in all or from one device to another.
  std::size_t pending() const;
  std::size_t pending(std::size_t from, std::size_t to) const;
  // Cuts the link between two devices, both ways: messages on it wait until heal().
  void partition(std::size_t a, std::size_t b);
  // Restores every link.
  void heal();
  // Holds the next n messages sent from `from` to `to` back by one delivery, so that messages
  // sent after them overtake them.
  void delay(std::size_t from, std::size_t to, std::size_t n);

  // ---- Clocks ----

  void setWallClock(std::size_t device, std::uint64_t wallMilliseconds);
  std::uint64_t wallClock(std::size_t device) const;

  // ---- Faults ----

  // While on, the device's writes fail: its changes stay in memory, unsent, and synchronize()
  // returns false; once off, the next write or synchronize() sends them all.
  void failWrites(std::size_t device, bool fail);
  // Without the entitlement the device's store works locally only: it sends and receives
  // nothing (messages wait), and synchronize() returns false and writes the log line.
  void missingEntitlement(std::size_t device, bool missing = true);
  // Posts the quota-violation notification (reason 2) from the device with these keys. The
  // simulated stores enforce no limits: this is the notification alone.
  void quotaExceeded(std::size_t device, std::vector<std::string> keys);
  // The device signs in to another account, whose store holds `values`: it leaves this one (its
  // waiting messages, both ways, are dropped; it sends and receives nothing from now on), shows
  // exactly `values`, and posts the account-change notification (reason 3) with every key whose
  // value changed, even when none did.
  void changeAccount(std::size_t device, Dictionary values = {});

 private:
  friend class SimulatedStore;
  struct Device;
  struct Message;
  struct Post;

  // Throws std::out_of_range, as every method given an unknown device does.
  void requireDevice(std::size_t index) const;
  bool synchronize(std::size_t device);
  void set(std::size_t device, std::string_view key, std::optional<Value> value);
  // Sends the device's unsent entries; false when its writes fail. Under mutex_.
  bool flushLocked(std::size_t device);
  bool travelsLocked(const Message& message) const;
  std::size_t deliverWhere(std::optional<std::pair<std::size_t, std::size_t>> link);
  // Merges a message's entries into its receiver; the notification to post, if any. Under mutex_.
  std::optional<Post> applyLocked(const Message& message);
  void post(const Post& post);

  const Options options_;
  std::vector<std::unique_ptr<SimulatedStore>> devices_;

  mutable std::mutex mutex_;  // guards every member below
  std::vector<std::unique_ptr<Device>> state_;
  std::vector<Message> messages_;
  std::uint64_t nextSequence_ = 0;
  std::vector<std::pair<std::size_t, std::size_t>> partitions_;
  std::map<std::pair<std::size_t, std::size_t>, std::size_t> delays_;
};

}  // namespace platform::testing
