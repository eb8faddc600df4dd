#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "ContainerEngine.h"
#include "ContainerItems.h"
#include "SyncPolicy.h"
#include "platform/NSLog.h"

// Deletes of a document container. A local file removed here leaves a tombstone in the account
// folder, <cloud root>/.deleted/<item path with '%' and '/' escaped>, a few lines of text:
//
//   size=<bytes of the deleted version>
//   modified=<its modification time, nanoseconds since 1970>
//   deleted=<when it was deleted, same unit>
//   device=<the deleting device's id>
//
// Every device removes the copies the tombstone covers (the deleted version or an older one, see
// Covers); a newer copy anywhere wins, and its upload removes the tombstone. Tombstones are kept
// kTombstoneLifetime after the delete; any device's start removes older ones.
namespace platform::container {

namespace {

using posix::FileState;
using posix::UniqueFd;

std::string escape(const std::string& item) {
  std::string out;
  for (char c : item) {
    if (c == '%')
      out += "%25";
    else if (c == '/')
      out += "%2F";
    else
      out += c;
  }
  return out;
}

std::optional<std::string> unescape(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] != '%') {
      out += name[i];
      continue;
    }
    std::string_view code = name.substr(i + 1, 2);
    if (code == "25")
      out += '%';
    else if (code == "2F")
      out += '/';
    else
      return std::nullopt;
    i += 2;
  }
  if (!SplitItemPath(out)) return std::nullopt;
  return out;
}

struct Tombstone {
  FileState version;
  std::int64_t deleted = 0;
};

std::optional<Tombstone> parse(const std::string& text) {
  const RecordLines lines = ParseRecordLines(text);
  Tombstone out;
  if (!RecordNumber(lines, "size", &out.version.size) || out.version.size < 0 ||
      !RecordNumber(lines, "modified", &out.version.modified) || !RecordNumber(lines, "deleted", &out.deleted))
    return std::nullopt;  // not ours, or torn: deletes nothing
  return out;
}

