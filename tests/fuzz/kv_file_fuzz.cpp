// A key-value store's device file on arbitrary bytes: files come from other machines through the
// synced folder, so every byte is untrusted. The scan (the store's fast start-up read) may refuse
// any text, which then goes to the full read; but a text it takes must give, per key, the entry
// the full read gives: the same clock, the same removal mark, the same value (kind and bits), and
// every value it packed must decode. Both read the text ending just before an inaccessible page
// (and starting just after one).
// What the full read gives, written again by the writer, reads back to the same entries, and the
// scan takes the writer's own text.

#include <bit>
#include <cstdint>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "FuzzTargets.h"
#include "platform/linux/KeyValueFile.h"

using platform::NSErrorPtr;
using platform::Value;
namespace kv = platform::kvfile;

namespace fuzz {
namespace {

// A value's tokens: equal tokens are the same value, kinds and doubles' bits included (NaN too).
Value tokensOf(const Value& value, std::string_view input) {
  std::optional<Value> tokens = kv::EncodeValue(value, nullptr);
  if (!tokens) Fail("a value read from a file cannot be encoded", input);
  return *tokens;
}

bool sameEntry(const std::optional<Value>& a, const std::optional<Value>& b, std::string_view input) {
  if (a.has_value() != b.has_value()) return false;
  return !a || tokensOf(*a, input) == tokensOf(*b, input);
}

// The file's entry per key, from the full read.
std::map<std::string, const kv::Entry*> byKey(const kv::DeviceFile& file, std::string_view input) {
  std::map<std::string, const kv::Entry*> out;
  for (const auto& [key, entry] : file.entries)
    if (!out.emplace(key, &entry).second) Fail("the full read gives a key twice: " + key, input);
  return out;
}

bool plainKey(std::string_view key) {
  for (unsigned char c : key)
    if (c < 0x20 || c == '"' || c == '\\') return false;
  return true;
}

// Bytes taken one at a time from the input, zeros once it is used up.
class Bytes {
 public:
  explicit Bytes(std::string_view in) : in_(in) {}
  unsigned char next() { return at_ < in_.size() ? static_cast<unsigned char>(in_[at_++]) : 0; }
  std::uint64_t word() {
    std::uint64_t w = 0;
    for (int i = 0; i < 8; ++i) w = w << 8 | next();
    return w;
  }
  bool done() const { return at_ >= in_.size(); }

