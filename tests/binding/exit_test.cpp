// Saves survive the end of the process, however it ends. Each case runs a host process that
// loads the plug-in, sets values (and writes a document) and ends one way, then a new process
// that reads everything back on the same device.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/ExitValues.h"
#include "support/Files.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;

namespace {

struct Case {
  const char* ending;     // how the writing process ends (see ExitChild.cpp)
  bool seeded;            // an earlier launch left a device file
  bool synchronizeFirst;  // the writer synchronizes once, then sets the late values
  const char* document;   // a document written just before the end, or "-"
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.ending << (c.seeded ? ", seeded" : ", fresh") << (c.synchronizeFirst ? ", synchronized first" : "")
      << (std::string(c.document) != "-" ? ", document " + std::string(c.document) : "");
}

std::string plist(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + body + "</dict></plist>\n";
}

bool killed(const char* ending) {
  return std::string(ending) == "_exit" || std::string(ending) == "SIGTERM" || std::string(ending) == "SIGKILL";
}

class ExitHost : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path app = home_ / "Game.app";
    writeFile(app / "Contents/Info.plist",
              plist("<key>CFBundleIdentifier</key><string>com.example.game</string>"
                    "<key>CFBundleExecutable</key><string>Game</string>"));
    writeFile(app / "Contents/Entitlements.plist",
              plist(std::string("<key>com.apple.developer.ubiquity-kvstore-identifier</key><string>TEAM.com.example.game</string>"
                                "<key>com.apple.developer.ubiquity-container-identifiers</key><array><string>") +
                    exitvalues::kContainer + "</string></array>"));
    setenv("HOME", home_.path().c_str(), 1);
    setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
    setenv("XDG_STATE_HOME", (home_ / "state").c_str(), 1);
    setenv("ICLOUD_ACCOUNT", (home_ / "account").c_str(), 1);
    setenv("ICLOUD_SYSTEM_LOG", (home_ / "system.log").c_str(), 1);
    setenv("ICLOUD_APP_BUNDLE", app.c_str(), 1);
    // No device name: the first launch makes this machine's device id and later ones keep it,
    // as on a user's machine.
    unsetenv("ICLOUD_DEVICE");
  }

  // Runs the child with the arguments; its wait status. Its output goes to the test's log.
  int run(const std::vector<std::string>& arguments) {
    const fs::path output = home_ / ("child-" + std::to_string(children_++) + ".txt");
    std::vector<std::string> all = {EXIT_CHILD_PATH, ICLOUD_BUNDLE_PATH};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      if (arguments.size() > 1 && arguments[1] == "fork") {
        // LeakSanitizer in a forked child cannot see the stacks of the parent's other threads
        // (they do not exist there) and reports what only they point to; the rest of the suite
        // checks for leaks.
        std::string options = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
        ::setenv("ASAN_OPTIONS", (options + (options.empty() ? "" : ":") + "detect_leaks=0").c_str(), 1);
      }
      ::execv(argv[0], argv.data());
      std::_Exit(127);
    }
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        ADD_FAILURE() << "the child did not end";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::string said = readFile(output);
    output_ = said;
    if (!said.empty()) std::cout << "[" << all[2] << (all.size() > 3 ? " " + all[3] : "") << "] " << said;
    return status;
  }

  // Files of the store folder that a damaged write or a set-aside file would leave.
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(home_ / "account/kvstore", ec);
         !ec && it != fs::recursive_directory_iterator(); ++it) {
      std::string name = it->path().filename().string();
      const bool deviceFile = name.ends_with(".json") && !name.starts_with('.') && name.find(".corrupt-") == std::string::npos;
      if (it->is_regular_file() && !deviceFile) out.push_back(name);
    }
    return out;
  }

  std::size_t deviceFiles() {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(home_ / "account/kvstore", ec);
         !ec && it != fs::recursive_directory_iterator(); ++it)
      n += it->is_regular_file() && it->path().extension() == ".json" ? 1 : 0;
    return n;
  }

  TempDir home_;
  int children_ = 0;
  std::string output_;  // what the last child printed
};

class ExitTest : public ExitHost, public ::testing::WithParamInterface<Case> {};

TEST_P(ExitTest, EverySavedValueReadsBackInTheNextProcess) {
  const Case& c = GetParam();
  if (c.seeded) {
    ASSERT_EQ(run({"seed"}), 0);
  }

  const int status = run({"write", c.ending, c.synchronizeFirst ? "1" : "0", c.document});
  const std::string ending = c.ending;
  if (ending == "SIGTERM" || ending == "SIGKILL") {
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), ending == "SIGTERM" ? SIGTERM : SIGKILL);
  } else {
    // Anything else (an abort, a crash, a sanitizer's report) is a fault at exit.
    ASSERT_TRUE(WIFEXITED(status)) << "the writer ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }

  // A killed process keeps what its synchronize wrote; one that exits keeps everything.
  const int read = run({"read", killed(c.ending) ? "early" : "all", c.seeded ? "1" : "0", c.document});
  ASSERT_TRUE(WIFEXITED(read)) << "the reader ended by signal " << WTERMSIG(read);
  EXPECT_EQ(WEXITSTATUS(read), 0);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  // One device: every launch of this machine wrote the same file.
  EXPECT_EQ(deviceFiles(), 1u);
}

