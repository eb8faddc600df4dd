#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/Export.h"
#include "platform/Value.h"

namespace platform {

// An application bundle: a folder <Name>.app with Contents/Info.plist, the executable in a folder
// directly inside Contents/, plug-ins in Contents/PlugIns and entitlements in
// Contents/Entitlements.plist. A process outside any bundle has an empty information dictionary.
class PLATFORM_EXPORT NSBundle {
 public:
  NSBundle(std::string bundlePath, Dictionary infoDictionary, Dictionary entitlements);
  virtual ~NSBundle();

  // The main bundle of the current platform.
  static NSBundle& mainBundle();

  // The bundle's folder ("" when the process runs outside any bundle).
  const std::string& bundlePath() const noexcept { return bundlePath_; }
  const Dictionary& infoDictionary() const noexcept { return info_; }
  const Dictionary& entitlements() const noexcept { return entitlements_; }
  const Value* objectForInfoDictionaryKey(std::string_view key) const noexcept { return info_.find(key); }
  // "CFBundleIdentifier" when it is a string.
  std::optional<std::string> bundleIdentifier() const;
  // <bundle>/Contents/PlugIns; no value outside a bundle.
  std::optional<std::string> builtInPlugInsPath() const;

 private:
  std::string bundlePath_;
  Dictionary info_;
  Dictionary entitlements_;
};

// Entitlement keys of the application.
inline constexpr const char* kKeyValueStoreEntitlement = "com.apple.developer.ubiquity-kvstore-identifier";
inline constexpr const char* kContainerEntitlement = "com.apple.developer.ubiquity-container-identifiers";

}  // namespace platform
