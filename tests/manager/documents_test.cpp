// The document side of the manager on the in-memory platform: the container probe, the live
// document list and the file operations, and the document functions as a host calls them.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "binding/iCloudBinding.h"
#include "manager/iCloudManager.h"
#include "platform/MainQueue.h"
#include "platform/NSMetadataQuery.h"
#include "platform/NSNotificationCenter.h"
#include "platform/testing/MemoryPlatform.h"
#include "support/Bridge.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

using platform::testing::MemoryItem;
using platform::testing::MemoryPlatform;

namespace {

// An uploaded item with that local content (none: known only in the cloud) and date.
MemoryItem item(std::optional<std::string> local, std::optional<double> date) {
  MemoryItem i;
  // Has to come before the move on the next line, which leaves local without its content. With a
  // local copy both contents are equal; without one the cloud gets a fixed text.
  i.cloudContent = local.value_or("cloud content");
  i.localContent = std::move(local);
  i.contentChangeDate = date;
  return i;
}

// The document list reaches the scripts through the real bridge, installed in a temporary
// application folder, as "documentStoreUpdated" messages.
class DocumentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The bridge goes into the application folder before that folder becomes the main bundle. A
    // failure here is fatal, and GoogleTest then skips the test body.
    ASSERT_TRUE(BridgeRecorder::install(dir_ / "Game.app"));
    platform::Dictionary info;
    info.set("CFBundleIdentifier", platform::Value::string("com.example.game"));
    platform_.setMainBundle((dir_ / "Game.app").string(), std::move(info));
  }

  // Payloads of the document messages received so far, so the last element is the latest list.
  std::vector<std::string> lists() { return BridgeRecorder::payloads("documentStoreUpdated"); }

  // Waits for the probe thread and runs what it scheduled on the main queue.
  void settle(bool expectContainer = true) {
    // A limit, not a fixed wait. When it passes, the loop just ends, and the checks of the calling
    // test report what is missing.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      // The test runs on the main thread and nothing else empties its queue, so work the probe
      // schedules there waits until this call.
      platform::RunMainQueue();
      auto lines = log_.lines();
      // rfind with position 0 asks whether the line starts with this text. It matches with a path
      // and with "(null)", so the probe counts as finished in both cases.
      bool probed = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
                      return l.rfind("found it. checking cloudDir: ", 0) == 0;
                    }) != lines.end();
      // A found container also means waiting for the query, which starts later than this log line.
      // Tests in which no query can appear pass false, or the loop would use up its ten seconds.
      if (probed && (!expectContainer || manager().metadataQuery())) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // A last short run of the queue without a condition, for messages that follow the start of the
    // query, such as the first list.
    platform::RunMainQueueUntil({}, 50);
  }

  // Tests arrange the platform first and then call this, because getting the manager is what sets
  // the probe going.
  iCloudManager& manager() { return *iCloudManager::sharedManager(); }

  // Members are initialized in this order, so the in-memory platform is in place before the other
  // two and before SetUp uses it.
  MemoryPlatform& platform_ = MemoryPlatform::install();
  // settle looks for the probe's line in here, so a test may clear it only after settling.
  LogCapture log_;
  TempDir dir_;
};

TEST_F(DocumentsTest, WithoutTheContainerOperationTheProbeIsSilent) {
  platform_.removeSelector("NSFileManager", "URLForUbiquityContainerIdentifier:");
  iCloudManager& m = manager();
  // settle would wait ten seconds for a log line that does not come here, so a short fixed wait
  // gives a stray probe the time to show itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  platform::RunMainQueue();
  EXPECT_TRUE(log_.lines().empty());
  EXPECT_FALSE(m.isDocumentStoreAvailable());
  EXPECT_EQ(m.cloudDir(), nullptr);
}

TEST_F(DocumentsTest, WithoutAContainerTheDocumentStoreStaysUnavailable) {
  platform_.files().removeContainer();
  iCloudManager& m = manager();
  settle(false);
  // The whole log is compared: the probe runs and reports "(null)", and no line about listening
  // may follow.
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{"docs class IS available...", "found it. checking cloudDir: (null)"}));
  EXPECT_FALSE(m.isDocumentStoreAvailable());
  EXPECT_EQ(m.metadataQuery(), nullptr);
  // Without a folder the function returns an empty string, not null. The caller owns the string
  // and has to free it.
  char* dir = _iCloudDocumentsDirectory();
  EXPECT_STREQ(dir, "");
  std::free(dir);
}

