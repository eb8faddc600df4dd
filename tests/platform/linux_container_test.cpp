// The document container on Linux: the local folder, the cloud copies in the account folder,
// the live query, transfers, and the refusal of anything outside the container. Each test runs
// in its own process with its own HOME, account folder and application bundle.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/MainQueue.h"
#include "platform/NSFileManager.h"
#include "platform/NSMetadataQuery.h"
#include "platform/NSNotificationCenter.h"
#include "platform/NSURL.h"
#include "platform/linux/FaultInjection.h"
#include "platform/linux/LinuxContainer.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/Files.h"

namespace fs = std::filesystem;
using namespace platform;
using platform::posix::testing::DiskFull;
using platform::posix::testing::ScopedFault;

namespace {

constexpr const char* kIdentifier = "iCloud.com.example.game";



double modificationTime(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

// A temporary HOME with an application bundle and an account folder, set up before the first
// platform call of the process.
class LinuxContainer : public ::testing::Test {
 protected:
  void SetUpWith(bool entitled) {
    ::setenv("HOME", (temp_ / "home").c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    ::setenv("XDG_STATE_HOME", (temp_ / "state").c_str(), 1);
    ::setenv("ICLOUD_ACCOUNT", (temp_ / "account").c_str(), 1);
    ::setenv("ICLOUD_DEVICE", "test-device", 1);
    ::setenv("ICLOUD_SYSTEM_LOG", (temp_ / "system.log").c_str(), 1);
    fs::path app = temp_ / "Game.app";
    writeFile(app / "Contents/Info.plist",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
              "<key>CFBundleIdentifier</key><string>com.example.game</string>"
              "<key>CFBundleExecutable</key><string>Game</string></dict></plist>\n");
    std::string entitlements = entitled ? std::string("<key>com.apple.developer.ubiquity-container-identifiers</key>"
                                                      "<array><string>") +
                                              kIdentifier + "</string></array>"
                                        : std::string();
    writeFile(app / "Contents/Entitlements.plist",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + entitlements +
                  "</dict></plist>\n");
    ::setenv("ICLOUD_APP_BUNDLE", app.c_str(), 1);
    local_ = temp_ / "home/.local/share/CloudPlatform/Containers" / kIdentifier;
    cloud_ = temp_ / "account/containers" / kIdentifier;
  }
  void SetUp() override { SetUpWith(true); }
  void TearDown() override {
    if (query_) query_->stopQuery();
    NSNotificationCenter::defaultCenter().removeObserver(this);
  }

  NSURL container() {
    auto url = NSFileManager::defaultManager().URLForUbiquityContainerIdentifier(std::nullopt);
    if (!url) ADD_FAILURE() << "no container";
    return url ? *url : NSURL::fileURLWithPath("/nonexistent");
  }

  // Starts the manager's query ("%K like[cd] %@" with "*") and records each notification.
  void startQuery() {
    query_ = NSMetadataQuery::create();
    ASSERT_TRUE(query_);
    query_->setSearchScopes({NSMetadataQueryUbiquitousDataScope});
    query_->setPredicate(NSPredicate::predicateWithFormat("%K like[cd] %@", NSMetadataItemFSNameKey, "*"));
    for (const char* name : {NSMetadataQueryDidFinishGatheringNotification, NSMetadataQueryDidUpdateNotification})
      NSNotificationCenter::defaultCenter().addObserver(
          this,
          [this](const NSNotification& n) {
            EXPECT_TRUE(IsMainThread());
            EXPECT_EQ(n.object, static_cast<const void*>(query_.get()));
            notifications_.push_back(n.name);
            lists_.push_back(currentList());
            query_->enableUpdates();
          },
          name, query_.get());
    ASSERT_TRUE(query_->startQuery());
  }

  struct Listed {
    bool downloaded;
    double date;
  };
  std::map<std::string, Listed> currentList() const {
    std::map<std::string, Listed> out;
    for (std::size_t i = 0; i < query_->resultCount(); ++i) {
      auto item = query_->resultAtIndex(i);
      auto name = item->valueForAttribute(NSMetadataItemFSNameKey);
      auto downloaded = item->valueForAttribute(NSMetadataUbiquitousItemIsDownloadedKey);
      auto date = item->valueForAttribute(NSMetadataItemFSContentChangeDateKey);
      EXPECT_TRUE(name && name->isString() && downloaded && downloaded->isBoolean() && date && date->isDate());
      if (name && downloaded && date) out[std::string(*name->asString())] = {downloaded->booleanPayload(), date->realPayload()};
    }
    return out;
  }

  // Drains the main queue until the condition holds (or five seconds pass).
  bool waitFor(const std::function<bool()>& condition) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      RunMainQueueUntil(condition, 20);
    }
    return true;
  }

  bool resource(const NSURL& url, const char* key, NSErrorPtr* error = nullptr) {
    std::optional<Value> value;
    bool ok = url.getResourceValue(&value, key, error);
    return ok && value && value->boolValue();
  }

  TempDir temp_;
  fs::path local_, cloud_;
  std::unique_ptr<NSMetadataQuery> query_;
  std::vector<std::string> notifications_;
  std::vector<std::map<std::string, Listed>> lists_;
};

class LinuxContainerWithoutEntitlement : public LinuxContainer {
  void SetUp() override { SetUpWith(false); }
};

TEST_F(LinuxContainerWithoutEntitlement, HasNoContainerAndAQueryFindsNothing) {
  EXPECT_FALSE(NSFileManager::defaultManager().URLForUbiquityContainerIdentifier(std::nullopt));
  EXPECT_FALSE(NSFileManager::defaultManager().URLForUbiquityContainerIdentifier(std::string(kIdentifier)));
  EXPECT_FALSE(fs::exists(local_));
  startQuery();
  ASSERT_TRUE(waitFor([&] { return !notifications_.empty(); }));
  EXPECT_EQ(notifications_[0], NSMetadataQueryDidFinishGatheringNotification);
  EXPECT_EQ(query_->resultCount(), 0u);
}

TEST_F(LinuxContainer, ContainerIsTheLocalFolderOfTheFirstIdentifier) {
  NSURL url = container();
  EXPECT_EQ(url.path(), fs::canonical(local_).string());
  EXPECT_EQ(url.description().back(), '/');
  EXPECT_TRUE(fs::is_directory(cloud_));
  EXPECT_TRUE(NSFileManager::defaultManager().URLForUbiquityContainerIdentifier(std::string(kIdentifier)));
  EXPECT_FALSE(NSFileManager::defaultManager().URLForUbiquityContainerIdentifier(std::string("iCloud.other")));
}

TEST_F(LinuxContainer, EmptyContainerGathersNoResults) {
  container();
  startQuery();
  EXPECT_TRUE(query_->isGathering());
  ASSERT_TRUE(waitFor([&] { return !notifications_.empty(); }));
  EXPECT_EQ(notifications_, std::vector<std::string>{NSMetadataQueryDidFinishGatheringNotification});
  EXPECT_EQ(query_->resultCount(), 0u);
  EXPECT_TRUE(query_->isStarted());
  EXPECT_FALSE(query_->isGathering());
}

TEST_F(LinuxContainer, ThreeFilesAreListedWithNameDownloadedFlagAndDate) {
  NSURL url = container();
  for (const char* name : {"a.sav", "b.sav", "saves/c.sav"}) writeFile(local_ / name, name);
  startQuery();
  ASSERT_TRUE(waitFor([&] { return !notifications_.empty(); }));
  auto list = lists_.front();
  ASSERT_EQ(list.size(), 3u);
  for (const char* name : {"a.sav", "b.sav", "c.sav"}) {
    ASSERT_TRUE(list.count(name)) << name;
    EXPECT_TRUE(list[name].downloaded);
  }
  EXPECT_DOUBLE_EQ(list["a.sav"].date, modificationTime(local_ / "a.sav"));
  EXPECT_DOUBLE_EQ(list["c.sav"].date, modificationTime(local_ / "saves/c.sav"));
  auto item = query_->resultAtIndex(2);
  EXPECT_EQ(item->valueForAttribute(NSMetadataItemPathKey)->asString().has_value(), true);
  EXPECT_EQ(query_->resultAtIndex(3), nullptr);
  // The files are uploaded to the cloud folder in the background, with their times.
  ASSERT_TRUE(waitFor([&] { return readFile(cloud_ / "saves/c.sav") == "saves/c.sav"; }));
  EXPECT_DOUBLE_EQ(modificationTime(cloud_ / "saves/c.sav"), modificationTime(local_ / "saves/c.sav"));
  EXPECT_TRUE(waitFor([&] { return resource(url.URLByAppendingPathComponent("a.sav"), NSURLUbiquitousItemIsUploadedKey); }));
}

TEST_F(LinuxContainer, FileAddedAfterTheQueryStartedGivesAnUpdateWithTheFullList) {
  container();
  writeFile(local_ / "first.sav", "1");
  startQuery();
  ASSERT_TRUE(waitFor([&] { return !notifications_.empty(); }));
  writeFile(temp_ / "second.sav", "2");
  fs::rename(temp_ / "second.sav", local_ / "second.sav");
  ASSERT_TRUE(waitFor([&] { return !lists_.empty() && lists_.back().size() == 2; }));
  EXPECT_EQ(notifications_.back(), NSMetadataQueryDidUpdateNotification);
  EXPECT_TRUE(lists_.back().count("first.sav"));
  EXPECT_TRUE(lists_.back().count("second.sav"));
  // A file written in place is listed too.
  writeFile(local_ / "third.sav", "3");
  EXPECT_TRUE(waitFor([&] { return lists_.back().size() == 3; }));
}

// A burst of changes makes a few lists, not one per change, while the main loop keeps running.
TEST_F(LinuxContainer, ABurstOfTenThousandChangesGivesAHandfulOfLists) {
  container();
  startQuery();
  ASSERT_TRUE(waitFor([&] { return !notifications_.empty(); }));
  std::thread writer([&] {
    for (int i = 0; i < 10'000; ++i) writeFile(cloud_ / ("burst-" + std::to_string(i) + ".sav"), "x");
  });
  bool done = false;
  std::thread joiner([&] {
    writer.join();
    DispatchAsyncMain([&] { done = true; });
  });
  // The main loop as a game runs it: drained continuously during the burst.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done && std::chrono::steady_clock::now() < deadline) RunMainQueueUntil([&] { return done; }, 1);
  joiner.join();
  ASSERT_TRUE(waitFor([&] { return lists_.back().size() == 10'000; }));
  EXPECT_LT(notifications_.size(), 200u);
}

TEST_F(LinuxContainer, CloudOnlyItemIsListedNotDownloadedUntilDownloadIsStarted) {
  NSURL url = container();
  writeFile(cloud_ / "remote.sav", "from another machine");
  NSURL item = url.URLByAppendingPathComponent("remote.sav");
  startQuery();
  ASSERT_TRUE(waitFor([&] { return !lists_.empty() && lists_.back().count("remote.sav"); }));
  EXPECT_FALSE(lists_.back()["remote.sav"].downloaded);
  EXPECT_DOUBLE_EQ(lists_.back()["remote.sav"].date, modificationTime(cloud_ / "remote.sav"));
  EXPECT_TRUE(resource(item, NSURLIsUbiquitousItemKey));
  NSErrorPtr error;
  std::optional<Value> downloaded;
  ASSERT_TRUE(item.getResourceValue(&downloaded, NSURLUbiquitousItemIsDownloadedKey, &error));
  EXPECT_EQ(downloaded, Value::boolean(false));
  EXPECT_FALSE(fs::exists(local_ / "remote.sav"));

  ASSERT_TRUE(NSFileManager::defaultManager().startDownloadingUbiquitousItemAtURL(item, &error));
  ASSERT_TRUE(waitFor([&] { return lists_.back().count("remote.sav") && lists_.back()["remote.sav"].downloaded; }));
  EXPECT_EQ(notifications_.back(), NSMetadataQueryDidUpdateNotification);
  EXPECT_EQ(readFile(local_ / "remote.sav"), "from another machine");
  EXPECT_TRUE(resource(item, NSURLUbiquitousItemIsDownloadedKey));
  EXPECT_EQ(readFile(cloud_ / "remote.sav"), "from another machine");
}

TEST_F(LinuxContainer, ANewerCloudCopyReplacesTheLocalOneAndAnOlderOneDoesNot) {
  container();
  writeFile(local_ / "shared.sav", "mine");
  ASSERT_TRUE(waitFor([&] { return readFile(cloud_ / "shared.sav") == "mine"; }));
  auto replaceInCloud = [&](const std::string& text, fs::file_time_type when) {
    writeFile(temp_ / "incoming", text);
    fs::last_write_time(temp_ / "incoming", when);
    fs::rename(temp_ / "incoming", cloud_ / "shared.sav");  // as a sync engine puts a file in place
  };
  auto mine = fs::last_write_time(local_ / "shared.sav");
  replaceInCloud("theirs, older", mine - std::chrono::hours(1));
  replaceInCloud("theirs, newer", mine + std::chrono::hours(1));
  ASSERT_TRUE(waitFor([&] { return readFile(local_ / "shared.sav") == "theirs, newer"; }));
  EXPECT_EQ(fs::last_write_time(local_ / "shared.sav"), mine + std::chrono::hours(1));

  // A stale copy arriving later changes nothing here, and the newer local one goes up again.
  replaceInCloud("theirs, stale", mine);
  ASSERT_TRUE(waitFor([&] { return readFile(cloud_ / "shared.sav") == "theirs, newer"; }));
  EXPECT_EQ(readFile(local_ / "shared.sav"), "theirs, newer");
}

// Another device's copy that a sync engine puts in place in the instant between an upload's last
// look at the cloud copy and its rename is neither replaced nor lost: the upload is decided again,
// the newer copy reaches the local side and the local change is kept as a version.
TEST_F(LinuxContainer, ACopyArrivingJustBeforeAnUploadIsPlacedStays) {
  container();
  writeFile(local_ / "shared.sav", "mine");
  ASSERT_TRUE(waitFor([&] { return readFile(cloud_ / "shared.sav") == "mine"; }));
  const auto later = fs::last_write_time(local_ / "shared.sav") + std::chrono::hours(2);
  ScopedFault arrives({.call = platform::posix::Call::Rename,
                       .count = 1,
                       .below = (cloud_ / "shared.sav").string(),
                       .before = [&] {
                         writeFile(temp_ / "incoming", "theirs, newer");
                         fs::last_write_time(temp_ / "incoming", later);
                         fs::rename(temp_ / "incoming", cloud_ / "shared.sav");
                       }});
  writeFile(local_ / "shared.sav", "mine, again");
  ASSERT_TRUE(waitFor([&] { return arrives.failures() > 0; }));
  ASSERT_TRUE(waitFor([&] { return readFile(local_ / "shared.sav") == "theirs, newer"; }));
  EXPECT_EQ(readFile(cloud_ / "shared.sav"), "theirs, newer");
  bool kept = false;
  for (const auto& entry : fs::recursive_directory_iterator(temp_.path()))
    if (entry.is_regular_file() && entry.path().filename() != "shared.sav" && readFile(entry.path()) == "mine, again")
      kept = true;
  EXPECT_TRUE(kept) << "the local change is kept as a version";
}

// A download that cannot be written (the local disk is full) leaves the local copy as it was and
// nothing half written beside it.
TEST_F(LinuxContainer, AFailedDownloadLeavesTheLocalCopyWhole) {
  container();
  writeFile(local_ / "shared.sav", "mine");
  ASSERT_TRUE(waitFor([&] { return readFile(cloud_ / "shared.sav") == "mine"; }));
  ScopedFault full(DiskFull(local_.string()));
  writeFile(temp_ / "incoming", "theirs, newer");
  fs::last_write_time(temp_ / "incoming", fs::last_write_time(local_ / "shared.sav") + std::chrono::hours(1));
  fs::rename(temp_ / "incoming", cloud_ / "shared.sav");
  ASSERT_TRUE(waitFor([&] { return full.failures() > 0; }));
  EXPECT_EQ(readFile(local_ / "shared.sav"), "mine");
  // The failed copy removes its temporary file right after the write that failed.
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(local_)) out.push_back(e.path().filename().string());
    return out;
  };
  EXPECT_TRUE(waitFor([&] { return names() == std::vector<std::string>{"shared.sav"}; }));
  EXPECT_EQ(names(), std::vector<std::string>{"shared.sav"});
}

TEST_F(LinuxContainer, HiddenFilesAndTransferLeftoversAreNeverItems) {
  container();
  writeFile(local_ / ".cloudsync-0123456789abcdef", "torn");
  writeFile(local_ / ".stfolder/marker", "a sync engine's");
  writeFile(cloud_ / ".syncthing.real.sav.tmp", "half");
  writeFile(local_ / "real.sav", "real");
  startQuery();
  ASSERT_TRUE(waitFor([&] { return !lists_.empty(); }));
  EXPECT_EQ(lists_.back().size(), 1u);
  EXPECT_TRUE(lists_.back().count("real.sav"));
  // A recent leftover stays: a transfer may still be writing it.
  EXPECT_TRUE(fs::exists(local_ / ".cloudsync-0123456789abcdef"));
  EXPECT_FALSE(fs::exists(cloud_ / ".stfolder"));
}

TEST_F(LinuxContainer, MissingItemIsAnErrorForReadsAndDownloads) {
  NSURL item = container().URLByAppendingPathComponent("nothing.sav");
  NSErrorPtr error;
  std::optional<Value> value;
  EXPECT_FALSE(item.getResourceValue(&value, NSURLIsUbiquitousItemKey, &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain(), NSPOSIXErrorDomain);
  EXPECT_EQ(error->code(), ENOENT);
  error.reset();
  EXPECT_FALSE(NSFileManager::defaultManager().startDownloadingUbiquitousItemAtURL(item, &error));
  EXPECT_TRUE(error);
}

TEST_F(LinuxContainer, SetUbiquitousMovesARelativePathWithFoldersUnderTheSamePath) {
  NSURL url = container();
  fs::path work = temp_ / "work";
  writeFile(work / "saves/slot1.sav", "progress");
  fs::current_path(work);
  NSURL source = NSURL::fileURLWithPath("saves/slot1.sav");
  EXPECT_EQ(source.path(), (work / "saves/slot1.sav").string());
  NSErrorPtr error;
  ASSERT_TRUE(NSFileManager::defaultManager().setUbiquitous(true, source, url.URLByAppendingPathComponent("saves/slot1.sav"),
                                                            &error))
      << (error ? error->description() : "");
  EXPECT_FALSE(fs::exists(work / "saves/slot1.sav"));
  EXPECT_EQ(readFile(local_ / "saves/slot1.sav"), "progress");
  EXPECT_TRUE(waitFor([&] { return readFile(cloud_ / "saves/slot1.sav") == "progress"; }));

  // An existing item is not replaced, and the source stays where it is.
  writeFile(work / "saves/slot1.sav", "other");
  EXPECT_FALSE(NSFileManager::defaultManager().setUbiquitous(true, source, url.URLByAppendingPathComponent("saves/slot1.sav"),
                                                             &error));
  EXPECT_EQ(readFile(work / "saves/slot1.sav"), "other");
  EXPECT_EQ(readFile(local_ / "saves/slot1.sav"), "progress");
  // A missing source is an error.
  EXPECT_FALSE(NSFileManager::defaultManager().setUbiquitous(true, NSURL::fileURLWithPath("missing.sav"),
                                                             url.URLByAppendingPathComponent("missing.sav"), &error));
}

// This device's temporary files (ICLOUD_DEVICE is "test-device") are leftovers at start and go
// at once, in both trees and below, and in the housekeeping folders (tombstones, version
// records, kept versions, this device's sync records); another device's, and those of the older
// forms that name no device, may still be written and keep the hour's rule.
TEST_F(LinuxContainer, ThisDevicesTransferLeftoversGoAtStartOthersStay) {
  const fs::path synced = local_.parent_path() / ".synced" / kIdentifier;
  const fs::path versions = cloud_ / ".versions/Spielst\xC3\xA4nde%2Fslot \xC3\xBC.sav";
  const std::map<fs::path, bool> files = {
      {cloud_ / ".cloudsync-test-device-0123456789abcdef", false},
      {cloud_ / "Spielst\xC3\xA4nde/.cloudsync-test-device-fedcba9876543210", false},
      {local_ / ".cloudsync-test-device-00112233445566ff", false},
      {cloud_ / ".cloudsync-other-device-0123456789abcdef", true},
      {cloud_ / ".cloudsync-test-device-2-0123456789abcdef", true},  // the device "test-device-2"
      {cloud_ / ".cloudsync-0123456789abcdef", true},
      {cloud_ / ".deleted/.cloudsync-test-device-0123456789abcdef", false},
      {cloud_ / ".deleted/.cloudsync-other-device-0123456789abcdef", true},
      {cloud_ / ".clock/.cloudsync-test-device-0123456789abcdef", false},
      {cloud_ / ".clock/.cloudsync-other-device-0123456789abcdef", true},
      {cloud_ / ".clock/.slot.sav.tmp-a1B2c3", true},
      {versions / ".cloudsync-test-device-0123456789abcdef", false},
      {versions / ".cloudsync-other-device-0123456789abcdef", true},
      {synced / ".slot.sav.tmp-a1B2c3", false},  // this device's folder: all of it is this device's
  };
  for (const auto& [path, kept] : files) writeFile(path, "torn");
  writeFile(local_ / "real.sav", "real");
  container();
  startQuery();
  ASSERT_TRUE(waitFor([&] { return !lists_.empty(); }));
  for (const auto& [path, kept] : files) EXPECT_EQ(fs::exists(path), kept) << path;
  EXPECT_EQ(lists_.back().size(), 1u);
}

// A second process of the same device that opens the container while the first runs leaves the
// device's temporary files alone: one of them may be the first process's copy in progress.
TEST_F(LinuxContainer, ASecondProcessOfTheDeviceLeavesItsTemporaryFilesAlone) {
  container();
  startQuery();
  ASSERT_TRUE(waitFor([&] { return !lists_.empty(); }));  // the first one's start is over
  const fs::path inProgress = cloud_ / ".cloudsync-test-device-0123456789abcdef";
  writeFile(inProgress, "being written");
  NSErrorPtr error;
  auto second = container::Container::open(
      kIdentifier, {(temp_ / "home/.local/share").string(), {"CloudPlatform", "Containers", kIdentifier}},
      {(temp_ / "account").string(), {"containers", kIdentifier}}, &error, "test-device",
      {(temp_ / "state").string(), {"CloudPlatform", "Containers", kIdentifier}});
  ASSERT_TRUE(second) << (error ? error->description() : "");
  std::promise<void> listed;
  auto id = second->addListener([&, once = std::make_shared<std::once_flag>()](auto) {
    std::call_once(*once, [&] { listed.set_value(); });
  });
  ASSERT_EQ(listed.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  second->removeListener(id);
  EXPECT_TRUE(fs::exists(inProgress));
}

// A file added from another file system (a tmpfs) is copied in by the transfer thread: the add
// returns once it is recorded, the item is a cloud item not downloaded until the copy is in
// place, and then the copy is in the container and the cloud and the source is gone.
TEST_F(LinuxContainer, AnAddFromAnotherFileSystemLandsAndTheSourceGoes) {
  NSURL url = container();
  TempDir shm("/dev/shm");
  struct stat a {}, b {};
  if (shm.path().empty() || ::stat(shm.path().c_str(), &a) != 0 || ::stat(local_.c_str(), &b) != 0 || a.st_dev == b.st_dev)
    GTEST_SKIP() << "no tmpfs at /dev/shm apart from the test's folder";
  const std::string name = "\xE3\x82\xBB\xE3\x83\xBC\xE3\x83\x96-\xC3\xBC.sav";
  const std::string content(20u << 20, 'x');
  writeFile(shm / name, content);
  const NSURL item = url.URLByAppendingPathComponent("slots/" + name);
  NSErrorPtr error;
  ASSERT_TRUE(NSFileManager::defaultManager().setUbiquitous(true, NSURL::fileURLWithPath((shm / name).string()), item, &error))
      << (error ? error->description() : "");
  EXPECT_TRUE(resource(item, NSURLIsUbiquitousItemKey));
  EXPECT_FALSE(resource(item, NSURLUbiquitousItemIsUploadedKey));
  if (!fs::exists(local_ / "slots" / name)) {
    EXPECT_FALSE(resource(item, NSURLUbiquitousItemIsDownloadedKey));
  }
  // Adding the same item again while it is on its way is refused.
  writeFile(shm / "again.sav", "again");
  EXPECT_FALSE(NSFileManager::defaultManager().setUbiquitous(true, NSURL::fileURLWithPath((shm / "again.sav").string()),
                                                             item, &error));
  EXPECT_EQ(readFile(shm / "again.sav"), "again");
  EXPECT_TRUE(waitFor([&] { return readFile(cloud_ / "slots" / name) == content; }));
  EXPECT_EQ(readFile(local_ / "slots" / name), content);
  EXPECT_FALSE(fs::exists(shm / name));
  EXPECT_TRUE(resource(item, NSURLUbiquitousItemIsDownloadedKey));
  EXPECT_TRUE(waitFor([&] { return fs::is_empty(temp_ / "state/CloudPlatform/Containers" / kIdentifier / "pending"); }));
}

// Records left by an earlier launch whose file is gone are dropped, each with a line that says so.
TEST_F(LinuxContainer, PendingRecordsOfFilesThatAreGoneAreDroppedWithALine) {
  const fs::path pending = temp_ / "state/CloudPlatform/Containers" / kIdentifier / "pending";
  writeFile(pending / "gone.sav", "size=4\nmodified=1000000000\n");
  writeFile(pending / "slots%2Fmoved.sav", "size=4\nmodified=1000000000\nsource=" + (temp_ / "nowhere.sav").string());
  writeFile(pending / "not-a-record", "hello");
  LogCapture log;
  container();
  auto said = [&](const std::string& text) {
    auto lines = log.lines();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };
  EXPECT_TRUE(waitFor([&] { return fs::is_empty(pending); }));
  EXPECT_TRUE(said("the pending upload of gone.sav is dropped: its local file is gone"));
  EXPECT_TRUE(said("the pending upload of slots/moved.sav is dropped: the file to add, " + (temp_ / "nowhere.sav").string() + ", is gone"));
  EXPECT_TRUE(said("the pending record not-a-record is not one this platform wrote; removed"));
}

TEST_F(LinuxContainer, SetUbiquitousFalseMovesAnItemOutAndRemovesTheCloudCopy) {
  NSURL url = container();
  writeFile(local_ / "out.sav", "leaving");
  ASSERT_TRUE(waitFor([&] { return fs::exists(cloud_ / "out.sav"); }));
  NSErrorPtr error;
  ASSERT_TRUE(NSFileManager::defaultManager().setUbiquitous(false, url.URLByAppendingPathComponent("out.sav"),
                                                            NSURL::fileURLWithPath((temp_ / "out.sav").string()), &error));
  EXPECT_EQ(readFile(temp_ / "out.sav"), "leaving");
  EXPECT_FALSE(fs::exists(local_ / "out.sav"));
  EXPECT_FALSE(fs::exists(cloud_ / "out.sav"));
}

TEST_F(LinuxContainer, EvictionKeepsTheCloudCopyAndTheItemListed) {
  NSURL url = container();
  writeFile(local_ / "kept.sav", "safe");
  NSURL item = url.URLByAppendingPathComponent("kept.sav");
  ASSERT_TRUE(waitFor([&] { return resource(item, NSURLUbiquitousItemIsUploadedKey); }));
  startQuery();
  ASSERT_TRUE(waitFor([&] { return !lists_.empty() && lists_.back().count("kept.sav"); }));

  NSErrorPtr error;
  ASSERT_TRUE(NSFileManager::defaultManager().evictUbiquitousItemAtURL(item, &error));
  EXPECT_FALSE(fs::exists(local_ / "kept.sav"));
  EXPECT_EQ(readFile(cloud_ / "kept.sav"), "safe");
  ASSERT_TRUE(waitFor([&] { return lists_.back().count("kept.sav") && !lists_.back()["kept.sav"].downloaded; }));
  EXPECT_TRUE(resource(item, NSURLIsUbiquitousItemKey));
  EXPECT_FALSE(resource(item, NSURLUbiquitousItemIsDownloadedKey));
  // Evicting it again is fine (nothing local), and without an error out-parameter too.
  EXPECT_TRUE(NSFileManager::defaultManager().evictUbiquitousItemAtURL(item, nullptr));
}

TEST_F(LinuxContainer, EvictionRefusesAnItemNotYetUploaded) {
  NSURL url = container();
  // A full disk on the cloud side keeps the upload from ever succeeding.
  ScopedFault full(DiskFull(cloud_.string()));
  writeFile(local_ / "draft.sav", "unsaved work");
  NSURL item = url.URLByAppendingPathComponent("draft.sav");
  NSErrorPtr error;
  EXPECT_FALSE(NSFileManager::defaultManager().evictUbiquitousItemAtURL(item, &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), EBUSY);
  EXPECT_FALSE(NSFileManager::defaultManager().evictUbiquitousItemAtURL(item, nullptr));
  EXPECT_EQ(readFile(local_ / "draft.sav"), "unsaved work");
  EXPECT_FALSE(resource(item, NSURLUbiquitousItemIsUploadedKey));
}

// A transfer that fails (a full or read-only folder) is logged once with its cause, is not
// reported as done, and completes once the folder is usable again, without a restart.
TEST_F(LinuxContainer, AFailedTransferIsLoggedAndRetriedUntilItSucceeds) {
  struct Case {
    const char* name;
    bool upload;
    bool readOnly;
    const char* cause;
  };
  const Case cases[] = {
      {"upload to a full account folder", true, false, "No space left on device"},
      {"upload to a read-only account folder", true, true, "Permission denied"},
      {"download to a full disk", false, false, "No space left on device"},
  };
  NSURL url = container();
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    const std::string name = "slot" + std::to_string(++round) + ".sav";
    NSURL item = url.URLByAppendingPathComponent(name);
    const fs::path& faulty = c.upload ? cloud_ : local_;
    {
      auto faults = c.readOnly ? platform::posix::testing::ReadOnly(faulty.string())
                               : std::vector<platform::posix::testing::Fault>{DiskFull(faulty.string())};
      ScopedFault fault(faults);
      if (c.upload) {
        writeFile(local_ / name, "progress");
      } else {
        writeFile(cloud_ / name, "from another machine");
        ASSERT_TRUE(NSFileManager::defaultManager().startDownloadingUbiquitousItemAtURL(item, nullptr));
      }
      // Two attempts at least: the first, and one after a pause.
      ASSERT_TRUE(waitFor([&] { return fault.failures() >= 2; }));
      if (c.upload) {
        EXPECT_FALSE(resource(item, NSURLUbiquitousItemIsUploadedKey));
        EXPECT_FALSE(NSFileManager::defaultManager().evictUbiquitousItemAtURL(item, nullptr));
      } else {
        EXPECT_FALSE(resource(item, NSURLUbiquitousItemIsDownloadedKey));
      }
    }
    EXPECT_TRUE(waitFor([&] {
      return c.upload ? readFile(cloud_ / name) == "progress" : readFile(local_ / name) == "from another machine";
    }));
    auto lines = log.lines();
    auto failures = std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find("could not " + std::string(c.upload ? "upload " : "download ") + name) != std::string::npos &&
             l.find(c.cause) != std::string::npos;
    });
    EXPECT_EQ(failures, 1) << ::testing::PrintToString(lines);
  }
}

// A container that cannot be made says why, with the file system's error, once.
TEST_F(LinuxContainer, AContainerThatCannotBeMadeLogsTheCause) {
  LogCapture log;
  {
    ScopedFault readOnly(platform::posix::testing::ReadOnly((temp_ / "account").string()));
    EXPECT_FALSE(NSFileManager::defaultManager().URLForUbiquityContainerIdentifier(std::nullopt));
    EXPECT_FALSE(NSFileManager::defaultManager().URLForUbiquityContainerIdentifier(std::nullopt));
  }
  auto lines = log.lines();
  auto said = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("cannot be used") != std::string::npos && l.find("Permission denied") != std::string::npos &&
           l.find("account") != std::string::npos;
  });
  EXPECT_EQ(said, 1) << ::testing::PrintToString(lines);
  // Tried again at the next use, once the folder can be made.
  EXPECT_TRUE(NSFileManager::defaultManager().URLForUbiquityContainerIdentifier(std::nullopt));
}

