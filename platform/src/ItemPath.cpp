/*
 * Checks item paths and container identifiers as text alone, without touching the file system.
 */
#include "ItemPath.h"

#include "platform/Value.h"

namespace platform::container {

std::optional<std::vector<std::string>> SplitItemPath(std::string_view relative) {
  if (!IsValidUTF8(relative)) return std::nullopt;
  std::vector<std::string> out;
  std::size_t start = 0;
  // At start == size one last empty part is read and dropped, as after "a/"; then start is size +
  // 1, ending the loop before substr could throw.
  while (start <= relative.size()) {
    std::size_t end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    std::string_view part = relative.substr(start, end - start);
    if (!part.empty() && part != ".") {
      // "." was dropped above, so this refuses ".." and hidden names, failing the whole path.
      if (part.front() == '.' || part.find('\0') != std::string_view::npos) return std::nullopt;
      out.emplace_back(part);
    }
    start = end + 1;
  }
  // Empty for "" or "/", which is not nullopt.
  return out;
}

bool IsValidIdentifier(std::string_view identifier) {
  return !identifier.empty() && identifier.front() != '.' && identifier.find('/') == std::string_view::npos &&
         identifier.find('\0') == std::string_view::npos && IsValidUTF8(identifier);
}

}  // namespace platform::container
