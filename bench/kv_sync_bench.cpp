// A set plus synchronize on the key-value store, beside SQLite doing the same logical work, on
// stores of 1 KiB, 100 KiB and 1 MiB.
//
//   Store/<bytes>   a LinuxKeyValueStore whose device file holds about <bytes>; each iteration
//                   sets one existing key to a new 30-byte string and synchronizes (a journal
//                   record appended and fdatasync'ed; now and then, once the journal outgrows
//                   the base, a compaction: the whole file written anew, temporary file, fsync,
//                   rename, fsync of the folder, its cost spread over the iterations)
//   StoreRewrite/<bytes>  the same store with the journal off (Options::journal): every
//                   synchronize writes the whole file anew, as before the journal
//   Fills of more than 1,000 keys of 30-byte values are made of 1,000 keys with larger values
//   (the store takes at most 1,024 keys and 1 MB in all); the key changed is always one of them
//   and the value written always 30 bytes.
//   SQLite/<bytes>  a table (key TEXT PRIMARY KEY, value BLOB) holding the same keys and values,
//                   WAL, synchronous=FULL; each iteration one INSERT OR REPLACE of the same key
//                   and value in a transaction, committed
//   Paired/<bytes>  the journal store and SQLite, each filled as above, in alternation: each
//                   iteration one set plus synchronize and the same change committed to SQLite
//                   (which goes first changes every iteration), each timed on its own, so that a
//                   change in the machine's load while it runs hits both alike. Its time is the
//                   pair's; the counters storeUs and sqliteUs are the medians of each side's
//                   operations, ratio their quotient, ratioP10 and ratioP90 the 10th and 90th
//                   percentiles of the per-pair quotients, meanRatio the quotient of the means;
//                   sqliteGrewShare is the share of SQLite's commits that made its log file
//                   longer, sqliteGrewUs and sqliteInPlaceUs the medians of those and of the rest.
//
// Counters, beside the time:
//   diskPerChanged  bytes the process sent towards the disk (write_bytes of /proc/self/io) per
//                   byte changed (key plus value); the file system's journal is not in it
//   wcharPerChanged bytes passed to write calls per byte changed (wchar of /proc/self/io): the
//                   fallback where write_bytes reads 0 (some file systems do not count it)
//   fileBytes       the size of the store's file, or of SQLite's database and WAL, after filling
//   keys            the keys of the fill
//
// The folder is a throw-away one under the temporary folder ($TMPDIR, else the system's); fsync costs what
// its file system makes it cost, so point TMPDIR at the disk to measure (the run's context line
// "scratch_fs" names the file system). The store's writer thread is kept out with a long flush
// delay: every write measured is the one synchronize makes.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "DiskCounters.h"
#include "ThrowAwayHome.h"
#include "platform/linux/KeyValueFile.h"
#include "platform/linux/LinuxKeyValueStore.h"

