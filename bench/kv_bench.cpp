// The key-value functions as a script calls them every frame, beside a bare hash map lookup
// plus the strdup copy that any string-returning boundary needs.

#include <benchmark/benchmark.h>

#include "ThrowAwayHome.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

extern "C" {
// The caller owns the returned string and releases it with free, as BM_StringForKey does.
char* _iCloudStringForKey(const char* key);
// The value comes first and the key second, the reverse of a map's usual order.
void _iCloudSetString(const char* value, const char* key);
std::int32_t _iCloudHasKey(const char* key);
void _iCloudRemoveAll();
std::int32_t _iCloudSynchronize();
}

namespace {

// Keys shaped like a game's: "player.level.3", "settings.audio.volume", …
std::vector<std::string> makeKeys(int n) {
  std::vector<std::string> keys;
  // The slot repeats every four keys, but the trailing index keeps each key distinct: i = 5 gives
  // "save.slot1.entry.5".
  for (int i = 0; i < n; ++i) keys.push_back("save.slot" + std::to_string(i % 4) + ".entry." + std::to_string(i));
  return keys;
}

void fillStore(const std::vector<std::string>& keys) {
  // Clearing first keeps a run with 8 keys from measuring a store that still holds the 1,024 of an
  // earlier run.
  _iCloudRemoveAll();
  for (const auto& k : keys) _iCloudSetString("a value of moderate length", k.c_str());
}

void BM_StringForKey(benchmark::State& state) {
  auto keys = makeKeys(static_cast<int>(state.range(0)));
  fillStore(keys);
  std::size_t i = 0;
  for (auto _ : state) {
    // The index wraps, so with 8 keys the ninth call asks for the first again; each lookup is for
    // a key fillStore has set.
    char* s = _iCloudStringForKey(keys[i++ % keys.size()].c_str());
    benchmark::DoNotOptimize(s);
    // Freed inside the timed loop, so the figure covers the copy's whole life, as in
    // BM_BareMapLookupStrdup.
    std::free(s);
  }
}

void BM_SetString(benchmark::State& state) {
  auto keys = makeKeys(static_cast<int>(state.range(0)));
  fillStore(keys);
  std::size_t i = 0;
  // Every write repeats the value fillStore gave that key, so this times overwriting with equal
  // text, not inserting or changing.
  for (auto _ : state) _iCloudSetString("a value of moderate length", keys[i++ % keys.size()].c_str());
}

void BM_HasKey(benchmark::State& state) {
  auto keys = makeKeys(static_cast<int>(state.range(0)));
  fillStore(keys);
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(_iCloudHasKey(keys[i++ % keys.size()].c_str()));
}

void BM_BareMapLookupStrdup(benchmark::State& state) {
  auto keys = makeKeys(static_cast<int>(state.range(0)));
  std::unordered_map<std::string, std::string> map;
  for (const auto& k : keys) map[k] = "a value of moderate length";
  std::size_t i = 0;
  for (auto _ : state) {
    // Going through a C string makes find build a temporary std::string, a cost kept in the
    // timing.
    const char* k = keys[i++ % keys.size()].c_str();
    auto it = map.find(k);
    // No check against end() is needed, since every key was inserted above.
    char* s = strdup(it->second.c_str());
    benchmark::DoNotOptimize(s);
    std::free(s);
  }
}

void BM_BareMapSet(benchmark::State& state) {
  auto keys = makeKeys(static_cast<int>(state.range(0)));
  std::unordered_map<std::string, std::string> map;
  for (const auto& k : keys) map[k] = "a value of moderate length";
  std::size_t i = 0;
  for (auto _ : state) map[keys[i++ % keys.size()].c_str()] = "a value of moderate length";
}

// Each argument is the number of keys, read through state.range(0).
BENCHMARK(BM_StringForKey)->Arg(8)->Arg(1024);
BENCHMARK(BM_BareMapLookupStrdup)->Arg(8)->Arg(1024);
BENCHMARK(BM_SetString)->Arg(8)->Arg(1024);
BENCHMARK(BM_BareMapSet)->Arg(8)->Arg(1024);
BENCHMARK(BM_HasKey)->Arg(8)->Arg(1024);

}  // namespace

int main(int argc, char** argv) {
  // Constructed before any benchmark runs and destroyed on return, after the final synchronize.
  ThrowAwayHome home("kv-bench");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  _iCloudSynchronize();  // write what is pending now, before the folder goes
  return 0;
}
