#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ContainerItems.h"  // the item-path rules, DescribeItem, Look
#include "platform/Export.h"
#include "platform/NSError.h"
#include "platform/NSMetadataQuery.h"
#include "platform/Value.h"

namespace platform::container {

// One document container on Linux: the local folder and the folder of its cloud copies in the
// account folder, kept in step by two threads of its own.
//
// - The watcher thread watches both folder trees with inotify, keeps the list of items, hands
//   every listener the complete list after each change, and decides what to transfer: a local
//   file changed since this device last synced it is uploaded; a cloud copy another device
//   changed replaces it; when both changed, the change with the later clock wins and the other is
//   kept as a version of the item (items never synced here: last writer wins, by modification
//   time). See SyncPolicy.h.
// - The transfer thread copies files, each atomically (temporary file, fsync, rename, fsync of
//   the folder), keeping the source's modification time, so a copy whose size and time match its
//   source is in step with it.
// Nothing below either root's base is reached through a symbolic link: every path is walked from
// a descriptor with O_NOFOLLOW. Once the cloud root's path no longer names the folder opened at
// start (the account folder was moved or replaced), nothing is transferred or evicted any more.
// Removing a local file (not evicting it) deletes the item everywhere, through a tombstone in the
// account folder that a newer write of the same name overrides; a rename is a delete and a new
// item.
//
// A file moved in from another file system is copied by the transfer thread; every add is
// recorded in the device's state folder before moveIn returns, so that the next launch finishes
// what an ended process left (see ContainerPending.cpp).
//
// Every method is thread-safe and returns without waiting for a transfer.
class PLATFORM_EXPORT Container {
 public:
  using Items = std::vector<NSMetadataItemPtr>;
  using Listener = std::function<void(std::shared_ptr<const Items>)>;

  // A root folder of the container: a base folder reached by its path (it may be a link the user
  // made) and the folders below it, each walked from the base's descriptor without following a
  // link.
  struct Root {
    std::string base;
    std::vector<std::string> below;
  };

  // Creates the folders (mode 0700) and starts the threads; null with *error on failure (a link
  // or a non-folder below a base is ELOOP or ENOTDIR, its path in the error's text).
  // `device` names this device in the tombstones and temporary files it writes. `state` is this
  // device's own folder for the container (the records of adds not uploaded yet, a lock); by
  // default <XDG state home>/CloudPlatform/Containers/<identifier>.
  static std::shared_ptr<Container> open(const std::string& identifier, const Root& local, const Root& cloud,
                                         NSErrorPtr* error, const std::string& device = {}, const Root& state = {});
  ~Container();
  Container(const Container&) = delete;
  Container& operator=(const Container&) = delete;

  const std::string& identifier() const noexcept { return identifier_; }
  // The local root as configured and as resolved by realpath (item paths may use either).
  const std::string& localRoot() const noexcept { return localRoot_; }
  const std::string& realLocalRoot() const noexcept { return realLocalRoot_; }
  const std::string& cloudRoot() const noexcept { return cloudRoot_; }

  // The relative part of a path below this container's local root ("" for the root itself), or
  // no value when the path is not below it.
  std::optional<std::string_view> relativePath(std::string_view path) const noexcept;

  // The operations on one item, by its components (see SplitItemPath); null on success, the error
  // otherwise. See NSFileManager.h.
  NSErrorPtr resourceValue(const std::vector<std::string>& item, std::string_view key, std::optional<Value>* value);
  NSErrorPtr startDownloading(const std::vector<std::string>& item);
  NSErrorPtr moveIn(const std::string& sourcePath, const std::vector<std::string>& item);
  NSErrorPtr moveOut(const std::vector<std::string>& item, const std::string& destinationPath);
  NSErrorPtr evict(const std::vector<std::string>& item);

  // Adds a listener; the watcher thread calls it with the complete list now (once the first scan
  // is done) and after every change. Returns its id.
  std::uint64_t addListener(Listener listener);
  // Removes it; once this returns, the listener is not running and is never called again.
  void removeListener(std::uint64_t id);

  // Stops the threads of every open container (at process exit). The containers still answer
  // calls afterwards, but nothing is watched or transferred any more.
  static void stopAll() noexcept;

 private:
  struct Engine;
  Container() = default;

  std::string identifier_;
  std::string localRoot_;
  std::string realLocalRoot_;
  std::string cloudRoot_;
  std::unique_ptr<Engine> engine_;
};

}  // namespace platform::container
