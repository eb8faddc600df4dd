#include "PropertyListCheck.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "platform/NSJSONSerialization.h"

namespace platform {

namespace {

using Refusal = std::optional<std::string>;

constexpr std::size_t kMaxDepth = NSJSONSerialization::kMaxDepth;

Refusal tooDeep() {
  return "The property list nests deeper than " + std::to_string(kMaxDepth) + " levels.";
}

// ---- Binary form -------------------------------------------------------------------------------

constexpr std::size_t kHeaderSize = 8;
constexpr std::size_t kTrailerSize = 32;
// What the tree libplist builds may hold beyond what the file itself spells out: a file's
// containers refer to shared objects, and libplist makes a copy at every reference.
constexpr std::uint64_t kExtraNodes = 1u << 20;
constexpr std::uint64_t kExtraBytes = 64u << 20;
// Expanded sizes saturate here, so that adding two never overflows.
constexpr std::uint64_t kSaturated = std::uint64_t{1} << 62;

// Object types: the marker's high four bits.
enum : std::uint8_t {
  kSimple = 0x0,
  kInteger = 0x1,
  kReal = 0x2,
  kDate = 0x3,
  kData = 0x4,
  kAsciiString = 0x5,
  kUtf16String = 0x6,
  kUid = 0x8,
  kArray = 0xA,
  kSet = 0xC,
  kDictionary = 0xD,
};

struct Object {
  std::uint8_t type = 0;
  std::uint64_t payload = 0;  // offset of the bytes after the marker and length
  std::uint64_t count = 0;    // bytes, UTF-16 units, references or entries
  bool container() const { return type == kArray || type == kSet || type == kDictionary; }
  bool string() const { return type == kAsciiString || type == kUtf16String; }
};

// The tree an object expands to in libplist: its nodes, the bytes of its text and data, and the
// containers on its longest downward path (0 for a leaf).
struct Expanded {
  std::uint64_t nodes = 0;
  std::uint64_t bytes = 0;
  std::uint64_t height = 0;
};

class BinaryCheck {
 public:
  explicit BinaryCheck(std::string_view bytes) : b_(bytes) {}

  Refusal run() {
    if (b_.size() < kHeaderSize + kTrailerSize) return "The binary property list is too short.";
    const std::uint64_t trailer = b_.size() - kTrailerSize;
    offsetSize_ = byte(trailer + 6);
    refSize_ = byte(trailer + 7);
    objects_ = be(trailer + 8, 8);
    const std::uint64_t root = be(trailer + 16, 8);
    table_ = be(trailer + 24, 8);
    if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8 || objects_ == 0 || root >= objects_)
      return "The binary property list's trailer is invalid.";
    if (table_ < kHeaderSize || table_ > trailer || objects_ > (trailer - table_) / offsetSize_)
      return "The binary property list's offset table lies outside it.";

    state_.assign(static_cast<std::size_t>(objects_), kUnvisited);
    Expanded top;
    if (Refusal r = walk(root, &top)) return r;
    if (top.height > kMaxDepth) return tooDeep();
    if (top.nodes > 1 + edges_ + kExtraNodes || top.bytes > b_.size() + kExtraBytes)
      return "The binary property list's shared objects expand to more than can be read.";
    return std::nullopt;
  }

 private:
  enum State : std::uint8_t { kUnvisited, kOnPath, kDone };

  struct Frame {
    std::uint64_t index;
    Object object;
    std::uint64_t next;  // the next reference to follow
    Expanded sum;
  };

  std::uint8_t byte(std::uint64_t at) const { return static_cast<std::uint8_t>(b_[static_cast<std::size_t>(at)]); }

  // The n-byte big-endian number at `at`; the caller has checked that it lies inside.
  std::uint64_t be(std::uint64_t at, unsigned n) const {
    std::uint64_t v = 0;
    for (unsigned i = 0; i < n; ++i) v = (v << 8) | byte(at + i);
    return v;
  }

