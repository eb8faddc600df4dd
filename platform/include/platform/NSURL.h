#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/Export.h"
#include "platform/NSError.h"
#include "platform/Value.h"

namespace platform {

// Resource keys of getResourceValue. Both read as booleans.
// Whether the item belongs to a document container (a file there, or known only in the cloud).
inline constexpr const char* NSURLIsUbiquitousItemKey = "NSURLIsUbiquitousItemKey";
// Whether the content of a container item is present on this machine.
inline constexpr const char* NSURLUbiquitousItemIsDownloadedKey = "NSURLUbiquitousItemIsDownloadedKey";
// Whether the local content of a container item has reached the cloud copy.
inline constexpr const char* NSURLUbiquitousItemIsUploadedKey = "NSURLUbiquitousItemIsUploadedKey";

// A file URL: an absolute path, immutable, cheap to copy. Any thread.
class PLATFORM_EXPORT NSURL {
 public:
  // The URL of a path. A relative path is resolved against the process's current directory at
  // the time of the call; nothing else is resolved ("..", ".", links stay as written). An existing
  // directory gives a directory URL (its description ends with '/').
  static NSURL fileURLWithPath(std::string_view path);
  // As above, with the directory flag given instead of looked up on disk.
  static NSURL fileURLWithPath(std::string_view path, bool isDirectory);

  // This URL's path followed by the text as one path component, unchanged: separators inside the
  // text keep their meaning and nothing is normalised ("a/b", "../x" are appended as they stand).
  // A text ending in '/' gives a directory URL.
  NSURL URLByAppendingPathComponent(std::string_view pathComponent) const;

  // The absolute path, without a trailing '/' (except for "/" itself).
  const std::string& path() const noexcept { return path_; }
  // The text after the last '/' of path() ("" for "/").
  std::string lastPathComponent() const;
  bool hasDirectoryPath() const noexcept { return isDirectory_; }
  bool isFileURL() const noexcept { return true; }
  // "file://" followed by the percent-encoded path, with a trailing '/' for a directory URL.
  std::string absoluteString() const;
  // What "%@" prints: absoluteString().
  std::string description() const { return absoluteString(); }

  // Reads one resource value of the item through the current platform's file manager.
  // Returns true on success with *value set (an empty optional for a key that has no value for
  // this item, such as an unknown key); false on failure with *error set when error is not null
  // (a missing item, an unreadable one, a path outside every container for the cloud keys).
  // value may be null. Any thread.
  bool getResourceValue(std::optional<Value>* value, std::string_view key, NSErrorPtr* error) const;

  friend bool operator==(const NSURL& a, const NSURL& b) noexcept {
    return a.path_ == b.path_ && a.isDirectory_ == b.isDirectory_;
  }

 private:
  NSURL(std::string path, bool isDirectory) : path_(std::move(path)), isDirectory_(isDirectory) {}

  std::string path_;
  bool isDirectory_ = false;
};

}  // namespace platform
