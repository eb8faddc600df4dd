#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Export.h"
#include "platform/NSError.h"
#include "platform/Value.h"
#include "../src/KeyValueMerge.h"

// The on-disk form of a key-value store: one JSON file per device, <device>.json, in the store's
// folder. Only its device writes it; every device reads them all and, per key, the entry with the
// latest clock wins (the device file name breaking ties), so removals are kept as tombstones.
//
//   {"format":1,"device":"<device id>","instance":"<writer>","entries":{
//      "<key>":{"clock":<hybrid logical clock>,"value":[<tokens>]},
//      "<removed key>":{"clock":<hybrid logical clock>,"removed":true}}}
//
// A value is written as a flat array of string tokens in prefix order, so that its kind survives
// exactly (JSON alone cannot tell an integer from a real or a boolean, and has no dates, data,
// NaN or infinities) and the file's JSON nesting is the same four levels whatever the value's:
// a stored dictionary may nest as deep as the JSON limit allows a value anywhere else.
//   "n"             the null object          "b:true", "b:false"   a boolean
//   "i:-12"         a signed integer         "u:18446744073709551615"  an unsigned one
//   "r:0.1"         a real (shortest text that reads back exactly; also "inf", "-inf", "nan")
//   "t:1700000000.5" a date, seconds since 1970, written as a real
//   "s:text"        a string                 "d:00ff"              data, as lower-case hex
//   "a:<n>"         an array; its n items follow
//   "o:<n>"         a dictionary; n pairs of a key (a bare string) and the key's value follow
//
// "instance" names the store object that wrote the file (random, new for every process), so that
// a process can tell its own last write from another process's that uses the same device id. It
// may be missing (older files); readers ignore members they do not know.
//
// The journal. After the document above (the base, written whole by a compaction), the file may
// hold journal records, appended by its device, each a line of its own:
//
//   \n#<crc> {"instance":"<writer>","entries":{<changed entries, as above>}}
//
// that is a line break, '#', the CRC-32 of the JSON text after the space as eight lower-case hex
// digits, a space, and the JSON text (compact: no line breaks). "instance" is as in the base: the
// last record's (or the base's, without records) names the file's last writer. The base ends at the first line
// that starts with '#', which no JSON text can contain. A reader takes the base's entries, then
// each record's in the order written, a later entry of a key replacing an earlier one. A record
// whose check does not match (cut short by a crash or a failed write) is skipped with the rest
// of its line: a record only ever adds newer entries (removals are tombstones), so skipping one
// keeps the older values and never takes a key as removed. A file without records is a file as
// written before the journal existed. The file may end in a run of line breaks after the last
// record (or the base): room its device made for the next records, which it overwrites in place
// (JournalRoom). Readers that predate the room take each of those line breaks for a torn record
// of its own, which they skip, so they read the same entries.
namespace platform::kvfile {

inline constexpr std::int64_t kFormat = 1;

// The largest device file: what the reader accepts, and so the most the writer writes. A store
// whose file would be larger is not written (the last file stays as it is).
inline constexpr std::uint64_t kMaxFileSize = 64u << 20;

// The merge rules (src/KeyValueMerge.h), under the names this side has always used.
using kvmerge::Entries;
using kvmerge::Entry;
using kvmerge::kMaxClockLead;
using kvmerge::kUntrustedReading;
using kvmerge::LatestTrustedReading;
using kvmerge::MergeEntry;
using kvmerge::DeviceName;
using kvmerge::Winner;
using kvmerge::Wins;
using kvmerge::WinsTie;

// The hybrid logical clock with this machine's wall clock, read coarsely (a few milliseconds'
// resolution, a fraction of the cost of a precise read); the counter orders the changes within
// one coarse tick.
class PLATFORM_EXPORT HybridLogicalClock : public kvmerge::HybridLogicalClock {
 public:
  using kvmerge::HybridLogicalClock::tick;
  // A reading after every earlier one and every observed one, now.
  std::uint64_t tick() noexcept;
  // The reading of the wall clock alone, now (its milliseconds, counter 0).
  static std::uint64_t wallReading() noexcept;
};

// The tokens of a value (an array Value of strings). No value, with *error set, when the value
// nests deeper than NSJSONSerialization::kMaxDepth.
PLATFORM_EXPORT std::optional<Value> EncodeValue(const Value& value, NSErrorPtr* error);
// The bytes of the value's tokens, as EncodeValue would write them (0 when it nests too deep to
// be encoded), counted without making them.
PLATFORM_EXPORT std::size_t EncodedSize(const Value& value) noexcept;
// The value the tokens spell, or no value when they are malformed or nest too deep. Runs without
// recursion, so a hostile file cannot exhaust the stack.
PLATFORM_EXPORT std::optional<Value> DecodeValue(const Value& tokens);

// Whether DecodeValue would make a value of the tokens, found without making it.
PLATFORM_EXPORT bool TokensWellFormed(const Value& tokens);

// A value's tokens packed into one run of bytes, for a value that is decoded later or never: a
// 32-bit token count, then each token as a 32-bit length and its bytes (this machine's byte
// order; never stored). The same checks and the same value as DecodeValue of the tokens.
PLATFORM_EXPORT std::optional<Value> DecodePackedTokens(std::string_view packed);

// Whether DecodePackedTokens would make a value of tokens, found one token at a time as a scan
// reads them, so that the tokens need not be walked a second time: after reset(), next() for
// each token in order (false once no tokens that follow can make the value well formed), then
// whole() says whether they all make one.
class PLATFORM_EXPORT TokenCheck {
 public:
  void reset() noexcept {
    depth_ = 0;
    done_ = false;
    deeper_.clear();
  }
  bool next(std::string_view token) {
    if (done_) return false;  // a token after the value
    // Inline, the tokens that need no look at their body: an entry's key, a string.
    if (depth_ != 0 && top().dictionary && !top().haveKey) {
      top().haveKey = true;  // an entry's key: any string
      return true;
    }
    if (token.size() >= 2 && token[0] == 's' && token[1] == ':') return closeValue();
    return valueToken(token);
  }
  // next() for a token known to be a well-formed scalar value (or to be an entry's key, which
  // any string is).
  bool nextScalar() {
    if (done_) return false;
    if (depth_ != 0 && top().dictionary && !top().haveKey) {
      top().haveKey = true;
      return true;
    }
    return closeValue();
  }
  bool whole() const noexcept { return done_ && depth_ == 0; }

