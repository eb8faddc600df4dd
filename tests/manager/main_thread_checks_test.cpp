// Main-thread-only methods called from another thread end the process in a build without
// NDEBUG, with one line naming the method and the calling thread; release builds compile the
// check away, so these tests skip there.

#include <gtest/gtest.h>

#include <thread>

#include "manager/iCloudManager.h"
#include "platform/MainQueue.h"
#include "platform/NSMetadataQuery.h"
#include "platform/testing/MemoryPlatform.h"

using platform::NSMetadataQuery;
using platform::testing::MemoryPlatform;

namespace {

class MainThreadCheck : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef NDEBUG
    GTEST_SKIP() << "main-thread checks are compiled only without NDEBUG";
#endif
    // The platform runs threads of its own: the child re-runs the test binary rather than fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    platform_ = &MemoryPlatform::install();
  }

  MemoryPlatform* platform_ = nullptr;
};

// The line the check writes for `method`, as a death-test pattern.
std::string failureLine(const std::string& method) {
  return "main thread check failed: .*" + method + ".* called on thread [0-9]+, not on the main thread [0-9]+";
}

TEST_F(MainThreadCheck, AManagerMethodCalledOffTheMainThreadIsCaught) {
  // No container: the probe thread has nothing to start.
  platform_->removeSelector("NSFileManager", "URLForUbiquityContainerIdentifier:");
  iCloudManager* m = iCloudManager::sharedManager();
  ASSERT_NE(m, nullptr);
  EXPECT_FALSE(m->addFileToiCloud("missing.sav"));  // on the main thread: no check fires

  EXPECT_DEATH(std::thread([m] { (void)m->addFileToiCloud("missing.sav"); }).join(),
               failureLine("iCloudManager::addFileToiCloud"));
  EXPECT_DEATH(std::thread([m] { (void)m->metadataQuery(); }).join(), failureLine("iCloudManager::metadataQuery"));
}

TEST_F(MainThreadCheck, AQueryMethodCalledOffTheMainThreadIsCaughtButStartQueryRefuses) {
  std::unique_ptr<NSMetadataQuery> query = NSMetadataQuery::create();
  ASSERT_TRUE(query);
  query->setPredicate(platform::NSPredicate::predicateWithFormat("%K like[cd] %@", platform::NSMetadataItemFSNameKey, "*"));

  // Off the main thread startQuery keeps its contract: it refuses, and the process goes on.
  bool started = true;
  std::thread([&] { started = query->startQuery(); }).join();
  EXPECT_FALSE(started);

  ASSERT_TRUE(query->startQuery());
  EXPECT_EQ(query->resultCount(), 0u);  // on the main thread: no check fires
  EXPECT_DEATH(std::thread([&] { (void)query->resultCount(); }).join(), failureLine("NSMetadataQuery::resultCount"));
  EXPECT_DEATH(std::thread([&] { query->stopQuery(); }).join(), failureLine("NSMetadataQuery::stopQuery"));
}

}  // namespace
