// icloudctl as a user runs it: each command's output and exit code, its errors, and acting as
// another device of the account. Every case runs the real program in a temporary home with a
// Game.app whose plug-ins folder holds the bridge; icloudctl finds the plug-in beside itself, as
// in the build folder.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/Files.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;

namespace {

// Written into the entitlements by makeApp, and also the name of the folder below account/kvstore
// where a later test looks for a device's file, so the two places have to agree.
constexpr const char* kStore = "TEAM.com.example.game";
// The same text names the container's folder twice: below data/CloudPlatform/Containers for the
// local copies and below account/containers for the cloud's.
constexpr const char* kContainer = "iCloud.com.example.game";

// The body goes in unescaped, so it has to be well-formed key and value elements already. An empty
// body is fine and gives an empty dictionary, which is how an application without entitlements is
// made.
std::string plist(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + body + "</dict></plist>\n";
}

// What is left of one finished run; wait fills it from the exit status and the two output files.
struct Result {
  int code = -1;  // the exit code; -1 when the program did not exit normally
  std::string out, err;
};

// Lets a failed expectation end in "<< r" and show the exit code with both streams, since the
// output files are in the temporary home.
std::ostream& operator<<(std::ostream& os, const Result& r) {
  return os << "exit " << r.code << "\n--- stdout\n" << r.out << "--- stderr\n" << r.err;
}

// One command line with what it must produce. A non-empty err also demands that standard error is
// a single line beginning with "icloudctl: "; output of another shape has to be checked through
// run instead.
struct Step {
  std::vector<std::string> arguments;
  int code;
  std::string out;  // the whole of standard output, or "*" for any
  std::string err;  // a text standard error contains ("" for nothing on standard error)
};

// The label of a step in failure messages. Arguments are joined without quoting, so "Ada Lovelace"
// reads like two of them; the text is not meant to be run.
std::string describe(const std::vector<std::string>& arguments) {
  std::string s = "icloudctl";
  for (const auto& a : arguments) s += " " + a;
  return s;
}

// GoogleTest builds a new fixture for each test, so runs within one test share a home and see what
// earlier runs stored, while tests do not see one another's. spawn and wait are tied together by
// outPath_ and errPath_, which belong to the latest spawn.
class IcloudctlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    makeApp("Game.app", true, true, true);
    // These paths all lie below home_, so that a run works on the test's own account, state and
    // log and not on those of the person running the tests.
    env_["HOME"] = home_.path();
    env_["XDG_DATA_HOME"] = home_ / "data";
    env_["XDG_STATE_HOME"] = home_ / "state";
    env_["ICLOUD_ACCOUNT"] = home_ / "account";
    env_["ICLOUD_SYSTEM_LOG"] = home_ / "system.log";
    env_["ICLOUD_APP_BUNDLE"] = home_ / "Game.app";
    env_.erase("ICLOUD_DEVICE");
  }

  // An application folder with the key-value entitlement, the container entitlement and the
  // bridge as asked.
  fs::path makeApp(const std::string& name, bool store, bool container, bool bridge) {
    const fs::path app = home_ / name;
    writeFile(app / "Contents/Info.plist",
              plist("<key>CFBundleIdentifier</key><string>com.example.game</string>"
                    "<key>CFBundleExecutable</key><string>Game</string>"));
    // With neither entitlement asked for, this stays empty and the file is still written, with an
    // empty dictionary in it.
    std::string entitlements;
    if (store) entitlements += std::string("<key>com.apple.developer.ubiquity-kvstore-identifier</key><string>") + kStore + "</string>";
    if (container)
      entitlements += std::string("<key>com.apple.developer.ubiquity-container-identifiers</key><array><string>") +
                      kContainer + "</string></array>";
    writeFile(app / "Contents/Entitlements.plist", plist(entitlements));
    if (bridge) {
      fs::create_directories(app / "Contents/PlugIns");
      // copy_file throws when the target exists, so within one test a given application name can
      // be made with the bridge just once. "Game.app" is already taken by SetUp.
      fs::copy_file(ICLOUD_BRIDGE_BUNDLE, app / "Contents/PlugIns/KavoMonoBridgeMac.bundle");
    }
    return app;
  }

  // Starts icloudctl with the arguments and the test's environment (plus `extra`; an empty
  // value unsets a variable); its output goes to files.
  pid_t spawn(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& extra = {}) {
    // The number keeps the files of overlapping runs apart: a watch left running as "out-1" goes
    // on writing there while the next command writes "out-2".
    const int n = runs_++;
    // Replaces the paths of the run before. A caller that starts a second process before waiting
    // for the first must save these two and put them back before calling wait.
    outPath_ = home_ / ("out-" + std::to_string(n));
    errPath_ = home_ / ("err-" + std::to_string(n));
    // The program's path comes first because it serves both as argv[0] and as the file that execve
    // runs.
    std::vector<std::string> all = {ICLOUDCTL_PATH};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      // Splits at the first "=", so "A=b=c" becomes A with the value "b=c". Inherited ICLOUD_
      // variables are dropped, or a setting in the developer's shell, such as a device name, would
      // change what the tests see.
      auto eq = entry.find('=');
      if (eq != std::string::npos && !entry.starts_with("ICLOUD_")) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    // Later layers win: the inherited environment, then env_, then extra. This is how a single run
    // can replace the account folder that SetUp chose.
    for (const auto& [k, v] : env_) env[k] = v;
    for (const auto& [k, v] : extra) {
      if (v.empty()) env.erase(k);
      else env[k] = v;
    }
    // Built before the fork and kept in named strings, because the envp array holds pointers into
    // them and not copies.
    std::vector<std::string> entries;
    for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
    pid_t pid = fork();
    if (pid == 0) {
      // execve takes arrays of pointers that end in a null pointer. The strings behind them are
      // the child's own copy of the parent's memory and last until the program is replaced.
      std::vector<char*> argv, envp;
      for (auto& a : all) argv.push_back(a.data());
      argv.push_back(nullptr);
      for (auto& e : entries) envp.push_back(e.data());
      envp.push_back(nullptr);
      // Opened in the child, so the parent has no descriptors to close. The two dup2 calls then
      // put the files in place of standard output and standard error, which execve keeps open.
      int out = ::open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int err = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(out, 1);
      ::dup2(err, 2);
      ::chdir(home_.path().c_str());
      ::execve(argv[0], argv.data(), envp.data());
      // Reached only when execve fails. _Exit ends the child without running the exit handlers and
      // static destructors it copied from the test program, and 127 differs from the codes 0 to 3
      // that the tests expect.
      std::_Exit(127);
    }
    // The parent returns while the program may still be running, so each spawn needs a wait to
    // collect the process and its output.
    return pid;
  }

  // Polls, because waitpid has no time limit of its own and a hanging program would otherwise stop
  // the whole test run. The default of 120 seconds is longer than the 60 seconds the tests pass to
  // --timeout, so the program's own limit is reached first.
  Result wait(pid_t pid, int seconds = 120) {
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    // With WNOHANG, waitpid returns 0 while the child is still running and its process id once it
    // has ended and status is filled in.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      // After the kill a blocking waitpid is enough, since SIGKILL cannot be caught. It collects
      // the child and sets status to "ended by a signal".
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        // Records the failure without leaving the function, so the output written so far is still
        // read and can be shown.
        ADD_FAILURE() << "icloudctl did not end";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    Result r;
    // A program ended by a signal has no exit code. The -1 used for it matches none of the codes
    // the tests expect, so a crash cannot pass for an ordinary error.
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // Read after the process has ended, when nothing more will be written by it.
    r.out = readFile(outPath_);
    r.err = readFile(errPath_);
    return r;
  }

  // Waits before returning, so the output paths are still those of this very run.
  Result run(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& extra = {}) {
    return wait(spawn(arguments, extra));
  }

  // Runs the steps in order, each a new process, as a user types them.
  void steps(const std::vector<Step>& list, const std::map<std::string, std::string>& extra = {}) {
    // The steps share the test's home, so their order matters: a get sees what the set before it
    // stored. The expectations are not fatal, and later steps run even after one has failed.
    for (const Step& s : list) {
      SCOPED_TRACE(describe(s.arguments));
      const Result r = run(s.arguments, extra);
      EXPECT_EQ(r.code, s.code) << r;
      // Output is compared as a whole, so an extra line fails the step; "*" turns the comparison
      // off.
      if (s.out != "*") {
        EXPECT_EQ(r.out, s.out) << r;
      }
      // An empty err is as strict as a full one: a stray warning on standard error fails a step
      // that otherwise succeeded.
      if (s.err.empty()) {
        EXPECT_EQ(r.err, "") << r;
      } else {
        EXPECT_NE(r.err.find(s.err), std::string::npos) << r;
        // One line, from icloudctl itself: no stack trace, no sanitizer report.
        EXPECT_TRUE(r.err.starts_with("icloudctl: ")) << r;
        // The first newline must be the last character. For "icloudctl: no key\n" the size is 18
        // and the newline is at 17; a second line would put the first newline earlier, and a
        // missing one gives npos.
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r;
      }
    }
  }

  // Declared first, so it is destroyed after the other members that hold paths into it.
  TempDir home_;
  // What runs get on top of the inherited environment. A test that needs another value for a few
  // runs passes extra and leaves this alone.
  std::map<std::string, std::string> env_;
  // Counts the processes started, so that output file names do not repeat within a test.
  int runs_ = 0;
  // The files of the latest spawn, which wait reads; see there before running two programs at
  // once.
  fs::path outPath_, errPath_;
};

