#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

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

// Whether any of eight bytes is a control character, '"', '\\' or not ASCII. (A byte below 0x20
// leaves its top bit set in w - 0x20…20 while clear in w; a zero byte of w ^ c finds c.)
constexpr bool needsLook(std::uint64_t w) noexcept {
  constexpr std::uint64_t ones = 0x0101010101010101u, highs = 0x8080808080808080u;
  const std::uint64_t quote = w ^ (ones * '"'), backslash = w ^ (ones * '\\');
  return (((w - ones * 0x20) & ~w) | ((quote - ones) & ~quote) | ((backslash - ones) & ~backslash) | w) & highs;
}

}  // namespace detail

// Writes the written form of text[0, size) to out, which must have room for
// kMaxEscapedBytes * size bytes, and returns the end of what it wrote; no quotes around it.
// Sets the bit 0x80 of *seen when the text holds a byte from 0x80 up (other bits of *seen may be
// set too), so that a caller can leave all-ASCII text unchecked. Plain bytes go eight at a time.
inline char* EscapeJsonBytes(const char* text, std::size_t size, char* out, unsigned char* seen) noexcept {
  const auto* in = reinterpret_cast<const unsigned char*>(text);
  const auto* const stop = in + size;
  char* p = out;
  unsigned char high = 0;
  for (;;) {
    // Eight plain bytes at a time, while there are eight left and none needs a look.
    while (stop - in >= 8) {
      std::uint64_t w;
      std::memcpy(&w, in, 8);
      if (detail::needsLook(w)) break;
      std::memcpy(p, &w, 8);
      in += 8;
      p += 8;
    }
    if (in == stop) break;
    // Byte by byte through the word that needed a look (or the tail).
    for (const auto* const until = stop - in > 8 ? in + 8 : stop; in != until; ++in) {
      const unsigned char c = *in;
      high |= c;
      const char e = detail::kEscapes[c];
      if (e == 0) {
        *p++ = static_cast<char>(c);
      } else if (e != 'u') {
        p[0] = '\\';
        p[1] = e;
        p += 2;
      } else {
        static constexpr char hex[] = "0123456789abcdef";
        std::memcpy(p, "\\u00", 4);
        p[4] = hex[c >> 4];
        p[5] = hex[c & 15];
        p += 6;
      }
    }
    if (in == stop) break;
  }
  *seen |= high;
  return p;
}

}  // namespace platform::json
