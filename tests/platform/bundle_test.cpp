// Code bundles: opening, loading, finding a class and its operations; the bridge bundle.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

// The console header comes first on purpose: the class's "%@" text must be found whichever
// header was included first.
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "platform/NSBundle.h"
#include "platform/NSLog.h"
#include "bridge/KavoMonoBridge.h"

namespace {

namespace fs = std::filesystem;
using platform::NSBundle;

// The selector is matched as a whole, colons included; the near misses tested below must not find
// it.
constexpr const char* kSendSelector = "monoSendMessage:method:param:";

// Null stands for no bundle, a failed load or an absent class alike. The bundle object is gone on
// return while callers keep using the class, so the loaded code has to outlive it.
const PlatformClass* loadedClass(const char* bundlePath, const char* className) {
  auto bundle = NSBundle::bundleWithPath(bundlePath);
  if (!bundle || !bundle->load()) return nullptr;
  return bundle->classNamed(className);
}

TEST(BundleWithPath, NothingAtThePathIsNoBundle) {
  TempDir dir;
  // A symlink can be created without its target, so the link exists but following it leads
  // nowhere.
  fs::create_symlink(dir / "gone", dir / "dangling");
  // In the last entry, the explicit length 5 counts the NUL and the four characters after it.
  // Without it the suffix would be empty and the path would name the real bundle, which opens.
  const std::vector<std::string> paths = {
      "",
      (dir / "KavoMonoBridgeMac.bundle").string(),
      (dir / "dangling").string(),
      // The file exists up to the NUL; the path given does not.
      std::string(KAVO_BRIDGE_PATH) + std::string("\0.old", 5),
  };
  for (const auto& path : paths) EXPECT_EQ(NSBundle::bundleWithPath(path), nullptr) << path;
}

// Both paths exist, so opening succeeds and the failure shows only at load: one is plain text, the
// other a directory.
TEST(BundleLoad, CodeThatCannotBeLoadedFailsWithOneLineNamingTheReason) {
  TempDir dir;
  fs::path text = dir / "Text.bundle";
  std::ofstream(text) << std::string(200, 'x') << "\n";
  fs::path folder = dir / "Folder.bundle";
  fs::create_directories(folder / "Contents");

  for (const fs::path& path : {text, folder}) {
    SCOPED_TRACE(path.string());
    auto bundle = NSBundle::bundleWithPath(path.string());
    ASSERT_NE(bundle, nullptr);
    // Created inside the loop, so the single line expected below belongs to this path alone.
    LogCapture log;
    EXPECT_FALSE(bundle->load());
    EXPECT_FALSE(bundle->isLoaded());
    EXPECT_EQ(bundle->classNamed("KavoMonoBridge"), nullptr);

    // The line carries what the system said about this very file.
    ASSERT_EQ(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL), nullptr);
    // dlerror describes the latest failure and then forgets it, so its text is copied right after
    // the dlopen above has failed.
    const std::string reason = dlerror();
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(path.string()), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(reason), std::string::npos) << lines[0];
  }
}

TEST(BridgeBundle, LoadsAndOffersItsClassWithTheMessageOperation) {
  auto bundle = NSBundle::bundleWithPath(KAVO_BRIDGE_PATH);
  ASSERT_NE(bundle, nullptr);
  EXPECT_EQ(bundle->classNamed("KavoMonoBridge"), nullptr) << "found before the code is loaded";

  LogCapture log;
  ASSERT_TRUE(bundle->load());
  EXPECT_TRUE(bundle->load()) << "loading twice";
  EXPECT_TRUE(bundle->isLoaded());
  EXPECT_TRUE(log.lines().empty());

  const PlatformClass* cls = bundle->classNamed("KavoMonoBridge");
  ASSERT_NE(cls, nullptr);
  EXPECT_STREQ(cls->name, "KavoMonoBridge");
  EXPECT_TRUE(platform::RespondsToSelector(cls, kSendSelector));
  EXPECT_NE(platform::MethodForSelector(cls, kSendSelector), nullptr);
  // One part too few, one too many, no colons, and empty: matching by prefix or by the first word
  // would accept some of these.
  for (const char* other : {"monoSendMessage:method:", "monoSendMessage:method:param:extra:", "monoSendMessage", ""}) {
    EXPECT_FALSE(platform::RespondsToSelector(cls, other)) << other;
    EXPECT_EQ(platform::MethodForSelector(cls, other), nullptr) << other;
  }

  for (const char* absent : {"KavoMonoBridgeX", "Kavo", "", "NSBundle"})
    EXPECT_EQ(bundle->classNamed(absent), nullptr) << absent;
  // The length 16 is the 14 letters of the name, the NUL and the X. A lookup that stopped at the
  // NUL would wrongly find the class.
  EXPECT_EQ(bundle->classNamed(std::string_view("KavoMonoBridge\0X", 16)), nullptr);

  // Another bundle object for the same file reaches the same loaded code.
  EXPECT_EQ(loadedClass(KAVO_BRIDGE_PATH, "KavoMonoBridge"), cls);
}