 private:
  std::string_view in_;
  std::size_t at_ = 0;
};

// Text from pieces that the scan treats each its own way: ASCII, 2-, 3- and 4-byte characters,
// characters the writer escapes, a ':' as in a token's kind.
std::string text(Bytes& b) {
  static constexpr const char* kPieces[] = {"a", "Z", "0", ".", ":", " ", "\xC3\xA9", "\xE6\x97\xA5", "\xF0\x9F\x8E\xAE",
                                            "\"", "\\", "\n", "\x01", "/", "#", "s:i:"};
  std::string out;
  const std::size_t n = b.next() % 40;
  for (std::size_t i = 0; i < n; ++i) out += kPieces[b.next() % std::size(kPieces)];
  return out;
}

Value value(Bytes& b, int depth) {
  switch (b.next() % (depth < 4 ? 11 : 9)) {
    case 0: return Value::null();
    case 1: return Value::boolean(b.next() & 1);
    case 2: return Value::integer(static_cast<std::int64_t>(b.word()));
    case 3: return Value::unsignedInteger(b.word());
    case 4: return Value::real(std::bit_cast<double>(b.word()));  // NaN, infinities, subnormals too
    case 5: return Value::date(static_cast<double>(static_cast<std::int32_t>(b.word())) / 4);
    case 6: return Value::data(text(b));
    case 7:
    case 8: return Value::string(text(b));
    case 9: {
      platform::Array a;
      for (std::size_t i = 0, n = b.next() % 5; i < n; ++i) a.push_back(value(b, depth + 1));
      return Value::array(std::move(a));
    }
    default: {
      platform::Dictionary d;
      for (std::size_t i = 0, n = b.next() % 5; i < n; ++i) d.set(text(b), value(b, depth + 1));
      return Value::dictionary(std::move(d));
    }
  }
}

kv::Entries entries(Bytes& b) {
  kv::Entries out;
  for (std::size_t i = 0, n = b.next() % 6 + 1; i < n; ++i) {
    std::string key = text(b);
    const std::uint64_t clock = b.next() & 1 ? b.word() >> 1 : b.next();
    if (b.next() % 4 == 0)
      out.emplace_back(std::move(key), kv::Entry{std::nullopt, clock});
    else
      out.emplace_back(std::move(key), kv::Entry{value(b, 0), clock});
  }
  return out;
}

// A file as the writer writes it, from the input's bytes: a base, journal records, room after
// them; then a few bytes changed, put in or taken out where the input says. Most such files keep
// to the writer's spelling nearly everywhere, which is where the scan takes its fast paths.
std::string writtenFile(std::string_view input) {
  Bytes b(input);
  std::optional<std::string> base = kv::EncodeDeviceFile("device", entries(b), nullptr, nullptr, b.next() & 1 ? "instance" : "");
  if (!base) Fail("the writer cannot write generated entries", input);
  std::string file = std::move(*base);
  for (std::size_t i = 0, n = b.next() % 3; i < n; ++i) {
    std::optional<std::string> record = kv::EncodeJournalRecord(entries(b), nullptr, nullptr, b.next() & 1 ? "i" : "");
    if (!record) Fail("the writer cannot write a generated record", input);
    file += *record;
  }
  file += std::string(b.next() % 4, '\n');
  for (std::size_t i = 0, n = b.next() % 4; i < n && !file.empty(); ++i) {
    const std::size_t at = (std::size_t{b.next()} << 8 | b.next()) % file.size();
    static constexpr char kBytes[] = {' ', '"', '\\', ',', ':', '{', '}', '[', ']', '0', '9', '-', '.', 'e', '\n', '#',
                                      '\x80', '\xC3', '\xFF', '\0'};
    const char c = kBytes[b.next() % std::size(kBytes)];
    switch (b.next() % 3) {
      case 0: file[at] = c; break;
      case 1: file.insert(at, 1, c); break;
      default: file.erase(at, 1); break;
    }
  }
  return file;
}

// The checks on the text of one file.
void checkFile(std::string_view input) {
  static kv::ScannedFile* scan = new kv::ScannedFile;  // reused, as the store reuses its own; kept at exit
  const std::string_view text = AtPageEnd(input);
  const bool taken = kv::ScanDeviceFile(text, scan);
  NSErrorPtr error;
  const std::optional<kv::DeviceFile> full = kv::DecodeDeviceFile(text, &error);
  if (!full && !error) Fail("the full read refused the file without an error", input);

  if (taken) {
    if (!full) Fail("the scan took a file the full read refuses: " + error->localizedDescription(), input);
    if (full->rejected != 0) Fail("the scan took a file with malformed entries", input);
    std::map<std::string, const kv::ScannedEntry*> last;
    for (const kv::ScannedEntry& e : scan->entries) {
      last[std::string(e.key)] = &e;
      if (!e.removed && !kv::DecodePackedTokens(scan->tokensOf(e))) Fail("a value the scan packed does not decode", input);
    }
    const auto want = byKey(*full, input);
    if (last.size() != want.size()) Fail("the scan and the full read give different keys", input);
    for (const auto& [key, entry] : want) {
      const auto it = last.find(key);
      if (it == last.end()) Fail("the scan lacks a key: " + key, input);
      const kv::ScannedEntry& e = *it->second;
      if (e.clock != entry->clock) Fail("the scan reads another clock for " + key, input);
      if (e.removed == entry->value.has_value()) Fail("the scan reads another removal mark for " + key, input);
      std::optional<Value> value;
      if (!e.removed) value = kv::DecodePackedTokens(scan->tokensOf(e));
      if (!sameEntry(value, entry->value, input)) Fail("the scan reads another value for " + key, input);
    }
  }
  // The same bytes where a read past their end is one past an allocation (the sanitizer's check),
  // and starting just after an inaccessible page.
  if (kv::ScanDeviceFile(input, scan) != taken) Fail("the scan decides differently on a copy", input);
  const std::string_view atStart = AtPageStart(input);
  if (kv::ScanDeviceFile(atStart, scan) != taken) Fail("the scan decides differently at a page's start", input);
  if (kv::DecodeDeviceFile(atStart, nullptr).has_value() != full.has_value())
    Fail("the full read decides differently at a page's start", input);

  if (!full) return;
  // Written again: the same entries, and the scan takes the writer's text.
  std::vector<std::string> skipped;
  std::optional<std::string> again = kv::EncodeDeviceFile("device", full->entries, &skipped, nullptr, "instance");
  if (!again || !skipped.empty()) Fail("the entries read cannot be written again", input);
  const std::optional<kv::DeviceFile> reread = kv::DecodeDeviceFile(*again, nullptr);
  if (!reread || reread->rejected != 0) Fail("the writer's text does not read back", input);
  const auto before = byKey(*full, input), after = byKey(*reread, input);
  if (before.size() != after.size()) Fail("the writer's text reads back other keys", input);
  bool plain = true;
  for (const auto& [key, entry] : before) {
    const auto it = after.find(key);
    if (it == after.end() || it->second->clock != entry->clock || !sameEntry(it->second->value, entry->value, input))
      Fail("the writer's text reads back another entry for " + key, input);
    plain = plain && plainKey(key);
  }
  if (plain && !kv::ScanDeviceFile(*again, scan)) Fail("the scan refuses the writer's own text", input);
}

}  // namespace

// An input that starts with a zero byte is a program for a file as the writer writes it (see
// writtenFile); any other is the file's text.
void CheckKvFile(std::string_view input) {
  if (!input.empty() && input[0] == '\0') {
    const std::string file = writtenFile(input.substr(1));
    checkFile(file);
  } else {
    checkFile(input);
  }
}

std::vector<std::string> KvFileSeeds() {
  using kv::Entry;
  const std::uint64_t clock = 1'700'000'000'000ull << 16;
  platform::Array list;
  list.push_back(Value::integer(-12));
  list.push_back(Value::unsignedInteger(18446744073709551615ull));
  list.push_back(Value::real(0.1));
  list.push_back(Value::real(-0.0));
  list.push_back(Value::boolean(true));
  list.push_back(Value::null());
  platform::Dictionary inner;
  inner.set("kl\xC3\xBC\x63", Value::string("Spielst\xC3\xA4nde \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x8E\xAE"));
  inner.set("list", Value::array(list));
  platform::Dictionary outer;
  outer.set("inner", Value::dictionary(inner));
  outer.set("date", Value::date(1700000000.5));
  outer.set("data", Value::data(std::string("\x00\x01\x7f\x80\xff", 5)));
  const kv::Entries entries = {
      {"save.slot0", Entry{Value::dictionary(outer), clock + 1}},
      {"\xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87", Entry{Value::string("\xE5\x80\xA4 with \"quotes\" and \\ and \n"), clock + 2}},
      {"gone", Entry{std::nullopt, clock + 3}},
      {"volume", Entry{Value::real(0.75), 7}},
      {"nan", Entry{Value::real(std::numeric_limits<double>::quiet_NaN()), 8}},
      {"big", Entry{Value::data(std::string(300, '\xAB')), 9}},
      {"long text", Entry{Value::string(std::string(200, 'x') + "\xC3\xA9"), 10}},
  };
  std::vector<std::string> seeds;
  const std::string base = *kv::EncodeDeviceFile("0123456789abcdef0123456789abcdef", entries, nullptr, nullptr, "fedcba9876543210");
  seeds.push_back(base);
  seeds.push_back(*kv::EncodeDeviceFile("d", {}, nullptr, nullptr));
  // A journal: records after the base, a torn one, room for more.
  const std::string one = *kv::EncodeJournalRecord({{"save.slot0", Entry{Value::integer(3), clock + 20}},
                                                    {"volume", Entry{std::nullopt, clock + 21}}},
                                                   nullptr, nullptr, "i2");
  const std::string two = *kv::EncodeJournalRecord({{"gone", Entry{Value::string("back"), clock + 30}}}, nullptr, nullptr);
  seeds.push_back(base + one + two);
  seeds.push_back(base + one + two.substr(0, two.size() / 2) + std::string(64, '\n'));
  seeds.push_back(base + one + std::string(500, '\n'));
  // Spellings other than the writer's: spaces, members in another order, escapes in keys and
  // member names, a repeated key, a record whose check does not match.
  seeds.push_back(R"({ "format" : 1 , "entries" : { "k" : { "value" : [ "o:1" , "k\u00e9" , "i:-1" ] , "clock" : 2 } ,)"
                  R"( "r\"q" : { "removed" : true , "clock" : 3 } , "k" : { "clock" : 4 , "v\u0061lue" : [ "n" ] } } })");
  // Programs for written files (see writtenFile).
  for (const char* program : {"\x01\x05\x10\x20\x30\x02\x03\x04\x05\x06", "\x07\x0a\x33\x44\x55\x66\x77\x88\x99\x0b\x21\x02\x03"})
    seeds.push_back(std::string(1, '\0') + program);
  seeds.push_back(base + "\n#00000000 {\"entries\":{\"k\":{\"clock\":1,\"value\":[\"n\"]}}}");
  return seeds;
}

}  // namespace fuzz
