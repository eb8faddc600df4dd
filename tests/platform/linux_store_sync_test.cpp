// The Linux key-value store while it runs: other devices' files merged live, the external-change
// notification, what a sync engine does to the folder, and synchronize's result. Two store
// objects on one folder with two device ids stand for two machines.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/NSNotificationCenter.h"
#include "platform/NSUbiquitousKeyValueStore.h"
#include "platform/linux/FaultInjection.h"
#include "platform/linux/KeyValueFile.h"
#include "platform/linux/LinuxKeyValueStore.h"
#include "support/Eventually.h"
#include "support/Files.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using platform::Dictionary;
using platform::LinuxKeyValueStore;
using platform::Value;
using platform::kvfile::Entry;
using platform::kvfile::Winner;
using namespace std::chrono_literals;

namespace {

LinuxKeyValueStore::Options options(const fs::path& folder, std::string device) {
  LinuxKeyValueStore::Options o;
  o.folder = folder.string();
  o.deviceId = std::move(device);
  return o;
}

// A clock reading of this machine's wall clock plus `ahead` (negative: in the past).
std::uint64_t readingIn(std::chrono::milliseconds ahead) {
  return platform::kvfile::HybridLogicalClock::wallReading() +
         static_cast<std::uint64_t>(ahead.count() << platform::kvfile::HybridLogicalClock::kCounterBits);
}

// A device file of string entries (no value: a removal).
std::string deviceFile(const std::vector<std::tuple<std::string, std::uint64_t, std::optional<std::string>>>& entries) {
  std::string text = R"({"format":1,"device":"x","entries":{)";
  bool first = true;
  for (const auto& [key, clock, value] : entries) {
    text += (first ? "\"" : ",\"") + key + R"(":{"clock":)" + std::to_string(clock) +
            (value ? R"(,"value":["s:)" + *value + "\"]}" : R"(,"removed":true})");
    first = false;
  }
  return text + "}}";
}

// Writes the file as a sync engine does: a temporary file renamed onto the name.
void replaceFile(const fs::path& path, const std::string& text) {
  fs::path temporary = path.parent_path() / (".syncthing." + path.filename().string() + ".tmp");
  writeFile(temporary, text);
  fs::rename(temporary, path);
}

// Every external-change notification one store posts.
class Notifications {
 public:
  struct Posted {
    std::int64_t reason;
    std::vector<std::string> keys;
    bool onStoreThread;
  };
  explicit Notifications(platform::NSUbiquitousKeyValueStore& store) : caller_(std::this_thread::get_id()) {
    platform::NSNotificationCenter::defaultCenter().addObserver(
        this,
        [this](const platform::NSNotification& n) {
          Posted posted{-1, {}, std::this_thread::get_id() != caller_};
          if (const Value* r = n.userInfo->find(platform::NSUbiquitousKeyValueStoreChangeReasonKey))
            posted.reason = r->integerPayload();
          if (const Value* keys = n.userInfo->find(platform::NSUbiquitousKeyValueStoreChangedKeysKey))
            for (const Value& k : *keys->asArray()) posted.keys.emplace_back(*k.asString());
          std::sort(posted.keys.begin(), posted.keys.end());
          std::lock_guard lock(mutex_);
          posted_.push_back(std::move(posted));
        },
        platform::NSUbiquitousKeyValueStoreDidChangeExternallyNotification, &store);
  }
  ~Notifications() { platform::NSNotificationCenter::defaultCenter().removeObserver(this); }
  std::vector<Posted> all() const {
    std::lock_guard lock(mutex_);
    return posted_;
  }
  std::size_t count() const { return all().size(); }

 private:
  std::thread::id caller_;
  mutable std::mutex mutex_;
  std::vector<Posted> posted_;
};

// ---- The merge ----

using Replica = std::unordered_map<std::string, Winner>;

Replica merged(const Replica& a, const Replica& b) {
  Replica out = a;
  for (const auto& [key, winner] : b) {
    std::optional<Winner> slot;
    if (auto it = out.find(key); it != out.end()) slot = it->second;
    platform::kvfile::MergeEntry(&slot, winner.entry, winner.device);
    out.insert_or_assign(key, *slot);
  }
  return out;
}

bool same(const Replica& a, const Replica& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [key, winner] : a) {
    auto it = b.find(key);
    if (it == b.end() || it->second.device != winner.device || it->second.entry.clock != winner.entry.clock ||
        it->second.entry.value != winner.entry.value)
      return false;
  }
  return true;
}

