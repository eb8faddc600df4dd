// The plug-in on the real Linux platform, as a host runs it: an application folder in a fresh
// home, the bridge in its plug-ins, the plug-in loaded by path with dlopen and called by name.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "additions/NSFileManager+Additions.h"
#include "binding/iCloudBinding.h"
#include "platform/MainQueue.h"
#include "platform/NSFileManager.h"
#include "platform/NSLog.h"
#include "platform/linux/FaultInjection.h"
#include "support/Bridge.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/Files.h"

namespace fs = std::filesystem;

namespace {

const char* kContainer = "iCloud.com.example.game";


std::string plist(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + body + "</dict></plist>\n";
}

// An exported function resolved by name, with the type its header declares.
#define EXPORTED(function) fn<decltype(&function)>(#function)

class LinuxEndToEnd : public ::testing::Test {
 protected:
  // Lays out Game.app and points every setting into the temporary home.
  void layOut(bool keyValueEntitlement, bool containerEntitlement, bool executableName = true) {
    app_ = home_ / "Game.app";
    std::string info = "<key>CFBundleIdentifier</key><string>com.example.game</string>";
    if (executableName) info += "<key>CFBundleExecutable</key><string>Game</string>";
    writeFile(app_ / "Contents/Info.plist", plist(info));
    std::string entitlements;
    if (keyValueEntitlement)
      entitlements += "<key>com.apple.developer.ubiquity-kvstore-identifier</key><string>TEAM.com.example.game</string>";
    if (containerEntitlement)
      entitlements += std::string("<key>com.apple.developer.ubiquity-container-identifiers</key><array><string>") +
                      kContainer + "</string></array>";
    writeFile(app_ / "Contents/Entitlements.plist", plist(entitlements));
    ASSERT_TRUE(BridgeRecorder::install(app_));
    setenv("HOME", home_.path().c_str(), 1);
    setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
    setenv("XDG_STATE_HOME", (home_ / "state").c_str(), 1);
    setenv("ICLOUD_ACCOUNT", (home_ / "account").c_str(), 1);
    setenv("ICLOUD_SYSTEM_LOG", (home_ / "system.log").c_str(), 1);
    setenv("ICLOUD_APP_BUNDLE", app_.c_str(), 1);
    bundle_ = dlopen(ICLOUD_BUNDLE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(bundle_, nullptr) << dlerror();
  }

  template <class F>
  F fn(const char* name) {
    void* s = dlsym(bundle_, name);
    EXPECT_NE(s, nullptr) << name;
    return reinterpret_cast<F>(s);
  }

  fs::path localContainer() const { return home_ / "data/CloudPlatform/Containers" / kContainer; }
  fs::path cloudContainer() const { return home_ / "account/containers" / kContainer; }

  std::vector<std::string> lists() { return BridgeRecorder::payloads("documentStoreUpdated"); }

  // Runs the main queue, as the host's loop does, until the condition holds (or ten seconds).
  template <class Done>
  bool runUntil(Done done) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      platform::RunMainQueueUntil([&] { return done(); }, 20);
    }
    return true;
  }

  // Starts the manager and waits for the first document list.
  void startAndGather() {
    ASSERT_EQ(EXPORTED(_iCloudIsiCloudAvailable)(), 1);
    ASSERT_EQ(EXPORTED(_iCloudHasKey)("nothing"), 0);  // creates the manager
    ASSERT_TRUE(runUntil([&] { return !lists().empty(); }));
  }

  TempDir home_;
  fs::path app_;
  void* bundle_ = nullptr;
  LogCapture log_;
};

TEST_F(LinuxEndToEnd, WithoutTheKeyValueEntitlementSynchronizeReportsItFirst) {
  layOut(false, false);
  auto synchronize = EXPORTED(_iCloudSynchronize);
  auto setString = EXPORTED(_iCloudSetString);
  auto stringForKey = EXPORTED(_iCloudStringForKey);
  setString("kept locally", "k");
  ASSERT_EQ(synchronize(), 0);
  // Delivered on the main thread before _iCloudSynchronize returned.
  auto messages = BridgeRecorder::messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].target, "iCloudManager");
  EXPECT_EQ(messages[0].method, "entitlementsMissing");
  EXPECT_EQ(messages[0].payload, "");
  EXPECT_TRUE(messages[0].onMainThread);
  char* value = stringForKey("k");
  EXPECT_STREQ(value, "kept locally");
  std::free(value);
}

