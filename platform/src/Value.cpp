#include "platform/Value.h"

#include "PerThread.h"
#include "Utf8.h"
#include "ValueArena.h"

#include <charconv>
#include <cmath>
#include <cctype>
#include <cstring>
#include <ctime>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <ostream>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace platform {

namespace {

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

void describeText(std::string_view s, std::string& out, bool nested) {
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
      const std::string_view bytes = *v.asData();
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

// ---- Owners ----

namespace detail {

namespace {

using StringBody = TextBody;

struct StringBlock {
  Owner owner{Owner::Type::String};
  StringBody body;
};

// An array or dictionary built by code is one block: its owner, the container, its members (and
// a dictionary's index after its entries, when it has one), then the bytes of the members' long
// strings and keys that were in blocks of their own held by nothing else. Writing or reading the
// container is then one run through memory, not a trip to a block of its own for the members and
// for each long string, which is most of what walking a value built by code costs. Members whose
// bytes are in the block are interior: they hold no reference (the block would otherwise hold
// itself), and a copy of one taken out counts a reference on the whole block, as a value taken
// from a parsed document does on its arena. The container in the block is a view (capacity 0):
// the block's destroy step, not the container, destroys the members that are not interior.
struct ArrayBlock {
  Owner owner{Owner::Type::Array};
  Array array;
  const char* end = nullptr;  // of the block
  Value* items() noexcept { return reinterpret_cast<Value*>(this + 1); }
};

struct DictionaryBlock {
  Owner owner{Owner::Type::Dictionary};
  Dictionary dictionary;
  const char* end = nullptr;  // of the block
  Dictionary::Entry* entries() noexcept { return reinterpret_cast<Dictionary::Entry*>(this + 1); }
};
static_assert(sizeof(ArrayBlock) % alignof(Value) == 0);
static_assert(sizeof(DictionaryBlock) % alignof(Dictionary::Entry) == 0);

// Whether text (a string's or data's bytes, inline ones included) lies in [begin, end): the value
// it belongs to is interior to that block and is not destroyed on its own.
bool inside(std::string_view text, const void* begin, const char* end) noexcept {
  return text.data() >= static_cast<const char*>(begin) && text.data() < end;
}
bool interior(const Value& v, const void* begin, const char* end) noexcept {
  std::optional<std::string_view> text = v.isString() ? v.asString() : v.asData();
  return text && inside(*text, begin, end);
}

// Owners whose last reference went while another was being freed on this thread: freeing a
// deeply nested value built by code takes this queue instead of the call stack. Plain pointers,
// nothing destroyed at exit.
thread_local Owner* releasedQueue = nullptr;
thread_local bool releasing = false;

void destroy(Owner* owner) noexcept {
  switch (owner->type) {
    case Owner::Type::Arena:
      static_cast<Arena*>(owner)->Free();
      return;
    case Owner::Type::String: {
      StringBlock* block = reinterpret_cast<StringBlock*>(owner);
      block->~StringBlock();
      ::operator delete(static_cast<void*>(block));
      return;
    }
    case Owner::Type::Array: {
      auto* block = reinterpret_cast<ArrayBlock*>(owner);
      Value* items = block->items();
      for (std::size_t i = 0, n = block->array.size(); i < n; ++i)
        if (!interior(items[i], block, block->end)) items[i].~Value();
      block->~ArrayBlock();
      ::operator delete(static_cast<void*>(block));
      return;
    }
    case Owner::Type::Dictionary: {
      auto* block = reinterpret_cast<DictionaryBlock*>(owner);
      Dictionary::Entry* entries = block->entries();
      for (std::size_t i = 0, n = block->dictionary.size(); i < n; ++i) {
        if (!inside(entries[i].first.view(), block, block->end)) std::destroy_at(&entries[i].first);
        if (!interior(entries[i].second, block, block->end)) std::destroy_at(&entries[i].second);
      }
      block->~DictionaryBlock();
      ::operator delete(static_cast<void*>(block));
      return;
    }
  }
}

}  // namespace

void Release(Owner* owner) noexcept {
  if (owner->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (releasing) {
    owner->nextReleased = releasedQueue;
    releasedQueue = owner;
    return;
  }
  releasing = true;
  destroy(owner);
  while (Owner* next = releasedQueue) {
    releasedQueue = next->nextReleased;
    destroy(next);
  }
  releasing = false;
}

namespace {

// The first chunk of the last arena freed on this thread, kept for the next arena made here: a
// document read after another of about its size finds its memory mapped already, instead of
// the heap handing out (and the kernel faulting in) fresh pages every time. Held only up to
// kSpareLimit bytes, and used only by an arena that needs at least half of it, so a small
// document kept for long does not pin a large block. Freed when the thread ends, never at exit.
constexpr std::size_t kSpareLimit = std::size_t{16} << 20;
// Below this the heap's own free lists do as well.
constexpr std::size_t kSpareMinimum = std::size_t{64} << 10;

struct SpareChunk {
  void* memory = nullptr;
  std::size_t size = 0;
  SpareChunk() = default;
  SpareChunk(const SpareChunk&) = delete;
  SpareChunk& operator=(const SpareChunk&) = delete;
  ~SpareChunk() { ::operator delete(memory); }
};

SpareChunk& spareChunk() { return PerThread<SpareChunk>::get(); }

}  // namespace

Arena* Arena::Create(std::size_t expected) {
  std::size_t first = expected < 256 ? 256 : (expected + 7) & ~std::size_t{7};
  void* memory = nullptr;
  SpareChunk& spare = spareChunk();
  const std::size_t wanted = sizeof(Arena) + first;
  if (spare.memory && spare.size >= wanted && spare.size / 2 <= wanted) {
    memory = std::exchange(spare.memory, nullptr);
    first = std::exchange(spare.size, 0) - sizeof(Arena);
  } else {
    memory = ::operator new(wanted);
  }
  Arena* arena = new (memory) Arena();
  arena->cur_ = static_cast<char*>(memory) + sizeof(Arena);
  arena->end_ = arena->cur_ + first;
  arena->firstSize_ = sizeof(Arena) + first;
  arena->nextChunk_ = first < (std::size_t{64} << 10) ? std::size_t{64} << 10 : first;
  return arena;
}

void* Arena::grow(std::size_t bytes) {
  std::size_t size = nextChunk_ > bytes ? nextChunk_ : bytes;
  void* memory = ::operator new(sizeof(Chunk) + size);
  Chunk* chunk = static_cast<Chunk*>(memory);
  chunk->next = extra_;
  extra_ = chunk;
  ++chunks_;
  char* start = static_cast<char*>(memory) + sizeof(Chunk);
  if (size > nextChunk_) {
    // A large string of its own: keep bumping in the chunk that still has room.
    return start;
  }
  nextChunk_ *= 2;
  cur_ = start + bytes;
  end_ = start + size;
  return start;
}

void Arena::Free() noexcept {
  for (Chunk* c = extra_; c;) {
    Chunk* next = c->next;
    ::operator delete(static_cast<void*>(c));
    c = next;
  }
  const std::size_t size = firstSize_;
  this->~Arena();
  void* memory = static_cast<void*>(this);
  if (size >= kSpareMinimum && size <= kSpareLimit) {
    // Kept if this thread has its cache (never made here: freeing must not allocate) and it is
    // empty or holds a smaller block.
    if (SpareChunk* spare = PerThread<SpareChunk>::find(); spare && spare->size < size) {
      std::swap(spare->memory, memory);
      spare->size = size;
    }
  }
  ::operator delete(memory);
}

const void* ValueAccess::newStringBody(Arena& arena, std::string_view text) {
  auto* body = static_cast<StringBody*>(arena.allocate(sizeof(StringBody) + text.size()));
  body->owner = &arena;
  body->size = text.size();
  std::memcpy(body + 1, text.data(), text.size());
  return body;
}

namespace {

std::size_t indexSizeFor(std::size_t n) noexcept {
  std::size_t capacity = 16;
  while (capacity < n * 2) capacity *= 2;
  return capacity;
}

// Dictionary keys' hash: the text taken eight bytes at a time, each word mixed in by a multiply
// and a shift. Keys of up to 14 bytes (nearly all of them) are two words, which a key held inline
// gives straight from its own bytes without copying them out (keyHash below).
constexpr std::uint64_t kHashK1 = 0x9E3779B97F4A7C15ull, kHashK2 = 0xBF58476D1CE4E5B9ull, kHashK3 = 0x94D049BB133111EBull;

inline std::uint64_t hashWord(std::uint64_t h, std::uint64_t word) noexcept {
  h ^= word;
  h *= kHashK2;
  return h ^ (h >> 31);
}
inline std::size_t hashEnd(std::uint64_t h) noexcept {
  h *= kHashK3;
  return static_cast<std::size_t>(h ^ (h >> 29));
}
inline std::size_t hashShort(std::size_t size, std::uint64_t a, std::uint64_t b) noexcept {
  return hashEnd(hashWord(hashWord(size * kHashK1, a), b));
}

std::size_t hashOf(std::string_view key) noexcept {
  const std::size_t size = key.size();
  if (size <= Value::kInlineBytes) {
    unsigned char bytes[16] = {};
    if (size) std::memcpy(bytes, key.data(), size);
    std::uint64_t a, b;
    std::memcpy(&a, bytes, 8);
    std::memcpy(&b, bytes + 8, 8);
    return hashShort(size, a, b);
  }
  std::uint64_t h = size * kHashK1;
  const char* p = key.data();
  std::size_t left = size;
  for (; left >= 8; left -= 8, p += 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    h = hashWord(h, w);
  }
  if (left) {
    std::uint64_t w = 0;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // The last eight bytes of the text (it has more than eight), shifted down to its last `left`:
    // the same word as those bytes copied alone, without a copy of a varying size.
    std::memcpy(&w, p + left - 8, 8);
    w >>= 8 * (8 - left);
#else
    std::memcpy(&w, p, left);
#endif
    h = hashWord(h, w);
  }
  return hashEnd(h);
}

// A key's node as two words: kind, length and text for an inline key, whose node the reader
// leaves with zeros after the text.
inline void nodeWords(const void* node, std::uint64_t& w0, std::uint64_t& w1) noexcept {
  std::memcpy(&w0, static_cast<const unsigned char*>(node), 8);
  std::memcpy(&w1, static_cast<const unsigned char*>(node) + 8, 8);
}

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
// hashOf of an inline key's text, from its node: kind, length (at most 14), then the text in the
// node's two words, masked to the length so that the hash is the same whatever follows it. The
// masks are read from a run of ones followed by zeros, so that no branch follows the length.
inline std::size_t inlineKeyHash(const void* node) noexcept {
  std::uint64_t w0, w1;
  nodeWords(node, w0, w1);
  const std::size_t size = static_cast<const unsigned char*>(node)[1];
  static constexpr unsigned char kOnes[32] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                              0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  std::uint64_t keepA, keepB;
  std::memcpy(&keepA, kOnes + 16 - size, 8);
  std::memcpy(&keepB, kOnes + 24 - size, 8);
  const std::uint64_t a = ((w0 >> 16) | (w1 << 48)) & keepA, b = (w1 >> 16) & keepB;
  return hashShort(size, a, b);
}
#endif

}  // namespace

std::size_t ValueAccess::keyHash(const Key& key) noexcept {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  if (key.text_.form_ != Value::kPointer) return inlineKeyHash(&key.text_);
#endif
  return hashOf(key.view());
}

// Two keys of the reader's nodes: the same text exactly when the same 16 bytes, for inline keys.
bool ValueAccess::sameKey(const Key& x, const Key& y) noexcept {
  const Value &a = x.text_, &b = y.text_;
  if (a.form_ != Value::kPointer || b.form_ != Value::kPointer) return std::memcmp(&a, &b, sizeof(Value)) == 0;
  return x.view() == y.view();
}

// An inline key's fingerprint is its node's two words folded; a long key's (over 14 bytes) is
// its length with its first and last eight bytes.
std::uint32_t ValueAccess::keyFingerprint(const Key& key) noexcept {
  const Value& v = key.text_;
  std::uint64_t x;
  if (v.form_ != Value::kPointer) {
    std::uint64_t w0, w1;
    nodeWords(&v, w0, w1);
    x = w0 ^ w1;
  } else {
    const std::string_view text = key.view();
    std::uint64_t first, last;
    std::memcpy(&first, text.data(), 8);
    std::memcpy(&last, text.data() + text.size() - 8, 8);
    x = (first ^ (last * kHashK2)) + text.size();
  }
  return static_cast<std::uint32_t>(x ^ (x >> 32));
}

// A full table of fingerprints, those past n taken again from the last key, its pairs compared
// with those past n masked off: no branch follows the data. On x86 the eight fingerprints are two
// vectors of four, compared with themselves and each other turned by one to three places.
bool ValueAccess::mayRepeat(const Dictionary::Entry* entries, std::size_t n) noexcept {
  static_assert(Dictionary::kScanLimit == 8);
  if (n < 2) return false;
  const std::size_t last = n - 1;
  auto at = [&](std::size_t i) { return keyFingerprint(entries[i < last ? i : last].first); };
#if defined(__SSE2__)
  const __m128i a = _mm_setr_epi32(static_cast<int>(at(0)), static_cast<int>(at(1)), static_cast<int>(at(2)),
                                   static_cast<int>(at(3)));
  // Lane k of the first vector is valid when k < n, of the second when k + 4 < n.
  static constexpr std::int32_t kValid[16] = {-1, -1, -1, -1, -1, -1, -1, -1};
  const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kValid + 8 - n));
  auto pairs = [](__m128i x, __m128i vx, __m128i y, __m128i vy) {
    return _mm_and_si128(_mm_cmpeq_epi32(x, y), _mm_and_si128(vx, vy));
  };
  constexpr int kTurn1 = _MM_SHUFFLE(0, 3, 2, 1), kTurn2 = _MM_SHUFFLE(1, 0, 3, 2), kTurn3 = _MM_SHUFFLE(2, 1, 0, 3);
  // Within a vector, turns by one (also the pairs three apart) and by two.
  __m128i hit = pairs(a, va, _mm_shuffle_epi32(a, kTurn1), _mm_shuffle_epi32(va, kTurn1));
  hit = _mm_or_si128(hit, pairs(a, va, _mm_shuffle_epi32(a, kTurn2), _mm_shuffle_epi32(va, kTurn2)));
  // Up to four keys (most dictionaries) need no second vector.
  if (n <= 4) return _mm_movemask_epi8(hit) != 0;
  const __m128i b = _mm_setr_epi32(static_cast<int>(at(4)), static_cast<int>(at(5)), static_cast<int>(at(6)),
                                   static_cast<int>(at(7)));
  const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kValid + 12 - n));
  hit = _mm_or_si128(hit, pairs(b, vb, _mm_shuffle_epi32(b, kTurn1), _mm_shuffle_epi32(vb, kTurn1)));
  hit = _mm_or_si128(hit, pairs(b, vb, _mm_shuffle_epi32(b, kTurn2), _mm_shuffle_epi32(vb, kTurn2)));
  // Across the two, every turn.
  hit = _mm_or_si128(hit, pairs(a, va, b, vb));
  hit = _mm_or_si128(hit, pairs(a, va, _mm_shuffle_epi32(b, kTurn1), _mm_shuffle_epi32(vb, kTurn1)));
  hit = _mm_or_si128(hit, pairs(a, va, _mm_shuffle_epi32(b, kTurn2), _mm_shuffle_epi32(vb, kTurn2)));
  hit = _mm_or_si128(hit, pairs(a, va, _mm_shuffle_epi32(b, kTurn3), _mm_shuffle_epi32(vb, kTurn3)));
  return _mm_movemask_epi8(hit) != 0;
#else
  std::uint32_t f[Dictionary::kScanLimit];
  for (std::size_t i = 0; i < Dictionary::kScanLimit; ++i) f[i] = at(i);
  unsigned repeat = 0;
  for (std::size_t i = 1; i < Dictionary::kScanLimit; ++i) {
    unsigned row = 0;
    for (std::size_t j = 0; j < i; ++j) row |= f[i] == f[j];
    repeat |= row & (i < n);
  }
  return repeat != 0;
#endif
}

