// The exported functions that the game's scripts call by name. Their conventions and each one's
// contract are in the header.

#include "binding/iCloudBinding.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "manager/iCloudManager.h"
#include "platform/Value.h"

// C linkage on each definition as well: a definition whose types differ from its declaration in
// the header is then an error, not a new overload. Visibility comes from the declaration.
#define ICLOUD_API extern "C"

namespace {

// Boundary text as a platform string: null reads as "", invalid UTF-8 is no text.
std::optional<std::string> text(const char* p) {
  if (!p) return std::string();
  return platform::StringWithUTF8String(p);
}

// The same check for a key, without a copy: the view borrows the caller's text, which stays
// valid for the whole call.
std::optional<std::string_view> keyText(const char* p) noexcept {
  if (!p) return std::string_view();
  std::string_view view(p);
  if (!platform::IsValidUTF8(view)) return std::nullopt;
  return view;
}

// Runs `op` on the shared manager with the arguments' texts; yields `zero` when there is no
// manager, when a text is not valid UTF-8 (such a call reaches no store), or on any failure.
template <class R, class Op>
R withManager(R zero, Op&& op) noexcept {
  try {
    if (iCloudManager* manager = iCloudManager::sharedManager()) return op(*manager);
  } catch (...) {
  }
  return zero;
}

char* copy(const std::optional<std::string>& s) noexcept { return s ? strdup(s->c_str()) : nullptr; }

// The JSON functions answer the failure text, never null, when there is nothing to write.
char* failureText() noexcept { return strdup(iCloudManager::kJsonFailureText); }

std::int32_t boolResult(bool b) noexcept { return b ? 1 : 0; }

}  // namespace

ICLOUD_API std::int32_t _iCloudIsiCloudAvailable() noexcept {
  try {
    return boolResult(iCloudManager::isiCloudAvailable());
  } catch (...) {
    return 0;
  }
}

ICLOUD_API std::int32_t _iCloudSynchronize() noexcept {
  return withManager<std::int32_t>(0, [](iCloudManager& m) { return boolResult(m.synchronize()); });
}

ICLOUD_API std::int32_t _iCloudHasKey(const char* key) noexcept {
  return withManager<std::int32_t>(0, [&](iCloudManager& m) {
    auto k = keyText(key);
    return k ? boolResult(m.hasKey(*k)) : 0;
  });
}

ICLOUD_API char* _iCloudAllKeys() noexcept {
  char* json = withManager<char*>(nullptr, [](iCloudManager& m) -> char* {
    platform::Array keys;
    for (std::string& k : m.allKeys()) keys.push_back(platform::Value::string(std::move(k)));
    return copy(iCloudManager::jsonFromObject(platform::Value::array(std::move(keys))));
  });
  return json ? json : failureText();
}

ICLOUD_API void _iCloudRemoveAll() noexcept {
  withManager<int>(0, [](iCloudManager& m) {
    m.removeAll();
    return 0;
  });
}

ICLOUD_API void _iCloudRemoveObjectForKey(const char* key) noexcept {
  withManager<int>(0, [&](iCloudManager& m) {
    if (auto k = keyText(key)) m.removeObjectForKey(*k);
    return 0;
  });
}

ICLOUD_API char* _iCloudStringForKey(const char* key) noexcept {
  return withManager<char*>(nullptr, [&](iCloudManager& m) -> char* {
    auto k = keyText(key);
    return k ? copy(m.stringForKey(*k)) : nullptr;
  });
}

ICLOUD_API void _iCloudSetString(const char* value, const char* key) noexcept {
  withManager<int>(0, [&](iCloudManager& m) {
    auto v = text(value);
    auto k = keyText(key);
    if (v && k) m.setString(std::move(*v), *k);
    return 0;
  });
}

ICLOUD_API char* _iCloudDictionaryForKey(const char* key) noexcept {
  char* json = withManager<char*>(nullptr, [&](iCloudManager& m) -> char* {
    auto k = keyText(key);
    return copy(iCloudManager::jsonFromObject(k ? m.dictionaryForKey(*k) : std::nullopt));
  });
  return json ? json : failureText();
}

