#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "ContainerEngine.h"
#include "ContainerItems.h"
#include "platform/NSLog.h"

// Versions of a document container's items. Each change that goes up is recorded beside the
// cloud copies, <cloud root>/.clock/<escaped item>:
//
//   clock=<hybrid logical clock reading of the change>
//   device=<the device that made it, escaped>
//   size=<bytes of the cloud copy it describes>
//   modified=<that copy's modification time, nanoseconds since 1970>
//
// and each device keeps what it last synced of each item in its local state folder,
// <state>/<escaped item>, with clock= and device= of the version synced and local-size=,
// local-modified=, cloud-size=, cloud-modified= of the two files right after. A side whose file
// differs from that record changed since; when both did, the two changes' clocks decide, and the
// loser is kept in <cloud root>/.versions/<escaped item>/<clock, 20 digits>-<device>. So are a
// sync engine's conflict copies. The newest kKeptVersions per item are kept.
namespace platform::container {

namespace {

using posix::FileState;
using posix::UniqueFd;

// A device id as a record holds it (escaped by kvfile::EscapePathComponent), as it was.
std::string deviceOf(const RecordLines& lines) {
  auto it = lines.find(std::string_view("device"));
  return it == lines.end() ? std::string() : kvfile::UnescapePathComponent(it->second);
}

// A version's file name: the clock, fixed width so that names sort by time, and the device.
std::string versionName(const Change& change) {
  char digits[24];
  std::snprintf(digits, sizeof digits, "%020llu", static_cast<unsigned long long>(change.clock));
  return std::string(digits) + "-" + kvfile::EscapePathComponent(change.device.empty() ? "unknown" : change.device);
}

// The folder below the cloud root for the item's versions (made when asked).
UniqueFd openVersions(int cloudRoot, const std::string& item, bool create) {
  if (create && posix::MkdirAt(cloudRoot, kVersionsFolder, 0700) != 0 && errno != EEXIST) return UniqueFd();
  UniqueFd all = posix::OpenNoFollow(cloudRoot, kVersionsFolder, O_RDONLY | O_DIRECTORY);
  if (!all) return all;
  const std::string name = EscapeItemName(item);
  if (create && posix::MkdirAt(all.get(), name.c_str(), 0700) != 0 && errno != EEXIST) return UniqueFd();
  return posix::OpenNoFollow(all.get(), name.c_str(), O_RDONLY | O_DIRECTORY);
}

// How many adopted items' sync records one Adopt job writes before the transfers queued
// meanwhile run.
constexpr std::size_t kAdoptionBatch = 256;

// A sync record's text (see the head of this file).
std::string syncedText(const SyncedStates& states, const Change& change) {
  return "clock=" + std::to_string(change.clock) + "\ndevice=" + kvfile::EscapePathComponent(change.device) +
         "\nlocal-size=" + std::to_string(states.local.size) +
         "\nlocal-modified=" + std::to_string(states.local.modified) +
         "\ncloud-size=" + std::to_string(states.cloud.size) +
         "\ncloud-modified=" + std::to_string(states.cloud.modified) + "\n";
}

// Puts `text` at folder/name through a temporary file renamed into place, with no fsync: after a
// crash the name holds the old file, the new one, or an empty or short one (which parses as no
// record), never a mix of two records. Null or the error (the temporary file removed).
NSErrorPtr writeHint(int folder, const std::string& name, std::string_view text) {
  std::string temporary;
  UniqueFd out;
  for (int attempt = 0; attempt < 100 && !out; ++attempt) {
    temporary = posix::TemporaryName(posix::TemporaryKind::Replacement, name);
    out = UniqueFd(posix::OpenAt(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!out && errno != EEXIST) break;
  }
  if (!out) return NSError::posix(errno, "Could not create the sync record of " + name);
  NSErrorPtr error = posix::WriteAll(out.get(), text, "the sync record of " + name);
  if (!error && out.close() != 0) error = NSError::posix(errno, "Could not close the sync record of " + name);
  if (!error && posix::RenameAt(folder, temporary.c_str(), folder, name.c_str()) != 0)
    error = NSError::posix(errno, "Could not place the sync record of " + name);
  if (error) posix::UnlinkAt(folder, temporary.c_str());
  return error;
}

UniqueFd openClocks(int cloudRoot, bool create) {
  if (create && posix::MkdirAt(cloudRoot, kClockFolder, 0700) != 0 && errno != EEXIST) return UniqueFd();
  return posix::OpenNoFollow(cloudRoot, kClockFolder, O_RDONLY | O_DIRECTORY);
}



// Drops the oldest versions beyond kKeptVersions (logged), and temporary files a killed copy left
// (untouched for an hour).
void trimVersions(int folder, const std::string& item, const std::string& container) {
  int listFd = ::dup(folder);
  if (listFd < 0) return;
  DIR* dir = ::fdopendir(listFd);
  if (!dir) {
    posix::Close(listFd);
    return;
  }
  std::vector<std::string> versions, leftovers;
  const auto now = std::time(nullptr);
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (name.front() == '.') {
      if (now - st.st_ctim.tv_sec > 3600) leftovers.push_back(name);
    } else {
      versions.push_back(name);
    }
  }
  ::closedir(dir);
  for (const auto& name : leftovers) posix::UnlinkAt(folder, name.c_str());
  if (versions.size() <= kKeptVersions) return;
  std::sort(versions.begin(), versions.end());
  for (std::size_t i = 0; i + kKeptVersions < versions.size(); ++i) {
    if (posix::UnlinkAt(folder, versions[i].c_str()) != 0) continue;
    NSLog("document container %@: removed the old version %@ of %@ (the newest %@ are kept)", container, versions[i],
          item, std::to_string(kKeptVersions));
  }
  posix::Fsync(folder);
}

}  // namespace

NSErrorPtr Container::Engine::writeShared(int folder, const std::string& folderPath, const std::string& name,
                                          std::string_view text) {
  const std::string target = posix::JoinPath(folderPath, name);
  auto fill = [&](int fd) { return posix::WriteAll(fd, text, "the replacement of " + target); };
  auto noCheck = []() -> NSErrorPtr { return nullptr; };
  auto describe = [&](posix::ReplaceStep step) -> std::string {
    switch (step) {
      case posix::ReplaceStep::CreateTemporary: return "Could not create a temporary file in " + folderPath;
      case posix::ReplaceStep::Flush: return "Could not flush the replacement of " + target;
      case posix::ReplaceStep::Close: return "Could not close the replacement of " + target;
      case posix::ReplaceStep::Place: return "Could not replace " + target;
      case posix::ReplaceStep::FlushFolder: return "Could not flush the folder " + folderPath;
    }
    return {};
  };
  return posix::ReplaceAtomically(
      {folder, name, posix::TemporaryKind::Transfer, 0600, posix::Placement::Replace, true, temporaryOwner}, fill,
      noCheck, describe);
}

bool Container::Engine::isLeftover(int folder, std::string_view name, std::time_t now) {
  if (name.empty() || name.front() != '.' || name == "." || name == "..") return false;
  struct stat st {};
  const std::string file(name);
  if (::fstatat(folder, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return false;
  // The status time moves with every write: an hour untouched, no writer is left.
  return (removeOwnLeftovers && posix::IsOwnTransferTemporary(name, temporaryOwner)) || now - st.st_ctim.tv_sec > 3600;
}

void Container::Engine::removeRecordLeftovers() {
  const auto now = std::time(nullptr);
  // Removes the leftovers of one folder; with `subfolders`, lists the folders in it too.
  auto sweep = [&](int folder, std::vector<std::string>* subfolders) {
    int listFd = ::dup(folder);
    DIR* dir = listFd < 0 ? nullptr : ::fdopendir(listFd);
    if (!dir) {
      if (listFd >= 0) posix::Close(listFd);
      return;
    }
    std::vector<std::string> leftovers;
    while (dirent* entry = ::readdir(dir)) {
      std::string_view name = entry->d_name;
      if (isLeftover(folder, name, now))
        leftovers.emplace_back(name);
      else if (subfolders && !name.empty() && name.front() != '.' && entry->d_type != DT_REG)
        subfolders->emplace_back(name);
    }
    ::closedir(dir);
    for (const auto& name : leftovers) posix::UnlinkAt(folder, name.c_str());
  };
  if (UniqueFd clocks = openClocks(roots[Cloud].get(), false)) sweep(clocks.get(), nullptr);
  UniqueFd all = posix::OpenNoFollow(roots[Cloud].get(), kVersionsFolder, O_RDONLY | O_DIRECTORY);
  if (!all) return;
  std::vector<std::string> items;
  sweep(all.get(), &items);
  for (const auto& name : items)
    if (UniqueFd folder = posix::OpenNoFollow(all.get(), name.c_str(), O_RDONLY | O_DIRECTORY)) sweep(folder.get(), nullptr);
}

bool SameContent(int a, int b, std::int64_t size) {
  char x[64 * 1024], y[64 * 1024];
  for (std::int64_t offset = 0; offset < size;) {
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(sizeof x, size - offset));
    ssize_t n = ::pread(a, x, want, offset);
    ssize_t m = ::pread(b, y, want, offset);
    if (n <= 0 || n != m || std::memcmp(x, y, static_cast<std::size_t>(n)) != 0) return false;
    offset += n;
  }
  return true;
}

void Container::Engine::loadSynced() {
  if (!syncedRoot) return;
  int listFd = ::dup(syncedRoot.get());
  if (listFd < 0) return;
  DIR* dir = ::fdopendir(listFd);
  if (!dir) {
    posix::Close(listFd);
    return;
  }
  std::map<std::string, Synced> loaded;
  std::vector<std::string> leftovers;
  const auto now = std::time(nullptr);
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (name.front() == '.') {
      // A record's temporary file. The folder is this device's alone: in a process that is the
      // device's only one with the container open, every one is a leftover.
      struct stat st {};
      if (::fstatat(syncedRoot.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
          (removeOwnLeftovers || now - st.st_ctim.tv_sec > 3600))
        leftovers.push_back(name);
      continue;
    }
    auto item = UnescapeItemName(name);
    std::string text;
    if (!item || posix::ReadFile(syncedRoot.get(), name, name, &text, 4096)) continue;
    auto lines = ParseRecordLines(text);
    Synced record;
    record.change.device = deviceOf(lines);
    if (!RecordNumber(lines, "clock", &record.change.clock) || !RecordNumber(lines, "local-size", &record.states.local.size) ||
        !RecordNumber(lines, "local-modified", &record.states.local.modified) ||
        !RecordNumber(lines, "cloud-size", &record.states.cloud.size) ||
        !RecordNumber(lines, "cloud-modified", &record.states.cloud.modified))
      continue;  // torn or not ours: the item is treated as never synced here
    loaded.emplace(std::move(*item), std::move(record));
  }
  ::closedir(dir);
  for (const auto& name : leftovers) posix::UnlinkAt(syncedRoot.get(), name.c_str());
  const std::uint64_t wall = kvfile::HybridLogicalClock::wallReading();
  std::lock_guard lock(jobMutex);
  for (auto& [item, record] : loaded) {
    record.change.clock = kvmerge::Believed({std::nullopt, record.change.clock}, wall).clock;
    clock.observe(record.change.clock);
  }
  synced = std::move(loaded);
}

std::optional<Container::Engine::Record> Container::Engine::readRecord(const std::string& item) {
  UniqueFd folder = openClocks(roots[Cloud].get(), false);
  if (!folder) return std::nullopt;
  std::string text;
  if (posix::ReadFile(folder.get(), EscapeItemName(item), item, &text, 4096)) return std::nullopt;
  auto lines = ParseRecordLines(text);
  Record record;
  record.change.device = deviceOf(lines);
  if (!RecordNumber(lines, "clock", &record.change.clock) || !RecordNumber(lines, "size", &record.state.size) ||
      !RecordNumber(lines, "modified", &record.state.modified))
    return std::nullopt;
  // A reading more than a day ahead comes from a clock set wrong: it counts as the earliest and
  // does not move ours, as in the key-value store.
  const std::uint64_t wall = kvfile::HybridLogicalClock::wallReading();
  record.change.clock = kvmerge::Believed({std::nullopt, record.change.clock}, wall).clock;
  std::lock_guard lock(jobMutex);
  clock.observe(record.change.clock);
  return record;
}

Change Container::Engine::cloudChangeOf(const std::optional<Record>& record, const FileState& state) {
  if (record && record->state == state) return record->change;
  const auto milliseconds = state.modified > 0 ? static_cast<std::uint64_t>(state.modified / 1'000'000) : 0;
  return {kvmerge::HybridLogicalClock::readingAt(milliseconds), "unknown"};
}

std::uint64_t Container::Engine::localChangeClock(const std::string& item, const FileState& state) {
  std::lock_guard lock(jobMutex);
  auto it = localChanges.find(item);
  if (it != localChanges.end() && it->second.first == state) return it->second.second;
  const std::uint64_t reading = clock.tick();
  localChanges[item] = {state, reading};
  return reading;
}

void Container::Engine::fillVersions(const std::string& item, ItemState& state) {
  {
    std::lock_guard lock(jobMutex);
    if (auto it = synced.find(item); it != synced.end()) state.synced = it->second.states;
  }
  if (state.local && (!state.synced || *state.local != state.synced->local))
    state.localChange = {localChangeClock(item, *state.local), device};
  if (!state.synced || !state.cloud || *state.cloud == state.synced->cloud) return;
  auto record = readRecord(item);
  state.cloudVersioned = record && record->state == *state.cloud;
  state.cloudChange = cloudChangeOf(record, *state.cloud);
}

void Container::Engine::writeRecord(const std::string& item, const Record& record) {
  UniqueFd folder = openClocks(roots[Cloud].get(), true);
  const std::string text = "clock=" + std::to_string(record.change.clock) +
                           "\ndevice=" + kvfile::EscapePathComponent(record.change.device) +
                           "\nsize=" + std::to_string(record.state.size) +
                           "\nmodified=" + std::to_string(record.state.modified) + "\n";
  NSErrorPtr error = folder ? writeShared(folder.get(), posix::JoinPath(owner->cloudRoot_, kClockFolder),
                                          EscapeItemName(item), text)
                            : NSError::posix(errno, "Could not open the folder of version records");
  if (error && !recordFailureLogged) {
    recordFailureLogged = true;
    NSLog("document container %@: could not record the version of %@ (its copy counts as one without a record): %@",
          owner->identifier_, item, error);
  }
}

void Container::Engine::recordSynced(const std::string& item, const Synced& record) {
  {
    std::lock_guard lock(jobMutex);
    synced[item] = record;
    localChanges.erase(item);
  }
  // A side that changed while the transfer ran was decided on against the previous record (a
  // file put back in the very state that record holds looked unchanged): decided again now.
  if (auto components = SplitItemPath(item); components && !components->empty()) {
    Presence local, cloud;
    if (!Look(roots[Local].get(), *components, false, &local) && local.exists && !local.isFolder &&
        local.state != record.states.local)
      enqueue({Job::Upload, item, false, 0, 0});
    if (!Look(roots[Cloud].get(), *components, true, &cloud) && cloud.exists && !cloud.isFolder &&
        cloud.state != record.states.cloud)
      enqueue({Job::Download, item, true, 0, 0});
  }
  if (!syncedRoot) return;
  const std::string text = syncedText(record.states, record.change);
  // Kept in memory either way; a record that did not reach the disk makes the item one never
  // synced here at the next launch (decided by modification time, the overwritten copy kept).
  if (auto error = posix::WriteFileAtomically(syncedRoot.get(), "the sync records of " + owner->identifier_,
                                              EscapeItemName(item), text);
      error && !recordFailureLogged) {
    recordFailureLogged = true;
    NSLog("document container %@: could not record the sync of %@: %@", owner->identifier_, item, error);
  }
}

NSErrorPtr Container::Engine::keepVersion(const std::string& item, int source, const FileState& state,
                                          const Change& change, std::string* name) {
  UniqueFd folder = openVersions(roots[Cloud].get(), item, true);
  if (!folder) return NSError::posix(errno, "Could not make the folder of versions of " + item);
  const std::string base = versionName(change);
  NSErrorPtr error;
  for (int attempt = 1; attempt <= 9; ++attempt) {
    *name = attempt == 1 ? base : base + "~" + std::to_string(attempt);
    error = posix::CopyAtomically(source, state, 0600, folder.get(), *name, posix::Placement::NoReplace,
                                  "a version of " + item, {temporaryOwner});
    if (!error || error->code() != EEXIST) break;
    // The same name already holds this very content (two devices kept the same loser).
    UniqueFd there = posix::OpenNoFollow(folder.get(), name->c_str(), O_RDONLY | O_NONBLOCK);
    struct stat st {};
    if (there && ::fstat(there.get(), &st) == 0 && st.st_size == state.size && SameContent(source, there.get(), state.size))
      return nullptr;
  }
  if (error) return error;
  trimVersions(folder.get(), item, owner->identifier_);
  return nullptr;
}

void Container::Engine::takeConflictCopy(const std::string& path) {
  if (!cloudInPlace()) return;
  auto copy = ParseConflictCopy(path);
  auto components = SplitItemPath(path);
  if (!copy || !components || components->empty()) return;
  UniqueFd folder = posix::OpenFolderBelow(roots[Cloud].get(), *components, components->size() - 1, false);
  if (!folder) return;
  const std::string& file = components->back();
  UniqueFd source = posix::OpenNoFollow(folder.get(), file.c_str(), O_RDONLY | O_NONBLOCK);
  struct stat st {};
  if (!source || ::fstat(source.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  const Change change{kvmerge::HybridLogicalClock::readingAt(
                          copy->seconds > 0 ? static_cast<std::uint64_t>(copy->seconds) * 1000 : 0),
                      copy->device};
  std::string name;
  NSErrorPtr error = keepVersion(copy->item, source.get(), posix::StateOf(st), change, &name);
  // The copy goes only once its content is kept (and only the file that was copied).
  if (!error) {
    struct stat now {};
    if (::fstatat(folder.get(), file.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && posix::StateOf(now) == posix::StateOf(st) &&
        posix::UnlinkAt(folder.get(), file.c_str()) == 0)
      posix::Fsync(folder.get());
    NSLog("document container %@: the sync engine's conflict copy %@ (device %@) is kept as the version %@ of %@",
          owner->identifier_, path, copy->device, name, copy->item);
  } else {
    NSLog("document container %@: could not keep the sync engine's conflict copy %@ as a version of %@ (it stays): %@",
          owner->identifier_, path, copy->item, error);
  }
}

void Container::Engine::adopt(const std::string& item, const FileState& state) {
  {
    std::lock_guard lock(jobMutex);
    if (!synced.emplace(item, Synced{{state, state}, {}}).second) return;  // a transfer recorded it meanwhile
    localChanges.erase(item);
    adoptions.push_back(item);
  }
  enqueue({Job::Adopt, {}, false, 0, 0});
}

void Container::Engine::writeAdoptions() {
  std::vector<std::string> batch;
  bool more = false;
  {
    std::lock_guard lock(jobMutex);
    while (!adoptions.empty() && batch.size() < kAdoptionBatch) {
      batch.push_back(std::move(adoptions.front()));
      adoptions.pop_front();
    }
    more = !adoptions.empty();
  }
  bool written = false;
  for (const auto& item : batch) {
    Synced record;
    {
      std::lock_guard lock(jobMutex);
      auto it = synced.find(item);
      if (it == synced.end()) continue;
      record = it->second;
    }
    // The version adopted: the cloud copy's record when it describes the copy.
    record.change = cloudChangeOf(readRecord(item), record.states.cloud);
    {
      // Only the transfer thread replaces a record, so one still as adopted here stays so while
      // it is written; one a transfer replaced has its own record on disk already.
      std::lock_guard lock(jobMutex);
      auto it = synced.find(item);
      if (it == synced.end() || it->second.states != record.states) continue;
      it->second.change = record.change;
    }
    if (!syncedRoot) continue;
    if (auto error = writeHint(syncedRoot.get(), EscapeItemName(item), syncedText(record.states, record.change)); error && !recordFailureLogged) {
      recordFailureLogged = true;
      NSLog("document container %@: could not record the sync of %@: %@", owner->identifier_, item, error);
    }
    written = true;
  }
  if (written) posix::Fsync(syncedRoot.get());
  if (more) enqueue({Job::Adopt, {}, false, 0, 0});
}

}  // namespace platform::container
