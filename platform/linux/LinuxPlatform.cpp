#include "LinuxPlatform.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "../src/DefaultPlatform.h"
#include "Posix.h"
#include "KeyValueFile.h"
#include "LinuxBundle.h"
#include "LinuxFileManager.h"
#include "LinuxKeyValueStore.h"
#include "Paths.h"
#include "platform/FileSystemLog.h"
#include "platform/NSBundle.h"
#include "platform/NSLog.h"
#include "platform/NSUbiquitousKeyValueStore.h"
#include "platform/SystemLog.h"

namespace platform {

namespace {

std::optional<std::string> setting(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

// An absolute form of a configured path, so that files stay where they were first put even if
// the process changes its working folder later.
std::string absolutePath(const std::string& path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  return ec ? path : absolute.lexically_normal().string();
}

std::string firstLine(const std::string& text) {
  std::size_t end = text.find_first_of("\r\n");
  std::string line = text.substr(0, end);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
  return line;
}

// This device's id: ICLOUD_DEVICE, or the id kept in the state folder, made on first use. When the
// id cannot be kept, this process uses a fresh one (its values still reach the account, as the
// file of a new device).
std::string deviceId(const std::string& stateFolder) {
  if (auto device = setting("ICLOUD_DEVICE")) return *device;
  std::string fresh = RandomHex(16);
  const std::string folder = posix::JoinPath(stateFolder, "CloudPlatform");
  const std::string path = posix::JoinPath(folder, "device-id");
  std::string text;
  NSErrorPtr error = posix::ReadFile(path, &text);
  const bool exists = !error;
  if (exists && !firstLine(text).empty()) return firstLine(text);
  if (error && error->code() != ENOENT) {
    NSLog("Could not read this device's id (%@); using %@ for this process", error->localizedDescription(), fresh);
    return fresh;
  }
  bool created = false;
  error = posix::MakeDirectories(folder, 0700);
  if (!error && exists) {
    // The file is there but holds no id: replace it.
    error = posix::WriteFileAtomically(folder, "device-id", fresh + "\n");
    created = !error;
  } else if (!error) {
    error = posix::CreateFileExclusively(folder, "device-id", fresh + "\n", &created);
  }
  if (error) {
    NSLog("Could not keep this device's id (%@); using %@ for this process", error->localizedDescription(), fresh);
    return fresh;
  }
  if (created) return fresh;
  // Another process made the id first: use that one.
  if (!posix::ReadFile(path, &text) && !firstLine(text).empty()) return firstLine(text);
  return fresh;
}

// A fresh id for this machine, kept in the state folder for later launches: what the store moves
// to when another machine writes this device's file (a copied disk image copies the id).
std::string replaceDeviceId(const std::string& stateFolder) {
  std::string fresh = RandomHex(16);
  const std::string folder = posix::JoinPath(stateFolder, "CloudPlatform");
  NSErrorPtr error = posix::MakeDirectories(folder, 0700);
  if (!error) error = posix::WriteFileAtomically(folder, "device-id", fresh + "\n");
  if (error)
    NSLog("Could not keep this device's new id (%@); using %@ for this process", error->localizedDescription(), fresh);
  return fresh;
}

std::string executableName() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string("process") : exe.filename().string();
}

LinuxKeyValueStore::Options storeOptions(const NSBundle& bundle) {
  LinuxKeyValueStore::Options options;
  const std::string state = absolutePath(paths::StateHome());
  const Value* entitlement = bundle.entitlements().find(kKeyValueStoreEntitlement);
  const std::optional<std::string_view> storeId = entitlement ? entitlement->asString() : std::nullopt;
  if (storeId && !storeId->empty()) {
    const std::string account = absolutePath(paths::AccountFolder());
    options.folder = posix::JoinPath(posix::JoinPath(account, "kvstore"), kvfile::EscapePathComponent(*storeId));
    options.account = account;
    options.cloud = true;
    // Per store and device: <store>@.json for this machine's device, <store>@<name>.json for one
    // named by ICLOUD_DEVICE.
    const std::string device = setting("ICLOUD_DEVICE").value_or("");
    options.accountRecord = posix::JoinPath(posix::JoinPath(posix::JoinPath(state, "CloudPlatform"), "kvstore-account"),
                                            kvfile::EscapePathComponent(*storeId) + "@" +
                                                kvfile::EscapePathComponent(device) + ".json");
  } else {
    options.unsyncedReason = MissingKeyValueEntitlementMessage(bundle);
    std::string name = bundle.bundleIdentifier().value_or("");
    if (name.empty()) name = executableName();
    options.folder = posix::JoinPath(posix::JoinPath(posix::JoinPath(state, "CloudPlatform"), "kvstore-local"),
                                     kvfile::EscapePathComponent(name));
    options.cloud = false;
  }
  options.deviceId = deviceId(state);
  // A device named by ICLOUD_DEVICE keeps its name: a move lasts for the process only (the
  // store's default, a random suffix).
  if (!setting("ICLOUD_DEVICE")) options.newDeviceId = [state] { return replaceDeviceId(state); };
  options.lockFolder = posix::JoinPath(posix::JoinPath(state, "CloudPlatform"), "locks");
  return options;
}

class LinuxPlatform final : public Platform {
 public:
  LinuxPlatform() : bundle_(LoadMainBundle()) {}

  NSUbiquitousKeyValueStore& keyValueStore() override {
    std::call_once(storeOnce_, [this] { store_ = std::make_unique<LinuxKeyValueStore>(storeOptions(*bundle_)); });
    return *store_;
  }
  NSBundle& mainBundle() override { return *bundle_; }
  SystemLog& systemLog() override { return DefaultSystemLog(); }
  NSFileManager& fileManager() override {
    // One platform per process, so one file manager: made on first use, never destroyed (its
    // containers' threads run until the process ends).
    static LinuxFileManager* files = new LinuxFileManager(*this);
    return *files;
  }

 private:
  std::unique_ptr<NSBundle> bundle_;
  std::once_flag storeOnce_;
  std::unique_ptr<LinuxKeyValueStore> store_;
};

}  // namespace

std::unique_ptr<Platform> CreateLinuxPlatform() { return std::make_unique<LinuxPlatform>(); }

std::unique_ptr<Platform> CreateDefaultPlatform() { return CreateLinuxPlatform(); }

SystemLog& DefaultSystemLog() { return ProcessSystemLog(); }

std::string MissingKeyValueEntitlementMessage(const NSBundle& bundle) {
  return bundle.bundleIdentifier().value_or("(null)") + " has no valid " + kKeyValueStoreEntitlement +
         " entitlement";
}

}  // namespace platform
