#include "SyncPolicy.h"

namespace platform::container {

bool Covers(const posix::FileState& deleted, const posix::FileState& state) noexcept {
  return state.modified < deleted.modified || state == deleted;
}

SyncAction DecideSync(const ItemState& item) noexcept {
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
  if (item.localChanged && !item.localBeingWritten &&
      (!cloud || local->modified > cloud->modified ||
       (local->modified == cloud->modified && local->size != cloud->size)))
    return SyncAction::Upload;
  if (item.cloudChanged && cloud && cloud->modified > local->modified) return SyncAction::ReplaceLocal;
  if (item.cloudChanged && cloud && cloud->modified < local->modified && !item.cloudIsOwnUpload &&
      !item.localBeingWritten)
    return SyncAction::Upload;
  return SyncAction::Nothing;
}

const char* ToString(SyncAction action) noexcept {
  switch (action) {
    case SyncAction::Nothing: return "nothing";
    case SyncAction::Upload: return "upload";
    case SyncAction::Download: return "download";
    case SyncAction::ReplaceLocal: return "replace local";
    case SyncAction::RecordDelete: return "record delete";
    case SyncAction::ApplyDelete: return "apply delete";
  }
  return "?";
}

}  // namespace platform::container
