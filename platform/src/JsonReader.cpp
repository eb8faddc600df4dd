#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "CpuFeatures.h"
#include "DecimalToDouble.h"
#include "JsonBlocks.h"
#include "JsonError.h"
#include "JsonReader.h"
#include "PerThread.h"
#include "Utf8.h"
#include "Utf8Blocks.h"
#include "ValueArena.h"
#include "platform/NSJSONSerialization.h"

namespace platform {

namespace {

using json::kReadErrorCode;
using json::MakeError;
using Access = detail::ValueAccess;

// One pass over the text builds the document's nodes in its arena. Values of the containers that
// are still open wait on a stack of 16-byte slots (an array's items one slot each, an object's
// entries two: key and value); when a container closes, its slots are copied into the arena in
// one block and the container's own node takes the slot its parent reserved for it. Nothing is
// recursive: the open containers are a stack of frames, at most kMaxDepth deep.

struct alignas(16) Slot {
  unsigned char bytes[16];
};
static_assert(sizeof(Slot) == sizeof(Value) && alignof(Slot) >= alignof(Value));
static_assert(sizeof(Dictionary::Entry) == 2 * sizeof(Slot));

// What the reader expects of the containers found in one place of a document (the items of one
// array, the value of one member of the objects found in one place): the raw text of each of the
// first kKeys keys of the last object read there, with its colon and (after the first member)
// the comma before it, and that key's node. Records of one kind (a feed's posts, a store's
// players) repeat their keys in the same order, so the next object's key is most often the same
// text at the same position: 32 bytes of text compared with it at once give the key's node and
// the place of its value, without looking for the comma, the key's end or the colon, or building
// the key's node. The same bytes read the same way, so a match changes nothing that is read;
// anything else (a different key, space before a key or a colon, a key of more than 28 bytes,
// 29 for the first, the last 31 bytes of the text) is read as before.
struct Shape {
  static constexpr std::size_t kKeys = 16;
  static constexpr std::size_t kPattern = 32;
  // Of each key: a bit for each byte of its text from the comma (the first key's opening quote)
  // to the colon, none when there is no key yet.
  std::uint32_t mask[kKeys];
  std::uint8_t advance[kKeys];  // that text's length
  // The places below: the value of member i (the members from kKeys on share the last), and
  // the items of an array read here.
  Shape* under[kKeys + 1];
  Shape* items;
  // The first `distinct` keys are known to be different from each other (an object with just
  // those keys was read without a repeat); an object of more than Dictionary::kScanLimit members
  // whose keys are the first indexMembers ones shares `index` (of indexSize slots).
  std::size_t distinct;
  std::size_t indexMembers;
  std::uint32_t* index;
  std::size_t indexSize;
  alignas(32) unsigned char pattern[kKeys][kPattern];
  Slot node[kKeys];
};

struct Frame {
  std::size_t start;  // the container's first slot; its own node goes in the slot before
  bool object;
  Shape* shape;  // what is expected here, or null
  // Of an object's members: how many keys were the shape's (matched), and how many the shape
  // has now (matched or just taken into it).
  std::uint32_t matched;
  std::uint32_t known;
};

// Stack of slots, frames and the buffer strings with escapes are decoded into, kept per thread
// and reused at every size, so that reading a document allocates only the values it returns.
// A thread keeps what its largest read needed: the slots of the containers open at one time
// (not the whole document) and its longest escaped string.
struct ReaderState {
  std::unique_ptr<Slot[]> slots;
  std::size_t capacity = 0;
  std::unique_ptr<char[]> text;
  std::size_t textCapacity = 0;
  Frame frames[NSJSONSerialization::kMaxDepth];
  // The shapes of one read, made as the reader finds new places in the document; a document
  // with more places than this reads the rest without expectations.
  static constexpr std::size_t kShapes = 64;
  std::unique_ptr<Shape[]> shapes;
  std::size_t shapesUsed = 0;

  // A shape with no keys and no places below, or null when all are in use.
  Shape* newShape() {
    if (shapesUsed == kShapes) return nullptr;
    if (!shapes) shapes.reset(new Shape[kShapes]);
    Shape* s = &shapes[shapesUsed++];
    std::memset(s->mask, 0, sizeof s->mask);
    std::memset(static_cast<void*>(s->under), 0, sizeof s->under);
    s->items = nullptr;
    s->distinct = s->indexMembers = 0;
    return s;
  }

