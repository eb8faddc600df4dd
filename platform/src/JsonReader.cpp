#include <simdjson.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "JsonError.h"
#include "PerThread.h"
#include "Utf8.h"
#include "ValueArena.h"
#include "platform/NSJSONSerialization.h"

namespace platform {

namespace {

namespace dom = simdjson::dom;
namespace od = simdjson::ondemand;

using json::kReadErrorCode;
using json::MakeError;

// The DOM parser validates the whole text (structure, UTF-8, escapes, numbers) with the fastest
// kernels the processor has; the values are then built by one iterative walk over its tape. When
// the parser fails, the On-Demand iterator walks the same text once more, only to find where.

// The parser's own nesting limit sits just above ours, so that absurdly deep text fails early
// in the parser, while the limit that decides (kMaxDepth) is checked by the walk below.
constexpr std::size_t kParserDepth = NSJSONSerialization::kMaxDepth + 2;

// Buffers kept per thread between calls, at most: after a larger document the reader releases
// its parser (whose buffers take about 14 bytes per byte of document) and input copy, so one
// huge call does not pin its memory for the life of the thread.
constexpr std::size_t kKeepReadBytes = std::size_t{2} << 20;

// The parser keeps the nesting limit it was first allocated with when it later grows.
dom::parser makeParser() {
  dom::parser parser;
  if (parser.allocate(std::size_t{64} << 10, kParserDepth)) {
    // Out of memory: parse() retries the allocation and reports the failure.
  }
  return parser;
}

struct BuildFrame {
  dom::array::iterator item, itemsEnd;
  dom::object::iterator field, fieldsEnd;
  Value* items = nullptr;               // an array's nodes, in the arena
  Dictionary::Entry* fields = nullptr;  // an object's entries, in the arena
  std::size_t count = 0;                // how many of them the text has
  std::size_t filled = 0;
  Value* target = nullptr;              // the node that becomes this container
  bool object = false;
};

// Parser, padded input copy and walk stack, kept per thread so that reading a document allocates
// only the values it returns.
struct ReaderState {
  dom::parser parser = makeParser();
  std::unique_ptr<char[]> input;
  std::size_t inputCapacity = 0;
  std::vector<BuildFrame> frames;

  char* copy(std::string_view bytes) {
    const std::size_t needed = bytes.size() + simdjson::SIMDJSON_PADDING;
    if (inputCapacity < needed) {
      input.reset(new char[needed]);
      inputCapacity = needed;
    }
    std::memcpy(input.get(), bytes.data(), bytes.size());
    std::memset(input.get() + bytes.size(), 0, simdjson::SIMDJSON_PADDING);
    return input.get();
  }

