/*
 * Simulates several devices sharing one key-value account, with a message queue in place of the
 * network. A change updates the device's own table at once, gets a clock reading, and is queued as
 * one message per other member device. Nothing arrives until deliver() is called: it merges
 * messages in sequence, updates the receiver's table and posts a notification if a shown value
 * changed. Partitions, delays, failed writes and missing entitlements hold changes back at
 * different points of this path. mutex_ guards the state, and notifications are posted after it is
 * released.
 */
#include "platform/testing/SimulatedAccount.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "../src/KeyValueMerge.h"
#include "platform/NSNotificationCenter.h"

namespace platform::testing {

namespace {

// Names have to differ because the merge is given the device name beside each entry; a repeated or
// empty one aborts the process.
void requireDistinct(const std::vector<std::string>& names) {
  std::set<std::string_view> seen;
  for (const std::string& name : names)
    if (name.empty() || !seen.insert(name).second) {
      std::fputs("SimulatedAccount: device names must be distinct and not empty\n", stderr);
      std::abort();
    }
  if (names.empty()) {
    std::fputs("SimulatedAccount: an account needs a device\n", stderr);
    std::abort();
  }
}

}  // namespace

// What a device knows, as the Linux store keeps it: its own entries, per key the winning entry
// of every other device ever received, and its clock.
struct SimulatedAccount::Device {
  // An entry without a value is a removal, kept so that it can win over older values.
  std::unordered_map<std::string, kvmerge::Entry, StringKeyHash, std::equal_to<>> own;
  std::unordered_map<std::string, kvmerge::Winner, StringKeyHash, std::equal_to<>> others;
  std::set<std::string, std::less<>> unsent;  // own keys changed since the last write
  kvmerge::HybridLogicalClock clock;
  // The device's wall clock in milliseconds, moved only by setWallClock.
  std::uint64_t wall = 0;
  bool failWrites = false;
  bool entitled = true;
  bool member = true;  // false once it signed in to another account
  // Set by the first merge that changes a shown value; until then such a post has the initial sync
  // reason.
  bool postedInitialSync = false;
};

// One write on its way from one device to one other. A write to three other members makes three
// messages, each with its own hold and delivery.
struct SimulatedAccount::Message {
  std::uint64_t sequence;
  std::size_t from, to;
  kvmerge::Entries entries;
  // The next delivery that reaches the message passes over it and clears this; the one after that
  // can deliver it.
  bool held;
};

// A notification worked out under the lock and posted after it is released.
struct SimulatedAccount::Post {
  std::size_t device;
  NSUbiquitousKeyValueStoreChangeReason reason;
  std::vector<std::string> keys;
};

// ---- SimulatedStore ----

SimulatedStore::SimulatedStore(SimulatedAccount& account, std::size_t index, std::string name)
    : account_(account), index_(index), name_(std::move(name)) {}

bool SimulatedStore::synchronize() { return account_.synchronize(index_); }

void SimulatedStore::setObject(Value value, std::string_view key) { account_.set(index_, key, std::move(value)); }

void SimulatedStore::removeObjectForKey(std::string_view key) { account_.set(index_, key, std::nullopt); }

// ---- SimulatedAccount ----

SimulatedAccount::SimulatedAccount(std::vector<std::string> devices) : SimulatedAccount(std::move(devices), Options{}) {}

// devices_ and state_ run in parallel: the index a store was made with finds its Device and its
// table.
SimulatedAccount::SimulatedAccount(std::vector<std::string> devices, Options options) : options_(std::move(options)) {
  requireDistinct(devices);
  for (std::size_t i = 0; i < devices.size(); ++i) {
    devices_.push_back(std::unique_ptr<SimulatedStore>(new SimulatedStore(*this, i, std::move(devices[i]))));
    state_.push_back(std::make_unique<Device>());
    state_.back()->wall = options_.wallMilliseconds;
  }
}

SimulatedAccount::~SimulatedAccount() = default;

// at() throws for an index out of range, so callers refuse it before they change anything.
void SimulatedAccount::requireDevice(std::size_t index) const { (void)devices_.at(index); }

// Changes the table, records the entry and tries to send it at once. A failed write is not
// reported here; synchronize() returns it.
void SimulatedAccount::set(std::size_t index, std::string_view key, std::optional<Value> value) {
  std::lock_guard lock(mutex_);
  Device& d = *state_.at(index);
  KeyValueTable& table = devices_[index]->table_;
  auto it = d.own.find(key);
  if (value) {
    table.set(key, *value);
  } else {
    // As on Linux: a key nobody holds needs no tombstone; one this device wrote, or one shown
    // from another device, does, so that the removal wins over the older value.
    bool present = table.remove(key);
    // Nothing to do if the key is not shown and this device never wrote it, or already removed it.
    // If its own entry still has a value while the key is hidden, another device's removal won,
    // and a newer removal is recorded.
    if (!present && (it == d.own.end() || !it->second.value)) return;
  }
  // The table took a copy above, so the value can be moved here.
  kvmerge::Entry entry{std::move(value), d.clock.tick(d.wall)};
  if (it != d.own.end())
    it->second = std::move(entry);
  else
    d.own.emplace(std::string(key), std::move(entry));
  d.unsent.emplace(key);
  flushLocked(index);
}

// False means the write failed and the keys stay in unsent. Without entitlement or membership they
// stay there too, but the result is true. Since unsent holds keys, a key set three times in the
// meantime goes out once, with its last value.
bool SimulatedAccount::flushLocked(std::size_t index) {
  Device& d = *state_[index];
  if (d.failWrites) return false;
  if (!d.entitled || !d.member || d.unsent.empty()) return true;
  kvmerge::Entries entries;
  entries.reserve(d.unsent.size());
  for (const std::string& key : d.unsent) entries.emplace_back(key, d.own.find(key)->second);
  d.unsent.clear();
  for (std::size_t to = 0; to < state_.size(); ++to)
    if (to != index && state_[to]->member) {
      bool held = false;
      // Each message on a delayed link uses up one hold. After delay(0, 1, 2) the first message
      // brings the count to 1, the second removes the record, and the third is not held.
      if (auto delay = delays_.find({index, to}); delay != delays_.end()) {
        held = true;
        if (--delay->second == 0) delays_.erase(delay);
      }
      messages_.push_back(Message{nextSequence_++, index, to, entries, held});
    }
  return true;
}

// Sends what is still unsent. The log is written after the lock is released.
bool SimulatedAccount::synchronize(std::size_t index) {
  bool entitled;
  bool written;
  {
    std::lock_guard lock(mutex_);
    Device& d = *state_.at(index);
    entitled = d.entitled;
    written = flushLocked(index);
  }
  if (!entitled && options_.log)
    options_.log->append(LogMessage{{"Sender", "CloudPlatform"},
                                    {"Level", "3"},
                                    {"Message", options_.bundleIdentifier +
                                                    " has no valid com.apple.developer.ubiquity-kvstore-identifier "
                                                    "entitlement"}});
  return entitled && written;
}

// A partition blocks both directions, whichever way round its pair was given. A blocked message
// stays queued and can travel once the cause is gone.
bool SimulatedAccount::travelsLocked(const Message& m) const {
  const Device& from = *state_[m.from];
  const Device& to = *state_[m.to];
  if (!from.entitled || !to.entitled) return false;
  for (const auto& [a, b] : partitions_)
    if ((a == m.from && b == m.to) || (a == m.to && b == m.from)) return false;
  return true;
}

// Merges one message into what the receiver knows of the others, then works out the shown values
// again. Returns no value if none of them changed.
std::optional<SimulatedAccount::Post> SimulatedAccount::applyLocked(const Message& m) {
  Device& d = *state_[m.to];
  const std::string& sender = devices_[m.from]->name();
  const std::uint64_t wall = kvmerge::HybridLogicalClock::readingAt(d.wall);
  std::vector<std::string> affected;
  std::uint64_t latest = 0;
  for (const auto& [key, sent] : m.entries) {
    kvmerge::Entry entry = kvmerge::Believed(sent, wall);
    // Only a clock that Believed left as it was may move the receiver's own clock forward; an
    // altered one is kept out.
    if (entry.clock == sent.clock) latest = std::max(latest, entry.clock);
    std::optional<kvmerge::Winner> slot;
    auto it = d.others.find(key);
    // The stored winner is moved out for the merge and put back right after, so the slot must hold
    // a value once MergeEntry returns.
    if (it != d.others.end()) slot = std::move(it->second);
    bool changed = kvmerge::MergeEntry(&slot, entry, sender);
    if (it != d.others.end())
      it->second = std::move(*slot);
    else
      d.others.emplace(key, std::move(*slot));
    if (changed) affected.push_back(key);
  }
  d.clock.observe(latest);

  // The shown value of each affected key is the winner of the others' and this device's own.
  std::sort(affected.begin(), affected.end());
  KeyValueTable& table = devices_[m.to]->table_;
  const std::string& self = devices_[m.to]->name();
  std::vector<std::string> changed;
  for (std::string& key : affected) {
    std::optional<kvmerge::Winner> winner = d.others.find(key)->second;
    // The device's own entry competes under its own name and with the same clock check, so a
    // received value can win among the others and still not be shown.
    if (auto it = d.own.find(key); it != d.own.end()) kvmerge::MergeEntry(&winner, kvmerge::Believed(it->second, wall), self);
    std::optional<Value> value = winner->entry.value;
    // A new winner with the value already shown changes the records but is not posted.
    if (value == table.get(key)) continue;
    if (value)
      table.set(key, std::move(*value));
    else
      table.remove(key);
    changed.push_back(std::move(key));
  }
  if (changed.empty()) return std::nullopt;
  Post post{m.to, d.postedInitialSync ? NSUbiquitousKeyValueStoreServerChange : NSUbiquitousKeyValueStoreInitialSyncChange,
            std::move(changed)};
  d.postedInitialSync = true;
  return post;
}

// Must be called without mutex_ held: an observer may use the store, whose set and synchronize
// take that lock.
void SimulatedAccount::post(const Post& p) {
  Array keys;
  keys.reserve(p.keys.size());
  for (const std::string& key : p.keys) keys.push_back(Value::string(key));
  Dictionary info;
  info.set(NSUbiquitousKeyValueStoreChangeReasonKey, Value::integer(p.reason));
  info.set(NSUbiquitousKeyValueStoreChangedKeysKey, Value::array(std::move(keys)));
  NSNotificationCenter::defaultCenter().postNotificationName(
      NSUbiquitousKeyValueStoreDidChangeExternallyNotification,
      static_cast<NSUbiquitousKeyValueStore*>(devices_[p.device].get()), std::move(info));
}

// Delivers what was queued when the call began, over one link or over all of them, and returns the
// number of messages merged, including those that changed nothing.
std::size_t SimulatedAccount::deliverWhere(std::optional<std::pair<std::size_t, std::size_t>> link) {
  std::uint64_t end;
  {
    std::lock_guard lock(mutex_);
    // Messages queued by observers during this call get this sequence or a later one and wait for
    // the next call, so devices answering each other cannot keep the loop running.
    end = nextSequence_;
  }
  // One message at a time, each posted before the next is merged, so an observer sees the store
  // as that message left it.
  std::size_t delivered = 0;
  std::uint64_t next = 0;
  for (;;) {
    std::optional<Post> post;
    {
      std::lock_guard lock(mutex_);
      auto it = messages_.begin();
      for (; it != messages_.end() && it->sequence < end; ++it) {
        // The search starts from the front again after each post, as observers may have altered
        // the queue. Skipping what lies before next keeps a hold cleared in this call from being
        // delivered in it: if 5 is held and 6 is delivered, next is 7 and 5 waits.
        if (it->sequence < next) continue;
        if (link && (it->from != link->first || it->to != link->second)) continue;
        // Tested before the hold, so a message blocked by a partition does not use up its hold.
        if (!travelsLocked(*it)) continue;
        if (it->held) {
          it->held = false;
          continue;
        }
        break;
      }
      if (it == messages_.end() || it->sequence >= end) break;
      next = it->sequence + 1;
      Message message = std::move(*it);
      messages_.erase(it);
      ++delivered;
      post = applyLocked(message);
    }
    if (post) this->post(*post);
  }
  return delivered;
}

std::size_t SimulatedAccount::deliver() { return deliverWhere(std::nullopt); }

std::size_t SimulatedAccount::deliver(std::size_t from, std::size_t to) {
  requireDevice(from);
  requireDevice(to);
  return deliverWhere(std::pair{from, to});
}

// Includes messages that are held or cannot travel at present.
std::size_t SimulatedAccount::pending() const {
  std::lock_guard lock(mutex_);
  return messages_.size();
}

std::size_t SimulatedAccount::pending(std::size_t from, std::size_t to) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(messages_.begin(), messages_.end(), [&](const Message& m) { return m.from == from && m.to == to; }));
}

