// The reader's fast paths against the general ones they stand in for: decimal text to double
// against std::from_chars, and strings checked once for the whole text against the per-string
// checks whose faults and offsets they must reproduce.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/NSJSONSerialization.h"
#include "platform/src/DecimalToDouble.h"
#include "platform/src/JsonBlocks.h"
#include "platform/src/Utf8Blocks.h"

using platform::NSErrorPtr;
using platform::NSJSONSerialization;
using platform::Value;

namespace {

struct Reference {
  bool ok;
  double value;
};

Reference fromChars(const std::string& text) {
  double d = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  return {ec == std::errc() && ptr == text.data() + text.size(), d};
}

std::string decimalText(std::uint64_t w, std::int64_t q, bool negative) {
  return (negative ? "-" : "") + std::to_string(w) + "e" + std::to_string(q);
}

// Checks one case: when the fast conversion answers, it answers from_chars's double, bit for
// bit, and only for normal finite results. Returns whether it answered.
bool agrees(std::uint64_t w, std::int64_t q, bool negative) {
  double fast = 0;
  const bool answered = platform::json::DecimalToDouble(w, q, negative, fast);
  if (!answered) return false;
  const std::string text = decimalText(w, q, negative);
  const Reference ref = fromChars(text);
  EXPECT_TRUE(ref.ok && std::isnormal(ref.value)) << text << " answered as " << fast;
  EXPECT_EQ(std::bit_cast<std::uint64_t>(fast), std::bit_cast<std::uint64_t>(ref.value)) << text;
  return true;
}

std::uint64_t digitsOf(std::mt19937_64& rng, int digits) {
  std::uint64_t low = 1;  // 10^(digits - 1); digits <= 19
  for (int i = 1; i < digits; ++i) low *= 10;
  return low + rng() % (low * 9);
}

}  // namespace

TEST(JsonReadNumber, TrickyDecimalsMatchFromChars) {
  struct Case {
    std::uint64_t w;
    std::int64_t q;
  };
  const Case cases[] = {
      {9007199254740993, 0},         // 2^53 + 1: halfway, to even
      {9007199254740995, 0},         // halfway, up to even
      {18014398509481987, 0},        // beyond the exact-integer path
      {9007199254740993, 1},         // halfway times ten
      {90071992547409925, -1},       // 2^53 + 0.5: below halfway
      {17976931348623157, 292},      // the largest double
      {17976931348623159, 292},      // rounds to infinity: not answered
      {22250738585072014, -324},     // the smallest normal
      {22250738585072011, -324},     // the largest subnormal: not answered
      {49406564584124654, -340},     // the smallest subnormal: not answered
      {1, 23},                       // 1e23, the classic hard case
      {8988465674311579, 292},       // 2^1023 nearby
      {10000000000000000000u, -19},  // 19 digits, exactly 1
      {18446744073709551615u, 0},    // the largest mantissa
      {18446744073709551615u, -342},
      {1, 308},
      {1, -307},
      {7205759403792793, 1},
      {4503599627370497, -1},  // half-unit fractions near 2^52
      {9223372036854775807, -3},
      {9223372036854775808u, 2},
      {3, -1},
      {1, 22},
      {9007199254740992, 22},
      {9007199254740993, 22},  // the exact path does not take it: w above 2^53
  };
  for (const Case& c : cases) {
    for (const bool negative : {false, true}) {
      const std::string text = decimalText(c.w, c.q, negative);
      const Reference ref = fromChars(text);
      double fast = 0;
      const bool answered = platform::json::DecimalToDouble(c.w, c.q, negative, fast);
      if (ref.ok && std::isnormal(ref.value)) {
        EXPECT_TRUE(answered) << text;
      } else {
        EXPECT_FALSE(answered) << text;
      }
      if (answered) {
        EXPECT_EQ(std::bit_cast<std::uint64_t>(fast), std::bit_cast<std::uint64_t>(ref.value)) << text;
      }
    }
  }
}

TEST(JsonReadNumber, RandomDecimalsMatchFromChars) {
  std::mt19937_64 rng(20261225);
  std::size_t answered = 0, normal = 0;
  constexpr int kCases = 2'000'000;
  for (int i = 0; i < kCases && !HasFailure(); ++i) {
    const int digits = 1 + static_cast<int>(rng() % 19);
    const std::uint64_t w = digitsOf(rng, digits);
    // Exponents over the whole range and past it, weighted to the common ones.
    const std::int64_t q = i % 4 == 0 ? static_cast<std::int64_t>(rng() % 700) - 360 : static_cast<std::int64_t>(rng() % 60) - 30;
    const bool negative = rng() & 1;
    if (agrees(w, q, negative)) ++answered;
    const Reference ref = fromChars(decimalText(w, q, negative));
    if (ref.ok && std::isnormal(ref.value)) ++normal;
  }
  // Every answer was checked above; declining a normal result is rare enough to go unseen.
  EXPECT_GE(answered + normal / 10000, normal);
}

TEST(JsonReadNumber, HalfwayAndNeighbourDecimalsMatchFromChars) {
  // Exact midpoints between adjacent doubles, and the decimals one unit either side, where the
  // last rounding step decides: (2m + 1) x 2^k written out exactly in decimal.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 200'000 && !HasFailure(); ++i) {
    const std::uint64_t m = (std::uint64_t{1} << 52) | (rng() & ((std::uint64_t{1} << 52) - 1));
    std::uint64_t odd = 2 * m + 1;  // 54 bits: the midpoint's significand
    std::int64_t q = 0;
    const int k = static_cast<int>(rng() % 14) - 4;
    if (k >= 0) {
      // odd x 2^k as an integer, while it fits the 19 digits.
      if (k > 9) continue;
      odd <<= k;
    } else {
      // odd / 2^-k = odd x 5^-k / 10^-k.
      for (int j = 0; j < -k; ++j) odd *= 5;
      q = k;
    }
    for (const std::uint64_t w : {odd - 1, odd, odd + 1}) agrees(w, q, false);
  }
}

