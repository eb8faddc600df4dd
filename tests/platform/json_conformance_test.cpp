// Runs the reader over a public JSON conformance suite: its test_parsing folder holds y_ files
// (must parse), n_ files (must be rejected) and i_ files (the implementation chooses). The suite
// is found only through the environment variable ICLOUD_JSON_TEST_SUITE, naming the suite's
// folder (or its test_parsing folder); without it these tests skip.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "platform/NSJSONSerialization.h"

using platform::NSJSONSerialization;
using platform::Value;

namespace {

struct SuiteFile {
  std::string name;
  std::string text;
};

// The suite's test_parsing files, sorted by name; empty with a reason when there is no suite.
const std::vector<SuiteFile>& suiteFiles(std::string& whyNot) {
  static std::string why;
  static const std::vector<SuiteFile> files = [] {
    std::vector<SuiteFile> out;
    const char* env = std::getenv("ICLOUD_JSON_TEST_SUITE");
    if (!env || !*env) {
      why = "ICLOUD_JSON_TEST_SUITE is not set";
      return out;
    }
    std::filesystem::path dir(env);
    std::error_code ec;
    if (std::filesystem::is_directory(dir / "test_parsing", ec)) dir /= "test_parsing";
    if (!std::filesystem::is_directory(dir, ec)) {
      why = "ICLOUD_JSON_TEST_SUITE names no folder: " + dir.string();
      return out;
    }
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
      const std::string name = entry.path().filename().string();
      if (!entry.is_regular_file() || name.size() < 2 || name[1] != '_' || entry.path().extension() != ".json") continue;
      std::ifstream in(entry.path(), std::ios::binary);
      out.push_back({name, std::string(std::istreambuf_iterator<char>(in), {})});
    }
    std::sort(out.begin(), out.end(), [](const SuiteFile& a, const SuiteFile& b) { return a.name < b.name; });
    if (out.empty()) why = "no y_, n_ or i_ files in " + dir.string();
    return out;
  }();
  whyNot = why;
  return files;
}

#define SUITE_FILES(var)                                                        \
  std::string whyNot_;                                                          \
  const std::vector<SuiteFile>& var = suiteFiles(whyNot_);                      \
  if (var.empty()) GTEST_SKIP() << "JSON conformance suite skipped: " << whyNot_

bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// Whether the text's top level is an array or object (after white space and a byte-order mark).
bool containerAtTop(const std::string& text) {
  std::size_t i = startsWith(text, "\xEF\xBB\xBF") ? 3 : 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  return i < text.size() && (text[i] == '[' || text[i] == '{');
}

std::string join(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += "\n  " + n;
  return out;
}

std::optional<Value> read(const std::string& text) { return NSJSONSerialization::JSONObjectWithData(text, 0, nullptr); }

std::size_t depthOf(const Value& v) {
  std::size_t depth = 0;
  for (const Value* cur = &v; cur && cur->asArray(); cur = cur->asArray()->empty() ? nullptr : &cur->asArray()->front())
    ++depth;
  return depth;
}

// What this reader decides for the suite's implementation-defined files. Files not named here
// only have to be read without crashing.
enum class Choice { Reject, Real, Accept };
std::optional<Choice> choiceFor(const std::string& name) {
  // Strings: invalid UTF-8, UTF-16 text and lone or broken surrogate escapes are all rejected.
  if (startsWith(name, "i_string_") || startsWith(name, "i_object_key_lone_")) return Choice::Reject;
  // Integers beyond 64 bits read as the nearest double.
  if (name == "i_number_too_big_neg_int.json" || name == "i_number_too_big_pos_int.json" ||
      name == "i_number_very_big_negative_int.json")
    return Choice::Real;
  // Numbers beyond a double's range are rejected; ones too small for it read as zero.
  if (name == "i_number_huge_exp.json" || name == "i_number_neg_int_huge_exp.json" ||
      name == "i_number_pos_double_huge_exp.json" || name == "i_number_real_neg_overflow.json" ||
      name == "i_number_real_pos_overflow.json")
    return Choice::Reject;
  if (name == "i_number_double_huge_neg_exp.json" || name == "i_number_real_underflow.json") return Choice::Accept;
  if (name == "i_structure_500_nested_arrays.json" || name == "i_structure_UTF-8_BOM_empty_object.json")
    return Choice::Accept;
  return std::nullopt;
}

}  // namespace

