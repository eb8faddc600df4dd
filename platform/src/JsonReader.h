#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "platform/NSError.h"
#include "platform/Value.h"

namespace platform::json {

// Decodes some arrays of a document while it is read, instead of building them: a file format
// whose values are spelled as arrays of tokens gets its values without a tree of the tokens.
// The arrays it decodes are those `depth` levels deep (the top level is 1) inside objects only,
// reached through member keys that `wants` accepts (one key per level below the top, the
// array's own last). `decode` gets the array's items, valid only during the call, and returns
// an index of its own for the value it made (kept by the caller, outside the document), or no
// value to keep the array as it is. A decoded array's place in the document holds that index
// as an integer, under the member key `decodedKey` instead of its own; `decodedKey` must not be
// valid UTF-8, so that no text can spell it. `decode` runs inside the read: it must not read
// JSON itself.
struct MemberDecoder {
  std::size_t depth;
  bool (*wants)(std::span<const std::string_view> keys);
  std::optional<std::size_t> (*decode)(void* context, std::span<const Value> items);
  void* context;
  std::string_view decodedKey;
};

// NSJSONSerialization::JSONObjectWithData with a decoder, same rules and errors.
std::optional<Value> ReadDecodingMembers(std::string_view bytes, NSErrorPtr* error, const MemberDecoder& decoder);

}  // namespace platform::json
