#pragma once

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace platform::json {

// Numbers as JSON text, written without the general std::to_chars path and byte for byte as it
// writes them: integers in decimal; doubles in the shortest text that reads back to the same
// double, fixed or scientific, whichever is shorter (fixed on a tie), with ".0" added when that
// text has neither '.' nor 'e' so that it reads back as floating point.

// The room a number's text needs: its longest text is 24 bytes ("-1.2345678901234567e-308"), and
// writing it may use a few bytes past its end as scratch.
inline constexpr std::size_t kMaxNumberBytes = 40;

namespace numbers {

// "00" to "99", the digits of a number written two at a time.
constexpr std::array<char, 200> makeDigitPairs() {
  std::array<char, 200> t{};
  for (int i = 0; i < 100; ++i) {
    t[static_cast<std::size_t>(2 * i)] = static_cast<char>('0' + i / 10);
    t[static_cast<std::size_t>(2 * i + 1)] = static_cast<char>('0' + i % 10);
  }
  return t;
}
inline constexpr std::array<char, 200> kDigitPairs = makeDigitPairs();

constexpr std::array<std::uint64_t, 20> makePowersOfTen() {
  std::array<std::uint64_t, 20> t{};
  std::uint64_t p = 1;
  for (auto& x : t) x = p, p *= 10;
  return t;
}
inline constexpr std::array<std::uint64_t, 20> kPowersOfTen = makePowersOfTen();

inline char* copyText(char* to, const char* text, std::size_t n) noexcept {
  std::memcpy(to, text, n);
  return to + n;
}

// The number of decimal digits of u (1 for 0): log10 estimated from the bit length, then
// corrected by one comparison. (u | 1 has the same digit count as u, and gives 0 one digit.)
inline int decimalDigits(std::uint64_t u) noexcept {
  u |= 1;
  const int estimate = (static_cast<int>(std::bit_width(u)) * 1233) >> 12;  // 1233 / 4096 ~ log10(2)
  return estimate + 1 - (u < kPowersOfTen[static_cast<std::size_t>(estimate)]);
}

inline void writePair(char* p, std::uint32_t twoDigits) noexcept {
  std::memcpy(p, &kDigitPairs[static_cast<std::size_t>(twoDigits) * 2], 2);
}

// Writes v < 10^8 as exactly eight digits, leading zeros included: four pairs from two
// independent halves, so the divisions do not wait on one another.
inline void writeEightDigits(char* p, std::uint32_t v) noexcept {
  const std::uint32_t high = v / 10000, low = v % 10000;
  writePair(p, high / 100);
  writePair(p + 2, high % 100);
  writePair(p + 4, low / 100);
  writePair(p + 6, low % 100);
}

// Writes the digits of u, which has `digits` of them, at p; returns their end. Eight digits at a
// time from the right while there are more than eight, then the rest two at a time.
inline char* writeDigits(char* p, std::uint64_t u, int digits) noexcept {
  char* const end = p + digits;
  char* q = end;
  while (digits > 8) {
    const std::uint64_t rest = u / 100000000;
    writeEightDigits(q - 8, static_cast<std::uint32_t>(u - rest * 100000000));
    u = rest;
    q -= 8;
    digits -= 8;
  }
  auto v = static_cast<std::uint32_t>(u);
  while (v >= 100) {
    q -= 2;
    writePair(q, v % 100);
    v /= 100;
  }
  if (v >= 10) {
    writePair(q - 2, v);
  } else {
    q[-1] = static_cast<char>('0' + v);
  }
  return end;
}

// Writes u < 10^17 as exactly seventeen digits, leading zeros included. A double's digits are
// written this way, scaled up to seventeen whatever their number, so that their time does not
// depend on it: the first digit, then sixteen made side by side in the lanes of one SSE2
// register and stored at once, which takes about half the instructions of writing them in
// pairs.
inline void writeSeventeenDigits(char* p, std::uint64_t u) noexcept {
  const std::uint64_t high = u / 100000000;                       // the first nine digits
  const auto b = static_cast<std::uint32_t>(u - high * 100000000);  // the last eight
  const auto lead = static_cast<std::uint32_t>(high / 100000000);
  const auto a = static_cast<std::uint32_t>(high - std::uint64_t{lead} * 100000000);
  p[0] = static_cast<char>('0' + lead);
#if defined(__SSE2__)
  // Each step splits every lane in two, the quotient first (in memory order) and the remainder
  // after it, by a multiplication with the divisor's reciprocal, exact for the lanes' ranges:
  // a and b (< 10^8) into four lanes of 32 bits below 10^4, those into eight of 16 bits below
  // 100, those into sixteen bytes below 10.
  const __m128i ab = _mm_set_epi64x(b, a);
  const __m128i q4 = _mm_srli_epi64(_mm_mul_epu32(ab, _mm_set1_epi32(static_cast<int>(3518437209u))), 45);
  const __m128i r4 = _mm_sub_epi32(ab, _mm_mul_epu32(q4, _mm_set1_epi32(10000)));
  const __m128i x4 = _mm_or_si128(q4, _mm_slli_epi64(r4, 32));
  const __m128i q2 = _mm_srli_epi16(_mm_mulhi_epu16(x4, _mm_set1_epi32(5243)), 3);
  const __m128i r2 = _mm_sub_epi16(x4, _mm_mullo_epi16(q2, _mm_set1_epi32(100)));
  const __m128i x2 = _mm_or_si128(q2, _mm_slli_epi32(r2, 16));
  const __m128i q1 = _mm_mulhi_epu16(x2, _mm_set1_epi16(6554));
  const __m128i r1 = _mm_sub_epi16(x2, _mm_mullo_epi16(q1, _mm_set1_epi16(10)));
  const __m128i digits = _mm_or_si128(q1, _mm_slli_epi16(r1, 8));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 1), _mm_or_si128(digits, _mm_set1_epi8('0')));
#else
  writeEightDigits(p + 1, a);
  writeEightDigits(p + 9, b);
#endif
}