// Each get is a new process, so a right answer shows that the set before it reached storage and
// not just memory. The types survive too: 0.1 comes back as 0.1, and true as true.
TEST_F(IcloudctlTest, KeysAndValues) {
  steps(
           {
               {{"keys"}, 0, "", ""},
               {{"set", "name", "Ada Lovelace"}, 0, "", ""},
               {{"set", "level", "-7", "--int"}, 0, "", ""},
               {{"set", "volume", "0.1", "--double"}, 0, "", ""},
               {{"set", "tutorial", "true", "--bool"}, 0, "", ""},
               {{"set", "player", R"({"hp":97.5,"items":["map"],"name":"\u00c4da"})", "--json"}, 0, "", ""},
               {{"set", "route", R"([1,"two",null])", "--json"}, 0, "", ""},
               {{"set", "dash", "--", "-5"}, 0, "", ""},
               {{"get", "name"}, 0, "Ada Lovelace\n", ""},
               {{"get", "name", "--json"}, 0, "\"Ada Lovelace\"\n", ""},
               {{"get", "level"}, 0, "-7\n", ""},
               {{"get", "volume"}, 0, "0.1\n", ""},
               {{"get", "volume", "--json"}, 0, "0.1\n", ""},
               {{"get", "tutorial"}, 0, "true\n", ""},
               {{"get", "player"}, 0, "{\"hp\":97.5,\"items\":[\"map\"],\"name\":\"\xC3\x84" "da\"}\n", ""},
               {{"get", "route", "--json"}, 0, "[1,\"two\",null]\n", ""},
               {{"get", "dash"}, 0, "-5\n", ""},
               {{"keys"}, 0, "dash\nlevel\nname\nplayer\nroute\ntutorial\nvolume\n", ""},
               {{"keys", "--json"}, 0, "[\"dash\",\"level\",\"name\",\"player\",\"route\",\"tutorial\",\"volume\"]\n", ""},
               {{"set", "name", "Grace"}, 0, "", ""},
               {{"get", "name"}, 0, "Grace\n", ""},
               {{"get", "missing"}, 1, "", "no key \"missing\""},
               {{"remove", "missing"}, 1, "", "no key \"missing\""},
               {{"remove", "name"}, 0, "", ""},
               {{"get", "name"}, 1, "", "no key \"name\""},
           });
}

