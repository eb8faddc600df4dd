/*
 * Runs the shared key-value manager against an in-memory platform that the fixture installs for
 * each test. The manager is judged from outside: by the store's synchronise and remove counters,
 * by captured log lines, and by the values its getters return. Construction synchronises once, so
 * the synchronise counter also tells whether and when a manager was built. Where the store service
 * has to be absent, its class is removed before the first request for the manager.
 */
#include "manager/iCloudManager.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/NSNotificationCenter.h"
#include "platform/testing/MemoryPlatform.h"
#include "support/LogCapture.h"

using platform::Value;
using platform::testing::MemoryPlatform;

namespace {

class ManagerTest : public ::testing::Test {
 protected:
  // These tests are about the key-value side: no document container, whose probe thread would
  // otherwise change the document fields while they look.
  ManagerTest() { platform_.removeSelector("NSFileManager", "URLForUbiquityContainerIdentifier:"); }

  // Member initialisers run before the constructor body, so the platform is already installed when
  // the constructor removes the selector from it. The fixture only refers to the platform and does
  // not own it.
  MemoryPlatform& platform_ = MemoryPlatform::install();
  LogCapture log_;
};

TEST_F(ManagerTest, WithoutTheStoreServiceThereIsNoManagerAndEveryCallRetries) {
  platform_.removeClass("NSUbiquitousKeyValueStore");
  EXPECT_FALSE(iCloudManager::isiCloudAvailable());
  EXPECT_EQ(iCloudManager::sharedManager(), nullptr);
  EXPECT_EQ(iCloudManager::sharedManager(), nullptr);
  // A missing service is a quiet condition: nothing is synchronised and nothing is logged.
  EXPECT_EQ(platform_.store().synchronizeCount(), 0);
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(ManagerTest, SharedManagerIsConstructedOnceAndSynchronisesOnce) {
  iCloudManager* first = iCloudManager::sharedManager();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(iCloudManager::sharedManager(), first);
  EXPECT_EQ(first->store(), &platform_.store());
  EXPECT_FALSE(first->isDocumentStoreAvailable());
  EXPECT_EQ(platform_.store().synchronizeCount(), 1);
}

TEST_F(ManagerTest, ConcurrentFirstUseConstructsOneInstance) {
  std::vector<std::thread> threads;
  // Sized before any thread starts, so it never reallocates, and each thread writes its own
  // element without a lock. The joins make those writes visible to the comparison.
  std::vector<iCloudManager*> seen(8);
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = iCloudManager::sharedManager(); });
  for (auto& t : threads) t.join();
  for (auto* m : seen) EXPECT_EQ(m, seen[0]);
  // Eight null pointers would also compare equal; the count of 1 shows that a manager was really
  // built, and only once.
  EXPECT_EQ(platform_.store().synchronizeCount(), 1);
}

TEST_F(ManagerTest, LaunchNotificationCreatesTheManagerAndUnsubscribesTheClass) {
  // The plug-in's load ran when the library was loaded, before this test.
  auto postLaunch = [] {
    platform::NSNotificationCenter::defaultCenter().postNotificationName(
        platform::NSApplicationDidFinishLaunchingNotification, nullptr);
  };
  postLaunch();
  // Checked before sharedManager is called here, so this synchronise can only come from the launch
  // handler.
  EXPECT_EQ(platform_.store().synchronizeCount(), 1);
  EXPECT_NE(iCloudManager::sharedManager(), nullptr);
  EXPECT_EQ(platform_.store().synchronizeCount(), 1);
}

