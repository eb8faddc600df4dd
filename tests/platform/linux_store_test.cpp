// The Linux key-value store: what reaches the device file, when, and what survives restarts,
// crashes, write failures, damaged files, hostile identifiers and other devices.

#include <gtest/gtest.h>

#include "platform/FileSystemLog.h"
#include "platform/SystemLog.h"
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/NSBundle.h"
#include "platform/NSJSONSerialization.h"
#include "platform/NSUbiquitousKeyValueStore.h"
#include "platform/Platform.h"
#include "platform/linux/FaultInjection.h"
#include "platform/linux/KeyValueFile.h"
#include "platform/linux/LinuxKeyValueStore.h"
#include "platform/linux/LinuxPlatform.h"
#include "platform/linux/Posix.h"
#include "support/LogCapture.h"
#include "support/Eventually.h"
#include "support/Files.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using platform::Array;
using platform::Dictionary;
using platform::LinuxKeyValueStore;
using platform::Value;
using platform::posix::testing::DiskFull;
using platform::posix::testing::ReadOnly;
using platform::posix::testing::ScopedFault;
using namespace std::chrono_literals;

namespace {




std::vector<std::string> namesIn(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Every regular file below root, relative to it.
std::vector<std::string> filesBelow(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) out.push_back(fs::relative(e.path(), root).string());
  std::sort(out.begin(), out.end());
  return out;
}

LinuxKeyValueStore::Options options(const fs::path& folder, std::string device = "device-a") {
  LinuxKeyValueStore::Options o;
  o.folder = folder.string();
  o.deviceId = std::move(device);
  return o;
}

std::optional<platform::kvfile::DeviceFile> decodeFile(const fs::path& path) {
  return platform::kvfile::DecodeDeviceFile(readFile(path), nullptr);
}

// A clock reading of this machine's wall clock plus `ahead`.
std::uint64_t readingIn(std::chrono::milliseconds ahead) {
  return platform::kvfile::HybridLogicalClock::wallReading() +
         (static_cast<std::uint64_t>(ahead.count()) << platform::kvfile::HybridLogicalClock::kCounterBits);
}

// A device file holding one string entry.
std::string fileWith(const std::string& key, std::uint64_t clock, const std::string& value) {
  return R"({"format":1,"device":"x","entries":{")" + key + R"(":{"clock":)" + std::to_string(clock) +
         R"(,"value":["s:)" + value + R"("]}}})";
}

// The CRC-32 a journal record's head holds for its text.
std::uint32_t crc32Of(std::string_view bytes) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : bytes) {
    c ^= b;
    for (int bit = 0; bit < 8; ++bit) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
  }
  return c ^ 0xFFFFFFFFu;
}

// Every line that contains the text.
std::size_t linesWith(const LogCapture& log, const std::string& text) {
  auto lines = log.lines();
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

// A dictionary nested `levels` deep: {"d": {"d": … {"leaf": 1}}}.
Value nested(std::size_t levels) {
  Dictionary leaf;
  leaf.set("leaf", Value::integer(1));
  Value v = Value::dictionary(std::move(leaf));
  for (std::size_t i = 1; i < levels; ++i) {
    Dictionary d;
    d.set("d", std::move(v));
    v = Value::dictionary(std::move(d));
  }
  return v;
}

// Equality that also holds for NaN and tells 0.0 from -0.0.
bool same(const Value& a, const Value& b) {
  if (a.kind() == Value::Kind::Real && b.kind() == Value::Kind::Real) {
    double x = a.realPayload(), y = b.realPayload();
    return (std::isnan(x) && std::isnan(y)) || (x == y && std::signbit(x) == std::signbit(y));
  }
  return a == b;
}

const std::vector<std::pair<std::string, Value>>& everyKind() {
  static const auto* values = new std::vector<std::pair<std::string, Value>>{
      {"null", Value::null()},
      {"true", Value::boolean(true)},
      {"false", Value::boolean(false)},
      {"zero", Value::integer(0)},
      {"int min", Value::integer(std::numeric_limits<std::int64_t>::min())},
      {"int max", Value::integer(std::numeric_limits<std::int64_t>::max())},
      {"uint max", Value::unsignedInteger(std::numeric_limits<std::uint64_t>::max())},
      {"real", Value::real(0.1)},
      {"real whole", Value::real(3.0)},
      {"real negative zero", Value::real(-0.0)},
      {"real tiny", Value::real(std::numeric_limits<double>::denorm_min())},
      {"real nan", Value::real(std::numeric_limits<double>::quiet_NaN())},
      {"real inf", Value::real(-std::numeric_limits<double>::infinity())},
      {"date", Value::date(1700000000.123)},
      {"date before 1970", Value::date(-86400.5)},
      {"string", Value::string("héllo \"wörld\"\n\t\\ \xF0\x9F\x8E\xAE")},
      {"string empty", Value::string("")},
      {"string with colon prefix", Value::string("s:i:42")},
      {"string with NUL", Value::string(std::string("a\0b", 3))},
      {"data", Value::data(std::string("\x00\x01\x7f\x80\xff", 5))},
      {"data empty", Value::data("")},
      {"array", Value::array({Value::integer(1), Value::string("two"), Value::array({}), Value::dictionary({})})},
      {"dictionary", [] {
         Dictionary d;
         d.set("b", Value::boolean(false));
         d.set("", Value::real(2.5));
         d.set("n", Value::null());
         d.set("list", Value::array({Value::date(1.0), Value::data("x")}));
         return Value::dictionary(std::move(d));
       }()},
      {"nested to the limit", nested(platform::NSJSONSerialization::kMaxDepth)},
      {"", Value::string("the empty key")},
      {"ключ", Value::string("a key that is not ASCII")},
  };
  return *values;
}

TEST(LinuxStore, EveryValueKindSurvivesARestart) {
  TempDir temp;
  {
    LinuxKeyValueStore store(options(temp.path()));
    for (const auto& [key, value] : everyKind()) store.setObject(value, key);
    EXPECT_TRUE(store.synchronize());
  }
  auto file = decodeFile(temp.path() / "device-a.json");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->entries.size(), everyKind().size());
  EXPECT_EQ(file->rejected, 0u);

  LinuxKeyValueStore again(options(temp.path()));
  for (const auto& [key, value] : everyKind()) {
    std::optional<Value> read = again.objectForKey(key);
    ASSERT_TRUE(read) << key;
    EXPECT_TRUE(same(*read, value)) << key << ": " << read->description();
  }
  EXPECT_EQ(again.dictionaryRepresentation().asDictionary()->size(), everyKind().size());
}

TEST(LinuxStore, ChangesReachDiskWithoutSynchronize) {
  TempDir temp;
  LinuxKeyValueStore store(options(temp.path()));
  store.setString("first", "k");
  store.setString("second", "k");
  store.setDouble(1.5, "d");
  fs::path file = temp.path() / "device-a.json";
  ASSERT_TRUE(eventually([&] {
    auto f = decodeFile(file);
    return f && f->entries.size() == 2;
  }));
  LinuxKeyValueStore reader(options(temp.path(), "device-b"));
  EXPECT_EQ(reader.stringForKey("k"), "second");
  EXPECT_EQ(reader.doubleForKey("d"), 1.5);
}

// The writer thread is started by the watcher, after the store opened: a store changed and closed
// at once (before or while that happens, as a game that quits on its first frame) still writes
// its change, and closing never waits for a writer that was not started.
TEST(LinuxStore, AStoreChangedAndClosedAsSoonAsItOpensKeepsTheChange) {
  TempDir temp;
  for (int round = 0; round < 20; ++round) {
    LinuxKeyValueStore store(options(temp.path()));
    store.setString("sauvegarde n°" + std::to_string(round), "partie été");
  }
  LinuxKeyValueStore reader(options(temp.path(), "device-b"));
  EXPECT_EQ(reader.stringForKey("partie été"), "sauvegarde n°19");
}

TEST(LinuxStore, ARemovedKeyStaysRemoved) {
  TempDir temp;
  {
    LinuxKeyValueStore store(options(temp.path()));
    store.setString("v", "gone");
    store.setString("v", "kept");
    ASSERT_TRUE(store.synchronize());
    store.removeObjectForKey("gone");
    store.removeObjectForKey("never there");
    ASSERT_TRUE(store.synchronize());
  }
  {
    LinuxKeyValueStore store(options(temp.path()));
    EXPECT_FALSE(store.objectForKey("gone"));
    EXPECT_EQ(store.stringForKey("kept"), "v");
    auto file = decodeFile(temp.path() / "device-a.json");
    ASSERT_TRUE(file);
    ASSERT_EQ(file->entries.size(), 2u);  // "gone" as a tombstone; nothing for "never there"
  }
  // A device that removes another device's value: the removal wins there and everywhere after.
  {
    LinuxKeyValueStore b(options(temp.path(), "device-b"));
    ASSERT_EQ(b.stringForKey("kept"), "v");
    b.removeObjectForKey("kept");
    ASSERT_TRUE(b.synchronize());
  }
  for (const char* device : {"device-a", "device-b", "device-c"}) {
    LinuxKeyValueStore store(options(temp.path(), device));
    EXPECT_FALSE(store.objectForKey("kept")) << device;
    EXPECT_TRUE(store.dictionaryRepresentation().asDictionary()->empty()) << device;
  }
}

TEST(LinuxStore, TwoDevicesWriteTwoFilesAndTheLatestChangeWins) {
  TempDir temp;
  {
    LinuxKeyValueStore z(options(temp.path(), "device-z"));
    z.setString("from z", "shared");
    z.setString("z", "only-z");
    ASSERT_TRUE(z.synchronize());
  }
  {
    // Started after z's change, so its change is the later one, although its name sorts first.
    LinuxKeyValueStore a(options(temp.path(), "device-a"));
    ASSERT_EQ(a.stringForKey("shared"), "from z");
    a.setString("from a", "shared");
    a.setString("a", "only-a");
    ASSERT_TRUE(a.synchronize());
  }
  EXPECT_EQ(namesIn(temp.path()), (std::vector<std::string>{"device-a.json", "device-z.json"}));
  for (const char* device : {"device-a", "device-z", "device-c"}) {
    LinuxKeyValueStore store(options(temp.path(), device));
    EXPECT_EQ(store.stringForKey("shared"), "from a") << device;
    EXPECT_EQ(store.stringForKey("only-a"), "a") << device;
    EXPECT_EQ(store.stringForKey("only-z"), "z") << device;
  }
}

TEST(LinuxStore, ConcurrentChangesReachTheFileAsMemoryHoldsThem) {
  TempDir temp;
  Value expected;
  {
    auto o = options(temp.path());
    o.flushDelay = 1ms;  // the writer thread writes while the changes go on
    LinuxKeyValueStore store(o);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&store, t] {
        for (int i = 0; i < 2000; ++i) {
          std::string key = "key" + std::to_string(i % 50);  // every thread changes the same keys
          if (i % 7 == 3)
            store.removeObjectForKey(key);
          else
            store.setObject(Value::integer(t * 100000 + i), key);
          if (i % 500 == 0) store.synchronize();
        }
      });
    for (auto& thread : threads) thread.join();
    ASSERT_TRUE(store.synchronize());
    expected = store.dictionaryRepresentation();
  }
  LinuxKeyValueStore again(options(temp.path()));
  EXPECT_EQ(again.dictionaryRepresentation(), expected);
}

TEST(LinuxStore, MergeOrdersByClockThenDevice) {
  // Clocks an hour ahead of this machine's (still believed), so that only the merge can put its
  // next change later.
  const std::uint64_t t = readingIn(std::chrono::hours(1));
  auto deviceFile = [](std::uint64_t clock, const std::string& value) { return fileWith("k", clock, value); };
  auto removal = [](std::uint64_t clock) {
    return R"({"format":1,"device":"x","entries":{"k":{"clock":)" + std::to_string(clock) + R"(,"removed":true}}})";
  };
  struct Case {
    std::string a, b;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {deviceFile(t + 5, "a"), deviceFile(t + 7, "b"), "b"},
      {deviceFile(t + 9, "a"), deviceFile(t + 7, "b"), "a"},
      {deviceFile(t + 7, "a"), deviceFile(t + 7, "b"), "b"},  // same clock: the greater device name
      {removal(t + 8), deviceFile(t + 7, "b"), std::nullopt},
      {deviceFile(t + 9, "a"), removal(t + 8), "a"},
  };
  for (const Case& c : cases) {
    TempDir temp;
    writeFile(temp.path() / "alpha.json", c.a);
    writeFile(temp.path() / "beta.json", c.b);
    LogCapture log;
    LinuxKeyValueStore store(options(temp.path(), "gamma"));
    EXPECT_EQ(store.stringForKey("k"), c.expected) << c.a << " / " << c.b;
    EXPECT_TRUE(log.lines().empty());
    // This device's next change is later than any clock it has seen.
    store.setString("mine", "k");
    ASSERT_TRUE(store.synchronize());
    LinuxKeyValueStore other(options(temp.path(), "delta"));
    EXPECT_EQ(other.stringForKey("k"), "mine");
  }
}

