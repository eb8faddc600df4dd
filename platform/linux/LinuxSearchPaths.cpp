// The standard directories of NSFileManager.h on Linux: the XDG base folders and the usual
// folders of the home.

#include "platform/NSFileManager.h"

#include "Paths.h"

namespace platform {

namespace {

// The user-domain folder of a directory kind, and whether it came from a default below home.
std::optional<std::string> userFolder(NSSearchPathDirectory directory, bool* fromDefault) {
  *fromDefault = true;
  const char* belowHome = nullptr;
  switch (directory) {
    case NSApplicationSupportDirectory:
      return paths::XdgFolder("XDG_DATA_HOME", ".local/share", fromDefault);
    case NSCachesDirectory:
      return paths::XdgFolder("XDG_CACHE_HOME", ".cache", fromDefault);
    case NSDocumentDirectory: belowHome = "Documents"; break;
    case NSDesktopDirectory: belowHome = "Desktop"; break;
    case NSDownloadsDirectory: belowHome = "Downloads"; break;
    case NSMoviesDirectory: belowHome = "Videos"; break;
    case NSMusicDirectory: belowHome = "Music"; break;
    case NSPicturesDirectory: belowHome = "Pictures"; break;
    default: return std::nullopt;
  }
  std::string home = paths::HomeFolder();
  if (home.back() != '/') home += '/';
  return home + belowHome;
}

// "~" in place of the home folder at the start of the path.
std::string abbreviated(const std::string& path) {
  std::string home = paths::HomeFolder();
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  if (home == "/" || path.compare(0, home.size(), home) != 0) return path;
  if (path.size() == home.size()) return "~";
  if (path[home.size()] != '/') return path;
  return "~" + path.substr(home.size());
}

}  // namespace

std::vector<std::string> NSSearchPathForDirectoriesInDomains(NSSearchPathDirectory directory,
                                                            NSSearchPathDomainMask domainMask, bool expandTilde) {
  std::vector<std::string> out;
  if (domainMask & NSUserDomainMask) {
    bool fromDefault = true;
    if (auto folder = userFolder(directory, &fromDefault))
      out.push_back(expandTilde || !fromDefault ? *folder : abbreviated(*folder));
  }
  if (directory == NSApplicationSupportDirectory) {
    if (domainMask & NSLocalDomainMask) out.emplace_back("/usr/local/share");
    if (domainMask & NSSystemDomainMask) out.emplace_back("/usr/share");
  }
  return out;
}

}  // namespace platform
