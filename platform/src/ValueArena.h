#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>

#include "platform/Value.h"

namespace platform::detail {

// The memory of one document: chunks handed out by bumping a pointer, freed all at once when the
// last value that points into it goes away. The values inside hold no references of their own
// (they all point into the same arena), so freeing visits nothing but the chunks.
class Arena : public Owner {
 public:
  // An arena whose first chunk has room for about `expected` bytes, in one allocation with the
  // arena itself. Throws std::bad_alloc. Its one reference belongs to the caller.
  static Arena* Create(std::size_t expected);
  void Free() noexcept;

  void* allocate(std::size_t bytes) {
    bytes = (bytes + 7) & ~std::size_t{7};
    if (static_cast<std::size_t>(end_ - cur_) < bytes) return grow(bytes);
    void* p = cur_;
    cur_ += bytes;
    return p;
  }
  template <class T>
  T* allocateArray(std::size_t n) {
    return static_cast<T*>(allocate(n * sizeof(T)));
  }

  // How many chunks the arena has asked the heap for (its own header's included).
  std::size_t chunkCount() const noexcept { return chunks_; }

 private:
  struct Chunk {
    Chunk* next;
  };
  Arena() noexcept : Owner(Type::Arena) {}
  void* grow(std::size_t bytes);

  Chunk* extra_ = nullptr;  // chunks after the first, newest first
  char* cur_ = nullptr;
  char* end_ = nullptr;
  std::size_t nextChunk_ = 0;
  std::size_t firstSize_ = 0;  // bytes of the block the arena itself sits in
  std::size_t chunks_ = 1;
};

// Builds nodes in place in an arena. Every node written here is a bitwise value without a
// reference of its own: it must only ever point into the same arena, and it is never destroyed.
struct ValueAccess {
  static Value* node(void* slot) noexcept { return static_cast<Value*>(slot); }

  // A scalar (null, boolean, number, date): no payload outside the node.
  static void putScalar(Value* slot, const Value& scalar) noexcept { copyBits(slot, &scalar); }
  // The same for one kind and its payload, written in place without a Value in between.
  static void putBoolean(Value* slot, bool b) noexcept { putBits(slot, Value::Kind::Boolean, b ? 1 : 0); }
  static void putNull(Value* slot) noexcept { putBits(slot, Value::Kind::Null, 0); }
  static void putInteger(Value* slot, std::int64_t i) noexcept { putBits(slot, Value::Kind::Integer, static_cast<std::uint64_t>(i)); }
  // Only for integers above INT64_MAX: smaller ones are Kind::Integer.
  static void putUnsigned(Value* slot, std::uint64_t u) noexcept { putBits(slot, Value::Kind::Unsigned, u); }
  static void putReal(Value* slot, double d) noexcept {
    std::uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    putBits(slot, Value::Kind::Real, bits);
  }

  static void putText(Value* slot, Arena& arena, Value::Kind kind, std::string_view text) {
    char* raw = reinterpret_cast<char*>(slot);
    std::memset(raw, 0, sizeof(Value));
    slot->kind_ = kind;
    if (text.size() <= Value::kInlineBytes) {
      slot->form_ = static_cast<std::uint8_t>(text.size());
      copySmall(raw + 2, text.data(), text.size());
      return;
    }
    slot->form_ = Value::kPointer;
    slot->scalar_.p = newStringBody(arena, text);
  }
  static void putKey(Key* slot, Arena& arena, std::string_view text) { putText(&slot->text_, arena, Value::Kind::String, text); }
  // The same as putText for text with at least 16 readable bytes from its start (the bytes past
  // its end are read and dropped): an inline text is written as two words masked to its length,
  // without a branch on that length, which varies from one string to the next.
  static void putReadableText(Value* slot, Arena& arena, Value::Kind kind, std::string_view text) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    const std::size_t n = text.size();
    if (n <= Value::kInlineBytes) {
      std::uint64_t t0, t1;
      std::memcpy(&t0, text.data(), 8);
      std::memcpy(&t1, text.data() + 8, 8);
      // The bytes below n kept, by masks read from a run of ones followed by zeros.
      static constexpr unsigned char kOnes[32] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                  0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
      std::uint64_t keep0, keep1;
      std::memcpy(&keep0, kOnes + 16 - n, 8);
      std::memcpy(&keep1, kOnes + 24 - n, 8);
      t0 &= keep0;
      t1 &= keep1;
      // Kind, form (the length), then the 14 bytes of text.
      const std::uint64_t a = static_cast<std::uint64_t>(kind) | (static_cast<std::uint64_t>(n) << 8) | (t0 << 16);
      const std::uint64_t b = (t0 >> 48) | (t1 << 16);
      char* raw = reinterpret_cast<char*>(slot);
      std::memcpy(raw, &a, 8);
      std::memcpy(raw + 8, &b, 8);
      return;
    }
#endif
    putText(slot, arena, kind, text);
  }