TEST(LinuxStore, DamagedOwnFileIsSetAsideAndNotOverwritten) {
  const std::string good =
      R"({"format":1,"device":"device-a","entries":{"ok":{"clock":10,"value":["i:7"]},)"
      R"("bad":{"clock":11,"value":["x:?"]}}})";
  struct Case {
    const char* what;
    std::string bytes;
    bool keepsOk;  // whether the readable entry survives
  };
  const Case cases[] = {
      {"garbage", "\x01\x02 not json", false},
      {"truncated", good.substr(0, good.size() / 2), false},
      {"other format", R"({"format":99,"entries":{}})", false},
      {"not an object", "[1,2,3]", false},
      {"one malformed entry", good, true},
  };
  for (const Case& c : cases) {
    TempDir temp;
    writeFile(temp.path() / "device-a.json", c.bytes);
    writeFile(temp.path() / "device-b.json", R"({"format":1,"device":"device-b","entries":{"other":{"clock":5,"value":["s:b"]}}})");
    LogCapture log;
    {
      LinuxKeyValueStore store(options(temp.path()));
      EXPECT_EQ(store.stringForKey("other"), "b") << c.what;
      EXPECT_EQ(store.objectForKey("ok").has_value(), c.keepsOk) << c.what;
      ASSERT_EQ(log.lines().size(), 1u) << c.what;
      EXPECT_NE(log.lines()[0].find("device-a.json"), std::string::npos) << log.lines()[0];
      store.setString("new", "fresh");
      ASSERT_TRUE(store.synchronize());
    }
    // The damaged bytes are kept, byte for byte, beside the new file.
    std::vector<std::string> names = namesIn(temp.path());
    ASSERT_EQ(names.size(), 3u) << c.what;
    EXPECT_EQ(names[0], "device-a.json");
    EXPECT_TRUE(names[1].starts_with("device-a.json.corrupt-")) << names[1];
    EXPECT_EQ(readFile(temp.path() / names[1]), c.bytes) << c.what;
    EXPECT_EQ(names[2], "device-b.json");
    LinuxKeyValueStore again(options(temp.path()));
    EXPECT_EQ(again.stringForKey("fresh"), "new") << c.what;
    EXPECT_EQ(again.objectForKey("ok").has_value(), c.keepsOk) << c.what;
  }
}

TEST(LinuxStore, AnOwnFileThatCannotBeReadNowIsNeitherSetAsideNorOverwritten) {
  // The file may well be whole (a read that failed for want of descriptors, a network error):
  // a link in its place stands for such a read here. The session keeps values in memory.
  TempDir temp;
  const std::string saved = R"({"format":1,"device":"device-a","entries":{"save":{"clock":10,"value":["s:precious"]}}})";
  writeFile(temp.path() / "real.json", saved);
  fs::create_symlink(temp.path() / "real.json", temp.path() / "device-a.json");
  LogCapture log;
  {
    LinuxKeyValueStore store(options(temp.path()));
    store.setString("later", "k");
    EXPECT_EQ(store.stringForKey("k"), "later");
    EXPECT_FALSE(store.synchronize());
  }
  EXPECT_TRUE(fs::is_symlink(temp.path() / "device-a.json"));
  EXPECT_EQ(readFile(temp.path() / "real.json"), saved);
  EXPECT_EQ(namesIn(temp.path()), (std::vector<std::string>{"device-a.json", "real.json"}));
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_NE(log.lines()[0].find("values stay in memory only"), std::string::npos) << log.lines()[0];
}

// A reading more than a day ahead of this machine's clock, in another device's file or in this
// device's own (a clock that was set wrong and then corrected), is not believed: it moves no
// device's clock, so later changes still win by time everywhere, and it loses to real changes.
TEST(LinuxStore, AReadingFarAheadOfThisMachinesClockIsNotBelieved) {
  const std::uint64_t top = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  struct Case {
    const char* file;  // which device file holds the reading
    std::uint64_t clock;
  };
  const Case cases[] = {
      {"zzz.json", top},  // a name that wins every tie
      {"aaa.json", top},
      {"zzz.json", readingIn(std::chrono::hours(25))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + std::to_string(c.clock));
    TempDir temp;
    writeFile(temp.path() / c.file, fileWith("x", c.clock, "from the future"));
    {
      LogCapture log;
      LinuxKeyValueStore bbb(options(temp.path(), "bbb"));
      EXPECT_EQ(log.lines().size(), 1u);  // said once, naming the file
      EXPECT_EQ(linesWith(log, (temp.path() / c.file).string()), 1u);
      bbb.setString("earlier", "j");
      ASSERT_TRUE(bbb.synchronize());
    }
    {
      LinuxKeyValueStore aaa(options(temp.path(), "aaa"));
      EXPECT_EQ(aaa.stringForKey("x"), "from the future");  // still there while nothing else holds x
      aaa.setString("later", "j");
      aaa.setString("real", "x");
      ASSERT_TRUE(aaa.synchronize());
    }
    for (const char* device : {"aaa", "bbb", "ccc", "zzz"}) {
      LinuxKeyValueStore store(options(temp.path(), device));
      EXPECT_EQ(store.stringForKey("j"), "later") << device;
      EXPECT_EQ(store.stringForKey("x"), "real") << device;
    }
    // The honest devices' clocks stayed with the wall clock.
    const std::uint64_t bound = readingIn(std::chrono::hours(24));
    for (const char* file : {"aaa.json", "bbb.json"}) {
      auto decoded = decodeFile(temp.path() / file);
      ASSERT_TRUE(decoded) << file;
      for (const auto& [key, entry] : decoded->entries)
        if (entry.value && *entry.value != Value::string("from the future")) {
          EXPECT_LT(entry.clock, bound) << key;
        }
    }
  }
}

// The clock resumes after every reading it believed, its own included, even one ahead of the
// wall clock, so that a change after a restart is later than every change before it.
TEST(LinuxStore, TheClockNeverRunsBackwardsAcrossRestarts) {
  TempDir temp;
  std::uint64_t latest = readingIn(std::chrono::hours(2));
  writeFile(temp.path() / "device-a.json", fileWith("ahead", latest, "v"));
  for (int launch = 0; launch < 3; ++launch) {
    {
      LinuxKeyValueStore store(options(temp.path()));
      store.setString("v", "k" + std::to_string(launch));
      ASSERT_TRUE(store.synchronize());
    }
    auto decoded = decodeFile(temp.path() / "device-a.json");
    ASSERT_TRUE(decoded);
    std::uint64_t before = latest;
    for (const auto& [key, entry] : decoded->entries) {
      if (key == "k" + std::to_string(launch)) {
        EXPECT_GT(entry.clock, before) << launch;
      }
      latest = std::max(latest, entry.clock);
    }
  }
}

TEST(LinuxStore, TwoProcessesOfOneDeviceWriteTwoFilesAndLoseNothing) {
  TempDir temp;
  auto locked = [&] {
    auto o = options(temp.path() / "store");
    o.lockFolder = (temp.path() / "locks").string();
    return o;
  };
  {
    LinuxKeyValueStore first(locked()), second(locked());
    first.setString("from the first", "a");
    second.setString("from the second", "b");
    ASSERT_TRUE(first.synchronize());
    ASSERT_TRUE(second.synchronize());
    EXPECT_EQ(fs::path(first.devicePath()).filename(), "device-a.json");
    EXPECT_EQ(fs::path(second.devicePath()).filename(), "device-a-2.json");
  }
  LinuxKeyValueStore later(locked());  // the first slot is free again
  EXPECT_EQ(fs::path(later.devicePath()).filename(), "device-a.json");
  EXPECT_EQ(later.stringForKey("a"), "from the first");
  EXPECT_EQ(later.stringForKey("b"), "from the second");
}

// One device id in two homes (or on two machines from one disk image): each store notices the
// other's writes to the shared device file, one of them moves to a new device id, and no value
// is lost.
TEST(LinuxStore, OneDeviceIdInTwoHomesLosesNoValue) {
  TempDir temp;
  auto home = [&](const char* name) {
    auto o = options(temp.path() / "store");
    o.lockFolder = (temp.path() / name / "locks").string();
    o.flushDelay = 1ms;  // the writer threads write while the changes go on
    return o;
  };
  LogCapture log;
  {
    LinuxKeyValueStore one(home("one")), two(home("two"));
    for (int i = 0; i < 600; ++i) {
      (i % 2 ? one : two).setObject(Value::integer(i), "key" + std::to_string(i));
      if (i % 100 == 99) std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(one.synchronize());
    EXPECT_TRUE(two.synchronize());
    EXPECT_NE(one.devicePath(), two.devicePath());
  }
  EXPECT_GE(linesWith(log, "keeps every value"), 1u);
  LinuxKeyValueStore reader(options(temp.path() / "store", "reader"));
  EXPECT_EQ(reader.dictionaryRepresentation().asDictionary()->size(), 600u);
  std::vector<int> missing;
  for (int i = 0; i < 600; ++i)
    if (reader.objectForKey("key" + std::to_string(i)) != Value::integer(i)) missing.push_back(i);
  EXPECT_TRUE(missing.empty()) << missing.size() << " values lost, the first " << missing[0];
}

// A lock folder that cannot be made or opened is reported as what it is, not as every slot held.
TEST(LinuxStore, ALockThatCannotBeTakenSaysWhy) {
  using platform::posix::Call;
  struct Case {
    const char* what;
    std::optional<platform::posix::testing::Fault> fault;
    const char* expected;
  };
  const Case cases[] = {
      {"mkdir", platform::posix::testing::Fault{.call = Call::Mkdir, .error = EACCES, .below = {}}, "Permission denied"},
      {"open", platform::posix::testing::Fault{.call = Call::Open, .error = EMFILE, .below = {}, .openFlags = O_CREAT},
       "Too many open files"},
      {"every slot held", std::nullopt, "in use by other processes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir temp;
    auto o = options(temp.path() / "store");
    o.lockFolder = (temp.path() / "state/locks").string();
    std::vector<std::unique_ptr<LinuxKeyValueStore>> holders;
    if (!c.fault)
      while (holders.size() < 16) holders.push_back(std::make_unique<LinuxKeyValueStore>(o));
    LogCapture log;
    std::optional<LinuxKeyValueStore> store;
    {
      std::optional<ScopedFault> fault;
      if (c.fault) {
        auto f = *c.fault;
        f.below = (temp.path() / "state").string();
        fault.emplace(f);
      }
      store.emplace(o);
      if (fault) {
        EXPECT_GE(fault->failures(), 1u);
      }
    }
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].find(c.expected), std::string::npos) << log.lines()[0];
    EXPECT_NE(log.lines()[0].find("values stay in memory only"), std::string::npos) << log.lines()[0];
    store->setString("in memory", "k");
    EXPECT_EQ(store->stringForKey("k"), "in memory");
    EXPECT_FALSE(store->synchronize());
  }
}

TEST(LinuxStore, DamagedFileOfAnotherDeviceIsLeftAlone) {
  TempDir temp;
  writeFile(temp.path() / "device-b.json", "{broken");
  LogCapture log;
  LinuxKeyValueStore store(options(temp.path()));
  store.setString("v", "k");
  ASSERT_TRUE(store.synchronize());
  EXPECT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(readFile(temp.path() / "device-b.json"), "{broken");
  EXPECT_EQ(namesIn(temp.path()), (std::vector<std::string>{"device-a.json", "device-b.json"}));
}

// Writes fail while the store's folder cannot be created: a file sits where a parent folder
// belongs (this fails for root too, unlike permissions).
TEST(LinuxStore, FailedWriteKeepsValuesAndIsRetried) {
  TempDir temp;
  fs::path blocker = temp.path() / "kvstore";
  writeFile(blocker, "in the way");
  LinuxKeyValueStore store(options(blocker / "store"));
  LogCapture log;
  store.setString("kept", "k");
  EXPECT_FALSE(store.synchronize());
  EXPECT_FALSE(store.synchronize());
  EXPECT_EQ(store.stringForKey("k"), "kept");
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);  // one line for the failure, not one per attempt
  EXPECT_NE(lines[0].find((blocker / "store/device-a.json").string()), std::string::npos) << lines[0];

  fs::remove(blocker);
  store.setString("also", "k2");
  EXPECT_TRUE(store.synchronize());
  LinuxKeyValueStore again(options(blocker / "store"));
  EXPECT_EQ(again.stringForKey("k"), "kept");
  EXPECT_EQ(again.stringForKey("k2"), "also");
}

TEST(LinuxStore, ReadOnlyFolder) {
  TempDir temp;
  {
    LinuxKeyValueStore store(options(temp.path()));
    store.setString("old", "k");
    ASSERT_TRUE(store.synchronize());
  }
  LogCapture log;
  LinuxKeyValueStore store(options(temp.path()));
  {
    ScopedFault readOnly(ReadOnly(temp.path()));
    EXPECT_EQ(store.stringForKey("k"), "old");  // reading still works
    store.setString("new", "k");
    EXPECT_FALSE(store.synchronize());
    EXPECT_EQ(store.stringForKey("k"), "new");
    EXPECT_EQ(log.lines().size(), 1u);
  }
  EXPECT_TRUE(store.synchronize());
  LinuxKeyValueStore again(options(temp.path(), "device-b"));
  EXPECT_EQ(again.stringForKey("k"), "new");
}

// A full disk: the write is cut short, then fails, and the old file stays whole.
TEST(LinuxStore, FullDiskLeavesTheOldFileWhole) {
  TempDir temp;
  LinuxKeyValueStore store(options(temp.path()));
  store.setString("small", "k");
  ASSERT_TRUE(store.synchronize());
  const std::string before = readFile(temp.path() / "device-a.json");

  LogCapture log;
  bool written;
  {
    ScopedFault full(DiskFull(temp.path(), 4096));
    store.setString(std::string(100000, 'x'), "big");
    written = store.synchronize();
  }
  EXPECT_FALSE(written);
  EXPECT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(readFile(temp.path() / "device-a.json"), before);
  EXPECT_EQ(namesIn(temp.path()), std::vector<std::string>{"device-a.json"});  // no temporary file left
  EXPECT_EQ(store.stringForKey("big")->size(), 100000u);
  EXPECT_TRUE(store.synchronize());
  LinuxKeyValueStore again(options(temp.path(), "device-b"));
  EXPECT_EQ(again.stringForKey("big")->size(), 100000u);
}

