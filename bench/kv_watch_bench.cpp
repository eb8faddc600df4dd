// How fast another device's change reaches this one, and the bare inotify latency it is measured
// against.
//
//   KvChange/synchronizeToMessage/wake
//   KvChange/synchronizeToMessage/frame16ms
//                          two devices of one account on this machine. This process is device A
//                          (its own application folder with the key-value entitlement, device id
//                          "device-a"); device B is a separate process, kv_watch_device, with its
//                          own home, its own application folder (the bridge in
//                          Contents/PlugIns) and device id "device-b", the same account folder.
//                          B loads the plug-in, registers a receiver with the bridge and runs the
//                          main queue: "wake" waits in poll() on PlatformMainQueueFileDescriptor(),
//                          as a game blocked until its next event; "frame16ms" runs the queue once
//                          per 16 ms frame. Its receiver, on "keyValueStoreDidChange", takes
//                          CLOCK_MONOTONIC (one clock for every process of the machine) and
//                          writes it to a pipe with the value it then reads. Each iteration A
//                          sleeps a random 0 to 16 ms (untimed, so that a change falls at a random
//                          point of B's frame rather than right after the one that reported), sets
//                          the string "change" to a new number, calls _iCloudSynchronize(), takes
//                          the time it returned, and waits for B's line for that number before
//                          the next change. A also watches the store folder with an inotify
//                          reader of its own (as renameToEvent does), which tells when A's device
//                          file was closed after its record was written (or, after a compaction,
//                          renamed into place), one bare inotify latency late. B is
//                          started, and one untimed change sent, before the 200 timed ones of each
//                          run. Counters, in microseconds over those 200 changes: p50_us, p99_us
//                          and max_us from synchronize returning to B's receiver (negative when B
//                          had the message before A's synchronize returned: synchronize fsyncs the
//                          disk and waits for A's own merge after the write); rename_p50_us and
//                          rename_p99_us from A's reader seeing that event to B's receiver, the
//                          figure beside renameToEvent, and the iteration's time (manual time);
//                          sync_p50_us, the median time of the _iCloudSynchronize() call itself.
//   Inotify/renameToEvent  the peer: a thread blocked in read() on an inotify descriptor that
//                          watches one folder of the same file system for IN_MOVED_TO; each
//                          iteration renames a fresh file onto one name in that folder and times
//                          from just before rename() to the thread's read() returning that event
//                          (manual time). 200 renames per run; counters p50_us and p99_us are the
//                          median and the 99th percentile of those 200 latencies, max_us the
//                          largest.
//
// The folders are throw-away ones under the temporary folder ($TMPDIR, else the system's); the
// run's context line "scratch_fs" names its file system.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "DiskCounters.h"
#include "ThrowAwayHome.h"
#include "binding/iCloudBinding.h"
#include "platform/CloudPlatform.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kChanges = 200;

ThrowAwayHome* scratch = nullptr;

