#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <span>
#include <string_view>
#include <type_traits>

#include "JsonError.h"
#include "JsonNumbers.h"
#include "JsonString.h"
#include "PerThread.h"
#include "platform/NSJSONSerialization.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace platform {

namespace {

using json::kWriteErrorCode;
using json::MakeError;

// The output buffer kept per thread between calls, at most: after writing larger text the writer
// releases it, so one huge call does not pin its memory for the life of the thread.
constexpr std::size_t kKeepBytes = std::size_t{8} << 20;

// The writer's output: a per-thread buffer that keeps its capacity between calls (so writing
// does not regrow and zero-fill a string every time), copied into an exact-size string at the end.
class Output {
 public:
  Output() : buf_(buffer()), cur_(buf_.data.get()), end_(cur_ + buf_.capacity) {}
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  ~Output() {
    if (buf_.capacity > kKeepBytes) buf_ = {};
  }

  void reserve(std::size_t n) {
    if (static_cast<std::size_t>(end_ - cur_) >= n) return;
    const std::size_t used = static_cast<std::size_t>(cur_ - buf_.data.get());
    std::size_t cap = buf_.capacity < 4096 ? 4096 : buf_.capacity;
    while (cap - used < n) cap *= 2;
    std::unique_ptr<char[]> grown(new char[cap]);
    if (used) std::memcpy(grown.get(), buf_.data.get(), used);
    buf_.data = std::move(grown);
    buf_.capacity = cap;
    cur_ = buf_.data.get() + used;
    end_ = buf_.data.get() + cap;
  }
  char* cursor() noexcept { return cur_; }
  void advance(char* to) noexcept { cur_ = to; }
  // The writer keeps its cursor in a local while it writes: room for n bytes at p, which may
  // move the buffer and so returns where p is now.
  char* room(char* p, std::size_t n) {
    if (static_cast<std::size_t>(end_ - p) >= n) return p;
    return grow(p, n);
  }
  std::string take() const { return std::string(buf_.data.get(), static_cast<std::size_t>(cur_ - buf_.data.get())); }

 private:
  [[gnu::noinline]] char* grow(char* p, std::size_t n) {
    cur_ = p;
    reserve(n);
    return cur_;
  }

  struct Buffer {
    std::unique_ptr<char[]> data;
    std::size_t capacity = 0;
  };
  // Per thread, in a cache that exit does not destroy: the store's last write at exit uses it.
  static Buffer& buffer() { return PerThread<Buffer>::get(); }

  Buffer& buf_;
  char* cur_;
  char* end_;
};

// Validation writes nothing: its cursor points at a byte that is never written.
struct NoOutput {
  char none = 0;
  char* cursor() noexcept { return &none; }
  char* room(char* p, std::size_t) noexcept { return p; }
  void advance(char*) noexcept {}
};

using json::numbers::copyText;

// The writer's whole use of the Value API, in one place: what a value is, and the payloads of
// each kind.
struct Access {
  // Arrays and dictionaries are the last two kinds: one comparison tells a container.
  static_assert(Value::Kind::Dictionary == Value::Kind{9} && Value::Kind::Array == Value::Kind{8});
  static bool isContainer(const Value& v) noexcept { return v.kind() >= Value::Kind::Array; }
  static std::string_view text(const Value& v) noexcept { return v.asString().value_or(std::string_view{}); }
  static const Array& items(const Value& v) noexcept { return *v.asArray(); }
  static std::span<const Dictionary::Entry> entries(const Value& v) noexcept { return v.asDictionary()->entries(); }
  static std::string_view key(const Dictionary::Entry& e) noexcept { return e.first.view(); }
  static const Value& member(const Dictionary::Entry& e) noexcept { return e.second; }
  // Where the payload of a string, array or dictionary is kept (null for other kinds), to be
  // fetched into the cache ahead of its turn: a string's bytes (inside the value when short), a
  // container's body.
  static const void* payload(const Value& v) noexcept {
    switch (v.kind()) {
      case Value::Kind::String: return text(v).data();
      case Value::Kind::Array: return v.asArray();
      case Value::Kind::Dictionary: return v.asDictionary();
      default: return nullptr;
    }
  }
  // A container's member values, a fixed stride apart: an array's items, or the values of a
  // dictionary's entries (each after its key). So that the walk and its look-ahead take the
  // i-th member of either kind without a branch.
  struct Members {
    const char* first = nullptr;  // the first member value
    std::size_t stride = sizeof(Value);
    std::size_t size = 0;
    const Value& operator[](std::size_t i) const noexcept { return *reinterpret_cast<const Value*>(first + i * stride); }
    // Where the members' block starts, for a container with members: a dictionary's first key
    // is before its first value.
    const char* start() const noexcept { return first - (stride - sizeof(Value)); }
  };
  static Members members(const Value& v) noexcept {
    if (v.kind() == Value::Kind::Array) {
      const Array& a = items(v);
      return {reinterpret_cast<const char*>(a.data()), sizeof(Value), a.size()};
    }
    const std::span<const Dictionary::Entry> e = entries(v);
    if (e.empty()) return {nullptr, sizeof(Dictionary::Entry), 0};
    return {reinterpret_cast<const char*>(&e.front().second), sizeof(Dictionary::Entry), e.size()};
  }
};

// Asks the memory system for the cache line at p without waiting for it. Members of a container
// are visited one after another, but each string, array and dictionary member is a block of its
// own: asking for the ones a few places ahead lets their misses overlap instead of queueing.
inline void prefetch(const void* p) noexcept {
#if defined(__GNUC__) || defined(__clang__)
  if (p) __builtin_prefetch(p);
#else
  (void)p;
#endif
}

// One walk for both validation (Out = NoOutput) and writing (Out = Output). Iterative, with an
// explicit stack bounded by kMaxDepth, so deep values built in code cannot exhaust the stack.
template <class Out>
class Writer {
 public:
  explicit Writer(Out& out) : out_(out) {}