// Whether two runs of n entries have the same keys in the same order.
bool ValueAccess::sameKeys(const Dictionary::Entry* a, const Dictionary::Entry* b, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i)
    if (!sameKey(a[i].first, b[i].first)) return false;
  return true;
}

Dictionary* ValueAccess::newDictionary(Arena& arena, std::size_t n) {
  Dictionary* d = static_cast<Dictionary*>(arena.allocate(sizeof(Dictionary)));
  std::memset(static_cast<void*>(d), 0, sizeof(Dictionary));
  d->owner_ = &arena;
  d->entries_ = static_cast<Dictionary::Entry*>(arena.allocate(n * sizeof(Dictionary::Entry)));
  return d;
}

Dictionary* ValueAccess::putDistinctDictionary(Value* slot, Arena& arena, const Dictionary::Entry* members,
                                               std::size_t n, std::uint32_t* index, std::size_t indexSize) {
  Dictionary* d = newDictionary(arena, n);
  if (n) std::memcpy(static_cast<void*>(d->entries_), members, n * sizeof(Dictionary::Entry));
  d->size_ = n;
  if (n > Dictionary::kScanLimit) {
    d->index_ = index;
    d->indexSize_ = indexSize;
  }
  putPointer(slot, Value::Kind::Dictionary, d);
  return d;
}