TEST(BridgeBundle, ARelativePathIsTheFileInTheCurrentFolder) {
  const fs::path bridge(KAVO_BRIDGE_PATH);
  const fs::path previous = fs::current_path();
  fs::current_path(bridge.parent_path());
  auto bundle = NSBundle::bundleWithPath(bridge.filename().string());
  // The current folder belongs to the whole process, so it is put back before any assertion can
  // leave the test. It also means the load below works only if the path was made absolute when the
  // bundle was opened.
  fs::current_path(previous);

  ASSERT_NE(bundle, nullptr);
  EXPECT_EQ(fs::path(bundle->bundlePath()), fs::absolute(bridge));
  LogCapture log;
  ASSERT_TRUE(bundle->load()) << (log.lines().empty() ? "" : log.lines()[0]);
  EXPECT_NE(bundle->classNamed("KavoMonoBridge"), nullptr);
}

// The set is compared exactly, so an extra export fails the test just as a missing one does.
TEST(BridgeBundle, ExportsOnlyItsClassAndTheReceiverRegistration) {
  // Lists the dynamic symbols the file defines, leaving out those it imports; the posix format
  // puts the name first on each row. The quotes keep a path with spaces as one shell word.
  std::string command = std::string("nm -D --defined-only --format=posix '") + KAVO_BRIDGE_PATH + "' 2>/dev/null";
  // With pclose as the deleter, the pipe is closed on every way out of the test.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  ASSERT_TRUE(pipe);
  std::set<std::string> names;
  char line[4096];
  while (std::fgets(line, sizeof line, pipe.get())) {
    std::string row(line);
    names.insert(row.substr(0, row.find(' ')));
  }
  EXPECT_EQ(names, (std::set<std::string>{"PlatformClass_KavoMonoBridge", "KavoMonoBridgeSetReceiver"}));
}

// What the host's receiver saw.
struct Delivery {
  // Owned copies, because the sender may free its texts once the call returns. A null param is
  // stored as an empty text, and paramIsNull keeps the two apart.
  std::string target, method, param;
  bool paramIsNull;
  std::thread::id thread;
};
// Global because the receivers registered below are lambdas that capture nothing and have no other
// place to put what they see.
std::vector<Delivery> delivered;
std::vector<Delivery> deliveredToOther;

// A std::string must not be built from a null pointer, so null texts are replaced before the copy.
void record(std::vector<Delivery>& into, const char* target, const char* method, const char* param) {
  into.push_back({target ? target : "(null)", method ? method : "(null)", param ? param : "", param == nullptr,
                  std::this_thread::get_id()});
}

// The bridge's message operation, called the way the plug-in calls it, and its receiver
// registration, reached the way a host reaches it: dlopen of the same file, dlsym by name.
struct Bridge {
  PlatformMonoSendMessageIMP send = nullptr;
  void (*setReceiver)(KavoMonoBridgeReceiver) = nullptr;

  Bridge() {
    const PlatformClass* cls = loadedClass(KAVO_BRIDGE_PATH, "KavoMonoBridge");
    // MethodForSelector answers null for a null class, so a failed load leaves send null for the
    // tests to assert on. The generic function pointer has to be cast back to its real type before
    // it is called.
    send = reinterpret_cast<PlatformMonoSendMessageIMP>(platform::MethodForSelector(cls, kSendSelector));
    // Opening a file that is already loaded gives the same library again, so the receiver set
    // through this handle is the one that send uses. The handle stays open, which keeps
    // setReceiver valid.
    void* host = dlopen(KAVO_BRIDGE_PATH, RTLD_NOW | RTLD_LOCAL);
    if (host) setReceiver = reinterpret_cast<void (*)(KavoMonoBridgeReceiver)>(dlsym(host, "KavoMonoBridgeSetReceiver"));
  }
};