// A write that fails at exit is logged, to the console and the system log, and nothing crashes.
TEST_F(ExitTest, AFailedWriteAtExitIsLogged) {
  const int status = run({"write", "exit-unwritable", "1", "-"});
  ASSERT_TRUE(WIFEXITED(status)) << "the writer ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(output_.find("Could not save the key-value store"), std::string::npos) << output_;
  EXPECT_NE(readFile(home_ / "system.log").find("Could not save the key-value store"), std::string::npos);
}

// A host that unloads the plug-in before its launch notification, then posts it.
TEST_F(ExitTest, UnloadingBeforeTheLaunchLeavesNothingToCrashInto) {
  const int status = run({"unload-before-launch"});
  ASSERT_TRUE(WIFEXITED(status)) << "the host ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Twenty files of 5 MB added just before the end, from the same file system or another one (a
// tmpfs): every add reaches the cloud by the next launch, nothing of them is left behind, and a
// process that exits says how many uploads wait, exactly those not in the cloud yet.
struct AddCase {
  const char* ending;
  bool otherFileSystem;
};

void PrintTo(const AddCase& c, std::ostream* os) {
  *os << c.ending << (c.otherFileSystem ? ", from another file system" : ", from the same file system");
}

class AddsThenExit : public ExitHost, public ::testing::WithParamInterface<AddCase> {
 protected:
  void TearDown() override {
    std::error_code ec;
    if (!shm_.empty()) fs::remove_all(shm_, ec);
  }
  fs::path shm_;
};

TEST_P(AddsThenExit, EveryAddReachesTheCloudByTheNextLaunch) {
  constexpr int kFiles = 20;
  const AddCase& c = GetParam();
  fs::path source = home_ / "sources";
  if (c.otherFileSystem) {
    struct stat shm {}, home {};
    std::string pattern = "/dev/shm/exit-adds-XXXXXX";
    if (::stat("/dev/shm", &shm) != 0 || ::stat(home_.path().c_str(), &home) != 0 || shm.st_dev == home.st_dev ||
        !::mkdtemp(pattern.data()))
      GTEST_SKIP() << "no tmpfs at /dev/shm apart from the test's folder";
    shm_ = source = pattern;
  }
  fs::create_directories(source);
  const int status = run({"add", c.ending, std::to_string(kFiles), source.string()});
  if (std::string(c.ending) == "SIGKILL") {
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
  } else {
    ASSERT_TRUE(WIFEXITED(status)) << "the writer ended by signal " << WTERMSIG(status);
    ASSERT_EQ(WEXITSTATUS(status), 0);
    // The exit step's count: every add that is not in the cloud yet.
    int uploaded = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(home_ / "account/containers" / exitvalues::kContainer, ec))
      uploaded += e.is_regular_file() && e.path().filename().string().front() != '.' ? 1 : 0;
    std::smatch m;
    int waiting = std::regex_search(output_, m, std::regex("(\\d+) uploads wait for the next launch")) ? std::stoi(m[1]) : 0;
    EXPECT_EQ(uploaded + waiting, kFiles) << output_;
  }
  const int read = run({"read-adds", std::to_string(kFiles), source.string()});
  ASSERT_TRUE(WIFEXITED(read)) << "the reader ended by signal " << WTERMSIG(read);
  EXPECT_EQ(WEXITSTATUS(read), 0) << output_;
}

INSTANTIATE_TEST_SUITE_P(Endings, AddsThenExit,
                         ::testing::Values(AddCase{"return", false}, AddCase{"exit-thread", false},
                                           AddCase{"SIGKILL", false}, AddCase{"return", true}, AddCase{"exit", true},
                                           AddCase{"SIGKILL", true}),
                         [](const ::testing::TestParamInfo<AddCase>& param) {
                           std::string n = param.param.ending;
                           for (char& ch : n)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n + (param.param.otherFileSystem ? "_otherFileSystem" : "_sameFileSystem");
                         });

std::vector<Case> cases() {
  std::vector<Case> out;
  for (const char* ending : {"return", "exit", "exit-thread", "dlclose", "fork"})
    for (bool seeded : {false, true})
      for (bool synchronizeFirst : {false, true}) out.push_back({ending, seeded, synchronizeFirst, "-"});
  for (const char* ending : {"_exit", "SIGTERM", "SIGKILL"})
    for (bool seeded : {false, true}) out.push_back({ending, seeded, true, "-"});
  // A document with a non-ASCII name written into the container just before the end.
  for (const char* ending : {"return", "exit", "exit-thread", "dlclose"})
    out.push_back({ending, false, false, "Spielst\xC3\xA4nde-\xC3\xBC.sav"});
  return out;
}

std::string name(const ::testing::TestParamInfo<Case>& info) {
  std::string n = info.param.ending;
  for (char& ch : n)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  n += info.param.seeded ? "_seeded" : "_fresh";
  n += info.param.synchronizeFirst ? "_synchronized" : "";
  n += std::string(info.param.document) != "-" ? "_document" : "";
  return n;
}

INSTANTIATE_TEST_SUITE_P(Endings, ExitTest, ::testing::ValuesIn(cases()), name);

}  // namespace
