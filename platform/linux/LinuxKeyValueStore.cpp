#include "LinuxKeyValueStore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/vfs.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <ctime>
#include <memory>
#include <random>

#include "../src/AtExit.h"
#include "../src/Process.h"
#include "AccountIdentity.h"
#include "Posix.h"
#include "platform/NSLog.h"
#include "platform/NSNotificationCenter.h"
#include "platform/FileSystemLog.h"

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kFirstRetryPause{1000};
constexpr std::chrono::milliseconds kLongestRetryPause{60000};
// The room made for journal records when one extends the device file: written in place over it,
// the next records keep the file's size, so their fdatasync need not write the inode as well.
constexpr std::size_t kJournalRoom = std::size_t{16} << 10;
// How long after a synchronize() the idle watcher leaves the folder's events to the next one.
constexpr std::chrono::nanoseconds kSynchronizeReads = std::chrono::milliseconds(10);

std::int64_t steadyNanoseconds() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The stores that still have to write at exit. Allocated once and never destroyed, so that it
// is whole when the exit steps run.
struct ExitRegistry {
  std::mutex mutex;
  std::vector<LinuxKeyValueStore*> stores;
};
ExitRegistry& exitRegistry() {
  static ExitRegistry* const registry = new ExitRegistry;
  return *registry;
}

void writeStoresAtExit() noexcept {
  ExitRegistry& registry = exitRegistry();
  std::lock_guard lock(registry.mutex);
  for (LinuxKeyValueStore* store : registry.stores) store->shutdown();
}

void registerForExit(LinuxKeyValueStore* store) {
  ExitRegistry& registry = exitRegistry();
  static std::once_flag once;
  std::call_once(once, [] { AtProcessExit(ExitStage::SaveData, writeStoresAtExit); });
  std::lock_guard lock(registry.mutex);
  registry.stores.push_back(store);
}

void unregisterForExit(LinuxKeyValueStore* store) {
  ExitRegistry& registry = exitRegistry();
  std::lock_guard lock(registry.mutex);
  std::erase(registry.stores, store);
}

std::string utcStamp() {
  std::timespec ts{};
  std::timespec_get(&ts, TIME_UTC);
  std::tm tm{};
  gmtime_r(&ts.tv_sec, &tm);
  char buffer[40];
  std::size_t n = std::strftime(buffer, sizeof buffer, "%Y%m%dT%H%M%S", &tm);
  std::snprintf(buffer + n, sizeof buffer - n, ".%03ldZ", ts.tv_nsec / 1000000);
  return buffer;
}

std::string joinKeys(const std::vector<std::string>& keys) {
  std::string out;
  for (const auto& k : keys) out += (out.empty() ? "\"" : ", \"") + k + "\"";
  return out;
}

// The name a sync engine gives the copy of a file it could not reconcile:
// <device>.sync-conflict-<date>-<time>-<id>.json.
constexpr std::string_view kConflictMarker = ".sync-conflict-";

// Readings later than this come from a clock set wrong (or a damaged file): they count as the
// earliest, and do not move the clock.
std::uint64_t latestTrusted() { return kvfile::LatestTrustedReading(kvfile::HybridLogicalClock::wallReading()); }

// File systems whose changes made on other machines inotify does not see.
bool isNetworkFileSystem(int fd) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0x6969:      // NFS
    case 0x517B:      // SMB
    case 0xFF534D42:  // CIFS
    case 0xFE534D42:  // SMB2
    case 0x65735546:  // FUSE (sshfs and the like)
    case 0x01021997:  // 9P
    case 0x00C36400:  // Ceph
    case 0x5346414F:  // AFS
    case 0x73757245:  // Coda
      return true;
    default:
      return false;
  }
}

void reportUntrusted(std::size_t count, const std::string& path) {
  if (count)
    NSLog("The key-value store file %@ holds %@ changes dated more than a day ahead of this machine's clock; they "
          "count as older than every other change",
          path, static_cast<unsigned long long>(count));
}

// What the watcher wants to hear of the store's folder and of the account folder.
constexpr std::uint32_t kFolderEvents = IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE_SELF | IN_ONLYDIR;
constexpr std::uint32_t kAccountEvents = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE |
                                         IN_MOVE_SELF | IN_DELETE_SELF | IN_ONLYDIR;

// An inotify descriptor watching the open folder `fd` for `events`, through /proc/self/fd so
// that the watch is on the folder that was opened, whatever happened to its path since; empty
// when inotify refuses.
posix::UniqueFd watchOpenFolder(int fd, std::uint32_t events) {
  posix::UniqueFd inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (inotify && ::inotify_add_watch(inotify.get(), self.c_str(), events) < 0) inotify.reset();
  return inotify;
}

