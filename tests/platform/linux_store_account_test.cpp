// The key-value store and the account it belongs to: the account folder's identity, a device
// that finds another account at its next launch or while it runs, and where this device's values
// of the old account go.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/NSNotificationCenter.h"
#include "platform/linux/AccountIdentity.h"
#include "platform/linux/LinuxKeyValueStore.h"
#include "support/Eventually.h"
#include "support/Files.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using platform::LinuxKeyValueStore;
using platform::Value;
using namespace std::chrono_literals;
namespace account = platform::account;

namespace {

constexpr const char* kStore = "kvstore/TEAM.game";

// Every reason-3 notification of one store, with its keys sorted; and how many of other reasons.
class AccountChanges {
 public:
  explicit AccountChanges(platform::NSUbiquitousKeyValueStore& store) {
    platform::NSNotificationCenter::defaultCenter().addObserver(
        this,
        [this](const platform::NSNotification& n) {
          const Value* reason = n.userInfo->find(platform::NSUbiquitousKeyValueStoreChangeReasonKey);
          std::vector<std::string> keys;
          if (const Value* list = n.userInfo->find(platform::NSUbiquitousKeyValueStoreChangedKeysKey))
            for (const Value& k : *list->asArray()) keys.emplace_back(*k.asString());
          std::sort(keys.begin(), keys.end());
          std::lock_guard lock(mutex_);
          if (reason && reason->integerPayload() == platform::NSUbiquitousKeyValueStoreAccountChange)
            changes_.push_back(std::move(keys));
        },
        platform::NSUbiquitousKeyValueStoreDidChangeExternallyNotification, &store);
  }
  ~AccountChanges() { platform::NSNotificationCenter::defaultCenter().removeObserver(this); }
  std::vector<std::vector<std::string>> all() const {
    std::lock_guard lock(mutex_);
    return changes_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::vector<std::string>> changes_;
};

// This machine's device of a store in an account folder, with its account record in `state`.
LinuxKeyValueStore::Options device(const fs::path& account, const fs::path& state, std::string id = "d") {
  LinuxKeyValueStore::Options o;
  o.account = account.string();
  o.folder = (account / kStore).string();
  o.deviceId = std::move(id);
  o.accountRecord = (state / "record.json").string();
  return o;
}

// Another device's values in an account, written by that device's own store (no record).
void otherDevice(const fs::path& account, const std::vector<std::pair<std::string, std::string>>& values) {
  LinuxKeyValueStore::Options o;
  o.account = account.string();
  o.folder = (account / kStore).string();
  o.deviceId = "other";
  LinuxKeyValueStore store(o);
  for (const auto& [key, value] : values) store.setString(value, key);
  ASSERT_TRUE(store.synchronize());
}

// Every file below a folder with its bytes.
// The files below the folder by their names in it. The store renames its temporary files into
// place while this looks: a listing that meets a file going away is taken again.
std::map<std::string, std::string> contents(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (int attempt = 0; attempt < 10; ++attempt) {
    files.clear();
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
      std::error_code kind;
      if (it->is_regular_file(kind)) files[it->path().lexically_relative(folder).string()] = readFile(it->path());
    }
    if (!error) break;
  }
  return files;
}

bool anyFileHolds(const fs::path& folder, const std::string& text) {
  for (const auto& [name, bytes] : contents(folder))
    if (bytes.find(text) != std::string::npos) return true;
  return false;
}

TEST(LinuxStoreAccount, NextLaunchOnAnotherAccountListsExactlyTheChangedKeys) {
  TempDir root;
  const fs::path a = root / "account-a", b = root / "account-b", state = root / "state";
  // Account b already holds another device's values: one equal to a's, one different, one new.
  otherDevice(b, {{"shared", "same"}, {"höhe", "b's"}, {"только-b", "new"}});
  {
    LinuxKeyValueStore store(device(a, state));
    AccountChanges changes(store);
    store.setString("same", "shared");
    store.setString("a's", "höhe");
    store.setString(std::string(4096, 'x') + "é", "only-a 🎮");
    ASSERT_TRUE(store.synchronize());
    EXPECT_TRUE(changes.all().empty()) << "a first launch is not an account change";
  }
  const auto aBefore = contents(a);

  LinuxKeyValueStore store(device(b, state));
  AccountChanges changes(store);
  // What a game reads first is already the new account's.
  EXPECT_FALSE(store.objectForKey("only-a 🎮"));
  EXPECT_EQ(*store.stringForKey("höhe"), "b's");
  store.setString("after the switch", "later");
  ASSERT_TRUE(store.synchronize());
  ASSERT_EQ(changes.all().size(), 1u);
  EXPECT_EQ(changes.all()[0], (std::vector<std::string>{"höhe", "only-a 🎮", "только-b"}));
  // The old account is untouched, and none of its values reached the new one.
  EXPECT_EQ(contents(a), aBefore);
  EXPECT_FALSE(anyFileHolds(b, "a's"));
  EXPECT_FALSE(anyFileHolds(b, "only-a"));
  std::string idA, idB;
  ASSERT_FALSE(account::ReadAccountId(a.string(), &idA));
  ASSERT_FALSE(account::ReadAccountId(b.string(), &idB));
  EXPECT_NE(idA, idB);
}

// A fresh account and a fresh device, then later launches on the same account: no account change.
TEST(LinuxStoreAccount, FirstAndLaterLaunchesOnOneAccountAreNoAccountChange) {
  TempDir root;
  const fs::path a = root / "account", state = root / "state";
  otherDevice(a, {{"k", "v"}});  // a device of the account that never recorded anything
  ASSERT_FALSE(fs::exists(a / account::kIdentityFile));
  for (int launch = 0; launch < 2; ++launch) {
    LinuxKeyValueStore store(device(a, state));
    AccountChanges changes(store);
    EXPECT_EQ(*store.stringForKey("k"), "v");
    store.setString("ü", "launch " + std::to_string(launch));
    ASSERT_TRUE(store.synchronize());
    EXPECT_TRUE(changes.all().empty()) << "launch " << launch;
  }
  EXPECT_TRUE(fs::exists(a / account::kIdentityFile));
}

// Devices that start on a fresh account at the same moment all end up with the one id that
// landed first, and the identity file is never seen half written.
TEST(LinuxStoreAccount, ConcurrentFirstLaunchesAgreeOnOneId) {
  TempDir root;
  for (int round = 0; round < 20; ++round) {
    const fs::path a = root / ("account-" + std::to_string(round));
    fs::create_directories(a);
    constexpr int kDevices = 8;
    std::vector<std::string> ids(kDevices);
    std::vector<char> failed(kDevices, 0);  // not vector<bool>: its bits share words across threads
    std::atomic<int> ready{0};
    std::vector<std::thread> devices;
    for (int i = 0; i < kDevices; ++i)
      devices.emplace_back([&, i] {
        ++ready;
        while (ready < kDevices) std::this_thread::yield();
        failed[i] = account::EnsureAccountId(a.string(), &ids[i]) != nullptr;
      });
    for (auto& t : devices) t.join();
    std::string onDisk;
    ASSERT_FALSE(account::ReadAccountId(a.string(), &onDisk));
    for (int i = 0; i < kDevices; ++i) {
      EXPECT_FALSE(failed[i]) << i;
      EXPECT_EQ(ids[i], onDisk) << "round " << round << ", device " << i;
    }
  }
}

// While the game runs, the account folder's path comes to name another account (icloudctl's
// switch exchanges the two folders): the store posts reason 3 at once with exactly the changed
// keys; its change not written yet goes to the old account, and its next one to the new.
TEST(LinuxStoreAccount, AnAccountExchangedWhileRunningIsFollowedLive) {
  TempDir root;
  const fs::path a = root / "account", kept = root / "other-account", state = root / "state";
  otherDevice(kept, {{"shared", "same"}, {"ключ", "b's"}});
  auto options = device(a, state);
  options.flushDelay = 1h;  // keeps the last change pending until the switch
  options.maxFlushDelay = 1h;
  LinuxKeyValueStore store(options);
  AccountChanges changes(store);
  store.setString("same", "shared");
  store.setString("a's", "ключ");
  ASSERT_TRUE(store.synchronize());
  store.setString("pending", "unsaved 💾");

  std::string previous, current;
  ASSERT_FALSE(account::SwitchAccountFolder(a.string(), kept.string(), &previous, &current));
  ASSERT_TRUE(eventually([&] { return !changes.all().empty(); })) << "no account change without synchronize";
  EXPECT_EQ(changes.all()[0], (std::vector<std::string>{"unsaved 💾", "ключ"}));
  EXPECT_EQ(*store.stringForKey("ключ"), "b's");
  EXPECT_FALSE(store.objectForKey("unsaved 💾"));
  // The pending change reached the old account, now at the other path, and only that one.
  EXPECT_TRUE(anyFileHolds(kept, "s:pending"));
  store.setString("new", "after");
  ASSERT_TRUE(store.synchronize());
  EXPECT_TRUE(anyFileHolds(a, "s:new"));
  EXPECT_FALSE(anyFileHolds(kept, "s:new"));
  EXPECT_FALSE(anyFileHolds(a, "s:pending"));
  EXPECT_FALSE(anyFileHolds(a, "s:a's"));
  EXPECT_EQ(changes.all().size(), 1u);

  // And back again: the first account's values return, with its pending change.
  ASSERT_FALSE(account::SwitchAccountFolder(a.string(), kept.string(), &previous, &current));
  ASSERT_TRUE(eventually([&] { return changes.all().size() == 2; }));
  EXPECT_EQ(changes.all()[1], (std::vector<std::string>{"after", "unsaved 💾", "ключ"}));
  EXPECT_EQ(*store.stringForKey("unsaved 💾"), "pending");
}

// The same folder becomes another account's (a sync engine brings in the other account's
// identity): this device's values there are the old account's, kept aside locally and replaced
// in the folder, never merged into the new account.
TEST(LinuxStoreAccount, AnIdentityReplacedInPlaceKeepsTheOldValuesAside) {
  TempDir root;
  const fs::path a = root / "account", state = root / "state";
  LinuxKeyValueStore store(device(a, state));
  AccountChanges changes(store);
  store.setString("mine", "ä");
  ASSERT_TRUE(store.synchronize());
  ASSERT_TRUE(anyFileHolds(a / kStore, "s:mine"));

  writeFile(root / "id.tmp", "0123456789abcdef0123456789abcdef\n");
  fs::rename(root / "id.tmp", a / account::kIdentityFile);
  ASSERT_TRUE(eventually([&] { return !changes.all().empty(); }));
  EXPECT_EQ(changes.all()[0], (std::vector<std::string>{"ä"}));
  EXPECT_FALSE(store.objectForKey("ä"));
  // The device file in the folder loses the old account's value; the value is kept locally.
  ASSERT_TRUE(eventually([&] { return !anyFileHolds(a / kStore, "s:mine"); }));
  EXPECT_TRUE(anyFileHolds(state, "s:mine"));
  // A new launch on the folder is no further change.
  ASSERT_TRUE(store.synchronize());
  EXPECT_EQ(changes.all().size(), 1u);
}

// The identity file rewritten in place with another id of the same length, right after a write
// and long after the last read of it: the next write puts nothing of the old account into the
// folder, however close the edit comes to the write before it.
TEST(LinuxStoreAccount, AnIdentityEditedInPlaceRightAfterAWriteStopsTheNextWrite) {
  for (bool aged : {false, true}) {
    SCOPED_TRACE(aged ? "identity read long before the edit" : "identity made just before");
    TempDir root;
    const fs::path a = root / "account", state = root / "state";
    LinuxKeyValueStore::Options o = device(a, state);
    o.flushDelay = 1h;  // every write is synchronize's
    LinuxKeyValueStore store(o);
    store.setString("saved", "k");
    ASSERT_TRUE(store.synchronize());
    if (aged) {
      std::this_thread::sleep_for(2100ms);  // past a tick of any file system's clock
      store.setString("saved again", "k");
      ASSERT_TRUE(store.synchronize());
    }
    const std::string id = readFile(a / account::kIdentityFile);
    std::string other = id;
    other[0] = other[0] == 'f' ? '0' : 'f';
    writeFile(a / account::kIdentityFile, other);  // same file, same size
    store.setString("unsaved \u00fc", "pending");
    store.synchronize();
    EXPECT_FALSE(anyFileHolds(a / kStore, "unsaved")) << "the old account's change went into the new one";
  }
}

TEST(AccountIdentity, SwitchRefusesWhatIsNotAnotherAccount) {
  TempDir root;
  const fs::path a = root / "account";
  fs::create_directories(a / "inner");
  writeFile(root / "file", "x");
  std::string id;
  ASSERT_FALSE(account::EnsureAccountId(a.string(), &id));
  fs::create_directories(root / "same");
  fs::copy_file(a / account::kIdentityFile, root / "same" / account::kIdentityFile);
  struct Case {
    fs::path keep;
    int error;
  };
  for (const Case& c : {Case{a, EINVAL}, Case{a / "inner", EINVAL}, Case{root.path(), EINVAL}, Case{root / "file", ENOTDIR},
                        Case{root / "same", EEXIST}}) {
    std::string previous, current;
    platform::NSErrorPtr error = account::SwitchAccountFolder(a.string(), c.keep.string(), &previous, &current);
    ASSERT_TRUE(error) << c.keep;
    EXPECT_EQ(error->code(), c.error) << c.keep;
  }
  std::string previous, current;
  platform::NSErrorPtr missing =
      account::SwitchAccountFolder((root / "none").string(), (root / "new").string(), &previous, &current);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->code(), ENOENT);
  std::string after;
  ASSERT_FALSE(account::ReadAccountId(a.string(), &after));
  EXPECT_EQ(after, id);
}