// Whichever step of a write fails, of an append to the journal (opening the folder or the file,
// writing, flushing) or of a whole rewrite (also closing the temporary file, renaming), the old
// file stays whole, no temporary file is left, each kind of failure is logged once however often
// it recurs, and a later attempt writes everything. A failed append is followed by a whole
// rewrite, so the journal's attempts log its own failure and the rewrite's.
TEST(LinuxStore, AFailureAtAnyStepOfAWriteKeepsTheOldFileAndIsRetried) {
  using platform::posix::Call;
  struct Case {
    const char* step;
    Call call;
    int error;
    bool inAppend;  // a step of an append too (an append has no temporary file to close or rename)
  };
  const Case cases[] = {
      {"open", Call::Open, EMFILE, true},    {"write", Call::Write, ENOSPC, true}, {"fsync", Call::Fsync, EIO, true},
      {"close", Call::Close, EIO, false},    {"rename", Call::Rename, EIO, false},
  };
  // Whole rewrites; records appended; records written over room made by an earlier record.
  enum class Mode { Whole, Append, InPlace };
  for (Mode mode : {Mode::InPlace, Mode::Append, Mode::Whole}) {
    const bool journal = mode != Mode::Whole;
    for (const Case& c : cases) {
      if (journal && !c.inAppend) continue;
      SCOPED_TRACE(std::string(c.step) + (mode == Mode::InPlace ? ", in place" : journal ? ", append" : ", whole rewrite"));
      TempDir temp;
      auto o = options(temp.path());
      o.flushDelay = o.maxFlushDelay = std::chrono::hours(1);  // only synchronize() writes
      o.journal = journal;
      o.journalInPlace = mode == Mode::InPlace;
      LinuxKeyValueStore store(o);
      store.setString("old", "k");
      ASSERT_TRUE(store.synchronize());
      if (mode == Mode::InPlace) {
        store.setString("\xC3\xA4lter", "k\xC3\xA9");
        ASSERT_TRUE(store.synchronize());
        ASSERT_GT(platform::kvfile::JournalRoom(readFile(temp.path() / "device-a.json")), 0u);
      }
      // What the file holds: a failure cuts off the room after the last record, no more.
      auto held = [&] {
        const std::string text = readFile(temp.path() / "device-a.json");
        return text.substr(0, text.size() - platform::kvfile::JournalRoom(text));
      };
      const std::string before = held();

      LogCapture log;
      store.setString("new", "k");
      for (int attempt = 0; attempt < 3; ++attempt) {
        // The first such call of the attempt fails.
        ScopedFault fault({.call = c.call, .error = c.error, .count = 1, .below = temp.path().string()});
        EXPECT_FALSE(store.synchronize());
        EXPECT_EQ(fault.failures(), 1u);
      }
      EXPECT_EQ(log.lines().size(), journal && c.call != Call::Open ? 2u : 1u);
      EXPECT_EQ(held(), before);
      EXPECT_EQ(namesIn(temp.path()), std::vector<std::string>{"device-a.json"});
      EXPECT_EQ(store.stringForKey("k"), "new");
      EXPECT_TRUE(store.synchronize());
      LinuxKeyValueStore again(options(temp.path(), "device-b"));
      EXPECT_EQ(again.stringForKey("k"), "new");
    }
  }
}

// The writer thread retries a failed write by itself, without a synchronize().
TEST(LinuxStore, TheWriterRetriesAFailedRename) {
  TempDir temp;
  LinuxKeyValueStore store(options(temp.path()));
  ScopedFault fault({.call = platform::posix::Call::Rename, .error = EIO, .count = 1,
                     .below = temp.path().string()});
  store.setString("written later", "k");
  ASSERT_TRUE(eventually([&] { return fault.failures() == 1; }));
  EXPECT_FALSE(fs::exists(temp.path() / "device-a.json"));
  ASSERT_TRUE(eventually([&] {
    auto file = decodeFile(temp.path() / "device-a.json");
    return file && file->entries.size() == 1;
  }));
  LinuxKeyValueStore again(options(temp.path(), "device-b"));
  EXPECT_EQ(again.stringForKey("k"), "written later");
}

// The writer never writes a file that the reader would refuse at the next launch.
TEST(LinuxStore, AStoreLargerThanAFileCanHoldKeepsTheLastGoodFile) {
  TempDir temp;
  LinuxKeyValueStore store(options(temp.path()));
  store.setString("Zo\xC3\xAB", "player");
  ASSERT_TRUE(store.synchronize());
  const std::string before = readFile(temp.path() / "device-a.json");

  // The store's limits refuse such a value from a script; a sync engine's copy of this device's
  // file, as large as a file may be, brings one all the same, as this device's own edit.
  LogCapture log;
  const std::string copy = "device-a.sync-conflict-20240611-101500-ABCDEFG.json";
  const std::string head = R"({"format":1,"device":"device-a","entries":{"huge":{"clock":65536,"value":["s:)";
  const std::string tail = R"("]}}})";
  writeFile(temp.path() / copy,
            head + std::string(platform::kvfile::kMaxFileSize - head.size() - tail.size(), 'x') + tail);
  store.rescan();
  ASSERT_TRUE(store.objectForKey("huge"));
  EXPECT_FALSE(store.synchronize());
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_NE(log.lines()[0].find("bytes a store file can hold"), std::string::npos) << log.lines()[0];
  EXPECT_EQ(readFile(temp.path() / "device-a.json"), before);
  EXPECT_EQ(namesIn(temp.path()), (std::vector<std::string>{"device-a.json", copy}));
  EXPECT_TRUE(store.objectForKey("huge"));  // still in memory for this session

  // Once the store fits again, it is written; a new launch reads it.
  store.removeObjectForKey("huge");
  EXPECT_TRUE(store.synchronize());
  LinuxKeyValueStore again(options(temp.path(), "device-b"));
  EXPECT_EQ(again.stringForKey("player"), "Zo\xC3\xAB");
  EXPECT_FALSE(again.objectForKey("huge"));
}

TEST(LinuxStore, ValuesTooDeepToStoreStayInMemoryAndTheRestIsWritten) {
  TempDir temp;
  LogCapture log;
  LinuxKeyValueStore store(options(temp.path()));
  store.setObject(nested(platform::NSJSONSerialization::kMaxDepth + 1), "deep");
  store.setString("v", "plain");
  EXPECT_TRUE(store.synchronize());
  EXPECT_TRUE(store.objectForKey("deep"));
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_NE(log.lines()[0].find("\"deep\""), std::string::npos);
  LinuxKeyValueStore again(options(temp.path()));
  EXPECT_EQ(again.stringForKey("plain"), "v");
  EXPECT_FALSE(again.objectForKey("deep"));
}

// ---- The journal ----

// The entries of a decoded file, by key: the value's text (or "removed").
std::map<std::string, std::string> entriesOf(const platform::kvfile::DeviceFile& file) {
  std::map<std::string, std::string> out;
  for (const auto& [key, entry] : file.entries) {
    std::string text = "removed";
    if (entry.value)
      text = entry.value->asString() ? *entry.value->asString() : std::to_string(entry.value->asData()->size());
    out[key] = text;
  }
  return out;
}

ino_t inodeOf(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Records apply in order over the base; a file cut anywhere reads as the base and the whole
// records before the cut, never with a key lost; a damaged record in the middle is skipped and
// the later ones still apply. Text that looks like a record's start inside a value or key
// (a line break then '#') and non-ASCII keys stay where they belong.
TEST(LinuxStoreJournal, RecordsApplyInOrderAndACutOrDamagedOneIsSkipped) {
  using platform::kvfile::Entry;
  namespace kv = platform::kvfile;
  platform::NSErrorPtr error;
  const std::string tricky = "line one\n#0000abcd {\"entries\":{}}";
  auto base = kv::EncodeDeviceFile("device-a", {{"Zo\xC3\xAB", Entry{Value::string("v1"), 10}},
                                                {"gone", Entry{Value::string("x"), 11}},
                                                {"kept\n#key", Entry{Value::string(tricky), 12}}},
                                   nullptr, &error, "first");
  auto one = kv::EncodeJournalRecord({{"Zo\xC3\xAB", Entry{Value::string("v2"), 20}}, {"gone", Entry{std::nullopt, 21}}},
                                     nullptr, &error, "second");
  auto two = kv::EncodeJournalRecord({{"\xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87", Entry{Value::data(std::string(1000, '\xFF')), 30}}},
                                     nullptr, &error, "third");
  ASSERT_TRUE(base && one && two);
  const std::string text = *base + *one + *two;
  const std::map<std::string, std::string> atBase{{"Zo\xC3\xAB", "v1"}, {"gone", "x"}, {"kept\n#key", tricky}};
  std::map<std::string, std::string> afterOne = atBase;
  afterOne["Zo\xC3\xAB"] = "v2";
  afterOne["gone"] = "removed";
  std::map<std::string, std::string> afterTwo = afterOne;
  afterTwo["\xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87"] = "1000";

  for (std::size_t cut = base->size(); cut <= text.size(); ++cut) {
    SCOPED_TRACE(cut);
    auto file = kv::DecodeDeviceFile(std::string_view(text).substr(0, cut), nullptr);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->rejected, 0u);
    const std::size_t whole = cut >= text.size() ? 2 : cut >= base->size() + one->size() ? 1 : 0;
    EXPECT_EQ(file->records, whole);
    EXPECT_EQ(entriesOf(*file), whole == 2 ? afterTwo : whole == 1 ? afterOne : atBase);
    EXPECT_EQ(file->instance, whole == 2 ? "third" : whole == 1 ? "second" : "first");
    // A lone line break after the base or a record is room left for records, not a torn one.
    const bool whole_end = cut == base->size() || cut == base->size() + one->size() || cut == text.size();
    const bool room_end = cut == base->size() + 1 || cut == base->size() + one->size() + 1;
    EXPECT_EQ(file->torn, !whole_end && !room_end);
    EXPECT_EQ(file->baseBytes, base->size());
  }

  // Room made for records (line breaks at the end) after the base, after the records, and after
  // a record cut short where the room went on: the same entries, and only the cut one is torn;
  // the scan takes the same texts.
  const std::string room(5000, '\n');
  const std::string torn = *base + *one + two->substr(0, two->size() / 2);
  struct Padded {
    std::string text;
    std::size_t records;
    bool torn;
  };
  for (const Padded& padded : {Padded{*base + room, 0, false}, Padded{text + room, 2, false},
                               Padded{torn + room, 1, true}, Padded{text + "\n", 2, false}}) {
    SCOPED_TRACE(padded.text.size());
    auto file = kv::DecodeDeviceFile(padded.text, nullptr);
    auto plain = kv::DecodeDeviceFile(padded.text.substr(0, padded.text.size() - kv::JournalRoom(padded.text)), nullptr);
    ASSERT_TRUE(file && plain);
    EXPECT_EQ(entriesOf(*file), entriesOf(*plain));
    EXPECT_EQ(entriesOf(*file), padded.records == 2 ? afterTwo : padded.records == 1 ? afterOne : atBase);
    EXPECT_EQ(file->records, padded.records);
    EXPECT_EQ(file->torn, padded.torn);
    EXPECT_EQ(file->baseBytes, base->size());
    EXPECT_EQ(file->padding, padded.text.size() - (padded.torn ? torn.size() : padded.records ? text.size() : base->size()));
  }

  // One damaged byte in the first record, or a first record left cut short by a failed write that
  // could not be undone: the second record still applies.
  std::string damaged = text;
  damaged[base->size() + one->size() / 2] ^= 1;
  const std::string cutShort = *base + one->substr(0, one->size() - 3) + *two;
  for (const std::string& t : {damaged, cutShort}) {
    auto file = kv::DecodeDeviceFile(t, nullptr);
    ASSERT_TRUE(file);
    std::map<std::string, std::string> expected = atBase;
    expected["\xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87"] = "1000";
    EXPECT_EQ(entriesOf(*file), expected);
    EXPECT_TRUE(file->torn);
    EXPECT_EQ(file->records, 1u);
  }
}

// A synchronize appends one record and leaves the rest of the file as it was; the same device's
// next launch reads the journal and goes on appending; once the journal would outgrow the base
// (and the minimum) the file is rewritten whole; another device running meanwhile merges every
// append live.
TEST(LinuxStoreJournal, SynchronizeAppendsAndCompactsWhenTheJournalOutgrowsTheBase) {
  // Records written in place over room made for them, and records appended.
  for (const bool inPlace : {true, false}) {
    SCOPED_TRACE(inPlace ? "in place" : "appended");
    TempDir temp;
    const fs::path file = temp.path() / "device-a.json";
    auto o = options(temp.path());
    o.flushDelay = o.maxFlushDelay = std::chrono::hours(1);
    o.journalMinimum = 4096;
    o.journalInPlace = inPlace;
    LinuxKeyValueStore other(options(temp.path(), "device-b"));
    std::string previous;
    {
      LinuxKeyValueStore store(o);
      for (int i = 0; i < 20; ++i) store.setString(std::string(100, 'v'), "key " + std::to_string(i));
      ASSERT_TRUE(store.synchronize());  // the first write: the whole file
      previous = readFile(file);
      const ino_t inode = inodeOf(file);
      store.setString("Gr\xC3\xBC\xC3\x9F" "e", "Zo\xC3\xAB");
      ASSERT_TRUE(store.synchronize());
      const std::string now = readFile(file);
      EXPECT_EQ(inodeOf(file), inode);
      EXPECT_EQ(now.substr(0, previous.size()), previous);
      // The record went at the end, with room for the next ones after it when written in place.
      EXPECT_EQ(platform::kvfile::JournalRoom(now) > 0, inPlace);
      ASSERT_TRUE(decodeFile(file));
      EXPECT_EQ(decodeFile(file)->records, 1u);
      EXPECT_TRUE(eventually([&] { return other.stringForKey("Zo\xC3\xAB") == "Gr\xC3\xBC\xC3\x9F" "e"; }));
      previous = now;
    }
    LinuxKeyValueStore store(o);
    EXPECT_EQ(store.stringForKey("Zo\xC3\xAB"), "Gr\xC3\xBC\xC3\x9F" "e");
    const ino_t inode = inodeOf(file);
    bool compacted = false;
    for (int i = 0; i < 200 && !compacted; ++i) {
      store.setString("round " + std::to_string(i), "key " + std::to_string(i % 20));
      ASSERT_TRUE(store.synchronize());
      const std::size_t size = fs::file_size(file);
      compacted = inodeOf(file) != inode;
      if (!compacted) {
        // What the file held stays; only the room after the last record is written over, and a
        // record that does not fit in it makes the file longer by the record and new room.
        const std::string now = readFile(file);
        const std::size_t room = platform::kvfile::JournalRoom(previous);
        EXPECT_EQ(now.substr(0, previous.size() - room), previous.substr(0, previous.size() - room));
        if (inPlace)
          EXPECT_TRUE(now.size() == previous.size() || platform::kvfile::JournalRoom(now) > 0);
        else
          EXPECT_GT(now.size(), previous.size());
        previous = now;
        // The journal stays within max(base, minimum).
        EXPECT_LE(size - decodeFile(file)->padding - decodeFile(file)->baseBytes,
                  std::max<std::size_t>(decodeFile(file)->baseBytes, 4096));
      } else {
        ASSERT_TRUE(decodeFile(file));
        EXPECT_EQ(decodeFile(file)->records, 0u);
        EXPECT_EQ(decodeFile(file)->baseBytes, size);
        EXPECT_GT(i, 2);
        EXPECT_TRUE(eventually([&] { return other.stringForKey("key " + std::to_string(i % 20)) == "round " + std::to_string(i); }));
      }
      // Another device sees every record, in place or not.
      if (!compacted) {
        EXPECT_TRUE(eventually([&] { return other.stringForKey("key " + std::to_string(i % 20)) == "round " + std::to_string(i); }));
      }
    }
    EXPECT_TRUE(compacted);
    LinuxKeyValueStore reader(options(temp.path(), "device-c"));
    EXPECT_EQ(reader.dictionaryRepresentation(), store.dictionaryRepresentation());
  }
}

