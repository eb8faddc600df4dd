// Searching the system log for the entitlement line, as the plug-in does after a failed
// synchronize, over a log of about 200 MB that holds no matching line; beside `grep -F -c` of
// the same text over the same file (a child process per iteration) and memmem over the same
// bytes already in memory. All three report bytes per second of wall-clock time.

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/LogRecord.h"
#include "platform/Value.h"
#include "platform/asl.h"

// Times three ways of finding one text in the same generated log. main builds the log in memory,
// makes sure the needle is absent, writes the bytes to a temporary folder and only then runs the
// benchmarks. logPath and logBytes are filled before that and shared by the benchmark functions,
// so the rates rest on one byte count. Since nothing matches, a search cannot stop early at a hit;
// a benchmark that does find one reports an error instead of a rate.
extern char** environ;

namespace {

const std::string kNeedle = "com.example.game has no valid com.apple.developer.ubiquity-kvstore-identifier entitlement";
// 200 * 1,048,576 = 209,715,200 bytes. This is a lower bound: makeLog stops after the record that
// reaches it.
constexpr std::size_t kLogSize = 200u << 20;

std::string logPath;
std::string logBytes;  // the file's bytes, for memmem

// Records like the ones a desktop session leaves: a handful of senders, messages of 40 to 200
// bytes made of everyday log phrases, now and then one that nearly matches the needle.
std::string makeLog(std::size_t size) {
  static const char* const kSenders[] = {"Game",         "Mono",          "launcher",       "audio-server",
                                         "net-monitor",  "window-server", "updater",        "shader-cache",
                                         "input-daemon", "cloud-sync",    "crash-reporter", "power-manager"};
  // Two phrases are near misses of kNeedle: one differs in the application id but shares the rest,
  // the other matches from the start through "com.apple.developer." and then differs.
  static const char* const kPhrases[] = {
      "connection to the update service timed out after 30 s;",
      "frame took 18.2 ms (budget 16.6 ms)",
      "loaded 312 textures from /home/player/.cache/game/textures",
      "received \"didFinishLaunching\" notification",
      "retrying request #4 with back-off 2.5 s",
      "device \xE2\x80\x9CUSB Audio\xE2\x80\x9D changed its sample rate to 48000 Hz",
      "key-value store synchronized: 14 keys, 2 changed",
      "could not open C:\\Games\\save.dat\tusing defaults",
      "memory pressure warning: 812 MB resident",
      "com.example.other has no valid com.apple.developer.ubiquity-kvstore-identifier entitlement",
      "com.example.game has no valid com.apple.developer.icloud-container-identifiers entitlement",
      "metadata query gathered 27 items in 4 ms",
      "user switched to the controller profile \xE2\x80\x9Cpad 2\xE2\x80\x9D",
      "socket closed by peer",
      "scheduling background task 'cache-trim' in 300 s",
  };
  // The fixed seed, with a plain modulo instead of a library distribution, makes the same picks on
  // every run, so results of separate runs compare.
  std::mt19937_64 random(20261222);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  std::string bytes;
  // The last record starts below `size` and may end past it; the extra room is there for that
  // overshoot.
  bytes.reserve(size + 1024);
  for (std::uint64_t i = 0; bytes.size() < size; ++i) {
    // pick(161) gives 0 to 160, so the length is 40 to 200 bytes.
    const std::size_t length = 40 + pick(161);
    std::string text;
    while (text.size() < length) {
      if (!text.empty()) text += ' ';
      text += kPhrases[pick(std::size(kPhrases))];
    }
    // The phrases were joined until they reached at least `length`, so this only cuts. The cut may
    // fall inside a three-byte quotation mark, and the message then ends up to two bytes shorter.
    text.resize(length);
    while (!platform::IsValidUTF8(text)) text.pop_back();  // do not cut a character in two
    const std::uint64_t seconds = 1798000000 + i / 50;
    platform::LogMessage message;
    // The offsets keep each field at a fixed width without padding: minutes and seconds run from
    // 10 to 59, the fraction from 100000 to 999999. Record 75 gets 14:11:35.100075Z. Minutes wrap
    // after 2,500 records, so times do not rise steadily through the log.
    message.set("Time", "2026-12-22T14:" + std::to_string(10 + seconds % 50) + ":" + std::to_string(10 + i % 50) + "." +
                            std::to_string(100000 + i % 900000) + "Z");
    message.set("Host", "workstation");
    message.set("Sender", kSenders[pick(std::size(kSenders))]);
    message.set("PID", std::to_string(1000 + pick(30000)));
    message.set("TID", std::to_string(1000 + pick(30000)));
    message.set("Level", std::to_string(3 + pick(4)));
    message.set("Message", std::move(text));
    bytes += platform::EncodeLogRecord(message);
  }
  return bytes;
}

void BM_AslSearch(benchmark::State& state) {
  for (auto _ : state) {
    // The query is built and freed inside the timed loop, so its cost counts as part of each
    // search.
    platform::aslmsg query = platform::asl_new(platform::ASL_TYPE_QUERY);
    platform::asl_set_query(query, platform::ASL_KEY_MSG, kNeedle.c_str(),
                            platform::ASL_QUERY_OP_EQUAL | platform::ASL_QUERY_OP_SUBSTRING);
    platform::aslresponse response = platform::asl_search(nullptr, query);
    int found = 0;
    while (platform::aslresponse_next(response)) ++found;
    platform::aslresponse_free(response);
    platform::asl_free(query);
    if (found != 0) state.SkipWithError("the log holds a matching line");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * logBytes.size()));
}