  void growSlots(std::size_t needed) {
    std::size_t size = capacity ? capacity : 256;
    while (size < needed) size *= 2;
    std::unique_ptr<Slot[]> bigger(new Slot[size]);
    if (capacity) std::memcpy(static_cast<void*>(bigger.get()), slots.get(), capacity * sizeof(Slot));
    slots = std::move(bigger);
    capacity = size;
  }
  char* growText(std::size_t used, std::size_t needed) {
    std::size_t size = textCapacity ? textCapacity : 4096;
    while (size < needed) size *= 2;
    std::unique_ptr<char[]> bigger(new char[size]);
    if (used) std::memcpy(bigger.get(), text.get(), used);
    text = std::move(bigger);
    textCapacity = size;
    return text.get();
  }
};

// Per thread, in a cache that exit does not destroy: a document read during exit (or on a thread
// still running then) finds its buffers whole.
ReaderState& readerState() { return PerThread<ReaderState>::get(); }

// What a fault is, in words for the error's description.
constexpr const char* kDepthFault = "nesting deeper than 512 levels";
static_assert(NSJSONSerialization::kMaxDepth == 512);
constexpr const char* kUtf8Fault = "invalid UTF-8";
constexpr const char* kNumberFault = "an invalid number, or one beyond a double's range";
constexpr const char* kEscapeFault = "an invalid string escape or a lone surrogate";
constexpr const char* kUnclosedFault = "an unterminated string";
constexpr const char* kControlFault = "a control character not escaped inside a string";
constexpr const char* kLiteralFault = "an invalid literal";
constexpr const char* kEmptyFault = "no JSON text";
constexpr const char* kTopLevelFault = "the top level is not an array or object";
constexpr const char* kStructureFault = "malformed structure (a missing or extra comma, colon, bracket, brace or key)";

inline bool isDigit(unsigned char c) noexcept { return static_cast<unsigned>(c - '0') < 10u; }

// The length of the well-formed UTF-8 sequence at q (a byte of 0x80 or more), 0 when there is
// none: no overlong forms, no surrogates, nothing above U+10FFFF.
inline std::size_t utf8Sequence(const unsigned char* q, const unsigned char* end) noexcept {
  const unsigned char lead = q[0];
  const std::size_t left = static_cast<std::size_t>(end - q);
  auto cont = [](unsigned char c) { return (c & 0xC0) == 0x80; };
  if (lead < 0xC2) return 0;
  if (lead < 0xE0) return left >= 2 && cont(q[1]) ? 2 : 0;
  if (lead < 0xF0) {
    if (left < 3 || !cont(q[2])) return 0;
    const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80, high = lead == 0xED ? 0x9F : 0xBF;
    return q[1] >= low && q[1] <= high ? 3 : 0;
  }
  if (lead < 0xF5) {
    if (left < 4 || !cont(q[2]) || !cont(q[3])) return 0;
    const unsigned char low = lead == 0xF0 ? 0x90 : 0x80, high = lead == 0xF4 ? 0x8F : 0xBF;
    return q[1] >= low && q[1] <= high ? 4 : 0;
  }
  return 0;
}

// Whether text[0, size) is well-formed UTF-8, by the widest check this processor has.
bool wellFormedUtf8(const unsigned char* text, std::size_t size) noexcept {
#if defined(__x86_64__)
  static const int width = json::blocks::hasAvx512() ? 64
                           : cpu::Supported().avx2    ? 32
                           : cpu::Supported().ssse3   ? 16
                                                      : 0;
  if (width == 64) return json::utf8::wellFormedUtf8Avx512(text, size);
  if (width == 32) return json::utf8::wellFormedUtf8Avx2(text, size);
  if (width == 16) return json::utf8::wellFormedUtf8Ssse3(text, size);
#endif
  return ValidUTF8Prefix(reinterpret_cast<const char*>(text), size) == size;
}

// The length of the longest well-formed UTF-8 prefix of text[0, size): size when all of it is.
inline std::size_t validUtf8Prefix(const unsigned char* text, std::size_t size) noexcept {
  if (wellFormedUtf8(text, size)) return size;
  return ValidUTF8Prefix(reinterpret_cast<const char*>(text), size);  // and where a fault is
}

// The run of decimal digits that starts at p, up to eight of them (p has at least 8 bytes
// before the text's end): how many, and their value, without a branch per digit. A byte is a
// digit when its high half is 3 and adding 6 keeps it so; a carry out of a non-digit byte only
// reaches the bytes after it, and so never the digits before the first non-digit.
inline std::size_t digitRun(const unsigned char* p, std::uint64_t& value) noexcept {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  const std::uint64_t odd = ((w & 0xF0F0F0F0F0F0F0F0ull) ^ 0x3030303030303030ull) |
                            (((w + 0x0606060606060606ull) & 0xF0F0F0F0F0F0F0F0ull) ^ 0x3030303030303030ull);
  // The top bit of each byte that is not zero.
  const std::uint64_t nonDigits = (((odd & 0x7F7F7F7F7F7F7F7Full) + 0x7F7F7F7F7F7F7F7Full) | odd) & 0x8080808080808080ull;
  const std::size_t n = nonDigits ? static_cast<std::size_t>(__builtin_ctzll(nonDigits)) / 8 : 8;
  if (n == 0) {
    value = 0;
    return 0;
  }
  // The n digits moved to the top of the word, below them zeros: an eight-digit number.
  w = (w - 0x3030303030303030ull) << (8 * (8 - n));
  w = (w * 10) + (w >> 8);
  value = (((w & 0x000000FF000000FFull) * (100 + (1000000ull << 32))) +
           (((w >> 16) & 0x000000FF000000FFull) * (1 + (10000ull << 32)))) >>
          32;
  return n;
#else
  std::size_t n = 0;
  value = 0;
  while (n < 8 && isDigit(p[n])) value = value * 10 + (p[n++] - '0');
  return n;
#endif
}

constexpr std::uint64_t kPowersOfTen[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};

// A bit for each of the 32 bytes at text that equals the byte at the same place of pattern.
inline std::uint32_t matchingBytes(const unsigned char* text, const unsigned char* pattern) noexcept {
#if defined(__SSE2__)
  const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text));
  const __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + 16));
  const __m128i b0 = _mm_load_si128(reinterpret_cast<const __m128i*>(pattern));
  const __m128i b1 = _mm_load_si128(reinterpret_cast<const __m128i*>(pattern + 16));
  const auto bits = [](__m128i x) { return static_cast<std::uint32_t>(static_cast<std::uint16_t>(_mm_movemask_epi8(x))); };
  return bits(_mm_cmpeq_epi8(a0, b0)) | (bits(_mm_cmpeq_epi8(a1, b1)) << 16);