Dictionary* ValueAccess::putDictionary(Value* slot, Arena& arena, const Dictionary::Entry* members, std::size_t n,
                                       IndexCache* cache) {
  Dictionary* d = newDictionary(arena, n);
  auto* const entries = d->entries_;
  // The members are looked at where the reader wrote them, not in the copy just made of them,
  // whose bytes would be read back before the copy's wide stores are done.
  auto copyMember = [&](std::size_t to, std::size_t from) {
    std::memcpy(static_cast<void*>(&entries[to]), &members[from], sizeof(Dictionary::Entry));
  };
  std::size_t kept = 0;
  if (n <= Dictionary::kScanLimit) {
    if (!mayRepeat(members, n)) {
      // Repeated keys are rare: the exact merge runs only when two fingerprints match.
      if (n) std::memcpy(static_cast<void*>(entries), members, n * sizeof(Dictionary::Entry));
      kept = n;
    } else {
      for (std::size_t i = 0; i < n; ++i) {
        std::size_t j = 0;
        while (j < kept && !sameKey(entries[j].first, members[i].first)) ++j;
        if (j < kept) {
          copyBits(&entries[j].second, &members[i].second);
        } else {
          copyMember(kept++, i);
        }
      }
    }
  } else if (IndexCache::Way* way = cache ? &cache->ways[n % IndexCache::kWays] : nullptr;
             way && way->size == n && sameKeys(way->entries, members, n)) {
    // The same keys as a dictionary before it: no repeats, and the same index.
    std::memcpy(static_cast<void*>(entries), members, n * sizeof(Dictionary::Entry));
    kept = n;
    d->index_ = way->index;
    d->indexSize_ = way->indexSize;
  } else {
    // Up to 16 members get 64 slots, a quarter of them taken at most, so that few keys' places
    // collide; larger dictionaries get the builder's sizes.
    const std::size_t size = n <= 16 ? 64 : indexSizeFor(n);
    std::uint32_t* index = arena.allocateArray<std::uint32_t>(size);
    std::memset(index, 0, size * sizeof(std::uint32_t));
    const std::size_t mask = size - 1;
    // The keys' hashes are made a batch at a time before any is placed, so that they are computed
    // side by side rather than each after the last probe. An index of up to 64 slots keeps which
    // are taken in a word as well, so that no probe reads back the slots just cleared.
    constexpr std::size_t kBatch = 32;
    std::size_t hashes[kBatch];
    std::uint64_t taken = 0;
    const bool small = size <= 64;
    for (std::size_t base = 0; base < n; base += kBatch) {
      const std::size_t m = n - base < kBatch ? n - base : kBatch;
      for (std::size_t k = 0; k < m; ++k) {
        const Key& key = members[base + k].first;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        hashes[k] = key.text_.form_ != Value::kPointer ? inlineKeyHash(&key.text_) : hashOf(key.view());
#else
        hashes[k] = keyHash(key);
#endif
      }
      for (std::size_t k = 0; k < m; ++k) {
        const std::size_t i = base + k;
        const Key& key = members[i].first;
        std::size_t s = hashes[k] & mask;
        bool repeat = false;
        while (small ? (taken >> s) & 1 : index[s] != 0) {
          if (sameKey(entries[index[s] - 1].first, key)) {
            repeat = true;
            break;
          }
          s = (s + 1) & mask;
        }
        if (repeat) {
          copyBits(&entries[index[s] - 1].second, &members[i].second);
          continue;
        }
        copyMember(kept, i);
        index[s] = static_cast<std::uint32_t>(++kept);
        taken |= std::uint64_t{1} << (s & 63);
      }
    }
    d->index_ = index;
    d->indexSize_ = size;
    if (way && kept == n) *way = IndexCache::Way{entries, n, index, size};
  }
  d->size_ = kept;
  putPointer(slot, Value::Kind::Dictionary, d);
  return d;
}

}  // namespace detail

