// The exported functions as a host sees them: the bundle loaded by path with dlopen, each
// function resolved by name, returned copies released with free.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "binding/iCloudBinding.h"
#include "platform/NSJSONSerialization.h"
#include "platform/testing/MemoryPlatform.h"
#include "support/LogCapture.h"

using platform::testing::MemoryPlatform;

namespace {

// The host's view of the exported functions, each resolved by name with the type its header
// declares; boolean results are whole 32-bit values.
struct Bundle {
  // Must stay the first member: the members below are initialized in order of declaration, and
  // each calls fn, which reads this handle.
  void* handle = dlopen(ICLOUD_BUNDLE_PATH, RTLD_NOW | RTLD_LOCAL);

  template <class F>
  F fn(const char* name) const {
    // A failed dlopen leaves a null handle, which must not reach dlsym: on Linux null is
    // RTLD_DEFAULT, and the search would go through the program's own global symbols instead.
    void* s = handle ? dlsym(handle, name) : nullptr;
    // The failure is recorded without stopping, so one run names every missing export; the member
    // itself stays null.
    if (!s) ADD_FAILURE() << "missing export " << name;
    return reinterpret_cast<F>(s);
  }

// decltype does not evaluate its operand, so the function is named here for its type alone and the
// address comes from dlsym.
#define EXPORTED(member, function) decltype(&function) member = fn<decltype(&function)>(#function)
  EXPORTED(isAvailable, _iCloudIsiCloudAvailable);
  EXPORTED(synchronize, _iCloudSynchronize);
  EXPORTED(hasKey, _iCloudHasKey);
  EXPORTED(allKeys, _iCloudAllKeys);
  EXPORTED(removeAll, _iCloudRemoveAll);
  EXPORTED(removeObjectForKey, _iCloudRemoveObjectForKey);
  EXPORTED(stringForKey, _iCloudStringForKey);
  EXPORTED(setString, _iCloudSetString);
  EXPORTED(dictionaryForKey, _iCloudDictionaryForKey);
  EXPORTED(setDictionary, _iCloudSetDictionary);
  EXPORTED(doubleForKey, _iCloudDoubleForKey);
  EXPORTED(setDouble, _iCloudSetDouble);
  EXPORTED(intForKey, _iCloudIntForKey);
  EXPORTED(setInt, _iCloudSetInt);
  EXPORTED(boolForKey, _iCloudBoolForKey);
  EXPORTED(setBool, _iCloudSetBool);
#undef EXPORTED
};

// Takes ownership of a returned string, as the host does, and releases it with free.
std::string take(char* s) {
  // A null is recorded as a failure but does not stop the test, so the next line still has to
  // guard against it; free accepts null.
  EXPECT_NE(s, nullptr);
  std::string copy = s ? s : "";
  std::free(s);
  return copy;
}

// The order of the members matters: the in-memory platform is installed and the log captured
// before the bundle is loaded.
class BindingTest : public ::testing::Test {
 protected:
  MemoryPlatform& platform_ = MemoryPlatform::install();
  LogCapture log_;
  Bundle b_;
};

TEST_F(BindingTest, NullTextReadsAsEmptyForKeysAndValues) {
  // Setters take the value first and the key second.
  b_.setString(nullptr, "k");
  EXPECT_EQ(take(b_.stringForKey("k")), "");
  // Stored under a null key and read under "", which shows that both name the same entry.
  b_.setString("under empty key", nullptr);
  EXPECT_EQ(take(b_.stringForKey("")), "under empty key");
  EXPECT_EQ(b_.hasKey(nullptr), 1);
}

TEST_F(BindingTest, TypedReadsFollowTheBoundaryConventions) {
  b_.setInt(7, "n");
  EXPECT_EQ(b_.stringForKey("n"), nullptr);  // a number is not a string

  b_.setDouble(0.1, "d");
  EXPECT_EQ(b_.doubleForKey("d"), 0.1f);  // narrowed to single precision

  // Every case writes the same key "x", so each also replaces a value of another kind or content.
  // Reals are cut toward zero (-2.9 gives -2, where rounding down would give -3), text counts up
  // to its first non-digit, and 99999999999 is held at the 32-bit maximum.
  struct {
    const char* what;
    void (*set)(Bundle&);
    std::int32_t expected;
  } cases[] = {
      {"int -7", [](Bundle& b) { b.setInt(-7, "x"); }, -7},
      {"double 2.9", [](Bundle& b) { b.setDouble(2.9, "x"); }, 2},
      {"double -2.9", [](Bundle& b) { b.setDouble(-2.9, "x"); }, -2},
      {"text 42abc", [](Bundle& b) { b.setString("42abc", "x"); }, 42},
      {"text beyond 32 bits", [](Bundle& b) { b.setString("99999999999", "x"); }, 2147483647},
      {"bool", [](Bundle& b) { b.setBool(true, "x"); }, 1},
      {"dictionary", [](Bundle& b) { b.setDictionary("{\"a\":1}", "x"); }, 0},
  };
  for (auto& c : cases) {
    c.set(b_);
    EXPECT_EQ(b_.intForKey("x"), c.expected) << c.what;
  }
  // An absent key reads as 0, just as the dictionary above does, so 0 alone does not tell a host
  // that a key is missing.
  EXPECT_EQ(b_.intForKey("absent"), 0);

  b_.setBool(true, "flag");
  EXPECT_EQ(b_.boolForKey("flag"), 1);  // the whole 32-bit value is 1
  b_.setBool(false, "flag");
  EXPECT_EQ(b_.boolForKey("flag"), 0);
}

TEST_F(BindingTest, DictionariesCrossAsJsonAndBadTextStoresNothing) {
  b_.setDictionary("{\"level\":3,\"name\":\"Ada\",\"gone\":null}", "player");
  std::string json = take(b_.dictionaryForKey("player"));
  EXPECT_NE(json.find("\"level\":3"), std::string::npos) << json;
  EXPECT_NE(json.find("\"gone\":null"), std::string::npos) << json;

  // Neither an array, malformed JSON, nor text that is not UTF-8 replaces the saved value.
  for (const char* bad : std::initializer_list<const char*>{"[1,2]", "{\"level\":", "\"scalar\"", "{\"name\":\"\xC3(\"}", nullptr}) {
    b_.setDictionary(bad, "player");
    EXPECT_EQ(take(b_.dictionaryForKey("player")), json) << (bad ? bad : "(null)");
  }
  // Five bad texts were passed, yet this line is logged once: the others are refused without it.
  EXPECT_EQ(log_.count("jsonData was null when converted from the passed in string"), 1u);

  // The failure text is itself a JSON array and is never null here; a missing key and a value of
  // another kind give the same one.
  EXPECT_EQ(take(b_.dictionaryForKey("missing")), "[\"json serialization failed\"]");
  b_.setString("text", "s");
  EXPECT_EQ(take(b_.dictionaryForKey("s")), "[\"json serialization failed\"]");
}

TEST_F(BindingTest, DictionariesThatJsonCannotHoldReadAsTheFailureTextWithoutALogLine) {
  using platform::Dictionary;
  using platform::Value;
  auto holding = [](Value v) {
    Dictionary d;
    d.set("v", std::move(v));
    return Value::dictionary(std::move(d));
  };
  Value deep = Value::array({});
  // The loop starts at 1 because the empty array is already one level. With a limit of 3 it would
  // run twice and give [[[]]], and the dictionary around it would make a fourth level.
  for (std::size_t i = 1; i < platform::NSJSONSerialization::kMaxDepth; ++i) deep = Value::array({deep});
  Dictionary badKey;
  badKey.set("\xC3(", Value::integer(1));
  // JSON has no form for a date, raw bytes or NaN; the string ends in an encoded surrogate and the
  // key has a broken two-byte sequence, neither of which is valid UTF-8.
  const Value unwritable[] = {
      holding(Value::date(0)),
      holding(Value::data("raw")),
      holding(Value::real(std::nan(""))),
      holding(Value::string("long enough to live in a block \xED\xA0\x80")),
      Value::dictionary(badKey),
      holding(deep),  // one level too deep
  };
  for (const Value& v : unwritable) {
    // Put into the store directly, since setDictionary takes JSON text and could not carry these
    // values.
    platform_.store().setObject(v, "k");
    EXPECT_EQ(take(b_.dictionaryForKey("k")), "[\"json serialization failed\"]") << v.description();
  }
  // (The document side's probe thread logs lines of its own meanwhile.)
  for (const std::string& line : log_.lines()) EXPECT_EQ(line.find("jsonData"), std::string::npos) << line;

  Dictionary ok;
  ok.set("名前", Value::string("Ada \"Λ\"\n"));
  ok.set("hp", Value::real(0.1));
  // Taking the front strips one array, so the dictionary and the arrays left in it come to exactly
  // kMaxDepth levels.
  ok.set("v", deep.asArray()->front());  // at the limit
  platform_.store().setObject(Value::dictionary(ok), "k");
  const std::string json = take(b_.dictionaryForKey("k"));
  const std::string start = "{\"名前\":\"Ada \\\"Λ\\\"\\n\",\"hp\":0.1,\"v\":[[";
  // Comparing the start is enough to check member order, escapes, unescaped non-ASCII text and 0.1
  // written in its short form; the rest is nested brackets.
  EXPECT_EQ(json.substr(0, start.size()), start);
}

TEST_F(BindingTest, KeyListingRemovalAndSynchronize) {
  EXPECT_EQ(take(b_.allKeys()), "[]");
  b_.setString("v", "only");
  EXPECT_EQ(take(b_.allKeys()), "[\"only\"]");
  b_.removeObjectForKey("only");
  EXPECT_EQ(b_.hasKey("only"), 0);
  b_.setString("v", "a");
  b_.setString("v", "b");
  b_.removeAll();
  EXPECT_EQ(take(b_.allKeys()), "[]");
  EXPECT_EQ(b_.synchronize(), 1);
  // The store's own answer is passed on as 0, while availability below stays 1.
  platform_.store().setSynchronizeResult(false);
  EXPECT_EQ(b_.synchronize(), 0);
  EXPECT_EQ(b_.isAvailable(), 1);
}

TEST_F(BindingTest, WithoutTheServiceEveryFunctionYieldsItsZeroValue) {
  platform_.removeClass("NSUbiquitousKeyValueStore");
  b_.setString("v", "k");
  b_.setInt(1, "k");
  b_.setDouble(1, "k");
  b_.setBool(true, "k");
  b_.setDictionary("{}", "k");
  b_.removeAll();
  b_.removeObjectForKey("k");
  EXPECT_EQ(b_.isAvailable(), 0);
  EXPECT_EQ(b_.synchronize(), 0);
  EXPECT_EQ(b_.hasKey("k"), 0);
  EXPECT_EQ(b_.boolForKey("k"), 0);
  EXPECT_EQ(b_.intForKey("k"), 0);
  EXPECT_EQ(b_.doubleForKey("k"), 0.0f);
  // Null, not an empty copy, so it is compared directly: take would record a failure.
  EXPECT_EQ(b_.stringForKey("k"), nullptr);
  EXPECT_EQ(take(b_.allKeys()), "[\"json serialization failed\"]");
  EXPECT_EQ(take(b_.dictionaryForKey("k")), "[\"json serialization failed\"]");
  // Asked of the store itself, to show that the synchronize call above never reached it.
  EXPECT_EQ(platform_.store().synchronizeCount(), 0);
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(BindingTest, WithoutTheJsonFacilityDictionariesStoreEmptyAndReadAsFailure) {
  platform_.removeClass("NSJSONSerialization");
  b_.setDictionary("{\"a\":1}", "k");
  EXPECT_EQ(b_.hasKey("k"), 1);  // the facility's absence yields an empty dictionary, which is stored
  // Reading needs the facility too, so the stored dictionary cannot be written out as JSON, nor
  // can the key list below, although the key exists.
  EXPECT_EQ(take(b_.dictionaryForKey("k")), "[\"json serialization failed\"]");
  EXPECT_EQ(take(b_.allKeys()), "[\"json serialization failed\"]");
}

}  // namespace
