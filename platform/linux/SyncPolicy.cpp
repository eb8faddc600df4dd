#include "SyncPolicy.h"

namespace platform::container {

bool Covers(const posix::FileState& deleted, const posix::FileState& state) noexcept {
  return state.modified < deleted.modified || state == deleted;
}

bool Wins(const Change& a, const Change& b) noexcept {
  if (a.clock != b.clock) return a.clock > b.clock;
  return a.device > b.device;
}

bool Conflicted(const ItemState& item) noexcept {
  return item.synced && item.local && item.cloud && *item.local != item.synced->local &&
         *item.cloud != item.synced->cloud;
}

namespace {

// By modification time: a newer local file goes up over the cloud copy, a newer cloud copy
// replaces the local file; both are kept when they differ.
SyncAction byModificationTime(const posix::FileState& local, const posix::FileState& cloud) noexcept {
  if (local.modified > cloud.modified) return SyncAction::UploadKeepingCloud;
  if (cloud.modified > local.modified) return SyncAction::ReplaceLocalKeepingLocal;
  return SyncAction::Nothing;
}

SyncAction decideSynced(const ItemState& item) noexcept {
  const auto& local = *item.local;
  const auto& synced = *item.synced;
  if (item.localBeingWritten) return SyncAction::Nothing;  // decided again when it is closed
  const bool localChanged = local != synced.local;
  if (!item.cloud) return localChanged || item.localChanged ? SyncAction::Upload : SyncAction::Nothing;
  const bool cloudChanged = *item.cloud != synced.cloud;
  if (!cloudChanged) return localChanged ? SyncAction::Upload : SyncAction::Nothing;
  if (!localChanged) {
    if (item.cloudVersioned) return SyncAction::ReplaceLocal;
    SyncAction action = byModificationTime(local, *item.cloud);
    // The local file is what this device synced: nothing of its own to keep.
    return action == SyncAction::ReplaceLocalKeepingLocal ? SyncAction::ReplaceLocal : action;
  }
  return Wins(item.localChange, item.cloudChange) ? SyncAction::UploadKeepingCloud
                                                  : SyncAction::ReplaceLocalKeepingLocal;
}

SyncAction decide(const ItemState& item) noexcept {
  const auto& local = item.local;
  const auto& cloud = item.cloud;
  if (item.localRemoved && !local)
    return !cloud || Covers(*item.localRemoved, *cloud) ? SyncAction::RecordDelete : SyncAction::Nothing;
  if (item.deleted && (local || cloud)) {
    const bool localCovered = local && !item.localBeingWritten && Covers(*item.deleted, *local);
    const bool cloudCovered = cloud && Covers(*item.deleted, *cloud);
    if ((!local || localCovered) && (!cloud || cloudCovered)) return SyncAction::ApplyDelete;
    // A covered local file whose cloud copy is newer is replaced below; one that is being
    // written waits for its close.
    if (local && Covers(*item.deleted, *local) && !(cloud && cloud->modified > local->modified))
      return SyncAction::Nothing;
  }
  if (!local) return item.downloadRequested && cloud ? SyncAction::Download : SyncAction::Nothing;
  if (item.downloadRequested) return SyncAction::Nothing;  // already here
  if (item.synced) return decideSynced(item);
  // Not synced here before: whichever copy is overwritten differs from the other, so it is kept.
  if (item.localChanged && !item.localBeingWritten &&
      (!cloud || local->modified > cloud->modified ||
       (local->modified == cloud->modified && local->size != cloud->size)))
    return cloud ? SyncAction::UploadKeepingCloud : SyncAction::Upload;
  if (item.cloudChanged && cloud && cloud->modified > local->modified && !item.localBeingWritten)
    return SyncAction::ReplaceLocalKeepingLocal;
  if (item.cloudChanged && cloud && cloud->modified < local->modified && !item.cloudIsOwnUpload &&
      !item.localBeingWritten)
    return SyncAction::UploadKeepingCloud;
  return SyncAction::Nothing;
}

}  // namespace

SyncAction DecideSync(const ItemState& item) noexcept {
  SyncAction action = decide(item);
  // A copy that a delete covers is the deleted version: nothing to keep of it.
  if (item.deleted && action == SyncAction::UploadKeepingCloud && item.cloud && Covers(*item.deleted, *item.cloud))
    return SyncAction::Upload;
  if (item.deleted && action == SyncAction::ReplaceLocalKeepingLocal && item.local &&
      Covers(*item.deleted, *item.local))
    return SyncAction::ReplaceLocal;
  return action;
}

const char* ToString(SyncAction action) noexcept {
  switch (action) {
    case SyncAction::Nothing: return "nothing";
    case SyncAction::Upload: return "upload";
    case SyncAction::Download: return "download";
    case SyncAction::ReplaceLocal: return "replace local";
    case SyncAction::UploadKeepingCloud: return "keep cloud copy, upload";
    case SyncAction::ReplaceLocalKeepingLocal: return "keep local file, replace local";
    case SyncAction::RecordDelete: return "record delete";
    case SyncAction::ApplyDelete: return "apply delete";
  }
  return "?";
}

}  // namespace platform::container