TEST_F(DocumentsTest, TheProbeFindsTheContainerAndStartsListening) {
  iCloudManager& m = manager();
  settle();
  ASSERT_TRUE(m.isDocumentStoreAvailable());
  ASSERT_NE(m.cloudDir(), nullptr);
  EXPECT_EQ(m.cloudDir()->path(), platform_.files().containerPath());
  // Exactly one, so listening is not started twice for the same container.
  EXPECT_EQ(log_.count("listening for Document changes..."), 1u);
  EXPECT_EQ(_iCloudDocumentStoreAvailable(), 1);
  char* dir = _iCloudDocumentsDirectory();
  EXPECT_EQ(std::string(dir), platform_.files().containerPath());
  std::free(dir);
  ASSERT_NE(m.metadataQuery(), nullptr);
  EXPECT_TRUE(m.metadataQuery()->isStarted());
}

// The main thread asks for the folder while the probe thread publishes it: it sees no folder or
// the whole one (ThreadSanitizer checks the publication).
TEST_F(DocumentsTest, TheFolderIsReadSafelyWhileTheProbePublishesIt) {
  iCloudManager& m = manager();
  std::string seen;
  // Ends at the first folder seen, or after ten seconds. The main queue is not run in here, so the
  // folder has to become visible straight from the probe thread.
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       seen.empty() && std::chrono::steady_clock::now() < end;) {
    if (auto dir = m.cloudDir()) seen = dir->path();
    char* text = _iCloudDocumentsDirectory();
    std::free(text);
  }
  EXPECT_EQ(seen, platform_.files().containerPath());
  // Lets the work the probe has queued finish before the fixture is taken down.
  settle();
}

TEST_F(DocumentsTest, AnEmptyContainerListsAsAnEmptyArray) {
  manager();
  settle();
  // An empty container still sends one message, which lets the scripts tell "no documents" from
  // "no answer yet".
  EXPECT_EQ(lists(), std::vector<std::string>{"[]"});
}

TEST_F(DocumentsTest, EveryListHoldsEveryDocumentWithItsMembers) {
  auto& files = platform_.files();
  // Three cases: a local copy with a date, an item known only in the cloud, which lists as not
  // downloaded, and one without a date, which lists as 0.0. They are put in before the manager
  // exists, so the first list has them.
  files.putItem("a.sav", item(std::string("1"), 1700000000.25));
  files.putItem("b.sav", item(std::nullopt, 1700000001.0));
  files.putItem("nodate.sav", item(std::string("3"), std::nullopt));
  manager();
  settle();
  ASSERT_EQ(lists().size(), 1u);
  EXPECT_EQ(lists()[0],
            "[{\"filename\":\"a.sav\",\"isDownloaded\":true,\"contentChangedDate\":1700000000.25},"
            "{\"filename\":\"b.sav\",\"isDownloaded\":false,\"contentChangedDate\":1700000001.0},"
            "{\"filename\":\"nodate.sav\",\"isDownloaded\":true,\"contentChangedDate\":0.0}]");

  // A change after listening started sends the whole list again, not only the change.
  MemoryItem noFlag = item(std::string("5"), 3.0);
  // Without the flag the entry shrinks to its file name. The date 3.0 set above is left out as
  // well, where nodate.sav got a 0.0.
  noFlag.omitDownloadedFlag = true;
  files.putItem("y.sav", noFlag);
  platform::RunMainQueueUntil([&] { return lists().back().find("y.sav") != std::string::npos; }, 2000);
  // At least two, since one change may lead to more than one update; the last list is the one that
  // counts.
  ASSERT_GE(lists().size(), 2u);
  EXPECT_EQ(lists().back(),
            "[{\"filename\":\"a.sav\",\"isDownloaded\":true,\"contentChangedDate\":1700000000.25},"
            "{\"filename\":\"b.sav\",\"isDownloaded\":false,\"contentChangedDate\":1700000001.0},"
            "{\"filename\":\"nodate.sav\",\"isDownloaded\":true,\"contentChangedDate\":0.0},"
            "{\"filename\":\"y.sav\"}]");
  for (const auto& m : BridgeRecorder::messages()) EXPECT_TRUE(m.onMainThread);
}

