#include <gtest/gtest.h>

#include <simdjson.h>

#include <limits>
#include <optional>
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

// A container wrapped in a value takes its members (and a dictionary its index) into a block of
// its own; the builder, a copy taken back out and the members' owners must not notice.
TEST(Value, WrappedContainersKeepMembersAndLookupsApartFromTheirBuilders) {
  for (int size : {0, 3, static_cast<int>(Dictionary::kScanLimit) + 1, 1000}) {
    Dictionary d;
    platform::Array a;
    auto key = [](int i) { return "ключ " + std::to_string(i); };
    auto text = [](int i) { return "a value long enough to own a block, " + std::to_string(i) + " é"; };
    for (int i = 0; i < size; ++i) {
      d.set(key(i), Value::string(text(i)));
      a.push_back(Value::array({Value::string(text(i)), Value::integer(i)}));
    }
    const Value dv = Value::dictionary(d), av = Value::array(a);  // copies: the builders stay
    d.set(key(0), Value::integer(-1));
    d.set("added", Value::null());
    a.push_back(Value::null());
    Dictionary taken = *dv.asDictionary();  // a copy taken back out is a builder again
    taken.set("taken", Value::null());
    const Value moved = Value::dictionary(std::move(taken));

    const Dictionary& w = *dv.asDictionary();
    ASSERT_EQ(w.size(), static_cast<std::size_t>(size));
    ASSERT_EQ(av.asArray()->size(), static_cast<std::size_t>(size));
    EXPECT_EQ(w.find("added"), nullptr);
    EXPECT_EQ(moved.asDictionary()->size(), static_cast<std::size_t>(size) + 1);
    for (int i = 0; i < size; ++i) {
      ASSERT_NE(w.find(key(i)), nullptr) << size << " " << i;
      EXPECT_EQ(*w.find(key(i))->asString(), text(i));
      EXPECT_EQ(w.entries()[static_cast<std::size_t>(i)].first, key(i));
      EXPECT_EQ(*moved.asDictionary()->find(key(i)), *w.find(key(i)));
      EXPECT_EQ(*(*av.asArray())[static_cast<std::size_t>(i)].asArray()->front().asString(), text(i));
    }
    EXPECT_EQ(w.find(key(size)), nullptr);
  }
}

// Long texts held by nothing else move into the block of the container they are wrapped in; a
// member, key or entry copied out must outlive the container, and a text shared with another
// value must be left where it is.
TEST(Value, MembersCopiedOutOfAWrappedContainerOutliveIt) {
  const std::string long1 = "un texte assez long pour avoir son bloc, « 1 »", long2 = std::string(100000, 'x') + "ü";
  const Value shared = Value::string(long1);
  std::optional<Value> member, data, sharedMember, nested;
  std::optional<Dictionary::Entry> entry;
  {
    Dictionary d;
    d.set("a key long enough to own a block ✓", Value::string(long2));
    d.set("data", Value::data(long1));
    d.set("shared", shared);
    d.set("nested", Value::array({Value::string(long1), Value::data(long2)}));
    const Value dv = Value::dictionary(std::move(d));
    const Dictionary& w = *dv.asDictionary();
    member = w.entries()[0].second;
    entry = w.entries()[0];
    data = *w.find("data");
    sharedMember = *w.find("shared");
    nested = *w.find("nested");
    EXPECT_EQ(sharedMember->asString()->data(), shared.asString()->data());  // not moved: it is shared
  }
  EXPECT_EQ(*member->asString(), long2);
  EXPECT_EQ(entry->first, "a key long enough to own a block ✓");
  EXPECT_EQ(*entry->second.asString(), long2);
  EXPECT_EQ(*data->asData(), long1);
  EXPECT_EQ(*sharedMember->asString(), long1);
  EXPECT_EQ(*nested->asArray()->front().asString(), long1);
  EXPECT_EQ(*nested->asArray()->back().asData(), long2);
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
