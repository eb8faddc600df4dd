#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/Export.h"
#include "platform/NodePool.h"
#include "platform/Value.h"

namespace platform {

// Hashes std::string and Key keys and string_view lookups alike, so maps keyed by either can be
// searched with a view and no copy. Deliberately not noexcept (it never throws): the standard
// library then keeps each key's hash in its node, so an insertion does not hash the key of the
// node it goes before again, and growing the table hashes no key at all (8 bytes more a key).
struct StringKeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// A map keyed by Key whose nodes come from `pool`, which must outlive it (declare it first).
template <class T>
using KeyMap = std::unordered_map<Key, T, StringKeyHash, std::equal_to<>, PoolAllocator<std::pair<const Key, T>>>;
template <class T>
KeyMap<T> MakeKeyMap(NodePool* pool) {
  return KeyMap<T>(0, StringKeyHash{}, std::equal_to<>{}, PoolAllocator<std::pair<const Key, T>>(pool));
}

// The in-memory state of a key-value store: a thread-safe map with a cached snapshot. The
// snapshot is built at most once between two writes, so dictionaryRepresentation() called every
// frame costs a lock and a reference count, whatever the number of keys.
//
// Keys are held as immutable Keys, so that a key the store already holds elsewhere (a load's
// merge of the other devices' files) is shared with the table, not copied: a Key's copy is a
// reference count.
class PLATFORM_EXPORT KeyValueTable {
 public:
  std::optional<Value> get(std::string_view key) const;
  void set(std::string_view key, Value value);
  // set() for a key already made, as a load has it: one hash and no lookup.
  void assign(Key key, Value value);
  // assign() for many keys under one lock, as a load fills the table: fill(put) calls
  // put(key, std::move(value)) once per key (a Key, or text made into one). `fill` must not use
  // the table.
  template <class Fill>
  void assignEach(Fill&& fill) {
    std::lock_guard lock(mutex_);
    fill([this](Key key, Value value) { values_.insert_or_assign(std::move(key), std::move(value)); });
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