  bool write(const Value& root);
  const std::string& why() const noexcept { return why_; }

 private:
  static constexpr bool kEmit = std::is_same_v<Out, Output>;
  // Output reserved ahead of each member: a separator, a colon and the longest scalar text.
  static constexpr std::size_t kSlack = 64;
  // A short key written in place takes 16 bytes of it: with the separator, the colon and the
  // longest scalar after it, the slack must hold all four.
  static constexpr std::size_t kShortTextBytes = 16;
  static_assert(kSlack >= 1 + kShortTextBytes + 1 + json::kMaxNumberBytes);

  struct Frame {
    Access::Members members;
    const Dictionary::Entry* entries;  // a dictionary's entries, for their keys
    std::size_t index;
    bool object;
  };

  // Says what cannot be written and at which level of nesting (1 is the top-level container).
  // The steps below take the output cursor and return where it is after them, or null when
  // the value cannot be written.
  char* fail(const std::string& what) {
    why_ = what + " at nesting level " + std::to_string(depth_);
    return nullptr;
  }
  char* open(char* p, const Value& v);
  // The payloads of members this many places ahead of the one being written are fetched into
  // the cache, and what those payloads point to half as many places ahead, by when the payload
  // has arrived.
  static constexpr std::size_t kAhead = 16;
  // How many members of a nested container are looked at or asked for ahead of their turn.
  static constexpr std::size_t kNestedScan = 32;
  // Arrays of at most this many scalars are written without a frame: see write.
  static constexpr std::size_t kLeafItems = 4;
  // A container with this many members is a list of records: see prefetchMembers.
  static constexpr std::size_t kLongFrame = 64;
  static const Value& memberAt(const Frame& f, std::size_t i) noexcept {
    return f.members[i];
  }
  static void prefetchMembers(const Frame& f, std::size_t from) noexcept {
    const std::size_t size = f.members.size;
    if (from + kAhead < size) {
      const Value& v = memberAt(f, from + kAhead);
      prefetch(Access::payload(v));
      // A container built by code has its first members in the cache line after its body.
      if (Access::isContainer(v)) prefetch(static_cast<const char*>(Access::payload(v)) + 64);
      if (f.object) prefetch(Access::key(f.entries[from + kAhead]).data());  // a long key's own block
    }
    // Eight places ahead, once its body has arrived: the member's whole member list.
    if (from + kAhead / 2 < size) prefetchMembersOf(memberAt(f, from + kAhead / 2));
    // Containers nested in a member are opened right after it, too soon for their own parent to
    // ask for them. So four places ahead, the bodies of the member's containers are asked for;
    // two places ahead, their members; one place ahead, the bodies of their containers: two
    // levels below the member are in the cache when it is opened, and each step reads only what
    // an earlier one asked for. Only in a long container (a list or table of records, where the
    // records take a while to write, so that each step gives the memory system time) and past
    // its first members (whose bodies were all asked for at once when it was opened, too late
    // for these steps): reading what has not arrived would wait for it.
    // Not for a short array (a point, a pair), which has no containers worth asking for and is
    // written without a frame.
    if (size < kLongFrame || from + 1 < kAhead || from + kAhead / 4 >= size) return;
    if (const Value& v = memberAt(f, from + kAhead / 4); !shortArray(v)) forContainers(v, prefetchBody);
    if (const Value& v = memberAt(f, from + kAhead / 8); !shortArray(v)) forContainers(v, prefetchMembersOf);
    if (const Value& v = memberAt(f, from + 1); !shortArray(v))
      forContainers(v, [](const Value& c) { forContainers(c, prefetchBody); });
  }
  static bool shortArray(const Value& v) noexcept { return v.isArray() && Access::items(v).size() <= kLeafItems; }
  // A container's body and the line after it, where one built by code has its first members.
  static void prefetchBody(const Value& c) noexcept {
    prefetch(Access::payload(c));
    prefetch(static_cast<const char*>(Access::payload(c)) + 64);
  }
  // The lines of a container's first kNestedScan members (nothing for other kinds).
  static void prefetchMembersOf(const Value& v) noexcept {
    if (!Access::isContainer(v)) return;
    const Access::Members m = Access::members(v);
    if (m.size == 0) return;
    const char* from = m.start();
    const std::size_t bytes = std::min(m.size, kNestedScan) * m.stride;
    for (std::size_t at = 0; at < bytes; at += 64) prefetch(from + at);
  }
  // Calls fn for each of the first kNestedScan members of v that are containers (none when v is
  // not a container).
  template <class Fn>
  static void forContainers(const Value& v, Fn fn) noexcept {
    if (!Access::isContainer(v)) return;
    const Access::Members m = Access::members(v);
    for (std::size_t i = 0, n = std::min(m.size, kNestedScan); i < n; ++i)
      if (Access::isContainer(m[i])) fn(m[i]);
  }
  // A string's or key's text; `known` tells whether its text is known to be valid UTF-8, asked
  // only when the text is not all ASCII.
  template <class Known>
  [[gnu::always_inline]] char* string(char* p, std::string_view s, const Known& known);
  template <class Known>
  [[gnu::noinline]] char* escapedString(char* p, std::string_view s, const Known& known);
  [[gnu::always_inline]] char* scalar(char* p, const Value& v);
  [[gnu::noinline]] char* leafArray(char* p, const Array& a);

