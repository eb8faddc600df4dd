// UTF-8 validation, the platform's own (used for every key, value and written string, and safe
// at exit) beside simdjson's vectorised validator, on the texts users store.

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <string>

#include "platform/Value.h"

namespace {

std::string repeat(const std::string& piece, std::size_t bytes) {
  std::string out;
  while (out.size() < bytes) out += piece;
  return out;
}

// 0: a short ASCII key; 1: a short name with one non-ASCII letter; 2: 1 MiB of ASCII prose;
// 3: 1 MiB of German prose (a few two-byte letters a line); 4: 1 MiB of Japanese text.
const std::string& text(int which) {
  static const std::string* const texts = new std::string[5]{
      "player.progress.level",
      "Zo\xC3\xAB",
      repeat("day 12: the bridge is crossed, the map is complete. ", 1 << 20),
      repeat("Tag 12: \xC3\xBC" "ber die Br\xC3\xBC" "cke, die Karte ist vollst\xC3\xA4ndig. ", 1 << 20),
      repeat("\xE6\xA9\x8B\xE3\x82\x92\xE6\xB8\xA1\xE3\x81\xA3\xE3\x81\x9F\xE3\x80\x82", 1 << 20),
  };
  return texts[which];
}

void platformValidator(benchmark::State& state) {
  const std::string& s = text(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(platform::IsValidUTF8(s));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size()));
}

void simdjsonValidator(benchmark::State& state) {
  const std::string& s = text(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(simdjson::validate_utf8(s.data(), s.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size()));
}

}  // namespace

BENCHMARK(platformValidator)->Name("Utf8/platform")->DenseRange(0, 4);
BENCHMARK(simdjsonValidator)->Name("Utf8/simdjson")->DenseRange(0, 4);

BENCHMARK_MAIN();
