#include "LinuxContainer.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/random.h>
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
#include "platform/NSLog.h"
#include "platform/NSURL.h"

namespace platform::container {

namespace {

// Temporary files of transfers start with this; like every name starting with '.', they are
// never items.
constexpr std::string_view kTemporaryPrefix = ".cloudsync-";

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) noexcept : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  ~Descriptor() { reset(); }
  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  int release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset() noexcept {
    if (fd_ >= 0) {
      int saved = errno;
      ::close(fd_);
      errno = saved;
    }
    fd_ = -1;
  }

 private:
  int fd_;
};

// Size and modification time of a regular file: what says whether two copies are in step.
struct FileState {
  std::int64_t size = 0;
  std::int64_t modified = 0;  // nanoseconds since 1970
  bool operator==(const FileState&) const = default;
};

FileState stateOf(const struct stat& st) {
  return {static_cast<std::int64_t>(st.st_size),
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

bool validUTF8(std::string_view text) { return IsValidUTF8(text); }

std::string join(std::string_view folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
  std::string out(folder);
  out += '/';
  out += name;
  return out;
}

std::string describe(const std::vector<std::string>& item) {
  std::string out;
  for (const auto& c : item) out = join(out, c);
  return out;
}

// Opens the folder made of the first `count` components below root, never following a link.
// With create, missing folders are made. -1 with errno on failure: ENOENT for a missing folder,
// ELOOP or ENOTDIR for a link or a file on the way.
Descriptor openFolder(int rootFd, const std::vector<std::string>& item, std::size_t count, bool create) {
  Descriptor fd(::openat(rootFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (std::size_t i = 0; fd && i < count; ++i) {
    const char* name = item[i].c_str();
    int next = ::openat(fd.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && create) {
      if (::mkdirat(fd.get(), name, 0777) != 0 && errno != EEXIST) return Descriptor();
      next = ::openat(fd.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (next < 0 && (errno == ENOTDIR || errno == ELOOP)) {
      // Tell a link (ELOOP) from a file (ENOTDIR): the kernel reports either for both.
      struct stat st {};
      errno = ::fstatat(fd.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
    }
    fd = Descriptor(next);
  }
  return fd;
}

std::string randomSuffix() {
  unsigned char bytes[8];
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    static std::atomic<unsigned> counter{0};
    unsigned n = counter.fetch_add(1) ^ static_cast<unsigned>(::getpid());
    std::memcpy(bytes, &n, sizeof n);
  }
  std::string out;
  static constexpr char hex[] = "0123456789abcdef";
  for (unsigned char b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

// Renames without replacing anything at the target: renameat2's RENAME_NOREPLACE, or link and
// unlink on file systems without it.
int renameNoReplace(int fromDir, const char* from, int toDir, const char* to) {
  if (::renameat2(fromDir, from, toDir, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  if (::linkat(fromDir, from, toDir, to, 0) != 0) return -1;
  ::unlinkat(fromDir, from, 0);
  return 0;
}

bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Copies all of `source` into `out`: copy_file_range, or read and write where it is not offered.
bool copyContent(int source, int out, std::int64_t size) {
  loff_t inOffset = 0, outOffset = 0;
  bool fallback = false;
  while (!fallback && inOffset < size) {
    ssize_t n = ::copy_file_range(source, &inOffset, out, &outOffset, static_cast<std::size_t>(size - inOffset), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return false;
      fallback = true;
    } else if (n == 0) {
      break;  // the source became shorter; the caller sees the changed state
    }
  }
  if (!fallback) return true;
  if (::lseek(out, outOffset, SEEK_SET) < 0) return false;
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::pread(source, buffer, sizeof buffer, inOffset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    if (!writeAll(out, buffer, static_cast<std::size_t>(n))) return false;
    inOffset += n;
  }
}

enum class Placement { Replace, NoReplace };

// Writes a copy of the open regular file `source` (whose state was `expected` when opened) as
// folder/name, atomically: a temporary file in the folder, written in full, given the source's
// modification time, fsync'ed, renamed into place, then the folder fsync'ed. Fails, leaving
// nothing behind, when the source changed meanwhile or (Replace) the target is now as new as the
// source (EAGAIN), or (NoReplace) something is at the name (EEXIST).
NSErrorPtr atomicCopy(int source, const FileState& expected, mode_t mode, int folder, const std::string& name,
                      Placement placement, const std::string& what) {
  std::string temporary = std::string(kTemporaryPrefix) + randomSuffix();
  Descriptor out(::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode & 0777));
  if (!out) return NSError::posix(errno, "Could not create a temporary file for " + what);
  auto fail = [&](int code, const std::string& text) {
    out.reset();
    ::unlinkat(folder, temporary.c_str(), 0);
    return NSError::posix(code, text);
  };
  if (!copyContent(source, out.get(), expected.size)) return fail(errno, "Could not copy " + what);
  struct stat after {};
  if (::fstat(source, &after) != 0) return fail(errno, "Could not read " + what);
  if (stateOf(after) != expected) return fail(EAGAIN, "Could not copy " + what + ": it changed while being copied");
  timespec times[2] = {{0, UTIME_NOW}, after.st_mtim};
  if (::futimens(out.get(), times) != 0) return fail(errno, "Could not set the time of " + what);
  if (::fsync(out.get()) != 0) return fail(errno, "Could not flush " + what);
  if (::close(out.release()) != 0) return fail(errno, "Could not write " + what);
  if (placement == Placement::Replace) {
    // Last writer wins: a copy as new as this one (or newer) that arrived meanwhile stays.
    struct stat target {};
    if (::fstatat(folder, name.c_str(), &target, AT_SYMLINK_NOFOLLOW) == 0 && stateOf(target).modified >= expected.modified)
      return fail(EAGAIN, "Did not replace " + what + ": a copy as new arrived meanwhile");
  }
  int renamed = placement == Placement::Replace
                    ? ::renameat(folder, temporary.c_str(), folder, name.c_str())
                    : renameNoReplace(folder, temporary.c_str(), folder, name.c_str());
  if (renamed != 0) return fail(errno, "Could not put " + what + " in place");
  ::fsync(folder);
  return nullptr;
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
                Descriptor* folder = nullptr) {
  *out = Presence{};
  Descriptor dir = openFolder(root, item, item.size() - 1, false);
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
  out->state = stateOf(st);
  if (folder) *folder = std::move(dir);
  return nullptr;
}

void setError(NSErrorPtr* error, NSErrorPtr value) {
  if (error) *error = std::move(value);
}

NSErrorPtr makeRoot(const std::string& path) {
  if (path.empty() || path.front() != '/') return NSError::posix(EINVAL, "The container folder must be absolute: " + path);
  for (std::size_t pos = path.find('/', 1);; pos = path.find('/', pos + 1)) {
    std::string prefix = pos == std::string::npos ? path : path.substr(0, pos);
    if (!prefix.empty() && ::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST)
      return NSError::posix(errno, "Could not create the folder " + prefix);
    if (pos == std::string::npos) break;
  }
  return nullptr;
}

}  // namespace

// ---- The engine: watcher and transfer threads ----

struct Container::Engine {
  enum Side { Local = 0, Cloud = 1 };

  Container* owner = nullptr;
  Descriptor roots[2];
  Descriptor inotify;
  Descriptor wake;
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
      std::string path = join(side == Local ? owner->realLocalRoot_ : owner->cloudRoot_, folder);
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
    Descriptor fd = openFolder(roots[scan.side].get(), components, components.size(), false);
    if (!fd) return;
    if (int wd = addWatch(scan.side, fd.get(), folder); wd >= 0) scan.watched.emplace_back(wd, folder);
    int listFd = ::dup(fd.get());
    if (listFd < 0) return;
    DIR* dir = ::fdopendir(listFd);
    if (!dir) {
      ::close(listFd);
      return;
    }
    std::vector<std::string> subfolders;
    const auto now = std::time(nullptr);
    while (dirent* entry = ::readdir(dir)) {
      std::string_view name = entry->d_name;
      struct stat st {};
      if (name.substr(0, kTemporaryPrefix.size()) == kTemporaryPrefix) {
        // A transfer's temporary file that a killed process left behind: untouched for an hour
        // (its status time moves with every write), so no transfer still writes it.
        if (::fstatat(fd.get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
            now - st.st_ctim.tv_sec > 3600)
          ::unlinkat(fd.get(), entry->d_name, 0);
        continue;
      }
      if (name.empty() || name.front() == '.' || !validUTF8(name)) continue;
      if (::fstatat(fd.get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(st.st_mode)) subfolders.push_back(join(folder, name));
      else if (S_ISREG(st.st_mode)) scan.files.emplace_back(join(folder, name), stateOf(st));
    }
    ::closedir(dir);
    // Nothing stays open while the subfolders are read, so a deep tree cannot use up the
    // process's descriptors; folders nested deeper than kMaxFolderDepth are not listed.
    fd = Descriptor();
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
    std::string item = join(it->second.folder, name);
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
    Descriptor localFolder = openFolder(roots[Local].get(), *components, components->size() - 1, false);
    if (!localFolder) return;
    Descriptor source(::openat(localFolder.get(), components->back().c_str(),
                               O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!source) return;
    struct stat st {};
    if (::fstat(source.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    FileState state = stateOf(st);
    Descriptor cloudFolder = openFolder(roots[Cloud].get(), *components, components->size() - 1, true);
    if (!cloudFolder) {
      NSLog("document container %@: could not upload %@: %@", owner->identifier_, item,
            std::string(std::strerror(errno)));
      return;
    }
    struct stat cloud {};
    if (::fstatat(cloudFolder.get(), components->back().c_str(), &cloud, AT_SYMLINK_NOFOLLOW) == 0) {
      if (!S_ISREG(cloud.st_mode)) return;
      FileState cloudState = stateOf(cloud);
      if (cloudState.modified > state.modified || cloudState == state) return;  // in step, or newer there
    }
    if (auto error = atomicCopy(source.get(), state, st.st_mode, cloudFolder.get(), components->back(),
                                Placement::Replace, item)) {
      if (error->code() != EAGAIN)
        NSLog("document container %@: could not upload %@: %@", owner->identifier_, item, error);
      return;
    }
    if (::fstatat(cloudFolder.get(), components->back().c_str(), &cloud, AT_SYMLINK_NOFOLLOW) == 0) {
      std::lock_guard lock(jobMutex);
      ownUploads[item] = stateOf(cloud);
    }
  }

  void download(const std::string& item, bool replace) {
    auto components = SplitItemPath(item);
    if (!components || components->empty()) return;
    Descriptor cloudFolder = openFolder(roots[Cloud].get(), *components, components->size() - 1, false);
    if (!cloudFolder) return;
    Descriptor source(::openat(cloudFolder.get(), components->back().c_str(),
                               O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!source) return;
    struct stat st {};
    if (::fstat(source.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    FileState state = stateOf(st);
    Descriptor localFolder = openFolder(roots[Local].get(), *components, components->size() - 1, true);
    if (!localFolder) {
      NSLog("document container %@: could not download %@: %@", owner->identifier_, item,
            std::string(std::strerror(errno)));
      return;
    }
    struct stat local {};
    if (::fstatat(localFolder.get(), components->back().c_str(), &local, AT_SYMLINK_NOFOLLOW) == 0) {
      // Already here; replace only an older regular file.
      if (!replace || !S_ISREG(local.st_mode) || stateOf(local).modified >= state.modified) return;
    }
    auto error = atomicCopy(source.get(), state, st.st_mode, localFolder.get(), components->back(),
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
  for (const auto* root : {&localRoot, &cloudRoot}) {
    if (auto e = makeRoot(*root)) {
      setError(error, e);
      return nullptr;
    }
  }
  std::shared_ptr<Container> container(new Container());
  container->identifier_ = identifier;
  container->localRoot_ = localRoot;
  while (container->localRoot_.size() > 1 && container->localRoot_.back() == '/') container->localRoot_.pop_back();
  char resolved[PATH_MAX];
  if (!::realpath(localRoot.c_str(), resolved)) {
    setError(error, NSError::posix(errno, "Could not resolve the container folder " + localRoot));
    return nullptr;
  }
  container->realLocalRoot_ = resolved;
  if (!::realpath(cloudRoot.c_str(), resolved)) {
    setError(error, NSError::posix(errno, "Could not resolve the cloud folder " + cloudRoot));
    return nullptr;
  }
  container->cloudRoot_ = resolved;

  auto engine = std::make_unique<Engine>();
  engine->owner = container.get();
  engine->roots[Engine::Local] = Descriptor(::open(container->realLocalRoot_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  engine->roots[Engine::Cloud] = Descriptor(::open(container->cloudRoot_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  engine->inotify = Descriptor(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  engine->wake = Descriptor(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!engine->roots[0] || !engine->roots[1] || !engine->inotify || !engine->wake) {
    setError(error, NSError::posix(errno, "Could not open the document container " + identifier));
    return nullptr;
  }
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

bool Container::resourceValue(const std::vector<std::string>& item, std::string_view key, std::optional<Value>* value,
                              NSErrorPtr* error) {
  bool known = key == NSURLIsUbiquitousItemKey || key == NSURLUbiquitousItemIsDownloadedKey ||
               key == NSURLUbiquitousItemIsUploadedKey;
  if (item.empty()) {  // the container's own folder
    if (value) *value = known ? std::optional(Value::boolean(true)) : std::nullopt;
    return true;
  }
  Presence local, cloud;
  NSErrorPtr e = look(engine_->roots[Engine::Local].get(), item, false, &local);
  if (!e) e = look(engine_->roots[Engine::Cloud].get(), item, true, &cloud);
  if (!e && !local.exists && !cloud.exists) e = NSError::posix(ENOENT, "There is no item " + describe(item));
  if (e) {
    setError(error, e);
    return false;
  }
  std::optional<Value> out;
  if (key == NSURLIsUbiquitousItemKey) out = Value::boolean(true);
  else if (key == NSURLUbiquitousItemIsDownloadedKey) out = Value::boolean(local.exists);
  else if (key == NSURLUbiquitousItemIsUploadedKey)
    out = Value::boolean(!local.exists || local.isFolder || (cloud.exists && !cloud.isFolder && cloud.state == local.state));
  if (value) *value = std::move(out);
  return true;
}

bool Container::startDownloading(const std::vector<std::string>& item, NSErrorPtr* error) {
  if (item.empty()) return true;
  Presence local, cloud;
  NSErrorPtr e = look(engine_->roots[Engine::Local].get(), item, false, &local);
  if (!e) e = look(engine_->roots[Engine::Cloud].get(), item, true, &cloud);
  if (!e && local.exists) return true;
  if (!e && !cloud.exists) e = NSError::posix(ENOENT, "There is no item " + describe(item) + " to download");
  if (!e && cloud.isFolder) e = NSError::posix(EISDIR, describe(item) + " is a folder, not a document");
  if (e) {
    setError(error, e);
    return false;
  }
  engine_->enqueue({Engine::Job::Download, describe(item), false});
  return true;
}

bool Container::moveIn(const std::string& sourcePath, const std::vector<std::string>& item, NSErrorPtr* error) {
  if (item.empty()) {
    setError(error, NSError::posix(EEXIST, "The container's own folder is not a destination"));
    return false;
  }
  struct stat st {};
  if (::lstat(sourcePath.c_str(), &st) != 0) {
    setError(error, NSError::posix(errno, "Could not move " + sourcePath + " into the container"));
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    setError(error, NSError::posix(EINVAL, "Could not move " + sourcePath + " into the container: not a regular file"));
    return false;
  }
  Presence local, cloud;
  NSErrorPtr e = look(engine_->roots[Engine::Local].get(), item, false, &local);
  if (!e) e = look(engine_->roots[Engine::Cloud].get(), item, true, &cloud);
  if (!e && (local.exists || cloud.exists))
    e = NSError::posix(EEXIST, "Could not move " + sourcePath + " into the container: " + describe(item) + " exists");
  if (e) {
    setError(error, e);
    return false;
  }
  Descriptor folder = openFolder(engine_->roots[Engine::Local].get(), item, item.size() - 1, true);
  if (!folder) {
    int code = errno == ELOOP ? EPERM : errno;
    setError(error, NSError::posix(code, "Could not make the folders of " + describe(item)));
    return false;
  }
  const std::string& name = item.back();
  if (renameNoReplace(AT_FDCWD, sourcePath.c_str(), folder.get(), name.c_str()) != 0) {
    if (errno != EXDEV) {
      setError(error, NSError::posix(errno, "Could not move " + sourcePath + " into the container"));
      return false;
    }
    // Another file system: copy, then remove the source; undo the copy if the source stays.
    Descriptor source(::open(sourcePath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat opened {};
    if (!source || ::fstat(source.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) {
      setError(error, NSError::posix(source ? EINVAL : errno, "Could not read " + sourcePath));
      return false;
    }
    if (auto copyError = atomicCopy(source.get(), stateOf(opened), opened.st_mode, folder.get(), name,
                                    Placement::NoReplace, describe(item))) {
      setError(error, copyError);
      return false;
    }
    if (::unlink(sourcePath.c_str()) != 0) {
      int code = errno;
      ::unlinkat(folder.get(), name.c_str(), 0);
      setError(error, NSError::posix(code, "Could not remove " + sourcePath + " after copying it"));
      return false;
    }
  }
  ::fsync(folder.get());
  return true;
}

bool Container::moveOut(const std::vector<std::string>& item, const std::string& destinationPath, NSErrorPtr* error) {
  Presence local, cloud;
  Descriptor localFolder, cloudFolder;
  NSErrorPtr e;
  if (item.empty()) e = NSError::posix(EINVAL, "The container's own folder cannot be moved out");
  if (!e) e = look(engine_->roots[Engine::Local].get(), item, false, &local, &localFolder);
  if (!e) e = look(engine_->roots[Engine::Cloud].get(), item, true, &cloud, &cloudFolder);
  if (!e && (!local.exists || local.isFolder))
    e = NSError::posix(local.exists ? EISDIR : ENOENT, describe(item) + " is not a downloaded document");
  if (e) {
    setError(error, e);
    return false;
  }
  const std::string& name = item.back();
  if (renameNoReplace(localFolder.get(), name.c_str(), AT_FDCWD, destinationPath.c_str()) != 0) {
    if (errno != EXDEV) {
      setError(error, NSError::posix(errno, "Could not move " + describe(item) + " to " + destinationPath));
      return false;
    }
    auto slash = destinationPath.rfind('/');
    std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : destinationPath.substr(0, slash);
    Descriptor target(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    Descriptor source(::openat(localFolder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat opened {};
    if (!target || !source || ::fstat(source.get(), &opened) != 0) {
      setError(error, NSError::posix(errno, "Could not move " + describe(item) + " to " + destinationPath));
      return false;
    }
    if (auto copyError = atomicCopy(source.get(), stateOf(opened), opened.st_mode, target.get(),
                                    destinationPath.substr(slash + 1), Placement::NoReplace, destinationPath)) {
      setError(error, copyError);
      return false;
    }
    ::unlinkat(localFolder.get(), name.c_str(), 0);
  }
  if (localFolder) ::fsync(localFolder.get());
  // The cloud copy goes only when it is the copy that was moved out: a newer one from another
  // device stays (and comes back as a cloud-only item).
  if (cloud.exists && !cloud.isFolder && cloudFolder && cloud.state == local.state) {
    ::unlinkat(cloudFolder.get(), name.c_str(), 0);
    ::fsync(cloudFolder.get());
  }
  return true;
}

bool Container::evict(const std::vector<std::string>& item, NSErrorPtr* error) {
  Presence local, cloud;
  Descriptor localFolder;
  NSErrorPtr e;
  if (item.empty()) e = NSError::posix(EISDIR, "The container's own folder cannot be evicted");
  if (!e) e = look(engine_->roots[Engine::Local].get(), item, false, &local, &localFolder);
  if (!e) e = look(engine_->roots[Engine::Cloud].get(), item, true, &cloud);
  if (!e && !local.exists && !cloud.exists) e = NSError::posix(ENOENT, "There is no item " + describe(item));
  if (!e && local.isFolder) e = NSError::posix(EISDIR, describe(item) + " is a folder, not a document");
  if (!e && local.exists && !(cloud.exists && !cloud.isFolder && cloud.state == local.state))
    e = NSError::posix(EBUSY, describe(item) + " has not been uploaded yet; removing it would lose it");
  if (e) {
    setError(error, e);
    return false;
  }
  if (!local.exists) return true;
  if (::unlinkat(localFolder.get(), item.back().c_str(), 0) != 0 && errno != ENOENT) {
    setError(error, NSError::posix(errno, "Could not remove the local copy of " + describe(item)));
    return false;
  }
  ::fsync(localFolder.get());
  return true;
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