using detail::indexSizeFor;

// ---- Value ----

void Value::swap(Value& other) noexcept {
  alignas(Value) unsigned char tmp[sizeof(Value)];
  std::memcpy(tmp, static_cast<void*>(this), sizeof(Value));
  std::memcpy(static_cast<void*>(this), &other, sizeof(Value));
  std::memcpy(static_cast<void*>(&other), tmp, sizeof(Value));
}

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

Value Value::string(std::string_view s) {
  Value v;
  v.kind_ = Kind::String;
  v.setText(s);
  // A long string is checked once here, so that writing it, however often, need not: strings are
  // made once and written many times (each read of a stored value, each save).
  if (v.form_ == kPointer) v.owner()->validText = IsValidUTF8(s);
  return v;
}

Value Value::data(std::string_view bytes) {
  Value v;
  v.kind_ = Kind::Data;
  v.setText(bytes);
  return v;
}

void Value::setText(std::string_view s) {
  if (s.size() <= kInlineBytes) {
    form_ = static_cast<std::uint8_t>(s.size());
    if (!s.empty()) std::memcpy(reinterpret_cast<char*>(this) + 2, s.data(), s.size());
    return;
  }
  void* memory = ::operator new(sizeof(detail::StringBlock) + s.size());
  auto* block = new (memory) detail::StringBlock();
  block->body.owner = &block->owner;
  block->body.size = s.size();
  std::memcpy(&block->body + 1, s.data(), s.size());
  form_ = kPointer;
  scalar_.p = &block->body;
}

