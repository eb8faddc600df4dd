#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "ContainerEngine.h"
#include "ContainerItems.h"
#include "SyncPolicy.h"
#include "platform/NSLog.h"

// Files added to a document container and not uploaded yet, recorded in this device's local state
// so that no add is lost when the process ends: <state>/pending/<item name, escaped>, a few lines
// of text, written (and fsync'ed, with the folder) before the add returns:
//
//   size=<bytes of the file added>
//   modified=<its modification time, nanoseconds since 1970>
//   source=<the absolute path of the file to move in>    only while a move is pending; runs to
//                                                         the end of the file (a path may hold a
//                                                         line break)
//
// A record goes when the upload is done or no longer needed (the local file gone, a newer cloud
// copy, a delete that covers it). At start, the records of earlier launches are queued first.
namespace platform::container {

namespace {

using posix::FileState;
using posix::UniqueFd;

constexpr const char* kPendingFolder = "pending";
constexpr const char* kLockFile = "lock";
constexpr std::uint64_t kMaxRecordSize = 64 * 1024;

std::string pathOf(const Container::Root& root) {
  std::string path = root.base;
  for (const auto& component : root.below) path = posix::JoinPath(path, component);
  return path;
}

}  // namespace

std::string Container::Engine::recordText(const Pending& record) {
  std::string text = "size=" + std::to_string(record.state.size) + "\nmodified=" + std::to_string(record.state.modified) + "\n";
  if (record.move) text += "source=" + record.move->sourcePath;
  return text;
}

std::optional<Container::Engine::Pending> Container::Engine::parseRecord(const std::string& text) {
  // A move's source path is the last line and runs to the end: a path may hold line breaks.
  std::string_view head = text;
  std::size_t at = std::string::npos;
  if (text.starts_with("source="))
    at = 0;
  else if (const std::size_t line = text.find("\nsource="); line != std::string::npos)
    at = line + 1;
  Pending out;
  if (at != std::string::npos) {
    head = head.substr(0, at);
    out.move = std::make_shared<PendingMove>();
    out.move->sourcePath = text.substr(at + 7);
  }
  const RecordLines lines = ParseRecordLines(head);
  if (!RecordNumber(lines, "size", &out.state.size) || out.state.size < 0 ||
      !RecordNumber(lines, "modified", &out.state.modified))
    return std::nullopt;
  if (out.move && (out.move->sourcePath.empty() || out.move->sourcePath.front() != '/')) return std::nullopt;
  return out;
}

NSErrorPtr Container::Engine::openState(const Container::Root& state) {
  statePath = state;
  if (state.base.empty() || state.base.front() != '/')
    return NSError::posix(EINVAL, "The container's state folder must be absolute: " + pathOf(state));
  if (auto error = posix::MakeDirectories(state.base, 0700)) return error;
  if (auto error = posix::OpenFolderTree(state.base, state.below, true, 0700, &stateRoot)) return error;
  if (posix::MkdirAt(stateRoot.get(), kPendingFolder, 0700) != 0 && errno != EEXIST)
    return NSError::posix(errno, "Could not make the folder " + posix::JoinPath(pathOf(state), kPendingFolder));
  pendingFolder = posix::OpenNoFollow(stateRoot.get(), kPendingFolder, O_RDONLY | O_DIRECTORY);
  if (!pendingFolder)
    return NSError::posix(errno == ELOOP ? ENOTDIR : errno,
                          "Could not open the folder " + posix::JoinPath(pathOf(state), kPendingFolder));
  lock = posix::OpenNoFollow(stateRoot.get(), kLockFile, O_RDWR | O_CREAT, 0600);
  if (!lock) return NSError::posix(errno, "Could not open " + posix::JoinPath(pathOf(state), kLockFile));
  return nullptr;
}

void Container::Engine::resumePending() {
  // Exclusive only when no other process of this device has the container open: then every
  // record and every temporary file this device's name marks is a leftover of a process that
  // ended. Otherwise shared (once the other process's first scan is over), and the records wait
  // for a start that is alone.
  removeOwnLeftovers = ::flock(lock.get(), LOCK_EX | LOCK_NB) == 0;
  if (!removeOwnLeftovers) return;
  int listFd = ::dup(pendingFolder.get());
  DIR* dir = listFd < 0 ? nullptr : ::fdopendir(listFd);
  if (!dir) {
    if (listFd >= 0) posix::Close(listFd);
    return;
  }
  std::vector<std::pair<std::string, Pending>> found;
  std::vector<std::string> discard;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (name.front() == '.') {  // a record's temporary file: its write did not finish
      discard.push_back(name);
      continue;
    }
    std::string text;
    auto item = UnescapeItemName(name);
    std::optional<Pending> record;
    if (item && !posix::ReadFile(pendingFolder.get(), name, name, &text, kMaxRecordSize)) record = parseRecord(text);
    if (!record) {
      NSLog("document container %@: the pending record %@ is not one this platform wrote; removed", owner->identifier_,
            name);
      discard.push_back(name);
      continue;
    }
    found.emplace_back(std::move(*item), std::move(*record));
  }
  ::closedir(dir);
  for (const auto& name : discard) posix::UnlinkAt(pendingFolder.get(), name.c_str());
  if (found.empty()) return;
  std::vector<Job> resumed;
  {
    std::lock_guard guard(jobMutex);
    for (auto& [item, record] : found) {
      // An add of this process, made before this ran, has the newer record.
      if (pending.count(item)) continue;
      resumed.push_back({record.move ? Job::MoveIn : Job::Upload, item, false, 0, 0});
      pending.emplace(item, std::move(record));
    }
  }
  for (auto& job : resumed) enqueue(std::move(job));
  NSLog("document container %@: %@ uploads of an earlier launch resume now", owner->identifier_,
        std::to_string(resumed.size()));
}