TEST_F(LinuxContainer, AfterTheAccountFolderMovedNothingIsUploadedOrEvicted) {
  LogCapture log;
  auto noticed = [&] {
    auto lines = log.lines();
    return std::count_if(lines.begin(), lines.end(),
                         [](const std::string& l) { return l.find("moved or replaced") != std::string::npos; });
  };
  NSURL url = container();
  writeFile(local_ / "saved.sav", "uploaded before the move");
  NSURL saved = url.URLByAppendingPathComponent("saved.sav");
  ASSERT_TRUE(waitFor([&] { return resource(saved, NSURLUbiquitousItemIsUploadedKey); }));

  const fs::path moved = temp_ / "moved/containers" / kIdentifier;
  fs::rename(temp_ / "account", temp_ / "moved");
  writeFile(local_ / "later.sav", "written after the move");
  waitFor([&] { return fs::exists(moved / "later.sav") || noticed() > 0; });
  EXPECT_FALSE(fs::exists(moved / "later.sav"));

  // The only copy at the account's path would be the local one: it stays.
  NSErrorPtr error;
  EXPECT_FALSE(NSFileManager::defaultManager().evictUbiquitousItemAtURL(saved, &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), EBUSY);
  EXPECT_EQ(readFile(local_ / "saved.sav"), "uploaded before the move");
  EXPECT_FALSE(fs::exists(temp_ / "account"));
  EXPECT_EQ(noticed(), 1) << ::testing::PrintToString(log.lines());
}