TEST_F(LinuxEndToEnd, WithTheEntitlementSynchronizeSucceedsAndSendsNothing) {
  layOut(true, false);
  EXPECT_EQ(EXPORTED(_iCloudSynchronize)(), 1);
  EXPECT_TRUE(BridgeRecorder::payloads("entitlementsMissing").empty());
}

TEST_F(LinuxEndToEnd, AWritePastTheStoresLimitsReachesTheScriptsAsAChangeOfItsKey) {
  layOut(true, false);
  ASSERT_EQ(EXPORTED(_iCloudHasKey)("nothing"), 0);  // creates the manager
  const std::string tooLong(65, 'k');
  EXPORTED(_iCloudSetString)("value", tooLong.c_str());
  EXPORTED(_iCloudSetString)("kept", "short");
  ASSERT_TRUE(runUntil([&] { return !BridgeRecorder::payloads("keyValueStoreDidChange").empty(); }));
  EXPECT_EQ(BridgeRecorder::payloads("keyValueStoreDidChange"), std::vector<std::string>{"[\"" + tooLong + "\"]"});
  EXPECT_EQ(log_.count("reason for iCloud update: QuotaViolationChange"), 1u);
  EXPECT_EQ(EXPORTED(_iCloudHasKey)(tooLong.c_str()), 0);
  EXPECT_EQ(EXPORTED(_iCloudHasKey)("short"), 1);
}

TEST_F(LinuxEndToEnd, TheDocumentListFollowsTheContainer) {
  layOut(true, true);
  startAndGather();
  EXPECT_EQ(lists().front(), "[]");

  for (const char* name : {"a.sav", "b.sav", "c.sav"}) writeFile(localContainer() / name, name);
  ASSERT_TRUE(runUntil([&] {
    const std::string last = lists().back();
    return last.find("a.sav") != std::string::npos && last.find("b.sav") != std::string::npos &&
           last.find("c.sav") != std::string::npos;
  }));
  const std::string last = lists().back();
  for (const char* name : {"a.sav", "b.sav", "c.sav"})
    EXPECT_NE(last.find(std::string("{\"filename\":\"") + name + "\",\"isDownloaded\":true,\"contentChangedDate\":"),
              std::string::npos)
        << last;
}

TEST_F(LinuxEndToEnd, ACloudOnlyItemIsDownloadedOnRequest) {
  layOut(true, true);
  startAndGather();
  auto isDownloaded = EXPORTED(_iCloudIsFileDownloaded);
  auto isInCloud = EXPORTED(_iCloudIsFileInCloud);
  writeFile(cloudContainer() / "remote.sav", "from another machine");
  ASSERT_TRUE(runUntil([&] { return lists().back().find("\"remote.sav\",\"isDownloaded\":false") != std::string::npos; }));
  EXPECT_EQ(isInCloud("remote.sav"), 1);
  EXPECT_EQ(isDownloaded("remote.sav"), 0);
  EXPECT_EQ(log_.count("started downloading file from iCloud: remote.sav"), 1u);
  ASSERT_TRUE(runUntil([&] { return isDownloaded("remote.sav") == 1; }));
  std::ifstream in(localContainer() / "remote.sav");
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "from another machine");
}

TEST_F(LinuxEndToEnd, AddingAndEvictingKeepTheCloudCopy) {
  layOut(true, true);
  startAndGather();
  auto addFile = EXPORTED(_iCloudAddFile);
  auto evict = EXPORTED(_iCloudEvictFile);
  auto isDownloaded = EXPORTED(_iCloudIsFileDownloaded);
  fs::path work = home_ / "work";
  fs::create_directories(work);
  fs::current_path(work);
  writeFile(work / "saves/slot1/game.sav", "progress");
  ASSERT_EQ(addFile("saves/slot1/game.sav"), 1);
  EXPECT_FALSE(fs::exists(work / "saves/slot1/game.sav"));
  EXPECT_TRUE(fs::exists(localContainer() / "saves/slot1/game.sav"));
  ASSERT_TRUE(runUntil([&] { return fs::exists(cloudContainer() / "saves/slot1/game.sav"); }));
  ASSERT_TRUE(runUntil([&] { return lists().back().find("\"game.sav\",\"isDownloaded\":true") != std::string::npos; }));

  // Eviction waits for the upload to land: ask until the local copy is gone.
  ASSERT_TRUE(runUntil([&] {
    evict("saves/slot1/game.sav");
    return !fs::exists(localContainer() / "saves/slot1/game.sav");
  }));
  EXPECT_TRUE(fs::exists(cloudContainer() / "saves/slot1/game.sav"));
  ASSERT_TRUE(runUntil([&] { return lists().back().find("\"game.sav\",\"isDownloaded\":false") != std::string::npos; }));
  EXPECT_EQ(isDownloaded("saves/slot1/game.sav"), 0);  // and asks for it back
}