// A torn last record (the process was killed while appending) is skipped quietly at the next
// launch, with the values before it; the next write puts a whole file in place.
// Room left at the end of the file by a run that wrote records in place is cut off by a run that
// appends (another file system, or one without fine-grained times), so that its records change
// the file's size; every record stays, and a run writing in place again makes new room.
TEST(LinuxStoreJournal, RoomLeftByAnEarlierRunIsCutWhenRecordsAreAppended) {
  TempDir temp;
  const fs::path file = temp.path() / "device-a.json";
  auto o = options(temp.path());
  o.flushDelay = o.maxFlushDelay = std::chrono::hours(1);
  const std::string big(2000, 'x');
  for (const bool inPlace : {true, false, true}) {
    SCOPED_TRACE(inPlace);
    o.journalInPlace = inPlace;
    LinuxKeyValueStore store(o);
    for (int i = 0; i < 3; ++i) {
      store.setString(big + std::to_string(i), "\xC3\xA9t\xC3\xA9 " + std::to_string(inPlace) + std::to_string(i));
      ASSERT_TRUE(store.synchronize());
    }
    const std::string text = readFile(file);
    EXPECT_EQ(platform::kvfile::JournalRoom(text) > 0, inPlace);
    auto decoded = decodeFile(file);
    ASSERT_TRUE(decoded);
    EXPECT_FALSE(decoded->torn);
    EXPECT_EQ(decoded->padding, platform::kvfile::JournalRoom(text));
  }
  LinuxKeyValueStore reader(options(temp.path(), "device-c"));
  for (const char* run : {"1", "0"})
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(reader.stringForKey("\xC3\xA9t\xC3\xA9 " + std::string(run) + std::to_string(i)), big + std::to_string(i));
}

TEST(LinuxStoreJournal, ATornLastRecordIsSkippedAndTheNextWriteRewritesTheFile) {
  TempDir temp;
  const fs::path file = temp.path() / "device-a.json";
  {
    LinuxKeyValueStore store(options(temp.path()));
    store.setString("before", "k");
    store.setString("kept", "other");
    ASSERT_TRUE(store.synchronize());
  }
  auto record = platform::kvfile::EncodeJournalRecord(
      {{"k", platform::kvfile::Entry{Value::string("never confirmed"), readingIn(0ms)}}}, nullptr, nullptr);
  writeFile(file, readFile(file) + record->substr(0, record->size() / 2));
  LogCapture log;
  LinuxKeyValueStore store(options(temp.path()));
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(store.stringForKey("k"), "before");
  EXPECT_EQ(store.stringForKey("other"), "kept");
  store.setString("after", "new");
  ASSERT_TRUE(store.synchronize());
  auto decoded = decodeFile(file);
  ASSERT_TRUE(decoded);
  EXPECT_FALSE(decoded->torn);
  EXPECT_EQ(decoded->records, 0u);
  EXPECT_EQ(entriesOf(*decoded),
            (std::map<std::string, std::string>{{"k", "before"}, {"new", "after"}, {"other", "kept"}}));
}

TEST(LinuxStore, MalformedValueTokensAreRejected) {
  auto tokens = [](std::vector<std::string> list) {
    Array a;
    for (auto& t : list) a.push_back(Value::string(t));
    return Value::array(std::move(a));
  };
  std::vector<std::string> tooDeep(platform::NSJSONSerialization::kMaxDepth + 1, "a:1");
  tooDeep.push_back("n");
  std::vector<std::string> deepest(platform::NSJSONSerialization::kMaxDepth, "a:1");
  deepest.push_back("n");
  const std::vector<std::string> bad[] = {
      {},
      {"a:2", "n"},                   // fewer items than announced
      {"a:99999999999", "n"},         // a count that must not size an allocation
      {"o:1", "key"},                 // a key without its value
      {"n", "n"},                     // tokens after the value
      {"x:1"}, {"i:1.5"}, {"i:99999999999999999999"}, {"u:-1"}, {"b:yes"}, {"r:"}, {"d:abc"}, {"d:zz"}, {"s"},
      tooDeep,
  };
  for (const auto& list : bad) EXPECT_FALSE(platform::kvfile::DecodeValue(tokens(list))) << list.size();
  EXPECT_FALSE(platform::kvfile::DecodeValue(Value::array({Value::integer(1)})));
  EXPECT_FALSE(platform::kvfile::DecodeValue(Value::string("n")));
  EXPECT_TRUE(platform::kvfile::DecodeValue(tokens(deepest)));
}

// The size of a value's tokens, counted without making them, is the bytes of the tokens
// EncodeValue makes, for every kind, and nothing for a value too deep to be encoded.
TEST(LinuxStore, EncodedSizeCountsTheTokensBytes) {
  Dictionary d;
  d.set("k\xC3\xA9y", Value::array({Value::real(0.1), Value::real(-1e300), Value::real(std::nan("")),
                                    Value::real(-std::numeric_limits<double>::infinity()), Value::date(1700000000.5)}));
  d.set("", Value::data(std::string(1000, '\x7f')));
  d.set("n", Value::null());
  Value deep = Value::array({});
  for (std::size_t i = 0; i < platform::NSJSONSerialization::kMaxDepth; ++i) deep = Value::array({deep});
  const Value values[] = {
      Value::null(), Value::boolean(true), Value::boolean(false), Value::integer(0),
      Value::integer(std::numeric_limits<std::int64_t>::min()), Value::unsignedInteger(std::numeric_limits<std::uint64_t>::max()),
      Value::real(123456789.0), Value::string(""), Value::string(std::string(70000, 's') + "\xE2\x82\xAC"),
      Value::array({}), Value::dictionary(d), Value::array({Value::dictionary(d), Value::array({Value::string("x")})}), deep,
  };
  for (const Value& v : values) {
    std::size_t expected = 0;
    if (std::optional<Value> tokens = platform::kvfile::EncodeValue(v, nullptr))
      for (const Value& token : *tokens->asArray()) expected += token.asString()->size();
    EXPECT_EQ(platform::kvfile::EncodedSize(v), expected) << v.description().substr(0, 200);
  }
  EXPECT_EQ(platform::kvfile::EncodedSize(deep), 0u);
}

// Device files whose stored values are decoded while the text is read: the entries come out as
// the text says, whichever of a repeated member comes last, and tokens that do not spell a value
// (or a "value" that is no array of tokens) reject their entry alone. Members named "value"
// anywhere else are not stored values and change nothing.
TEST(LinuxStore, DeviceFileEntriesDecodeAsTheTextSays) {
  const std::string big(5000, 'B');
  const std::string text = std::string(R"({"format":1,"device":"d","value":["s:not stored"],"other":{"entries":{"x":{"value":["i:1"]}}},)") +
                           R"("entries":{)"
                           R"("plain":{"clock":5,"value":["s:h\u00e9llo \ud83c\udfae"]},)"
                           R"("nested":{"clock":6,"value":["o:2","list","a:3","i:-1","r:0.5","d:00ff","k\u00e9y","s:)" + big + R"("]},)"
                           R"("twice":{"clock":7,"value":["i:1"],"value":["i:2"]},)"
                           R"("badThenGood":{"clock":8,"value":["x:1"],"value":["b:true"]},)"
                           R"("goodThenBad":{"clock":9,"value":["b:true"],"value":["x:1"]},)"
                           R"("notTokens":{"clock":10,"value":"s:text"},)"
                           R"("removed":{"clock":11,"removed":true},)"
                           R"("removedWithValue":{"clock":12,"removed":true,"value":["n"]},)"
                           R"("extra":{"clock":13,"value":["n"],"note":{"value":["i:3"]}},)"
                           R"("repeatedKey":{"clock":1,"value":["i:1"]},)"
                           R"("repeatedKey":{"clock":14,"value":["s:last"]}}})";
  platform::NSErrorPtr error;
  std::optional<platform::kvfile::DeviceFile> file = platform::kvfile::DecodeDeviceFile(text, &error);
  ASSERT_TRUE(file) << (error ? error->localizedDescription() : "");
  EXPECT_EQ(file->rejected, 3u);  // goodThenBad, notTokens, removedWithValue
  std::map<std::string, platform::kvfile::Entry> got(file->entries.begin(), file->entries.end());
  ASSERT_EQ(got.size(), 7u);
  Dictionary nested;
  nested.set("list", Value::array({Value::integer(-1), Value::real(0.5), Value::data(std::string("\x00\xff", 2))}));
  nested.set("k\xC3\xA9y", Value::string(big));
  const std::pair<const char*, std::optional<Value>> expected[] = {
      {"plain", Value::string("h\xC3\xA9llo \xF0\x9F\x8E\xAE")},
      {"nested", Value::dictionary(nested)},
      {"twice", Value::integer(2)},
      {"badThenGood", Value::boolean(true)},
      {"removed", std::nullopt},
      {"extra", Value::null()},
      {"repeatedKey", Value::string("last")},
  };
  for (const auto& [key, value] : expected) {
    ASSERT_TRUE(got.count(key)) << key;
    EXPECT_EQ(got[key].value, value) << key;
  }
  EXPECT_EQ(got["repeatedKey"].clock, 14u);
  EXPECT_EQ(file->entries.front().first, "plain");  // in the text's order
  // Malformed JSON is still refused whole, with the reader's error.
  EXPECT_FALSE(platform::kvfile::DecodeDeviceFile(R"({"format":1,"entries":{"k":{"clock":1,"value":["n",]}}})", &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), 3840);
}

// One file's values are decoded one after another with the same working state: a value that
// stops half-way (containers still open) leaves nothing to the next one, and data of any length,
// on either side of what is decoded without a buffer of its own, comes out byte for byte. An
// entry's repeated member counts with its last value.
TEST(LinuxStore, EachValueOfAFileDecodesByItself) {
  std::string bytes(2000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + 1);
  auto hex = [&](std::size_t n) {
    std::string h;
    for (std::size_t i = 0; i < n; ++i) h += "0123456789abcdef"[static_cast<unsigned char>(bytes[i]) >> 4],
                                         h += "0123456789abcdef"[bytes[i] & 15];
    return h;
  };
  const std::string text = R"({"format":1,"entries":{)"
                           R"("halfOpen":{"clock":1,"value":["a:2","a:1","n","x:1"]},)"
                           R"("after":{"clock":2,"value":["a:1","i:7"]},)"
                           R"("keyLeftOpen":{"clock":3,"value":["o:2","k","o:1","j","i:1","x:1"]},)"
                           R"("dict":{"clock":4,"value":["o:1","k\u00e9","s:v"]},)"
                           R"("data512":{"clock":5,"value":["d:)" + hex(512) + R"("]},)"
                           R"("data513":{"clock":6,"value":["d:)" + hex(513) + R"("]},)"
                           R"("data2000":{"clock":7,"value":["a:1","d:)" + hex(2000) + R"("]},)"
                           R"("badLongHex":{"clock":8,"value":["d:)" + hex(1000) + R"(0"]},)"
                           R"("badHexDigit":{"clock":9,"value":["d:)" + hex(700) + R"(0g"]},)"
                           R"("empty":{"clock":10,"value":["d:"]},)"
                           // A repeated member counts with its last value, wherever it stands.
                           R"("clockTwice":{"clock":-1,"value":["i:5"],"clock":16},)"
                           R"("clockLastBad":{"clock":17,"value":["i:5"],"clock":"x"},)"
                           R"("removedTwice":{"removed":false,"clock":18,"removed":true}}})";
  platform::NSErrorPtr error;
  std::optional<platform::kvfile::DeviceFile> file = platform::kvfile::DecodeDeviceFile(text, &error);
  ASSERT_TRUE(file) << (error ? error->localizedDescription() : "");
  EXPECT_EQ(file->rejected, 5u);  // halfOpen, keyLeftOpen, badLongHex, badHexDigit, clockLastBad
  std::map<std::string, platform::kvfile::Entry> got(file->entries.begin(), file->entries.end());
  Dictionary dict;
  dict.set("k\xC3\xA9", Value::string("v"));
  const std::pair<const char*, std::optional<Value>> expected[] = {
      {"after", Value::array({Value::integer(7)})},
      {"dict", Value::dictionary(dict)},
      {"data512", Value::data(bytes.substr(0, 512))},
      {"data513", Value::data(bytes.substr(0, 513))},
      {"data2000", Value::array({Value::data(bytes)})},
      {"empty", Value::data("")},
      {"clockTwice", Value::integer(5)},
      {"removedTwice", std::nullopt},
  };
  ASSERT_EQ(got.size(), std::size(expected));
  EXPECT_EQ(got["clockTwice"].clock, 16u);
  for (const auto& [key, value] : expected) {
    ASSERT_TRUE(got.count(key)) << key;
    EXPECT_EQ(got[key].value, value) << key;
  }
}

