#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/Export.h"

namespace platform {

class Value;
class Array;
class Dictionary;

namespace detail {

// What keeps a value's payload alive: a reference-counted block of memory. A parsed document is
// one arena holding every node, string and table of the document; a value built by code (a long
// string, an array, a dictionary) is one block of its own. Every payload a Value points to starts
// with a pointer to its owner, so copying any Value, a document's root or a node deep inside it,
// counts one reference on the owner.
struct Owner {
  enum class Type : std::uint8_t { Arena, String, Array, Dictionary };
  std::atomic<std::size_t> refs{1};
  Type type;
  // Every string's text (a value's or a key's, not data's) whose bytes this owner holds was found
  // to be well-formed UTF-8 when it was made: writing it as JSON need not check it again. Set
  // once, before the owner is shared, and never changed; false says nothing either way.
  bool validText = false;
  Owner* nextReleased = nullptr;  // the queue of owners being freed, so freeing never recurses
  explicit Owner(Type t) noexcept : type(t) {}
};

PLATFORM_EXPORT void Release(Owner* owner) noexcept;

// The body of a long string or data: its owner, its length, then its bytes. Known here so that
// reading a string's bytes is inline: it is on the path of every string and key written.
struct TextBody {
  Owner* owner;
  std::size_t size;
  const char* bytes() const noexcept { return reinterpret_cast<const char*>(this + 1); }
};

// Nodes are built in place by the reader and the device-file decoder.
struct ValueAccess;

}  // namespace detail

// A cloud value: string, number (integer, unsigned integer beyond INT64_MAX, floating point or
// boolean, kept apart), date, raw bytes, array, dictionary with string keys, or the null object
// that JSON null reads as. "No value" is never a Value: it is an empty std::optional<Value> or a
// null pointer. A Value is immutable once built, 16 bytes, and safe to share between threads:
// scalars and strings of up to 14 bytes are held inline; anything longer points into a
// reference-counted owner, so copying a value costs one atomic increment, never a deep copy.
//
// The values of a parsed document live in one arena that is freed at once when the last value
// taken from it goes away: a value kept from a document keeps all of that document's memory.
class PLATFORM_EXPORT Value {
 public:
  enum class Kind : std::uint8_t { Null, Boolean, Integer, Unsigned, Real, String, Date, Data, Array, Dictionary };

  // The longest string or data held inside the value itself.
  static constexpr std::size_t kInlineBytes = 14;

  // The null object.
  Value() noexcept : kind_(Kind::Null), form_(0), inline_{}, scalar_{.u = 0} {}
  Value(const Value& other) noexcept : Value(other, Raw{}) { retain(); }
  Value(Value&& other) noexcept : Value(other, Raw{}) { other.becomeNull(); }
  Value& operator=(const Value& other) noexcept {
    Value copy(other);
    swap(copy);
    return *this;
  }
  Value& operator=(Value&& other) noexcept {
    Value moved(std::move(other));
    swap(moved);
    return *this;
  }
  ~Value() {
    if (form_ == kPointer) detail::Release(owner());
  }
  void swap(Value& other) noexcept;

  static Value null() noexcept { return Value(); }
  static Value boolean(bool b) noexcept;
  static Value integer(std::int64_t i) noexcept;
  // Integers above INT64_MAX keep their exact value; smaller ones become Kind::Integer.
  static Value unsignedInteger(std::uint64_t u) noexcept;
  static Value real(double d) noexcept;
  static Value string(std::string_view s);
  // Seconds since 1970-01-01 00:00:00 UTC.
  static Value date(double secondsSince1970) noexcept;
  static Value data(std::string_view bytes);
  // The container in one block with its members: they move into it, and so do the bytes of
  // long strings, data and keys among them that no other value holds. Views taken from the
  // builder's members do not survive this; take them from the new value's members.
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

