// Host messages sent from 8 threads and delivered on the main thread through the real bridge,
// beside a bare mutex + deque queue carrying the same three copied texts to the same consumer.

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ThrowAwayHome.h"
#include "manager/iCloudManager.h"
#include "platform/MainQueue.h"
#include "platform/NSLog.h"

namespace {

constexpr int kThreads = 8;
std::atomic<long> delivered{0};

void receive(const char*, const char*, const char* payload) {
  benchmark::DoNotOptimize(payload);
  delivered.fetch_add(1, std::memory_order_relaxed);
}

void BM_UnitySendMessageFromThreads(benchmark::State& state) {
  const long perThread = state.range(0);
  for (auto _ : state) {
    delivered = 0;
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t)
      senders.emplace_back([perThread] {
        for (long i = 0; i < perThread; ++i) UnitySendMessage("iCloudManager", "keyValueStoreDidChange", "[\"level\",\"score\"]");
      });
    const long total = perThread * kThreads;
    while (delivered.load(std::memory_order_relaxed) < total)
      platform::RunMainQueueUntil([&] { return delivered.load(std::memory_order_relaxed) >= total; }, 100);
    for (auto& s : senders) s.join();
  }
  state.SetItemsProcessed(state.iterations() * perThread * kThreads);
}

// The peer: the same copies, a plain locked queue, the same main-thread consumer.
struct Message {
  std::string target, method, payload;
};

void BM_BareMutexDequeFromThreads(benchmark::State& state) {
  const long perThread = state.range(0);
  for (auto _ : state) {
    std::mutex mutex;
    std::deque<Message> queue;
    long consumed = 0;
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t)
      senders.emplace_back([&] {
        for (long i = 0; i < perThread; ++i) {
          Message m{"iCloudManager", "keyValueStoreDidChange", "[\"level\",\"score\"]"};
          std::lock_guard lock(mutex);
          queue.push_back(std::move(m));
        }
      });
    const long total = perThread * kThreads;
    while (consumed < total) {
      std::deque<Message> batch;
      {
        std::lock_guard lock(mutex);
        batch.swap(queue);
      }
      for (auto& m : batch) receive(m.target.c_str(), m.method.c_str(), m.payload.c_str());
      consumed += static_cast<long>(batch.size());
    }
    for (auto& s : senders) s.join();
  }
  state.SetItemsProcessed(state.iterations() * perThread * kThreads);
}

BENCHMARK(BM_UnitySendMessageFromThreads)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareMutexDequeFromThreads)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The Linux platform over a throw-away home, with an application folder that has the real
  // bridge in its plug-ins. The console's standard-error copy goes nowhere; the system log file
  // still gets every line.
  ThrowAwayHome home("dispatch-bench");
  std::filesystem::path app = home.path() / "Game.app";
  std::filesystem::create_directories(app / "Contents/PlugIns");
  std::filesystem::path bridge = app / "Contents/PlugIns/KavoMonoBridgeMac.bundle";
  std::filesystem::copy_file(ICLOUD_BRIDGE_BUNDLE, bridge);
  setenv("ICLOUD_APP_BUNDLE", app.c_str(), 1);
  void* handle = dlopen(bridge.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return 1;
  reinterpret_cast<void (*)(void (*)(const char*, const char*, const char*))>(dlsym(handle, "KavoMonoBridgeSetReceiver"))(&receive);
  platform::SetLogToStandardError(false);
  UnitySendMessage("iCloudManager", "bind", "");

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