// Whether a value's tokens are well formed is found without decoding them, by the same rules as
// the decode: the start-up's scan keeps only tokens the decode takes.
TEST(LinuxStore, TokensAreWellFormedExactlyWhenTheyDecode) {
  auto tokens = [](std::initializer_list<const char*> list) {
    Array a;
    for (const char* t : list) a.push_back(Value::string(t));
    return Value::array(std::move(a));
  };
  std::vector<Value> cases = {
      tokens({}), tokens({"n"}), tokens({"n", "n"}), tokens({"a:0"}), tokens({"o:0"}), tokens({"a:1"}),
      tokens({"a:2", "n"}), tokens({"a:1", "a:0"}), tokens({"o:1", "k"}), tokens({"o:1", "k", "n"}),
      tokens({"o:1", "k", "n", "n"}), tokens({"o:2", "a", "n", "a", "n"}), tokens({"a:2", "a:1", "n", "x:1"}),
      tokens({"o:2", "k", "o:1", "j", "i:1", "x:1"}), tokens({"a:x"}), tokens({"a:-1"}), tokens({"a:"}),
      tokens({"a:99999999999999999999", "n"}), tokens({"a:01", "n"}), tokens({"a:+1", "n"}), tokens({"a:1 ", "n"}),
      tokens({"o:000000000000000000001", "k", "n"}), tokens({"i:"}), tokens({"i:1.5"}), tokens({"i:-9223372036854775808"}),
      tokens({"i:9223372036854775808"}), tokens({"u:-1"}), tokens({"u:18446744073709551615"}), tokens({"r:abc"}),
      tokens({"r:1e999"}), tokens({"r:1e-999"}), tokens({"r:1."}), tokens({"r:.5"}), tokens({"r:-"}), tokens({"r:-0.0"}),
      tokens({"r:01.5"}), tokens({"r:1.5e3"}), tokens({"r:+1"}), tokens({"r:1.2.3"}), tokens({"r:12345678901234567890.5"}),
      tokens({"r:0.00000000000000000001"}), tokens({"t:-1700000000.123"}), tokens({"r: 1"}), tokens({"r:nan"}), tokens({"t:-inf"}), tokens({"b:yes"}), tokens({"b:true"}),
      tokens({"d:0"}), tokens({"d:0g"}), tokens({"d:0A"}), tokens({"d:"}), tokens({"z:1"}), tokens({"s"}),
      tokens({"s:"}), tokens({"n:"}), tokens({""}), Value::array({Value::integer(1)}),
      Value::array({Value::string("a:1"), Value::null()}), Value::string("s:x"),
  };
  for (std::size_t depth : {platform::NSJSONSerialization::kMaxDepth, platform::NSJSONSerialization::kMaxDepth + 1}) {
    Array deep;
    for (std::size_t i = 0; i < depth; ++i) deep.push_back(Value::string("a:1"));
    deep.push_back(Value::string("n"));
    cases.push_back(Value::array(std::move(deep)));
  }
  for (const auto& [name, value] : everyKind()) cases.push_back(*platform::kvfile::EncodeValue(value, nullptr));
  platform::kvfile::TokenCheck check;
  for (const Value& c : cases) {
    const bool decodes = platform::kvfile::DecodeValue(c).has_value();
    EXPECT_EQ(platform::kvfile::TokensWellFormed(c), decodes) << c.description();
    // One token at a time, as the scan checks them (tokens that are strings only; it stops at
    // the first refusal, as the scan does).
    const Array* list = c.asArray();
    if (!list || !std::all_of(list->begin(), list->end(), [](const Value& t) { return t.isString(); })) continue;
    check.reset();
    bool taken = true;
    for (const Value& t : *list) taken = taken && check.next(*t.asString());
    EXPECT_EQ(taken && check.whole(), decodes) << c.description();
  }
}

// The start-up's scan of another device's file takes a file only when the full read gives the
// same entries from it (then its packed tokens decode to the same values); any other file it
// leaves to the full read, which refuses it or counts its malformed entries.
TEST(LinuxStore, TheScanTakesOnlyFilesTheFullReadGivesAlike) {
  namespace kv = platform::kvfile;
  kv::Entries every;
  std::uint64_t clock = 1;
  for (const auto& [key, value] : everyKind()) every.emplace_back(key, kv::Entry{value, clock++});
  every.emplace_back("gone", kv::Entry{std::nullopt, clock++});
  every.emplace_back("long", kv::Entry{Value::string(std::string(300000, 'x') + "\xC3\xA9\"\n"), clock++});
  const std::string written = *kv::EncodeDeviceFile("d\xC3\xA9v", every, nullptr, nullptr, "inst");
  // Journal records: one that sets a key of the base again (at an older clock: the later record
  // counts all the same), one torn (its check does not match), one checked but malformed.
  auto record = [](const std::string& json) {
    char head[16];
    std::snprintf(head, sizeof head, "\n#%08x ", static_cast<unsigned>(crc32Of(json)));
    return head + json;
  };
  const std::string withRecords =
      written + *kv::EncodeJournalRecord({{"zero", kv::Entry{Value::string("again"), 1}}, {"new", kv::Entry{std::nullopt, 5}}},
                                         nullptr, nullptr, "inst") +
      "\n#00000000 {\"entries\":{\"torn\":{\"clock\":1,\"removed\":true}}}" +
      record(R"({"entries":{"zero":{"clock":7,"value":["b:true"]}}})");
  auto one = [](const std::string& entry) { return R"({"format":1,"entries":{"k":)" + entry + "}}"; };
  struct Case {
    std::string text;
    bool taken;
  };
  const Case cases[] = {
      {written, true},
      {R"({"entries":{},"format":1})", true},
      {" \r\n\t{ \"format\" : 1 ,\n \"device\" : \"d\" , \"entries\" : { \"k\" : { \"value\" : [ \"i:1\" , \"n\" ] , "
       "\"clock\" : 0 } , \"r\" : { \"removed\" : true , \"clock\" : 3 } } }\n ",
       false},  // ["i:1","n"] is two values: malformed
      {" \r\n\t{ \"format\" : 1 ,\n \"entries\" : { \"k\" : { \"value\" : [ \"a:1\" , \"n\" ] , \"clock\" : 0 } , "
       "\"r\" : { \"removed\" : true , \"clock\" : 3 } } }\n ",
       true},
      {one(R"({"clock":2,"value":["s:\u00e9\ud83c\udfae\/\b\f\n\r\t\"\\ \u0000"]})"), true},
      {one(R"({"clock":2,"value":["o:1","k\u00e9","i:\u0031"]})"), true},
      {one(R"({"clock":9223372036854775807,"value":["n"]})"), true},
      {withRecords, true},
      // Room left for records at the end: after the base, after the records.
      {written + std::string(3000, '\n'), true},
      {withRecords + std::string(20000, '\n'), true},
      {written + record(R"({"entries":{"k":{"clock":7,"value":["x:1"]}}})"), false},
      {written + record(R"({"entries":{"k":{"clock":7,"value":["n"]}},"other":1})"), false},
      {written + record(R"({"instance":"i"})"), false},
      {written + record("not JSON"), false},
      {R"({"format":1,"entries":{"k":{"clock":2,"value":["i:1"]},"k":{"clock":1,"removed":true}}})", true},
      {"\xEF\xBB\xBF" + one(R"({"clock":2,"value":["n"]})"), false},
      {one(R"({"clock":2,"value":["x:1"]})"), false},
      {one(R"({"clock":2,"value":"s:x"})"), false},
      {one(R"({"clock":2,"value":[]})"), false},
      {one(R"({"clock":2,"value":["a:1",2]})"), false},
      {one(R"({"clock":-1,"value":["n"]})"), false},
      {one(R"({"clock":1.5,"value":["n"]})"), false},
      {one(R"({"clock":1e3,"value":["n"]})"), false},
      {one(R"({"clock":01,"value":["n"]})"), false},
      {one(R"({"clock":"1","value":["n"]})"), false},
      {one(R"({"clock":9223372036854775808,"value":["n"]})"), false},
      {one(R"({"clock":2,"removed":false})"), false},
      {one(R"({"clock":2,"removed":true,"value":["n"]})"), false},
      {one(R"({"clock":2,"removed":trueish})"), false},
      {one(R"({"value":["n"]})"), false},
      {one(R"({})"), false},
      {one(R"({"clock":2,"value":["n"],"note":1})"), false},
      {one(R"({"clock":2,"clock":3,"value":["n"]})"), false},
      {one(R"({"clock":2,"value":["s:\ud800"]})"), false},
      {one(R"({"clock":2,"value":["s:\x"]})"), false},
      {one("{\"clock\":2,\"value\":[\"s:\xC3\x28\"]}"), false},
      {one("{\"clock\":2,\"value\":[\"s:\x01\"]}"), false},
      {one(R"({"clock":2,"value":["n",]})"), false},
      {R"({"format":1,"entries":{"k\"q":{"clock":2,"value":["n"]}}})", false},
      {"{\"format\":1,\"entries\":{\"\xFF\":{\"clock\":2,\"value\":[\"n\"]}}}", false},
      {R"({"format":1,"entries":{},"extra":1})", false},
      {R"({"format":1,"format":1,"entries":{}})", false},
      {R"({"format":2,"entries":{}})", false},
      {R"({"format":1})", false},
      {R"({"format":1,"entries":{}} x)", false},
      {R"([])", false},
      {"", false},
  };
  kv::ScannedFile scan;
  for (const Case& c : cases) {
    const std::string shown = c.text.substr(0, 200);
    ASSERT_EQ(kv::ScanDeviceFile(c.text, &scan), c.taken) << shown;
    if (!c.taken) continue;
    std::optional<kv::DeviceFile> full = kv::DecodeDeviceFile(c.text, nullptr);
    ASSERT_TRUE(full) << shown;
    EXPECT_EQ(full->rejected, 0u) << shown;
    // A key's last entry is the file's.
    std::map<std::string_view, const kv::ScannedEntry*> last;
    for (const kv::ScannedEntry& e : scan.entries) last[e.key] = &e;
    ASSERT_EQ(last.size(), full->entries.size()) << shown;
    for (const auto& [key, entry] : full->entries) {
      ASSERT_TRUE(last.count(key)) << key;
      const kv::ScannedEntry& e = *last[key];
      EXPECT_EQ(e.clock, entry.clock) << key;
      ASSERT_EQ(e.removed, !entry.value) << key;
      if (e.removed) continue;
      std::optional<Value> value = kv::DecodePackedTokens(scan.tokensOf(e));
      ASSERT_TRUE(value) << key;
      EXPECT_TRUE(same(*value, *entry.value)) << key;
    }
  }
}

