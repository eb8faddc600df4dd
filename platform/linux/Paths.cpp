/*
 * Works out folder paths from the environment, with the password database behind HOME. The results
 * are only strings: no folder is created or checked for here. DataHome feeds both the local
 * containers and the default account folder, so XDG_DATA_HOME moves both, while ICLOUD_ACCOUNT
 * moves just the account and its containers.
 */
#include "Paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

namespace platform::paths {

std::string HomeFolder() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no fixed limit; the buffer then gets 16384 bytes.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // A user without an entry gives 0 with found null. pw_dir points into buffer, so returning
  // copies it out first.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
    return found->pw_dir;
  return "/";
}

std::string XdgFolder(const char* variable, const char* defaultBelowHome, bool* fromDefault) {
  if (const char* value = std::getenv(variable); value && value[0] == '/') {
    if (fromDefault) *fromDefault = false;
    return value;
  }
  if (fromDefault) *fromDefault = true;
  std::string home = HomeFolder();
  // HOME=/ gives /.local/share, without a doubled slash.
  if (home.empty() || home.back() != '/') home += '/';
  return home + defaultBelowHome;
}

std::string DataHome() { return XdgFolder("XDG_DATA_HOME", ".local/share"); }
std::string StateHome() { return XdgFolder("XDG_STATE_HOME", ".local/state"); }

std::string AccountFolder() {
  if (const char* account = std::getenv("ICLOUD_ACCOUNT"); account && *account) {
    // Absolute, so that files stay where they were first put if the process changes folder.
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(account, ec);
    return ec ? std::string(account) : absolute.lexically_normal().string();
  }
  return DataHome() + "/CloudAccount";
}

std::string LocalContainerFolder(const std::string& identifier) {
  return DataHome() + "/CloudPlatform/Containers/" + identifier;
}

std::string CloudContainerFolder(const std::string& identifier) { return AccountFolder() + "/containers/" + identifier; }

}  // namespace platform::paths