void BM_GrepCount(benchmark::State& state) {
  for (auto _ : state) {
    int out[2];
    if (pipe(out) != 0) {
      state.SkipWithError("pipe failed");
      break;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, out[1]);
    // argv takes pointers to writable characters, so the constant needle is copied; the copy must
    // outlive the spawn call.
    std::string needle = kNeedle;
    char grep[] = "grep", fixed[] = "-F", count[] = "-c";
    char* argv[] = {grep, fixed, count, needle.data(), logPath.data(), nullptr};
    pid_t child = 0;
    const int spawned = posix_spawnp(&child, "grep", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end must be closed before the read: while it is open, a grep that ended
    // without output would leave the read blocked instead of giving end of file.
    close(out[1]);
    char answer[32] = {};
    // Blocks until grep prints its count, which it does after scanning the whole file. One byte is
    // held back so that the zeroed buffer stays terminated.
    ssize_t got = spawned == 0 ? read(out[0], answer, sizeof answer - 1) : -1;
    close(out[0]);
    int status = 0;
    if (spawned == 0) waitpid(child, &status, 0);
    // grep exits with 1 when no line matches, so the printed count decides here, not the exit
    // status.
    if (got <= 0 || std::strcmp(answer, "0\n") != 0) {
      state.SkipWithError("grep did not count 0 matching lines");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * logBytes.size()));
}

void BM_Memmem(benchmark::State& state) {
  for (auto _ : state) {
    const void* hit = memmem(logBytes.data(), logBytes.size(), kNeedle.data(), kNeedle.size());
    // Keeps the compiler from dropping a search whose result is otherwise hardly used.
    benchmark::DoNotOptimize(hit);
    if (hit) state.SkipWithError("the log holds the needle");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * logBytes.size()));
}

BENCHMARK(BM_AslSearch)->Unit(benchmark::kMillisecond)->UseRealTime();
// Wall-clock time matters most here: grep's work happens in a child process, which this process's
// own CPU time would leave out.
BENCHMARK(BM_GrepCount)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Memmem)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  std::string pattern = (std::filesystem::temp_directory_path() / "system-log-bench-XXXXXX").string();
  // mkdtemp replaces the X's in place, so `pattern` holds the real folder name only after this
  // call.
  if (!mkdtemp(pattern.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::filesystem::path dir = pattern;
  // The process's platform keeps everything it writes in the temporary folder.
  logPath = (dir / "system.log").string();
  // Set before makeLog, which makes the first platform calls in this program.
  setenv("ICLOUD_SYSTEM_LOG", logPath.c_str(), 1);
  setenv("HOME", dir.c_str(), 1);
  setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
  setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);

  logBytes = makeLog(kLogSize);
  int status = 0;
  if (logBytes.find(kNeedle) != std::string::npos) {
    std::fputs("the generated log holds the needle\n", stderr);
    status = 1;
  } else if (!(std::ofstream(logPath, std::ios::binary) << logBytes)) {
    std::fputs("could not write the log\n", stderr);
    status = 1;
  } else {
    // The temporary stream in the condition above is already destroyed, and the file closed,
    // before any benchmark opens it.
    benchmark::AddCustomContext("log bytes", std::to_string(logBytes.size()));
    benchmark::RunSpecifiedBenchmarks();
  }
  benchmark::Shutdown();
  std::error_code ignored;
  // Reached after the failures above as well, so the large log is not left behind; the error code
  // overload keeps a failed removal from throwing or changing the exit status.
  std::filesystem::remove_all(dir, ignored);
  return status;
}
