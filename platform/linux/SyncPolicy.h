#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Posix.h"

// What a document container does about one item: a pure function of what is known of the item on
// both sides, so that the rules can be read, tested and changed in one place.
namespace platform::container {

// The states of the local file and of the cloud copy right after this device last synced the
// item (an upload, a download, or finding the two in step).
struct SyncedStates {
  posix::FileState local, cloud;
  bool operator==(const SyncedStates&) const = default;
};

// One change of an item: the hybrid logical clock reading it was made at, and the device that
// made it.
struct Change {
  std::uint64_t clock = 0;
  std::string device;
};

// Whether change a wins over change b: the later clock, the greater device name on equal clocks.
PLATFORM_EXPORT bool Wins(const Change& a, const Change& b) noexcept;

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
  // What this device last synced of the item; no value when it never did (or did before it kept
  // these records): the rules by modification time apply then.
  std::optional<SyncedStates> synced;
  // The cloud copy is the one the item's version record describes (its clock and device are
  // known); otherwise it was put there by something that records no versions.
  bool cloudVersioned = false;
  // For a conflict (see Conflicted): the local change (this device, the clock it was noticed at)
  // and the cloud copy's (its record's, or its modification time for a copy without one).
  Change localChange, cloudChange;
};

// Whether both sides changed since this device last synced the item: a conflict, decided by the
// two changes' clocks (Wins). The caller fills localChange and cloudChange only then.
PLATFORM_EXPORT bool Conflicted(const ItemState& item) noexcept;

enum class SyncAction {
  Nothing,
  Upload,        // copy the local file over the cloud copy
  Download,      // copy a cloud-only item down (never replacing a local file)
  ReplaceLocal,  // copy the cloud copy over the local file
  // The same two, over a copy that holds a change the other side never had (the loser of a
  // conflict): that copy is first kept as a version of the item.
  UploadKeepingCloud,
  ReplaceLocalKeepingLocal,
  RecordDelete,  // write the item's tombstone and remove the cloud copy the delete covers
  ApplyDelete,   // remove the copies (local, cloud) that the item's tombstone covers
};

// Whether a delete of `deleted` covers a copy in `state`: the same version, or an older one. A
// newer copy (a later write, or an edit the deleting device never saw) is never covered.
PLATFORM_EXPORT bool Covers(const posix::FileState& deleted, const posix::FileState& state) noexcept;

// The rules for an item this device synced before (`synced`): each side changed or not since
// then, by its state (size and modification time), never by comparing times:
// - neither changed: nothing; a local file being written: nothing until it is closed;
// - the local file changed, the cloud copy did not (or is gone and the local side changed): it
//   goes up, whatever its time (a backup put back with an older time is a change);
// - the cloud copy changed, the local file did not: a copy with a version record (a change made
//   by a device that records versions) replaces the local file, whatever its time; a copy without
//   one is judged by the rules by modification time below, the overwritten side kept;
// - both changed (Conflicted): the change with the later clock wins (Wins); the loser is kept as
//   a version before it is overwritten.
// The rules for an item not synced here before, and for deletes, last writer wins by modification
// time (and a copy overwritten that differs from the other is kept as a version):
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
