#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "ContainerEngine.h"
#include "ContainerItems.h"
#include "SyncPolicy.h"
#include "platform/NSLog.h"

// The watcher thread of a document container: inotify on every folder of both trees, the item
// list handed to listeners, and the transfers each change calls for.
namespace platform::container {

namespace {

using posix::FileState;
using posix::JoinPath;
using posix::StateOf;
using posix::UniqueFd;

// Folders nested deeper than this are not listed.
constexpr std::size_t kMaxFolderDepth = 512;

}  // namespace

int Container::Engine::addWatch(Side side, int folderFd, const std::string& folder) {
  constexpr std::uint32_t mask =
      IN_CREATE | IN_DELETE | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF | IN_ONLYDIR |
                                 IN_EXCL_UNLINK;
  // The descriptor's own folder, whatever happened to the path since it was opened.
  std::string self = "/proc/self/fd/" + std::to_string(folderFd);
  int wd = ::inotify_add_watch(inotify.get(), self.c_str(), mask);
  if (wd < 0) {
    std::string path = JoinPath(side == Local ? owner->realLocalRoot_ : owner->cloudRoot_, folder);
    wd = ::inotify_add_watch(inotify.get(), path.c_str(), mask | IN_DONT_FOLLOW);
  }
  if (wd < 0)
    NSLog("document container %@: cannot watch %@: %@", owner->identifier_, folder.empty() ? "/" : folder,
          std::string(std::strerror(errno)));
  return wd;
}

void Container::Engine::setSide(const std::string& item, Side side, std::optional<FileState> state) {
  auto it = items.find(item);
  if (it == items.end()) {
    if (!state) return;
    it = items.emplace(item, Entry{}).first;
  }
  if (it->second.sides[side] == state) return;
  it->second.sides[side] = state;
  it->second.item.reset();
  if (!it->second.sides[Local] && !it->second.sides[Cloud]) items.erase(it);
  changed = true;
}

void Container::Engine::collect(Scan& scan, const std::string& folder) {
  std::vector<std::string> components;
  if (!folder.empty()) {
    auto split = SplitItemPath(folder);
    if (!split) return;
    components = std::move(*split);
  }
  UniqueFd fd = posix::OpenFolderBelow(roots[scan.side].get(), components, components.size(), false);
  if (!fd) return;
  if (int wd = addWatch(scan.side, fd.get(), folder); wd >= 0) scan.watched.emplace_back(wd, folder);
  int listFd = ::dup(fd.get());
  if (listFd < 0) return;
  DIR* dir = ::fdopendir(listFd);
  if (!dir) {
    posix::Close(listFd);
    return;
  }
  std::vector<std::string> subfolders;
  const auto now = std::time(nullptr);
  const std::string temporaryPrefix = posix::TemporaryPrefix(posix::TemporaryKind::Transfer);
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    struct stat st {};
    if (name.starts_with(temporaryPrefix)) {
      // A transfer's temporary file that an ended process left behind. This device's own, at the
      // first scan of a process alone on the device, at once: no copy of it runs now. Another
      // device's (or one of the older form, which names none), once untouched for an hour (its
      // status time moves with every write), so that no transfer still writes it.
      if (::fstatat(fd.get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
          ((removeOwnLeftovers && posix::IsOwnTransferTemporary(name, temporaryOwner)) ||
           now - st.st_ctim.tv_sec > 3600))
        posix::UnlinkAt(fd.get(), entry->d_name);
      continue;
    }
    if (name.empty() || name.front() == '.' || !IsValidUTF8(name)) continue;
    if (::fstatat(fd.get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode))
      subfolders.push_back(JoinPath(folder, name));
    else if (!S_ISREG(st.st_mode))
      continue;
    else if (!ParseConflictCopy(name))
      scan.files.emplace_back(JoinPath(folder, name), StateOf(st));
    else if (scan.side == Cloud)
      // A sync engine's conflict copy is a version of its document, never a document of its own.
      scan.conflictCopies.push_back(JoinPath(folder, name));
  }
  ::closedir(dir);
  // Nothing stays open while the subfolders are read, so a deep tree cannot use up the
  // process's descriptors; folders nested deeper than kMaxFolderDepth are not listed.
  fd = UniqueFd();
  if (components.size() + 1 >= kMaxFolderDepth) return;
  for (const auto& sub : subfolders) collect(scan, sub);
}

// Takes what a scan found into the watcher's state. Watcher thread.
void Container::Engine::merge(Scan& scan, std::vector<std::string>* found) {
  for (auto& [wd, folder] : scan.watched) watches[wd] = Watch{scan.side, std::move(folder)};
  for (auto& copy : scan.conflictCopies) enqueue({Job::TakeConflictCopy, std::move(copy), false, 0, 0});
  // In path order, so that each entry goes in next to the previous one instead of being
  // searched for from the top.
  std::sort(scan.files.begin(), scan.files.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  auto hint = items.begin();
  for (auto& [item, state] : scan.files) {
    while (hint != items.end() && hint->first < item) ++hint;
    if (hint == items.end() || hint->first != item) hint = items.emplace_hint(hint, item, Entry{});
    if (hint->second.sides[scan.side] != state) {
      hint->second.sides[scan.side] = state;
      hint->second.item.reset();
      changed = true;
    }
    if (found) found->push_back(std::move(item));
  }
}

void Container::Engine::scanFolder(Side side, const std::string& folder, std::vector<std::string>* found) {
  Scan scan{side, {}, {}, {}};
  collect(scan, folder);
  merge(scan, found);
}

void Container::Engine::forgetFolder(Side side, const std::string& folder,
                                     std::vector<std::pair<std::string, FileState>>* removed) {
  std::string prefix = folder + "/";
  for (auto it = items.lower_bound(prefix); it != items.end() && it->first.compare(0, prefix.size(), prefix) == 0;) {
    auto next = std::next(it);
    if (removed && it->second.sides[side]) removed->emplace_back(it->first, *it->second.sides[side]);
    setSide(it->first, side, std::nullopt);
    it = next;
  }
  for (auto it = watches.begin(); it != watches.end();) {
    if (it->second.side == side &&
        (it->second.folder == folder || it->second.folder.compare(0, prefix.size(), prefix) == 0)) {
      ::inotify_rm_watch(inotify.get(), it->first);
      it = watches.erase(it);
    } else {
      ++it;
    }
  }
  if (side == Local)
    for (auto it = writing.lower_bound(prefix); it != writing.end() && it->compare(0, prefix.size(), prefix) == 0;)
      it = writing.erase(it);
}

void Container::Engine::refresh(Side side, const std::string& item) {
  auto components = SplitItemPath(item);
  if (!components || components->empty()) return;
  Presence presence;
  if (Look(roots[side].get(), *components, true, &presence) || !presence.exists || presence.isFolder)
    setSide(item, side, std::nullopt);
  else
    setSide(item, side, presence.state);
}

// Decides the transfers one item needs after a change on the given sides.
void Container::Engine::reconcile(const std::string& item, bool localChanged, bool cloudChanged) {
  auto it = items.find(item);
  if (it != items.end()) reconcile(item, it->second, localChanged, cloudChanged);
}

void Container::Engine::reconcile(const std::string& item, const Entry& entry, bool localChanged, bool cloudChanged) {
  ItemState state;
  state.local = entry.sides[Local];
  state.cloud = entry.sides[Cloud];
  state.localChanged = localChanged;
  state.cloudChanged = cloudChanged;
  state.localBeingWritten = writing.count(item) != 0;
  state.cloudIsOwnUpload = state.local && state.cloud && isOwnUpload(item, *state.cloud);
  if (auto t = tombstones.find(item); t != tombstones.end()) state.deleted = t->second;
  fillVersions(item, state);
  // Found in step, never synced here (before this device kept records): synced from now on.
  if (!state.synced && state.local && state.cloud && *state.local == *state.cloud && !state.localBeingWritten &&
      !state.deleted) {
    adopt(item, *state.local);
    return;
  }
  switch (DecideSync(state)) {
    case SyncAction::Upload:
    case SyncAction::UploadKeepingCloud: enqueue({Job::Upload, item, false, 0, 0}); break;
    case SyncAction::ReplaceLocal:
    case SyncAction::ReplaceLocalKeepingLocal: enqueue({Job::Download, item, true, 0, 0}); break;
    case SyncAction::Download: enqueue({Job::Download, item, false, 0, 0}); break;
    case SyncAction::ApplyDelete: enqueue({Job::ApplyDelete, item, false, state.deleted->size, state.deleted->modified}); break;
    case SyncAction::RecordDelete:
    case SyncAction::Nothing: break;
  }
}

void Container::Engine::localRemoved(const std::string& item, const FileState& last) {
  {
    std::lock_guard lock(jobMutex);
    if (quietRemovals.erase(item)) return;  // evicted, or a tombstone applied
  }
  ItemState state;
  state.localRemoved = last;
  if (auto it = items.find(item); it != items.end()) {
    state.local = it->second.sides[Local];
    state.cloud = it->second.sides[Cloud];
  }
  if (DecideSync(state) == SyncAction::RecordDelete) enqueue({Job::RecordDelete, item, false, last.size, last.modified});
}

void Container::Engine::rescan() {
  for (const auto& [wd, watch] : watches) ::inotify_rm_watch(inotify.get(), wd);
  watches.clear();
  writing.clear();
  // After an overflow: local files that went meanwhile were deleted.
  std::vector<std::pair<std::string, FileState>> before;
  for (const auto& [item, entry] : items)
    if (entry.sides[Local]) before.emplace_back(item, *entry.sides[Local]);
  items.clear();
  changed = true;
  // Both sides at once: the time goes into the file system's calls, one thread each.
  Scan local{Local, {}, {}, {}}, cloud{Cloud, {}, {}, {}};
  std::thread cloudReader([&] { collect(cloud, ""); });
  collect(local, "");
  cloudReader.join();
  merge(local, nullptr);
  merge(cloud, nullptr);
  scanTombstones();
  for (const auto& [item, last] : before)
    if (auto it = items.find(item); it == items.end() || !it->second.sides[Local]) localRemoved(item, last);
  for (const auto& [item, entry] : items) reconcile(item, entry, true, true);
}

void Container::Engine::handle(const inotify_event& event, bool* overflow) {
  if (event.mask & IN_Q_OVERFLOW) {
    *overflow = true;
    return;
  }
  auto it = watches.find(event.wd);
  if (it == watches.end()) return;
  if (event.mask & IN_IGNORED) {
    watches.erase(it);
    return;
  }
  // The cloud root itself moved or went: transfers stop (the check before each one would see it too).
  if ((event.mask & (IN_MOVE_SELF | IN_DELETE_SELF)) && it->second.side == Cloud && it->second.folder.empty())
    cloudInPlace();
  // Space freed or permissions changed: failed transfers try again now. Not for names starting
  // with '.': a failed copy removing its own temporary file would retry it at once, for ever.
  std::string_view name(event.len ? event.name : "");
  if ((event.len == 0 && (event.mask & IN_ATTRIB)) ||
      (!name.empty() && name.front() != '.' && (event.mask & (IN_ATTRIB | IN_DELETE | IN_MOVED_FROM))))
    retrySoon();
  if (event.len == 0) return;
  if (it->second.tombstones) {
    if (!name.empty() && name.front() != '.') refreshTombstone(std::string(name));
    return;
  }
  // The folder of tombstones made (or replaced) in the cloud root.
  if (it->second.side == Cloud && it->second.folder.empty() && name == kTombstoneFolder) {
    if (event.mask & (IN_CREATE | IN_MOVED_TO)) {
      scanTombstones();
      for (const auto& [item, version] : tombstones) reconcile(item, true, true);
    }
    return;
  }
  if (name.empty() || name.front() == '.' || !IsValidUTF8(name)) return;
  Side side = it->second.side;
  std::string item = JoinPath(it->second.folder, name);
  if (!(event.mask & IN_ISDIR) && ParseConflictCopy(name)) {
    if (side == Cloud && (event.mask & (IN_CLOSE_WRITE | IN_MOVED_TO)))
      enqueue({Job::TakeConflictCopy, item, false, 0, 0});
    return;
  }
  if (event.mask & IN_ISDIR) {
    if (event.mask & (IN_DELETE | IN_MOVED_FROM)) {
      std::vector<std::pair<std::string, FileState>> removed;
      forgetFolder(side, item, side == Local ? &removed : nullptr);
      for (const auto& [gone, last] : removed) localRemoved(gone, last);
    }
    if (event.mask & (IN_CREATE | IN_MOVED_TO)) {
      std::vector<std::string> found;
      scanFolder(side, item, &found);
      for (const auto& f : found) reconcile(f, side == Local, side == Cloud);
    }
    return;
  }
  if (side == Local) {
    if (event.mask & IN_CREATE) writing.insert(item);
    if (event.mask & (IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE)) writing.erase(item);
  }
  std::optional<FileState> before;
  if (auto entry = items.find(item); entry != items.end()) before = entry->second.sides[side];
  refresh(side, item);
  auto entry = items.find(item);
  const bool gone = entry == items.end() || !entry->second.sides[side];
  if (side == Local && before && gone && (event.mask & (IN_DELETE | IN_MOVED_FROM)))
    localRemoved(item, *before);
  else
    reconcile(item, side == Local, side == Cloud);
}

std::shared_ptr<const Container::Items> Container::Engine::currentList() {
  if (!changed) return snapshot;
  auto list = std::make_shared<Items>();
  list->reserve(items.size());
  for (auto& [item, entry] : items) {
    if (!entry.item) {
      const auto& local = entry.sides[Local];
      const auto& cloud = entry.sides[Cloud];
      auto out = std::make_shared<NSMetadataItem>();
      auto slash = item.rfind('/');
      out->fsName = slash == std::string::npos ? item : item.substr(slash + 1);
      out->path = owner->realLocalRoot_ + "/" + item;
      out->isDownloaded = local.has_value();
      out->isUploaded = !local || (cloud && *cloud == *local);
      out->contentChangeDate = static_cast<double>((local ? local : cloud)->modified) / 1e9;
      entry.item = std::move(out);
    }
    list->push_back(entry.item);
  }
  snapshot = std::move(list);
  changed = false;
  return snapshot;
}

// Hands the list to every listener, or only to the new ones. Listeners added after `seen`
// (read before the events behind this list) wait for the next round, so that a first list
// never misses a change made before its listener was added.
void Container::Engine::deliver(bool everyone, std::uint64_t seen) {
  auto list = currentList();
  std::lock_guard lock(listenerMutex);
  for (auto& entry : listeners) {
    if (entry.id > seen || (!everyone && !entry.needsList)) continue;
    entry.needsList = false;
    entry.listener(list);
  }
  servedUpTo = seen;
}

void Container::Engine::watch() {
  using Clock = std::chrono::steady_clock;
  std::uint64_t seen = lastAdded.load();
  loadSynced();
  rescan();
  removeRecordLeftovers();
  shareLock();
  deliver(true, seen);
  // Changes that come close together (a burst of files, transfers landing) make one list: at
  // most one per kListInterval; a new listener's first list does not wait.
  constexpr auto kListInterval = std::chrono::milliseconds(100);
  Clock::time_point lastList = Clock::now();
  alignas(inotify_event) char buffer[64 * 1024];
  while (!stopping.load()) {
    pollfd fds[2] = {{inotify.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
    int timeout = -1;
    if (changed) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(lastList + kListInterval - Clock::now());
      timeout = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
    }
    if (::poll(fds, 2, timeout) < 0) {
      if (errno == EINTR) continue;
      NSLog("document container %@: watching stopped: %@", owner->identifier_, std::string(std::strerror(errno)));
      return;
    }
    if (fds[1].revents & POLLIN) {
      std::uint64_t count;
      ssize_t ignored = ::read(wake.get(), &count, sizeof count);
      (void)ignored;
    }
    // Read the events only after looking at the new listeners: every change made before a
    // listener was added is then in the queue, and in the list it first receives.
    seen = lastAdded.load();
    bool waiting = seen != servedUpTo;
    bool overflow = false;
    for (;;) {
      ssize_t n = ::read(inotify.get(), buffer, sizeof buffer);
      if (n <= 0) break;
      for (ssize_t offset = 0; offset < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
        handle(*event, &overflow);
        offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    if (overflow) rescan();
    const bool due = changed && Clock::now() - lastList >= kListInterval;
    if (due || waiting) {
      deliver(changed, seen);
      lastList = Clock::now();
    }
  }
}

}  // namespace platform::container
