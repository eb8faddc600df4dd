#include "KeyValueFile.h"

#include <array>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <unordered_map>
#include <chrono>
#include <span>
#include <time.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/NSJSONSerialization.h"
#include "../src/JsonReader.h"

namespace platform::kvfile {

namespace {

constexpr std::size_t kMaxDepth = NSJSONSerialization::kMaxDepth;

NSErrorPtr formatError(const std::string& why) {
  Dictionary info;
  info.set(NSLocalizedDescriptionKey, Value::string(why));
  return std::make_shared<const NSError>(NSCocoaErrorDomain, 3840, std::move(info));
}

template <class Number>
std::string numberText(Number n) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, n);
  return ec == std::errc() ? std::string(buffer, end) : std::string();
}

template <class Number>
bool parseNumber(std::string_view text, Number* out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size();
}

constexpr char kHex[] = "0123456789abcdef";

std::string hexOf(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

constexpr int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Each character's digit value, or 16 for one that is not a lowercase hex digit: a text is good
// when no character gives 16, checked for the whole text at once.
constexpr auto kHexDigit = [] {
  std::array<std::uint8_t, 256> table{};
  for (int c = 0; c < 256; ++c) {
    const int digit = hexDigit(static_cast<char>(c));
    table[c] = static_cast<std::uint8_t>(digit < 0 ? 16 : digit);
  }
  return table;
}();

// Whether the text is hex digits that bytesOfHex takes, found without writing the bytes.
bool isHex(std::string_view hex) noexcept {
  if (hex.size() % 2 != 0) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(hex.data());
  std::size_t n = hex.size();
#if defined(__SSE2__)
  // Sixteen characters a step: each in '0'..'9' or in 'a'..'f'.
  const __m128i d0 = _mm_set1_epi8('0'), d9 = _mm_set1_epi8('9'), la = _mm_set1_epi8('a'), lf = _mm_set1_epi8('f');
  for (; n >= 16; p += 16, n -= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i digit = _mm_cmpeq_epi8(_mm_min_epu8(_mm_max_epu8(x, d0), d9), x);
    const __m128i letter = _mm_cmpeq_epi8(_mm_min_epu8(_mm_max_epu8(x, la), lf), x);
    if (_mm_movemask_epi8(_mm_or_si128(digit, letter)) != 0xFFFF) return false;
  }
#endif
  unsigned bad = 0;
  for (; n; ++p, --n) bad |= kHexDigit[*p];
  return (bad & 16) == 0;
}

// The bytes the hex digits spell, written to out (hex.size() / 2 of them); false when the text
// has an odd length or a character that is not a lowercase hex digit.
bool bytesOfHex(std::string_view hex, char* out) noexcept {
  const auto& kDigit = kHexDigit;
  if (hex.size() % 2 != 0) return false;
  unsigned bad = 0;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const unsigned hi = kDigit[static_cast<unsigned char>(hex[i])];
    const unsigned lo = kDigit[static_cast<unsigned char>(hex[i + 1])];
    bad |= hi | lo;
    *out++ = static_cast<char>(hi << 4 | lo);
  }
  return (bad & 16) == 0;
}

// A data token's value: short ones decoded on the stack, so that the value's own copy is the
// only allocation.
std::optional<Value> dataOfHex(std::string_view hex) {
  constexpr std::size_t kOnStack = 512;
  if (hex.size() / 2 <= kOnStack) {
    char bytes[kOnStack];
    if (!bytesOfHex(hex, bytes)) return std::nullopt;
    return Value::data(std::string_view(bytes, hex.size() / 2));
  }
  std::string bytes(hex.size() / 2, '\0');
  if (!bytesOfHex(hex, bytes.data())) return std::nullopt;
  return Value::data(bytes);
}

