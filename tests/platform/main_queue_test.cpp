// The main queue under many senders: order per sender and across senders, runs of messages,
// the wake-up descriptor, senders that end, a forked child.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/MainQueue.h"
#include "support/LogCapture.h"

namespace {

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1;
}

// What the main thread received, in order: handlers and tasks run there only, so no lock.
struct Delivery {
  char kind;  // 'a' or 'b': the handler; 't': a task
  std::string text;
  std::size_t run;  // how many messages the handler's call carried
};
std::vector<Delivery> delivered;
bool offMainThread = false;

void record(char kind, const platform::MainQueueMessage* messages, std::size_t count) {
  offMainThread |= !platform::IsMainThread();
  for (std::size_t i = 0; i < count; ++i) delivered.push_back({kind, messages[i].texts[0] ? messages[i].texts[0] : "(null)", count});
}
void handlerA(const platform::MainQueueMessage* messages, std::size_t count) { record('a', messages, count); }
void handlerB(const platform::MainQueueMessage* messages, std::size_t count) { record('b', messages, count); }
void throwingHandler(const platform::MainQueueMessage*, std::size_t) { throw std::runtime_error("bad message"); }

void drainUntil(std::size_t count) {
  for (int idle = 0; delivered.size() < count && idle < 2000;)
    idle = platform::RunMainQueueUntil([&] { return delivered.size() >= count; }, 1) ? 0 : idle + 1;
}

// "sender:index" texts, checked for each sender's order and for nothing lost or repeated.
void expectEachSendersOrder(int senders, int perSender) {
  ASSERT_EQ(delivered.size(), static_cast<std::size_t>(senders) * perSender);
  std::vector<int> next(senders, 0);
  for (const Delivery& d : delivered) {
    const int sender = std::stoi(d.text.substr(0, d.text.find(':')));
    const int index = std::stoi(d.text.substr(d.text.find(':') + 1));
    ASSERT_EQ(index, next[sender]) << "sender " << sender;
    next[sender] = index + 1;
  }
  EXPECT_FALSE(offMainThread);
}

TEST(MainQueueSenders, EightThreadsOfMessagesAndTasksKeepEachSendersOrder) {
  constexpr int kThreads = 8, kPerThread = 20000;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t)
    senders.emplace_back([t] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::string text = std::to_string(t) + ":" + std::to_string(i);
        if (i % 97 == 0)
          platform::DispatchAsyncMain([text] { delivered.push_back({'t', text, 1}); });
        else
          platform::DispatchAsyncMainMessage(i % 5 == 0 ? &handlerB : &handlerA, text.c_str(), "method", nullptr);
      }
    });
  drainUntil(kThreads * kPerThread);  // the main thread drains while the senders send
  for (auto& s : senders) s.join();
  drainUntil(kThreads * kPerThread);
  expectEachSendersOrder(kThreads, kPerThread);
}

TEST(MainQueueSenders, ASubmissionAfterAnotherThreadsSubmissionRunsAfterIt) {
  // The threads take turns: each submits when the previous one's submission has returned, so
  // the queue must deliver the turns in order although they come from eight threads.
  constexpr int kThreads = 8, kTurns = 4000;
  std::atomic<int> turn{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t)
    senders.emplace_back([t, &turn] {
      for (int mine = t; mine < kTurns; mine += kThreads) {
        while (turn.load(std::memory_order_acquire) != mine) std::this_thread::yield();
        platform::DispatchAsyncMainMessage(&handlerA, std::to_string(mine).c_str(), nullptr, nullptr);
        turn.store(mine + 1, std::memory_order_release);
      }
    });
  drainUntil(kTurns);
  for (auto& s : senders) s.join();
  drainUntil(kTurns);
  ASSERT_EQ(delivered.size(), static_cast<std::size_t>(kTurns));
  for (int i = 0; i < kTurns; ++i) ASSERT_EQ(delivered[i].text, std::to_string(i));
}