  void trim() {
    frames.clear();
    if (inputCapacity > kKeepReadBytes + simdjson::SIMDJSON_PADDING) {
      input.reset();
      inputCapacity = 0;
    }
    if (parser.capacity() > kKeepReadBytes) parser = makeParser();
  }
};

// Per thread, in a cache that exit does not destroy: a document read during exit (or on a thread
// still running then) finds its parser whole.
ReaderState& readerState() { return PerThread<ReaderState>::get(); }

// Whether text is a JSON integer: an optional minus, then 0 or digits without a leading zero.
bool isIntegerText(std::string_view t) noexcept {
  std::size_t i = (!t.empty() && t[0] == '-') ? 1 : 0;
  if (i == t.size()) return false;
  if (t[i] == '0') return i + 1 == t.size();
  for (; i < t.size(); ++i)
    if (t[i] < '0' || t[i] > '9') return false;
  return true;
}

// The double an integer too long for 64 bits reads as; no value when it is beyond a double's range.
std::optional<double> bigInteger(std::string_view t) noexcept {
  if (!isIntegerText(t)) return std::nullopt;
  double d = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
  if (ec != std::errc() || ptr != t.data() + t.size() || !std::isfinite(d)) return std::nullopt;
  return d;
}

bool isNumberByte(char c) noexcept {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// The parser refuses integers beyond 64 bits, failing the whole text. This finds them, outside
// strings, and overwrites each in the (padded, private) copy with "0" and spaces, which the parser
// accepts; the walk then puts the real values back, matched by their position among all the
// numbers of the text. Only called after the parser reported a number error, so the text is
// valid UTF-8 with closed strings. An integer beyond a double's range is left alone, and the
// parser rejects it again.
struct BigIntegers {
  std::vector<std::pair<std::size_t, double>> values;  // (number's ordinal, value), ascending
};

BigIntegers replaceBigIntegers(char* text, std::size_t size) {
  BigIntegers found;
  std::size_t ordinal = 0;
  for (std::size_t i = 0; i < size;) {
    const char c = text[i];
    if (c == '"') {
      for (++i; i < size && text[i] != '"'; ++i)
        if (text[i] == '\\') ++i;
      ++i;
      continue;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      std::size_t end = i;
      while (end < size && isNumberByte(text[end])) ++end;
      std::string_view token(text + i, end - i);
      std::int64_t si;
      std::uint64_t ui;
      const bool fits = std::from_chars(token.data(), token.data() + token.size(), si).ec == std::errc() ||
                        std::from_chars(token.data(), token.data() + token.size(), ui).ec == std::errc();
      if (!fits) {
        if (std::optional<double> d = bigInteger(token)) {
          found.values.emplace_back(ordinal, *d);
          text[i] = '0';
          std::memset(text + i + 1, ' ', token.size() - 1);
        }
      }
      ++ordinal;
      i = end;
      continue;
    }
    ++i;
  }
  return found;
}

// Builds the cloud value of a parsed document with an explicit stack, checking kMaxDepth: every
// node, string and table goes into one arena, sized from the text.
class Builder {
 public:
  Builder(std::vector<BuildFrame>& frames, const BigIntegers* big) : frames_(frames), big_(big) {}

  // No value when the document nests deeper than kMaxDepth.
  std::optional<Value> build(dom::element root, std::size_t textSize);

 private:
  using Access = detail::ValueAccess;
  bool open(dom::element e, Value* target);
  void close();
  // The node the next value of the innermost container goes to (after its key, for an object).
  Value* nextSlot() {
    BuildFrame& f = frames_.back();
    if (!f.object) {
      ++f.item;
      return &f.items[f.filled++];
    }
    Dictionary::Entry* entry = &f.fields[f.filled++];
    Access::putKey(&entry->first, *arena_, f.field.key());
    return &entry->second;
  }
  void advance() {
    BuildFrame& f = frames_.back();
    if (f.object) ++f.field;
  }
  Value number(Value v) {
    if (big_ && next_ < big_->values.size() && big_->values[next_].first == ordinal_) v = Value::real(big_->values[next_++].second);
    ++ordinal_;
    return v;
  }

  std::vector<BuildFrame>& frames_;
  const BigIntegers* big_;
  detail::Arena* arena_ = nullptr;
  std::size_t ordinal_ = 0;
  std::size_t next_ = 0;
};

// The parser's count of a container's elements saturates at 24 bits; larger ones are counted.
template <class Container>
std::size_t countOf(Container c) {
  std::size_t n = c.size();
  if (n < 0xFFFFFF) return n;
  n = 0;
  for (auto it = c.begin(); it != c.end(); ++it) ++n;
  return n;
}

bool Builder::open(dom::element e, Value* target) {
  if (frames_.size() >= NSJSONSerialization::kMaxDepth) return false;
  BuildFrame& f = frames_.emplace_back();
  f.target = target;
  if (e.type() == dom::element_type::ARRAY) {
    dom::array a = e.get_array().value_unsafe();
    f.item = a.begin();
    f.itemsEnd = a.end();
    f.count = countOf(a);
    f.items = arena_->allocateArray<Value>(f.count);
    Access::putArray(target, *arena_, f.items, f.count);
  } else {
    dom::object o = e.get_object().value_unsafe();
    f.field = o.begin();
    f.fieldsEnd = o.end();
    f.count = countOf(o);
    f.fields = arena_->allocateArray<Dictionary::Entry>(f.count);
    f.object = true;
  }
  return true;
}

void Builder::close() {
  BuildFrame& f = frames_.back();
  if (f.object) Access::putDictionary(f.target, *arena_, f.fields, f.filled);  // a repeated key keeps the last value
  frames_.pop_back();
  if (!frames_.empty()) advance();
}

std::optional<Value> Builder::build(dom::element root, std::size_t textSize) {
  arena_ = detail::Arena::Create(textSize + textSize / 2);
  Value* top = arena_->allocateArray<Value>(1);
  if (!open(root, top)) {
    detail::Release(arena_);
    return std::nullopt;
  }
  // Frees the arena on every way out but success (depth, out of memory).
  struct Guard {
    detail::Arena* arena;
    ~Guard() {
      if (arena) detail::Release(arena);
    }
  } guard{arena_};
  while (!frames_.empty()) {
    BuildFrame& f = frames_.back();
    dom::element child;
    if (f.object) {
      if (f.field == f.fieldsEnd) {
        close();
        continue;
      }
      child = f.field.value();
    } else {
      if (f.item == f.itemsEnd) {
        close();
        continue;
      }
      child = *f.item;
    }
    Value* slot = nextSlot();
    switch (child.type()) {
      case dom::element_type::ARRAY:
      case dom::element_type::OBJECT:
        if (!open(child, slot)) {
          frames_.clear();
          return std::nullopt;  // the arena goes, with half-built nodes that nothing reads
        }
        continue;  // `f` may dangle from here on
      case dom::element_type::STRING:
        Access::putText(slot, *arena_, Value::Kind::String, child.get_string().value_unsafe());
        break;
      case dom::element_type::INT64:
        Access::putScalar(slot, number(Value::integer(child.get_int64().value_unsafe())));
        break;
      case dom::element_type::UINT64:
        Access::putScalar(slot, number(Value::unsignedInteger(child.get_uint64().value_unsafe())));
        break;
      case dom::element_type::DOUBLE:
        Access::putScalar(slot, number(Value::real(child.get_double().value_unsafe())));
        break;
      case dom::element_type::BOOL:
        Access::putScalar(slot, Value::boolean(child.get_bool().value_unsafe()));
        break;
      case dom::element_type::NULL_VALUE:
        Access::putScalar(slot, Value::null());
        break;
    }
    advance();
  }
  guard.arena = nullptr;
  return Access::adoptRoot(top);
}

// What a parser error means, in words for the error's description.
std::string describe(simdjson::error_code e) {
  switch (e) {
    case simdjson::DEPTH_ERROR:
      return "nesting deeper than " + std::to_string(NSJSONSerialization::kMaxDepth) + " levels";
    case simdjson::UTF8_ERROR:
      return "invalid UTF-8";
    case simdjson::NUMBER_ERROR:
      return "an invalid number, or one beyond a double's range";
    case simdjson::STRING_ERROR:
      return "an invalid string escape or a lone surrogate";
    case simdjson::UNCLOSED_STRING:
      return "an unterminated string";
    case simdjson::UNESCAPED_CHARS:
      return "a control character not escaped inside a string";
    case simdjson::T_ATOM_ERROR:
    case simdjson::F_ATOM_ERROR:
    case simdjson::N_ATOM_ERROR:
      return "an invalid literal";
    case simdjson::EMPTY:
      return "no JSON text";
    case simdjson::TAPE_ERROR:
    case simdjson::INCOMPLETE_ARRAY_OR_OBJECT:
      return "malformed structure (a missing or extra comma, colon, bracket, brace or key)";
    default:
      return simdjson::error_message(e);
  }
}

// The offset of the first byte that is not part of valid UTF-8. Failure path only.
std::size_t firstInvalidUTF8(const char* p, std::size_t n) noexcept { return ValidUTF8Prefix(p, n); }

// Where the On-Demand iterator stands, when it can tell.
const char* location(simdjson::simdjson_result<const char*> r) noexcept {
  const char* p = nullptr;
  return std::move(r).get(p) == simdjson::SUCCESS ? p : nullptr;
}

// Walks text the parser refused with the On-Demand iterator, to find where the fault is: a
// pointer into the text, or null when the iterator cannot tell. Failure path only. Iterative,
// bounded by kMaxDepth.
const char* locateFault(const char* text, std::size_t size, std::size_t capacity) {
  struct Frame {
    od::array_iterator item, itemsEnd;
    od::object_iterator field, fieldsEnd;
    bool object;
  };
  auto fail = [](simdjson::error_code, const char* at) { return at; };
  od::parser parser(simdjson::SIMDJSON_MAXSIZE_BYTES);
  od::document doc;
  if (auto e = parser.iterate(text, size, capacity).get(doc))
    return fail(e, e == simdjson::UTF8_ERROR ? text + firstInvalidUTF8(text, size) : nullptr);
  std::vector<Frame> frames;
  auto open = [&](od::value v, od::json_type type) -> simdjson::error_code {
    Frame f{};
    if (type == od::json_type::array) {
      od::array a;
      if (auto e = v.get_array().get(a)) return e;
      if (auto e = a.begin().get(f.item)) return e;
      if (auto e = a.end().get(f.itemsEnd)) return e;
    } else {
      od::object o;
      if (auto e = v.get_object().get(o)) return e;
      if (auto e = o.begin().get(f.field)) return e;
      if (auto e = o.end().get(f.fieldsEnd)) return e;
      f.object = true;
    }
    frames.push_back(f);
    return simdjson::SUCCESS;
  };
  od::value top;
  od::json_type type;
  if (auto e = doc.get_value().get(top)) return fail(e, location(doc.current_location()));
  if (auto e = top.type().get(type)) return fail(e, location(doc.current_location()));
  if (type != od::json_type::array && type != od::json_type::object) return text;
  if (auto e = open(top, type)) return fail(e, location(doc.current_location()));
  while (!frames.empty()) {
    Frame& f = frames.back();
    od::value child;
    if (f.object) {
      if (!(f.field != f.fieldsEnd)) {
        frames.pop_back();
        if (!frames.empty()) frames.back().object ? (void)++frames.back().field : (void)++frames.back().item;
        continue;
      }
      od::field field;
      std::string_view key;
      if (auto e = (*f.field).get(field)) return fail(e, location(doc.current_location()));
      if (auto e = field.unescaped_key().get(key)) return fail(e, location(doc.current_location()));
      child = field.value();
    } else {
      if (!(f.item != f.itemsEnd)) {
        frames.pop_back();
        if (!frames.empty()) frames.back().object ? (void)++frames.back().field : (void)++frames.back().item;
        continue;
      }
      if (auto e = (*f.item).get(child)) return fail(e, location(doc.current_location()));
    }
    const char* at = location(child.current_location());
    if (auto e = child.type().get(type)) return fail(e, at);
    simdjson::error_code e = simdjson::SUCCESS;
    switch (type) {
      case od::json_type::array:
      case od::json_type::object:
        if (frames.size() >= NSJSONSerialization::kMaxDepth) return at;
        if ((e = open(child, type))) return fail(e, at);
        continue;
      case od::json_type::string: {
        std::string_view s;
        e = child.get_string().get(s);
        break;
      }
      case od::json_type::number: {
        od::number n;
        e = child.get_number().get(n);
        if (e == simdjson::NUMBER_ERROR) {
          std::string_view t = child.raw_json_token();
          while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\n' || t.back() == '\r')) t.remove_suffix(1);
          if (bigInteger(t)) e = simdjson::SUCCESS;
        }
        break;
      }
      case od::json_type::boolean: {
        bool b;
        e = child.get_bool().get(b);
        break;
      }
      case od::json_type::null: {
        bool isNull = false;
        e = child.is_null().get(isNull);
        if (!e && !isNull) e = simdjson::N_ATOM_ERROR;
        break;
      }
    }
    if (e) return fail(e, at);
    Frame& parent = frames.back();
    parent.object ? (void)++parent.field : (void)++parent.item;
  }
  return nullptr;  // the iterator found nothing; the fault lies after the top-level value
}

}  // namespace

std::optional<Value> NSJSONSerialization::JSONObjectWithData(std::string_view bytes, unsigned /*options*/,
                                                             NSErrorPtr* error) {
  std::size_t skipped = 0;
  if (bytes.size() >= 3 && std::memcmp(bytes.data(), "\xEF\xBB\xBF", 3) == 0) {
    bytes.remove_prefix(3);
    skipped = 3;
  }
  ReaderState& s = readerState();
  auto fault = [&](const std::string& why, const char* at) -> std::optional<Value> {
    if (error) {
      std::string description = "The data couldn't be read because it isn't in the correct format: " + why;
      std::optional<std::size_t> where;
      if (at && at >= s.input.get() && at <= s.input.get() + bytes.size()) {
        where = static_cast<std::size_t>(at - s.input.get()) + skipped;
        description += " (around byte " + std::to_string(*where) + ")";
      }
      *error = MakeError(kReadErrorCode, description + ".", where);
    }
    s.trim();
    return std::nullopt;
  };
  // Finding where the fault is walks the text again; only worth it when someone asks.
  auto locate = [&](char* text) -> const char* {
    if (!error) return nullptr;
    std::memcpy(text, bytes.data(), bytes.size());  // the copy may hold replaced integers
    return locateFault(text, bytes.size(), s.inputCapacity);
  };

  try {
    s.trim();  // also drops whatever a read interrupted by allocation failure left behind
    char* text = s.copy(bytes);
    dom::element root;
    simdjson::error_code e = s.parser.parse(text, bytes.size(), false).get(root);
    BigIntegers big;
    if (e == simdjson::NUMBER_ERROR) {
      big = replaceBigIntegers(text, bytes.size());
      if (!big.values.empty()) e = s.parser.parse(text, bytes.size(), false).get(root);
    }
    if (e) return fault(describe(e), locate(text));
    if (root.type() != dom::element_type::ARRAY && root.type() != dom::element_type::OBJECT)
      return fault("the top level is not an array or object", text);

    std::optional<Value> result = Builder(s.frames, big.values.empty() ? nullptr : &big).build(root, bytes.size());
    if (!result) return fault(describe(simdjson::DEPTH_ERROR), locate(text));
    s.trim();
    return result;
  } catch (const std::bad_alloc&) {
    // Out of memory for the copy, the parser's buffers or the values: an error like any other,
    // never an exception through the callers' noexcept boundary.
    s.frames.clear();
    return fault("not enough memory to read " + std::to_string(bytes.size()) + " bytes", nullptr);
  }
}

}  // namespace platform