bool encodeInto(const Value& v, std::size_t depth, Array& out) {
  switch (v.kind()) {
    case Value::Kind::Null:
      out.push_back(Value::string("n"));
      return true;
    case Value::Kind::Boolean:
      out.push_back(Value::string(v.booleanPayload() ? "b:true" : "b:false"));
      return true;
    case Value::Kind::Integer:
      out.push_back(Value::string("i:" + numberText(v.integerPayload())));
      return true;
    case Value::Kind::Unsigned:
      out.push_back(Value::string("u:" + numberText(v.unsignedPayload())));
      return true;
    case Value::Kind::Real:
      out.push_back(Value::string("r:" + numberText(v.realPayload())));
      return true;
    case Value::Kind::Date:
      out.push_back(Value::string("t:" + numberText(v.realPayload())));
      return true;
    case Value::Kind::String:
      out.push_back(Value::string("s:" + std::string(*v.asString())));
      return true;
    case Value::Kind::Data:
      out.push_back(Value::string("d:" + hexOf(*v.asData())));
      return true;
    case Value::Kind::Array: {
      if (depth >= kMaxDepth) return false;
      const Array& items = *v.asArray();
      out.push_back(Value::string("a:" + numberText(items.size())));
      for (const Value& item : items)
        if (!encodeInto(item, depth + 1, out)) return false;
      return true;
    }
    case Value::Kind::Dictionary: {
      if (depth >= kMaxDepth) return false;
      const Dictionary& entries = *v.asDictionary();
      out.push_back(Value::string("o:" + numberText(entries.size())));
      for (const auto& [key, item] : entries) {
        out.push_back(Value::string(key));
        if (!encodeInto(item, depth + 1, out)) return false;
      }
      return true;
    }
  }
  return false;
}

template <class Number>
std::size_t numberLength(Number n) noexcept {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, n);
  return ec == std::errc() ? static_cast<std::size_t>(end - buffer) : 0;
}

// What encodeInto would add, in bytes of tokens; false where it would fail (too deep).
bool sizeInto(const Value& v, std::size_t depth, std::size_t& size) noexcept {
  switch (v.kind()) {
    case Value::Kind::Null:
      size += 1;
      return true;
    case Value::Kind::Boolean:
      size += v.booleanPayload() ? 6 : 7;
      return true;
    case Value::Kind::Integer:
      size += 2 + numberLength(v.integerPayload());
      return true;
    case Value::Kind::Unsigned:
      size += 2 + numberLength(v.unsignedPayload());
      return true;
    case Value::Kind::Real:
    case Value::Kind::Date:
      size += 2 + numberLength(v.realPayload());
      return true;
    case Value::Kind::String:
      size += 2 + v.asString()->size();
      return true;
    case Value::Kind::Data:
      size += 2 + 2 * v.asData()->size();
      return true;
    case Value::Kind::Array: {
      if (depth >= kMaxDepth) return false;
      const Array& items = *v.asArray();
      size += 2 + numberLength(items.size());
      for (const Value& item : items)
        if (!sizeInto(item, depth + 1, size)) return false;
      return true;
    }
    case Value::Kind::Dictionary: {
      if (depth >= kMaxDepth) return false;
      const Dictionary& entries = *v.asDictionary();
      size += 2 + numberLength(entries.size());
      for (const auto& [key, item] : entries) {
        size += key.size();
        if (!sizeInto(item, depth + 1, size)) return false;
      }
      return true;
    }
  }
  return false;
}

// A scalar token's value; no value when the token is malformed.
std::optional<Value> scalarOf(std::string_view token) {
  if (token == "n") return Value::null();
  if (token.size() < 2 || token[1] != ':') return std::nullopt;
  std::string_view body = token.substr(2);
  switch (token[0]) {
    case 'b':
      if (body == "true") return Value::boolean(true);
      if (body == "false") return Value::boolean(false);
      return std::nullopt;
    case 'i': {
      std::int64_t i = 0;
      if (!parseNumber(body, &i)) return std::nullopt;
      return Value::integer(i);
    }
    case 'u': {
      std::uint64_t u = 0;
      if (!parseNumber(body, &u)) return std::nullopt;
      return Value::unsignedInteger(u);
    }
    case 'r':
    case 't': {
      double d = 0;
      if (!parseNumber(body, &d)) return std::nullopt;
      return token[0] == 'r' ? Value::real(d) : Value::date(d);
    }
    case 's':
      return Value::string(body);
    case 'd':
      return dataOfHex(body);
    default:
      return std::nullopt;
  }
}

}  // namespace