// The scan's fast paths against the full read, on files in the writer's form: strings with
// escapes and non-ASCII text at every alignment of the text's 16- and 64-byte blocks, hex and
// decimal tokens with a bad byte at every place, invalid UTF-8 and spaces anywhere. A file the
// scan takes must read alike in full; a file whose only fault is in a token's body, the scan must
// take exactly when the full read takes every entry.
TEST(LinuxStore, TheScanAgreesWithTheFullReadAtEveryPlace) {
  namespace kv = platform::kvfile;
  kv::ScannedFile scan;
  // Whether the scan takes the text; when it does, its entries are the full read's.
  auto scanned = [&](const std::string& text) {
    const bool taken = kv::ScanDeviceFile(text, &scan);
    if (!taken) return false;
    std::optional<kv::DeviceFile> full = kv::DecodeDeviceFile(text, nullptr);
    EXPECT_TRUE(full && full->rejected == 0) << text;
    if (!full) return true;
    std::map<std::string_view, const kv::ScannedEntry*> last;
    for (const kv::ScannedEntry& e : scan.entries) last[e.key] = &e;
    EXPECT_EQ(last.size(), full->entries.size()) << text;
    for (const auto& [key, entry] : full->entries) {
      if (!last.count(key)) {
        ADD_FAILURE() << key << " in " << text;
        continue;
      }
      const kv::ScannedEntry& e = *last[key];
      EXPECT_EQ(e.clock, entry.clock) << text;
      EXPECT_EQ(e.removed, !entry.value) << text;
      if (e.removed || !entry.value) continue;
      std::optional<Value> value = kv::DecodePackedTokens(scan.tokensOf(e));
      EXPECT_TRUE(value && same(*value, *entry.value)) << text;
    }
    return true;
  };
  auto fullyRead = [](const std::string& text) {
    std::optional<kv::DeviceFile> full = kv::DecodeDeviceFile(text, nullptr);
    return full && full->rejected == 0;
  };
  auto file = [](const std::string& key, const std::string& tokens) {
    return R"({"format":1,"device":"d","entries":{"first":{"clock":5,"removed":true},")" + key +
           R"(":{"clock":123456789012345678,"value":[)" + tokens + R"(]},"z":{"clock":7,"value":["n"]}}})";
  };

  // Escapes and non-ASCII text moved across the blocks' edges, one byte at a time.
  const std::string body = std::string(R"(\u00e9\\x\"\n\ud83c\udfae\u0000\/)") + "\xC3\xA9t\xC3\xA9 \xF0\x9F\x8E\xAE\xE2\x82\xAC";
  for (std::size_t shift = 0; shift < 70; ++shift) {
    const std::string key = "k" + std::string(shift, 'a') + "\xD0\xBA";
    const std::string text = file(key, "\"a:2\",\"s:" + std::string(shift % 17, 'b') + body + std::string(shift, 'c') + "\",\"s:" + body + "\"");
    EXPECT_TRUE(scanned(text)) << shift;
    // A byte that is never UTF-8, or a lead byte cut short, at each place of the text: the full
    // read refuses the file, so the scan must not take it.
    for (const char* bad : {"\xFF", "\xC3", "\xED\xA0\x80"}) {
      const std::size_t at = 40 + shift * 3 % (text.size() - 40);
      std::string broken = text;
      broken.insert(at, bad);
      EXPECT_FALSE(scanned(broken)) << shift << " " << at;
    }
  }
  // Tokens of every length across the first two 16-byte blocks after their quote, at every
  // alignment, plain or with a byte at one place that ends or leaves the plain run: non-ASCII
  // text, an escape, a control character, a quote, a byte that is never UTF-8.
  for (std::size_t length = 0; length <= 40; ++length)
    for (std::size_t shift = 0; shift < 3; ++shift) {
      const std::string key = "k" + std::string(shift, 'a');
      const std::string plain = std::string(length, 'x');
      EXPECT_TRUE(scanned(file(key, "\"a:2\",\"s:" + plain + "\",\"s:" + plain + "\""))) << length;
      for (std::size_t at = 0; at < length; ++at)
        for (const char* odd : {"\xC3\xA9", "\xE2\x82\xAC", "\\n", "\\u00e9", "\x01", "\"", "\xFF", "\xC3"}) {
          const std::string token = "s:" + std::string(plain).replace(at, 1, odd);
          const std::string text = file(key, "\"a:2\",\"" + token + "\",\"s:" + plain + "\"");
          EXPECT_EQ(scanned(text), fullyRead(text)) << text;
        }
    }
  // Clocks of every length around the 16 digits read in one step, each followed by the writer's
  // comma or by a byte that makes it another number.
  for (std::size_t digits = 1; digits <= 21; ++digits)
    for (const char* after : {",", " ,", "0,", ".5,", "e3,", "-,", "x,"}) {
      const std::string clock = std::string("9876543210123456789012").substr(0, digits);
      const std::string text = R"({"format":1,"entries":{"k":{"clock":)" + clock + after + R"("value":["n"]}}})";
      EXPECT_EQ(scanned(text), fullyRead(text)) << text;
    }
  // Every place of one file: a byte replaced by another; spaces put in.
  const std::string small = file("cl\xC3\xA9", R"("o:2","k","d:00ff","r","r:-12.5")");
  ASSERT_TRUE(scanned(small));
  for (std::size_t at = 0; at < small.size(); ++at) {
    for (char c : {'\xFF', ' ', '"', '\\', ',', '}', '0', 'x', '\n'}) {
      std::string changed = small;
      changed[at] = c;
      scanned(changed);
    }
    // Cut short anywhere: never JSON, never taken; a copy of its own, so that a read past
    // its end is one past the allocation.
    const std::unique_ptr<char[]> cut(new char[at ? at : 1]);
    std::memcpy(cut.get(), small.data(), at);
    EXPECT_FALSE(kv::ScanDeviceFile(std::string_view(cut.get(), at), &scan)) << at;
    std::string spaced = small;
    spaced.insert(at, " ");
    const bool between = at > 0 && std::string_view(",:{}[]").find(small[at - 1]) != std::string_view::npos;
    if (scanned(spaced) != fullyRead(spaced) && between) ADD_FAILURE() << spaced;
  }

  // Tokens' bodies: hex of every length to 80 digits with a bad digit at every place, decimals
  // with a bad byte at every place.
  for (std::size_t n = 0; n <= 80; n += 2) {
    const std::string hex = std::string(n, '0').replace(0, std::min<std::size_t>(n, 16), std::string("0123456789abcdef").substr(0, std::min<std::size_t>(n, 16)));
    const std::string good = file("h", "\"d:" + hex + "\"");
    EXPECT_TRUE(scanned(good)) << n;
    for (std::size_t at = 0; at < n; ++at)
      for (char c : {'g', 'A', 'F', '/', ':', '`', '\x7F'}) {
        std::string changed = hex;
        changed[at] = c;
        const std::string text = file("h", "\"d:" + changed + "\"");
        EXPECT_EQ(scanned(text), fullyRead(text)) << text;
      }
  }
  for (const std::string& number :
       {std::string("0"), std::string("-0.5"), std::string("1234567890123456789"), std::string("12345678901234567890"),
        std::string("123456789012345678901"), std::string("-1234567.12345678901234567890"),
        std::string("1.123456789012345678901"), std::string("98765432.1e3"), std::string("1234567890.0987654321"),
        std::string("-123456789012345678"), std::string("-12345678901234567890.5"), std::string("7.25")}) {
    for (const char kind : {'r', 'i', 't'}) {
      const std::string text = file("n", std::string("\"") + kind + ":" + number + "\"");
      EXPECT_EQ(scanned(text), fullyRead(text)) << text;
      for (std::size_t at = 0; at < number.size(); ++at)
        for (char c : {'x', '.', '/', ':', '-', 'e', ' '}) {
          std::string changed = number;
          changed[at] = c;
          const std::string bad = file("n", std::string("\"") + kind + ":" + changed + "\"");
          EXPECT_EQ(scanned(bad), fullyRead(bad)) << bad;
        }
    }
  }
}

// At start-up the other devices' files are merged by clock before any value is decoded, files
// the scan takes beside files it leaves to the full read: the result, and the log, are those of
// decoding every file and merging every entry. A malformed entry is as if it were not there (the
// next-best entry of its key wins), a repeated key counts with its last entry, a removal wins or
// loses like a write, equal clocks go to the greater device name and then, between two copies of
// one device's file, to the greater value.
TEST(LinuxStore, StartUpMergesAsAFullDecodeOfEveryFileWould) {
  namespace kv = platform::kvfile;
  const std::uint64_t t = readingIn(std::chrono::hours(1));
  auto clock = [&](int n) { return std::to_string(t + static_cast<std::uint64_t>(n)); };
  auto file = [](const std::string& entries) { return R"({"format":1,"device":"x","entries":{)" + entries + "}}"; };
  auto value = [&](const std::string& key, int at, const std::string& tokens) {
    return "\"" + key + R"(":{"clock":)" + clock(at) + R"(,"value":[)" + tokens + "]}";
  };
  auto removal = [&](const std::string& key, int at) { return "\"" + key + R"(":{"clock":)" + clock(at) + R"(,"removed":true})"; };
  auto record = [](const std::string& json) {
    char head[16];
    std::snprintf(head, sizeof head, "\n#%08x ", static_cast<unsigned>(crc32Of(json)));
    return head + json;
  };
  const std::string big = std::string(300000, 'b') + "\xC3\xA9\\n";
  const std::map<std::string, std::string> files = {
      {"alpha.json", file(value("winner malformed", 5, R"("s:alpha")") + "," + value("loser malformed", 9, R"("s:alpha")") + "," +
                          removal("tombstone", 9) + "," + value("\xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87", 7, "\"s:\xC3\xA9-alpha\"") + "," +
                          value("tie", 7, R"("s:alpha")") + "," + value("copies", 7, R"("s:a")") + "," +
                          value("big", 3, "\"s:" + big + "\""))},
      {"beta.json", file(value("winner malformed", 9, R"("x:1")") + "," + value("loser malformed", 3, R"("a:2","n")") + "," +
                         value("only beta", 4, R"("o:1","k\u00e9","d:00ff")"))},
      {"gamma.json", file(value("winner malformed", 6, R"("s:gamma")") + "," + value("tombstone", 8, R"("s:gamma")") + "," +
                          value("tie", 7, R"("s:gamma")") + "," +
                          value("\xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87", 6, R"("s:gamma")") + "," + value("big", 2, R"("n")"))},
      {"delta.json", "{\"format\":1,\"entries\":{\"tie\":{\"clock\":" + clock(99) + ",\"value\":[\"s:\xC3\x28\"]}}}"},
      {"epsilon.json", file(value("repeated", 9, R"("s:first")") + "," + value("repeated", 2, R"("s:last")"))},
      {"zeta.json", file(value("repeated", 5, R"("s:zeta")") + "," + value("copies", 7, R"("s:b")"))},
      {"zeta.sync-conflict-20240611-101500-ABCDEFG.json", file(value("copies", 7, R"("s:c")") + "," + removal("tie", 6))},
      // Journals: a record's entry replaces the base's whatever its clock; a torn record is
      // skipped; a malformed entry in a record leaves the base's standing.
      {"eta.json", file(value("journaled", 9, R"("s:base")")) + record("{\"entries\":{" + value("journaled", 3, R"("s:record")") + "}}") +
                       "\n#00000000 {\"entries\":{" + value("journaled", 30, R"("s:torn")") + "}}"},
      {"theta.json", file(value("journaled", 5, R"("s:theta")") + "," + value("record malformed", 4, R"("s:base")")) +
                         record("{\"entries\":{" + value("record malformed", 8, R"("i:x")") + "}}")},
  };
  TempDir temp;
  for (const auto& [name, text] : files) writeFile(temp.path() / name, text);

  // What decoding each file and merging every entry gives.
  std::map<std::string, std::optional<kv::Winner>> reference;
  for (const auto& [name, text] : files) {
    std::optional<kv::DeviceFile> decoded = kv::DecodeDeviceFile(text, nullptr);
    if (!decoded) continue;
    const std::string device = name.substr(0, name.find('.'));
    for (const auto& [key, entry] : decoded->entries) kv::MergeEntry(&reference[key], entry, device);
  }
  Dictionary expected;
  for (const auto& [key, winner] : reference)
    if (winner && winner->entry.value) expected.set(key, *winner->entry.value);

  LogCapture log;
  LinuxKeyValueStore store(options(temp.path(), "omega"));
  EXPECT_EQ(store.dictionaryRepresentation(), Value::dictionary(expected));
  // The cases the files set up, spelled out.
  EXPECT_EQ(store.stringForKey("winner malformed"), "gamma");
  EXPECT_EQ(store.stringForKey("loser malformed"), "alpha");
  EXPECT_EQ(store.stringForKey("tombstone"), std::nullopt);
  EXPECT_EQ(store.stringForKey("\xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87"), "\xC3\xA9-alpha");
  EXPECT_EQ(store.stringForKey("tie"), "gamma");
  EXPECT_EQ(store.stringForKey("copies"), "c");
  EXPECT_EQ(store.stringForKey("repeated"), "zeta");
  EXPECT_EQ(store.stringForKey("big"), std::string(300000, 'b') + "\xC3\xA9\n");
  EXPECT_TRUE(store.objectForKey("only beta"));
  EXPECT_EQ(store.stringForKey("journaled"), "theta");
  EXPECT_EQ(store.stringForKey("record malformed"), "base");
  EXPECT_EQ(log.lines().size(), 3u);
  EXPECT_EQ(linesWith(log, "Ignoring 2 malformed entries in the key-value store file"), 1u);
  EXPECT_EQ(linesWith(log, "Ignoring 1 malformed entries in the key-value store file"), 1u);
  EXPECT_EQ(linesWith(log, "delta.json of another device: The data couldn't be read"), 1u);

  // A later pass over the folder merges a changed file against what the load kept, in the same way.
  writeFile(temp.path() / "gamma.json",
            file(value("winner malformed", 20, R"("s:newer")") + "," + value("tie", 7, R"("s:gamma")") + "," +
                 value("only beta", 1, R"("s:older")")));
  store.rescan();
  EXPECT_EQ(store.stringForKey("winner malformed"), "newer");
  EXPECT_EQ(store.stringForKey("tie"), "gamma");
  EXPECT_TRUE(store.objectForKey("only beta")->asDictionary());
  EXPECT_EQ(store.stringForKey("\xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87"), "\xC3\xA9-alpha");
  EXPECT_EQ(log.lines().size(), 3u);
}

