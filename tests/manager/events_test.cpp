// Host messages: the move to the main thread, the lazy bridge binding, external changes and the
// missing-entitlement diagnosis, on the in-memory platform with the real bridge bundle.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "manager/iCloudManager.h"
#include "platform/MainQueue.h"
#include "platform/NSLog.h"
#include "platform/SystemLog.h"
#include "platform/testing/MemoryPlatform.h"
#include "support/TempDir.h"

using platform::testing::MemoryPlatform;

namespace {

// What the scripts received, and whether it arrived on the main thread; console lines are kept
// in the same sequence so tests can check what came first.
struct Event {
  std::string kind;  // "message" or "log"
  // For a message these hold the target, the method and the payload. For a log line only a is
  // filled, with the text, and b and c stay empty.
  std::string a, b, c;
  bool nullPayload = false;
  bool onMainThread = false;
};

// Guards events. It is not recursive, and record, messages, logLines, eventCount and sequence each
// lock it, so code that already holds it must read events directly instead of calling them.
std::mutex eventsMutex;
// Entries are only appended, in the order they were recorded, so an index taken with eventCount()
// keeps marking the same point while more events arrive.
std::vector<Event> events;

void record(Event e) {
  std::lock_guard lock(eventsMutex);
  events.push_back(std::move(e));
}

// Returns copies, so a test can look through the result without the lock while other threads go on
// recording.
std::vector<Event> messages() {
  std::lock_guard lock(eventsMutex);
  std::vector<Event> out;
  for (auto& e : events)
    if (e.kind == "message") out.push_back(e);
  return out;
}

// The console lines logged from event `from` on.
std::vector<std::string> logLines(std::size_t from = 0) {
  std::lock_guard lock(eventsMutex);
  std::vector<std::string> out;
  // The start is an index into all events, not into the log lines alone, so it has to come from
  // eventCount() and not from the size of an earlier logLines() result.
  for (std::size_t i = from; i < events.size(); ++i)
    if (events[i].kind == "log") out.push_back(events[i].a);
  return out;
}

std::size_t eventCount() {
  std::lock_guard lock(eventsMutex);
  return events.size();
}

// Gives one text per event, so its indices match those of events. A log line stands as it is and a
// message becomes method(payload), without its target: method "m" with payload "1" reads "m(1)".
std::vector<std::string> sequence() {
  std::lock_guard lock(eventsMutex);
  std::vector<std::string> out;
  for (auto& e : events) out.push_back(e.kind == "log" ? e.a : e.b + "(" + e.c + ")");
  return out;
}

// Copies the texts during the call, so nothing here depends on how long the caller's pointers
// live. A null payload is stored as an empty text with nullPayload set, which keeps it apart from
// a real "". The thread is also sampled here, at the moment of delivery.
void receiver(const char* target, const char* method, const char* param) {
  record({"message", target ? target : "", method ? method : "", param ? param : "", param == nullptr,
          platform::IsMainThread()});
}

// Real delivers to receiver, WithoutSend has the bridge class but not its send operation, and None
// leaves the bundle file out of the application folder.
enum class Bridge { Real, WithoutSend, None };

class EventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // No document container here: its probe and query would add lines and messages of their own.
    platform_.removeSelector("NSFileManager", "URLForUbiquityContainerIdentifier:");
    // A test that wants another bridge calls install again before its first send. That is early
    // enough because the bridge is looked up only when a message is sent on the main thread.
    install(Bridge::Real);
  }

  // Lays out a fresh application folder with the bridge of that kind (a fresh path each time,
  // since a shared object once loaded from a path stays what that path loads).
  void install(Bridge bridge) {
    // The counter gives each call its own path: SetUp creates Game1.app, and a second install in
    // the same test creates Game2.app.
    appPath_ = app_ / ("Game" + std::to_string(++installs_) + ".app");
    std::filesystem::path plugIns = appPath_ / "Contents/PlugIns";
    std::filesystem::create_directories(plugIns);
    std::filesystem::path bundle = plugIns / "KavoMonoBridgeMac.bundle";
    std::filesystem::remove(bundle);
    if (bridge != Bridge::None) {
      std::filesystem::copy_file(bridge == Bridge::Real ? ICLOUD_BRIDGE_BUNDLE : ICLOUD_BRIDGE_WITHOUT_SEND, bundle);
      if (bridge == Bridge::Real) {
        // The host registers its receiver with the same bundle file the plug-in loads.
        void* handle = dlopen(bundle.c_str(), RTLD_NOW | RTLD_LOCAL);
        // A fatal failure here returns from install before the main bundle is set. The real bridge
        // is installed from SetUp, so googletest then skips the test body.
        ASSERT_NE(handle, nullptr) << dlerror();
        auto setReceiver = reinterpret_cast<void (*)(void (*)(const char*, const char*, const char*))>(
            dlsym(handle, "KavoMonoBridgeSetReceiver"));
        ASSERT_NE(setReceiver, nullptr);
        // Loading the same file again in one process yields the same image, so the receiver stored
        // here is the one the plug-in's copy calls. The handle is never closed, which keeps that
        // image and its receiver in place.
        setReceiver(&receiver);
      }
    }
    platform::Dictionary info;
    // The diagnosis tests build their log lines around this identifier, so the two have to change
    // together.
    info.set("CFBundleIdentifier", platform::Value::string("com.example.game"));
    platform_.setMainBundle(appPath_.string(), std::move(info));
  }

  // Repeats until a pass runs nothing, so that work queued by a block that was itself just drained
  // is run as well.
  void drainMainQueue() {
    while (platform::RunMainQueue() > 0) {
    }
  }

  // The sink and the standard error switch are global to the process, so they are put back here
  // rather than left to the next user of the log.
  void TearDown() override {
    platform::SetLogSink({});
    platform::SetLogToStandardError(true);
  }

  // The member initialisers run in declaration order when the fixture is constructed. The platform
  // is therefore installed before the log is redirected, and both are done before SetUp starts.
  MemoryPlatform& platform_ = MemoryPlatform::install();
  TempDir app_;
  std::filesystem::path appPath_;
  int installs_ = 0;
  // The flag exists to run the call in its initialiser; the comma expression discards the call's
  // result and stores true.
  bool quiet_ = (platform::SetLogToStandardError(false), true);
  platform::LogSink previous_ = platform::SetLogSink([](const std::string& line) { record({"log", line, "", ""}); });
};