std::size_t EncodedSize(const Value& value) noexcept {
  std::size_t size = 0;
  return sizeInto(value, 0, size) ? size : 0;
}

std::optional<Value> EncodeValue(const Value& value, NSErrorPtr* error) {
  Array tokens;
  if (!encodeInto(value, 0, tokens)) {
    if (error)
      *error = formatError("The value nests deeper than " + std::to_string(kMaxDepth) + " levels.");
    return std::nullopt;
  }
  return Value::array(std::move(tokens));
}

namespace {

bool isContainerToken(std::string_view t) noexcept { return t.size() > 2 && (t[0] == 'a' || t[0] == 'o') && t[1] == ':'; }

// One frame per open container while tokens are decoded: the items or entries read so far and
// how many are still due. A key is a view of its token, which outlives the decoding.
struct TokenFrame {
  bool dictionary;
  std::size_t remaining;
  Array items;
  Dictionary entries;
  std::string_view key;
  bool haveKey = false;
};

// Tokens read in order from an array of string values (a tree's value member).
struct ValueTokens {
  std::span<const Value> list;
  std::size_t at = 0;
  std::size_t count() const noexcept { return list.size(); }
  std::optional<std::string_view> next() noexcept { return list[at++].asString(); }
};

// Tokens read in order from their packed form (PackedTokens in KeyValueFile.h): a 32-bit count,
// then each token as a 32-bit length and its bytes, in this machine's byte order.
struct PackedTokenReader {
  std::string_view packed;
  std::size_t at = 4;
  std::size_t count() const noexcept { return packed.size() < 4 ? 0 : load(0); }
  std::optional<std::string_view> next() noexcept {
    const std::size_t size = load(at);
    const std::string_view token = packed.substr(at + 4, size);
    at += 4 + size;
    return token;
  }
  std::size_t load(std::size_t offset) const noexcept {
    std::uint32_t n;
    std::memcpy(&n, packed.data() + offset, 4);
    return n;
  }
};

// The value the tokens spell, as DecodeValue. `open` is the caller's stack of frames, kept from
// one value to the next so that a file's container values do not each allocate one.
template <class Tokens>
std::optional<Value> decodeTokens(Tokens list, std::vector<TokenFrame>& open) {
  const std::size_t count = list.count();
  // Most stored values are one scalar token.
  if (count == 1) {
    Tokens first = list;  // a look at the token, leaving it to the loop below
    const std::optional<std::string_view> token = first.next();
    if (!token) return std::nullopt;
    if (!isContainerToken(*token)) return scalarOf(*token);
  }
  using Frame = TokenFrame;
  open.clear();  // what a malformed value before this one left
  std::optional<Value> result;
  for (std::size_t i = 0; i < count; ++i) {
    const std::optional<std::string_view> token = list.next();
    if (!token || result) return std::nullopt;  // not a string, or tokens after the value
    if (!open.empty() && open.back().dictionary && !open.back().haveKey) {
      open.back().key = *token;
      open.back().haveKey = true;
      continue;
    }
    std::optional<Value> done;
    std::string_view t = *token;
    if (isContainerToken(t)) {
      std::size_t n = 0;
      if (!parseNumber(t.substr(2), &n)) return std::nullopt;
      bool dictionary = t[0] == 'o';
      // Every item takes at least one token, every entry two: a count beyond what is left is
      // malformed (and must not size an allocation).
      std::size_t left = count - i - 1;
      if (dictionary ? n > left / 2 : n > left) return std::nullopt;
      if (n == 0) {
        done = dictionary ? Value::dictionary({}) : Value::array({});
      } else {
        if (open.size() >= kMaxDepth) return std::nullopt;
        // Made in place: a frame moved in would construct and destroy both containers once more.
        Frame& frame = open.emplace_back();
        frame.dictionary = dictionary;
        frame.remaining = n;
        if (dictionary)
          open.back().entries.reserve(n);
        else
          open.back().items.reserve(n);
        continue;
      }
    } else {
      done = scalarOf(t);
      if (!done) return std::nullopt;
    }
    // Hand the finished value to its container, closing every container it completes.
    while (done) {
      if (open.empty()) {
        result = std::move(done);
        break;
      }
      Frame& top = open.back();
      if (top.dictionary) {
        top.entries.set(top.key, std::move(*done));
        top.haveKey = false;
      } else {
        top.items.push_back(std::move(*done));
      }
      done.reset();
      if (--top.remaining == 0) {
        done = top.dictionary ? Value::dictionary(std::move(top.entries)) : Value::array(std::move(top.items));
        open.pop_back();
      }
    }
  }
  if (!open.empty()) return std::nullopt;
  return result;
}

// How many decimal digits the text starts with.
std::size_t digitRun(std::string_view text) noexcept {
  std::size_t i = 0;
  // Eight bytes a step: the first that is not a digit is found exactly (a carry of the addition
  // only moves up, from a byte past it).
  while (text.size() - i >= 8) {
    std::uint64_t w;
    std::memcpy(&w, text.data() + i, 8);
    const std::uint64_t bad = ((w & 0xF0F0F0F0F0F0F0F0ull) ^ 0x3030303030303030ull) |
                              (((w + 0x0606060606060606ull) & 0xF0F0F0F0F0F0F0F0ull) ^ 0x3030303030303030ull);
    if (bad) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
      return i + static_cast<std::size_t>(__builtin_ctzll(bad)) / 8;
#else
      break;
#endif
    }
    i += 8;
  }
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  // The last few bytes as the 8 that end the text, when it has them: the bytes already counted
  // shifted out.
  if (i < text.size() && text.size() >= 8) {
    std::uint64_t w;
    std::memcpy(&w, text.data() + text.size() - 8, 8);
    const std::uint64_t bad = (((w & 0xF0F0F0F0F0F0F0F0ull) ^ 0x3030303030303030ull) |
                               (((w + 0x0606060606060606ull) & 0xF0F0F0F0F0F0F0F0ull) ^ 0x3030303030303030ull)) >>
                              (8 * (8 - (text.size() - i)));
    return bad ? i + static_cast<std::size_t>(__builtin_ctzll(bad)) / 8 : text.size();
  }
#endif
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  return i;
}

