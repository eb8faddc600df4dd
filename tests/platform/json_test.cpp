#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "platform/LogRecord.h"
#include "platform/NSJSONSerialization.h"
#include "platform/src/JsonNumbers.h"
#include "platform/src/JsonString.h"
#include "support/DomValue.h"

#include <simdjson.h>

using platform::Array;
using platform::Dictionary;
using platform::NSErrorPtr;
using platform::NSJSONSerialization;
using platform::Value;

namespace {

constexpr std::size_t kMaxDepth = NSJSONSerialization::kMaxDepth;

std::optional<Value> read(std::string_view text, NSErrorPtr* error = nullptr) {
  return NSJSONSerialization::JSONObjectWithData(text, 0, error);
}

std::optional<std::string> write(const Value& v, NSErrorPtr* error = nullptr) {
  return NSJSONSerialization::dataWithJSONObject(v, 0, error);
}

Value dict(std::initializer_list<std::pair<const char*, Value>> entries) {
  Dictionary d;
  for (const auto& [k, v] : entries) d.set(k, v);
  return Value::dictionary(std::move(d));
}

// The single member of a one-element array, as read from text.
std::optional<Value> readOne(const std::string& text) {
  std::optional<Value> v = read(text);
  if (!v || !v->asArray() || v->asArray()->size() != 1) return std::nullopt;
  return v->asArray()->front();
}

// n levels of arrays (text), innermost empty.
std::string nestedArrayText(std::size_t n) { return std::string(n, '[') + std::string(n, ']'); }

// n levels of objects (text): {"k":{"k":…{}…}}.
std::string nestedObjectText(std::size_t n) {
  std::string s;
  for (std::size_t i = 1; i < n; ++i) s += "{\"k\":";
  s += "{}";
  s += std::string(n - 1, '}');
  return s;
}

// n levels of values built in code, alternating arrays and dictionaries, innermost an empty array.
Value nestedValue(std::size_t n) {
  Value v = Value::array({});
  for (std::size_t i = 1; i < n; ++i) {
    if (i % 2) {
      Dictionary d;
      d.set("k", std::move(v));
      v = Value::dictionary(std::move(d));
    } else {
      v = Value::array({std::move(v)});
    }
  }
  return v;
}

std::size_t depthOf(const Value& v) {
  std::size_t depth = 0;
  const Value* cur = &v;
  while (cur) {
    ++depth;
    if (const Array* a = cur->asArray()) {
      cur = a->empty() ? nullptr : &a->front();
    } else if (const Dictionary* d = cur->asDictionary()) {
      cur = d->empty() ? nullptr : &d->entries().front().second;
    } else {
      cur = nullptr;
      --depth;
    }
  }
  return depth;
}

// Runs fn on a thread with a 1 MiB stack, the size game engines give their worker threads.
void onSmallStack(const std::function<void()>& fn) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, std::size_t{1} << 20), 0);
  pthread_t thread;
  auto body = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, body, const_cast<std::function<void()>*>(&fn)), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

}  // namespace

// ---- Reading ----

TEST(JsonRead, NumbersKeepTheirKind) {
  struct Case {
    const char* text;
    Value expected;
  } cases[] = {
      {"0", Value::integer(0)},
      {"-0", Value::integer(0)},  // an integer token: the sign of zero is not kept
      {"-7", Value::integer(-7)},
      {"9223372036854775807", Value::integer(std::numeric_limits<std::int64_t>::max())},
      {"-9223372036854775808", Value::integer(std::numeric_limits<std::int64_t>::min())},
      {"9223372036854775808", Value::unsignedInteger(9223372036854775808u)},
      {"18446744073709551615", Value::unsignedInteger(std::numeric_limits<std::uint64_t>::max())},
      // Beyond 64 bits: the nearest double.
      {"18446744073709551616", Value::real(18446744073709551616.0)},
      {"-9223372036854775809", Value::real(-9223372036854775809.0)},
      {"123456789012345678901234567890", Value::real(123456789012345678901234567890.0)},
      {"-123456789012345678901234567890", Value::real(-123456789012345678901234567890.0)},
      {"1.0", Value::real(1.0)},
      {"1e2", Value::real(100.0)},
      {"-0.0", Value::real(-0.0)},
      {"1E-400", Value::real(0.0)},  // underflow reads as zero
  };
  for (const auto& c : cases) {
    std::optional<Value> v = readOne(std::string("[") + c.text + "]");
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(*v, c.expected) << c.text << " read as " << v->description();
  }
  EXPECT_TRUE(std::signbit(readOne("[-0.0]")->realPayload()));
}

TEST(JsonRead, DecimalTextReadsAsTheCorrectlyRoundedDouble) {
  const char* texts[] = {
      "0.1",
      "0.30000000000000004",
      "1e23",
      "9007199254740993.0",  // 2^53 + 1: halfway, rounds to even
      "2.2250738585072011e-308",  // largest subnormal
      "2.2250738585072014e-308",  // smallest normal
      "4.9406564584124654e-324",  // smallest subnormal
      "2.4703282292062328e-324",  // just above half the smallest subnormal
      "1.7976931348623157e308",
      "8.988465674311579e+307",
      "3.14159265358979323846264338327950288419716939937510582097494459",
      "0.000000000000000000000000000000000000000000001234567890123456789",
      "7.2057594037927933e16",
  };
  for (const char* text : texts) {
    std::optional<Value> v = readOne(std::string("[") + text + "]");
    ASSERT_TRUE(v) << text;
    ASSERT_EQ(v->kind(), Value::Kind::Real) << text;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(v->realPayload()), std::bit_cast<std::uint64_t>(std::strtod(text, nullptr)))
        << text;
  }
}

TEST(JsonRead, BigIntegersAmongOtherNumbersAndLookalikeStrings) {
  // The parser refuses big integers; make sure each comes back in its own place, and that digits
  // inside strings and keys (with escaped quotes) are left alone.
  std::optional<Value> v = read(
      R"({"k\"99999999999999999999999": "99999999999999999999999\"", )"
      R"("n": [1, 99999999999999999999999, 2.5, -99999999999999999999999, 18446744073709551615, 7, 1e30]})");
  ASSERT_TRUE(v);
  const Dictionary& d = *v->asDictionary();
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(*d.find("k\"99999999999999999999999"), Value::string("99999999999999999999999\""));
  Array expected = {Value::integer(1),
                    Value::real(99999999999999999999999.0),
                    Value::real(2.5),
                    Value::real(-99999999999999999999999.0),
                    Value::unsignedInteger(std::numeric_limits<std::uint64_t>::max()),
                    Value::integer(7),
                    Value::real(1e30)};
  EXPECT_EQ(*d.find("n"), Value::array(expected)) << d.find("n")->description();
  // A big integer does not excuse another fault in the same text.
  for (const char* text : {"[99999999999999999999999, 1e400]", "[99999999999999999999999, tru]",
                           "[99999999999999999999999,]", "[099999999999999999999999]", "[99999999999999999999999x]"})
    EXPECT_FALSE(read(text)) << text;
}

TEST(JsonRead, StringsUnescapeAndKeepUTF8) {
  std::optional<Value> v = read(R"(["a\"b\\c\/d\b\f\n\r\t", "\u00e9\u20AC\uD83D\uDE00", "é€😀", "", "\u0000x"])");
  ASSERT_TRUE(v);
  Array expected = {Value::string("a\"b\\c/d\b\f\n\r\t"), Value::string("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"),
                    Value::string("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), Value::string(""),
                    Value::string(std::string("\0x", 2))};
  EXPECT_EQ(*v, Value::array(expected)) << v->description();
}

TEST(JsonRead, DuplicateKeysKeepTheLastValueInTheFirstPlace) {
  std::optional<Value> v = read(R"({"a": 1, "b": 2, "a": {"x": 1, "x": [3]}})");
  ASSERT_TRUE(v);
  const Dictionary& d = *v->asDictionary();
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d.entries()[0].first, "a");
  EXPECT_EQ(d.entries()[0].second, dict({{"x", Value::array({Value::integer(3)})}}));
}

TEST(JsonRead, ByteOrderMarkIsSkippedOnlyAtTheStart) {
  EXPECT_EQ(read("\xEF\xBB\xBF{}"), Value::dictionary({}));
  EXPECT_EQ(read("\xEF\xBB\xBF [1]"), Value::array({Value::integer(1)}));
  for (const char* text : {"\xEF\xBB\xBF", "\xEF\xBB\xBF\xEF\xBB\xBF[]", "[\xEF\xBB\xBF]", " \xEF\xBB\xBF[]", "\xEF\xBB[]"})
    EXPECT_FALSE(read(text)) << text;
}