TEST(JsonReadNumber, HalfwayProductsOfShortMantissasMatchFromChars) {
  // Short mantissas (at most 2^53) times small powers of ten that land exactly halfway between
  // two doubles, t x 10^q = (t x 5^q) x 2^q with t x 5^q odd and of 54 bits, and their
  // neighbours t - 1 and t + 1: where one exact multiplication once decided the rounding, the
  // 128-bit product must round them to even as well.
  std::mt19937_64 rng(29);
  std::size_t answered = 0;
  for (int i = 0; i < 100'000 && !HasFailure(); ++i) {
    const int q = 1 + static_cast<int>(rng() % 22);
    std::uint64_t five = 1;
    for (int j = 0; j < q; ++j) five *= 5;
    // t odd with t x 5^q in [2^53, 2^54).
    const std::uint64_t lowest = ((std::uint64_t{1} << 53) + five - 1) / five;
    const std::uint64_t highest = ((std::uint64_t{1} << 54) - 1) / five;
    if (highest <= lowest) continue;
    const std::uint64_t t = (lowest + rng() % (highest - lowest)) | 1;
    for (const std::uint64_t w : {t - 1, t, t + 1})
      if (agrees(w, q, rng() & 1)) ++answered;
  }
  EXPECT_GT(answered, 200'000u);
}

namespace {

std::optional<Value> readArray(const std::string& text) {
  NSErrorPtr error;
  std::optional<Value> v = NSJSONSerialization::JSONObjectWithData(text, 0, &error);
  EXPECT_TRUE(v) << (error ? error->localizedDescription() : std::string());
  return v;
}

}  // namespace

TEST(JsonReadNumber, NumbersInADocumentReadAsFromCharsReadsThem) {
  // Forms the reader gathers digits from in different ways: integer and fraction parts of
  // every length, leading zeros of a fraction, exponents with sign and case, past 19 digits.
  std::mt19937_64 rng(11);
  std::vector<std::string> texts;
  auto digitText = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += static_cast<char>('0' + rng() % 10);
    return s;
  };
  for (int i = 0; i < 300'000; ++i) {
    std::string t = rng() % 3 == 0 ? "-" : "";
    const int intDigits = static_cast<int>(rng() % 12);
    if (intDigits == 0) {
      t += "0";
    } else {
      t += static_cast<char>('1' + rng() % 9);
      t += digitText(intDigits - 1);
    }
    const bool fraction = rng() % 4 != 0;
    if (fraction) t += "." + std::string(rng() % 4 == 0 ? rng() % 25 : 0, '0') + digitText(1 + static_cast<int>(rng() % 20));
    if (!fraction || rng() % 3 == 0) {
      static const char* marks[] = {"e", "E", "e+", "e-", "E-"};
      t += marks[rng() % 5] + std::to_string(rng() % (rng() % 8 == 0 ? 400 : 30));
    }
    texts.push_back(std::move(t));
  }
  // Numbers beyond a double's range make the whole document an error: keep only the others.
  std::vector<std::string> kept;
  std::string inRange = "[";
  for (const std::string& t : texts) {
    const Reference ref = fromChars(t);
    if (!ref.ok || std::isinf(ref.value)) continue;
    inRange += (kept.empty() ? "" : ",") + t;
    kept.push_back(t);
  }
  inRange += "]";
  ASSERT_GT(kept.size(), texts.size() / 2);
  std::optional<Value> v = readArray(inRange);
  ASSERT_TRUE(v && v->asArray());
  ASSERT_EQ(v->asArray()->size(), kept.size());
  for (std::size_t i = 0; i < kept.size() && !HasFailure(); ++i) {
    const Value& item = (*v->asArray())[i];
    ASSERT_EQ(item.kind(), Value::Kind::Real) << kept[i];
    EXPECT_EQ(std::bit_cast<std::uint64_t>(item.realPayload()), std::bit_cast<std::uint64_t>(fromChars(kept[i]).value))
        << kept[i];
  }
}

// Keys of every length around the inline limit and the hash's word size, non-ASCII and escaped
// ones among them, that differ only in their last byte: each read key is found by its text, in
// the document's index and in a dictionary built from it by code, and a repeat of each keeps
// its first place.
TEST(JsonReadKeys, KeysOfEveryLengthAreFoundAndRepeatsMerge) {
  std::vector<std::string> keys;
  for (std::size_t length = 0; length <= 40; ++length) {
    for (const char last : {'a', 'b'}) {
      std::string k;
      while (k.size() + 1 < length) k += (k.size() % 5 == 2 && k.size() + 3 < length) ? "\xC3\xA9" : "x";
      if (length) k += last;
      if (length == 0 && last == 'b') continue;
      keys.push_back(k);
    }
  }
  auto quoted = [](const std::string& k, std::size_t i) {
    // Every third key spelled with an escape, which the reader decodes into another buffer.
    if (i % 3 == 0 && !k.empty() && k[0] == 'x') return "\"\\u0078" + k.substr(1) + "\"";
    return "\"" + k + "\"";
  };
  std::string text = "{";
  for (std::size_t i = 0; i < keys.size(); ++i) text += quoted(keys[i], i) + ":" + std::to_string(i) + ",";
  for (std::size_t i = 0; i < keys.size(); i += 2) text += quoted(keys[i], i + 1) + ":-" + std::to_string(i) + ",";
  text.back() = '}';
  std::optional<Value> v = readArray(text);
  ASSERT_TRUE(v && v->asDictionary());
  const platform::Dictionary& read = *v->asDictionary();
  ASSERT_EQ(read.size(), keys.size());
  platform::Dictionary built;
  for (const auto& [key, value] : read) built.set(key.view(), value);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(read.entries()[i].first.view(), keys[i]);
    const Value expected = Value::integer(i % 2 ? static_cast<std::int64_t>(i) : -static_cast<std::int64_t>(i));
    const platform::Dictionary* const both[] = {&read, &built};
    for (const platform::Dictionary* d : both) {
      const Value* found = d->find(keys[i]);
      ASSERT_TRUE(found) << "key of " << keys[i].size() << " bytes";
      EXPECT_EQ(*found, expected) << keys[i];
    }
  }
  EXPECT_FALSE(read.contains("x"));
  EXPECT_FALSE(read.contains(keys.back() + "a"));
}

namespace {

// Keys whose repeats the dictionary builder may miss or invent: short and empty ones, non-ASCII
// ones, keys the same in their first 8 or 13 bytes, inline pairs whose two node words fold to the
// same fingerprint (the first six bytes swapped with the last six), and long keys the same in
// length and in their first and last eight bytes (the same fingerprint too).
std::vector<std::string> trickyKeys() {
  return {"", "a", "b", "\xC3\xA9", "id", "abcdefgh", "abcdefgh1", "abcdefgh2", "abcdefghijklm1", "abcdefghijklm2",
          "abcdefXYghijkl", "ghijklXYabcdef", "pq\xC3\xA9stXYuv\xE2\x98\x85w", "uv\xE2\x98\x85wXYpq\xC3\xA9st",
          "followers_count", "followers_coun7", "abcdefgh1234ijklmnop", "abcdefgh5678ijklmnop",
          "\xE6\x97\xA5\xE6\x9C\xAC-long-key-\xE6\x97\xA5\xE6\x9C\xAC", "\xE6\x97\xA5\xE6\x9C\xAC-lon9-key-\xE6\x97\xA5\xE6\x9C\xAC",
          std::string(300, 'k'), std::string(299, 'k') + "j"};
}

// An object of the given members read, against a plain merge of the same members: the first
// place of each key with its last value, every key found with that value, and no other key.
void expectMergedAsPlainly(const std::vector<std::string>& keys) {
  std::string text = "{";
  for (std::size_t i = 0; i < keys.size(); ++i) text += (i ? ",\"" : "\"") + keys[i] + "\":" + std::to_string(i);
  text += "}";
  std::vector<std::pair<std::string, std::int64_t>> merged;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    auto at = std::find_if(merged.begin(), merged.end(), [&](const auto& m) { return m.first == keys[i]; });
    if (at == merged.end())
      merged.emplace_back(keys[i], static_cast<std::int64_t>(i));
    else
      at->second = static_cast<std::int64_t>(i);
  }
  NSErrorPtr error;
  std::optional<Value> v = NSJSONSerialization::JSONObjectWithData(text, 0, &error);
  ASSERT_TRUE(v && v->asDictionary()) << text;
  const platform::Dictionary& d = *v->asDictionary();
  ASSERT_EQ(d.size(), merged.size()) << text;
  for (std::size_t i = 0; i < merged.size(); ++i) {
    EXPECT_EQ(d.entries()[i].first.view(), merged[i].first) << text;
    EXPECT_EQ(d.entries()[i].second, Value::integer(merged[i].second)) << text;
    const Value* found = d.find(merged[i].first);
    ASSERT_TRUE(found) << merged[i].first << " in " << text;
    EXPECT_EQ(*found, Value::integer(merged[i].second)) << merged[i].first << " in " << text;
  }
  for (const std::string& other : trickyKeys()) {
    const bool absent = std::none_of(keys.begin(), keys.end(), [&](const std::string& k) { return k == other; });
    EXPECT_FALSE(absent && d.contains(other)) << other << " in " << text;
  }
}

}  // namespace

