#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace platform::json {

// The body of a JSON string (RFC 8259), one escaper for every writer of JSON text: the JSON
// writer and the system log's records produce their strings through it, byte for byte alike.
//
// '"' and '\\' are written as \" and \\; the control characters U+0000..U+001F as \b, \t, \n,
// \f, \r, or \u00XX with lowercase hex digits; every other byte, DEL and bytes from 0x80 up
// included, is copied as it stands. So the written form of a text is the concatenation of its
// bytes' written forms, which is what lets a search look for a text's written form in the bytes
// of a file. What to do with text that is not UTF-8 is the caller's choice: the JSON writer
// refuses it, the system log replaces it.

// The most bytes one input byte becomes (\u00XX).
inline constexpr std::size_t kMaxEscapedBytes = 6;

namespace detail {

// Per byte: 0 copies as is, 'u' is written as \u00XX, anything else is the letter after '\'.
constexpr std::array<char, 256> makeEscapes() {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = 'u';
  t['\b'] = 'b';
  t['\f'] = 'f';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}
inline constexpr std::array<char, 256> kEscapes = makeEscapes();

inline constexpr std::uint64_t kOnes = 0x0101010101010101u;
inline constexpr std::uint64_t kHighs = 0x8080808080808080u;

// The bytes of w (eight bytes in memory order, little-endian) that must be escaped: bit 7 of
// each such byte is set in the result. A byte below 0x20 leaves its top bit set in w - 0x20…20
// while it is clear in w; a zero byte of w ^ '"'…'"' or w ^ '\\'…'\\' is a quote or backslash,
// and subtracting 1 sets its top bit. Borrows only travel upward from a byte that is flagged
// rightly, so the lowest flagged byte is always a real one (higher ones may be false, and the
// caller only ever uses the lowest). A byte from 0x80 up has its top bit set in w, so it is
// never flagged.
constexpr std::uint64_t specialBytes(std::uint64_t w) noexcept {
  const std::uint64_t quote = w ^ (kOnes * '"'), backslash = w ^ (kOnes * '\\');
  return ((w - kOnes * 0x20) | (quote - kOnes) | (backslash - kOnes)) & ~w & kHighs;
}

// Writes the escape of one byte that needs one.
inline char* escapeByte(unsigned char c, char* p) noexcept {
  const char e = kEscapes[c];
  if (e != 'u') {
    p[0] = '\\';
    p[1] = e;
    return p + 2;
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::memcpy(p, "\\u00", 4);
  p[4] = hex[c >> 4];
  p[5] = hex[c & 15];
  return p + 6;
}

// The n bytes at in (2 <= n <= 8) as the low bytes of a word, the rest zero, without reading
// past in + n: two overlapping loads whose shared bytes are equal, so or-ing them is exact.
inline std::uint64_t loadShort(const unsigned char* in, std::size_t n) noexcept {
  if (n >= 4) {
    std::uint32_t lo, hi;
    std::memcpy(&lo, in, 4);
    std::memcpy(&hi, in + n - 4, 4);
    return lo | (std::uint64_t{hi} << (8 * (n - 4)));
  }
  std::uint16_t lo, hi;
  std::memcpy(&lo, in, 2);
  std::memcpy(&hi, in + n - 2, 2);
  return lo | (std::uint64_t{hi} << (8 * (n - 2)));
}

// The portable form, for big-endian machines: one byte at a time.
inline char* escapeBytewise(const unsigned char* in, const unsigned char* stop, char* p, unsigned char* high) noexcept {
  for (; in != stop; ++in) {
    *high |= *in;
    if (kEscapes[*in] == 0) {
      *p++ = static_cast<char>(*in);
    } else {
      p = escapeByte(*in, p);
    }
  }
  return p;
}

}  // namespace detail

// Writes the written form of text[0, size) to out, which must have room for
// kMaxEscapedBytes * size bytes, and returns the end of what it wrote; no quotes around it.
// Bytes of out past the returned end, within that room, may be overwritten with scratch.
// Sets the bit 0x80 of *seen when the text holds a byte from 0x80 up (other bits of *seen may be
// set too), so that a caller can leave all-ASCII text unchecked.
//
// Eight bytes at a time (sixteen where the processor has SSE2), short texts and the tail
// included: each word is copied whole and the output advanced to its first byte that needs an
// escape (all of the word when none does), which is escaped, and the next word starts after it. A tail of two to seven bytes is read as one word
// without reading past the text; storing it whole stays within the room, since each byte left
// has six bytes of room of its own.
inline char* EscapeJsonBytes(const char* text, std::size_t size, char* out, unsigned char* seen) noexcept {
  const auto* in = reinterpret_cast<const unsigned char*>(text);
  const auto* const stop = in + size;
  char* p = out;
  if constexpr (std::endian::native != std::endian::little) {
    p = detail::escapeBytewise(in, stop, p, seen);
    return p;
  }
  std::uint64_t all = 0;  // every byte read, or-ed: its high bits tell non-ASCII text
#if defined(__SSE2__)
  // Sixteen bytes at a time while as many are left, the same way (SSE2 is part of every x86-64
  // processor, so there is nothing to detect); the words below take the rest.
  if (stop - in >= 16) {
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), control = _mm_set1_epi8(0x1F);
    __m128i seenHigh = _mm_setzero_si128();
    do {
      const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
      seenHigh = _mm_or_si128(seenHigh, w);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(p), w);
      // Below 0x20 exactly when the unsigned minimum with 0x1F is the byte itself.
      const __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(w, quote), _mm_cmpeq_epi8(w, backslash)),
                                           _mm_cmpeq_epi8(_mm_min_epu8(w, control), w));
      const auto mask = static_cast<unsigned>(_mm_movemask_epi8(special));
      if (mask == 0) {
        in += 16;
        p += 16;
        continue;
      }
      const auto clean = static_cast<std::size_t>(std::countr_zero(mask));
      in += clean;
      p = detail::escapeByte(*in++, p + clean);
    } while (stop - in >= 16);
    if (_mm_movemask_epi8(seenHigh) != 0) all |= detail::kHighs;
  }
