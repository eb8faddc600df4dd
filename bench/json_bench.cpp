// The JSON codec against simdjson alone, on one ~1 MiB document shaped like a game's key-value
// store: many top-level keys holding settings (short strings, integers, booleans, doubles with
// many digits) and player records (nested dictionaries of inventory and levels, arrays).
//
//   Read/NSJSONSerialization   text -> cloud Value, and destroying that value
//   Read/NSJSONSerialization/callOnly   the same, destruction outside the timing
//   Read/buildValuesOnly       no text: a deep copy of the same Value (the cost of the values alone)
//   Read/simdjsonDOM           text -> dom::element, reusing one parser and a padded copy
//   Write/NSJSONSerialization  cloud Value -> compact text
//   Write/simdjsonToString     dom::element -> compact text (simdjson::to_string)
//
// Writing is also measured on generated documents of other shapes (JsonDocuments.h), each beside
// simdjson's DOM-to-text of the same document, and through the manager's jsonFromObject (which
// checks the value with isValidJSONObject before writing it, as the scripts' calls do; the
// plug-in does not export it, so the benchmark makes the same two calls):
//
//   Write/NSJSONSerialization/<doc>, Write/simdjsonToString/<doc>   for <doc> = twitter, canada
//   Write/jsonFromObject/<doc>   for <doc> = store (the document above), twitter, canada
//
// All report bytes per second of the same text.

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>

#include "JsonDocuments.h"
#include "platform/NSJSONSerialization.h"

using platform::Array;
using platform::Dictionary;
using platform::NSJSONSerialization;
using platform::Value;

namespace {

constexpr std::size_t kTargetBytes = std::size_t{1} << 20;

std::string pick(std::mt19937_64& rng, std::initializer_list<const char*> words) {
  return *(words.begin() + static_cast<std::ptrdiff_t>(rng() % words.size()));
}

Value playerRecord(std::mt19937_64& rng, int id) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  Dictionary inventory;
  for (const char* item : {"sword", "shield", "potion", "elixir", "arrow", "gold", "gem", "key"})
    if (rng() % 3) inventory.set(item, Value::integer(static_cast<std::int64_t>(rng() % 500)));
  Array levels;
  const int levelCount = 4 + static_cast<int>(rng() % 8);
  for (int l = 0; l < levelCount; ++l) {
    Dictionary level;
    level.set("id", Value::integer(l + 1));
    level.set("stars", Value::integer(static_cast<std::int64_t>(rng() % 4)));
    level.set("bestTime", Value::real(10.0 + unit(rng) * 300.0));  // many digits
    level.set("completed", Value::boolean(rng() % 2 == 0));
    levels.push_back(Value::dictionary(std::move(level)));
  }
  Array achievements;
  for (int a = 0, n = static_cast<int>(rng() % 5); a < n; ++a)
    achievements.push_back(Value::string(pick(rng, {"first_blood", "speedrun", "collector", "pacifist", "explorer"})));

  Dictionary player;
  player.set("name", Value::string(pick(rng, {"Ayla", "Bram", "Cyrus", "Dana", "Eko"}) + std::to_string(id)));
  player.set("level", Value::integer(static_cast<std::int64_t>(rng() % 100)));
  player.set("xp", Value::integer(static_cast<std::int64_t>(rng() % 10'000'000)));
  player.set("health", Value::real(unit(rng) * 100.0));
  player.set("alive", Value::boolean(rng() % 5 != 0));
  player.set("position", Value::array({Value::real(unit(rng) * 2048 - 1024), Value::real(unit(rng) * 2048 - 1024),
                                       Value::real(unit(rng) * 64)}));
  player.set("inventory", Value::dictionary(std::move(inventory)));
  player.set("levels", Value::array(std::move(levels)));
  player.set("achievements", Value::array(std::move(achievements)));
  player.set("lastSeen", Value::string("2024-05-" + std::to_string(10 + rng() % 20) + "T12:00:00Z"));
  return Value::dictionary(std::move(player));
}

