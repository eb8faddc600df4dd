#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/NSNotificationCenter.h"
#include "platform/NSObject.h"
#include "platform/NSUbiquitousKeyValueStore.h"
#include "platform/Value.h"

#define ICLOUD_EXPORT __attribute__((visibility("default")))

// Stands between the exported functions and the platform's cloud services. One shared instance
// per process, created at launch or at the first host call, never destroyed.
//
// Threads: sharedManager, the key-value operations and the accessors of metadataQuery are for
// the main thread; keyValueStoreDidChange runs on whichever thread the store posts from; the
// class-level JSON operations may be called on any thread.
class ICLOUD_EXPORT iCloudManager : public platform::NSObject {
 public:
  // ---- Class-level operations ----

  // Subscribes the class to the application's did-finish-launching notification. Runs once, when
  // the plug-in's code is loaded.
  static void load();
  // The did-finish-launching handler: drops the class's subscriptions and creates the instance.
  static void applicationDidFinishLaunching();
  // The shared instance, created on first call; null when the platform has no key-value store
  // (then every call tries construction again).
  static iCloudManager* sharedManager();
  // Whether the platform offers the key-value store service.
  static bool isiCloudAvailable();

  // Compact JSON text of an array or dictionary; the failure text for anything else.
  static std::string jsonFromObject(const std::optional<platform::Value>& value);
  // The array or dictionary a JSON text holds; an empty dictionary when the text is absent (for
  // instance not valid UTF-8) or the JSON facility is missing; no value for malformed JSON or a
  // scalar at the top level.
  static std::optional<platform::Value> objectFromJson(const std::optional<std::string_view>& text);

  static constexpr const char* kJsonFailureText = "[\"json serialization failed\"]";

  // ---- Construction ----

  // The initialised instance, or null when the store service is missing. Use sharedManager().
  static std::unique_ptr<iCloudManager> init();
  ~iCloudManager() override;
  std::string description() const override;

  // ---- Fields ----
  platform::NSUbiquitousKeyValueStore* store() const noexcept { return store_; }
  void setStore(platform::NSUbiquitousKeyValueStore* store) noexcept { store_ = store; }
  bool isDocumentStoreAvailable() const noexcept { return isDocumentStoreAvailable_.load(std::memory_order_acquire); }
  void setIsDocumentStoreAvailable(bool available) noexcept {
    isDocumentStoreAvailable_.store(available, std::memory_order_release);
  }

  // ---- Key-value operations ----
  bool synchronize();
  bool hasKey(std::string_view key);
  std::vector<std::string> allKeys();
  void removeAll();
  void removeObjectForKey(std::string_view key);
  std::optional<std::string> stringForKey(std::string_view key);
  void setString(std::string value, std::string key);
  std::optional<platform::Value> dictionaryForKey(std::string_view key);
  void setDictionary(platform::Value dictionary, std::string key);
  double doubleForKey(std::string_view key);
  void setDouble(double value, std::string key);
  std::optional<platform::Value> objectForKey(std::string_view key);
  void setObject(platform::Value value, std::string key);
  bool boolForKey(std::string_view key);
  void setBool(bool value, std::string key);

  // ---- External changes ----
  void keyValueStoreDidChange(const platform::NSNotification& notification);

  // ---- Missing-entitlement diagnosis ----
  void checkLogForMissingEntitlements();

 private:
  iCloudManager() = default;

  platform::NSUbiquitousKeyValueStore* store_ = nullptr;
  std::atomic<bool> isDocumentStoreAvailable_{false};
};