// ---- Shortest decimal of a double ----
//
// The shortest decimal that reads back to the same double and, among those, the closest to it.
// The double and the two ends of its rounding interval are scaled by one 128-bit power of ten,
// chosen so that the scaled double has 16 or 17 digits, with the products rounded to odd (their
// lowest bit set when anything was cut off), which keeps each comparison below exact. Then the
// candidates one digit shorter are tried, then those of full length, then the nearer one.

// The high and low 64 bits of a * b.
struct Product {
  std::uint64_t hi, lo;
};
inline Product multiply(std::uint64_t a, std::uint64_t b) noexcept {
#if defined(__SIZEOF_INT128__)
  __extension__ typedef unsigned __int128 Uint128;
  const Uint128 p = static_cast<Uint128>(a) * b;
  return {static_cast<std::uint64_t>(p >> 64), static_cast<std::uint64_t>(p)};
#else
  const std::uint64_t aLo = a & 0xFFFFFFFFu, aHi = a >> 32, bLo = b & 0xFFFFFFFFu, bHi = b >> 32;
  const std::uint64_t ll = aLo * bLo, lh = aLo * bHi, hl = aHi * bLo, hh = aHi * bHi;
  const std::uint64_t mid = (ll >> 32) + (lh & 0xFFFFFFFFu) + (hl & 0xFFFFFFFFu);
  return {hh + (lh >> 32) + (hl >> 32) + (mid >> 32), (mid << 32) | (ll & 0xFFFFFFFFu)};
#endif
}

struct Pow10 {
  std::uint64_t hi, lo;
};

// floor(e * log10(2)), floor(e * log2(10)) and floor(e * log10(3/4 * 2)) by fixed-point
// multiplication, exact over the exponents of doubles.
constexpr int floorLog10Pow2(int e) noexcept { return (e * 315653) >> 20; }
constexpr int floorLog2Pow10(int e) noexcept { return (e * 1741647) >> 19; }
constexpr int floorLog10ThreeQuartersPow2(int e) noexcept { return (e * 315653 - 131237) >> 20; }

