#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/MainQueue.h"
#include "platform/NSMetadataQuery.h"
#include "platform/NSNotificationCenter.h"
#include "platform/NSObject.h"
#include "platform/NSURL.h"
#include "platform/NSUbiquitousKeyValueStore.h"
#include "platform/Value.h"

#ifndef ICLOUD_EXPORT
#define ICLOUD_EXPORT __attribute__((visibility("default")))
#endif

// Sends a host message to the game's scripts: calls `method` on the script object named `target`
// with `payload` as its one argument, through the bridge class "KavoMonoBridge" of the bundle
// "KavoMonoBridgeMac.bundle" in the application's plug-ins folder. Callable from any thread:
// on the main thread it delivers before it returns; elsewhere it copies the three texts, queues
// the delivery on the main queue and returns at once. Messages the bridge cannot take (no bridge
// bundle, no class, no operation) are dropped. Exported under its C++ name only.
ICLOUD_EXPORT void UnitySendMessage(const char* target, const char* method, const char* payload) noexcept;

// Stands between the exported functions and the platform's cloud services. One shared instance
// per process, created at launch or at the first host call, never destroyed.
//
// Threads: the host calls the manager on its main thread, but only what touches metadataQuery
// must run there: metadataQuery and setMetadataQuery, listenForDocumentChanges, the query
// handlers and addFileToiCloud. Builds without NDEBUG check those and end the process on a call
// from another thread (PLATFORM_DCHECK_MAIN_THREAD). sharedManager may be called on any thread
// (the instance is created under a mutex); the key-value operations, the entitlement diagnosis
// and the other file operations run on the caller's thread and use only the thread-safe store and
// file manager and the published cloudDir; keyValueStoreDidChange runs on whichever thread the
// store posts from; checkForDocumentSupport runs once on its own thread; the class-level
// operations may be called on any thread. cloudDir and isDocumentStoreAvailable are published
// by the probe thread and read by the main thread: cloudDir under a mutex (a reader sees the old
// URL or the new one, never half of one), and the flag is stored with release ordering after
// cloudDir, so a reader that sees it true also sees the URL.
class ICLOUD_EXPORT iCloudManager : public platform::NSObject {
 public:
  // ---- Class-level operations ----

  // Subscribes the class to the application's did-finish-launching notification. Runs once, when
  // the plug-in's code is loaded, on the thread that loads it.
  static void load();
  // The did-finish-launching handler: drops the class's subscriptions and creates the instance.
  // Runs on the thread that posts the notification (the host posts it on the main thread).
  static void applicationDidFinishLaunching();
  // The shared instance, created on first call; null when the platform has no key-value store
  // (then every call tries construction again). Any thread.
  static iCloudManager* sharedManager();
  // Whether the platform offers the key-value store service. Any thread.
  static bool isiCloudAvailable();

  // Compact JSON text of an array or dictionary; the failure text for anything else. Any thread.
  static std::string jsonFromObject(const std::optional<platform::Value>& value);
  // The array or dictionary a JSON text holds; an empty dictionary when the text is absent (for
  // instance not valid UTF-8) or the JSON facility is missing; no value for malformed JSON or a
  // scalar at the top level. Any thread.
  static std::optional<platform::Value> objectFromJson(const std::optional<std::string_view>& text);

  static constexpr const char* kJsonFailureText = "[\"json serialization failed\"]";

  // ---- Construction ----

  // The initialised instance, or null when the store service is missing. Use sharedManager().
  // Any thread (sharedManager calls it under its mutex).
  static std::unique_ptr<iCloudManager> init();
  ~iCloudManager() override;
  std::string description() const override;

  // ---- Fields ----
  // Set once by init, before the instance is shared; read on any thread.
  platform::NSUbiquitousKeyValueStore* store() const noexcept { return store_; }
  void setStore(platform::NSUbiquitousKeyValueStore* store) noexcept { store_ = store; }
  // The running document query; null until listening starts. The setter takes ownership and
  // releases the query held before (keeping it when it is the same one). Main thread.
  platform::NSMetadataQuery* metadataQuery() const noexcept {
    PLATFORM_DCHECK_MAIN_THREAD();
    return metadataQuery_.get();
  }
  void setMetadataQuery(std::unique_ptr<platform::NSMetadataQuery> query) noexcept;
  // The document container's location; null until the probe found it. Any thread.
  std::shared_ptr<const platform::NSURL> cloudDir() const noexcept;
  void setCloudDir(std::shared_ptr<const platform::NSURL> url) noexcept;
  bool isDocumentStoreAvailable() const noexcept { return isDocumentStoreAvailable_.load(std::memory_order_acquire); }
  void setIsDocumentStoreAvailable(bool available) noexcept {
    isDocumentStoreAvailable_.store(available, std::memory_order_release);
  }

  // ---- Key-value operations (the caller's thread) ----
  bool synchronize();
  bool hasKey(std::string_view key);
  std::vector<std::string> allKeys();
  void removeAll();
  void removeObjectForKey(std::string_view key);
  std::optional<std::string> stringForKey(std::string_view key);
  void setString(std::string value, std::string_view key);
  std::optional<platform::Value> dictionaryForKey(std::string_view key);
  void setDictionary(platform::Value dictionary, std::string_view key);
  double doubleForKey(std::string_view key);
  void setDouble(double value, std::string_view key);
  std::optional<platform::Value> objectForKey(std::string_view key);
  void setObject(platform::Value value, std::string_view key);
  bool boolForKey(std::string_view key);
  void setBool(bool value, std::string_view key);

  // ---- External changes (the thread the store posts from) ----
  void keyValueStoreDidChange(const platform::NSNotification& notification);

  // ---- Missing-entitlement diagnosis (the caller's thread: synchronize's) ----
  void checkLogForMissingEntitlements();

  // ---- Document container ----
  // Probes for the container (background thread, started by init).
  void checkForDocumentSupport();
  // Starts the live query over the container (main thread).
  void listenForDocumentChanges();
  // Sends the complete document list to the scripts (main thread, query notifications).
  void queryDidFinishGathering(const platform::NSNotification& notification);
  void queryDidUpdateGathering(const platform::NSNotification& notification);

  // ---- Document file operations; item names are paths below the container ----
  // The caller's thread.
  bool isFileInCloud(std::string_view name);
  // Also starts the download when the content is not here yet. The caller's thread.
  bool isFileDownloaded(std::string_view name);
  // Main thread: they read the query's state.
  bool addFileToiCloud(std::string_view path);
  bool addFileToiCloud(const platform::NSURL& source, const platform::NSURL& destination);
  // The caller's thread.
  void evictFile(std::string_view name);

 private:
  iCloudManager() = default;

  // The item URL of a name: cloudDir plus the name as one path component; none without a container.
  std::optional<platform::NSURL> itemURL(std::string_view name) const;

  platform::NSUbiquitousKeyValueStore* store_ = nullptr;
  std::unique_ptr<platform::NSMetadataQuery> metadataQuery_;
  // Published under a mutex: written once or twice by the probe, read at each document call.
  mutable std::mutex cloudDirMutex_;
  std::shared_ptr<const platform::NSURL> cloudDir_;
  std::atomic<bool> isDocumentStoreAvailable_{false};
  // The last "documentStoreUpdated" list sent for the current query (main thread); none before
  // its first.
  std::optional<std::string> lastDocumentList_;
};
