/*
 * Looks up one item below a container root, and takes apart the file names of conflict copies.
 * Look opens the item's parent folder first, then examines the last component relative to that
 * descriptor, which it can hand to the caller for further work in the same folder.
 * ParseConflictCopy works on the text alone and returns a value only if the path it rebuilds
 * passes SplitItemPath. Nothing is kept between calls.
 */
#include "ContainerItems.h"

#include <sys/stat.h>

#include <cerrno>
#include <ctime>

#include "platform/Value.h"

namespace platform::container {

std::string DescribeItem(const std::vector<std::string>& item) {
  std::string out;
  for (const auto& c : item) out = posix::JoinPath(out, c);
  return out;
}

NSErrorPtr Look(int root, const std::vector<std::string>& item, bool fileOnTheWayIsAbsence, Presence* out,
                posix::UniqueFd* folder) {
  *out = Presence{};
  // The item needs at least one component: size() - 1 would wrap on an empty one, and back() below
  // needs an element.
  posix::UniqueFd dir = posix::OpenFolderBelow(root, item, item.size() - 1, false);
  if (!dir) {
    if (errno == ENOENT || (errno == ENOTDIR && fileOnTheWayIsAbsence)) return nullptr;
    return NSError::posix(
        errno == ELOOP ? EPERM : errno,
        DescribeItem(item) + " is not an item of the document container (a link or a file on its path)");
  }
  struct stat st {};
  if (::fstatat(dir.get(), item.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) {
      // The folder is handed over here too, so a null result with exists false can come with an
      // open folder or without one.
      if (folder) *folder = std::move(dir);
      return nullptr;
    }
    return NSError::posix(errno, "Could not read " + DescribeItem(item));
  }
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
    return NSError::posix(EPERM,
                          DescribeItem(item) + " is not an item of the document container (a link or a special file)");
  out->exists = true;
  out->isFolder = S_ISDIR(st.st_mode);
  out->state = posix::StateOf(st);
  if (folder) *folder = std::move(dir);
  return nullptr;
}

namespace {

bool digits(std::string_view text) {
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// The text must have passed digits() first. The longest field read is the four-digit year, so the
// int cannot overflow.
int number(std::string_view text) {
  int n = 0;
  for (char c : text) n = n * 10 + (c - '0');
  return n;
}

}  // namespace

std::optional<ConflictCopy> ParseConflictCopy(std::string_view path) {
  constexpr std::string_view kMarker = ".sync-conflict-";
  const std::size_t slash = path.rfind('/');
  const std::string_view folder = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t marker = name.find(kMarker);
  if (marker == std::string_view::npos || marker == 0) return std::nullopt;
  std::string_view rest = name.substr(marker + kMarker.size());
  // YYYYMMDD-HHMMSS-<device>[<extension>]
  if (rest.size() < 17 || !digits(rest.substr(0, 8)) || rest[8] != '-' || !digits(rest.substr(9, 6)) || rest[15] != '-')
    return std::nullopt;
  std::tm when{};
  // tm counts years from 1900 and months from 0: 20240305 gives 124, 2 and 5.
  when.tm_year = number(rest.substr(0, 4)) - 1900;
  when.tm_mon = number(rest.substr(4, 2)) - 1;
  when.tm_mday = number(rest.substr(6, 2));
  when.tm_hour = number(rest.substr(9, 2));
  when.tm_min = number(rest.substr(11, 2));
  when.tm_sec = number(rest.substr(13, 2));
  if (when.tm_mon < 0 || when.tm_mon > 11 || when.tm_mday < 1 || when.tm_mday > 31 || when.tm_hour > 23 ||
      when.tm_min > 59 || when.tm_sec > 60)
    return std::nullopt;
  rest = rest.substr(16);
  const std::size_t dot = rest.find('.');
  const std::string_view device = rest.substr(0, dot);
  // The device ends at the first dot: "a/notes.sync-conflict-20240305-101500-ABC.tar.gz" gives
  // device "ABC", extension ".tar.gz" and item "a/notes.tar.gz".
  const std::string_view extension = dot == std::string_view::npos ? std::string_view() : rest.substr(dot);
  if (device.empty()) return std::nullopt;
  ConflictCopy out;
  out.item = std::string(folder) + std::string(name.substr(0, marker)) + std::string(extension);
  out.seconds = static_cast<std::int64_t>(::timegm(&when));
  out.device = std::string(device);
  if (!SplitItemPath(out.item)) return std::nullopt;
  return out;
}

}  // namespace platform::container
