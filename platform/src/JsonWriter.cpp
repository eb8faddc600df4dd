#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "JsonError.h"
#include "JsonString.h"
#include "PerThread.h"
#include "platform/NSJSONSerialization.h"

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
  void put(char c) {
    reserve(1);
    *cur_++ = c;
  }
  void append(const char* p, std::size_t n) {
    reserve(n);
    std::memcpy(cur_, p, n);
    cur_ += n;
  }
  char* cursor() noexcept { return cur_; }
  void advance(char* to) noexcept { cur_ = to; }
  std::string take() const { return std::string(buf_.data.get(), static_cast<std::size_t>(cur_ - buf_.data.get())); }

 private:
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

struct NoOutput {};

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

  static char* copy(char* to, const char* text, std::size_t n) noexcept {
    std::memcpy(to, text, n);
    return to + n;
  }

  struct Frame {
    const Value* items;                 // members of an array, or
    const Dictionary::Entry* entries;   // entries of a dictionary
    std::size_t index;
    std::size_t size;
    bool object;
  };

  // Says what cannot be written and at which level of nesting (1 is the top-level container).
  bool fail(const std::string& what) {
    why_ = what + " at nesting level " + std::to_string(stack_.size());
    return false;
  }
  bool open(const Value& v);
  bool string(std::string_view s);
  bool scalar(const Value& v);

  Out& out_;
  std::vector<Frame> stack_;
  std::string why_;
};

template <class Out>
bool Writer<Out>::open(const Value& v) {
  if (stack_.size() >= NSJSONSerialization::kMaxDepth) {
    why_ = "nesting deeper than " + std::to_string(NSJSONSerialization::kMaxDepth) + " levels";
    return false;
  }
  if (v.kind() == Value::Kind::Array) {
    const Array* a = v.asArray();
    stack_.push_back({a->data(), nullptr, 0, a->size(), false});
    if constexpr (kEmit) out_.put('[');
  } else {
    const Dictionary* d = v.asDictionary();
    stack_.push_back({nullptr, d->entries().data(), 0, d->size(), true});
    if constexpr (kEmit) out_.put('{');
  }
  return true;
}

template <class Out>
bool Writer<Out>::string(std::string_view s) {
  // Text that is all ASCII is valid UTF-8; only the rest goes through the validator.
  unsigned char high = 0;
  if constexpr (kEmit) {
    const char* in = s.data();
    const char* const inEnd = in + s.size();
    // Worst case every byte becomes \u00XX. A huge string is reserved for chunk by chunk, not
    // six times its size at once.
    constexpr std::size_t kChunk = 4096;
    out_.reserve(std::min(s.size(), kChunk) * json::kMaxEscapedBytes + 2 + kSlack);
    char* p = out_.cursor();
    *p++ = '"';
    while (in != inEnd) {
      const std::size_t chunk = std::min<std::size_t>(static_cast<std::size_t>(inEnd - in), kChunk);
      out_.advance(p);
      out_.reserve(chunk * json::kMaxEscapedBytes + 2 + kSlack);  // a no-op for the first chunk
      p = json::EscapeJsonBytes(in, chunk, out_.cursor(), &high);
      in += chunk;
    }
    *p++ = '"';
    out_.advance(p);
  } else {
    for (unsigned char c : s) high |= c;
  }
  if ((high & 0x80) && !IsValidUTF8(s)) return fail("a string that is not valid UTF-8");
  return true;
}

template <class Out>
bool Writer<Out>::scalar(const Value& v) {
  // The caller reserved kSlack bytes, enough for any scalar but a string.
  switch (v.kind()) {
    case Value::Kind::Null:
      if constexpr (kEmit) out_.advance(copy(out_.cursor(), "null", 4));
      return true;
    case Value::Kind::Boolean:
      if constexpr (kEmit)
        out_.advance(v.booleanPayload() ? copy(out_.cursor(), "true", 4) : copy(out_.cursor(), "false", 5));
      return true;
    case Value::Kind::Integer:
      if constexpr (kEmit) out_.advance(std::to_chars(out_.cursor(), out_.cursor() + 24, v.integerPayload()).ptr);
      return true;
    case Value::Kind::Unsigned:
      if constexpr (kEmit) out_.advance(std::to_chars(out_.cursor(), out_.cursor() + 24, v.unsignedPayload()).ptr);
      return true;
    case Value::Kind::Real: {
      const double d = v.realPayload();
      if (!std::isfinite(d)) return fail("a number that is not finite");
      if constexpr (kEmit) {
        // Shortest text that reads back to the same double. Integral values gain ".0" so that
        // they read back as floating point rather than as integers (1.0 -> "1.0", -0.0 -> "-0.0").
        char* begin = out_.cursor();
        char* end = std::to_chars(begin, begin + 30, d).ptr;
        if (std::find_if(begin, end, [](char c) { return c == '.' || c == 'e'; }) == end) end = copy(end, ".0", 2);
        out_.advance(end);
      }
      return true;
    }
    case Value::Kind::String:
      return string(*v.asString());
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
bool Writer<Out>::write(const Value& root) {
  if (!root.isArray() && !root.isDictionary()) {
    why_ = "the top level is not an array or dictionary";
    return false;
  }
  if (!open(root)) return false;
  while (!stack_.empty()) {
    Frame& f = stack_.back();
    if (f.index == f.size) {
      if constexpr (kEmit) out_.put(f.object ? '}' : ']');
      stack_.pop_back();
      continue;
    }
    // Room for the separator and a scalar, or the opening of a container; strings reserve
    // for themselves (and again leave kSlack after them, for the colon and the value).
    if constexpr (kEmit) {
      out_.reserve(kSlack);
      if (f.index != 0) *out_.cursor() = ',', out_.advance(out_.cursor() + 1);
    }
    const Value* child;
    if (f.object) {
      const Dictionary::Entry& entry = f.entries[f.index];
      if (!string(entry.first)) return false;
      if constexpr (kEmit) *out_.cursor() = ':', out_.advance(out_.cursor() + 1);
      child = &entry.second;
    } else {
      child = &f.items[f.index];
    }
    ++f.index;
    if (child->isArray() || child->isDictionary()) {
      if (!open(*child)) return false;  // `f` may dangle from here on
    } else if (!scalar(*child)) {
      return false;
    }
  }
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