// The record is rewritten only when what the store shows changed; a launch on the recorded
// account brings it up to date while the store runs, not only at exit.
TEST(LinuxStoreAccount, TheRecordIsWrittenOnlyWhenWhatTheStoreShowsChanged) {
  TempDir root;
  const fs::path a = root / "account", state = root / "state", record = state / "record.json";
  auto inode = [&] {
    struct stat st {};
    return ::stat(record.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  auto recorded = [&](const std::string& key, const Value& value) {
    account::Record r;
    return !account::ReadRecord(record.string(), &r) && r.digests[key] == account::ValueDigest(value);
  };
  otherDevice(a, {{"k", "v1"}});
  LinuxKeyValueStore::Options options = device(a, state);
  options.flushDelay = 5ms;
  {
    LinuxKeyValueStore store(options);
    EXPECT_TRUE(recorded("k", Value::string("v1"))) << "a first launch records before anything else";
  }
  const auto first = inode();
  ASSERT_NE(first, 0u);
  {
    LinuxKeyValueStore store(options);
    EXPECT_EQ(*store.stringForKey("k"), "v1");
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(inode(), first) << "nothing changed: not rewritten at launch";
  }
  EXPECT_EQ(inode(), first) << "nor at exit";

  otherDevice(a, {{"k", "ünïcode " + std::string(64 << 10, 'v')}});
  {
    LinuxKeyValueStore store(options);
    EXPECT_TRUE(eventually([&] { return recorded("k", Value::string("ünïcode " + std::string(64 << 10, 'v'))); }));
  }
  // A record whose digests are damaged behind a sound head is replaced by a whole one.
  std::string id;
  ASSERT_FALSE(account::ReadAccountId(a.string(), &id));
  writeFile(record, R"({"format":1,"account":")" + id + R"(","keys":{"k":1}})");
  {
    LinuxKeyValueStore store(options);
    AccountChanges changes(store);
    ASSERT_TRUE(store.synchronize());
    EXPECT_TRUE(eventually([&] { return recorded("k", Value::string("ünïcode " + std::string(64 << 10, 'v'))); }));
    EXPECT_TRUE(changes.all().empty());
  }
}

TEST(AccountIdentity, TheRecordedAccountIsReadFromTheHeadOrTheWholeRecord) {
  TempDir root;
  const fs::path file = root / "record.json";
  platform::Dictionary values;
  values.set("ключ", Value::string("v"));
  struct Case {
    std::string text;
    int error;            // 0: the account below
    std::string account;
  };
  const std::vector<Case> cases = {
      {account::EncodeRecord(account::RecordOf("abc-1", Value::dictionary(values))), 0, "abc-1"},
      {R"({"account":"other_2","format":1,"keys":{}})", 0, "other_2"},  // laid out otherwise: read whole
      {R"({"format":1,"account":"../x","keys":{}})", EINVAL, ""},
      {R"({"format":1,"account":"abc","keys")", EINVAL, ""},
      {"", EINVAL, ""},
  };
  for (const Case& c : cases) {
    writeFile(file, c.text);
    std::string id;
    platform::NSErrorPtr error = account::ReadRecordAccount(file.string(), &id);
    EXPECT_EQ(error ? error->code() : 0, c.error) << c.text;
    if (!c.error) {
      EXPECT_EQ(id, c.account) << c.text;
    }
  }
  std::string id;
  platform::NSErrorPtr missing = account::ReadRecordAccount((root / "none.json").string(), &id);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->code(), ENOENT);
}

TEST(AccountIdentity, DamagedIdentityAndRecordFilesAreRefused) {
  TempDir root;
  for (const std::string& text : std::vector<std::string>{"", "\n", "not an id!\n", std::string(200, 'a'), "a/b\n"}) {
    writeFile(root / account::kIdentityFile, text);
    std::string id;
    platform::NSErrorPtr error = account::EnsureAccountId(root.path().string(), &id);
    ASSERT_TRUE(error) << text;
    EXPECT_EQ(error->code(), EINVAL) << text;
    EXPECT_EQ(readFile(root / account::kIdentityFile), text) << "a damaged identity is never replaced";
  }
  for (const char* text : {"", "{", "[]", R"({"format":2,"account":"a","keys":{}})",
                                 R"({"format":1,"account":"../x","keys":{}})", R"({"format":1,"account":"a","keys":{"k":1}})"})
    EXPECT_FALSE(account::DecodeRecord(text)) << text;
  platform::Dictionary values;
  values.set("ключ 🎮", Value::string(std::string(1 << 20, 'v')));
  values.set("n", Value::integer(1));
  const account::Record record = account::RecordOf("abc", Value::dictionary(values));
  std::optional<account::Record> back = account::DecodeRecord(account::EncodeRecord(record));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->account, "abc");
  EXPECT_EQ(back->digests, record.digests);
  // A digest tells apart what the store tells apart: kinds as well as texts.
  EXPECT_NE(account::ValueDigest(Value::integer(1)), account::ValueDigest(Value::string("1")));
  EXPECT_NE(account::ValueDigest(Value::integer(1)), account::ValueDigest(Value::boolean(true)));
}

}  // namespace
