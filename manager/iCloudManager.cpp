#include "manager/iCloudManager.h"

#include <mutex>

#include "platform/MainQueue.h"
#include "platform/NSJSONSerialization.h"
#include "platform/NSLog.h"
#include "platform/Platform.h"

using platform::NSLog;
using platform::Value;

namespace {

constexpr const char* kStoreClass = "NSUbiquitousKeyValueStore";
constexpr const char* kJsonClass = "NSJSONSerialization";

// The shared instance. Written only under the mutex, so that hosts calling from several threads
// cannot construct two; read without a lock once set.
std::atomic<iCloudManager*> sharedInstance{nullptr};
std::mutex sharedInstanceMutex;

// The class's own identity as a notification observer.
const int kClassObserver = 0;

// Runs the class's load when the plug-in's code is loaded into the process.
__attribute__((constructor)) void loadManagerClass() { iCloudManager::load(); }

}  // namespace

// ---- Lifecycle ----

void iCloudManager::load() {
  platform::NSNotificationCenter::defaultCenter().addObserver(
      &kClassObserver, [](const platform::NSNotification&) { applicationDidFinishLaunching(); },
      platform::NSApplicationDidFinishLaunchingNotification, nullptr);
}

void iCloudManager::applicationDidFinishLaunching() {
  platform::NSNotificationCenter::defaultCenter().removeObserver(&kClassObserver);
  (void)sharedManager();
}

iCloudManager* iCloudManager::sharedManager() {
  if (iCloudManager* m = sharedInstance.load(std::memory_order_acquire)) return m;
  std::lock_guard lock(sharedInstanceMutex);
  if (!sharedInstance.load(std::memory_order_relaxed)) {
    // A failed construction leaves the pointer null, so the next call tries again.
    sharedInstance.store(init().release(), std::memory_order_release);
  }
  return sharedInstance.load(std::memory_order_relaxed);
}

bool iCloudManager::isiCloudAvailable() { return platform::NSClassFromString(kStoreClass); }

std::unique_ptr<iCloudManager> iCloudManager::init() {
  if (!isiCloudAvailable()) return nullptr;
  std::unique_ptr<iCloudManager> self(new iCloudManager());
  if (!platform::RespondsToSelector(kStoreClass, "defaultStore")) return nullptr;
  self->setStore(&platform::NSUbiquitousKeyValueStore::defaultStore());

  iCloudManager* raw = self.get();
  platform::NSNotificationCenter::defaultCenter().addObserver(
      raw, [raw](const platform::NSNotification& n) { raw->keyValueStoreDidChange(n); },
      "NSUbiquitousKeyValueStoreDidChangeExternallyNotification", raw->store());

  (void)raw->store()->synchronize();
  return self;
}

iCloudManager::~iCloudManager() { platform::NSNotificationCenter::defaultCenter().removeObserver(this); }

std::string iCloudManager::description() const { return "<iCloudManager>"; }

// ---- Key-value operations ----

bool iCloudManager::synchronize() {
  bool ok = store_->synchronize();
  if (!ok) checkLogForMissingEntitlements();
  return ok;
}

bool iCloudManager::hasKey(std::string_view key) {
  // The snapshot is shared, not copied, so this is a hash lookup whatever the store's size.
  Value snapshot = store_->dictionaryRepresentation();
  const platform::Dictionary* d = snapshot.asDictionary();
  return d && d->contains(key);
}

std::vector<std::string> iCloudManager::allKeys() {
  Value snapshot = store_->dictionaryRepresentation();
  std::vector<std::string> keys;
  if (const platform::Dictionary* d = snapshot.asDictionary()) {
    keys.reserve(d->size());
    for (const auto& entry : *d) keys.push_back(entry.first);
  }
  return keys;
}

void iCloudManager::removeAll() {
  for (const std::string& key : allKeys()) store_->removeObjectForKey(key);
  (void)store_->synchronize();
}

void iCloudManager::removeObjectForKey(std::string_view key) { store_->removeObjectForKey(key); }
std::optional<std::string> iCloudManager::stringForKey(std::string_view key) { return store_->stringForKey(key); }
void iCloudManager::setString(std::string value, std::string key) { store_->setString(std::move(value), std::move(key)); }
std::optional<Value> iCloudManager::dictionaryForKey(std::string_view key) { return store_->dictionaryForKey(key); }
void iCloudManager::setDictionary(Value dictionary, std::string key) {
  store_->setDictionary(std::move(dictionary), std::move(key));
}
double iCloudManager::doubleForKey(std::string_view key) { return store_->doubleForKey(key); }
void iCloudManager::setDouble(double value, std::string key) { store_->setDouble(value, std::move(key)); }
std::optional<Value> iCloudManager::objectForKey(std::string_view key) { return store_->objectForKey(key); }
void iCloudManager::setObject(Value value, std::string key) { store_->setObject(std::move(value), std::move(key)); }
bool iCloudManager::boolForKey(std::string_view key) { return store_->boolForKey(key); }
void iCloudManager::setBool(bool value, std::string key) { store_->setBool(value, std::move(key)); }

// ---- External changes ----

void iCloudManager::keyValueStoreDidChange(const platform::NSNotification& notification) {
  NSLog("keyValueStoreDidChange");
  (void)notification;
}

void iCloudManager::checkLogForMissingEntitlements() {}

// ---- JSON ----

std::string iCloudManager::jsonFromObject(const std::optional<Value>& value) {
  if (!platform::NSClassFromString(kJsonClass) ||
      !platform::RespondsToSelector(kJsonClass, "dataWithJSONObject:options:error:"))
    return kJsonFailureText;
  if (!value || !platform::NSJSONSerialization::isValidJSONObject(*value)) return kJsonFailureText;
  platform::NSErrorPtr error;
  std::optional<std::string> bytes = platform::NSJSONSerialization::dataWithJSONObject(*value, 0, &error);
  if (!bytes || error) {
    NSLog("jsonData was null, error: %@", error ? std::optional<std::string>(error->localizedDescription()) : std::nullopt);
    return kJsonFailureText;
  }
  return std::move(*bytes);
}

std::optional<Value> iCloudManager::objectFromJson(const std::optional<std::string_view>& text) {
  if (!platform::NSClassFromString(kJsonClass) ||
      !platform::RespondsToSelector(kJsonClass, "JSONObjectWithData:options:error:"))
    return Value::dictionary({});
  if (!text) {
    NSLog("jsonData was null when converted from the passed in string");
    return Value::dictionary({});
  }
  return platform::NSJSONSerialization::JSONObjectWithData(*text, 0, nullptr);
}