void SimulatedAccount::partition(std::size_t a, std::size_t b) {
  requireDevice(a);
  requireDevice(b);
  std::lock_guard lock(mutex_);
  partitions_.emplace_back(a, b);
}

// Ends all partitions at once; the waiting messages move with the next deliver().
void SimulatedAccount::heal() {
  std::lock_guard lock(mutex_);
  partitions_.clear();
}

// Adds to the holds left on the link and affects later writes only, not messages already queued.
void SimulatedAccount::delay(std::size_t from, std::size_t to, std::size_t n) {
  requireDevice(from);
  requireDevice(to);
  if (n == 0) return;
  std::lock_guard lock(mutex_);
  delays_[{from, to}] += n;
}

void SimulatedAccount::setWallClock(std::size_t device, std::uint64_t wallMilliseconds) {
  std::lock_guard lock(mutex_);
  state_.at(device)->wall = wallMilliseconds;
}

std::uint64_t SimulatedAccount::wallClock(std::size_t device) const {
  std::lock_guard lock(mutex_);
  return state_.at(device)->wall;
}

// Turning the failure off sends nothing by itself; the kept keys go out with the next set or
// synchronize.
void SimulatedAccount::failWrites(std::size_t device, bool fail) {
  std::lock_guard lock(mutex_);
  state_.at(device)->failWrites = fail;
}

