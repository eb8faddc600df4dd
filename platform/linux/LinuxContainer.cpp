#include "LinuxContainer.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include "../src/AtExit.h"
#include "Posix.h"
#include "platform/NSLog.h"
#include "platform/NSURL.h"

namespace platform::container {

namespace {

using posix::CopyAtomically;
using posix::FileState;
using posix::JoinPath;
using posix::OpenFolderBelow;
using posix::Placement;
using posix::StateOf;
using posix::UniqueFd;

bool validUTF8(std::string_view text) { return IsValidUTF8(text); }

std::string describe(const std::vector<std::string>& item) {
  std::string out;
  for (const auto& c : item) out = JoinPath(out, c);
  return out;
}

// What is at one side of an item.
struct Presence {
  bool exists = false;
  bool isFolder = false;
  FileState state;
};

// Looks at item below root without following links. Links and special files are not items:
// an error. A missing folder on the way is absence, a file on the way too when
// fileOnTheWayIsAbsence (the cloud side may hold a file where the local side has a folder).
NSErrorPtr look(int root, const std::vector<std::string>& item, bool fileOnTheWayIsAbsence, Presence* out,
                UniqueFd* folder = nullptr) {
  *out = Presence{};
  UniqueFd dir = OpenFolderBelow(root, item, item.size() - 1, false);
  if (!dir) {
    if (errno == ENOENT || (errno == ENOTDIR && fileOnTheWayIsAbsence)) return nullptr;
    return NSError::posix(errno == ELOOP ? EPERM : errno,
                          describe(item) + " is not an item of the document container (a link or a file on its path)");
  }
  struct stat st {};
  if (::fstatat(dir.get(), item.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) {
      if (folder) *folder = std::move(dir);
      return nullptr;
    }
    return NSError::posix(errno, "Could not read " + describe(item));
  }
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
    return NSError::posix(EPERM, describe(item) + " is not an item of the document container (a link or a special file)");
  out->exists = true;
  out->isFolder = S_ISDIR(st.st_mode);
  out->state = StateOf(st);
  if (folder) *folder = std::move(dir);
  return nullptr;
}

// Makes a root folder of the container and its parents (mode 0700).
NSErrorPtr makeRoot(const std::string& path) {
  if (path.empty() || path.front() != '/') return NSError::posix(EINVAL, "The container folder must be absolute: " + path);
  return posix::MakeDirectories(path, 0700);
}

}  // namespace

std::optional<std::vector<std::string>> SplitItemPath(std::string_view relative) {
  if (!validUTF8(relative)) return std::nullopt;
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= relative.size()) {
    std::size_t end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    std::string_view part = relative.substr(start, end - start);
    if (!part.empty() && part != ".") {
      if (part.front() == '.' || part.find('\0') != std::string_view::npos) return std::nullopt;
      out.emplace_back(part);
    }
    start = end + 1;
  }
  return out;
}

bool IsValidIdentifier(std::string_view identifier) {
  return !identifier.empty() && identifier.front() != '.' && identifier.find('/') == std::string_view::npos &&
         identifier.find('\0') == std::string_view::npos && validUTF8(identifier);
}

// ---- The engine: watcher and transfer threads ----

struct Container::Engine {
  enum Side { Local = 0, Cloud = 1 };

  Container* owner = nullptr;
  UniqueFd roots[2];
  UniqueFd inotify;
  UniqueFd wake;
  std::atomic<bool> stopping{false};
  const pid_t ownerPid = ::getpid();  // the process whose threads these are
  std::thread watcher;
  std::thread transfer;

  // Listeners: called on the watcher thread with this mutex held, so removal waits for a call
  // in progress.
  struct ListenerEntry {
    std::uint64_t id;  // in the order listeners were added
    Listener listener;
    bool needsList;
  };
  std::mutex listenerMutex;
  std::vector<ListenerEntry> listeners;
  std::atomic<std::uint64_t> lastAdded{0};
  std::uint64_t servedUpTo = 0;  // watcher thread: listeners up to this id have had a first list

