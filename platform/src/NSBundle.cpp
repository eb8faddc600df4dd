#include "platform/NSBundle.h"

#include "platform/Platform.h"

namespace platform {

NSBundle::NSBundle(std::string bundlePath, Dictionary infoDictionary, Dictionary entitlements)
    : bundlePath_(std::move(bundlePath)), info_(std::move(infoDictionary)), entitlements_(std::move(entitlements)) {}

NSBundle::~NSBundle() = default;

NSBundle& NSBundle::mainBundle() { return CurrentPlatform().mainBundle(); }

std::optional<std::string> NSBundle::bundleIdentifier() const {
  const Value* v = info_.find("CFBundleIdentifier");
  if (!v || !v->asString()) return std::nullopt;
  return *v->asString();
}

std::optional<std::string> NSBundle::builtInPlugInsPath() const {
  if (bundlePath_.empty()) return std::nullopt;
  return bundlePath_ + "/Contents/PlugIns";
}

}  // namespace platform
