// ScanDeviceFile: a device file read to its entries' frames with the values' tokens packed, no
// tree built. It accepts only what the writer writes (and what readers agree on byte for byte);
// anything else it leaves to DecodeDeviceFile, so that a file it gives up on still reads, and
// is refused, exactly as before.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "KeyValueFile.h"
#include "../src/Utf8.h"

namespace platform::kvfile {

namespace {

inline bool isDigit(unsigned char c) noexcept { return static_cast<unsigned>(c - '0') < 10u; }

// Whether the eight bytes at q are all decimal digits.
inline bool allDigits(const unsigned char* q) noexcept {
  std::uint64_t w;
  std::memcpy(&w, q, 8);
  return ((w & 0xF0F0F0F0F0F0F0F0ull) | (((w + 0x0606060606060606ull) & 0xF0F0F0F0F0F0F0F0ull) >> 4)) ==
         0x3333333333333333ull;
}

// The number eight decimal digits spell (all of them known to be digits), in a few
// multiplications instead of eight steps.
inline std::uint32_t eightDigits(const unsigned char* q) noexcept {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  std::uint64_t w;
  std::memcpy(&w, q, 8);
  w -= 0x3030303030303030ull;
  w = (w * 10 + (w >> 8)) & 0x00FF00FF00FF00FFull;      // pairs of digits
  w = (w * 100 + (w >> 16)) & 0x0000FFFF0000FFFFull;    // groups of four
  return static_cast<std::uint32_t>(w * 10000 + (w >> 32));
#else
  std::uint32_t v = 0;
  for (int i = 0; i < 8; ++i) v = v * 10 + (q[i] - '0');
  return v;
#endif
}

// One pass over a base document. Every method returns false to give up: the text is malformed
// or outside what the scan takes, and the caller's full read decides which.
class Scanner {
 public:
  Scanner(std::string_view text, ScannedFile* out) noexcept
      : p_(reinterpret_cast<const unsigned char*>(text.data())),
        end_(p_ + text.size()),
        out_(out),
        w_(out->packed.get()),
        wend_(w_ + out->packedCapacity) {}

  // The base document (`base`) or a journal record.
  bool object(bool base);
  // Moves on to the next text (a journal record's), its tokens packed after the last text's.
  void next(std::string_view text) noexcept {
    p_ = reinterpret_cast<const unsigned char*>(text.data());
    end_ = p_ + text.size();
  }
  std::size_t packedSize() const noexcept { return static_cast<std::size_t>(w_ - out_->packed.get()); }

 private:
  void space() noexcept {
    // The writer writes no spaces: one comparison finds a byte that is none.
    while (p_ < end_ && *p_ <= ' ' && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool take(char c) noexcept {
    space();
    if (p_ == end_ || *p_ != static_cast<unsigned char>(c)) return false;
    ++p_;
    return true;
  }
  // Past the text at p_ when it is there.
  template <std::size_t N>
  bool literal(const char (&text)[N]) noexcept {
    if (static_cast<std::size_t>(end_ - p_) < N - 1 || std::memcmp(p_, text, N - 1) != 0) return false;
    p_ += N - 1;
    return true;
  }
  // The first byte at or after q that is '"', '\\' or a control character (end when none);
  // `high` set when a byte of 0x80 or more comes before it.
  const unsigned char* special(const unsigned char* q, bool& high) const noexcept;
  // A string without escapes at p_ (its opening quote): its text, UTF-8 checked.
  bool plainString(std::string_view* text);
  // A string at p_, with its escapes decoded, appended to out_->packed: the common token inline,
  // the rest (from the text after the opening quote) out of line.
  bool packedString();
  bool packedStringRest(const unsigned char* run);
#if defined(__SSE2__)
  static bool plainNumber(const unsigned char* t, __m128i first, __m128i second, std::uint32_t n) noexcept;
#endif
  // A non-negative integer that fits int64_t, as the reader reads an Integer.
  bool integer(std::uint64_t* value);
  bool entries();
  bool entry(std::string_view key);
  bool writersEntry(std::string_view key);
  bool clockDigits(std::uint64_t* value);
  bool tokens(ScannedEntry* e);
  // The token packed at `at` (its length, then its bytes).
  static std::string_view packedToken(const char* at) noexcept {
    std::uint32_t n;
    std::memcpy(&n, at, 4);
    return std::string_view(at + 4, n);
  }

  const unsigned char* p_;
  const unsigned char* end_;
  ScannedFile* const out_;
  char* w_;            // where the next packed byte goes
  char* const wend_;
  TokenCheck check_;  // the tokens of the value being read
  bool number_ = false;  // the last packed token is a number the check takes (plainNumber)
};

const unsigned char* Scanner::special(const unsigned char* q, bool& high) const noexcept {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), control = _mm_set1_epi8(0x1F);
  while (end_ - q >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)),
                                     _mm_cmpeq_epi8(_mm_min_epu8(x, control), x));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    const unsigned highs = static_cast<unsigned>(_mm_movemask_epi8(x));
    if (mask) {
      const unsigned at = static_cast<unsigned>(__builtin_ctz(mask));
      if (highs & ((1u << at) - 1)) high = true;
      return q + at;
    }
    if (highs) high = true;
    q += 16;
  }
#endif
  for (; q < end_; ++q) {
    if (*q == '"' || *q == '\\' || *q < 0x20) return q;
    if (*q >= 0x80) high = true;
  }
  return q;
}