  // Watcher thread only.
  struct Entry {
    std::optional<FileState> sides[2];
    NSMetadataItemPtr item;  // built when first listed after a change
  };
  std::map<std::string, Entry> items;
  struct Watch {
    Side side;
    std::string folder;
  };
  std::unordered_map<int, Watch> watches;
  std::set<std::string> writing;  // local files created and not yet closed
  bool changed = false;
  std::shared_ptr<const Items> snapshot = std::make_shared<const Items>();

  // Transfers.
  struct Job {
    enum Kind { Upload, Download } kind;
    std::string item;
    bool replace = false;
    auto operator<=>(const Job&) const = default;
  };
  std::mutex jobMutex;
  std::condition_variable jobReady;
  std::deque<Job> jobs;
  std::set<Job> queued;
  // The state of each cloud copy this engine wrote last, so that its own upload coming back as a
  // cloud change is not taken for another device's (on a file system with coarse times the copy
  // can look older than its source).
  std::map<std::string, FileState> ownUploads;

  ~Engine() { stop(); }

  void stop() noexcept {
    if (stopping.exchange(true)) return;
    // A forked child has none of the parent's threads: nothing to stop or wait for there.
    if (::getpid() != ownerPid) {
      if (watcher.joinable()) watcher.detach();
      if (transfer.joinable()) transfer.detach();
      return;
    }
    std::uint64_t one = 1;
    if (wake) {
      ssize_t ignored = ::write(wake.get(), &one, sizeof one);
      (void)ignored;
    }
    {
      std::lock_guard lock(jobMutex);
      jobReady.notify_all();
    }
    const auto self = std::this_thread::get_id();
    if (watcher.joinable() && watcher.get_id() != self) watcher.join();
    if (transfer.joinable() && transfer.get_id() != self) transfer.join();
    // The transfer in progress was finished; the ones still queued are found again by the next
    // launch's scan (a local file newer than its cloud copy is uploaded then).
    if (ProcessIsExiting()) {
      std::size_t uploads = 0;
      {
        std::lock_guard lock(jobMutex);
        for (const Job& job : jobs) uploads += job.kind == Job::Upload ? 1 : 0;
      }
      try {
        if (uploads)
          NSLog("document container %@: %@ uploads wait for the next launch", owner->identifier_,
                std::to_string(uploads));
      } catch (...) {
      }
    }
  }

  void poke() {
    std::uint64_t one = 1;
    ssize_t ignored = ::write(wake.get(), &one, sizeof one);
    (void)ignored;
  }

  void enqueue(Job job) {
    std::lock_guard lock(jobMutex);
    if (!queued.insert(job).second) return;
    jobs.push_back(std::move(job));
    jobReady.notify_one();
  }

  // ---- Watcher thread ----

