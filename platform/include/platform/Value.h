#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Export.h"

namespace platform {

class Value;
class Dictionary;

using Array = std::vector<Value>;

// A cloud value: string, number (integer, unsigned integer beyond INT64_MAX, floating point or
// boolean, kept apart), date, raw bytes, array, dictionary with string keys, or the null object
// that JSON null reads as. "No value" is never a Value: it is an empty std::optional<Value> or a
// null pointer. A Value is immutable once built; copying one shares its payload, so passing
// values and snapshots around costs a reference count, not a deep copy.
class PLATFORM_EXPORT Value {
 public:
  enum class Kind : std::uint8_t { Null, Boolean, Integer, Unsigned, Real, String, Date, Data, Array, Dictionary };

  // The null object.
  Value() noexcept = default;

  static Value null() noexcept { return Value(); }
  static Value boolean(bool b) noexcept;
  static Value integer(std::int64_t i) noexcept;
  // Integers above INT64_MAX keep their exact value; smaller ones become Kind::Integer.
  static Value unsignedInteger(std::uint64_t u) noexcept;
  static Value real(double d) noexcept;
  static Value string(std::string s);
  // Seconds since 1970-01-01 00:00:00 UTC.
  static Value date(double secondsSince1970) noexcept;
  static Value data(std::string bytes);
  static Value array(Array items);
  static Value dictionary(Dictionary entries);

  Kind kind() const noexcept { return kind_; }
  bool isNull() const noexcept { return kind_ == Kind::Null; }
  bool isBoolean() const noexcept { return kind_ == Kind::Boolean; }
  bool isString() const noexcept { return kind_ == Kind::String; }
  bool isArray() const noexcept { return kind_ == Kind::Array; }
  bool isDictionary() const noexcept { return kind_ == Kind::Dictionary; }
  bool isDate() const noexcept { return kind_ == Kind::Date; }
  bool isData() const noexcept { return kind_ == Kind::Data; }
  // Booleans count as numbers, as they do for the platform's number objects.
  bool isNumber() const noexcept {
    return kind_ == Kind::Boolean || kind_ == Kind::Integer || kind_ == Kind::Unsigned || kind_ == Kind::Real;
  }

  // Typed views: a pointer to the payload when the value is of that kind, null otherwise.
  const std::string* asString() const noexcept;
  const std::string* asData() const noexcept;
  const Array* asArray() const noexcept;
  const Dictionary* asDictionary() const noexcept;

  // Raw payloads of scalar kinds; only meaningful for the matching kind.
  bool booleanPayload() const noexcept { return scalar_.b; }
  std::int64_t integerPayload() const noexcept { return scalar_.i; }
  std::uint64_t unsignedPayload() const noexcept { return scalar_.u; }
  double realPayload() const noexcept { return scalar_.d; }  // Real and Date

  // The platform's conversions of a number (or numeric text) to a C type.
  // doubleValue: numbers as double, strings by their leading decimal text, 0 otherwise.
  double doubleValue() const noexcept;
  // boolValue: numbers non-zero; strings starting with Y, y, T, t or a non-zero digit; else false.
  bool boolValue() const noexcept;
  // intValue: numbers truncated toward zero into 32 bits (saturating); strings by the decimal
  // integer at their start after optional white space and sign, saturated; 0 otherwise.
  std::int32_t intValue() const noexcept;

  // A human-readable description, as the console's "%@" prints it.
  std::string description() const;

  friend PLATFORM_EXPORT bool operator==(const Value& a, const Value& b) noexcept;

 private:
  Kind kind_ = Kind::Null;
  union Scalar {
    bool b;
    std::int64_t i;
    std::uint64_t u;
    double d;
  } scalar_{.i = 0};
  std::shared_ptr<const void> heap_;
};

// A dictionary with string keys, unique, in insertion order. Lookup is O(1) on average: small
// dictionaries are scanned, larger ones keep an open-addressing index over their entries.
// Mutable while it is being built; once wrapped in a Value it is shared and never changes.
class PLATFORM_EXPORT Dictionary {
 public:
  using Entry = std::pair<std::string, Value>;

  Dictionary() = default;

  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  void reserve(std::size_t n);

  // Inserts, or replaces the value of an existing key in its place.
  void set(std::string key, Value value);
  const Value* find(std::string_view key) const noexcept;
  bool contains(std::string_view key) const noexcept { return find(key) != nullptr; }

  std::vector<Entry>::const_iterator begin() const noexcept { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const noexcept { return entries_.end(); }
  const std::vector<Entry>& entries() const noexcept { return entries_; }

  friend PLATFORM_EXPORT bool operator==(const Dictionary& a, const Dictionary& b) noexcept;

 private:
  static constexpr std::size_t kScanLimit = 8;
  std::size_t slotOf(std::string_view key, std::size_t hash) const noexcept;
  void rebuildIndex(std::size_t capacity);

  std::vector<Entry> entries_;
  std::vector<std::uint32_t> index_;  // 0 = empty slot, else entry position + 1
};

// Boundary text: the platform string for NUL-terminated text, if it is valid UTF-8.
// A null pointer is no value too; callers that read null as "" do so themselves.
PLATFORM_EXPORT std::optional<std::string> StringWithUTF8String(const char* text);
PLATFORM_EXPORT bool IsValidUTF8(std::string_view bytes) noexcept;

}  // namespace platform
