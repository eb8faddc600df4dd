#pragma once

#include <memory>

#include "platform/Platform.h"

namespace platform {

// The real platform on Linux: the application bundle found from the executable (or
// ICLOUD_APP_BUNDLE), and the key-value store persisted in the cloud account folder.
std::unique_ptr<Platform> CreateLinuxPlatform();

}  // namespace platform
