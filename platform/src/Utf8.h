#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// The length of the longest prefix of text[0, size) that is well-formed UTF-8 (RFC 3629: no
// overlong forms, no surrogates, nothing above U+10FFFF); size when all of it is. A plain
// function over the bytes, with no library object behind it, so that it is safe on every path,
// the process's exit included.
std::size_t ValidUTF8Prefix(const char* text, std::size_t size) noexcept;

// The length of the maximal ill-formed subpart at the start of text[0, size) (size >= 1), where
// no well-formed sequence starts: the lead byte and the trailing bytes after it that could still
// have begun a well-formed sequence, at least 1. It is what one U+FFFD replaces when ill-formed
// text is repaired (the Unicode standard's recommended practice, chapter 3).
std::size_t IllFormedUTF8Length(const char* text, std::size_t size) noexcept;

// The value of the four hexadecimal digits at q (either case), or -1 when one is not a digit: the
// code unit of a JSON \u escape. q has at least 4 bytes.
inline long Hex4(const unsigned char* q) noexcept {
  auto digit = [](unsigned char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    c |= 0x20;
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
  };
  const int a = digit(q[0]), b = digit(q[1]), c = digit(q[2]), d = digit(q[3]);
  if ((a | b | c | d) < 0) return -1;
  return (a << 12) | (b << 8) | (c << 4) | d;
}

// Writes the UTF-8 of the code point cp (at most U+10FFFF) at out, which has room for 4 bytes;
// returns the byte past it.
inline char* PutUTF8(char* out, std::uint32_t cp) noexcept {
  if (cp < 0x80) {
    *out++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out++ = static_cast<char>(0xC0 | (cp >> 6));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (cp >> 12));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (cp >> 18));
    *out++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

// Reads the JSON escape whose letter is at q (right after its backslash), within the text that
// ends at end, and writes the bytes it stands for at *out, which has room for 4; *out then points
// past them. Returns the byte after the escape, or null when it is not one JSON has: an unknown
// letter, \u without four hexadecimal digits, a surrogate half without its other half.
inline const unsigned char* ReadEscape(const unsigned char* q, const unsigned char* end, char** out) noexcept {
  char* w = *out;
  switch (*q++) {
    case '"': *w++ = '"'; break;
    case '\\': *w++ = '\\'; break;
    case '/': *w++ = '/'; break;
    case 'b': *w++ = '\b'; break;
    case 'f': *w++ = '\f'; break;
    case 'n': *w++ = '\n'; break;
    case 'r': *w++ = '\r'; break;
    case 't': *w++ = '\t'; break;
    case 'u': {
      if (end - q < 4) return nullptr;
      long cp = Hex4(q);
      if (cp < 0 || (cp >= 0xDC00 && cp <= 0xDFFF)) return nullptr;  // not hex, or a low half alone
      q += 4;
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        if (end - q < 6 || q[0] != '\\' || q[1] != 'u') return nullptr;
        const long low = Hex4(q + 2);
        if (low < 0xDC00 || low > 0xDFFF) return nullptr;
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        q += 6;
      }
      w = PutUTF8(w, static_cast<std::uint32_t>(cp));
      break;
    }
    default:
      return nullptr;
  }
  *out = w;
  return q;
}

}  // namespace platform