// Random replicas over few keys, clocks, devices and values, so that equal clocks, equal
// devices (a device's file and its conflict copy) and removals meet often.
TEST(KeyValueMerge, IsCommutativeAssociativeAndIdempotent) {
  std::mt19937 random(20240611);
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  auto replica = [&] {
    Replica r;
    for (int i = pick(8); i > 0; --i) {
      Entry entry{std::nullopt, static_cast<std::uint64_t>(pick(3))};
      if (pick(4) != 0) entry.value = pick(2) ? Value::string("v" + std::to_string(pick(3))) : Value::integer(pick(3));
      Replica one{{"k" + std::to_string(pick(5)), Winner{entry, "device-" + std::to_string(pick(2))}}};
      r = merged(r, one);
    }
    return r;
  };
  for (int round = 0; round < 2000; ++round) {
    Replica a = replica(), b = replica(), c = replica();
    ASSERT_TRUE(same(merged(a, b), merged(b, a))) << round;
    ASSERT_TRUE(same(merged(merged(a, b), c), merged(a, merged(b, c)))) << round;
    ASSERT_TRUE(same(merged(a, a), a)) << round;
    ASSERT_TRUE(same(merged(merged(a, b), b), merged(a, b))) << round;
  }
}

TEST(KeyValueMerge, TiesAreDecidedTheSameWayInEitherOrder) {
  const Entry removal{std::nullopt, 7};
  const Entry one{Value::string("one"), 7}, two{Value::string("two"), 7}, number{Value::integer(1), 7};
  struct Case {
    Winner a, b;
    std::string winnerDevice;
    std::optional<Value> winnerValue;
  };
  const Case cases[] = {
      {{one, "a"}, {two, "b"}, "b", Value::string("two")},          // the greater device name
      {{removal, "a"}, {one, "b"}, "b", Value::string("one")},
      {{one, "d"}, {removal, "d"}, "d", Value::string("one")},      // one device: the value, not the removal
      {{one, "d"}, {two, "d"}, "d", Value::string("two")},          // one device: the greater value
      {{number, "d"}, {one, "d"}, "d", Value::string("one")},
  };
  for (const Case& c : cases) {
    for (bool swap : {false, true}) {
      const Winner& first = swap ? c.b : c.a;
      const Winner& second = swap ? c.a : c.b;
      std::optional<Winner> slot = first;
      platform::kvfile::MergeEntry(&slot, second.entry, second.device);
      EXPECT_EQ(slot->device, c.winnerDevice);
      EXPECT_EQ(slot->entry.value, c.winnerValue) << slot->device << (swap ? " swapped" : "");
    }
  }
}

// ---- Live merge and notifications ----

TEST(LiveSync, AChangeReachesTheOtherDeviceWithExactlyTheChangedKeys) {
  TempDir temp;
  LinuxKeyValueStore a(options(temp.path(), "device-a"));
  a.setString("before", "old");
  ASSERT_TRUE(a.synchronize());
  LinuxKeyValueStore b(options(temp.path(), "device-b"));
  Notifications posted(b);
  ASSERT_EQ(b.stringForKey("old"), "before");  // the start-up merge, which posts nothing

  a.setString("1", "score");
  a.setString("Ada", "name");
  ASSERT_TRUE(a.synchronize());
  ASSERT_TRUE(eventually([&] { return posted.count() >= 1; }));
  auto first = posted.all()[0];
  EXPECT_EQ(first.reason, platform::NSUbiquitousKeyValueStoreInitialSyncChange);
  EXPECT_EQ(first.keys, (std::vector<std::string>{"name", "score"}));
  EXPECT_TRUE(first.onStoreThread);
  EXPECT_EQ(b.stringForKey("score"), "1");

  // A removal, then a value set to what it already is: only the removal is a change.
  a.removeObjectForKey("old");
  a.setString("Ada", "name");
  ASSERT_TRUE(a.synchronize());
  ASSERT_TRUE(eventually([&] { return posted.count() >= 2; }));
  auto second = posted.all()[1];
  EXPECT_EQ(second.reason, platform::NSUbiquitousKeyValueStoreServerChange);
  EXPECT_EQ(second.keys, (std::vector<std::string>{"old"}));
  EXPECT_FALSE(b.objectForKey("old"));

  // b's own changes are not external ones.
  b.setString("mine", "own");
  ASSERT_TRUE(b.synchronize());
  ASSERT_TRUE(eventually([&] { return a.stringForKey("own") == "mine"; }));
  b.rescan();
  EXPECT_EQ(posted.count(), 2u);
}

