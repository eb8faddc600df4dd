#include "platform/MainQueue.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <mutex>

#include "platform/CloudPlatform.h"
#include "platform/NSLog.h"
#include "platform/NSNotificationCenter.h"

namespace platform {

namespace {

class MainQueue {
 public:
  MainQueue() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

  void push(Task task) {
    bool wasEmpty;
    {
      std::lock_guard lock(mutex_);
      wasEmpty = tasks_.empty();
      tasks_.push_back(std::move(task));
    }
    if (wasEmpty && fd_ >= 0) {
      std::uint64_t one = 1;
      ssize_t ignored = write(fd_, &one, sizeof one);
      (void)ignored;
    }
  }

  std::size_t runPending() {
    std::deque<Task> batch;
    {
      std::lock_guard lock(mutex_);
      batch.swap(tasks_);
      // Clear readability while we hold the lock: a push after this point writes again.
      std::uint64_t count;
      if (fd_ >= 0) {
        ssize_t ignored = read(fd_, &count, sizeof count);
        (void)ignored;
      }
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
const int forkWatch = pthread_atfork(nullptr, nullptr, [] {
  cachedProcessId.store(0, std::memory_order_relaxed);
  forkGeneration.fetch_add(1, std::memory_order_relaxed);
});

}  // namespace

int CurrentProcessId() noexcept {
  int pid = cachedProcessId.load(std::memory_order_relaxed);
  if (pid == 0) {
    pid = static_cast<int>(getpid());
    cachedProcessId.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

int CurrentThreadId() noexcept {
  thread_local int tid = 0;
  thread_local unsigned generation = 0;
  const unsigned now = forkGeneration.load(std::memory_order_relaxed);
  if (tid == 0 || generation != now) {
    tid = static_cast<int>(syscall(SYS_gettid));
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
    pollfd p{queue().fd(), POLLIN, 0};
    if (poll(&p, 1, timeoutMilliseconds) <= 0) break;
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