// Whether the text is a decimal that a double's reading certainly takes: an optional '-', 1 to
// 20 digits, and optionally '.' and 1 to 20 more (no exponent: never out of a double's range).
// What the writer writes for most reals; anything else is left to the reading itself.
bool plainDecimal(std::string_view text) noexcept {
  std::size_t i = !text.empty() && text[0] == '-' ? 1 : 0;
  auto digits = [&] {
    const std::size_t n = digitRun(text.substr(i));
    i += n;
    return n;
  };
  const std::size_t whole = digits();
  if (whole == 0 || whole > 20) return false;
  if (i == text.size()) return true;
  if (text[i] != '.') return false;
  ++i;
  const std::size_t fraction = digits();
  return fraction > 0 && fraction <= 20 && i == text.size();
}

// A scalar token scalarOf accepts, checked without making its value.
bool scalarWellFormed(std::string_view token) noexcept {
  if (token == "n") return true;
  if (token.size() < 2 || token[1] != ':') return false;
  const std::string_view body = token.substr(2);
  switch (token[0]) {
    case 'b':
      return body == "true" || body == "false";
    case 'i': {
      // Up to 18 digits, with or without a '-': in range whatever they are, as the reading
      // would find; anything else is left to the reading itself.
      const std::size_t sign = !body.empty() && body[0] == '-' ? 1 : 0;
      if (body.size() > sign && body.size() - sign <= 18 && digitRun(body.substr(sign)) == body.size() - sign)
        return true;
      std::int64_t i = 0;
      return parseNumber(body, &i);
    }
    case 'u': {
      std::uint64_t u = 0;
      return parseNumber(body, &u);
    }
    case 'r':
    case 't':
      return plainDecimal(body) || [&] {
        double d = 0;
        return parseNumber(body, &d);
      }();
    case 's':
      return true;
    case 'd':
      return isHex(body);
    default:
      return false;
  }
}

