#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/Export.h"
#include "platform/NSBundle.h"

namespace platform {

// The bundle folder an executable at this path belongs to: when the executable's folder sits
// directly inside a folder named Contents whose parent's name ends in ".app"
// (Game.app/Contents/MacOS/Game, Game.app/Contents/Linux/Game), that .app folder; "" otherwise.
PLATFORM_EXPORT std::string BundlePathForExecutable(std::string_view executablePath);

// The bundle at bundlePath, with Contents/Info.plist and Contents/Entitlements.plist read (XML or
// binary). A plist that is missing, unreadable or malformed gives an empty dictionary and one
// console line. An empty path gives the bundle of a process outside any bundle: path "" and
// empty dictionaries, with nothing read or logged.
PLATFORM_EXPORT std::unique_ptr<NSBundle> LoadBundle(const std::string& bundlePath);

// The process's main bundle: the folder the ICLOUD_APP_BUNDLE setting names (for hosts run by an
// interpreter, such as "mono Game.exe"), otherwise the bundle of the running executable.
PLATFORM_EXPORT std::unique_ptr<NSBundle> LoadMainBundle();

}  // namespace platform