bool Scanner::plainString(std::string_view* text) {
  if (p_ == end_ || *p_ != '"') return false;
  const unsigned char* start = p_ + 1;
  bool high = false;
  const unsigned char* q = special(start, high);
  if (q == end_ || *q != '"') return false;
  const auto size = static_cast<std::size_t>(q - start);
  const char* chars = reinterpret_cast<const char*>(start);
  if (high && ValidUTF8Prefix(chars, size) != size) return false;
  *text = std::string_view(chars, size);
  p_ = q + 1;
  return true;
}

#if defined(__SSE2__)
// Whether the token of n bytes (n < 32) at t, also in the two blocks, of kind 'i', 'r' or 't',
// is a number that the token check certainly takes, found from the blocks' digit masks: an integer
// of an optional '-' and 1 to 18 digits; a real or date of an optional '-', 1 to 20 digits, and
// optionally a '.' and 1 to 20 more. Any other token is left to the check itself.
inline bool Scanner::plainNumber(const unsigned char* t, __m128i first, __m128i second, std::uint32_t n) noexcept {
  const __m128i nine = _mm_set1_epi8(9), zero = _mm_set1_epi8('0');
  auto digits = [&](__m128i x) {
    const __m128i d = _mm_sub_epi8(x, zero);
    return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(d, nine), d)));
  };
  const std::uint32_t body = ((1u << n) - 1) & ~3u;  // after the kind and its colon
  const std::uint32_t sign = t[2] == '-' ? 4u : 0u;   // at the body's start only
  const std::uint32_t rest = body & ~((digits(first) | digits(second) << 16) | sign);  // neither a digit nor the sign
  const std::uint32_t length = n - 2 - (sign ? 1 : 0);   // the body without its sign
  if (rest == 0) return length >= 1 && length <= (t[0] == 'i' ? 18u : 20u);
  // A real's one '.', with digits on both sides.
  if (t[0] == 'i' || (rest & (rest - 1)) != 0) return false;
  const auto dot = static_cast<std::uint32_t>(__builtin_ctz(rest));
  if (t[dot] != '.') return false;
  const std::uint32_t before = dot - 2 - (sign ? 1 : 0), after = n - 1 - dot;
  return before >= 1 && before <= 20 && after >= 1 && after <= 20;
}
#endif

