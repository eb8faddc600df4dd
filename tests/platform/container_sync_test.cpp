// Two devices sharing one account folder, each a document container with its own local folder
// (as two machines whose account folders a sync engine keeps in step): deletes, renames, devices
// that were stopped meanwhile, conflicts and the versions they keep.

#include <gtest/gtest.h>

#include <cstdlib>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/LinuxContainer.h"
#include "support/Eventually.h"
#include "support/Files.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using platform::container::Container;

namespace {

constexpr const char* kIdentifier = "iCloud.com.example.game";

// Waits (ten seconds at most) for the condition.
// The item files in a folder tree: names starting with '.' are housekeeping.
std::vector<std::string> itemsIn(const fs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  // A file may go while it is listed (a transfer's or the engine's): such a file is skipped.
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::error_code fileError;
    if (it->path().filename().string().front() == '.') {
      if (it->is_directory(fileError)) it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file(fileError)) out.push_back(it->path().lexically_relative(root).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

class TwoDevices : public ::testing::Test {
 protected:
  struct Device {
    fs::path local;
    std::shared_ptr<Container> container;
  };

  void SetUp() override {
    // What the containers log goes to a log of the test's own.
    ::setenv("HOME", (temp_ / "home").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (temp_ / "state").c_str(), 1);
    ::setenv("ICLOUD_SYSTEM_LOG", (temp_ / "system.log").c_str(), 1);
    cloud_ = temp_ / "account/containers" / kIdentifier;
    a_.local = temp_ / "a/Containers" / kIdentifier;
    b_.local = temp_ / "b/Containers" / kIdentifier;
    start(a_, "device-a");
    start(b_, "device-b");
  }

  void start(Device& device, const std::string& name) {
    platform::NSErrorPtr error;
    device.container = Container::open(kIdentifier, {device.local.parent_path().string(), {kIdentifier}},
                                       {(temp_ / "account").string(), {"containers", kIdentifier}}, &error, name,
                                       {(temp_ / "state").string(), {name, kIdentifier}});
    ASSERT_TRUE(device.container) << (error ? error->description() : "");
  }
  void stop(Device& device) { device.container.reset(); }

  // Writes a file on a device and waits until the cloud has it.
  void save(Device& device, const std::string& item, const std::string& text) {
    writeFile(device.local / item, text);
    ASSERT_TRUE(eventually([&] { return readFile(cloud_ / item) == text; })) << item;
  }
  // Makes a cloud item local on a device.
  void download(Device& device, const std::string& item) {
    ASSERT_FALSE(device.container->startDownloading({item}));
    ASSERT_TRUE(eventually([&] { return fs::exists(device.local / item); })) << item;
  }
  // Waits until the device's transfers up to now are done: a marker file written after them is
  // uploaded after them.
  void settle(Device& device) {
    const std::string marker = "marker-" + std::to_string(++markers_);
    save(device, marker, marker);
    fs::remove(device.local / marker);
    ASSERT_TRUE(eventually([&] { return !fs::exists(cloud_ / marker); }));
  }

  // The files kept as versions of an item: name and content.
  std::map<std::string, std::string> versionsOf(const std::string& item) {
    std::map<std::string, std::string> out;
    std::string escaped;
    for (char c : item) escaped += c == '/' ? std::string("%2F") : c == '%' ? std::string("%25") : std::string(1, c);
    std::error_code ec;
    for (auto it = fs::directory_iterator(cloud_ / ".versions" / escaped, ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
      if (it->path().filename().string().front() != '.') out[it->path().filename().string()] = readFile(it->path());
    return out;
  }
  std::size_t linesWith(std::initializer_list<std::string> words) {
    std::size_t n = 0;
    for (const auto& line : log_.lines())
      n += std::all_of(words.begin(), words.end(), [&](const std::string& w) { return line.find(w) != line.npos; });
    return n;
  }

  TempDir temp_;
  LogCapture log_;  // outlives the containers, whose threads log
  fs::path cloud_;
  Device a_, b_;
  int markers_ = 0;
};

// Write a temporary file, rename it onto the save: one document, everywhere.
TEST_F(TwoDevices, TheSafeSavePatternLeavesOneDocumentOnBothDevices) {
  save(a_, "slot3.sav", "first");
  download(b_, "slot3.sav");
  // The temporary file is a document while it exists (it is uploaded), then renamed away.
  save(a_, "slot3.sav.tmp", "second");
  fs::rename(a_.local / "slot3.sav.tmp", a_.local / "slot3.sav");
  ASSERT_TRUE(eventually([&] { return readFile(cloud_ / "slot3.sav") == "second"; }));
  ASSERT_TRUE(eventually([&] { return itemsIn(cloud_) == std::vector<std::string>{"slot3.sav"}; }))
      << ::testing::PrintToString(itemsIn(cloud_));
  ASSERT_TRUE(eventually([&] { return readFile(b_.local / "slot3.sav") == "second"; }));
  settle(a_);
  EXPECT_EQ(itemsIn(a_.local), std::vector<std::string>{"slot3.sav"});
  EXPECT_EQ(itemsIn(b_.local), std::vector<std::string>{"slot3.sav"});
  EXPECT_EQ(itemsIn(cloud_), std::vector<std::string>{"slot3.sav"});
}

// A delete on A reaches B whether B runs at the time or starts later; an edit B made that A never
// saw is not lost to it. Moving the document out of the container (out of the cloud) is a delete
// as much as removing it: B loses its copy and never uploads it again, unless its copy is newer.
TEST_F(TwoDevices, ADeleteOnAReachesBUnlessBHasANewerEdit) {
  struct Case {
    const char* name;
    bool moveOut;
    bool stopB;
    bool newerEditOnB;
  };
  const Case cases[] = {
      {"removed, B running", false, false, false},
      {"removed, B stopped at the time", false, true, false},
      {"removed, B stopped with a newer edit", false, true, true},
      {"moved out, B running", true, false, false},
      {"moved out, B stopped at the time", true, true, false},
      {"moved out, B stopped with a newer edit", true, true, true},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "slöt " + std::to_string(++round) + ".sav";
    const std::string item = "saves/" + name;
    save(a_, item, "A's save");
    download(b_, item);
    if (c.stopB) stop(b_);
    if (c.newerEditOnB) {
      writeFile(b_.local / item, "B's offline edit");
      fs::last_write_time(b_.local / item, fs::last_write_time(a_.local / item) + std::chrono::hours(1));
    }
    const fs::path outside = temp_ / name;
    if (c.moveOut) {
      ASSERT_FALSE(a_.container->moveOut({"saves", name}, outside.string()));
      EXPECT_EQ(readFile(outside), "A's save");
      // Recorded before the call returns: a process ending right after it does not lose the delete.
      EXPECT_TRUE(fs::exists(cloud_ / ".deleted" / ("saves%2F" + name)));
    } else {
      fs::remove(a_.local / item);
    }
    ASSERT_TRUE(eventually([&] { return !fs::exists(cloud_ / item); }));
    if (c.stopB) start(b_, "device-b");
    if (c.newerEditOnB) {
      // B's edit goes up and comes back to A as a cloud-only item; B keeps it.
      ASSERT_TRUE(eventually([&] { return readFile(cloud_ / item) == "B's offline edit"; }));
      settle(b_);
      EXPECT_EQ(readFile(b_.local / item), "B's offline edit");
      EXPECT_FALSE(fs::exists(cloud_ / ".deleted" / ("saves%2F" + name)));
    } else {
      ASSERT_TRUE(eventually([&] { return !fs::exists(b_.local / item); }));
      settle(b_);
      EXPECT_FALSE(fs::exists(cloud_ / item)) << "B put it back";
      // Nor at B's next launch.
      stop(b_);
      start(b_, "device-b");
      settle(b_);
      EXPECT_FALSE(fs::exists(cloud_ / item)) << "B put it back at its next launch";
      EXPECT_FALSE(fs::exists(b_.local / item));
    }
    EXPECT_FALSE(fs::exists(a_.local / item));
    if (c.moveOut) {
      EXPECT_EQ(readFile(outside), "A's save");
    }
  }
}

// A newer write of a deleted name brings the item back, and a device that still holds the deleted
// version (it was stopped) loses that version, not the new one.
TEST_F(TwoDevices, ANewerWriteAfterADeleteBringsTheItemBack) {
  save(a_, "slot.sav", "old");
  download(b_, "slot.sav");
  stop(b_);
  fs::remove(a_.local / "slot.sav");
  ASSERT_TRUE(eventually([&] { return !fs::exists(cloud_ / "slot.sav"); }));
  EXPECT_TRUE(fs::exists(cloud_ / ".deleted/slot.sav"));
  writeFile(a_.local / "slot.sav", "new");
  fs::last_write_time(a_.local / "slot.sav", fs::last_write_time(b_.local / "slot.sav") + std::chrono::seconds(5));
  ASSERT_TRUE(eventually([&] { return readFile(cloud_ / "slot.sav") == "new"; })) << [&] {
    std::string out = "cloud:";
    for (auto& e : fs::recursive_directory_iterator(cloud_)) out += " " + e.path().string() + "=" + readFile(e.path());
    out += " local mtime " + std::to_string(fs::last_write_time(a_.local / "slot.sav").time_since_epoch().count());
    out += " b mtime " + std::to_string(fs::last_write_time(b_.local / "slot.sav").time_since_epoch().count());
    return out;
  }();
  EXPECT_TRUE(eventually([&] { return !fs::exists(cloud_ / ".deleted/slot.sav"); }));
  start(b_, "device-b");
  // B's old copy is replaced by the newer cloud copy.
  ASSERT_TRUE(eventually([&] { return readFile(b_.local / "slot.sav") == "new"; }));
  settle(b_);
  EXPECT_EQ(readFile(cloud_ / "slot.sav"), "new");
}

// Adding a file under a deleted name is a new write, however old the file's time (a backup put
// back): the add wins over the tombstone, on the adding device and in the cloud.
TEST_F(TwoDevices, AnAddOfAnOlderFileUnderADeletedNameIsKept) {
  save(a_, "slot.sav", "deleted version");
  fs::remove(a_.local / "slot.sav");
  ASSERT_TRUE(eventually([&] { return fs::exists(cloud_ / ".deleted/slot.sav") && !fs::exists(cloud_ / "slot.sav"); }));
  const fs::path backup = temp_ / "backup.sav";
  writeFile(backup, "backup");
  fs::last_write_time(backup, fs::file_time_type::clock::now() - std::chrono::hours(24 * 7));
  ASSERT_FALSE(b_.container->moveIn(backup.string(), {"slot.sav"}));
  ASSERT_TRUE(eventually([&] { return readFile(cloud_ / "slot.sav") == "backup"; }));
  settle(b_);
  settle(a_);
  EXPECT_EQ(readFile(b_.local / "slot.sav"), "backup");
  EXPECT_EQ(readFile(cloud_ / "slot.sav"), "backup");
  EXPECT_FALSE(fs::exists(cloud_ / ".deleted/slot.sav"));
}

// Eviction removes the local copy only: the item stays in the cloud and on the other device.
TEST_F(TwoDevices, EvictionIsNotADelete) {
  save(a_, "kept.sav", "safe");
  download(b_, "kept.sav");
  ASSERT_FALSE(a_.container->evict({"kept.sav"}));
  EXPECT_FALSE(fs::exists(a_.local / "kept.sav"));
  settle(a_);
  EXPECT_EQ(readFile(cloud_ / "kept.sav"), "safe");
  EXPECT_EQ(readFile(b_.local / "kept.sav"), "safe");
  EXPECT_FALSE(fs::exists(cloud_ / ".deleted/kept.sav"));
}

// Offline edits on both devices: the change recorded later (by the clock, not by the files'
// times) is the document on both devices; the other is kept as a version, outside the listed
// items, and the conflict is logged with both devices' names.
TEST_F(TwoDevices, OfflineEditsOnBothDevicesKeepOneAsTheDocumentAndTheOtherAsAVersion) {
  const std::string item = "Spielstände/slot ü.sav";
  save(a_, item, "first");
  download(b_, item);
  stop(b_);
  save(a_, item, "A's offline edit");
  // B's edit, made while it was stopped, even carries the older time.
  writeFile(b_.local / item, "B's offline edit, longer");
  fs::last_write_time(b_.local / item, fs::last_write_time(a_.local / item) - std::chrono::hours(1));
  start(b_, "device-b");
  ASSERT_TRUE(eventually([&] { return readFile(cloud_ / item) == "B's offline edit, longer"; }));
  ASSERT_TRUE(eventually([&] { return readFile(a_.local / item) == "B's offline edit, longer"; }));
  settle(a_);
  settle(b_);
  EXPECT_EQ(readFile(b_.local / item), "B's offline edit, longer");
  auto versions = versionsOf(item);
  ASSERT_EQ(versions.size(), 1u) << ::testing::PrintToString(versions);
  EXPECT_EQ(versions.begin()->second, "A's offline edit");
  EXPECT_TRUE(versions.begin()->first.ends_with("-device-a")) << versions.begin()->first;
  EXPECT_EQ(linesWith({item, "device-a", "device-b", "kept as the version"}), 1u)
      << ::testing::PrintToString(log_.lines());
  EXPECT_EQ(itemsIn(cloud_), std::vector<std::string>{item});
  EXPECT_EQ(itemsIn(a_.local), std::vector<std::string>{item});
}

// A backup put back with an older modification time is a change of this device: it goes up and
// reaches the other device, whether the device runs at the time or sees it at its next launch.
TEST_F(TwoDevices, ABackupPutBackWithAnOlderTimeIsUploadedAndReachesTheOtherDevice) {
  for (bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "restored while stopped" : "restored while running");
    const std::string item = std::string("backup-") + (stopped ? "stopped" : "running") + ".sav";
    save(a_, item, "monday");
    const auto monday = fs::last_write_time(a_.local / item);
    download(b_, item);
    writeFile(temp_ / "edit", "tuesday");
    fs::last_write_time(temp_ / "edit", monday + std::chrono::hours(24));
    fs::rename(temp_ / "edit", a_.local / item);
    ASSERT_TRUE(eventually([&] { return readFile(b_.local / item) == "tuesday"; }));
    if (stopped) stop(a_);
    writeFile(temp_ / "restore", "monday");
    fs::last_write_time(temp_ / "restore", monday);
    fs::rename(temp_ / "restore", a_.local / item);
    if (stopped) start(a_, "device-a");
    ASSERT_TRUE(eventually([&] { return readFile(cloud_ / item) == "monday"; }));
    ASSERT_TRUE(eventually([&] { return readFile(b_.local / item) == "monday"; }));
    settle(a_);
    settle(b_);
    EXPECT_EQ(readFile(a_.local / item), "monday");
    EXPECT_EQ(readFile(cloud_ / item), "monday");
    EXPECT_TRUE(versionsOf(item).empty()) << "not a conflict";
  }
}

// A launch over many items already in step with no sync record (a device that synced them
// before it kept records): each is synced from the first scan on, so a write right after the
// start is a change of this device, uploaded as one, not a conflict with the copy it was in step
// with; the records reach the disk all the same.
TEST_F(TwoDevices, AWriteRightAfterAStartOverManyItemsInStepIsAPlainChange) {
  stop(a_);
  constexpr int kItems = 3000;
  auto nameOf = [](int i) {
    std::string digits = std::to_string(i);
    return "Spielstand " + std::string(4 - digits.size(), '0') + digits + ".sav";
  };
  fs::create_directories(a_.local / "saves");
  fs::create_directories(cloud_ / "saves");
  for (int i = 0; i < kItems; ++i) {
    const std::string item = "saves/" + nameOf(i);
    writeFile(a_.local / item, "save " + std::to_string(i));
    fs::copy_file(a_.local / item, cloud_ / item);
    fs::last_write_time(cloud_ / item, fs::last_write_time(a_.local / item));
  }
  start(a_, "device-a");
  auto listed = std::make_shared<std::atomic<std::size_t>>(0);
  a_.container->addListener([listed](std::shared_ptr<const Container::Items> list) { *listed = list->size(); });
  ASSERT_TRUE(eventually([&] { return *listed == kItems; }));
  // The last item the first scan found: the one whose record would be written last.
  const std::string item = "saves/" + nameOf(kItems - 1);
  writeFile(a_.local / item, "changed right after the start");
  ASSERT_TRUE(eventually([&] { return readFile(cloud_ / item) == "changed right after the start"; }));
  settle(a_);
  EXPECT_TRUE(versionsOf(item).empty()) << ::testing::PrintToString(versionsOf(item));
  EXPECT_EQ(linesWith({"kept as the version"}), 0u) << ::testing::PrintToString(log_.lines());
  auto records = [&] {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(a_.local.parent_path() / ".synced" / kIdentifier, ec);
         !ec && it != fs::directory_iterator(); it.increment(ec))
      n += it->path().filename().string().starts_with("saves%2F");
    return n;
  };
  EXPECT_TRUE(eventually([&] { return records() == kItems; })) << records();
}

// A sync engine's conflict copies of a document are versions of it: never listed, moved into its
// versions, the newest five kept, the older ones removed with a log line each.
TEST_F(TwoDevices, ASyncEnginesConflictCopiesAreKeptAsVersionsAndNeverListed) {
  save(a_, "saves/ü.sav", "current");
  // Shared with the listener, which the container may call until it is stopped.
  struct Seen {
    std::mutex mutex;
    std::set<std::string> everListed;
    std::vector<std::string> last;
  };
  auto seen = std::make_shared<Seen>();
  a_.container->addListener([seen](std::shared_ptr<const Container::Items> list) {
    std::lock_guard lock(seen->mutex);
    seen->last.clear();
    for (const auto& item : *list) {
      seen->everListed.insert(item->fsName.value_or(""));
      seen->last.push_back(item->fsName.value_or(""));
    }
  });
  auto& [mutex, everListed, last] = *seen;
  auto conflictCopy = [&](int day) {
    const std::string name = "ü.sync-conflict-202612" + std::to_string(10 + day) + "-101010-ABCDEFG.sav";
    writeFile(temp_ / "incoming", "copy " + std::to_string(day));
    fs::rename(temp_ / "incoming", cloud_ / "saves" / name);  // as the engine puts a file in place
  };
  // One already there when a device starts, the others while both run.
  stop(b_);
  conflictCopy(1);
  start(b_, "device-b");
  for (int day = 2; day <= 7; ++day) conflictCopy(day);
  ASSERT_TRUE(eventually([&] { return itemsIn(cloud_) == std::vector<std::string>{"saves/ü.sav"}; }))
      << ::testing::PrintToString(itemsIn(cloud_));
  ASSERT_TRUE(eventually([&] { return versionsOf("saves/ü.sav").size() == 5; }))
      << ::testing::PrintToString(versionsOf("saves/ü.sav"));
  settle(a_);
  std::vector<std::string> contents;
  for (const auto& [name, content] : versionsOf("saves/ü.sav")) {
    EXPECT_TRUE(name.ends_with("-ABCDEFG")) << name;
    contents.push_back(content);
  }
  EXPECT_EQ(contents, (std::vector<std::string>{"copy 3", "copy 4", "copy 5", "copy 6", "copy 7"}));
  EXPECT_GE(linesWith({"removed the old version", "saves/ü.sav"}), 2u);
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return last == std::vector<std::string>{"ü.sav"};
  }));
  std::lock_guard lock(mutex);
  for (const auto& name : everListed) EXPECT_EQ(name.find("sync-conflict"), std::string::npos) << name;
}

}  // namespace