// The query also updates for changes the list does not show (here the cloud copy's content):
// such a list, the same as the last one sent, is not sent again; a list that differs is.
TEST_F(DocumentsTest, AnUpdateWhoseListedMembersAreUnchangedIsNotSent) {
  auto& files = platform_.files();
  files.putItem("a.sav", item(std::string("1"), 10.0));
  manager();
  settle();
  ASSERT_EQ(lists().size(), 1u);
  int updates = 0;
  // Counts the query's updates independently of the manager. Without it, a missing list could just
  // mean that no update had happened.
  platform::NSNotificationCenter::defaultCenter().addObserver(
      this, [&](const platform::NSNotification&) { ++updates; }, platform::NSMetadataQueryDidUpdateNotification,
      manager().metadataQuery());
  // Same local content and same date, so the file name, the downloaded flag and the date in the
  // list stay as they were.
  MemoryItem sameListing = item(std::string("1"), 10.0);
  sameListing.cloudContent = "a newer cloud copy";
  files.putItem("a.sav", sameListing);
  platform::RunMainQueueUntil([&] { return updates > 0; }, 2000);
  ASSERT_GT(updates, 0);
  // Allows a list that was sent late to arrive before the count is checked.
  platform::RunMainQueueUntil({}, 50);
  EXPECT_EQ(lists().size(), 1u) << lists().back();

  // Moving the date from 10.0 to 11.0 changes a listed member, so this time a second list is due.
  files.putItem("a.sav", item(std::string("1"), 11.0));
  platform::RunMainQueueUntil([&] { return lists().size() > 1; }, 2000);
  ASSERT_EQ(lists().size(), 2u);
  EXPECT_EQ(lists().back(), "[{\"filename\":\"a.sav\",\"isDownloaded\":true,\"contentChangedDate\":11.0}]");
  platform::NSNotificationCenter::defaultCenter().removeObserver(this);
}

TEST_F(DocumentsTest, WithoutTheQueryClassTheStoreIsAvailableButNeverListens) {
  platform_.removeClass("NSMetadataQuery");
  iCloudManager& m = manager();
  // No query can be created without its class, so settle must not wait for one.
  settle(false);
  platform::RunMainQueueUntil({}, 50);
  EXPECT_TRUE(m.isDocumentStoreAvailable());
  EXPECT_EQ(m.metadataQuery(), nullptr);
  EXPECT_EQ(log_.count("listening for Document changes..."), 0u);
}

TEST_F(DocumentsTest, DownloadingIsRequestedByAskingAndReportedOnALaterCall) {
  // In this mode a download stays pending until finishDownload, so the time between request and
  // arrival can be checked.
  platform_.files().setDownloadMode(platform::testing::MemoryFileManager::DownloadMode::Manual);
  platform_.files().putItem("save.dat", item(std::nullopt, 100.0));
  iCloudManager& m = manager();
  settle();
  EXPECT_TRUE(m.isFileInCloud("save.dat"));
  // The question has a side effect: for an item that is not local it starts the download and still
  // answers false. Callers ask again later.
  EXPECT_FALSE(m.isFileDownloaded("save.dat"));
  EXPECT_EQ(log_.count("started downloading file from iCloud: save.dat"), 1u);
  EXPECT_EQ(_iCloudIsFileDownloaded("save.dat"), 0);
  ASSERT_TRUE(platform_.files().finishDownload("save.dat"));
  EXPECT_TRUE(m.isFileDownloaded("save.dat"));
}