// Stops the device's writes and also the messages queued to or from it, which wait until it is
// entitled again.
void SimulatedAccount::missingEntitlement(std::size_t device, bool missing) {
  std::lock_guard lock(mutex_);
  state_.at(device)->entitled = !missing;
}

// Only posts the notification; the tables and entries stay as they are.
void SimulatedAccount::quotaExceeded(std::size_t device, std::vector<std::string> keys) {
  requireDevice(device);
  post(Post{device, NSUbiquitousKeyValueStoreQuotaViolationChange, std::move(keys)});
}

// Signs the device in to another account: its traffic in both directions is dropped, and it no
// longer exchanges changes with the others. The post is made even if no key differs.
void SimulatedAccount::changeAccount(std::size_t device, Dictionary values) {
  Post post{device, NSUbiquitousKeyValueStoreAccountChange, {}};
  {
    std::lock_guard lock(mutex_);
    Device& d = *state_.at(device);
    std::erase_if(messages_, [&](const Message& m) { return m.from == device || m.to == device; });
    KeyValueTable& table = devices_[device]->table_;
    const Value before = table.snapshot();
    std::set<std::string, std::less<>> keys;
    // Both directions are needed: this loop finds keys removed or changed, the next one keys
    // added. From a=1, b=2 to b=2, c=3 the keys are a and c.
    for (const auto& [key, value] : *before.asDictionary())
      if (const Value* after = values.find(key); !after || *after != value) keys.insert(key.str());
    for (const auto& [key, value] : values)
      if (const Value* was = before.asDictionary()->find(key); !was || *was != value) keys.insert(key.str());
    // The other account's values, as entries older than any change the device makes from now on.
    d.own.clear();
    d.others.clear();
    d.unsent.clear();
    // Done before values is moved into the table below.
    for (const auto& [key, value] : values) d.others.emplace(key, kvmerge::Winner{kvmerge::Entry{value, 0}, ""});
    d.member = false;
    table.replaceAll(std::move(values));
    post.keys.assign(keys.begin(), keys.end());
  }
  this->post(post);
}

}  // namespace platform::testing