inline bool Scanner::packedString() {
  if (p_ == end_ || *p_ != '"') return false;
  const unsigned char* run = p_ + 1;
  number_ = false;
#if defined(__SSE2__)
  // Most tokens: ASCII, no escape, shorter than 32 bytes: their end found in the first one or
  // two 16-byte blocks, then their length and one or two 16-byte copies.
  if (end_ - run >= 32 && wend_ - w_ >= 36) {
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), control = _mm_set1_epi8(0x1F);
    auto stops = [&](__m128i x) {
      const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)),
                                       _mm_cmpeq_epi8(_mm_min_epu8(x, control), x));
      // The bytes that end a plain run, and below them those of 0x80 or more, in one mask.
      return static_cast<std::uint32_t>(_mm_movemask_epi8(hit)) | static_cast<std::uint32_t>(_mm_movemask_epi8(x)) << 16;
    };
    const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(run));
    std::uint32_t m = stops(first);
    unsigned at = 0;
    __m128i second = first;
    if ((m & 0xFFFF) == 0 && (m >> 16) == 0) {
      second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(run + 16));
      m = stops(second);
      at = 16;
    }
    if (m & 0xFFFF) {
      const unsigned end = static_cast<unsigned>(__builtin_ctz(m & 0xFFFF));
      if (run[at + end] == '"' && ((m >> 16) & ((1u << end) - 1)) == 0) {
        const auto n = static_cast<std::uint32_t>(at + end);
        std::memcpy(w_, &n, 4);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(w_ + 4), first);
        if (at) _mm_storeu_si128(reinterpret_cast<__m128i*>(w_ + 20), second);
        w_ += 4 + n;
        p_ = run + n + 1;
        number_ = run[1] == ':' && (run[0] == 'r' || run[0] == 'i' || run[0] == 't') &&
                  plainNumber(run, first, at ? second : _mm_setzero_si128(), n);
        return true;
      }
    }
  }
#endif
  return packedStringRest(run);
}

bool Scanner::packedStringRest(const unsigned char* run) {
  bool high = false;
  const unsigned char* q = special(run, high);
  // Room is there: the tokens packed take at most twice the text they come from (ScanDeviceFile),
  // and each write is checked against the buffer's end all the same.
  char* const lengthAt = w_;
  if (wend_ - w_ < 4) return false;
  w_ += 4;
  for (;;) {
    const auto size = static_cast<std::size_t>(q - run);
    // Escapes are ASCII: the text between them is checked as it stands.
    if (high && ValidUTF8Prefix(reinterpret_cast<const char*>(run), size) != size) return false;
    if (static_cast<std::size_t>(wend_ - w_) < size + 4) return false;
#if defined(__SSE2__)
    // Most runs are short: one 16-byte copy where both sides have the room.
    if (size <= 16 && wend_ - w_ >= 16 && end_ - run >= 16)
      _mm_storeu_si128(reinterpret_cast<__m128i*>(w_), _mm_loadu_si128(reinterpret_cast<const __m128i*>(run)));
    else
#endif
      std::memcpy(w_, run, size);
    w_ += size;
    if (q == end_ || *q < 0x20) return false;
    if (*q == '"') break;
    if (end_ - q < 2) return false;
    q = ReadEscape(q + 1, end_, &w_);
    if (!q) return false;
    run = q;
    high = false;
    q = special(q, high);
  }
  const auto length = static_cast<std::size_t>(w_ - lengthAt - 4);
  if (length > std::numeric_limits<std::uint32_t>::max()) return false;
  const auto n = static_cast<std::uint32_t>(length);
  std::memcpy(lengthAt, &n, 4);
  p_ = q + 1;
  return true;
}

bool Scanner::integer(std::uint64_t* value) {
  space();
  return clockDigits(value);
}

// The bytes of the word that are not decimal digits, as 0x80 (their high bit); the first of them
// is found exactly (a carry of the addition only moves up, from a byte past it).
inline std::uint64_t notDigits(std::uint64_t w) noexcept {
  return (((w & 0xF0F0F0F0F0F0F0F0ull) ^ 0x3030303030303030ull) |
          (((w + 0x0606060606060606ull) & 0xF0F0F0F0F0F0F0F0ull) ^ 0x3030303030303030ull));
}

