// How fast another device's change reaches this one, and the bare inotify latency it is measured
// against.
//
//   Inotify/renameToEvent  a thread blocked in read() on an inotify descriptor that watches one
//                          folder for IN_MOVED_TO; each iteration renames a fresh file onto one
//                          name in that folder and times from just before rename() to the
//                          thread's read() returning that event (manual time). 200 renames per
//                          run; counters p50_us and p99_us are the median and the 99th percentile
//                          of those 200 latencies, in microseconds.
//
// The folder is a throw-away one under the temporary folder ($TMPDIR, else the system's); the run's
// context line "scratch_fs" names its file system.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "DiskCounters.h"
#include "ThrowAwayHome.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kChanges = 200;

ThrowAwayHome* scratch = nullptr;

// ---------------------------------------------------------------------------------------------
// PLACEHOLDER, not written yet: the change latency between two devices.
//
// Store A and store B of one account (two LinuxKeyValueStore objects, two device ids, one store
// folder), B's receiver subscribed to the external-change notification. Over 200 changes: A sets
// a key and calls synchronize(); time from synchronize() returning to the moment B's message
// naming that key reaches its receiver. Median and 99th percentile, beside renameToEvent below
// (the bare inotify latency of a rename in the same folder, which is what the watcher is built
// on). It needs the store's watcher and live merge, which are not on this branch yet; write it
// through the public interfaces (setObject, synchronize, the notification center) once they land.
// ---------------------------------------------------------------------------------------------

// Waits for IN_MOVED_TO of `target` in a folder and publishes when each arrived.
class RenameWatcher {
 public:
  RenameWatcher(const fs::path& folder, std::string target) : target_(std::move(target)) {
    fd_ = ::inotify_init1(IN_CLOEXEC);
    if (fd_ >= 0 && ::inotify_add_watch(fd_, folder.c_str(), IN_MOVED_TO) < 0) {
      ::close(fd_);
      fd_ = -1;
    }
    if (fd_ >= 0) thread_ = std::thread([this] { run(); });
  }
  ~RenameWatcher() {
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

  // The number of events seen so far.
  std::uint64_t seen() const { return seen_.load(std::memory_order_acquire); }
  // Blocks until more than `count` events were seen; the time the last one arrived.
  Clock::time_point waitPast(std::uint64_t count) const {
    for (std::uint64_t now = seen(); now <= count; now = seen()) seen_.wait(now, std::memory_order_acquire);
    return Clock::time_point(Clock::duration(arrived_.load(std::memory_order_relaxed)));
  }

 private:
  void run() {
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      const Clock::time_point now = Clock::now();
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        return;
      }
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        const std::string name = event->len ? event->name : "";
        if (name == kStop) return;
        if (name != target_) continue;
        arrived_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
        seen_.fetch_add(1, std::memory_order_release);
        seen_.notify_one();
      }
    }
  }

 public:
  static constexpr const char* kStop = "stop";

 private:
  std::string target_;
  int fd_ = -1;
  std::atomic<Clock::rep> arrived_{0};
  mutable std::atomic<std::uint64_t> seen_{0};
  std::thread thread_;
};

bool writeFile(const fs::path& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool whole = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return ::close(fd) == 0 && whole;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size())));
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

void BM_RenameToEvent(benchmark::State& state) {
  const fs::path folder = scratch->path() / "watched";
  fs::remove_all(folder);
  fs::create_directories(folder);
  const fs::path temporary = folder / ".device.json.tmp";
  const fs::path target = folder / "device.json";
  std::vector<double> latencies;
  latencies.reserve(kChanges);
  {
    RenameWatcher watcher(folder, target.filename().string());
    if (!watcher.ok()) {
      state.SkipWithError("could not watch the folder with inotify");
      return;
    }
    std::uint64_t n = 0;
    for (auto _ : state) {
      if (!writeFile(temporary, "{\"change\":" + std::to_string(n) + "}")) {
        state.SkipWithError("could not write the file to rename");
        break;
      }
      const std::uint64_t before = watcher.seen();
      const Clock::time_point start = Clock::now();
      if (::rename(temporary.c_str(), target.c_str()) != 0) {
        state.SkipWithError("rename failed");
        break;
      }
      const Clock::time_point arrived = watcher.waitPast(before);
      const double seconds = std::chrono::duration<double>(arrived - start).count();
      state.SetIterationTime(seconds);
      latencies.push_back(seconds * 1e6);
      ++n;
    }
    // Ends the watcher's thread.
    writeFile(folder / ".stop.tmp", "");
    ::rename((folder / ".stop.tmp").c_str(), (folder / RenameWatcher::kStop).c_str());
  }
  state.counters["p50_us"] = percentile(latencies, 0.50);
  state.counters["p99_us"] = percentile(latencies, 0.99);
  fs::remove_all(folder);
}

BENCHMARK(BM_RenameToEvent)
    ->Name("Inotify/renameToEvent")
    ->Iterations(kChanges)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  ThrowAwayHome home("kv-watch-bench");
  scratch = &home;
  benchmark::AddCustomContext("scratch_fs", FileSystemName(home.path().string()));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