TEST_F(LinuxEndToEnd, HostileNamesTouchNothingOutsideTheContainer) {
  layOut(true, true);
  startAndGather();
  auto addFile = EXPORTED(_iCloudAddFile);
  auto evict = EXPORTED(_iCloudEvictFile);
  auto isDownloaded = EXPORTED(_iCloudIsFileDownloaded);
  auto isInCloud = EXPORTED(_iCloudIsFileInCloud);

  // A victim beside the container, and a link inside the container that points at it.
  fs::path outside = home_ / "data/CloudPlatform/victim";
  writeFile(outside / "x", "keep me");
  fs::create_symlink(outside, localContainer() / "link");
  fs::path work = home_ / "work";
  writeFile(work / "x", "a local file");
  fs::current_path(work);

  for (const char* name : {"../x", "../../victim/x", "/../../victim/x", "a/../../x", "link/x", "link/../x"}) {
    EXPECT_EQ(isInCloud(name), 0) << name;
    EXPECT_EQ(isDownloaded(name), 0) << name;
    evict(name);
    EXPECT_EQ(addFile(name), 0) << name;
  }
  EXPECT_EQ(addFile("x"), 1);  // the same file with a plain name is fine
  std::ifstream in(outside / "x");
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "keep me");
  EXPECT_FALSE(fs::exists(home_ / "data/CloudPlatform/x"));
  EXPECT_FALSE(fs::exists(home_ / "x"));
}

// A symbolic link put where the account holds a folder, pointing at a folder outside the account
// that holds a file of its own. A link below the account folder is refused: the store or the
// container it belongs to acts as if the account could not be written, and nothing outside is
// read, listed or written. The account folder itself may be a link (into a sync engine's share).
struct LinkCase {
  const char* name;
  const char* link;  // below the home
  bool storeWorks;
  bool containerWorks;
};

class LinuxEndToEndLinks : public LinuxEndToEnd, public ::testing::WithParamInterface<LinkCase> {};

// Every entry below a folder, relative to it.
std::vector<std::string> entriesBelow(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) out.push_back(fs::relative(e.path(), root).string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST_P(LinuxEndToEndLinks, ALinkBelowTheAccountFolderIsRefused) {
  const LinkCase& c = GetParam();
  const fs::path outside = home_ / "outside";
  writeFile(outside / "private-notes.txt", "not the game's");
  const fs::path link = home_ / c.link;
  fs::create_directories(link.parent_path());
  fs::create_symlink(outside, link);
  layOut(true, true);

  EXPORTED(_iCloudSetString)("value", "key");
  EXPECT_EQ(EXPORTED(_iCloudSynchronize)(), c.storeWorks ? 1 : 0);
  if (c.containerWorks) {
    startAndGather();
  } else {
    // No container: the manager lists no documents at all.
    EXPECT_EQ(EXPORTED(_iCloudHasKey)("nothing"), 0);
  }
  EXPECT_EQ(EXPORTED(_iCloudSynchronize)(), c.storeWorks ? 1 : 0);

  const fs::path work = home_ / "work";
  writeFile(work / "game.sav", "progress");
  fs::current_path(work);
  EXPECT_EQ(EXPORTED(_iCloudAddFile)("game.sav"), c.containerWorks ? 1 : 0);
  EXPECT_EQ(EXPORTED(_iCloudIsFileDownloaded)("private-notes.txt"), 0);
  if (c.containerWorks) {
    EXPECT_TRUE(runUntil([&] { return fs::exists(cloudContainer() / "game.sav"); }));
  }
  // Time for a download or a listing that should not happen.
  platform::RunMainQueueUntil([] { return false; }, 300);

  for (const std::string& list : lists()) EXPECT_EQ(list.find("private-notes"), std::string::npos) << list;
  EXPECT_FALSE(fs::exists(localContainer() / "private-notes.txt"));
  if (c.storeWorks && c.containerWorks) return;  // the account folder is the link: it is used
  EXPECT_EQ(entriesBelow(outside), std::vector<std::string>{"private-notes.txt"});
  EXPECT_EQ(readFile(outside / "private-notes.txt"), "not the game's");
  // Logged once, with the link's path.
  auto lines = log_.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [&](const std::string& l) { return l.find(link.string() + " ") != std::string::npos; }),
            1)
      << ::testing::PrintToString(lines);
}

