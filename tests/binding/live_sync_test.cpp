// Two host processes on one machine, each with its own home, sharing one account folder: a value
// set and synchronised on one reaches the other's scripts as "keyValueStoreDidChange".

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/Files.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;

namespace {

std::string plist(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + body + "</dict></plist>\n";
}

// One machine of the account: its home, its application folder with the bridge, its device name.
struct Device {
  Device(const fs::path& account, const std::string& name) : account(account), name(name) {
    const fs::path app = home.path() / "Game.app";
    writeFile(app / "Contents/Info.plist", plist("<key>CFBundleIdentifier</key><string>com.example.game</string>"
                                                 "<key>CFBundleExecutable</key><string>Game</string>"));
    writeFile(app / "Contents/Entitlements.plist",
              plist("<key>com.apple.developer.ubiquity-kvstore-identifier</key><string>TEAM.com.example.game</string>"));
    fs::create_directories(app / "Contents/PlugIns");
    fs::copy_file(ICLOUD_BRIDGE_BUNDLE, app / "Contents/PlugIns/KavoMonoBridgeMac.bundle");
  }

  // Starts the host with the arguments; its output is read from *out.
  pid_t start(const std::vector<std::string>& arguments, int* out) {
    std::vector<std::string> all = {SYNC_CHILD_PATH, ICLOUD_BUNDLE_PATH};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    int pipes[2];
    if (::pipe2(pipes, O_CLOEXEC) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
      ::dup2(pipes[1], 1);
      const fs::path h = home.path();
      ::setenv("HOME", h.c_str(), 1);
      ::setenv("XDG_DATA_HOME", (h / "data").c_str(), 1);
      ::setenv("XDG_STATE_HOME", (h / "state").c_str(), 1);
      ::setenv("ICLOUD_SYSTEM_LOG", (h / "system.log").c_str(), 1);
      ::setenv("ICLOUD_APP_BUNDLE", (h / "Game.app").c_str(), 1);
      ::setenv("ICLOUD_ACCOUNT", account.c_str(), 1);
      ::setenv("ICLOUD_DEVICE", name.c_str(), 1);
      ::execv(argv[0], argv.data());
      std::_Exit(127);
    }
    ::close(pipes[1]);
    *out = pipes[0];
    return pid;
  }

  int run(const std::vector<std::string>& arguments) {
    int out = -1;
    pid_t pid = start(arguments, &out);
    std::string ignored;
    readUntil(out, "\x01", &ignored);
    ::close(out);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
  }

  // Reads into *text until it holds `what` or the output ends (60 s at most).
  static bool readUntil(int fd, const std::string& what, std::string* text) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (text->find(what) == std::string::npos && std::chrono::steady_clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buffer[4096];
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) return false;
      text->append(buffer, static_cast<std::size_t>(n));
    }
    return text->find(what) != std::string::npos;
  }

  fs::path account;
  std::string name;
  TempDir home;
};

TEST(LiveSyncProcesses, AValueSynchronisedOnOneDeviceReachesTheOthersScripts) {
  TempDir account;
  Device a(account.path(), "machine-a"), b(account.path(), "machine-b");
  ASSERT_EQ(a.run({"set", "level", "1"}), 0);

  int out = -1;
  pid_t listener = b.start({"listen", "score"}, &out);
  ASSERT_GT(listener, 0);
  std::string said;
  ASSERT_TRUE(Device::readUntil(out, "ready\n", &said)) << said;
  ASSERT_EQ(a.run({"set", "score", "42"}), 0);
  EXPECT_TRUE(Device::readUntil(out, "value 42\n", &said)) << said;
  ::close(out);
  int status = 0;
  ::waitpid(listener, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said;
  // Exactly the changed key: "level" was there before the listener started.
  EXPECT_NE(said.find("message keyValueStoreDidChange [\"score\"]\n"), std::string::npos) << said;
  EXPECT_EQ(said.find("level"), std::string::npos) << said;
}

}  // namespace
