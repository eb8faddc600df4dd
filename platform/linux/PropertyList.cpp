#include "PropertyList.h"

#include <plist/plist.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>

#include "../src/PropertyLists.h"
#include "Posix.h"
#include "PropertyListCheck.h"
#include "platform/NSJSONSerialization.h"
#include "platform/NSLog.h"

namespace platform {

namespace {

// Seconds from 1970-01-01 to 2001-01-01, the epoch of property list dates.
constexpr double kPropertyListEpoch = 978307200.0;

struct PlistFree {
  void operator()(plist_t node) const noexcept { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

// libplist hands out malloc'ed strings.
struct MallocFree {
  void operator()(void* p) const noexcept { std::free(p); }
};
using MallocText = std::unique_ptr<char, MallocFree>;

NSErrorPtr malformed(const std::string& why) {
  Dictionary info;
  info.set(NSLocalizedDescriptionKey, Value::string(why));
  return std::make_shared<const NSError>(NSCocoaErrorDomain, 3840, std::move(info));
}

// libplist 2.2 keeps every integer as 64 unsigned bits and remembers only internally whether it
// was read as signed; its XML writer prints that distinction, so for the rare value above
// INT64_MAX the node's own XML tells a large unsigned number from a negative one.
Value integerValue(plist_t node) {
  std::uint64_t u = 0;
  plist_get_uint_val(node, &u);
  if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return Value::integer(static_cast<std::int64_t>(u));
  PlistPtr copy(plist_copy(node));
  char* xml = nullptr;
  std::uint32_t length = 0;
  plist_to_xml(copy.get(), &xml, &length);
  MallocText owned(xml);
  bool negative = xml && std::string_view(xml, length).find("<integer>-") != std::string_view::npos;
  if (negative) return Value::integer(static_cast<std::int64_t>(u));
  return Value::unsignedInteger(u);
}

std::optional<Value> convert(plist_t node, std::size_t depth, NSErrorPtr* error) {
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      std::uint8_t b = 0;
      plist_get_bool_val(node, &b);
      return Value::boolean(b != 0);
    }
    case PLIST_UINT:
      return integerValue(node);
    case PLIST_UID: {
      std::uint64_t u = 0;
      plist_get_uid_val(node, &u);
      return Value::unsignedInteger(u);
    }
    case PLIST_REAL: {
      double d = 0;
      plist_get_real_val(node, &d);
      return Value::real(d);
    }
    case PLIST_DATE: {
      std::int32_t sec = 0, usec = 0;
      plist_get_date_val(node, &sec, &usec);
      return Value::date(static_cast<double>(sec) + static_cast<double>(usec) / 1e6 + kPropertyListEpoch);
    }
    case PLIST_STRING:
    case PLIST_KEY: {
      char* text = nullptr;
      if (plist_get_node_type(node) == PLIST_STRING)
        plist_get_string_val(node, &text);
      else
        plist_get_key_val(node, &text);
      MallocText owned(text);
      std::string s = text ? std::string(text) : std::string();
      if (!IsValidUTF8(s)) {
        *error = malformed("The property list holds text that is not UTF-8.");
        return std::nullopt;
      }
      return Value::string(std::move(s));
    }
    case PLIST_DATA: {
      char* bytes = nullptr;
      std::uint64_t length = 0;
      plist_get_data_val(node, &bytes, &length);
      MallocText owned(bytes);
      return Value::data(bytes ? std::string(bytes, static_cast<std::size_t>(length)) : std::string());
    }
    case PLIST_ARRAY: {
      if (depth >= NSJSONSerialization::kMaxDepth) break;
      Array items;
      std::uint32_t n = plist_array_get_size(node);
      items.reserve(n);
      for (std::uint32_t i = 0; i < n; ++i) {
        std::optional<Value> item = convert(plist_array_get_item(node, i), depth + 1, error);
        if (!item) return std::nullopt;
        items.push_back(std::move(*item));
      }
      return Value::array(std::move(items));
    }
    case PLIST_DICT: {
      if (depth >= NSJSONSerialization::kMaxDepth) break;
      Dictionary entries;
      entries.reserve(plist_dict_get_size(node));
      plist_dict_iter iter = nullptr;
      plist_dict_new_iter(node, &iter);
      std::unique_ptr<void, MallocFree> ownedIter(iter);
      for (;;) {
        char* key = nullptr;
        plist_t child = nullptr;
        plist_dict_next_item(node, iter, &key, &child);
        MallocText ownedKey(key);
        if (!child) break;
        std::string k = key ? std::string(key) : std::string();
        std::optional<Value> value = IsValidUTF8(k) ? convert(child, depth + 1, error) : std::nullopt;
        if (!value) {
          if (!*error) *error = malformed("The property list holds a key that is not UTF-8.");
          return std::nullopt;
        }
        entries.set(std::move(k), std::move(*value));
      }
      return Value::dictionary(std::move(entries));
    }
    default:
      *error = malformed("The property list holds a node of unknown type.");
      return std::nullopt;
  }
  *error = malformed("The property list nests deeper than " + std::to_string(NSJSONSerialization::kMaxDepth) +
                     " levels.");
  return std::nullopt;
}

}  // namespace

std::optional<Value> PropertyListFromData(std::string_view bytes, NSErrorPtr* error) {
  NSErrorPtr local;
  NSErrorPtr* err = error ? error : &local;
  *err = nullptr;
  if (bytes.size() > std::numeric_limits<std::uint32_t>::max()) {
    *err = malformed("The property list is too large.");
    return std::nullopt;
  }
  if (std::optional<std::string> why = CheckPropertyListBytes(bytes)) {
    *err = malformed(*why);
    return std::nullopt;
  }
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
  PlistPtr owned(root);
  if (!root) {
    *err = malformed("The data is not an XML or binary property list.");
    return std::nullopt;
  }
  return convert(root, 0, err);
}

std::optional<Dictionary> ReadPropertyListFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  NSErrorPtr ignored;
  std::optional<Value> value = PropertyListFromData(bytes, &ignored);
  const Dictionary* dictionary = value ? value->asDictionary() : nullptr;
  if (!dictionary) return std::nullopt;
  return *dictionary;
}

Dictionary ReadPropertyListDictionary(const std::string& path) {
  std::string bytes;
  if (NSErrorPtr error = posix::ReadFile(path, &bytes)) {
    NSLog("Could not read the property list %@ (%@); using an empty dictionary", path, error->localizedDescription());
    return {};
  }
  NSErrorPtr error;
  std::optional<Value> value = PropertyListFromData(bytes, &error);
  if (!value) {
    NSLog("Could not read the property list %@ (%@); using an empty dictionary", path,
          error ? error->localizedDescription() : std::string("unknown error"));
    return {};
  }
  if (!value->isDictionary()) {
    NSLog("Could not read the property list %@ (its top level is not a dictionary); using an empty dictionary", path);
    return {};
  }
  return *value->asDictionary();
}

}  // namespace platform
