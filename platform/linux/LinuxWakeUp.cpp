#include "../src/WakeUp.h"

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

bool WaitForWakeUp(int descriptor, int timeoutMilliseconds) noexcept {
  // poll ignores a negative descriptor and then only waits.
  pollfd p{descriptor, POLLIN, 0};
  return ::poll(&p, 1, timeoutMilliseconds) > 0;
}

}  // namespace platform::os