std::int64_t nanoseconds(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Whether a status time is far enough behind `now` (the wall clock, taken before the status was
// looked at) that any later change gets another one: a file system's clock moves in ticks, so a
// change within the tick of the status looked at could keep its time. Two seconds cover the
// coarsest clocks of common file systems; a time ahead of now is never settled.
bool settled(std::int64_t changed, std::int64_t now) { return changed + 2'000'000'000 < now; }

std::int64_t wallClockNow() {
  struct timespec t {};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return nanoseconds(t);
}

}  // namespace

std::string RandomHex(std::size_t count) {
  std::string bytes(count, '\0');
  std::size_t filled = 0;
  while (filled < count) {
    ssize_t n = ::getrandom(bytes.data() + filled, count - filled, 0);
    if (n > 0) {
      filled += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      std::random_device device;
      for (auto& b : bytes) b = static_cast<char>(device());
      break;
    }
  }
  std::string hex;
  hex.reserve(2 * count);
  for (unsigned char b : bytes) {
    hex += "0123456789abcdef"[b >> 4];
    hex += "0123456789abcdef"[b & 15];
  }
  return hex;
}

LinuxKeyValueStore::LinuxKeyValueStore(Options options)
    : options_(std::move(options)), ownerPid_(::getpid()), instance_(RandomHex(16)) {
  if (options_.folder.empty()) return;
  writerTimer_ = posix::UniqueFd(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
  if (options_.deviceId.empty()) {
    NSLog("The key-value store in %@ has no device id; its values stay in memory only", options_.folder);
    return;
  }
  if (!options_.lockFolder.empty()) {
    std::string slot;
    if (NSErrorPtr error = lockSlot(options_.deviceId, &lockFd_, &slot)) {
      NSLog("Could not lock this device's file of the key-value store in %@ (%@); values stay in memory only",
            options_.folder, error->localizedDescription());
      return;
    }
    if (lockFd_ < 0) {
      NSLog("Every device slot of the key-value store in %@ is in use by other processes; values stay in memory only",
            options_.folder);
      return;
    }
    options_.deviceId = std::move(slot);
  }
  // Below the account folder, the store's folders are walked from its descriptor.
  const std::string& account = options_.account;
  if (!account.empty() && options_.folder.size() > account.size() + 1 &&
      options_.folder.compare(0, account.size(), account) == 0 && options_.folder[account.size()] == '/') {
    base_ = account;
    std::string_view rest = std::string_view(options_.folder).substr(account.size() + 1);
    for (std::size_t end; !rest.empty(); rest.remove_prefix(std::min(end + 1, rest.size()))) {
      end = std::min(rest.find('/'), rest.size());
      if (end > 0) below_.emplace_back(rest.substr(0, end));
    }
    std::string path = base_;
    for (const std::string& component : below_) belowPaths_.push_back(path = posix::JoinPath(path, component));
    identityPath_ = posix::JoinPath(base_, account::kIdentityFile);
  } else {
    options_.account.clear();
    base_ = options_.folder;
  }
  fileName_ = kvfile::EscapePathComponent(options_.deviceId) + ".json";
  watchedFileName_ = fileName_;
  devicePath_ = posix::JoinPath(options_.folder, fileName_);
  persistent_ = true;
  load();
  if (!persistent_) {
    devicePath_.clear();
    return;
  }
  if (options_.cloud && !options_.account.empty() && !options_.accountRecord.empty()) checkAccountAtLaunch();
  static std::once_flag forkHandlers;
  std::call_once(forkHandlers, [] { os::AtFork(&prepareForFork, &resumeAfterFork, &resumeAfterFork); });
  registerForExit(this);
  // The writer thread is started by the watcher (see startWriter): a change made before it
  // runs is written all the same, since the writer looks at the store's version before it
  // waits, and a timer set before it polls stays set.
  wakeFd_ = posix::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wakeFd_) {
    // Every change since the load is an event on the watches already set, and nothing else is
    // due (no account change to post): the watcher starts idle, as it is after a round, so that
    // the first synchronize() reads the queued events itself instead of waiting for the thread.
    if (launchInotify_ && watchFolder_ && !launchAccountChange_ && (!trackAccount_ || launchAccountInotify_)) {
      watcherBusy_ = false;
      readyInotify_ = launchInotify_.get();
      readyAccountInotify_ = trackAccount_ ? launchAccountInotify_.get() : -1;
      struct stat st {};
      if (readyAccountInotify_ >= 0 && ::fstat(accountFolder_.get(), &st) == 0) watchedAccount_ = posix::IdentityOf(st);
    }
    watcher_ = std::thread([this] {
      startWriter();
      watch();
    });
    watching_ = true;
  } else {
    const int error = errno;
    launchInotify_.reset();  // no watcher to take them over
    launchAccountInotify_.reset();
    NSLog("Could not watch the key-value store folder %@ (%@); other devices' changes are read at the next launch",
          options_.folder, NSError::posix(error, "eventfd")->localizedDescription());
    startWriter();
  }
}

void LinuxKeyValueStore::startWriter() noexcept {
  std::string failure;
  {
    std::lock_guard lock(mutex_);
    if (writerStarted_ || stop_ || ::getpid() != ownerPid_) return;
    writerStarted_ = true;
    try {
      writer_ = std::thread([this] { run(); });
      return;
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }
  // No thread to be had: changes are written by synchronize() and at exit.
  NSLog("Could not start the writer of the key-value store in %@ (%@); changes are written by synchronize() and at "
        "exit",
        options_.folder, failure);
}

LinuxKeyValueStore::~LinuxKeyValueStore() {
  unregisterForExit(this);
  shutdown();
  if (lockFd_ >= 0) posix::Close(lockFd_);
}

void LinuxKeyValueStore::prepareForFork() noexcept {
  ExitRegistry& registry = exitRegistry();
  registry.mutex.lock();
  for (LinuxKeyValueStore* store : registry.stores) store->mutex_.lock();
}

void LinuxKeyValueStore::resumeAfterFork() noexcept {
  ExitRegistry& registry = exitRegistry();
  for (auto it = registry.stores.rbegin(); it != registry.stores.rend(); ++it) (*it)->mutex_.unlock();
  registry.mutex.unlock();
}

NSErrorPtr LinuxKeyValueStore::lockSlot(const std::string& base, int* fd, std::string* slotDevice) {
  // Each device file has one writer. A second process of this device (two instances of a game,
  // two applications sharing a store) takes the next free slot, "<device>-2" and so on, so that
  // neither overwrites what the other wrote; the slot's lock lasts as long as the process.
  *fd = -1;
  if (NSErrorPtr error = posix::MakeDirectories(options_.lockFolder, 0700)) return error;
  // The lock's name stands for the store's folder by a hash, which keeps it short.
  char store[17];
  std::snprintf(store, sizeof store, "%016zx", std::hash<std::string>{}(options_.folder));
  for (int slot = 1; slot <= kDeviceSlots; ++slot) {
    std::string device = slot == 1 ? base : base + "-" + std::to_string(slot);
    std::string lock = posix::JoinPath(options_.lockFolder,
                                       std::string(store) + "-" + kvfile::EscapePathComponent(device) + ".lock");
    int lockFd = posix::Open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lockFd < 0) return NSError::posix(errno, "Could not open the lock file " + lock);
    if (::flock(lockFd, LOCK_EX | LOCK_NB) == 0) {
      *fd = lockFd;
      *slotDevice = std::move(device);
      return nullptr;
    }
    const int error = errno;
    posix::Close(lockFd);
    // Only a lock held by another process means the slot is taken.
    if (error != EWOULDBLOCK) return NSError::posix(error, "Could not lock " + lock);
  }
  return nullptr;
}

NSErrorPtr LinuxKeyValueStore::openFolder(bool create, posix::UniqueFd* out) {
  const bool inAccount = !options_.account.empty();
  // Once the account folder is known, a missing one was moved away: it is not made anew.
  if (create && !(inAccount && accountIdentity_))
    if (NSErrorPtr error = posix::MakeDirectories(base_, 0700)) return error;
  posix::FolderIdentity identity;
  NSErrorPtr error = posix::OpenFolderTree(base_, below_, create, 0700, out, &identity);
  if (!inAccount) return error;
  if (accountIdentity_ && identity != *accountIdentity_) {
    out->reset();
    return NSError::posix(ESTALE, "The account folder " + base_ +
                                      " is no longer the one the key-value store opened (moved or replaced)");
  }
  if (identity != posix::FolderIdentity{}) accountIdentity_ = identity;
  if (!error && trackAccount_) {
    if (NSErrorPtr other = checkAccountId()) {
      out->reset();
      return other;
    }
  }
  return error;
}

NSErrorPtr LinuxKeyValueStore::checkAccountId() {
  // The same folder may have become another account's (its identity file replaced): this
  // account's values are not written there. The watcher moves the store over.
  std::string known;
  {
    std::lock_guard lock(mutex_);
    known = accountId_;
  }
  // The file is read again only when its status differs from the one it had when last read
  // (a replacement is a new inode, an edit a new size or time). A file that is missing, not a
  // regular file or holds no valid id names no other account, as when it cannot be read.
  // A status time within a tick of the read could stay the same through an edit: such a read is
  // not relied on.
  const std::int64_t now = wallClockNow();
  struct stat st {};
  if (::lstat(identityPath_.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    identityRead_.reset();
    return nullptr;
  }
  const IdentityFileStatus status{st.st_dev, st.st_ino, st.st_size, nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
  if (!identityRead_ || !identityRead_->settled || identityRead_->status != status) {
    std::string id;
    if (account::ReadAccountId(base_, &id)) id.clear();
    identityRead_ = IdentityRead{status, std::move(id), settled(status.changed, now)};
  }
  if (!identityRead_->id.empty() && identityRead_->id != known)
    return NSError::posix(ESTALE, "The account folder " + base_ + " now belongs to another account");
  return nullptr;
}

LinuxKeyValueStore::AccessStatus LinuxKeyValueStore::AccessStatusOf(const struct stat& st) noexcept {
  return {st.st_dev, st.st_ino, nanoseconds(st.st_ctim), st.st_mode, st.st_uid, st.st_gid};
}

bool LinuxKeyValueStore::pathNamesHeldFolder(struct stat* folder) const {
  struct stat& st = *folder;
  if (options_.account.empty()) {
    // The walk opens the store's folder by its path, links included.
    return ::stat(base_.c_str(), &st) == 0 && posix::IdentityOf(st) == heldIdentity_;
  }
  // The account folder may be reached through links, the folders below it not: each is looked
  // at without following a link, so that a link the walk refuses sends it to the walk.
  if (!accountIdentity_ || ::stat(base_.c_str(), &st) != 0 || posix::IdentityOf(st) != *accountIdentity_)
    return false;
  for (const std::string& path : belowPaths_)
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return posix::IdentityOf(st) == heldIdentity_;
}

NSErrorPtr LinuxKeyValueStore::writerFolder(bool create, int* fd) {
  *fd = -1;
  heldStatusTime_ = wallClockNow();
  struct stat st {};
  if (heldFolder_ && pathNamesHeldFolder(&st)) {
    if (trackAccount_)
      if (NSErrorPtr error = checkAccountId()) return error;
    heldStatus_ = AccessStatusOf(st);
    *fd = heldFolder_.get();
    return nullptr;
  }
  heldFolder_.reset();
  heldStatus_.reset();
  posix::UniqueFd folder;
  if (NSErrorPtr error = openFolder(create, &folder)) return error;
  // Without its identity the folder serves this write only: the next one walks again.
  if (::fstat(folder.get(), &st) == 0) {
    heldIdentity_ = posix::IdentityOf(st);
    heldStatus_ = AccessStatusOf(st);
  } else {
    heldIdentity_ = posix::FolderIdentity{};
  }
  heldFolder_ = std::move(folder);
  *fd = heldFolder_.get();
  return nullptr;
}

NSErrorPtr LinuxKeyValueStore::checkWritable(int folder) {
  // Whether this process may write there follows from the folder's owner, mode and access list,
  // each of which changes its status time when it changes: the permission is looked at again
  // only then. Read-only and full are the file system's state, looked at every time.
  const bool access = !heldStatus_ || !accessChecked_ || *accessChecked_ != *heldStatus_;
  NSErrorPtr error = posix::CheckWritable(folder, options_.folder, access);
  // Relied on only once its status time is settled (see settled()): until then, every write looks.
  if (error || !heldStatus_ || !settled(heldStatus_->changed, heldStatusTime_))
    accessChecked_.reset();
  else if (access)
    accessChecked_ = heldStatus_;
  return error;
}

void LinuxKeyValueStore::load() {
  posix::UniqueFd folder;
  NSErrorPtr folderError = openFolder(false, &folder);
  // No folder (or a file in its way, which a write reports) is a store not written yet. A link
  // in a folder's place (the account comes from other machines), or a folder that cannot be
  // opened now: nothing is read there, and nothing is written this session.
  if (folderError && folderError->code() != ENOENT && folderError->code() != ENOTDIR) {
    NSLog("The key-value store folder %@ cannot be used (%@); values stay in memory only until the next launch",
          options_.folder, folderError->localizedDescription());
    persistent_ = false;
    return;
  }
  // The watcher's watch is set before any file is read, so that every change made from here on
  // is an event: the load then stands as the watcher's first scan, and the first synchronize()
  // need not wait for one (a polled folder is scanned by the watcher as before).
  if (folder && !options_.poll && !isNetworkFileSystem(folder.get()))
    launchInotify_ = watchOpenFolder(folder.get(), kFolderEvents);
  bool ownReadable = !folder || loadOwnFile(folder.get());
  if (!persistent_) {
    launchInotify_.reset();
    return;
  }
  // This device's own readings are not believed beyond the bound either (a clock that was set
  // wrong and then corrected): they stay in its file as they are, and count as the earliest.
  const std::uint64_t trusted = latestTrusted();
  std::size_t untrusted = 0;
  std::uint64_t latest = 0;
  for (const auto& [key, entry] : own_) {
    if (entry.clock > trusted)
      ++untrusted;
    else
      latest = std::max(latest, entry.clock);
  }
  reportUntrusted(untrusted, devicePath_);
  clock_.observe(latest);

  // The other devices' files, and temporary files left by an interrupted write of this device.
  if (folder) scanFolder(folder.get(), true, nullptr);
  // The start-up merge posts nothing: nobody can observe the store before it exists, and its
  // values are there for the first read.
  {
    std::lock_guard lock(mutex_);
    showLoadedLocked();
    // What could be read of a damaged file is written afresh soon.
    if (!ownReadable && !own_.empty() && version_ == writtenVersion_) noteChangeLocked();
  }
  watchFolder_ = std::move(folder);
}

LinuxKeyValueStore::FileKind LinuxKeyValueStore::kindOf(std::string_view name, const std::string& ownFile,
                                                        std::string* device) const {
  // Housekeeping: our temporary files, a sync engine's (".syncthing.*.tmp", "~syncthing~*").
  if (name.starts_with('.') || name.starts_with("~syncthing~") || !name.ends_with(".json")) return FileKind::Ignored;
  if (name == ownFile) return FileKind::Own;
  std::string_view stem = name.substr(0, name.size() - 5);
  if (auto marker = stem.find(kConflictMarker); marker != std::string_view::npos && marker > 0) {
    *device = std::string(stem.substr(0, marker));
    return *device + ".json" == ownFile ? FileKind::OwnConflict : FileKind::Other;
  }
  *device = std::string(stem);
  return FileKind::Other;
}

// The other devices' entries of a pass, merged by clock as they are scanned, their values kept as
// packed tokens: with every device holding most keys, most entries lose, and only the winners'
// values are ever decoded (in mergePending, once every file of the pass is read). A candidate's
// key and tokens are copied from the file's scan (the key when it is first seen, the tokens when
// it takes the lead), so no file's text outlives its read.
//
// The candidates sit in one vector, in the order their keys were first seen, found through an
// open-addressed index of their numbers (linear probing, at most half full): per entry one hash,
// usually one probe and one comparison of the key, and no allocation but the vectors' growth.
struct LinuxKeyValueStore::PendingMerge {
  struct Candidate {
    std::uint64_t hash = 0;    // of the key
    const char* key = nullptr;     // the key: keySize bytes, kept in PendingMerge::bytes
    const char* tokens = nullptr;  // its packed tokens: size bytes, kept in PendingMerge::bytes
    std::uint64_t clock = 0;
    std::uint32_t keySize = 0;
    std::uint32_t size = 0;
    std::uint32_t device = 0;  // in devices
    std::uint32_t stamp = 0;   // the last file (by count) whose scan named the key
    std::uint32_t slot = 0;    // and where in that file's slots
    bool present = false;
    bool removed = false;
  };
  // The keys' hash: a few multiplications per 8 bytes (the table is the pass's own, and lives no
  // longer than the pass).
  static std::uint64_t hashOf(std::string_view s) noexcept {
    constexpr std::uint64_t kMultiplier = 0xbf58476d1ce4e5b9ull;
    std::uint64_t h = 0x9e3779b97f4a7c15ull ^ s.size();
    const char* p = s.data();
    std::size_t n = s.size();
    for (; n >= 8; p += 8, n -= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      h = (h ^ w) * kMultiplier;
      h ^= h >> 31;
    }
    // The last bytes: as the 8 that end the key when it has them (some read twice), else one
    // by one.
    std::uint64_t w = 0;
    if (n > 0 && s.size() >= 8)
      std::memcpy(&w, s.data() + s.size() - 8, 8);
    else
      for (std::size_t i = 0; i < n; ++i) w = w << 8 | static_cast<unsigned char>(p[i]);
    h = (h ^ w) * kMultiplier;
    return h ^ (h >> 29);
  }
  static constexpr std::uint32_t kNone = ~std::uint32_t{0};

  std::vector<Candidate> candidates;
  // Per index slot, 1 + the number of a candidate, or 0 when free; its size a power of two, 2^bits.
  // A key starts at the slot its hash's top bits name: the multiplications mix those best.
  std::vector<std::uint32_t> index;
  unsigned bits = 0;
  // Bytes kept for the pass in blocks that never move, so that nothing is copied again as they
  // grow: every candidate's key, kept when it is first seen, and the leaders' packed tokens, kept
  // as they take the lead (a displaced leader's stay unused until the pass ends: at most what the
  // pass's files held in values). The blocks grow with the pass, each twice the last and at least
  // the size of the file being merged (a file's keys and tokens are fewer bytes than its text),
  // up to 1 MiB: a small store's pass then takes a few blocks from the heap, whose pages the
  // values decoded after it reuse, instead of a fresh mapping of 1 MiB touched page by page and
  // unmapped at the end.
  struct Blocks {
    static constexpr std::size_t kFirstBlock = std::size_t{16} << 10;
    static constexpr std::size_t kMaxBlock = std::size_t{1} << 20;
    static constexpr std::size_t kLarge = kMaxBlock / 4;  // kept in a block of its own
    std::vector<std::unique_ptr<char[]>> blocks;
    std::vector<std::unique_ptr<char[]>> large;  // a block each: the last block stays in use
    char* free = nullptr;  // the rest of the last block
    std::size_t left = 0;
    std::size_t next = kFirstBlock;  // the next block's size
    // The next block made at least `bytes` (the size of the file about to be kept from).
    void expect(std::size_t bytes) noexcept { next = std::clamp(std::bit_ceil(std::max(bytes, next)), kFirstBlock, kMaxBlock); }
    const char* keep(std::string_view bytes) {
      char* to;
      if (bytes.size() > kLarge) {
        large.push_back(std::make_unique_for_overwrite<char[]>(bytes.size()));
        to = large.back().get();
      } else {
        if (bytes.size() > left) {
          const std::size_t size = std::max(next, std::bit_ceil(bytes.size()));
          blocks.push_back(std::make_unique_for_overwrite<char[]>(size));
          free = blocks.back().get();
          left = size;
          next = std::min(size * 2, kMaxBlock);
        }
        to = free;
        free += bytes.size();
        left -= bytes.size();
      }
      if (!bytes.empty()) std::memcpy(to, bytes.data(), bytes.size());
      return to;
    }
  };
  Blocks bytes;
  std::vector<kvfile::DeviceName> devices;  // made once per device, shared by the keys it wins
  kvfile::ScannedFile scan;          // the file being merged; its buffers reused
  std::vector<std::uint32_t> slots;  // its entries' candidates, in order (kNone: a later entry counts)
  std::uint32_t files = 0;

  static std::string_view keyOf(const Candidate& c) noexcept { return std::string_view(c.key, c.keySize); }
  static std::string_view tokensOf(const Candidate& c) noexcept { return std::string_view(c.tokens, c.size); }

  // Room for `keys` candidates at most half the index, without a rebuild on the way.
  void reserve(std::size_t keys) {
    candidates.reserve(keys);
    std::size_t size = 16;
    while (size < keys * 2) size *= 2;
    if (size > index.size()) rehash(size);
  }
  std::size_t home(std::uint64_t hash) const noexcept { return static_cast<std::size_t>(hash >> (64 - bits)); }
  void rehash(std::size_t size) {
    index.assign(size, 0);
    bits = static_cast<unsigned>(std::countr_zero(size));
    const std::size_t mask = size - 1;
    for (std::size_t n = 0; n < candidates.size(); ++n) {
      std::size_t i = home(candidates[n].hash);
      while (index[i] != 0) i = (i + 1) & mask;
      index[i] = static_cast<std::uint32_t>(n + 1);
    }
  }
  // The number of the key's candidate, a new one (not present) when the pass has not seen it.
  std::uint32_t candidateFor(std::string_view key) {
    if ((candidates.size() + 1) * 2 > index.size()) rehash(std::max<std::size_t>(16, index.size() * 2));
    const std::uint64_t hash = hashOf(key);
    const std::size_t mask = index.size() - 1;
    std::size_t i = home(hash);
    for (; index[i] != 0; i = (i + 1) & mask) {
      const std::uint32_t n = index[i] - 1;
      const Candidate& c = candidates[n];
      if (c.hash == hash && c.keySize == key.size() && std::memcmp(c.key, key.data(), key.size()) == 0)
        return n;
    }
    const auto n = static_cast<std::uint32_t>(candidates.size());
    Candidate& c = candidates.emplace_back();
    c.hash = hash;
    c.key = bytes.keep(key);
    c.keySize = static_cast<std::uint32_t>(key.size());
    index[i] = n + 1;
    return n;
  }

  // The entry a candidate or a scanned entry stands for, its value decoded (no value when its
  // tokens cannot be decoded, which a scan that took them rules out).
  static kvfile::Entry entryOf(std::uint64_t clock, bool removed, std::string_view packed) {
    kvfile::Entry entry;
    entry.clock = clock;
    if (!removed) entry.value = kvfile::DecodePackedTokens(packed);
    return entry;
  }
  // kvfile::Wins of the scanned entry over the candidate; values are decoded only for a tie of
  // clock and device (two copies of one device's file).
  bool wins(std::uint64_t clock, std::uint32_t device, bool removed, std::string_view tokens, const Candidate& c) const {
    if (clock != c.clock) return clock > c.clock;
    if (device != c.device) return devices[device].view() > devices[c.device].view();
    return kvfile::WinsTie(entryOf(clock, removed, tokens), entryOf(c.clock, c.removed, tokensOf(c)));
  }
  std::uint32_t deviceIndex(const std::string& device) {
    for (std::size_t i = 0; i < devices.size(); ++i)
      if (devices[i].view() == device) return static_cast<std::uint32_t>(i);
    devices.push_back(device);
    return static_cast<std::uint32_t>(devices.size() - 1);
  }
};

void LinuxKeyValueStore::scanFolder(int folder, bool loading, std::vector<std::string>* affected,
                                    const std::vector<std::string>* named) {
  std::string ownFile;
  {
    std::lock_guard lock(mutex_);
    ownFile = fileName_;
  }
  int listFd = ::dup(folder);
  DIR* dir = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
  if (!dir) {
    if (listFd >= 0) posix::Close(listFd);
    NSLog("Could not list the key-value store folder %@: %@", options_.folder,
          NSError::posix(errno, "opendir")->localizedDescription());
    return;
  }
  std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
  ::rewinddir(dir);
  const std::string temporaryPrefix = posix::TemporaryPrefix(posix::TemporaryKind::Replacement, ownFile);
  // One buffer for the texts of the pass, however many files it reads.
  std::string text;
  PendingMerge pending;
  while (dirent* item = ::readdir(dir)) {
    std::string_view name = item->d_name;
    if (loading && name.starts_with(temporaryPrefix)) {
      posix::UnlinkAt(::dirfd(dir), item->d_name);
      continue;
    }
    std::string device;
    FileKind kind = kindOf(name, ownFile, &device);
    if (kind == FileKind::Ignored || kind == FileKind::Own) continue;
    struct stat st {};
    // Gone since the listing: what it held stays merged.
    if (::fstatat(folder, item->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    FileVersion version{st.st_dev, st.st_ino, st.st_size, nanoseconds(st.st_mtim)};
    auto source = sources_.find(name);
    if (source != sources_.end() && source->second.version == version &&
        (!named || std::find(named->begin(), named->end(), name) == named->end()))
      continue;
    readSource(folder, std::string(name), kind, device, version, affected, &text, &pending);
  }
  // The read buffer and the last file's scan are done with: freed before the winners are
  // decoded, so that the values take those pages again rather than fresh ones.
  std::string().swap(text);
  pending.scan = {};
  pending.slots = {};
  mergePending(pending, affected);
}

void LinuxKeyValueStore::mergePending(PendingMerge& pending, std::vector<std::string>* affected) {
  if (pending.candidates.empty()) return;
  std::lock_guard lock(mutex_);
  // At the load, the keys meet an empty table unless a file was decoded whole: then each winner
  // is decoded straight into its new slot, with one lookup.
  const bool fresh = others_.empty();
  if (fresh) {
    others_.reserve(pending.candidates.size());
    othersPool_.reserve(pending.candidates.size());
  }
  for (const PendingMerge::Candidate& c : pending.candidates) {
    if (!c.present) continue;
    const std::string_view key = pending.keyOf(c);
    const kvfile::DeviceName& device = pending.devices[c.device];
    if (!fresh) {
      auto found = others_.find(key);
      if (found != others_.end()) {
        kvfile::Winner& held = found->second;
        kvfile::Entry entry;
        entry.clock = c.clock;
        bool decoded = false;
        if (c.clock == held.entry.clock && device.view() == held.device.view()) {
          entry = PendingMerge::entryOf(c.clock, c.removed, pending.tokensOf(c));
          decoded = true;
        }
        // As MergeEntry, in place: a losing entry leaves the slot as it is (undecoded).
        if (!kvfile::Wins(entry, device, held.entry, held.device)) continue;
        if (!decoded && !c.removed) entry.value = kvfile::DecodePackedTokens(pending.tokensOf(c));
        if (!c.removed && !entry.value) continue;  // the scan checked the tokens: not reached
        if (affected) affected->emplace_back(key);
        held.entry = std::move(entry);
        held.device = device;
        continue;
      }
    }
    // Decoded straight into the new slot; a slot the key already had (a file decoded whole
    // this pass) is replaced, as before.
    auto [it, added] = others_.try_emplace(SharedKey(key));
    if (!c.removed) {
      it->second.entry.value = kvfile::DecodePackedTokens(pending.tokensOf(c));
      if (!it->second.entry.value) {  // the scan checked the tokens: not reached
        if (added) others_.erase(it);
        continue;
      }
    } else {
      it->second.entry.value.reset();
    }
    it->second.entry.clock = c.clock;
    it->second.device = device;
    if (affected) affected->push_back(it->first.str());
  }
  pending.candidates = {};
  pending.index = {};
  pending.bytes = {};
}

void LinuxKeyValueStore::readSource(int folder, const std::string& name, FileKind kind, const std::string& device,
                                    const FileVersion& version, std::vector<std::string>* affected,
                                    std::string* text, PendingMerge* pending) {
  Source& source = sources_[name];
  // Tried once per version: a file that cannot be read is read again when it changes.
  source.version = version;
  const std::string path = posix::JoinPath(options_.folder, name);
  auto logOnce = [&](const std::string& failure) {
    if (std::find(source.logged.begin(), source.logged.end(), failure) != source.logged.end()) return false;
    source.logged.push_back(failure);
    return true;
  };
  NSErrorPtr error = posix::ReadFileReusing(folder, name, path, text, kvfile::kMaxFileSize);
  // Replaced or removed between the look and the read: the next event or scan finds it.
  if (error && error->code() == ENOENT) {
    source.version.reset();
    return;
  }
  if (!error && pending && kind == FileKind::Other && kvfile::ScanDeviceFile(*text, &pending->scan)) {
    // A file the scan takes has nothing to log but readings not believed. Its keys' candidates
    // are found first, so that a key the file names more than once counts with its last entry
    // (a journal record's over the base's), as the full read's.
    PendingMerge& p = *pending;
    p.bytes.expect(text->size());
    const std::uint32_t stamp = ++p.files;
    const std::size_t count = p.scan.entries.size();
    p.slots.resize(count);
    // Every device holds most keys: the first file's count is about the pass's.
    if (p.candidates.empty()) p.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint32_t n = p.candidateFor(p.scan.entries[i].key);
      PendingMerge::Candidate& c = p.candidates[n];
      if (c.stamp == stamp) p.slots[c.slot] = PendingMerge::kNone;  // an earlier entry of the file
      c.stamp = stamp;
      c.slot = static_cast<std::uint32_t>(i);
      p.slots[i] = n;
    }
    const std::uint32_t index = p.deviceIndex(device);
    const std::uint64_t trusted = latestTrusted();
    std::size_t untrusted = 0;
    std::uint64_t latest = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (p.slots[i] == PendingMerge::kNone) continue;
      const kvfile::ScannedEntry& e = p.scan.entries[i];
      PendingMerge::Candidate& c = p.candidates[p.slots[i]];
      std::uint64_t clock = e.clock;
      if (clock > trusted) {
        clock = kvfile::kUntrustedReading;
        ++untrusted;
      } else {
        latest = std::max(latest, clock);
      }
      const std::string_view tokens = e.removed ? std::string_view() : p.scan.tokensOf(e);
      if (c.present && !p.wins(clock, index, e.removed, tokens, c)) continue;
      c.present = true;
      c.clock = clock;
      c.device = index;
      c.removed = e.removed;
      c.tokens = p.bytes.keep(tokens);
      c.size = static_cast<std::uint32_t>(tokens.size());
    }
    {
      std::lock_guard lock(mutex_);
      clock_.observe(latest);
    }
    if (untrusted && logOnce("untrusted " + std::to_string(untrusted))) reportUntrusted(untrusted, path);
    return;
  }
  // The values own their bytes: the text is not needed once they are decoded.
  std::optional<kvfile::DeviceFile> file;
  if (!error) file = kvfile::DecodeDeviceFile(*text, &error);
  if (!file) {
    // Only its own device may rewrite or move that file, so it is left as it is; what was read
    // of it before stays merged.
    std::string failure = error ? error->localizedDescription() : std::string("unreadable");
    if (logOnce(failure)) NSLog("Ignoring the key-value store file %@ of another device: %@", path, failure);
    return;
  }
  if (file->rejected && logOnce("rejected " + std::to_string(file->rejected)))
    NSLog("Ignoring %@ malformed entries in the key-value store file %@ of another device",
          static_cast<unsigned long long>(file->rejected), path);

  const std::uint64_t trusted = latestTrusted();
  std::size_t untrusted = 0;
  std::uint64_t latest = 0;
  const kvfile::DeviceName deviceName(device);  // one for every key the file wins
  std::lock_guard lock(mutex_);
  bool adopted = false;
  for (auto& [key, entry] : file->entries) {
    if (entry.clock > trusted) {
      entry.clock = kvfile::kUntrustedReading;
      ++untrusted;
    } else {
      latest = std::max(latest, entry.clock);
    }
    if (kind == FileKind::OwnConflict) {
      // This device's edits that a sync engine set aside: they become this device's own again,
      // with their clocks, so that they outlive the copy.
      auto it = own_.find(key);
      if (it != own_.end() && !kvfile::Wins(entry, device, it->second, device)) continue;
      if (it != own_.end())
        it->second = std::move(entry);
      else
        own_.emplace(key, std::move(entry));
      dirty_.insert(key);
      adopted = true;
      if (affected) affected->push_back(key);
      continue;
    }
    // The key is made only when it is new.
    auto it = others_.find(std::string_view(key));
    if (it == others_.end()) {
      others_.emplace(SharedKey(key), kvfile::Winner{std::move(entry), deviceName});
    } else {
      // As MergeEntry, in place: a losing entry leaves the slot as it is, a winning one is moved in.
      if (!kvfile::Wins(entry, device, it->second.entry, it->second.device)) continue;
      it->second = kvfile::Winner{std::move(entry), deviceName};
    }
    if (affected) affected->push_back(key);
  }
  clock_.observe(latest);
  if (adopted && version_ == writtenVersion_ && noteChangeLocked()) wakeWriter();
  if (untrusted && logOnce("untrusted " + std::to_string(untrusted))) reportUntrusted(untrusted, path);
}

void LinuxKeyValueStore::showLoadedLocked() {
  // What applyMerge gives for every key of own_ and others_ into an empty table, without the
  // list of keys: each key is looked at once, from the table that holds it. The table starts
  // empty and gets each key once: reserved, and one insertion per key, no lookup. The keys'
  // sizes are counted when a write or a merge first needs them, not before the first answer.
  const kvfile::DeviceName ownDevice(std::string_view(fileName_).substr(0, fileName_.size() - 5));  // without ".json"
  const std::uint64_t trusted = latestTrusted();
  table_.reserve(others_.size() + own_.size());
  shownCounted_ = false;
  auto merged = [&](std::optional<kvfile::Winner> winner, const kvfile::Entry& own) {
    kvfile::Entry mine = own;
    if (mine.clock > trusted) mine.clock = kvfile::kUntrustedReading;
    kvfile::MergeEntry(&winner, mine, ownDevice);
    return winner;
  };
  // Under the table's lock once for all the keys: nobody reads the store before it exists.
  table_.assignEach([&](auto&& put) {
    // The others' keys are shared with the table, not copied.
    auto show = [&](const auto& key, const std::optional<Value>& value) {
      if (value) put(SharedKey(key), *value);  // a removal shows nothing
    };
    if (own_.empty()) {
      for (const auto& [key, other] : others_) show(key, other.entry.value);
      return;
    }
    for (const auto& [key, other] : others_) {
      auto it = own_.find(key.view());
      if (it == own_.end()) {
        show(key, other.entry.value);
      } else if (std::optional<kvfile::Winner> winner = merged(other, it->second)) {
        show(key, winner->entry.value);
      }
    }
    for (const auto& [key, own] : own_)
      if (!others_.contains(key))
        if (std::optional<kvfile::Winner> winner = merged(std::nullopt, own)) show(key, winner->entry.value);
  });
}

std::vector<std::string> LinuxKeyValueStore::applyMerge(std::vector<std::string> affected) {
  std::sort(affected.begin(), affected.end());
  affected.erase(std::unique(affected.begin(), affected.end()), affected.end());
  const kvfile::DeviceName ownDevice(std::string_view(fileName_).substr(0, fileName_.size() - 5));  // without ".json"
  const std::uint64_t trusted = latestTrusted();
  std::vector<std::string> changed;
  for (std::string& key : affected) {
    std::optional<kvfile::Winner> winner;
    if (auto it = others_.find(key); it != others_.end()) winner = it->second;
    if (auto it = own_.find(key); it != own_.end()) {
      kvfile::Entry mine = it->second;
      if (mine.clock > trusted) mine.clock = kvfile::kUntrustedReading;
      kvfile::MergeEntry(&winner, mine, ownDevice);
    }
    std::optional<Value> value = winner ? winner->entry.value : std::nullopt;
    std::optional<Value> current = table_.get(key);
    if (value == current) continue;
    noteShownLocked(key, value, value ? ValueSize(key, *value) : 0);
    if (value)
      table_.set(key, std::move(*value));
    else
      table_.remove(key);
    changed.push_back(std::move(key));
  }
  return changed;
}

void LinuxKeyValueStore::postChange(NSUbiquitousKeyValueStoreChangeReason reason,
                                    const std::vector<std::string>& keys) {
  Array list;
  list.reserve(keys.size());
  for (const std::string& key : keys) list.push_back(Value::string(key));
  Dictionary info;
  info.set(NSUbiquitousKeyValueStoreChangeReasonKey, Value::integer(reason));
  info.set(NSUbiquitousKeyValueStoreChangedKeysKey, Value::array(std::move(list)));
  NSNotificationCenter::defaultCenter().postNotificationName(NSUbiquitousKeyValueStoreDidChangeExternallyNotification,
                                                             static_cast<NSUbiquitousKeyValueStore*>(this),
                                                             std::move(info));
}

void LinuxKeyValueStore::watch() {
  posix::UniqueFd inotify;
  bool polling = options_.poll;
  bool loggedPolling = false;
  auto startWatching = [&] {
    if (polling) return;
    const char* why = nullptr;
    if (launchInotify_) {
      inotify = std::move(launchInotify_);  // set by the load, before it read the folder
      return;
    }
    if (isNetworkFileSystem(watchFolder_.get())) {
      why = "a network file system";
    } else {
      inotify = watchOpenFolder(watchFolder_.get(), kFolderEvents);
      if (!inotify) why = "inotify refuses it";
    }
    if (!why) return;
    polling = true;
    if (!loggedPolling)
      NSLog("The key-value store folder %@ is on %@; other devices' changes are looked for every second",
            options_.folder, std::string(why));
    loggedPolling = true;
  };
  // Other devices' changes are merged and notified from here on; `full` reads the folder again.
  std::vector<std::string> eventNames;  // other devices' files named by events since the last pass
  auto merge = [&] {
    std::vector<std::string> affected;
    std::vector<std::string> named;
    named.swap(eventNames);
    scanFolder(watchFolder_.get(), false, &affected, &named);
    if (affected.empty()) return;
    std::vector<std::string> changed;
    {
      std::lock_guard lock(mutex_);
      changed = applyMerge(std::move(affected));
    }
    if (changed.empty()) return;
    postChange(postedInitialSync_ ? NSUbiquitousKeyValueStoreServerChange : NSUbiquitousKeyValueStoreInitialSyncChange,
               changed);
    postedInitialSync_ = true;
    if (trackAccount_) recordAccount();
  };
  // The account folder's own watch: its identity file replaced, the folder itself moved away.
  posix::UniqueFd accountInotify;
  auto watchAccount = [&] {
    accountInotify.reset();
    if (!trackAccount_ || !accountFolder_ || polling) return;
    if (launchAccountInotify_) {
      accountInotify = std::move(launchAccountInotify_);  // set at launch, when the account was read
      return;
    }
    accountInotify = watchOpenFolder(accountFolder_.get(), kAccountEvents);
  };
  watchAccount();
  if (watchFolder_) {
    // With the watch the load set before it read the folder, every change since is an event
    // queued for the loop; without, what changed between the load and the watch is merged now.
    const bool watchedSinceLoad = static_cast<bool>(launchInotify_);
    startWatching();
    if (!watchedSinceLoad) merge();
  }

  alignas(inotify_event) char buffer[16 * 1024];
  std::string ownFile;
  bool full = false;
  // The folder's events: a change of another device's file, lost events, the folder removed.
  auto handleEvents = [&](const char* events, std::size_t n) {
    for (std::size_t offset = 0; offset + sizeof(inotify_event) <= n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events + offset);
      offset += sizeof(inotify_event) + event->len;
      std::string device;
      if (event->mask & IN_Q_OVERFLOW) {
        full = true;  // events were lost: read everything again
      } else if (event->mask & IN_IGNORED) {
        // The folder was removed: look for it again by its path.
        inotify.reset();
        watchFolder_.reset();
      } else if (event->len > 0) {
        FileKind kind = kindOf(event->name, ownFile, &device);
        if (kind != FileKind::Ignored && kind != FileKind::Own) {
          full = true;
          std::string_view name = event->name;
          if (std::find(eventNames.begin(), eventNames.end(), name) == eventNames.end()) eventNames.emplace_back(name);
        }
      }
    }
  };
  std::string handed;
  bool busyRound = true;
  for (;;) {
    // Without a watch on the account folder (or once it moved away), its path is looked at
    // every pollInterval.
    const bool timed = polling || !watchFolder_ || (trackAccount_ && !accountInotify);
    if (busyRound) {
      // Idle from here until a wake-up that has something to do: every event read so far is merged.
      std::lock_guard lock(watchMutex_);
      watcherBusy_ = false;
      const bool ready = inotify && watchFolder_ && !polling && !launchAccountChange_ &&
                         (!trackAccount_ || (accountInotify && accountFolder_));
      readyInotify_ = ready ? inotify.get() : -1;
      readyAccountInotify_ = ready && trackAccount_ ? accountInotify.get() : -1;
      watchedAccount_ = {};
      struct stat st {};
      if (readyAccountInotify_ >= 0 && ::fstat(accountFolder_.get(), &st) == 0) watchedAccount_ = posix::IdentityOf(st);
      rescanned_.notify_all();
    }
    // Right after a synchronize(), which reads the folder's events itself (its own write's, and
    // others' it hands over with a wake-up), the idle watcher waits on its wake-up alone until
    // kSynchronizeReads has passed: otherwise every synchronize() of a burst would wake it with
    // its own write's event. A change from elsewhere then waits at most that long, if no
    // synchronize() comes to read it.
    int timeout = timed ? static_cast<int>(options_.pollInterval.count()) : -1;
    bool folderLeft = false;
    if (!timed && inotify && readyInotify_ >= 0) {
      const std::int64_t last = lastSynchronize_.load(std::memory_order_relaxed);
      const std::int64_t since = last > 0 ? steadyNanoseconds() - last : -1;
      if (since >= 0 && since < kSynchronizeReads.count()) {
        folderLeft = true;
        timeout = static_cast<int>((kSynchronizeReads.count() - since) / 1000000) + 1;
      }
    }
    pollfd fds[3] = {{wakeFd_.get(), POLLIN, 0},
                     {inotify && !folderLeft ? inotify.get() : -1, POLLIN, 0},
                     {accountInotify ? accountInotify.get() : -1, POLLIN, 0}};
    int ready = ::poll(fds, 3, timeout);
    if (ready == 0 && folderLeft) continue;  // the folder's descriptor is looked at again now
    if (ready < 0 && errno != EINTR) {
      NSLog("Watching the key-value store folder %@ stopped: %@", options_.folder, std::string(std::strerror(errno)));
      break;
    }
    if (fds[0].revents & POLLIN) {
      std::uint64_t count;
      ssize_t ignored = ::read(wakeFd_.get(), &count, sizeof count);
      (void)ignored;
    }
    std::uint64_t request;
    std::vector<std::string> refused;
    {
      // The folder's events are read under the lock, and a round that has to merge is busy from
      // the same moment, so that synchronize() never takes a change as merged that was read
      // but not merged yet. A round woken only by this device's own writes stays idle.
      std::lock_guard lock(watchMutex_);
      if (watcherStop_) {
        watcherBusy_ = true;
        break;
      }
      request = rescanRequested_;
      refused.swap(refused_);
      ownFile = watchedFileName_;
      handed.clear();
      handed.swap(handedEvents_);
      full = ready == 0 || request != rescanDone_;
      // Events synchronize() read from the same descriptor came before any read here.
      handleEvents(handed.data(), handed.size());
      if (inotify && (fds[1].revents & POLLIN)) {
        while (inotify) {
          ssize_t n = ::read(inotify.get(), buffer, sizeof buffer);
          if (n <= 0) break;
          handleEvents(buffer, static_cast<std::size_t>(n));
        }
      }
      busyRound = full || !inotify || !refused.empty() || (fds[2].revents != 0) || !watchFolder_ ||
                  (launchAccountChange_ && request != rescanDone_);
      if (busyRound) {
        watcherBusy_ = true;
        readyInotify_ = readyAccountInotify_ = -1;
      }
    }
    bool lookAtAccount = trackAccount_ && (ready == 0 || request != rescanDone_);
    if (accountInotify && (fds[2].revents & POLLIN)) {
      for (;;) {
        ssize_t n = ::read(accountInotify.get(), buffer, sizeof buffer);
        if (n <= 0) break;
        for (ssize_t offset = 0; offset < n;) {
          const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
          offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
          if (event->mask & (IN_MOVE_SELF | IN_DELETE_SELF | IN_IGNORED | IN_Q_OVERFLOW))
            lookAtAccount = true;
          else if (event->len > 0 && std::string_view(event->name) == account::kIdentityFile)
            lookAtAccount = true;
        }
      }
      // Moved away or removed: the path is looked at every pollInterval until it names an account.
      if (lookAtAccount && accountFolder_) {
        struct stat here {}, there {};
        if (::fstat(accountFolder_.get(), &here) != 0 || ::stat(options_.account.c_str(), &there) != 0 ||
            posix::IdentityOf(here) != posix::IdentityOf(there))
          accountInotify.reset();
      }
    }
    if (lookAtAccount) {
      std::optional<std::vector<std::string>> switched;
      try {
        switched = followAccount();
      } catch (...) {
        // Out of memory while moving over: the next look tries again.
      }
      if (switched) {
        inotify.reset();
        if (watchFolder_) startWatching();
        watchAccount();
        postChange(NSUbiquitousKeyValueStoreAccountChange, *switched);
        launchAccountChange_.reset();  // the launch's change is superseded
        recordAccount();
      }
    }
    if (launchAccountChange_ && request != rescanDone_) {
      postChange(NSUbiquitousKeyValueStoreAccountChange, *launchAccountChange_);
      launchAccountChange_.reset();
    }
    if (!watchFolder_ && (ready == 0 || request != rescanDone_)) {
      // Not there at start (or removed since): another device may make it.
      posix::UniqueFd folder;
      NSErrorPtr error;
      {
        std::lock_guard writing(writeMutex_);
        error = openFolder(false, &folder);
      }
      if (!error) {
        watchFolder_ = std::move(folder);
        startWatching();
        full = true;
      }
    }
    if (full && watchFolder_) {
      try {
        merge();
      } catch (...) {
        // Out of memory while merging: the next change or scan tries again.
      }
    }
    if (!refused.empty()) {
      // Each refused key once, in the order of the first refusal.
      std::vector<std::string> keys;
      for (std::string& key : refused)
        if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(std::move(key));
      postChange(NSUbiquitousKeyValueStoreQuotaViolationChange, keys);
    }
    if (request != rescanDone_) {
      std::lock_guard lock(watchMutex_);
      rescanDone_ = request;
    }
  }
  std::lock_guard lock(watchMutex_);
  watcherEnded_ = true;
  watcherBusy_ = true;
  readyInotify_ = readyAccountInotify_ = -1;
  rescanned_.notify_all();
}

void LinuxKeyValueStore::rescan() {
  if (!persistent_ || ::getpid() != ownerPid_ || !watcher_.joinable()) return;
  std::unique_lock lock(watchMutex_);
  if (watcherEnded_ || watcherStop_) return;
  std::uint64_t request = ++rescanRequested_;
  std::uint64_t one = 1;
  ssize_t ignored = ::write(wakeFd_.get(), &one, sizeof one);
  (void)ignored;
  // From a handler of the notification, on the watcher itself: the rescan follows this one.
  if (watcher_.get_id() == std::this_thread::get_id()) return;
  // A watcher stuck on a slow network file system does not hold the caller for good.
  rescanned_.wait_for(lock, std::chrono::seconds(10), [&] { return rescanDone_ >= request || watcherEnded_; });
}

bool LinuxKeyValueStore::mergeUpToDate(posix::UniqueFd appended) {
  std::unique_lock lock(watchMutex_);
  const std::string& ownFile = watchedFileName_;
  // A round in progress may be merging what it read: its end is awaited (as a rescan would be).
  if (!rescanned_.wait_for(lock, std::chrono::seconds(10), [&] { return !watcherBusy_ || watcherEnded_; }))
    return false;
  if (watcherEnded_ || watcherStop_ || readyInotify_ < 0 || rescanRequested_ != rescanDone_ || !refused_.empty())
    return false;
  // The append's close, under this lock: its event (IN_CLOSE_WRITE, which tells other processes'
  // watchers) is read below, so the watcher, woken by it, finds nothing to read and this call
  // never waits for the watcher to take the event first.
  if (appended) posix::Close(appended.release());
  if (trackAccount_) {
    // The account folder unchanged (no event in it, the path still naming it): the account
    // cannot have changed since the watcher last looked.
    int unread = 0;
    if (readyAccountInotify_ < 0 || ::ioctl(readyAccountInotify_, FIONREAD, &unread) != 0 || unread > 0) return false;
    struct stat st {};
    if (::stat(base_.c_str(), &st) != 0 || posix::IdentityOf(st) != watchedAccount_) return false;
  }
  // Every event of a change made before this call is queued by now (inotify queues it before
  // the change's system call returns). This device's own write is the one event expected;
  // anything else goes to the watcher, which merges.
  bool upToDate = true;
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    ssize_t n = ::read(readyInotify_, buffer, sizeof buffer);
    if (n <= 0) break;
    for (ssize_t offset = 0; upToDate && offset + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
      offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      std::string device;
      if (event->len == 0 || (event->mask & (IN_Q_OVERFLOW | IN_IGNORED))) {
        upToDate = false;
      } else {
        FileKind kind = kindOf(event->name, ownFile, &device);
        upToDate = kind == FileKind::Ignored || kind == FileKind::Own;
      }
    }
    if (!upToDate) handedEvents_.append(buffer, static_cast<std::size_t>(n));
  }
  return upToDate;
}

void LinuxKeyValueStore::stopWatcher() noexcept {
  if (!watcher_.joinable()) return;
  {
    std::lock_guard lock(watchMutex_);
    watcherStop_ = true;
  }
  std::uint64_t one = 1;
  ssize_t ignored = ::write(wakeFd_.get(), &one, sizeof one);
  (void)ignored;
  // Exit from a handler of the notification runs on the watcher itself, which cannot wait for
  // itself; it stops when the handler returns, if it ever does.
  if (watcher_.get_id() != std::this_thread::get_id()) watcher_.join();
}

// Reads this device's file into own_; false when the file was damaged and set aside.
bool LinuxKeyValueStore::loadOwnFile(int folder) {
  // The version read, taken before reading: a write by another process during the read shows
  // as a change at the next write's check.
  struct stat st {};
  if (::fstatat(folder, fileName_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
    ownVersion_ = FileVersion{st.st_dev, st.st_ino, st.st_size, nanoseconds(st.st_mtim)};
  std::string text;
  NSErrorPtr error = posix::ReadFile(folder, fileName_, devicePath_, &text, kvfile::kMaxFileSize);
  // No file (or no folder it could be in) is a store that has not been written yet.
  if (error && (error->code() == ENOENT || error->code() == ENOTDIR)) return true;
  if (error) {
    // The file could not be read now (no descriptors left, an I/O or network error): it may be
    // whole, so it is neither set aside nor overwritten; this session keeps values in memory.
    NSLog("Could not read the key-value store file %@ (%@); values stay in memory only until the next launch",
          devicePath_, error->localizedDescription());
    persistent_ = false;
    return false;
  }
  std::optional<kvfile::DeviceFile> file = kvfile::DecodeDeviceFile(text, &error);
  if (!file) {
    setAside(folder, error ? error->localizedDescription() : "unreadable");
    return false;
  }
  for (auto& [key, entry] : file->entries) own_.insert_or_assign(std::move(key), std::move(entry));
  ownFileBytes_ = text.size() - file->padding;
  ownFileSize_ = text.size();
  ownBaseBytes_ = file->baseBytes;
  // A torn record stays skipped by every reader, but the next write puts a whole file in place.
  compactNext_ = file->torn || file->rejected;
  if (file->rejected) {
    setAside(folder, std::to_string(file->rejected) + " malformed entries");
    return false;
  }
  return true;
}

void LinuxKeyValueStore::setAside(int folder, const std::string& reason) {
  const std::string base = fileName_ + ".corrupt-" + utcStamp();
  for (int attempt = 1; attempt <= 100; ++attempt) {
    std::string name = attempt == 1 ? base : base + "-" + std::to_string(attempt);
    // Never replaces an earlier copy that was set aside.
    if (posix::RenameAt(folder, fileName_.c_str(), folder, name.c_str(), RENAME_NOREPLACE) == 0) {
      NSLog("The key-value store file %@ is damaged (%@); it was kept as %@ and the store starts from what could be read",
            devicePath_, reason, name);
      return;
    }
    if (errno != EEXIST) break;
  }
  // Writing would destroy a file that could not be read; keep this session in memory instead.
  NSLog("The key-value store file %@ is damaged (%@) and could not be set aside (%@); values stay in memory only",
        devicePath_, reason, NSError::posix(errno, "rename")->localizedDescription());
  persistent_ = false;
}

bool LinuxKeyValueStore::noteChangeLocked() {
  // Only the first change after a write reads the clock and wakes the writer; later ones just
  // count, which keeps a change as cheap as the table's own.
  bool wasClean = version_ == writtenVersion_;
  ++version_;
  if (wasClean) {
    firstUnwritten_ = Clock::now();
    firstVersion_ = version_;
  }
  return wasClean;
}

void LinuxKeyValueStore::wakeWriter(bool now) {
  // A forked child shares the timer with its parent, whose writer it must not move.
  if (!writerTimer_ || ::getpid() != ownerPid_) {
    wake_.notify_one();
    return;
  }
  const auto delay =
      now ? std::chrono::nanoseconds(1)
          : std::max<std::chrono::nanoseconds>(std::chrono::nanoseconds(1), options_.flushDelay);
  itimerspec when{};
  when.it_value.tv_sec = static_cast<time_t>(delay.count() / 1000000000);
  when.it_value.tv_nsec = static_cast<long>(delay.count() % 1000000000);
  if (::timerfd_settime(writerTimer_.get(), 0, &when, nullptr) != 0) wake_.notify_one();
}

std::size_t LinuxKeyValueStore::ValueSize(std::string_view key, const Value& value) {
  return key.size() + kvfile::EncodedSize(value);
}

void LinuxKeyValueStore::countShownLocked() {
  if (shownCounted_) return;
  shownCounted_ = true;
  shownSizes_.clear();
  shownBytes_ = 0;
  shownSizes_.reserve(table_.size());
  table_.forEach([&](const SharedKey& key, const Value& value) {
    const std::size_t size = ValueSize(key, value);
    shownSizes_.emplace(key, size);
    shownBytes_ += size;
  });
}

bool LinuxKeyValueStore::withinLimitsLocked(std::string_view key, std::size_t size) {
  if (key.size() > kMaxKeyBytes) return false;
  countShownLocked();
  auto it = shownSizes_.find(key);
  if (it == shownSizes_.end() && shownSizes_.size() >= kMaxKeys) return false;
  const std::size_t after = shownBytes_ - (it != shownSizes_.end() ? it->second : 0) + size;
  // Other devices' values may have taken the store past the limit already: a write that does
  // not make it larger still goes through, so that a game can bring it back within.
  return after <= kMaxStoreBytes || after <= shownBytes_;
}

void LinuxKeyValueStore::noteShownLocked(std::string_view key, const std::optional<Value>& value, std::size_t size) {
  countShownLocked();
  auto it = shownSizes_.find(key);
  if (it != shownSizes_.end()) {
    shownBytes_ -= it->second;
    if (!value) {
      shownSizes_.erase(it);
      return;
    }
    it->second = size;
  } else if (value) {
    shownSizes_.emplace(SharedKey(key), size);
  }
  if (value) shownBytes_ += size;
}

void LinuxKeyValueStore::refuse(std::string_view key) {
  // A forked child has no watcher, and its writes never leave it.
  if (::getpid() != ownerPid_) return;
  bool posted = false;
  bool log = false;
  {
    std::lock_guard lock(watchMutex_);
    if (watching_ && !watcherEnded_ && !watcherStop_) {
      refused_.emplace_back(key);
      posted = true;
    } else if (!loggedUnposted_) {
      loggedUnposted_ = log = true;
    }
  }
  if (posted) {
    std::uint64_t one = 1;
    ssize_t ignored = ::write(wakeFd_.get(), &one, sizeof one);
    (void)ignored;
  } else if (log) {
    NSLog("The key-value store refused the value of \"%@\", which would take it past its limits (%@ keys, %@ bytes "
          "per key, %@ bytes in all)",
          std::string(key), static_cast<unsigned long long>(kMaxKeys), static_cast<unsigned long long>(kMaxKeyBytes),
          static_cast<unsigned long long>(kMaxStoreBytes));
  }
}

void LinuxKeyValueStore::setObject(Value value, std::string_view key) {
  // Sized before the lock: a large value's tokens take a while to count.
  const std::size_t size = key.size() > kMaxKeyBytes ? 0 : ValueSize(key, value);
  bool wake = false;
  bool refused;
  {
    std::lock_guard lock(mutex_);
    refused = !withinLimitsLocked(key, size);
    if (!refused) {
      noteShownLocked(key, value, size);
      if (persistent_) {
        kvfile::Entry entry{value, clock_.tick()};
        if (auto it = own_.find(key); it != own_.end())
          it->second = std::move(entry);
        else
          own_.emplace(std::string(key), std::move(entry));
        if (!dirty_.contains(key)) dirty_.emplace(key);
        wake = noteChangeLocked();
      }
      table_.set(key, std::move(value));
    }
  }
  // A refused write changes nothing; the watcher tells the scripts.
  if (refused) refuse(key);
  if (wake) wakeWriter();
}

void LinuxKeyValueStore::removeObjectForKey(std::string_view key) {
  bool wake;
  {
    std::lock_guard lock(mutex_);
    bool present = table_.remove(key);
    noteShownLocked(key, std::nullopt, 0);
    if (!persistent_) return;
    auto it = own_.find(key);
    // A key nobody holds needs no tombstone; one this device wrote, or one shown from another
    // device, does, so that the removal outlives a restart and wins over the older value.
    if (!present && (it == own_.end() || !it->second.value)) return;
    kvfile::Entry removal{std::nullopt, clock_.tick()};
    if (it != own_.end())
      it->second = std::move(removal);
    else
      own_.emplace(std::string(key), std::move(removal));
    if (!dirty_.contains(key)) dirty_.emplace(key);
    wake = noteChangeLocked();
  }
  if (wake) wakeWriter();
}

bool LinuxKeyValueStore::synchronize() {
  lastSynchronize_.store(steadyNanoseconds(), std::memory_order_relaxed);
  if (!options_.cloud && !options_.unsyncedReason.empty()) {
    // Say why in the system log, where a caller that sees false looks for the cause.
    ProcessSystemLog().append(LogMessage{{"Sender", "CloudPlatform"},
                                         {"PID", std::to_string(getpid())},
                                         {"Level", "3"},
                                         {"Message", options_.unsyncedReason}});
  }
  if (!persistent_) return false;
  // With nothing to write, a cloud store still checks that its folder can take the next write.
  const bool watched = ::getpid() == ownerPid_ && watcher_.joinable() && watcher_.get_id() != std::this_thread::get_id();
  // An append's descriptor comes back open, for mergeUpToDate to close.
  posix::UniqueFd appended;
  bool written = flush(false, options_.cloud, watched ? &appended : nullptr);
  // The merge: at once when the watcher has already seen every change made elsewhere, else a
  // rescan awaited (from a handler on the watcher itself, it follows the handler).
  if (!watched || !mergeUpToDate(std::move(appended))) rescan();
  return written && options_.cloud;
}

void LinuxKeyValueStore::run() {
  std::unique_lock lock(mutex_);
  if (recordAfterStart_) {
    // The launch's account record, a flushDelay after the store opened: start-up is over by
    // then, and its memory freed. Exit records in any case.
    wake_.wait_for(lock, options_.flushDelay, [&] { return stop_; });
    if (stop_) return;
    lock.unlock();
    recordAccount();
    lock.lock();
  }
  bool first = false;  // the first round after the store was written
  while (!stop_) {
    if (version_ == writtenVersion_) {
      if (!writerTimer_) {
        wake_.wait(lock);
      } else {
        // The first change of a written store sets the timer flushDelay ahead instead of waking
        // this thread at once: a wake-up costs the changing thread more than the change, and a
        // synchronize() that follows often leaves nothing to write.
        lock.unlock();
        pollfd timer{writerTimer_.get(), POLLIN, 0};
        ::poll(&timer, 1, -1);
        std::uint64_t expirations = 0;
        ssize_t ignored = ::read(writerTimer_.get(), &expirations, sizeof expirations);
        (void)ignored;
        lock.lock();
      }
      first = true;
      continue;
    }
    // Wait for a quiet flushDelay: changes during the wait start another one, up to
    // maxFlushDelay after the first unwritten change. After a failure, wait for the retry time.
    Clock::time_point latest = firstUnwritten_ + options_.maxFlushDelay;
    std::uint64_t seen = version_;
    Clock::time_point due = std::max(std::min(Clock::now() + options_.flushDelay, latest), retryAt_);
    if (first) {
      // The quiet time counts from the first change, when the timer was set (or this thread
      // woken): a change after it starts another.
      seen = firstVersion_;
      due = std::max(std::min(firstUnwritten_ + options_.flushDelay, latest), retryAt_);
      first = false;
    }
    wake_.wait_until(lock, due, [&] { return stop_ || Clock::now() >= due; });
    if (stop_) break;
    if (version_ != seen && Clock::now() < latest) continue;
    lock.unlock();
    if (flush() && trackAccount_) recordAccount();
    lock.lock();
  }
}

bool LinuxKeyValueStore::flush(bool last, bool probe, posix::UniqueFd* appendedFile) {
  // A child forked from the process that owns the device file keeps its values in memory: the
  // file, its lock and its writer thread are the parent's.
  if (::getpid() != ownerPid_) return false;
  std::lock_guard writing(writeMutex_);
  // An append when the file in place is the one this store last read or wrote; otherwise, and
  // for a compaction, the whole file.
  const bool appending = options_.journal && !compactNext_ && ownVersion_.has_value();
  kvfile::Entries entries;
  std::unordered_set<std::string, StringKeyHash, std::equal_to<>> taken;
  std::uint64_t version;
  bool clean;
  {
    std::lock_guard lock(mutex_);
    clean = version_ == writtenVersion_;
    version = version_;
    if (!clean && appending) {
      // Only the changed keys; a change made from here on marks its key again.
      taken.swap(dirty_);
      entries.reserve(taken.size());
      for (const std::string& key : taken)
        if (auto it = own_.find(key); it != own_.end()) entries.emplace_back(key, it->second);
    }
  }
  if (clean) {
    if (!probe) return true;
    int folder = -1;
    NSErrorPtr error = writerFolder(true, &folder);
    if (!error) error = checkWritable(folder);
    if (!error) {
      lastFailure_.clear();
      return true;
    }
    std::string failure = error->localizedDescription();
    if (failure != lastFailure_)
      NSLog("The key-value store cannot save to %@ (%@); the values stay in memory and saving will be retried",
            options_.folder, failure);
    lastFailure_ = std::move(failure);
    return false;
  }

  std::vector<std::string> skipped;
  NSErrorPtr error;
  bool appended = false;
  if (appending) {
    int folder = -1;
    error = writerFolder(true, &folder);
    if (!error) {
      // Sorted keys keep the record the same for the same changes.
      std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      appended = appendJournal(folder, entries, &skipped, &error, appendedFile);
    }
  }
  const bool compacting = !appended && !error;
  if (compacting) {
    entries.clear();
    std::lock_guard lock(mutex_);
    // Everything, as it is now: the changes since the first snapshot are in it too.
    version = version_;
    taken.clear();
    dirty_.clear();
    entries.reserve(own_.size());
    for (const auto& [key, entry] : own_) entries.emplace_back(key, entry);
  }
  if (compacting) {
    // Sorted keys keep the file stable, so that a sync engine sees small differences.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // A second round when another process turns out to write this device's file: the values
    // then go to the file of the device this store moves to.
    for (bool moved = false;; moved = true) {
      bool foreign = false;
      std::optional<std::string> text =
          kvfile::EncodeDeviceFile(options_.deviceId, entries, moved ? nullptr : &skipped, &error, instance_);
      if (text && text->size() > kvfile::kMaxFileSize) {
        // The reader would refuse the file at the next launch and start empty: keep the last good one.
        error = NSError::posix(EFBIG, "The key-value store would take " + std::to_string(text->size()) +
                                          " bytes, more than the " + std::to_string(kvfile::kMaxFileSize) +
                                          " bytes a store file can hold");
      } else if (text) {
        int folder = -1;
        error = writerFolder(true, &folder);
        if (!error) error = writeOwnFile(folder, *text, &foreign);
        if (!error && !foreign) {
          ownFileBytes_ = ownBaseBytes_ = ownFileSize_ = text->size();
          compactNext_ = false;
        }
      } else if (!error) {
        error = std::make_shared<const NSError>(NSCocoaErrorDomain, 3840);
      }
      // Moved once already: the next attempt checks again, and moves again if it must.
      if (!foreign || moved) break;
      error = nullptr;
      moveDevice();
    }
    // Whatever the file holds after a failed rewrite, the next write rewrites it again.
    if (error) compactNext_ = true;
  }

  {
    std::lock_guard lock(mutex_);
    if (!error) {
      writtenVersion_ = std::max(writtenVersion_, version);
      retryPause_ = std::chrono::milliseconds(0);
      retryAt_ = {};
    } else {
      // The changes not written are due again (a compaction writes them all anyway).
      for (const std::string& key : taken)
        if (!dirty_.contains(key)) dirty_.insert(key);
      retryPause_ = std::clamp(retryPause_ * 2, kFirstRetryPause, kLongestRetryPause);
      retryAt_ = Clock::now() + retryPause_;
    }
  }

  if (compacting && skipped != lastSkipped_) {
    if (!skipped.empty())
      NSLog("The values of %@ in the key-value store nest deeper than the storable limit and are kept in memory only",
            joinKeys(skipped));
    lastSkipped_ = std::move(skipped);
  } else if (!compacting) {
    // A record holds only the changed keys: name those not named already.
    std::erase_if(skipped, [&](const std::string& key) {
      return std::find(lastSkipped_.begin(), lastSkipped_.end(), key) != lastSkipped_.end();
    });
    if (!skipped.empty()) {
      NSLog("The values of %@ in the key-value store nest deeper than the storable limit and are kept in memory only",
            joinKeys(skipped));
      lastSkipped_.insert(lastSkipped_.end(), skipped.begin(), skipped.end());
    }
  }
  if (error) {
    std::string failure = error->localizedDescription();
    // One line per kind of failure, not one per retry.
    if (last)
      NSLog("Could not save the key-value store to %@ (%@); the changes since the last save are not on disk",
            devicePath_, failure);
    else if (failure != lastFailure_)
      NSLog("Could not save the key-value store to %@ (%@); the values stay in memory and saving will be retried",
            devicePath_, failure);
    lastFailure_ = std::move(failure);
    return false;
  }
  lastFailure_.clear();
  return true;
}

bool LinuxKeyValueStore::appendJournal(int folder, const kvfile::Entries& changed, std::vector<std::string>* skipped,
                                       NSErrorPtr* error, posix::UniqueFd* appendedFile) {
  std::optional<std::string> record = kvfile::EncodeJournalRecord(changed, skipped, error, instance_);
  if (!record) {
    if (!*error) *error = std::make_shared<const NSError>(NSCocoaErrorDomain, 3840);
    return false;
  }
  // A journal longer than the base (and than the minimum) is folded into a new base instead;
  // so is a file that would pass the most a reader takes.
  // A folder that cannot take the compaction to come (read-only, full) fails now, as a whole
  // write would, rather than when the journal is full.
  if ((*error = checkWritable(folder))) return false;
  const std::size_t journal = ownFileBytes_ - ownBaseBytes_ + record->size();
  if (journal > std::max(ownBaseBytes_, options_.journalMinimum) ||
      ownFileBytes_ + record->size() > kvfile::kMaxFileSize)
    return false;
  posix::UniqueFd fd(posix::OpenAt(folder, fileName_.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    // Gone (a sync engine removes a file before it renames the new one in): written whole.
    if (errno == ENOENT) return false;
    *error = NSError::posix(errno, "Could not open " + devicePath_);
    compactNext_ = true;
    return false;
  }
  // Another version in place: the whole write decides whose file it is. After a write in
  // place, the file is looked at without its time (a look at the time would give the next
  // write a new one, and its fdatasync a write of the inode): inode and size then tell it.
  FileVersion found;
  if (ownVersion_ && !ownVersion_->timed) {
    posix::FileIdentity id;
    if (posix::StatIdentity(fd.get(), "", AT_EMPTY_PATH, &id) != 0) {
      *error = NSError::posix(errno, "Could not look at " + devicePath_);
      return false;
    }
    found = FileVersion{id.device, id.inode, id.size, 0, false};
  } else {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
      *error = NSError::posix(errno, "Could not look at " + devicePath_);
      return false;
    }
    found = FileVersion{st.st_dev, st.st_ino, st.st_size, nanoseconds(st.st_mtim)};
  }
  if (!ownVersion_ || !ownVersion_->sameFile(found) || static_cast<std::size_t>(found.size) != ownFileSize_ ||
      ownFileBytes_ > ownFileSize_)
    return false;
  if (inPlace_ == InPlace::Unknown && options_.journalInPlace)
    inPlace_ = *options_.journalInPlace ? InPlace::Yes : InPlace::No;
  if (inPlace_ == InPlace::Unknown && isNetworkFileSystem(folder)) inPlace_ = InPlace::No;
  // The record goes where the last one ended, over the room made for it when there is enough;
  // otherwise it extends the file, with room for the next ones after it (up to where the journal
  // is compacted anyway). Where records are not written in place, the file ends with the record.
  const off_t at = static_cast<off_t>(ownFileBytes_);
  const std::size_t end = ownFileBytes_ + record->size();
  std::size_t size = std::max(end, ownFileSize_);
  std::string_view bytes = *record;
  if (inPlace_ == InPlace::No) {
    size = end;
  } else if (end > ownFileSize_) {
    const std::size_t compactedAt = ownBaseBytes_ + std::max(ownBaseBytes_, options_.journalMinimum);
    size = std::min<std::size_t>(std::max(std::min(end + kJournalRoom, compactedAt), end), kvfile::kMaxFileSize);
    record->append(size - end, '\n');
    bytes = *record;
  }
  auto fail = [&](NSErrorPtr e) {
    // Cut back to the last whole record (the room made for records goes too), so that the file
    // holds what it held; should that fail too, readers skip the partial record. The next write
    // rewrites the file whole either way.
    posix::FileIdentity id;
    if (::ftruncate(fd.get(), at) == 0 && posix::StatIdentity(fd.get(), "", AT_EMPTY_PATH, &id) == 0)
      ownVersion_ = FileVersion{id.device, id.inode, id.size, 0, false};
    else
      ownVersion_.reset();
    ownFileSize_ = ownFileBytes_;
    compactNext_ = true;
    *error = std::move(e);
    return false;
  };
  if (NSErrorPtr e = posix::PWriteAll(fd.get(), bytes, at, devicePath_)) return fail(std::move(e));
  bool cutRoom = inPlace_ == InPlace::No;
  if (inPlace_ == InPlace::Unknown) {
    // The first record: whether a change right after a look at the file's time always gets a
    // new time (fine-grained time stamps), found by writing the record's bytes twice more over
    // themselves, each time after a look. Where it does, every process that looked at the file
    // sees the next change of it however soon it comes; where it does not (a clock that moves in
    // ticks), an overwrite within one tick would look like no change, so records are appended
    // instead and the room cut off. Within one tick such a clock gives the three writes one time,
    // or two if a tick ends between them; it cannot end twice in less than a millisecond, so
    // three times rising within that are fine-grained ones. A look that took longer decides
    // nothing: this record is written without room, and the next one looks again.
    std::int64_t times[3] = {};
    const std::string_view again = std::string_view(*record).substr(0, end - ownFileBytes_);
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) {
      if (i > 0)
        if (NSErrorPtr e = posix::PWriteAll(fd.get(), again, at, devicePath_)) return fail(std::move(e));
      if (posix::ModificationTime(fd.get(), &times[i]) != 0)
        return fail(NSError::posix(errno, "Could not look at " + devicePath_));
    }
    const bool quick = std::chrono::steady_clock::now() - started < std::chrono::milliseconds(1);
    if (quick && times[0] < times[1] && times[1] < times[2])
      inPlace_ = InPlace::Yes;
    else if (quick)
      inPlace_ = InPlace::No;
    cutRoom = inPlace_ != InPlace::Yes;
  }
  if (cutRoom && size > end) {
    if (::ftruncate(fd.get(), static_cast<off_t>(end)) != 0) return fail(NSError::posix(errno, "Could not write " + devicePath_));
    size = end;
  }
  if (posix::Fdatasync(fd.get()) != 0) return fail(NSError::posix(errno, "Could not flush " + devicePath_));
  ownFileBytes_ = end;
  ownFileSize_ = size;
  // The file in place, looked at by its name, is the one written (same device and inode): its
  // status is the written file's, the version this store now holds.
  FileVersion placed;
  bool same = false;
  if (inPlace_ == InPlace::Yes) {
    posix::FileIdentity id;
    same = posix::StatIdentity(folder, fileName_.c_str(), AT_SYMLINK_NOFOLLOW, &id) == 0 && id.inode == found.inode &&
           id.device == found.device;
    placed = FileVersion{id.device, id.inode, id.size, 0, false};
  } else {
    struct stat st {};
    same = ::fstatat(folder, fileName_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_ino == found.inode &&
           st.st_dev == found.device;
    placed = FileVersion{st.st_dev, st.st_ino, st.st_size, nanoseconds(st.st_mtim)};
  }
  if (same) {
    ownVersion_ = placed;
  } else {
    // Replaced while the record was written: it went to a file no longer in place, so the whole
    // write follows (and decides whose file is there now).
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0)
      ownVersion_ = FileVersion{st.st_dev, st.st_ino, st.st_size, nanoseconds(st.st_mtim)};
    else
      ownVersion_.reset();
    return false;
  }
  // The record is on disk once fdatasync returned: closing only frees the descriptor (and tells
  // other processes' watchers, IN_CLOSE_WRITE, that the file changed). synchronize() closes it
  // itself, when it asks for the descriptor.
  if (appendedFile)
    *appendedFile = std::move(fd);
  else
    posix::Close(fd.release());
  return true;
}

NSErrorPtr LinuxKeyValueStore::writeOwnFile(int folder, const std::string& text, bool* foreign) {
  *foreign = false;
  std::optional<FileVersion> written;
  auto fill = [&](int fd) -> NSErrorPtr {
    if (NSErrorPtr error = posix::WriteAll(fd, text, "the replacement of " + devicePath_)) return error;
    // The rename keeps inode, size and time: this is the version the check finds next time.
    struct stat st {};
    if (::fstat(fd, &st) == 0) written = FileVersion{st.st_dev, st.st_ino, st.st_size, nanoseconds(st.st_mtim)};
    return nullptr;
  };
  // Right before the rename, so that another process's write is not replaced unseen: a file
  // other than the one this store last read or wrote, which it did not write itself (or cannot
  // read), is another process's, and stays.
  auto check = [&]() -> NSErrorPtr {
    struct stat st {};
    if (::fstatat(folder, fileName_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return nullptr;  // nothing there to replace
    if (ownVersion_ && ownVersion_->sameFile(FileVersion{st.st_dev, st.st_ino, st.st_size, nanoseconds(st.st_mtim)}))
      return nullptr;
    std::string onDisk;
    std::optional<kvfile::DeviceFile> file;
    if (!posix::ReadFile(folder, fileName_, devicePath_, &onDisk, kvfile::kMaxFileSize))
      file = kvfile::DecodeDeviceFile(onDisk, nullptr);
    *foreign = !file || file->instance != instance_;
    return *foreign ? NSError::posix(EEXIST, "Another process wrote " + devicePath_) : nullptr;
  };
  auto describe = [&](posix::ReplaceStep step) -> std::string {
    switch (step) {
      case posix::ReplaceStep::CreateTemporary:
        return "Could not create a temporary file in " + options_.folder;
      case posix::ReplaceStep::Flush:
        return "Could not flush the replacement of " + devicePath_;
      case posix::ReplaceStep::Close:
        return "Could not close the replacement of " + devicePath_;
      case posix::ReplaceStep::Place:
        return "Could not replace " + devicePath_;
      case posix::ReplaceStep::FlushFolder:
        return "Could not flush the folder " + options_.folder;
    }
    return {};
  };
  NSErrorPtr error = posix::ReplaceAtomically({folder, fileName_}, fill, check, describe);
  // After a failure the version stays unknown: the next check reads the file and finds our
  // instance in it, or not.
  if (!error) ownVersion_ = written;
  return error;
}

void LinuxKeyValueStore::moveDevice() {
  const std::string oldPath = devicePath_;
  std::string device = options_.newDeviceId ? options_.newDeviceId() : options_.deviceId + "-" + RandomHex(4);
  if (!options_.lockFolder.empty()) {
    // The new id's lock, so that a later process of this machine that uses it takes another slot.
    int fd = -1;
    std::string slot;
    if (!lockSlot(device, &fd, &slot) && fd >= 0) {
      if (lockFd_ >= 0) posix::Close(lockFd_);
      lockFd_ = fd;
      device = std::move(slot);
    }
  }
  options_.deviceId = device;
  {
    std::lock_guard lock(mutex_);
    fileName_ = kvfile::EscapePathComponent(device) + ".json";
  }
  {
    std::lock_guard lock(watchMutex_);
    watchedFileName_ = kvfile::EscapePathComponent(device) + ".json";
  }
  devicePath_ = posix::JoinPath(options_.folder, fileName_);
  ownVersion_.reset();
  NSLog("Another process writes this device's key-value store file %@ (the same device id on another machine or "
        "under another home); this process goes on as the device %@ and keeps every value there",
        oldPath, device);
}

std::string LinuxKeyValueStore::devicePath() const {
  std::lock_guard writing(writeMutex_);
  return devicePath_;
}

void LinuxKeyValueStore::checkAccountAtLaunch() {
  // The account folder is made here if no device has written yet (the first write would make
  // it), so that its identity exists before anything is written into it.
  NSErrorPtr error = posix::MakeDirectories(base_, 0700);
  std::string id;
  bool created = false;
  if (!error) error = account::EnsureAccountId(base_, &id, &created);
  if (error) {
    NSLog("Could not read or make the identity of the account folder %@ (%@); a change of account is not noticed "
          "this session",
          base_, error->localizedDescription());
    return;
  }
  accountFolder_ = posix::UniqueFd(posix::Open(base_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  if (accountFolder_ && ::fstat(accountFolder_.get(), &st) == 0 && !accountIdentity_)
    accountIdentity_ = posix::IdentityOf(st);
  // The watcher's watch on the account folder, set now so that it is there from the start.
  if (accountFolder_ && !options_.poll) launchAccountInotify_ = watchOpenFolder(accountFolder_.get(), kAccountEvents);
  accountId_ = id;
  trackAccount_ = true;
  // Only the account of the record is read here: its digests matter when the account changed.
  std::string recorded;
  error = account::ReadRecordAccount(options_.accountRecord, &recorded);
  account::Record record;
  if (!error && recorded != id) error = account::ReadRecord(options_.accountRecord, &record);
  if (!error && recorded != id) {
    // The values shown now are the other account's already (load read this folder): what is
    // left is to tell which keys differ from what the last launch showed.
    launchAccountChange_ = account::ChangedKeys(record, table_.snapshot());
    NSLog("The account folder %@ belongs to another account (%@) than at the last launch (%@); the key-value store "
          "shows that account's values",
          base_, id, record.account);
  } else if (error && error->code() != ENOENT) {
    NSLog("Could not read the account record %@ (%@); this launch counts as the first on the account",
          options_.accountRecord, error->localizedDescription());
  }
  if (!error && recorded == id) {
    // The same account as recorded: only the digests may differ, and they are brought up to
    // date by the writer once start-up is over (and at exit), not before the first answer.
    recordAfterStart_ = true;
    return;
  }
  // A first launch, another account or a damaged record: recorded before anything else runs.
  recordAccount();
}

void LinuxKeyValueStore::recordAccount() noexcept {
  if (::getpid() != ownerPid_) return;
  try {
    std::lock_guard recording(recordMutex_);
    account::Record record;
    {
      std::lock_guard lock(mutex_);
      record.account = accountId_;
    }
    // The snapshot is taken under recordMutex_, so a later record never holds older values.
    record = account::RecordOf(std::move(record.account), table_.snapshot());
    NSErrorPtr error = account::WriteRecordIfChanged(options_.accountRecord, record);
    std::string failure = error ? error->localizedDescription() : std::string();
    if (error && failure != lastRecordFailure_)
      NSLog("Could not record the account of the key-value store in %@ (%@)", options_.accountRecord, failure);
    lastRecordFailure_ = std::move(failure);
  } catch (...) {
    // Out of memory: the record stays as it was, and the next one tries again.
  }
}

std::optional<std::vector<std::string>> LinuxKeyValueStore::followAccount() {
  posix::UniqueFd root(posix::Open(base_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  if (!root || ::fstat(root.get(), &st) != 0) return std::nullopt;  // no folder at the path now
  std::string id;
  // A folder without an identity (yet) is not taken for another account: a moved-away account
  // stays unwritten (openFolder), and the next launch gives the new folder its identity.
  if (account::ReadAccountId(root.get(), base_, &id)) return std::nullopt;
  {
    std::lock_guard lock(mutex_);
    if (id == accountId_) return std::nullopt;
  }
  const posix::FolderIdentity identity = posix::IdentityOf(st);

  std::vector<std::string> affected;
  {
    std::lock_guard writing(writeMutex_);
    const bool sameFolder = accountIdentity_ && *accountIdentity_ == identity;
    std::string previous;
    kvfile::Entries entries;
    bool pending;
    {
      std::lock_guard lock(mutex_);
      previous = accountId_;
      pending = version_ != writtenVersion_;
      entries.reserve(own_.size());
      for (const auto& [key, entry] : own_) entries.emplace_back(key, entry);
      for (const auto& [key, value] : *table_.snapshot().asDictionary()) affected.push_back(key.str());
    }
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // This device's values of the old account stay with it, never in the new one. The old
    // account's folder, moved away from the path, is still reached through the descriptor the
    // store opened: its changes not yet written go there. A folder that became another account
    // in place holds nothing of the old one any more, so this device's file there is kept aside
    // locally, whole.
    NSErrorPtr error;
    std::optional<std::string> text;
    if (!entries.empty() && (pending || sameFolder))
      text = kvfile::EncodeDeviceFile(options_.deviceId, entries, nullptr, &error, instance_);
    bool kept = false;
    if (text && !sameFolder && watchFolder_) {
      bool foreign = false;
      error = writeOwnFile(watchFolder_.get(), *text, &foreign);
      kept = !error;
      if (error)
        NSLog("Could not write this device's last changes into the previous account's folder (%@)",
              error->localizedDescription());
    }
    if (text && !kept) {
      const std::string name = std::filesystem::path(options_.accountRecord).filename().string() + ".set-aside-" +
                               previous + "-" + utcStamp() + ".json";
      const std::string folder = std::filesystem::path(options_.accountRecord).parent_path().string();
      error = posix::MakeDirectories(folder, 0700);
      if (!error) error = posix::WriteFileAtomically(folder, name, *text);
      if (error)
        NSLog("Could not keep this device's values of the previous account %@ (%@); they are not moved into the "
              "account now in %@",
              previous, error->localizedDescription(), base_);
      else
        NSLog("This device's values of the previous account %@ (%@ keys) were kept in %@, not moved into the account "
              "now in %@",
              previous, static_cast<unsigned long long>(entries.size()), posix::JoinPath(folder, name), base_);
    }

    std::optional<FileVersion> previousOwn = ownVersion_;
    {
      std::lock_guard lock(mutex_);
      own_.clear();
      others_.clear();
      dirty_.clear();
      writtenVersion_ = version_;
      retryPause_ = std::chrono::milliseconds(0);
      retryAt_ = {};
      accountId_ = id;
    }
    lastFailure_.clear();
    sources_.clear();
    ownVersion_.reset();
    // The first write in the new account is a whole file: a journal record would leave the old
    // account's entries in the base of a file that stayed in place.
    compactNext_ = true;
    inPlace_ = InPlace::Unknown;  // the new account's folder may be on another file system
    accountIdentity_ = identity;
    heldFolder_.reset();
    accountFolder_ = std::move(root);
    watchFolder_.reset();
    posix::UniqueFd folder;
    if (!openFolder(false, &folder)) watchFolder_ = std::move(folder);
    NSLog("The account folder %@ now belongs to another account (%@, was %@); the key-value store shows that "
          "account's values",
          base_, id, previous);
    if (watchFolder_) {
      struct stat own {};
      std::optional<FileVersion> current;
      if (::fstatat(watchFolder_.get(), fileName_.c_str(), &own, AT_SYMLINK_NOFOLLOW) == 0)
        current = FileVersion{own.st_dev, own.st_ino, own.st_size, nanoseconds(own.st_mtim)};
      if (sameFolder && current && previousOwn && current->sameFile(*previousOwn)) {
        // Still the old account's file of this device (kept aside above): replaced by this
        // account's entries at the next write, so that the old values leave the new account.
        ownVersion_ = previousOwn;
        bool wake;
        {
          std::lock_guard lock(mutex_);
          wake = noteChangeLocked();
        }
        if (wake) wakeWriter();
      } else if (current) {
        // This device's file of the new account (it was signed in there before).
        std::string owned;
        NSErrorPtr readError = posix::ReadFile(watchFolder_.get(), fileName_, devicePath_, &owned, kvfile::kMaxFileSize);
        NSErrorPtr decodeError;
        std::optional<kvfile::DeviceFile> file;
        if (!readError) file = kvfile::DecodeDeviceFile(owned, &decodeError);
        if (file && !file->rejected) {
          ownVersion_ = current;
          const std::uint64_t trusted = latestTrusted();
          std::uint64_t latest = 0;
          std::lock_guard lock(mutex_);
          for (auto& [key, entry] : file->entries) {
            if (entry.clock <= trusted) latest = std::max(latest, entry.clock);
            auto it = own_.find(key);
            // A change the game made since the switch is newer, and stays.
            if (it != own_.end() && !kvfile::Wins(entry, options_.deviceId, it->second, options_.deviceId)) continue;
            affected.push_back(key);
            own_.insert_or_assign(key, std::move(entry));
          }
          clock_.observe(latest);
        } else if (!readError) {
          // Damaged: set aside as at a launch, never overwritten unread.
          setAside(watchFolder_.get(), file ? std::to_string(file->rejected) + " malformed entries"
                                            : (decodeError ? decodeError->localizedDescription() : "unreadable"));
        } else if (readError->code() != ENOENT) {
          // Unreadable now: left as it is (the next write finds a file it did not write, and
          // moves to another device id rather than replace it).
          NSLog("Could not read the key-value store file %@ (%@)", devicePath_, readError->localizedDescription());
        }
      }
    }
  }
  if (watchFolder_) scanFolder(watchFolder_.get(), false, &affected);
  std::lock_guard lock(mutex_);
  for (const auto& [key, entry] : own_) affected.push_back(key);
  return applyMerge(std::move(affected));
}

void LinuxKeyValueStore::shutdown() noexcept {
  if (!persistent_) return;
  // A child forked from this process has no writer thread, may hold a copy of a lock that the
  // writer held at the fork, and must not write the parent's file.
  if (::getpid() != ownerPid_) {
    if (writer_.joinable()) writer_.detach();
    if (watcher_.joinable()) watcher_.detach();
    return;
  }
  {
    std::lock_guard lock(mutex_);
    if (shutDown_) return;
    shutDown_ = true;
  }
  // The watcher first: what it merges may give the writer work (a conflict copy's edits).
  stopWatcher();
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  wakeWriter(true);
  try {
    if (writer_.joinable() && writer_.get_id() != std::this_thread::get_id()) writer_.join();
    flush(true);
    if (trackAccount_) recordAccount();
  } catch (...) {
    // Out of memory while writing: the last file written stays as it was.
  }
}

}  // namespace platform
