// The file side of the platform that does not depend on Linux folders: file URLs, predicates,
// the metadata query's notifications and results (over the in-memory container), the in-memory
// container itself, standard directories and localised strings.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/MainQueue.h"
#include "platform/NSBundle.h"
#include "platform/NSFileManager.h"
#include "platform/NSMetadataQuery.h"
#include "platform/NSNotificationCenter.h"
#include "platform/NSURL.h"
#include "platform/Platform.h"
#include "platform/testing/MemoryPlatform.h"
#include "support/TempDir.h"
#include "support/Files.h"

namespace fs = std::filesystem;
using namespace platform;
using platform::testing::MemoryFileManager;
using platform::testing::MemoryItem;
using platform::testing::MemoryPlatform;

namespace {


// ---- URLs ----

TEST(NSURLTest, RelativePathsResolveAgainstTheCurrentFolderAndNothingElseIsResolved) {
  // The test moves the whole process into a fresh folder, then reads the path back with
  // current_path(), because the system may report it differently from temp.path(), for example
  // with symbolic links resolved.
  TempDir temp;
  fs::current_path(temp.path());
  std::string cwd = fs::current_path().string();
  EXPECT_EQ(NSURL::fileURLWithPath("saves/a.sav").path(), cwd + "/saves/a.sav");
  // Joining is purely textual: the ".." stays in the result and is not folded into the parent
  // folder.
  EXPECT_EQ(NSURL::fileURLWithPath("../x").path(), cwd + "/../x");
  EXPECT_EQ(NSURL::fileURLWithPath("/abs/path/").path(), "/abs/path");
  EXPECT_EQ(NSURL::fileURLWithPath("").path(), cwd);
  // No directory flag is passed here, so the answer depends on the disk: the existing folder
  // counts as a directory and the missing one does not.
  EXPECT_TRUE(NSURL::fileURLWithPath(cwd).hasDirectoryPath());
  EXPECT_FALSE(NSURL::fileURLWithPath(cwd + "/missing").hasDirectoryPath());
}

// Appending adds one separator and otherwise copies the component as it is. The leading slash of
// "/../../etc/passwd" therefore gives a double slash and the dots survive; only a trailing slash,
// as in "sub/", is dropped.
TEST(NSURLTest, AppendedComponentsKeepTheirSeparatorsAndDots) {
  NSURL dir = NSURL::fileURLWithPath("/c/Containers/id", true);
  struct Case {
    const char* component;
    const char* path;
  } cases[] = {
      {"a.sav", "/c/Containers/id/a.sav"},
      {"saves/a.sav", "/c/Containers/id/saves/a.sav"},
      {"../x", "/c/Containers/id/../x"},
      {"/../../etc/passwd", "/c/Containers/id//../../etc/passwd"},
      {"sub/", "/c/Containers/id/sub"},
  };
  for (const auto& c : cases) EXPECT_EQ(dir.URLByAppendingPathComponent(c.component).path(), c.path) << c.component;
  EXPECT_EQ(dir.URLByAppendingPathComponent("a.sav").lastPathComponent(), "a.sav");
}

// The directory flag decides the final slash. Encoding works on UTF-8 bytes, so the single letter
// é becomes %C3%A9, while '#' and '%' become %23 and %25. The root is already a slash and gets no
// second one, hence three slashes and not four.
TEST(NSURLTest, DescriptionIsAPercentEncodedFileURL) {
  EXPECT_EQ(NSURL::fileURLWithPath("/c/Mobile Documents/id", true).description(), "file:///c/Mobile%20Documents/id/");
  EXPECT_EQ(NSURL::fileURLWithPath("/c/caf\xc3\xa9 #1%.sav", false).description(), "file:///c/caf%C3%A9%20%231%25.sav");
  EXPECT_EQ(NSURL::fileURLWithPath("/", true).description(), "file:///");
}

// ---- Predicates ----

TEST(NSPredicateTest, LikeMatchesWildcardsWithTheRequestedFolding) {
  // In the brackets, c ignores case and d ignores accents, and each works alone: "café*" with only
  // [d] rejects "CAFE.txt" because the case still differs. In "a*b*c" against "axxbyyc" the stars
  // take "xx" and "yy"; in "*ab" against "aab" the star has to take exactly the first "a".
  struct Case {
    const char* format;
    const char* pattern;
    const char* name;
    bool matches;
  } cases[] = {
      {"%K like[cd] %@", "*", "anything.sav", true},
      {"%K like[cd] %@", "*", "", true},
      {"%K like[cd] %@", "*.SAV", "slot1.sav", true},
      {"%K like %@", "*.SAV", "slot1.sav", false},
      {"%K like[c] %@", "slot?.sav", "SLOT1.SAV", true},
      {"%K like[c] %@", "slot?.sav", "slot12.sav", false},
      {"%K like[cd] %@", "a*b*c", "axxbyyc", true},
      {"%K like[cd] %@", "a*b*c", "axxbyyd", false},
      {"%K like[cd] %@", "*ab", "aab", true},
      {"%K like[cd] %@", "caf\xc3\xa9*", "CAFE.txt", true},
      {"%K like[d] %@", "caf\xc3\xa9*", "CAFE.txt", false},
      {"%K like[d] %@", "cafe", "caf\xc3\xa9", true},
      {"%K like[c] %@", "cafe", "caf\xc3\xa9", false},
      {"%K like[cd] %@", "lodz", "\xc5\x81\xc3\xb3" "d\xc5\xba", true},       // Łódź
      {"%K like[c] %@", "\xc3\xa9t\xc3\xa9", "\xc3\x89T\xc3\x89", true},     // été / ÉTÉ
      {"%K like[cd] %@", "ae", "\xc3\xa6", false},                           // æ is a letter of its own
      {"%K like[cd] %@", "?", "\xc3\xa9", true},                             // one character, two bytes
      {"%K LIKE[cd] %@", "x", "X", true},
  };
  for (const auto& c : cases) {
    auto predicate = NSPredicate::predicateWithFormat(c.format, NSMetadataItemFSNameKey, c.pattern);
    // The predicate is dereferenced below, so a format that fails to parse must end the test here.
    ASSERT_TRUE(predicate) << c.format;
    // A new item for each row carries nothing but the name, so no attribute from an earlier row
    // can affect the match.
    NSMetadataItem item;
    item.fsName = c.name;
    EXPECT_EQ(predicate->evaluateWithObject(item), c.matches) << c.format << " " << c.pattern << " vs " << c.name;
  }
  // An item without the attribute never matches.
  EXPECT_FALSE(NSPredicate::predicateWithFormat("%K like[cd] %@", NSMetadataItemFSNameKey, "*")->evaluateWithObject({}));
}

// A format outside the supported grammar yields an empty result, not an exception, so callers have
// to test the predicate before using it.
TEST(NSPredicateTest, UnsupportedFormatsGiveNoPredicate) {
  EXPECT_FALSE(NSPredicate::predicateWithFormat("%K == %@", NSMetadataItemFSNameKey, "*"));
  EXPECT_FALSE(NSPredicate::predicateWithFormat("%K like[x] %@", NSMetadataItemFSNameKey, "*"));
  // The format has two placeholders but only the key is supplied; the missing pattern is refused
  // and not taken as empty.
  EXPECT_FALSE(NSPredicate::predicateWithFormat("%K like[cd] %@", NSMetadataItemFSNameKey));
  // "likely" begins with "like", so the parser must compare the whole operator word and not just
  // its prefix.
  EXPECT_FALSE(NSPredicate::predicateWithFormat("%K likely %@", NSMetadataItemFSNameKey, "*"));
  // The printed form is normalised: the operator is in capitals, the key replaces %K and the
  // pattern is quoted.
  EXPECT_EQ(NSPredicate::predicateWithFormat("%K like[cd] %@", NSMetadataItemFSNameKey, "*")->predicateFormat(),
            "kMDItemFSName LIKE[cd] \"*\"");
}

// ---- Queries over the in-memory container ----

class MemoryQuery : public ::testing::Test {
 protected:
  // The tests put their files in after this and expect exactly those in the results, so they rely
  // on the container being empty at this point.
  void SetUp() override { platform_ = &MemoryPlatform::install(); }
  // The handler captures this and the notification centre outlives the fixture, so both
  // subscriptions must go before the fixture is destroyed.
  void TearDown() override { NSNotificationCenter::defaultCenter().removeObserver(this); }

