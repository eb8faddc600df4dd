// The processes kv_startup_bench measures. Linked with neither the plug-in nor the platform
// library, so that loading the plug-in is part of what is timed.
//
//   kv_startup_child plugin <plug-in> <key> [absent]
//                                             dlopen the plug-in, ask one key: prints the time
//                                             from before dlopen to the answer, in ns, and the
//                                             process's peak resident memory, in KiB; the key
//                                             must have a value, or with "absent" must have none
//                                             (an empty store: what loading costs without keys)
//   kv_startup_child parse <folder> [empty]   read every file of the folder and parse it with
//                                             simdjson's DOM (one parser): the same two figures;
//                                             "empty" when the folder is expected to hold none
//   kv_startup_child idle                     the peak memory of a process that does nothing
//
// The peak is VmHWM of /proc/self/status, which starts again at exec (getrusage's maxrss keeps
// what the process held before it).

#include <dlfcn.h>
#include <time.h>

#include <simdjson.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "binding/iCloudBinding.h"

namespace {

namespace fs = std::filesystem;

std::int64_t monotonicNanoseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

long peakKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

int pluginChild(const char* path, const char* key, bool absent) {
  const std::int64_t start = monotonicNanoseconds();
  void* plugin = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!plugin) {
    std::fprintf(stderr, "%s\n", ::dlerror());
    return 2;
  }
  auto stringForKey = reinterpret_cast<decltype(&_iCloudStringForKey)>(::dlsym(plugin, "_iCloudStringForKey"));
  if (!stringForKey) return 2;
  char* value = stringForKey(key);
  const std::int64_t answered = monotonicNanoseconds();
  if (!value != absent) {
    std::fprintf(stderr, absent ? "a value for %s in an empty store\n" : "no value for %s\n", key);
    return 3;
  }
  std::free(value);
  std::printf("%lld %ld\n", static_cast<long long>(answered - start), peakKiB());
  std::fflush(stdout);
  std::_Exit(0);  // the figures are out; how the plug-in ends is measured elsewhere
}

int parseChild(const char* folder, bool empty) {
  const std::int64_t start = monotonicNanoseconds();
  simdjson::dom::parser parser;
  std::size_t parsed = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    simdjson::padded_string text;
    if (simdjson::padded_string::load(entry.path().string()).get(text)) return 2;
    simdjson::dom::element root;
    if (parser.parse(text).get(root)) return 3;
    ++parsed;
  }
  const std::int64_t done = monotonicNanoseconds();
  if ((parsed == 0) != empty) return 4;
  std::printf("%lld %ld\n", static_cast<long long>(done - start), peakKiB());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if ((argc == 4 || (argc == 5 && std::strcmp(argv[4], "absent") == 0)) && std::strcmp(argv[1], "plugin") == 0)
    return pluginChild(argv[2], argv[3], argc == 5);
  if ((argc == 3 || (argc == 4 && std::strcmp(argv[3], "empty") == 0)) && std::strcmp(argv[1], "parse") == 0)
    return parseChild(argv[2], argc == 4);
  if (argc == 2 && std::strcmp(argv[1], "idle") == 0) {
    std::printf("0 %ld\n", peakKiB());
    return 0;
  }
  return 2;
}
