#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../src/ItemPath.h"  // SplitItemPath, IsValidIdentifier
#include "Posix.h"
#include "platform/NSError.h"

// What is at an item's place on one side of a document container, looked at without following a
// link. Which relative paths name an item is the portable rule of ItemPath.h.
namespace platform::container {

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

// A sync engine's conflict copy of a document in the account folder,
// "<stem>.sync-conflict-<YYYYMMDD>-<HHMMSS>-<device><extension>": the document it is a copy of
// ("<stem><extension>", in the same folder), when the copy was made (seconds since 1970, the date
// and time in the name taken as UTC) and the engine's short id of the device whose change it holds.
struct ConflictCopy {
  std::string item;
  std::int64_t seconds = 0;
  std::string device;
};
// The conflict copy a relative path names; no value for any other name.
std::optional<ConflictCopy> ParseConflictCopy(std::string_view path);

}  // namespace platform::container
