#pragma once

#include <optional>

#include "Posix.h"

// What a document container does about one item: a pure function of what is known of the item on
// both sides, so that the rules can be read, tested and changed in one place.
namespace platform::container {

// What the container knows of one item when it decides.
struct ItemState {
  std::optional<posix::FileState> local;  // the local file (no value: none, or a folder)
  std::optional<posix::FileState> cloud;  // the cloud copy (no value: none, or a folder)
  bool localChanged = false;              // the decision follows a change of the local side
  bool cloudChanged = false;              // ... of the cloud side
  bool localBeingWritten = false;         // the local file was created and is not closed yet
  bool cloudIsOwnUpload = false;          // the cloud copy is the one this container wrote last
  bool downloadRequested = false;         // startDownloadingUbiquitousItemAtURL asked for it
};

enum class SyncAction {
  Nothing,
  Upload,        // copy the local file over the cloud copy
  Download,      // copy a cloud-only item down (never replacing a local file)
  ReplaceLocal,  // copy the cloud copy over the local file
};

// The rules, last writer wins by modification time:
// - an item known only in the cloud is copied down only on request;
// - a local file that changed and is not being written goes up when there is no cloud copy, when
//   it is newer, or when both have one time but differ in size;
// - a cloud copy that changed and is newer than the local file replaces it;
// - a cloud copy that changed and is older than the local file (another device put back an older
//   copy) is replaced by the local one, unless it is this container's own upload coming back (on
//   a file system with coarse times the copy can look older than its source) or the local file
//   is being written.
PLATFORM_EXPORT SyncAction DecideSync(const ItemState& item) noexcept;

PLATFORM_EXPORT const char* ToString(SyncAction action) noexcept;

}  // namespace platform::container
