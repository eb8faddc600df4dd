#pragma once

#include <cstddef>

namespace platform {

// The length of the longest prefix of text[0, size) that is well-formed UTF-8 (RFC 3629: no
// overlong forms, no surrogates, nothing above U+10FFFF); size when all of it is. A plain
// function over the bytes, with no library object behind it, so that it is safe on every path,
// the process's exit included.
std::size_t ValidUTF8Prefix(const char* text, std::size_t size) noexcept;

}  // namespace platform