namespace {

namespace fs = std::filesystem;
using platform::LinuxKeyValueStore;
using platform::Value;

constexpr std::size_t kValueBytes = 30;
// The store takes at most 1,024 keys and 1 MB of keys and values: larger files are made of
// larger values under at most this many keys, so that every key of the fill is taken.
constexpr std::size_t kMostKeys = 1000;

ThrowAwayHome* scratch = nullptr;

// A store on `folder` whose writer thread stays out of the way: every write is synchronize()'s.
LinuxKeyValueStore::Options storeOptions(const fs::path& folder, std::string device, bool journal) {
  LinuxKeyValueStore::Options options;
  options.journal = journal;
  options.folder = folder.string();
  options.deviceId = std::move(device);
  options.flushDelay = std::chrono::hours(1);
  options.maxFlushDelay = std::chrono::hours(1);
  return options;
}

std::string key(std::size_t i) { return "save.slot" + std::to_string(i % 4) + ".entry." + std::to_string(i); }

std::string fillValue(std::size_t i, std::size_t bytes) {
  std::string v = "a value of moderate length " + std::to_string(i);
  v.resize(bytes, '.');
  return v;
}

std::string changedValue(std::uint64_t n) {
  std::string v = "changed in iteration " + std::to_string(n);
  v.resize(kValueBytes, '.');
  return v;
}

// How many keys with values of valueBytes make a device file of about `bytes`, from the size of
// a sample file.
std::size_t keysForFileBytes(std::size_t bytes, std::size_t valueBytes) {
  constexpr std::size_t kSample = 256;
  platform::kvfile::Entries sample;
  for (std::size_t i = 0; i < kSample; ++i)
    sample.emplace_back(key(i + 5000),
                        platform::kvfile::Entry{Value::string(fillValue(i, valueBytes)), std::uint64_t{1} << 56});
  platform::NSErrorPtr error;
  auto one = platform::kvfile::EncodeDeviceFile("bench-device", {sample.front()}, nullptr, &error, "0123456789abcdef");
  auto all = platform::kvfile::EncodeDeviceFile("bench-device", sample, nullptr, &error, "0123456789abcdef");
  const std::size_t perKey = (all->size() - one->size()) / (kSample - 1);
  const std::size_t header = one->size() - perKey;
  return bytes > header + perKey ? (bytes - header) / perKey : 1;
}

// The keys and the size of their values that make a device file of about `bytes`.
struct Shape {
  std::size_t keys;
  std::size_t valueBytes;
};
Shape shapeFor(std::size_t bytes) {
  std::size_t valueBytes = kValueBytes;
  while (keysForFileBytes(bytes, valueBytes) > kMostKeys) valueBytes += 16;
  return {keysForFileBytes(bytes, valueBytes), valueBytes};
}

std::uintmax_t sizeOr0(const fs::path& p) {
  std::error_code ignored;
  auto size = fs::file_size(p, ignored);
  return ignored ? 0 : size;
}

void report(benchmark::State& state, const IoCounters& before, const IoCounters& after, std::size_t changedBytes,
            std::uintmax_t fileBytes, std::size_t keys) {
  const double changed = static_cast<double>(state.iterations()) * static_cast<double>(changedBytes);
  state.counters["diskPerChanged"] = static_cast<double>(after.writeBytes - before.writeBytes) / changed;
  state.counters["wcharPerChanged"] = static_cast<double>(after.wchar - before.wchar) / changed;
  state.counters["fileBytes"] = static_cast<double>(fileBytes);
  state.counters["keys"] = static_cast<double>(keys);
}

void storeBench(benchmark::State& state, bool journal) {
  const fs::path folder =
      scratch->path() / ((journal ? "store-" : "rewrite-") + std::to_string(state.range(0)));
  fs::remove_all(folder);
  const Shape shape = shapeFor(static_cast<std::size_t>(state.range(0)));
  const std::size_t keys = shape.keys;
  IoCounters before, after;
  std::size_t changedBytes = 0;
  std::uintmax_t fileBytes = 0;
  {
    LinuxKeyValueStore store(storeOptions(folder, "bench-device", journal));
    for (std::size_t i = 0; i < keys; ++i) store.setObject(Value::string(fillValue(i, shape.valueBytes)), key(i));
    // A fill past the store's limits would be refused, and so would the iterations' writes.
    if (!store.synchronize() || store.dictionaryRepresentation().asDictionary()->size() != keys) {
      state.SkipWithError("the filled store could not be written");
      return;
    }
    fileBytes = sizeOr0(store.devicePath());
    std::vector<std::string> names;
    for (std::size_t i = 0; i < keys; ++i) names.push_back(key(i));
    std::uint64_t n = 0;
    before = IoCounters::Now();
    for (auto _ : state) {
      const std::string& name = names[n % keys];
      std::string value = changedValue(n++);
      changedBytes = name.size() + value.size();
      store.setObject(Value::string(std::move(value)), name);
      if (!store.synchronize()) {
        state.SkipWithError("synchronize failed");
        break;
      }
    }
    after = IoCounters::Now();
  }
  report(state, before, after, changedBytes, fileBytes, keys);
  fs::remove_all(folder);
}

void BM_Store(benchmark::State& state) { storeBench(state, true); }
void BM_StoreRewrite(benchmark::State& state) { storeBench(state, false); }

struct Database {
  sqlite3* db = nullptr;
  ~Database() { sqlite3_close(db); }
};
struct Statement {
  sqlite3_stmt* statement = nullptr;
  ~Statement() { sqlite3_finalize(statement); }
};

bool run(sqlite3_stmt* statement) {
  const int rc = sqlite3_step(statement);
  sqlite3_reset(statement);
  return rc == SQLITE_DONE || rc == SQLITE_ROW;
}

// SQLite's side: the table of the fill in `folder`, WAL, synchronous=FULL.
struct SqliteTable {
  Database d;
  Statement begin, insert, commit;
  std::string failure;  // empty while it works

