/*
 * Keeps the process's one Platform behind an atomic pointer and answers class and selector
 * questions through it. CurrentPlatform() and InstallPlatform() both fill the pointer under the
 * same mutex, and only while it is null, so whichever gets there first settles the platform for
 * good. NSClassFromString() and RespondsToSelector() go through CurrentPlatform(), so merely
 * asking creates the Linux platform when none is set.
 */
#include "platform/Platform.h"

#include <atomic>
#include <mutex>

#include "../linux/LinuxFileManager.h"
#include "../linux/LinuxPlatform.h"
#include "PlatformInUse.h"
#include "platform/FileSystemLog.h"

namespace platform {

Platform::~Platform() = default;

namespace {

// Selectors the manager asks about, per class. A platform that offers a class offers these.
bool knownSelector(std::string_view className, std::string_view selector) {
  if (className == "NSUbiquitousKeyValueStore") return selector == "defaultStore";
  if (className == "NSFileManager") return selector == "URLForUbiquityContainerIdentifier:" || selector == "defaultManager";
  if (className == "NSJSONSerialization")
    return selector == "dataWithJSONObject:options:error:" || selector == "JSONObjectWithData:options:error:" ||
           selector == "isValidJSONObject:";
  // NSMetadataQuery ends up here: hasClass() offers it, but no selector is listed for it.
  return false;
}

std::mutex installMutex;
std::atomic<Platform*> current{nullptr};

}  // namespace

bool Platform::hasClass(std::string_view className) const {
  return className == "NSUbiquitousKeyValueStore" || className == "NSJSONSerialization" ||
         className == "NSFileManager" || className == "NSMetadataQuery";
}

bool Platform::classRespondsToSelector(std::string_view className, std::string_view selector) const {
  return hasClass(className) && knownSelector(className, selector);
}

SystemLog& Platform::systemLog() { return ProcessSystemLog(); }

Platform* PlatformInUse() noexcept { return current.load(std::memory_order_acquire); }

NSFileManager& Platform::fileManager() {
  // One platform per process, so one file manager: made on first use, never destroyed (its
  // containers' threads run until the process ends).
  static LinuxFileManager* files = new LinuxFileManager(*this);
  return *files;
}

Platform& CurrentPlatform() {
  if (Platform* p = current.load(std::memory_order_acquire)) return *p;
  std::lock_guard lock(installMutex);
  // Checked again because another thread may have stored a platform before this one got the lock.
  // The release store pairs with the acquire loads, so a reader that sees the pointer sees the
  // finished object. Creation runs with the mutex held, so it must not call back into
  // CurrentPlatform().
  if (!current.load(std::memory_order_relaxed)) current.store(CreateLinuxPlatform().release(), std::memory_order_release);
  return *current.load(std::memory_order_relaxed);
}

bool InstallPlatform(std::unique_ptr<Platform> platform) {
  std::lock_guard lock(installMutex);
  if (current.load(std::memory_order_relaxed)) return false;
  current.store(platform.release(), std::memory_order_release);  // lives until the process ends
  return true;
}

bool NSClassFromString(std::string_view className) { return CurrentPlatform().hasClass(className); }

bool RespondsToSelector(std::string_view className, std::string_view selector) {
  return CurrentPlatform().classRespondsToSelector(className, selector);
}

}  // namespace platform
