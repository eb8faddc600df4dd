#pragma once

#include <cstddef>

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

}  // namespace platform