INSTANTIATE_TEST_SUITE_P(
    , LinuxEndToEndLinks,
    ::testing::Values(LinkCase{"StoreFolder", "account/kvstore/TEAM.com.example.game", false, true},
                      LinkCase{"KeyValueFolder", "account/kvstore", false, true},
                      LinkCase{"Container", "account/containers/iCloud.com.example.game", true, false},
                      LinkCase{"AccountFolderItself", "account", true, true}),
    [](const ::testing::TestParamInfo<LinkCase>& param) { return std::string(param.param.name); });

TEST_F(LinuxEndToEnd, ApplicationSupportIsNamedAfterTheExecutable) {
  layOut(true, false);
  auto& files = platform::NSFileManager::defaultManager();
  for (int call = 0; call < 2; ++call) {
    std::optional<std::string> dir = Additions::applicationSupportDirectory(files);
    ASSERT_TRUE(dir) << "call " << call;
    EXPECT_EQ(*dir, (home_ / "data/Game").string());
    EXPECT_TRUE(fs::is_directory(*dir));
  }
  EXPECT_TRUE(log_.lines().empty());

  platform::NSErrorPtr error = std::make_shared<const platform::NSError>("stale", 1);
  auto nested = Additions::findOrCreateDirectory(files, platform::NSApplicationSupportDirectory,
                                                 platform::NSUserDomainMask, std::string("Game/saves/slot 1"), &error);
  ASSERT_TRUE(nested);
  EXPECT_TRUE(fs::is_directory(*nested));
  EXPECT_EQ(error, nullptr);

  // A kind with no path in the domain: an error of our domain, and nothing without an out-parameter.
  EXPECT_FALSE(Additions::findOrCreateDirectory(files, 99, platform::NSUserDomainMask, std::nullopt, nullptr));
  ASSERT_FALSE(Additions::findOrCreateDirectory(files, 99, platform::NSUserDomainMask, std::nullopt, &error));
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->domain(), "DirectoryLocationDomain");
  EXPECT_EQ(error->code(), 0);
  EXPECT_EQ(error->userInfo().size(), 3u);
  EXPECT_EQ(error->localizedDescription(), "No path found for directory in domain.");
  EXPECT_EQ(*error->userInfo().find("NSSearchPathDirectory"), platform::Value::integer(99));
  EXPECT_EQ(*error->userInfo().find("NSSearchPathDomainMask"), platform::Value::integer(1));
}

TEST_F(LinuxEndToEnd, ApplicationSupportWithoutAnExecutableNameIsTheFolderItself) {
  layOut(true, false, false);
  std::optional<std::string> dir = Additions::applicationSupportDirectory(platform::NSFileManager::defaultManager());
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, (home_ / "data").string());
  EXPECT_TRUE(fs::is_directory(*dir));
}

TEST_F(LinuxEndToEnd, ApplicationSupportThatCannotBeMadeIsLogged) {
  layOut(true, false);
  platform::posix::testing::ScopedFault cannotMake(
      {.call = platform::posix::Call::Mkdir, .error = EACCES, .below = (home_ / "data/Game").string()});
  EXPECT_FALSE(Additions::applicationSupportDirectory(platform::NSFileManager::defaultManager()));
  auto lines = log_.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("Unable to find or create application support directory:\nError Domain=", 0), 0u) << lines[0];
}

}  // namespace
