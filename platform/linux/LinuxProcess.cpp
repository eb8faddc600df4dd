/*
 * Asks the kernel and the C library about the current process, and wraps fork handlers and
 * thread-specific keys; the two name lookups fall back to fixed text on failure.
 */
#include "../src/Process.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <type_traits>

namespace platform::os {

int ProcessId() noexcept { return static_cast<int>(::getpid()); }

int ThreadId() noexcept { return static_cast<int>(::syscall(SYS_gettid)); }

bool AtFork(void (*prepare)(), void (*parent)(), void (*child)()) noexcept {
  return ::pthread_atfork(prepare, parent, child) == 0;
}

std::string ExecutableName() {
  char buf[256];
  // readlink adds no terminator, so the string is built from the count n; /usr/bin/tool then gives
  // "tool".
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "process";
  std::string path(buf, static_cast<std::size_t>(n));
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string HostName() {
  char buf[256] = {};
  // The last byte stays zero and out of the call's reach, so a name that fills the buffer still
  // ends.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "localhost";
  return buf;
}

// A POSIX thread-specific key: its destructor runs on a thread that ends, never at exit().
static_assert(std::is_integral_v<pthread_key_t> && sizeof(pthread_key_t) <= sizeof(ThreadExitKey));

ThreadExitKey NewThreadExitKey(void (*release)(void*)) noexcept {
  pthread_key_t key;
  // The return type has no value for failure, so running out of keys ends the process.
  if (::pthread_key_create(&key, release) != 0) std::abort();
  return static_cast<ThreadExitKey>(key);
}

bool SetThreadExitValue(ThreadExitKey key, void* value) noexcept {
  return ::pthread_setspecific(static_cast<pthread_key_t>(key), value) == 0;
}

}  // namespace platform::os