// ---- Dispatch ----

TEST_F(EventsTest, BackgroundSendReturnsAtOnceAndDeliversCopiesOnTheMainThread) {
  std::thread sender([] {
    char* target = strdup("iCloudManager");
    char* method = strdup("keyValueStoreDidChange");
    char* payload = strdup("[\"a\"]");
    UnitySendMessage(target, method, payload);
    // Overwriting the five characters first makes a kept pointer visible: the payload would arrive
    // as XXXXX instead of ["a"].
    std::memset(payload, 'X', std::strlen(payload));  // the sender reuses and frees its buffers
    std::free(target);
    std::free(method);
    std::free(payload);
  });
  sender.join();
  // The sender has finished but the main queue has not run yet, so an empty list shows that the
  // send only queued the message.
  EXPECT_TRUE(messages().empty());

  drainMainQueue();
  auto got = messages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].a, "iCloudManager");
  EXPECT_EQ(got[0].b, "keyValueStoreDidChange");
  EXPECT_EQ(got[0].c, "[\"a\"]");
  EXPECT_TRUE(got[0].onMainThread);
  auto seq = sequence();
  // Only the first and last entries are fixed, because the line about binding the bridge can stand
  // between them.
  ASSERT_GE(seq.size(), 2u);
  EXPECT_EQ(seq[0], "send message called on background thread. reverting to main thread");
  EXPECT_EQ(seq.back(), "keyValueStoreDidChange([\"a\"])");
}

