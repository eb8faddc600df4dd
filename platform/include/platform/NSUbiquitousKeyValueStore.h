#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/Export.h"
#include "platform/Value.h"

namespace platform {

inline constexpr const char* NSUbiquitousKeyValueStoreDidChangeExternallyNotification =
    "NSUbiquitousKeyValueStoreDidChangeExternallyNotification";
inline constexpr const char* NSUbiquitousKeyValueStoreChangeReasonKey = "NSUbiquitousKeyValueStoreChangeReasonKey";
inline constexpr const char* NSUbiquitousKeyValueStoreChangedKeysKey = "NSUbiquitousKeyValueStoreChangedKeysKey";
enum NSUbiquitousKeyValueStoreChangeReason : int {
  NSUbiquitousKeyValueStoreServerChange = 0,
  NSUbiquitousKeyValueStoreInitialSyncChange = 1,
  NSUbiquitousKeyValueStoreQuotaViolationChange = 2,
  NSUbiquitousKeyValueStoreAccountChange = 3,
};

// The cloud key-value store: one per process (defaultStore), a dictionary of small values kept in
// step across the user's machines. Every operation is thread-safe. Reads and writes act on memory
// and return at once; when writes reach disk and the other devices is the store's own affair,
// but synchronize() pushes them out before it returns. The store's files are read when
// defaultStore() is first asked for (the manager's creation at launch), on that thread; changes
// that arrive later from other devices are posted as
// NSUbiquitousKeyValueStoreDidChangeExternallyNotification, on a thread of the store's own.
class PLATFORM_EXPORT NSUbiquitousKeyValueStore {
 public:
  virtual ~NSUbiquitousKeyValueStore();

  // The shared store of the current platform.
  static NSUbiquitousKeyValueStore& defaultStore();

  // True when the store's state reached its storage and the cloud; false when it could not
  // (the result carries no cause).
  virtual bool synchronize() = 0;
  // A snapshot of every key and value: an empty dictionary when the store holds nothing. Taking
  // it twice without a write in between returns the same shared snapshot.
  virtual Value dictionaryRepresentation() = 0;
  virtual std::optional<Value> objectForKey(std::string_view key) = 0;
  virtual void setObject(Value value, std::string_view key) = 0;
  virtual void removeObjectForKey(std::string_view key) = 0;

  // Typed reads and writes, all built on the three above.
  std::optional<std::string> stringForKey(std::string_view key);
  std::optional<Value> dictionaryForKey(std::string_view key);  // a Value of Kind::Dictionary
  double doubleForKey(std::string_view key);                      // 0 when absent or not a number
  bool boolForKey(std::string_view key);                          // false when absent
  void setString(std::string value, std::string_view key);
  void setDictionary(Value dictionary, std::string_view key);  // ignored unless a dictionary
  void setDouble(double value, std::string_view key);
  void setBool(bool value, std::string_view key);
};

}  // namespace platform
