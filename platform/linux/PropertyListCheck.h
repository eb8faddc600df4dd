#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Checks the bytes of a property list before libplist parses them, for what libplist 2.2
// cannot be handed safely: its parsers and its tree's destructor recurse once per nesting level,
// it asserts on a string holding U+0000, and its binary reader parses an object anew at every
// reference, so a small file of shared containers expands exponentially.
//
// Bytes starting with "bplist00" (the test libplist itself makes) are checked as a binary plist:
// the trailer, the offset table, every object's extent and every reference stay inside the file;
// the object graph has no cycle, nests at most kMaxDepth containers, and expands to a bounded
// tree; strings and keys hold no NUL, and UTF-16 text has no unpaired surrogate. Anything else is
// checked as XML: no NUL byte, only the plist elements, comments, CDATA, processing instructions
// and a DOCTYPE without internal subset, and at most kMaxDepth nested array and dict elements.
// Where the XML could be read in two ways (a terminator inside quotes) it is refused.
//
// The walk is iterative, reads no byte outside `bytes`, and its work is linear in their size.
// No value when the bytes may be handed to libplist (which may still find them malformed);
// otherwise the reason they are refused, as one sentence.
std::optional<std::string> CheckPropertyListBytes(std::string_view bytes);

}  // namespace platform