#else
  std::uint32_t bits = 0;
  for (unsigned i = 0; i < 32; ++i) bits |= std::uint32_t{text[i] == pattern[i]} << i;
  return bits;
#endif
}

class Reader {
 public:
  Reader(ReaderState& s, std::string_view text, const json::MemberDecoder* decoder) noexcept
      : s_(s),
        decoder_(decoder),
        begin_(reinterpret_cast<const unsigned char*>(text.data())),
        p_(begin_),
        end_(begin_ + text.size()),
        specials_(begin_, text.size()) {}

  // The document's root node, in the arena; null with fault() set when the text is refused.
  // Throws std::bad_alloc (the caller releases the arena).
  const Value* read(detail::Arena& arena);

  const char* why() const noexcept { return why_; }
  // Offset of the fault from the start of the text, or -1 when it has no place.
  std::ptrdiff_t where() const noexcept { return at_ ? at_ - begin_ : -1; }

 private:
  bool fail(const char* why, const unsigned char* at) noexcept {
    why_ = why;
    at_ = at;
    return false;
  }
  void skipSpace() noexcept {
    while (p_ < end_ && *p_ <= ' ' && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  // Reserves n slots at the top of the stack; returns the index of the first.
  std::size_t push(std::size_t n) {
    const std::size_t at = top_;
    if (top_ + n > capacity_) {
      s_.growSlots(top_ + n);
      slots_ = s_.slots.get();
      capacity_ = s_.capacity;
    }
    top_ += n;
    return at;
  }
  Value* slot(std::size_t i) noexcept { return reinterpret_cast<Value*>(slots_ + i); }
  bool string(std::size_t target);
  __attribute__((noinline)) bool escapedString(std::size_t target, const unsigned char* q, bool high);
  bool utf8(const unsigned char* start, const unsigned char* stop);
  bool number(std::size_t target);
  // Past the decimal digits at q, each added to mantissa (which wraps past 19 digits; then the
  // caller does not use it).
  const unsigned char* readDigits(const unsigned char* q, std::uint64_t& mantissa) const noexcept {
    for (;;) {
      if (end_ - q < 8) {
        while (q < end_ && isDigit(*q)) mantissa = mantissa * 10 + (*q++ - '0');
        return q;
      }
      std::uint64_t run;
      const std::size_t n = digitRun(q, run);
      mantissa = mantissa * kPowersOfTen[n] + run;
      q += n;
      if (n < 8) return q;
    }
  }
  bool literal(std::size_t target);
  // A fault at a byte where a value, a separator or a closing bracket belongs.
  bool unexpected(const unsigned char* at) noexcept {
    if (at == end_) return fail(kStructureFault, at);
    if (*at >= 0x80 && utf8Sequence(at, end_) == 0) return fail(kUtf8Fault, at);
    return fail(kStructureFault, at);
  }

  // Whether the array closing in frame `f` (at depth + 1) was decoded into its parent's slot.
  bool decoded(const Frame* frames, std::size_t depth, const Frame& f);

  ReaderState& s_;
  const json::MemberDecoder* const decoder_;
  detail::Arena* arena_ = nullptr;
  const unsigned char* const begin_;
  const unsigned char* p_;
  const unsigned char* const end_;
  // Where the strings' plain runs stop, found ahead of the reader a few blocks at a time.
  json::SpecialBytes specials_;
  std::size_t top_ = 0;
  Slot* slots_ = s_.slots.get();
  std::size_t capacity_ = s_.capacity;
  const char* why_ = nullptr;
  const unsigned char* at_ = nullptr;
  // The text up to here, from the first string with a byte of 0x80 or more, is known to be
  // well-formed UTF-8; it ends where a character starts.
  const unsigned char* utf8Checked_ = begin_;
  bool utf8Faulty_ = false;  // a check ahead found a fault: each string is checked by itself
  // Indexes of this document's dictionaries, shared by later ones with the same keys.
  Access::IndexCache indexes_;
};

// Whether a string's bytes text[start, stop) (start just after its opening quote) are
// well-formed UTF-8; a fault at the first byte that is not, otherwise. The text is checked
// ahead in runs of at least kUtf8Run bytes, from the string onward, rather than string by
// string: one vectorised pass over most of the text instead of a call for each string. When a
// run has a fault, every string from then on is checked by itself as it is read, so that the
// fault reported, and its place, are those of the first string that has one, in text order.
constexpr std::size_t kUtf8Run = std::size_t{64} << 10;

bool Reader::utf8(const unsigned char* start, const unsigned char* stop) {
  if (stop <= utf8Checked_) return true;
  if (!utf8Faulty_) {
    // Strings come in text order: everything between the checked run and this string is
    // outside strings, or in strings without such bytes.
    const unsigned char* from = start > utf8Checked_ ? start : utf8Checked_;
    const unsigned char* to = end_ - from > static_cast<std::ptrdiff_t>(kUtf8Run) ? from + kUtf8Run : end_;
    if (to < stop) to = stop;
    // Not in the middle of a character: past its continuation bytes (at most 3 in valid text).
    for (int i = 0; i < 3 && to < end_ && (*to & 0xC0) == 0x80; ++i) ++to;
    if (wellFormedUtf8(from, static_cast<std::size_t>(to - from))) {
      utf8Checked_ = to;
      return true;
    }
    utf8Faulty_ = true;
  }
  const std::size_t size = static_cast<std::size_t>(stop - start);
  const std::size_t valid = validUtf8Prefix(start, size);
  return valid == size || fail(kUtf8Fault, start + valid);
}

// Strings without escapes, nearly all of them, are read here in the reader's loop; the rest
// out of line.
inline bool Reader::string(std::size_t target) {
  const unsigned char* const start = p_ + 1;
  bool high = false;
  const unsigned char* q = specials_.next(start, high);
  if (q == end_ || *q != '"') return escapedString(target, q, high);
  // Without escapes, the text between the quotes is the value.
  const std::size_t size = static_cast<std::size_t>(q - start);
  if (high && !utf8(start, q)) return false;
  const std::string_view text(reinterpret_cast<const char*>(start), size);
  if (end_ - start >= 16)
    Access::putReadableText(slot(target), *arena_, Value::Kind::String, text);
  else
    Access::putText(slot(target), *arena_, Value::Kind::String, text);
  p_ = q + 1;
  return true;
}

bool Reader::escapedString(std::size_t target, const unsigned char* q, bool high) {
  const unsigned char* const open = p_;
  const unsigned char* const start = p_ + 1;
  if (q == end_) return fail(kUnclosedFault, open);
  if (*q < 0x20) return fail(kControlFault, q);
  // With escapes: decoded into the per-thread buffer, grown as the string needs.
  std::size_t used = static_cast<std::size_t>(q - start);
  char* out = s_.textCapacity >= used + 4 ? s_.text.get() : s_.growText(0, used + 4);
  std::memcpy(out, start, used);
  char* w = out + used;
  // Room for `more` bytes after w.
  auto reserve = [&](std::size_t more) {
    const std::size_t have = static_cast<std::size_t>(w - out);
    if (s_.textCapacity - have < more) {
      out = s_.growText(have, have + more);
      w = out + have;
    }
  };
  for (;;) {
    // q is at a byte that stops a plain run.
    if (*q == '"') break;
    if (*q < 0x20) return fail(kControlFault, q);
    // A backslash.
    if (end_ - q < 2) return fail(kUnclosedFault, open);
    reserve(4);  // an escape stands for at most 4 bytes
    q = ReadEscape(q + 1, end_, &w);
    if (!q) return fail(kEscapeFault, open);
    const unsigned char* next = specials_.next(q, high);
    reserve(static_cast<std::size_t>(next - q));
    std::memcpy(w, q, static_cast<std::size_t>(next - q));
    w += next - q;
    q = next;
    if (q == end_) return fail(kUnclosedFault, open);
  }
  // Escapes are ASCII: the raw text is valid UTF-8 exactly when the decoded one is.
  if (high && !utf8(start, q)) return false;
  Access::putText(slot(target), *arena_, Value::Kind::String, std::string_view(out, static_cast<std::size_t>(w - out)));
  p_ = q + 1;
  return true;
}

bool Reader::number(std::size_t target) {
  const unsigned char* const start = p_;
  const unsigned char* q = p_;
  const bool negative = *q == '-';
  if (negative) ++q;
  if (q == end_ || !isDigit(*q)) return fail(kNumberFault, start);
  // Up to 19 digits always fit 64 bits.
  std::uint64_t mantissa = 0;
  const unsigned char* const digits = q;
  if (*q == '0') {
    ++q;
  } else {
    q = readDigits(q, mantissa);
  }
  const std::size_t intDigits = static_cast<std::size_t>(q - digits);
  bool integral = true;
  std::size_t fracDigits = 0;
  std::int64_t exponent = 0;
  if (q < end_ && *q == '.') {
    integral = false;
    const unsigned char* f = ++q;
    q = readDigits(q, mantissa);
    fracDigits = static_cast<std::size_t>(q - f);
    if (fracDigits == 0) return fail(kNumberFault, start);
  }
  if (q < end_ && (*q == 'e' || *q == 'E')) {
    integral = false;
    ++q;
    bool negativeExponent = false;
    if (q < end_ && (*q == '+' || *q == '-')) negativeExponent = *q++ == '-';
    if (q == end_ || !isDigit(*q)) return fail(kNumberFault, start);
    while (q < end_ && isDigit(*q)) {
      if (exponent < 1000000) exponent = exponent * 10 + (*q - '0');
      ++q;
    }
    if (negativeExponent) exponent = -exponent;
  }
  // A number runs into the next separator; "01", "1x" or "1.2.3" are not numbers.
  if (q < end_ && (isDigit(*q) || *q == '.' || *q == '+' || *q == '-' || ((*q | 0x20) >= 'a' && (*q | 0x20) <= 'z')))
    return fail(kNumberFault, start);
  p_ = q;
  const std::size_t allDigits = intDigits + fracDigits;

  if (integral) {
    if (intDigits <= 19) {
      if (!negative) {
        if (mantissa <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
          Access::putInteger(slot(target), static_cast<std::int64_t>(mantissa));
        else
          Access::putUnsigned(slot(target), mantissa);
        return true;
      }
      if (mantissa <= (std::uint64_t{1} << 63)) {
        Access::putInteger(slot(target), mantissa == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                                                               : -static_cast<std::int64_t>(mantissa));
        return true;
      }
    } else if (intDigits == 20 && !negative) {
      // Fits uint64 when the digits are at most UINT64_MAX's (same length: the text order is the
      // numbers' order); then the mantissa, taken modulo 2^64, is the number itself.
      if (std::memcmp(digits, "18446744073709551615", 20) <= 0) {
        Access::putUnsigned(slot(target), mantissa);
        return true;
      }
    }
    // Beyond 64 bits: the nearest double, below.
  } else {
    // The mantissa holds every significant digit when there are at most 19 of them (the zeros
    // that lead a fraction of "0." add nothing to it).
    std::size_t significant = allDigits;
    if (significant > 19 && *digits == '0') {
      significant = fracDigits;
      for (const unsigned char* f = digits + 2; significant > 0 && *f == '0'; ++f) --significant;
    }
    if (significant <= 19) {
      if (mantissa == 0) {
        Access::putReal(slot(target), negative ? -0.0 : 0.0);
        return true;
      }
      double d;
      if (json::DecimalToDouble(mantissa, exponent - static_cast<std::int64_t>(fracDigits), negative, d)) {
        Access::putReal(slot(target), d);
        return true;
      }
    }
  }
  double d = 0;
  const char* first = reinterpret_cast<const char*>(start);
  const char* last = reinterpret_cast<const char*>(q);
  const auto [ptr, ec] = std::from_chars(first, last, d);
  if (ec == std::errc::result_out_of_range) {
    // Too large or too small for a double; which one the decimal exponent of the first
    // significant digit tells.
    std::int64_t magnitude = static_cast<std::int64_t>(intDigits);
    if (*digits == '0') {
      magnitude = 0;
      for (std::size_t i = 0; i < fracDigits && digits[2 + i] == '0'; ++i) --magnitude;
    }
    if (magnitude + exponent > 0) return fail(kNumberFault, start);
    d = negative ? -0.0 : 0.0;
  } else if (ec != std::errc() || ptr != last || !std::isfinite(d)) {
    return fail(kNumberFault, start);
  }
  Access::putReal(slot(target), d);
  return true;
}

bool Reader::literal(std::size_t target) {
  const std::size_t left = static_cast<std::size_t>(end_ - p_);
  std::size_t length;
  if (*p_ == 't' && left >= 4 && std::memcmp(p_, "true", 4) == 0) {
    length = 4;
    Access::putBoolean(slot(target), true);
  } else if (*p_ == 'f' && left >= 5 && std::memcmp(p_, "false", 5) == 0) {
    length = 5;
    Access::putBoolean(slot(target), false);
  } else if (*p_ == 'n' && left >= 4 && std::memcmp(p_, "null", 4) == 0) {
    length = 4;
    Access::putNull(slot(target));
  } else {
    return fail(kLiteralFault, p_);
  }
  if (left > length && (isDigit(p_[length]) || ((p_[length] | 0x20) >= 'a' && (p_[length] | 0x20) <= 'z')))
    return fail(kLiteralFault, p_);
  p_ += length;
  return true;
}

bool Reader::decoded(const Frame* frames, std::size_t depth, const Frame& f) {
  constexpr std::size_t kMaxKeys = 8;
  if (depth == 0 || depth > kMaxKeys) return false;
  std::string_view keys[kMaxKeys];
  for (std::size_t level = 0; level < depth; ++level) {
    if (!frames[level].object) return false;
    // A member's key is the slot before the one its value takes.
    const std::size_t valueSlot = (level + 1 < depth ? frames[level + 1].start : f.start) - 1;
    keys[level] = reinterpret_cast<const Key*>(slot(valueSlot - 1))->view();
  }
  if (!decoder_->wants(std::span<const std::string_view>(keys, depth))) return false;
  const std::optional<std::size_t> index =
      decoder_->decode(decoder_->context, std::span<const Value>(slot(f.start), top_ - f.start));
  if (!index) return false;
  Access::putKey(reinterpret_cast<Key*>(slot(f.start - 2)), *arena_, decoder_->decodedKey);
  Access::putInteger(slot(f.start - 1), static_cast<std::int64_t>(*index));
  return true;
}

const Value* Reader::read(detail::Arena& arena) {
  arena_ = &arena;
  std::size_t depth = 0;
  Frame* const frames = s_.frames;
  skipSpace();
  if (p_ == end_) {
    fail(kEmptyFault, nullptr);
    return nullptr;
  }
  const bool container = *p_ == '[' || *p_ == '{';
  std::size_t target = push(1);  // the root's slot

  // Reads the value that goes into `target`, then what follows it.
value:
  if (p_ < end_ && *p_ <= ' ') skipSpace();
  if (p_ == end_) return unexpected(p_), nullptr;
  switch (*p_) {
    case '[':
    case '{': {
      if (depth == NSJSONSerialization::kMaxDepth) return fail(kDepthFault, p_), nullptr;
      const bool object = *p_ == '{';
      ++p_;
      Shape* shape;
      if (depth == 0) {
        shape = s_.newShape();
      } else if (Shape* parent = frames[depth - 1].shape; parent && (object || frames[depth - 1].object)) {
        // (An array's items that are arrays, a coordinate's numbers say, expect nothing: their
        // open costs no look-up.)
        Shape** place = frames[depth - 1].object
                            ? &parent->under[std::min((target - frames[depth - 1].start) / 2, Shape::kKeys)]
                            : &parent->items;
        if (!*place) *place = s_.newShape();
        shape = *place;
      } else {
        shape = nullptr;
      }
      frames[depth++] = Frame{top_, object, shape, 0, 0};
      if (p_ < end_ && *p_ <= ' ') skipSpace();
      if (p_ < end_ && *p_ == (object ? '}' : ']')) {
        ++p_;
        goto close;
      }
      if (object) goto key;
      target = push(1);
      goto value;
    }
    case '"':
      if (!string(target)) return nullptr;
      break;
    case 't':
    case 'f':
    case 'n':
      if (!literal(target)) return nullptr;
      break;
    default:
      if (*p_ == '-' || isDigit(*p_)) {
        if (!number(target)) return nullptr;
        break;
      }
      return unexpected(p_), nullptr;
  }

  // After a value: a comma, or the innermost container's end.
next:
  // Compact text has no space between tokens: the byte is looked at before any is skipped.
  if (p_ < end_ && *p_ <= ' ') skipSpace();
  if (depth == 0) goto done;
  if (p_ == end_) return unexpected(p_), nullptr;
  if (*p_ == ',') {
    if (frames[depth - 1].object) {
      // The comma and the next key are most often those expected here.
      Shape* const shape = frames[depth - 1].shape;
      const std::size_t member = (top_ - frames[depth - 1].start) / 2;
      if (shape && member < Shape::kKeys && end_ - p_ >= static_cast<std::ptrdiff_t>(Shape::kPattern)) {
        const std::uint32_t want = shape->mask[member];
        if (want && (matchingBytes(p_, shape->pattern[member]) & want) == want) {
          const std::size_t entry = push(2);
          std::memcpy(static_cast<void*>(slot(entry)), &shape->node[member], sizeof(Slot));
          p_ += shape->advance[member];
          ++frames[depth - 1].matched;
          ++frames[depth - 1].known;
          target = entry + 1;
          goto value;
        }
      }
      ++p_;
      goto key;
    }
    ++p_;
    target = push(1);
    goto value;
  }
  if (*p_ == (frames[depth - 1].object ? '}' : ']')) {
    ++p_;
    goto close;
  }
  return unexpected(p_), nullptr;

  // The innermost container's slots become its node, in the slot reserved before them.
close: {
  const Frame f = frames[--depth];
  const std::size_t n = top_ - f.start;
  if (decoder_ && !f.object && depth + 1 == decoder_->depth && decoded(frames, depth, f)) {
    top_ = f.start;
    goto next;
  }
  top_ = f.start;
  if (f.object) {
    const auto* members = reinterpret_cast<const Dictionary::Entry*>(slots_ + f.start);
    const std::size_t m = n / 2;
    Shape* const shape = f.shape;
    if (shape && f.matched == m && m <= shape->distinct && (m <= Dictionary::kScanLimit || shape->indexMembers == m)) {
      // The keys are the shape's first m, known to be distinct: no repeats to look for.
      Access::putDistinctDictionary(slot(f.start - 1), *arena_, members, m, shape->index, shape->indexSize);
      goto next;
    }
    const Dictionary* d = Access::putDictionary(slot(f.start - 1), *arena_, members, m, &indexes_);
    if (shape && f.known == m && d->size() == m) {
      // The shape's first m keys are this object's, without a repeat among them.
      if (shape->distinct < m) shape->distinct = m;
      if (m > Dictionary::kScanLimit) {
        shape->index = Access::indexOf(*d, shape->indexSize);
        shape->indexMembers = m;
      }
    }
    goto next;
  }
  Access::putArrayCopy(slot(f.start - 1), *arena_, slots_ + f.start, n);
  goto next;
}

  // An object's key, its colon, then its value.
key: {
  if (p_ < end_ && *p_ <= ' ') skipSpace();
  const std::size_t entry = push(2);
  Shape* const shape = frames[depth - 1].shape;
  const std::size_t member = (entry - frames[depth - 1].start) / 2;
  // The first key; those after it, with their commas, were compared at the comma.
  if (member == 0 && shape && end_ - p_ >= static_cast<std::ptrdiff_t>(Shape::kPattern)) {
    const std::uint32_t want = shape->mask[0];
    if (want && (matchingBytes(p_, shape->pattern[0]) & want) == want) {
      std::memcpy(static_cast<void*>(slot(entry)), &shape->node[0], sizeof(Slot));
      p_ += shape->advance[0];
      ++frames[depth - 1].matched;
      ++frames[depth - 1].known;
      target = entry + 1;
      goto value;
    }
  }
  if (p_ == end_ || *p_ != '"') return unexpected(p_), nullptr;
  const unsigned char* const keyText = p_;
  if (!string(entry)) return nullptr;
  const unsigned char* const keyEnd = p_;
  if (p_ < end_ && *p_ <= ' ') skipSpace();
  if (p_ == end_ || *p_ != ':') return unexpected(p_), nullptr;
  ++p_;
  // The next object read in this place is expected to have this key here, after its comma.
  if (shape && member < Shape::kKeys && keyEnd + 1 == p_ && (member == 0 || keyText[-1] == ',') &&
      p_ - (keyText - (member ? 1 : 0)) <= static_cast<std::ptrdiff_t>(Shape::kPattern) &&
      end_ - (keyText - (member ? 1 : 0)) >= static_cast<std::ptrdiff_t>(Shape::kPattern)) {
    const unsigned char* const text = keyText - (member ? 1 : 0);
    const std::size_t length = static_cast<std::size_t>(p_ - text);
    std::memcpy(shape->pattern[member], text, Shape::kPattern);
    shape->mask[member] = length == 32 ? ~std::uint32_t{0} : (std::uint32_t{1} << length) - 1;
    shape->advance[member] = static_cast<std::uint8_t>(length);
    std::memcpy(&shape->node[member], static_cast<const void*>(slot(entry)), sizeof(Slot));
    // What was known of the keys up to this one no longer holds from here on.
    if (shape->distinct > member) shape->distinct = member;
    if (shape->indexMembers > member) shape->indexMembers = 0;
    ++frames[depth - 1].known;
  }
  target = entry + 1;
  goto value;
}

done:
  if (p_ != end_) return unexpected(p_), nullptr;
  if (!container) return fail(kTopLevelFault, begin_), nullptr;
  return slot(0);
}

}  // namespace

namespace {

std::optional<Value> readJson(std::string_view bytes, NSErrorPtr* error, const json::MemberDecoder* decoder) {
  std::size_t skipped = 0;
  if (bytes.size() >= 3 && std::memcmp(bytes.data(), "\xEF\xBB\xBF", 3) == 0) {
    bytes.remove_prefix(3);
    skipped = 3;
  }
  auto fault = [&](const std::string& why, std::ptrdiff_t at) -> std::optional<Value> {
    if (error) {
      std::string description = "The data couldn't be read because it isn't in the correct format: " + why;
      std::optional<std::size_t> where;
      if (at >= 0) {
        where = static_cast<std::size_t>(at) + skipped;
        description += " (around byte " + std::to_string(*where) + ")";
      }
      *error = MakeError(kReadErrorCode, description + ".", where);
    }
    return std::nullopt;
  };

  detail::Arena* arena = nullptr;
  try {
    ReaderState& s = readerState();
    arena = detail::Arena::Create(bytes.size() + bytes.size() / 2);
    arena->validText = !decoder;  // every string read is checked; a decoder's own key is not UTF-8
    s.shapesUsed = 0;  // a shape's nodes point into the arena of its own read
    Reader reader(s, bytes, decoder);
    const Value* root = reader.read(*arena);
    if (!root) {
      detail::Release(arena);  // with half-built nodes that nothing reads
      return fault(reader.why(), reader.where());
    }
    // The root's slot is in the per-thread stack: the value takes it over from there.
    return Access::adoptRoot(root);
  } catch (const std::bad_alloc&) {
    // Out of memory for the buffers or the values: an error like any other, never an exception
    // through the callers' noexcept boundary.
    if (arena) detail::Release(arena);
    return fault("not enough memory to read " + std::to_string(bytes.size()) + " bytes", -1);
  }
}

}  // namespace

std::optional<Value> NSJSONSerialization::JSONObjectWithData(std::string_view bytes, unsigned /*options*/,
                                                             NSErrorPtr* error) {
  return readJson(bytes, error, nullptr);
}

std::optional<Value> json::ReadDecodingMembers(std::string_view bytes, NSErrorPtr* error, const MemberDecoder& decoder) {
  return readJson(bytes, error, &decoder);
}

}  // namespace platform
