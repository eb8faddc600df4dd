// The JSON codec against simdjson alone, on ~1 MiB documents made here from fixed seeds:
//   store    shaped like a game's key-value store: many top-level keys holding settings (short
//            strings, integers, booleans, doubles with many digits) and player records (nested
//            dictionaries of inventory and levels, arrays)
//   twitter  an array of posts: long non-ASCII texts, 64-bit ids, nested user objects and
//            entities, nulls, many repeated keys
//   canada   one geographic feature collection: polygons as arrays of [longitude, latitude]
//            pairs of doubles with many digits
//
//   Read/NSJSONSerialization/<doc>   text -> cloud Value, and destroying that value; the counter
//                                    allocs is the heap allocations of one read, freeing included
//   Read/NSJSONSerialization/callOnly   the same on the store, destruction outside the timing
//   Read/buildValuesOnly       no text: a deep copy of the store's Value through the public API
//   Read/buildValuesOnly/twitter   the same for the twitter-shaped document
//   Read/simdjsonDOM/<doc>     text -> dom::element, reusing one parser and a padded copy
//   Write/NSJSONSerialization  cloud Value -> compact text
//   Write/simdjsonToString     dom::element -> compact text (simdjson::to_string)
//
// Writing is also measured on generated documents of other shapes (JsonDocuments.h), each beside
// simdjson's DOM-to-text of the same document, and through the manager's jsonFromObject (which
// writes the value and, only when that fails, asks isValidJSONObject whether to log the failure;
// the plug-in does not export it, so the benchmark makes the same calls):
//
//   Write/NSJSONSerialization/<doc>, Write/simdjsonToString/<doc>   for <doc> = twitter, canada
//   Write/NSJSONSerialization/twitterRead   the twitter-shaped document as the reader makes it
//                                           (read back from its text), beside the one built by code
//   Write/jsonFromObject/<doc>   for <doc> = store (the document above), twitter, canada
//
// The writer's number formatter alone, beside std::to_chars (with the ".0" the writer adds to a
// double whose text has neither '.' nor 'e'), on the store's kinds of numbers: doubles of full
// precision in [0, 100), [-1024, 1024) and [10, 310), integers of 1 to 7 digits:
//
//   Numbers/writer/doubles, Numbers/toChars/doubles, Numbers/writer/integers, Numbers/toChars/integers
//
// and on every double of the store- and canada-shaped write documents, in document order:
//
//   Numbers/writer/storeDoubles, Numbers/toChars/storeDoubles, Numbers/writer/canadaDoubles,
//   Numbers/toChars/canadaDoubles
//
// All report bytes per second of the same text.

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <string>
#include <vector>

// Every heap allocation of the process, the plug-in's library included, is counted here. The
// replaced operators pair malloc with free themselves; the compiler, seeing only the inlined
// operator new, would call each delete in this file mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
std::atomic<std::uint64_t> allocations{0};
}  // namespace

void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

#include "JsonDocuments.h"
#include "platform/NSJSONSerialization.h"
#include "platform/src/JsonNumbers.h"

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

