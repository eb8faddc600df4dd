// The bundle's dynamic symbol table holds its public surface and nothing else.

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::vector<std::string> outputLines(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::vector<std::string> lines;
  if (!pipe) return lines;
  char line[4096];
  while (std::fgets(line, sizeof line, pipe.get())) lines.emplace_back(line);
  return lines;
}

std::set<std::string> definedDynamicSymbols(const char* path) {
  std::string command = std::string("nm -D --defined-only --format=posix -C '") + path + "' 2>/dev/null";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::set<std::string> names;
  if (!pipe) return names;
  char line[4096];
  while (std::fgets(line, sizeof line, pipe.get())) {
    std::string s(line);
    // posix format: "<name> <type> <value> [<size>]"; demangled names contain spaces, so cut
    // at the type letter that follows the name.
    static const std::regex row(R"(^(.*) ([A-Za-z]) [0-9a-f]+( [0-9a-f]+)?\s*$)");
    std::smatch m;
    if (std::regex_match(s, m, row)) names.insert(m[1]);
  }
  return names;
}

TEST(Symbols, TheBundleExportsItsSurfaceOnly) {
  const std::set<std::string> functions = {
      "_iCloudIsiCloudAvailable", "_iCloudSynchronize",   "_iCloudHasKey",      "_iCloudAllKeys",
      "_iCloudRemoveAll",         "_iCloudRemoveObjectForKey", "_iCloudStringForKey", "_iCloudSetString",
      "_iCloudDictionaryForKey",  "_iCloudSetDictionary", "_iCloudDoubleForKey", "_iCloudSetDouble",
      "_iCloudIntForKey",         "_iCloudSetInt",        "_iCloudBoolForKey",  "_iCloudSetBool",
      "_iCloudDocumentStoreAvailable", "_iCloudDocumentsDirectory", "_iCloudIsFileInCloud",
      "_iCloudIsFileDownloaded",  "_iCloudAddFile",       "_iCloudEvictFile",
  };
  std::set<std::string> symbols = definedDynamicSymbols(ICLOUD_BUNDLE_PATH);
  ASSERT_FALSE(symbols.empty()) << "could not read the symbol table of " << ICLOUD_BUNDLE_PATH;

  for (const auto& f : functions) EXPECT_TRUE(symbols.count(f)) << "missing export " << f;
  EXPECT_FALSE(symbols.count("UnitySendMessage")) << "UnitySendMessage must not have a plain export";
  EXPECT_TRUE(symbols.count("UnitySendMessage(char const*, char const*, char const*)"));
  EXPECT_TRUE(symbols.count("DirectoryLocationDomain"));

  // Everything else belongs to the exported manager class or the file-manager additions.
  const std::regex allowed(
      R"(^(iCloudManager::[A-Za-z~].*|(typeinfo|typeinfo name|vtable) for iCloudManager|)"
      R"(UnitySendMessage\(char const\*, char const\*, char const\*\)|DirectoryLocationDomain|)"
      R"(Additions::(findOrCreateDirectory|applicationSupportDirectory)(\[abi:cxx11\])?\(.*)$)");
  for (const auto& s : symbols) {
    if (functions.count(s)) continue;
    EXPECT_TRUE(std::regex_match(s, allowed)) << "unexpected export: " << s;
    EXPECT_EQ(s.find("::{lambda"), std::string::npos) << "unexpected export: " << s;
  }
}

// What the loader does when a host loads the platform library: it looks up only the symbols the
// library takes from others, and runs no processor probe (a `cpuid` is a trap of microseconds
// under a hypervisor, and the compiler's feature table fills itself in a load-time constructor).
TEST(Symbols, ThePlatformLibraryBindsItsOwnCallsAndProbesNoProcessorAtLoad) {
  const std::string path = ICLOUD_PLATFORM_PATH;
  const std::vector<std::string> all = outputLines("nm '" + path + "' 2>/dev/null");
  ASSERT_FALSE(all.empty()) << "could not read the symbol table of " << path;
  for (const std::string& line : all)
    EXPECT_EQ(line.find("__cpu_indicator_init"), std::string::npos) << "a load-time processor probe: " << line;

  std::set<std::string> own;
  for (const std::string& line : outputLines("nm -D --defined-only --format=posix '" + path + "' 2>/dev/null"))
    own.insert(line.substr(0, line.find(' ')));
  ASSERT_FALSE(own.empty());
  std::size_t slots = 0;
  for (const std::string& line : outputLines("readelf -rW '" + path + "' 2>/dev/null")) {
    if (line.find("R_X86_64_JUMP_SLOT") == std::string::npos) continue;
    ++slots;
    // "<offset> <info> R_X86_64_JUMP_SLOT <value> <name>[@version] + <addend>"
    std::istringstream fields(line);
    std::string offset, info, type, value, name;
    fields >> offset >> info >> type >> value >> name;
    name = name.substr(0, name.find('@'));
    EXPECT_FALSE(own.count(name)) << "a call to the library's own " << name << " goes through the loader";
  }
  EXPECT_GT(slots, 0u) << "no call slots found: was the relocation list read?";
}

}  // namespace
