#include "platform/MainQueue.h"

#include <atomic>
#include <cstring>
#include <exception>
#include <new>
#include <vector>

#include "AtExit.h"
#include "Process.h"
#include "WakeUp.h"
#include "platform/CloudPlatform.h"
#include "platform/NSLog.h"
#include "platform/NSNotificationCenter.h"

namespace platform {

namespace {

// The queue is a lock-free stack of nodes: a submission links its node in front of the top with
// one compare-and-swap, so senders never wait for each other or for the main thread, and a drain
// takes the whole stack with one exchange and runs it oldest first, which is submission order.
// The submission that finds the stack empty signals the descriptor; the others find it
// signalled already.
struct Node {
  Node* next = nullptr;
  // Null for a task; the handler of a message otherwise.
  MainQueueMessageHandler handler = nullptr;
};

struct TaskNode : Node {
  explicit TaskNode(Task t) : task(std::move(t)) {}
  Task task;
};

// A message and its texts, in one allocation: the node, then the texts one after another, each
// with its terminating NUL.
struct MessageNode : Node {
  MainQueueMessage message{};

  static MessageNode* make(MainQueueMessageHandler handler, const char* const texts[3]) {
    std::size_t lengths[3] = {};
    std::size_t bytes = 0;
    for (int i = 0; i < 3; ++i)
      if (texts[i]) bytes += (lengths[i] = std::strlen(texts[i])) + 1;
    void* memory = ::operator new(sizeof(MessageNode) + bytes);
    auto* node = new (memory) MessageNode();
    node->handler = handler;
    char* at = reinterpret_cast<char*>(node + 1);
    for (int i = 0; i < 3; ++i) {
      if (!texts[i]) continue;
      std::memcpy(at, texts[i], lengths[i] + 1);
      node->message.texts[i] = at;
      at += lengths[i] + 1;
    }
    return node;
  }
};

void destroy(Node* node) noexcept {
  if (node->handler) {
    static_cast<MessageNode*>(node)->~MessageNode();
    ::operator delete(node);
  } else {
    delete static_cast<TaskNode*>(node);
  }
}

class MainQueue {
 public:
  MainQueue() : fd_(os::NewWakeUpDescriptor()) {}

  void push(Node* node) noexcept {
    Node* top = top_.load(std::memory_order_relaxed);
    do {
      node->next = top;
    } while (!top_.compare_exchange_weak(top, node, std::memory_order_release, std::memory_order_relaxed));
    if (!top) os::SignalWakeUp(fd_);
  }

  std::size_t runPending() {
    if (ProcessIsExiting()) {
      // Left queued for good; cleared so that a host polling the descriptor is not woken again.
      os::ClearWakeUp(fd_);
      return 0;
    }
    // Cleared before the take: a submission that finds the stack empty after the take signals
    // again, so a task is never left waiting unsignalled.
    os::ClearWakeUp(fd_);
    Node* taken = top_.exchange(nullptr, std::memory_order_acquire);
    if (!taken) return 0;
    // The stack is newest first. Its nodes were written by other cores, so each is a cache miss:
    // list them once, then run them oldest first from the list, fetching a few nodes ahead, so
    // that the misses overlap instead of coming one after another. A nested drain (a task that
    // drains) or a list that cannot grow turns the stack around in place instead.
    std::size_t ran = 0;
    if (!listing_) {
      listing_ = true;
      bool listed = true;
      try {
        order_.clear();
        for (Node* n = taken; n; n = n->next) order_.push_back(n);
      } catch (...) {
        listed = false;
      }
      if (listed) {
        ran = runListed();
        if (order_.capacity() > kKeptListEntries) std::vector<Node*>().swap(order_);
        listing_ = false;
        return ran;
      }
      listing_ = false;
    }
    Node* first = nullptr;
    while (taken) {
      Node* next = taken->next;
      taken->next = first;
      first = taken;
      taken = next;
    }
    while (first) {
      if (!first->handler) {
        Node* node = first;
        first = node->next;
        runTask(static_cast<TaskNode*>(node)->task);
        destroy(node);
        ++ran;
        continue;
      }
      // A run of messages for one handler, in order.
      const MainQueueMessageHandler handler = first->handler;
      MainQueueMessage run[kMainQueueMessageRun];
      Node* nodes[kMainQueueMessageRun];
      std::size_t count = 0;
      while (first && first->handler == handler && count < kMainQueueMessageRun) {
        nodes[count] = first;
        run[count++] = static_cast<MessageNode*>(first)->message;
        first = first->next;
      }
      runTask([&] { handler(run, count); });
      for (std::size_t i = 0; i < count; ++i) destroy(nodes[i]);
      ran += count;
    }
    return ran;
  }

