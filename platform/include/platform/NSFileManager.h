#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Export.h"
#include "platform/NSError.h"
#include "platform/NSURL.h"
#include "platform/Value.h"

namespace platform {

class MetadataQuerySource;

// The file manager of the current platform: the local file system, and the application's
// document containers (folders whose files the platform keeps in the cloud account).
//
// Every method may be called on any thread and never waits for a transfer: downloads and uploads
// run on the platform's own threads. Operations that can fail return false (or no value) and,
// when `error` is not null, set *error; on success *error is left untouched.
//
// Container items. An item URL names an item of a container when its path is the container's
// root followed by a relative path whose components are neither "..", nor start with '.'
// (names starting with '.' are the file system's and the sync engine's housekeeping, never
// items), and whose folders inside the container are real folders, not symbolic links. Any other
// URL is not a cloud item: the container operations refuse it with an error and touch nothing.
class PLATFORM_EXPORT NSFileManager {
 public:
  NSFileManager() = default;
  NSFileManager(const NSFileManager&) = delete;
  NSFileManager& operator=(const NSFileManager&) = delete;
  virtual ~NSFileManager();

  // The current platform's file manager.
  static NSFileManager& defaultManager();

  // The local folder of the application's container with that identifier; with no identifier,
  // of the first container listed in the main bundle's entitlement
  // "com.apple.developer.ubiquity-container-identifiers" (an array of identifiers). No value
  // without the entitlement, for an identifier that is not listed, or when the folder cannot be
  // made. The result is a directory URL. May take a moment the first time (it creates the
  // folders and starts watching them); call it off the main thread, as the manager's probe does.
  virtual std::optional<NSURL> URLForUbiquityContainerIdentifier(const std::optional<std::string>& identifier) = 0;

  // Whether anything exists at the path (links are followed, as for stat). For a path inside a
  // container: whether its content is on this machine.
  virtual bool fileExistsAtPath(std::string_view path) = 0;

  // Creates the folder; with intermediate directories, every missing parent too. An existing
  // folder is success (with intermediate directories; without, it is an EEXIST error). Errors are
  // NSPOSIXErrorDomain with the errno value as code.
  virtual bool createDirectoryAtPath(std::string_view path, bool withIntermediateDirectories, NSErrorPtr* error) = 0;

  // What NSURL::getResourceValue reads; see there. Keys: NSURLIsUbiquitousItemKey,
  // NSURLUbiquitousItemIsDownloadedKey, NSURLUbiquitousItemIsUploadedKey.
  virtual bool getResourceValue(const NSURL& url, std::optional<Value>* value, std::string_view key,
                                NSErrorPtr* error) = 0;

  // Starts fetching the content of a container item known only in the cloud; returns at once.
  // An item already downloaded is success with nothing to do. Fails for a URL that is not an item
  // of a container, or an item that exists neither here nor in the cloud.
  virtual bool startDownloadingUbiquitousItemAtURL(const NSURL& url, NSErrorPtr* error) = 0;

  // flag true: moves the local regular file at itemURL to destinationURL, an item URL of a
  // container, creating missing folders below the container's root; the file is no longer at
  // its old path afterwards and is uploaded in the background. Fails, moving nothing, when the
  // source is missing or not a regular file, the destination is not a container item, or an item
  // already exists there.
  // flag false: moves a downloaded container item at itemURL out to the local destinationURL
  // (which must not exist) and removes its cloud copy.
  virtual bool setUbiquitous(bool flag, const NSURL& itemURL, const NSURL& destinationURL, NSErrorPtr* error) = 0;

  // Removes the local copy of a container item whose content has been uploaded; the cloud copy
  // stays and the item stays listed, not downloaded. Refuses (with an error) an item whose local
  // content has not reached the cloud yet, since that would lose it. An item known only in the
  // cloud is success. error may be null.
  virtual bool evictUbiquitousItemAtURL(const NSURL& url, NSErrorPtr* error) = 0;

  // The item source behind a new NSMetadataQuery (see NSMetadataQuery.h). Not for the manager.
  virtual std::unique_ptr<MetadataQuerySource> newMetadataQuerySource() = 0;
};

// Standard directory kinds and domains (unsigned integers, as the manager passes them on).
using NSSearchPathDirectory = std::uint64_t;
using NSSearchPathDomainMask = std::uint64_t;

inline constexpr NSSearchPathDirectory NSDocumentDirectory = 9;
inline constexpr NSSearchPathDirectory NSDesktopDirectory = 12;
inline constexpr NSSearchPathDirectory NSCachesDirectory = 13;
inline constexpr NSSearchPathDirectory NSApplicationSupportDirectory = 14;
inline constexpr NSSearchPathDirectory NSDownloadsDirectory = 15;
inline constexpr NSSearchPathDirectory NSMoviesDirectory = 17;
inline constexpr NSSearchPathDirectory NSMusicDirectory = 18;
inline constexpr NSSearchPathDirectory NSPicturesDirectory = 19;

inline constexpr NSSearchPathDomainMask NSUserDomainMask = 1;
inline constexpr NSSearchPathDomainMask NSLocalDomainMask = 2;
inline constexpr NSSearchPathDomainMask NSNetworkDomainMask = 4;
inline constexpr NSSearchPathDomainMask NSSystemDomainMask = 8;
inline constexpr NSSearchPathDomainMask NSAllDomainsMask = 0x0ffff;

// The paths of a standard directory kind in the domains of the mask, user domain first, then
// local, then system (the network domain has none). User domain: application support is
// $XDG_DATA_HOME (default ~/.local/share), caches $XDG_CACHE_HOME (default ~/.cache), and
// documents, desktop, downloads, movies, music, pictures are ~/Documents, ~/Desktop,
// ~/Downloads, ~/Videos, ~/Music, ~/Pictures. Local domain: application support
// /usr/local/share; system domain: application support /usr/share. Other kinds give an empty
// list. Without expandTilde, a path under the home folder that comes from a default starts with
// "~". Reads the environment only; creates nothing. Any thread.
PLATFORM_EXPORT std::vector<std::string> NSSearchPathForDirectoriesInDomains(NSSearchPathDirectory directory,
                                                                            NSSearchPathDomainMask domainMask,
                                                                            bool expandTilde);

}  // namespace platform