// A device that writes its records in place keeps its file's inode and size; within one tick of a
// coarse clock it keeps the modification time too. The other device is still told by the event,
// and reads the file again though its version looks the same.
TEST(LiveSync, AFileRewrittenInPlaceWithTheSameVersionIsReadOnItsEvent) {
  TempDir temp;
  const fs::path other = temp.path() / "device-c.json";
  const std::uint64_t clock = readingIn(-1min);
  writeFile(other, deviceFile({{"k\xC3\xA9", clock, "caf\xC3\xA9 1"}}));
  LinuxKeyValueStore b(options(temp.path(), "device-b"));
  Notifications posted(b);
  ASSERT_EQ(b.stringForKey("k\xC3\xA9"), "caf\xC3\xA9 1");
  struct stat before {};
  ASSERT_EQ(::stat(other.c_str(), &before), 0);
  // The same size, the same inode, and the time put back as it was.
  const std::string text = deviceFile({{"k\xC3\xA9", clock + 1, "caf\xC3\xA9 2"}});
  ASSERT_EQ(text.size(), static_cast<std::size_t>(before.st_size));
  const int fd = ::open(other.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::futimens(fd, times), 0);
  ::close(fd);
  EXPECT_TRUE(eventually([&] { return b.stringForKey("k\xC3\xA9") == "caf\xC3\xA9 2"; }));
  EXPECT_EQ(posted.count(), 1u);
}

TEST(LiveSync, AnOlderWriteFromElsewhereLosesAndIsNotListed) {
  TempDir temp;
  LinuxKeyValueStore b(options(temp.path(), "device-b"));
  Notifications posted(b);
  b.setString("local", "k");
  ASSERT_TRUE(b.synchronize());
  // Written by a device that was offline: older than b's value, newer for another key.
  replaceFile(temp.path() / "device-c.json",
              deviceFile({{"k", readingIn(-1h), "stale"}, {"other", readingIn(-1h), "fresh"}}));
  b.rescan();
  ASSERT_EQ(posted.count(), 1u);
  EXPECT_EQ(posted.all()[0].keys, (std::vector<std::string>{"other"}));
  EXPECT_EQ(b.stringForKey("k"), "local");
  // A newer one wins.
  replaceFile(temp.path() / "device-c.json", deviceFile({{"k", readingIn(1min), "newer"}, {"other", readingIn(-1h), "fresh"}}));
  b.rescan();
  ASSERT_EQ(posted.count(), 2u);
  EXPECT_EQ(posted.all()[1].keys, (std::vector<std::string>{"k"}));
  EXPECT_EQ(b.stringForKey("k"), "newer");
  // And b's next change wins over it.
  b.setString("later", "k");
  ASSERT_TRUE(b.synchronize());
  LinuxKeyValueStore d(options(temp.path(), "device-d"));
  EXPECT_EQ(d.stringForKey("k"), "later");
}

// For a moment after a synchronize() the idle watcher leaves the folder's events to the next call;
// a change from elsewhere that no call comes to read is still merged and posted.
TEST(LiveSync, AChangeRightAfterABurstOfSynchronizeIsMergedWithoutAnotherCall) {
  TempDir temp;
  LinuxKeyValueStore a(options(temp.path(), "device-a"));
  LinuxKeyValueStore b(options(temp.path(), "device-b"));
  Notifications posted(b);
  for (int i = 0; i < 50; ++i) {
    b.setString("v" + std::to_string(i), "b\xC3\xA9");
    ASSERT_TRUE(b.synchronize());
  }
  a.setString("from a", "k\xC3\xA9");
  ASSERT_TRUE(a.synchronize());
  EXPECT_TRUE(eventually([&] { return b.stringForKey("k\xC3\xA9") == "from a"; }));
  ASSERT_TRUE(eventually([&] { return posted.count() >= 1; }));
  EXPECT_EQ(posted.all().back().keys, (std::vector<std::string>{"k\xC3\xA9"}));
}