  // Typed views, when the value is of that kind. A short string's bytes are inside the Value:
  // the view is valid while this Value object (not only its payload) lives.
  std::optional<std::string_view> asString() const noexcept {
    if (kind_ != Kind::String) return std::nullopt;
    return bytes();
  }
  std::optional<std::string_view> asData() const noexcept {
    if (kind_ != Kind::Data) return std::nullopt;
    return bytes();
  }
  const Array* asArray() const noexcept {
    return kind_ == Kind::Array ? static_cast<const Array*>(scalar_.p) : nullptr;
  }
  const Dictionary* asDictionary() const noexcept {
    return kind_ == Kind::Dictionary ? static_cast<const Dictionary*>(scalar_.p) : nullptr;
  }

  // Whether this is a string whose text is known to be well-formed UTF-8 without looking at it:
  // a long string checked when it was made (by Value::string, or read from JSON text). False for
  // short strings and for text of unknown form, which a caller that needs to know checks itself.
  bool textKnownValid() const noexcept { return kind_ == Kind::String && form_ == kPointer && owner()->validText; }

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
  friend struct detail::ValueAccess;
  friend class Array;
  friend class Dictionary;
  friend class Key;
  struct Raw {};

  // form_: a string's or data's inline length (0..14), or kPointer when the payload is a
  // pointer to an owned body. Scalars, null and inline text have no owner.
  static constexpr std::uint8_t kPointer = 0xFF;

  // A bitwise copy that takes no reference: the caller does, or moves.
  Value(const Value& other, Raw) noexcept
      : kind_(other.kind_), form_(other.form_), inline_{}, scalar_(other.scalar_) {
    std::memcpy(inline_, other.inline_, sizeof inline_);
  }
  void becomeNull() noexcept {
    kind_ = Kind::Null;
    form_ = 0;
    scalar_.u = 0;
  }
  detail::Owner* owner() const noexcept { return *static_cast<detail::Owner* const*>(scalar_.p); }
  void retain() const noexcept {
    if (form_ == kPointer) owner()->refs.fetch_add(1, std::memory_order_relaxed);
  }
  // The room (whole words) a long string's or data's bytes take in the block of a container
  // being made, when they are in a block of their own that no other value holds; 0 otherwise.
  std::size_t textToAdopt() const noexcept;
  // Moves those bytes to `at`, a body owned by `container`, and frees their block: the value then
  // points into the container's block and holds no reference of its own. Returns the room used.
  std::size_t adoptText(detail::Owner* container, char* at) noexcept;
  // Whether a text about to be adopted keeps the container's texts known valid: data does (it is
  // never read as a string), a string when its own block was found valid.
  bool adoptedValid() const noexcept { return kind_ != Kind::String || owner()->validText; }
  std::string_view bytes() const noexcept {
    if (form_ == kPointer) {
      const auto* body = static_cast<const detail::TextBody*>(scalar_.p);
      return {body->bytes(), body->size};
    }
    return {reinterpret_cast<const char*>(this) + 2, form_};
  }
  void setText(std::string_view s);

  Kind kind_;
  std::uint8_t form_;
  char inline_[6];  // with scalar_, the 14 bytes of inline text
  union Scalar {
    bool b;
    std::int64_t i;
    std::uint64_t u;
    double d;
    const void* p;  // the body: starts with its detail::Owner*
  } scalar_;
};
static_assert(sizeof(Value) == 16);

// An ordered sequence of values. Built like a vector; once wrapped in a Value it is shared and
// never changes. The arrays of a parsed document are views into its arena.
class PLATFORM_EXPORT Array {
 public:
  using value_type = Value;
  using const_iterator = const Value*;
  using iterator = const Value*;

  Array() noexcept = default;
  Array(std::initializer_list<Value> items);
  Array(const Array& other);
  Array(Array&& other) noexcept;
  Array& operator=(Array other) noexcept;
  ~Array();

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  const Value* data() const noexcept { return data_; }
  const Value* begin() const noexcept { return data_; }
  const Value* end() const noexcept { return data_ + size_; }
  const Value& front() const noexcept { return data_[0]; }
  const Value& back() const noexcept { return data_[size_ - 1]; }
  const Value& operator[](std::size_t i) const noexcept { return data_[i]; }

