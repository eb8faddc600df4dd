#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/Export.h"

namespace platform {

class NSBundle;
class NSFileManager;
class NSUbiquitousKeyValueStore;
class SystemLog;

// The services of one process. There is one platform object per process: the Linux platform by
// default, created on first use; a test installs the in-memory one before its first call.
// The notification centre and the main queue are the process's own and shared by every platform.
class PLATFORM_EXPORT Platform {
 public:
  Platform() = default;
  Platform(const Platform&) = delete;
  Platform& operator=(const Platform&) = delete;
  virtual ~Platform();

  // Run-time lookup by name: whether the platform offers the class ("NSUbiquitousKeyValueStore",
  // "NSMetadataQuery", "NSJSONSerialization", …), and whether a class offers an operation given by
  // its selector text ("defaultStore", "dataWithJSONObject:options:error:", …). The defaults
  // answer for the classes every platform has; the in-memory platform can leave any out.
  virtual bool hasClass(std::string_view className) const;
  virtual bool classRespondsToSelector(std::string_view className, std::string_view selector) const;

  // The key-value store (never null when hasClass("NSUbiquitousKeyValueStore")).
  virtual NSUbiquitousKeyValueStore& keyValueStore() = 0;
  virtual NSBundle& mainBundle() = 0;
  // The system log that NSLog writes to and the asl_* functions search (on Linux the process's
  // file-backed log, ProcessSystemLog() in platform/FileSystemLog.h). Any thread.
  virtual SystemLog& systemLog() = 0;
  // The file manager: local files and the document containers (on Linux it reads the container
  // entitlement from this platform's main bundle).
  virtual NSFileManager& fileManager() = 0;
};

// The platform of this process; creates the default platform (the Linux one) when none was
// installed.
PLATFORM_EXPORT Platform& CurrentPlatform();
// Installs a platform for the rest of the process (tests do this before any other call).
// Returns false, and keeps the current one, when a platform is already in use.
PLATFORM_EXPORT bool InstallPlatform(std::unique_ptr<Platform> platform);

// NSClassFromString and respondsToSelector against the current platform.
PLATFORM_EXPORT bool NSClassFromString(std::string_view className);
PLATFORM_EXPORT bool RespondsToSelector(std::string_view className, std::string_view selector);

}  // namespace platform