TEST(JsonConformance, AcceptedFilesParseUnlessTheirTopLevelIsAScalar) {
  SUITE_FILES(files);
  std::vector<std::string> failed;
  std::size_t checked = 0;
  for (const auto& f : files) {
    if (!startsWith(f.name, "y_")) continue;
    ++checked;
    const bool parsed = read(f.text).has_value();
    if (parsed != containerAtTop(f.text)) failed.push_back(f.name + (parsed ? " (parsed a scalar top level)" : ""));
  }
  EXPECT_GT(checked, 0u);
  EXPECT_TRUE(failed.empty()) << "y_ files read wrongly:" << join(failed);
}

TEST(JsonConformance, RejectedFilesYieldNoValue) {
  SUITE_FILES(files);
  std::vector<std::string> failed;
  std::size_t checked = 0;
  for (const auto& f : files) {
    if (!startsWith(f.name, "n_")) continue;
    ++checked;
    if (read(f.text)) failed.push_back(f.name);
  }
  EXPECT_GT(checked, 0u);
  EXPECT_TRUE(failed.empty()) << "n_ files that parsed:" << join(failed);
}

TEST(JsonConformance, ImplementationDefinedFilesFollowOurChoices) {
  SUITE_FILES(files);
  std::vector<std::string> failed;
  for (const auto& f : files) {
    if (!startsWith(f.name, "i_")) continue;
    std::optional<Value> v = read(f.text);  // every i_ file must at least not crash
    std::optional<Choice> choice = choiceFor(f.name);
    if (!choice) continue;
    switch (*choice) {
      case Choice::Reject:
        if (v) failed.push_back(f.name + " parsed; expected rejection");
        break;
      case Choice::Real:
        if (!v || !v->asArray() || v->asArray()->size() != 1 || v->asArray()->front().kind() != Value::Kind::Real)
          failed.push_back(f.name + " did not read as one double");
        break;
      case Choice::Accept:
        if (!v) failed.push_back(f.name + " rejected; expected a value");
        break;
    }
    if (f.name == "i_structure_500_nested_arrays.json" && v && depthOf(*v) != 500)
      failed.push_back(f.name + " read " + std::to_string(depthOf(*v)) + " levels");
    if (f.name == "i_structure_UTF-8_BOM_empty_object.json" && v && !(*v == Value::dictionary({})))
      failed.push_back(f.name + " read as " + v->description());
  }
  EXPECT_TRUE(failed.empty()) << "i_ files against our choices:" << join(failed);
}

TEST(JsonConformance, EverythingThatParsesRoundTrips) {
  SUITE_FILES(files);
  std::vector<std::string> failed;
  std::size_t roundTripped = 0;
  for (const auto& f : files) {
    std::optional<Value> v = read(f.text);
    if (!v) continue;
    platform::NSErrorPtr error;
    std::optional<std::string> text = NSJSONSerialization::dataWithJSONObject(*v, 0, &error);
    if (!text) {
      failed.push_back(f.name + " could not be written: " + (error ? error->localizedDescription() : "no error"));
      continue;
    }
    std::optional<Value> back = read(*text);
    if (!back || !(*back == *v)) {
      failed.push_back(f.name + " came back different from " + *text);
      continue;
    }
    ++roundTripped;
  }
  EXPECT_GT(roundTripped, 0u);
  EXPECT_TRUE(failed.empty()) << "files that did not round-trip:" << join(failed);
}
