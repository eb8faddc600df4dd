#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "platform/Export.h"

namespace platform {

// Whether the calling thread is the main thread: the process's initial thread. Costs no system
// call after a thread's first question.
PLATFORM_EXPORT bool IsMainThread() noexcept;

// The process's id and the calling thread's id, kept after the first call (and looked up afresh
// in a forked child).
PLATFORM_EXPORT int CurrentProcessId() noexcept;
PLATFORM_EXPORT int CurrentThreadId() noexcept;

// Ends the process for a call to a main-thread-only function on another thread: writes one line
// naming the function and the calling thread to standard error, then aborts. Reached only
// through PLATFORM_DCHECK_MAIN_THREAD().
[[noreturn]] inline void MainThreadCheckFailed(const char* function) noexcept {
  std::fprintf(stderr, "main thread check failed: %s called on thread %d, not on the main thread %d\n", function,
               CurrentThreadId(), CurrentProcessId());
  std::abort();
}

// The main queue: first in, first out, drained on the main thread by the host's run loop
// (PlatformRunMainQueue in the C API). Any thread may submit; submission never waits for the
// task to run. Tasks that a task submits run on the next drain, not the current one.
using Task = std::function<void()>;

// Submits a task to the main queue (dispatch_async on the main queue). Thread-safe.
PLATFORM_EXPORT void DispatchAsyncMain(Task task);

// Runs every task waiting now, on the calling thread, which must be the main thread; returns how
// many ran (0 when called off the main thread). A task that throws is logged and skipped.
PLATFORM_EXPORT std::size_t RunMainQueue();

// Runs tasks as they arrive until the queue has stayed empty for the whole timeout or until
// `done` returns true; returns how many ran. Main thread only.
PLATFORM_EXPORT std::size_t RunMainQueueUntil(const std::function<bool()>& done, int timeoutMilliseconds);

// An event file descriptor that polls readable while tasks wait on the main queue.
PLATFORM_EXPORT int MainQueueFileDescriptor() noexcept;

}  // namespace platform

// Checks, at the top of a function that must run on the main thread, that it does: in a build
// without NDEBUG a call on any other thread ends the process (MainThreadCheckFailed); in a release
// build the check is compiled to nothing. A function whose contract is to refuse off the main
// thread tests IsMainThread() itself instead.
#ifndef NDEBUG
#define PLATFORM_DCHECK_MAIN_THREAD() \
  (::platform::IsMainThread() ? static_cast<void>(0) : ::platform::MainThreadCheckFailed(__PRETTY_FUNCTION__))
#else
#define PLATFORM_DCHECK_MAIN_THREAD() static_cast<void>(0)
#endif
