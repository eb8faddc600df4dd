// The Linux application bundle: where it is found, and its plists read as cloud values.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/NSBundle.h"
#include "platform/Platform.h"
#include "platform/linux/LinuxBundle.h"
#include "platform/linux/LinuxPlatform.h"
#include "platform/linux/PropertyList.h"
#include "support/LogCapture.h"
#include "support/Files.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using platform::Dictionary;
using platform::Value;

namespace {




// Turns each pair of hex digits into one byte, so "62" becomes 0x62. Zero bytes are kept because
// the result is built character by character, not read as a C string. The bound i + 1 < size drops
// an odd digit at the end.
std::string unhex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// One dictionary of every plist kind, as XML and as a binary plist (written by another plist
// implementation, so the reader is not only checked against its own writer).
const char* const kInfoXml = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
	<key>Big</key>
	<integer>18446744073709551615</integer>
	<key>Blob</key>
	<data>AAH/</data>
	<key>Built</key>
	<date>2020-01-02T03:04:05Z</date>
	<key>CFBundleExecutable</key>
	<string>Game</string>
	<key>CFBundleIdentifier</key>
	<string>com.example.game</string>
	<key>Count</key>
	<integer>-3</integer>
	<key>Flag</key>
	<true/>
	<key>List</key>
	<array>
		<string>a</string>
		<integer>1</integer>
	</array>
	<key>Nested</key>
	<dict>
		<key>k</key>
		<string>v</string>
	</dict>
	<key>Ratio</key>
	<real>0.25</real>
</dict>
</plist>
)";

// Has to hold the same entries as kInfoXml, because both are compared with expectedInfo(). It is a
// std::string because the bytes include zeros, which would cut short a plain C string.
const std::string kInfoBinary = unhex(
    "62706c6973743030da0102030405060708090a0b0c0d0e0f10111215185342696754426c6f62554275696c745f101243"
    "4642756e646c6545786563757461626c655f1012434642756e646c654964656e74696669657255436f756e7454466c61"
    "67544c697374564e657374656455526174696f140000000000000000ffffffffffffffff430001ff3341c1deca928000"
    "005447616d655f1010636f6d2e6578616d706c652e67616d6513fffffffffffffffd09a2131451611001d11617516b51"
    "76233fd0000000000000081d21262c41565c61666d7384889196a9b2b3b6b8babdbfc100000000000001010000000000"
    "000019000000000000000000000000000000ca");

// {kvstore identifier: "TEAM.com.example.game", container identifiers: ["iCloud.com.example.game"]}
const std::string kEntitlementsBinary = unhex(
    "62706c6973743030d2010203055f1032636f6d2e6170706c652e646576656c6f7065722e75626971756974792d636f6e"
    "7461696e65722d6964656e746966696572735f102f636f6d2e6170706c652e646576656c6f7065722e75626971756974"
    "792d6b7673746f72652d6964656e746966696572a1045f101769436c6f75642e636f6d2e6578616d706c652e67616d65"
    "5f10155445414d2e636f6d2e6578616d706c652e67616d65080d42747690000000000000010100000000000000060000"
    "00000000000000000000000000a8");

// The values that both forms of the Info plist must produce. A change to an entry in kInfoXml has
// to be made in kInfoBinary and here too.
Dictionary expectedInfo() {
  Dictionary nested;
  nested.set("k", Value::string("v"));
  Dictionary d;
  // 2^64 - 1 does not fit a signed 64-bit integer, so this entry covers the unsigned path, while
  // Count below covers negative numbers.
  d.set("Big", Value::unsignedInteger(18446744073709551615ull));
  // The length is passed explicitly because the first byte is zero, and without it the string
  // would be empty. The XML holds the same three bytes as base64: AAH/ is 00 01 ff.
  d.set("Blob", Value::data(std::string("\x00\x01\xff", 3)));
  // Seconds since 1970 in UTC: 1577836800 is the start of 2020, one day adds 86400, and 03:04:05
  // adds 11045.
  d.set("Built", Value::date(1577934245.0));  // 2020-01-02T03:04:05Z
  d.set("CFBundleExecutable", Value::string("Game"));
  d.set("CFBundleIdentifier", Value::string("com.example.game"));
  d.set("Count", Value::integer(-3));
  d.set("Flag", Value::boolean(true));
  d.set("List", Value::array({Value::string("a"), Value::integer(1)}));
  d.set("Nested", Value::dictionary(nested));
  // 0.25 has an exact binary form, so comparing for equality is reliable here.
  d.set("Ratio", Value::real(0.25));
  return d;
}

// Builds a minimal bundle under root and returns its path. Contents does not exist yet when the
// first plist is written, so this relies on writeFile creating parent folders. The empty PlugIns
// folder is there for builtInPlugInsPath() to find.
fs::path makeApp(const fs::path& root, const std::string& info, const std::string& entitlements) {
  fs::path app = root / "Game.app";
  writeFile(app / "Contents/Info.plist", info);
  writeFile(app / "Contents/Entitlements.plist", entitlements);
  fs::create_directories(app / "Contents/PlugIns");
  return app;
}

