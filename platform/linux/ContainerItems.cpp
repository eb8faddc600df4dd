#include "ContainerItems.h"

#include <sys/stat.h>

#include <cerrno>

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
