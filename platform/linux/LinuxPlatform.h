#pragma once

#include <memory>
#include <string>

#include "platform/Export.h"
#include "platform/Platform.h"

namespace platform {

class NSBundle;

// The real platform on Linux: the application bundle found from the executable (or
// ICLOUD_APP_BUNDLE), and the key-value store persisted in the cloud account folder. The
// environment is read when the platform is created; the store is opened on first use.
//
// Settings, read from the environment:
//   ICLOUD_APP_BUNDLE  the application bundle folder, for hosts run by an interpreter
//   ICLOUD_ACCOUNT     the cloud account folder (default $XDG_DATA_HOME/CloudAccount, with
//                      XDG_DATA_HOME defaulting to ~/.local/share)
//   ICLOUD_DEVICE      this device's id (default: a random id made once and kept in
//                      $XDG_STATE_HOME/CloudPlatform/device-id, XDG_STATE_HOME defaulting to
//                      ~/.local/state)
//
// Files: a cloud store lives in <account>/kvstore/<store identifier>/, a local store (no
// key-value entitlement) in <state>/CloudPlatform/kvstore-local/<bundle identifier>/, each as
// one <device id>.json per device, with identifiers escaped as file names
// (kvfile::EscapePathComponent).
PLATFORM_EXPORT std::unique_ptr<Platform> CreateLinuxPlatform();

// The line the system log records at each synchronize of a store without the key-value
// entitlement: "<bundle identifier> has no valid com.apple.developer.ubiquity-kvstore-identifier
// entitlement".
PLATFORM_EXPORT std::string MissingKeyValueEntitlementMessage(const NSBundle& bundle);

}  // namespace platform