TEST_F(LinuxContainer, HostileItemNamesTouchNothingOutsideTheContainer) {
  NSURL url = container();
  fs::path outside = temp_ / "outside";
  writeFile(outside / "x", "precious");
  writeFile(outside / "passwd", "root:x:0:0");
  fs::create_directory_symlink(outside, local_ / "link");
  fs::create_symlink(outside / "x", local_ / "filelink");
  fs::create_directory_symlink(outside, cloud_ / "cloudlink");
  fs::create_symlink(outside / "x", cloud_ / "cloudfile");
  // From the container root up to the temporary folder.
  std::string up;
  for (fs::path p = fs::canonical(local_); p != fs::canonical(temp_.path()); p = p.parent_path()) up += "../";

  const std::vector<std::string> hostile = {
      "../x",
      up + "outside/x",
      "/" + up + "outside/passwd",
      "a/../../" + up + "outside/x",
      "link/x",
      "link/new.sav",
      "filelink",
      "cloudlink/x",
      "cloudfile",
      ".hidden",
      "",
  };
  writeFile(temp_ / "source.sav", "mine");
  auto& files = NSFileManager::defaultManager();
  for (const auto& name : hostile) {
    SCOPED_TRACE("item name: \"" + name + "\"");
    NSURL item = url.URLByAppendingPathComponent(name);
    NSErrorPtr error;
    std::optional<Value> value;
    if (!name.empty()) {
      EXPECT_FALSE(item.getResourceValue(&value, NSURLIsUbiquitousItemKey, &error));
      EXPECT_TRUE(error);
      EXPECT_FALSE(item.getResourceValue(&value, NSURLUbiquitousItemIsDownloadedKey, nullptr));
      EXPECT_FALSE(files.startDownloadingUbiquitousItemAtURL(item, nullptr));
      EXPECT_FALSE(files.evictUbiquitousItemAtURL(item, nullptr));
      EXPECT_FALSE(files.setUbiquitous(false, item, NSURL::fileURLWithPath((temp_ / "moved-out").string()), nullptr));
    }
    EXPECT_FALSE(files.setUbiquitous(true, NSURL::fileURLWithPath((temp_ / "source.sav").string()), item, nullptr));
  }
  // A URL outside every container is no cloud item either.
  NSURL plain = NSURL::fileURLWithPath((outside / "x").string());
  std::optional<Value> value;
  EXPECT_FALSE(plain.getResourceValue(&value, NSURLIsUbiquitousItemKey, nullptr));
  EXPECT_FALSE(files.evictUbiquitousItemAtURL(plain, nullptr));

  // Give the watcher a chance to do anything it wrongly decided to.
  startQuery();
  ASSERT_TRUE(waitFor([&] { return !notifications_.empty(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  RunMainQueue();
  EXPECT_EQ(readFile(outside / "x"), "precious");
  EXPECT_EQ(readFile(outside / "passwd"), "root:x:0:0");
  std::vector<std::string> entries;
  for (const auto& e : fs::directory_iterator(outside)) entries.push_back(e.path().filename().string());
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"passwd", "x"}));
  EXPECT_EQ(readFile(temp_ / "source.sav"), "mine");
  EXPECT_FALSE(fs::exists(temp_ / "moved-out"));
  EXPECT_TRUE(lists_.back().empty()) << "links are never items";
  EXPECT_TRUE(fs::is_symlink(local_ / "link"));
  EXPECT_FALSE(fs::exists(cloud_ / "link"));
}

}  // namespace