  // The marker, length and extent of object `index`, all inside the object area (before the
  // offset table); the contents are not looked at.
  Refusal parse(std::uint64_t index, Object* o) const {
    const std::uint64_t at = be(table_ + index * offsetSize_, offsetSize_);
    if (at < kHeaderSize || at >= table_) return "The binary property list has an object offset outside it.";
    const std::uint8_t marker = byte(at);
    const std::uint8_t type = marker >> 4, info = marker & 0xF;
    std::uint64_t pos = at + 1;
    std::uint64_t count = info;
    std::uint64_t unit = 1;
    bool fixedSize = true;  // count is then the object's bytes
    Refusal truncated = "The binary property list has an object running past its end.";
    switch (type) {
      case kSimple:
        if (info != 0x8 && info != 0x9) return "The binary property list holds an object of unknown type.";
        count = 0;
        break;
      case kInteger:
        if (info > 4) return "The binary property list holds an integer of unknown size.";
        count = std::uint64_t{1} << info;
        break;
      case kReal:
        if (info != 2 && info != 3) return "The binary property list holds a real of unknown size.";
        count = std::uint64_t{1} << info;
        break;
      case kDate:
        if (info != 3) return "The binary property list holds a date of unknown size.";
        count = 8;
        break;
      case kUid:
        count = info + 1u;
        break;
      case kData:
      case kAsciiString:
      case kUtf16String:
      case kArray:
      case kSet:
      case kDictionary: {
        fixedSize = false;
        if (info == 0xF) {  // the length follows as an integer object of 1, 2, 4 or 8 bytes
          if (pos >= table_) return truncated;
          const std::uint8_t lengthMarker = byte(pos);
          if ((lengthMarker >> 4) != kInteger || (lengthMarker & 0xF) > 3)
            return "The binary property list holds an object with a malformed length.";
          const unsigned n = 1u << (lengthMarker & 0xF);
          ++pos;
          if (table_ - pos < n) return truncated;
          count = be(pos, n);
          pos += n;
        }
        if (type == kUtf16String) unit = 2;
        if (type == kArray || type == kSet) unit = refSize_;
        if (type == kDictionary) unit = 2u * refSize_;
        if (count > (table_ - pos) / unit) return truncated;
        break;
      }
      default:
        return "The binary property list holds an object of unknown type.";
    }
    if (fixedSize && count > table_ - pos) return truncated;
    o->type = type;
    o->payload = pos;
    o->count = count;
    return std::nullopt;
  }

  // Text libplist cannot take: its string accessors assert on U+0000 (from UTF-16) and cut ASCII
  // text at a NUL byte; it joins an unpaired UTF-16 surrogate with whatever comes next.
  Refusal checkText(const Object& o) const {
    if (o.type == kAsciiString) {
      if (std::memchr(b_.data() + o.payload, 0, static_cast<std::size_t>(o.count)))
        return "The property list holds a string with a NUL character.";
    } else if (o.type == kUtf16String) {
      bool pendingHigh = false;
      for (std::uint64_t i = 0; i < o.count; ++i) {
        const auto unit = static_cast<std::uint16_t>(be(o.payload + 2 * i, 2));
        if (unit == 0) return "The property list holds a string with a NUL character.";
        const bool high = unit >= 0xD800 && unit <= 0xDBFF, low = unit >= 0xDC00 && unit <= 0xDFFF;
        if (pendingHigh != low) return "The property list holds UTF-16 text with an unpaired surrogate.";
        pendingHigh = high;
      }
      if (pendingHigh) return "The property list holds UTF-16 text with an unpaired surrogate.";
    }
    return std::nullopt;
  }

  static Expanded leaf(const Object& o) {
    Expanded e;
    e.nodes = 1;
    if (o.type == kData || o.type == kAsciiString) e.bytes = o.count;
    if (o.type == kUtf16String) e.bytes = 3 * o.count;  // UTF-8 takes at most 3 bytes per unit
    return e;
  }

  static void add(Expanded* sum, const Expanded& child) {
    sum->nodes = std::min(kSaturated, sum->nodes + child.nodes);
    sum->bytes = std::min(kSaturated, sum->bytes + std::min(kSaturated, child.bytes));
    sum->height = std::max(sum->height, child.height + 1);
  }

  // Depth first from the root with an explicit stack of the containers on the current path, so
  // the stack never holds more than kMaxDepth frames. Each object is checked once; a shared
  // container's expansion is remembered, a leaf's is read again from its header.
  Refusal walk(std::uint64_t root, Expanded* out) {
    Object o;
    if (Refusal r = parse(root, &o)) return r;
    if (Refusal r = checkText(o)) return r;
    if (!o.container()) {
      *out = leaf(o);
      return std::nullopt;
    }
    std::vector<Frame> stack;
    std::unordered_map<std::uint64_t, Expanded> containers;
    state_[root] = kOnPath;
    edges_ = o.count * (o.type == kDictionary ? 2 : 1);
    stack.push_back({root, o, 0, Expanded{1, 0, 1}});
    while (!stack.empty()) {
      Frame& f = stack.back();
      const std::uint64_t refs = f.object.count * (f.object.type == kDictionary ? 2 : 1);
      if (f.next == refs) {
        const Expanded done = f.sum;
        state_[f.index] = kDone;
        containers[f.index] = done;
        stack.pop_back();
        if (stack.empty()) {
          *out = done;
        } else {
          add(&stack.back().sum, done);
          if (stack.back().sum.height > kMaxDepth) return tooDeep();
        }
        continue;
      }
      const bool key = f.object.type == kDictionary && f.next < f.object.count;
      const std::uint64_t child = be(f.object.payload + f.next * refSize_, refSize_);
      ++f.next;
      if (child >= objects_) return "The binary property list refers to an object that does not exist.";
      if (state_[child] == kOnPath) return "The binary property list holds a container that contains itself.";
      if (Refusal r = parse(child, &o)) return r;
      if (key && !o.string()) return "The binary property list holds a dictionary key that is not a string.";
      if (state_[child] == kUnvisited && !o.container()) {
        if (Refusal r = checkText(o)) return r;
        state_[child] = kDone;
      }
      if (!o.container()) {
        add(&f.sum, leaf(o));
      } else if (state_[child] == kDone) {
        add(&f.sum, containers[child]);
        if (f.sum.height > kMaxDepth) return tooDeep();
      } else {
        if (stack.size() >= kMaxDepth) return tooDeep();
        state_[child] = kOnPath;
        edges_ += o.count * (o.type == kDictionary ? 2 : 1);
        stack.push_back({child, o, 0, Expanded{1, 0, 1}});  // invalidates f
      }
    }
    return std::nullopt;
  }

