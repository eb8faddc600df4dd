// The reader's fast paths against the general ones they stand in for: decimal text to double
// against std::from_chars, and strings checked once for the whole text against the per-string
// checks whose faults and offsets they must reproduce.

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/NSJSONSerialization.h"
#include "platform/src/DecimalToDouble.h"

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
