#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The naming rules of document-container items, shared by every platform's containers.
namespace platform::container {

// The components of an item's path relative to a container's root, or no value when the text
// names no item: empty, with a ".." component, with a component starting with '.' (housekeeping
// files: our temporary files, a sync engine's), or not valid UTF-8. Empty and "." components are
// dropped ("a//./b" is "a", "b").
std::optional<std::vector<std::string>> SplitItemPath(std::string_view relative);

// Whether the identifier can name a container folder: one path component, not starting with '.',
// valid UTF-8, no NUL.
bool IsValidIdentifier(std::string_view identifier);

}  // namespace platform::container
