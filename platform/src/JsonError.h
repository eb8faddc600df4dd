#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <memory>
#include <utility>

#include "platform/NSError.h"
#include "platform/Value.h"

namespace platform::json {

// Error codes of NSCocoaErrorDomain: text that cannot be read, a value that cannot be written.
inline constexpr std::int64_t kReadErrorCode = 3840;
inline constexpr std::int64_t kWriteErrorCode = 3852;
// User-information key of the byte offset a read error was found at.
inline constexpr const char* kErrorIndexKey = "NSJSONSerializationErrorIndex";

// The error NSJSONSerialization reports: the description, and the offset when there is one.
inline NSErrorPtr MakeError(std::int64_t code, std::string description, std::optional<std::size_t> offset) {
  Dictionary info;
  info.set(NSLocalizedDescriptionKey, Value::string(std::move(description)));
  if (offset) info.set(kErrorIndexKey, Value::integer(static_cast<std::int64_t>(*offset)));
  return std::make_shared<const NSError>(NSCocoaErrorDomain, code, std::move(info));
}

}  // namespace platform::json
