#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/Export.h"
#include "platform/KeyValueTable.h"
#include "platform/NSBundle.h"
#include "platform/NSUbiquitousKeyValueStore.h"
#include "platform/testing/MemoryContainer.h"
#include "platform/testing/SimulatedAccount.h"
#include "platform/Platform.h"
#include "platform/MemorySystemLog.h"

namespace platform::testing {

// A key-value store double that tests script: set its contents, choose what synchronize returns,
// and post external changes on whichever thread the test calls from.
class PLATFORM_EXPORT MemoryKeyValueStore final : public NSUbiquitousKeyValueStore {
 public:
  bool synchronize() override;
  Value dictionaryRepresentation() override { return table_.snapshot(); }
  std::optional<Value> objectForKey(std::string_view key) override { return table_.get(key); }
  void setObject(Value value, std::string_view key) override { table_.set(key, std::move(value)); }
  void removeObjectForKey(std::string_view key) override {
    removals_.fetch_add(1);
    table_.remove(key);
  }

  void setSynchronizeResult(bool result) { synchronizeResult_ = result; }
  int synchronizeCount() const { return synchronizeCount_.load(); }
  int removeCount() const { return removals_.load(); }

  // Posts the external-change notification from this store, on the calling thread. A missing
  // reason or key list leaves that entry out of the user information.
  void postExternalChange(std::optional<std::int64_t> reason, std::optional<std::vector<std::string>> changedKeys);

 private:
  KeyValueTable table_;
  std::atomic<bool> synchronizeResult_{true};
  std::atomic<int> synchronizeCount_{0};
  std::atomic<int> removals_{0};
};

// The in-memory platform: every service held in memory and scriptable. Classes and operations
// can be left out to reach the "feature missing" paths.
class PLATFORM_EXPORT MemoryPlatform final : public Platform {
 public:
  MemoryPlatform();
  ~MemoryPlatform() override;

  bool hasClass(std::string_view className) const override;
  bool classRespondsToSelector(std::string_view className, std::string_view selector) const override;
  NSUbiquitousKeyValueStore& keyValueStore() override {
    return account_ ? static_cast<NSUbiquitousKeyValueStore&>(account_->device(accountDevice_)) : store_;
  }
  NSBundle& mainBundle() override { return *bundle_; }
  // The in-memory system log: tests append messages with any keys in any order and read what
  // NSLog appended.
  MemorySystemLog& systemLog() override { return log_; }
  NSFileManager& fileManager() override { return files_; }

  MemoryKeyValueStore& store() { return store_; }
  // The scriptable document container and file manager.
  MemoryFileManager& files() { return files_; }
  void removeClass(std::string className) { removedClasses_.insert(std::move(className)); }
  void restoreClass(std::string_view className) {
    if (auto it = removedClasses_.find(className); it != removedClasses_.end()) removedClasses_.erase(it);
  }
  void removeSelector(std::string className, std::string selector) {
    removedSelectors_.insert({std::move(className), std::move(selector)});
  }
  // Gives the process an account of simulated devices, owned by the platform, and makes device
  // `device` the store that keyValueStore() returns, so that the manager and the exported
  // functions run against it. Called once, before the code under test first asks for the store.
  // A device without the entitlement writes its line to this platform's system log, naming the
  // main bundle's identifier as it is now.
  SimulatedAccount& useSimulatedAccount(std::vector<std::string> devices, std::size_t device = 0);
  // Replaces the main bundle (before the code under test reads it).
  void setMainBundle(std::string path, Dictionary info, Dictionary entitlements = {});

  // Installs a fresh in-memory platform for this process and returns it; aborts if another
  // platform is already in use, since the test would then not test what it says.
  static MemoryPlatform& install();

 private:
  MemoryKeyValueStore store_;
  MemorySystemLog log_;
  MemoryFileManager files_;
  std::unique_ptr<NSBundle> bundle_;
  std::set<std::string, std::less<>> removedClasses_;
  std::set<std::pair<std::string, std::string>, std::less<>> removedSelectors_;
  std::unique_ptr<SimulatedAccount> account_;  // after log_, which it writes to
  std::size_t accountDevice_ = 0;
};

}  // namespace platform::testing
