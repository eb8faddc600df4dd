// Start-up of a game on a machine whose key-value store already holds other devices' files:
// from loading the plug-in to the first _iCloudStringForKey answer, beside reading and parsing
// the same files with simdjson alone, each in a fresh process, with the process's peak memory.
//
//   kv_startup_bench [repetitions] [plug-in...]
//                                      (9 repetitions by default) an empty store, then stores
//                                      of about 100 KiB, 1 MiB and 4 MiB (8 device files each,
//                                      values such as a game keeps); per store and repetition
//                                      one child of each kind, in turn. Each plug-in named
//                                      (another build's libiCloud.so, e.g. of the code before a
//                                      change) is measured too, in the same turn, on the same
//                                      files, and gets its own row.
//   kv_startup_bench make <home> <bytes>
//                                      one such store under a home that is kept, and the
//                                      variables a child needs printed, to run one by hand
//                                      (kv_startup_child plugin <plug-in> save.slot0.entry.0 with
//                                      those variables set, e.g. under a profiler)
//
// Each figure is one process of kv_startup_child (KvStartupChild.cpp), which links neither the
// plug-in nor the platform library: "plugin" loads the plug-in by path and asks one key, "parse"
// reads and parses the files, "idle" does nothing (the peak memory of an empty process).
//
// Reported per store and plug-in (0 the one built here, then those named, in order): the medians
// [lowest..highest] of both times and their ratio (the target: within 2x), the peak memory of
// both, and the plug-in's peak above the idle process's over the store's bytes (the target:
// within 3x). The empty store's row is the floor: loading the two libraries, reading the bundle
// and starting the store and its threads, with no key to load. Each other row also gives its
// figures beyond that floor: the plug-in's time beyond the empty store's over simdjson's beyond
// its empty folder's, and the peak beyond the empty store's over the store's bytes. The folders
// are throw-away ones under $TMPDIR.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "ThrowAwayHome.h"
#include "platform/linux/KeyValueFile.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using platform::Array;
using platform::Dictionary;
using platform::Value;
namespace kvfile = platform::kvfile;


// Runs the child with the arguments; its two figures, or none.
std::optional<std::pair<double, long>> run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int out[2];
  if (::pipe(out) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);  // the manager's log lines
  pid_t child = 0;
  const int spawned = ::posix_spawn(&child, KV_STARTUP_CHILD, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  char buffer[256];
  for (ssize_t n; spawned == 0 && (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  if (spawned != 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return std::nullopt;
  long long ns = 0;
  long kib = 0;
  if (std::sscanf(text.c_str(), "%lld %ld", &ns, &kib) != 2) return std::nullopt;
  return std::make_pair(static_cast<double>(ns) / 1e6, kib);
}

// A value such as a game keeps: settings, counters, a player record, a small blob, text.
Value gameValue(std::mt19937_64& rng, int key) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  switch (key % 6) {
    case 0:
      return Value::string("r\xC3\xA9glage " + std::to_string(rng() % 100000) + " pour la cl\xC3\xA9 " + std::to_string(key));
    case 1:
      return Value::integer(static_cast<std::int64_t>(rng() % 10'000'000));
    case 2:
      return Value::real(unit(rng) * 1000.0);
    case 3:
      return Value::boolean(rng() % 2 == 0);
    case 4: {
      Dictionary player;
      player.set("name", Value::string("Spieler " + std::to_string(key)));
      player.set("level", Value::integer(static_cast<std::int64_t>(rng() % 100)));
      player.set("position", Value::array({Value::real(unit(rng) * 2048 - 1024), Value::real(unit(rng) * 2048 - 1024)}));
      Array inventory;
      for (const char* item : {"sword", "potion", "gem", "map", "key"})
        if (rng() % 2) inventory.push_back(Value::string(item));
      player.set("inventory", Value::array(std::move(inventory)));
      return Value::dictionary(std::move(player));
    }
    default: {
      std::string bytes(24, '\0');
      for (auto& b : bytes) b = static_cast<char>(rng());
      return Value::data(std::move(bytes));
    }
  }
}

// A device id as the store makes them: 32 lower-case hex digits (16 random bytes), longer than
// a std::string holds without an allocation, as every real one is.
std::string deviceId(std::mt19937_64& rng) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id(32, '0');
  for (char& c : id) c = kHex[rng() % 16];
  return id;
}

// This device's id, the same in every child.
constexpr const char* kThisDevice = "5e1f0c2d9a8b7e6f5e1f0c2d9a8b7e6f";

// Writes 8 device files of about `bytes` in all into the folder; their total size.
std::size_t makeStore(const fs::path& folder, std::size_t bytes) {
  fs::create_directories(folder);
  std::mt19937_64 rng(bytes);
  const std::uint64_t now = kvfile::HybridLogicalClock::wallReading();
  std::size_t total = 0;
  for (int d = 0; d < 8; ++d) {
    const std::string device = deviceId(rng);
    kvfile::Entries entries;
    std::string text;
    for (int k = 0; text.size() < bytes / 8; ++k) {
      for (int n = 0; n < 64; ++n, ++k) {
        const std::uint64_t clock = now - ((rng() % (7ull * 24 * 3600 * 1000)) << kvfile::HybridLogicalClock::kCounterBits);
        entries.emplace_back("save.slot" + std::to_string(k % 4) + ".entry." + std::to_string(k + d * 100),
                             kvfile::Entry{gameValue(rng, k), clock});
      }
      text = *kvfile::EncodeDeviceFile(device, entries, nullptr, nullptr, "0123456789abcdef");
    }
    std::ofstream(folder / (device + ".json"), std::ios::binary) << text;
    total += text.size();
  }
  return total;
}

std::string plist(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + body + "</dict></plist>\n";
}

struct Spread {
  double median, low, high;
};
Spread spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}