// Waits for IN_MOVED_TO of `target` in a folder (with `closes`, IN_CLOSE_WRITE too) and publishes
// when each arrived.
class RenameWatcher {
 public:
  RenameWatcher(const fs::path& folder, std::string target, bool closes = false) : target_(std::move(target)) {
    fd_ = ::inotify_init1(IN_CLOEXEC);
    if (fd_ >= 0 &&
        ::inotify_add_watch(fd_, folder.c_str(), closes ? IN_MOVED_TO | IN_CLOSE_WRITE : IN_MOVED_TO) < 0) {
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
  state.counters["max_us"] = percentile(latencies, 1.0);
  fs::remove_all(folder);
}

BENCHMARK(BM_RenameToEvent)
    ->Name("Inotify/renameToEvent")
    ->Iterations(kChanges)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------------------------------------
// The change latency between two devices.

std::string plist(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + body + "</dict></plist>\n";
}

// A Game.app with the key-value entitlement and the bridge in Contents/PlugIns; false when it
// could not be made.
bool makeApplication(const fs::path& app) {
  std::error_code error;
  fs::create_directories(app / "Contents/PlugIns", error);
  if (error) return false;
  fs::copy_file(ICLOUD_BRIDGE_BUNDLE, app / "Contents/PlugIns/KavoMonoBridgeMac.bundle",
                fs::copy_options::overwrite_existing, error);
  return !error &&
         writeFile(app / "Contents/Info.plist",
                   plist("<key>CFBundleIdentifier</key><string>com.example.game</string>"
                         "<key>CFBundleExecutable</key><string>Game</string>")) &&
         writeFile(app / "Contents/Entitlements.plist",
                   plist("<key>com.apple.developer.ubiquity-kvstore-identifier</key>"
                         "<string>TEAM.com.example.game</string>"));
}

std::int64_t monotonicNanoseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Device B: the kv_watch_device process, its standard input (closing it ends B) and its
// standard output (its reports), read line by line.
class DeviceB {
 public:
  DeviceB(const fs::path& home, const char* mode) {
    if (!makeApplication(home / "Game.app")) return;
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return;
    }
    const std::vector<std::pair<std::string, std::string>> settings = {
        {"HOME", home.string()},
        {"XDG_DATA_HOME", (home / "data").string()},
        {"XDG_STATE_HOME", (home / "state").string()},
        {"ICLOUD_SYSTEM_LOG", (home / "system.log").string()},
        {"ICLOUD_APP_BUNDLE", (home / "Game.app").string()},
        {"ICLOUD_DEVICE", "device-b"},
    };
    std::vector<std::string> environment;
    for (char** variable = environ; *variable; ++variable) {
      const std::string entry = *variable;
      const std::string name = entry.substr(0, entry.find('='));
      if (std::none_of(settings.begin(), settings.end(), [&](const auto& s) { return s.first == name; }))
        environment.push_back(entry);
    }
    for (const auto& [name, value] : settings) environment.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program = KV_WATCH_DEVICE, plugIn = ICLOUD_BUNDLE_PATH, how = mode, key = "change";
    char* argv[] = {program.data(), plugIn.data(), how.data(), key.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // B's console lines (the manager logs each change) go to a file in its home.
    const std::string console = (home / "console.log").string();
    posix_spawn_file_actions_addopen(&actions, 2, console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    output_ = out[0];
  }
  ~DeviceB() {
    if (input_ >= 0) ::close(input_);
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (output_ >= 0) ::close(output_);
  }
  bool started() const { return pid_ > 0; }

  // The next line B writes, without its newline; none when B ended or wrote nothing for 10 s.
  std::optional<std::string> line() {
    for (;;) {
      const std::size_t end = buffered_.find('\n');
      if (end != std::string::npos) {
        std::string text = buffered_.substr(0, end);
        buffered_.erase(0, end + 1);
        return text;
      }
      pollfd p{output_, POLLIN, 0};
      if (::poll(&p, 1, 10'000) <= 0) return std::nullopt;
      char buffer[512];
      const ssize_t n = ::read(output_, buffer, sizeof buffer);
      if (n <= 0) return std::nullopt;
      buffered_.append(buffer, static_cast<std::size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1, output_ = -1;
  std::string buffered_;
};

// One change on device A: sets "change" to `value`, synchronizes, and returns when
// _iCloudSynchronize returned and when B's receiver had the message for that value, in
// CLOCK_MONOTONIC nanoseconds; none when synchronize failed or B did not report it.
struct ChangeTimes {
  std::int64_t called, returned, renamed, received;
};
std::optional<ChangeTimes> change(DeviceB& b, RenameWatcher* renames, std::uint64_t value) {
  const std::string text = std::to_string(value);
  _iCloudSetString(text.c_str(), "change");
  const std::uint64_t renamesBefore = renames ? renames->seen() : 0;
  ChangeTimes times{};
  times.called = monotonicNanoseconds();
  const int32_t synchronized = _iCloudSynchronize();
  times.returned = monotonicNanoseconds();
  PlatformRunMainQueue();  // whatever A's own manager queued
  if (synchronized != 1) return std::nullopt;
  if (renames) times.renamed = renames->waitPast(renamesBefore).time_since_epoch() / std::chrono::nanoseconds(1);
  for (;;) {
    const std::optional<std::string> report = b.line();
    if (!report) return std::nullopt;
    const std::size_t space = report->find(' ');
    if (space == std::string::npos || report->substr(space + 1) != text) continue;  // an older value
    times.received = std::strtoll(report->c_str(), nullptr, 10);
    return times;
  }
}

std::uint64_t nextValue = 0;

void BM_SynchronizeToMessage(benchmark::State& state, const char* mode) {
  static int run = 0;
  const fs::path home = scratch->path() / ("device-b-" + std::to_string(++run));
  std::vector<double> latencies, fromRename, synchronizing;
  latencies.reserve(kChanges);
  synchronizing.reserve(kChanges);
  {
    DeviceB b(home, mode);
    if (!b.started()) {
      state.SkipWithError("could not start device B");
      return;
    }
    const std::optional<std::string> ready = b.line();
    if (!ready || *ready != "ready") {
      state.SkipWithError("device B did not get ready");
      return;
    }
    if (!change(b, nullptr, ++nextValue)) {
      state.SkipWithError("device B did not receive the first change");
      return;
    }
    // A's own inotify reader on the store folder (there since the first change): when A's device
    // file was closed after writing or renamed into place, as seen one inotify latency later.
    const fs::path storeFolder = scratch->path() / "account/kvstore/TEAM.com.example.game";
    RenameWatcher renames(storeFolder, "device-a.json", true);
    if (!renames.ok()) {
      state.SkipWithError("could not watch the store folder with inotify");
      return;
    }
    std::mt19937 random(static_cast<std::uint32_t>(run));
    std::uniform_int_distribution<int> pause(0, 16'000);
    for (auto _ : state) {
      // Untimed: a change falls at a random point of B's frame, not always right after its last.
      std::this_thread::sleep_for(std::chrono::microseconds(pause(random)));
      const std::optional<ChangeTimes> times = change(b, &renames, ++nextValue);
      if (!times) {
        state.SkipWithError("synchronize failed, or device B did not receive the change within 10 s");
        break;
      }
      state.SetIterationTime(std::max(static_cast<double>(times->received - times->renamed) * 1e-9, 0.0));
      latencies.push_back(static_cast<double>(times->received - times->returned) * 1e-3);
      fromRename.push_back(static_cast<double>(times->received - times->renamed) * 1e-3);
      synchronizing.push_back(static_cast<double>(times->returned - times->called) * 1e-3);
    }
    // Ends the reader's thread (names the store ignores: a leading dot, no ".json").
    writeFile(storeFolder / ".stop.tmp", "");
    ::rename((storeFolder / ".stop.tmp").c_str(), (storeFolder / RenameWatcher::kStop).c_str());
  }
  fs::remove_all(home);
  state.counters["p50_us"] = percentile(latencies, 0.50);
  state.counters["p99_us"] = percentile(latencies, 0.99);
  state.counters["max_us"] = percentile(latencies, 1.0);
  state.counters["sync_p50_us"] = percentile(synchronizing, 0.50);
  state.counters["rename_p50_us"] = percentile(fromRename, 0.50);
  state.counters["rename_p99_us"] = percentile(fromRename, 0.99);
}

BENCHMARK_CAPTURE(BM_SynchronizeToMessage, wake, "wake")
    ->Name("KvChange/synchronizeToMessage/wake")
    ->Iterations(kChanges)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_SynchronizeToMessage, frame16ms, "frame")
    ->Name("KvChange/synchronizeToMessage/frame16ms")
    ->Iterations(kChanges)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  ThrowAwayHome home("kv-watch-bench");
  scratch = &home;
  // This process is device A of the change latency; its settings hold before the platform's
  // first use.
  if (!makeApplication(home.path() / "Game.app")) {
    std::fprintf(stderr, "kv_watch_bench: could not make the application folder\n");
    return 1;
  }
  setenv("ICLOUD_APP_BUNDLE", (home.path() / "Game.app").c_str(), 1);
  setenv("ICLOUD_DEVICE", "device-a", 1);
  PlatformPostApplicationDidFinishLaunching();
  benchmark::AddCustomContext("scratch_fs", FileSystemName(home.path().string()));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