 private:
  // A token that starts a value, other than a string.
  bool valueToken(std::string_view token);
  // A value is done: closes every container it completes.
  bool closeValue() {
    while (depth_ != 0) {
      Open& open = top();
      open.haveKey = false;
      if (--open.remaining != 0) return true;
      if (depth_ > kInline) deeper_.pop_back();
      --depth_;
    }
    done_ = true;
    return true;
  }
  struct Open {
    std::size_t remaining;  // items, or entries, still due
    bool dictionary;
    bool haveKey;           // a dictionary's next token is its entry's value
  };
  Open& top() noexcept { return depth_ <= kInline ? inline_[depth_ - 1] : deeper_.back(); }
  static constexpr std::size_t kInline = 16;
  Open inline_[kInline];
  std::vector<Open> deeper_;  // the levels past the first kInline
  std::size_t depth_ = 0;
  bool done_ = false;
};

// The text of a device file. Entries are written in the order given. Entries whose value cannot
// be encoded are left out and named in *skipped.
// `instance` is written when not empty.
PLATFORM_EXPORT std::optional<std::string> EncodeDeviceFile(const std::string& device, const Entries& entries,
                                                            std::vector<std::string>* skipped, NSErrorPtr* error,
                                                            std::string_view instance = {});

// A journal record of entries (see above), ready to be appended: its leading line break
// included. Entries whose value cannot be encoded are left out and named in *skipped.
PLATFORM_EXPORT std::optional<std::string> EncodeJournalRecord(const Entries& entries,
                                                               std::vector<std::string>* skipped,
                                                               NSErrorPtr* error, std::string_view instance = {});

struct DeviceFile {
  Entries entries;           // the base's entries updated by every record, in a stable order
  std::size_t rejected = 0;  // entries present but malformed, left out of entries
  std::string instance;      // the last writer's: of the last record, or the base; "" if none
  std::size_t baseBytes = 0;   // the length of the base document
  std::size_t validBytes = 0;  // where the last whole record (or the base) ends
  std::size_t records = 0;     // whole journal records read
  bool torn = false;           // some bytes after the base are not a whole record
  std::size_t padding = 0;     // line breaks at the end: room for records (JournalRoom)
};
// The entries of a device file's text, journal records included; no value, with *error set,
// when the text is not a device file at all (not JSON, not an object, an unknown format).
PLATFORM_EXPORT std::optional<DeviceFile> DecodeDeviceFile(std::string_view text, NSErrorPtr* error);

// The room for records at the end of a device file's text: the line breaks after the last record
// (or the base), which the writer makes in advance so that a record can overwrite them without
// changing the file's size. They are white space to the base's JSON and no record, torn or
// whole, to a reader; a record written over them ends where they go on.
PLATFORM_EXPORT std::size_t JournalRoom(std::string_view text) noexcept;

// The JSON text of a journal record's line (from its line break to the next, or the text's end),
// or no text when the line is not a whole record whose check matches: a torn record.
std::optional<std::string_view> JournalRecordBody(std::string_view line);

// A device file read to its entries' keys, clocks and removal marks, each value's tokens
// checked and packed but not decoded: a merge of many devices' files needs only the clocks to
// pick each key's winner, and then decodes the winning values alone.
struct ScannedEntry {
  std::string_view key;     // into the text
  std::uint64_t clock = 0;
  bool removed = false;
  std::size_t tokens = 0;   // the packed tokens of a value: their offset in ScannedFile::packed
  std::size_t tokensSize = 0;
};
struct ScannedFile {
  // In the text's order, the journal records' after the base's. A key may be there more than
  // once: its last entry is the file's, as in DecodeDeviceFile.
  std::vector<ScannedEntry> entries;
  // Every value's packed tokens: packedSize bytes of a buffer of packedCapacity, grown (never
  // filled ahead) to what the largest text needs.
  std::unique_ptr<char[]> packed;
  std::size_t packedSize = 0;
  std::size_t packedCapacity = 0;
  std::string_view tokensOf(const ScannedEntry& e) const noexcept {
    return std::string_view(packed.get() + e.tokens, e.tokensSize);
  }
};
// Scans the text of a device file into *out (its buffers reused). True only when the base
// document and every whole journal record (torn ones are skipped, as the full read skips them)
// hold nothing but well-formed entries, with no member repeated or unknown and no escape in a key
// or member name: then the last entry of each key is what DecodeDeviceFile gives for it, with
// the same clock, removal and (decoded) value. False for anything else, the text being refused or
// not: DecodeDeviceFile then reads it, with its errors and counts. Checks the JSON as the reader
// does (structure, strings, escapes, UTF-8).
PLATFORM_EXPORT bool ScanDeviceFile(std::string_view text, ScannedFile* out);

// A store identifier or device id made safe as one file-name component. Identifiers are escaped,
// not rejected, so that any identifier still gets its own folder: bytes other than ASCII letters,
// digits, '-', '_' and '.' become %XX, and so does a leading '.', so the result never contains a
// '/', is never "." or "..", never hides, and two identifiers never share a result. An empty
// identifier gives "".
PLATFORM_EXPORT std::string EscapePathComponent(std::string_view identifier);
// The identifier a name made by EscapePathComponent stands for: every %XX back to its byte (a
// '%' not followed by two hex digits stays as it is).
PLATFORM_EXPORT std::string UnescapePathComponent(std::string_view name);

}  // namespace platform::kvfile
