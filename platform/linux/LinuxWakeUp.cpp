#include "../src/WakeUp.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace platform::os {

int NewWakeUpDescriptor() noexcept { return ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }

void SignalWakeUp(int descriptor) noexcept {
  if (descriptor < 0) return;
  std::uint64_t one = 1;
  ssize_t ignored = ::write(descriptor, &one, sizeof one);
  (void)ignored;
}

void ClearWakeUp(int descriptor) noexcept {
  if (descriptor < 0) return;
  std::uint64_t count;
  ssize_t ignored = ::read(descriptor, &count, sizeof count);
  (void)ignored;
}

void RenewWakeUpDescriptor(int descriptor) noexcept {
  if (descriptor < 0) return;
  const int fresh = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fresh < 0) return;
  // dup3 swaps the number over to the new eventfd atomically; the parent's stays as it was.
  if (fresh != descriptor) {
    (void)::dup3(fresh, descriptor, O_CLOEXEC);
    ::close(fresh);
  }
}

bool WaitForWakeUp(int descriptor, int timeoutMilliseconds) noexcept {
  // poll ignores a negative descriptor and then only waits.
  pollfd p{descriptor, POLLIN, 0};
  return ::poll(&p, 1, timeoutMilliseconds) > 0;
}

}  // namespace platform::os