// A twitter-shaped document: posts with long texts (non-ASCII among them), 64-bit ids, users.
std::string twitterText() {
  std::mt19937_64 rng(11);
  const char* words[] = {"the", "game", "level", "\xC3\xA9quipe", "\xE2\x98\x85", "boss", "\xE6\x97\xA5\xE6\x9C\xAC",
                         "save", "cloud", "\xF0\x9F\x8E\xAE", "speedrun", "record", "new", "patch"};
  Array statuses;
  std::string text;
  for (int i = 0; text.size() < kTargetBytes; ++i) {
    std::string body;
    for (int w = 0, n = 8 + static_cast<int>(rng() % 20); w < n; ++w) body += std::string(words[rng() % 14]) + " ";
    Dictionary user;
    user.set("id", Value::integer(static_cast<std::int64_t>(rng() >> 2)));
    user.set("screen_name", Value::string("player_" + std::to_string(rng() % 100000)));
    user.set("name", Value::string(pick(rng, {"Ayla \xC3\x96", "Bram", "\xE5\xB1\xB1\xE7\x94\xB0", "Dana K."})));
    user.set("description", Value::string(body.substr(0, body.find(' ', body.size() / 2))));  // whole words: valid UTF-8
    user.set("followers_count", Value::integer(static_cast<std::int64_t>(rng() % 50000)));
    user.set("verified", Value::boolean(rng() % 10 == 0));
    user.set("url", rng() % 2 ? Value::string("https://example.com/u/" + std::to_string(i)) : Value::null());
    user.set("created_at", Value::string("Mon Sep 2" + std::to_string(rng() % 10) + " 12:00:00 +0000 2024"));
    Array hashtags;
    for (int h = 0, n = static_cast<int>(rng() % 3); h < n; ++h) {
      Dictionary tag;
      tag.set("text", Value::string(words[rng() % 14]));
      tag.set("indices", Value::array({Value::integer(static_cast<std::int64_t>(rng() % 100)),
                                       Value::integer(static_cast<std::int64_t>(rng() % 100 + 100))}));
      hashtags.push_back(Value::dictionary(std::move(tag)));
    }
    Dictionary entities;
    entities.set("hashtags", Value::array(std::move(hashtags)));
    entities.set("urls", Value::array({}));
    Dictionary status;
    status.set("created_at", Value::string("Mon Sep 24 03:35:21 +0000 2024"));
    status.set("id", Value::unsignedInteger(rng() | (std::uint64_t{1} << 63)));
    status.set("id_str", Value::string(std::to_string(rng())));
    status.set("text", Value::string(body));
    status.set("truncated", Value::boolean(false));
    status.set("in_reply_to_status_id", rng() % 3 ? Value::null() : Value::integer(static_cast<std::int64_t>(rng() >> 1)));
    status.set("user", Value::dictionary(std::move(user)));
    status.set("entities", Value::dictionary(std::move(entities)));
    status.set("retweet_count", Value::integer(static_cast<std::int64_t>(rng() % 1000)));
    status.set("favorited", Value::boolean(rng() % 2 == 0));
    status.set("lang", Value::string(pick(rng, {"en", "ja", "fr", "de"})));
    statuses.push_back(Value::dictionary(std::move(status)));
    if (i % 64 == 0) text = *NSJSONSerialization::dataWithJSONObject(Value::array(statuses), 0, nullptr);
  }
  Dictionary top;
  top.set("statuses", Value::array(std::move(statuses)));
  return *NSJSONSerialization::dataWithJSONObject(Value::dictionary(std::move(top)), 0, nullptr);
}

// A canada-shaped document: polygons of [longitude, latitude] pairs with many digits.
std::string canadaText() {
  std::mt19937_64 rng(13);
  std::uniform_real_distribution<double> step(-0.01, 0.01);
  Array features;
  std::size_t points = 0;
  while (points * 40 < kTargetBytes) {
    Array rings;
    for (int r = 0; r < 3; ++r) {
      Array ring;
      double lon = -140.0 + static_cast<double>(rng() % 8000) / 100.0, lat = 42.0 + static_cast<double>(rng() % 3000) / 100.0;
      for (int p = 0, n = 200 + static_cast<int>(rng() % 400); p < n; ++p, ++points) {
        lon += step(rng);
        lat += step(rng);
        ring.push_back(Value::array({Value::real(lon), Value::real(lat)}));
      }
      rings.push_back(Value::array(std::move(ring)));
    }
    Dictionary geometry;
    geometry.set("type", Value::string("Polygon"));
    geometry.set("coordinates", Value::array(std::move(rings)));
    Dictionary properties;
    properties.set("name", Value::string("Canada"));
    Dictionary feature;
    feature.set("type", Value::string("Feature"));
    feature.set("properties", Value::dictionary(std::move(properties)));
    feature.set("geometry", Value::dictionary(std::move(geometry)));
    features.push_back(Value::dictionary(std::move(feature)));
  }
  Dictionary top;
  top.set("type", Value::string("FeatureCollection"));
  top.set("features", Value::array(std::move(features)));
  return *NSJSONSerialization::dataWithJSONObject(Value::dictionary(std::move(top)), 0, nullptr);
}

struct Text {
  std::string text;
  simdjson::padded_string padded;
};

const Text& text(int which) {
  static const Text* const texts = [] {
    auto* t = new Text[3];
    t[0].text = document().text;
    t[1].text = twitterText();
    t[2].text = canadaText();
    for (int i = 0; i < 3; ++i) t[i].padded = simdjson::padded_string(t[i].text);
    return t;
  }();
  return texts[which];
}