  bool fail(const char* what) {
    failure = std::string(what) + ": " + sqlite3_errmsg(d.db);
    return false;
  }
  bool put(const std::string& k, const std::string& v) {
    sqlite3_bind_text(insert.statement, 1, k.data(), static_cast<int>(k.size()), SQLITE_STATIC);
    sqlite3_bind_blob(insert.statement, 2, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
    return run(insert.statement);
  }
  bool open(const fs::path& file, const Shape& shape) {
    if (sqlite3_open(file.c_str(), &d.db) != SQLITE_OK ||
        sqlite3_exec(d.db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                     "CREATE TABLE kv(key TEXT PRIMARY KEY, value BLOB);", nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(d.db, "BEGIN", -1, &begin.statement, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(d.db, "INSERT OR REPLACE INTO kv(key, value) VALUES(?1, ?2)", -1, &insert.statement,
                           nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(d.db, "COMMIT", -1, &commit.statement, nullptr) != SQLITE_OK)
      return fail("could not set up the database");
    bool filled = run(begin.statement);
    for (std::size_t i = 0; filled && i < shape.keys; ++i) filled = put(key(i), fillValue(i, shape.valueBytes));
    if (!filled || !run(commit.statement) ||
        sqlite3_exec(d.db, "PRAGMA wal_checkpoint(TRUNCATE);", nullptr, nullptr, nullptr) != SQLITE_OK)
      return fail("could not fill the database");
    return true;
  }
  // One change, committed.
  bool change(const std::string& name, const std::string& value) {
    if (!run(begin.statement) || !put(name, value) || !run(commit.statement)) return fail("the transaction failed");
    return true;
  }
};

void BM_SQLite(benchmark::State& state) {
  const fs::path folder = scratch->path() / ("sqlite-" + std::to_string(state.range(0)));
  fs::remove_all(folder);
  fs::create_directories(folder);
  const fs::path file = folder / "kv.db";
  const Shape shape = shapeFor(static_cast<std::size_t>(state.range(0)));
  const std::size_t keys = shape.keys;
  IoCounters before, after;
  std::size_t changedBytes = 0;
  std::uintmax_t fileBytes = 0;
  {
    SqliteTable table;
    if (!table.open(file, shape)) return state.SkipWithError(table.failure.c_str());
    fileBytes = sizeOr0(file) + sizeOr0(folder / "kv.db-wal");
    std::vector<std::string> names;
    for (std::size_t i = 0; i < keys; ++i) names.push_back(key(i));
    std::uint64_t n = 0;
    before = IoCounters::Now();
    for (auto _ : state) {
      const std::string& name = names[n % keys];
      std::string value = changedValue(n++);
      changedBytes = name.size() + value.size();
      if (!table.change(name, value)) {
        state.SkipWithError(table.failure.c_str());
        break;
      }
    }
    after = IoCounters::Now();
  }
  report(state, before, after, changedBytes, fileBytes, keys);
  fs::remove_all(folder);
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  const auto at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(at), v.end());
  return v[at];
}

void BM_Paired(benchmark::State& state) {
  const std::string size = std::to_string(state.range(0));
  const fs::path storeFolder = scratch->path() / ("paired-store-" + size);
  const fs::path sqliteFolder = scratch->path() / ("paired-sqlite-" + size);
  fs::remove_all(storeFolder);
  fs::remove_all(sqliteFolder);
  fs::create_directories(sqliteFolder);
  const Shape shape = shapeFor(static_cast<std::size_t>(state.range(0)));
  std::vector<double> storeTimes, sqliteTimes, ratios, grew, inPlace;
  {
    LinuxKeyValueStore store(storeOptions(storeFolder, "bench-device", true));
    for (std::size_t i = 0; i < shape.keys; ++i)
      store.setObject(Value::string(fillValue(i, shape.valueBytes)), key(i));
    SqliteTable table;
    if (!store.synchronize()) return state.SkipWithError("the filled store could not be written");
    if (!table.open(sqliteFolder / "kv.db", shape)) return state.SkipWithError(table.failure.c_str());
    std::vector<std::string> names;
    for (std::size_t i = 0; i < shape.keys; ++i) names.push_back(key(i));
    std::uint64_t n = 0;
    using Clock = std::chrono::steady_clock;
    for (auto _ : state) {
      const std::string& name = names[n % shape.keys];
      std::string value = changedValue(n++);
      // Each goes first every other iteration, so that neither always follows the other's fsync.
      const bool storeFirst = n % 2 == 1;
      double ours = 0, theirs = 0;
      auto timeStore = [&] {
        const auto start = Clock::now();
        store.setObject(Value::string(value), name);
        const bool written = store.synchronize();
        ours = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        if (!written) state.SkipWithError("synchronize failed");
        return written;
      };
      auto timeSqlite = [&] {
        const std::uintmax_t logBefore = sizeOr0(sqliteFolder / "kv.db-wal");
        const auto start = Clock::now();
        const bool committed = table.change(name, value);
        theirs = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        (sizeOr0(sqliteFolder / "kv.db-wal") > logBefore ? grew : inPlace).push_back(theirs);
        if (!committed) state.SkipWithError(table.failure.c_str());
        return committed;
      };
      if (!(storeFirst ? timeStore() && timeSqlite() : timeSqlite() && timeStore())) break;
      storeTimes.push_back(ours);
      sqliteTimes.push_back(theirs);
      ratios.push_back(ours / theirs);
    }
  }
  const double storeUs = percentile(storeTimes, 0.5), sqliteUs = percentile(sqliteTimes, 0.5);
  auto mean = [](const std::vector<double>& v) {
    double sum = 0;
    for (double x : v) sum += x;
    return v.empty() ? 0 : sum / static_cast<double>(v.size());
  };
  state.counters["storeUs"] = storeUs;
  state.counters["sqliteUs"] = sqliteUs;
  state.counters["ratio"] = sqliteUs > 0 ? storeUs / sqliteUs : 0;
  // The means take in the slow operations too (the store's compactions, SQLite's checkpoints).
  state.counters["meanRatio"] = mean(sqliteTimes) > 0 ? mean(storeTimes) / mean(sqliteTimes) : 0;
  // SQLite's commits that made its log longer, and their median beside the others': a commit
  // that grows a file has its new size to sync too, as each of the store's appends has.
  state.counters["sqliteGrewShare"] = sqliteTimes.empty() ? 0 : static_cast<double>(grew.size()) / static_cast<double>(sqliteTimes.size());
  state.counters["sqliteGrewUs"] = percentile(grew, 0.5);
  state.counters["sqliteInPlaceUs"] = percentile(inPlace, 0.5);
  state.counters["ratioP10"] = percentile(ratios, 0.1);
  state.counters["ratioP90"] = percentile(ratios, 0.9);
  fs::remove_all(storeFolder);
  fs::remove_all(sqliteFolder);
}

BENCHMARK(BM_Store)->Name("Store")->Arg(1 << 10)->Arg(100 << 10)->Arg(1 << 20);
BENCHMARK(BM_StoreRewrite)->Name("StoreRewrite")->Arg(1 << 10)->Arg(100 << 10)->Arg(1 << 20);
BENCHMARK(BM_SQLite)->Name("SQLite")->Arg(1 << 10)->Arg(100 << 10)->Arg(1 << 20);
BENCHMARK(BM_Paired)->Name("Paired")->Arg(1 << 10)->Arg(100 << 10)->Arg(1 << 20);

}  // namespace

int main(int argc, char** argv) {
  ThrowAwayHome home("kv-sync-bench");
  scratch = &home;
  benchmark::AddCustomContext("scratch_fs", FileSystemName(home.path().string()));
  benchmark::AddCustomContext("sqlite", sqlite3_libversion());
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