  // The open containers: most values nest a few levels, held here; a deeper one moves the stack
  // to the heap once, with room for every level allowed, so that opening a container is a store.
  static constexpr std::size_t kNearFrames = 16;
  void pushFrame(const Frame& f) {
    if (depth_ == kNearFrames && frames_ == nearFrames_) {
      farFrames_.reset(new Frame[NSJSONSerialization::kMaxDepth]);
      std::copy(nearFrames_, nearFrames_ + kNearFrames, farFrames_.get());
      frames_ = farFrames_.get();
    }
    frames_[depth_++] = f;
  }

  Out& out_;
  Frame nearFrames_[kNearFrames];
  std::unique_ptr<Frame[]> farFrames_;
  Frame* frames_ = nearFrames_;
  std::size_t depth_ = 0;
  std::string why_;
};

template <class Out>
char* Writer<Out>::open(char* p, const Value& v) {
  if (depth_ >= NSJSONSerialization::kMaxDepth) {
    why_ = "nesting deeper than " + std::to_string(NSJSONSerialization::kMaxDepth) + " levels";
    return nullptr;
  }
  p = out_.room(p, 1);
  const bool object = v.kind() == Value::Kind::Dictionary;
  pushFrame({Access::members(v), object ? Access::entries(v).data() : nullptr, 0, object});
  if constexpr (kEmit) *p++ = object ? '{' : '[';
  const Frame& f = frames_[depth_ - 1];
  for (std::size_t i = 0; i < kAhead && i < f.members.size; ++i) {
    prefetch(Access::payload(memberAt(f, i)));
    if (f.object) prefetch(Access::key(f.entries[i]).data());
  }
  return p;
}

template <class Out>
template <class Known>
inline char* Writer<Out>::string(char* p, std::string_view s, const Known& known) {
  // Short text, most keys and many values, is held in the value's own 16 bytes (a kind byte, a
  // length byte, the text): when it is plain ASCII that needs no escape, its written form is
  // those bytes between quotes, checked and stored whole without a loop (by SSE2, part of every
  // x86-64 processor, or two words elsewhere).
  static_assert(Value::kInlineBytes == 14 && sizeof(Value) == 16 && sizeof(Key) == 16);
  if (s.data() == reinterpret_cast<const char*>(&known) + 2) {
    const std::size_t n = s.size();  // at most 14
#if defined(__SSE2__)
    // The value's 16 bytes at once: bit i of `flagged` is set when byte i needs an escape or is
    // from 0x80 up, and the text's bits are 2..n+1.
    const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&known));
    const __m128i special =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(w, _mm_set1_epi8('"')), _mm_cmpeq_epi8(w, _mm_set1_epi8('\\'))),
                     _mm_cmpeq_epi8(_mm_min_epu8(w, _mm_set1_epi8(0x1F)), w));
    const auto flagged = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(special, w)));
    if (((flagged >> 2) & ((1u << n) - 1)) == 0) {
      if constexpr (kEmit) {
        // kShortTextBytes, within the kSlack reserved ahead of each member: the length byte and
        // the text, then the quotes over the length byte and after the text.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_srli_si128(w, 1));
        p[0] = '"';
        p[n + 1] = '"';
        p += n + 2;
      }
      return p;
    }