TEST(MainQueueSenders, MessagesReachTheirHandlerInRunsThatATaskOrAnotherHandlerEnds) {
  LogCapture log;
  auto post = [](platform::MainQueueMessageHandler h, int n) {
    for (int i = 0; i < n; ++i) platform::DispatchAsyncMainMessage(h, std::to_string(i).c_str(), nullptr, nullptr);
  };
  post(&handlerA, 2);
  platform::DispatchAsyncMain([] { delivered.push_back({'t', "task", 1}); });
  post(&handlerA, 1);
  post(&throwingHandler, 3);
  post(&handlerB, 1);
  post(&handlerA, 300);  // longer than one run
  EXPECT_EQ(platform::RunMainQueue(), 2u + 1 + 1 + 3 + 1 + 300);

  std::vector<std::pair<char, std::size_t>> runs;  // each handler call: whose, how many
  for (std::size_t i = 0; i < delivered.size(); i += delivered[i].run) runs.emplace_back(delivered[i].kind, delivered[i].run);
  EXPECT_EQ(runs, (std::vector<std::pair<char, std::size_t>>{
                      {'a', 2}, {'t', 1}, {'a', 1}, {'b', 1}, {'a', platform::kMainQueueMessageRun}, {'a', 300 - platform::kMainQueueMessageRun}}));
  EXPECT_EQ(delivered.back().text, "299");
  EXPECT_EQ(log.lines(), std::vector<std::string>{"main queue task failed: bad message"});
}

TEST(MainQueueSenders, ATaskThatDrainsRunsWhatWasSubmittedSinceInOrder) {
  // A nested drain takes only what was submitted after the outer one took its tasks.
  platform::DispatchAsyncMainMessage(&handlerA, "outer 1", nullptr, nullptr);
  platform::DispatchAsyncMain([] {
    for (const char* text : {"inner 1", "inner 2"}) platform::DispatchAsyncMainMessage(&handlerB, text, nullptr, nullptr);
    platform::DispatchAsyncMain([] { delivered.push_back({'t', "inner 3", 1}); });
    EXPECT_EQ(platform::RunMainQueue(), 3u);
  });
  platform::DispatchAsyncMainMessage(&handlerA, "outer 2", nullptr, nullptr);
  EXPECT_EQ(platform::RunMainQueue(), 3u);
  std::vector<std::string> texts;
  for (const Delivery& d : delivered) texts.push_back(d.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"outer 1", "inner 1", "inner 2", "inner 3", "outer 2"}));
  EXPECT_EQ(platform::RunMainQueue(), 0u);
}

TEST(MainQueueSenders, TextsAreCopiedWholeAndNullsStayNull) {
  const std::string big(3 << 20, 'x');  // a payload of megabytes
  std::string target = "Spieler \xC3\xBC\xE6\x97\xA5\xE6\x9C\xAC";
  static std::vector<std::vector<std::string>> got;
  std::thread([&] {
    platform::DispatchAsyncMainMessage(
        [](const platform::MainQueueMessage* m, std::size_t n) {
          for (std::size_t i = 0; i < n; ++i) {
            std::vector<std::string> texts;
            for (const char* t : m[i].texts) texts.push_back(t ? t : "(null)");
            got.push_back(texts);
          }
        },
        target.c_str(), nullptr, big.c_str());
    target.assign(target.size(), '?');  // the sender reuses its buffer at once
    platform::DispatchAsyncMainMessage(nullptr, "dropped", "", "");  // no handler: nothing is queued
  }).join();
  EXPECT_EQ(platform::RunMainQueue(), 1u);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0][0], "Spieler \xC3\xBC\xE6\x97\xA5\xE6\x9C\xAC");
  EXPECT_EQ(got[0][1], "(null)");
  EXPECT_EQ(got[0][2], big);
}

