// What reaches the scripts while the document container changes in a burst: the plug-in on the
// real Linux platform (the manager's metadata query over the container, the bridge in the
// application's PlugIns folder, a receiver registered with it as a script engine does), a
// container of 10,000 documents (one in four names in Latin letters with accents, one in four
// in Cyrillic, one in four in Japanese), every one in step with its cloud copy, and this process's
// main thread running the main queue once per 16 ms frame, as a game does.
//
//   DocumentLists/localBurst    1,000 changes made in the local folder as fast as one thread can:
//                               250 writes of existing documents (in place, 1 to 4 KiB), 250 new
//                               documents, 250 renames and 250 deletes, in a shuffled order
//                               (the container keeps 10,000 documents from one run to the next).
//                               Each change is then uploaded, tombstoned or both by the
//                               container's transfer thread.
//   DocumentLists/localWrites   1,000 writes of existing documents alone (a game saving while its
//                               uploads run): each upload leaves the listed fields as they were.
//   DocumentLists/cloudLanding  1,000 documents landing from the cloud: another device's files
//                               written into the account's copy of the container (each as a
//                               hidden temporary file renamed into place, as a sync engine
//                               does), as fast as one thread can. They are removed again after
//                               the run, untimed, so that every run starts from 10,000.
//
// A run starts once no list has arrived for 2 s and ends once the changes are made and again no
// list has arrived for 2 s. Counters of one run: changes (1,000), messages (the
// "documentStoreUpdated" messages the receiver got), messages_per_change (the ratio), identical
// (messages whose list is the same text as the message before), bytes (all their payloads),
// bytes_per_change, list_bytes (the last list's size), burst_ms (the time to make the changes)
// and quiet_ms (from the first change to the last list received; also the run's manual time).
// Each counter has the median, min and max over the repetitions beside the mean.
//
// The folders are a throw-away home under the temporary folder ($TMPDIR, else the system's); the
// context line "scratch_fs" names its file system.

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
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

constexpr int kDocuments = 10'000;
constexpr int kChanges = 1'000;
constexpr auto kFrame = std::chrono::milliseconds(16);
constexpr auto kQuiet = std::chrono::seconds(2);
constexpr auto kGiveUp = std::chrono::seconds(180);
const char* const kContainer = "iCloud.com.example.game";

ThrowAwayHome* scratch = nullptr;

fs::path localFolder() { return scratch->path() / "data/CloudPlatform/Containers" / kContainer; }
fs::path cloudFolder() { return scratch->path() / "account/containers" / kContainer; }

// ---- What the scripts receive ----

// Filled by the bridge's receiver, on the main thread inside PlatformRunMainQueue; the lock only
// keeps the reading side honest.
struct Received {
  std::uint64_t messages = 0;
  std::uint64_t identical = 0;
  std::uint64_t bytes = 0;
  std::string last;  // the last list received, kept from one run to the next
  bool any = false;
  Clock::time_point lastAt{};
};
std::mutex receivedMutex;
Received received;

void receive(const char*, const char* method, const char* payload) {
  if (!method || std::strcmp(method, "documentStoreUpdated") != 0) return;
  const std::string_view list = payload ? payload : "";
  std::lock_guard lock(receivedMutex);
  ++received.messages;
  received.bytes += list.size();
  if (received.any && list == received.last) ++received.identical;
  received.last.assign(list);
  received.any = true;
  received.lastAt = Clock::now();
}

Received takeReceived() {
  std::lock_guard lock(receivedMutex);
  Received out = received;
  received.messages = received.identical = received.bytes = 0;
  return out;
}

Clock::time_point lastMessageAt() {
  std::lock_guard lock(receivedMutex);
  return received.lastAt;
}

// Runs the main queue once per 16 ms frame (absolute deadlines) until `done` has held and no list
// has arrived for kQuiet; false when that took longer than kGiveUp.
template <class Done>
bool runFramesUntilQuiet(Done done) {
  const Clock::time_point start = Clock::now();
  Clock::time_point next = start;
  for (;;) {
    PlatformRunMainQueue();
    const Clock::time_point now = Clock::now();
    if (done() && now - std::max(lastMessageAt(), start) >= kQuiet) return true;
    if (now - start > kGiveUp) return false;
    next += kFrame;
    std::this_thread::sleep_until(next);
  }
}

// ---- The files ----

bool writeFile(const fs::path& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
    if (n <= 0) break;
    at += static_cast<std::size_t>(n);
  }
  return ::close(fd) == 0 && at == bytes.size();
}