// The app bundle and the store's folder under `home`, as the children find them through the
// environment set here.
std::filesystem::path prepareHome(const std::filesystem::path& home) {
  const fs::path app = home / "Game.app";
  fs::create_directories(app / "Contents");
  std::ofstream(app / "Contents/Info.plist") << plist(
      "<key>CFBundleIdentifier</key><string>com.example.game</string><key>CFBundleExecutable</key><string>Game</string>");
  std::ofstream(app / "Contents/Entitlements.plist")
      << plist("<key>com.apple.developer.ubiquity-kvstore-identifier</key><string>TEAM.com.example.game</string>");
  ::setenv("ICLOUD_APP_BUNDLE", app.c_str(), 1);
  ::setenv("ICLOUD_DEVICE", kThisDevice, 1);
  return home / "account/kvstore/TEAM.com.example.game";
}

}  // namespace

int main(int argc, char** argv) {
  // "make <home> <bytes>": one store of about that size under a home kept for a child run by
  // hand (to profile it); prints the environment the child needs.
  if (argc == 4 && std::strcmp(argv[1], "make") == 0) {
    const fs::path home = fs::absolute(argv[2]);
    const fs::path folder = prepareHome(home);
    fs::remove_all(folder);
    const std::size_t bytes = makeStore(folder, std::strtoull(argv[3], nullptr, 10));
    std::printf("%zu bytes\nHOME=%s XDG_DATA_HOME=%s/data XDG_STATE_HOME=%s/state ICLOUD_ACCOUNT=%s/account "
                "ICLOUD_SYSTEM_LOG=%s/system.log ICLOUD_APP_BUNDLE=%s ICLOUD_DEVICE=%s\n",
                bytes, home.c_str(), home.c_str(), home.c_str(), home.c_str(), home.c_str(),
                (home / "Game.app").c_str(), kThisDevice);
    return 0;
  }
  // A number, or Google Benchmark's --benchmark_repetitions=N (scripts/bench passes its options
  // to every benchmark); other options are ignored.
  int repetitions = 9;
  std::vector<std::string> plugins{ICLOUD_BUNDLE_PATH};
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (std::strncmp(arg, "--benchmark_repetitions=", 24) == 0) arg += 24;
    if (*arg >= '0' && *arg <= '9')
      repetitions = std::max(1, std::atoi(arg));
    else if (*arg != '-')
      plugins.push_back(fs::absolute(arg).string());
  }

  ThrowAwayHome home("kv-startup-bench");
  const fs::path folder = prepareHome(home.path());

  std::printf("%-9s %-7s %-34s %-34s %-7s %-10s %-10s %-10s %-26s %-14s %s\n", "store", "plug-in",
              "plug-in to first answer, ms", "simdjson read+parse, ms", "ratio", "peak KiB", "simdjson", "idle",
              "(plug-in - idle) / store", "beyond empty:", "ratio, (peak - empty's) / store");
  for (std::size_t i = 1; i < plugins.size(); ++i) std::printf("plug-in %zu: %s\n", i, plugins[i].c_str());
  // The empty store first: no device file, the key asked has no value. What loading the
  // libraries and starting the store cost whatever the store holds; the other rows also give
  // their figures beyond it (time over simdjson's own beyond its empty folder; peak over bytes).
  std::vector<double> emptyTime(plugins.size()), emptyPeak(plugins.size());
  double emptyTheirs = 0;
  for (std::size_t target : {std::size_t{0}, std::size_t{100} << 10, std::size_t{1} << 20, std::size_t{4} << 20}) {
    fs::remove_all(folder);
    fs::create_directories(folder);
    const bool empty = target == 0;
    const std::size_t bytes = empty ? 0 : makeStore(folder, target);
    std::vector<std::vector<double>> ours(plugins.size()), oursPeak(plugins.size());
    std::vector<double> theirs, theirsPeak, idlePeak;
    for (int r = 0; r < repetitions; ++r) {
      for (std::size_t p = 0; p < plugins.size(); ++p) {
        // This device's own file from the last run would be read too: start each run without it.
        fs::remove(folder / (std::string(kThisDevice) + ".json"));
        std::vector<std::string> args{"kv_startup_child", "plugin", plugins[p], "save.slot0.entry.0"};
        if (empty) args.emplace_back("absent");
        auto a = run(args);
        if (!a) {
          std::fprintf(stderr, "the child of %s failed\n", plugins[p].c_str());
          return 1;
        }
        ours[p].push_back(a->first), oursPeak[p].push_back(static_cast<double>(a->second));
      }
      fs::remove(folder / (std::string(kThisDevice) + ".json"));
      std::vector<std::string> args{"kv_startup_child", "parse", folder.string()};
      if (empty) args.emplace_back("empty");
      auto b = run(args);
      auto c = run({"kv_startup_child", "idle"});
      if (!b || !c) {
        std::fprintf(stderr, "a child failed\n");
        return 1;
      }
      theirs.push_back(b->first), theirsPeak.push_back(static_cast<double>(b->second));
      idlePeak.push_back(static_cast<double>(c->second));
    }
    const Spread t = spread(theirs), tp = spread(theirsPeak), ip = spread(idlePeak);
    if (empty) emptyTheirs = t.median;
    for (std::size_t p = 0; p < plugins.size(); ++p) {
      const Spread o = spread(ours[p]), op = spread(oursPeak[p]);
      char a[64], b[64], overStore[32] = "-", beyond[64] = "-";
      std::snprintf(a, sizeof a, "%.2f [%.2f..%.2f]", o.median, o.low, o.high);
      std::snprintf(b, sizeof b, "%.3f [%.3f..%.3f]", t.median, t.low, t.high);
      if (empty) {
        emptyTime[p] = o.median, emptyPeak[p] = op.median;
      } else {
        std::snprintf(overStore, sizeof overStore, "%.2f", (op.median - ip.median) * 1024.0 / static_cast<double>(bytes));
        std::snprintf(beyond, sizeof beyond, "%.2f, %.2f", (o.median - emptyTime[p]) / (t.median - emptyTheirs),
                      (op.median - emptyPeak[p]) * 1024.0 / static_cast<double>(bytes));
      }
      std::printf("%-9zu %-7zu %-34s %-34s %-7.2f %-10.0f %-10.0f %-10.0f %-26s %s\n", bytes, p, a, b,
                  o.median / t.median, op.median, tp.median, ip.median, overStore, beyond);
    }
  }
  return 0;
}
