#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "ContainerEngine.h"
#include "ContainerItems.h"
#include "SyncPolicy.h"
#include "platform/NSLog.h"

// The transfer thread of a document container: one job at a time, each an atomic copy that keeps
// the source's modification time (posix::CopyAtomically).
namespace platform::container {

namespace {

using posix::CopyAtomically;
using posix::FileState;
using posix::Placement;
using posix::StateOf;
using posix::UniqueFd;

// The pause before a transfer whose file changed while it was copied is decided again.
constexpr std::chrono::milliseconds kChangedMeanwhilePause{100};

}  // namespace

void Container::Engine::enqueue(Job job) {
  std::lock_guard lock(jobMutex);
  if (!queued.insert(job).second) return;
  jobs.push_back(std::move(job));
  jobReady.notify_one();
}

bool Container::Engine::isOwnUpload(const std::string& item, const FileState& cloud) {
  std::lock_guard lock(jobMutex);
  auto it = ownUploads.find(item);
  return it != ownUploads.end() && it->second == cloud;
}

// What the policy says now, from the two sides as they are (the watcher decided on what it saw
// earlier).
SyncAction Container::Engine::decideNow(const std::string& item, const std::optional<FileState>& local,
                                         const std::optional<FileState>& cloud, bool downloadRequested,
                                         ItemState* out) {
  ItemState state;
  state.local = local;
  state.cloud = cloud;
  state.localChanged = state.cloudChanged = true;
  state.downloadRequested = downloadRequested;
  state.cloudIsOwnUpload = local && cloud && isOwnUpload(item, *cloud);
  state.deleted = readTombstone(item);
  fillVersions(item, state);
  if (Conflicted(state) || !state.synced) {
    // The cloud side's change, for a conflict and for naming the version it may leave.
    if (cloud && state.cloudChange.device.empty()) state.cloudChange = cloudChangeOf(readRecord(item), *cloud);
  }
  *out = state;
  return DecideSync(state);
}

namespace {

std::optional<FileState> stateAt(int folder, const std::string& name) {
  struct stat st {};
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  if (!S_ISREG(st.st_mode)) return FileState{-1, -1};  // not a file: never taken for one
  return StateOf(st);
}

}  // namespace

// Copies the local file up when the policy, asked again with both sides as they are now, still
// says so; first keeps the cloud copy as a version when it holds a change this device never had.
NSErrorPtr Container::Engine::upload(const std::string& item) {
  if (!cloudInPlace()) return nullptr;
  auto components = SplitItemPath(item);
  if (!components || components->empty()) return nullptr;
  const std::string& name = components->back();
  UniqueFd localFolder = posix::OpenFolderBelow(roots[Local].get(), *components, components->size() - 1, false);
  if (!localFolder) return nullptr;
  UniqueFd source = posix::OpenNoFollow(localFolder.get(), name.c_str(), O_RDONLY | O_NONBLOCK);
  if (!source) return nullptr;
  struct stat st {};
  if (::fstat(source.get(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  FileState state = StateOf(st);
  UniqueFd cloudFolder = posix::OpenFolderBelow(roots[Cloud].get(), *components, components->size() - 1, true);
  if (!cloudFolder) return NSError::posix(errno, "Could not make the cloud folder of " + item);
  const std::optional<FileState> cloud = stateAt(cloudFolder.get(), name);
  if (cloud && cloud->size < 0) return nullptr;  // a folder or special file in the cloud
  ItemState decided;
  const SyncAction action = decideNow(item, state, cloud, false, &decided);
  if (action != SyncAction::Upload && action != SyncAction::UploadKeepingCloud) return nullptr;
  // A version that a device deleted does not come back.
  if (decided.deleted && Covers(*decided.deleted, state)) return nullptr;
  std::string kept;
  if (action == SyncAction::UploadKeepingCloud && cloud) {
    UniqueFd loser = posix::OpenNoFollow(cloudFolder.get(), name.c_str(), O_RDONLY | O_NONBLOCK);
    struct stat lst {};
    if (!loser || ::fstat(loser.get(), &lst) != 0 || StateOf(lst) != *cloud) return nullptr;  // changed: decided again
    if (!(cloud->size == state.size && SameContent(loser.get(), source.get(), state.size))) {
      // Never overwritten before it is kept.
      if (auto error = keepVersion(item, loser.get(), *cloud, decided.cloudChange, &kept)) return error;
    }
  }
  const Change change{decided.localChange.clock ? decided.localChange.clock : localChangeClock(item, state), device};
  // The record goes first, so that a device that sees the new copy finds what describes it.
  writeRecord(item, {change, state});
  FileState placed;
  if (auto error = CopyAtomically(source.get(), state, st.st_mode, cloudFolder.get(), name, Placement::Replace, item,
                                  {temporaryOwner, &stopping, &cloud, &placed}))
    return error;  // EAGAIN (a side changed meanwhile) is decided again shortly, like a failure but quietly
  {
    std::lock_guard lock(jobMutex);
    ownUploads[item] = placed;
  }
  if (placed != state) writeRecord(item, {change, placed});  // a file system with coarser times
  recordSynced(item, {{state, placed}, change});
  if (!kept.empty())
    NSLog("document container %@: %@ changed on %@ and on %@ since they last synced; %@'s change is the document "
          "now, %@'s is kept as the version %@",
          owner->identifier_, item, device, decided.cloudChange.device, device, decided.cloudChange.device, kept);
  // A newer write after a delete: the item is back, its tombstone goes.
  forgetTombstone(item, state);
  return nullptr;
}

// Copies the cloud copy down (a cloud-only item, or over the local file) when the policy, asked
// again, still says so; first keeps the local file as a version when it holds a change of its own.
NSErrorPtr Container::Engine::download(const std::string& item, bool replace) {
  if (!cloudInPlace()) return nullptr;
  auto components = SplitItemPath(item);
  if (!components || components->empty()) return nullptr;
  const std::string& name = components->back();
  UniqueFd cloudFolder = posix::OpenFolderBelow(roots[Cloud].get(), *components, components->size() - 1, false);
  if (!cloudFolder) return nullptr;
  UniqueFd source = posix::OpenNoFollow(cloudFolder.get(), name.c_str(), O_RDONLY | O_NONBLOCK);
  if (!source) return nullptr;
  struct stat st {};
  if (::fstat(source.get(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  FileState state = StateOf(st);
  UniqueFd localFolder = posix::OpenFolderBelow(roots[Local].get(), *components, components->size() - 1, true);
  if (!localFolder) return NSError::posix(errno, "Could not make the local folder of " + item);
  const std::optional<FileState> local = stateAt(localFolder.get(), name);
  if (local && local->size < 0) return nullptr;
  ItemState decided;
  const SyncAction action = decideNow(item, local, state, !replace, &decided);
  const bool wanted = replace ? action == SyncAction::ReplaceLocal || action == SyncAction::ReplaceLocalKeepingLocal
                              : action == SyncAction::Download;
  if (!wanted) return nullptr;
  if (decided.deleted && Covers(*decided.deleted, state)) return nullptr;  // deleted meanwhile
  std::string kept;
  if (action == SyncAction::ReplaceLocalKeepingLocal && local) {
    UniqueFd loser = posix::OpenNoFollow(localFolder.get(), name.c_str(), O_RDONLY | O_NONBLOCK);
    struct stat lst {};
    if (!loser || ::fstat(loser.get(), &lst) != 0 || StateOf(lst) != *local) return nullptr;
    if (!(local->size == state.size && SameContent(loser.get(), source.get(), state.size))) {
      if (auto error = keepVersion(item, loser.get(), *local, decided.localChange, &kept)) return error;
    }
  }
  FileState placed;
  auto error = CopyAtomically(source.get(), state, st.st_mode, localFolder.get(), name,
                              replace ? Placement::Replace : Placement::NoReplace, item,
                              {temporaryOwner, &stopping, &local, &placed});
  if (error && error->code() != EEXIST) return error;  // EAGAIN: decided again shortly
  if (error) return nullptr;
  // The copy's own state: a write the game makes right after is a change of its own.
  recordSynced(item, {{placed, state}, cloudChangeOf(readRecord(item), state)});
  if (!kept.empty())
    NSLog("document container %@: %@ changed on %@ and on %@ since they last synced; %@'s change is the document "
          "now, %@'s is kept as the version %@",
          owner->identifier_, item, device, decided.cloudChange.device, decided.cloudChange.device, device, kept);
  return nullptr;
}

namespace {

// The pause before the next attempt of a transfer that failed `failures` times: half a second,
// doubling, at most a minute.
std::chrono::milliseconds retryPause(unsigned failures) {
  const unsigned doublings = std::min(failures - 1, 7u);
  return std::min(std::chrono::milliseconds(std::int64_t{500} << doublings), std::chrono::milliseconds(60000));
}

}  // namespace

void Container::Engine::retrySoon() {
  std::lock_guard lock(jobMutex);
  if (retries.empty()) return;
  const auto now = std::chrono::steady_clock::now();
  for (auto& [job, retry] : retries) retry.due = std::min(retry.due, now);
  jobReady.notify_one();
}

void Container::Engine::transfers() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(jobMutex);
      for (;;) {
        if (stopping.load()) return;
        // Nothing is copied before the first scan: it removes this device's leftovers, which
        // must not be a copy of this process, and reads the tombstones every decision needs.
        if (!firstScanDone) {
          jobReady.wait(lock);
          continue;
        }
        // Failed transfers whose pause is over join the queue.
        const auto now = std::chrono::steady_clock::now();
        auto next = std::chrono::steady_clock::time_point::max();
        for (auto& [failed, retry] : retries) {
          if (retry.due <= now) {
            if (queued.insert(failed).second) jobs.push_back(failed);
            retry.due = std::chrono::steady_clock::time_point::max();  // until it fails again
          } else {
            next = std::min(next, retry.due);
          }
        }
        if (!jobs.empty()) break;
        if (next == std::chrono::steady_clock::time_point::max())
          jobReady.wait(lock);
        else
          jobReady.wait_until(lock, next);
      }
      job = std::move(jobs.front());
      jobs.pop_front();
      queued.erase(job);
    }
    NSErrorPtr error;
    switch (job.kind) {
      case Job::Upload: error = upload(job.item); break;
      case Job::Download: error = download(job.item, job.replace); break;
      case Job::RecordDelete: recordDelete(job.item, job.version()); break;
      case Job::ApplyDelete: applyDelete(job.item, job.version()); break;
      case Job::MoveIn: error = moveInto(job.item); break;
      case Job::Adopt: writeAdoptions(); break;
      case Job::TakeConflictCopy: takeConflictCopy(job.item); break;
    }
    if (error && error->code() == ECANCELED) {
      // Abandoned at exit: back in the queue, so that the exit step counts it.
      std::lock_guard lock(jobMutex);
      if (queued.insert(job).second) jobs.push_front(std::move(job));
      return;
    }
    if (error && error->code() == EAGAIN) {
      // The file changed while it was copied (or a copy as new arrived). The change's own event
      // may have been handled while this job ran, finding it already queued, so nothing else
      // brings the item back: it is decided again after a short pause, which also keeps a file
      // that is rewritten all the time from being copied back to back. Not a failure: not
      // counted, not logged.
      std::lock_guard lock(jobMutex);
      auto it = retries.find(job);
      if (it == retries.end()) it = retries.emplace(job, Retry{}).first;
      it->second.due = std::chrono::steady_clock::now() + kChangedMeanwhilePause;
      jobReady.notify_one();
      continue;
    }
    if (!error && job.kind == Job::Upload) settlePending(job.item);
    const char* what = job.kind == Job::Upload ? "upload" : job.kind == Job::MoveIn ? "add" : "download";
    unsigned failures = 0;
    {
      std::lock_guard lock(jobMutex);
      auto it = retries.find(job);
      if (error) {
        if (it == retries.end()) it = retries.emplace(job, Retry{}).first;
        failures = ++it->second.failures;
        it->second.due = std::chrono::steady_clock::now() + retryPause(failures);
      } else if (it != retries.end()) {
        failures = it->second.failures;
        retries.erase(it);
      }
    }
    // The first failure is logged with its cause, and the success that ends a run of failures.
    if (error && failures == 1)
      NSLog("document container %@: could not %@ %@ (trying again, with growing pauses): %@", owner->identifier_,
            std::string(what), job.item, error);
    else if (!error && failures > 0)
      NSLog("document container %@: %@ of %@ done after %@ failed attempts", owner->identifier_, std::string(what),
            job.item, std::to_string(failures));
  }
}

}  // namespace platform::container