  // Watches a folder; the watch descriptor, or -1 (logged). Any thread.
  int addWatch(Side side, int folderFd, const std::string& folder) {
    constexpr std::uint32_t mask =
        IN_CREATE | IN_DELETE | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_ONLYDIR | IN_EXCL_UNLINK;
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

  void setSide(const std::string& item, Side side, std::optional<FileState> state) {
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

  // What a scan of one side found: the folders it watches and the files in them.
  struct Scan {
    Side side;
    std::vector<std::pair<int, std::string>> watched;
    std::vector<std::pair<std::string, FileState>> files;
  };

  // Reads a folder (relative path, "" for the root) and everything below it, watching each
  // folder before reading it so that no later change is missed. Touches no state of the
  // watcher, so the two sides can be read at once. Any thread.
  static constexpr std::size_t kMaxFolderDepth = 512;

  void collect(Scan& scan, const std::string& folder) {
    std::vector<std::string> components;
    if (!folder.empty()) {
      auto split = SplitItemPath(folder);
      if (!split) return;
      components = std::move(*split);
    }
    UniqueFd fd = OpenFolderBelow(roots[scan.side].get(), components, components.size(), false);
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
        // A transfer's temporary file that a killed process left behind: untouched for an hour
        // (its status time moves with every write), so no transfer still writes it.
        if (::fstatat(fd.get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
            now - st.st_ctim.tv_sec > 3600)
          posix::UnlinkAt(fd.get(), entry->d_name);
        continue;
      }
      if (name.empty() || name.front() == '.' || !validUTF8(name)) continue;
      if (::fstatat(fd.get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(st.st_mode)) subfolders.push_back(JoinPath(folder, name));
      else if (S_ISREG(st.st_mode)) scan.files.emplace_back(JoinPath(folder, name), StateOf(st));
    }
    ::closedir(dir);
    // Nothing stays open while the subfolders are read, so a deep tree cannot use up the
    // process's descriptors; folders nested deeper than kMaxFolderDepth are not listed.
    fd = UniqueFd();
    if (components.size() + 1 >= kMaxFolderDepth) return;
    for (const auto& sub : subfolders) collect(scan, sub);
  }

  // Takes what a scan found into the watcher's state. Watcher thread.
  void merge(Scan& scan, std::vector<std::string>* found) {
    for (auto& [wd, folder] : scan.watched) watches[wd] = Watch{scan.side, std::move(folder)};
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

  void scanFolder(Side side, const std::string& folder, std::vector<std::string>* found) {
    Scan scan{side, {}, {}};
    collect(scan, folder);
    merge(scan, found);
  }

  void forgetFolder(Side side, const std::string& folder) {
    std::string prefix = folder + "/";
    for (auto it = items.lower_bound(prefix); it != items.end() && it->first.compare(0, prefix.size(), prefix) == 0;) {
      auto next = std::next(it);
      setSide(it->first, side, std::nullopt);
      it = next;
    }
    for (auto it = watches.begin(); it != watches.end();) {
      if (it->second.side == side && (it->second.folder == folder || it->second.folder.compare(0, prefix.size(), prefix) == 0)) {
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

  void refresh(Side side, const std::string& item) {
    auto components = SplitItemPath(item);
    if (!components || components->empty()) return;
    Presence presence;
    if (look(roots[side].get(), *components, true, &presence) || !presence.exists || presence.isFolder)
      setSide(item, side, std::nullopt);
    else
      setSide(item, side, presence.state);
  }

  // Decides the transfers one item needs after a change on the given sides.
  void reconcile(const std::string& item, bool localChanged, bool cloudChanged) {
    auto it = items.find(item);
    if (it != items.end()) reconcile(item, it->second, localChanged, cloudChanged);
  }

  void reconcile(const std::string& item, const Entry& entry, bool localChanged, bool cloudChanged) {
    const auto& local = entry.sides[Local];
    const auto& cloud = entry.sides[Cloud];
    if (!local) return;  // known only in the cloud: downloaded on request
    if (localChanged && !writing.count(item) &&
        (!cloud || local->modified > cloud->modified ||
         (local->modified == cloud->modified && local->size != cloud->size)))
      enqueue({Job::Upload, item, false});
    if (cloudChanged && cloud && cloud->modified > local->modified) enqueue({Job::Download, item, true});
    if (cloudChanged && cloud && cloud->modified < local->modified) {
      // Another device put back an older copy: the newer one here wins and goes up again.
      bool own;
      {
        std::lock_guard lock(jobMutex);
        auto it = ownUploads.find(item);
        own = it != ownUploads.end() && it->second == *cloud;
      }
      if (!own && !writing.count(item)) enqueue({Job::Upload, item, false});
    }
  }

  void rescan() {
    for (const auto& [wd, watch] : watches) ::inotify_rm_watch(inotify.get(), wd);
    watches.clear();
    writing.clear();
    items.clear();
    changed = true;
    // Both sides at once: the time goes into the file system's calls, one thread each.
    Scan local{Local, {}, {}}, cloud{Cloud, {}, {}};
    std::thread cloudReader([&] { collect(cloud, ""); });
    collect(local, "");
    cloudReader.join();
    merge(local, nullptr);
    merge(cloud, nullptr);
    for (const auto& [item, entry] : items) reconcile(item, entry, true, true);
  }

  void handle(const inotify_event& event, bool* overflow) {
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
    if (event.len == 0) return;
    std::string_view name(event.name);
    if (name.empty() || name.front() == '.' || !validUTF8(name)) return;
    Side side = it->second.side;
    std::string item = JoinPath(it->second.folder, name);
    if (event.mask & IN_ISDIR) {
      if (event.mask & (IN_DELETE | IN_MOVED_FROM)) forgetFolder(side, item);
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
    refresh(side, item);
    reconcile(item, side == Local, side == Cloud);
  }

  std::shared_ptr<const Items> currentList() {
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
  void deliver(bool everyone, std::uint64_t seen) {
    auto list = currentList();
    std::lock_guard lock(listenerMutex);
    for (auto& entry : listeners) {
      if (entry.id > seen || (!everyone && !entry.needsList)) continue;
      entry.needsList = false;
      entry.listener(list);
    }
    servedUpTo = seen;
  }

  void watch() {
    std::uint64_t seen = lastAdded.load();
    rescan();
    deliver(true, seen);
    alignas(inotify_event) char buffer[64 * 1024];
    while (!stopping.load()) {
      pollfd fds[2] = {{inotify.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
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
      if (changed || waiting) deliver(changed, seen);
    }
  }

  // ---- Transfer thread ----

  void upload(const std::string& item) {
    auto components = SplitItemPath(item);
    if (!components || components->empty()) return;
    UniqueFd localFolder = OpenFolderBelow(roots[Local].get(), *components, components->size() - 1, false);
    if (!localFolder) return;
    UniqueFd source = posix::OpenNoFollow(localFolder.get(), components->back().c_str(), O_RDONLY | O_NONBLOCK);
    if (!source) return;
    struct stat st {};
    if (::fstat(source.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    FileState state = StateOf(st);
    UniqueFd cloudFolder = OpenFolderBelow(roots[Cloud].get(), *components, components->size() - 1, true);
    if (!cloudFolder) {
      NSLog("document container %@: could not upload %@: %@", owner->identifier_, item,
            std::string(std::strerror(errno)));
      return;
    }
    struct stat cloud {};
    if (::fstatat(cloudFolder.get(), components->back().c_str(), &cloud, AT_SYMLINK_NOFOLLOW) == 0) {
      if (!S_ISREG(cloud.st_mode)) return;
      FileState cloudState = StateOf(cloud);
      if (cloudState.modified > state.modified || cloudState == state) return;  // in step, or newer there
    }
    if (auto error = CopyAtomically(source.get(), state, st.st_mode, cloudFolder.get(), components->back(),
                                    Placement::Replace, item)) {
      if (error->code() != EAGAIN)
        NSLog("document container %@: could not upload %@: %@", owner->identifier_, item, error);
      return;
    }
    if (::fstatat(cloudFolder.get(), components->back().c_str(), &cloud, AT_SYMLINK_NOFOLLOW) == 0) {
      std::lock_guard lock(jobMutex);
      ownUploads[item] = StateOf(cloud);
    }
  }

  void download(const std::string& item, bool replace) {
    auto components = SplitItemPath(item);
    if (!components || components->empty()) return;
    UniqueFd cloudFolder = OpenFolderBelow(roots[Cloud].get(), *components, components->size() - 1, false);
    if (!cloudFolder) return;
    UniqueFd source = posix::OpenNoFollow(cloudFolder.get(), components->back().c_str(), O_RDONLY | O_NONBLOCK);
    if (!source) return;
    struct stat st {};
    if (::fstat(source.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    FileState state = StateOf(st);
    UniqueFd localFolder = OpenFolderBelow(roots[Local].get(), *components, components->size() - 1, true);
    if (!localFolder) {
      NSLog("document container %@: could not download %@: %@", owner->identifier_, item,
            std::string(std::strerror(errno)));
      return;
    }
    struct stat local {};
    if (::fstatat(localFolder.get(), components->back().c_str(), &local, AT_SYMLINK_NOFOLLOW) == 0) {
      // Already here; replace only an older regular file.
      if (!replace || !S_ISREG(local.st_mode) || StateOf(local).modified >= state.modified) return;
    }
    auto error = CopyAtomically(source.get(), state, st.st_mode, localFolder.get(), components->back(),
                                replace ? Placement::Replace : Placement::NoReplace, item);
    if (error && error->code() != EAGAIN && error->code() != EEXIST)
      NSLog("document container %@: could not download %@: %@", owner->identifier_, item, error);
  }

  void transfers() {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(jobMutex);
        jobReady.wait(lock, [&] { return stopping.load() || !jobs.empty(); });
        if (stopping.load()) return;
        job = std::move(jobs.front());
        jobs.pop_front();
        queued.erase(job);
      }
      if (job.kind == Job::Upload) upload(job.item);
      else download(job.item, job.replace);
    }
  }
};

// ---- Container ----

namespace {

// Every open container, so that their threads stop when the process exits, before the static
// objects they use (the console's among them) are destroyed under them.
std::mutex& registryMutex() {
  static auto* m = new std::mutex();
  return *m;
}
std::vector<std::weak_ptr<Container>>& registry() {
  static auto* r = new std::vector<std::weak_ptr<Container>>();
  return *r;
}

}  // namespace

void Container::stopAll() noexcept {
  // One at a time, without allocating: this runs at exit, where memory may be short.
  for (std::size_t i = 0;; ++i) {
    std::shared_ptr<Container> c;
    {
      std::lock_guard lock(registryMutex());
      if (i >= registry().size()) return;
      c = registry()[i].lock();
    }
    if (c) c->engine_->stop();
  }
}

std::shared_ptr<Container> Container::open(const std::string& identifier, const std::string& localRoot,
                                           const std::string& cloudRoot, NSErrorPtr* error) {
  auto fail = [error](NSErrorPtr e) -> std::shared_ptr<Container> {
    if (error) *error = std::move(e);
    return nullptr;
  };
  for (const auto* root : {&localRoot, &cloudRoot})
    if (auto e = makeRoot(*root)) return fail(std::move(e));
  std::shared_ptr<Container> container(new Container());
  container->identifier_ = identifier;
  container->localRoot_ = localRoot;
  while (container->localRoot_.size() > 1 && container->localRoot_.back() == '/') container->localRoot_.pop_back();
  char resolved[PATH_MAX];
  if (!::realpath(localRoot.c_str(), resolved))
    return fail(NSError::posix(errno, "Could not resolve the container folder " + localRoot));
  container->realLocalRoot_ = resolved;
  if (!::realpath(cloudRoot.c_str(), resolved))
    return fail(NSError::posix(errno, "Could not resolve the cloud folder " + cloudRoot));
  container->cloudRoot_ = resolved;

  auto engine = std::make_unique<Engine>();
  engine->owner = container.get();
  constexpr int kFolder = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  engine->roots[Engine::Local] = UniqueFd(posix::Open(container->realLocalRoot_.c_str(), kFolder));
  engine->roots[Engine::Cloud] = UniqueFd(posix::Open(container->cloudRoot_.c_str(), kFolder));
  engine->inotify = UniqueFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  engine->wake = UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!engine->roots[0] || !engine->roots[1] || !engine->inotify || !engine->wake)
    return fail(NSError::posix(errno, "Could not open the document container " + identifier));
  Engine* e = engine.get();
  e->watcher = std::thread([e] { e->watch(); });
  e->transfer = std::thread([e] { e->transfers(); });
  container->engine_ = std::move(engine);
  {
    std::lock_guard lock(registryMutex());
    if (registry().empty()) AtProcessExit(ExitStage::StopProducers, [] () noexcept { stopAll(); });
    registry().push_back(container);
  }
  return container;
}

Container::~Container() = default;

std::optional<std::string_view> Container::relativePath(std::string_view path) const noexcept {
  for (const std::string* root : {&realLocalRoot_, &localRoot_}) {
    if (path.size() < root->size() || path.compare(0, root->size(), *root) != 0) continue;
    if (path.size() == root->size()) return std::string_view();
    if (path[root->size()] == '/') return path.substr(root->size() + 1);
  }
  return std::nullopt;
}

NSErrorPtr Container::resourceValue(const std::vector<std::string>& item, std::string_view key,
                                    std::optional<Value>* value) {
  bool known = key == NSURLIsUbiquitousItemKey || key == NSURLUbiquitousItemIsDownloadedKey ||
               key == NSURLUbiquitousItemIsUploadedKey;
  if (item.empty()) {  // the container's own folder
    if (value) *value = known ? std::optional(Value::boolean(true)) : std::nullopt;
    return nullptr;
  }
  Presence local, cloud;
  NSErrorPtr e = look(engine_->roots[Engine::Local].get(), item, false, &local);
  if (!e) e = look(engine_->roots[Engine::Cloud].get(), item, true, &cloud);
  if (!e && !local.exists && !cloud.exists) e = NSError::posix(ENOENT, "There is no item " + describe(item));
  if (e) return e;
  std::optional<Value> out;
  if (key == NSURLIsUbiquitousItemKey) out = Value::boolean(true);
  else if (key == NSURLUbiquitousItemIsDownloadedKey) out = Value::boolean(local.exists);
  else if (key == NSURLUbiquitousItemIsUploadedKey)
    out = Value::boolean(!local.exists || local.isFolder || (cloud.exists && !cloud.isFolder && cloud.state == local.state));
  if (value) *value = std::move(out);
  return nullptr;
}

NSErrorPtr Container::startDownloading(const std::vector<std::string>& item) {
  if (item.empty()) return nullptr;
  Presence local, cloud;
  NSErrorPtr e = look(engine_->roots[Engine::Local].get(), item, false, &local);
  if (!e) e = look(engine_->roots[Engine::Cloud].get(), item, true, &cloud);
  if (!e && local.exists) return nullptr;
  if (!e && !cloud.exists) e = NSError::posix(ENOENT, "There is no item " + describe(item) + " to download");
  if (!e && cloud.isFolder) e = NSError::posix(EISDIR, describe(item) + " is a folder, not a document");
  if (e) return e;
  engine_->enqueue({Engine::Job::Download, describe(item), false});
  return nullptr;
}

NSErrorPtr Container::moveIn(const std::string& sourcePath, const std::vector<std::string>& item) {
  if (item.empty()) return NSError::posix(EEXIST, "The container's own folder is not a destination");
  struct stat st {};
  if (::lstat(sourcePath.c_str(), &st) != 0)
    return NSError::posix(errno, "Could not move " + sourcePath + " into the container");
  if (!S_ISREG(st.st_mode))
    return NSError::posix(EINVAL, "Could not move " + sourcePath + " into the container: not a regular file");
  Presence local, cloud;
  NSErrorPtr e = look(engine_->roots[Engine::Local].get(), item, false, &local);
  if (!e) e = look(engine_->roots[Engine::Cloud].get(), item, true, &cloud);
  if (!e && (local.exists || cloud.exists))
    e = NSError::posix(EEXIST, "Could not move " + sourcePath + " into the container: " + describe(item) + " exists");
  if (e) return e;
  UniqueFd folder = OpenFolderBelow(engine_->roots[Engine::Local].get(), item, item.size() - 1, true);
  if (!folder) return NSError::posix(errno == ELOOP ? EPERM : errno, "Could not make the folders of " + describe(item));
  const std::string& name = item.back();
  if (posix::RenameNoReplace(AT_FDCWD, sourcePath.c_str(), folder.get(), name.c_str()) != 0) {
    if (errno != EXDEV) return NSError::posix(errno, "Could not move " + sourcePath + " into the container");
    // Another file system: copy, then remove the source; undo the copy if the source stays.
    UniqueFd source = posix::OpenNoFollow(AT_FDCWD, sourcePath.c_str(), O_RDONLY | O_NONBLOCK);
    struct stat opened {};
    if (!source || ::fstat(source.get(), &opened) != 0 || !S_ISREG(opened.st_mode))
      return NSError::posix(source ? EINVAL : errno, "Could not read " + sourcePath);
    if (auto copyError = CopyAtomically(source.get(), StateOf(opened), opened.st_mode, folder.get(), name,
                                        Placement::NoReplace, describe(item)))
      return copyError;
    if (posix::Unlink(sourcePath.c_str()) != 0) {
      int code = errno;
      posix::UnlinkAt(folder.get(), name.c_str());
      return NSError::posix(code, "Could not remove " + sourcePath + " after copying it");
    }
  }
  posix::Fsync(folder.get());
  return nullptr;
}

NSErrorPtr Container::moveOut(const std::vector<std::string>& item, const std::string& destinationPath) {
  Presence local, cloud;
  UniqueFd localFolder, cloudFolder;
  NSErrorPtr e;
  if (item.empty()) e = NSError::posix(EINVAL, "The container's own folder cannot be moved out");
  if (!e) e = look(engine_->roots[Engine::Local].get(), item, false, &local, &localFolder);
  if (!e) e = look(engine_->roots[Engine::Cloud].get(), item, true, &cloud, &cloudFolder);
  if (!e && (!local.exists || local.isFolder))
    e = NSError::posix(local.exists ? EISDIR : ENOENT, describe(item) + " is not a downloaded document");
  if (e) return e;
  const std::string& name = item.back();
  if (posix::RenameNoReplace(localFolder.get(), name.c_str(), AT_FDCWD, destinationPath.c_str()) != 0) {
    if (errno != EXDEV) return NSError::posix(errno, "Could not move " + describe(item) + " to " + destinationPath);
    auto slash = destinationPath.rfind('/');
    std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : destinationPath.substr(0, slash);
    UniqueFd target(posix::Open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    UniqueFd source = posix::OpenNoFollow(localFolder.get(), name.c_str(), O_RDONLY | O_NONBLOCK);
    struct stat opened {};
    if (!target || !source || ::fstat(source.get(), &opened) != 0)
      return NSError::posix(errno, "Could not move " + describe(item) + " to " + destinationPath);
    if (auto copyError = CopyAtomically(source.get(), StateOf(opened), opened.st_mode, target.get(),
                                        destinationPath.substr(slash + 1), Placement::NoReplace, destinationPath))
      return copyError;
    posix::UnlinkAt(localFolder.get(), name.c_str());
  }
  if (localFolder) posix::Fsync(localFolder.get());
  // The cloud copy goes only when it is the copy that was moved out: a newer one from another
  // device stays (and comes back as a cloud-only item).
  if (cloud.exists && !cloud.isFolder && cloudFolder && cloud.state == local.state) {
    posix::UnlinkAt(cloudFolder.get(), name.c_str());
    posix::Fsync(cloudFolder.get());
  }
  return nullptr;
}

NSErrorPtr Container::evict(const std::vector<std::string>& item) {
  Presence local, cloud;
  UniqueFd localFolder;
  NSErrorPtr e;
  if (item.empty()) e = NSError::posix(EISDIR, "The container's own folder cannot be evicted");
  if (!e) e = look(engine_->roots[Engine::Local].get(), item, false, &local, &localFolder);
  if (!e) e = look(engine_->roots[Engine::Cloud].get(), item, true, &cloud);
  if (!e && !local.exists && !cloud.exists) e = NSError::posix(ENOENT, "There is no item " + describe(item));
  if (!e && local.isFolder) e = NSError::posix(EISDIR, describe(item) + " is a folder, not a document");
  if (!e && local.exists && !(cloud.exists && !cloud.isFolder && cloud.state == local.state))
    e = NSError::posix(EBUSY, describe(item) + " has not been uploaded yet; removing it would lose it");
  if (e) return e;
  if (!local.exists) return nullptr;
  if (posix::UnlinkAt(localFolder.get(), item.back().c_str()) != 0 && errno != ENOENT)
    return NSError::posix(errno, "Could not remove the local copy of " + describe(item));
  posix::Fsync(localFolder.get());
  return nullptr;
}

std::uint64_t Container::addListener(Listener listener) {
  std::uint64_t id;
  {
    std::lock_guard lock(engine_->listenerMutex);
    id = engine_->lastAdded.load() + 1;
    engine_->listeners.push_back({id, std::move(listener), true});
    engine_->lastAdded.store(id);
  }
  engine_->poke();
  return id;
}

void Container::removeListener(std::uint64_t id) {
  std::lock_guard lock(engine_->listenerMutex);
  std::erase_if(engine_->listeners, [id](const Engine::ListenerEntry& e) { return e.id == id; });
}

}  // namespace platform::container