TEST_F(IcloudctlTest, StatusCountsKeysAndBytesAgainstTheLimits) {
  // Fatal checks, because the counts below come from exactly these two entries: the keys "abc" and
  // "n", a longest key of 3 bytes and a total of 17. Changing an entry means changing those
  // numbers.
  ASSERT_EQ(run({"set", "abc", "12345"}).code, 0);
  ASSERT_EQ(run({"set", "n", "1", "--int"}).code, 0);
  // The store refuses a key longer than 64 bytes: icloudctl warns, then says it was not stored.
  const std::string longKey(70, 'k');
  // Uses run and not steps, because the warning and the refusal are both expected here and steps
  // allows a single line on standard error.
  Result set = run({"set", longKey, "x"});
  EXPECT_EQ(set.code, 3) << set;
  EXPECT_NE(set.err.find("warning: the key is 70 bytes long"), std::string::npos) << set;
  EXPECT_NE(set.err.find("did not store the value"), std::string::npos) << set;

  // The refused key must leave no trace: the count is still 2 and the longest key still 3 bytes,
  // not 70.
  Result human = run({"status"});
  ASSERT_EQ(human.code, 0) << human;
  // The lines are searched for one by one with their exact padding, so the column width is checked
  // but the order of the lines is not.
  for (const std::string& line : std::vector<std::string>{"keys              2 of 1,024\n", "size              17 of 1,048,576 bytes",
                                 "longest key       3 of 64 bytes\n", "pending writes    unknown\n",
                                 std::string("key-value store   ") + kStore + "\n",
                                 "account           " + (home_ / "account").string() + "\n",
                                 "documents         " + std::string(kContainer) + ": 0, 0 of them downloaded\n"})
    EXPECT_NE(human.out.find(line), std::string::npos) << line << "\n" << human;

  // Naming the device for this run makes "deviceNamed" true. The pending writes that the readable
  // form calls unknown are null here, so a script can tell them from zero.
  Result json = run({"status", "--json"}, {{"ICLOUD_DEVICE", "laptop"}});
  ASSERT_EQ(json.code, 0) << json;
  for (const std::string& member : std::vector<std::string>{"\"keys\":2,\"maxKeys\":1024", "\"bytes\":17,\"maxBytes\":1048576",
                                   "\"longestKeyBytes\":3,\"maxKeyBytes\":64", "\"pendingWrites\":null",
                                   "\"device\":\"laptop\",\"deviceNamed\":true", "\"pendingUploads\":0"})
    EXPECT_NE(json.out.find(member), std::string::npos) << member << "\n" << json;
}