std::size_t Value::textToAdopt() const noexcept {
  if (form_ != kPointer || (kind_ != Kind::String && kind_ != Kind::Data)) return 0;
  const detail::Owner* o = owner();
  // A count of one is this value's own reference: no other value, on any thread, holds the block.
  if (o->type != detail::Owner::Type::String || o->refs.load(std::memory_order_relaxed) != 1) return 0;
  const std::size_t size = static_cast<const detail::TextBody*>(scalar_.p)->size;
  return sizeof(detail::TextBody) + ((size + alignof(detail::TextBody) - 1) & ~(alignof(detail::TextBody) - 1));
}

std::size_t Value::adoptText(detail::Owner* container, char* at) noexcept {
  const std::size_t room = textToAdopt();
  const auto* from = static_cast<const detail::TextBody*>(scalar_.p);
  auto* body = new (at) detail::TextBody{container, from->size};
  std::memcpy(body + 1, from->bytes(), from->size);
  detail::Release(owner());  // the last reference: frees the string's own block
  scalar_.p = body;
  return room;
}

namespace {
constexpr std::size_t kTextAlign = alignof(detail::TextBody);
static_assert(sizeof(Value) % kTextAlign == 0 && sizeof(Dictionary::Entry) % kTextAlign == 0);
}  // namespace

