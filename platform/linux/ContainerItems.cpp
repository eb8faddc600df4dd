#include "ContainerItems.h"

#include <sys/stat.h>

#include <cerrno>

#include "platform/Value.h"

namespace platform::container {

std::optional<std::vector<std::string>> SplitItemPath(std::string_view relative) {
  if (!IsValidUTF8(relative)) return std::nullopt;
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= relative.size()) {
    std::size_t end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    std::string_view part = relative.substr(start, end - start);
    if (!part.empty() && part != ".") {
      if (part.front() == '.' || part.find('\0') != std::string_view::npos) return std::nullopt;
      out.emplace_back(part);
    }
    start = end + 1;
  }
  return out;
}

bool IsValidIdentifier(std::string_view identifier) {
  return !identifier.empty() && identifier.front() != '.' && identifier.find('/') == std::string_view::npos &&
         identifier.find('\0') == std::string_view::npos && IsValidUTF8(identifier);
}

std::string DescribeItem(const std::vector<std::string>& item) {
  std::string out;
  for (const auto& c : item) out = posix::JoinPath(out, c);
  return out;
}

NSErrorPtr Look(int root, const std::vector<std::string>& item, bool fileOnTheWayIsAbsence, Presence* out,
                posix::UniqueFd* folder) {
  *out = Presence{};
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

}  // namespace platform::container
