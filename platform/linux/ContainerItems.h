#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Posix.h"
#include "platform/NSError.h"

// The rules for the items of a document container: which relative paths name an item, and what
// is at an item's place on one side, looked at without following a link.
namespace platform::container {

// The components of an item's path relative to a container's root, or no value when the text
// names no item: empty, with a ".." component, with a component starting with '.' (housekeeping
// files: our temporary files, a sync engine's), or not valid UTF-8. Empty and "." components are
// dropped ("a//./b" is "a", "b").
std::optional<std::vector<std::string>> SplitItemPath(std::string_view relative);

// Whether the identifier can name a container folder: one path component, not starting with '.',
// valid UTF-8, no NUL.
bool IsValidIdentifier(std::string_view identifier);

// The item's relative path, its components joined by '/'.
std::string DescribeItem(const std::vector<std::string>& item);

// What is at one side of an item.
struct Presence {
  bool exists = false;
  bool isFolder = false;
  posix::FileState state;
};

// Looks at the item below root (a root folder's descriptor) without following links. Links and
// special files are not items: an error (EPERM). A missing folder on the way is absence, a file
// on the way too when fileOnTheWayIsAbsence (the cloud side may hold a file where the local side
// has a folder). When folder is given, it receives the item's folder if that exists.
NSErrorPtr Look(int root, const std::vector<std::string>& item, bool fileOnTheWayIsAbsence, Presence* out,
                posix::UniqueFd* folder = nullptr);

}  // namespace platform::container