TEST(LiveSync, InterleavedWritesOfTwoDevicesConverge) {
  TempDir temp;
  auto o = [&](const char* device) {
    auto opts = options(temp.path(), device);
    opts.flushDelay = 1ms;
    return opts;
  };
  LinuxKeyValueStore a(o("device-a")), b(o("device-b"));
  // 500 keys of each device's own, each written twice (the store holds at most 1,024 keys).
  auto writer = [](LinuxKeyValueStore& store, const std::string& me) {
    for (int i = 0; i < 1000; ++i) {
      store.setObject(Value::integer(i), me + "-" + std::to_string(i % 500));  // a key of its own
      store.setString(me + std::to_string(i), "shared-" + std::to_string(i % 20));  // keys both change
      if (i % 100 == 99) store.removeObjectForKey(me + "-" + std::to_string(i % 500));
      if (i % 250 == 0) store.synchronize();
    }
  };
  std::thread ta(writer, std::ref(a), "a"), tb(writer, std::ref(b), "b");
  ta.join();
  tb.join();
  ASSERT_TRUE(a.synchronize());
  ASSERT_TRUE(b.synchronize());
  a.rescan();
  ASSERT_EQ(a.dictionaryRepresentation(), b.dictionaryRepresentation());
  const Value all = a.dictionaryRepresentation();
  for (const char* me : {"a", "b"})
    for (int i = 0; i < 500; ++i) {
      std::optional<Value> v = a.objectForKey(std::string(me) + "-" + std::to_string(i));
      if (i % 100 == 99)
        EXPECT_FALSE(v) << me << i;
      else
        EXPECT_EQ(v, Value::integer(i + 500)) << me << i;
    }
  EXPECT_EQ(all.asDictionary()->size(), 2u * 495 + 20);
}

TEST(LiveSync, TheDeviceThatWroteWhileTheOtherWasStoppedWinsWhenNewer) {
  TempDir temp;
  {
    LinuxKeyValueStore b(options(temp.path(), "device-b"));
    b.setString("b, before", "k");
    ASSERT_TRUE(b.synchronize());
  }
  LinuxKeyValueStore a(options(temp.path(), "device-a"));
  a.setString("a, while b was stopped", "k");
  ASSERT_TRUE(a.synchronize());
  {
    LinuxKeyValueStore b(options(temp.path(), "device-b"));
    EXPECT_EQ(b.stringForKey("k"), "a, while b was stopped");
    b.setString("b, after", "k");
    ASSERT_TRUE(b.synchronize());
  }
  ASSERT_TRUE(eventually([&] { return a.stringForKey("k") == "b, after"; }));
}

// ---- What a sync engine does to the folder ----

TEST(LiveSync, AFileThatIsMissingDamagedOrHalfWrittenRemovesNothing) {
  TempDir temp;
  const fs::path other = temp.path() / "device-c.json";
  writeFile(other, deviceFile({{"k1", readingIn(-1min), "one"}, {"k2", readingIn(-1min), "two"}}));
  LogCapture log;
  LinuxKeyValueStore b(options(temp.path(), "device-b"));
  Notifications posted(b);
  const std::string whole = deviceFile({{"k1", readingIn(-1min), "one"}, {"k2", readingIn(-1min), "two"}});
  const std::function<void()> steps[] = {
      [&] { fs::remove(other); },                       // a sync engine deletes, then renames
      [&] { writeFile(other, ""); },                    // empty
      [&] { writeFile(other, whole.substr(0, whole.size() / 2)); },  // half written
      [&] { writeFile(other, "not json"); },
      [&] { writeFile(other, "not json"); },            // the same damage again: not logged again
      [&] { replaceFile(other, deviceFile({{"k1", readingIn(0ms), "newer"}})); },  // k2 left out
  };
  for (const auto& step : steps) {
    step();
    b.rescan();
    EXPECT_EQ(b.stringForKey("k2"), "two");
  }
  EXPECT_EQ(b.stringForKey("k1"), "newer");
  ASSERT_EQ(posted.count(), 1u);
  EXPECT_EQ(posted.all()[0].keys, (std::vector<std::string>{"k1"}));
  std::size_t ignoring = 0;
  for (const auto& line : log.lines()) ignoring += line.find("Ignoring the key-value store file") != std::string::npos;
  EXPECT_EQ(ignoring, 3u);  // empty, half written, not JSON: once each
}

TEST(LiveSync, TemporaryFilesAreIgnoredUntilRenamedOntoADeviceFile) {
  TempDir temp;
  LinuxKeyValueStore b(options(temp.path(), "device-b"));
  Notifications posted(b);
  const std::string text = deviceFile({{"k", readingIn(0ms), "v"}});
  for (const char* name : {".syncthing.device-c.json.tmp", "~syncthing~device-c.json.tmp", ".device-c.json",
                           "device-c.json.partial", "~syncthing~device-c.json"}) {
    writeFile(temp.path() / name, text);
    b.rescan();
    EXPECT_FALSE(b.objectForKey("k")) << name;
  }
  fs::rename(temp.path() / ".syncthing.device-c.json.tmp", temp.path() / "device-c.json");
  ASSERT_TRUE(eventually([&] { return posted.count() == 1; }));  // the watcher alone, no rescan
  EXPECT_EQ(b.stringForKey("k"), "v");
}