void readNSJSONSerialization(benchmark::State& state) {
  const Text& doc = text(static_cast<int>(state.range(0)));
  std::uint64_t allocs = 0;
  for (auto _ : state) {
    const std::uint64_t before = allocations.load(std::memory_order_relaxed);
    {
      std::optional<Value> v = NSJSONSerialization::JSONObjectWithData(doc.text, 0, nullptr);
      if (!v) state.SkipWithError("read failed");
      benchmark::DoNotOptimize(v);
    }
    allocs = allocations.load(std::memory_order_relaxed) - before;
  }
  state.counters["allocs"] = static_cast<double>(allocs);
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
  if (const auto s = v.asString()) return Value::string(*s);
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

// Times copying `value` through the public API, freeing each copy untimed; `bytes` is its text's size.
void timeBuilding(benchmark::State& state, const Value& value, std::size_t bytes) {
  for (auto _ : state) {
    Value copy = cloneValue(value);
    benchmark::DoNotOptimize(copy);
    state.PauseTiming();
    copy = Value();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void buildValuesOnly(benchmark::State& state) {
  const Document& doc = document();
  timeBuilding(state, doc.value, doc.text.size());
}

void readSimdjsonDOM(benchmark::State& state) {
  const Text& doc = text(static_cast<int>(state.range(0)));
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

enum class Shape { Store, Twitter, Canada, TwitterRead };

const WriteDocument& writeDocument(Shape shape) {
  static const WriteDocument* const docs = [] {
    auto* d = new WriteDocument[4];
    d[0] = makeWriteDocument(document().value);
    d[1] = makeWriteDocument(jsondocs::twitterShaped());
    d[2] = makeWriteDocument(jsondocs::canadaShaped());
    d[3] = makeWriteDocument(*NSJSONSerialization::JSONObjectWithData(d[1].text, 0, nullptr));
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
    platform::NSErrorPtr error;
    std::optional<std::string> text = NSJSONSerialization::dataWithJSONObject(doc.value, 0, &error);
    if (!text && !NSJSONSerialization::isValidJSONObject(doc.value)) text.reset();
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

// Building the twitter-shaped document through the public API (its long strings, keys and
// non-ASCII text included), as buildValuesOnly does the store-shaped one: what making values
// costs beside writing them.
void buildTwitterValuesOnly(benchmark::State& state) {
  const WriteDocument& doc = writeDocument(Shape::Twitter);
  timeBuilding(state, doc.value, doc.text.size());
}

// ---- Number formatting alone ----

constexpr std::size_t kNumbers = 40000;

struct NumberSet {
  std::vector<double> doubles;
  std::vector<std::int64_t> integers;
};

const NumberSet& numberSet() {
  static const NumberSet* const set = [] {
    auto* s = new NumberSet;
    std::mt19937_64 rng(20261225);
    for (std::size_t i = 0; i < kNumbers; ++i) {
      const double unit = static_cast<double>(rng() >> 11) * 0x1p-53;
      s->doubles.push_back(i % 3 == 0 ? unit * 100 : i % 3 == 1 ? unit * 2048 - 1024 : 10 + unit * 300);
      static constexpr std::uint64_t kBelow[] = {100, 10'000'000, 500, 4};
      s->integers.push_back(static_cast<std::int64_t>(rng() % kBelow[i % 4]));
    }
    return s;
  }();
  return *set;
}

// Writes every number of `values` one after another, each followed by a comma, with `format`.
template <class T, class Format>
void formatNumbers(benchmark::State& state, const std::vector<T>& values, Format format) {
  std::vector<char> out(values.size() * (platform::json::kMaxNumberBytes + 1));
  std::size_t bytes = 0;
  for (auto _ : state) {
    char* p = out.data();
    for (const T& v : values) {
      p = format(p, v);
      *p++ = ',';
    }
    bytes = static_cast<std::size_t>(p - out.data());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * values.size()));
}

char* toCharsDouble(char* p, double d) {
  char* const end = std::to_chars(p, p + platform::json::kMaxNumberBytes, d).ptr;
  for (const char* c = p; c != end; ++c)
    if (*c == '.' || *c == 'e') return end;
  std::memcpy(end, ".0", 2);
  return end + 2;
}

void numbersWriterDoubles(benchmark::State& state) {
  formatNumbers(state, numberSet().doubles, [](char* p, double d) { return platform::json::WriteDouble(p, d); });
}
void numbersToCharsDoubles(benchmark::State& state) { formatNumbers(state, numberSet().doubles, toCharsDouble); }
// Every double of a write document, in document order, to format alone as the writer meets them.
void collectDoubles(const Value& v, std::vector<double>& out) {
  if (v.kind() == Value::Kind::Real) out.push_back(v.realPayload());
  if (const Array* a = v.asArray())
    for (const Value& m : *a) collectDoubles(m, out);
  if (const Dictionary* d = v.asDictionary())
    for (const auto& e : *d) collectDoubles(e.second, out);
}
const std::vector<double>& documentDoubles(Shape shape) {
  static const std::vector<double>* const sets = [] {
    auto* s = new std::vector<double>[2];
    collectDoubles(writeDocument(Shape::Store).value, s[0]);
    collectDoubles(writeDocument(Shape::Canada).value, s[1]);
    return s;
  }();
  return sets[shape == Shape::Store ? 0 : 1];
}
void numbersWriterDocumentDoubles(benchmark::State& state, Shape shape) {
  formatNumbers(state, documentDoubles(shape), [](char* p, double d) { return platform::json::WriteDouble(p, d); });
}
void numbersToCharsDocumentDoubles(benchmark::State& state, Shape shape) {
  formatNumbers(state, documentDoubles(shape), toCharsDouble);
}
void numbersWriterIntegers(benchmark::State& state) {
  formatNumbers(state, numberSet().integers, [](char* p, std::int64_t i) { return platform::json::WriteSigned(p, i); });
}
void numbersToCharsIntegers(benchmark::State& state) {
  formatNumbers(state, numberSet().integers, [](char* p, std::int64_t i) {
    return std::to_chars(p, p + platform::json::kMaxNumberBytes, i).ptr;
  });
}

}  // namespace

BENCHMARK(numbersWriterDoubles)->Name("Numbers/writer/doubles");
BENCHMARK(numbersToCharsDoubles)->Name("Numbers/toChars/doubles");
BENCHMARK_CAPTURE(numbersWriterDocumentDoubles, store, Shape::Store)->Name("Numbers/writer/storeDoubles");
BENCHMARK_CAPTURE(numbersToCharsDocumentDoubles, store, Shape::Store)->Name("Numbers/toChars/storeDoubles");
BENCHMARK_CAPTURE(numbersWriterDocumentDoubles, canada, Shape::Canada)->Name("Numbers/writer/canadaDoubles");
BENCHMARK_CAPTURE(numbersToCharsDocumentDoubles, canada, Shape::Canada)->Name("Numbers/toChars/canadaDoubles");
BENCHMARK(numbersWriterIntegers)->Name("Numbers/writer/integers");
BENCHMARK(numbersToCharsIntegers)->Name("Numbers/toChars/integers");

BENCHMARK(readNSJSONSerialization)->Name("Read/NSJSONSerialization/store")->Arg(0);
BENCHMARK(readSimdjsonDOM)->Name("Read/simdjsonDOM/store")->Arg(0);
BENCHMARK(readNSJSONSerialization)->Name("Read/NSJSONSerialization/twitter")->Arg(1);
BENCHMARK(readSimdjsonDOM)->Name("Read/simdjsonDOM/twitter")->Arg(1);
BENCHMARK(readNSJSONSerialization)->Name("Read/NSJSONSerialization/canada")->Arg(2);
BENCHMARK(readSimdjsonDOM)->Name("Read/simdjsonDOM/canada")->Arg(2);
BENCHMARK_CAPTURE(writeShapeJsonFromObject, store, Shape::Store)->Name("Write/jsonFromObject/store");
BENCHMARK_CAPTURE(writeShape, twitter, Shape::Twitter)->Name("Write/NSJSONSerialization/twitter");
BENCHMARK_CAPTURE(writeShapeSimdjson, twitter, Shape::Twitter)->Name("Write/simdjsonToString/twitter");
BENCHMARK_CAPTURE(writeShapeJsonFromObject, twitter, Shape::Twitter)->Name("Write/jsonFromObject/twitter");
BENCHMARK_CAPTURE(writeShape, twitterRead, Shape::TwitterRead)->Name("Write/NSJSONSerialization/twitterRead");
BENCHMARK_CAPTURE(writeShape, canada, Shape::Canada)->Name("Write/NSJSONSerialization/canada");
BENCHMARK_CAPTURE(writeShapeSimdjson, canada, Shape::Canada)->Name("Write/simdjsonToString/canada");
BENCHMARK_CAPTURE(writeShapeJsonFromObject, canada, Shape::Canada)->Name("Write/jsonFromObject/canada");

BENCHMARK(readNSJSONSerializationCallOnly)->Name("Read/NSJSONSerialization/callOnly");
BENCHMARK(buildValuesOnly)->Name("Read/buildValuesOnly");
BENCHMARK(buildTwitterValuesOnly)->Name("Read/buildValuesOnly/twitter");
BENCHMARK(writeNSJSONSerialization)->Name("Write/NSJSONSerialization");
BENCHMARK(writeSimdjsonToString)->Name("Write/simdjsonToString");

int main(int argc, char** argv) {
  const Document& doc = document();
  std::printf("documents: store %zu bytes (%zu top-level keys), twitter %zu bytes, canada %zu bytes\n", doc.text.size(),
              doc.value.asDictionary()->size(), text(1).text.size(), text(2).text.size());
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