  // An array of copies of the n nodes at `items` (outside the arena, such as a reader's stack),
  // its header and its nodes in one block of the arena.
  static void putArrayCopy(Value* slot, Arena& arena, const void* items, std::size_t n) {
    static_assert(sizeof(Array) % alignof(Value) == 0);
    Array* a = static_cast<Array*>(arena.allocate(sizeof(Array) + n * sizeof(Value)));
    Value* copies = reinterpret_cast<Value*>(a + 1);
    if (n <= 4) {
      // A pair or a triple (coordinates, most often) node by node in line, not by a call.
      const auto* from = static_cast<const unsigned char*>(items);
      auto* to = reinterpret_cast<unsigned char*>(copies);
      for (std::size_t i = 0; i < n; ++i) copyBits(to + i * sizeof(Value), from + i * sizeof(Value));
    } else {
      std::memcpy(static_cast<void*>(copies), items, n * sizeof(Value));
    }
    a->owner_ = &arena;
    a->data_ = copies;
    a->size_ = n;
    a->capacity_ = 0;
    putPointer(slot, Value::Kind::Array, a);
  }

  // The indexes of dictionaries already put into one arena, one for each member count modulo
  // kWays: a document's dictionaries of one kind (its records, say) have the same keys in the
  // same order, and so the same index, which the next one then shares instead of hashing its
  // keys again. Indexes are never changed once published (a copy of a dictionary makes its own),
  // so sharing one within an arena is safe; a cache must not outlive its arena's read.
  struct IndexCache {
    static constexpr std::size_t kWays = 16;
    struct Way {
      const Dictionary::Entry* entries = nullptr;  // of a dictionary with no repeated key
      std::size_t size = 0;
      std::uint32_t* index = nullptr;
      std::size_t indexSize = 0;
    };
    Way ways[kWays];
  };

  // A dictionary of `n` members in text order (nodes outside the arena, such as a reader's
  // stack), copied into the arena. A repeated key keeps its last value in its first place; the
  // index is built when more than kScanLimit entries remain, or taken from `cache` when the
  // dictionary it holds for n members has the same keys in the same order.
  static Dictionary* putDictionary(Value* slot, Arena& arena, const Dictionary::Entry* members, std::size_t n,
                                   IndexCache* cache = nullptr);
  // The same for members whose keys the caller knows to be distinct, none repeated: no check for
  // repeats. Above kScanLimit members, `index` (of indexSize slots) is that of an earlier
  // dictionary of this arena with the same keys in the same order, shared.
  static Dictionary* putDistinctDictionary(Value* slot, Arena& arena, const Dictionary::Entry* members, std::size_t n,
                                           std::uint32_t* index, std::size_t indexSize);
  // An empty dictionary of this arena with room for n entries (entries_ set, size_ 0).
  static Dictionary* newDictionary(Arena& arena, std::size_t n);
  // A dictionary's index and its size (null and 0 when it has none).
  static std::uint32_t* indexOf(const Dictionary& d, std::size_t& size) noexcept {
    size = d.indexSize_;
    return d.index_;
  }

  // The owning value of a root node: it takes over the arena's first reference.
  static Value adoptRoot(const Value* node) noexcept {
    Value v;
    copyBits(&v, node);
    return v;
  }

  static void copyBits(void* to, const void* from) noexcept { std::memcpy(to, from, sizeof(Value)); }

  // A key's hash in dictionaries' indexes (the hash of its text), and whether two keys built here
  // (inline ones have zeros after their text) have the same text.
  static std::size_t keyHash(const Key& key) noexcept;
  static bool sameKey(const Key& a, const Key& b) noexcept;
  static bool sameKeys(const Dictionary::Entry* a, const Dictionary::Entry* b, std::size_t n) noexcept;
  // A key's fingerprint: keys of the same text have the same one, keys of different texts seldom
  // do. Whether any two of the first n <= Dictionary::kScanLimit entries' fingerprints match
  // (always so when two keys are the same).
  static std::uint32_t keyFingerprint(const Key& key) noexcept;
  static bool mayRepeat(const Dictionary::Entry* entries, std::size_t n) noexcept;

 private:
  static const void* newStringBody(Arena& arena, std::string_view text);
  // n <= 16 bytes, by two fixed-size copies that may overlap, rather than a call for a copy of
  // any size.
  static void copySmall(char* to, const char* from, std::size_t n) noexcept {
    if (n >= 8) {
      std::memcpy(to, from, 8);
      std::memcpy(to + n - 8, from + n - 8, 8);
    } else if (n >= 4) {
      std::memcpy(to, from, 4);
      std::memcpy(to + n - 4, from + n - 4, 4);
    } else if (n > 0) {
      to[0] = from[0];
      to[n / 2] = from[n / 2];
      to[n - 1] = from[n - 1];
    }
  }
  static void putBits(Value* slot, Value::Kind kind, std::uint64_t payload) noexcept {
    std::memset(static_cast<void*>(slot), 0, sizeof(Value));
    slot->kind_ = kind;
    slot->scalar_.u = payload;
  }
  static void putPointer(Value* slot, Value::Kind kind, const void* body) noexcept {
    std::memset(static_cast<void*>(slot), 0, sizeof(Value));
    slot->kind_ = kind;
    slot->form_ = Value::kPointer;
    slot->scalar_.p = body;
  }
};

}  // namespace platform::detail
