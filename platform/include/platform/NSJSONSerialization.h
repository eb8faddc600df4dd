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
// kMaxDepth levels of arrays and objects (the top-level container is level 1, so kMaxDepth
// levels are accepted and one more is refused), so that neither direction can exhaust a small
// thread stack; deeper input is rejected, never truncated. Both directions are iterative and safe
// on a thread with a 1 MiB stack at the limit.
//
// Safe to call from any number of threads at once: each thread keeps its own buffers, reused
// between calls (the reader's at every size; the writer's released after writing text larger
// than 8 MiB).
//
// Errors are NSCocoaErrorDomain errors with a localised description saying what is wrong: code
// 3840 when text cannot be read (with the byte offset of the fault, when it can be found, in the
// description and as an integer under the user-information key "NSJSONSerializationErrorIndex"),
// code 3852 when a value cannot be written.
class PLATFORM_EXPORT NSJSONSerialization {
 public:
  static constexpr std::size_t kMaxDepth = 512;

  // Whether the value can be written: an array or dictionary at the top; members strings and
  // keys of valid UTF-8, finite numbers, booleans, the null object, arrays and dictionaries; at
  // most kMaxDepth deep. Dates and raw data cannot be written.
  static bool isValidJSONObject(const Value& value) noexcept;

  // Compact UTF-8 JSON text of the value (options are accepted and ignored: 0 is compact): no
  // white space; in strings '"', '\\' and control characters are escaped (\n, \t, … or \u00XX)
  // and everything else, '/' and non-ASCII UTF-8 included, is written as it is; integers in
  // decimal; doubles in the shortest form that reads back to the same double, with ".0" added
  // to integral ones so that they read back as doubles (1.0 -> 1.0, -0.0 -> -0.0, 1e308 ->
  // 1e+308). No value, with *error set, when the value cannot be written.
  static std::optional<std::string> dataWithJSONObject(const Value& value, unsigned options, NSErrorPtr* error);

  // The array or dictionary the text holds. Numbers: an integer that fits int64 reads as
  // Value::integer (so "-0" reads as integer 0), one that fits only uint64 as
  // Value::unsignedInteger, a longer integer as the nearest double; any number with a fraction or
  // exponent reads as the correctly rounded double ("-0.0" keeps its sign, numbers too small for
  // a double read as zero). A leading UTF-8 byte-order mark is skipped; numbers beyond a double's
  // range, invalid UTF-8, lone surrogates, a scalar at the top level and nesting deeper than
  // kMaxDepth are errors. Duplicate object keys keep the last value (in the first key's place).
  // No value, with *error set, on any error.
  static std::optional<Value> JSONObjectWithData(std::string_view bytes, unsigned options, NSErrorPtr* error);
};

}  // namespace platform