// Whether decodeTokens would make a value of the tokens: the same walk, with only the counts of
// the open containers kept. `open` is the caller's, reused.
struct OpenCount {
  bool dictionary;
  std::size_t remaining;
  bool haveKey;
};
// A stack of open containers that needs no allocation for the first few levels.
class OpenCounts {
 public:
  bool empty() const noexcept { return size_ == 0; }
  std::size_t size() const noexcept { return size_; }
  OpenCount& back() noexcept { return size_ <= kInline ? inline_[size_ - 1] : deeper_.back(); }
  void push_back(const OpenCount& c) {
    if (size_ < kInline)
      inline_[size_] = c;
    else
      deeper_.push_back(c);
    ++size_;
  }
  void pop_back() noexcept {
    if (size_ > kInline) deeper_.pop_back();
    --size_;
  }

 private:
  static constexpr std::size_t kInline = 16;
  OpenCount inline_[kInline];
  std::vector<OpenCount> deeper_;
  std::size_t size_ = 0;
};

template <class Tokens>
bool tokensWellFormed(Tokens list, OpenCounts& open) {
  const std::size_t count = list.count();
  bool result = false;
  for (std::size_t i = 0; i < count; ++i) {
    const std::optional<std::string_view> token = list.next();
    if (!token || result) return false;
    if (!open.empty() && open.back().dictionary && !open.back().haveKey) {
      open.back().haveKey = true;
      continue;
    }
    const std::string_view t = *token;
    if (isContainerToken(t)) {
      std::size_t n = 0;
      if (!parseNumber(t.substr(2), &n)) return false;
      const bool dictionary = t[0] == 'o';
      const std::size_t left = count - i - 1;
      if (dictionary ? n > left / 2 : n > left) return false;
      if (n > 0) {
        if (open.size() >= kMaxDepth) return false;
        open.push_back(OpenCount{dictionary, n, false});
        continue;
      }
    } else if (!scalarWellFormed(t)) {
      return false;
    }
    // A value is done: close every container it completes.
    for (;;) {
      if (open.empty()) {
        result = true;
        break;
      }
      OpenCount& top = open.back();
      top.haveKey = false;
      if (--top.remaining != 0) break;
      open.pop_back();
    }
  }
  return open.empty() && result;
}

// A stored value's member in a device file: "entries", then the key, then "value".
bool isStoredValue(std::span<const std::string_view> keys) {
  return keys.size() == 3 && keys[0] == "entries" && keys[2] == "value";
}

// The member key a decoded value takes in place of "value": not UTF-8, so no file can spell it.
constexpr std::string_view kDecodedValue = "\xFF" "value";

// Values decoded while the file is read, indexed by the integers left in their places.
struct DecodedValues {
  std::vector<Value> values;
  std::vector<TokenFrame> frames;  // decodeTokens' stack, reused
};

std::optional<std::size_t> decodeStoredValue(void* context, std::span<const Value> tokens) {
  auto* decoded = static_cast<DecodedValues*>(context);
  std::optional<Value> value = decodeTokens(ValueTokens{tokens}, decoded->frames);
  if (!value) return std::nullopt;  // stays an array of tokens, refused below
  decoded->values.push_back(std::move(*value));
  return decoded->values.size() - 1;
}

}  // namespace

std::optional<Value> DecodeValue(const Value& tokens) {
  const Array* list = tokens.asArray();
  if (!list) return std::nullopt;
  std::vector<TokenFrame> frames;
  return decodeTokens(ValueTokens{std::span<const Value>(list->data(), list->size())}, frames);
}