Value Value::array(Array items) {
  if (items.capacity_ == 0 && items.size_ != 0) return array(Array(static_cast<const Array&>(items)));  // a view: copy
  const std::size_t n = items.size_;
  std::size_t text = 0;
  for (std::size_t i = 0; i < n; ++i) text += items.data_[i].textToAdopt();
  const std::size_t bytes = sizeof(detail::ArrayBlock) + n * sizeof(Value) + text;
  void* memory = ::operator new(bytes);
  auto* block = new (memory) detail::ArrayBlock();
  block->end = static_cast<const char*>(memory) + bytes;
  // The members move bitwise into the block, their lone long texts after them; the builder then
  // frees only its buffer.
  Value* const to = block->items();
  if (n) std::memcpy(static_cast<void*>(to), items.data_, n * sizeof(Value));
  items.size_ = 0;
  char* tail = reinterpret_cast<char*>(to + n);
  bool valid = true;
  for (std::size_t i = 0; i < n && text; ++i)
    if (to[i].textToAdopt()) valid &= to[i].adoptedValid(), tail += to[i].adoptText(&block->owner, tail);
  block->owner.validText = valid;
  block->array.owner_ = &block->owner;
  block->array.data_ = to;
  block->array.size_ = n;
  Value v;
  v.kind_ = Kind::Array;
  v.form_ = kPointer;
  v.scalar_.p = &block->array;
  return v;
}