TEST(MainQueueWakeUp, SignalledOnceWhenTheQueueFillsAndClearedWhenItDrains) {
  const int fd = platform::MainQueueFileDescriptor();
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(readable(fd));
  std::thread([] {
    for (int i = 0; i < 1000; ++i) platform::DispatchAsyncMainMessage(&handlerA, "m", nullptr, nullptr);
  }).join();
  // One signal for the thousand: the submission that found the queue empty.
  std::uint64_t signals = 0;
  ASSERT_EQ(read(fd, &signals, sizeof signals), static_cast<ssize_t>(sizeof signals));
  EXPECT_EQ(signals, 1u);
  EXPECT_EQ(platform::RunMainQueue(), 1000u);
  EXPECT_FALSE(readable(fd));

  // A message submitted by a delivery waits for the next drain, and the descriptor says so.
  platform::DispatchAsyncMainMessage(
      [](const platform::MainQueueMessage*, std::size_t) {
        delivered.push_back({'t', "first", 1});
        platform::DispatchAsyncMainMessage(&handlerA, "from a delivery", nullptr, nullptr);
      },
      "x", nullptr, nullptr);
  delivered.clear();
  EXPECT_EQ(platform::RunMainQueue(), 1u);
  EXPECT_TRUE(readable(fd));
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(platform::RunMainQueue(), 1u);
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_EQ(delivered[1].text, "from a delivery");
  EXPECT_FALSE(readable(fd));
  EXPECT_EQ(platform::RunMainQueue(), 0u);
}

TEST(MainQueueWakeUp, AHostWaitingOnTheDescriptorIsWokenForEveryBurst) {
  // Bursts from other threads while the main thread sleeps in poll between drains: each burst
  // must wake it, however the submissions and drains interleave.
  constexpr int kBursts = 300, kPerBurst = 20;
  const int fd = platform::MainQueueFileDescriptor();
  std::atomic<int> drained{0};
  std::thread sender([&] {
    for (int b = 0; b < kBursts; ++b) {
      for (int i = 0; i < kPerBurst; ++i) platform::DispatchAsyncMainMessage(&handlerA, "m", nullptr, nullptr);
      if (b % 3 == 0)
        while (drained.load() < (b + 1) * kPerBurst) std::this_thread::yield();
    }
  });
  while (delivered.size() < static_cast<std::size_t>(kBursts * kPerBurst)) {
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1) << "not woken with " << delivered.size() << " delivered";
    platform::RunMainQueue();
    drained.store(static_cast<int>(delivered.size()));
  }
  sender.join();
  EXPECT_EQ(platform::RunMainQueue(), 0u);
  EXPECT_FALSE(readable(fd));
}

// Destroyed when its thread ends: the thread's last submission comes from its exit path.
struct PostsWhenTheThreadEnds {
  int sender = -1;
  ~PostsWhenTheThreadEnds() {
    if (sender >= 0) platform::DispatchAsyncMainMessage(&handlerA, (std::to_string(sender) + ":10").c_str(), nullptr, nullptr);
  }
};
thread_local PostsWhenTheThreadEnds postsAtThreadEnd;

TEST(MainQueueSenders, ThreadsThatEndRightAfterSendingLoseNothing) {
  constexpr int kThreads = 64, kPerThread = 10;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([t] {
      for (int i = 0; i < kPerThread; ++i)
        platform::DispatchAsyncMainMessage(&handlerA, (std::to_string(t) + ":" + std::to_string(i)).c_str(), nullptr, nullptr);
      postsAtThreadEnd.sender = t;
    });
    if (t % 8 == 7) platform::RunMainQueue();  // some drains while threads are ending
  }
  for (auto& s : senders) s.join();
  drainUntil(kThreads * (kPerThread + 1));
  expectEachSendersOrder(kThreads, kPerThread + 1);
}

TEST(MainQueueFork, AChildStartsWithAnEmptyQueueAndADescriptorOfItsOwn) {
  const int fd = platform::MainQueueFileDescriptor();
  platform::DispatchAsyncMainMessage(&handlerA, "parent's", nullptr, nullptr);
  ASSERT_TRUE(readable(fd));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Exit codes name the first check that failed.
    if (platform::MainQueueFileDescriptor() != fd) _exit(2);
    if (readable(fd)) _exit(3);
    if (platform::RunMainQueue() != 0 || !delivered.empty()) _exit(4);
    platform::DispatchAsyncMainMessage(&handlerA, "child's", nullptr, nullptr);
    if (!readable(fd)) _exit(5);
    if (platform::RunMainQueue() != 1 || delivered.size() != 1 || delivered[0].text != "child's") _exit(6);
    if (readable(fd)) _exit(7);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The child's drains did not clear the parent's descriptor or take its message.
  EXPECT_TRUE(readable(fd));
  EXPECT_EQ(platform::RunMainQueue(), 1u);
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].text, "parent's");
}

}  // namespace
