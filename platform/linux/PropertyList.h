#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/Export.h"
#include "platform/NSError.h"
#include "platform/Value.h"

namespace platform {

// The value an XML or binary property list holds, read with libplist: strings, integers
// (negative, and unsigned above INT64_MAX, kept exact), reals, booleans, dates (as seconds since
// 1970), data, arrays and dictionaries. No value, with *error set, when the bytes are not a
// property list, hold text that is not UTF-8, or nest deeper than the JSON depth limit (so every
// value read here can also be written as JSON).
PLATFORM_EXPORT std::optional<Value> PropertyListFromData(std::string_view bytes, NSErrorPtr* error);

// The dictionary the property list file at path holds. A missing, unreadable or malformed file,
// or one whose top level is not a dictionary, gives an empty dictionary and one console line
// naming the file and what was wrong with it.
PLATFORM_EXPORT Dictionary ReadPropertyListDictionary(const std::string& path);

}  // namespace platform
