#pragma once

#include <memory>

namespace platform {

class Platform;
class SystemLog;

// The operating system's own platform, which the portable core knows only through these two
// functions; the OS side defines them (linux/LinuxPlatform.cpp).

// A new default platform: what CurrentPlatform() makes when no platform was installed.
std::unique_ptr<Platform> CreateDefaultPlatform();

// The system log that the default platform's systemLog() returns. NSLog writes there while no
// platform is in use yet, so that the lines logged before the first platform is made (and while
// it is being made) land where the default platform's log is. Any thread.
SystemLog& DefaultSystemLog();

}  // namespace platform
