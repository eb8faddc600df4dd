#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Export.h"
#include "platform/NSError.h"
#include "platform/Value.h"

namespace platform {

// The platform's JSON facility (RFC 8259). Reading and writing enforce one nesting limit,
// kMaxDepth levels of arrays and objects, so that neither direction can exhaust a small thread
// stack; deeper input is rejected, never truncated.
class PLATFORM_EXPORT NSJSONSerialization {
 public:
  static constexpr std::size_t kMaxDepth = 512;

  // Whether the value can be written: an array or dictionary at the top; members strings,
  // finite numbers, booleans, the null object, arrays and dictionaries; at most kMaxDepth deep.
  static bool isValidJSONObject(const Value& value) noexcept;

  // Compact UTF-8 JSON text of the value (options are accepted and ignored: 0 is compact).
  // No value, with *error set, when the value cannot be written.
  static std::optional<std::string> dataWithJSONObject(const Value& value, unsigned options, NSErrorPtr* error);

  // The array or dictionary the text holds. A leading UTF-8 byte-order mark is skipped; integers
  // beyond 64 bits read as floating point; numbers beyond a double's range, invalid UTF-8, lone
  // surrogates, a scalar at the top level and nesting deeper than kMaxDepth are errors. Duplicate
  // object keys keep the last value. No value, with *error set, on any error.
  static std::optional<Value> JSONObjectWithData(std::string_view bytes, unsigned options, NSErrorPtr* error);
};

}  // namespace platform