  std::string_view b_;
  unsigned offsetSize_ = 0, refSize_ = 0;
  std::uint64_t objects_ = 0, table_ = 0, edges_ = 0;
  std::vector<std::uint8_t> state_;
};

// ---- XML form ----------------------------------------------------------------------------------

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool startsWith(std::string_view s, std::size_t at, std::string_view prefix) {
  return s.size() - at >= prefix.size() && s.compare(at, prefix.size(), prefix) == 0;
}

// The position of the first `terminator` at or after `from`, or npos when there is none or it
// lies inside a quoted text ("…" or '…'): a reader that honours quotes and one that does not would
// then end the markup in different places.
std::size_t unambiguousEnd(std::string_view s, std::size_t from, std::string_view terminator) {
  const std::size_t end = s.find(terminator, from);
  if (end == std::string_view::npos) return end;
  bool inDouble = false, inSingle = false, inDoubleOnly = false;
  for (std::size_t i = from; i < end; ++i) {
    if (s[i] == '"') inDoubleOnly = !inDoubleOnly;
    if (s[i] == '"' && !inSingle) inDouble = !inDouble;
    if (s[i] == '\'' && !inDouble) inSingle = !inSingle;
  }
  return inDouble || inSingle || inDoubleOnly ? std::string_view::npos : end;
}

bool isContainer(std::string_view name) { return name == "array" || name == "dict"; }
bool isTextElement(std::string_view name) {
  for (std::string_view n : {"key", "string", "data", "date", "integer", "real", "true", "false"})
    if (name == n) return true;
  return false;
}

Refusal checkXml(std::string_view s) {
  const Refusal unreadable = "The XML property list holds markup that cannot be read safely.";
  if (std::memchr(s.data(), 0, s.size())) return "The property list holds a NUL character.";
  std::size_t depth = 0;
  std::string_view text;  // the text element open now, if any
  std::size_t i = 0;
  while ((i = s.find('<', i)) != std::string_view::npos) {
    if (startsWith(s, i, "<!--")) {
      const std::size_t end = s.find("-->", i + 4);
      if (end == std::string_view::npos) return unreadable;
      i = end + 3;
    } else if (startsWith(s, i, "<![CDATA[")) {
      const std::size_t end = s.find("]]>", i + 9);
      if (end == std::string_view::npos) return unreadable;
      i = end + 3;
    } else if (startsWith(s, i, "<?")) {
      const std::size_t end = unambiguousEnd(s, i + 2, "?>");
      if (!text.empty() || end == std::string_view::npos) return unreadable;
      i = end + 2;
    } else if (startsWith(s, i, "<!DOCTYPE")) {
      // Without an internal subset: the declaration ends at its first unquoted '>'.
      const std::size_t end = unambiguousEnd(s, i + 9, ">");
      if (!text.empty() || end == std::string_view::npos || s.substr(i, end - i).find('[') != std::string_view::npos)
        return unreadable;
      i = end + 1;
    } else if (startsWith(s, i, "<!")) {
      return unreadable;
    } else {
      const std::size_t end = unambiguousEnd(s, i + 1, ">");
      if (end == std::string_view::npos) return unreadable;
      std::string_view inner = s.substr(i + 1, end - i - 1);
      i = end + 1;
      const bool closing = !inner.empty() && inner.front() == '/';
      if (closing) inner.remove_prefix(1);
      std::size_t n = 0;
      while (n < inner.size() && !isSpace(inner[n]) && inner[n] != '/') ++n;
      const std::string_view name = inner.substr(0, n), rest = inner.substr(n);
      if (name != "plist" && !isContainer(name) && !isTextElement(name)) return unreadable;
      if (closing) {
        if (rest.find_first_not_of(" \t\r\n") != std::string_view::npos) return unreadable;
        if (!text.empty()) {
          if (name != text) return unreadable;
          text = {};
        } else if (isContainer(name)) {
          if (depth == 0) return unreadable;
          --depth;
        }
        continue;
      }
      if (!text.empty()) return unreadable;  // no element inside a text element
      const bool empty = !rest.empty() && rest.back() == '/';
      if (isContainer(name)) {
        if (empty) {
          // Only <array/> and <array />: any other content before the '/' is refused.
          if (rest.substr(0, rest.size() - 1).find_first_not_of(" \t\r\n") != std::string_view::npos)
            return unreadable;
        } else if (++depth > kMaxDepth) {
          return tooDeep();
        }
      } else if (isTextElement(name) && !empty) {
        text = name;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> CheckPropertyListBytes(std::string_view bytes) {
  if (bytes.size() >= kHeaderSize && bytes.compare(0, kHeaderSize, "bplist00") == 0) return BinaryCheck(bytes).run();
  return checkXml(bytes);
}

}  // namespace platform