#else
    if constexpr (std::endian::native == std::endian::little) {
      std::uint64_t lo, hi;
      std::memcpy(&lo, s.data(), 8);      // text bytes 0..7
      std::memcpy(&hi, s.data() + 6, 8);  // text bytes 6..13
      const std::uint64_t loMask = n >= 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * n)) - 1;
      const std::uint64_t hiMask = n <= 8 ? 0 : (~std::uint64_t{0} >> (8 * (14 - n))) & ~std::uint64_t{0xFFFF};  // bytes 8..n-1
      // A byte to escape or from 0x80 up, among the text's own bytes only: past the text (masked
      // off) may be anything. specialBytes flags no byte below the lowest real one.
      const std::uint64_t flagged =
          ((json::detail::specialBytes(lo) | lo) & loMask) | ((json::detail::specialBytes(hi) | hi) & hiMask);
      if ((flagged & json::detail::kHighs) == 0) {
        if constexpr (kEmit) {
          // kShortTextBytes, within the kSlack reserved ahead of each member.
          p[0] = '"';
          std::memcpy(p + 1, &lo, 8);
          std::memcpy(p + 7, &hi, 8);
          p[n + 1] = '"';
          p += n + 2;
        }
        return p;
      }
    }
#endif
  }
  return escapedString(p, s, known);
}

template <class Out>
template <class Known>
char* Writer<Out>::escapedString(char* p, std::string_view s, const Known& known) {
  // Text that is all ASCII is valid UTF-8; only the rest goes through the validator.
  unsigned char high = 0;
  if constexpr (kEmit) {
    const char* in = s.data();
    const char* const inEnd = in + s.size();
    // Most text needs no escape: room for it as it stands, with kSlack after it for the colon
    // and the value, and its start up to the first byte that needs one copied as it is, a block
    // at a time (all of it, for text that needs none).
    p = out_.room(p, s.size() + 2 + kSlack);
    *p++ = '"';
    const std::size_t plain = json::CopyPlainPrefix(in, s.size(), p, &high);
    in += plain;
    p += plain;
    // The rest, where every byte may become \u00XX: reserved for chunk by chunk, not six times
    // a huge string's size at once; each leaves kSlack after it.
    constexpr std::size_t kChunk = 4096;
    while (in != inEnd) {
      const std::size_t chunk = std::min<std::size_t>(static_cast<std::size_t>(inEnd - in), kChunk);
      p = out_.room(p, chunk * json::kMaxEscapedBytes + 2 + kSlack);
      p = json::EscapeJsonBytes(in, chunk, p, &high);
      in += chunk;
    }
    *p++ = '"';
  } else {
    for (unsigned char c : s) high |= c;
  }
  if ((high & 0x80) && !known.textKnownValid() && !IsValidUTF8(s)) return fail("a string that is not valid UTF-8");
  return p;
}

