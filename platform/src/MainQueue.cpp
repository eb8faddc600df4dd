#include "platform/MainQueue.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <mutex>

#include "Process.h"
#include "WakeUp.h"
#include "platform/CloudPlatform.h"
#include "platform/NSLog.h"
#include "platform/NSNotificationCenter.h"

namespace platform {

namespace {

class MainQueue {
 public:
  MainQueue() : fd_(os::NewWakeUpDescriptor()) {}

  void push(Task task) {
    bool wasEmpty;
    {
      std::lock_guard lock(mutex_);
      wasEmpty = tasks_.empty();
      tasks_.push_back(std::move(task));
    }
    if (wasEmpty) os::SignalWakeUp(fd_);
  }

  std::size_t runPending() {
    std::deque<Task> batch;
    {
      std::lock_guard lock(mutex_);
      batch.swap(tasks_);
      // Clear readability while we hold the lock: a push after this point writes again.
      os::ClearWakeUp(fd_);
    }
    std::size_t ran = 0;
    for (auto& task : batch) {
      try {
        task();
      } catch (const std::exception& e) {
        NSLog("main queue task failed: %@", e.what());
      } catch (...) {
        NSLog("main queue task failed");
      }
      ++ran;
    }
    return ran;
  }

  int fd() const noexcept { return fd_; }

 private:
  int fd_;
  std::mutex mutex_;
  std::deque<Task> tasks_;
};

MainQueue& queue() {
  static MainQueue* q = new MainQueue();  // never destroyed: tasks may be posted during exit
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

void DispatchAsyncMain(Task task) { queue().push(std::move(task)); }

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