TEST(JsonRead, RejectsMalformedText) {
  const std::string cases[] = {
      "",
      "   ",
      // Scalars at the top level.
      "1", "\"s\"", "true", "null",
      // Structure.
      "[1,]", "[,1]", "[1 2]", "{\"a\" 1}", "{\"a\":}", "{1:2}", "{\"a\":1,}", "[1]]", "[1] x", "[] []", "[", "{\"a\":[1}",
      "[\"abc]", "[tru]", "[nul]", "[True]", "[NaN]", "[Infinity]", "[01]", "[1.]", "[.5]", "[+1]", "[1e]", "[0x10]",
      std::string("[\"a\tb\"]"), std::string("[\"a\nb\"]"), std::string("[\"a\0b\"]", 7), "[\"\\x\"]", "[\"\\u12\"]",
      // Numbers beyond a double's range.
      "[1e400]", "[-1e400]", "[1" + std::string(400, '0') + "]", "[-1" + std::string(400, '0') + ".5]",
      // Invalid UTF-8: stray byte, overlong, encoded surrogate, beyond U+10FFFF, truncated, in a key.
      "[\"\xFF\"]", "[\"\xC0\xAF\"]", "[\"\xED\xA0\x80\"]", "[\"\xF4\x90\x80\x80\"]", "[\"\xE2\x82\"]", "{\"\xE9\":1}",
      // Lone or mismatched surrogate escapes.
      "[\"\\uD800\"]", "[\"\\uDC00\"]", "[\"\\uD800x\"]", "[\"\\uD800\\u0041\"]", "[\"\\uDFFF\\uD800\"]",
      "{\"\\uDD1E\":0}",
  };
  for (const std::string& text : cases) {
    NSErrorPtr error;
    EXPECT_FALSE(read(text, &error)) << text;
    ASSERT_TRUE(error) << text;
    EXPECT_EQ(error->domain(), platform::NSCocoaErrorDomain);
    EXPECT_EQ(error->code(), 3840);
    EXPECT_FALSE(error->localizedDescription().empty());
    EXPECT_FALSE(read(text, nullptr)) << text;  // no error pointer is fine too
  }
}

TEST(JsonRead, ErrorsSayWhatAndWhere) {
  struct Case {
    std::string text;
    const char* what;
    std::int64_t offset;
  } cases[] = {
      {"[1, 2, \"\xFF\"]", "UTF-8", 8},
      {"\xEF\xBB\xBF[1, 2, \"\xFF\"]", "UTF-8", 11},  // offsets count the byte-order mark
      {"[1, 2, 1e400]", "range", 7},
      {"{\"a\": \"\\uD800\"}", "surrogate", 6},
      {nestedArrayText(kMaxDepth + 1), "nesting", static_cast<std::int64_t>(kMaxDepth)},
      {"7", "top level", 0},
  };
  for (const auto& c : cases) {
    NSErrorPtr error;
    ASSERT_FALSE(read(c.text, &error)) << c.text;
    ASSERT_TRUE(error);
    const std::string description = error->localizedDescription();
    EXPECT_NE(description.find(c.what), std::string::npos) << description;
    EXPECT_NE(description.find("byte " + std::to_string(c.offset)), std::string::npos) << description;
    const Value* index = error->userInfo().find("NSJSONSerializationErrorIndex");
    ASSERT_TRUE(index) << description;
    EXPECT_EQ(*index, Value::integer(c.offset)) << description;
  }
}

// ---- Writing ----

TEST(JsonWrite, CompactTextOfEveryKind) {
  Dictionary d;
  d.set("s", Value::string("h\xC3\xA9llo \xF0\x9F\x98\x80"));
  d.set("i", Value::integer(-42));
  d.set("min", Value::integer(std::numeric_limits<std::int64_t>::min()));
  d.set("u", Value::unsignedInteger(std::numeric_limits<std::uint64_t>::max()));
  d.set("d", Value::real(0.1));
  d.set("t", Value::boolean(true));
  d.set("f", Value::boolean(false));
  d.set("n", Value::null());
  d.set("a", Value::array({Value::integer(1), Value::array({}), Value::dictionary({})}));
  d.set("", Value::string(""));
  EXPECT_EQ(write(Value::dictionary(d)),
            "{\"s\":\"h\xC3\xA9llo \xF0\x9F\x98\x80\",\"i\":-42,\"min\":-9223372036854775808,"
            "\"u\":18446744073709551615,\"d\":0.1,\"t\":true,\"f\":false,\"n\":null,\"a\":[1,[],{}],\"\":\"\"}");
}

TEST(JsonWrite, DoublesUseTheShortestTextThatReadsBackAsADouble) {
  // Integral doubles keep ".0" so that they read back as doubles rather than integers.
  struct Case {
    double d;
    const char* text;
  } cases[] = {
      {0.1, "[0.1]"},
      {1.0, "[1.0]"},
      {-0.0, "[-0.0]"},
      {0.0, "[0.0]"},
      {1e308, "[1e+308]"},
      {1e21, "[1e+21]"},
      {123456789.0, "[123456789.0]"},
      {std::numeric_limits<double>::denorm_min(), "[5e-324]"},
      {std::numeric_limits<double>::max(), "[1.7976931348623157e+308]"},
      {1.0 / 3.0, "[0.3333333333333333]"},
  };
  for (const auto& c : cases) EXPECT_EQ(write(Value::array({Value::real(c.d)})), c.text);
}

TEST(JsonWrite, EscapesControlCharactersQuoteAndBackslashOnly) {
  std::string all;
  for (int c = 0; c < 0x20; ++c) all += static_cast<char>(c);
  all += "\"\\/\x7F\xC3\xA9";
  EXPECT_EQ(write(Value::array({Value::string(all)})),
            "[\"\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\n\\u000b\\f\\r\\u000e\\u000f"
            "\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018\\u0019\\u001a\\u001b\\u001c\\u001d"
            "\\u001e\\u001f\\\"\\\\/\x7F\xC3\xA9\"]");
  EXPECT_EQ(write(dict({{"k\"\n", Value::integer(1)}})), "{\"k\\\"\\n\":1}");
}