TEST(BridgeBundle, DeliversSynchronouslyToTheRegisteredReceiverWithTheExactTexts) {
  Bridge bridge;
  ASSERT_NE(bridge.send, nullptr);
  ASSERT_NE(bridge.setReceiver, nullptr);
  bridge.setReceiver([](const char* t, const char* m, const char* p) { record(delivered, t, m, p); });

  struct Case {
    const char* target;
    const char* method;
    const char* param;
  };
  // The second case checks that an empty param arrives as empty and not as null, the third that
  // UTF-8 bytes and escaped quotes pass through unchanged.
  const Case cases[] = {
      {"iCloudManager", "keyValueStoreDidChange", "[\"score\",\"level\"]"},
      {"iCloudManager", "entitlementsMissing", ""},
      {"iCloudManager", "documentStoreUpdated", "[{\"name\":\"caf\xc3\xa9.txt\"}]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    delivered.clear();
    // Heap copies freed right after the call: the receiver saw them while they were alive.
    std::string target = c.target, method = c.method, param = c.param;
    bridge.send(target.c_str(), method.c_str(), param.c_str());
    // Nothing waits between the send and this check, so a delivery queued for later would fail
    // here.
    ASSERT_EQ(delivered.size(), 1u) << "not delivered before the call returned";
    EXPECT_EQ(delivered[0].target, c.target);
    EXPECT_EQ(delivered[0].method, c.method);
    EXPECT_EQ(delivered[0].param, c.param);
    EXPECT_FALSE(delivered[0].paramIsNull);
    EXPECT_EQ(delivered[0].thread, std::this_thread::get_id());
  }

  // A replacement receiver gets every later message; unregistering drops them.
  delivered.clear();
  bridge.setReceiver([](const char* t, const char* m, const char* p) { record(deliveredToOther, t, m, p); });
  bridge.send("iCloudManager", "entitlementsMissing", "");
  EXPECT_TRUE(delivered.empty());
  EXPECT_EQ(deliveredToOther.size(), 1u);

  // The receiver is state of the loaded library, not of this Bridge object, so it would otherwise
  // stay registered after the test.
  bridge.setReceiver(nullptr);
  bridge.send("iCloudManager", "entitlementsMissing", "");
  EXPECT_TRUE(delivered.empty());
  EXPECT_EQ(deliveredToOther.size(), 1u);
}

TEST(BridgeBundle, DropsMessagesSilentlyBeforeAnyReceiverIsRegistered) {
  Bridge bridge;
  ASSERT_NE(bridge.send, nullptr);
  LogCapture log;
  bridge.send("iCloudManager", "entitlementsMissing", "");
  // A null param takes the same silent path when there is nobody to deliver to.
  bridge.send("iCloudManager", "keyValueStoreDidChange", nullptr);
  EXPECT_TRUE(log.lines().empty());
}

// Registration races with delivery (ThreadSanitizer reports a plain pointer here): every message
// reaches whichever receiver is registered at that moment, or none.
std::atomic<int> receivedByA{0}, receivedByB{0};

TEST(BridgeBundle, ReceiverCanBeReplacedWhileMessagesAreDelivered) {
  Bridge bridge;
  ASSERT_NE(bridge.send, nullptr);
  ASSERT_NE(bridge.setReceiver, nullptr);
  const KavoMonoBridgeReceiver a = [](const char*, const char*, const char*) { receivedByA.fetch_add(1); };
  const KavoMonoBridgeReceiver b = [](const char*, const char*, const char*) { receivedByB.fetch_add(1); };

  std::atomic<bool> done{false};
  std::thread registrar([&] {
    // With i running 0, 1, 2, 3 the receiver is a, b, none, then a again, so sends also meet the
    // unregistered state.
    const KavoMonoBridgeReceiver cycle[] = {a, b, nullptr};
    for (unsigned i = 0; !done.load(); ++i) bridge.setReceiver(cycle[i % 3]);
  });
  constexpr int kMessages = 20000;
  for (int i = 0; i < kMessages; ++i) bridge.send("iCloudManager", "keyValueStoreDidChange", "[]");
  done = true;
  registrar.join();

  // Only an upper bound holds: messages sent while no receiver is registered are dropped, and how
  // many depends on the scheduling. A total above 20000 would mean a message was delivered twice.
  EXPECT_LE(receivedByA.load() + receivedByB.load(), kMessages);
  // The registrar has been joined and can no longer interfere, but it may have stopped at any
  // point of its cycle, so a known receiver is set before the exact count.
  bridge.setReceiver(a);
  const int before = receivedByA.load();
  bridge.send("iCloudManager", "keyValueStoreDidChange", "[]");
  EXPECT_EQ(receivedByA.load(), before + 1);
}

TEST(FixtureBundle, ABridgeClassWithoutTheMessageOperationDoesNotAnswerIt) {
  const PlatformClass* incomplete = loadedClass(INCOMPLETE_BRIDGE_PATH, "KavoMonoBridge");
  ASSERT_NE(incomplete, nullptr);
  EXPECT_STREQ(incomplete->name, "KavoMonoBridge");
  EXPECT_FALSE(platform::RespondsToSelector(incomplete, kSendSelector));
  EXPECT_EQ(platform::MethodForSelector(incomplete, kSendSelector), nullptr);
  // The class does have a working method table, so the refusals above concern the missing
  // operation alone.
  EXPECT_TRUE(platform::RespondsToSelector(incomplete, "monoSendMessage:method:"));

  // Both bundles export a class of the same name; each bundle answers with its own.
  const PlatformClass* bridge = loadedClass(KAVO_BRIDGE_PATH, "KavoMonoBridge");
  ASSERT_NE(bridge, nullptr);
  EXPECT_NE(bridge, incomplete);
  EXPECT_TRUE(platform::RespondsToSelector(bridge, kSendSelector));
  // Asked again now that both libraries are loaded: the second one must not take over the name.
  EXPECT_EQ(loadedClass(INCOMPLETE_BRIDGE_PATH, "KavoMonoBridge"), incomplete);
}

// Neither function is called; the two serve as distinct addresses to tell table entries apart.
void first() {}
void second() {}

TEST(MethodTable, TheClassOwnTableAnswersAndMalformedEntriesAnswerNothing) {
  const PlatformMethod methods[] = {
      {nullptr, &second},
      {"noFunction", nullptr},
      {"run:", &first},
      {"run:", &second},
  };
  // Looking up "run:" has to pass the entry with a null name and the one with another name, then
  // stop at the third, which gives &first.
  const PlatformClass cls = {"Sample", methods, 4};
  // The count claims three entries although there is no table, so the pointer has to be checked
  // before the count is believed.
  const PlatformClass noTable = {"Sample", nullptr, 3};
  // The entries are there but the count is 0, so the count and not the array's content must bound
  // the search.
  const PlatformClass emptyCount = {"Sample", methods, 0};

  EXPECT_EQ(platform::MethodForSelector(&cls, "run:"), &first) << "the first entry wins";
  EXPECT_FALSE(platform::RespondsToSelector(&cls, "noFunction"));
  // The entry with a null name must not pass for one with an empty name.
  EXPECT_FALSE(platform::RespondsToSelector(&cls, ""));
  EXPECT_FALSE(platform::RespondsToSelector(&noTable, "run:"));
  EXPECT_FALSE(platform::RespondsToSelector(&emptyCount, "run:"));
  EXPECT_FALSE(platform::RespondsToSelector(nullptr, "run:"));
  EXPECT_EQ(platform::MethodForSelector(nullptr, "run:"), nullptr);
}

TEST(ClassDescription, PrintsTheClassNameOrNull) {
  const PlatformClass* bridge = loadedClass(KAVO_BRIDGE_PATH, "KavoMonoBridge");
  ASSERT_NE(bridge, nullptr);
  // A valid pointer to a class without a name; it prints the same text as a null class pointer.
  const PlatformClass nameless = {nullptr, nullptr, 0};
  const PlatformClass* none = nullptr;

  LogCapture log;
  platform::NSLog("mono bridge: %@", bridge);
  platform::NSLog("mono bridge: %@", none);
  platform::NSLog("mono bridge: %@", &nameless);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"mono bridge: KavoMonoBridge", "mono bridge: (null)",
                                                   "mono bridge: (null)"}));
  // The description can be asked for directly and matches what %@ printed above.
  EXPECT_EQ(platform::DescribeArgument(bridge), "KavoMonoBridge");
}

}  // namespace