bool Scanner::clockDigits(std::uint64_t* value) {
  const unsigned char* q = p_;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  // Clocks have 17 to 19 digits: the first sixteen in one step, the few after them found from
  // one word's mask instead of one test a byte. The writer's comma after them ends the number.
  if (end_ - q >= 24 && *q != '0') {
    std::uint64_t a, b, c;
    std::memcpy(&a, q, 8);
    std::memcpy(&b, q + 8, 8);
    std::memcpy(&c, q + 16, 8);
    if ((notDigits(a) | notDigits(b)) == 0) {
      const std::uint64_t stop = notDigits(c);
      const unsigned more = stop ? static_cast<unsigned>(__builtin_ctzll(stop)) / 8 : 8;
      if (more <= 3 && q[16 + more] == ',') {
        std::uint64_t v = std::uint64_t{eightDigits(q)} * 100000000 + eightDigits(q + 8);
        for (unsigned k = 0; k < more; ++k) v = v * 10 + (q[16 + k] - '0');
        // Up to 19 digits fit 64 bits; beyond int64_t's range the reader makes no Integer.
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
        *value = v;
        p_ = q + 16 + more;
        return true;
      }
    }
  }
#endif
  const unsigned char* const digits = q;
  if (q == end_ || !isDigit(*q)) return false;  // a negative clock is refused by the full read
  // The value wraps past 19 digits, which are refused below.
  std::uint64_t v = 0;
  if (*q == '0') {
    ++q;
  } else {
    for (; end_ - q >= 8 && allDigits(q); q += 8) v = v * 100000000 + eightDigits(q);
    for (; q < end_ && isDigit(*q); ++q) v = v * 10 + (*q - '0');
  }
  // What follows a number: a separator, not more of a number (a fraction, an exponent, "01").
  if (q < end_ && (isDigit(*q) || *q == '.' || *q == '+' || *q == '-' || ((*q | 0x20) >= 'a' && (*q | 0x20) <= 'z')))
    return false;
  const auto n = static_cast<std::size_t>(q - digits);
  if (n > 19) return false;
  if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
  *value = v;
  p_ = q;
  return true;
}

bool Scanner::tokens(ScannedEntry* e) {
  if (!take('[')) return false;
  char* const start = w_;
  if (wend_ - w_ < 4) return false;
  w_ += 4;
  std::uint32_t count = 0;
  check_.reset();
  do {
    space();
    char* const token = w_;
    if (!packedString()) return false;  // an item that is not a string: the full read rejects it
    // A malformed value is the full read's to count.
    if (!check_.next(packedToken(token))) return false;
    ++count;
  } while (take(','));
  if (!take(']') || !check_.whole()) return false;
  std::memcpy(start, &count, 4);
  e->tokens = static_cast<std::size_t>(start - out_->packed.get());
  e->tokensSize = static_cast<std::size_t>(w_ - start);
  return true;
}

bool Scanner::entry(std::string_view key) {
  if (!take('{')) return false;
  ScannedEntry e;
  e.key = key;
  bool clock = false, value = false;
  space();
  if (p_ < end_ && *p_ == '}') return false;  // no clock
  do {
    space();
    // A member name as the writer spells it, colon included, is recognised in one comparison;
    // any other spelling is read as a string.
    std::string_view name;
    if (literal("\"clock\":"))
      name = "clock";
    else if (literal("\"value\":"))
      name = "value";
    else if (!plainString(&name) || !take(':'))
      return false;
    if (name == "clock" && !clock) {
      if (!integer(&e.clock)) return false;
      clock = true;
    } else if (name == "value" && !value && !e.removed) {
      if (!tokens(&e)) return false;
      value = true;
    } else if (name == "removed" && !value && !e.removed) {
      space();
      if (end_ - p_ < 4 || std::memcmp(p_, "true", 4) != 0) return false;
      p_ += 4;
      e.removed = true;
    } else {
      return false;  // repeated, unknown, or a value beside a removal
    }
  } while (take(','));
  if (!take('}') || !clock || (!value && !e.removed)) return false;
  out_->entries.push_back(e);
  return true;
}