TEST_F(EventsTest, MessagesFromManyThreadsArriveInEachSendersOrderNoneLost) {
  constexpr int kThreads = 6, kPerThread = 500;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t)
    senders.emplace_back([t] {
      for (int i = 0; i < kPerThread; ++i) {
        std::string payload = std::to_string(t) + ":" + std::to_string(i);
        UnitySendMessage("iCloudManager", "m", payload.c_str());
      }
    });
  // The main thread drains while the senders are still sending.
  while (messages().size() < kThreads * kPerThread) {
    platform::RunMainQueueUntil([] { return messages().size() >= kThreads * kPerThread; }, 2000);
    // If the wait ends short and a further pass finds nothing to run, the loop gives up. A lost
    // message then shows as a wrong count below instead of a test that hangs.
    if (messages().size() < kThreads * kPerThread && platform::RunMainQueue() == 0) break;
  }
  for (auto& s : senders) s.join();
  drainMainQueue();

  auto got = messages();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kThreads * kPerThread));
  // Holds the number expected next from each sender. Payload "3:17" must find 17 in next[3] and
  // leaves 18 there; messages of different senders may interleave freely.
  std::vector<int> next(kThreads, 0);
  for (const auto& m : got) {
    EXPECT_TRUE(m.onMainThread);
    int t = std::stoi(m.c.substr(0, m.c.find(':')));
    int i = std::stoi(m.c.substr(m.c.find(':') + 1));
    EXPECT_EQ(i, next[t]) << "sender " << t << " out of order";
    // Continues from the number received rather than counting up, so one gap is reported once and
    // not again for each later message of that sender.
    next[t] = i + 1;
  }
}

TEST_F(EventsTest, EveryBackgroundMessageWritesItsLineOnceBeforeItIsDelivered) {
  // Eight senders; the main thread drains meanwhile. The console lines of a run of messages are
  // written together, so what must hold is: one line per message, in the sink and in the system
  // log, and at every point of the sequence at least as many lines as messages delivered.
  constexpr int kThreads = 8, kPerThread = 2000;
  constexpr const char* kLine = "send message called on background thread. reverting to main thread";
  // Binding the bridge here puts its own console line before mark, so the log entries counted from
  // mark on should all be kLine.
  UnitySendMessage("iCloudManager", "bind", "");
  const std::size_t mark = eventCount();
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t)
    senders.emplace_back([] {
      for (int i = 0; i < kPerThread; ++i) UnitySendMessage("iCloudManager", "m", "\xE2\x9C\x93");
    });
  // The extra one is the bind message: 8 * 2000 + 1 = 16001.
  const std::size_t total = kThreads * kPerThread + 1;
  // Stops once all messages are in, or after 2000 waits in a row that return false, so a lost
  // message ends in the size check below.
  for (int idle = 0; messages().size() < total && idle < 2000;)
    idle = platform::RunMainQueueUntil([&] { return messages().size() >= total; }, 1) ? 0 : idle + 1;
  for (auto& s : senders) s.join();
  drainMainQueue();

  ASSERT_EQ(messages().size(), total);
  // Held to the end of the test, so from here on events is read directly; a call to messages() or
  // eventCount() would lock the same mutex twice.
  std::lock_guard lock(eventsMutex);
  std::size_t lines = 0, delivered = 0;
  for (std::size_t i = mark; i < events.size(); ++i) {
    if (events[i].kind == "log") {
      EXPECT_EQ(events[i].a, kLine);
      ++lines;
    } else {
      EXPECT_TRUE(events[i].onMainThread);
      EXPECT_EQ(events[i].c, "\xE2\x9C\x93");
      // Checks the running totals at each message: after three lines up to three messages may have
      // arrived, and a fourth fails. This allows lines written in batches but no message ahead of
      // its line.
      ASSERT_LE(++delivered, lines) << "a message arrived before its line";
    }
  }
  EXPECT_EQ(lines, static_cast<std::size_t>(kThreads * kPerThread));
  platform::LogQuery query;
  query.addSubstring("Message", kLine);
  std::size_t inSystemLog = 0;
  for (auto cursor = platform_.systemLog().search(query); cursor->next();) ++inSystemLog;
  EXPECT_EQ(inSystemLog, static_cast<std::size_t>(kThreads * kPerThread));
}

TEST_F(EventsTest, MainThreadSendOvertakesQueuedBackgroundMessages) {
  // Joining at once makes sure the message is already queued before the main thread sends its own.
  std::thread([] { UnitySendMessage("iCloudManager", "m", "queued"); }).join();
  // A send on the main thread delivers within the call and does not wait behind the queue, so
  // order is kept per sending thread but not between threads.
  UnitySendMessage("iCloudManager", "m", "direct");
  drainMainQueue();
  auto got = messages();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].c, "direct");
  EXPECT_EQ(got[1].c, "queued");
}

