#include "LinuxContainer.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "../src/AtExit.h"
#include "ContainerEngine.h"
#include "ContainerItems.h"
#include "KeyValueFile.h"
#include "Paths.h"
#include "Posix.h"
#include "SyncPolicy.h"
#include "platform/NSLog.h"
#include "platform/NSURL.h"

// The Container class: opening a container, the operations on its items, and starting and
// stopping its threads.
namespace platform::container {

namespace {

using posix::CopyAtomically;
using posix::OpenFolderBelow;
using posix::Placement;
using posix::StateOf;
using posix::UniqueFd;

std::string pathOf(const Container::Root& root) {
  std::string path = root.base;
  for (const auto& component : root.below) path = posix::JoinPath(path, component);
  return path;
}

// Makes a root folder of the container and its parents (mode 0700) and opens it.
NSErrorPtr openRoot(const Container::Root& root, UniqueFd* out) {
  if (root.base.empty() || root.base.front() != '/')
    return NSError::posix(EINVAL, "The container folder must be absolute: " + pathOf(root));
  if (auto error = posix::MakeDirectories(root.base, 0700)) return error;
  return posix::OpenFolderTree(root.base, root.below, true, 0700, out);
}

}  // namespace

// ---- The engine's lifecycle ----

void Container::Engine::stop() noexcept {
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
  // A copy in progress was abandoned (its temporary file removed); every add not uploaded yet is
  // recorded and resumed by the next launch, and the next launch's scan finds the other local
  // changes again (a local file newer than its cloud copy is uploaded then).
  if (ProcessIsExiting()) {
    const std::size_t uploads = waitingUploads();
    try {
      if (uploads)
        NSLog("document container %@: %@ uploads wait for the next launch", owner->identifier_,
              std::to_string(uploads));
    } catch (...) {
    }
  }
}

bool Container::Engine::cloudInPlace() {
  if (cloudMoved.load()) return false;
  UniqueFd now;
  NSErrorPtr error = posix::OpenFolderTree(cloudPath.base, cloudPath.below, false, 0, &now);
  struct stat st {};
  if (error && error->code() != ENOENT && error->code() != ENOTDIR && error->code() != ELOOP)
    return false;  // cannot tell now (no descriptors left, an I/O error): not this time
  if (!error && ::fstat(now.get(), &st) != 0) return false;
  if (!error && posix::IdentityOf(st) == cloudIdentity) return true;
  if (!cloudMoved.exchange(true)) {
    try {
      NSLog("document container %@: %@ is no longer the cloud folder opened at start (moved or replaced); "
            "nothing is uploaded, downloaded or evicted until the next launch",
            owner->identifier_, owner->cloudRoot_);
    } catch (...) {
    }
  }
  return false;
}

void Container::Engine::poke() {
  std::uint64_t one = 1;
  ssize_t ignored = ::write(wake.get(), &one, sizeof one);
  (void)ignored;
}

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

std::shared_ptr<Container> Container::open(const std::string& identifier, const Root& local, const Root& cloud,
                                           NSErrorPtr* error, const std::string& device, const Root& state) {
  auto fail = [error](NSErrorPtr e) -> std::shared_ptr<Container> {
    if (error) *error = std::move(e);
    return nullptr;
  };
  auto engine = std::make_unique<Engine>();
  if (auto e = openRoot(local, &engine->roots[Engine::Local])) return fail(std::move(e));
  if (auto e = openRoot(cloud, &engine->roots[Engine::Cloud])) return fail(std::move(e));
  struct stat cloudState {};
  if (::fstat(engine->roots[Engine::Cloud].get(), &cloudState) != 0)
    return fail(NSError::posix(errno, "Could not read the cloud folder " + pathOf(cloud)));
  engine->cloudPath = cloud;
  engine->cloudIdentity = posix::IdentityOf(cloudState);
  if (auto e = engine->openState(state.base.empty() ? Root{paths::StateHome(), {"CloudPlatform", "Containers", identifier}}
                                                    : state))
    return fail(std::move(e));

  std::shared_ptr<Container> container(new Container());
  container->identifier_ = identifier;
  container->localRoot_ = pathOf(local);
  while (container->localRoot_.size() > 1 && container->localRoot_.back() == '/') container->localRoot_.pop_back();
  // The local root as the descriptor holds it, for the URLs handed out (the base may be a link).
  char resolved[PATH_MAX];
  std::string self = "/proc/self/fd/" + std::to_string(engine->roots[Engine::Local].get());
  ssize_t n = ::readlink(self.c_str(), resolved, sizeof resolved - 1);
  if (n <= 0) return fail(NSError::posix(errno, "Could not resolve the container folder " + container->localRoot_));
  container->realLocalRoot_.assign(resolved, static_cast<std::size_t>(n));
  container->cloudRoot_ = pathOf(cloud);

  // This device's sync records sit beside the local folder, in <parent>/.synced/<identifier>
  // (never inside it, where the game looks). Without them the container still works, deciding
  // by modification time as for an item never synced.
  Root synced = local;
  if (synced.below.empty()) synced.below.push_back(".synced");
  else synced.below.insert(synced.below.end() - 1, ".synced");
  if (auto e = openRoot(synced, &engine->syncedRoot))
    NSLog("document container %@: no sync records (%@); a conflict is decided by modification time", identifier, e);

  engine->owner = container.get();
  engine->device = device.empty() ? std::string("unknown") : device;
  engine->temporaryOwner = kvfile::EscapePathComponent(engine->device);
  engine->inotify = UniqueFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  engine->wake = UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!engine->roots[0] || !engine->roots[1] || !engine->inotify || !engine->wake)
    return fail(NSError::posix(errno, "Could not open the document container " + identifier));
  Engine* e = engine.get();
  e->resumePending();
  e->watcher = std::thread([e] { e->watch(); });
  e->transfer = std::thread([e] { e->transfers(); });
  container->engine_ = std::move(engine);
  {
    std::lock_guard lock(registryMutex());
    if (registry().empty()) AtProcessExit(ExitStage::StopProducers, []() noexcept { stopAll(); });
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
  NSErrorPtr e = Look(engine_->roots[Engine::Local].get(), item, false, &local);
  if (!e) e = Look(engine_->roots[Engine::Cloud].get(), item, true, &cloud);
  // A file being moved in from another file system is an item, not here yet and not uploaded.
  const bool incoming = !e && !local.exists && engine_->isIncoming(DescribeItem(item));
  if (!e && !local.exists && !cloud.exists && !incoming) e = NSError::posix(ENOENT, "There is no item " + DescribeItem(item));
  if (e) return e;
  std::optional<Value> out;
  if (key == NSURLIsUbiquitousItemKey)
    out = Value::boolean(true);
  else if (key == NSURLUbiquitousItemIsDownloadedKey)
    out = Value::boolean(local.exists);
  else if (key == NSURLUbiquitousItemIsUploadedKey)
    out = Value::boolean(!incoming && (!local.exists || local.isFolder ||
                                       (cloud.exists && !cloud.isFolder && cloud.state == local.state)));
  if (value) *value = std::move(out);
  return nullptr;
}

NSErrorPtr Container::startDownloading(const std::vector<std::string>& item) {
  if (item.empty()) return nullptr;
  Presence local, cloud;
  NSErrorPtr e = Look(engine_->roots[Engine::Local].get(), item, false, &local);
  if (!e) e = Look(engine_->roots[Engine::Cloud].get(), item, true, &cloud);
  if (!e && local.exists) return nullptr;
  if (!e && !cloud.exists && engine_->isIncoming(DescribeItem(item))) return nullptr;  // on its way in
  if (!e && !cloud.exists) e = NSError::posix(ENOENT, "There is no item " + DescribeItem(item) + " to download");
  if (!e && cloud.isFolder) e = NSError::posix(EISDIR, DescribeItem(item) + " is a folder, not a document");
  if (e) return e;
  ItemState state;
  state.cloud = cloud.state;
  state.downloadRequested = true;
  if (DecideSync(state) == SyncAction::Download) engine_->enqueue({Engine::Job::Download, DescribeItem(item), false, 0, 0});
  return nullptr;
}

NSErrorPtr Container::moveIn(const std::string& sourcePath, const std::vector<std::string>& item) {
  if (item.empty()) return NSError::posix(EEXIST, "The container's own folder is not a destination");
  const std::string what = "Could not move " + sourcePath + " into the container";
  const auto slash = sourcePath.rfind('/');
  if (slash == std::string::npos || slash + 1 == sourcePath.size())
    return NSError::posix(EINVAL, what + ": not the path of a file");
  // The source by its folder and name, as they are now: the file copied later is this one.
  auto move = std::make_shared<Engine::PendingMove>();
  move->sourceName = sourcePath.substr(slash + 1);
  const std::string sourceFolder = slash == 0 ? "/" : sourcePath.substr(0, slash);
  move->sourceFolder = UniqueFd(posix::Open(sourceFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (move->sourceFolder)
    move->source = posix::OpenNoFollow(move->sourceFolder.get(), move->sourceName.c_str(), O_RDONLY | O_NONBLOCK);
  struct stat st {};
  if (!move->source || ::fstat(move->source.get(), &st) != 0) return NSError::posix(errno == ELOOP ? EINVAL : errno, what);
  if (!S_ISREG(st.st_mode)) return NSError::posix(EINVAL, what + ": not a regular file");
  const std::string described = DescribeItem(item);
  Presence local, cloud;
  NSErrorPtr e = Look(engine_->roots[Engine::Local].get(), item, false, &local);
  if (!e) e = Look(engine_->roots[Engine::Cloud].get(), item, true, &cloud);
  if (!e && (local.exists || cloud.exists || engine_->isIncoming(described)))
    e = NSError::posix(EEXIST, what + ": " + described + " exists");
  if (e) return e;
  UniqueFd folder = OpenFolderBelow(engine_->roots[Engine::Local].get(), item, item.size() - 1, true);
  if (!folder)
    return NSError::posix(errno == ELOOP ? EPERM : errno, "Could not make the folders of " + described);
  struct stat target {};
  if (::fstat(folder.get(), &target) != 0) return NSError::posix(errno, what);
  const std::string& name = item.back();
  Engine::Pending record{StateOf(st), nullptr};
  // The record first, durable before this returns: whatever ends the process from here on, the
  // next launch finds the add (and drops the record if the file never got there).
  if (st.st_dev == target.st_dev) {
    if (auto recordError = engine_->writePending(described, record)) return recordError;
    engine_->forgetTombstoneForAdd(described, record.state);
    {
      std::lock_guard lock(engine_->jobMutex);
      engine_->pending[described] = record;
    }
    if (posix::RenameNoReplace(move->sourceFolder.get(), move->sourceName.c_str(), folder.get(), name.c_str()) == 0) {
      posix::Fsync(folder.get());
      posix::Fsync(move->sourceFolder.get());
      engine_->enqueue({Engine::Job::Upload, described, false, 0, 0});
      return nullptr;
    }
    const int code = errno;
    if (code != EXDEV) {
      engine_->dropPending(described, nullptr);
      return NSError::posix(code, what);
    }
    // One file system seen through two mounts: copied, as from another file system.
  }
  // Another file system: the transfer thread copies the file in and then removes the source, so
  // the source must be removable now.
  if (::faccessat(AT_FDCWD, sourceFolder.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
    return NSError::posix(errno, what + ": its folder does not let it be removed");
  char resolved[PATH_MAX];
  const std::string self = "/proc/self/fd/" + std::to_string(move->sourceFolder.get());
  const ssize_t n = ::readlink(self.c_str(), resolved, sizeof resolved - 1);
  if (n <= 0) return NSError::posix(errno, what);
  std::string folderPath(resolved, static_cast<std::size_t>(n));
  move->sourcePath = posix::JoinPath(folderPath, move->sourceName);
  record.move = std::move(move);
  if (auto recordError = engine_->writePending(described, record)) {
    std::lock_guard lock(engine_->jobMutex);
    engine_->pending.erase(described);
    return recordError;
  }
  {
    std::lock_guard lock(engine_->jobMutex);
    engine_->pending[described] = std::move(record);
  }
  engine_->enqueue({Engine::Job::MoveIn, described, false, 0, 0});
  return nullptr;
}

NSErrorPtr Container::moveOut(const std::vector<std::string>& item, const std::string& destinationPath) {
  Presence local, cloud;
  UniqueFd localFolder;
  NSErrorPtr e;
  if (item.empty()) e = NSError::posix(EINVAL, "The container's own folder cannot be moved out");
  if (!e) e = Look(engine_->roots[Engine::Local].get(), item, false, &local, &localFolder);
  if (!e) e = Look(engine_->roots[Engine::Cloud].get(), item, true, &cloud);
  if (!e && (!local.exists || local.isFolder))
    e = NSError::posix(local.exists ? EISDIR : ENOENT, DescribeItem(item) + " is not a downloaded document");
  if (e) return e;
  const std::string& name = item.back();
  if (posix::RenameNoReplace(localFolder.get(), name.c_str(), AT_FDCWD, destinationPath.c_str()) != 0) {
    if (errno != EXDEV) return NSError::posix(errno, "Could not move " + DescribeItem(item) + " to " + destinationPath);
    auto slash = destinationPath.rfind('/');
    std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : destinationPath.substr(0, slash);
    UniqueFd target(posix::Open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    UniqueFd source = posix::OpenNoFollow(localFolder.get(), name.c_str(), O_RDONLY | O_NONBLOCK);
    struct stat opened {};
    if (!target || !source || ::fstat(source.get(), &opened) != 0)
      return NSError::posix(errno, "Could not move " + DescribeItem(item) + " to " + destinationPath);
    if (auto copyError = CopyAtomically(source.get(), StateOf(opened), opened.st_mode, target.get(),
                                        destinationPath.substr(slash + 1), Placement::NoReplace, destinationPath))
      return copyError;
    posix::UnlinkAt(localFolder.get(), name.c_str());
  }
  if (localFolder) posix::Fsync(localFolder.get());
  // Moving a document out of the cloud deletes it there, on every device: the tombstone of the
  // version moved out is written, then the cloud copy it covers removed, as for a local file
  // removed, but before this returns, so that the delete is in the account folder whatever ends
  // the process next (and before the copy goes: a device seeing the copy gone without a
  // tombstone would upload its own again). A newer cloud copy, an edit made elsewhere, is not
  // covered and stays, as a cloud-only item.
  engine_->recordDelete(DescribeItem(item), local.state);
  return nullptr;
}

NSErrorPtr Container::evict(const std::vector<std::string>& item) {
  Presence local, cloud;
  UniqueFd localFolder;
  NSErrorPtr e;
  if (item.empty()) e = NSError::posix(EISDIR, "The container's own folder cannot be evicted");
  if (!e) e = Look(engine_->roots[Engine::Local].get(), item, false, &local, &localFolder);
  if (!e) e = Look(engine_->roots[Engine::Cloud].get(), item, true, &cloud);
  if (!e && !local.exists && engine_->isIncoming(DescribeItem(item)))
    e = NSError::posix(EBUSY, DescribeItem(item) + " is being added and has not been uploaded yet");
  if (!e && !local.exists && !cloud.exists) e = NSError::posix(ENOENT, "There is no item " + DescribeItem(item));
  if (!e && local.isFolder) e = NSError::posix(EISDIR, DescribeItem(item) + " is a folder, not a document");
  if (!e && local.exists && !(cloud.exists && !cloud.isFolder && cloud.state == local.state))
    e = NSError::posix(EBUSY, DescribeItem(item) + " has not been uploaded yet; removing it would lose it");
  // A cloud copy in a folder moved away from the account's path is not a copy in the account.
  if (!e && local.exists && !engine_->cloudInPlace())
    e = NSError::posix(EBUSY, DescribeItem(item) + " has no cloud copy at the account's path; removing it would lose it");
  if (e) return e;
  if (!local.exists) return nullptr;
  // Eviction is not a delete: the item stays in the cloud and on the other devices.
  engine_->expectRemoval(DescribeItem(item), true);
  if (posix::UnlinkAt(localFolder.get(), item.back().c_str()) != 0 && errno != ENOENT) {
    int code = errno;
    engine_->expectRemoval(DescribeItem(item), false);
    return NSError::posix(code, "Could not remove the local copy of " + DescribeItem(item));
  }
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
