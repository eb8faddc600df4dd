#include <gtest/gtest.h>

#include <limits>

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
