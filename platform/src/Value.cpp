#include "platform/Value.h"

#include "Utf8.h"

#include <charconv>
#include <cmath>
#include <cctype>
#include <cstring>
#include <ctime>
#include <functional>
#include <limits>

namespace platform {

namespace {

template <class T>
const T* payload(const std::shared_ptr<const void>& heap) noexcept {
  return static_cast<const T*>(heap.get());
}

// Skips leading white space as the platform's numeric text conversions do.
std::string_view skipSpace(std::string_view s) noexcept {
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r' || s[i] == '\v' || s[i] == '\f'))
    ++i;
  return s.substr(i);
}

std::int32_t saturate32(double d) noexcept {
  if (std::isnan(d)) return 0;
  if (d >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  if (d <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(d);  // truncates toward zero
}

std::int32_t saturate32(std::int64_t i) noexcept {
  if (i > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  if (i < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(i);
}

std::int32_t intFromText(std::string_view s) noexcept {
  s = skipSpace(s);
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  std::int64_t magnitude = 0;
  for (char c : s) {
    if (c < '0' || c > '9') break;
    magnitude = magnitude * 10 + (c - '0');
    if (magnitude > (std::int64_t{1} << 32)) break;  // already saturated either way
  }
  return saturate32(negative ? -magnitude : magnitude);
}

double doubleFromText(std::string_view s) noexcept {
  s = skipSpace(s);
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  double d = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  (void)ptr;
  if (ec == std::errc::result_out_of_range) return 0;  // from_chars leaves d unset then
  return ec == std::errc() ? d : 0;
}

std::string formatReal(double d) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, res.ptr);
}

void indent(std::string& out, int level) { out.append(static_cast<std::size_t>(level) * 4, ' '); }

void describe(const Value& v, std::string& out, int level);

void describeText(const std::string& s, std::string& out, bool nested) {
  bool plain = !s.empty();
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    if (!(std::isalnum(u) || c == '_' || c == '.' || c == '$' || c == '/' || c == ':' || u >= 0x80)) plain = false;
  }
  if (!nested || plain) {
    out += s;
    return;
  }
  out += '"';
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

void describe(const Value& v, std::string& out, int level) {
  switch (v.kind()) {
    case Value::Kind::Null:
      out += "<null>";
      return;
    case Value::Kind::Boolean:
      out += v.booleanPayload() ? "1" : "0";
      return;
    case Value::Kind::Integer:
      out += std::to_string(v.integerPayload());
      return;
    case Value::Kind::Unsigned:
      out += std::to_string(v.unsignedPayload());
      return;
    case Value::Kind::Real:
      out += formatReal(v.realPayload());
      return;
    case Value::Kind::String:
      describeText(*v.asString(), out, level > 0);
      return;
    case Value::Kind::Date: {
      double secs = v.realPayload();
      if (!std::isfinite(secs) || secs < -6.2e10 || secs > 2.5e11) {
        out += formatReal(secs);
        return;
      }
      std::time_t t = static_cast<std::time_t>(std::floor(secs));
      std::tm tm{};
      gmtime_r(&t, &tm);
      char buf[64];
      std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S +0000", &tm);
      out += buf;
      return;
    }
    case Value::Kind::Data: {
      static const char* hex = "0123456789abcdef";
      out += '<';
      const std::string& bytes = *v.asData();
      for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i && i % 4 == 0) out += ' ';
        unsigned char b = static_cast<unsigned char>(bytes[i]);
        out += hex[b >> 4];
        out += hex[b & 15];
      }
      out += '>';
      return;
    }
    case Value::Kind::Array: {
      const Array& items = *v.asArray();
      out += "(";
      for (std::size_t i = 0; i < items.size(); ++i) {
        out += i ? ",\n" : "\n";
        indent(out, level + 1);
        describe(items[i], out, level + 1);
      }
      if (!items.empty()) {
        out += '\n';
        indent(out, level);
      }
      out += ")";
      return;
    }
    case Value::Kind::Dictionary: {
      const Dictionary& d = *v.asDictionary();
      out += "{\n";
      for (const auto& [key, value] : d) {
        indent(out, level + 1);
        describeText(key, out, true);
        out += " = ";
        describe(value, out, level + 1);
        out += ";\n";
      }
      indent(out, level);
      out += "}";
      return;
    }
  }
}

}  // namespace

Value Value::boolean(bool b) noexcept {
  Value v;
  v.kind_ = Kind::Boolean;
  v.scalar_.b = b;
  return v;
}

Value Value::integer(std::int64_t i) noexcept {
  Value v;
  v.kind_ = Kind::Integer;
  v.scalar_.i = i;
  return v;
}

Value Value::unsignedInteger(std::uint64_t u) noexcept {
  if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return integer(static_cast<std::int64_t>(u));
  Value v;
  v.kind_ = Kind::Unsigned;
  v.scalar_.u = u;
  return v;
}

Value Value::real(double d) noexcept {
  Value v;
  v.kind_ = Kind::Real;
  v.scalar_.d = d;
  return v;
}

Value Value::date(double secondsSince1970) noexcept {
  Value v;
  v.kind_ = Kind::Date;
  v.scalar_.d = secondsSince1970;
  return v;
}

Value Value::string(std::string s) {
  Value v;
  v.kind_ = Kind::String;
  v.heap_ = std::make_shared<const std::string>(std::move(s));
  return v;
}

Value Value::data(std::string bytes) {
  Value v;
  v.kind_ = Kind::Data;
  v.heap_ = std::make_shared<const std::string>(std::move(bytes));
  return v;
}

Value Value::array(Array items) {
  Value v;
  v.kind_ = Kind::Array;
  v.heap_ = std::make_shared<const Array>(std::move(items));
  return v;
}

Value Value::dictionary(Dictionary entries) {
  Value v;
  v.kind_ = Kind::Dictionary;
  v.heap_ = std::make_shared<const Dictionary>(std::move(entries));
  return v;
}

const std::string* Value::asString() const noexcept {
  return kind_ == Kind::String ? payload<std::string>(heap_) : nullptr;
}
const std::string* Value::asData() const noexcept {
  return kind_ == Kind::Data ? payload<std::string>(heap_) : nullptr;
}
const Array* Value::asArray() const noexcept { return kind_ == Kind::Array ? payload<Array>(heap_) : nullptr; }
const Dictionary* Value::asDictionary() const noexcept {
  return kind_ == Kind::Dictionary ? payload<Dictionary>(heap_) : nullptr;
}

double Value::doubleValue() const noexcept {
  switch (kind_) {
    case Kind::Boolean:
      return scalar_.b ? 1.0 : 0.0;
    case Kind::Integer:
      return static_cast<double>(scalar_.i);
    case Kind::Unsigned:
      return static_cast<double>(scalar_.u);
    case Kind::Real:
      return scalar_.d;
    case Kind::String:
      return doubleFromText(*asString());
    default:
      return 0.0;
  }
}

bool Value::boolValue() const noexcept {
  switch (kind_) {
    case Kind::Boolean:
      return scalar_.b;
    case Kind::Integer:
      return scalar_.i != 0;
    case Kind::Unsigned:
      return scalar_.u != 0;
    case Kind::Real:
      return scalar_.d != 0.0;
    case Kind::String: {
      std::string_view s = skipSpace(*asString());
      if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
      while (!s.empty() && s[0] == '0') s.remove_prefix(1);
      if (s.empty()) return false;
      char c = s[0];
      return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
    }
    default:
      return false;
  }
}

std::int32_t Value::intValue() const noexcept {
  switch (kind_) {
    case Kind::Boolean:
      return scalar_.b ? 1 : 0;
    case Kind::Integer:
      return saturate32(scalar_.i);
    case Kind::Unsigned:
      return std::numeric_limits<std::int32_t>::max();
    case Kind::Real:
      return saturate32(scalar_.d);
    case Kind::String:
      return intFromText(*asString());
    default:
      return 0;
  }
}

std::string Value::description() const {
  std::string out;
  describe(*this, out, 0);
  return out;
}

bool operator==(const Value& a, const Value& b) noexcept {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Value::Kind::Null:
      return true;
    case Value::Kind::Boolean:
      return a.scalar_.b == b.scalar_.b;
    case Value::Kind::Integer:
      return a.scalar_.i == b.scalar_.i;
    case Value::Kind::Unsigned:
      return a.scalar_.u == b.scalar_.u;
    case Value::Kind::Real:
    case Value::Kind::Date:
      return a.scalar_.d == b.scalar_.d;
    case Value::Kind::String:
    case Value::Kind::Data:
      return *payload<std::string>(a.heap_) == *payload<std::string>(b.heap_);
    case Value::Kind::Array:
      return a.heap_ == b.heap_ || *a.asArray() == *b.asArray();
    case Value::Kind::Dictionary:
      return a.heap_ == b.heap_ || *a.asDictionary() == *b.asDictionary();
  }
  return false;
}