  MemoryFileManager& files() { return platform_->files(); }

  // Creates the query, subscribes to both of its notifications and starts it. The predicate has to
  // be set before startQuery(), which refuses to run without one, and the observers are added
  // first so that no notification can be missed. Items put in before this call are found by
  // gathering; later ones arrive as updates.
  void start(const char* pattern = "*") {
    query_ = NSMetadataQuery::create();
    // A fatal assertion leaves only this helper, not the test that called it.
    ASSERT_TRUE(query_);
    query_->setSearchScopes({NSMetadataQueryUbiquitousDataScope});
    query_->setPredicate(NSPredicate::predicateWithFormat("%K like[cd] %@", NSMetadataItemFSNameKey, pattern));
    for (const char* name : {NSMetadataQueryDidFinishGatheringNotification, NSMetadataQueryDidUpdateNotification})
      NSNotificationCenter::defaultCenter().addObserver(
          this,
          [this](const NSNotification& n) {
            // Once false, the flag stays false, so a single delivery off the main thread is
            // remembered to the end of the test.
            onMain_ = onMain_ && IsMainThread();
            names_.push_back(n.name);
            std::vector<std::string> list;
            // The names are copied at the moment of delivery because the query's own results
            // change with later updates. This keeps lists_[i] as what was visible when names_[i]
            // arrived.
            for (std::size_t i = 0; i < query_->resultCount(); ++i) {
              auto name = query_->resultAtIndex(i)->valueForAttribute(NSMetadataItemFSNameKey);
              list.push_back(name ? std::string(*name->asString()) : "<none>");
            }
            lists_.push_back(list);
            // Runs last, so the notification is already recorded when a test's hook changes the
            // container.
            if (handler_) handler_();
          },
          name, query_.get());
    // Has to happen on the main thread; StartNeedsAPredicateAndRunsOnce shows a start elsewhere
    // being refused.
    ASSERT_TRUE(query_->startQuery());
  }