TEST_F(ManagerTest, LaunchHandlerLeavesTheClassSubscribedToNothing) {
  platform_.removeClass("NSUbiquitousKeyValueStore");
  auto postLaunch = [] {
    platform::NSNotificationCenter::defaultCenter().postNotificationName(
        platform::NSApplicationDidFinishLaunchingNotification, nullptr);
  };
  postLaunch();  // no service: no manager
  platform_.restoreClass("NSUbiquitousKeyValueStore");
  postLaunch();  // were the class still subscribed, this would construct the manager
  EXPECT_EQ(platform_.store().synchronizeCount(), 0);
  // Shows that the restored service does work, so the zero above means nobody listened to the
  // second post.
  EXPECT_NE(iCloudManager::sharedManager(), nullptr);
  EXPECT_EQ(platform_.store().synchronizeCount(), 1);
}

TEST_F(ManagerTest, ExternalChangesAreHeardFromTheStoreOnly) {
  ASSERT_NE(iCloudManager::sharedManager(), nullptr);
  // Only the address matters: it is a sender that is not the store.
  int otherSender = 0;
  platform::NSNotificationCenter::defaultCenter().postNotificationName(
      "NSUbiquitousKeyValueStoreDidChangeExternallyNotification", &otherSender);
  EXPECT_EQ(log_.count("keyValueStoreDidChange"), 0u);
  platform_.store().postExternalChange(0, std::vector<std::string>{"a"});
  EXPECT_EQ(log_.count("keyValueStoreDidChange"), 1u);
}

TEST_F(ManagerTest, KeyOperationsWorkOnTheSnapshot) {
  iCloudManager& m = *iCloudManager::sharedManager();
  EXPECT_TRUE(m.allKeys().empty());
  m.setString("hello", "greeting");
  EXPECT_EQ(m.stringForKey("greeting"), "hello");  // before any synchronisation
  EXPECT_TRUE(m.hasKey("greeting"));
  EXPECT_FALSE(m.hasKey("Greeting"));
  m.removeObjectForKey("greeting");
  EXPECT_FALSE(m.hasKey("greeting"));

  m.setDouble(2.5, "d");
  m.setBool(true, "b");
  m.setObject(Value::integer(-7), "i");
  EXPECT_EQ(m.doubleForKey("d"), 2.5);
  EXPECT_TRUE(m.boolForKey("b"));
  EXPECT_EQ(m.objectForKey("i"), Value::integer(-7));
  // A value of another type reads as nullopt, while the numeric getters give 0.0 or false for a
  // missing key; only hasKey tells a stored zero from no value.
  EXPECT_EQ(m.stringForKey("d"), std::nullopt);
  EXPECT_EQ(m.dictionaryForKey("d"), std::nullopt);
  EXPECT_EQ(m.doubleForKey("missing"), 0.0);
  EXPECT_FALSE(m.boolForKey("missing"));
  auto keys = m.allKeys();
  // Sorted because the test does not rely on the order in which allKeys returns the keys.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "d", "i"}));
}

TEST_F(ManagerTest, RemoveAllRemovesEveryKeyAndSynchronisesOnceEvenWhenEmpty) {
  iCloudManager& m = *iCloudManager::sharedManager();
  // Building the manager has already synchronised once, so the counts are taken relative to this
  // value.
  int before = platform_.store().synchronizeCount();
  m.removeAll();
  EXPECT_EQ(platform_.store().synchronizeCount(), before + 1);
  EXPECT_EQ(platform_.store().removeCount(), 0);

  for (const char* k : {"a", "b", "c"}) m.setString("v", k);
  // The keys must be gone even when the synchronise that follows reports failure. The three
  // setString calls add no synchronise of their own, hence before + 2.
  platform_.store().setSynchronizeResult(false);
  m.removeAll();
  EXPECT_EQ(platform_.store().synchronizeCount(), before + 2);
  EXPECT_EQ(platform_.store().removeCount(), 3);
  EXPECT_TRUE(m.allKeys().empty());
}

TEST_F(ManagerTest, SynchronizeReturnsTheStoresResult) {
  iCloudManager& m = *iCloudManager::sharedManager();
  EXPECT_TRUE(m.synchronize());
  platform_.store().setSynchronizeResult(false);
  EXPECT_FALSE(m.synchronize());
}

}  // namespace