// The one string escaper, and its two users: the JSON writer refuses text that is not UTF-8, the
// system log's record replaces each maximal ill-formed sequence by U+FFFD; otherwise both write
// exactly the escaper's bytes, in keys and values alike.
TEST(JsonString, OneEscaperWritesJsonTextAndLogRecordsAlike) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string text, escaped;
    std::optional<std::string> logged = std::nullopt;  // what the log writes, when the text is not UTF-8
  } cases[] = {
      {"", ""},
      {"plain words, eight at a time", "plain words, eight at a time"},
      {std::string(1, '\0'), "\\u0000"},
      {"\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
      {"\x01\x0b\x0e\x1f", "\\u0001\\u000b\\u000e\\u001f"},
      {"\"\\", "\\\"\\\\"},
      {"/\x7f ~", "/\x7f ~"},
      {"caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x8E\xAE", "caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x8E\xAE"},
      {"abcdefg\"hijklmnop\nq", "abcdefg\\\"hijklmnop\\nq"},
      {std::string(300, '\x01'), [] {
         std::string s;
         for (int i = 0; i < 300; ++i) s += "\\u0001";
         return s;
       }()},
      {"\xFF", "\xFF", fffd},
      {"ab\xE2\x82", "ab\xE2\x82", "ab" + fffd},
      {"\xED\xA0\x80x", "\xED\xA0\x80x", fffd + fffd + fffd + "x"},
      {"\xC0\xAF\x80", "\xC0\xAF\x80", fffd + fffd + fffd},
      {"\xF4\x90\x80\x80", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
      {"\xF0\x9F\x8E\"\xC3\n", "\xF0\x9F\x8E\\\"\xC3\\n", fffd + "\\\"" + fffd + "\\n"},
      {std::string(300, 'a') + "\xFF\t", std::string(300, 'a') + "\xFF\\t", std::string(300, 'a') + fffd + "\\t"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    std::string out(c.text.size() * platform::json::kMaxEscapedBytes, '\0');
    unsigned char seen = 0;
    char* end = platform::json::EscapeJsonBytes(c.text.data(), c.text.size(), out.data(), &seen);
    EXPECT_EQ(std::string(out.data(), end), c.escaped);
    const bool nonAscii = std::any_of(c.text.begin(), c.text.end(), [](char b) { return (b & 0x80) != 0; });
    EXPECT_EQ((seen & 0x80) != 0, nonAscii);

    const std::string logged = c.logged.value_or(c.escaped);
    EXPECT_EQ(platform::EncodeLogRecord({{c.text, c.text}}), "{\"" + logged + "\":\"" + logged + "\"}\n");

    Dictionary d;
    d.set(c.text, Value::string(c.text));
    std::optional<std::string> json = write(Value::dictionary(std::move(d)));
    if (c.logged) {
      EXPECT_EQ(json, std::nullopt);
    } else {
      EXPECT_EQ(json, "{\"" + c.escaped + "\":\"" + c.escaped + "\"}");
    }
  }
}

TEST(JsonWrite, LongStringsOfEscapesComeBackWhole) {
  // Lengths (with the two-byte suffix) just under and at one 4096-byte chunk of the writer, one
  // chunk and almost another, and many; strings where every byte becomes six, and mixed ones. A
  // fresh thread starts with an empty output buffer, so an overrun cannot hide in capacity left
  // over from earlier writes.
  std::vector<std::string> failures;
  std::thread([&] {
    for (std::size_t n : {std::size_t{4094}, std::size_t{4095}, std::size_t{8189}, std::size_t{70000}}) {
      for (bool mixed : {false, true}) {
        std::string s;
        for (std::size_t i = 0; i < n; ++i) s += static_cast<char>(mixed && i % 7 == 6 ? 'a' : 1 + i % 7);
        s += "\xC3\xA9";
        Value v = Value::array({Value::string(s), Value::integer(1)});
        std::optional<std::string> text = write(v);
        if (!text || read(*text) != v) failures.push_back(std::to_string(n) + (mixed ? " mixed" : ""));
      }
    }
  }).join();
  EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
}

// Long strings and keys are checked for UTF-8 once, when they are made or read, and the writer
// trusts that mark; text that is not UTF-8 must still be refused, with the same error, wherever
// it sits: a lone long string, one moved into its container's block beside valid ones, one the
// container shares with another value, a long key, one in a nested container.
TEST(JsonWrite, LongTextNotUtf8IsRefusedWhereverItIsKept) {
  const std::vector<std::string> faults = {"\xFF", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE6\x97"};
  const std::string valid = "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E text \xF0\x9F\x8E\xAE";  // 22 bytes
  std::size_t wrong = 0;
  auto refused = [&](const Value& v, const std::string& what) {
    NSErrorPtr error;
    const bool ok = write(v, &error).has_value();
    if (ok || !error || error->localizedDescription().find("not valid UTF-8") == std::string::npos ||
        NSJSONSerialization::isValidJSONObject(v))
      if (++wrong <= 5) ADD_FAILURE() << what;
  };
  for (const std::string& fault : faults) {
    // The fault at every place of texts from just past the inline length to a few words long.
    for (std::size_t length = Value::kInlineBytes + 1; length <= 40; ++length) {
      for (std::size_t at = 0; at + fault.size() <= length; ++at) {
        std::string bad(length, 'a');
        bad.replace(at, fault.size(), fault);
        const std::string what = ::testing::PrintToString(bad);
        refused(Value::array({Value::string(valid), Value::string(bad), Value::string(valid)}), "adopted " + what);
        const Value lone = Value::string(bad);
        refused(Value::array({Value::string(valid), lone}), "shared " + what);
        Dictionary keyed;
        keyed.set(valid, Value::string(valid));
        keyed.set(bad, Value::integer(1));
        refused(Value::dictionary(std::move(keyed)), "key " + what);
        // Inside a container that is valid itself, one level down.
        refused(dict({{"ok", Value::string(valid)}, {"inner", Value::array({Value::string(bad)})}}), "nested " + what);
      }
    }
  }
  EXPECT_EQ(wrong, 0u);

  // Text that is valid is still written, from every path, and a value read from text keeps its
  // mark when copied into a container built by code.
  const Value read_ = *read("[\"" + valid + "\", {\"" + valid + "\": \"" + valid + "\"}]");
  const Value mixed = Value::array({read_, (*read_.asArray())[0], Value::string(valid)});
  EXPECT_EQ(write(mixed), "[[\"" + valid + "\",{\"" + valid + "\":\"" + valid + "\"}],\"" + valid + "\",\"" + valid + "\"]");
}

TEST(JsonWrite, RefusesWhatJsonCannotHold) {
  Dictionary badKey;
  badKey.set("\xFF", Value::integer(1));
  struct Case {
    const char* name;
    Value value;
  } cases[] = {
      {"string at top", Value::string("x")},
      {"integer at top", Value::integer(1)},
      {"null at top", Value::null()},
      {"date at top", Value::date(0)},
      {"date", Value::array({Value::date(1.5)})},
      {"data", dict({{"d", Value::data("\x01\x02")}})},
      {"NaN", Value::array({Value::real(std::nan(""))})},
      {"infinity", Value::array({Value::real(std::numeric_limits<double>::infinity())})},
      {"-infinity", Value::array({Value::real(-std::numeric_limits<double>::infinity())})},
      {"invalid UTF-8", Value::array({Value::string("ok"), Value::string("\xC0\xAF")})},
      {"invalid UTF-8 key", Value::array({Value::dictionary(badKey)})},
      {"encoded surrogate", Value::array({Value::string("\xED\xA0\x80")})},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(NSJSONSerialization::isValidJSONObject(c.value)) << c.name;
    NSErrorPtr error;
    EXPECT_FALSE(write(c.value, &error)) << c.name;
    ASSERT_TRUE(error) << c.name;
    EXPECT_EQ(error->domain(), platform::NSCocoaErrorDomain);
    EXPECT_FALSE(error->localizedDescription().empty());
    EXPECT_FALSE(write(c.value, nullptr)) << c.name;
  }
}

// Short arrays of scalars are written without a frame of their own: the same text as any other
// array, arrays of each length around that limit, and an error inside one names its own level.
TEST(JsonWrite, ShortArraysOfScalarsWriteAndFailAsOthers) {
  const Value members[] = {Value::integer(-7), Value::string("a \"quoted\"\n line that is long"), Value::null(),
                           Value::real(0.1), Value::boolean(true), Value::string("\xE6\x97\xA5"), Value::unsignedInteger(~0ull)};
  const std::string texts[] = {"-7", "\"a \\\"quoted\\\"\\n line that is long\"", "null", "0.1", "true", "\"\xE6\x97\xA5\"",
                               "18446744073709551615"};
  for (std::size_t n = 0; n <= std::size(members); ++n) {
    Array items;
    std::string text = "[";
    for (std::size_t i = 0; i < n; ++i) {
      items.push_back(members[i]);
      text += (i ? "," : "") + texts[i];
    }
    text += "]";
    const Value array = Value::array(std::move(items));
    EXPECT_EQ(write(Value::array({array, array})), "[" + text + "," + text + "]") << n;
    EXPECT_EQ(write(dict({{"k", array}})), "{\"k\":" + text + "}") << n;
  }
  struct Case {
    Value value;
    const char* what;
    int level;
  } cases[] = {
      {Value::array({Value::array({Value::real(std::nan(""))})}), "not finite", 2},
      {Value::array({Value::array({Value::integer(1), Value::date(0)})}), "a date", 2},
      {Value::array({Value::array({Value::integer(1), Value::integer(2), Value::integer(3), Value::integer(4),
                                   Value::data("x")})}),
       "raw data", 2},
      {dict({{"a", Value::array({dict({{"b", Value::array({Value::string("\xC0\xAF")})}})})}}), "not valid UTF-8", 4},
  };
  for (const Case& c : cases) {
    NSErrorPtr error;
    EXPECT_FALSE(write(c.value, &error));
    ASSERT_TRUE(error);
    const std::string why = error->localizedDescription();
    EXPECT_NE(why.find(c.what), std::string::npos) << why;
    EXPECT_NE(why.find("at nesting level " + std::to_string(c.level) + "."), std::string::npos) << why;
    EXPECT_FALSE(NSJSONSerialization::isValidJSONObject(c.value)) << why;
  }
}

// ---- The writer against a reference ----
//
// The writer's fast paths (escaping a word at a time, integers by digit pairs, its own shortest
// form of doubles) must write the very bytes of the plain algorithm below: one byte at a time
// through the escape rules, std::to_chars for every number, ".0" after a double whose text has
// neither '.' nor 'e'. The reference builds its text from the raw scalars, not from a Value.

namespace {
namespace reference {

std::string escaped(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char u[8];
          std::snprintf(u, sizeof u, "\\u%04x", c);
          out += u;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

std::string quoted(std::string_view s) { return "\"" + escaped(s) + "\""; }

constexpr std::uint64_t kPowersOfTen[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000,
                                          1000000000, 10000000000, 100000000000, 1000000000000, 10000000000000,
                                          100000000000000, 1000000000000000, 10000000000000000,
                                          100000000000000000, 1000000000000000000};

template <class Number>
std::string number(Number n) {
  char buf[64];
  std::string text(buf, std::to_chars(buf, buf + sizeof buf, n).ptr);
  if constexpr (std::is_floating_point_v<Number>)
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

}  // namespace reference

// Values written one per array, beside the reference's text of each.
struct Expected {
  Value value;
  std::string text;
  std::optional<std::string> string = std::nullopt;  // the raw text, of a string
};

Expected realCase(double d) { return {Value::real(d), reference::number(d)}; }
Expected integerCase(std::int64_t i) { return {Value::integer(i), reference::number(i)}; }
Expected stringCase(const std::string& s) { return {Value::string(s), reference::quoted(s), s}; }

// Writes each value alone ([v]) and as a key ({"key":0}) where it is a string, and also all of
// them in one array; returns the first few mismatches.
std::vector<std::string> mismatches(const std::vector<Expected>& cases) {
  std::vector<std::string> wrong;
  Array all;
  std::string allText = "[";
  for (const Expected& c : cases) {
    std::optional<std::string> got = write(Value::array({c.value}));
    if (got != "[" + c.text + "]" && wrong.size() < 8)
      wrong.push_back("wrote " + got.value_or("nothing") + ", expected [" + c.text + "]");
    if (c.string) {
      Dictionary d;
      d.set(*c.string, Value::integer(0));
      got = write(Value::dictionary(std::move(d)));
      if (got != "{" + c.text + ":0}" && wrong.size() < 8)
        wrong.push_back("wrote " + got.value_or("nothing") + ", expected {" + c.text + ":0}");
    }
    if (all.size()) allText += ',';
    allText += c.text;
    all.push_back(c.value);
  }
  if (write(Value::array(std::move(all))) != allText + "]") wrong.push_back("the values in one array differ");
  return wrong;
}

// The bytes a string may hold that the escaper treats apart, and text around them.
const std::vector<std::string>& specialPieces() {
  static const std::vector<std::string> pieces = [] {
    std::vector<std::string> p;
    for (int c = 0; c < 0x20; ++c) p.emplace_back(1, static_cast<char>(c));
    for (const char* s : {"\"", "\\", "/", "\x7F", " ", "~", "\xC3\xA9", "\xE6\x97\xA5", "\xF0\x9F\x8E\xAE", "\xEF\xBF\xBF"})
      p.emplace_back(s);
    return p;
  }();
  return pieces;
}

}  // namespace

TEST(JsonWriteExact, TrickyValuesMatchTheReference) {
  std::vector<Expected> cases;
  // Strings: each special piece alone, and at every position of plain text of 0..40 bytes, so
  // that it falls at each place of a word, in the tail and across the boundary of two words.
  for (const std::string& piece : specialPieces()) {
    cases.push_back(stringCase(piece));
    for (std::size_t length = 0; length <= 40; ++length)
      for (std::size_t at = 0; at <= length; ++at) {
        std::string s(length, 'a');
        s.insert(at, piece);
        cases.push_back(stringCase(s));
      }
  }
  for (std::size_t length = 0; length <= 40; ++length) {
    cases.push_back(stringCase(std::string(length, 'x')));
    cases.push_back(stringCase(std::string(length, '\n')));
    cases.push_back(stringCase(std::string(length, '"')));
  }
  // Long strings, which the writer escapes 4096 bytes at a time: a special piece on each side of
  // a chunk's edge.
  for (const char* piece : {"\n", "\"", "\xE6\x97\xA5", "\xF0\x9F\x8E\xAE"})
    for (std::size_t at : {4093, 4094, 4095, 4096, 4097, 8191, 8192}) {
      std::string s(9000, 'a');
      s.insert(at, piece);
      cases.push_back(stringCase(s));
    }
  std::string everyByte;
  for (int c = 1; c < 0x80; ++c) everyByte += static_cast<char>(c);
  cases.push_back(stringCase(everyByte));
  cases.push_back(stringCase(std::string(1, '\0') + "after a NUL"));

  // Integers: zero, one, powers of ten and their neighbours, both signs, and the limits.
  cases.push_back(integerCase(0));
  for (std::uint64_t power : reference::kPowersOfTen)
    for (auto i : {static_cast<std::int64_t>(power) - 1, static_cast<std::int64_t>(power),
                   static_cast<std::int64_t>(power) + 1}) {
      cases.push_back(integerCase(i));
      cases.push_back(integerCase(-i));
    }
  cases.push_back(integerCase(std::numeric_limits<std::int64_t>::max()));
  cases.push_back(integerCase(std::numeric_limits<std::int64_t>::min()));
  cases.push_back(integerCase(std::numeric_limits<std::int64_t>::min() + 1));
  for (std::uint64_t u : {std::uint64_t{9223372036854775808u}, std::uint64_t{9999999999999999999u},
                          std::uint64_t{10000000000000000000u}, std::uint64_t{10000000000000000001u},
                          std::numeric_limits<std::uint64_t>::max()})
    cases.push_back({Value::unsignedInteger(u), reference::number(u)});

  // Doubles: the usual hard ones, and integral values m * 10^k around every length of text where
  // the shortest form turns from fixed to scientific, up to and beyond 2^53 (where fixed text
  // with zeros after the digits is std::to_chars' own).
  for (double d : {0.1, 0.5, 1e21, 1e22, 1e23, 1e-7, 1e-5, 5e-324, 2.2250738585072014e-308,
                   std::numeric_limits<double>::max(), 0.0, -0.0, 3.0, 100.0, 1e4, 1e5, 1e6, 1e15, 1e16, 1e17,
                   123456789012345.0, 1234567890123456.0, 9007199254740991.0, 9007199254740992.0,
                   9007199254740993.0, 18014398509481984.0, 1.5, 2.5e-3, 4503599627370495.5})
    for (double sign : {1.0, -1.0}) cases.push_back(realCase(sign * d));
  for (std::uint64_t m : {1, 2, 9, 10, 12, 99, 101, 123, 999, 1001, 12345, 99999, 123456789}) {
    double scaled = static_cast<double>(m);
    for (int k = 0; k <= 20; ++k, scaled *= 10) {
      cases.push_back(realCase(scaled));
      cases.push_back(realCase(-scaled));
    }
  }
  // Short decimals and their neighbours at every exponent (where fixed turns to scientific on
  // both sides, and three-digit exponents), every power of two with its neighbours (the interval below a power of
  // two is half as wide), subnormals, and floats widened to double (long shortest forms).
  for (int e = -325; e <= 309; ++e)
    for (const char* m : {"1", "5", "12", "123456789", "9.999999999999999"})
      if (const double d = std::strtod((std::string(m) + "e" + std::to_string(e)).c_str(), nullptr); std::isfinite(d))
        for (double near : {d, std::nextafter(d, 0.0), std::nextafter(d, 2 * d)})  // a short decimal on an edge
          if (std::isfinite(near)) cases.push_back(realCase(near));
  for (int e = -1074; e <= 1023; ++e) {
    const double p = std::ldexp(1.0, e);
    for (double d : {p, std::nextafter(p, 0.0), std::nextafter(p, 4.0 * p)})
      if (std::isfinite(d)) cases.push_back(realCase(d));
  }
  for (std::uint64_t bits : {std::uint64_t{1}, std::uint64_t{2}, std::uint64_t{0x000FFFFFFFFFFFFF},
                             std::uint64_t{0x0010000000000000}, std::uint64_t{0x7FEFFFFFFFFFFFFF}})
    cases.push_back(realCase(std::bit_cast<double>(bits)));
  for (float f : {0.1f, 1.0f / 3.0f, 3.4028235e38f, 1e-45f, 16777217.0f, 2.7182817f})
    cases.push_back(realCase(static_cast<double>(f)));
  const std::vector<std::string> wrong = mismatches(cases);
  EXPECT_TRUE(wrong.empty()) << ::testing::PrintToString(wrong);
}

TEST(JsonWriteExact, RandomValuesMatchTheReference) {
  std::mt19937_64 random(20250301);
  std::vector<Expected> cases;
  // Doubles from random bits (every exponent), random decimals of 1 to 17 digits, random integral
  // doubles with 1 to 16 digits and 0 to 16 trailing zeros, and random integers of every length.
  while (cases.size() < 100000) {
    const double d = std::bit_cast<double>(random());
    if (std::isfinite(d)) cases.push_back(realCase(d));
  }
  for (int i = 0; i < 40000; ++i) {
    const std::string digits = std::to_string(random() % reference::kPowersOfTen[1 + random() % 17]);
    const int exponent = static_cast<int>(random() % 60) - 30;
    cases.push_back(realCase(std::strtod((digits + "e" + std::to_string(exponent)).c_str(), nullptr)));
  }
  for (int i = 0; i < 40000; ++i) {
    const std::uint64_t significant = random() % (std::uint64_t{1} << (1 + random() % 53));
    double d = static_cast<double>(significant);
    for (int z = static_cast<int>(random() % 17); z > 0; --z) d *= 10;
    cases.push_back(realCase(random() % 2 ? d : -d));
  }
  for (int i = 0; i < 20000; ++i)
    cases.push_back(integerCase(static_cast<std::int64_t>(random() >> (random() % 64))));
  // Strings of 0..70 bytes drawn mostly from plain text, with special pieces mixed in.
  const std::vector<std::string>& pieces = specialPieces();
  for (int i = 0; i < 20000; ++i) {
    std::string s;
    for (std::size_t length = random() % 71; s.size() < length;) {
      if (random() % 6 == 0) {
        s += pieces[random() % pieces.size()];
      } else {
        s += static_cast<char>(' ' + random() % 95);
      }
    }
    cases.push_back(stringCase(s));
  }
  // And a megabyte of such text in one value.
  std::string big;
  while (big.size() < (std::size_t{1} << 20))
    big += random() % 6 == 0 ? pieces[random() % pieces.size()] : std::string(1, static_cast<char>(' ' + random() % 95));
  cases.push_back(stringCase(big));
  const std::vector<std::string> wrong = mismatches(cases);
  EXPECT_TRUE(wrong.empty()) << ::testing::PrintToString(wrong).substr(0, 2000);
}

// The escaper on its own, in buffers of the exact sizes it is allowed (text and room on the heap,
// so that a sanitizer sees any read past the text or write past 6 * size), with bytes that are
// not UTF-8 too, as the log hands it: one or two special bytes at every pair of positions.
TEST(JsonString, EscaperMatchesTheReferenceInExactBuffers) {
  std::vector<unsigned char> specials = {0x00, 0x01, '\n', 0x1F, '"', '\\', 0xC3, 0xFF, 0x80};
  std::size_t wrong = 0;
  auto check = [&](const std::string& text) {
    const std::unique_ptr<char[]> in(new char[text.size()]);
    std::memcpy(in.get(), text.data(), text.size());
    const std::unique_ptr<char[]> out(new char[text.size() * platform::json::kMaxEscapedBytes]);
    unsigned char seen = 0;
    char* end = platform::json::EscapeJsonBytes(in.get(), text.size(), out.get(), &seen);
    const bool nonAscii = std::any_of(text.begin(), text.end(), [](char b) { return (b & 0x80) != 0; });
    if (std::string(out.get(), end) != reference::escaped(text) || ((seen & 0x80) != 0) != nonAscii)
      if (++wrong <= 5) ADD_FAILURE() << ::testing::PrintToString(text);
    // As the JSON writer uses it: the plain start copied (into exactly size bytes of room), then
    // the rest escaped after it. Text shorter than a word is all left to the escaper.
    const std::unique_ptr<char[]> plainOut(new char[text.size()]);
    unsigned char plainSeen = 0;
    const std::size_t plain = platform::json::CopyPlainPrefix(in.get(), text.size(), plainOut.get(), &plainSeen);
    const std::size_t firstSpecial = std::min(text.find_first_of(std::string("\"\\\0\x01\n\x1F", 6)), text.size());
    std::memcpy(out.get(), plainOut.get(), std::min(plain, text.size()));
    end = platform::json::EscapeJsonBytes(in.get() + plain, text.size() - plain, out.get() + plain, &plainSeen);
    if (plain != (text.size() < 8 ? 0 : firstSpecial) || std::string(out.get(), end) != reference::escaped(text) ||
        ((plainSeen & 0x80) != 0) != nonAscii)
      if (++wrong <= 5) ADD_FAILURE() << "after the plain copy " << ::testing::PrintToString(text);
  };
  for (std::size_t length = 0; length <= 34; ++length) {  // two 16-byte blocks and a tail
    check(std::string(length, 'p'));
    for (unsigned char a : specials)
      for (std::size_t i = 0; i < length; ++i) {
        std::string s(length, 'p');
        s[i] = static_cast<char>(a);
        check(s);
        for (std::size_t j = i + 1; j < length; ++j) {
          s[j] = static_cast<char>(specials[(a + j) % specials.size()]);
          check(s);
          s[j] = 'p';
        }
      }
  }
  EXPECT_EQ(wrong, 0u);
}

// Short texts (held inside the value) that need no escape are written from the value's own bytes
// without the escaper: each kind of byte that does need one, or is not ASCII, at every place of
// texts of every inline length and just past it, as a value and as a key, code-built and read.
TEST(JsonWrite, ShortTextsAreWrittenAsTheEscaperWould) {
  const std::vector<std::string> specials = {std::string(1, '\0'), "\x1F", "\n", "\"", "\\", "\x7F", "\xC3\xA9", "\xFF"};
  std::size_t wrong = 0;
  auto check = [&](const std::string& text) {
    const bool valid = platform::IsValidUTF8(text);
    const std::string q = reference::quoted(text);
    Dictionary keyed;
    keyed.set(text, Value::string(text));
    const Value built[] = {Value::array({Value::string(text), Value::string(text)}), Value::dictionary(std::move(keyed))};
    const std::string expected[] = {"[" + q + "," + q + "]", "{" + q + ":" + q + "}"};
    for (int i = 0; i < 2; ++i) {
      const std::optional<std::string> out = write(built[i]);
      const bool ok = valid ? out == expected[i] : !out && !NSJSONSerialization::isValidJSONObject(built[i]);
      const std::optional<Value> back = valid ? read(expected[i]) : std::nullopt;
      if (!ok || (valid && (!back || write(*back) != expected[i])))
        if (++wrong <= 5) ADD_FAILURE() << ::testing::PrintToString(text) << " " << i;
    }
  };
  for (std::size_t length = 0; length <= Value::kInlineBytes + 1; ++length) {
    check(std::string(length, 'p'));
    for (const std::string& special : specials)
      for (std::size_t at = 0; at + special.size() <= length; ++at) {
        std::string text(length, 'p');
        text.replace(at, special.size(), special);
        check(text);
      }
  }
  EXPECT_EQ(wrong, 0u);
}

// ---- Round trips ----

TEST(JsonRoundTrip, ValuesOfEveryKindComeBackEqual) {
  std::string controls;
  for (int c = 0; c < 0x80; ++c) controls += static_cast<char>(c);
  Value v = dict({
      {"string", Value::string("plain")},
      {"controls", Value::string(controls)},
      {"unicode", Value::string("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBF")},
      {"empty", Value::string("")},
      {"int", Value::integer(-123456789)},
      {"int min", Value::integer(std::numeric_limits<std::int64_t>::min())},
      {"int max", Value::integer(std::numeric_limits<std::int64_t>::max())},
      {"unsigned", Value::unsignedInteger(std::numeric_limits<std::uint64_t>::max())},
      {"real", Value::real(3.25)},
      {"integral real", Value::real(2.0)},
      {"negative zero", Value::real(-0.0)},
      {"big real", Value::real(1e300)},
      {"true", Value::boolean(true)},
      {"false", Value::boolean(false)},
      {"null", Value::null()},
      {"array", Value::array({Value::integer(1), Value::string("two"), Value::null(), Value::array({})})},
      {"nested", dict({{"inventory", dict({{"sword", Value::integer(1)}, {"potions", Value::array({})}})}})},
      {"", Value::dictionary({})},
  });
  std::optional<std::string> text = write(v);
  ASSERT_TRUE(text);
  std::optional<Value> back = read(*text);
  ASSERT_TRUE(back) << *text;
  EXPECT_EQ(*back, v) << *text;
  EXPECT_EQ(write(*back), text);
}

TEST(JsonRoundTrip, DoublesComeBackBitForBit) {
  std::vector<double> values = {0.1,
                                -0.0,
                                1e308,
                                std::numeric_limits<double>::denorm_min(),
                                -std::numeric_limits<double>::denorm_min(),
                                std::numeric_limits<double>::min(),
                                std::nextafter(std::numeric_limits<double>::min(), 0.0),  // largest subnormal
                                std::numeric_limits<double>::max(),
                                std::numeric_limits<double>::lowest(),
                                std::nextafter(1.0, 2.0),
                                9007199254740993.0,
                                1e23,
                                5e-324 * 3};
  std::mt19937_64 random(20240611);
  while (values.size() < 20000) {
    double d = std::bit_cast<double>(random());
    if (std::isfinite(d)) values.push_back(d);
  }
  Array items;
  for (double d : values) items.push_back(Value::real(d));
  std::optional<std::string> text = write(Value::array(items));
  ASSERT_TRUE(text);
  std::optional<Value> back = read(*text);
  ASSERT_TRUE(back);
  const Array& got = *back->asArray();
  ASSERT_EQ(got.size(), values.size());
  std::size_t wrong = 0;
  for (std::size_t i = 0; i < values.size(); ++i)
    if (got[i].kind() != Value::Kind::Real ||
        std::bit_cast<std::uint64_t>(got[i].realPayload()) != std::bit_cast<std::uint64_t>(values[i])) {
      if (++wrong <= 5) ADD_FAILURE() << values[i] << " came back as " << got[i].description();
    }
  EXPECT_EQ(wrong, 0u);
}

// ---- Nesting limit ----

TEST(JsonDepth, ReadsTheLimitAndRejectsOneLevelMore) {
  for (const auto& make : {nestedArrayText, nestedObjectText}) {
    std::optional<Value> atLimit = read(make(kMaxDepth));
    ASSERT_TRUE(atLimit);
    EXPECT_EQ(depthOf(*atLimit), kMaxDepth);
    NSErrorPtr error;
    EXPECT_FALSE(read(make(kMaxDepth + 1), &error));
    ASSERT_TRUE(error);
    EXPECT_NE(error->localizedDescription().find("nesting"), std::string::npos) << error->localizedDescription();
  }
}

TEST(JsonDepth, WritesTheLimitAndRefusesOneLevelMore) {
  Value atLimit = nestedValue(kMaxDepth);
  ASSERT_EQ(depthOf(atLimit), kMaxDepth);
  EXPECT_TRUE(NSJSONSerialization::isValidJSONObject(atLimit));
  std::optional<std::string> text = write(atLimit);
  ASSERT_TRUE(text);
  EXPECT_EQ(read(*text), atLimit);

  for (std::size_t depth : {kMaxDepth + 1, std::size_t{5000}}) {
    Value tooDeep = nestedValue(depth);
    EXPECT_FALSE(NSJSONSerialization::isValidJSONObject(tooDeep)) << depth;
    NSErrorPtr error;
    EXPECT_FALSE(write(tooDeep, &error)) << depth;
    ASSERT_TRUE(error);
    EXPECT_NE(error->localizedDescription().find("nesting"), std::string::npos) << error->localizedDescription();
  }
}

TEST(JsonDepth, HoldsOnAThreadWithA1MiBStack) {
  bool read512 = false, wrote512 = false, valid512 = false, refused513 = false, refusedBrackets = false;
  onSmallStack([&] {
    {
      std::optional<Value> arrays = read(nestedArrayText(kMaxDepth));
      std::optional<Value> objects = read(nestedObjectText(kMaxDepth));
      read512 = arrays && objects && depthOf(*arrays) == kMaxDepth && depthOf(*objects) == kMaxDepth;
      if (read512) {
        valid512 = NSJSONSerialization::isValidJSONObject(*arrays) && NSJSONSerialization::isValidJSONObject(*objects);
        wrote512 = write(*arrays) == nestedArrayText(kMaxDepth) && write(*objects) == nestedObjectText(kMaxDepth);
      }
    }  // both results are destroyed here, on the small stack
    NSErrorPtr error;
    refused513 = !read(nestedArrayText(kMaxDepth + 1), &error) && error;
    refusedBrackets = !read(std::string(1'000'000, '['), &error) && !read(nestedObjectText(100'000));
  });
  EXPECT_TRUE(read512);
  EXPECT_TRUE(valid512);
  EXPECT_TRUE(wrote512);
  EXPECT_TRUE(refused513);
  EXPECT_TRUE(refusedBrackets);
}

// ---- Hostile input ----

TEST(JsonHostile, HugeInputsFailCleanlyOrParse) {
  struct Case {
    const char* name;
    std::string text;
  } rejected[] = {
      {"a million [", std::string(1'000'000, '[')},
      {"a million [ then ]", nestedArrayText(1'000'000)},
      {"a million {\"k\":", nestedObjectText(1'000'000)},
      {"a million-digit integer", "[" + std::string(1'000'000, '7') + "]"},
      {"a huge exponent", "[1e99999999999999999999999]"},
      {"a million open strings", std::string(1'000'000, '"')},
  };
  for (const auto& c : rejected) {
    NSErrorPtr error;
    EXPECT_FALSE(read(c.text, &error)) << c.name;
    EXPECT_TRUE(error) << c.name;
  }
  std::optional<Value> digits = readOne("[1." + std::string(1'000'000, '1') + "]");
  ASSERT_TRUE(digits);
  EXPECT_EQ(*digits, Value::real(1.1111111111111112));

  // A 100 MB string: this reader takes it; the point is that nothing breaks either way.
  const std::size_t size = std::size_t{100} << 20;
  std::string text = "[\"" + std::string(size, 'a') + "\"]";
  NSErrorPtr error;
  std::optional<Value> big = read(text, &error);
  if (big) {
    ASSERT_EQ(big->asArray()->size(), 1u);
    EXPECT_EQ(big->asArray()->front().asString()->size(), size);
  } else {
    EXPECT_TRUE(error);
  }
  // The reader recovers from all of the above.
  EXPECT_EQ(read("[1]"), Value::array({Value::integer(1)}));
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define JSON_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define JSON_TEST_SANITIZED 1
#endif
#endif

// The double formatter on its own, beside std::to_chars (with the ".0" the writer adds), on
// millions of values: random bit patterns of every exponent, random bits with exponents where
// fixed text is chosen, and short decimals (whose shortest form is one or more digits shorter
// than the scaled value). Each text is written into a buffer of exactly kMaxNumberBytes on the
// heap, so that a write past its room fails under the address sanitizer, and whose last bytes
// (past the longest text and its scratch) are checked to be untouched otherwise.
TEST(JsonNumbers, DoublesMatchToCharsOnMillionsOfValues) {
#ifdef JSON_TEST_SANITIZED
  constexpr int kValues = 200'000;
#else
  constexpr int kValues = 2'000'000;
#endif
  using platform::json::kMaxNumberBytes;
  std::mt19937_64 random(20261225);
  auto buffer = std::make_unique<char[]>(kMaxNumberBytes);
  std::vector<std::string> wrong;
  for (int i = 0; i < kValues && wrong.size() < 8; ++i) {
    std::uint64_t bits = random();
    if (i % 3 == 1) {
      bits = (bits & 0x800FFFFFFFFFFFFF) | ((1023 - 30 + random() % 90) << 52);
    } else if (i % 3 == 2) {
      const std::string digits = std::to_string(random() % reference::kPowersOfTen[1 + random() % 17]);
      bits = std::bit_cast<std::uint64_t>(
          std::strtod((digits + "e" + std::to_string(static_cast<int>(random() % 80) - 40)).c_str(), nullptr));
    }
    const double d = std::bit_cast<double>(bits);
    if (!std::isfinite(d)) continue;
    std::memset(buffer.get(), '#', kMaxNumberBytes);
    const char* end = platform::json::WriteDouble(buffer.get(), d);
    const std::string got(static_cast<const char*>(buffer.get()), end), expected = reference::number(d);
    if (got != expected || buffer[kMaxNumberBytes - 1] != '#')
      wrong.push_back(std::to_string(bits) + ": wrote " + got + ", expected " + expected);
  }
  EXPECT_TRUE(wrong.empty()) << ::testing::PrintToString(wrong);
}

// The seventeen-digit writer, whose digits are made in lanes side by side: every digit position
// at 0 and 9 and across each power of ten, and random values.
TEST(JsonNumbers, SeventeenDigitsAreWrittenInOrder) {
  std::vector<std::uint64_t> values = {0, 99999999999999999};
  for (std::uint64_t power : reference::kPowersOfTen)
    if (power <= 10000000000000000)
      for (std::uint64_t v : {power - 1, power, power + 1, 9 * power, 10 * power - 1})
        if (v <= 99999999999999999) values.push_back(v);
  std::mt19937_64 random(17);
  for (int i = 0; i < 10000; ++i) values.push_back(random() % 100000000000000000);
  for (std::uint64_t v : values) {
    char got[17], expected[18];
    platform::json::numbers::writeSeventeenDigits(got, v);
    std::snprintf(expected, sizeof expected, "%017llu", static_cast<unsigned long long>(v));
    ASSERT_EQ(std::string(got, 17), std::string(expected, 17)) << v;
  }
}

#ifndef JSON_TEST_SANITIZED
namespace {
// Whether reading text fails cleanly (and writing still works) once the address space allows only
// a little more than the process already uses. Run in a child process.
bool readUnderMemoryLimit(const std::string& text) {
  long pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (rlim_t{64} << 20);
  const rlimit rl{limit, limit};
  if (setrlimit(RLIMIT_AS, &rl) != 0) return false;
  NSErrorPtr error;
  const bool refused = !read(text, &error) && error;
  return refused && write(Value::array({Value::integer(1)})) == std::optional<std::string>("[1]");
}
}  // namespace
#endif

TEST(JsonHostile, RunningOutOfMemoryIsAnErrorNotACrash) {
#ifdef JSON_TEST_SANITIZED
  GTEST_SKIP() << "sanitizers reserve more address space than the limit this test sets";
#else
  // In a child process whose address space allows only a little more than it already uses, a
  // 200 MB document cannot be read; the callers are noexcept, so that must come back as an
  // error, not an exception.
  const std::string text = "[\"" + std::string(std::size_t{200} << 20, 'a') + "\"]";
  EXPECT_EXIT(std::_Exit(readUnderMemoryLimit(text) ? 0 : 1), ::testing::ExitedWithCode(0), "");
#endif
}

TEST(JsonHostile, ThreadsReadAndWriteIndependently) {
  std::string text = *write(dict({{"a", Value::array({Value::integer(1), Value::string("x"), Value::real(2.5)})},
                                  {"big", Value::real(123456789012345678901234567890.0)}}));
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        std::optional<Value> v = read(i % 7 ? text : std::string("[1,"));  // interleave failures
        if ((i % 7 != 0) != v.has_value() || (v && write(*v) != text)) ++failures[t];
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

// ---- Values in a document's arena ----

// Strings around the inline limit (14 bytes), with non-ASCII text, as values and as keys, from
// the reader and from code: the same bytes, equal values, found by their keys.
TEST(JsonArena, TextAroundTheInlineLimitReadsBackExactly) {
  const std::string texts[] = {"", "a", "13 bytes long", "\xC3\xA9t\xC3\xA9 fourteen", "15 bytes long!!", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xA7\xE3\x81\x99",
                               std::string(1000, 'x') + "\xF0\x9F\x8E\xAE"};
  Dictionary expected;
  for (const std::string& t : texts) expected.set(t, Value::string(t + t));
  const Value value = Value::dictionary(expected);
  std::optional<Value> back = read(write(value).value_or(""));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, value);
  const Dictionary& d = *back->asDictionary();
  ASSERT_EQ(d.size(), std::size(texts));
  for (std::size_t i = 0; i < d.size(); ++i) {
    EXPECT_EQ(d.entries()[i].first, texts[i]);
    ASSERT_TRUE(d.find(texts[i])) << texts[i];
    EXPECT_EQ(*d.find(texts[i])->asString(), texts[i] + texts[i]);
  }
}

// Values taken out of a document stay whole after the document's root is gone: strings inline
// and in the arena, containers, and a copy of a copy.
TEST(JsonArena, AValueTakenOutOfADocumentOutlivesIt) {
  const std::string longText(5000, 'L');
  std::optional<Value> nested, longString, shortString, element;
  {
    std::optional<Value> root =
        read("{\"a\":{\"list\":[1,\"two\",{\"k\":\"" + longText + "\"}]},\"s\":\"short\",\"l\":\"" + longText + "\"}");
    ASSERT_TRUE(root);
    nested = *root->asDictionary()->find("a");
    longString = *root->asDictionary()->find("l");
    shortString = *root->asDictionary()->find("s");
    element = (*nested->asDictionary()->find("list")->asArray())[2];
  }  // the root and the reader's buffers let go here
  std::optional<Value> again = read(std::string(4096, ' ') + "[\"" + std::string(6000, 'Z') + "\"]");  // reuses memory
  ASSERT_TRUE(again);
  EXPECT_EQ(*longString->asString(), longText);
  EXPECT_EQ(*shortString->asString(), "short");
  EXPECT_EQ(*element->asDictionary()->find("k")->asString(), longText);
  const Array& list = *nested->asDictionary()->find("list")->asArray();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0], Value::integer(1));
  EXPECT_EQ(*list[1].asString(), "two");
  Array copied = list;  // a builder copy of an arena's array holds its own references
  nested.reset();
  element.reset();
  EXPECT_EQ(*copied[2].asDictionary()->find("k")->asString(), longText);
}

// Dictionaries from text with repeated keys, below and above the index limit: the last value in
// the first place, every key found, and no entry left over.
TEST(JsonArena, RepeatedKeysInSmallAndIndexedDictionaries) {
  for (int n : {3, 8, 9, 40, 1000}) {
    std::string text = "{";
    for (int i = 0; i < n; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    for (int i = 0; i < n; i += 2) text += "\"k" + std::to_string(i) + "\":" + std::to_string(-i) + ",";
    text += "\"last\":true}";
    std::optional<Value> v = read(text);
    ASSERT_TRUE(v) << n;
    const Dictionary& d = *v->asDictionary();
    ASSERT_EQ(d.size(), static_cast<std::size_t>(n) + 1) << n;
    for (int i = 0; i < n; ++i) {
      EXPECT_EQ(d.entries()[static_cast<std::size_t>(i)].first, "k" + std::to_string(i));
      const Value* found = d.find("k" + std::to_string(i));
      ASSERT_TRUE(found) << n << " " << i;
      EXPECT_EQ(*found, Value::integer(i % 2 ? i : -i)) << n << " " << i;
    }
    EXPECT_EQ(d.entries().back().first, "last");
    EXPECT_FALSE(d.contains("k" + std::to_string(n)));
  }
}

// A document larger than any arena chunk, with strings of a megabyte and more among many small
// values: every byte where it belongs.
TEST(JsonArena, LargeDocumentWithMegabyteStrings) {
  Array items;
  for (int i = 0; i < 20000; ++i) {
    items.push_back(Value::string("item " + std::to_string(i)));
    if (i % 5000 == 0) items.push_back(Value::string(std::string((std::size_t{1} << 20) + static_cast<std::size_t>(i), static_cast<char>('a' + i % 26))));
    if (i % 7 == 0) items.push_back(Value::string(std::string(100 + static_cast<std::size_t>(i % 300), 'q')));
  }
  const Value value = Value::array(items);
  std::optional<Value> back = read(write(value).value_or(""));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, value);
}

// Threads read documents, pass values out of them to each other and drop the documents in any
// order; every value stays whole (run under the sanitizers, a freed arena shows at once).
TEST(JsonArena, ValuesSharedBetweenThreadsWhileDocumentsAreFreed) {
  constexpr int kThreads = 4, kRounds = 300;
  const std::string longText(300, 'T');
  std::mutex mutex;
  std::vector<Value> shared;
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        std::optional<Value> doc = read("{\"id\":" + std::to_string(t) + ",\"text\":\"" + longText + "\",\"list\":[\"" +
                                        longText + "\",{\"x\":\"\xC3\xA9\"}]}");
        if (!doc) {
          ++bad;
          continue;
        }
        Value taken = *doc->asDictionary()->find("list");
        doc.reset();
        Value other;
        {
          std::lock_guard<std::mutex> lock(mutex);
          shared.push_back(taken);
          if (shared.size() > 8) {
            other = shared.front();
            shared.erase(shared.begin());
          }
        }
        if (other.isNull()) continue;
        const Array& list = *other.asArray();
        if (list.size() != 2 || *list[0].asString() != longText || *list[1].asDictionary()->find("x")->asString() != "\xC3\xA9")
          ++bad;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(bad.load(), 0);
}

// Freeing a value built by code that nests far deeper than any document (arrays in arrays) does
// not recurse, on a thread with a 1 MiB stack.
TEST(JsonArena, FreeingADeeplyNestedBuiltValueDoesNotRecurse) {
  bool ok = false;
  onSmallStack([&] {
    Value v = Value::string("leaf");
    for (int i = 0; i < 1'000'000; ++i) v = Value::array({v});
    ok = v.isArray();
    v = Value();  // frees a million levels here
  });
  EXPECT_TRUE(ok);
}

// ---- The one-pass reader ----

// Text mutated at random from documents with every kind of token: the reader accepts exactly what
// a validating DOM parser accepts with a container at the top (the parser's refusals of integers
// beyond 64 bits aside, which have their own test), and builds the same values, bit for bit for
// doubles. A refusal always says where, inside the text.
TEST(JsonOnePass, AgreesWithADomParserOnMutatedText) {
  const std::string seeds[] = {
      R"({"name": "Zo\u00eb \"Z\" \\ \/ \b\f\n\r\t", "emoji": "\uD83C\uDFAE caf\u00E9", "k\u00e9y": "Spielst\u00e4nde-ü 日本語",
          "n": [0, -0, 7, -12, 1.5, -2.25e-3, 6.02E23, 1e-7, 0.1, 9223372036854775807, -9223372036854775808,
                18446744073709551615, 12345678901234567, 1.7976931348623157e308, 5e-324],
          "t": true, "f": false, "z": null, "e": {}, "ea": [], "a": {"a": {"a": [[1], [2, [3]]]}}, "a": 2})",
      "[\"\xE2\x82\xAC\xF0\x9F\x98\x80\xC3\xA9\", {\"x\":[true,false,null]} , 3.25 ,\t\"line\\nnext\"\r\n]",
      R"({"levels":[{"id":1,"stars":3,"time":12.5,"name":"first level with a long name","keys":["a","b"]},)"
      R"({"id":2,"stars":0,"time":0.0,"name":"","keys":[]}],"volume":0.75,"lang":"fr_FR"})",
  };
  std::mt19937 rng(20240611);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  // Single bytes, and pieces that are faults (or nearly) in themselves.
  const std::string bytes = "[]{}\",:\\u0123456789eE.-+tfnrl \t\nx\xC3\xA9\xFF\x80\xED\xA0\xF0\x9F";
  const std::vector<std::string> pieces = {"\xED\xA0\x80", "\xF4\x90\x80\x80", "\xC0\xAF", "\xE2\x82", "\xF0\x9F\x98\x80",
                                           "\\uD800", "\\uDC00", "\\uDBFF\\uDFFF", "\\u00", "1e400", "-1e-400", "1e308",
                                           "2.2250738585072011e-308", "0.1e1", "true", "null", "\"k\":", std::string(1, '\0')};
  auto piece = [&]() -> std::string {
    if (rng() % 4) return std::string(1, bytes[rng() % bytes.size()]);
    return pieces[rng() % pieces.size()];
  };
  simdjson::dom::parser parser;
  std::size_t accepted = 0, refused = 0, skipped = 0;
  for (int round = 0; round < 30000; ++round) {
    std::string text = seeds[pick(std::size(seeds))];
    const std::size_t edits = 1 + pick(3);
    for (std::size_t e = 0; e < edits && !text.empty(); ++e) {
      const std::size_t at = pick(text.size());
      switch (pick(5)) {
        case 0: text.erase(at, 1 + pick(3)); break;
        case 1: text.insert(at, piece()); break;
        case 2: text.replace(at, 1, piece()); break;
        case 3: text.resize(at); break;
        default: text.insert(at, text.substr(pick(text.size()), pick(12))); break;
      }
    }
    if (round % 10 == 0) text = seeds[pick(std::size(seeds))];  // unchanged text now and then
    simdjson::padded_string padded(text);
    simdjson::dom::element root;
    const simdjson::error_code theirs = parser.parse(padded).get(root);
    NSErrorPtr error;
    std::optional<Value> ours = read(text, &error);
    if (theirs == simdjson::NUMBER_ERROR && ours) {
      ++skipped;  // possibly an integer beyond 64 bits, which only we read
      continue;
    }
    const bool expected = !theirs && (root.is_array() || root.is_object());
    ASSERT_EQ(ours.has_value(), expected) << "text: " << text << "\nparser: " << simdjson::error_message(theirs)
                                          << "\nours: " << (error ? error->localizedDescription() : "accepted");
    if (ours) {
      ++accepted;
      const Value want = domvalue::FromDom(root);
      ASSERT_EQ(*ours, want) << text << "\nours: " << ours->description() << "\nwant: " << want.description();
      ASSERT_EQ(write(*ours), write(want)) << text;  // doubles bit for bit, -0.0 included
    } else {
      ++refused;
      ASSERT_TRUE(error) << text;
      const Value* index = error->userInfo().find("NSJSONSerializationErrorIndex");
      if (!text.empty() && text.find_first_not_of(" \t\r\n") != std::string::npos) {
        ASSERT_TRUE(index) << text << ": " << error->localizedDescription();
        EXPECT_GE(index->integerPayload(), 0);
        EXPECT_LE(index->integerPayload(), static_cast<std::int64_t>(text.size())) << text;
      }
    }
  }
  EXPECT_GT(accepted, 3000u);
  EXPECT_GT(refused, 10000u);
  EXPECT_LT(skipped, 1000u);
}

// What each kind of fault says, and where: the byte it was found at, or the opening quote of a
// string whose escape is wrong or that never ends.
TEST(JsonOnePass, FaultsOfEveryKindSayWhatAndWhere) {
  struct Case {
    std::string text;
    const char* what;
    std::int64_t offset;
  } cases[] = {
      {"[\"a\tb\"]", "control character", 3},
      {"[1, \"abc", "unterminated", 4},
      {"[\"ab\\", "unterminated", 1},
      {"[\"\\q\"]", "escape", 1},
      {"[\"x\", \"\\u12G4\"]", "escape", 6},
      {"[\"\\uD83D\\u0041\"]", "surrogate", 1},
      {"[\"ok\", \"\\uDE00\"]", "surrogate", 7},
      {"[tru]", "literal", 1},
      {"[nulll]", "literal", 1},
      {"[01]", "number", 1},
      {"[1.]", "number", 1},
      {"[-]", "number", 1},
      {"[1e+]", "number", 1},
      {"[1, 2,]", "structure", 6},
      {"[1 2]", "structure", 3},
      {"{\"a\" 1}", "structure", 5},
      {"{\"a\":1,}", "structure", 7},
      {"{1:2}", "structure", 1},
      {"[1]]", "structure", 3},
      {"[1", "structure", 2},
      {"[\xFF]", "UTF-8", 1},
      {"{\"\xC3\xA9\xC3\":1}", "UTF-8", 4},
      {"[\"\xF0\x9F\x98\"]", "UTF-8", 2},
      {"  \"s\"", "top level", 0},
  };
  for (const auto& c : cases) {
    NSErrorPtr error;
    ASSERT_FALSE(read(c.text, &error)) << c.text;
    ASSERT_TRUE(error) << c.text;
    const std::string description = error->localizedDescription();
    EXPECT_NE(description.find(c.what), std::string::npos) << c.text << ": " << description;
    const Value* index = error->userInfo().find("NSJSONSerializationErrorIndex");
    ASSERT_TRUE(index) << c.text << ": " << description;
    EXPECT_EQ(*index, Value::integer(c.offset)) << c.text << ": " << description;
  }
  NSErrorPtr error;
  ASSERT_FALSE(read(" \n", &error));
  EXPECT_NE(error->localizedDescription().find("no JSON text"), std::string::npos);
  EXPECT_FALSE(error->userInfo().find("NSJSONSerializationErrorIndex"));
}

// Containers of many thousands of members nested inside each other, so the stack of open values
// grows while outer containers wait on it, and escaped strings of megabytes in keys and values,
// so the buffer they are decoded into grows in the middle of one; then a small document on the
// same thread, which reuses both.
TEST(JsonOnePass, BuffersGrowInTheMiddleOfAContainerAndAString) {
  std::string escaped;
  for (int i = 0; escaped.size() < (std::size_t{1} << 20) + 7; ++i)
    escaped += "line " + std::to_string(i) + "\t\"quoted\" \\ caf\xC3\xA9 \xF0\x9F\x8E\xAE\n";
  Array inner;
  for (int i = 0; i < 50000; ++i) inner.push_back(i % 3 ? Value::integer(i) : Value::string("s" + std::to_string(i) + "-\xC3\xA9t\xC3\xA9"));
  Dictionary middle;
  for (int i = 0; i < 20000; ++i) middle.set("key " + std::to_string(i), Value::real(i + 0.5));
  middle.set(escaped, Value::array(inner));
  Array outer;
  for (int i = 0; i < 3000; ++i) outer.push_back(Value::boolean(i % 2));
  outer.push_back(Value::dictionary(middle));
  outer.push_back(Value::string(escaped));
  outer.push_back(Value::array(inner));
  const Value value = Value::array(outer);
  for (int pass = 0; pass < 2; ++pass) {
    std::optional<Value> back = read(write(value).value_or(""));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, value);
    EXPECT_EQ(read("{\"a\":[\"\\u00e9\"]}"), dict({{"a", Value::array({Value::string("\xC3\xA9")})}}));
  }
}

// Strings of well-formed and ill-formed UTF-8 sequences at every position of the 16-byte blocks
// the reader checks at once, cut anywhere, with and without escapes: accepted exactly when the
// bytes are UTF-8, refused at the first byte that is not.
TEST(JsonOnePass, Utf8InStringsIsCheckedAtEveryPosition) {
  const std::vector<std::string> pieces = {
      "a", " ", "\\n", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x8E\xAE", "\xF4\x8F\xBF\xBF", "\xED\x9F\xBF", "\xEE\x80\x80",
      "\xC2\x80", "\xDF\xBF", "\xE0\xA0\x80", "\xF0\x90\x80\x80",
      // Ill-formed: a stray continuation, overlong forms, surrogates, above U+10FFFF, bytes never used, cut short.
      "\x80", "\xBF", "\xC0\x80", "\xC1\xBF", "\xE0\x9F\xBF", "\xF0\x8F\xBF\xBF", "\xED\xA0\x80", "\xED\xBF\xBF",
      "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\xFF", "\xFE", "\xC3", "\xE2\x82", "\xF0\x9F\x8E"};
  std::mt19937 rng(4242);
  int accepted = 0, refused = 0;
  for (int round = 0; round < 10000; ++round) {
    std::string body(rng() % 40, 'x');  // moves what follows across block boundaries
    const int n = 1 + static_cast<int>(rng() % 12);
    for (int i = 0; i < n; ++i) body += rng() % 5 ? pieces[rng() % 13] : pieces[rng() % pieces.size()];
    const std::string& raw = body;
    std::string unescaped;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw.compare(i, 2, "\\n") == 0) {
        unescaped += '\n';
        ++i;
      } else {
        unescaped += raw[i];
      }
    }
    NSErrorPtr error;
    std::optional<Value> v = read("[\"" + raw + "\"]", &error);
    if (platform::IsValidUTF8(unescaped)) {
      ++accepted;
      ASSERT_TRUE(v) << raw;
      EXPECT_EQ(*v->asArray()->front().asString(), unescaped);
    } else {
      ++refused;
      ASSERT_FALSE(v) << raw;
      ASSERT_TRUE(error);
      EXPECT_NE(error->localizedDescription().find("UTF-8"), std::string::npos) << error->localizedDescription();
      // The fault is where the longest well-formed prefix ends (escapes are ASCII).
      std::size_t prefix = raw.size();
      while (!platform::IsValidUTF8(std::string_view(raw).substr(0, prefix))) --prefix;
      const Value* index = error->userInfo().find("NSJSONSerializationErrorIndex");
      ASSERT_TRUE(index);
      EXPECT_EQ(*index, Value::integer(static_cast<std::int64_t>(prefix) + 2)) << raw;
    }
  }
  EXPECT_GT(accepted, 2000);
  EXPECT_GT(refused, 2000);
}

// Documents large enough that the thread freeing one keeps its memory for its own next read,
// read on some threads and freed on others: every value read stays whole, and no memory is
// handed to two documents (the sanitizers see it at once).
TEST(JsonOnePass, LargeDocumentsFreedOnOtherThreadsStayWhole) {
  constexpr int kThreads = 4, kRounds = 40;
  std::mutex mutex;
  std::vector<Value> handed;
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        const std::size_t length = 70000 + static_cast<std::size_t>((t * 7919 + round * 104729) % 150000);
        const char fill = static_cast<char>('a' + (t + round) % 26);
        std::optional<Value> doc = read("{\"n\":" + std::to_string(length) + ",\"s\":\"" + std::string(length, fill) + "\"}");
        if (!doc) {
          ++bad;
          continue;
        }
        Value other;
        {
          std::lock_guard<std::mutex> lock(mutex);
          handed.push_back(std::move(*doc));
          if (handed.size() > 3) {
            other = std::move(handed.front());
            handed.erase(handed.begin());
          }
        }
        if (other.isNull()) continue;
        const Dictionary& d = *other.asDictionary();
        const std::string_view s = *d.find("s")->asString();
        if (static_cast<std::int64_t>(s.size()) != d.find("n")->integerPayload() ||
            s.find_first_not_of(s.front()) != std::string_view::npos)
          ++bad;
        other = Value();  // freed here, on another thread than the one that read it
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(bad.load(), 0);
}