// Mistakes on the command line: exit 2, one line saying what is wrong, nothing started.
TEST_F(IcloudctlTest, BadUsage) {
  // Several values sit just past a limit. 2147483648 is one more than a signed 32-bit integer
  // holds, 1e999 is beyond the range of a double, "[1," is unfinished JSON, and 5 is valid JSON
  // but neither an object nor an array.
  steps(
           {
               {{"frob"}, 2, "", "no command \"frob\""},
               {{"get"}, 2, "", "usage: icloudctl get KEY"},
               {{"get", "a", "b"}, 2, "", "usage: icloudctl get KEY"},
               {{"set", "k"}, 2, "", "usage: icloudctl set KEY VALUE"},
               {{"set", "", "v"}, 2, "", "a key cannot be empty"},
               {{"set", "k", "seven", "--int"}, 2, "", "--int takes a whole number"},
               {{"set", "k", "2147483648", "--int"}, 2, "", "--int takes a whole number"},
               {{"set", "k", "1e999", "--double"}, 2, "", "--double takes a finite number"},
               {{"set", "k", "maybe", "--bool"}, 2, "", "--bool takes true or false"},
               {{"set", "k", "[1,", "--json"}, 2, "", "--json takes a JSON object or array"},
               {{"set", "k", "5", "--json"}, 2, "", "--json takes a JSON object or array"},
               {{"set", "k", "1", "--int", "--bool"}, 2, "", "at most one of"},
               {{"keys", "--int"}, 2, "", "keys has no option --int"},
               {{"keys", "--bogus"}, 2, "", "keys has no option --bogus"},
               {{"keys", "--json=yes"}, 2, "", "--json takes no value"},
               {{"--app"}, 2, "", "--app needs a value"},
               {{"watch", "--count", "0"}, 2, "", "--count takes a positive whole number"},
               {{"watch", "--timeout", "soon"}, 2, "", "--timeout takes a number of seconds"},
               {{"log", "--since", "yesterday"}, 2, "", "--since takes a duration"},
               {{"add", "save.sav", "../outside.sav"}, 2, "", "is not a document name"},
               {{"download", ".hidden"}, 2, "", "is not a document name"},
               {{"help", "frob"}, 2, "", "no command \"frob\""},
           });
  // Without an application there is nothing to act for.
  steps({{{"keys"}, 2, "", "no application: give --app"}}, {{"ICLOUD_APP_BUNDLE", ""}});
}

TEST_F(IcloudctlTest, HelpOnEveryCommand) {
  // Without a command the usage text is an error, on standard error with exit 2. When asked for,
  // as below, it is the result: standard output and exit 0. It does not begin with "icloudctl: ",
  // so steps cannot check it.
  Result none = run({});
  EXPECT_EQ(none.code, 2) << none;
  EXPECT_TRUE(none.err.starts_with("usage: icloudctl [options] COMMAND")) << none;
  Result all = run({"--help"});
  EXPECT_EQ(all.code, 0) << all;
  EXPECT_TRUE(all.out.starts_with("usage: icloudctl [options] COMMAND")) << all;
  // This list is kept by hand, so a new command has to be added here to be covered.
  for (const std::string& command : std::vector<std::string>{"keys", "get", "set", "remove", "docs", "add", "download", "evict", "versions", "status", "watch", "log", "account"}) {
    SCOPED_TRACE(command);
    // The line break and two spaces before the name, and the space after it, tie the match to an
    // entry of the command list; "get" inside a longer word or a sentence does not count.
    EXPECT_NE(all.out.find("\n  " + command + " "), std::string::npos) << all;
    // Help needs neither an application nor a plug-in.
    for (const auto& arguments : {std::vector<std::string>{command, "--help"}, {"help", command}, {"-h", command}}) {
      // The empty value unsets the variable that SetUp pointed at Game.app, so the run has no
      // application to fall back on.
      Result r = run(arguments, {{"ICLOUD_APP_BUNDLE", ""}});
      EXPECT_EQ(r.code, 0) << r;
      EXPECT_TRUE(r.out.starts_with("usage: icloudctl [options] " + command)) << r;
      EXPECT_EQ(r.err, "") << r;
    }
  }
}

