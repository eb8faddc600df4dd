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
// task to run and takes no lock: tasks run in the order their submissions took effect, so each
// thread's own tasks run in the order it submitted them, and a task submitted after another
// thread's submission has returned runs after that one. Tasks that a task submits run on the
// next drain, not the current one. Once the process has begun its exit steps, nothing more runs:
// what the host would deliver to may already be destroyed.
using Task = std::function<void()>;

// Submits a task to the main queue (dispatch_async on the main queue). Thread-safe.
PLATFORM_EXPORT void DispatchAsyncMain(Task task);

// A message on the main queue: three texts copied when it was submitted (a null text stays null),
// valid for the duration of the handler's call.
struct MainQueueMessage {
  const char* texts[3];
};

// Receives messages on the main thread. Messages that were submitted one right after another
// with the same handler, with no other task between them, reach it together, in submission
// order, at most kMainQueueMessageRun at a time; so a handler can do once per run what it would
// otherwise do once per message. A handler that throws is logged; its run counts as run.
using MainQueueMessageHandler = void (*)(const MainQueueMessage* messages, std::size_t count);
inline constexpr std::size_t kMainQueueMessageRun = 256;

// Submits a message for the handler: the texts are copied into the queue's own storage (one
// allocation per message), so the caller's buffers may change as soon as this returns.
// Thread-safe; throws std::bad_alloc when the copy cannot be made.
PLATFORM_EXPORT void DispatchAsyncMainMessage(MainQueueMessageHandler handler, const char* first, const char* second,
                                              const char* third);

// Runs every task waiting now, on the calling thread, which must be the main thread; returns how
// many ran (0 when called off the main thread), a message counting as one. A task that throws is
// logged and skipped.
PLATFORM_EXPORT std::size_t RunMainQueue();

// Runs tasks as they arrive until the queue has stayed empty for the whole timeout or until
// `done` returns true; returns how many ran. Main thread only.
PLATFORM_EXPORT std::size_t RunMainQueueUntil(const std::function<bool()>& done, int timeoutMilliseconds);

// An event file descriptor that polls readable while tasks wait on the main queue. It becomes
// readable when a submission finds the queue empty (not once per task) and is cleared by a drain;
// a submission that races a drain may leave it readable with nothing left to run, so a host that
// finds nothing just polls again. A forked child gets a descriptor of its own under the same
// number, and starts with an empty queue: its parent's tasks are the parent's to run.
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