TEST_F(EventsTest, TheBridgeIsBoundOnceAndEmptyPayloadsStayEmptyTexts) {
  UnitySendMessage("iCloudManager", "entitlementsMissing", "");
  UnitySendMessage("iCloudManager", "entitlementsMissing", "");
  // Two sends leave one binding line, so the second send reused the bridge found by the first.
  EXPECT_EQ(logLines(), std::vector<std::string>{"mono bridge: KavoMonoBridge"});
  auto got = messages();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].c, "");
  EXPECT_FALSE(got[0].nullPayload);
}

TEST_F(EventsTest, WithoutABridgeBundleEveryMainThreadSendLogsAndDropsTheMessage) {
  install(Bridge::None);
  UnitySendMessage("iCloudManager", "m", "1");
  UnitySendMessage("iCloudManager", "m", "2");
  // A failed lookup is not remembered: each send tries again and logs again, unlike a class that
  // was found.
  EXPECT_EQ(logLines(), (std::vector<std::string>{"mono bridge: (null)", "mono bridge: (null)"}));
  EXPECT_TRUE(messages().empty());
}

TEST_F(EventsTest, ABridgeClassWithoutTheOperationIsBoundOnceAndDropsEverything) {
  install(Bridge::WithoutSend);
  UnitySendMessage("iCloudManager", "m", "1");
  UnitySendMessage("iCloudManager", "m", "2");
  // The class was found, so the binding is kept and logged once even though it has no operation to
  // call.
  EXPECT_EQ(logLines(), std::vector<std::string>{"mono bridge: KavoMonoBridge"});
  EXPECT_TRUE(messages().empty());
}

// ---- External changes ----

TEST_F(EventsTest, ExternalChangesLogTheirReasonAndSendTheChangedKeys) {
  ASSERT_NE(iCloudManager::sharedManager(), nullptr);
  UnitySendMessage("iCloudManager", "bind", "");  // bind the bridge first, so only the change logs
  // Unknown reasons such as 7 and -1 log no reason line but still send the keys. Without a reason
  // nothing is sent even if there are keys, and an empty or absent key list logs the reason but
  // sends nothing.
  struct Case {
    std::optional<std::int64_t> reason;
    std::optional<std::vector<std::string>> keys;
    std::vector<std::string> lines;
    // Having no value means that no message may be sent, which differs from expecting an empty
    // payload.
    std::optional<std::string> payload;
  } cases[] = {
      {0, std::vector<std::string>{"a", "b"}, {"keyValueStoreDidChange", "reason for iCloud update: ServerChange"}, "[\"a\",\"b\"]"},
      {1, std::vector<std::string>{"a"}, {"keyValueStoreDidChange", "reason for iCloud update: InitialSyncChange"}, "[\"a\"]"},
      {2, std::vector<std::string>{"q"}, {"keyValueStoreDidChange", "reason for iCloud update: QuotaViolationChange"}, "[\"q\"]"},
      {3, std::vector<std::string>{"c"}, {"keyValueStoreDidChange", "reason for iCloud update: AccountChange"}, "[\"c\"]"},
      {7, std::vector<std::string>{"x"}, {"keyValueStoreDidChange"}, "[\"x\"]"},
      {-1, std::vector<std::string>{"x"}, {"keyValueStoreDidChange"}, "[\"x\"]"},
      {std::nullopt, std::vector<std::string>{"x"}, {"keyValueStoreDidChange"}, std::nullopt},
      {0, std::vector<std::string>{}, {"keyValueStoreDidChange", "reason for iCloud update: ServerChange"}, std::nullopt},
      {0, std::nullopt, {"keyValueStoreDidChange", "reason for iCloud update: ServerChange"}, std::nullopt},
  };
  for (const auto& c : cases) {
    // mark counts events of both kinds while before counts messages only, so the two are not
    // interchangeable.
    std::size_t mark = eventCount();
    std::size_t before = messages().size();
    // Posted on the main thread, so the lines and the message are there when the call returns,
    // with no need to drain the queue.
    platform_.store().postExternalChange(c.reason, c.keys);
    EXPECT_EQ(logLines(mark), c.lines) << "reason " << (c.reason ? std::to_string(*c.reason) : "none");
    auto got = messages();
    if (c.payload) {
      ASSERT_EQ(got.size(), before + 1);
      EXPECT_EQ(got.back().b, "keyValueStoreDidChange");
      EXPECT_EQ(got.back().c, *c.payload);
    } else {
      EXPECT_EQ(got.size(), before);
    }
  }
}