bool TokenCheck::valueToken(std::string_view t) {
  if (isContainerToken(t)) {
    // The count: up to 18 digits read as they stand (what the reading gives them), anything
    // else left to the reading itself.
    std::size_t n = 0;
    const std::string_view count = t.substr(2);
    if (count.size() <= 18 && digitRun(count) == count.size()) {
      for (const char c : count) n = n * 10 + static_cast<std::size_t>(c - '0');
    } else if (!parseNumber(count, &n)) {
      return false;
    }
    // A count beyond the tokens that follow leaves the container open at the end, which
    // whole() refuses: nothing is sized from it here.
    if (n > 0) {
      if (depth_ >= kMaxDepth) return false;
      const Open open{n, t[0] == 'o', false};
      if (depth_ < kInline)
        inline_[depth_] = open;
      else
        deeper_.push_back(open);
      ++depth_;
      return true;
    }
  } else if (!scalarWellFormed(t)) {
    return false;
  }
  return closeValue();
}

bool TokensWellFormed(const Value& tokens) {
  const Array* list = tokens.asArray();
  if (!list) return false;
  OpenCounts open;
  return tokensWellFormed(ValueTokens{std::span<const Value>(list->data(), list->size())}, open);
}

std::optional<Value> DecodePackedTokens(std::string_view packed) {
  std::vector<TokenFrame> frames;
  // A container value: room for the few levels that most have, allocated once rather than as
  // each level opens (moving the open frames each time).
  if (PackedTokenReader{packed}.count() > 1) frames.reserve(4);
  return decodeTokens(PackedTokenReader{packed}, frames);
}

namespace {

// The entries member of a device file or a journal record.
Dictionary encodeEntries(const Entries& entries, std::vector<std::string>* skipped) {
  Dictionary encoded;
  encoded.reserve(entries.size());
  for (const auto& [key, entry] : entries) {
    Dictionary e;
    e.set("clock", Value::integer(static_cast<std::int64_t>(entry.clock)));
    if (entry.value) {
      std::optional<Value> tokens = EncodeValue(*entry.value, nullptr);
      if (!tokens) {
        if (skipped) skipped->push_back(key);
        continue;
      }
      e.set("value", std::move(*tokens));
    } else {
      e.set("removed", Value::boolean(true));
    }
    encoded.set(key, Value::dictionary(std::move(e)));
  }
  return encoded;
}

// Appends the well-formed entries of an entries member to *out (a later entry of a key replaces
// an earlier one, through *index), counting the malformed ones in *rejected.
// Values decoded while the text was read are taken from *decoded.
void decodeEntries(const Dictionary& entries, DecodedValues* decoded, Entries* out,
                   std::unordered_map<std::string, std::size_t>* index, std::size_t* rejected) {
  for (const auto& [key, value] : entries) {
    const Dictionary* e = value.asDictionary();
    // One pass over the members (the reader keeps one of each key: a repeated key's last value).
    // The last of "value" and its decoded form counts, as a repeated key keeps its last value.
    const Value* clock = nullptr;
    const Value* removed = nullptr;
    const Value* tokens = nullptr;
    const Value* made = nullptr;
    if (e) {
      for (const auto& [name, member] : *e) {
        const std::string_view n = name.view();
        if (n == "clock") {
          clock = &member;
        } else if (n == "value") {
          tokens = &member, made = nullptr;
        } else if (n == kDecodedValue) {
          made = &member, tokens = nullptr;
        } else if (n == "removed") {
          removed = &member;
        }
      }
    }
    Entry entry;
    bool ok = clock && clock->kind() == Value::Kind::Integer && clock->integerPayload() >= 0;
    if (ok) entry.clock = static_cast<std::uint64_t>(clock->integerPayload());
    if (ok && removed) {
      ok = !tokens && !made && removed->isBoolean() && removed->booleanPayload();
    } else if (ok) {
      const auto at = made ? static_cast<std::size_t>(made->integerPayload()) : 0;
      if (made && at < decoded->values.size())
        entry.value = std::move(decoded->values[at]);
      else
        entry.value = tokens ? DecodeValue(*tokens) : std::nullopt;
      ok = entry.value.has_value();
    }
    if (!ok) {
      ++*rejected;
      continue;
    }
    if (index) {
      auto [it, added] = index->try_emplace(key.str(), out->size());
      if (!added) {
        (*out)[it->second].second = std::move(entry);
        continue;
      }
    }
    out->emplace_back(key, std::move(entry));
  }
}

// CRC-32 (the common reflected polynomial 0xEDB88320) of a journal record's text.
std::uint32_t crc32(std::string_view bytes) {
  static constexpr auto kTable = [] {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int bit = 0; bit < 8; ++bit) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      table[i] = c;
    }
    return table;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : bytes) c = kTable[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

constexpr std::size_t kRecordHead = 2 + 8 + 1;  // "\n#", eight hex digits, a space

}  // namespace