// Dictionaries of 1 to 20 members, below and above the size that has an index: every member in
// turn repeating every earlier one, with the keys that share a fingerprint side by side; then
// random draws from the same keys, with many repeats.
TEST(JsonReadKeys, RepeatsAtEveryPositionMergeAsAPlainMergeDoes) {
  const std::vector<std::string> pool = trickyKeys();
  for (std::size_t n = 1; n <= 20 && !HasFailure(); ++n) {
    for (std::size_t offset : {std::size_t{0}, std::size_t{9}, std::size_t{14}}) {
      std::vector<std::string> keys;
      for (std::size_t i = 0; i < n; ++i) keys.push_back(pool[(i + offset) % pool.size()]);
      expectMergedAsPlainly(keys);
      for (std::size_t j = 1; j < n; ++j)
        for (std::size_t i = 0; i < j; ++i) {
          std::vector<std::string> repeated = keys;
          repeated[j] = keys[i];
          expectMergedAsPlainly(repeated);
        }
    }
  }
  std::mt19937 rng(5);
  for (int trial = 0; trial < 2000 && !HasFailure(); ++trial) {
    std::vector<std::string> keys(1 + rng() % 20);
    const std::size_t span = 2 + rng() % (pool.size() - 1);  // few distinct keys: many repeats
    for (std::string& k : keys) k = pool[rng() % span];
    expectMergedAsPlainly(keys);
  }
}

// Dictionaries of one document with the same member count, one after another or nested: the
// same keys in the same order (which share an index), the same keys in another order, one key
// changed at its start, middle or end (inline and long keys, non-ASCII ones), repeated keys
// before and after an equal dictionary without them, and counts 16 apart. Each reads as a plain
// merge of its own members, finds its own keys and none of the others', and a copy changed by
// code leaves the dictionaries read beside it as they were.
TEST(JsonReadKeys, DictionariesWithTheSameKeysShareAnIndexAndStaySeparate) {
  const std::vector<std::string> pool = trickyKeys();
  auto firstKeys = [&](std::size_t n) {
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < n; ++i) keys.push_back(pool[i % pool.size()] + "_" + std::to_string(i));
    return keys;
  };
  std::vector<std::vector<std::string>> objects;
  for (const std::size_t n : {std::size_t{3}, std::size_t{9}, std::size_t{16}, std::size_t{25}, std::size_t{41}}) {
    const std::vector<std::string> keys = firstKeys(n);
    objects.push_back(keys);
    objects.push_back(keys);  // the same again: shares the index
    std::vector<std::string> reversed(keys.rbegin(), keys.rend());
    objects.push_back(reversed);
    for (const std::size_t at : {std::size_t{0}, n / 2, n - 1}) {
      for (const std::size_t byte : {std::size_t{0}, std::size_t{7}, std::size_t{1000}}) {
        std::vector<std::string> changed = keys;
        std::string& k = changed[at];
        k[std::min(byte, k.size() - 1)] ^= 0x01;
        objects.push_back(changed);
        objects.push_back(keys);
      }
    }
    std::vector<std::string> repeated = keys;
    repeated[n - 1] = keys[0];
    objects.push_back(repeated);
    objects.push_back(repeated);
    objects.push_back(keys);
    objects.push_back(firstKeys(n + 16));  // the same place in the cache, another count
    objects.push_back(keys);
  }
  std::string text = "[";
  std::int64_t value = 0;
  for (std::size_t o = 0; o < objects.size(); ++o) {
    text += o ? ",{" : "{";
    for (std::size_t i = 0; i < objects[o].size(); ++i)
      text += (i ? ",\"" : "\"") + objects[o][i] + "\":" + std::to_string(value++);
    text += "}";
  }
  text += "]";
  NSErrorPtr error;
  std::optional<Value> v = NSJSONSerialization::JSONObjectWithData(text, 0, &error);
  ASSERT_TRUE(v && v->asArray());
  const platform::Array& read = *v->asArray();
  ASSERT_EQ(read.size(), objects.size());
  value = 0;
  for (std::size_t o = 0; o < objects.size(); ++o) {
    platform::Dictionary expected;
    for (const std::string& key : objects[o]) expected.set(key, Value::integer(value++));
    const platform::Dictionary* d = read[o].asDictionary();
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, expected) << "object " << o;
    for (const auto& [key, item] : expected) {
      const Value* found = d->find(key.view());
      ASSERT_TRUE(found) << key.view() << " in object " << o;
      EXPECT_EQ(*found, item) << key.view() << " in object " << o;
    }
    for (const std::vector<std::string>& other : objects)
      for (const std::string& key : other) EXPECT_EQ(d->contains(key), expected.contains(key)) << key << " in " << o;
  }
  // A copy of the first 9-member dictionary changed by code; the one read after it, which shares
  // its index, is unchanged.
  std::size_t first = 0;
  while (read[first].asDictionary()->size() != 9) ++first;
  platform::Dictionary copy = *read[first].asDictionary();
  copy.set(objects[first][0], Value::string("changed"));
  copy.set("added", Value::boolean(true));
  const platform::Dictionary& twin = *read[first + 1].asDictionary();
  EXPECT_EQ(twin.size(), 9u);
  EXPECT_FALSE(twin.contains("added"));
  std::size_t before = 0;  // the members ahead of the twin's first, each with its own number
  for (std::size_t o = 0; o <= first; ++o) before += objects[o].size();
  EXPECT_EQ(*twin.find(objects[first][0]), Value::integer(static_cast<std::int64_t>(before)));
  EXPECT_EQ(*copy.find(objects[first][0]), Value::string("changed"));
  EXPECT_TRUE(copy.contains("added"));
}