// An account, application or plug-in that cannot be used: exit 3 with the reason.
TEST_F(IcloudctlTest, UnusableAccountApplicationOrPlugIn) {
  // A regular file in the folder's place makes creating the folder fail for root as well, which
  // taking away write permission would not.
  writeFile(home_ / "account-file", "a file where the account folder belongs");
  makeApp("Local.app", false, false, true);
  // Has the store entitlement but no bridge, so that the missing bridge is the reason reported and
  // not a missing entitlement.
  makeApp("Silent.app", true, false, false);
  const std::string unwritable = (home_ / "account-file").string();
  // The remove that follows the failed set finds no key, so with this account folder the value is
  // not there to be read by the next process.
  steps(
           {
               {{"set", "k", "v"}, 3, "", "not synchronized: The key-value store cannot save to"},
               {{"remove", "k"}, 1, "", "no key"},
               {{"docs"}, 3, "", "cannot be used"},
           }, {{"ICLOUD_ACCOUNT", unwritable}});
  // The relative names work because spawn changes into home_ first. --app has to win over
  // ICLOUD_APP_BUNDLE, which still names the complete Game.app; otherwise these commands would
  // succeed.
  steps(
           {
               {{"--app", "Local.app", "set", "k", "v"}, 3, "", "has no com.apple.developer.ubiquity-kvstore-identifier entitlement"},
               {{"--app", "Local.app", "docs"}, 3, "", "has no com.apple.developer.ubiquity-container-identifiers entitlement"},
               {{"--app", "Silent.app", "watch", "--timeout", "1"}, 3, "", "has no bridge"},
               {{"--app", "Missing.app", "keys"}, 3, "", "is not an application folder"},
               {{"--plugin", (home_ / "none.so").string(), "keys"}, 3, "", "cannot load the plug-in"},
           });
  // The value that could not be synchronized is still kept on this machine: nothing is lost.
  Result r = run({"--app", "Local.app", "get", "k"});
  EXPECT_EQ(r.code, 0) << r;
  EXPECT_EQ(r.out, "v\n");
}