// The pass's table of keys grows from the first file's count to many times that: files whose key
// sets overlap in part, the first the smallest, with keys that are prefixes of one another, of
// every length from 1 byte, and non-ASCII, and values of many lengths (more than the pass keeps
// in one block in all); at the load and at a later pass that brings new keys beside known ones,
// every key ends up with the entry a full decode of every file picks.
TEST(LinuxStore, StartUpMergeKeepsEveryKeyOfManyFiles) {
  namespace kv = platform::kvfile;
  const std::uint64_t t = readingIn(std::chrono::hours(1));
  auto keyOf = [](int k) {
    if (k % 7 == 0) return std::to_string(k);  // "7", "70", "700": short, and prefixes of one another
    return (k % 3 == 0 ? "\xC3\xA9t\xC3\xA9." : "k") + std::to_string(k);
  };
  auto fileOf = [&](int device, int from, int to) {
    std::string text = R"({"format":1,"device":"d)" + std::to_string(device) + R"(","entries":{)";
    for (int k = from; k < to; ++k) {
      if (k > from) text += ',';
      const auto clock = t + static_cast<std::uint64_t>((k * 7 + device * 13) % 31);
      text += "\"" + keyOf(k) + R"(":{"clock":)" + std::to_string(clock) + R"(,"value":["s:)" + std::to_string(device) +
              std::string(static_cast<std::size_t>(k % 397), '.') + "\"]}";
    }
    return text + "}}";
  };
  // Values of tens and hundreds of kilobytes, some winning over the other files' entries: each
  // larger than the blocks a small pass starts with, one past the size kept in a block of its own.
  auto largeValues = [&] {
    std::string text = R"({"format":1,"device":"d5","entries":{)";
    int k = 0;
    for (std::size_t size : {20000u, 70000u, 150000u, 300000u}) {
      if (k > 0) text += ',';
      text += "\"" + keyOf(k * 3 + 1) + R"(":{"clock":)" + std::to_string(t + 40) + R"(,"value":["s:)" +
              std::string(size, 'v') + "\xC3\xA9\"]}";
      ++k;
    }
    return text + "}}";
  };
  std::map<std::string, std::string> files = {{"d0.json", fileOf(0, 0, 20)},       {"d1.json", fileOf(1, 10, 400)},
                                              {"d2.json", fileOf(2, 0, 2000)},     {"d3.json", fileOf(3, 1500, 5000)},
                                              {"d5.json", largeValues()}};
  auto expected = [&] {
    std::map<std::string, std::optional<kv::Winner>> reference;
    for (const auto& [name, text] : files) {
      std::optional<kv::DeviceFile> decoded = kv::DecodeDeviceFile(text, nullptr);
      if (!decoded) {
        ADD_FAILURE() << name << " is not a device file";
        continue;
      }
      for (const auto& [key, entry] : decoded->entries) kv::MergeEntry(&reference[key], entry, name.substr(0, 2));
    }
    Dictionary values;
    for (const auto& [key, winner] : reference) values.set(key, *winner->entry.value);
    return Value::dictionary(std::move(values));
  };
  TempDir temp;
  for (const auto& [name, text] : files) writeFile(temp.path() / name, text);
  LinuxKeyValueStore store(options(temp.path(), "omega"));
  EXPECT_EQ(store.dictionaryRepresentation(), expected());

  files["d4.json"] = fileOf(4, 4000, 9000);
  writeFile(temp.path() / "d4.json", files["d4.json"]);
  store.rescan();
  EXPECT_EQ(store.dictionaryRepresentation(), expected());
}

// Device ids are 32 hex digits; devices whose ids differ only in the last one tie on equal clocks
// by the whole id, whichever way each file is read (scanned, or decoded whole for a malformed
// entry), against this device's own entries, and again at a later pass against what the load
// kept.
TEST(LinuxStore, TiesBetweenDeviceIdsThatShareALongPrefixGoToTheGreaterId) {
  const std::uint64_t t = readingIn(std::chrono::hours(1));
  const std::string prefix(31, 'c');
  auto file = [&](const std::string& entries) { return R"({"format":1,"device":"x","entries":{)" + entries + "}}"; };
  auto value = [&](const std::string& key, const std::string& text) {
    return "\"" + key + R"(":{"clock":)" + std::to_string(t) + R"(,"value":["s:)" + text + "\"]}";
  };
  // Each device's value sorts the other way from its id, so that a tie left to the values
  // (as between two copies of one device's file) would go to the other device.
  TempDir temp;
  writeFile(temp.path() / (prefix + "0.json"),
            file(value("tie", "w0") + "," + value("mixed", "w0") + "," + value("own wins", "w0") + "," +
                 value("r\u00e9gl\u00e9", "w0") + "," + value("later", "w0")));
  writeFile(temp.path() / (prefix + "f.json"), file(value("tie", "sf") + "," + value("own loses", "sf")));
  // A malformed entry: this file is decoded whole, its other entries merged all the same.
  writeFile(temp.path() / (prefix + "e.json"),
            file(value("mixed", "te") + "," + value("r\u00e9gl\u00e9", "te") + R"(,"bad":{"clock":1,"value":["x:1"]})"));
  writeFile(temp.path() / (prefix + "a.json"), file(value("own wins", "ua") + "," + value("own loses", "ua")));

  LinuxKeyValueStore store(options(temp.path(), prefix + "a"));
  EXPECT_EQ(store.stringForKey("tie"), "sf");
  EXPECT_EQ(store.stringForKey("mixed"), "te");
  EXPECT_EQ(store.stringForKey("r\xC3\xA9gl\xC3\xA9"), "te");
  EXPECT_EQ(store.stringForKey("own wins"), "ua");
  EXPECT_EQ(store.stringForKey("own loses"), "sf");
  EXPECT_EQ(store.stringForKey("later"), "w0");

  // A device in between ('8' sorts after '0', before 'a', 'e' and 'f'): it wins over the
  // lesser id's entries only.
  writeFile(temp.path() / (prefix + "8.json"),
            file(value("tie", "v8") + "," + value("mixed", "v8") + "," + value("own wins", "v8") + "," + value("later", "v8")));
  store.rescan();
  EXPECT_EQ(store.stringForKey("tie"), "sf");
  EXPECT_EQ(store.stringForKey("mixed"), "te");
  EXPECT_EQ(store.stringForKey("own wins"), "ua");
  EXPECT_EQ(store.stringForKey("own loses"), "sf");
  EXPECT_EQ(store.stringForKey("later"), "v8");
}

// ---- Through the platform, configured by the environment ----

const char* const kGameInfo = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>CFBundleIdentifier</key><string>com.example.game</string>
<key>CFBundleExecutable</key><string>Game</string>
</dict></plist>)";

std::string entitlementsWithStore(const std::string& identifier) {
  return R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>
<key>com.apple.developer.ubiquity-kvstore-identifier</key><string>)" +
         identifier + R"(</string></dict></plist>)";
}

const char* const kNoEntitlements = R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict/></plist>)";

// A home, data, state and account folder in a fresh temporary root, and a Game.app the
// ICLOUD_APP_BUNDLE setting names.
struct Environment {
  TempDir temp;
  fs::path root = temp.path();
  fs::path account = root / "account";
  fs::path state = root / "state";

  explicit Environment(const std::string& entitlements) {
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("XDG_STATE_HOME", state.c_str(), 1);
    ::setenv("ICLOUD_ACCOUNT", account.c_str(), 1);
    ::unsetenv("ICLOUD_DEVICE");
    fs::path app = root / "Game.app";
    writeFile(app / "Contents/Info.plist", kGameInfo);
    writeFile(app / "Contents/Entitlements.plist", entitlements);
    ::setenv("ICLOUD_APP_BUNDLE", app.c_str(), 1);
  }
};

// The store reads every device file of a pass through one buffer: each read holds exactly that
// file, whatever a longer one left in the buffer, and refuses what ReadFile refuses.
TEST(LinuxStore, OneBufferReadsEachFileExactlyAndRefusesWhatIsNotARegularFile) {
  namespace posix = platform::posix;
  TempDir temp;
  std::string large(std::size_t{3} << 20, 'x');
  for (std::size_t i = 0; i < large.size(); i += 4099) large[i] = static_cast<char>(i % 251);
  writeFile(temp.path() / "gro\u00df.json", large);
  writeFile(temp.path() / "klein.json", "{\"cl\u00e9\":\"\u00e9t\u00e9\"}");
  writeFile(temp.path() / "empty.json", "");
  fs::create_directory(temp.path() / "folder.json");
  fs::create_symlink(temp.path() / "klein.json", temp.path() / "link.json");
  ASSERT_EQ(::mkfifo((temp.path() / "fifo.json").c_str(), 0600), 0);
  const int folder = ::open(temp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{folder};

  std::string buffer;
  struct Case {
    std::string name;
    int error;  // 0: read, and the buffer holds the file
    std::uint64_t limit = posix::kMaxReadSize;
  };
  for (const Case& c : std::vector<Case>{{"gro\u00df.json", 0},
                                         {"klein.json", 0},
                                         {"empty.json", 0},
                                         {"gro\u00df.json", EFBIG, large.size() - 1},
                                         {"gro\u00df.json", 0, large.size()},
                                         {"missing.json", ENOENT},
                                         {"folder.json", EISDIR},
                                         {"link.json", ELOOP},
                                         {"fifo.json", EINVAL},
                                         {"klein.json", 0}}) {
    SCOPED_TRACE(c.name);
    const std::string path = (temp.path() / c.name).string();
    platform::NSErrorPtr error = posix::ReadFileReusing(folder, c.name, path, &buffer, c.limit);
    if (c.error) {
      ASSERT_TRUE(error);
      EXPECT_EQ(error->code(), c.error);
      continue;
    }
    ASSERT_FALSE(error) << error->localizedDescription();
    EXPECT_EQ(buffer, readFile(path));
  }
}

TEST(LinuxStorePlatform, HostileIdentifiersWriteNothingOutsideTheAccount) {
  const char* hostile[] = {"../../x", "..", ".", "/etc/passwd", "a/../../b", ".hidden", "%2E%2E", "a\\b"};
  for (const char* identifier : hostile) {
    Environment env(entitlementsWithStore(identifier));
    ::setenv("ICLOUD_DEVICE", "../../../evil", 1);
    {
      auto platform = platform::CreateLinuxPlatform();
      platform->keyValueStore().setString("v", "k");
      EXPECT_TRUE(platform->keyValueStore().synchronize()) << identifier;
    }
    // Only the bundle, the account's identity, one device file one folder down in kvstore/, and
    // the device's lock and account record directly in their local folders.
    std::vector<std::string> files;
    for (std::string& f : filesBelow(env.root)) {
      bool local = false;
      for (const std::string folder : {"state/CloudPlatform/locks/", "state/CloudPlatform/kvstore-account/"})
        if (f.starts_with(folder)) {
          EXPECT_EQ(f.find('/', folder.size()), std::string::npos) << f;
          local = true;
        }
      if (local || f == "account/.account-id") continue;
      files.push_back(std::move(f));
    }
    ASSERT_EQ(files.size(), 3u) << identifier;
    EXPECT_EQ(files[0], "Game.app/Contents/Entitlements.plist");
    EXPECT_EQ(files[1], "Game.app/Contents/Info.plist");
    fs::path stored(files[2]);
    EXPECT_EQ(std::distance(stored.begin(), stored.end()), 4) << files[2];
    EXPECT_EQ(stored.begin()->string(), "account") << files[2];
    EXPECT_EQ(std::next(stored.begin())->string(), "kvstore") << files[2];
    EXPECT_FALSE(stored.filename().string().starts_with(".")) << files[2];
  }
  // Escaping keeps identifiers apart: no two of these share a folder.
  std::set<std::string> escaped;
  for (const char* identifier : hostile) escaped.insert(platform::kvfile::EscapePathComponent(identifier));
  EXPECT_EQ(escaped.size(), std::size(hostile));
}

// The system log's messages whose text is exactly the line.
std::size_t logMessagesWithText(const std::string& line) {
  platform::LogQuery query;
  query.addSubstring("Message", line);
  auto cursor = platform::ProcessSystemLog().search(query);
  std::size_t count = 0;
  while (const platform::LogMessage* m = cursor->next())
    if (const std::string* text = m->get("Message"); text && *text == line) ++count;
  return count;
}

TEST(LinuxStorePlatform, WithoutTheEntitlementTheStoreIsLocal) {
  Environment env(kNoEntitlements);
  const std::string line = "com.example.game has no valid com.apple.developer.ubiquity-kvstore-identifier entitlement";
  {
    auto platform = platform::CreateLinuxPlatform();
    auto& store = platform->keyValueStore();
    store.setBool(true, "flag");
    EXPECT_TRUE(store.boolForKey("flag"));
    EXPECT_EQ(logMessagesWithText(line), 0u);
    EXPECT_FALSE(store.synchronize());
    EXPECT_EQ(logMessagesWithText(line), 1u);  // each failed synchronize says why
    EXPECT_FALSE(store.synchronize());
    EXPECT_EQ(logMessagesWithText(line), 2u);
  }
  EXPECT_FALSE(fs::exists(env.account));
  EXPECT_TRUE(fs::is_directory(env.state / "CloudPlatform/kvstore-local/com.example.game"));
  auto platform = platform::CreateLinuxPlatform();
  EXPECT_TRUE(platform->keyValueStore().boolForKey("flag"));
}

TEST(LinuxStorePlatform, AfterTheAccountFolderMovedNothingIsSavedAndSynchronizeIsFalse) {
  Environment env(entitlementsWithStore("TEAM.game"));
  ::setenv("ICLOUD_DEVICE", "device-a", 1);
  LogCapture log;
  auto platform = platform::CreateLinuxPlatform();
  auto& store = platform->keyValueStore();
  store.setString("before the move", "k");
  ASSERT_TRUE(store.synchronize());

  const fs::path moved = env.root / "moved";
  fs::rename(env.account, moved);
  store.setString("after the move", "k");
  EXPECT_FALSE(store.synchronize());
  EXPECT_FALSE(store.synchronize());
  EXPECT_EQ(store.stringForKey("k"), "after the move");
  // Neither the moved folder nor a new one at the account's path receives the change.
  EXPECT_FALSE(fs::exists(env.account));
  auto file = decodeFile(moved / "kvstore/TEAM.game/device-a.json");
  ASSERT_TRUE(file);
  ASSERT_EQ(file->entries.size(), 1u);
  EXPECT_EQ(file->entries[0].second.value, Value::string("before the move"));
  auto lines = log.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("moved or replaced") != std::string::npos; }),
            1)
      << ::testing::PrintToString(lines);
}

// After a write, the folders below the account folder change: a link in a folder's place is
// refused as at launch, a new folder in the old one's place is the one written, never the old.
TEST(LinuxStorePlatform, AFolderBelowTheAccountReplacedAfterAWriteIsLookedAtAgain) {
  struct Case {
    const char* replaced;  // below the account folder
    bool link;             // a link to the moved folder, else a new empty folder
  };
  const Case cases[] = {{"kvstore", true}, {"kvstore/TEAM.game", true}, {"kvstore/TEAM.game", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.replaced) + (c.link ? ", link" : ", new folder"));
    Environment env(entitlementsWithStore("TEAM.game"));
    ::setenv("ICLOUD_DEVICE", "device-a", 1);
    auto platform = platform::CreateLinuxPlatform();
    auto& store = platform->keyValueStore();
    store.setString("first", "k");
    ASSERT_TRUE(store.synchronize());

    const fs::path path = env.account / c.replaced;
    const fs::path aside = path.string() + ".aside";
    fs::rename(path, aside);
    if (c.link)
      fs::create_directory_symlink(aside.filename(), path);
    else
      fs::create_directory(path);
    store.setString("second", "k");
    EXPECT_EQ(store.synchronize(), !c.link);
    const fs::path oldFile = std::string(c.replaced) == "kvstore" ? aside / "TEAM.game/device-a.json"
                                                                  : aside / "device-a.json";
    auto kept = decodeFile(oldFile);
    ASSERT_TRUE(kept);
    ASSERT_EQ(kept->entries.size(), 1u);
    EXPECT_EQ(kept->entries[0].second.value, Value::string("first"));
    if (!c.link) {
      auto written = decodeFile(env.account / "kvstore/TEAM.game/device-a.json");
      ASSERT_TRUE(written);
      ASSERT_EQ(written->entries.size(), 1u);
      EXPECT_EQ(written->entries[0].second.value, Value::string("second"));
    }
  }
}

