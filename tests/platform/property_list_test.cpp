// Property lists from hostile files: whatever the bytes, reading them never ends the process;
// what cannot be read gives an empty dictionary and one console line, and well-formed plists up
// to the nesting limit read as before.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "platform/NSJSONSerialization.h"
#include "platform/linux/PropertyList.h"
#include "support/Files.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using platform::Array;
using platform::Dictionary;
using platform::Value;

namespace {

// The parser's own constant sets the depths tested below, so the nesting test follows the limit
// when it moves, except for the number it looks for in the error text.
constexpr std::size_t kMaxDepth = platform::NSJSONSerialization::kMaxDepth;

// Two hex digits make one byte, so "6270" becomes "bp". The bound i + 1 < size drops a lone last
// digit, and a pair that starts with no hex digit makes std::stoi throw.
std::string unhex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// Byte i of the value, counted from the lowest, lands at size - 1 - i: bigEndian(0x1234, 2) gives
// 12 34. Higher bytes that don't fit are cut off silently, and size must stay at 8 or below,
// because a shift by 64 or more is undefined.
std::string bigEndian(std::uint64_t v, unsigned size) {
  std::string out(size, '\0');
  for (unsigned i = 0; i < size; ++i) out[size - 1 - i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}

// Binary plist objects: a marker with its length (a following 4-byte integer from 15 on), then
// the payload.
std::string marker(unsigned type, std::size_t count) {
  // The low half of the marker byte holds counts up to 14; ascii("Name") starts with 0x54. The
  // value 15 is reserved to say that the count follows, so a count of exactly 15 already takes the
  // long form, 5F 12 00 00 00 0F for a string.
  if (count < 15) return std::string(1, static_cast<char>(type << 4 | count));
  return std::string(1, static_cast<char>(type << 4 | 0xF)) + '\x12' + bigEndian(count, 4);
}
std::string ascii(const std::string& s) { return marker(0x5, s.size()) + s; }
// The count in the marker is in 16-bit units, not bytes or characters: a surrogate pair counts as
// two. Units are written unchecked, which lets a case hold unpaired surrogates.
std::string utf16(const std::vector<std::uint16_t>& units) {
  std::string out = marker(0x6, units.size());
  for (std::uint16_t u : units) out += bigEndian(u, 2);
  return out;
}
// References are object indices and are not checked, so a test can build cycles. The refSize given
// here must equal the one passed to bplist, since the trailer states a single width for the whole
// file.
std::string array(const std::vector<std::uint64_t>& refs, unsigned refSize = 1) {
  std::string out = marker(0xA, refs.size());
  for (std::uint64_t r : refs) out += bigEndian(r, refSize);
  return out;
}
// All key references come before all value references, and the marker counts pairs. Both vectors
// must have the same length, and indices must stay below 256 because each takes one byte.
std::string dict(const std::vector<std::uint64_t>& keys, const std::vector<std::uint64_t>& values) {
  std::string out = marker(0xD, keys.size());
  for (std::uint64_t r : keys) out += bigEndian(r, 1);
  for (std::uint64_t r : values) out += bigEndian(r, 1);
  return out;
}

// The binary plist of the objects in order, object 0 the root: header, objects, offset table,
// trailer.
std::string bplist(const std::vector<std::string>& objects, unsigned refSize = 1) {
  // Offsets count from the start of the file, header included, so the first object is at 8.
  std::string out = "bplist00";
  std::vector<std::uint64_t> offsets;
  for (const std::string& o : objects) {
    offsets.push_back(out.size());
    out += o;
  }
  const std::uint64_t table = out.size();
  // Every object starts before the table, so a width that can hold the table's position can hold
  // each offset. The 200,000-deep file has its table near byte 1,000,000 and gets 4-byte offsets.
  const unsigned offsetSize = table < 0x100 ? 1 : table < 0x10000 ? 2 : 4;
  for (std::uint64_t at : offsets) out += bigEndian(at, offsetSize);
  // The trailer is 32 bytes: six zeros, the two widths, then three 8-byte numbers for the object
  // count, the root's index 0 and the table's position.
  out += std::string(6, '\0') + static_cast<char>(offsetSize) + static_cast<char>(refSize);
  out += bigEndian(objects.size(), 8) + bigEndian(0, 8) + bigEndian(table, 8);
  return out;
}

// n arrays, each holding the next, the innermost empty.
std::string nestedBinary(std::size_t n) {
  // Indices run to n - 1 and must fit the reference width: 254 arrays still use one byte, 512 use
  // four. Pass n of at least 1, or there is no object 0 to be the root.
  const unsigned refSize = n < 0xFF ? 1 : 4;
  std::vector<std::string> objects;
  for (std::size_t i = 0; i < n; ++i) objects.push_back(i + 1 < n ? array({i + 1}, refSize) : array({}, refSize));
  return bplist(objects, refSize);
}
std::string nestedXml(std::size_t n) {
  std::string s = "<plist version=\"1.0\">";
  for (std::size_t i = 0; i < n; ++i) s += "<array>";
  for (std::size_t i = 0; i < n; ++i) s += "</array>";
  return s + "</plist>";
}

// Walks down the first elements in a loop, so the check itself uses no stack per level. An empty
// array counts as one level, [[]] as two, and a value that is not an array as zero.
std::size_t depthOf(const Value& v) {
  std::size_t depth = 0;
  for (const Value* cur = &v; const Array* a = cur->asArray(); cur = &a->front()) {
    ++depth;
    // Without this stop the loop's step would call front() on an empty array.
    if (a->empty()) break;
  }
  return depth;
}

// A dictionary of every kind of object, the strings in both encodings.
std::string validBinary() {
  // Keys are objects 1 to 5 and values 6 to 10, so "Count" maps to object 8, the integer -3, and
  // "List" to object 7, which holds the real 0.25, true and a second reference to "Game".
  // Inserting an object shifts the later indices. The explicit lengths keep the zero bytes, at
  // which a plain literal would end.
  return bplist({
      dict({1, 2, 3, 4, 5}, {6, 7, 8, 9, 10}),
      ascii("Name"), ascii("List"), ascii("Count"), utf16({0x00E9, 0x0074, 0xD83D, 0xDE00}), ascii("Blob"),
      ascii("Game"), array({11, 12, 6}), std::string("\x13\xff\xff\xff\xff\xff\xff\xff\xfd", 9), ascii("v"),
      std::string("\x43\x00\x01\xff", 4), std::string("\x23\x3f\xd0\x00\x00\x00\x00\x00\x00", 9), std::string("\x09"),
  });
}

TEST(PropertyList, HostileFilesGiveAnEmptyDictionaryAndOneLine) {
  // An exponential object graph: 20 arrays, each referring twice to the next.
  std::vector<std::string> shared = {dict({1}, {2}), ascii("k")};
  // Objects 2 to 21 are the arrays and 22 is the "x" they end in. Each level doubles the paths, so
  // a reader that expands every reference would build 2^20, over a million, strings from a tiny
  // file.
  for (std::uint64_t i = 2; i < 22; ++i) shared.push_back(array({i + 1, i + 1}));
  shared.push_back(ascii("x"));
  // Built by count, because the literal "\0" converts to an empty string and the XML cases would
  // hold no NUL.
  const std::string nul(1, '\0');
  struct Case {
    const char* what;
    std::string bytes;
  };
  const Case cases[] = {
      // {"k": "a\0"}, the value in UTF-16; {"a\0": "v"}, the key in UTF-16.
      {"UTF-16 string holding U+0000",
       unhex("62706c6973743030d10102516b6200610000080b0d000000000000010100000000000000030000000000000000000000000000"
             "0012")},
      {"UTF-16 key holding U+0000",
       unhex("62706c6973743030d1010262006100005176080b10000000000000010100000000000000030000000000000000000000000000"
             "0012")},
      {"ASCII string holding NUL", bplist({dict({1}, {2}), ascii("k"), ascii(std::string("a\0b", 3))})},
      {"ASCII key holding NUL", bplist({dict({1}, {2}), ascii(std::string("a\0b", 3)), ascii("v")})},
      {"UTF-16 unpaired surrogates", bplist({dict({1}, {2}), ascii("k"), utf16({0xD800, 0x0061, 0xDC00})})},
      {"XML string holding NUL", "<plist><dict><key>k</key><string>a" + nul + "b</string></dict></plist>"},
      {"XML CDATA holding NUL", "<plist><dict><key>k</key><string><![CDATA[a" + nul + "b]]></string></dict></plist>"},
      {"binary nested 200,000 deep", nestedBinary(200000)},
      {"XML nested 200,000 deep", nestedXml(200000)},
      {"binary containers shared 2^20 ways", bplist(shared)},
      {"binary array holding itself", bplist({dict({1}, {2}), ascii("k"), array({3}), array({2})})},
  };
  for (const Case& c : cases) {
    TempDir temp;
    const fs::path path = temp / "Info.plist";
    writeFile(path, c.bytes);
    // In a child, so that a crash is this case's failure and not the end of the test binary.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit, which runs no destructors or exit handlers: objects copied
    // from the parent, temp among them, are not torn down twice, and the child never goes on to
    // the remaining cases.
    if (child == 0) {
      LogCapture log;
      Dictionary d = platform::ReadPropertyListDictionary(path.string());
      auto lines = log.lines();
      bool named = lines.size() == 1 && lines[0].find(path.string()) != std::string::npos;
      ::_exit(d.empty() && named ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A signal must be told apart first, since WEXITSTATUS means something only for a child that
    // exited.
    if (WIFSIGNALED(status)) ADD_FAILURE() << c.what << ": killed by signal " << WTERMSIG(status);
    else EXPECT_EQ(WEXITSTATUS(status), 0) << c.what << ": not an empty dictionary and one line naming the file";
  }
}

TEST(PropertyList, NestingUpToTheLimitReadsInBothForms) {
  for (bool binary : {false, true}) {
    for (std::size_t n : {kMaxDepth, kMaxDepth + 1}) {
      // Fresh for each input, so an error left by an earlier one cannot satisfy the check below.
      platform::NSErrorPtr error;
      auto v = platform::PropertyListFromData(binary ? nestedBinary(n) : nestedXml(n), &error);
      if (n <= kMaxDepth) {
        ASSERT_TRUE(v) << binary << " " << n;
        EXPECT_EQ(depthOf(*v), n);
      } else {
        EXPECT_FALSE(v) << binary << " " << n;
        ASSERT_TRUE(error);
        // The limit is spelled out here while the depths come from kMaxDepth; changing the
        // constant means changing this text too.
        EXPECT_NE(error->localizedDescription().find("512"), std::string::npos) << error->localizedDescription();
      }
    }
  }
}

TEST(PropertyList, SharedObjectsAndEveryXmlConstructReadAsBefore) {
  // One string and one array, each referred to from two places.
  auto shared = platform::PropertyListFromData(
      bplist({dict({1, 2, 3, 4}, {5, 5, 6, 6}), ascii("a"), ascii("b"), ascii("c"), ascii("d"), ascii("s"),
              array({5, 7}), utf16({0x0078})}),
      nullptr);
  ASSERT_TRUE(shared);
  const Value list = Value::array({Value::string("s"), Value::string("x")});
  Dictionary expected;
  expected.set("a", Value::string("s"));
  expected.set("b", Value::string("s"));
  expected.set("c", list);
  expected.set("d", list);
  // Both references to object 5 and both to object 6 must give full values: an object met a second
  // time outside its own contents is sharing, not a cycle.
  EXPECT_EQ(*shared, Value::dictionary(expected));

  // Markup that holds what looks like tags, and empty containers written both ways.
  const std::string xml =
      "<?xml version='1.0' encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Example//DTD PLIST 1.0//EN\" \"http://example.com/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\"><!-- </dict></array> -->\n"
      "<dict>\n"
      "  <key>a</key><string><![CDATA[</array><array>]]>&lt;</string>\n"
      "  <key>b</key><array><array/><dict /><true/><integer>1</integer ></array>\n"
      "</dict>\n"
      "</plist>\n";
  auto v = platform::PropertyListFromData(xml, nullptr);
  ASSERT_TRUE(v);
  Dictionary fromXml;
  // The CDATA part is kept letter for letter and the entity after it is decoded, and the two join
  // into one string.
  fromXml.set("a", Value::string("</array><array><"));
  fromXml.set("b", Value::array({Value::array({}), Value::dictionary({}), Value::boolean(true), Value::integer(1)}));
  EXPECT_EQ(*v, Value::dictionary(fromXml));
}

TEST(PropertyList, MutatedPlistsNeverCrash) {
  // A fixed seed makes a failing round repeatable. Both originals draw from this one generator, so
  // changing the number of rounds or the binary plist also changes the mutations the XML gets.
  std::mt19937 random(13);
  const std::string xml =
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>a</key><array><string>x</string><integer>1"
      "</integer><dict/></array><key>b</key><data>AAH/</data></dict></plist>";
  for (const std::string& original : {validBinary(), xml}) {
    ASSERT_TRUE(platform::PropertyListFromData(original, nullptr));
    for (int round = 0; round < 3000; ++round) {
      std::string bytes = original;
      // One to four edits pile up on the same copy, so a cut can shift what a later edit hits.
      for (int n = 1 + static_cast<int>(random() % 4); n > 0; --n) {
        const std::size_t at = random() % bytes.size();
        switch (random() % 3) {
          case 0: bytes[at] = static_cast<char>(random()); break;   // any byte
          case 1: bytes[at] ^= static_cast<char>(1u << (random() % 8)); break;
          default: bytes.erase(at, 1 + random() % 8); break;        // a cut
        }
        // Cuts can remove everything, and the next edit would then compute a remainder by zero.
        if (bytes.empty()) bytes = original;
      }
      platform::NSErrorPtr error;
      auto v = platform::PropertyListFromData(bytes, &error);
      // Some mutations leave a readable plist, so either outcome passes; failing without an error
      // does not. There is no child process here, so a crash ends the whole test binary.
      EXPECT_TRUE(v || error);
    }
  }
}

}  // namespace
