// Runs every fuzz target's check over its generated seeds and the committed regression inputs
// (regressions/<target>/*), and the JSON check over the JSON conformance suite's files when
// ICLOUD_JSON_TEST_SUITE names the suite, without libFuzzer, so the checks run in every test build.
//   fuzz_checks <regressions folder>             run everything; exit status 0 when all pass
//   fuzz_checks --write-seeds <target> <folder>  write the target's seeds for a campaign

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "FuzzTargets.h"

namespace {

struct Target {
  const char* name;
  void (*check)(std::string_view);
  std::vector<std::string> (*seeds)();
};
constexpr Target kTargets[] = {
    {"json_reader", fuzz::CheckJsonReader, fuzz::JsonReaderSeeds},
    {"kv_file", fuzz::CheckKvFile, fuzz::KvFileSeeds},
};

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  if (argc == 4 && std::strcmp(argv[1], "--write-seeds") == 0) {
    for (const Target& t : kTargets) {
      if (std::strcmp(t.name, argv[2]) != 0) continue;
      fs::create_directories(argv[3]);
      const std::vector<std::string> seeds = t.seeds();
      for (std::size_t i = 0; i < seeds.size(); ++i)
        std::ofstream(fs::path(argv[3]) / ("seed-" + std::to_string(i)), std::ios::binary) << seeds[i];
      std::printf("%zu seeds written\n", seeds.size());
      return 0;
    }
    std::fprintf(stderr, "no target %s\n", argv[2]);
    return 2;
  }
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <regressions folder> | --write-seeds <target> <folder>\n", argv[0]);
    return 2;
  }
  for (const Target& t : kTargets) {
    std::size_t seeds = 0, regressions = 0;
    for (const std::string& s : t.seeds()) {
      t.check(s);
      ++seeds;
    }
    std::error_code ec;
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(fs::path(argv[1]) / t.name, ec))
      if (entry.is_regular_file()) files.push_back(entry.path());
    // The JSON conformance suite's files too, where the suite is named (as for the JSON tests).
    const char* suite = std::getenv("ICLOUD_JSON_TEST_SUITE");
    if (suite && *suite && std::strcmp(t.name, "json_reader") == 0)
      for (const auto& entry : fs::directory_iterator(fs::path(suite) / "test_parsing", ec))
        if (entry.is_regular_file()) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    for (const fs::path& file : files) {
      std::ifstream in(file, std::ios::binary);
      const std::string bytes(std::istreambuf_iterator<char>(in), {});
      std::printf("%s: %s\n", t.name, file.filename().c_str());
      std::fflush(stdout);  // so that a failure shows which input it was
      t.check(bytes);
      ++regressions;
    }
    std::printf("%s: %zu seeds and %zu input files checked\n", t.name, seeds, regressions);
  }
  return 0;
}
