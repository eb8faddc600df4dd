/*
 * Keeps values by key behind one mutex, along with a cached dictionary of the whole table. The
 * dictionary is built at the first request after a change and handed out again until the next;
 * whatever alters the values drops it under the same lock, so it never lags behind them.
 */
#include "platform/KeyValueTable.h"

namespace platform {

std::optional<Value> KeyValueTable::get(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

void KeyValueTable::set(std::string_view key, Value value) {
  std::lock_guard lock(mutex_);
  // Replacing the value of a key that is there (the common case) makes no copy of the key.
  if (auto it = values_.find(key); it != values_.end())
    it->second = std::move(value);
  else
    values_.emplace(SharedKey(key), std::move(value));
  snapshot_.reset();
}

void KeyValueTable::assign(SharedKey key, Value value) {
  std::lock_guard lock(mutex_);
  values_.insert_or_assign(std::move(key), std::move(value));
  snapshot_.reset();
}

void KeyValueTable::reserve(std::size_t keys) {
  std::lock_guard lock(mutex_);
  // Makes room without changing the contents, so the cached snapshot stays.
  values_.reserve(keys);
  pool_.reserve(keys);
}

bool KeyValueTable::remove(std::string_view key) {
  std::lock_guard lock(mutex_);
  auto it = values_.find(key);
  // A missing key changes nothing, so the snapshot is kept.
  if (it == values_.end()) return false;
  values_.erase(it);
  snapshot_.reset();
  return true;
}

Value KeyValueTable::snapshot() const {
  std::lock_guard lock(mutex_);
  if (!snapshot_) {
    Dictionary d;
    d.reserve(values_.size());
    for (const auto& [key, value] : values_) d.set(key, value);
    snapshot_ = Value::dictionary(std::move(d));
  }
  return *snapshot_;
}

void KeyValueTable::replaceAll(Dictionary entries) {
  // Held across the clear and the refill, so that no reader finds the table half filled.
  std::lock_guard lock(mutex_);
  values_.clear();
  for (const auto& [key, value] : entries) values_.insert_or_assign(SharedKey(key.view()), value);
  snapshot_.reset();
}

}  // namespace platform
