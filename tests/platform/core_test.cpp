// The platform's process-wide core: the notification centre, the main queue with its file
// descriptor and C interface, and the console's formatting.

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/CloudPlatform.h"
#include "platform/MainQueue.h"
#include "platform/NSError.h"
#include "platform/NSLog.h"
#include "platform/NSNotificationCenter.h"
#include "platform/src/CpuFeatures.h"
#include "support/LogCapture.h"

using platform::NSNotification;
using platform::NSNotificationCenter;

namespace {

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1;
}

TEST(NotificationCenter, DeliversByNameAndSenderAndForgetsRemovedObservers) {
  auto& center = NSNotificationCenter::defaultCenter();
  int senderA = 0, senderB = 0, anyObserver = 0, onlyA = 0;
  std::vector<std::string> heard;
  center.addObserver(&anyObserver, [&](const NSNotification& n) { heard.push_back("any:" + n.name); }, "Ping", nullptr);
  center.addObserver(&onlyA, [&](const NSNotification& n) { heard.push_back("onlyA:" + n.name); }, "Ping", &senderA);
  center.addObserver(&onlyA, [&](const NSNotification&) { heard.push_back("onlyA:Other"); }, "Other", nullptr);

  center.postNotificationName("Ping", &senderB);
  center.postNotificationName("Ping", &senderA);
  EXPECT_EQ(heard, (std::vector<std::string>{"any:Ping", "any:Ping", "onlyA:Ping"}));

  EXPECT_EQ(center.subscriptionCount(&onlyA), 2u);
  center.removeObserver(&onlyA);  // every subscription of the observer
  EXPECT_EQ(center.subscriptionCount(&onlyA), 0u);
  heard.clear();
  center.postNotificationName("Ping", &senderA);
  center.postNotificationName("Other", nullptr);
  EXPECT_EQ(heard, std::vector<std::string>{"any:Ping"});
  center.removeObserver(&anyObserver);
}

TEST(NotificationCenter, AFailingHandlerIsLoggedAndTheOthersStillHear) {
  LogCapture log;
  auto& center = NSNotificationCenter::defaultCenter();
  int thrower = 0, listener = 0;
  bool heard = false;
  center.addObserver(&thrower, [](const NSNotification&) { throw std::runtime_error("boom"); }, "Fragile", nullptr);
  center.addObserver(&listener, [&](const NSNotification&) { heard = true; }, "Fragile", nullptr);
  EXPECT_NO_THROW(center.postNotificationName("Fragile", nullptr));
  EXPECT_TRUE(heard);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"notification handler for Fragile failed: boom"});
  center.removeObserver(&thrower);
  center.removeObserver(&listener);
}

TEST(NotificationCenter, HandlersMayUnsubscribeWhilePostsRunOnOtherThreads) {
  auto& center = NSNotificationCenter::defaultCenter();
  std::atomic<int> calls{0};
  int observers[8];
  for (auto& o : observers) center.addObserver(&o, [&](const NSNotification&) { ++calls; }, "Busy", nullptr);
  std::vector<std::thread> posters;
  for (int t = 0; t < 4; ++t)
    posters.emplace_back([&] {
      for (int i = 0; i < 500; ++i) center.postNotificationName("Busy", nullptr);
    });
  for (auto& o : observers) center.removeObserver(&o);
  for (auto& p : posters) p.join();
  const int after = calls.load();
  center.postNotificationName("Busy", nullptr);
  EXPECT_EQ(calls.load(), after);  // nobody is subscribed any more
}

TEST(MainQueue, RunsTasksInOrderOnTheMainThreadAndLaterTasksOnTheNextDrain) {
  const int fd = PlatformMainQueueFileDescriptor();
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(readable(fd));
  std::vector<int> order;
  std::thread([&] {
    for (int i = 0; i < 3; ++i) platform::DispatchAsyncMain([&, i] {
        EXPECT_TRUE(platform::IsMainThread());
        order.push_back(i);
        if (i == 2) platform::DispatchAsyncMain([&] { order.push_back(99); });
      });
    EXPECT_EQ(PlatformRunMainQueue(), 0);  // off the main thread nothing runs
  }).join();
  EXPECT_TRUE(readable(fd));
  EXPECT_EQ(PlatformRunMainQueue(), 3);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(readable(fd));  // the task posted by a task waits for the next drain
  EXPECT_EQ(PlatformRunMainQueue(), 1);
  EXPECT_EQ(order.back(), 99);
  EXPECT_FALSE(readable(fd));
}

TEST(MainQueue, ATaskThatThrowsIsLoggedAndTheRestRun) {
  LogCapture log;
  bool ran = false;
  platform::DispatchAsyncMain([] { throw std::runtime_error("bad task"); });
  platform::DispatchAsyncMain([&] { ran = true; });
  EXPECT_EQ(PlatformRunMainQueue(), 2);
  EXPECT_TRUE(ran);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"main queue task failed: bad task"});
}

TEST(Console, PlaceholdersPrintDescriptionsAndMissingObjectsAsNull) {
  LogCapture log;
  platform::Dictionary info;
  info.set(platform::NSLocalizedDescriptionKey, platform::Value::string("disk full"));
  platform::NSError error("NSPOSIXErrorDomain", 28, info);
  std::optional<std::string> none;
  platform::NSLog("a %@, b %@, c %@, d %@ and 100%%", std::string("text"), error, none, 42);
  platform::NSLog("more placeholders %@ %@ than arguments", "one");
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "a text, b Error Domain=NSPOSIXErrorDomain Code=28 \"disk full\" UserInfo={\n"
                             "    NSLocalizedDescription = \"disk full\";\n}, c (null), d 42 and 100%",
                             "more placeholders one (null) than arguments"}));
}

#if defined(__x86_64__)
TEST(CpuFeatures, AgreeWithTheCompilersOwnCheck) {
  // The library asks the processor itself (no constructor at load); its answer must be the one
  // the compiler's table gives, or a vector path would run where it faults or be skipped.
  __builtin_cpu_init();
  EXPECT_EQ(platform::cpu::Supported().ssse3, __builtin_cpu_supports("ssse3") != 0);
  EXPECT_EQ(platform::cpu::Supported().avx2, __builtin_cpu_supports("avx2") != 0);
}
#endif

}  // namespace
