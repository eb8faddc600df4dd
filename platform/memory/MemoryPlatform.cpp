/*
 * Provides an in-memory platform whose classes, selectors, main bundle and cloud account can be
 * set up by the caller. The key-value store counts synchronize calls and posts external changes on
 * request. A simulated account writes to this platform's log and takes its bundle identifier when
 * it is made, so setMainBundle has to come before useSimulatedAccount for the two to agree.
 */
#include "platform/testing/MemoryPlatform.h"

#include <cstdio>
#include <cstdlib>

#include "platform/NSNotificationCenter.h"

namespace platform::testing {

bool MemoryKeyValueStore::synchronize() {
  synchronizeCount_.fetch_add(1);
  return synchronizeResult_.load();
}

// An argument without a value leaves its key out of the info, so observers can be shown an
// incomplete notification.
void MemoryKeyValueStore::postExternalChange(std::optional<std::int64_t> reason,
                                             std::optional<std::vector<std::string>> changedKeys) {
  Dictionary info;
  if (reason) info.set(NSUbiquitousKeyValueStoreChangeReasonKey, Value::integer(*reason));
  if (changedKeys) {
    Array keys;
    for (auto& k : *changedKeys) keys.push_back(Value::string(k));
    info.set(NSUbiquitousKeyValueStoreChangedKeysKey, Value::array(std::move(keys)));
  }
  NSNotificationCenter::defaultCenter().postNotificationName(NSUbiquitousKeyValueStoreDidChangeExternallyNotification,
                                                             static_cast<NSUbiquitousKeyValueStore*>(this),
                                                             std::move(info));
}

MemoryPlatform::MemoryPlatform() : bundle_(std::make_unique<NSBundle>("", Dictionary{}, Dictionary{})) {}
MemoryPlatform::~MemoryPlatform() = default;

bool MemoryPlatform::hasClass(std::string_view className) const {
  return Platform::hasClass(className) && removedClasses_.find(className) == removedClasses_.end();
}

// Goes through hasClass first, so removing a class takes its selectors with it.
bool MemoryPlatform::classRespondsToSelector(std::string_view className, std::string_view selector) const {
  if (!hasClass(className)) return false;
  for (const auto& [c, s] : removedSelectors_)
    if (c == className && s == selector) return false;
  return Platform::classRespondsToSelector(className, selector);
}

// Works once per platform; a second call aborts, so references to the first account stay valid.
SimulatedAccount& MemoryPlatform::useSimulatedAccount(std::vector<std::string> devices, std::size_t device) {
  if (account_) {
    std::fputs("MemoryPlatform::useSimulatedAccount: the platform has an account already\n", stderr);
    std::abort();
  }
  SimulatedAccount::Options options;
  options.log = &log_;
  options.bundleIdentifier = bundle_->bundleIdentifier().value_or("(null)");
  auto account = std::make_unique<SimulatedAccount>(std::move(devices), std::move(options));
  (void)account->device(device);
  accountDevice_ = device;
  account_ = std::move(account);
  return *account_;
}

void MemoryPlatform::setMainBundle(std::string path, Dictionary info, Dictionary entitlements) {
  bundle_ = std::make_unique<NSBundle>(std::move(path), std::move(info), std::move(entitlements));
}

// The reference is taken before ownership passes to InstallPlatform and is returned only if that
// succeeds; otherwise the process aborts.
MemoryPlatform& MemoryPlatform::install() {
  auto owned = std::make_unique<MemoryPlatform>();
  MemoryPlatform& ref = *owned;
  if (!InstallPlatform(std::move(owned))) {
    std::fputs("MemoryPlatform::install: a platform is already in use in this process\n", stderr);
    std::abort();
  }
  return ref;
}

}  // namespace platform::testing
