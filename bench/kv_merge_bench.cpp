// Loading a key-value store whose folder holds 8 device files of 1,024 keys each (the keys of
// neighbouring devices overlap, so most keys have several entries to choose from), beside parsing
// the same texts alone.
//
//   Merge/LinuxKeyValueStore  constructing a LinuxKeyValueStore on the folder: it reads every
//                             device file, decodes it and keeps, per key, the latest entry
//   Merge/DecodeDeviceFile    kvfile::DecodeDeviceFile of the 8 texts, already in memory
//   Merge/simdjsonDOM         simdjson's DOM parse of the same 8 texts (one parser, padded copies)
//
// Destroying what each built (the store, the decoded files) is outside the timing. All report
// bytes per second of the 8 texts.

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "ThrowAwayHome.h"
#include "platform/linux/KeyValueFile.h"
#include "platform/linux/LinuxKeyValueStore.h"

namespace {

namespace fs = std::filesystem;
using platform::Array;
using platform::Dictionary;
using platform::LinuxKeyValueStore;
using platform::Value;
namespace kvfile = platform::kvfile;

constexpr int kDevices = 8;
constexpr int kKeysPerDevice = 1024;
constexpr int kKeyShift = 128;  // device d holds keys d*128 … d*128+1023

ThrowAwayHome* scratch = nullptr;

// A store on `folder` whose writer thread stays out of the way: every write is synchronize()'s.
LinuxKeyValueStore::Options storeOptions(const fs::path& folder, std::string device) {
  LinuxKeyValueStore::Options options;
  options.folder = folder.string();
  options.deviceId = std::move(device);
  options.flushDelay = std::chrono::hours(1);
  options.maxFlushDelay = std::chrono::hours(1);
  return options;
}

// A value such as a game keeps: settings, counters, a player record, a small blob.
Value realisticValue(std::mt19937_64& rng, int key) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  switch (key % 6) {
    case 0:
      return Value::string("settings value " + std::to_string(rng() % 100000) + " for key " + std::to_string(key));
    case 1:
      return Value::integer(static_cast<std::int64_t>(rng() % 10'000'000));
    case 2:
      return Value::real(unit(rng) * 1000.0);
    case 3:
      return Value::boolean(rng() % 2 == 0);
    case 4: {
      Dictionary player;
      player.set("name", Value::string("Player" + std::to_string(key)));
      player.set("level", Value::integer(static_cast<std::int64_t>(rng() % 100)));
      player.set("health", Value::real(unit(rng) * 100.0));
      player.set("position", Value::array({Value::real(unit(rng) * 2048 - 1024), Value::real(unit(rng) * 2048 - 1024)}));
      Array inventory;
      for (const char* item : {"sword", "potion", "gem"})
        if (rng() % 2) inventory.push_back(Value::string(item));
      player.set("inventory", Value::array(std::move(inventory)));
      return Value::dictionary(std::move(player));
    }
    default: {
      std::string bytes(24, '\0');
      for (auto& b : bytes) b = static_cast<char>(rng());
      return Value::data(std::move(bytes));
    }
  }
}

struct Files {
  fs::path folder;
  std::vector<std::string> texts;
  std::vector<simdjson::padded_string> padded;
  std::size_t bytes = 0;
};

const Files& files() {
  static const Files made = [] {
    Files f;
    f.folder = scratch->path() / "kvstore" / "bench.store";
    fs::create_directories(f.folder);
    std::mt19937_64 rng(9);
    const std::uint64_t now = kvfile::HybridLogicalClock::wallReading();
    for (int d = 0; d < kDevices; ++d) {
      kvfile::Entries entries;
      for (int k = d * kKeyShift; k < d * kKeyShift + kKeysPerDevice; ++k) {
        // Changes of the last week, every device's at its own times.
        const std::uint64_t clock = now - ((rng() % (7ull * 24 * 3600 * 1000)) << kvfile::HybridLogicalClock::kCounterBits);
        std::optional<Value> value;
        if (rng() % 20) value = realisticValue(rng, k);  // one in twenty a removal
        entries.emplace_back("save.slot" + std::to_string(k % 4) + ".entry." + std::to_string(k),
                             kvfile::Entry{std::move(value), clock});
      }
      const std::string device = "device-" + std::to_string(d);
      platform::NSErrorPtr error;
      std::optional<std::string> text = kvfile::EncodeDeviceFile(device, entries, nullptr, &error, "0123456789abcdef");
      std::ofstream(f.folder / (device + ".json"), std::ios::binary) << *text;
      f.bytes += text->size();
      f.padded.emplace_back(*text);
      f.texts.push_back(std::move(*text));
    }
    return f;
  }();
  return made;
}

void BM_MergeStore(benchmark::State& state) {
  const Files& f = files();
  std::optional<LinuxKeyValueStore> store;
  std::size_t keys = 0;
  for (auto _ : state) {
    store.emplace(storeOptions(f.folder, "bench-reader"));
    state.PauseTiming();
    keys = store->dictionaryRepresentation().asDictionary()->size();
    store.reset();
    state.ResumeTiming();
  }
  state.counters["keys"] = static_cast<double>(keys);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.bytes));
}

void BM_DecodeDeviceFiles(benchmark::State& state) {
  const Files& f = files();
  std::array<std::optional<kvfile::DeviceFile>, kDevices> decoded;
  for (auto _ : state) {
    for (int d = 0; d < kDevices; ++d) decoded[d] = kvfile::DecodeDeviceFile(f.texts[d], nullptr);
    benchmark::DoNotOptimize(decoded);
    state.PauseTiming();
    for (auto& file : decoded) file.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.bytes));
}

void BM_SimdjsonDom(benchmark::State& state) {
  const Files& f = files();
  simdjson::dom::parser parser;
  for (auto _ : state) {
    for (const auto& text : f.padded) {
      simdjson::dom::element root;
      if (parser.parse(text).get(root) != simdjson::SUCCESS) {
        state.SkipWithError("simdjson could not parse a device file");
        return;
      }
      benchmark::DoNotOptimize(root);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.bytes));
}

BENCHMARK(BM_MergeStore)->Name("Merge/LinuxKeyValueStore")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeDeviceFiles)->Name("Merge/DecodeDeviceFile")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SimdjsonDom)->Name("Merge/simdjsonDOM")->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  ThrowAwayHome home("kv-merge-bench");
  scratch = &home;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
