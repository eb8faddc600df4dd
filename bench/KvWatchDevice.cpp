// Device B of kv_watch_bench's change latency: a host process that loads the plug-in by path as a
// script engine does, registers a receiver with the bridge in the application's PlugIns folder,
// and runs the main queue as a game loop does.
//
//   kv_watch_device <plug-in> wake <key>    waits in poll() on PlatformMainQueueFileDescriptor()
//                                           and runs the queue as soon as it is readable
//   kv_watch_device <plug-in> frame <key>   runs the queue once per 16 ms frame (absolute
//                                           deadlines, as a game at 60 frames a second does)
//
// It writes "ready\n" to standard output once the manager is subscribed to the store's changes,
// then, for each "keyValueStoreDidChange" its receiver gets, one line
// "<CLOCK_MONOTONIC nanoseconds at the receiver's entry> <string for key>\n". It ends when its
// standard input ends (the benchmark closed it). The settings (HOME, XDG_*, ICLOUD_*) come from
// the environment.

#include <dlfcn.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "binding/iCloudBinding.h"

namespace {

void* plugin = nullptr;
const char* watchedKey = "";

template <class F>
F fn(void* library, const char* name) {
  void* symbol = dlsym(library, name);
  if (!symbol) {
    std::fprintf(stderr, "kv_watch_device: no function %s\n", name);
    std::_Exit(3);
  }
  return reinterpret_cast<F>(symbol);
}

#define EXPORTED(function) fn<decltype(&function)>(plugin, #function)

std::int64_t monotonicNanoseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

void say(const std::string& line) {
  for (std::size_t at = 0; at < line.size();) {
    const ssize_t n = ::write(1, line.data() + at, line.size() - at);
    if (n <= 0) std::_Exit(4);  // the benchmark went away
    at += static_cast<std::size_t>(n);
  }
}

void receive(const char*, const char* method, const char*) {
  const std::int64_t arrived = monotonicNanoseconds();
  if (!method || std::strcmp(method, "keyValueStoreDidChange") != 0) return;
  char* value = EXPORTED(_iCloudStringForKey)(watchedKey);
  say(std::to_string(arrived) + " " + (value ? value : "(null)") + "\n");
  std::free(value);
}

// True once standard input has ended; waits at most `milliseconds` (-1: for ever) for that or
// for the main queue.
bool stopped(int queue, int milliseconds) {
  pollfd fds[2] = {{0, POLLIN, 0}, {queue, POLLIN, 0}};
  const int ready = ::poll(fds, queue >= 0 ? 2 : 1, milliseconds);
  if (ready <= 0 || !(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) return false;
  char byte;
  return ::read(0, &byte, 1) <= 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  const std::string mode = argv[2];
  if (mode != "wake" && mode != "frame") return 2;
  watchedKey = argv[3];
  plugin = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  const char* app = std::getenv("ICLOUD_APP_BUNDLE");
  if (!plugin || !app) {
    std::fprintf(stderr, "kv_watch_device: %s\n", plugin ? "ICLOUD_APP_BUNDLE is not set" : dlerror());
    return 2;
  }
  const std::string bundle = std::string(app) + "/Contents/PlugIns/KavoMonoBridgeMac.bundle";
  void* bridge = dlopen(bundle.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!bridge) {
    std::fprintf(stderr, "kv_watch_device: %s\n", dlerror());
    return 2;
  }
  fn<void (*)(void (*)(const char*, const char*, const char*))>(bridge, "KavoMonoBridgeSetReceiver")(&receive);
  fn<void (*)()>(plugin, "PlatformPostApplicationDidFinishLaunching")();
  (void)EXPORTED(_iCloudHasKey)(watchedKey);  // the manager, subscribed to the store's changes
  auto runQueue = fn<int (*)()>(plugin, "PlatformRunMainQueue");
  const int queue = fn<int (*)()>(plugin, "PlatformMainQueueFileDescriptor")();
  runQueue();
  say("ready\n");

  if (mode == "wake") {
    while (!stopped(queue, -1)) runQueue();
    return 0;
  }
  // A frame: run the queue, then sleep to the next 16 ms deadline.
  constexpr long kFrameNanoseconds = 16'000'000;
  timespec next{};
  ::clock_gettime(CLOCK_MONOTONIC, &next);
  while (!stopped(-1, 0)) {
    runQueue();
    next.tv_nsec += kFrameNanoseconds;
    if (next.tv_nsec >= 1'000'000'000) {
      next.tv_nsec -= 1'000'000'000;
      ++next.tv_sec;
    }
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) != 0) {
    }
  }
  return 0;
}