// An entry as the writer spells it, from the colon after its key: no spaces, the clock first,
// then the value or the removal mark. Any other spelling returns false with nothing consumed or
// kept, and entry() reads it.
bool Scanner::writersEntry(std::string_view key) {
  static constexpr char kHead[] = ":{\"clock\":";
  static constexpr char kValue[] = ",\"value\":[";
  static constexpr char kRemoved[] = ",\"removed\":true}";
  const unsigned char* const from = p_;
  char* const packedFrom = w_;
  auto giveUp = [&] {
    p_ = from;
    w_ = packedFrom;
    return false;
  };
  if (!literal(kHead)) return false;
  ScannedEntry e;
  e.key = key;
  if (!clockDigits(&e.clock)) return giveUp();
  if (literal(kRemoved)) {
    e.removed = true;
    out_->entries.push_back(e);
    return true;
  }
  if (!literal(kValue)) return giveUp();
  char* const start = w_;
  if (wend_ - w_ < 4) return giveUp();
  w_ += 4;
  std::uint32_t count = 0;
  // Each token checked as it is packed: a malformed value gives up, and entry() comes to the
  // same answer.
  check_.reset();
  for (;;) {
    char* const token = w_;
    if (!packedString() || !(number_ ? check_.nextScalar() : check_.next(packedToken(token)))) return giveUp();
    ++count;
    if (p_ == end_) return giveUp();
    if (*p_ != ',') break;
    ++p_;
  }
  if (end_ - p_ < 2 || p_[0] != ']' || p_[1] != '}' || !check_.whole()) return giveUp();
  p_ += 2;
  std::memcpy(start, &count, 4);
  e.tokens = static_cast<std::size_t>(start - out_->packed.get());
  e.tokensSize = static_cast<std::size_t>(w_ - start);
  out_->entries.push_back(e);
  return true;
}

bool Scanner::entries() {
  if (!take('{')) return false;
  space();
  if (p_ < end_ && *p_ == '}') {
    ++p_;
    return true;
  }
  do {
    space();
    std::string_view key;
    if (!plainString(&key)) return false;
    if (!writersEntry(key) && (!take(':') || !entry(key))) return false;
  } while (take(','));
  return take('}');
}

// The base document (format, device, instance, entries; a format is required) or a journal
// record (instance and entries only), up to the end of its text.
bool Scanner::object(bool base) {
  bool format = false, device = false, instance = false, entries = false;
  if (!take('{')) return false;
  do {
    space();
    std::string_view name;
    if (!plainString(&name) || !take(':')) return false;
    space();
    if (base && name == "format" && !format) {
      std::uint64_t v = 0;
      if (!integer(&v) || v != static_cast<std::uint64_t>(kFormat)) return false;
      format = true;
    } else if ((base && name == "device" && !device) || (name == "instance" && !instance)) {
      (name == "device" ? device : instance) = true;
      std::string_view text;
      if (!plainString(&text)) return false;
    } else if (name == "entries" && !entries) {
      if (!this->entries()) return false;
      entries = true;
    } else {
      return false;
    }
  } while (take(','));
  if (!take('}')) return false;
  space();
  return p_ == end_ && entries && (format || !base);
}

}  // namespace

bool ScanDeviceFile(std::string_view text, ScannedFile* out) {
  out->entries.clear();
  out->packedSize = 0;
  // A value's packed tokens take at most twice its text: 4 bytes of count for its brackets and
  // 4 of length for each token's quotes and comma, and a token's bytes no more than its text.
  // Allocated, not filled: only the pages written are ever touched.
  const std::size_t needed = 2 * text.size() + 16;
  if (out->packedCapacity < needed) {
    out->packed.reset();
    out->packedCapacity = 0;
    // Out of memory: the full read reports it.
    out->packed.reset(new (std::nothrow) char[needed]);
    if (!out->packed) return false;
    out->packedCapacity = needed;
  }
  // The base ends at the first line that starts with '#'; each journal record is a line of its
  // own, skipped when torn, as the full read does; the room left for records is neither.
  text.remove_suffix(JournalRoom(text));
  const std::size_t journal = std::min(text.find("\n#"), text.size());
  Scanner scanner(text.substr(0, journal), out);
  bool taken = scanner.object(true);
  for (std::size_t at = journal; taken && at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at + 1), text.size());
    const std::optional<std::string_view> body = JournalRecordBody(text.substr(at, end - at));
    at = end;
    if (!body) continue;
    scanner.next(*body);
    taken = scanner.object(false);
  }
  out->packedSize = scanner.packedSize();
  return taken;
}

}  // namespace platform::kvfile