inline constexpr int kMinPow10 = -292;
inline constexpr int kMaxPow10 = 324;

// 10^e for e in [kMinPow10, kMaxPow10], as the 128 bits that follow its leading one bit
// (included), rounded up: ceil(10^e * 2^(127 - floor(log2 10^e))). Computed once by the compiler
// with 32-bit limbs: 10^e for e >= 0 by multiplying by ten; for e < 0 from floor(2^1120 / 10^-e),
// dividing by ten one step at a time (floor(floor(x / a) / b) = floor(x / (a * b))), which is
// never exact, so one is added.
class Pow10Table {
 public:
  static constexpr int kLimbs = 36;  // 1152 bits: 10^324 < 2^1077, 2^1120 fits

  constexpr Pow10Table() : entries_{} {
    Big n{};
    n.limb[0] = 1;
    for (int e = 0; e <= kMaxPow10; ++e) {
      if (e > 0) n.multiplyBy10();
      entries_[static_cast<std::size_t>(e - kMinPow10)] = n.top128(true);
    }
    Big d{};
    d.limb[kPowerLimb] = 1u << kPowerBit;  // 2^1120
    for (int m = 1; m <= -kMinPow10; ++m) {
      d.divideBy10();
      Pow10 g = d.top128(false);
      if (++g.lo == 0) ++g.hi;
      entries_[static_cast<std::size_t>(-m - kMinPow10)] = g;
    }
  }
  constexpr Pow10 operator[](int e) const noexcept { return entries_[static_cast<std::size_t>(e - kMinPow10)]; }

 private:
  static constexpr int kPowerLimb = 1120 / 32, kPowerBit = 1120 % 32;

  struct Big {
    std::uint32_t limb[kLimbs];  // little-endian limbs

    constexpr void multiplyBy10() {
      std::uint64_t carry = 0;
      for (auto& l : limb) {
        const std::uint64_t x = std::uint64_t{l} * 10 + carry;
        l = static_cast<std::uint32_t>(x);
        carry = x >> 32;
      }
    }
    constexpr void divideBy10() {
      std::uint64_t rest = 0;
      for (int i = kLimbs - 1; i >= 0; --i) {
        const std::uint64_t x = (rest << 32) | limb[i];
        limb[i] = static_cast<std::uint32_t>(x / 10);
        rest = x % 10;
      }
    }
    // The 128 bits from the leading one down; with roundUp, plus one when any bit below is set.
    constexpr Pow10 top128(bool roundUp) const {
      int top = kLimbs - 1;
      while (limb[top] == 0) --top;
      // The bits as one number: the top limb's leading one moved to bit 31 of the 160-bit window
      // made of the five limbs from `top` down (missing limbs below 0 read as zero).
      const int lead = std::countl_zero(limb[top]);
      auto at = [&](int i) -> std::uint64_t { return i >= 0 ? limb[i] : 0; };
      std::uint64_t w[5];
      for (int j = 0; j < 5; ++j) w[j] = at(top - j);
      auto shifted = [&](int j) -> std::uint64_t {  // limb top - j after the shift, 32 bits
        return lead == 0 ? w[j] : ((w[j] << lead) | (j + 1 < 5 ? w[j + 1] >> (32 - lead) : 0)) & 0xFFFFFFFFu;
      };
      Pow10 g{(shifted(0) << 32) | shifted(1), (shifted(2) << 32) | shifted(3)};
      // What is left below: the low 32 - lead bits of limb top - 4 and every limb under it.
      bool below = lead != 0 && (w[4] & ((std::uint64_t{1} << (32 - lead)) - 1)) != 0;
      if (lead == 0) below = w[4] != 0;
      for (int i = top - 5; i >= 0 && !below; --i) below = limb[i] != 0;
      if (roundUp && below && ++g.lo == 0) ++g.hi;
      return g;
    }
  };

  std::array<Pow10, kMaxPow10 - kMinPow10 + 1> entries_;
};

inline constexpr Pow10Table kPow10{};

