#include "platform/NSBundle.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

#include "PropertyLists.h"
#include "SharedObject.h"
#include "platform/NSLog.h"
#include "platform/Platform.h"

namespace platform {

namespace {

// Guards every bundle's handle_. Loading is rare and brief, so one lock for all bundles is enough,
// and it keeps NSBundle copyable.
std::mutex& loadMutex() {
  static std::mutex m;
  return m;
}

}  // namespace

NSBundle::NSBundle(std::string bundlePath, Dictionary infoDictionary, Dictionary entitlements)
    : bundlePath_(std::move(bundlePath)), info_(std::move(infoDictionary)), entitlements_(std::move(entitlements)) {}

NSBundle::~NSBundle() = default;

NSBundle& NSBundle::mainBundle() { return CurrentPlatform().mainBundle(); }

std::optional<std::string> NSBundle::bundleIdentifier() const {
  const Value* v = info_.find("CFBundleIdentifier");
  if (!v || !v->asString()) return std::nullopt;
  return std::string(*v->asString());
}

std::optional<std::string> NSBundle::builtInPlugInsPath() const {
  if (bundlePath_.empty()) return std::nullopt;
  return bundlePath_ + "/Contents/PlugIns";
}

std::shared_ptr<NSBundle> NSBundle::bundleWithPath(const std::string& path) {
  // A NUL inside the text would make the system open a shorter path than the one given.
  if (path.empty() || path.find('\0') != std::string::npos) return nullptr;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return nullptr;
  // dlopen searches the library path for a name without a slash; the bundle is the file at the
  // path the caller gave, so hand dlopen an absolute one.
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) return nullptr;
  return std::make_shared<NSBundle>(absolute.string(), Dictionary{}, Dictionary{});
}

bool NSBundle::load() {
  std::lock_guard lock(loadMutex());
  if (handle_) return true;
  // The handle is deliberately never closed: classes and functions handed out point into it.
  std::string reason;
  void* handle = os::OpenSharedObject(bundlePath_, &reason);
  if (!handle) {
    NSLog("Cannot load bundle %@: %@", bundlePath_, reason);
    return false;
  }
  handle_ = handle;
  return true;
}

bool NSBundle::isLoaded() const {
  std::lock_guard lock(loadMutex());
  return handle_ != nullptr;
}

const PlatformClass* NSBundle::classNamed(std::string_view name) const {
  void* handle;
  {
    std::lock_guard lock(loadMutex());
    handle = handle_;
  }
  if (!handle || name.empty() || name.find('\0') != std::string_view::npos) return nullptr;
  std::string symbol = PLATFORM_CLASS_SYMBOL_PREFIX;
  symbol.append(name);
  return static_cast<const PlatformClass*>(os::FindSymbol(handle, symbol));
}

PlatformIMP MethodForSelector(const PlatformClass* cls, std::string_view selector) noexcept {
  if (!cls || !cls->methods) return nullptr;
  for (unsigned i = 0; i < cls->count; ++i) {
    const PlatformMethod& m = cls->methods[i];
    if (m.selector && m.function && selector == m.selector) return m.function;
  }
  return nullptr;
}

bool RespondsToSelector(const PlatformClass* cls, std::string_view selector) noexcept {
  return MethodForSelector(cls, selector) != nullptr;
}

namespace {

// The languages to try for the user's setting ("de_DE.UTF-8@euro" → de_DE, de), then "en".
std::vector<std::string> preferredLanguages() {
  std::vector<std::string> out;
  const char* setting = nullptr;
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"})
    if (const char* v = std::getenv(variable); v && *v) {
      setting = v;
      break;
    }
  if (setting) {
    std::string language(setting);
    language = language.substr(0, language.find_first_of(".@"));
    if (!language.empty() && language != "C" && language != "POSIX" &&
        language.find('/') == std::string::npos && language.front() != '.') {
      out.push_back(language);
      if (auto underscore = language.find('_'); underscore != std::string::npos)
        out.push_back(language.substr(0, underscore));
    }
  }
  out.emplace_back("en");
  return out;
}

// The text for the key in one .strings file (a plist dictionary); no value when the file, the
// key or a text for it is missing.
std::optional<std::string> lookUp(const std::string& path, std::string_view key) {
  std::optional<Dictionary> table = ReadPropertyListFile(path);
  const Value* text = table ? table->find(key) : nullptr;
  if (!text || !text->asString()) return std::nullopt;
  return std::string(*text->asString());
}

}  // namespace

std::string NSBundle::localizedStringForKey(std::string_view key, std::string_view value, std::string_view table) const {
  std::string name = table.empty() ? std::string("Localizable") : std::string(table);
  if (!bundlePath_.empty() && name.find('/') == std::string::npos) {
    for (const auto& language : preferredLanguages()) {
      std::string path = bundlePath_ + "/Contents/Resources/" + language + ".lproj/" + name + ".strings";
      if (auto text = lookUp(path, key)) return *text;
    }
  }
  return std::string(value.empty() ? key : value);
}

}  // namespace platform