namespace {

// The offset and the description of a read's fault, or -1 and "" when the text was read.
std::pair<std::int64_t, std::string> faultOf(const std::string& text) {
  NSErrorPtr error;
  std::optional<Value> v = NSJSONSerialization::JSONObjectWithData(text, 0, &error);
  if (v) return {-1, ""};
  if (!error) return {-2, "no error"};
  const Value* index = error->userInfo().find("NSJSONSerializationErrorIndex");
  return {index ? index->integerPayload() : -3, error->localizedDescription()};
}

// Strings of non-ASCII text, with escapes in some, until the array's text reaches `bytes`.
std::string nonAsciiStrings(std::size_t bytes, std::mt19937& rng) {
  static const char* const pieces[] = {"\xE5\x90\x8D\xE5\x89\x8D", "\xF0\x9F\x8E\xAE", "\xC3\xA9", " ", "level",
                                       "\\n", "\\\"", "\xE3\x80\x82", "\xF4\x8F\xBF\xBF", "\xEE\x80\x80"};
  std::string text = "[";
  while (text.size() < bytes) {
    text += '"';
    for (std::size_t n = 1 + rng() % 40; n > 0; --n) text += pieces[rng() % std::size(pieces)];
    text += "\",";
  }
  return text;
}

}  // namespace

// A document whose text is checked ahead of the strings being read, with one fault placed after
// a valid prefix shorter than, around, and longer than the stretch checked at once, at every
// alignment inside its string, in strings with and without escapes: the fault is reported at
// the byte where it is, and a later fault never hides an earlier one.
TEST(JsonReadUtf8, AFaultAfterALongValidPrefixIsReportedWhereItIs) {
  const std::string faults[] = {"\x80", "\xC0\x80", "\xE0\x9F\xBF", "\xED\xA0\x80", "\xF4\x90\x80\x80",
                                "\xFF", "\xC3",     "\xE2\x82",     "\xF0\x9F\x8E"};
  std::mt19937 rng(99);
  int cases = 0;
  for (const std::size_t prefixBytes : {std::size_t{100}, std::size_t{65536 - 40}, std::size_t{65536 + 3},
                                        std::size_t{131072 - 20}, std::size_t{300000}}) {
    const std::string prefix = nonAsciiStrings(prefixBytes, rng);
    for (std::size_t align = 0; align < 64 && !HasFailure(); ++align) {
      const std::string& fault = faults[(align + prefixBytes) % std::size(faults)];
      const bool escaped = align % 3 == 1;
      const std::string lead = std::string(escaped ? "\\t" : "") + std::string(align, 'x');
      std::string text = prefix + "\"" + lead;
      const std::size_t where = text.size();
      // Another fault in a later string, and the target string's end cut short in some.
      text += fault + (align % 4 == 0 ? "" : "x\xE6\xBC\xA2") + "\",\"\xE6\xBC\xA2\xFF\"]";
      const auto [offset, why] = faultOf(text);
      EXPECT_EQ(offset, static_cast<std::int64_t>(where)) << "prefix " << prefixBytes << ", align " << align;
      EXPECT_NE(why.find("UTF-8"), std::string::npos) << why;
      ++cases;
    }
  }
  EXPECT_EQ(cases, 5 * 64);
}

// The same text with the fault removed reads whole, and a fault outside any string, after many
// non-ASCII strings, is found where the structure is read.
TEST(JsonReadUtf8, TextCheckedAheadReadsWholeAndFaultsOutsideStringsStayStructural) {
  std::mt19937 rng(5);
  std::string text = nonAsciiStrings(200000, rng);
  text.back() = ']';
  std::optional<Value> v = NSJSONSerialization::JSONObjectWithData(text, 0, nullptr);
  ASSERT_TRUE(v && v->asArray());
  std::size_t bytes = 0;
  for (const Value& s : *v->asArray()) bytes += s.asString()->size();
  EXPECT_GT(bytes, 150000u);

  std::string body = text.substr(0, text.size() - 1);
  struct Case {
    std::string tail;
    std::string why;
  };
  const Case cases[] = {
      {",\xFF]", "UTF-8"},                 // not UTF-8 where a value belongs
      {",\xC3\xA9]", "malformed"},         // a well-formed character where a value belongs
      {"\xE2\x82\xAC,\"x\"]", "malformed"},  // after a value, before the comma
  };
  for (const Case& c : cases) {
    const auto [offset, why] = faultOf(body + c.tail);
    EXPECT_EQ(offset, static_cast<std::int64_t>(body.size() + (c.tail[0] == ',' ? 1 : 0))) << c.why;
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
  }
}

// Integers of every length up to 20 digits, near the end of the text and far from it (digits are
// taken a word at a time where a word's bytes remain), each followed by what may end a number.
TEST(JsonReadNumber, IntegersOfEveryLengthReadExactly) {
  std::mt19937_64 rng(3);
  for (int length = 1; length <= 20; ++length) {
    for (int round = 0; round < 200; ++round) {
      std::string digits(1, static_cast<char>('1' + rng() % 9));
      while (static_cast<int>(digits.size()) < length) digits += static_cast<char>('0' + rng() % 10);
      const bool negative = round % 2;
      const std::string text = (negative ? "-" : "") + digits;
      std::uint64_t magnitude = 0;
      const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
      const bool fits = ec == std::errc() && (!negative || magnitude <= (std::uint64_t{1} << 63));
      static const char* const after[] = {"]", ",0]", " ]", "\n]", "}"};
      const std::string tail = after[round % 5];
      // Half with room after the number for a whole word of eight bytes.
      const std::string doc = (tail == "}" ? "{\"k\":" + text + "}" : "[" + text + tail) + std::string(round % 4 < 2 ? 10 : 0, ' ');
      std::optional<Value> v = readArray(doc);
      ASSERT_TRUE(v) << doc;
      const Value& item = v->asArray() ? v->asArray()->front() : *v->asDictionary()->find("k");
      if (!fits) {
        ASSERT_EQ(item.kind(), Value::Kind::Real) << doc;
        EXPECT_EQ(item.realPayload(), fromChars(text).value) << doc;
      } else if (!negative && magnitude > static_cast<std::uint64_t>(INT64_MAX)) {
        ASSERT_EQ(item.kind(), Value::Kind::Unsigned) << doc;
        EXPECT_EQ(item.unsignedPayload(), magnitude) << doc;
      } else {
        ASSERT_EQ(item.kind(), Value::Kind::Integer) << doc;
        EXPECT_EQ(item.integerPayload(), negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude)) << doc;
      }
    }
  }
}