// A save's bytes: 1 to 4 KiB of text that differs from one write to the next.
std::string saveBytes(std::mt19937& random, std::uint64_t serial) {
  std::string bytes = "{\"serial\":" + std::to_string(serial) + ",\"state\":\"";
  const std::size_t size = std::uniform_int_distribution<std::size_t>(1024, 4096)(random);
  while (bytes.size() < size) bytes += static_cast<char>('a' + random() % 26);
  return bytes + "\"}";
}

std::string documentName(const std::string& stem, std::uint64_t n) {
  static const char* const kScripts[] = {"Sauvegarde-été-", "Сохранение-", "セーブデータ-", "save-"};
  return kScripts[n % 4] + stem + std::to_string(n) + ".sav";
}

// The local documents now in the container, by name; the local burst keeps it current.
std::vector<std::string> documents;
std::uint64_t serial = 0;

// 10,000 documents on both sides, each cloud copy with the local file's bytes and time, so that
// no transfer runs at the start.
bool fillContainer() {
  std::error_code error;
  fs::create_directories(localFolder(), error);
  fs::create_directories(cloudFolder(), error);
  if (error) return false;
  std::mt19937 random(1);
  for (int i = 0; i < kDocuments; ++i) {
    const std::string name = documentName("", static_cast<std::uint64_t>(i));
    if (!writeFile(localFolder() / name, saveBytes(random, ++serial))) return false;
    fs::copy_file(localFolder() / name, cloudFolder() / name, error);
    if (error) return false;
    fs::last_write_time(cloudFolder() / name, fs::last_write_time(localFolder() / name), error);
    if (error) return false;
    documents.push_back(name);
  }
  ::sync();
  return true;
}

enum Kind { Write, Create, Rename, Delete };

// One burst of local changes, the kinds given shuffled: as many new documents as deletes keeps
// the container's count the same.
bool localBurst(std::mt19937& random, std::vector<Kind> kinds) {
  std::shuffle(kinds.begin(), kinds.end(), random);
  for (Kind kind : kinds) {
    const std::size_t pick = std::uniform_int_distribution<std::size_t>(0, documents.size() - 1)(random);
    const fs::path existing = localFolder() / documents[pick];
    switch (kind) {
      case Write:
        if (!writeFile(existing, saveBytes(random, ++serial))) return false;
        break;
      case Create: {
        std::string name = documentName("neu-", ++serial);
        if (!writeFile(localFolder() / name, saveBytes(random, serial))) return false;
        documents.push_back(std::move(name));
        break;
      }
      case Rename: {
        std::string name = documentName("umbenannt-", ++serial);
        if (::rename(existing.c_str(), (localFolder() / name).c_str()) != 0) return false;
        documents[pick] = std::move(name);
        break;
      }
      case Delete:
        if (::unlink(existing.c_str()) != 0) return false;
        documents[pick] = std::move(documents.back());
        documents.pop_back();
        break;
    }
  }
  return true;
}

// 1,000 documents another device wrote, landing in the account's copy of the container.
bool cloudLanding(std::mt19937& random, std::vector<fs::path>& landed) {
  const fs::path temporary = cloudFolder() / ".landing.tmp";
  for (int i = 0; i < kChanges; ++i) {
    const fs::path target = cloudFolder() / documentName("geladen-", ++serial);
    if (!writeFile(temporary, saveBytes(random, serial))) return false;
    if (::rename(temporary.c_str(), target.c_str()) != 0) return false;
    landed.push_back(target);
  }
  return true;
}

// ---- The runs ----

template <class Burst>
void measureBurst(benchmark::State& state, Burst burst) {
  if (!runFramesUntilQuiet([] { return true; })) {
    state.SkipWithError("the container did not settle before the run");
    return;
  }
  Received got;
  double burstMs = 0, quietMs = 0;
  for (auto _ : state) {
    (void)takeReceived();
    std::atomic<bool> made{false}, ok{true};
    const Clock::time_point start = Clock::now();
    std::thread writer([&] {
      ok = burst();
      burstMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      made.store(true, std::memory_order_release);
    });
    const bool quiet = runFramesUntilQuiet([&] { return made.load(std::memory_order_acquire); });
    writer.join();
    got = takeReceived();
    if (!ok) {
      state.SkipWithError("a change could not be made");
      return;
    }
    if (!quiet) {
      state.SkipWithError("lists still arrived after 180 s");
      return;
    }
    quietMs = got.messages ? std::chrono::duration<double, std::milli>(got.lastAt - start).count() : 0;
    state.SetIterationTime(quietMs / 1e3);
  }
  const double changes = kChanges;
  const double messages = static_cast<double>(got.messages);
  const double bytes = static_cast<double>(got.bytes);
  state.counters["changes"] = changes;
  state.counters["messages"] = messages;
  state.counters["messages_per_change"] = messages / changes;
  state.counters["identical"] = static_cast<double>(got.identical);
  state.counters["bytes"] = bytes;
  state.counters["bytes_per_change"] = bytes / changes;
  state.counters["list_bytes"] = static_cast<double>(got.last.size());
  state.counters["burst_ms"] = burstMs;
  state.counters["quiet_ms"] = quietMs;
}