TEST_F(DocumentsTest, FailedReadsAndDownloadsAreLoggedAndRequestNothing) {
  auto failure = std::make_shared<const platform::NSError>("TestDomain", 7);
  platform_.files().putItem("a.dat", item(std::nullopt, 1.0));
  iCloudManager& m = manager();
  settle();

  // When the item's state cannot be read, both questions answer false and no download is
  // requested; an unknown state is not taken for "not downloaded".
  platform_.files().failResourceReads("a.dat", failure);
  EXPECT_FALSE(m.isFileDownloaded("a.dat"));
  EXPECT_FALSE(m.isFileInCloud("a.dat"));
  EXPECT_EQ(platform_.files().downloadRequestCount("a.dat"), 0);
  EXPECT_EQ(log_.count("error checking to see if file is downloaded: " + failure->description()), 1u);
  EXPECT_EQ(log_.count("error checking to see if file is in iCloud: " + failure->description()), 1u);

  // Clears the read error, so that the next call gets as far as starting the download and fails
  // there.
  platform_.files().failResourceReads("a.dat", nullptr);
  platform_.files().failDownloads(failure);
  EXPECT_FALSE(m.isFileDownloaded("a.dat"));
  EXPECT_EQ(log_.count("error starting download of file: " + failure->description()), 1u);
}

TEST_F(DocumentsTest, AddingAFileMovesItUnderTheSameRelativePath) {
  iCloudManager& m = manager();
  settle();
  // The path given to addFileToiCloud is relative and becomes the name in the container, so the
  // file has to be reachable by that path from the working directory.
  std::filesystem::current_path(dir_.path());
  std::filesystem::create_directories("saves/slot1");
  std::ofstream("saves/slot1/game.sav") << "progress";
  // Removes the probe's lines, so the exact comparison below covers just what adding the file
  // logs.
  log_.clear();
  EXPECT_TRUE(m.addFileToiCloud("saves/slot1/game.sav"));
  EXPECT_FALSE(std::filesystem::exists("saves/slot1/game.sav"));
  auto stored = platform_.files().item("saves/slot1/game.sav");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->localContent, "progress");
  EXPECT_EQ(log_.lines(), std::vector<std::string>{"metadataQuery started"});

  EXPECT_FALSE(m.addFileToiCloud("missing.sav"));
  EXPECT_EQ(log_.count("file does not exist: missing.sav"), 1u);
  // A null path is handled like an empty one: the answer is 0, and the logged message ends where
  // the name would be.
  EXPECT_EQ(_iCloudAddFile(nullptr), 0);
  EXPECT_EQ(log_.count("file does not exist: "), 1u);

  // The file has to exist, or the call would stop at the existence check and not reach the
  // prepared error.
  std::ofstream("taken.sav") << "x";
  platform_.files().failSetUbiquitous(std::make_shared<const platform::NSError>("TestDomain", 3));
  EXPECT_FALSE(m.addFileToiCloud("taken.sav"));
  EXPECT_EQ(log_.count("error adding file to iCloud: Error Domain=TestDomain Code=3 \"The operation couldn't be "
                       "completed. (TestDomain error 3.)\""),
            1u);
}

TEST_F(DocumentsTest, EvictingDropsTheLocalCopyAndKeepsTheItem) {
  platform_.files().putItem("old.sav", item(std::string("data"), 5.0));
  iCloudManager& m = manager();
  settle();
  // Returns nothing, so the result is read from the platform's item.
  m.evictFile("old.sav");
  auto stored = platform_.files().item("old.sav");
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->localContent);
  EXPECT_TRUE(m.isFileInCloud("old.sav"));
}

TEST_F(DocumentsTest, WithoutAContainerFileOperationsReachNothing) {
  platform_.files().removeContainer();
  iCloudManager& m = manager();
  settle(false);
  std::filesystem::current_path(dir_.path());
  std::ofstream("local.sav") << "x";
  // Cleared after settling, so the empty log at the end shows that the four operations logged
  // nothing.
  log_.clear();
  EXPECT_FALSE(m.isFileInCloud("local.sav"));
  EXPECT_FALSE(m.isFileDownloaded("local.sav"));
  EXPECT_FALSE(m.addFileToiCloud("local.sav"));
  m.evictFile("local.sav");
  // The failed add has left the user's file where it was.
  EXPECT_TRUE(std::filesystem::exists("local.sav"));
  EXPECT_TRUE(log_.lines().empty());
}

}  // namespace
