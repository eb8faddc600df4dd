// The document container on Linux, each beside its closest peer in the same run:
// - the complete result list of a query (names, downloaded flags and dates as values) for
//   10,000 files, beside listing the same folder with readdir and fstatat alone: once the
//   container's watcher holds the list (every query but the first), and for the first query of a
//   process, which reads both folder trees (each run in a fresh child process);
// - the time from a file renamed into the container to the update notification on the main
//   thread, beside the time from the same rename to the bare inotify event.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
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

}  // namespace

int main(int argc, char** argv) {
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