void Container::Engine::shareLock() {
  if (removeOwnLeftovers)
    ::flock(lock.get(), LOCK_SH);  // from exclusive to shared: never waits
  else  // held exclusive only while another process's first scan runs
    while (!stopping.load() && ::flock(lock.get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  removeOwnLeftovers = false;
  std::lock_guard guard(jobMutex);
  firstScanDone = true;
  jobReady.notify_all();
}

NSErrorPtr Container::Engine::writePending(const std::string& item, const Pending& record) {
  return posix::WriteFileAtomically(pendingFolder.get(), posix::JoinPath(pathOf(statePath), kPendingFolder),
                                    EscapeItemName(item), recordText(record));
}

void Container::Engine::dropPending(const std::string& item, const char* why) {
  bool known;
  {
    std::lock_guard guard(jobMutex);
    known = pending.erase(item) != 0;
  }
  if (posix::UnlinkAt(pendingFolder.get(), EscapeItemName(item).c_str()) == 0) posix::Fsync(pendingFolder.get());
  if (known && why) NSLog("document container %@: the pending upload of %@ is dropped: %@", owner->identifier_, item, std::string(why));
}

bool Container::Engine::isIncoming(const std::string& item) {
  std::lock_guard guard(jobMutex);
  auto it = pending.find(item);
  return it != pending.end() && it->second.move;
}

std::size_t Container::Engine::waitingUploads() noexcept {
  std::lock_guard guard(jobMutex);
  std::size_t count = pending.size();
  for (const Job& job : jobs) count += job.kind == Job::Upload && !pending.count(job.item) ? 1 : 0;
  for (const auto& [job, retry] : retries)
    count += job.kind == Job::Upload && !queued.count(job) && !pending.count(job.item) ? 1 : 0;
  return count;
}

NSErrorPtr Container::Engine::moveInto(const std::string& item) {
  std::shared_ptr<PendingMove> move;
  {
    std::lock_guard guard(jobMutex);
    auto it = pending.find(item);
    if (it == pending.end() || !it->second.move) return nullptr;
    move = it->second.move;
  }
  auto components = SplitItemPath(item);
  if (!components || components->empty()) {
    dropPending(item, "it does not name an item");
    return nullptr;
  }
  // Becomes an upload: the file is in the container, in `state`.
  auto placed = [&](const FileState& state) {
    Pending record{state, nullptr};
    NSErrorPtr error = writePending(item, record);
    {
      std::lock_guard guard(jobMutex);
      pending[item] = std::move(record);
    }
    if (error) NSLog("document container %@: could not record the upload of %@: %@", owner->identifier_, item, error);
    enqueue({Job::Upload, item, false, 0, 0});
  };
  if (!move->source) {
    // Resumed from a record: the source by its recorded path.
    const auto slash = move->sourcePath.rfind('/');
    const std::string folder = slash == 0 ? "/" : move->sourcePath.substr(0, slash);
    move->sourceName = move->sourcePath.substr(slash + 1);
    move->sourceFolder = UniqueFd(posix::Open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (move->sourceFolder)
      move->source = posix::OpenNoFollow(move->sourceFolder.get(), move->sourceName.c_str(), O_RDONLY | O_NONBLOCK);
    if (!move->source) {
      const int code = errno;
      if (code != ENOENT && code != ENOTDIR) return NSError::posix(code, "Could not open " + move->sourcePath);
      // Gone: moved in by the launch that ended (it ended before the record said so), or removed.
      Presence local;
      if (!Look(roots[Local].get(), *components, false, &local) && local.exists && !local.isFolder)
        placed(local.state);
      else
        dropPending(item, ("the file to add, " + move->sourcePath + ", is gone").c_str());
      move->sourceFolder.reset();
      return nullptr;
    }
  }
  struct stat st {};
  if (::fstat(move->source.get(), &st) != 0) return NSError::posix(errno, "Could not read " + move->sourcePath);
  if (!S_ISREG(st.st_mode)) {
    dropPending(item, (move->sourcePath + " is not a regular file").c_str());
    return nullptr;
  }
  const FileState state = posix::StateOf(st);
  UniqueFd folder = posix::OpenFolderBelow(roots[Local].get(), *components, components->size() - 1, true);
  if (!folder) return NSError::posix(errno == ELOOP ? EPERM : errno, "Could not make the folders of " + item);
  forgetTombstoneForAdd(item, state);
  if (auto error = posix::CopyAtomically(move->source.get(), state, st.st_mode, folder.get(), components->back(),
                                         posix::Placement::NoReplace, item, {temporaryOwner, &stopping})) {
    if (error->code() != EEXIST) return error;  // tried again (abandoned at exit: the record stays)
    // Something is at the name: this very copy, placed by a launch that ended before it removed
    // the source, or another file, which stays, as the source does.
    struct stat there {};
    if (::fstatat(folder.get(), components->back().c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(there.st_mode) || posix::StateOf(there) != state) {
      dropPending(item, ("another file is at its place; " + move->sourcePath + " stays where it was").c_str());
      return nullptr;
    }
  }
  // The copy is durable (file and folder flushed): only now does the source go, and only while its
  // name still holds the file that was copied.
  struct stat named {};
  if (::fstatat(move->sourceFolder.get(), move->sourceName.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
      named.st_dev == st.st_dev && named.st_ino == st.st_ino) {
    if (posix::UnlinkAt(move->sourceFolder.get(), move->sourceName.c_str()) == 0)
      posix::Fsync(move->sourceFolder.get());
    else
      NSLog("document container %@: could not remove %@ after copying it into the container (it stays): %@",
            owner->identifier_, move->sourcePath, std::string(std::strerror(errno)));
  }
  placed(state);
  return nullptr;
}

void Container::Engine::settlePending(const std::string& item) {
  {
    std::lock_guard guard(jobMutex);
    auto it = pending.find(item);
    if (it == pending.end() || it->second.move) return;
  }
  if (cloudMoved.load()) return;  // the next launch uploads it
  auto components = SplitItemPath(item);
  if (!components || components->empty()) return;
  Presence local, cloud;
  if (Look(roots[Local].get(), *components, false, &local) || Look(roots[Cloud].get(), *components, true, &cloud))
    return;
  const bool cloudFile = cloud.exists && !cloud.isFolder;
  if (!local.exists || local.isFolder)
    dropPending(item, "its local file is gone");
  else if (cloudFile && cloud.state == local.state)
    dropPending(item, nullptr);  // uploaded
  else if (cloudFile && cloud.state.modified > local.state.modified)
    dropPending(item, "the cloud copy is newer (the last writer wins)");
  else if (auto deleted = readTombstone(item); deleted && Covers(*deleted, local.state))
    dropPending(item, "it was deleted on another device");
}

}  // namespace platform::container