namespace {

// A read of exactly the bytes of `text`, from a buffer of that size: a look past the text's end
// is a fault the address sanitizer sees.
std::pair<std::optional<Value>, NSErrorPtr> readExactly(const std::string& text) {
  const std::unique_ptr<char[]> bytes(new char[text.size()]);
  std::memcpy(bytes.get(), text.data(), text.size());
  NSErrorPtr error;
  std::optional<Value> v = NSJSONSerialization::JSONObjectWithData(std::string_view(bytes.get(), text.size()), 0, &error);
  return {std::move(v), error};
}

std::int64_t errorIndex(const NSErrorPtr& error) {
  const Value* index = error ? error->userInfo().find("NSJSONSerializationErrorIndex") : nullptr;
  return index ? index->integerPayload() : -1;
}

}  // namespace

// Whole and fractional digits, 1 to 20 of each, every number ending at each distance from
// the text's end up to a little more than the widest digit load (where the digits are taken one
// at a time, a word at a time, or both), and cut by the end itself: each reads as from_chars
// reads it, integers as integers of the same kind.
TEST(JsonReadNumber, PartsOfEveryLengthAtEveryDistanceFromTheEnd) {
  std::mt19937_64 rng(17);
  auto digitText = [&](int n, bool leading) {
    std::string s;
    for (int i = 0; i < n; ++i) s += static_cast<char>((leading && i == 0 ? '1' : '0') + rng() % (leading && i == 0 ? 9 : 10));
    return s;
  };
  for (int intDigits = 1; intDigits <= 20; ++intDigits) {
    for (int fracDigits = 0; fracDigits <= 20; ++fracDigits) {
      for (std::size_t room = 0; room <= 18 && !HasFailure(); ++room) {
        for (const char* const after : {"]", ",1]", "}", " ]"}) {
          const std::string tail = after;
          // A lone zero integer part now and then ("0.5"); otherwise a leading non-zero digit.
          const bool zero = intDigits == 1 && room % 2 == 0;
          std::string number = ((room + tail.size()) % 3 == 0 ? "-" : "") + (zero ? std::string("0") : digitText(intDigits, true));
          if (fracDigits) number += "." + digitText(fracDigits, false);
          const std::string doc = (tail[0] == '}' ? "{\"k\":" + number : "[" + number) + tail + std::string(room, ' ');
          const auto [v, error] = readExactly(doc);
          ASSERT_TRUE(v) << doc;
          const Value& item = v->asArray() ? v->asArray()->front() : *v->asDictionary()->find("k");
          const bool negative = number[0] == '-';
          std::uint64_t magnitude = 0;
          const auto [ptr, ec] = std::from_chars(number.data() + negative, number.data() + number.size(), magnitude);
          if (fracDigits == 0 && ec == std::errc() && (!negative || magnitude <= (std::uint64_t{1} << 63))) {
            if (!negative && magnitude > static_cast<std::uint64_t>(INT64_MAX)) {
              ASSERT_EQ(item.kind(), Value::Kind::Unsigned) << doc;
              EXPECT_EQ(item.unsignedPayload(), magnitude) << doc;
            } else {
              ASSERT_EQ(item.kind(), Value::Kind::Integer) << doc;
              EXPECT_EQ(item.integerPayload(), negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude)) << doc;
            }
          } else {
            ASSERT_EQ(item.kind(), Value::Kind::Real) << doc;
            EXPECT_EQ(std::bit_cast<std::uint64_t>(item.realPayload()), std::bit_cast<std::uint64_t>(fromChars(number).value)) << doc;
          }
          // The same number as the text's last bytes: read up to the end, then refused as a
          // top-level value that is not a container.
          const auto [alone, aloneError] = readExactly(number);
          EXPECT_FALSE(alone) << number;
          EXPECT_EQ(errorIndex(aloneError), 0) << number;
          ASSERT_TRUE(aloneError);
          EXPECT_NE(aloneError->localizedDescription().find("not an array or object"), std::string::npos) << number;
        }
      }
    }
  }
}

// Forms that are not numbers, at each distance from the text's end: each is refused as an
// invalid number at its first byte, whatever follows it.
TEST(JsonReadNumber, InvalidFormsAreRefusedAtTheirStart) {
  const char* const forms[] = {"1.",      "-",       "01",       "1e",       "1e+",     "-01",       "1.e5",
                               "1.5e",    "00",      "-a",       "1.5.3",    "1x",      "0x1",       "1.2e3.4",
                               "--1",     "1e5e",    "-.5",      "12345678901234567.", "1234567890123456789012.x",
                               "0.12345678901234567890123e", "1E-", "2.5E+x", "-0012"};
  for (const char* form : forms) {
    for (std::size_t room = 0; room <= 18; ++room) {
      for (const char* tail : {"]", "", ",1]"}) {
        const std::string doc = "[" + std::string(form) + tail + std::string(*tail ? room : 0, ' ');
        const auto [v, error] = readExactly(doc);
        EXPECT_FALSE(v) << doc;
        EXPECT_EQ(errorIndex(error), 1) << doc;
        ASSERT_TRUE(error) << doc;
        EXPECT_NE(error->localizedDescription().find("an invalid number"), std::string::npos) << doc;
      }
    }
  }
}

// Random doubles of every magnitude written with 17 significant digits (and in their shortest
// form) read back as the same doubles, in pairs like a map's coordinates.
TEST(JsonReadNumber, DoublesWithSeventeenDigitsReadBackExactly) {
  std::mt19937_64 rng(41);
  std::vector<double> written;
  std::string doc = "[";
  for (int i = 0; i < 200'000; ++i) {
    double d;
    do {
      d = std::bit_cast<double>(i % 2 ? rng() : (rng() & 0x800FFFFFFFFFFFFFull) | (std::uint64_t{1023 + rng() % 16} << 52));
    } while (!std::isfinite(d));
    char text[40];
    if (i % 5 == 4) {
      const auto [end, ec] = std::to_chars(text, text + sizeof text, d);
      *end = 0;
    } else {
      std::snprintf(text, sizeof text, "%.17g", d);
    }
    // Pairs in brackets, as coordinates are written.
    doc += std::string(i % 2 ? "," : (i ? "],[" : "[")) + text;
    written.push_back(d);
  }
  doc += "]]";
  const auto [v, error] = readExactly(doc);
  ASSERT_TRUE(v && v->asArray()) << (error ? error->localizedDescription() : std::string());
  ASSERT_EQ(v->asArray()->size(), written.size() / 2);
  for (std::size_t i = 0; i < written.size() && !HasFailure(); ++i) {
    const Value& item = (*(*v->asArray())[i / 2].asArray())[i % 2];
    // (The shortest text of a large whole double is an integer's, and reads as one.)
    const double read = item.kind() == Value::Kind::Real      ? item.realPayload()
                        : item.kind() == Value::Kind::Integer ? static_cast<double>(item.integerPayload())
                                                              : static_cast<double>(item.unsignedPayload());
    EXPECT_EQ(std::bit_cast<std::uint64_t>(read), std::bit_cast<std::uint64_t>(written[i])) << i;
  }
}