std::optional<std::string> EncodeDeviceFile(const std::string& device, const Entries& entries,
                                            std::vector<std::string>* skipped, NSErrorPtr* error,
                                            std::string_view instance) {
  Dictionary root;
  root.set("format", Value::integer(kFormat));
  root.set("device", Value::string(device));
  if (!instance.empty()) root.set("instance", Value::string(std::string(instance)));
  root.set("entries", Value::dictionary(encodeEntries(entries, skipped)));
  return NSJSONSerialization::dataWithJSONObject(Value::dictionary(std::move(root)), 0, error);
}

std::optional<std::string> EncodeJournalRecord(const Entries& entries, std::vector<std::string>* skipped,
                                               NSErrorPtr* error, std::string_view instance) {
  Dictionary root;
  if (!instance.empty()) root.set("instance", Value::string(std::string(instance)));
  root.set("entries", Value::dictionary(encodeEntries(entries, skipped)));
  std::optional<std::string> body = NSJSONSerialization::dataWithJSONObject(Value::dictionary(std::move(root)), 0, error);
  if (!body) return std::nullopt;
  char head[kRecordHead + 1];
  std::snprintf(head, sizeof head, "\n#%08x ", static_cast<unsigned>(crc32(*body)));
  std::string record;
  record.reserve(kRecordHead + body->size());
  record.append(head, kRecordHead);
  record += *body;
  return record;
}

std::size_t JournalRoom(std::string_view text) noexcept {
  std::size_t end = text.size();
  while (end > 0 && text[end - 1] == '\n') --end;
  return text.size() - end;
}

std::optional<std::string_view> JournalRecordBody(std::string_view line) {
  std::uint32_t check = 0;
  bool whole = line.size() > kRecordHead && line[1] == '#' && line[kRecordHead - 1] == ' ';
  if (whole) {
    auto [ptr, ec] = std::from_chars(line.data() + 2, line.data() + kRecordHead - 1, check, 16);
    whole = ec == std::errc() && ptr == line.data() + kRecordHead - 1;
  }
  if (!whole) return std::nullopt;
  const std::string_view body = line.substr(kRecordHead);
  if (crc32(body) != check) return std::nullopt;
  return body;
}

