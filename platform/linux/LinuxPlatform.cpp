#include "LinuxPlatform.h"

#include "platform/KeyValueTable.h"
#include "platform/NSBundle.h"
#include "platform/NSUbiquitousKeyValueStore.h"

namespace platform {

namespace {

// Placeholder until the persisted store and bundle discovery land.
class LinuxKeyValueStore final : public NSUbiquitousKeyValueStore {
 public:
  bool synchronize() override { return true; }
  Value dictionaryRepresentation() override { return table_.snapshot(); }
  std::optional<Value> objectForKey(std::string_view key) override { return table_.get(key); }
  void setObject(Value value, std::string key) override { table_.set(std::move(key), std::move(value)); }
  void removeObjectForKey(std::string_view key) override { table_.remove(key); }

 private:
  KeyValueTable table_;
};

class LinuxPlatform final : public Platform {
 public:
  NSUbiquitousKeyValueStore& keyValueStore() override { return store_; }
  NSBundle& mainBundle() override { return bundle_; }

 private:
  LinuxKeyValueStore store_;
  NSBundle bundle_{"", Dictionary{}, Dictionary{}};
};

}  // namespace

std::unique_ptr<Platform> CreateLinuxPlatform() { return std::make_unique<LinuxPlatform>(); }

}  // namespace platform