namespace {

// The byte a plain scan stops at, and whether it passed a byte of 0x80 or more.
std::pair<std::size_t, bool> plainStop(const std::string& text, std::size_t from) {
  bool high = false;
  for (std::size_t i = from; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\' || c < 0x20) return {i, high};
    high = high || c >= 0x80;
  }
  return {text.size(), high};
}

}  // namespace

// The stops found from the block masks against a plain scan, with every fill the build has, on
// texts of every size around the block and window lengths: from each stop to the next (strings
// that follow one another) and with jumps over stretches the reader would not ask about.
TEST(JsonReadBlocks, StopsFromTheMasksAreThoseOfAPlainScan) {
  using platform::json::SpecialBytes;
  namespace blocks = platform::json::blocks;
  std::vector<std::pair<const char*, blocks::FillFunction>> fills = {{"scalar", blocks::fillScalar}};
#if defined(__x86_64__)
  fills.push_back({"sse2", blocks::fillSse2});
  if (__builtin_cpu_supports("avx2")) fills.push_back({"avx2", blocks::fillAvx2});
  if (blocks::hasAvx512()) fills.push_back({"avx512", blocks::fillAvx512});
#endif
  // Mostly plain bytes, so that stops are far apart as often as close together.
  const char alphabet[] = {'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', ' ', '"', '\\', '\n', '\x1F', '\x00', '\x7F',
                           '\x80', '\xC3', '\xFF', '!', '#', ']', '\x20'};
  std::mt19937 rng(17);
  for (const std::size_t size : {0, 1, 31, 63, 64, 65, 127, 128, 1000, 1023, 1024, 1025, 1089, 4096, 5000}) {
    for (int round = 0; round < 6; ++round) {
      std::string text(size, 'a');
      // Some texts with long runs without a stop, some dense with them.
      const unsigned density = round % 3 == 0 ? 1 : round % 3 == 1 ? 8 : 100;
      for (char& c : text)
        if (rng() % 100 < density) c = alphabet[8 + rng() % (std::size(alphabet) - 8)];
        else if (rng() % 4 == 0) c = alphabet[rng() % std::size(alphabet)];
      const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
      for (const auto& [name, fill] : fills) {
        SpecialBytes specials(begin, text.size(), fill);
        std::size_t at = size ? rng() % size : 0;
        while (true) {
          bool high = false;
          const std::size_t stop = static_cast<std::size_t>(specials.next(begin + at, high) - begin);
          const auto [expected, expectedHigh] = plainStop(text, at);
          ASSERT_EQ(stop, expected) << name << ", size " << size << ", round " << round << ", from " << at;
          ASSERT_EQ(high, expectedHigh) << name << ", size " << size << ", round " << round << ", from " << at;
          if (stop >= size) break;
          at = rng() % 4 == 0 ? stop + 1 + rng() % 1500 : stop + 1;
          if (at > size) at = size;
        }
      }
    }
  }
}

// Strings with escapes, non-ASCII text and runs of backslashes before quotes, starting at every
// alignment of a block, short and long enough to run over several blocks and windows, read as
// their pieces decode; the same strings as keys.
TEST(JsonReadStrings, EscapesAtEveryAlignmentAndAcrossBlocksDecode) {
  struct Piece {
    const char* json;
    const char* decoded;
  };
  const Piece pieces[] = {{"a", "a"},           {"level ", "level "},   {"\\\\", "\\"},
                          {"\\\"", "\""},       {"\\\\\\\"", "\\\""}, {"\\\\\\\\", "\\\\"},
                          {"\\n", "\n"},         {"\\/", "/"},         {"\\u00e9", "\xC3\xA9"},
                          {"\\ud83c\\udfae", "\xF0\x9F\x8E\xAE"}, {"\xE6\x97\xA5", "\xE6\x97\xA5"},
                          {"\xF0\x9F\x98\x82", "\xF0\x9F\x98\x82"}, {"\\u0000", ""}};
  std::mt19937 rng(23);
  int cases = 0;
  for (std::size_t align = 0; align < 64; ++align) {
    for (const std::size_t pieceCount : {1, 5, 30, 300}) {
      std::string json, decoded;
      for (std::size_t i = 0; i < pieceCount; ++i) {
        const Piece& p = pieces[rng() % std::size(pieces)];
        json += p.json;
        // The escaped NUL (the one empty entry) decodes to a zero byte.
        decoded += *p.decoded ? std::string(p.decoded) : std::string(1, '\0');
      }
      // The string's opening quote at 1 + align, after spaces or after another string.
      const std::string lead = align % 2 || align < 4 ? std::string(align, ' ') : "\"" + std::string(align - 3, 'x') + "\",";
      const std::string text = "[" + lead + "\"" + json + "\"]";
      const std::string keyed = "{" + std::string(align, ' ') + "\"" + json + "\":1}";
      std::optional<Value> v = NSJSONSerialization::JSONObjectWithData(text, 0, nullptr);
      ASSERT_TRUE(v && v->asArray() && !v->asArray()->empty()) << text;
      EXPECT_EQ(*v->asArray()->back().asString(), decoded) << text;
      std::optional<Value> k = NSJSONSerialization::JSONObjectWithData(keyed, 0, nullptr);
      ASSERT_TRUE(k && k->asDictionary()) << keyed;
      EXPECT_TRUE(k->asDictionary()->find(decoded)) << keyed;
      ++cases;
    }
  }
  EXPECT_EQ(cases, 64 * 4);
}

// Strings of every length up to two blocks and a bit, starting at every place in a block, so that
// their stop falls on each side of the reach of one look at the masks (57 to 64 bytes from the
// start) and of the window's end: plain, ending in a non-ASCII character, and with a control
// character as the last byte, which is refused where it is.
TEST(JsonReadStrings, StopsAtEveryDistanceFromEveryStartAreFound) {
  for (std::size_t align = 0; align < 64 && !HasFailure(); ++align) {
    for (std::size_t length = 0; length <= 140 && !HasFailure(); ++length) {
      const std::string lead(align, ' ');
      std::string plain(length, 'a');
      for (std::size_t i = 0; i < length; ++i) plain[i] = static_cast<char>('a' + (i * 7 + align) % 26);
      std::string accented = plain;
      if (length >= 2) accented.replace(length - 2, 2, "\xC3\xA9");
      for (const std::string& s : {plain, accented}) {
        // The masks' window starts at the first string read: the empty one before.
        const std::string text = "[\"\"," + lead + "\"" + s + "\"," + std::string(align % 7, ' ') + "\"x\"]";
        std::optional<Value> v = NSJSONSerialization::JSONObjectWithData(text, 0, nullptr);
        ASSERT_TRUE(v && v->asArray() && v->asArray()->size() == 3) << text;
        EXPECT_EQ(*(*v->asArray())[1].asString(), s) << "align " << align << ", length " << length;
      }
      if (length == 0) continue;
      std::string control = plain;
      control.back() = '\x01';
      const std::string text = "[\"\"," + lead + "\"" + control + "\"]";
      const auto [at, why] = faultOf(text);
      EXPECT_EQ(at, static_cast<std::int64_t>(text.find('\x01'))) << "align " << align << ", length " << length;
      EXPECT_NE(why.find("control character"), std::string::npos) << why;
    }
  }
}