// floor(g * cp / 2^128), with its lowest bit set when the product has a fraction (round to odd).
// (The table's rounding up adds less than cp / 2^128 < 2^-64 to the result, which can carry
// into bit 64 of the product but no further: a low word of 0 or 1 is an exact product.)
inline std::uint64_t roundToOdd(Pow10 g, std::uint64_t cp) noexcept {
  const Product x = multiply(g.lo, cp);
  Product y = multiply(g.hi, cp);
  y.lo += x.hi;
  y.hi += y.lo < x.hi ? 1 : 0;
  return y.hi | (y.lo > 1 ? 1 : 0);
}

struct Decimal {
  std::uint64_t digits;  // may have trailing zeros
  int exponent;          // the value is digits * 10^exponent
};

// The shortest decimal of a finite, positive double (its bits without the sign).
inline Decimal shortest(std::uint64_t bits) noexcept {
  constexpr int kBias = 1075;  // exponent bias plus the 52 bits of the fraction
  const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
  const int biased = static_cast<int>(bits >> 52);
  std::uint64_t c;
  int q;
  if (biased != 0) {
    c = fraction | (std::uint64_t{1} << 52);
    q = biased - kBias;
    // An integer below 2^53 is its own shortest decimal: q <= 0 and the low -q bits of c clear,
    // asked in one unsigned comparison (-q wraps to a huge number when q > 0, and c has bit 52
    // set, so -q >= 53 fails it too).
    if (static_cast<unsigned>(-q) <= static_cast<unsigned>(std::countr_zero(c))) return {c >> -q, 0};
  } else {
    c = fraction;
    q = 1 - kBias;
  }
  const bool even = c % 2 == 0;
  const bool lowerCloser = fraction == 0 && biased > 1;  // the interval is narrower below
  const std::uint64_t cbl = 4 * c - 2 + (lowerCloser ? 1 : 0), cb = 4 * c, cbr = 4 * c + 2;
  const int k = lowerCloser ? floorLog10ThreeQuartersPow2(q) : floorLog10Pow2(q);
  const int h = q + floorLog2Pow10(-k) + 1;  // 1..4
  const Pow10 g = kPow10[-k];
  const std::uint64_t vbl = roundToOdd(g, cbl << h), vb = roundToOdd(g, cb << h), vbr = roundToOdd(g, cbr << h);
  // Four times the scaled ends of the interval, inclusive when c is even (round half to even
  // reads them back as this double).
  const std::uint64_t lower = vbl + (even ? 0 : 1), upper = vbr - (even ? 0 : 1);
  const std::uint64_t s = vb / 4;
  if (s >= 10) {
    // One digit fewer: whichever of the two neighbours is inside, if only one is.
    const std::uint64_t sp = s / 10;
    const bool upInside = lower <= 40 * sp, wpInside = 40 * sp + 40 <= upper;
    if (upInside != wpInside) return {sp + (wpInside ? 1 : 0), k + 1};
  }
  const bool uInside = lower <= 4 * s, wInside = 4 * s + 4 <= upper;
  if (uInside != wInside) return {s + (wInside ? 1 : 0), k};
  // Both inside: the closer one, the even one on a tie.
  const std::uint64_t mid = 4 * s + 2;
  const bool up = vb > mid || (vb == mid && (s & 1) != 0);
  return {s + (up ? 1 : 0), k};
}

}  // namespace numbers

// Decimal text of an integer.
inline char* WriteUnsigned(char* p, std::uint64_t u) noexcept {
  return numbers::writeDigits(p, u, numbers::decimalDigits(u));
}
inline char* WriteSigned(char* p, std::int64_t i) noexcept {
  if (i < 0) *p++ = '-';
  // The magnitude in unsigned arithmetic, so INT64_MIN needs no special case.
  return WriteUnsigned(p, i < 0 ? 0 - static_cast<std::uint64_t>(i) : static_cast<std::uint64_t>(i));
}