Value Value::dictionary(Dictionary entries) {
  if (entries.capacity_ == 0 && entries.size_ != 0) return dictionary(Dictionary(static_cast<const Dictionary&>(entries)));  // a view: copy
  const std::size_t n = entries.size_, slots = entries.indexSize_;
  static_assert(sizeof(Dictionary::Entry) % alignof(std::uint32_t) == 0);
  std::size_t text = 0;
  for (std::size_t i = 0; i < n; ++i)
    text += entries.entries_[i].first.text_.textToAdopt() + entries.entries_[i].second.textToAdopt();
  const std::size_t indexBytes = (slots * sizeof(std::uint32_t) + kTextAlign - 1) & ~(kTextAlign - 1);
  const std::size_t bytes = sizeof(detail::DictionaryBlock) + n * sizeof(Dictionary::Entry) + indexBytes + text;
  void* memory = ::operator new(bytes);
  auto* block = new (memory) detail::DictionaryBlock();
  block->end = static_cast<const char*>(memory) + bytes;
  // The entries move bitwise into the block and the index is copied after them (its slots hold
  // positions, which do not change), then the lone long texts of keys and values; the builder
  // then frees only its own buffers.
  Dictionary& d = block->dictionary;
  d.owner_ = &block->owner;
  d.entries_ = block->entries();
  if (n) std::memcpy(static_cast<void*>(d.entries_), entries.entries_, n * sizeof(Dictionary::Entry));
  d.size_ = n;
  if (slots) {
    d.index_ = reinterpret_cast<std::uint32_t*>(d.entries_ + n);
    std::memcpy(d.index_, entries.index_, slots * sizeof(std::uint32_t));
    d.indexSize_ = slots;
  }
  entries.size_ = 0;
  char* tail = reinterpret_cast<char*>(d.entries_ + n) + indexBytes;
  bool valid = true;
  for (std::size_t i = 0; i < n && text; ++i) {
    Value& key = d.entries_[i].first.text_;
    if (key.textToAdopt()) valid &= key.adoptedValid(), tail += key.adoptText(&block->owner, tail);
    Value& value = d.entries_[i].second;
    if (value.textToAdopt()) valid &= value.adoptedValid(), tail += value.adoptText(&block->owner, tail);
  }
  block->owner.validText = valid;
  Value v;
  v.kind_ = Kind::Dictionary;
  v.form_ = kPointer;
  v.scalar_.p = &block->dictionary;
  return v;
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
      return a.bytes() == b.bytes();
    case Value::Kind::Array:
      return a.scalar_.p == b.scalar_.p || *a.asArray() == *b.asArray();
    case Value::Kind::Dictionary:
      return a.scalar_.p == b.scalar_.p || *a.asDictionary() == *b.asDictionary();
  }
  return false;
}

// ---- Array ----

Array::Array(std::initializer_list<Value> items) {
  reserve(items.size());
  for (const Value& v : items) new (data_ + size_++) Value(v);
}

Array::Array(const Array& other) {
  reserve(other.size_);
  for (const Value& v : other) new (data_ + size_++) Value(v);
}

Array::Array(Array&& other) noexcept
    : data_(other.data_), size_(other.size_), capacity_(other.capacity_) {
  if (capacity_ == 0 && size_ != 0) {
    // A view into an arena owns nothing to take: copy its values instead.
    data_ = nullptr;
    size_ = 0;
    Array copy(other);
    std::swap(data_, copy.data_);
    std::swap(size_, copy.size_);
    std::swap(capacity_, copy.capacity_);
    return;
  }
  other.data_ = nullptr;
  other.size_ = other.capacity_ = 0;
}

Array& Array::operator=(Array other) noexcept {
  std::swap(data_, other.data_);
  std::swap(size_, other.size_);
  std::swap(capacity_, other.capacity_);
  return *this;
}

Array::~Array() {
  if (capacity_ == 0) return;  // empty, or an arena's view
  for (std::size_t i = 0; i < size_; ++i) data_[i].~Value();
  ::operator delete(static_cast<void*>(data_));
}

void Array::reserve(std::size_t n) {
  if (n <= capacity_) return;
  Value* grown = static_cast<Value*>(::operator new(n * sizeof(Value)));
  if (size_) std::memcpy(static_cast<void*>(grown), data_, size_ * sizeof(Value));  // values relocate bitwise
  if (capacity_) ::operator delete(static_cast<void*>(data_));
  data_ = grown;
  capacity_ = n;
}

void Array::push_back(Value v) {
  if (size_ == capacity_) reserve(capacity_ < 4 ? 4 : capacity_ * 2);
  new (data_ + size_++) Value(std::move(v));
}

bool operator==(const Array& a, const Array& b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!(a[i] == b[i])) return false;
  return true;
}

std::ostream& operator<<(std::ostream& out, const Key& key) { return out << key.view(); }