TEST_F(IcloudctlTest, Documents) {
  // Placed directly in home_, the working directory of the runs, so the commands can name them
  // without a path.
  writeFile(home_ / "slot1.sav", "first slot");
  writeFile(home_ / "slot2.sav", "second slot");
  // The local copies and the cloud's are two separate trees. Comparing them tells an evicted
  // document, missing here and present there, from a deleted one.
  const fs::path local = home_ / "data/CloudPlatform/Containers" / kContainer;
  const fs::path cloud = home_ / "account/containers" / kContainer;
  // With one argument the document takes the file's name; a second argument gives it another, with
  // a folder if wanted. Adding the same name again is refused with exit 1.
  steps(
           {
               {{"docs"}, 0, "", ""},
               {{"add", "slot1.sav"}, 0, "", ""},
               {{"add", "slot2.sav", "saves/second.sav"}, 0, "", ""},
               {{"add", "slot1.sav"}, 1, "", "the document \"slot1.sav\" already exists"},
               {{"add", "nothing.sav"}, 1, "", "no file \"nothing.sav\""},
               {{"versions", "slot1.sav"}, 0, "no kept versions\n", ""},
               {{"versions", "slot1.sav", "--json"}, 0, "[]\n", ""},
               {{"versions", "nothing.sav"}, 1, "", "no document \"nothing.sav\""},
           });
  // The user's files stay; the cloud has the copies.
  EXPECT_EQ(readFile(home_ / "slot1.sav"), "first slot");
  // No waiting is done here, so the copies have to be in the account folder by the time the
  // commands above have ended.
  EXPECT_EQ(readFile(cloud / "slot1.sav"), "first slot");
  EXPECT_EQ(readFile(cloud / "saves/second.sav"), "second slot");

  Result docs = run({"docs", "--json"});
  EXPECT_EQ(docs.code, 0) << docs;
  // The text searched for stops after "uploaded", so the members that follow are left unchecked.
  EXPECT_NE(docs.out.find("{\"name\":\"saves/second.sav\",\"downloaded\":true,\"uploaded\":true,"), std::string::npos) << docs;
  EXPECT_NE(docs.out.find("{\"name\":\"slot1.sav\",\"downloaded\":true,\"uploaded\":true,"), std::string::npos) << docs;

  // Evicting twice succeeds both times: a document that is already only in the cloud is no error,
  // while an unknown name is.
  steps(
           {
               {{"evict", "saves/second.sav"}, 0, "", ""},
               {{"evict", "saves/second.sav"}, 0, "", ""},
               {{"evict", "nothing.sav"}, 1, "", "no document \"nothing.sav\""},
               {{"download", "nothing.sav"}, 1, "", "no document \"nothing.sav\""},
           });
  EXPECT_FALSE(fs::exists(local / "saves/second.sav"));
  Result listed = run({"docs"});
  EXPECT_EQ(listed.code, 0) << listed;
  // Both states appear in one list: the evicted document is "in the cloud", while slot1.sav,
  // untouched, is still "downloaded".
  EXPECT_NE(listed.out.find("in the cloud "), std::string::npos) << listed;
  EXPECT_NE(listed.out.find("  saves/second.sav\n"), std::string::npos) << listed;
  EXPECT_NE(listed.out.find("downloaded "), std::string::npos) << listed;

  steps({{{"download", "saves/second.sav", "--timeout", "60"}, 0, "", ""}});
  // Read as soon as the command has ended, so download must not return before the content is in
  // place.
  EXPECT_EQ(readFile(local / "saves/second.sav"), "second slot");

  // Kept versions, as the container leaves them: newest first, with the device's name unescaped;
  // a copy still being written is not one. A document deleted since still shows its versions.
  const fs::path versions = cloud / ".versions/saves%2Fsecond.sav";
  // The document's "/" is written as %2F, so its versions lie in one folder directly below
  // .versions. A version's name is a number, a hyphen and the escaped device name; the file's
  // length gives the size shown, 13 bytes here.
  writeFile(versions / "00117840229171200000-ABCDEFG", "engine's copy");
  // The larger number makes this the newer version, listed first. %C3%A9 is the UTF-8 form of é,
  // so the device shows as "dévice-a", while the printed path keeps the escapes and can be used as
  // it is.
  writeFile(versions / "00117846403325820928-d%C3%A9vice-a", "lost edit");
  writeFile(versions / ".cloudsync-0123456789abcdef", "half");
  // No document of this name was added, so its versions have to be found from this folder alone.
  writeFile(cloud / ".versions/gone.sav/00117840229171200000-device-b", "12345");
  const std::string newer = (versions / "00117846403325820928-d%C3%A9vice-a").string();
  const std::string older = (versions / "00117840229171200000-ABCDEFG").string();
  // The readable form shows times to the millisecond; the JSON form has six decimals and a Z.
  steps(
      {
          {{"versions", "saves/second.sav"}, 0,
           "2026-12-25T10:10:10.123  dévice-a  9 B  " + newer + "\n" +
               "2026-12-24T08:00:00.000  ABCDEFG  13 B  " + older + "\n",
           ""},
          {{"versions", "saves/second.sav", "--json"}, 0,
           "[{\"time\":\"2026-12-25T10:10:10.123000Z\",\"device\":\"dévice-a\",\"size\":9,\"path\":\"" + newer +
               "\"},{\"time\":\"2026-12-24T08:00:00.000000Z\",\"device\":\"ABCDEFG\",\"size\":13,\"path\":\"" +
               older + "\"}]\n",
           ""},
          {{"versions", "gone.sav"}, 0,
           "2026-12-24T08:00:00.000  device-b  5 B  " + (cloud / ".versions/gone.sav/00117840229171200000-device-b").string() +
               "\n",
           ""},
          {{"versions", "../slot1.sav"}, 2, "", "is not a document name"},
      });
}

