// The document container on Linux, each beside its closest peer in the same run:
// - the complete result list of a query (names, downloaded flags and dates as values) for
//   10,000 files, beside listing the same folder with readdir and fstatat alone: once the
//   container's watcher holds the list (every query but the first), and for the first query of a
//   process, which reads both folder trees (each run in a fresh child process);
// - the time from a file renamed into the container to the update notification on the main
//   thread, beside the time from the same rename to the bare inotify event;
// - setUbiquitous (what _iCloudAddFile calls) of a 100 MB file from a tmpfs (/dev/shm) into the
//   container on the disk: the time on the calling (main) thread, beside the bare copy of the same
//   file between the same file systems (copy_file_range, fsync, rename, fsync of the folder);
// - how long a process takes to end once it returns from main with a 100 MB copy into the
//   container in progress, beside the same process ending with nothing in progress (each a
//   fresh child process).

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/MainQueue.h"
#include "platform/NSFileManager.h"
#include "platform/NSMetadataQuery.h"
#include "platform/NSNotificationCenter.h"
#include "platform/NSURL.h"
#include "platform/Value.h"

namespace fs = std::filesystem;
using namespace platform;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kFiles = 10'000;
constexpr int kLatencyFiles = 200;

void writeFile(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Every setting of the platform pointed below `root` (home, state, account, system log), and a
// Game.app there with the document container's entitlement, named as the application.
void makeApplicationAndHome(const fs::path& root) {
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::unsetenv("XDG_DATA_HOME");
  ::setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
  ::setenv("ICLOUD_ACCOUNT", (root / "account").c_str(), 1);
  ::setenv("ICLOUD_SYSTEM_LOG", (root / "system.log").c_str(), 1);
  fs::create_directories(root / "Game.app/Contents");
  writeFile(root / "Game.app/Contents/Info.plist",
            "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleIdentifier</key>"
            "<string>com.example.bench</string></dict></plist>");
  writeFile(root / "Game.app/Contents/Entitlements.plist",
            "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
            "<key>com.apple.developer.ubiquity-container-identifiers</key><array><string>iCloud.bench</string>"
            "</array></dict></plist>");
  ::setenv("ICLOUD_APP_BUNDLE", (root / "Game.app").c_str(), 1);
}

// A temporary HOME with a Game.app that has a container, set up before the first platform call.
struct Setup {
  fs::path root;
  fs::path local;    // the container's local folder
  fs::path staging;  // a folder on the same file system, outside the container
  fs::path bare;     // a folder watched by a bare inotify descriptor

  Setup() {
    std::string pattern = (fs::temp_directory_path() / "documents-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    root = pattern;
    makeApplicationAndHome(root);

    // Every file already in step with its cloud copy (same bytes and time), so that no upload
    // runs while the list is measured.
    local = root / "home/.local/share/CloudPlatform/Containers/iCloud.bench";
    fs::path cloud = root / "account/containers/iCloud.bench";
    fs::create_directories(local);
    fs::create_directories(cloud);
    for (int i = 0; i < kFiles; ++i) {
      std::string name = "document-" + std::to_string(i) + ".sav";
      writeFile(local / name, name);
      fs::copy_file(local / name, cloud / name);
      fs::last_write_time(cloud / name, fs::last_write_time(local / name));
    }
    ::sync();  // measured on a settled file system, as a game finds its saves at start
    staging = root / "staging";
    bare = root / "bare";
    fs::create_directories(staging);
    fs::create_directories(bare);
  }
};

Setup* made = nullptr;

// Made on first use and kept until the end of main: the container's threads watch it.
Setup& setup() {
  if (!made) made = new Setup();
  return *made;
}

void removeSetup() {
  if (!made) return;
  std::error_code ec;
  fs::remove_all(made->root, ec);
}

// The container, opened before the measurements that expect its watcher to hold the list.
void openContainer() {
  setup();
  if (!NSFileManager::defaultManager().URLForUbiquityContainerIdentifier(std::nullopt)) std::abort();
}

// A started query over the container, with its notifications counted.
struct Query {
  std::unique_ptr<NSMetadataQuery> query = NSMetadataQuery::create();
  int notifications = 0;
  std::function<void()> onNotification;

  Query() {
    query->setSearchScopes({NSMetadataQueryUbiquitousDataScope});
    query->setPredicate(NSPredicate::predicateWithFormat("%K like[cd] %@", NSMetadataItemFSNameKey, "*"));
    for (const char* name : {NSMetadataQueryDidFinishGatheringNotification, NSMetadataQueryDidUpdateNotification})
      NSNotificationCenter::defaultCenter().addObserver(
          this,
          [this](const NSNotification&) {
            ++notifications;
            if (onNotification) onNotification();
            query->enableUpdates();
          },
          name, query.get());
    query->startQuery();
  }
  ~Query() {
    query->stopQuery();
    NSNotificationCenter::defaultCenter().removeObserver(this);
  }
  void waitFor(int count) {
    RunMainQueueUntil([&] { return notifications >= count; }, 10'000);
  }
};

// What the manager builds from each result: name, downloaded flag and date as values.
std::vector<Value> entries(const NSMetadataQuery& query) {
  std::vector<Value> out;
  out.reserve(query.resultCount() * 3);
  for (std::size_t i = 0; i < query.resultCount(); ++i) {
    auto item = query.resultAtIndex(i);
    for (const char* key :
         {NSMetadataItemFSNameKey, NSMetadataUbiquitousItemIsDownloadedKey, NSMetadataItemFSContentChangeDateKey})
      if (auto v = item->valueForAttribute(key)) out.push_back(std::move(*v));
  }
  return out;
}

void BM_QueryResultList(benchmark::State& state) {
  openContainer();
  for (auto _ : state) {
    Query q;
    q.waitFor(1);
    auto list = entries(*q.query);
    if (list.size() != 3u * kFiles) state.SkipWithError("the query did not list every file");
    benchmark::DoNotOptimize(list);
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_QueryResultList)->Unit(benchmark::kMillisecond);

// The peer: the same folder listed with readdir and fstatat, names and times kept.
void BM_ReaddirStat(benchmark::State& state) {
  const fs::path& local = setup().local;
  for (auto _ : state) {
    std::vector<std::pair<std::string, double>> list;
    DIR* dir = ::opendir(local.c_str());
    while (dirent* e = ::readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      struct stat st {};
      if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
        list.emplace_back(e->d_name, static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9);
    }
    ::closedir(dir);
    if (list.size() != kFiles) state.SkipWithError("unexpected listing");
    benchmark::DoNotOptimize(list);
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_ReaddirStat)->Unit(benchmark::kMillisecond);

// The first query of a process: opening the container, reading both trees, the first list on the
// main thread. Run in a child process (this executable with --first-gathering), since a process
// opens its container once; the child reports the milliseconds it measured.
double firstGatheringMilliseconds() {
  setup();
  auto start = Clock::now();
  if (!NSFileManager::defaultManager().URLForUbiquityContainerIdentifier(std::nullopt)) return -1;
  Query q;
  q.waitFor(1);
  auto list = entries(*q.query);
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  return list.size() == 3u * kFiles ? ms : -1;
}

void BM_FirstGathering(benchmark::State& state) {
  std::string command = fs::read_symlink("/proc/self/exe").string() + " --first-gathering";
  for (auto _ : state) {
    FILE* child = ::popen(command.c_str(), "r");
    double ms = -1;
    if (!child || std::fscanf(child, "%lf", &ms) != 1) ms = -1;
    if (child) ::pclose(child);
    if (ms < 0) {
      state.SkipWithError("the child could not list the container");
      return;
    }
    state.SetIterationTime(ms / 1000);
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_FirstGathering)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

void report(benchmark::State& state, std::vector<double> microseconds) {
  std::sort(microseconds.begin(), microseconds.end());
  auto at = [&](double q) { return microseconds[static_cast<std::size_t>(q * static_cast<double>(microseconds.size() - 1))]; };
  state.counters["median_us"] = at(0.5);
  state.counters["p99_us"] = at(0.99);
  state.counters["max_us"] = microseconds.back();
}

double since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// A file renamed into the container, until its update notification runs on the main thread.
void BM_RenameToUpdateNotification(benchmark::State& state) {
  openContainer();
  Setup& s = setup();
  static int round = 0;
  std::vector<double> latencies;
  for (auto _ : state) {
    Query q;
    q.waitFor(1);
    std::size_t expected = q.query->resultCount();
    for (int i = 0; i < kLatencyFiles; ++i) {
      std::string name = "renamed-" + std::to_string(round) + "-" + std::to_string(i) + ".sav";
      writeFile(s.staging / name, name);
      bool seen = false;
      Clock::time_point start;
      ++expected;
      q.onNotification = [&] {
        if (!seen && q.query->resultCount() == expected) {
          latencies.push_back(since(start));
          seen = true;
        }
      };
      start = Clock::now();
      fs::rename(s.staging / name, s.local / name);
      RunMainQueueUntil([&] { return seen; }, 10'000);
      if (!seen) {
        state.SkipWithError("no update notification");
        return;
      }
    }
    ++round;
  }
  report(state, latencies);
}
BENCHMARK(BM_RenameToUpdateNotification)->Unit(benchmark::kMillisecond)->Iterations(3);

// The peer: the same rename seen by a bare inotify descriptor on the destination folder.
void BM_RenameToBareInotify(benchmark::State& state) {
  Setup& s = setup();
  int fd = ::inotify_init1(IN_CLOEXEC);
  ::inotify_add_watch(fd, s.bare.c_str(), IN_MOVED_TO);
  static int round = 0;
  std::vector<double> latencies;
  alignas(inotify_event) char buffer[4096];
  for (auto _ : state) {
    for (int i = 0; i < kLatencyFiles; ++i) {
      std::string name = "bare-" + std::to_string(round) + "-" + std::to_string(i) + ".sav";
      writeFile(s.staging / name, name);
      auto start = Clock::now();
      fs::rename(s.staging / name, s.bare / name);
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 10'000) != 1 || ::read(fd, buffer, sizeof buffer) <= 0) {
        state.SkipWithError("no inotify event");
        return;
      }
      latencies.push_back(since(start));
    }
    ++round;
  }
  ::close(fd);
  report(state, latencies);
}
BENCHMARK(BM_RenameToBareInotify)->Unit(benchmark::kMillisecond)->Iterations(3);


// ---- Adding a file from another file system ----

constexpr std::size_t kAddBytes = std::size_t{100} << 20;

// A folder on a tmpfs apart from the container's file system, or empty (the benchmarks skip).
fs::path otherFileSystem(const fs::path& than) {
  struct stat shm {}, disk {};
  if (::stat("/dev/shm", &shm) != 0 || ::stat(than.c_str(), &disk) != 0 || shm.st_dev == disk.st_dev) return {};
  std::string pattern = "/dev/shm/documents-bench-XXXXXX";
  if (!::mkdtemp(pattern.data())) return {};
  return pattern;
}

void writeBytes(const fs::path& path, std::size_t size) {
  std::string block(1 << 20, 'd');
  std::ofstream out(path, std::ios::binary);
  for (std::size_t n = 0; n < size; n += block.size()) out.write(block.data(), static_cast<std::streamsize>(block.size()));
}

void BM_AddFileAcrossFileSystems(benchmark::State& state) {
  openContainer();
  Setup& s = setup();
  const fs::path shm = otherFileSystem(s.local);
  if (shm.empty()) {
    state.SkipWithError("no tmpfs at /dev/shm apart from the container's file system");
    return;
  }
  const NSURL container = *NSFileManager::defaultManager().URLForUbiquityContainerIdentifier(std::nullopt);
  static int round = 0;
  for (auto _ : state) {
    const std::string name = "added-" + std::to_string(round++) + ".sav";
    writeBytes(shm / name, kAddBytes);
    NSErrorPtr error;
    auto start = Clock::now();
    bool added = NSFileManager::defaultManager().setUbiquitous(true, NSURL::fileURLWithPath((shm / name).string()),
                                                               container.URLByAppendingPathComponent(name), &error);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    // The copy lands in the background; the next round starts on a quiet disk.
    auto deadline = Clock::now() + std::chrono::seconds(60);
    while (added && fs::exists(shm / name) && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!added || fs::exists(shm / name)) {
      state.SkipWithError("the add did not land");
      break;
    }
  }
  std::error_code ec;
  fs::remove_all(shm, ec);
}
BENCHMARK(BM_AddFileAcrossFileSystems)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

// The peer: the bare copy of the same file between the same file systems, made durable.
void BM_BareCopyAcrossFileSystems(benchmark::State& state) {
  Setup& s = setup();
  const fs::path shm = otherFileSystem(s.staging);
  if (shm.empty()) {
    state.SkipWithError("no tmpfs at /dev/shm apart from the disk");
    return;
  }
  writeBytes(shm / "source.sav", kAddBytes);
  for (auto _ : state) {
    auto start = Clock::now();
    int in = ::open((shm / "source.sav").c_str(), O_RDONLY | O_CLOEXEC);
    int out = ::open((s.staging / ".copy").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // copy_file_range where the kernel copies between these file systems, read and write otherwise.
    loff_t offset = 0;
    while (offset < static_cast<loff_t>(kAddBytes))
      if (::copy_file_range(in, &offset, out, nullptr, kAddBytes - static_cast<std::size_t>(offset), 0) <= 0) break;
    static char buffer[1 << 20];
    for (ssize_t n; offset < static_cast<loff_t>(kAddBytes) && (n = ::pread(in, buffer, sizeof buffer, offset)) > 0;
         offset += n)
      if (::write(out, buffer, static_cast<std::size_t>(n)) != n) break;
    ::fsync(out);
    ::close(out);
    ::close(in);
    ::rename((s.staging / ".copy").c_str(), (s.staging / "copy.sav").c_str());
    int folder = ::open(s.staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::fsync(folder);
    ::close(folder);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (offset != static_cast<loff_t>(kAddBytes)) state.SkipWithError("the copy fell short");
    fs::remove(s.staging / "copy.sav");
  }
  std::error_code ec;
  fs::remove_all(shm, ec);
}
BENCHMARK(BM_BareCopyAcrossFileSystems)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

std::int64_t monotonicNanoseconds() {
  timespec now {};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// A child's run (this executable with --exit-child <busy|idle>): a fresh home with an empty
// container; "busy" adds a 100 MB file from the tmpfs and waits until the copy into the container
// has begun. It prints the monotonic clock, then returns from main; the parent times from there
// to the end of the process.
int exitChild(bool busy) {
  std::string pattern = (fs::temp_directory_path() / "documents-bench-exit-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return 1;
  const fs::path root = pattern;
  makeApplicationAndHome(root);
  auto url = NSFileManager::defaultManager().URLForUbiquityContainerIdentifier(std::nullopt);
  if (!url) return 1;
  const fs::path local = url->path();
  fs::path shm;
  if (busy) {
    shm = otherFileSystem(local);
    if (shm.empty()) return 2;
    writeBytes(shm / "big.sav", kAddBytes);
    if (!NSFileManager::defaultManager().setUbiquitous(true, NSURL::fileURLWithPath((shm / "big.sav").string()),
                                                       url->URLByAppendingPathComponent("big.sav"), nullptr))
      return 1;
    // Until the copy's temporary file is in the container's folder.
    for (bool copying = false; !copying;)
      for (const auto& e : fs::directory_iterator(local)) copying |= e.path().filename().string().starts_with(".cloudsync-");
  }
  std::printf("%lld\n", static_cast<long long>(monotonicNanoseconds()));
  std::fflush(stdout);
  // Removed by the parent after the child has ended: the exit step still uses the folders.
  std::printf("%s\n%s\n", root.c_str(), shm.c_str());
  return 0;
}

void BM_ExitWithACopyInProgress(benchmark::State& state) {
  const bool busy = state.range(0) != 0;
  std::string command = fs::read_symlink("/proc/self/exe").string() + " --exit-child " + (busy ? "busy" : "idle") + " 2>/dev/null";
  for (auto _ : state) {
    FILE* child = ::popen(command.c_str(), "r");
    long long started = -1;
    char root[4096] = {}, shm[4096] = {};
    if (!child || std::fscanf(child, "%lld %4095s", &started, root) != 2) started = -1;
    if (busy && child && std::fscanf(child, "%4095s", shm) != 1) started = -1;
    const int status = child ? ::pclose(child) : -1;
    const auto ended = monotonicNanoseconds();
    std::error_code ec;
    if (root[0]) fs::remove_all(root, ec);
    if (shm[0]) fs::remove_all(shm, ec);
    if (started < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError(busy ? "the child could not start a copy (no tmpfs at /dev/shm?)" : "the child failed");
      return;
    }
    state.SetIterationTime(static_cast<double>(ended - started) / 1e9);
  }
}
BENCHMARK(BM_ExitWithACopyInProgress)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--exit-child") == 0) return exitChild(std::strcmp(argv[2], "busy") == 0);
  if (argc == 2 && std::strcmp(argv[1], "--first-gathering") == 0) {
    std::printf("%f\n", firstGatheringMilliseconds());
    removeSetup();
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  removeSetup();
  return 0;
}