// A fault inside a string after valid strings that fill several windows of masks, at every
// alignment in the string: reported where the reader finds it (a control character at its byte,
// a bad escape and an unterminated string at the opening quote), never a later one first.
TEST(JsonReadStrings, StringFaultsAfterALongValidPrefixAreReportedWhereTheyAre) {
  struct Fault {
    const char* text;
    bool atQuote;  // reported at the string's opening quote rather than at the fault's byte
    const char* why;
  };
  const Fault faults[] = {{"\x01", false, "control character"}, {"\n", false, "control character"},
                          {"\\x", true, "escape"},             {"\\ud800x", true, "escape"},
                          {"\\u12", true, "escape"}};
  std::mt19937 rng(31);
  int cases = 0;
  for (const std::size_t prefixBytes : {std::size_t{10}, std::size_t{1000}, std::size_t{1030}, std::size_t{5000}}) {
    const std::string prefix = nonAsciiStrings(prefixBytes, rng);
    for (std::size_t align = 0; align < 64 && !HasFailure(); ++align) {
      const Fault& fault = faults[(align + prefixBytes) % std::size(faults)];
      // Plain or non-ASCII bytes before the fault, after an escape in some.
      std::string lead = align % 3 == 1 ? "\\\\" : "";
      while (lead.size() < align) lead += align % 2 || lead.size() + 1 == align ? "x" : "\xC3\xA9";
      const std::string opening = prefix + "\"";
      const std::string head = opening + lead;
      const std::size_t where = fault.atQuote ? opening.size() - 1 : head.size();
      // A later fault of another kind, after the string.
      const auto [offset, why] = faultOf(head + fault.text + "x\",\"\x02\"]");
      EXPECT_EQ(offset, static_cast<std::int64_t>(where)) << "prefix " << prefixBytes << ", align " << align << ": " << why;
      EXPECT_NE(why.find(fault.why), std::string::npos) << why;
      // Cut short: the text ends inside the string, after its last valid byte.
      const auto [cutOffset, cutWhy] = faultOf(opening + std::string(align, 'y'));
      EXPECT_EQ(cutOffset, static_cast<std::int64_t>(opening.size() - 1)) << "prefix " << prefixBytes << ", align " << align;
      EXPECT_NE(cutWhy.find("unterminated"), std::string::npos) << cutWhy;
      ++cases;
    }
  }
  EXPECT_EQ(cases, 4 * 64);
}

namespace {

// Records of one kind, as a feed or a store has them: the same keys in the same order (short,
// 14 to 28 bytes, non-ASCII, spelled with an escape), nested records in a place of their own,
// and a few that differ (space around a comma or before a colon, a key changed in its last byte,
// a repeated key in two records running, a key longer than the 28 bytes a key after the first
// can be matched by, a member more, more than 16 members).
std::string recordsText() {
  const std::string keys[] = {"id",   "followers_count", "in_reply_to_status_id", "long_key_" + std::string(19, 'x'),
                              "\xE6\x97\xA5\xE6\x9C\xAC", "\\u0078scaped", "user"};
  std::string text;
  for (int r = 0; r < 12; ++r) {
    text += r ? ",{" : "{";
    for (std::size_t k = 0; k < std::size(keys); ++k) {
      std::string key = keys[k];
      if (r == 5 && k == 1) key.back() = 'T';
      if ((r == 7 || r == 8) && k == 2) key = keys[0];  // repeats "id": its last value wins
      const char* comma = r == 6 && k == 2 ? ", \"" : r == 6 && k == 4 ? " ,\"" : ",\"";
      text += (k ? comma : "\"") + key + (r == 3 && k == 5 ? "\" :" : "\":");
      if (key == "user")
        text += "{\"name\":\"n" + std::to_string(r) + "\",\"tags\":[{\"t\":1},{\"t\":2,\"u\":3}]}";
      else
        text += std::to_string(r * 100 + static_cast<int>(k));
    }
    if (r == 4) text += ",\"long_key_" + std::string(20, 'y') + "\":null";
    if (r == 9) text += ",\"extra\":true";
    if (r == 10)
      for (int k = 0; k < 20; ++k) text += ",\"more_" + std::to_string(k) + "\":" + std::to_string(k);
    text += "}";
  }
  return text;
}

// Where one read is made: the same records after a prefix of the same length that leaves the
// reader its expectations for them, or that takes all it keeps for one read (it keeps them for
// 64 places of a document; these 64 nested objects are as many places) so that the records are
// read without any.
std::string withPrefix(bool expectations, const std::string& records) {
  std::string nested;
  for (int i = 0; i < 64; ++i) nested += "{\"n\":";
  nested += "0" + std::string(64, '}');
  const std::string prefix = expectations ? "\"" + std::string(nested.size() - 2, 'p') + "\"" : nested;
  return "{\"prefix\":" + prefix + ",\"records\":[" + records + "]}";
}

// Every dictionary of v finds each of its keys' values, at any depth.
void expectEveryKeyFound(const Value& v, const std::string& where) {
  if (const platform::Array* a = v.asArray()) {
    for (std::size_t i = 0; i < a->size(); ++i) expectEveryKeyFound((*a)[i], where + "/" + std::to_string(i));
  } else if (const platform::Dictionary* d = v.asDictionary()) {
    for (const auto& [key, item] : *d) {
      const Value* found = d->find(key.view());
      ASSERT_TRUE(found) << key.view() << " at " << where;
      EXPECT_EQ(found, &item) << key.view() << " at " << where;
      expectEveryKeyFound(item, where + "/" + std::string(key.view()));
    }
  }
}

}  // namespace

// Objects whose keys the reader expects from the ones read before in the same place read as
// those read without expectations: the same values in the same order, repeats merged, every key
// found; and the expectations are used (a long key read by them shares the text of the one
// expected, one read without them has its own).
TEST(JsonReadExpectedKeys, RecordsReadAsWithoutExpectations) {
  const std::string records = recordsText();
  std::optional<Value> expected = readArray(withPrefix(true, records));
  std::optional<Value> plain = readArray(withPrefix(false, records));
  ASSERT_TRUE(expected && plain);
  const platform::Array& a = *expected->asDictionary()->find("records")->asArray();
  const platform::Array& b = *plain->asDictionary()->find("records")->asArray();
  ASSERT_EQ(a.size(), 12u);
  ASSERT_EQ(b.size(), 12u);
  for (std::size_t r = 0; r < a.size(); ++r) {
    EXPECT_EQ(NSJSONSerialization::dataWithJSONObject(a[r], 0, nullptr), NSJSONSerialization::dataWithJSONObject(b[r], 0, nullptr))
        << "record " << r;
    expectEveryKeyFound(a[r], "record " + std::to_string(r));
  }
  EXPECT_EQ(*a[7].asDictionary()->find("id"), Value::integer(702));
  EXPECT_EQ(a[7].asDictionary()->size(), 6u);
  EXPECT_EQ(*a[8].asDictionary()->find("id"), Value::integer(802));
  EXPECT_EQ(a[8].asDictionary()->size(), 6u);
  EXPECT_EQ(a[5].asDictionary()->find("followers_count"), nullptr);
  EXPECT_EQ(a[10].asDictionary()->size(), 27u);
  const auto keyText = [](const platform::Array& records, std::size_t r) {
    return records[r].asDictionary()->entries()[1].first.view().data();
  };
  EXPECT_EQ(keyText(a, 2), keyText(a, 3));
  EXPECT_NE(keyText(b, 2), keyText(b, 3));
}