TEST_F(EventsTest, AnExternalChangePostedOffTheMainThreadIsDeliveredOnIt) {
  ASSERT_NE(iCloudManager::sharedManager(), nullptr);
  std::thread([this] { platform_.store().postExternalChange(0, std::vector<std::string>{"k"}); }).join();
  EXPECT_TRUE(messages().empty());
  drainMainQueue();
  auto got = messages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].onMainThread);
  auto seq = sequence();
  auto reverting = std::find(seq.begin(), seq.end(), "send message called on background thread. reverting to main thread");
  auto delivered = std::find(seq.begin(), seq.end(), "keyValueStoreDidChange([\"k\"])");
  // If the background line were absent, reverting would be the end iterator and the comparison
  // would fail.
  EXPECT_LT(reverting, delivered);
}

// A simulated device as the process's store: what another device writes reaches the scripts
// when the test delivers it, with the reasons and keys the store's rules give.
TEST_F(EventsTest, ChangesFromAnotherSimulatedDeviceReachTheScriptsWithTheirReasons) {
  // Device 0 acts as this process's store and device 1 as the other one. The account is set up
  // before sharedManager() is first used in this test.
  platform::testing::SimulatedAccount& account = platform_.useSimulatedAccount({"this", "other"}, 0);
  iCloudManager& manager = *iCloudManager::sharedManager();
  UnitySendMessage("iCloudManager", "bind", "");
  platform::NSUbiquitousKeyValueStore& other = account.device(1);
  // The steps share one account and build on each other, so their order matters: the account
  // change at the end reports k, k2 and k3, written by the steps before it.
  struct Step {
    const char* what;
    std::function<void()> act;
    std::vector<std::string> sequence;  // what the scripts saw, log lines and messages
  } steps[] = {
      {"first change", [&] { other.setString("v", "k"); },
       {"keyValueStoreDidChange", "reason for iCloud update: InitialSyncChange", "keyValueStoreDidChange([\"k\"])"}},
      {"later change", [&] { other.setString("w", "k2"); },
       {"keyValueStoreDidChange", "reason for iCloud update: ServerChange", "keyValueStoreDidChange([\"k2\"])"}},
      {"a change that loses to this device's later one",
       [&] {
         account.partition(0, 1);
         other.setString("theirs", "k");
         // Moves this device's clock one ahead while the devices are apart, so "mine" is later
         // than "theirs". Once they are joined again the other value loses and the scripts see
         // nothing.
         account.setWallClock(0, account.wallClock(0) + 1);
         manager.setString("mine", "k");
         account.heal();
       },
       {}},
      {"a later change after the lost one",
       [&] {
         account.setWallClock(1, account.wallClock(1) + 10);
         other.setString("x", "k3");
       },
       {"keyValueStoreDidChange", "reason for iCloud update: ServerChange", "keyValueStoreDidChange([\"k3\"])"}},
      {"account change", [&] { account.changeAccount(0, {}); },
       {"keyValueStoreDidChange", "reason for iCloud update: AccountChange",
        "keyValueStoreDidChange([\"k\",\"k2\",\"k3\"])"}},
  };
  for (const Step& step : steps) {
    // Taken before the action, so that anything recorded during the action itself is compared too,
    // not just what deliver() brings.
    std::size_t mark = sequence().size();
    step.act();
    account.deliver();
    auto seq = sequence();
    EXPECT_EQ(std::vector<std::string>(seq.begin() + static_cast<std::ptrdiff_t>(mark), seq.end()), step.sequence)
        << step.what;
  }
  // After the account change the value written earlier in this test can no longer be read.
  EXPECT_EQ(manager.stringForKey("k"), std::nullopt);
}