std::optional<DeviceFile> DecodeDeviceFile(std::string_view text, NSErrorPtr* error) {
  NSErrorPtr local;
  NSErrorPtr* err = error ? error : &local;
  const std::size_t padding = JournalRoom(text);
  text.remove_suffix(padding);
  // The base document ends where the journal begins: at the first line that starts with '#',
  // which no JSON text can hold (a string cannot hold a raw line break). Stored values are
  // decoded from their tokens as the text is read, into values of their own (none keeps the
  // file's text or nodes alive); the document keeps only the entries' frames.
  const std::size_t journal = std::min(text.find("\n#"), text.size());
  DecodedValues decoded;
  const json::MemberDecoder decoder{4, &isStoredValue, &decodeStoredValue, &decoded, kDecodedValue};
  std::optional<Value> root = json::ReadDecodingMembers(text.substr(0, journal), err, decoder);
  if (!root) {
    if (!*err) *err = formatError("The file is not JSON.");
    return std::nullopt;
  }
  const Dictionary* top = root->asDictionary();
  const Value* format = top ? top->find("format") : nullptr;
  if (!format || format->kind() != Value::Kind::Integer || format->integerPayload() != kFormat) {
    *err = formatError("The file is not a key-value store file of format " + std::to_string(kFormat) + ".");
    return std::nullopt;
  }
  const Value* entries = top->find("entries");
  if (!entries || !entries->isDictionary()) {
    *err = formatError("The file has no entries.");
    return std::nullopt;
  }
  DeviceFile file;
  file.padding = padding;
  file.baseBytes = journal;
  file.validBytes = journal;
  if (const Value* instance = top->find("instance"); instance && instance->asString())
    file.instance = *instance->asString();
  file.entries.reserve(entries->asDictionary()->size());
  if (journal == text.size()) {
    decodeEntries(*entries->asDictionary(), &decoded, &file.entries, nullptr, &file.rejected);
    return file;
  }
  std::unordered_map<std::string, std::size_t> index;
  index.reserve(entries->asDictionary()->size());
  decodeEntries(*entries->asDictionary(), &decoded, &file.entries, &index, &file.rejected);
  // The records, in the order written; each is a line of its own. One whose check does not
  // match (cut short by a crash or a failed write, or its bytes never reached the disk) is
  // skipped: the changes it held are older values' successors that were never confirmed, so the
  // entries before it stand, and no key is taken as removed.
  for (std::size_t at = journal; at < text.size();) {
    std::size_t end = std::min(text.find('\n', at + 1), text.size());
    std::string_view line = text.substr(at, end - at);
    at = end;
    const std::optional<std::string_view> checked = JournalRecordBody(line);
    if (!checked) {
      file.torn = true;
      continue;
    }
    const std::string_view body = *checked;
    DecodedValues changes;
    const json::MemberDecoder recordDecoder{4, &isStoredValue, &decodeStoredValue, &changes, kDecodedValue};
    NSErrorPtr ignored;
    std::optional<Value> record = json::ReadDecodingMembers(body, &ignored, recordDecoder);
    const Dictionary* fields = record ? record->asDictionary() : nullptr;
    const Value* changed = fields ? fields->find("entries") : nullptr;
    if (!changed || !changed->isDictionary()) {
      ++file.rejected;  // checked, so written like this: a damaged file, not a torn one
      continue;
    }
    decodeEntries(*changed->asDictionary(), &changes, &file.entries, &index, &file.rejected);
    if (const Value* instance = fields->find("instance"); instance && instance->asString())
      file.instance = *instance->asString();
    file.validBytes = at;
    ++file.records;
  }
  return file;
}

namespace {

std::uint64_t wallMilliseconds() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  auto ms = static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

}  // namespace

std::uint64_t HybridLogicalClock::tick() noexcept { return tick(wallMilliseconds()); }

std::uint64_t HybridLogicalClock::wallReading() noexcept { return readingAt(wallMilliseconds()); }

std::string EscapePathComponent(std::string_view identifier) {
  std::string out;
  out.reserve(identifier.size());
  for (std::size_t i = 0; i < identifier.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(identifier[i]);
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '_' || (c == '.' && i > 0);
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += "0123456789ABCDEF"[c >> 4];
      out += "0123456789ABCDEF"[c & 15];
    }
  }
  return out;
}

std::string UnescapePathComponent(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    unsigned value = 0;
    if (name[i] == '%' && i + 2 < name.size() &&
        std::from_chars(name.data() + i + 1, name.data() + i + 3, value, 16).ptr == name.data() + i + 3) {
      out += static_cast<char>(value);
      i += 2;
    } else {
      out += name[i];
    }
  }
  return out;
}

}  // namespace platform::kvfile
