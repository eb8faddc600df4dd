// Two devices sharing one account folder, each a document container with its own local folder
// (as two machines whose account folders a sync engine keeps in step): deletes, renames and
// devices that were stopped meanwhile.

#include <gtest/gtest.h>

#include <cstdlib>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/LinuxContainer.h"
#include "support/Files.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using platform::container::Container;

namespace {

constexpr const char* kIdentifier = "iCloud.com.example.game";

// Waits (ten seconds at most) for the condition.
bool eventually(const std::function<bool()>& condition) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The item files in a folder tree: names starting with '.' are housekeeping.
std::vector<std::string> itemsIn(const fs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().filename().string().front() == '.') {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) out.push_back(fs::relative(it->path(), root).string());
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

  TempDir temp_;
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
// saw is not lost to it.
TEST_F(TwoDevices, ADeleteOnAReachesBUnlessBHasANewerEdit) {
  struct Case {
    const char* name;
    bool stopB;
    bool newerEditOnB;
  };
  const Case cases[] = {
      {"B running", false, false},
      {"B stopped at the time", true, false},
      {"B stopped with a newer edit", true, true},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string item = "saves/slot" + std::to_string(++round) + ".sav";
    save(a_, item, "A's save");
    download(b_, item);
    if (c.stopB) stop(b_);
    if (c.newerEditOnB) {
      writeFile(b_.local / item, "B's offline edit");
      fs::last_write_time(b_.local / item, fs::last_write_time(a_.local / item) + std::chrono::hours(1));
    }
    fs::remove(a_.local / item);
    ASSERT_TRUE(eventually([&] { return !fs::exists(cloud_ / item); }));
    if (c.stopB) start(b_, "device-b");
    if (c.newerEditOnB) {
      // B's edit goes up and comes back to A as a cloud-only item; B keeps it.
      ASSERT_TRUE(eventually([&] { return readFile(cloud_ / item) == "B's offline edit"; }));
      settle(b_);
      EXPECT_EQ(readFile(b_.local / item), "B's offline edit");
      EXPECT_FALSE(fs::exists(cloud_ / ".deleted" / "saves%2Fslot3.sav"));
    } else {
      ASSERT_TRUE(eventually([&] { return !fs::exists(b_.local / item); }));
      settle(b_);
      EXPECT_FALSE(fs::exists(cloud_ / item)) << "B put it back";
    }
    EXPECT_FALSE(fs::exists(a_.local / item));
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

}  // namespace