std::mt19937 localRandom(2), cloudRandom(3);

void BM_LocalBurst(benchmark::State& state) {
  std::vector<Kind> kinds;
  for (Kind k : {Write, Create, Rename, Delete}) kinds.insert(kinds.end(), kChanges / 4, k);
  measureBurst(state, [&] { return localBurst(localRandom, kinds); });
}

void BM_LocalWrites(benchmark::State& state) {
  measureBurst(state, [] { return localBurst(localRandom, std::vector<Kind>(kChanges, Write)); });
}

void BM_CloudLanding(benchmark::State& state) {
  std::vector<fs::path> landed;
  measureBurst(state, [&] { return cloudLanding(cloudRandom, landed); });
  // Untimed: the landed documents leave again, so that the next run starts from 10,000.
  for (const fs::path& path : landed) ::unlink(path.c_str());
  if (!runFramesUntilQuiet([] { return true; })) state.SkipWithError("the container did not settle after the run");
  (void)takeReceived();
}

double smallest(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }
double largest(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

BENCHMARK(BM_LocalBurst)
    ->Name("DocumentLists/localBurst")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", smallest)
    ->ComputeStatistics("max", largest);
BENCHMARK(BM_LocalWrites)
    ->Name("DocumentLists/localWrites")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", smallest)
    ->ComputeStatistics("max", largest);
BENCHMARK(BM_CloudLanding)
    ->Name("DocumentLists/cloudLanding")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", smallest)
    ->ComputeStatistics("max", largest);

std::string plist(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + body + "</dict></plist>\n";
}

// Game.app with the container entitlement and the bridge in Contents/PlugIns, the receiver
// registered with that bridge (the copy the plug-in loads); false when any of it failed.
bool makeApplication(const fs::path& app) {
  std::error_code error;
  fs::create_directories(app / "Contents/PlugIns", error);
  if (error) return false;
  const fs::path bridge = app / "Contents/PlugIns/KavoMonoBridgeMac.bundle";
  fs::copy_file(ICLOUD_BRIDGE_BUNDLE, bridge, fs::copy_options::overwrite_existing, error);
  if (error ||
      !writeFile(app / "Contents/Info.plist",
                 plist("<key>CFBundleIdentifier</key><string>com.example.game</string>"
                       "<key>CFBundleExecutable</key><string>Game</string>")) ||
      !writeFile(app / "Contents/Entitlements.plist",
                 plist(std::string("<key>com.apple.developer.ubiquity-container-identifiers</key><array><string>") +
                       kContainer + "</string></array>")))
    return false;
  void* handle = ::dlopen(bridge.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return false;
  auto setReceiver = reinterpret_cast<void (*)(void (*)(const char*, const char*, const char*))>(
      ::dlsym(handle, "KavoMonoBridgeSetReceiver"));
  if (!setReceiver) return false;
  setReceiver(&receive);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ThrowAwayHome home("document-lists-bench");
  scratch = &home;
  if (!makeApplication(home.path() / "Game.app") || !fillContainer()) {
    std::fprintf(stderr, "document_lists_bench: could not lay out the application and the container\n");
    return 1;
  }
  setenv("ICLOUD_APP_BUNDLE", (home.path() / "Game.app").c_str(), 1);
  PlatformPostApplicationDidFinishLaunching();
  (void)_iCloudHasKey("nothing");  // creates the manager, whose probe starts the document query
  const Clock::time_point start = Clock::now();
  while (takeReceived().messages == 0 && Clock::now() - start < kGiveUp) {
    PlatformRunMainQueue();
    std::this_thread::sleep_for(kFrame);
  }
  if (_iCloudDocumentStoreAvailable() != 1) {
    std::fprintf(stderr, "document_lists_bench: the document container was not found\n");
    return 1;
  }
  benchmark::AddCustomContext("scratch_fs", FileSystemName(home.path().string()));
  benchmark::AddCustomContext("documents", std::to_string(kDocuments));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
