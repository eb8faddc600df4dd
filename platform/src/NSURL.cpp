/*
 * Represents a file URL as an absolute path plus a directory flag. The factories and
 * URLByAppendingPathComponent() strip trailing slashes, so the flag alone records them, and
 * absoluteString() adds one back while percent-encoding. Dot segments are kept as given.
 */
#include "platform/NSURL.h"

#include <filesystem>
#include <string>
#include <system_error>

#include "platform/NSFileManager.h"

namespace platform {

namespace {

std::string currentDirectory() {
  std::error_code ec;
  std::filesystem::path current = std::filesystem::current_path(ec);
  return ec ? std::string("/") : current.string();
}

// Drops trailing separators, keeping "/" itself.
std::string withoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string absolutePath(std::string_view path) {
  if (!path.empty() && path.front() == '/') return std::string(path);
  std::string base = currentDirectory();
  // An empty path means the current directory, or "/" if that cannot be read.
  if (path.empty()) return base;
  if (base.back() != '/') base += '/';
  return base + std::string(path);
}

}  // namespace

NSURL NSURL::fileURLWithPath(std::string_view path) {
  std::string absolute = absolutePath(path);
  std::error_code ec;
  // A trailing slash settles it without asking the disk; a path that is missing or cannot be
  // examined counts as no directory.
  bool isDirectory = (!path.empty() && path.back() == '/') || std::filesystem::is_directory(absolute, ec);
  return NSURL(withoutTrailingSlash(std::move(absolute)), isDirectory);
}

NSURL NSURL::fileURLWithPath(std::string_view path, bool isDirectory) {
  return NSURL(withoutTrailingSlash(absolutePath(path)), isDirectory);
}

NSURL NSURL::URLByAppendingPathComponent(std::string_view pathComponent) const {
  std::string joined = path_;
  if (joined.back() != '/') joined += '/';
  joined += pathComponent;
  bool isDirectory = !pathComponent.empty() && pathComponent.back() == '/';
  return NSURL(withoutTrailingSlash(std::move(joined)), isDirectory);
}

std::string NSURL::lastPathComponent() const {
  auto slash = path_.rfind('/');
  // For the root "/" this gives an empty string.
  return slash == std::string::npos ? path_ : path_.substr(slash + 1);
}

std::string NSURL::absoluteString() const {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out = "file://";
  out.reserve(out.size() + path_.size() + 1);
  for (unsigned char c : path_) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' || c == '-' ||
                c == '.' || c == '_' || c == '~' || c == '!' || c == '$' || c == '&' || c == '\'' || c == '(' ||
                c == ')' || c == '*' || c == '+' || c == ',' || c == ';' || c == '=' || c == ':' || c == '@';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      // Escaping works byte by byte: a space becomes %20 and the UTF-8 bytes C3 A9 become %C3%A9.
      // '?' and '#' are escaped too, as they would otherwise end the path.
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  // The root already ends in a slash and must not get a second one.
  if (isDirectory_ && out.back() != '/') out += '/';
  return out;
}

bool NSURL::getResourceValue(std::optional<Value>* value, std::string_view key, NSErrorPtr* error) const {
  return NSFileManager::defaultManager().getResourceValue(*this, value, key, error);
}

}  // namespace platform