// ---- Dictionary ----

Dictionary::Dictionary(const Dictionary& other) {
  grow(other.size_);
  for (const Entry& e : other) new (entries_ + size_++) Entry(e);
  if (other.indexSize_) rebuildIndex(other.indexSize_);
}

Dictionary::Dictionary(Dictionary&& other) noexcept {
  if (other.capacity_ == 0 && other.size_ != 0) {
    // A view into an arena owns nothing to take: copy its entries instead.
    Dictionary copy(other);
    *this = std::move(copy);
    return;
  }
  std::swap(entries_, other.entries_);
  std::swap(size_, other.size_);
  std::swap(capacity_, other.capacity_);
  std::swap(index_, other.index_);
  std::swap(indexSize_, other.indexSize_);
}

Dictionary& Dictionary::operator=(Dictionary other) noexcept {
  std::swap(entries_, other.entries_);
  std::swap(size_, other.size_);
  std::swap(capacity_, other.capacity_);
  std::swap(index_, other.index_);
  std::swap(indexSize_, other.indexSize_);
  return *this;
}

Dictionary::~Dictionary() {
  if (capacity_ == 0) return;  // empty, or an arena's view
  for (std::size_t i = 0; i < size_; ++i) entries_[i].~Entry();
  ::operator delete(static_cast<void*>(entries_));
  delete[] index_;
}

void Dictionary::grow(std::size_t capacity) {
  if (capacity <= capacity_) return;
  Entry* grown = static_cast<Entry*>(::operator new(capacity * sizeof(Entry)));
  if (size_) std::memcpy(static_cast<void*>(grown), entries_, size_ * sizeof(Entry));  // entries relocate bitwise
  if (capacity_) ::operator delete(static_cast<void*>(entries_));
  entries_ = grown;
  capacity_ = capacity;
}

void Dictionary::reserve(std::size_t n) {
  grow(n);
  if (n > kScanLimit) {
    const std::size_t capacity = indexSizeFor(n);
    if (capacity > indexSize_) rebuildIndex(capacity);
  }
}

std::size_t Dictionary::slotOf(std::string_view key, std::size_t hash) const noexcept {
  const std::size_t mask = indexSize_ - 1;
  std::size_t slot = hash & mask;
  while (index_[slot] != 0) {
    if (entries_[index_[slot] - 1].first.view() == key) return slot;
    slot = (slot + 1) & mask;
  }
  return slot;
}

void Dictionary::rebuildIndex(std::size_t capacity) {
  std::uint32_t* index = new std::uint32_t[capacity]();
  delete[] index_;
  index_ = index;
  indexSize_ = capacity;
  const std::size_t mask = capacity - 1;
  for (std::size_t i = 0; i < size_; ++i) {
    std::size_t slot = detail::ValueAccess::keyHash(entries_[i].first) & mask;
    while (index_[slot] != 0) slot = (slot + 1) & mask;
    index_[slot] = static_cast<std::uint32_t>(i + 1);
  }
}

void Dictionary::set(std::string_view key, Value value) {
  if (indexSize_ == 0) {
    for (std::size_t i = 0; i < size_; ++i) {
      if (entries_[i].first.view() == key) {
        entries_[i].second = std::move(value);
        return;
      }
    }
    if (size_ == capacity_) grow(capacity_ < 4 ? 4 : capacity_ * 2);
    new (entries_ + size_) Entry(Key(key), std::move(value));
    ++size_;
    if (size_ > kScanLimit) rebuildIndex(32);
    return;
  }
  const std::size_t hash = detail::hashOf(key);
  std::size_t slot = slotOf(key, hash);
  if (index_[slot] != 0) {
    entries_[index_[slot] - 1].second = std::move(value);
    return;
  }
  if (size_ == capacity_) grow(capacity_ * 2);
  new (entries_ + size_) Entry(Key(key), std::move(value));
  ++size_;
  if (size_ * 2 > indexSize_) {
    rebuildIndex(indexSize_ * 2);
  } else {
    index_[slot] = static_cast<std::uint32_t>(size_);
  }
}

const Value* Dictionary::find(std::string_view key) const noexcept {
  if (indexSize_ == 0) {
    for (std::size_t i = 0; i < size_; ++i)
      if (entries_[i].first.view() == key) return &entries_[i].second;
    return nullptr;
  }
  std::size_t slot = slotOf(key, detail::hashOf(key));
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