  // In a forked child: the parent's tasks are the parent's, and the descriptor, shared with the
  // parent until now, is replaced under the same number so that neither clears the other's.
  void resetInChild() noexcept {
    // The parent's nodes are neither run nor freed (their tasks' captures are the parent's),
    // only kept reachable, so that a leak check in the child does not report them.
    inherited_ = top_.exchange(nullptr, std::memory_order_relaxed);
    os::RenewWakeUpDescriptor(fd_);
  }

  int fd() const noexcept { return fd_; }

 private:
  // Runs the nodes of order_, which lists them newest first.
  std::size_t runListed() {
    constexpr std::size_t kAhead = 8;
    std::size_t ran = 0;
    std::size_t left = order_.size();
    while (left > 0) {
      Node* const head = order_[left - 1];
      if (!head->handler) {
        --left;
        runTask(static_cast<TaskNode*>(head)->task);
        destroy(head);
        ++ran;
        continue;
      }
      const MainQueueMessageHandler handler = head->handler;
      MainQueueMessage run[kMainQueueMessageRun];
      std::size_t count = 0;
      const std::size_t end = left;
      while (left > 0 && count < kMainQueueMessageRun) {
        if (left > kAhead) __builtin_prefetch(order_[left - 1 - kAhead]);
        Node* const node = order_[left - 1];
        if (node->handler != handler) break;
        run[count++] = static_cast<MessageNode*>(node)->message;
        --left;
      }
      runTask([&] { handler(run, count); });
      for (std::size_t i = end; i > left; --i) destroy(order_[i - 1]);
      ran += count;
    }
    return ran;
  }

  template <class F>
  static void runTask(F&& task) noexcept {
    try {
      task();
    } catch (const std::exception& e) {
      NSLog("main queue task failed: %@", e.what());
    } catch (...) {
      NSLog("main queue task failed");
    }
  }

  const int fd_;
  std::atomic<Node*> top_{nullptr};
  Node* inherited_ = nullptr;
  // The drain's list of taken nodes (main thread only), and whether a drain is using it.
  static constexpr std::size_t kKeptListEntries = 1u << 16;
  std::vector<Node*> order_;
  bool listing_ = false;
};

MainQueue& queue() {
  static MainQueue* const q = [] {
    auto* made = new MainQueue();  // never destroyed: tasks may be posted during exit
    os::AtFork(nullptr, nullptr, [] { queue().resetInChild(); });
    return made;
  }();
  return *q;
}

}  // namespace

namespace {

// Ids change only across fork(); the child handler makes every thread look them up again.
std::atomic<unsigned> forkGeneration{0};
std::atomic<int> cachedProcessId{0};
[[maybe_unused]] const bool forkWatch = os::AtFork(nullptr, nullptr, [] {
  cachedProcessId.store(0, std::memory_order_relaxed);
  forkGeneration.fetch_add(1, std::memory_order_relaxed);
});

}  // namespace

int CurrentProcessId() noexcept {
  int pid = cachedProcessId.load(std::memory_order_relaxed);
  if (pid == 0) {
    pid = os::ProcessId();
    cachedProcessId.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

int CurrentThreadId() noexcept {
  thread_local int tid = 0;
  thread_local unsigned generation = 0;
  const unsigned now = forkGeneration.load(std::memory_order_relaxed);
  if (tid == 0 || generation != now) {
    tid = os::ThreadId();
    generation = now;
  }
  return tid;
}

bool IsMainThread() noexcept { return CurrentThreadId() == CurrentProcessId(); }

void DispatchAsyncMain(Task task) { queue().push(new TaskNode(std::move(task))); }

void DispatchAsyncMainMessage(MainQueueMessageHandler handler, const char* first, const char* second,
                              const char* third) {
  if (!handler) return;
  const char* const texts[3] = {first, second, third};
  queue().push(MessageNode::make(handler, texts));
}

std::size_t RunMainQueue() { return IsMainThread() ? queue().runPending() : 0; }

std::size_t RunMainQueueUntil(const std::function<bool()>& done, int timeoutMilliseconds) {
  if (!IsMainThread()) return 0;
  std::size_t ran = queue().runPending();
  while (!(done && done())) {
    if (!os::WaitForWakeUp(queue().fd(), timeoutMilliseconds)) break;
    ran += queue().runPending();
  }
  return ran;
}

int MainQueueFileDescriptor() noexcept { return queue().fd(); }

}  // namespace platform

extern "C" {

int PlatformRunMainQueue(void) {
  try {
    return static_cast<int>(platform::RunMainQueue());
  } catch (...) {
    return 0;
  }
}

int PlatformMainQueueFileDescriptor(void) { return platform::MainQueueFileDescriptor(); }

void PlatformPostApplicationDidFinishLaunching(void) {
  try {
    platform::NSNotificationCenter::defaultCenter().postNotificationName(
        platform::NSApplicationDidFinishLaunchingNotification, nullptr);
  } catch (...) {
  }
}

}  // extern "C"
