#pragma once

#include <optional>
#include <string>

#include "platform/Export.h"

// Where the Linux platform keeps things, read from the environment on every call (tests set the
// variables at the start of a process). Any thread.
namespace platform::paths {

// $HOME, or the password database's home folder when HOME is unset or empty.
PLATFORM_EXPORT std::string HomeFolder();

// An XDG base folder: the variable's value when it is an absolute path (relative values are
// ignored, as the XDG rules say), otherwise the home folder followed by the default.
// *fromDefault tells which one it was.
PLATFORM_EXPORT std::string XdgFolder(const char* variable, const char* defaultBelowHome, bool* fromDefault = nullptr);

// $XDG_DATA_HOME, default ~/.local/share.
PLATFORM_EXPORT std::string DataHome();
// $XDG_STATE_HOME, default ~/.local/state.
PLATFORM_EXPORT std::string StateHome();

// The cloud account folder, what a file-sync engine replicates across the user's machines:
// $ICLOUD_ACCOUNT when set and not empty (made absolute against the current folder), otherwise
// <data home>/CloudAccount.
PLATFORM_EXPORT std::string AccountFolder();

// The local folder of the document container with that identifier:
// <data home>/CloudPlatform/Containers/<identifier>.
PLATFORM_EXPORT std::string LocalContainerFolder(const std::string& identifier);
// The cloud copies of that container: <account>/containers/<identifier>.
PLATFORM_EXPORT std::string CloudContainerFolder(const std::string& identifier);

}  // namespace platform::paths