// The text of a finite double at p, which has room for kMaxNumberBytes; returns its end.
//
// Digits: the shortest decimal (numbers::shortest), trailing zeros removed: n digits D and the
// exponent x of the first one (the value is D.DDD * 10^x). Layout, as std::to_chars chooses it:
// scientific is n digits, a point when n > 1, "e", the exponent's sign and at least two digits;
// fixed is the digits with the point placed and zeros filled in ("0.00DDD", "DD.DD", "DDD000");
// fixed when it is no longer. Fixed text that needs zeros after the digits of a value from 2^53
// up is left to std::to_chars, whose choice of digits there is its own (it is never needed
// below: such values are integers, written from their exact digits).
inline char* WriteDouble(char* p, double d) noexcept {
  using numbers::copyText;
  const auto bits = std::bit_cast<std::uint64_t>(d);
  if (bits >> 63) *p++ = '-';
  const std::uint64_t magnitude = bits & ~(std::uint64_t{1} << 63);
  if (magnitude == 0) return copyText(p, "0.0", 3);
  numbers::Decimal dec = numbers::shortest(magnitude);
  while (dec.digits % 10 == 0) dec.digits /= 10, ++dec.exponent;
  const int n = numbers::decimalDigits(dec.digits);
  // The digits followed by zeros up to seventeen; only the first n are part of the text, and the
  // zeros after them are written as scratch (or are the zeros a fixed text needs there).
  const std::uint64_t padded = dec.digits * numbers::kPowersOfTen[static_cast<std::size_t>(17 - n)];
  const int x = dec.exponent + n - 1;
  const int scientificLength = n + (n > 1 ? 1 : 0) + 2 + (x >= 100 || x <= -100 ? 3 : 2);
  int fixedLength;
  if (x < 0) {
    fixedLength = 2 + (-x - 1) + n;  // 0.000DDD
  } else if (dec.exponent < 0) {
    fixedLength = n + 1;  // DD.DD
  } else {
    fixedLength = n + dec.exponent;  // DDD000
  }
  // Moves and fills below are of fixed sizes, so that they are a few stores rather than calls;
  // what they write past the text's end is scratch within kMaxNumberBytes.
  if (fixedLength <= scientificLength) {
    if (x < 0) {
      // At most three zeros after the point: with more, scientific is shorter.
      p = copyText(p, "0.", 2);
      std::memset(p, '0', 4);
      numbers::writeSeventeenDigits(p + (-x - 1), padded);
      return p + (-x - 1) + n;
    }
    if (dec.exponent < 0) {
      // The digits, then the fraction (at most 16 digits) moved one place right for the point.
      numbers::writeSeventeenDigits(p, padded);
      char* const end = p + n + 1;
      char fraction[16];
      std::memcpy(fraction, p + x + 1, 16);
      std::memcpy(p + x + 2, fraction, 16);
      p[x + 1] = '.';
      return end;
    }
    if (dec.exponent > 0 && magnitude >= std::bit_cast<std::uint64_t>(9007199254740992.0)) {
      char* end = std::to_chars(p, p + kMaxNumberBytes - 3, std::bit_cast<double>(magnitude)).ptr;
      for (const char* c = p; c != end; ++c)
        if (*c == '.' || *c == 'e') return end;
      return copyText(end, ".0", 2);
    }
    // At most five zeros after the digits, for the same reason.
    numbers::writeSeventeenDigits(p, padded);
    p += n;
    std::memset(p, '0', 8);
    return copyText(p + dec.exponent, ".0", 2);
  }
  // D.DDDe±XX
  numbers::writeSeventeenDigits(p + 1, padded);
  char* end = p + 1 + n;
  p[0] = p[1];
  if (n > 1) {
    p[1] = '.';
  } else {
    end = p + 1;
  }
  *end++ = 'e';
  *end++ = x < 0 ? '-' : '+';
  const int ax = x < 0 ? -x : x;
  if (ax >= 100) {
    *end++ = static_cast<char>('0' + ax / 100);
    std::memcpy(end, &numbers::kDigitPairs[static_cast<std::size_t>(ax % 100) * 2], 2);
  } else {
    std::memcpy(end, &numbers::kDigitPairs[static_cast<std::size_t>(ax) * 2], 2);
  }
  return end + 2;
}

}  // namespace platform::json
