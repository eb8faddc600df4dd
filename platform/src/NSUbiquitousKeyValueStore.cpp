/*
 * Layers typed getters and setters over objectForKey() and setObject() of the current platform's
 * store. A missing value and one of an unsuitable kind read alike, as nullopt, 0.0 or false, so
 * callers who must tell them apart need objectForKey().
 */
#include "platform/NSUbiquitousKeyValueStore.h"

#include "platform/Platform.h"

namespace platform {

NSUbiquitousKeyValueStore::~NSUbiquitousKeyValueStore() = default;

NSUbiquitousKeyValueStore& NSUbiquitousKeyValueStore::defaultStore() { return CurrentPlatform().keyValueStore(); }

std::optional<std::string> NSUbiquitousKeyValueStore::stringForKey(std::string_view key) {
  std::optional<Value> v = objectForKey(key);
  if (!v || !v->asString()) return std::nullopt;
  return std::string(*v->asString());
}

std::optional<Value> NSUbiquitousKeyValueStore::dictionaryForKey(std::string_view key) {
  std::optional<Value> v = objectForKey(key);
  if (!v || !v->isDictionary()) return std::nullopt;
  return v;
}

double NSUbiquitousKeyValueStore::doubleForKey(std::string_view key) {
  std::optional<Value> v = objectForKey(key);
  return v && v->isNumber() ? v->doubleValue() : 0.0;
}

bool NSUbiquitousKeyValueStore::boolForKey(std::string_view key) {
  std::optional<Value> v = objectForKey(key);
  // Strings are accepted here as well as numbers, while doubleForKey() takes numbers only.
  return v && (v->isNumber() || v->isString()) && v->boolValue();
}

void NSUbiquitousKeyValueStore::setString(std::string value, std::string_view key) {
  setObject(Value::string(std::move(value)), key);
}

void NSUbiquitousKeyValueStore::setDictionary(Value dictionary, std::string_view key) {
  // A value that is not a dictionary is ignored without notice, and nothing is written under the
  // key.
  if (dictionary.isDictionary()) setObject(std::move(dictionary), key);
}

void NSUbiquitousKeyValueStore::setDouble(double value, std::string_view key) { setObject(Value::real(value), key); }

void NSUbiquitousKeyValueStore::setBool(bool value, std::string_view key) { setObject(Value::boolean(value), key); }

}  // namespace platform