TEST(LiveSync, AConflictCopyIsMergedAndThisDevicesOwnIsKeptInItsFile) {
  TempDir temp;
  LinuxKeyValueStore b(options(temp.path(), "device-b"));
  Notifications posted(b);
  b.setString("kept", "mine");
  b.setString("old", "edited");
  ASSERT_TRUE(b.synchronize());
  // Another device's conflict copy, and one of this device's file holding an edit made later.
  writeFile(temp.path() / "device-c.sync-conflict-20240611-101500-ABCDEFG.json",
            deviceFile({{"theirs", readingIn(-1min), "c"}}));
  writeFile(temp.path() / "device-b.sync-conflict-20240611-101501-HIJKLMN.json",
            deviceFile({{"edited", readingIn(1min), "new"}, {"mine", readingIn(-1h), "older"}}));
  ASSERT_TRUE(eventually([&] { return b.stringForKey("edited") == "new" && b.stringForKey("theirs") == "c"; }));
  EXPECT_EQ(b.stringForKey("mine"), "kept");
  // The copy's edit is this device's again: it outlives the copy.
  ASSERT_TRUE(b.synchronize());
  fs::remove(temp.path() / "device-b.sync-conflict-20240611-101501-HIJKLMN.json");
  fs::remove(temp.path() / "device-c.sync-conflict-20240611-101500-ABCDEFG.json");
  LinuxKeyValueStore d(options(temp.path(), "device-d"));
  EXPECT_EQ(d.stringForKey("edited"), "new");
  EXPECT_EQ(d.stringForKey("mine"), "kept");
  EXPECT_FALSE(d.objectForKey("theirs"));  // device c's own affair
}

TEST(LiveSync, ARescanFindsAChangeTheWatcherWasNotTold) {
  TempDir temp;
  LinuxKeyValueStore b(options(temp.path(), "device-b"));
  Notifications posted(b);
  // Written in place and still open: no event says so, as after an overflowed event queue.
  FILE* file = std::fopen((temp.path() / "device-c.json").c_str(), "w");
  ASSERT_TRUE(file);
  std::fputs(deviceFile({{"k", readingIn(0ms), "v"}}).c_str(), file);
  std::fflush(file);
  b.rescan();
  EXPECT_EQ(b.stringForKey("k"), "v");
  EXPECT_EQ(posted.count(), 1u);
  std::fclose(file);
}

// synchronize() returns without a folder listing when the watcher has seen every event, so a
// change made elsewhere right before it must still be merged, and posted, by the time it
// returns: a file renamed into place (a sync engine) or written in place and closed (a writer on
// this machine), each after this device's own write queued its event, in a plain folder and in
// an account the store follows.
TEST(LiveSync, AChangeMadeRightBeforeSynchronizeIsMergedWhenItReturns) {
  for (bool inAccount : {false, true}) {
    SCOPED_TRACE(inAccount ? "in an account" : "plain folder");
    TempDir temp, state;
    const fs::path folder = inAccount ? temp.path() / "kvstore" / "store" : temp.path();
    auto o = options(folder, "device-b");
    o.flushDelay = 1h;  // every write is synchronize's
    if (inAccount) {
      o.account = temp.path().string();
      o.accountRecord = (state.path() / "record.json").string();
    }
    LinuxKeyValueStore b(o);
    Notifications posted(b);
    b.setString("first", "mine");
    ASSERT_TRUE(b.synchronize());
    for (int i = 0; i < 200; ++i) {
      const std::string value = "v" + std::to_string(i) + "-\u00e9t\u00e9";
      const std::string text = deviceFile({{"k", readingIn(std::chrono::milliseconds(i)), value}});
      if (i % 2 == 0)
        replaceFile(folder / "device-c.json", text);
      else
        writeFile(folder / "device-c.json", text);
      // Every other time with a change of this device's own, whose write queues its own event.
      if (i % 4 < 2) b.setString("mine " + std::to_string(i), "mine");
      ASSERT_TRUE(b.synchronize());
      ASSERT_EQ(b.stringForKey("k"), value) << i;
      ASSERT_EQ(posted.count(), static_cast<std::size_t>(i + 1)) << i;
      // Only this device's own write since: nothing to merge, nothing posted.
      b.setString("again " + std::to_string(i), "mine");
      ASSERT_TRUE(b.synchronize());
      ASSERT_EQ(posted.count(), static_cast<std::size_t>(i + 1)) << i;
    }
    for (const auto& p : posted.all()) {
      EXPECT_TRUE(p.onStoreThread);
      EXPECT_EQ(p.keys, std::vector<std::string>{"k"});
    }
  }
}

