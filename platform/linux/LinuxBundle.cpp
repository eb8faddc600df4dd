/*
 * Finds the app bundle the process belongs to and loads its two property lists. LoadMainBundle
 * takes the folder from the environment or derives it from the executable's path, then hands it to
 * LoadBundle; an empty path travels through as "no bundle".
 */
#include "LinuxBundle.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "Posix.h"
#include "PropertyList.h"

namespace platform {

namespace {

std::string executablePath() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : exe.string();
}

}  // namespace

std::string BundlePathForExecutable(std::string_view executablePath) {
  // Normalized as text, without touching the disk: a ".." left in would make the parent steps
  // below count wrong folders.
  std::filesystem::path exe = std::filesystem::path(executablePath).lexically_normal();
  std::filesystem::path contents = exe.parent_path().parent_path();
  if (contents.filename() != "Contents") return "";
  std::filesystem::path bundle = contents.parent_path();
  if (!bundle.filename().string().ends_with(".app")) return "";
  return bundle.string();
}

std::unique_ptr<NSBundle> LoadBundle(const std::string& bundlePath) {
  if (bundlePath.empty()) return std::make_unique<NSBundle>("", Dictionary{}, Dictionary{});
  std::string contents = posix::JoinPath(bundlePath, "Contents");
  Dictionary info = ReadPropertyListDictionary(posix::JoinPath(contents, "Info.plist"));
  Dictionary entitlements = ReadPropertyListDictionary(posix::JoinPath(contents, "Entitlements.plist"));
  return std::make_unique<NSBundle>(bundlePath, std::move(info), std::move(entitlements));
}

std::unique_ptr<NSBundle> LoadMainBundle() {
  // A variable set to "" counts as unset. A folder named here skips the ".app" and "Contents"
  // checks.
  if (const char* setting = std::getenv("ICLOUD_APP_BUNDLE"); setting && *setting) {
    // An absolute path without "." or ".." parts or a trailing slash, so that bundlePath and the
    // paths built from it stay the same whatever the working folder later becomes.
    std::error_code ec;
    std::filesystem::path path = std::filesystem::absolute(setting, ec);
    if (ec) path = setting;
    path = path.lexically_normal();
    // "/a/Game.app/" has an empty filename, so its parent is "/a/Game.app"; "/" stays "/".
    if (path.has_parent_path() && !path.has_filename()) path = path.parent_path();
    return LoadBundle(path.string());
  }
  return LoadBundle(BundlePathForExecutable(executablePath()));
}

}  // namespace platform
