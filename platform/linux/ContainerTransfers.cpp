#include <fcntl.h>
#include <sys/stat.h>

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

// Copies the local file up, unless the cloud copy is in step with it or newer (checked again
// here: the watcher decided on what it saw earlier).
void Container::Engine::upload(const std::string& item) {
  if (!cloudInPlace()) return;
  auto components = SplitItemPath(item);
  if (!components || components->empty()) return;
  UniqueFd localFolder = posix::OpenFolderBelow(roots[Local].get(), *components, components->size() - 1, false);
  if (!localFolder) return;
  UniqueFd source = posix::OpenNoFollow(localFolder.get(), components->back().c_str(), O_RDONLY | O_NONBLOCK);
  if (!source) return;
  struct stat st {};
  if (::fstat(source.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  FileState state = StateOf(st);
  UniqueFd cloudFolder = posix::OpenFolderBelow(roots[Cloud].get(), *components, components->size() - 1, true);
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
  // A version that a device deleted does not come back.
  if (auto deleted = readTombstone(item); deleted && Covers(*deleted, state)) return;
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
  // A newer write after a delete: the item is back, its tombstone goes.
  forgetTombstone(item, state);
}

// Copies the cloud copy down: a cloud-only item, or (replace) over an older local file.
void Container::Engine::download(const std::string& item, bool replace) {
  if (!cloudInPlace()) return;
  auto components = SplitItemPath(item);
  if (!components || components->empty()) return;
  UniqueFd cloudFolder = posix::OpenFolderBelow(roots[Cloud].get(), *components, components->size() - 1, false);
  if (!cloudFolder) return;
  UniqueFd source = posix::OpenNoFollow(cloudFolder.get(), components->back().c_str(), O_RDONLY | O_NONBLOCK);
  if (!source) return;
  struct stat st {};
  if (::fstat(source.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  FileState state = StateOf(st);
  if (auto deleted = readTombstone(item); deleted && Covers(*deleted, state)) return;  // deleted meanwhile
  UniqueFd localFolder = posix::OpenFolderBelow(roots[Local].get(), *components, components->size() - 1, true);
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

void Container::Engine::transfers() {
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
    switch (job.kind) {
      case Job::Upload: upload(job.item); break;
      case Job::Download: download(job.item, job.replace); break;
      case Job::RecordDelete: recordDelete(job.item, job.version()); break;
      case Job::ApplyDelete: applyDelete(job.item, job.version()); break;
    }
  }
}

}  // namespace platform::container