// Another device's file replaced or rewritten while the store starts, during its load or
// between the load and the first synchronize(), is merged when that synchronize returns; what is
// posted of it lists that key alone, the first time as reason 1.
TEST(LiveSync, AFileChangedWhileTheStoreStartsIsMergedByTheFirstSynchronize) {
  for (bool inAccount : {false, true}) {
    for (bool inPlace : {false, true}) {
      SCOPED_TRACE(std::string(inAccount ? "in an account" : "plain folder") + (inPlace ? ", written in place" : ", renamed"));
      TempDir temp, state;
      const fs::path folder = inAccount ? temp.path() / "kvstore" / "store" : temp.path();
      fs::create_directories(folder);
      auto o = options(folder, "device-b");
      o.flushDelay = 1h;
      if (inAccount) {
        o.account = temp.path().string();
        o.accountRecord = (state.path() / "record.json").string();
      }
      // Files large enough that the load takes a while, read before or after device-c's.
      std::vector<std::tuple<std::string, std::uint64_t, std::optional<std::string>>> bulk;
      for (int k = 0; k < 1000; ++k)
        bulk.emplace_back("cl\u00e9 " + std::to_string(k), readingIn(-1h), std::string(200, 'x'));
      for (const char* device : {"device-a", "device-d", "device-e"})
        writeFile(folder / (std::string(device) + ".json"), deviceFile(bulk));
      for (int launch = 0; launch < 20; ++launch) {
        // The file changes a number of times that ends before, during or after the load.
        std::string last;
        std::atomic<bool> started{false};
        std::thread writer([&, writes = 1 + launch * 7 % 60] {
          for (int i = 0; i < writes; ++i) {
            last = "v" + std::to_string(launch) + "." + std::to_string(i) + " \u00e9t\u00e9";
            const std::string text = deviceFile({{"k", readingIn(std::chrono::milliseconds(launch * 100 + i)), last}});
            if (inPlace)
              writeFile(folder / "device-c.json", text);
            else
              replaceFile(folder / "device-c.json", text);
            started = true;
          }
        });
        while (!started) std::this_thread::yield();
        LinuxKeyValueStore b(o);
        writer.join();
        Notifications posted(b);
        ASSERT_TRUE(b.synchronize());
        ASSERT_EQ(b.stringForKey("k"), last) << launch;
        EXPECT_EQ(b.stringForKey("cl\u00e9 999"), std::string(200, 'x'));
        const auto all = posted.all();
        for (std::size_t n = 0; n < all.size(); ++n) {
          EXPECT_EQ(all[n].keys, std::vector<std::string>{"k"});
          if (n > 0) {
            EXPECT_EQ(all[n].reason, platform::NSUbiquitousKeyValueStoreServerChange);
          }
        }
      }
    }
  }
}

TEST(LiveSync, PollingFindsChangesWithoutEvents) {
  TempDir temp;
  auto o = options(temp.path(), "device-b");
  o.poll = true;
  o.pollInterval = 20ms;
  LinuxKeyValueStore b(o);
  Notifications posted(b);
  replaceFile(temp.path() / "device-c.json", deviceFile({{"k", readingIn(0ms), "v"}}));
  ASSERT_TRUE(eventually([&] { return posted.count() == 1; }));
  EXPECT_EQ(b.stringForKey("k"), "v");
}

TEST(LiveSync, AFolderMadeAfterStartIsWatched) {
  TempDir temp;
  const fs::path folder = temp.path() / "kvstore" / "store";
  auto o = options(folder, "device-b");
  o.account = temp.path().string();
  LinuxKeyValueStore b(o);
  Notifications posted(b);
  replaceFile((fs::create_directories(folder), folder / "device-c.json"), deviceFile({{"k", readingIn(0ms), "v"}}));
  ASSERT_TRUE(eventually([&] { return posted.count() == 1; }));
  EXPECT_EQ(b.stringForKey("k"), "v");
}

// ---- Limits ----