#endif
  while (stop - in >= 8) {
    std::uint64_t w;
    std::memcpy(&w, in, 8);
    all |= w;
    std::memcpy(p, &w, 8);
    const std::uint64_t special = detail::specialBytes(w);
    if (special == 0) {
      in += 8;
      p += 8;
      continue;
    }
    const std::size_t clean = static_cast<std::size_t>(std::countr_zero(special)) / 8;
    in += clean;
    p = detail::escapeByte(*in++, p + clean);
  }
  while (stop - in >= 2) {
    const auto n = static_cast<std::size_t>(stop - in);
    const std::uint64_t w = detail::loadShort(in, n);
    all |= w;
    std::memcpy(p, &w, 8);
    const std::uint64_t special = detail::specialBytes(w) & (~std::uint64_t{0} >> (64 - 8 * n));
    if (special == 0) {
      in = stop;
      p += n;
      break;
    }
    const std::size_t clean = static_cast<std::size_t>(std::countr_zero(special)) / 8;
    in += clean;
    p = detail::escapeByte(*in++, p + clean);
  }
  if (in != stop) {
    all |= *in;
    if (detail::kEscapes[*in] == 0) {
      *p++ = static_cast<char>(*in);
    } else {
      p = detail::escapeByte(*in, p);
    }
  }
  if (all & detail::kHighs) *seen |= 0x80;
  return p;
}

// Copies the longest start of text[0, size) that needs no escape to out, which must have room
// for size bytes, and returns its length (size when no byte of the text needs an escape). Most
// strings are plain, and this is their whole written form: blocks checked and stored whole, the
// last one overlapping the one before it so that no byte-wise tail is left, and no byte read past
// the text. The caller escapes what is left with EscapeJsonBytes. Bytes of out past the returned
// length, within size, may be overwritten with scratch. Sets the bit 0x80 of *seen when the
// bytes it copied hold one from 0x80 up, as EscapeJsonBytes does. Text shorter than one word is
// left to EscapeJsonBytes (0 is returned).
inline std::size_t CopyPlainPrefix(const char* text, std::size_t size, char* out, unsigned char* seen) noexcept {
  if constexpr (std::endian::native != std::endian::little) {
    return 0;
  } else {
#if defined(__SSE2__)
    if (size >= 16) {
      const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), control = _mm_set1_epi8(0x1F);
      __m128i seenHigh = _mm_setzero_si128();
      // Bit i set when byte i of w needs an escape (below 0x20 exactly when the unsigned minimum
      // with 0x1F is the byte itself).
      auto special = [&](__m128i w) {
        return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(w, quote), _mm_cmpeq_epi8(w, backslash)), _mm_cmpeq_epi8(_mm_min_epu8(w, control), w))));
      };
      std::size_t at = 0;
      for (; size - at >= 16; at += 16) {
        const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + at));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + at), w);
        seenHigh = _mm_or_si128(seenHigh, w);
        if (const unsigned mask = special(w)) {
          if (_mm_movemask_epi8(seenHigh) != 0) *seen |= 0x80;
          return at + static_cast<std::size_t>(std::countr_zero(mask));
        }
      }
      if (at != size) {
        // The last 16 bytes: those before `at` were found plain and are stored again as they
        // were, so only bytes from `at` on are looked at.
        const std::size_t last = size - 16;
        const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + last));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + last), w);
        seenHigh = _mm_or_si128(seenHigh, w);
        if (const unsigned mask = special(w) >> (at - last)) {
          if (_mm_movemask_epi8(seenHigh) != 0) *seen |= 0x80;
          return at + static_cast<std::size_t>(std::countr_zero(mask));
        }
      }
      if (_mm_movemask_epi8(seenHigh) != 0) *seen |= 0x80;
      return size;
    }
#endif
    if (size < 8) return 0;
    // Eight bytes at a time the same way; the lowest byte specialBytes flags is a real one, and
    // bytes already found plain cannot flag the ones above them.
    std::uint64_t all = 0;
    std::size_t at = 0;
    auto step = [&](std::size_t from, std::size_t skip) {
      std::uint64_t w;
      std::memcpy(&w, text + from, 8);
      std::memcpy(out + from, &w, 8);
      all |= w;
      return detail::specialBytes(w) >> (8 * skip);
    };
    for (; size - at >= 8; at += 8)
      if (const std::uint64_t flagged = step(at, 0)) {
        if (all & detail::kHighs) *seen |= 0x80;
        return at + static_cast<std::size_t>(std::countr_zero(flagged)) / 8;
      }
    if (at != size)
      if (const std::uint64_t flagged = step(size - 8, at - (size - 8))) {
        if (all & detail::kHighs) *seen |= 0x80;
        return at + static_cast<std::size_t>(std::countr_zero(flagged)) / 8;
      }
    if (all & detail::kHighs) *seen |= 0x80;
    return size;
  }
}

}  // namespace platform::json
