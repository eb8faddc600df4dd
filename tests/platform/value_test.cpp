#include <gtest/gtest.h>

#include <simdjson.h>

#include <limits>
#include <random>
#include <string>

#include "platform/Value.h"

using platform::Dictionary;
using platform::Value;

TEST(Value, IntValueConversions) {
  struct Case {
    Value value;
    std::int32_t expected;
  } cases[] = {
      {Value::integer(-7), -7},
      {Value::real(2.9), 2},
      {Value::real(-2.9), -2},
      {Value::real(1e20), std::numeric_limits<std::int32_t>::max()},
      {Value::integer(std::int64_t{1} << 40), std::numeric_limits<std::int32_t>::max()},
      {Value::string("42abc"), 42},
      {Value::string("  -17 apples"), -17},
      {Value::string("+5"), 5},
      {Value::string("99999999999"), std::numeric_limits<std::int32_t>::max()},
      {Value::string("-99999999999"), std::numeric_limits<std::int32_t>::min()},
      {Value::string("abc"), 0},
      {Value::boolean(true), 1},
      {Value::null(), 0},
      {Value::array({}), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value.intValue(), c.expected) << c.value.description();
}

TEST(Value, DictionaryKeepsOrderReplacesInPlaceAndFindsInLargeTables) {
  Dictionary d;
  for (int i = 0; i < 1000; ++i) d.set("k" + std::to_string(i), Value::integer(i));
  d.set("k3", Value::string("three"));
  ASSERT_EQ(d.size(), 1000u);
  EXPECT_EQ(d.entries()[3].first, "k3");
  EXPECT_EQ(*d.find("k3")->asString(), "three");
  for (int i = 0; i < 1000; i += 37) EXPECT_EQ(d.find("k" + std::to_string(i)) != nullptr, true);
  EXPECT_EQ(d.find("K3"), nullptr);
  EXPECT_EQ(d.find("k1000"), nullptr);
}

TEST(Value, EqualityIsDeepAndKindsStayApart) {
  Dictionary a, b;
  a.set("x", Value::array({Value::integer(1), Value::string("s")}));
  b.set("x", Value::array({Value::integer(1), Value::string("s")}));
  EXPECT_EQ(Value::dictionary(a), Value::dictionary(b));
  EXPECT_FALSE(Value::integer(1) == Value::real(1.0));
  EXPECT_FALSE(Value::integer(1) == Value::boolean(true));
}

TEST(Value, BoundaryTextMustBeValidUtf8) {
  EXPECT_EQ(platform::StringWithUTF8String("h\xC3\xA9llo"), "h\xC3\xA9llo");
  EXPECT_FALSE(platform::StringWithUTF8String("bad \xC3("));
  EXPECT_FALSE(platform::StringWithUTF8String("\xED\xA0\x80"));  // an encoded surrogate
  EXPECT_FALSE(platform::StringWithUTF8String(nullptr));
}

// The validator against simdjson's, on every sequence of up to three bytes from a set that
// covers each boundary of the encoding, and on random texts with a fault at every position.
TEST(Value, Utf8ValidationAgreesWithSimdjson) {
  const unsigned char tails[] = {0x41, 0x80, 0x8F, 0xBF, 0xC0};
  const unsigned char interesting[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2,
                                       0xDF, 0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF};
  auto agree = [](const std::string& s) {
    return platform::IsValidUTF8(s) == simdjson::validate_utf8(s.data(), s.size());
  };
  std::size_t checked = 0;
  for (unsigned char a : interesting)
    for (unsigned char b : interesting)
      for (unsigned char c : interesting)
        for (unsigned char d : tails) {
          // With ASCII around it too, so that the word-at-a-time path meets the sequence.
          for (const std::string& s : {std::string{char(a), char(b), char(c), char(d)},
                                       "ascii ok " + std::string{char(a), char(b), char(c), char(d)} + " tail"}) {
            ASSERT_TRUE(agree(s)) << std::hex << int(a) << " " << int(b) << " " << int(c) << " " << int(d);
            ++checked;
          }
        }
  EXPECT_GT(checked, 100000u);

  std::mt19937 random(7);
  const std::string good = "Zo\xC3\xAB \xE2\x80\x94 \xF0\x9F\x8C\xB8 spieler-gr\xC3\xB6\xC3\x9F" "e plain ascii text";
  ASSERT_TRUE(platform::IsValidUTF8(good));
  for (int round = 0; round < 2000; ++round) {
    std::string s = good + good;
    s[random() % s.size()] = static_cast<char>(random() % 256);
    ASSERT_TRUE(agree(s)) << round;
  }
}