// A string of n bytes of UTF-8: `head`, then two-byte letters ("é"), then 'x' for an odd byte.
std::string utf8(std::size_t n, std::string head = "") {
  while (head.size() + 2 <= n) head += "\xc3\xa9";
  if (head.size() < n) head += 'x';
  return head;
}

struct QuotaCase {
  const char* name;
  int ownKeys;            // "k0"… with the value "v", set here first
  int otherKeys;          // "o0"… with the value "v", from another device's file
  std::size_t fillBytes;  // when not 0: "fill" set here to a string that makes its entry this large
  std::string key;
  std::optional<std::size_t> valueBytes;  // the string written, of this many bytes; none: a removal
  bool refused;
};

// What a key with a string value counts: its bytes, and the value's token "s:<text>".
constexpr std::size_t entryBytes(std::size_t keyBytes, std::size_t valueBytes) { return keyBytes + 2 + valueBytes; }
constexpr std::size_t kMegabyte = 1 << 20;
const std::size_t kSmallEntry = entryBytes(2, 1);  // "k0" or "o0" with "v"

void PrintTo(const QuotaCase& c, std::ostream* os) { *os << c.name; }

class Quota : public ::testing::TestWithParam<QuotaCase> {};

TEST_P(Quota, ARefusedWriteChangesNothingAndIsPostedWithItsKeyOnTheStoresThread) {
  const QuotaCase& c = GetParam();
  TempDir temp;
  if (c.otherKeys) {
    std::vector<std::tuple<std::string, std::uint64_t, std::optional<std::string>>> entries;
    for (int i = 0; i < c.otherKeys; ++i) entries.emplace_back("o" + std::to_string(i), readingIn(-1h), "v");
    replaceFile(temp.path() / "device-c.json", deviceFile(entries));
  }
  auto o = options(temp.path(), "device-b");
  o.flushDelay = 1h;  // written by synchronize only
  LinuxKeyValueStore b(o);
  for (int i = 0; i < c.ownKeys; ++i) b.setString("v", "k" + std::to_string(i));
  if (c.fillBytes) b.setString(std::string(c.fillBytes - entryBytes(4, 0), 'f'), "fill");
  ASSERT_EQ(b.dictionaryRepresentation().asDictionary()->size(),
            static_cast<std::size_t>(c.ownKeys + c.otherKeys + (c.fillBytes ? 1 : 0)));
  const Value before = b.dictionaryRepresentation();
  Notifications posted(b);

  const std::optional<std::string> value = c.valueBytes ? std::optional(utf8(*c.valueBytes)) : std::nullopt;
  if (value)
    b.setString(*value, c.key);
  else
    b.removeObjectForKey(c.key);
  b.rescan();  // the watcher posts what was refused before it answers

  if (c.refused) {
    EXPECT_EQ(b.dictionaryRepresentation(), before);
    ASSERT_EQ(posted.count(), 1u);
    EXPECT_EQ(posted.all()[0].reason, platform::NSUbiquitousKeyValueStoreQuotaViolationChange);
    EXPECT_EQ(posted.all()[0].keys, std::vector<std::string>{c.key});
    EXPECT_TRUE(posted.all()[0].onStoreThread);
  } else {
    EXPECT_EQ(b.stringForKey(c.key), value);
    EXPECT_EQ(posted.count(), 0u);
  }
  // What reached the file is what the store shows.
  ASSERT_TRUE(b.synchronize());
  LinuxKeyValueStore reader(options(temp.path(), "device-d"));
  EXPECT_EQ(reader.dictionaryRepresentation(), b.dictionaryRepresentation());
}