  // Runs the main queue until the total number of notifications since the start of the test
  // reaches the argument. After drain(1), drain(2) therefore waits for one more, not two. Running
  // out of time is not reported here, so callers check names_.size() before they index the second
  // entry.
  void drain(std::size_t notifications) {
    RunMainQueueUntil([&] { return names_.size() >= notifications; }, 2000);
  }

  // Not owned; it points at the platform that install() returned.
  MemoryPlatform* platform_ = nullptr;
  std::unique_ptr<NSMetadataQuery> query_;
  // Grows in step with lists_: entry i of both belongs to the same notification.
  std::vector<std::string> names_;
  std::vector<std::vector<std::string>> lists_;
  // Optional hook that a test sets to act from inside a notification.
  std::function<void()> handler_;
  bool onMain_ = true;
};

TEST_F(MemoryQuery, GatheringThenAnUpdateWithTheFullListForEachChange) {
  files().putItem("a.sav", {.localContent = "a", .contentChangeDate = 10.5});
  start();
  EXPECT_TRUE(query_->isGathering());
  // startQuery() only begins the work; delivery needs the main queue to run, which first happens
  // in drain().
  EXPECT_TRUE(names_.empty()) << "notifications wait for the main queue";
  drain(1);
  ASSERT_EQ(names_, std::vector<std::string>{NSMetadataQueryDidFinishGatheringNotification});
  EXPECT_EQ(lists_[0], std::vector<std::string>{"a.sav"});
  EXPECT_FALSE(query_->isGathering());

  // A change made on another thread arrives on the main thread, with the whole list.
  std::thread([&] { files().putItem("b.sav", {.localContent = std::nullopt, .cloudContent = "b"}); }).join();
  drain(2);
  ASSERT_EQ(names_.size(), 2u);
  EXPECT_EQ(names_[1], NSMetadataQueryDidUpdateNotification);
  EXPECT_EQ(lists_[1], (std::vector<std::string>{"a.sav", "b.sav"}));
  EXPECT_TRUE(onMain_);

  // Index 1 is b.sav, as the list above shows. It was put in with cloud content but no local copy,
  // so it is listed yet not downloaded.
  auto b = query_->resultAtIndex(1);
  EXPECT_EQ(b->valueForAttribute(NSMetadataUbiquitousItemIsDownloadedKey), Value::boolean(false));
  EXPECT_FALSE(b->valueForAttribute(NSMetadataItemFSContentChangeDateKey)) << "no date scripted";
  EXPECT_EQ(query_->resultAtIndex(0)->valueForAttribute(NSMetadataItemFSContentChangeDateKey), Value::date(10.5));
}

TEST_F(MemoryQuery, PredicateFiltersTheResults) {
  files().putItem("slot1.SAV", {});
  files().putItem("notes.txt", {});
  files().putItem("saves/slot2.sav", {});
  start("*.sav");
  drain(1);
  // The pattern is matched against the last path component, so the item inside "saves/" is found
  // and appears without its folder. The order fits sorting by relative path, where
  // "saves/slot2.sav" precedes "slot1.SAV"; sorting by name would reverse the two.
  EXPECT_EQ(lists_.at(0), (std::vector<std::string>{"slot2.sav", "slot1.SAV"}));
}

TEST_F(MemoryQuery, ResultsStayAsTheyAreWhileTheMainThreadWalksThem) {
  files().putItem("a.sav", {});
  std::vector<std::size_t> countsDuringWalk;
  handler_ = [&] {
    std::size_t before = query_->resultCount();
    // The join guarantees that the change is complete while the handler still holds the main
    // thread, so a result list updated in place would show up as a count of 1 below.
    std::thread([&] { files().putItem("late.sav", {}); }).join();
    countsDuringWalk.push_back(query_->resultCount() - before);
    handler_ = nullptr;
  };
  start();
  // The first notification ends gathering with a.sav alone; late.sav comes with the second, after
  // the handler has returned.
  drain(2);
  EXPECT_EQ(countsDuringWalk, std::vector<std::size_t>{0});
  ASSERT_EQ(names_.size(), 2u);
  EXPECT_EQ(lists_[1].size(), 2u);
}

TEST_F(MemoryQuery, DisabledUpdatesAreHeldBackAndTheLatestListArrivesOnEnable) {
  start();
  drain(1);
  query_->disableUpdates();
  files().putItem("a.sav", {});
  files().putItem("b.sav", {});
  // The condition is never true, so the queue runs for the full time limit and an update that was
  // not held back would get its chance to arrive.
  RunMainQueueUntil([] { return false; }, 50);
  EXPECT_EQ(names_.size(), 1u);
  // The results are frozen as well as the notifications: still none, although two items exist.
  EXPECT_EQ(query_->resultCount(), 0u);
  query_->enableUpdates();
  EXPECT_EQ(names_.size(), 1u) << "applied in a main-queue task, not inside enableUpdates";
  drain(2);
  // The two changes made while updates were disabled arrive as one update: two notifications in
  // total, not three.
  ASSERT_EQ(names_.size(), 2u);
  EXPECT_EQ(lists_[1], (std::vector<std::string>{"a.sav", "b.sav"}));
}

TEST_F(MemoryQuery, StoppedOrDestroyedQueriesPostNothingMore) {
  start();
  drain(1);
  files().putItem("a.sav", {});  // an update is on its way in the main queue
  // Stopping must also cancel the update that is already queued, otherwise the count below would
  // reach 2.
  query_->stopQuery();
  EXPECT_TRUE(query_->isStopped());
  EXPECT_FALSE(query_->isStarted());
  files().putItem("b.sav", {});
  RunMainQueueUntil([] { return false; }, 50);
  EXPECT_EQ(names_.size(), 1u);
  // The file manager has to let go of a stopped query, so b.sav above had no one to report to.
  EXPECT_EQ(files().liveQueryCount(), 0u);

  // A stopped query can be started again with the predicate it already has.
  ASSERT_TRUE(query_->startQuery());
  EXPECT_FALSE(query_->isStopped());
  files().putItem("c.sav", {});
  // The handler reads its results through query_, which is empty from here on, so a task that
  // still posted would run it against nothing. Neither the second gathering nor c.sav may raise
  // the count.
  query_.reset();  // destroyed with tasks still queued
  RunMainQueueUntil([] { return false; }, 50);
  EXPECT_EQ(names_.size(), 1u);
}

TEST_F(MemoryQuery, StartNeedsAPredicateAndRunsOnce) {
  // Built by hand because start() would set the predicate that this test needs to be absent.
  query_ = NSMetadataQuery::create();
  ASSERT_TRUE(query_);
  query_->setSearchScopes({NSMetadataQueryUbiquitousDataScope});
  EXPECT_FALSE(query_->startQuery());
  query_->setPredicate(NSPredicate::predicateWithFormat("%K like[cd] %@", NSMetadataItemFSNameKey, "*"));
  EXPECT_TRUE(query_->startQuery());
  EXPECT_FALSE(query_->startQuery());
  // Begins as true so that the check fails if the thread never stores a result.
  bool offMain = true;
  // Uses a second query because query_ is already running and would refuse for that reason. It
  // gets a predicate, so a missing one cannot explain the refusal either.
  std::thread([&] {
    auto other = std::make_unique<NSMetadataQuery>(NSFileManager::defaultManager().newMetadataQuerySource());
    other->setPredicate(NSPredicate::predicateWithFormat("%K like[cd] %@", NSMetadataItemFSNameKey, "*"));
    offMain = other->startQuery();
  }).join();
  EXPECT_FALSE(offMain);
}

TEST_F(MemoryQuery, WithoutAContainerGatheringFindsNothing) {
  files().removeContainer();
  EXPECT_FALSE(NSFileManager::defaultManager().URLForUbiquityContainerIdentifier(std::nullopt));
  // A missing container is not a failure to start: start() asserts that startQuery() succeeds, and
  // gathering then finishes with an empty list.
  start();
  drain(1);
  EXPECT_EQ(names_, std::vector<std::string>{NSMetadataQueryDidFinishGatheringNotification});
  EXPECT_EQ(query_->resultCount(), 0u);
}

// ---- Run-time lookup ----

TEST(FileClassesTest, OfferedByDefaultAndRemovableInMemory) {
  MemoryPlatform& memory = MemoryPlatform::install();
  EXPECT_TRUE(NSClassFromString("NSFileManager"));
  EXPECT_TRUE(NSClassFromString("NSMetadataQuery"));
  EXPECT_TRUE(RespondsToSelector("NSFileManager", "URLForUbiquityContainerIdentifier:"));
  // Only the one method disappears; the class lookup is separate, and creating a query still works
  // until its own class is removed.
  memory.removeSelector("NSFileManager", "URLForUbiquityContainerIdentifier:");
  EXPECT_FALSE(RespondsToSelector("NSFileManager", "URLForUbiquityContainerIdentifier:"));
  EXPECT_TRUE(NSMetadataQuery::create());
  memory.removeClass("NSMetadataQuery");
  // create() returns an empty pointer when the class is not offered, which is why callers check it
  // before use.
  EXPECT_FALSE(NSMetadataQuery::create());
}

// ---- The in-memory container ----

class MemoryContainer : public ::testing::Test {
 protected:
  void SetUp() override { files_ = &MemoryPlatform::install().files(); }
  // Goes through the same appending as the URL tests, so a name such as "../a.sav" keeps its dots
  // and reaches the file manager unresolved.
  NSURL item(const std::string& name) {
    return NSURL::fileURLWithPath(files_->containerPath(), true).URLByAppendingPathComponent(name);
  }
  // An empty result means either that the read failed or that it succeeded without a value; pass
  // error to tell the two apart.
  std::optional<Value> read(const std::string& name, const char* key, NSErrorPtr* error = nullptr) {
    std::optional<Value> value;
    if (!item(name).getResourceValue(&value, key, error)) return std::nullopt;
    return value;
  }
  MemoryFileManager* files_ = nullptr;
};

TEST_F(MemoryContainer, DownloadsFinishWhenTheTestSays) {
  files_->putItem("remote.sav", {.localContent = std::nullopt, .cloudContent = "data"});
  // In manual mode a request stays pending until finishDownload(), so the test can observe the
  // state in between.
  files_->setDownloadMode(MemoryFileManager::DownloadMode::Manual);
  EXPECT_EQ(read("remote.sav", NSURLUbiquitousItemIsDownloadedKey), Value::boolean(false));
  NSErrorPtr error;
  // True means that the request was accepted, not that the data is here: the item still reads as
  // not downloaded two lines on.
  EXPECT_TRUE(NSFileManager::defaultManager().startDownloadingUbiquitousItemAtURL(item("remote.sav"), &error));
  EXPECT_EQ(files_->pendingDownloads(), std::vector<std::string>{"remote.sav"});
  EXPECT_EQ(read("remote.sav", NSURLUbiquitousItemIsDownloadedKey), Value::boolean(false));
  EXPECT_TRUE(files_->finishDownload("remote.sav"));
  EXPECT_EQ(read("remote.sav", NSURLUbiquitousItemIsDownloadedKey), Value::boolean(true));
  // Finishing the download makes the cloud content the local content. It does not count as another
  // request, so the count below stays at 1.
  EXPECT_EQ(files_->item("remote.sav")->localContent, "data");
  EXPECT_EQ(files_->downloadRequestCount("remote.sav"), 1);

  files_->putItem("fails.sav", {.localContent = std::nullopt});
  // The scripted error is returned by the request itself, even though the mode is still manual and
  // nothing has to be finished.
  files_->failDownloads(std::make_shared<const NSError>(NSCocoaErrorDomain, 4));
  EXPECT_FALSE(NSFileManager::defaultManager().startDownloadingUbiquitousItemAtURL(item("fails.sav"), &error));
  EXPECT_EQ(error->code(), 4);
}

TEST_F(MemoryContainer, ScriptedReadFailuresAndMissingItemsAreErrors) {
  files_->putItem("a.sav", {});
  NSErrorPtr error;
  EXPECT_EQ(read("a.sav", NSURLIsUbiquitousItemKey), Value::boolean(true));
  EXPECT_FALSE(read("missing.sav", NSURLIsUbiquitousItemKey, &error));
  // A missing item gives the same code as a missing file on disk.
  EXPECT_EQ(error->code(), ENOENT);
  files_->failResourceReads("a.sav", std::make_shared<const NSError>(NSCocoaErrorDomain, 256));
  EXPECT_FALSE(read("a.sav", NSURLIsUbiquitousItemKey, &error));
  EXPECT_EQ(error->code(), 256);
  // A null error removes the scripted failure, and reads of a.sav work again.
  files_->failResourceReads("a.sav", nullptr);
  EXPECT_TRUE(read("a.sav", NSURLIsUbiquitousItemKey));
  // a.sav exists and reads normally by now, so this refusal is due to the path leaving the
  // container.
  EXPECT_FALSE(read("../a.sav", NSURLIsUbiquitousItemKey, &error));
}

TEST_F(MemoryContainer, SetUbiquitousMovesARealFileInAndEvictionNeedsTheUpload) {
  TempDir temp;
  writeFile(temp / "saves/slot.sav", "progress");
  auto& fm = NSFileManager::defaultManager();
  NSErrorPtr error;
  // The source is a real file on disk and the destination lies in the in-memory container, so the
  // content has to cross from one to the other.
  ASSERT_TRUE(fm.setUbiquitous(true, NSURL::fileURLWithPath((temp / "saves/slot.sav").string()), item("saves/slot.sav"),
                               &error));
  // It is a move and not a copy: the source must be gone.
  EXPECT_FALSE(fs::exists(temp / "saves/slot.sav"));
  EXPECT_EQ(files_->item("saves/slot.sav")->localContent, "progress");
  EXPECT_TRUE(fm.fileExistsAtPath(item("saves/slot.sav").path()));

  // Not uploaded, so the local copy is the only one; evicting it would lose the data, and the
  // refusal must leave the content untouched.
  files_->putItem("draft.sav", {.localContent = "unsaved", .uploaded = false});
  EXPECT_FALSE(fm.evictUbiquitousItemAtURL(item("draft.sav"), &error));
  EXPECT_EQ(files_->item("draft.sav")->localContent, "unsaved");
  // The moved file counts as uploaded, so it can be evicted. Passing null for the error is
  // allowed.
  EXPECT_TRUE(fm.evictUbiquitousItemAtURL(item("saves/slot.sav"), nullptr));
  EXPECT_FALSE(files_->item("saves/slot.sav")->localContent);
  // Eviction removes the local content but keeps the entry: item() still finds it, while the path
  // no longer counts as an existing file.
  EXPECT_FALSE(fm.fileExistsAtPath(item("saves/slot.sav").path()));
}

// ---- Standard directories ----

TEST(SearchPathTest, StandardDirectoriesMapToTheirLinuxHomes) {
  TempDir temp;
  // This folder is never created, so the lookups below only build paths and do not require them to
  // exist.
  std::string home = (temp / "home").string();
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("XDG_CACHE_HOME");
  using V = std::vector<std::string>;
  EXPECT_EQ(NSSearchPathForDirectoriesInDomains(14, 1, true), V{home + "/.local/share"});
  // With the last argument false the home folder stays abbreviated as "~".
  EXPECT_EQ(NSSearchPathForDirectoriesInDomains(14, 1, false), V{"~/.local/share"});
  EXPECT_EQ(NSSearchPathForDirectoriesInDomains(NSCachesDirectory, NSUserDomainMask, true), V{home + "/.cache"});
  EXPECT_EQ(NSSearchPathForDirectoriesInDomains(NSDocumentDirectory, NSUserDomainMask, true), V{home + "/Documents"});
  // Several domains give several paths, the user's own first and the shared ones after it.
  EXPECT_EQ(NSSearchPathForDirectoriesInDomains(14, NSAllDomainsMask, true),
            (V{home + "/.local/share", "/usr/local/share", "/usr/share"}));
  // An empty mask, an unknown directory and a domain without a folder each give an empty list, not
  // an error, so callers must not take the first element unchecked.
  EXPECT_EQ(NSSearchPathForDirectoriesInDomains(14, 0, true), V{});
  EXPECT_EQ(NSSearchPathForDirectoriesInDomains(999, 1, true), V{});
  EXPECT_EQ(NSSearchPathForDirectoriesInDomains(14, NSNetworkDomainMask, true), V{});

  ::setenv("XDG_DATA_HOME", "/data/here", 1);
  // An absolute XDG_DATA_HOME replaces the default whole; it has no "~" to abbreviate, even when
  // expansion is off.
  EXPECT_EQ(NSSearchPathForDirectoriesInDomains(14, 1, false), V{"/data/here"});
  ::setenv("XDG_DATA_HOME", "relative/ignored", 1);
  // The XDG rules ignore relative paths, so the default under the home folder applies again.
  EXPECT_EQ(NSSearchPathForDirectoriesInDomains(14, 1, true), V{home + "/.local/share"});
}

TEST(CreateDirectoryTest, CreatesEveryMissingFolderAndAcceptsAnExistingOne) {
  TempDir temp;
  NSFileManager& fm = NSFileManager::defaultManager();
  std::string deep = (temp / "a/b/c").string();
  NSErrorPtr error;
  EXPECT_TRUE(fm.createDirectoryAtPath(deep, true, &error));
  EXPECT_TRUE(fs::is_directory(deep));
  // With intermediate folders requested, repeating the call succeeds; without them, as in the next
  // call, an existing folder is an error.
  EXPECT_TRUE(fm.createDirectoryAtPath(deep, true, &error));
  EXPECT_FALSE(fm.createDirectoryAtPath(deep, false, &error));
  EXPECT_EQ(error->code(), EEXIST);
  writeFile(temp / "file", "x");
  // A regular file stands where a folder is needed, and asking for intermediate folders does not
  // replace it.
  EXPECT_FALSE(fm.createDirectoryAtPath((temp / "file/sub").string(), true, &error));
  EXPECT_EQ(error->domain(), NSPOSIXErrorDomain);
  EXPECT_EQ(error->code(), ENOTDIR);
  // The parent is missing and may not be created, so the call fails with ENOENT.
  EXPECT_FALSE(fm.createDirectoryAtPath((temp / "missing/sub").string(), false, &error));
  EXPECT_EQ(error->code(), ENOENT);
}

// ---- Localised strings ----

TEST(LocalizedStringTest, TranslationForTheUserLanguageElseEnglishElseValueElseKey) {
  TempDir temp;
  // Builds a strings table with a single entry. The text goes into the XML unescaped, so keys and
  // translations passed here must not contain '&' or '<'.
  auto strings = [](const std::string& key, const std::string& text) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>" + key + "</key><string>" +
           text + "</string></dict></plist>\n";
  };
  const std::string key = "No path found for directory in domain.";
  writeFile(temp / "Game.app/Contents/Resources/de.lproj/Errors.strings", strings(key, "Kein Pfad gefunden."));
  writeFile(temp / "Game.app/Contents/Resources/en.lproj/Errors.strings", strings(key, "No path was found."));
  NSBundle bundle((temp / "Game.app").string(), {}, {});
  ::unsetenv("LC_ALL");
  ::unsetenv("LC_MESSAGES");

  ::setenv("LANG", "de_DE.UTF-8", 1);
  // "de_DE.UTF-8" selects de.lproj, so the language part alone is enough for a match.
  EXPECT_EQ(bundle.localizedStringForKey(key, "", "Errors"), "Kein Pfad gefunden.");
  ::setenv("LC_MESSAGES", "fr_FR.UTF-8", 1);
  // LC_MESSAGES outranks LANG. There is no French table, so the lookup falls back to English and
  // not to the German that LANG still names.
  EXPECT_EQ(bundle.localizedStringForKey(key, "", "Errors"), "No path was found.");
  ::unsetenv("LC_MESSAGES");
  EXPECT_EQ(bundle.localizedStringForKey("Unknown key", "", "Errors"), "Unknown key");
  // No table holds this key, so the caller's value is used; a translation would have taken
  // precedence.
  EXPECT_EQ(bundle.localizedStringForKey("Unknown key", "Fallback", "Errors"), "Fallback");
  // A table with no file behaves like a table without the key: the key itself comes back.
  EXPECT_EQ(bundle.localizedStringForKey(key, "", "Missing"), key);
  EXPECT_EQ(NSBundle("", {}, {}).localizedStringForKey(key, "", "Errors"), key);
}

}  // namespace