struct Document {
  Value value;
  std::string text;
  simdjson::padded_string padded;
};

const Document& document() {
  static const Document doc = [] {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    Dictionary store;
    std::string text;
    for (int i = 0; text.size() < kTargetBytes; ++i) {
      // A batch of settings, then a player, until the text reaches the target size.
      for (int s = 0; s < 8; ++s) {
        const std::string key = "setting." + std::to_string(i) + "." + std::to_string(s);
        switch (rng() % 4) {
          case 0: store.set(key, Value::string(pick(rng, {"on", "off", "low", "high", "en-GB", "fr-FR"}))); break;
          case 1: store.set(key, Value::integer(static_cast<std::int64_t>(rng() % 100000))); break;
          case 2: store.set(key, Value::boolean(rng() % 2 == 0)); break;
          default: store.set(key, Value::real(unit(rng))); break;
        }
      }
      store.set("player." + std::to_string(i), playerRecord(rng, i));
      if (i % 64 == 0) text = *NSJSONSerialization::dataWithJSONObject(Value::dictionary(store), 0, nullptr);
    }
    Document d;
    d.value = Value::dictionary(std::move(store));
    d.text = *NSJSONSerialization::dataWithJSONObject(d.value, 0, nullptr);
    d.padded = simdjson::padded_string(d.text);
    return d;
  }();
  return doc;
}

void readNSJSONSerialization(benchmark::State& state) {
  const Document& doc = document();
  for (auto _ : state) {
    std::optional<Value> v = NSJSONSerialization::JSONObjectWithData(doc.text, 0, nullptr);
    if (!v) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.text.size()));
}

// The same call with the result's destruction kept out of the timing: what the call itself costs.
// (Destroying a Value tree is the Value type's own work, done whenever the caller lets go of it.)
void readNSJSONSerializationCallOnly(benchmark::State& state) {
  const Document& doc = document();
  for (auto _ : state) {
    std::optional<Value> v = NSJSONSerialization::JSONObjectWithData(doc.text, 0, nullptr);
    if (!v) state.SkipWithError("read failed");
    state.PauseTiming();
    v.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.text.size()));
}

// A deep copy of the same value through the public Value API, without any text: what building
// this tree of values costs on its own (one shared block per string, array and dictionary, the
// dictionaries' entry vectors and key indexes). Reading can be no faster than simdjson's parse
// plus this.
Value cloneValue(const Value& v) {
  if (const std::string* s = v.asString()) return Value::string(*s);
  if (const Array* a = v.asArray()) {
    Array items;
    items.reserve(a->size());
    for (const Value& item : *a) items.push_back(cloneValue(item));
    return Value::array(std::move(items));
  }
  if (const Dictionary* d = v.asDictionary()) {
    Dictionary entries;
    entries.reserve(d->size());
    for (const auto& [key, item] : *d) entries.set(key, cloneValue(item));
    return Value::dictionary(std::move(entries));
  }
  return v;
}

void buildValuesOnly(benchmark::State& state) {
  const Document& doc = document();
  for (auto _ : state) {
    Value copy = cloneValue(doc.value);
    benchmark::DoNotOptimize(copy);
    state.PauseTiming();
    copy = Value();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.text.size()));
}

void readSimdjsonDOM(benchmark::State& state) {
  const Document& doc = document();
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::element root;
    if (parser.parse(doc.padded).get(root)) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(root);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.text.size()));
}

void writeNSJSONSerialization(benchmark::State& state) {
  const Document& doc = document();
  for (auto _ : state) {
    std::optional<std::string> text = NSJSONSerialization::dataWithJSONObject(doc.value, 0, nullptr);
    if (!text) state.SkipWithError("write failed");
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.text.size()));
}