INSTANTIATE_TEST_SUITE_P(
    LiveSync, Quota,
    ::testing::Values(
        QuotaCase{"KeyOf64BytesOfUtf8", 0, 0, 0, utf8(64), 1, false},
        QuotaCase{"KeyOf65BytesOfUtf8", 0, 0, 0, utf8(65, "a"), 1, true},
        QuotaCase{"The1024thKey", 1023, 0, 0, "new", 1, false},
        QuotaCase{"The1025thKey", 1024, 0, 0, "new", 1, true},
        QuotaCase{"The1025thKeyWithTheOthersFromAnotherDevice", 512, 512, 0, "new", 1, true},
        QuotaCase{"ANewValueOfAKeyAtTheKeyLimit", 1024, 0, 0, "k7", 3, false},
        QuotaCase{"AValueThatTakesTheStoreToExactlyOneMegabyte", 1, 0, 0, "big",
                  kMegabyte - kSmallEntry - entryBytes(3, 0), false},
        QuotaCase{"AValueOneBytePastOneMegabyte", 1, 0, 0, "big", kMegabyte - kSmallEntry - entryBytes(3, 0) + 1,
                  true},
        QuotaCase{"OneBytePastOneMegabyteWithAnotherDevicesValue", 0, 1, 0, "big",
                  kMegabyte - kSmallEntry - entryBytes(3, 0) + 1, true},
        QuotaCase{"AKeyGrownOneBytePastOneMegabyte", 0, 0, kMegabyte, "fill", kMegabyte - entryBytes(4, 0) + 1, true},
        QuotaCase{"AKeyShrunkAtOneMegabyte", 0, 0, kMegabyte, "fill", 10, false},
        // Other devices took the store past the limit: a write that does not grow it still goes through.
        QuotaCase{"AnotherDevicesKeyRewrittenPastTheKeyLimit", 0, 1025, 0, "o3", 1, false},
        QuotaCase{"ANewKeyPastTheKeyLimitOfAnotherDevice", 0, 1025, 0, "new", 1, true},
        QuotaCase{"ARemovalAtTheKeyLimit", 1024, 0, 0, "k0", std::nullopt, false},
        QuotaCase{"ARemovalAtOneMegabyte", 0, 0, kMegabyte, "fill", std::nullopt, false}),
    [](const ::testing::TestParamInfo<QuotaCase>& each) { return std::string(each.param.name); });

TEST(LiveSync, TheLimitsCountKeysAndValuesAsTheirBytes) {
  using platform::LinuxKeyValueStore;
  EXPECT_EQ(LinuxKeyValueStore::ValueSize("k\xc3\xa9", Value::string("ab")), 3u + 4u);
  EXPECT_EQ(LinuxKeyValueStore::ValueSize("k", Value::integer(-12)), 1u + 5u);
  EXPECT_EQ(LinuxKeyValueStore::ValueSize("k", Value::data(std::string("\x01\x02", 2))), 1u + 6u);
  Dictionary d;
  d.set("ab", Value::boolean(true));
  // "o:1", "ab", "b:true"
  EXPECT_EQ(LinuxKeyValueStore::ValueSize("k", Value::dictionary(std::move(d))), 1u + 3u + 2u + 6u);
}

// ---- fork ----

TEST(LiveSync, AForkedChildNeverFindsTheStoreLockedByAThreadItDoesNotHave) {
  TempDir temp;
  LinuxKeyValueStore store(options(temp.path(), "device-a"));
  std::atomic<bool> stop{false};
  // Holds the store's lock again and again, as the writer and the watcher do.
  std::thread busy([&] {
    for (std::int64_t i = 0; !stop; ++i) store.setObject(Value::integer(i), "busy");
  });
  for (int round = 0; round < 50; ++round) {
    pid_t child = ::fork();
    if (child == 0) {
      store.setString("child", "forked");
      std::_Exit(store.stringForKey("forked") == "child" ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    const bool ended = eventually([&] { return ::waitpid(child, &status, WNOHANG) == child; });
    if (!ended) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
    }
    ASSERT_TRUE(ended) << "the child of round " << round << " hung";
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  stop = true;
  busy.join();
}

// ---- synchronize ----

TEST(LiveSync, SynchronizeIsFalseWhenTheFolderCannotBeWrittenEvenWithNothingToWrite) {
  TempDir temp;
  LinuxKeyValueStore store(options(temp.path(), "device-a"));
  store.setString("v", "k");
  ASSERT_TRUE(store.synchronize());
  LogCapture log;
  {
    platform::posix::testing::ScopedFault readOnly(platform::posix::testing::ReadOnly(temp.path().string()));
    EXPECT_FALSE(store.synchronize());
    EXPECT_FALSE(store.synchronize());
  }
  ASSERT_EQ(log.lines().size(), 1u);  // one line for the cause, not one per call
  EXPECT_NE(log.lines()[0].find(temp.path().string()), std::string::npos);
  EXPECT_TRUE(store.synchronize());
  EXPECT_EQ(store.stringForKey("k"), "v");

  // A folder that is missing and cannot be made: a file where the account's folder would be.
  TempDir account;
  writeFile(account.path() / "kvstore", "a file");
  auto o = options(account.path() / "kvstore" / "store", "device-a");
  o.account = account.path().string();
  LinuxKeyValueStore blocked(o);
  EXPECT_FALSE(blocked.synchronize());
}

}  // namespace
