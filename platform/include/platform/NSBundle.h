#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Export.h"
#include "platform/PlatformClass.h"
#include "platform/Value.h"

namespace platform {

// A bundle is one of two kinds.
// - An application bundle: a folder <Name>.app with Contents/Info.plist, the executable in a
//   folder directly inside Contents/, plug-ins in Contents/PlugIns and entitlements in
//   Contents/Entitlements.plist. A process outside any bundle has an empty information dictionary.
// - A code bundle (a plug-in such as the bridge): one shared-object file, opened with
//   bundleWithPath, whose code load() brings into the process and whose classes classNamed finds.
class PLATFORM_EXPORT NSBundle {
 public:
  NSBundle(std::string bundlePath, Dictionary infoDictionary, Dictionary entitlements);
  virtual ~NSBundle();

  // The main bundle of the current platform.
  static NSBundle& mainBundle();

  // The code bundle in the shared-object file at `path`, not loaded yet; null when nothing is at
  // the path (or the path is empty). A relative path is made absolute against the current
  // folder, so that loading never searches the library path. Any thread.
  static std::shared_ptr<NSBundle> bundleWithPath(const std::string& path);

  // Loads the bundle's code (dlopen, every symbol bound now, none added to the global scope).
  // True when the code is loaded, also when it already was; false when it cannot be loaded, with
  // one console line naming the reason. Once loaded, the code is never unloaded, so classes
  // handed out stay valid for the life of the process. Thread-safe.
  bool load();
  // Whether load() has succeeded. Thread-safe.
  bool isLoaded() const;
  // The class exported under `name` (the symbol PLATFORM_CLASS_SYMBOL_PREFIX + name); null when
  // the bundle is not loaded or exports no such class. The descriptor belongs to the bundle's
  // code and lives as long as the process. Thread-safe.
  const PlatformClass* classNamed(std::string_view name) const;

  // The bundle's folder ("" when the process runs outside any bundle).
  const std::string& bundlePath() const noexcept { return bundlePath_; }
  const Dictionary& infoDictionary() const noexcept { return info_; }
  const Dictionary& entitlements() const noexcept { return entitlements_; }
  const Value* objectForInfoDictionaryKey(std::string_view key) const noexcept { return info_.find(key); }
  // "CFBundleIdentifier" when it is a string.
  std::optional<std::string> bundleIdentifier() const;
  // <bundle>/Contents/PlugIns; no value outside a bundle.
  std::optional<std::string> builtInPlugInsPath() const;
  // The translation of the key in the table (the file Contents/Resources/<lang>.lproj/<table>.strings,
  // a plist dictionary of texts; table "Localizable" when empty) for the user's language
  // (LC_ALL, LC_MESSAGES, then LANG: "de_DE.UTF-8" tries de_DE, then de), falling back to "en".
  // Without a translation: `value` when it is not empty, otherwise the key. Any thread.
  std::string localizedStringForKey(std::string_view key, std::string_view value, std::string_view table) const;

 private:
  std::string bundlePath_;
  Dictionary info_;
  Dictionary entitlements_;
  void* handle_ = nullptr;  // the loaded code; guarded by a lock shared by all bundles
};

// Whether the class answers `selector` (its own method table answers); false for a null class.
PLATFORM_EXPORT bool RespondsToSelector(const PlatformClass* cls, std::string_view selector) noexcept;
// The function implementing `selector`, to be cast back to the selector's signature before it is
// called; null when the class does not answer it (or is null).
PLATFORM_EXPORT PlatformIMP MethodForSelector(const PlatformClass* cls, std::string_view selector) noexcept;

// Entitlement keys of the application.
inline constexpr const char* kKeyValueStoreEntitlement = "com.apple.developer.ubiquity-kvstore-identifier";
inline constexpr const char* kContainerEntitlement = "com.apple.developer.ubiquity-container-identifiers";

}  // namespace platform

// What the console's "%@" placeholder prints for a bundle's class: its name, or "(null)" for no
// class. It lives in the global namespace beside PlatformClass, so that NSLog finds it by
// argument-dependent lookup whichever header was included first.
inline std::string DescribeArgument(const PlatformClass* cls) {
  if (!cls) return "(null)";
  return cls->name ? std::string(cls->name) : "(null)";
}

namespace platform {
using ::DescribeArgument;
}  // namespace platform