// Faults in or after objects read with expectations are those read without: the text cut at
// every length, and every byte of the later records changed to one that ends a key, a string or
// a token early, or to bytes that are not UTF-8.
TEST(JsonReadExpectedKeys, FaultsAreThoseReadWithoutExpectations) {
  const std::string records = recordsText();
  const std::string withText = withPrefix(true, records), withoutText = withPrefix(false, records);
  ASSERT_EQ(withText.size(), withoutText.size());
  // Cut after the prefix, where the two texts are the same.
  for (std::size_t n = withText.find(",\"records\""); n <= withText.size(); ++n)
    ASSERT_EQ(faultOf(withText.substr(0, n)), faultOf(withoutText.substr(0, n))) << "cut at " << n;
  const std::size_t from = withText.find("{\"id\":300");
  ASSERT_NE(from, std::string::npos);
  for (std::size_t at = from; at < withText.size(); ++at) {
    for (const char* change : {"\"", "\\", " ", "x", "\x01", "\x80", "\xFF", "\xC3", ":"}) {
      std::string a = withText, b = withoutText;
      a[at] = b[at] = *change;
      ASSERT_EQ(faultOf(a), faultOf(b)) << "byte " << at << " made " << static_cast<int>(static_cast<unsigned char>(*change));
    }
  }
}

// The expectations of one read never reach the next: a read after one with the same keys, whose
// values were freed, at other places of its arena, and after a read that failed halfway.
TEST(JsonReadExpectedKeys, EachReadHasItsOwnExpectations) {
  const std::string records = recordsText();
  {
    std::optional<Value> first = readArray(withPrefix(true, records));
    ASSERT_TRUE(first);
  }
  const std::string whole = withPrefix(true, records);
  EXPECT_FALSE(faultOf(whole.substr(0, whole.size() - 100)).second.empty());
  const std::string later = "{\"before\":\"" + std::string(777, 'b') + "\",\"records\":[" + records + "]}";
  std::optional<Value> second = readArray(later);
  std::optional<Value> reference = readArray(withPrefix(false, records));
  ASSERT_TRUE(second && reference);
  EXPECT_EQ(NSJSONSerialization::dataWithJSONObject(*second->asDictionary()->find("records"), 0, nullptr),
            NSJSONSerialization::dataWithJSONObject(*reference->asDictionary()->find("records"), 0, nullptr));
}

namespace {

// Whether text is well-formed UTF-8, a sequence at a time by the rules themselves.
bool plainlyWellFormed(const std::string& text) {
  const auto* q = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = q + text.size();
  while (q < end) {
    const unsigned char lead = *q;
    std::size_t n;
    std::uint32_t c;
    if (lead < 0x80) n = 1, c = lead;
    else if (lead >= 0xC2 && lead < 0xE0) n = 2, c = lead & 0x1F;
    else if (lead >= 0xE0 && lead < 0xF0) n = 3, c = lead & 0x0F;
    else if (lead >= 0xF0 && lead < 0xF5) n = 4, c = lead & 0x07;
    else return false;
    if (static_cast<std::size_t>(end - q) < n) return false;
    for (std::size_t i = 1; i < n; ++i) {
      if ((q[i] & 0xC0) != 0x80) return false;
      c = (c << 6) | (q[i] & 0x3F);
    }
    const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < least[n] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    q += n;
  }
  return true;
}

}  // namespace

// The UTF-8 checks of every width this processor has against the rules, one sequence at a
// time: well-formed and ill-formed sequences (cut short, overlong, surrogates, above U+10FFFF,
// stray continuations) at every place around the 16-, 32- and 64-byte steps, in texts of every
// length up to three steps of the widest, and ending at the text's end.
TEST(JsonReadUtf8, ChecksOfEveryWidthAgreeWithTheRules) {
  namespace utf8 = platform::json::utf8;
  using Check = bool (*)(const unsigned char*, std::size_t);
  std::vector<std::pair<const char*, Check>> checks;
#if defined(__x86_64__)
  if (__builtin_cpu_supports("ssse3")) checks.push_back({"ssse3", utf8::wellFormedUtf8Ssse3});
  if (__builtin_cpu_supports("avx2")) checks.push_back({"avx2", utf8::wellFormedUtf8Avx2});
  if (platform::json::blocks::hasAvx512()) checks.push_back({"avx512", utf8::wellFormedUtf8Avx512});
#endif
  if (checks.empty()) GTEST_SKIP() << "no vector check on this processor";
  const std::string pieces[] = {"\xC3\xA9", "\xE6\x97\xA5", "\xF0\x9F\x8E\xAE", "\xF4\x8F\xBF\xBF", "\xEE\x80\x80",
                                "\xED\x9F\xBF", "\xC3", "\xE6\x97", "\xF0\x9F\x8E", "\x80", "\xBF\xBF", "\xC0\x80",
                                "\xC1\xBF", "\xE0\x9F\xBF", "\xF0\x8F\xBF\xBF", "\xED\xA0\x80", "\xED\xBF\xBF",
                                "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\xFF", "\xE6\x97\xA5\xA5", "\xC3\xA9\xA9"};
  std::mt19937 rng(23);
  for (std::size_t size = 0; size <= 200; ++size) {
    for (const std::string& piece : pieces) {
      for (std::size_t at = 0; at + piece.size() <= size; ++at) {
        // ASCII, or well-formed non-ASCII text, around the piece.
        std::string text(size, 'a');
        if (rng() % 2) {
          for (std::size_t i = 0; i + 2 <= size; i += 2) text.replace(i, 2, "\xC3\xA9");
          for (std::size_t i = at > 0 && (text[at] & 0xC0) == 0x80 ? at - 1 : at; i < at + piece.size() || (i < size && (text[i] & 0xC0) == 0x80); ++i)
            text[i] = 'a';
        }
        text.replace(at, piece.size(), piece);
        const bool expected = plainlyWellFormed(text);
        for (const auto& [name, check] : checks)
          ASSERT_EQ(check(reinterpret_cast<const unsigned char*>(text.data()), text.size()), expected)
              << name << ", " << size << " bytes, piece " << (&piece - pieces) << " at " << at;
      }
    }
  }
}
