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
  // The local file was removed here (not evicted, not removed by the container): its last state.
  std::optional<posix::FileState> localRemoved;
  // The item's tombstone in the account folder: the version a device deleted.
  std::optional<posix::FileState> deleted;
};

enum class SyncAction {
  Nothing,
  Upload,        // copy the local file over the cloud copy
  Download,      // copy a cloud-only item down (never replacing a local file)
  ReplaceLocal,  // copy the cloud copy over the local file
  RecordDelete,  // write the item's tombstone and remove the cloud copy the delete covers
  ApplyDelete,   // remove the copies (local, cloud) that the item's tombstone covers
};

// Whether a delete of `deleted` covers a copy in `state`: the same version, or an older one. A
// newer copy (a later write, or an edit the deleting device never saw) is never covered.
PLATFORM_EXPORT bool Covers(const posix::FileState& deleted, const posix::FileState& state) noexcept;

// The rules, last writer wins by modification time:
// - a local file removed here deletes the item: its tombstone is written and the cloud copy
//   removed, unless the cloud copy is newer than the removed file (an edit made elsewhere that this
//   device never saw stays, as a cloud-only item);
// - an item with a tombstone loses every copy the tombstone covers, once no side holds a newer
//   one; a newer copy on either side is handled by the rules below (and its upload removes the
//   tombstone); a covered local file is never uploaded;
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
