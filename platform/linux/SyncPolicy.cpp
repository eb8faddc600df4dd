#include "SyncPolicy.h"

namespace platform::container {

SyncAction DecideSync(const ItemState& item) noexcept {
  const auto& local = item.local;
  const auto& cloud = item.cloud;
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
  }
  return "?";
}

}  // namespace platform::container
