// The bundle's dynamic symbol table holds its public surface and nothing else.

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <regex>
#include <set>
#include <string>

namespace {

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

}  // namespace