TEST(LinuxStorePlatform, DeviceIdIsMadeOnceAndKept) {
  Environment env(entitlementsWithStore("TEAM.com.example.game"));
  for (int launch = 0; launch < 2; ++launch) {
    auto platform = platform::CreateLinuxPlatform();
    platform->keyValueStore().setString("v", "k" + std::to_string(launch));
    ASSERT_TRUE(platform->keyValueStore().synchronize());
  }
  std::string id = readFile(env.state / "CloudPlatform/device-id");
  ASSERT_EQ(id.size(), 33u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), 32u);
  EXPECT_EQ(namesIn(env.account / "kvstore/TEAM.com.example.game"),
            std::vector<std::string>{id.substr(0, 32) + ".json"});
}

// A machine whose id was copied to another (a cloned disk image) moves to a fresh id once the
// other writes the device file they share, and keeps that id for its later launches.
TEST(LinuxStorePlatform, ACopiedDeviceIdIsReplacedForGood) {
  Environment env(entitlementsWithStore("TEAM.com.example.game"));
  const std::string copied = "0123456789abcdef0123456789abcdef";
  const fs::path clone = env.root / "clone-state";
  writeFile(env.state / "CloudPlatform/device-id", copied + "\n");
  writeFile(clone / "CloudPlatform/device-id", copied + "\n");
  auto original = platform::CreateLinuxPlatform();
  original->keyValueStore().setString("original", "a");
  ASSERT_TRUE(original->keyValueStore().synchronize());
  ::setenv("XDG_STATE_HOME", clone.c_str(), 1);
  auto copy = platform::CreateLinuxPlatform();
  copy->keyValueStore().setString("copy", "b");
  ASSERT_TRUE(copy->keyValueStore().synchronize());
  original->keyValueStore().setString("original again", "c");
  ASSERT_TRUE(original->keyValueStore().synchronize());

  const std::string moved = readFile(env.state / "CloudPlatform/device-id");
  ASSERT_EQ(moved.size(), 33u);
  EXPECT_NE(moved, copied + "\n");
  EXPECT_EQ(readFile(clone / "CloudPlatform/device-id"), copied + "\n");
  EXPECT_EQ(namesIn(env.account / "kvstore/TEAM.com.example.game"),
            (std::vector<std::string>{std::min(copied, moved.substr(0, 32)) + ".json",
                                      std::max(copied, moved.substr(0, 32)) + ".json"}));
  LinuxKeyValueStore reader(options(env.account / "kvstore/TEAM.com.example.game", "reader"));
  EXPECT_EQ(reader.stringForKey("a"), "original");
  EXPECT_EQ(reader.stringForKey("b"), "copy");
  EXPECT_EQ(reader.stringForKey("c"), "original again");
}

// ---- Real process exits and crashes, in child processes running this binary ----

// Runs the named disabled test of this binary in a child process with extra settings; returns
// the child's pid, or waits for it and returns its wait status when wait is true.
int runChild(const std::string& test, const std::vector<std::pair<std::string, std::string>>& settings, bool wait,
             pid_t* pid = nullptr) {
  pid_t child = ::fork();
  if (child == 0) {
    for (const auto& [name, value] : settings) ::setenv(name.c_str(), value.c_str(), 1);
    std::string filter = "--gtest_filter=LinuxStoreChild.DISABLED_" + test;
    ::execl("/proc/self/exe", "linux_platform_tests", "--gtest_also_run_disabled_tests", filter.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (pid) *pid = child;
  if (!wait) return 0;
  int status = 0;
  ::waitpid(child, &status, 0);
  return status;
}

// A store whose writer thread would wait an hour: only the exit path can write its changes.
LinuxKeyValueStore& patientStore() {
  auto o = options(std::getenv("STORE_FOLDER"));
  o.flushDelay = std::chrono::hours(1);
  o.maxFlushDelay = std::chrono::hours(1);
  return *new LinuxKeyValueStore(o);  // never destroyed, like the platform's store
}

TEST(LinuxStoreChild, DISABLED_SetAndReturn) { patientStore().setString("returned", "k"); }

TEST(LinuxStoreChild, DISABLED_SetAndExit) {
  patientStore().setString("exited", "k");
  std::exit(0);
}

TEST(LinuxStoreChild, DISABLED_DefaultStoreSetAndReturn) {
  platform::NSUbiquitousKeyValueStore::defaultStore().setString("via the platform", "k");
}

TEST(LinuxStoreChild, DISABLED_WriteForever) {
  LinuxKeyValueStore store(options(std::getenv("STORE_FOLDER")));
  // One value whose parts must agree, of a size that changes with every write.
  for (std::int64_t i = 0;; ++i) {
    Dictionary d;
    d.set("counter", Value::integer(i));
    d.set("padding", Value::string(std::string(static_cast<std::size_t>(1000 + i % 50000), 'x')));
    store.setObject(Value::dictionary(std::move(d)), "record");
    store.setObject(Value::integer(i), "counter");
    if (i % 3 == 0) store.synchronize();
  }
}

// Appends and compacts (a small journal minimum) as fast as it can: after each synchronize that
// returned true, reports the counter it saved on the descriptor REPORT_FD.
TEST(LinuxStoreChild, DISABLED_SynchronizeAndReport) {
  auto o = options(std::getenv("STORE_FOLDER"));
  o.journalMinimum = 8192;
  LinuxKeyValueStore store(o);
  const int report = std::atoi(std::getenv("REPORT_FD"));
  std::optional<Value> last = store.objectForKey("counter");
  const std::int64_t start = last ? last->integerPayload() + 1 : 0;
  for (std::int64_t i = start;; ++i) {
    // A value that says which counter wrote it, under one of 50 non-ASCII keys.
    store.setString(std::to_string(i) + ":" + std::string(static_cast<std::size_t>(10 + i * 37 % 3000), 'x'),
                    "Sch\xC3\xBCssel " + std::to_string(i % 50));
    store.setObject(Value::integer(i), "counter");
    if (store.synchronize() && ::write(report, &i, sizeof i) != sizeof i) return;
  }
}

// A folder whose permission changes while the store runs: made read-only, then writable again,
// right after a write and once the store has written there for a while. Run as a user whose
// permissions count (root passes every permission check, so the test drops to another user).
TEST(LinuxStoreChild, DISABLED_PermissionChangesAfterAWrite) {
  if (const char* uid = std::getenv("RUN_AS_UID")) {
    const auto id = static_cast<uid_t>(std::atoi(uid));
    ASSERT_EQ(::setgroups(0, nullptr), 0);
    ASSERT_EQ(::setgid(id), 0);
    ASSERT_EQ(::setuid(id), 0);
  }
  const fs::path folder = std::getenv("STORE_FOLDER");
  auto o = options(folder);
  o.flushDelay = 1h;  // every write is synchronize's
  LinuxKeyValueStore store(o);
  int n = 0;
  auto write = [&] {
    store.setString("value " + std::to_string(++n) + " \u00e9", "k");
    return store.synchronize();
  };
  for (bool aged : {false, true}) {
    SCOPED_TRACE(aged ? "long after the folder last changed" : "right after a write");
    ASSERT_TRUE(write());
    if (aged) {
      std::this_thread::sleep_for(2100ms);  // past a tick of any file system's clock
      ASSERT_TRUE(write());
      ASSERT_TRUE(write());
    }
    ASSERT_EQ(::chmod(folder.c_str(), 0500), 0);
    EXPECT_FALSE(write()) << "a folder that cannot be written";
    EXPECT_FALSE(store.synchronize()) << "nothing to write, the folder still read-only";
    ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
    EXPECT_TRUE(store.synchronize());
  }
}

TEST(LinuxStoreProcess, AFolderMadeReadOnlyWhileTheStoreRunsFailsTheNextSynchronize) {
  TempDir temp;
  const fs::path folder = temp.path() / "store";
  fs::create_directory(folder);
  std::vector<std::pair<std::string, std::string>> settings{{"STORE_FOLDER", folder.string()}};
  if (::geteuid() == 0) {
    // The other user has to reach the folder: every folder above it open to all.
    for (fs::path above = temp.path().parent_path(); above != above.parent_path(); above = above.parent_path()) {
      struct stat st {};
      if (::stat(above.c_str(), &st) != 0 || !(st.st_mode & S_IXOTH))
        GTEST_SKIP() << above << " is closed to other users";
    }
    constexpr uid_t kNobody = 65534;
    ASSERT_EQ(::chown(folder.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chmod(temp.path().c_str(), 0755), 0);
    settings.emplace_back("RUN_AS_UID", std::to_string(kNobody));
  }
  int status = runChild("PermissionChangesAfterAWrite", settings, true);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  LinuxKeyValueStore next(options(folder, "device-b"));
  EXPECT_EQ(next.stringForKey("k"), "value 6 \u00e9");
}

TEST(LinuxStoreProcess, ValuesSetBeforeExitAreOnTheNextLaunch) {
  struct Case {
    const char* child;
    const char* expected;
  };
  for (const Case& c : {Case{"SetAndReturn", "returned"}, Case{"SetAndExit", "exited"}}) {
    TempDir temp;
    int status = runChild(c.child, {{"STORE_FOLDER", temp.path().string()}}, true);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.child;
    LinuxKeyValueStore next(options(temp.path()));
    EXPECT_EQ(next.stringForKey("k"), c.expected) << c.child;
  }
}

TEST(LinuxStoreProcess, TheDefaultStoreWritesAtExit) {
  Environment env(entitlementsWithStore("TEAM.com.example.game"));
  ::setenv("ICLOUD_DEVICE", "this-machine", 1);
  int status = runChild("DefaultStoreSetAndReturn", {}, true);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  LinuxKeyValueStore next(options(env.account / "kvstore/TEAM.com.example.game", "this-machine"));
  EXPECT_EQ(next.stringForKey("k"), "via the platform");
}

TEST(LinuxStoreProcess, KillingAWriterNeverLeavesATornFile) {
  TempDir temp;
  fs::path file = temp.path() / "device-a.json";
  std::int64_t lastCounter = -1;
  for (int round = 0; round < 12; ++round) {
    pid_t child = 0;
    runChild("WriteForever", {{"STORE_FOLDER", temp.path().string()}}, false, &child);
    // Let it get well into its writes, a different time each round.
    ASSERT_TRUE(eventually([&] { return fs::exists(file); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + 7 * round));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));

    auto decoded = decodeFile(file);
    ASSERT_TRUE(decoded) << "round " << round;
    EXPECT_EQ(decoded->rejected, 0u);
    LogCapture log;
    LinuxKeyValueStore reader(options(temp.path()));
    EXPECT_TRUE(log.lines().empty()) << log.lines()[0];
    std::optional<Value> record = reader.objectForKey("record");
    ASSERT_TRUE(record && record->isDictionary());
    const Value* counter = record->asDictionary()->find("counter");
    const Value* padding = record->asDictionary()->find("padding");
    ASSERT_TRUE(counter && padding && padding->asString());
    EXPECT_EQ(padding->asString()->size(), static_cast<std::size_t>(1000 + counter->integerPayload() % 50000));
    EXPECT_TRUE(reader.objectForKey("counter"));
    lastCounter = counter->integerPayload();
  }
  EXPECT_GE(lastCounter, 0);
}

// SIGKILL at any moment, during an append or a compaction, leaves a file that reads, with every
// value whose synchronize returned true; each round's child is a later launch on the last one's
// file.
TEST(LinuxStoreProcess, KillingAWriterKeepsEverySynchronizedValue) {
  TempDir temp;
  std::int64_t confirmed = -1;
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
    pid_t child = 0;
    runChild("SynchronizeAndReport",
             {{"STORE_FOLDER", temp.path().string()}, {"REPORT_FD", std::to_string(fds[1])}}, false, &child);
    ::close(fds[1]);
    auto drain = [&] {
      std::int64_t value;
      while (::read(fds[0], &value, sizeof value) == sizeof value) confirmed = std::max(confirmed, value);
    };
    const std::int64_t before = confirmed;
    ASSERT_TRUE(eventually([&] {
      drain();
      return confirmed > before;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(3 + 11 * round));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    drain();
    ::close(fds[0]);

    auto decoded = decodeFile(temp.path() / "device-a.json");
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->rejected, 0u);
    LogCapture log;
    LinuxKeyValueStore reader(options(temp.path(), "device-b"));
    EXPECT_TRUE(log.lines().empty()) << log.lines()[0];
    std::optional<Value> counter = reader.objectForKey("counter");
    ASSERT_TRUE(counter);
    EXPECT_GE(counter->integerPayload(), confirmed);
    // Each key holds the whole value of one counter that chose it, and the last confirmed
    // counter's value (or a later one) is there.
    for (int k = 0; k < 50; ++k) {
      std::optional<std::string> v = reader.stringForKey("Sch\xC3\xBCssel " + std::to_string(k));
      if (!v) continue;
      const std::int64_t n = std::stoll(v->substr(0, v->find(':')));
      EXPECT_EQ(n % 50, k);
      EXPECT_EQ(v->size(), v->find(':') + 1 + static_cast<std::size_t>(10 + n * 37 % 3000));
      if (k == confirmed % 50) {
        EXPECT_GE(n, confirmed);
      }
    }
    EXPECT_TRUE(reader.stringForKey("Sch\xC3\xBCssel " + std::to_string(confirmed % 50)));
  }
}

}  // namespace