TEST_F(EventsTest, ASimulatedDeviceWithoutTheEntitlementIsDiagnosedByTheManager) {
  platform::testing::SimulatedAccount& account = platform_.useSimulatedAccount({"this", "other"}, 0);
  account.missingEntitlement(0);
  iCloudManager& manager = *iCloudManager::sharedManager();
  UnitySendMessage("iCloudManager", "bind", "");
  std::size_t before = messages().size();
  manager.setString("kept", "k");
  EXPECT_FALSE(manager.synchronize());
  // The write stays readable on this device although synchronising failed.
  EXPECT_EQ(manager.stringForKey("k"), "kept");
  auto got = messages();
  ASSERT_EQ(got.size(), before + 1);
  EXPECT_EQ(got.back().b, "entitlementsMissing");
  EXPECT_EQ(account.pending(), 0u);  // nothing left for the other device
}

// ---- Missing-entitlement diagnosis ----

TEST_F(EventsTest, FailedSynchronisationSearchesTheLogForTheApplicationsEntitlementLine) {
  // Starts with a space so that it can follow an identifier directly. The cases show a
  // case-sensitive substring match: "org.com.example.game" counts because it ends with the
  // identifier, while "com.example.GAME" does not.
  const std::string needle = " has no valid com.apple.developer.ubiquity-kvstore-identifier entitlement";
  using Message = platform::LogMessage;
  struct Case {
    const char* what;
    std::vector<Message> log;
    // Number of messages expected. Two matching lines still give one, because a failed
    // synchronisation reports at most once.
    std::size_t sent;
  } cases[] = {
      {"own identifier", {{{"Sender", "kvs"}, {"Message", "error: com.example.game" + needle + " (code 1)"}}}, 1},
      {"other identifier", {{{"Message", "com.example.other" + needle}}}, 0},
      {"identifier ending with ours", {{{"Message", "org.com.example.game" + needle}}}, 1},
      {"other letter case", {{{"Message", "com.example.GAME" + needle}}}, 0},
      {"under another key", {{{"Detail", "com.example.game" + needle}, {"Message", "unrelated"}}}, 0},
      {"key name in other case", {{{"message", "com.example.game" + needle}}}, 0},
      {"two matching lines", {{{"Message", "com.example.game" + needle}}, {{"Message", "com.example.game" + needle}}}, 1},
      {"empty log", {}, 0},
  };
  iCloudManager& manager = *iCloudManager::sharedManager();
  platform_.store().setSynchronizeResult(false);
  UnitySendMessage("iCloudManager", "bind", "");
  for (const auto& c : cases) {
    // Removes the lines of the case before, which could otherwise match in this one.
    platform_.systemLog().clear();
    for (const auto& m : c.log) platform_.systemLog().append(m);
    std::size_t before = messages().size();
    EXPECT_FALSE(manager.synchronize());
    auto got = messages();
    ASSERT_EQ(got.size(), before + c.sent) << c.what;
    if (c.sent) {
      EXPECT_EQ(got.back().b, "entitlementsMissing");
      EXPECT_EQ(got.back().c, "");
    }
  }
}

TEST_F(EventsTest, TheDiagnosisRunsOnlyForAFailedSynchronize) {
  iCloudManager& manager = *iCloudManager::sharedManager();
  // The matching line is there from the start, so whether a message is sent depends only on which
  // call fails.
  platform_.systemLog().append({{"Message", "com.example.game has no valid com.apple.developer.ubiquity-kvstore-identifier entitlement"}});
  EXPECT_TRUE(manager.synchronize());
  platform_.store().setSynchronizeResult(false);
  manager.removeAll();  // its own synchronisation fails, but it runs no diagnosis
  EXPECT_TRUE(messages().empty());
  EXPECT_FALSE(manager.synchronize());
  EXPECT_EQ(messages().size(), 1u);
  EXPECT_FALSE(manager.synchronize());  // nothing is remembered: each failure searches again
  EXPECT_EQ(messages().size(), 2u);
}

TEST_F(EventsTest, WithoutABundleIdentifierNothingIsSearched) {
  // An empty dictionary leaves the application without CFBundleIdentifier.
  platform_.setMainBundle(appPath_.string(), {});
  // This line would match if the absent identifier were formatted into the search text as
  // "(null)", so the empty message list shows that it was not searched for.
  platform_.systemLog().append({{"Message", "(null) has no valid com.apple.developer.ubiquity-kvstore-identifier entitlement"}});
  platform_.store().setSynchronizeResult(false);
  EXPECT_FALSE(iCloudManager::sharedManager()->synchronize());
  EXPECT_TRUE(messages().empty());
}

}  // namespace
