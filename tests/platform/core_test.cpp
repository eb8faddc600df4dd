// The platform's process-wide core: the notification centre, the main queue with its file
// descriptor and C interface, the console's formatting, and the key-value store's in-memory
// table with the pool its nodes come from.

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/CloudPlatform.h"
#include "platform/KeyValueTable.h"
#include "platform/MainQueue.h"
#include "platform/NSError.h"
#include "platform/NSLog.h"
#include "platform/NSNotificationCenter.h"
#include "platform/src/CpuFeatures.h"
#include "support/LogCapture.h"

using platform::NSNotification;
using platform::NSNotificationCenter;
using platform::Value;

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
  EXPECT_EQ(platform::cpu::Supported().avx512bw,
            __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512bw") != 0);
}
#endif
// The pool hands out distinct, aligned nodes of its one size, takes freed ones back first, and
// leaves every other size to the heap.
TEST(NodePool, ServesOneSizeAndReusesFreedNodes) {
  platform::NodePool pool;
  pool.reserve(10);
  ASSERT_TRUE(pool.serves(40, 8));
  EXPECT_TRUE(pool.serves(48, 8));  // rounded to the same size
  EXPECT_FALSE(pool.serves(72, 8));
  EXPECT_FALSE(pool.serves(8, 64));
  std::set<void*> nodes;
  std::vector<void*> order;
  for (int i = 0; i < 1000; ++i) {  // several chunks
    void* p = pool.allocate();
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % alignof(std::max_align_t), 0u);
    std::memset(p, i & 0xFF, 40);  // the whole node is usable (ASan checks it)
    order.push_back(p);
    nodes.insert(p);
  }
  EXPECT_EQ(nodes.size(), 1000u);
  for (std::size_t i = 0; i < 1000; ++i)
    for (std::size_t b = 0; b < 40; ++b) ASSERT_EQ(static_cast<unsigned char*>(order[i])[b], i & 0xFF) << i;
  pool.deallocate(order[7]);
  pool.deallocate(order[3]);
  EXPECT_EQ(pool.allocate(), order[3]);
  EXPECT_EQ(pool.allocate(), order[7]);
  EXPECT_FALSE(nodes.contains(pool.allocate()));
}

// A table keeps exactly what was set through heavy churn of its nodes: long non-ASCII keys and
// values of kilobytes set, replaced, removed and set again, compared with a plain map.
TEST(KeyValueTable, KeepsEveryKeyThroughSetsRemovalsAndReplacement) {
  platform::KeyValueTable table;
  table.reserve(100);
  std::map<std::string, std::string> model;
  auto key = [](int i) { return "cl\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC " + std::to_string(i) + std::string(i % 40, 'k'); };
  auto value = [](int i, int round) { return std::string(i % 7 == 0 ? 4096 : 20, static_cast<char>('a' + round)) + std::to_string(i); };
  auto check = [&] {
    ASSERT_EQ(table.size(), model.size());
    for (const auto& [k, v] : model) {
      const std::optional<Value> got = table.get(k);
      ASSERT_TRUE(got && got->asString()) << k;
      ASSERT_EQ(*got->asString(), v) << k;
    }
    std::size_t seen = 0;
    table.forEach([&](const platform::SharedKey& k, const Value& v) {
      ++seen;
      auto it = model.find(std::string(k.view()));
      ASSERT_NE(it, model.end());
      EXPECT_EQ(*v.asString(), it->second);
    });
    EXPECT_EQ(seen, model.size());
    EXPECT_EQ(table.snapshot().asDictionary()->size(), model.size());
  };
  table.set("", Value::string("empty"));  // the empty key is a key like any other
  model[""] = "empty";
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 3000; ++i) {
      table.set(key(i), Value::string(value(i, round)));
      model[key(i)] = value(i, round);
    }
    check();
    for (int i = round; i < 3000; i += 3) {
      EXPECT_TRUE(table.remove(key(i)));
      model.erase(key(i));
    }
    EXPECT_FALSE(table.remove(key(round)));
    check();
  }
  platform::Dictionary replacement;
  for (int i = 0; i < 500; ++i) {
    replacement.set(key(i * 5), Value::string(value(i, 9)));
  }
  table.replaceAll(replacement);
  model.clear();
  for (int i = 0; i < 500; ++i) model[key(i * 5)] = value(i, 9);
  check();
  table.assignEach([&](auto&& put) {
    for (int i = 0; i < 10; ++i) put(platform::SharedKey(key(i)), Value::string("put"));
  });
  for (int i = 0; i < 10; ++i) model[key(i)] = "put";
  check();
}

}  // namespace