std::int64_t nowNanoseconds() {
  timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Removes folder/name if it is still a copy the delete of `version` covers: the file is first
// renamed aside, so that a newer copy arriving at the name meanwhile is never the one removed; a
// file aside that is not covered goes back (or, when another copy took the name meanwhile, the
// newer of the two stays). Whether the file was removed; *error on failure.
bool removeCovered(int folder, const std::string& name, const FileState& version, NSErrorPtr* error,
                   const std::string& what, const std::string& owner) {
  const std::string aside = posix::TemporaryName(posix::TemporaryKind::Transfer, owner);
  if (posix::RenameNoReplace(folder, name.c_str(), folder, aside.c_str()) != 0) {
    if (errno != ENOENT) *error = NSError::posix(errno, "Could not remove " + what);
    return false;
  }
  struct stat st {};
  const bool stated = ::fstatat(folder, aside.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (stated && S_ISREG(st.st_mode) && Covers(version, posix::StateOf(st))) {
    posix::UnlinkAt(folder, aside.c_str());
    posix::Fsync(folder);
    return true;
  }
  if (posix::RenameNoReplace(folder, aside.c_str(), folder, name.c_str()) != 0) {
    struct stat there {};
    if (errno == EEXIST && ::fstatat(folder, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && stated &&
        posix::StateOf(there).modified < posix::StateOf(st).modified)
      posix::RenameAt(folder, aside.c_str(), folder, name.c_str());
    else
      posix::UnlinkAt(folder, aside.c_str());
  }
  return false;
}

UniqueFd openTombstones(int cloudRoot, bool create) {
  if (create && posix::MkdirAt(cloudRoot, kTombstoneFolder, 0700) != 0 && errno != EEXIST) return UniqueFd();
  return posix::OpenNoFollow(cloudRoot, kTombstoneFolder, O_RDONLY | O_DIRECTORY);
}

}  // namespace

std::string EscapeItemName(const std::string& item) { return escape(item); }

RecordLines ParseRecordLines(std::string_view text) {
  RecordLines out;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const std::size_t equals = line.find('=');
    if (equals != std::string_view::npos)
      out.insert_or_assign(std::string(line.substr(0, equals)), std::string(line.substr(equals + 1)));
  }
  return out;
}
std::optional<std::string> UnescapeItemName(std::string_view name) { return unescape(name); }

void Container::Engine::expectRemoval(const std::string& item, bool expected) {
  std::lock_guard lock(jobMutex);
  if (expected)
    quietRemovals.insert(item);
  else
    quietRemovals.erase(item);
}

std::optional<FileState> Container::Engine::readTombstone(const std::string& item) {
  UniqueFd folder = openTombstones(roots[Cloud].get(), false);
  if (!folder) return std::nullopt;
  std::string text;
  if (posix::ReadFile(folder.get(), escape(item), item, &text, 4096)) return std::nullopt;
  auto tombstone = parse(text);
  if (!tombstone) return std::nullopt;
  return tombstone->version;
}

void Container::Engine::forgetTombstone(const std::string& item, const FileState& state) {
  auto version = readTombstone(item);
  if (!version || Covers(*version, state)) return;
  UniqueFd folder = openTombstones(roots[Cloud].get(), false);
  if (folder && posix::UnlinkAt(folder.get(), escape(item).c_str()) == 0) posix::Fsync(folder.get());
}

void Container::Engine::forgetTombstoneForAdd(const std::string& item, const FileState& added) {
  auto version = readTombstone(item);
  if (!version || !Covers(*version, added)) return;
  UniqueFd folder = openTombstones(roots[Cloud].get(), false);
  if (folder && posix::UnlinkAt(folder.get(), escape(item).c_str()) == 0) posix::Fsync(folder.get());
}

void Container::Engine::recordDelete(const std::string& item, const FileState& version) {
  if (!cloudInPlace()) return;
  auto components = SplitItemPath(item);
  if (!components || components->empty()) return;
  // A file at the name again (written anew, renamed in) is a new version: its own rules apply.
  Presence local;
  if (Look(roots[Local].get(), *components, false, &local) || local.exists) return;
  UniqueFd cloudFolder = posix::OpenFolderBelow(roots[Cloud].get(), *components, components->size() - 1, false);
  if (!cloudFolder) return;  // never uploaded: nothing in the cloud to delete
  struct stat cloud {};
  if (::fstatat(cloudFolder.get(), components->back().c_str(), &cloud, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(cloud.st_mode))
    return;
  // An edit made elsewhere that this device never saw stays, as a cloud-only item.
  if (!Covers(version, posix::StateOf(cloud))) return;
  // The tombstone first: once it is there, every device (this one at its next start too) removes
  // the copies it covers.
  NSErrorPtr error;
  UniqueFd tombstones = openTombstones(roots[Cloud].get(), true);
  if (!tombstones) error = NSError::posix(errno, "Could not open the folder of tombstones");
  const std::string text = "size=" + std::to_string(version.size) + "\nmodified=" +
                           std::to_string(version.modified) + "\ndeleted=" + std::to_string(nowNanoseconds()) +
                           "\ndevice=" + device + "\n";
  if (!error)
    error = writeShared(tombstones.get(), posix::JoinPath(owner->cloudRoot_, kTombstoneFolder), escape(item), text);
  if (!error) removeCovered(cloudFolder.get(), components->back(), version, &error, item, temporaryOwner);
  if (error)
    NSLog("document container %@: could not delete %@ in the cloud (it stays there): %@", owner->identifier_, item,
          error);
}

void Container::Engine::applyDelete(const std::string& item, const FileState& version) {
  if (!cloudInPlace()) return;
  auto components = SplitItemPath(item);
  if (!components || components->empty()) return;
  NSErrorPtr error;
  for (Side side : {Local, Cloud}) {
    UniqueFd folder = posix::OpenFolderBelow(roots[side].get(), *components, components->size() - 1, false);
    struct stat st {};
    if (!folder || ::fstatat(folder.get(), components->back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode) || !Covers(version, posix::StateOf(st)))
      continue;
    if (side == Local) expectRemoval(item, true);
    bool removed = removeCovered(folder.get(), components->back(), version, &error, item, temporaryOwner);
    if (side == Local && !removed) expectRemoval(item, false);
  }
  if (error)
    NSLog("document container %@: could not remove %@, deleted on another device: %@", owner->identifier_, item,
          error);
}

void Container::Engine::scanTombstones() {
  tombstones.clear();
  UniqueFd folder = openTombstones(roots[Cloud].get(), false);
  if (!folder) return;
  if (int wd = addWatch(Cloud, folder.get(), kTombstoneFolder); wd >= 0)
    watches[wd] = Watch{Cloud, kTombstoneFolder, true};
  int listFd = ::dup(folder.get());
  if (listFd < 0) return;
  DIR* dir = ::fdopendir(listFd);
  if (!dir) {
    posix::Close(listFd);
    return;
  }
  const std::int64_t now = nowNanoseconds();
  std::vector<std::string> expired, torn;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (name.front() == '.') {
      // A tombstone's temporary file that an ended process left behind.
      if (isLeftover(folder.get(), name, std::time(nullptr))) torn.push_back(name);
      continue;
    }
    auto item = unescape(name);
    if (!item) continue;
    std::string text;
    if (posix::ReadFile(folder.get(), name, name, &text, 4096)) continue;
    auto tombstone = parse(text);
    if (!tombstone) continue;
    if (now - tombstone->deleted > kTombstoneLifetime)
      expired.push_back(name);
    else
      tombstones[*item] = tombstone->version;
  }
  ::closedir(dir);
  for (const auto& name : expired) posix::UnlinkAt(folder.get(), name.c_str());
  for (const auto& name : torn) posix::UnlinkAt(folder.get(), name.c_str());
}

void Container::Engine::refreshTombstone(const std::string& name) {
  auto item = unescape(name);
  if (!item) return;
  auto version = readTombstone(*item);
  if (version)
    tombstones[*item] = *version;
  else
    tombstones.erase(*item);
  // As after a scan: a newer local file goes up, covered copies go.
  reconcile(*item, true, true);
}

}  // namespace platform::container