TEST(LinuxBundle, BundlePathFromExecutablePath) {
  struct Case {
    const char* executable;
    const char* bundle;
  };
  // An empty bundle string means that no bundle is recognised. The test creates none of these
  // paths, so the answer has to come from the path text alone. That includes the ".." row, where
  // MacOS/../Linux counts as the single folder Linux.
  const Case cases[] = {
      {"/games/Game.app/Contents/MacOS/Game", "/games/Game.app"},
      {"/games/Game.app/Contents/Linux/Game", "/games/Game.app"},
      {"/games/My Game.app/Contents/Linux/run", "/games/My Game.app"},
      {"/games/Game.app/Contents/MacOS/../Linux/Game", "/games/Game.app"},
      {"/games/Game.app/Contents/Game", ""},             // not in a folder inside Contents
      {"/games/Game.app/Contents/MacOS/bin/Game", ""},   // one level too deep
      {"/games/Game/Contents/MacOS/Game", ""},           // parent of Contents is no .app
      {"/games/Game.app/contents/MacOS/Game", ""},       // the name is Contents, exactly
      {"/games/Game.apps/Contents/MacOS/Game", ""},
      {"/usr/bin/game", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::BundlePathForExecutable(c.executable), c.bundle) << c.executable;
}

TEST(LinuxBundle, XmlAndBinaryPlistsReadAsTheSameValues) {
  for (const std::string& info : {std::string(kInfoXml), kInfoBinary}) {
    TempDir temp;
    fs::path app = makeApp(temp.path(), info, kEntitlementsBinary);
    LogCapture log;
    auto bundle = platform::LoadBundle(app.string());
    EXPECT_EQ(bundle->bundlePath(), app.string());
    EXPECT_EQ(bundle->infoDictionary(), expectedInfo());
    EXPECT_EQ(bundle->bundleIdentifier(), "com.example.game");
    EXPECT_EQ(bundle->builtInPlugInsPath(), (app / "Contents/PlugIns").string());
    const Value* store = bundle->entitlements().find(platform::kKeyValueStoreEntitlement);
    // Stops the test here if the entry is absent or not a string, because the next line
    // dereferences the result.
    ASSERT_TRUE(store && store->asString());
    EXPECT_EQ(*store->asString(), "TEAM.com.example.game");
    const Value* containers = bundle->entitlements().find(platform::kContainerEntitlement);
    ASSERT_TRUE(containers && containers->isArray());
    EXPECT_EQ(*containers, Value::array({Value::string("iCloud.com.example.game")}));
    // A bundle whose two plists both read well must load without logging; the capture starts
    // before LoadBundle so that nothing is missed.
    EXPECT_TRUE(log.lines().empty());
  }
}

TEST(LinuxBundle, BadPlistGivesAnEmptyDictionaryAndOneLogLine) {
  // The cut falls after complete entries such as Big and Blob, so the empty dictionary expected
  // below means that entries read before an error are discarded.
  const std::string truncatedXml = std::string(kInfoXml).substr(0, 300);
  // A binary plist ends with a 32-byte trailer that tells where its objects are. Losing 20 bytes
  // breaks the trailer although the objects themselves are still present.
  const std::string truncatedBinary = kInfoBinary.substr(0, kInfoBinary.size() - 20);
  // Well-formed, but the root has to be a dictionary.
  const std::string topLevelArray = "<plist version=\"1.0\"><array><string>x</string></array></plist>";
  // The bytes ff and fe can't occur anywhere in valid UTF-8.
  const std::string invalidUtf8 = "<plist version=\"1.0\"><dict><key>k</key><string>\xff\xfe</string></dict></plist>";
  // Every array opened is closed again, so the text is balanced and does not repeat the truncated
  // case.
  std::string deep = "<plist version=\"1.0\">";
  for (int i = 0; i < 600; ++i) deep += "<array>";
  for (int i = 0; i < 600; ++i) deep += "</array>";
  deep += "</plist>";
  struct Case {
    const char* what;
    std::optional<std::string> bytes;  // no value: no file at all
  };
  const Case cases[] = {
      {"missing", std::nullopt},        {"empty", std::string()},
      {"not a plist", std::string("{\"CFBundleIdentifier\": 1}")},
      {"truncated XML", truncatedXml},  {"truncated binary", truncatedBinary},
      {"top level array", topLevelArray}, {"text not UTF-8", invalidUtf8},
      {"nested too deep", deep},
  };
  for (const Case& c : cases) {
    TempDir temp;
    fs::path app = temp.path() / "Game.app";
    // Contents is made for every row, so in the "missing" row only Info.plist is absent, not the
    // bundle around it.
    fs::create_directories(app / "Contents");
    if (c.bytes) writeFile(app / "Contents/Info.plist", *c.bytes);
    writeFile(app / "Contents/Entitlements.plist", kEntitlementsBinary);
    LogCapture log;
    auto bundle = platform::LoadBundle(app.string());
    EXPECT_TRUE(bundle->infoDictionary().empty()) << c.what;
    EXPECT_FALSE(bundle->bundleIdentifier()) << c.what;
    EXPECT_EQ(bundle->entitlements().size(), 2u) << c.what;  // the other plist is unaffected
    auto lines = log.lines();
    // Must be an ASSERT, since lines[0] is read next. The single line has to name the plist that
    // failed.
    ASSERT_EQ(lines.size(), 1u) << c.what;
    EXPECT_NE(lines[0].find((app / "Contents/Info.plist").string()), std::string::npos) << lines[0];
  }
}

TEST(LinuxBundle, SettingNamesTheBundle) {
  TempDir temp;
  fs::path app = makeApp(temp.path(), kInfoXml, kEntitlementsBinary);
  // A relative setting with a trailing slash still gives the absolute bundle folder.
  fs::path previous = fs::current_path();
  // The relative setting is resolved against the working directory, so mainBundle() has to be
  // called before the old directory is restored. Restoring it also keeps the process from standing
  // in a temporary folder that is about to go.
  fs::current_path(temp.path());
  ::setenv("ICLOUD_APP_BUNDLE", "./Game.app/", 1);
  platform::NSBundle& bundle = platform::NSBundle::mainBundle();
  fs::current_path(previous);
  EXPECT_EQ(bundle.bundlePath(), app.string());
  EXPECT_EQ(bundle.bundleIdentifier(), "com.example.game");
  EXPECT_EQ(bundle.entitlements().size(), 2u);
}

// The variable is cleared first because SettingNamesTheBundle leaves it set in this process.
// Having no bundle is a normal state: everything is empty and nothing is logged, unlike a bundle
// whose plist is missing. The test binary itself must therefore not sit in a .app layout.
TEST(LinuxBundle, ExecutableOutsideAnyBundle) {
  ::unsetenv("ICLOUD_APP_BUNDLE");
  LogCapture log;
  platform::NSBundle& bundle = platform::NSBundle::mainBundle();
  EXPECT_EQ(bundle.bundlePath(), "");
  EXPECT_TRUE(bundle.infoDictionary().empty());
  EXPECT_TRUE(bundle.entitlements().empty());
  EXPECT_FALSE(bundle.builtInPlugInsPath());
  EXPECT_TRUE(log.lines().empty());
}

// Run inside a copy of this test binary placed in a bundle: reports what it found as its main
// bundle into the file LINUX_BUNDLE_REPORT names.
TEST(LinuxBundleChild, DISABLED_ReportMainBundle) {
  const char* report = std::getenv("LINUX_BUNDLE_REPORT");
  ASSERT_TRUE(report);
  platform::NSBundle& bundle = platform::NSBundle::mainBundle();
  // The temporary stream closes at the end of this statement, so the report is complete before the
  // process exits. An absent identifier shows up as "(none)".
  std::ofstream(report) << bundle.bundlePath() << "\n" << bundle.bundleIdentifier().value_or("(none)") << "\n";
}

// Runs a copy of this binary from inside a bundle, once per folder name, and compares the report
// it writes. A separate process is needed because the bundle is found from the path of the running
// executable.
TEST(LinuxBundle, FoundFromTheRunningExecutable) {
  for (const char* folder : {"MacOS", "Linux"}) {
    TempDir temp;
    fs::path app = makeApp(temp.path(), kInfoBinary, kEntitlementsBinary);
    fs::path exe = app / "Contents" / folder / "Game";
    fs::create_directories(exe.parent_path());
    // A real copy, not a link, since a link would lead back to the original binary outside the
    // bundle.
    fs::copy_file("/proc/self/exe", exe);
    fs::permissions(exe, fs::perms::owner_all);
    fs::path report = temp.path() / "report.txt";
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child only sets its environment and replaces itself. If execl fails, _exit(127) leaves
    // without running destructors or exit handlers, so the child can't delete the parent's
    // temporary folder or carry on with the tests.
    if (child == 0) {
      ::unsetenv("ICLOUD_APP_BUNDLE");
      ::setenv("LINUX_BUNDLE_REPORT", report.c_str(), 1);
      ::execl(exe.c_str(), exe.c_str(), "--gtest_also_run_disabled_tests",
              "--gtest_filter=LinuxBundleChild.DISABLED_ReportMainBundle", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A failed exec (127), a failed check in the child and death by a signal all end here, before
    // the report is read.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << folder;
    EXPECT_EQ(readFile(report), app.string() + "\ncom.example.game\n") << folder;
  }
}

}  // namespace
