#include "platform/NSUbiquitousKeyValueStore.h"

#include "platform/Platform.h"

namespace platform {

NSUbiquitousKeyValueStore::~NSUbiquitousKeyValueStore() = default;

NSUbiquitousKeyValueStore& NSUbiquitousKeyValueStore::defaultStore() { return CurrentPlatform().keyValueStore(); }

std::optional<std::string> NSUbiquitousKeyValueStore::stringForKey(std::string_view key) {
  std::optional<Value> v = objectForKey(key);
  if (!v || !v->asString()) return std::nullopt;
  return *v->asString();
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
  return v && (v->isNumber() || v->isString()) && v->boolValue();
}

void NSUbiquitousKeyValueStore::setString(std::string value, std::string key) {
  setObject(Value::string(std::move(value)), std::move(key));
}

void NSUbiquitousKeyValueStore::setDictionary(Value dictionary, std::string key) {
  if (dictionary.isDictionary()) setObject(std::move(dictionary), std::move(key));
}

void NSUbiquitousKeyValueStore::setDouble(double value, std::string key) { setObject(Value::real(value), std::move(key)); }

void NSUbiquitousKeyValueStore::setBool(bool value, std::string key) { setObject(Value::boolean(value), std::move(key)); }

}  // namespace platform