TEST_F(IcloudctlTest, WatchPrintsMessagesUntilCountTimeoutOrInterrupt) {
  // The document list arrives as a host message once the container is found.
  Result one = run({"watch", "--count", "1", "--timeout", "60"});
  EXPECT_EQ(one.code, 0) << one;
  // The time varies from run to run, so the match begins at the Z that ends it. The list is empty
  // because no document was added.
  EXPECT_NE(one.out.find("Z  iCloudManager.documentStoreUpdated  []\n"), std::string::npos) << one;
  // One line break means one message: --count 1 must stop the program before it prints a second.
  EXPECT_EQ(std::count(one.out.begin(), one.out.end(), '\n'), 1) << one;

  Result json = run({"watch", "--json", "--count", "1", "--timeout", "60"});
  EXPECT_EQ(json.code, 0) << json;
  // The object starts at the first byte of the output and, as checked next, ends with a line
  // break, so it is one object on a line and not an array.
  EXPECT_TRUE(json.out.starts_with("{\"time\":\"")) << json;
  EXPECT_NE(json.out.find("\"target\":\"iCloudManager\",\"method\":\"documentStoreUpdated\",\"param\":\"[]\"}\n"),
            std::string::npos)
      << json;

  // Without a container nothing arrives: the time runs out before the count.
  makeApp("Store.app", true, false, true);
  // Running out of time counts as a failure here because a count was asked for and not reached.
  steps({{{"--app", "Store.app", "watch", "--count", "1", "--timeout", "0.5"}, 1, "", "0 of 1 messages arrived"}});
  // Without a count the timeout is the planned end, so the same silence gives exit 0 and no error
  // text.
  steps({{{"--app", "Store.app", "watch", "--timeout", "0.5"}, 0, "", ""}});

  // An interrupt ends it cleanly.
  pid_t pid = spawn({"--app", "Store.app", "watch"});
  // Gives the program time to start and take over SIGINT. A signal that came earlier would end it
  // by default, and wait would report -1.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ::kill(pid, SIGINT);
  Result interrupted = wait(pid);
  // Exit 0 and not -1 shows that the program handled the signal and ended by itself.
  EXPECT_EQ(interrupted.code, 0) << interrupted;
  EXPECT_EQ(interrupted.err, "") << interrupted;
}

TEST_F(IcloudctlTest, LogShowsTheApplicationsLines) {
  // Builds one log record as a JSON object on its own line. The text goes in unescaped, so it must
  // not hold quotes or backslashes.
  auto record = [](const char* time, const char* sender, const char* text) {
    return std::string("{\"Time\":\"") + time + "\",\"Host\":\"box\",\"Sender\":\"" + sender +
           "\",\"PID\":\"42\",\"TID\":\"43\",\"Level\":\"5\",\"Message\":\"" + text + "\"}\n";
  };
  // "GameHelper" begins with the executable's name "Game", so a sender has to match as a whole and
  // not by its beginning.
  writeFile(home_ / "system.log", record("2026-01-02T10:00:00.000001Z", "Game", "first launch") +
                                      record("2026-01-02T10:00:01.000000Z", "Other", "not the game's") +
                                      record("2026-01-02T10:00:02.000000Z", "GameHelper", "not the game's either") +
                                      record("2026-03-04T08:00:00.000000Z", "Game", "second launch"));
  fs::permissions(home_ / "system.log", fs::perms::owner_read | fs::perms::owner_write);
  // --since accepts a day, a month such as "2026-03", or a length of time back from now. The "1d"
  // step expects nothing, so the record times must stay more than a day in the past.
  steps(
           {
               {{"log"}, 0,
                "2026-01-02T10:00:00.000001Z  Game[42]  first launch\n"
                "2026-03-04T08:00:00.000000Z  Game[42]  second launch\n",
                ""},
               {{"log", "--since", "2026-02-01"}, 0, "2026-03-04T08:00:00.000000Z  Game[42]  second launch\n", ""},
               {{"log", "--since", "1d"}, 0, "", ""},
               {{"log", "--sender", "Other"}, 0, "2026-01-02T10:00:01.000000Z  Other[42]  not the game's\n", ""},
               {{"log", "--json", "--since", "2026-03"}, 0,
                "[{\"Time\":\"2026-03-04T08:00:00.000000Z\",\"Host\":\"box\",\"Sender\":\"Game\",\"PID\":\"42\","
                "\"TID\":\"43\",\"Level\":\"5\",\"Message\":\"second launch\"}]\n",
                ""},
           });
}

// A value set as another device of the account reaches the game's device: today at the game's
// next launch, which merges every device's file.
TEST_F(IcloudctlTest, AValueSetAsAnotherDeviceIsReadByTheGameAtItsNextLaunch) {
  // Stored first as the game's own device, so that "from" exists under two devices and the later
  // value has to win the merge.
  steps({{{"set", "from", "the game"}, 0, "", ""}});
  steps(
           {
               {{"--device", "other", "set", "from", "the other device"}, 0, "", ""},
               {{"--device", "other", "set", "coins", "12", "--int"}, 0, "", ""},
           });
  // The other device writes a file of its own named after it, so the two devices do not write to
  // the same file.
  EXPECT_TRUE(fs::is_regular_file(home_ / "account/kvstore" / kStore / "other.json"));
  // The game's device (this machine's id, no ICLOUD_DEVICE) launches again.
  steps(
           {
               {{"get", "from"}, 0, "the other device\n", ""},
               {{"get", "coins"}, 0, "12\n", ""},
           });
}