  void reserve(std::size_t n);
  void push_back(Value v);
  template <class... Args>
  void emplace_back(Args&&... args) {
    push_back(Value(std::forward<Args>(args)...));
  }

  friend PLATFORM_EXPORT bool operator==(const Array& a, const Array& b) noexcept;

 private:
  friend struct detail::ValueAccess;
  friend class Value;

  detail::Owner* owner_ = nullptr;  // set once the array is a value's payload
  Value* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;  // of a heap buffer this array owns; 0 for an arena's view
};

// A dictionary key: text, held inline up to 14 bytes like a string value.
class PLATFORM_EXPORT Key {
 public:
  Key() noexcept = default;
  explicit Key(std::string_view text) : text_(Value::string(text)) {}

  std::string_view view() const noexcept { return text_.bytes(); }
  operator std::string_view() const noexcept { return view(); }
  std::string str() const { return std::string(view()); }
  const char* data() const noexcept { return view().data(); }
  std::size_t size() const noexcept { return view().size(); }
  bool empty() const noexcept { return view().empty(); }
  // As Value::textKnownValid.
  bool textKnownValid() const noexcept { return text_.textKnownValid(); }

  friend bool operator==(const Key& a, const Key& b) noexcept { return a.view() == b.view(); }
  friend bool operator==(const Key& a, std::string_view b) noexcept { return a.view() == b; }
  friend auto operator<=>(const Key& a, std::string_view b) noexcept { return a.view() <=> b; }
  friend PLATFORM_EXPORT std::ostream& operator<<(std::ostream& out, const Key& key);

 private:
  friend class Value;
  friend struct detail::ValueAccess;
  Value text_;
};

// A dictionary with string keys, unique, in insertion order. Lookup is O(1) on average: small
// dictionaries are scanned, larger ones keep an open-addressing index over their entries.
// Mutable while it is being built; once wrapped in a Value it is shared and never changes.
class PLATFORM_EXPORT Dictionary {
 public:
  using Entry = std::pair<Key, Value>;

  Dictionary() noexcept = default;
  Dictionary(const Dictionary& other);
  Dictionary(Dictionary&& other) noexcept;
  Dictionary& operator=(Dictionary other) noexcept;
  ~Dictionary();

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  void reserve(std::size_t n);

  // Inserts, or replaces the value of an existing key in its place.
  void set(std::string_view key, Value value);
  const Value* find(std::string_view key) const noexcept;
  bool contains(std::string_view key) const noexcept { return find(key) != nullptr; }

  const Entry* begin() const noexcept { return entries_; }
  const Entry* end() const noexcept { return entries_ + size_; }
  std::span<const Entry> entries() const noexcept { return {entries_, size_}; }

  friend PLATFORM_EXPORT bool operator==(const Dictionary& a, const Dictionary& b) noexcept;

  // Dictionaries above this many entries keep an index.
  static constexpr std::size_t kScanLimit = 8;

 private:
  friend struct detail::ValueAccess;
  friend class Value;
  std::size_t slotOf(std::string_view key, std::size_t hash) const noexcept;
  void rebuildIndex(std::size_t capacity);
  void grow(std::size_t capacity);

  detail::Owner* owner_ = nullptr;  // set once the dictionary is a value's payload
  Entry* entries_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;        // of heap buffers this dictionary owns; 0 for an arena's view
  std::uint32_t* index_ = nullptr;  // 0 = empty slot, else entry position + 1
  std::size_t indexSize_ = 0;       // a power of two, or 0 below kScanLimit entries
};

// Boundary text: the platform string for NUL-terminated text, if it is valid UTF-8.
// A null pointer is no value too; callers that read null as "" do so themselves.
PLATFORM_EXPORT std::optional<std::string> StringWithUTF8String(const char* text);
PLATFORM_EXPORT bool IsValidUTF8(std::string_view bytes) noexcept;

}  // namespace platform
