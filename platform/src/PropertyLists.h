#pragma once

#include <optional>
#include <string>

#include "platform/Value.h"

namespace platform {

// The dictionary that the property list file at the path holds (XML or binary), or no value when
// the file is missing or unreadable, is not a property list, or holds something other than a
// dictionary at its top. Logs nothing: a bundle looks for tables that need not exist. Reading
// property lists is the OS side's (linux/PropertyList.cpp). Any thread.
std::optional<Dictionary> ReadPropertyListFile(const std::string& path);

}  // namespace platform