// ---- Dictionary ----

void Dictionary::reserve(std::size_t n) {
  entries_.reserve(n);
  if (n > kScanLimit) {
    std::size_t capacity = 16;
    while (capacity < n * 2) capacity *= 2;
    if (capacity > index_.size()) rebuildIndex(capacity);
  }
}

std::size_t Dictionary::slotOf(std::string_view key, std::size_t hash) const noexcept {
  const std::size_t mask = index_.size() - 1;
  std::size_t slot = hash & mask;
  while (index_[slot] != 0) {
    if (entries_[index_[slot] - 1].first == key) return slot;
    slot = (slot + 1) & mask;
  }
  return slot;
}

void Dictionary::rebuildIndex(std::size_t capacity) {
  index_.assign(capacity, 0);
  const std::size_t mask = capacity - 1;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    std::size_t slot = std::hash<std::string_view>{}(entries_[i].first) & mask;
    while (index_[slot] != 0) slot = (slot + 1) & mask;
    index_[slot] = static_cast<std::uint32_t>(i + 1);
  }
}

void Dictionary::set(std::string key, Value value) {
  if (index_.empty()) {
    for (auto& entry : entries_) {
      if (entry.first == key) {
        entry.second = std::move(value);
        return;
      }
    }
    entries_.emplace_back(std::move(key), std::move(value));
    if (entries_.size() > kScanLimit) rebuildIndex(32);
    return;
  }
  const std::size_t hash = std::hash<std::string_view>{}(key);
  std::size_t slot = slotOf(key, hash);
  if (index_[slot] != 0) {
    entries_[index_[slot] - 1].second = std::move(value);
    return;
  }
  entries_.emplace_back(std::move(key), std::move(value));
  if (entries_.size() * 2 > index_.size()) {
    rebuildIndex(index_.size() * 2);
  } else {
    index_[slot] = static_cast<std::uint32_t>(entries_.size());
  }
}

const Value* Dictionary::find(std::string_view key) const noexcept {
  if (index_.empty()) {
    for (const auto& entry : entries_)
      if (entry.first == key) return &entry.second;
    return nullptr;
  }
  std::size_t slot = slotOf(key, std::hash<std::string_view>{}(key));
  return index_[slot] ? &entries_[index_[slot] - 1].second : nullptr;
}

bool operator==(const Dictionary& a, const Dictionary& b) noexcept {
  if (a.size() != b.size()) return false;
  for (const auto& [key, value] : a) {
    const Value* other = b.find(key);
    if (!other || !(*other == value)) return false;
  }
  return true;
}

// ---- Text ----

bool IsValidUTF8(std::string_view bytes) noexcept {
  return ValidUTF8Prefix(bytes.data(), bytes.size()) == bytes.size();
}

std::optional<std::string> StringWithUTF8String(const char* text) {
  if (!text) return std::nullopt;
  std::string_view view(text, std::strlen(text));
  if (!IsValidUTF8(view)) return std::nullopt;
  return std::string(view);
}

}  // namespace platform