template <class Out>
inline char* Writer<Out>::scalar(char* p, const Value& v) {
  // The caller reserved kSlack bytes, enough for any scalar but a string.
  switch (v.kind()) {
    case Value::Kind::Null:
      if constexpr (kEmit) p = copyText(p, "null", 4);
      return p;
    case Value::Kind::Boolean:
      if constexpr (kEmit) p = v.booleanPayload() ? copyText(p, "true", 4) : copyText(p, "false", 5);
      return p;
    case Value::Kind::Integer:
      if constexpr (kEmit) p = json::WriteSigned(p, v.integerPayload());
      return p;
    case Value::Kind::Unsigned:
      if constexpr (kEmit) p = json::WriteUnsigned(p, v.unsignedPayload());
      return p;
    case Value::Kind::Real: {
      const double d = v.realPayload();
      if (!std::isfinite(d)) return fail("a number that is not finite");
      if constexpr (kEmit) p = json::WriteDouble(p, d);
      return p;
    }
    case Value::Kind::String:
      return string(p, Access::text(v), v);
    case Value::Kind::Date:
      return fail("a date, which JSON cannot hold");
    case Value::Kind::Data:
      return fail("raw data, which JSON cannot hold");
    case Value::Kind::Array:
    case Value::Kind::Dictionary:
      break;
  }
  return fail("an unexpected value");
}

template <class Out>
char* Writer<Out>::leafArray(char* p, const Array& a) {
  ++depth_;
  p = out_.room(p, 1);
  if constexpr (kEmit) *p++ = '[';
  for (std::size_t i = 0; i < a.size(); ++i) {
    p = out_.room(p, kSlack);
    if constexpr (kEmit) {
      if (i != 0) *p++ = ',';
    }
    if (!(p = scalar(p, a[i]))) return nullptr;
  }
  p = out_.room(p, 1);
  if constexpr (kEmit) *p++ = ']';
  --depth_;
  return p;
}

template <class Out>
bool Writer<Out>::write(const Value& root) {
  if (!Access::isContainer(root)) {
    why_ = "the top level is not an array or dictionary";
    return false;
  }
  char* p = open(out_.cursor(), root);
  if (!p) return false;
  // The innermost open container, kept in locals while its members are written: a byte stored
  // through p may be any memory as far as the compiler knows, so fields of a frame on the stack
  // would be loaded again after every store. Its place in the stack is brought up to date only
  // when a container is opened inside it.
  Frame f = frames_[depth_ - 1];
  for (;;) {
    if (f.index == f.members.size) {
      p = out_.room(p, 1);
      if constexpr (kEmit) *p++ = f.object ? '}' : ']';
      if (--depth_ == 0) break;
      f = frames_[depth_ - 1];
      continue;
    }
    // Room for the separator and a scalar, or the opening of a container; strings reserve
    // for themselves (and again leave kSlack after them, for the colon and the value).
    p = out_.room(p, kSlack);
    if constexpr (kEmit) {
      if (f.index != 0) *p++ = ',';
    }
    prefetchMembers(f, f.index);
    if (f.object) {
      const Dictionary::Entry& entry = f.entries[f.index];
      if (!(p = string(p, Access::key(entry), entry.first))) return false;
      if constexpr (kEmit) *p++ = ':';
    }
    const Value* child = &f.members[f.index];
    ++f.index;
    if (Access::isContainer(*child)) {
      if (child->isArray() && depth_ < NSJSONSerialization::kMaxDepth) {
        // A short array of scalars (a point's coordinates, a pair of indices) is written here
        // at once, without a frame and look-ahead of its own; the nesting level an error names
        // is still its own.
        const Array& a = Access::items(*child);
        if (a.size() <= kLeafItems && std::none_of(a.begin(), a.end(), Access::isContainer)) {
          if (!(p = leafArray(p, a))) return false;
          continue;
        }
      }
      frames_[depth_ - 1].index = f.index;
      if (!(p = open(p, *child))) return false;
      f = frames_[depth_ - 1];
    } else if (!(p = scalar(p, *child))) {
      return false;
    }
  }
  out_.advance(p);
  return true;
}

}  // namespace

bool NSJSONSerialization::isValidJSONObject(const Value& value) noexcept {
  try {
    NoOutput none;
    return Writer<NoOutput>(none).write(value);
  } catch (...) {  // only allocation failure of the walk's stack
    return false;
  }
}

std::optional<std::string> NSJSONSerialization::dataWithJSONObject(const Value& value, unsigned /*options*/,
                                                                   NSErrorPtr* error) {
  std::string why;
  try {
    Output out;
    Writer<Output> writer(out);
    if (writer.write(value)) return out.take();
    why = "Invalid value for JSON text: " + writer.why() + ".";
  } catch (const std::bad_alloc&) {
    why = "Not enough memory to write the JSON text.";
  }
  if (error) *error = MakeError(kWriteErrorCode, why, std::nullopt);
  return std::nullopt;
}

}  // namespace platform