ICLOUD_API void _iCloudSetDictionary(const char* json, const char* key) noexcept {
  try {
    // The text is parsed before the manager is fetched. A text that is not valid UTF-8 still
    // goes through objectFromJson (which logs it) but stores nothing: a bad byte in the input
    // must not replace the user's saved dictionary with an empty one.
    std::optional<std::string> jsonText = text(json);
    std::optional<platform::Value> parsed =
        iCloudManager::objectFromJson(jsonText ? std::optional<std::string_view>(*jsonText) : std::nullopt);
    if (!jsonText || !parsed || !parsed->isDictionary()) return;
    withManager<int>(0, [&](iCloudManager& m) {
      if (auto k = keyText(key)) m.setDictionary(std::move(*parsed), *k);
      return 0;
    });
  } catch (...) {
  }
}

ICLOUD_API float _iCloudDoubleForKey(const char* key) noexcept {
  return withManager<float>(0.0f, [&](iCloudManager& m) {
    auto k = keyText(key);
    return k ? static_cast<float>(m.doubleForKey(*k)) : 0.0f;
  });
}

ICLOUD_API void _iCloudSetDouble(double value, const char* key) noexcept {
  withManager<int>(0, [&](iCloudManager& m) {
    if (auto k = keyText(key)) m.setDouble(value, *k);
    return 0;
  });
}

ICLOUD_API std::int32_t _iCloudIntForKey(const char* key) noexcept {
  return withManager<std::int32_t>(0, [&](iCloudManager& m) -> std::int32_t {
    auto k = keyText(key);
    if (!k) return 0;
    std::optional<platform::Value> v = m.objectForKey(*k);
    return v ? v->intValue() : 0;
  });
}

ICLOUD_API void _iCloudSetInt(std::int32_t value, const char* key) noexcept {
  withManager<int>(0, [&](iCloudManager& m) {
    if (auto k = keyText(key)) m.setObject(platform::Value::integer(value), *k);
    return 0;
  });
}

ICLOUD_API std::int32_t _iCloudBoolForKey(const char* key) noexcept {
  return withManager<std::int32_t>(0, [&](iCloudManager& m) {
    auto k = keyText(key);
    return k ? boolResult(m.boolForKey(*k)) : 0;
  });
}

ICLOUD_API void _iCloudSetBool(bool value, const char* key) noexcept {
  withManager<int>(0, [&](iCloudManager& m) {
    if (auto k = keyText(key)) m.setBool(value, *k);
    return 0;
  });
}

// ---- Document container ----

ICLOUD_API std::int32_t _iCloudDocumentStoreAvailable() noexcept {
  return withManager<std::int32_t>(0, [](iCloudManager& m) { return boolResult(m.isDocumentStoreAvailable()); });
}

ICLOUD_API char* _iCloudDocumentsDirectory() noexcept {
  // An empty text (not null) until the container has been found, or without a manager; null if
  // the container has no path.
  try {
    iCloudManager* m = iCloudManager::sharedManager();
    if (!m || !m->isDocumentStoreAvailable()) return strdup("");
    std::shared_ptr<const platform::NSURL> dir = m->cloudDir();
    return dir ? strdup(dir->path().c_str()) : nullptr;
  } catch (...) {
    return nullptr;
  }
}

ICLOUD_API std::int32_t _iCloudIsFileInCloud(const char* name) noexcept {
  return withManager<std::int32_t>(0, [&](iCloudManager& m) {
    auto n = text(name);
    return n ? boolResult(m.isFileInCloud(*n)) : 0;
  });
}

ICLOUD_API std::int32_t _iCloudIsFileDownloaded(const char* name) noexcept {
  return withManager<std::int32_t>(0, [&](iCloudManager& m) {
    auto n = text(name);
    return n ? boolResult(m.isFileDownloaded(*n)) : 0;
  });
}

ICLOUD_API std::int32_t _iCloudAddFile(const char* path) noexcept {
  return withManager<std::int32_t>(0, [&](iCloudManager& m) {
    auto p = text(path);
    return p ? boolResult(m.addFileToiCloud(*p)) : 0;
  });
}

ICLOUD_API void _iCloudEvictFile(const char* name) noexcept {
  withManager<int>(0, [&](iCloudManager& m) {
    if (auto n = text(name)) m.evictFile(*n);
    return 0;
  });
}