// A running game receives the other device's change as "keyValueStoreDidChange".
TEST_F(IcloudctlTest, AValueSetAsAnotherDeviceReachesTheRunningGame) {
  // With a container, the document list would arrive as the first message and use up --count 1
  // before the key-value change came.
  makeApp("Store.app", true, false, true);
  // The game: a host with the store only (no document list to wait for), receiving messages.
  pid_t game = spawn({"--app", "Store.app", "--device", "game", "watch", "--count", "1", "--timeout", "60"});
  // The set below is a spawn of its own and replaces these paths, so the game's are saved now and
  // restored before its wait.
  const fs::path gameOut = outPath_, gameErr = errPath_;
  // The game has to be up before the value is set; a value already there at launch would be read
  // then and not arrive as a change.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  Result set = run({"--app", "Store.app", "--device", "other", "set", "level", "3", "--int"});
  EXPECT_EQ(set.code, 0) << set;
  outPath_ = gameOut;
  errPath_ = gameErr;
  Result received = wait(game);
  EXPECT_EQ(received.code, 0) << received;
  // The message carries the names of the changed keys and not their values.
  EXPECT_NE(received.out.find("iCloudManager.keyValueStoreDidChange  [\"level\"]\n"), std::string::npos) << received;
}

// `account switch` makes the account folder another account's: a running game receives the
// account change with the keys whose value changed, and switching again brings the first back.
TEST_F(IcloudctlTest, AnAccountSwitchReachesTheRunningGame) {
  makeApp("Store.app", true, false, true);
  // The second folder's name holds a space, which also checks that the path is taken and printed
  // whole.
  const std::string account = (home_ / "account").string(), other = (home_ / "other account").string();
  steps({{{"--app", "Store.app", "set", "level", "3", "--int"}, 0, "", ""}});
  Result shown = run({"account", "--json"});
  EXPECT_EQ(shown.code, 0) << shown;
  // Read after the account command has run. The first 32 characters of the file are the id that
  // the command prints.
  const std::string before = readFile(home_ / "account/.account-id");
  EXPECT_EQ(shown.out, "{\"account\":\"" + account + "\",\"id\":\"" + before.substr(0, 32) + "\"}\n") << shown;

  pid_t game = spawn({"--app", "Store.app", "watch", "--count", "1", "--timeout", "60"});
  const fs::path gameOut = outPath_, gameErr = errPath_;
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // The path in ICLOUD_ACCOUNT stays the same while its content changes: it now holds a new
  // account, and the previous one is kept in the other folder. That lets a running game meet the
  // new account without being restarted.
  Result switched = run({"account", "switch", other, "--json"});
  EXPECT_EQ(switched.code, 0) << switched;
  // Read again from the same path, which now gives the new account's id.
  const std::string after = readFile(home_ / "account/.account-id").substr(0, 32);
  EXPECT_EQ(switched.out, "{\"account\":\"" + account + "\",\"id\":\"" + after + "\",\"previous\":\"" +
                              before.substr(0, 32) + "\",\"kept\":\"" + other + "\"}\n")
      << switched;
  outPath_ = gameOut;
  errPath_ = gameErr;
  Result received = wait(game);
  EXPECT_EQ(received.code, 0) << received;
  // "level" is reported because its value went from 3 to none: the new account does not have the
  // key.
  EXPECT_NE(received.out.find("iCloudManager.keyValueStoreDidChange  [\"level\"]\n"), std::string::npos) << received;

  // The second switch swaps the two folders back. The ids trade places in the output, and level,
  // missing a moment before, reads 3 again. A target inside the account folder is refused as a
  // usage error.
  steps({
      {{"--app", "Store.app", "get", "level"}, 1, "", "no key"},
      {{"account", "switch", other}, 0,
       account + " is now the account " + before.substr(0, 32) + "\nthe previous account " + after + " is kept in " +
           other + "\n",
       ""},
      {{"--app", "Store.app", "get", "level"}, 0, "3\n", ""},
      {{"account", "switch"}, 2, "", "usage: icloudctl account [switch FOLDER]"},
      {{"account", "swap", other}, 2, "", "usage: icloudctl account [switch FOLDER]"},
      {{"account", "switch", account + "/inside"}, 2, "", "inside it or around it"},
  });
  // The current account's folder must exist already; switching does not create it and ends with
  // exit 3.
  steps({{{"account", "switch", other}, 3, "", "No account folder"}}, {{"ICLOUD_ACCOUNT", (home_ / "none").string()}});
}

}  // namespace