void writeSimdjsonToString(benchmark::State& state) {
  const Document& doc = document();
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (parser.parse(doc.padded).get(root)) {
    state.SkipWithError("parse failed");
    return;
  }
  for (auto _ : state) {
    std::string text = simdjson::to_string(root);
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.text.size()));
}

// ---- Writing documents of several shapes ----

struct WriteDocument {
  Value value;
  std::string text;
  simdjson::padded_string padded;
};

WriteDocument makeWriteDocument(Value value) {
  WriteDocument d;
  d.text = *NSJSONSerialization::dataWithJSONObject(value, 0, nullptr);
  d.value = std::move(value);
  d.padded = simdjson::padded_string(d.text);
  return d;
}

enum class Shape { Store, Twitter, Canada };

const WriteDocument& writeDocument(Shape shape) {
  static const WriteDocument* const docs = [] {
    auto* d = new WriteDocument[3];
    d[0] = makeWriteDocument(document().value);
    d[1] = makeWriteDocument(jsondocs::twitterShaped());
    d[2] = makeWriteDocument(jsondocs::canadaShaped());
    return d;
  }();
  return docs[static_cast<int>(shape)];
}

void writeShape(benchmark::State& state, Shape shape) {
  const WriteDocument& doc = writeDocument(shape);
  for (auto _ : state) {
    std::optional<std::string> text = NSJSONSerialization::dataWithJSONObject(doc.value, 0, nullptr);
    if (!text) state.SkipWithError("write failed");
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.text.size()));
}

void writeShapeJsonFromObject(benchmark::State& state, Shape shape) {
  const WriteDocument& doc = writeDocument(shape);
  for (auto _ : state) {
    std::optional<std::string> text;
    if (NSJSONSerialization::isValidJSONObject(doc.value))
      text = NSJSONSerialization::dataWithJSONObject(doc.value, 0, nullptr);
    if (!text) state.SkipWithError("write failed");
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.text.size()));
}

void writeShapeSimdjson(benchmark::State& state, Shape shape) {
  const WriteDocument& doc = writeDocument(shape);
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (parser.parse(doc.padded).get(root)) {
    state.SkipWithError("parse failed");
    return;
  }
  for (auto _ : state) {
    std::string text = simdjson::to_string(root);
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.text.size()));
}

}  // namespace

BENCHMARK_CAPTURE(writeShapeJsonFromObject, store, Shape::Store)->Name("Write/jsonFromObject/store");
BENCHMARK_CAPTURE(writeShape, twitter, Shape::Twitter)->Name("Write/NSJSONSerialization/twitter");
BENCHMARK_CAPTURE(writeShapeSimdjson, twitter, Shape::Twitter)->Name("Write/simdjsonToString/twitter");
BENCHMARK_CAPTURE(writeShapeJsonFromObject, twitter, Shape::Twitter)->Name("Write/jsonFromObject/twitter");
BENCHMARK_CAPTURE(writeShape, canada, Shape::Canada)->Name("Write/NSJSONSerialization/canada");
BENCHMARK_CAPTURE(writeShapeSimdjson, canada, Shape::Canada)->Name("Write/simdjsonToString/canada");
BENCHMARK_CAPTURE(writeShapeJsonFromObject, canada, Shape::Canada)->Name("Write/jsonFromObject/canada");

BENCHMARK(readNSJSONSerialization)->Name("Read/NSJSONSerialization");
BENCHMARK(readNSJSONSerializationCallOnly)->Name("Read/NSJSONSerialization/callOnly");
BENCHMARK(buildValuesOnly)->Name("Read/buildValuesOnly");
BENCHMARK(readSimdjsonDOM)->Name("Read/simdjsonDOM");
BENCHMARK(writeNSJSONSerialization)->Name("Write/NSJSONSerialization");
BENCHMARK(writeSimdjsonToString)->Name("Write/simdjsonToString");

int main(int argc, char** argv) {
  const Document& doc = document();
  std::printf("document: %zu bytes, %zu top-level keys\n", doc.text.size(), doc.value.asDictionary()->size());
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
