// The JSON reader on arbitrary bytes. What it reads must be what a validating DOM parser reads,
// except where the reader decides otherwise on purpose:
//   - a leading UTF-8 byte-order mark is skipped (the parser is given the text after it);
//   - a scalar at the top level is refused;
//   - nesting deeper than NSJSONSerialization::kMaxDepth levels is refused;
//   - an integer beyond 64 bits reads as the nearest double, where the parser refuses the number
//     (the parser is then given the text with ".0" after each such integer, which it reads as
//     that double);
//   - a repeated key keeps its last value in its first place (the parser's elements are merged
//     so before comparing).
// Values compare by their written text, so kinds (integer or double), doubles bit for bit (-0.0
// included) and member order all count. Then: a refusal says where, within the text; an accepted
// value is written and read back to the same text; the same bytes at every misalignment and
// ending just before an inaccessible page read alike, fault and offset included; and the vector
// helpers the reader uses (the string masks, the UTF-8 checks) agree with their plain forms.

#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "FuzzTargets.h"
#include "platform/NSJSONSerialization.h"
#include "platform/src/JsonBlocks.h"
#include "platform/src/Utf8Blocks.h"
#include "support/DomValue.h"

using platform::Array;
using platform::Dictionary;
using platform::NSErrorPtr;
using platform::NSJSONSerialization;
using platform::Value;

