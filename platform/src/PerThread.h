#pragma once

#include <new>

#include "Process.h"

namespace platform {

// One T per thread, made on the thread's first use and destroyed when the thread ends, but never
// when the process exits.
//
// A C++ thread_local object with a destructor is destroyed by exit() (and by a return from
// main) on the exiting thread before any atexit handler runs, so work done at exit would find
// it already destroyed. This cache keeps a plain pointer per thread and frees the object through
// the system's per-thread key (os::NewThreadExitKey), whose release runs only when a thread
// itself ends: at process exit the object stays alive for the exit handlers, and the system
// reclaims it with the rest. Only a thread's first use leaves the inline fast path.
// Tag tells apart caches of one type that must stay separate.
template <class T, class Tag = T>
class PerThread {
 public:
  // This thread's object; T's constructor may throw (std::bad_alloc) and then nothing is kept.
  static T& get() {
    if (current_) return *current_;
    T* made = new T();
    if (!os::SetThreadExitValue(key(), made)) {
      delete made;
      throw std::bad_alloc();
    }
    current_ = made;
    return *made;
  }
  // This thread's object if it has one already; never makes it.
  static T* find() noexcept { return current_; }

 private:
  static os::ThreadExitKey key() {
    // Made once and never deleted: the key outlives every thread that uses it.
    static const os::ThreadExitKey made = os::NewThreadExitKey(&release);
    return made;
  }
  // Runs on the ending thread, after its thread_local objects are gone.
  static void release(void* object) noexcept {
    current_ = nullptr;
    delete static_cast<T*>(object);
  }

  static inline thread_local T* current_ = nullptr;
};

}  // namespace platform
