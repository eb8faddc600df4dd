#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/Export.h"
#include "platform/NodePool.h"
#include "platform/SharedKey.h"
#include "platform/Value.h"

namespace platform {

// Hashes std::string keys and string_view lookups alike, so maps keyed by std::string can be
// searched with a view and no copy. Deliberately not noexcept (it never throws): the standard
// library then keeps each key's hash in its node, so an insertion does not hash the key of the
// node it goes before again, and growing the table hashes no key at all (8 bytes more a key).
struct StringKeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// A map keyed by SharedKey whose nodes come from `pool`, which must outlive it (declare it
// first). Searched with a view; the keys' hashes are read from the keys, not kept in the nodes.
template <class T>
using KeyMap = std::unordered_map<SharedKey, T, SharedKeyHash, std::equal_to<>, PoolAllocator<std::pair<const SharedKey, T>>>;
template <class T>
KeyMap<T> MakeKeyMap(NodePool* pool) {
  return KeyMap<T>(0, SharedKeyHash{}, std::equal_to<>{}, PoolAllocator<std::pair<const SharedKey, T>>(pool));
}

// The in-memory state of a key-value store: a thread-safe map with a cached snapshot. The
// snapshot is built at most once between two writes, so dictionaryRepresentation() called every
// frame costs a lock and a reference count, whatever the number of keys.
//
// Keys are held as SharedKeys, so that a key the store already holds elsewhere (a load's merge
// of the other devices' files) is shared with the table, not copied: a copy is a reference count.
class PLATFORM_EXPORT KeyValueTable {
 public:
  std::optional<Value> get(std::string_view key) const;
  void set(std::string_view key, Value value);
  // set() for a key already made, as a load has it: one hash and no lookup.
  void assign(SharedKey key, Value value);
  // assign() for many keys under one lock, as a load fills the table: fill(put) calls
  // put(key, std::move(value)) once per key (a SharedKey). `fill` must not use the table.
  template <class Fill>
  void assignEach(Fill&& fill) {
    std::lock_guard lock(mutex_);
    fill([this](SharedKey key, Value value) { values_.insert_or_assign(std::move(key), std::move(value)); });
    snapshot_.reset();
  }
  void reserve(std::size_t keys);
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return values_.size();
  }
  // Returns whether the key was there.
  bool remove(std::string_view key);
  Value snapshot() const;
  // Calls f(key, value) for every entry, under the table's lock: f must not use the table.
  template <class F>
  void forEach(F&& f) const {
    std::lock_guard lock(mutex_);
    for (const auto& [key, value] : values_) f(key, value);
  }
  // Replaces the whole content (loading from storage, merging other devices).
  void replaceAll(Dictionary entries);

 private:
  mutable std::mutex mutex_;
  NodePool pool_;  // before values_, which it outlives
  KeyMap<Value> values_ = MakeKeyMap<Value>(&pool_);
  mutable std::optional<Value> snapshot_;
};

}  // namespace platform