namespace fuzz {
namespace {

// What one read gives: the accepted value's written text, or the refusal's description.
struct Outcome {
  bool accepted = false;
  std::string text;
  bool operator==(const Outcome&) const = default;
};

std::string written(const Value& value, std::string_view input) {
  NSErrorPtr error;
  std::optional<std::string> text = NSJSONSerialization::dataWithJSONObject(value, 0, &error);
  if (!text) Fail("an accepted value cannot be written: " + (error ? error->localizedDescription() : ""), input);
  return *text;
}

Outcome read(std::string_view bytes, std::string_view input) {
  NSErrorPtr error;
  std::optional<Value> value = NSJSONSerialization::JSONObjectWithData(bytes, 0, &error);
  if (value) return {true, written(*value, input)};
  if (!error) Fail("refused without an error", input);
  std::string text = error->localizedDescription();
  if (const Value* index = error->userInfo().find("NSJSONSerializationErrorIndex")) {
    if (index->kind() != Value::Kind::Integer || index->integerPayload() < 0 ||
        index->integerPayload() > static_cast<std::int64_t>(bytes.size()))
      Fail("a refusal's offset is outside the text: " + text, input);
    text += " @" + std::to_string(index->integerPayload());
  } else if (std::string_view rest = bytes.substr(bytes.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0);
             rest.find_first_not_of(" \t\r\n") != std::string_view::npos) {
    // Text that is only white space (after a byte-order mark) is "no JSON text", found nowhere.
    Fail("a refusal of text that is not empty says not where: " + text, input);
  }
  return {false, text};
}


// The text with ".0" after every integer (outside strings) that fits neither int64 nor uint64.
// Only for text the reader accepted, so its strings and numbers are well formed.
std::string bigIntegersAsReals(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '"') {
      const std::size_t start = i++;
      while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
      i = std::min(i + 1, text.size());
      out.append(text.substr(start, i - start));
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      const std::size_t start = i++;
      while (i < text.size() && std::string_view("0123456789.eE+-").find(text[i]) != std::string_view::npos) ++i;
      const std::string_view number = text.substr(start, i - start);
      out.append(number);
      if (number.find_first_of(".eE") == std::string_view::npos) {
        std::int64_t signedValue = 0;
        std::uint64_t unsignedValue = 0;
        const char* end = number.data() + number.size();
        const bool fits = number[0] == '-' ? std::from_chars(number.data(), end, signedValue).ec == std::errc()
                                           : std::from_chars(number.data(), end, unsignedValue).ec == std::errc();
        if (!fits) out += ".0";
      }
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

std::size_t depthOf(simdjson::dom::element e) {
  std::size_t deepest = 0;
  if (e.is_array()) {
    const simdjson::dom::array items = e.get_array().value_unsafe();
    for (simdjson::dom::element item : items) deepest = std::max(deepest, depthOf(item));
    return deepest + 1;
  }
  if (e.is_object()) {
    const simdjson::dom::object fields = e.get_object().value_unsafe();
    for (simdjson::dom::key_value_pair field : fields) deepest = std::max(deepest, depthOf(field.value));
    return deepest + 1;
  }
  return 0;
}

// Well-formed UTF-8 (RFC 3629), a byte at a time: the reference for the vector checks.
bool plainUtf8(const unsigned char* s, std::size_t n) {
  for (std::size_t i = 0; i < n;) {
    const unsigned char c = s[i];
    std::size_t len;
    unsigned char low = 0x80, high = 0xBF;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (n - i < len || s[i + 1] < low || s[i + 1] > high) return false;
    for (std::size_t k = 2; k < len; ++k)
      if ((s[i + k] & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

void checkVectorHelpers(std::string_view atEnd, std::string_view input) {
  const auto* text = reinterpret_cast<const unsigned char*>(atEnd.data());
  const bool valid = plainUtf8(text, atEnd.size());
  namespace utf8 = platform::json::utf8;
  namespace blocks = platform::json::blocks;
#if defined(__x86_64__)
  const platform::cpu::Features& cpu = platform::cpu::Supported();
  if (cpu.ssse3 && utf8::wellFormedUtf8Ssse3(text, atEnd.size()) != valid) Fail("the 16-byte UTF-8 check differs", input);
  if (cpu.avx2 && utf8::wellFormedUtf8Avx2(text, atEnd.size()) != valid) Fail("the 32-byte UTF-8 check differs", input);
  if (cpu.avx512bw && utf8::wellFormedUtf8Avx512(text, atEnd.size()) != valid)
    Fail("the 64-byte UTF-8 check differs", input);
  // The string masks of the whole blocks at the end of the text, by every width.
  const std::size_t n = atEnd.size() / 64;
  if (n == 0) return;
  const unsigned char* first = text + atEnd.size() - 64 * n;
  std::unique_ptr<std::uint64_t[]> want(new std::uint64_t[2 * n]), got(new std::uint64_t[2 * n]);
  blocks::fillScalar(first, n, want.get(), want.get() + n);
  auto same = [&](blocks::FillFunction fill, const char* name) {
    fill(first, n, got.get(), got.get() + n);
    if (!std::equal(want.get(), want.get() + 2 * n, got.get())) Fail(std::string("the string masks differ: ") + name, input);
  };
  same(blocks::fillSse2, "sse2");
  if (cpu.avx2) same(blocks::fillAvx2, "avx2");
  if (cpu.avx512bw) same(blocks::fillAvx512, "avx512");
#else
  (void)valid;
  (void)input;
#endif
}

// The reader on `text` against the parser on the same text; `input` is what the failure shows.
Outcome againstParser(std::string_view text, std::string_view input) {
  const Outcome ours = read(text, input);
  // The oracle, on the text after a byte-order mark.
  std::string_view theirsText = text;
  if (theirsText.substr(0, 3) == "\xEF\xBB\xBF") theirsText.remove_prefix(3);
  static simdjson::dom::parser* parser = new simdjson::dom::parser;  // kept: no work at exit
  std::string rewritten;
  simdjson::padded_string padded(theirsText.data(), theirsText.size());
  simdjson::dom::element root;
  simdjson::error_code theirs = parser->parse(padded).get(root);
  if (theirs == simdjson::NUMBER_ERROR && ours.accepted) {
    rewritten = bigIntegersAsReals(theirsText);
    padded = simdjson::padded_string(rewritten);
    theirs = parser->parse(padded).get(root);
  }
  if (theirs == simdjson::SUCCESS) {
    const bool container = root.is_array() || root.is_object();
    const bool tooDeep = container && depthOf(root) > NSJSONSerialization::kMaxDepth;
    if (!container || tooDeep) {
      if (ours.accepted) Fail(container ? "accepted nesting beyond the limit" : "accepted a scalar at the top level", input);
    } else {
      if (!ours.accepted) Fail("refused what the parser reads: " + ours.text, input);
      const std::string want = written(domvalue::FromDom(root), input);
      if (ours.text != want) Fail("read differently from the parser:\nours:   " + ours.text + "\ntheirs: " + want, input);
    }
  } else if (ours.accepted) {
    Fail(std::string("accepted what the parser refuses: ") + simdjson::error_message(theirs), input);
  }
  return ours;
}

// Objects in the same places with keys from a few, repeated, reordered, spelled with an escape,
// a space or not, from the input's bytes: what the reader's expected keys and shared indexes see.
class ObjectsText {
 public:
  explicit ObjectsText(std::string_view program) : in_(program) {}
  std::string text() {
    std::string out = "[";
    for (std::size_t i = 0, n = next() % 12 + 1; i < n; ++i) {
      if (i) out += ',';
      object(out, 0);
    }
    return out + "]";
  }

 private:
  unsigned char next() { return at_ < in_.size() ? static_cast<unsigned char>(in_[at_++]) : 0; }
  void object(std::string& out, int depth) {
    static constexpr const char* kKeys[] = {"\"a\"", "\"b\"", "\"c\"", "\"d\"", "\"e\"", "\"f\"", "\"g\"",
                                            "\"h\"", "\"i\"", "\"j\"", "\"k\"", "\"l\"", "\"\\u0061\"", "\"a \"",
                                            "\"\xC3\xA9\"", "\"\"", "\"a key longer than the thirty-two bytes compared\""};
    out += '{';
    for (std::size_t j = 0, m = next() % 20; j < m; ++j) {
      const unsigned char spelling = next();
      if (j) out += spelling % 16 == 1 ? ", " : ",";
      out += kKeys[next() % std::size(kKeys)];
      out += spelling % 16 == 2 ? " :" : ":";
      switch (next() % 5) {
        case 0: out += std::to_string(j); break;
        case 1: out += "\"v\""; break;
        case 2: out += "[1,{\"a\":1}]"; break;
        default:
          if (depth < 2)
            object(out, depth + 1);
          else
            out += "null";
      }
    }
    out += '}';
  }
  std::string_view in_;
  std::size_t at_ = 0;
};

void checkText(std::string_view input) {
  const Outcome ours = againstParser(input, input);

  // The input as an array's second item after a string of 64 KiB less a few bytes, so that the
  // end of the reader's first run of UTF-8 checked ahead (which starts at that string, for its
  // non-ASCII first character) falls at a place in the input chosen from its bytes; for a
  // quarter of the inputs (the text is long).
  std::size_t hash = 0;
  for (char c : input) hash = hash * 31 + static_cast<unsigned char>(c);
  if ((hash & 3) == 0 && input.size() <= 8192) {
    const std::size_t at = (hash >> 2) % (input.size() + 1);
    std::string wrapped = "[\"\xC3\xA9" + std::string((std::size_t{64} << 10) - 4 - at, 'a') + "\",";
    wrapped += input;
    wrapped += ']';
    againstParser(wrapped, input);
  }

  // Written and read again: the same value.
  if (ours.accepted) {
    const Outcome again = read(ours.text, input);
    if (!(again == ours)) Fail("the written text reads back differently: " + ours.text + "\n-> " + again.text, input);
  }

  // The same bytes at every misalignment (of a 64-byte boundary), and at a page's end.
  static char* aligned = nullptr;
  static std::size_t alignedSize = 0;
  if (alignedSize < input.size() + 64) {
    std::free(aligned);
    alignedSize = input.size() + 64;
    aligned = static_cast<char*>(std::aligned_alloc(64, (alignedSize + 63) / 64 * 64));
  }
  const std::size_t step = input.size() <= 4096 ? 1 : 7;
  for (std::size_t offset = 0; offset < 64; offset += step) {
    if (!input.empty()) std::memcpy(aligned + offset, input.data(), input.size());
    if (!(read(std::string_view(aligned + offset, input.size()), input) == ours))
      Fail("reads differently at offset " + std::to_string(offset), input);
  }
  if (!(read(AtPageStart(input), input) == ours)) Fail("reads differently at a page's start", input);
  const std::string_view atEnd = AtPageEnd(input);
  if (!(read(atEnd, input) == ours)) Fail("reads differently at a page's end", input);
  checkVectorHelpers(atEnd, input);
}

}  // namespace

// An input that starts with a zero byte is a program for objects in the same places (see
// ObjectsText); any other is the text itself.
void CheckJsonReader(std::string_view input) {
  if (!input.empty() && input[0] == '\0')
    checkText(ObjectsText(input.substr(1)).text());
  else
    checkText(input);
}

std::vector<std::string> JsonReaderSeeds() {
  std::vector<std::string> seeds = {
      "{}",
      "[]",
      "\xEF\xBB\xBF{}",
      R"({"name":"Zo\u00eb \"Z\" \\ \/ \b\f\n\r\t","emoji":"\uD83C\uDFAE caf\u00E9","k\u00e9y":"Spielst\u00e4nde-ü 日本語"})",
      R"([0,-0,7,-12,1.5,-2.25e-3,6.02E23,1e-7,0.1,9223372036854775807,-9223372036854775808,18446744073709551615,)"
      R"(18446744073709551616,12345678901234567890123,1.7976931348623157e308,5e-324,1e-400,-0.0,2.2250738585072011e-308])",
      R"({"t":true,"f":false,"z":null,"e":{},"ea":[],"a":{"a":{"a":[[1],[2,[3]]]}},"a":2})",
      "[\"\xE2\x82\xAC\xF0\x9F\x98\x80\xC3\xA9\", {\"x\":[true,false,null]} , 3.25 ,\t\"line\\nnext\"\r\n]",
      // Objects of one shape in one place: the reader's expected keys, then one that differs.
      R"({"levels":[{"id":1,"stars":3,"time":12.5,"name":"first level with a long name","keys":["a","b"]},)"
      R"({"id":2,"stars":0,"time":0.0,"name":"","keys":[]},{"id":3,"stars":1,"time":1,"name":"x","keys":["c"]},)"
      R"({"id":4,"stars":1,"name":"y","time":2,"keys":[]},{"id":5,"id":6,"stars":1,"time":2,"name":"z","keys":[]}],"volume":0.75})",
      // Objects of more than eight members with the same keys (a shared index).
      R"([{"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8,"i":9},{"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8,"i":9},)"
      R"({"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8,"i":9,"a":0}])",
      // A store's document: the tokens of values.
      R"({"format":1,"device":"d","instance":"0123456789abcdef","entries":{"save.slot0":{"clock":1234567890123,)"
      R"("value":["o:2","level","i:3","name","s:Zoë"]},"gone":{"clock":5,"removed":true}}})",
  };
  // Programs for objects in the same places.
  seeds.push_back(std::string("\0\x05\x09\x00\x00\x00\x01\x00\x02\x00\x03\x00\x04\x00\x05\x00\x06\x00\x07\x00\x08\x00", 23) +
                  std::string("\x09\x00\x00\x00\x01\x00\x02\x00\x03\x00\x04\x00\x05\x00\x06\x00\x07\x00\x08\x00\x00", 21));
  // Long strings, escapes and non-ASCII text across the 64-byte blocks.
  std::string longText = "[\"";
  for (int i = 0; i < 40; ++i) longText += "abc\xC3\xA9\xE2\x82\xAC\\n\\u00e9\\ud83c\\udfae" + std::string(static_cast<std::size_t>(i), 'x');
  seeds.push_back(longText + "\"]");
  // Deep nesting: at the limit, and one past it.
  for (std::size_t depth : {NSJSONSerialization::kMaxDepth, NSJSONSerialization::kMaxDepth + 1})
    seeds.push_back(std::string(depth, '[') + std::string(depth, ']'));
  return seeds;
}

}  // namespace fuzz
