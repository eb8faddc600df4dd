// icloudctl: the inspector, a command-line host for people and for scripts. It acts for one
// application (--app Game.app or ICLOUD_APP_BUNDLE): its entitlements decide the store and the
// container, as they do for the game. It loads the plug-in by path as a game does, registers its
// receiver with the application's bridge, posts the launch notification and drains the main
// queue while it waits. Writes go through the plug-in's exported functions, as a game's scripts
// make them; reads that the flat functions would narrow (a double read as a float, the kind of a
// value, an item's folder) come from the platform library that the plug-in uses in this process.
//
// Exit codes: 0 ok, 1 not found (an unknown key, a missing document; for `add`, a name that is
// already taken), 2 bad usage, 3 the account or the plug-in cannot be used, or a write did not
// reach the store or the cloud. Errors are one line on standard error.

#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "binding/iCloudBinding.h"
#include "platform/CloudPlatform.h"
#include "platform/NSBundle.h"
#include "platform/NSFileManager.h"
#include "platform/NSJSONSerialization.h"
#include "platform/NSLog.h"
#include "platform/NSMetadataQuery.h"
#include "platform/NSURL.h"
#include "platform/NSUbiquitousKeyValueStore.h"
#include "platform/Value.h"
#include "platform/asl.h"
#include "platform/linux/AccountIdentity.h"
#include "platform/linux/KeyValueFile.h"
#include "platform/linux/Paths.h"

namespace fs = std::filesystem;
using platform::Value;

namespace {

// ---- Exit codes and errors ----

constexpr int kOk = 0;
// watch also ends with this code when its time runs out before --count messages arrived, so a
// script can tell that from a plug-in that could not be loaded.
constexpr int kNotFound = 1;
constexpr int kUsage = 2;
// main starts from this code, so an exception that is not a Failure ends the process with 3 too.
constexpr int kUnusable = 3;

// The one way a command ends early: main prints the message and returns the code.
struct Failure {
  // One of the codes above. cmdStatus ignores it and keeps just the message when the documents
  // cannot be listed.
  int code;
  std::string message;
};

// Throwing instead of exiting lets destructors run on the way to main, and lets cmdStatus catch a
// failed document listing and still print the rest. It never returns, so callers go on after a
// check without an else branch.
[[noreturn]] void fail(int code, std::string message) { throw Failure{code, std::move(message)}; }

// The limits of the cloud store, shown as usage by `status` (the store refuses writes past them).
constexpr std::size_t kMaxKeys = 1024;
// 1,048,576 bytes, shown against the sum of key lengths and valueBytes of the values, so long key
// names use up part of it.
constexpr std::size_t kMaxTotalBytes = 1024 * 1024;
// Counted in UTF-8 bytes, not characters: a key of 40 two-byte letters is 80 bytes and over the
// limit. set warns about such a key and goes on; status counts them.
constexpr std::size_t kMaxKeyBytes = 64;

// The value under this name is read as one text, the value under the next name as an array whose
// first entry counts.
constexpr const char* kKeyValueEntitlement = "com.apple.developer.ubiquity-kvstore-identifier";
constexpr const char* kContainerEntitlement = "com.apple.developer.ubiquity-container-identifiers";
// start looks for it in the application's plug-in folder. Its absence is no error there; watch is
// the command that refuses to run without it.
constexpr const char* kBridgeBundle = "KavoMonoBridgeMac.bundle";

// ---- Command line ----

struct Options {
  // Empty when the command line holds no word outside its options; run then shows the usage.
  std::string command;
  std::vector<std::string> arguments;
  // A repeated option keeps its last value: "--app A --app B" leaves B.
  std::map<std::string, std::string> values;  // options with a value: --app PATH
  std::vector<std::string> flags;             // options without one: --json
  bool has(std::string_view flag) const { return std::find(flags.begin(), flags.end(), flag) != flags.end(); }
  // Null means the option was not given, which differs from an option given with an empty value
  // ("--app="). The pointer stays valid as long as this object and its map entry do.
  const std::string* value(const std::string& name) const {
    auto it = values.find(name);
    return it == values.end() ? nullptr : &it->second;
  }
};

// One row of the table in Commands(). parse reads the valued lists of all rows, check applies the
// chosen row's limits and lists, and run calls its function, so a new command needs a row here and
// a function.
struct Command {
  const char* name;
  const char* synopsis;  // after "icloudctl [options] "
  const char* summary;   // one line for the list of commands
  const char* help;
  // Both bounds are inclusive. Because check enforces them before the command runs, a command with
  // a minimum of 1 reads o.arguments[0] without testing the size.
  std::size_t minArguments, maxArguments;
  std::vector<std::string> flags;      // the command's own options without a value
  std::vector<std::string> valued;     // and with one
  // Returns the exit code of a completed command; a command that cannot complete throws Failure
  // instead.
  int (*run)(const Options&);
};

// "--json" is accepted with every command. That is why set does not list it among its own flags,
// although there it names the kind of the value.
const std::vector<std::string> kGlobalFlags = {"--json", "--verbose", "--help"};
const std::vector<std::string> kGlobalValued = {"--app", "--plugin", "--device"};

// Declared ahead of its definition because parse and the help texts need the table, while the
// table needs the cmd functions defined further down.
const std::vector<Command>& Commands();

const char* kGlobalHelp =
    "Options of every command:\n"
    "  --app PATH      the application folder (Game.app); default: ICLOUD_APP_BUNDLE\n"
    "  --plugin PATH   the plug-in to load; default: the libiCloud.so beside icloudctl, else\n"
    "                  the application's Contents/PlugIns/libiCloud.so\n"
    "  --device NAME   act as that device of the account (sets ICLOUD_DEVICE)\n"
    "  --json          output for scripts\n"
    "  --verbose       show the plug-in's console lines on standard error\n"
    "  --help          this help, or a command's with the command\n"
    "Exit codes: 0 ok, 1 not found (unknown key, missing document, a name add finds taken),\n"
    "2 bad usage, 3 the account or the plug-in cannot be used, or a write did not complete.\n";

// The caller picks the stream: standard output when help was asked for, standard error when the
// command is missing, so that a script's captured output stays empty.
void printUsage(std::FILE* out) {
  std::fprintf(out, "usage: icloudctl [options] COMMAND [arguments]\n\nCommands:\n");
  for (const Command& c : Commands()) std::fprintf(out, "  %-18s %s\n", c.synopsis, c.summary);
  std::fprintf(out, "\n%s\nicloudctl COMMAND --help shows a command's options.\n", kGlobalHelp);
}

void printCommandHelp(const Command& c) {
  std::printf("usage: icloudctl [options] %s\n\n%s\n", c.synopsis, c.help);
  std::printf("\n%s", kGlobalHelp);
}

// The name must match exactly. The result points into the static table and so stays valid until
// the process ends; null means there is no such command.
const Command* findCommand(std::string_view name) {
  for (const Command& c : Commands())
    if (name == c.name) return &c;
  return nullptr;
}

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Splits the command line: options anywhere ("--name value" or "--name=value"), the first word
// the command, the rest its arguments; after "--" every word is an argument.
Options parse(int argc, char** argv) {
  Options o;
  std::vector<std::string> words;
  bool literal = false;
  for (int i = 1; i < argc; ++i) {
    std::string w = argv[i];
    // A word is not an option when it is a lone "-" or starts with a single dash, "-h" excepted.
    // So "set lives -5 --int" works: "-5" arrives as the value and needs no "--" before it.
    if (literal || w.size() < 2 || w[0] != '-' || (w[1] != '-' && w != "-h")) {
      words.push_back(w);
      continue;
    }
    if (w == "--") {
      literal = true;
      continue;
    }
    if (w == "-h") w = "--help";
    std::string name = w, value;
    bool inlineValue = false;
    // The first '=' splits name and value, so "--app=/tmp/a=b" gives the value "/tmp/a=b".
    if (auto eq = w.find('='); eq != std::string::npos) {
      name = w.substr(0, eq);
      value = w.substr(eq + 1);
      inlineValue = true;
    }
    // Whether the option takes a value is known from every command's list, so that it can come
    // before the command.
    bool valued = contains(kGlobalValued, name);
    for (const Command& c : Commands()) valued = valued || contains(c.valued, name);
    if (valued) {
      if (!inlineValue) {
        // The next word is taken as the value whatever it looks like, even if it starts with "--".
        // Only the end of the line counts as a missing value.
        if (i + 1 >= argc) fail(kUsage, name + " needs a value");
        value = argv[++i];
      }
      o.values[name] = value;
    } else {
      if (inlineValue) fail(kUsage, name + " takes no value");
      // An option that no command knows lands here too. check refuses it later, when the command
      // is known and can be named in the message.
      o.flags.push_back(name);
    }
  }
  if (!words.empty()) {
    o.command = words.front();
    o.arguments.assign(words.begin() + 1, words.end());
  }
  return o;
}

// Checks the options and the number of arguments against the command.
void check(const Options& o, const Command& c) {
  // parse accepts an option that any command takes; here it must belong to this one. "get
  // --timeout 5 KEY" is split correctly by parse and then refused, because get lists no such
  // option.
  for (const std::string& f : o.flags)
    if (!contains(kGlobalFlags, f) && !contains(c.flags, f)) fail(kUsage, std::string(c.name) + " has no option " + f);
  for (const auto& [name, value] : o.values)
    if (!contains(kGlobalValued, name) && !contains(c.valued, name))
      fail(kUsage, std::string(c.name) + " has no option " + name);
  if (o.arguments.size() < c.minArguments || o.arguments.size() > c.maxArguments)
    fail(kUsage, std::string("usage: icloudctl ") + c.synopsis);
}

// A number of seconds: "5", "0.5"; positive.
double parseSeconds(const std::string& name, const std::string& text) {
  // The whole text must be used up, so "5s" is refused. from_chars also reads "inf" and "nan",
  // which is why finiteness is tested as well. A wait of zero is refused with the negative ones.
  double s = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), s);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(s) || s <= 0)
    fail(kUsage, name + " takes a number of seconds, not \"" + text + "\"");
  return s;
}

long long parseCount(const std::string& name, const std::string& text) {
  // Zero, negative numbers, trailing characters and numbers too large for the type all end as bad
  // usage.
  long long n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n <= 0)
    fail(kUsage, name + " takes a positive whole number, not \"" + text + "\"");
  return n;
}

// ---- Text ----

bool validUtf8(std::string_view s) { return platform::IsValidUTF8(s); }

// Appends to the caller's text so that nested containers are built in one string. The input must
// already be UTF-8: bytes from 0x80 up are copied as they are, not escaped.
void appendJsonString(std::string& out, std::string_view s) {
  out += '"';
  // The bytes are read as unsigned because, where char is signed, a byte of a multi-byte letter
  // would be negative and fall under the 0x20 test below.
  for (unsigned char ch : s) {
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (ch < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", ch);
          out += buf;
        } else {
          out += static_cast<char>(ch);
        }
    }
  }
  out += '"';
}

std::string jsonString(std::string_view s) {
  std::string out;
  appendJsonString(out, s);
  return out;
}

std::string shortestDouble(double d) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  return ec == std::errc() ? std::string(buf, end) : std::string("0");
}

// UTC with microseconds, the system log's form: 2026-12-22T14:28:33.123456Z.
std::string isoTime(double secondsSince1970) {
  // floor, not truncation, keeps the fraction between 0 and 1 for times before 1970 too: -0.25
  // becomes second -1 and 750000 microseconds.
  const double whole = std::floor(secondsSince1970);
  const auto seconds = static_cast<std::time_t>(whole);
  // Rounding can reach a full second: a fraction of 0.9999996 gives 1000000. The clamp below turns
  // that into 999999, so the field keeps its six digits.
  const auto micros = static_cast<long>(std::lround((secondsSince1970 - whole) * 1e6));
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  char fraction[16];
  std::snprintf(fraction, sizeof fraction, ".%06dZ", static_cast<int>(std::clamp(micros, 0L, 999999L)));
  return std::string(buf) + fraction;
}

// Wall-clock time, for stamps and for --since. Waits use the steady clock instead, so that a
// change of the system's time neither cuts them short nor stretches them.
double now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Three bytes become four digits of six bits each, and a shorter rest is padded with '=', so the
// output length is a multiple of four and empty input gives empty text.
std::string base64(std::string_view bytes) {
  static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned n = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += digits[(n >> shift) & 63];
  }
  // One or two bytes are left. For the single byte "M" (0x4D) n is 0x4D0000; its top two groups
  // are 19 and 16, which gives "TQ==".
  if (i < bytes.size()) {
    unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += digits[(n >> 18) & 63];
    out += digits[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? digits[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// JSON text of any cloud value: dates as their UTC time text, raw bytes as base64 text, numbers
// in the shortest form that reads back exactly (a non-finite one, which JSON cannot hold, as
// null). The store's values nest at most as deep as its JSON limit, so recursion is bounded.
void appendJson(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: out += "null"; break;
    case Value::Kind::Boolean: out += v.booleanPayload() ? "true" : "false"; break;
    case Value::Kind::Integer: out += std::to_string(v.integerPayload()); break;
    case Value::Kind::Unsigned: out += std::to_string(v.unsignedPayload()); break;
    case Value::Kind::Real: {
      const double d = v.realPayload();
      if (!std::isfinite(d)) {
        out += "null";
        break;
      }
      std::string text = shortestDouble(d);
      // A whole number gets ".0" so that a reader can tell a real from an integer: 5.0 is written
      // "5.0", while "1e+300" already shows its kind.
      if (text.find_first_of(".eE") == std::string::npos) text += ".0";
      out += text;
      break;
    }
    case Value::Kind::String: appendJsonString(out, *v.asString()); break;
    case Value::Kind::Date: appendJsonString(out, isoTime(v.realPayload())); break;
    case Value::Kind::Data: appendJsonString(out, base64(*v.asData())); break;
    case Value::Kind::Array: {
      out += '[';
      bool first = true;
      for (const Value& item : *v.asArray()) {
        if (!first) out += ',';
        first = false;
        appendJson(out, item);
      }
      out += ']';
      break;
    }
    case Value::Kind::Dictionary: {
      out += '{';
      bool first = true;
      // Members come in the dictionary's own iteration order; nothing sorts them here.
      for (const auto& [key, item] : *v.asDictionary()) {
        if (!first) out += ',';
        first = false;
        appendJsonString(out, key);
        out += ':';
        appendJson(out, item);
      }
      out += '}';
      break;
    }
  }
}

std::string json(const Value& v) {
  std::string out;
  appendJson(out, v);
  return out;
}

// What `get` prints for people: a text as it is, a number as a number, a container as JSON.
std::string human(const Value& v) {
  switch (v.kind()) {
    // The text is printed without quotes or escapes, so a script can use it directly. The JSON
    // form is what tells the text "5" from the number 5.
    case Value::Kind::String: return std::string(*v.asString());
    case Value::Kind::Real: return shortestDouble(v.realPayload());
    case Value::Kind::Date: return isoTime(v.realPayload());
    default: return json(v);
  }
}

// The bytes a value counts against the store's total: texts and raw bytes their length, a
// number, boolean or date 8, containers their members (a dictionary's keys included).
std::size_t valueBytes(const Value& v) {
  // The size is computed recursively. The dictionary {"a": [1, "xy"]} counts 1 for the key, 8 for
  // the number and 2 for the text, 11 in all.
  switch (v.kind()) {
    case Value::Kind::Null: return 0;
    case Value::Kind::String: return v.asString()->size();
    case Value::Kind::Data: return v.asData()->size();
    case Value::Kind::Array: {
      std::size_t n = 0;
      for (const Value& item : *v.asArray()) n += valueBytes(item);
      return n;
    }
    case Value::Kind::Dictionary: {
      std::size_t n = 0;
      for (const auto& [key, item] : *v.asDictionary()) n += key.size() + valueBytes(item);
      return n;
    }
    default: return 8;
  }
}

// A comma goes before a digit when the count of digits from it to the end is a multiple of three,
// never before the first: 1048576 has seven digits, so commas precede the second and the fifth,
// "1,048,576".
std::string withCommas(std::size_t n) {
  std::string digits = std::to_string(n), out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// Units step at 1024 and bytes are printed whole: 1000 gives "1000 B", 1536 gives "1.5 KiB".
std::string sizeText(double bytes) {
  char buf[32];
  if (bytes < 1024) std::snprintf(buf, sizeof buf, "%.0f B", bytes);
  else if (bytes < 1024 * 1024) std::snprintf(buf, sizeof buf, "%.1f KiB", bytes / 1024);
  else std::snprintf(buf, sizeof buf, "%.1f MiB", bytes / (1024 * 1024));
  return buf;
}

// ---- The host: plug-in, bridge, main queue ----

volatile std::sig_atomic_t stopRequested = 0;
// Nothing but a flag is set, since little else is allowed inside a signal handler. runUntil reads
// the flag on each pass, and the command then ends with its own message.
extern "C" void onInterrupt(int) { stopRequested = 1; }

// Called by the commands that may wait without a limit, download and watch. The others never
// install the handler, so an interrupt ends them at once in the default way.
void catchInterrupt() {
  struct sigaction sa {};
  sa.sa_handler = onInterrupt;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

// Owns copies of its texts. The time is taken on arrival, not when the message is printed.
struct Message {
  double time;
  std::string target, method, param;
};

// What the plug-in hands back: host messages, and its console lines (the reason a failed write
// gives). The platform's exit sequence and the plug-in's threads may still log after main has
// returned, so this state is never destroyed.
struct Received {
  // Host messages as the bridge delivers them: on the main thread, while the main queue runs
  // (or during a call into the plug-in).
  std::deque<Message> messages;
  // Console lines, from any thread.
  std::mutex consoleMutex;
  std::vector<std::string> consoleLines;
};
Received& received = *new Received;
// Not guarded by a lock: the bridge delivers on the main thread, and cmdWatch empties the queue on
// that same thread. The console lines below do need their mutex.
std::deque<Message>& messages = received.messages;
std::mutex& consoleMutex = received.consoleMutex;
std::vector<std::string>& consoleLines = received.consoleLines;

// Registered with the bridge in start. The three texts are borrowed for this call, so they are
// copied into the message; a null one is stored as "".
void receive(const char* target, const char* method, const char* param) {
  messages.push_back({now(), target ? target : "", method ? method : "", param ? param : ""});
}

// Searches from the newest line back, so a recent failure wins over an older one with the same
// word. Returns a copy, because the list may grow on another thread once the lock is released;
// empty when no line matches.
std::string lastConsoleLineWith(std::string_view word) {
  std::lock_guard lock(consoleMutex);
  for (auto it = consoleLines.rbegin(); it != consoleLines.rend(); ++it)
    if (it->find(word) != std::string::npos) return *it;
  return {};
}

// The kernel's link names the running file even when the program was started through PATH. Empty
// when the link cannot be read.
std::string executablePath() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : exe.string();
}

// The plug-in is bound at run time, not linked. get is used through the macro below, which takes
// the function type from the binding header, so call sites are checked by the compiler although
// the symbol is found by name.
struct Plugin {
  void* handle = nullptr;
  template <class F>
  F get(const char* name) const {
    // Looked up anew on each use. A library that loads but lacks the function ends the command
    // with a message instead of a call through a null pointer.
    void* symbol = dlsym(handle, name);
    if (!symbol) fail(kUnusable, std::string("the plug-in has no function ") + name);
    return reinterpret_cast<F>(symbol);
  }
};

// The plug-in's exported function by name, with the type its header declares.
#define EXPORTED(function) host.plugin.get<decltype(&function)>(#function)

struct Host {
  Plugin plugin;
  std::string app;   // absolute path of the application folder
  // Set once the receiver is registered. Without it the commands still work, apart from watch,
  // which would wait for messages that cannot arrive.
  bool bridged = false;

  // Runs the main queue until done() or the deadline (none: until done or interrupted); false
  // when the time ran out or the user interrupted.
  bool runUntil(const std::function<bool()>& done, std::optional<double> seconds) {
    const auto deadline = seconds ? std::chrono::steady_clock::now() + std::chrono::duration<double>(*seconds)
                                  : std::chrono::steady_clock::time_point::max();
    for (;;) {
      // The queue runs before done() is asked, so work already queued takes effect first. done()
      // comes before the time check, so a condition met on the last pass still counts as success.
      PlatformRunMainQueue();
      if (done()) return true;
      if (stopRequested || std::chrono::steady_clock::now() >= deadline) return false;
      // The descriptor ends the sleep early when the main queue has work. The 50 ms limit is for
      // what does not come through the queue, such as the deadline, a state that done() looks up
      // itself, or the stop flag set by a signal.
      pollfd p{PlatformMainQueueFileDescriptor(), POLLIN, 0};
      ::poll(&p, 1, 50);
    }
  }
};

// Filled in by start and read by the macro above, so an exported function can be called only after
// start has loaded the plug-in.
Host host;

const platform::NSBundle& bundle() { return platform::NSBundle::mainBundle(); }

// An application without an identifier goes by its folder name: "/opt/Game.app" gives "Game".
std::string bundleIdentifier() { return bundle().bundleIdentifier().value_or(fs::path(host.app).stem().string()); }

std::optional<std::string> storeIdentifier() {
  // A missing entitlement, one that is not a text, and an empty text all count as having none;
  // synchronizeOrFail then names that as the reason for a store that does not sync.
  const Value* v = bundle().entitlements().find(kKeyValueEntitlement);
  if (!v || !v->asString() || v->asString()->empty()) return std::nullopt;
  return std::string(*v->asString());
}

std::optional<std::string> containerIdentifier() {
  // The first entry is taken when several containers are listed. openContainer, the download total
  // and the kept versions all rely on this, so they must go on using the same entry.
  const Value* v = bundle().entitlements().find(kContainerEntitlement);
  if (!v || !v->asArray() || v->asArray()->empty()) return std::nullopt;
  const Value& first = v->asArray()->front();
  return first.asString() ? std::optional(std::string(*first.asString())) : std::nullopt;
}

// The application folder from --app, ICLOUD_APP_BUNDLE, or the one icloudctl is installed in.
std::string findApplication(const Options& o) {
  std::string app;
  // An explicit --app wins over the environment, even an empty "--app=", which then ends in the
  // "no application" message below.
  if (const std::string* v = o.value("--app")) app = *v;
  else if (const char* env = std::getenv("ICLOUD_APP_BUNDLE"); env && *env) app = env;
  else {
    // Installed as Game.app/Contents/MacOS/icloudctl, two steps up give Game.app/Contents. The
    // folder is accepted just when it has that name and its parent ends in ".app".
    fs::path exe = executablePath();
    fs::path contents = exe.parent_path().parent_path();
    if (contents.filename() == "Contents" && contents.parent_path().extension() == ".app")
      app = contents.parent_path().string();
  }
  if (app.empty()) fail(kUsage, "no application: give --app Game.app or set ICLOUD_APP_BUNDLE");
  std::error_code ec;
  fs::path absolute = fs::absolute(app, ec);
  if (ec || !fs::is_regular_file(absolute / "Contents/Info.plist", ec))
    fail(kUnusable, app + " is not an application folder (it has no Contents/Info.plist)");
  // Made absolute and free of "." and ".." because the path is exported in the environment, shown
  // by status and used to build the plug-in paths.
  return absolute.lexically_normal().string();
}

std::string findPlugin(const Options& o) {
  // A path given by the user is taken as it stands; if it is wrong, dlopen in start reports it.
  // The copy beside this program comes next, then the one inside the application, which needs
  // host.app to be set.
  if (const std::string* v = o.value("--plugin")) return *v;
  std::error_code ec;
  fs::path beside = fs::path(executablePath()).parent_path() / "libiCloud.so";
  if (fs::exists(beside, ec)) return beside.string();
  return (fs::path(host.app) / "Contents/PlugIns/libiCloud.so").string();
}

// Sets the process up as the application's host; must run before anything touches the platform,
// which reads its settings once.
void start(const Options& o) {
  // The application comes first: its folder goes into the environment for the platform to read,
  // and findPlugin and the bridge path are built from it.
  host.app = findApplication(o);
  ::setenv("ICLOUD_APP_BUNDLE", host.app.c_str(), 1);
  if (const std::string* device = o.value("--device")) {
    if (device->empty() || !validUtf8(*device)) fail(kUsage, "--device takes a name of UTF-8 text");
    ::setenv("ICLOUD_DEVICE", device->c_str(), 1);
  }
  platform::SetLogToStandardError(o.has("--verbose"));
  // Installed before the plug-in is loaded, so lines logged while it loads are kept too; they
  // often hold the reason that a later failure message quotes. The sink can run on any thread,
  // hence the lock.
  platform::SetLogSink([](const std::string& line) {
    std::lock_guard lock(consoleMutex);
    consoleLines.push_back(line);
  });

  const std::string path = findPlugin(o);
  // RTLD_NOW resolves the plug-in's symbols here, so an incomplete library fails with dlerror's
  // text and not in the middle of a command. RTLD_LOCAL keeps its symbols out of the global scope;
  // they are reached through this handle.
  host.plugin.handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!host.plugin.handle) {
    const char* why = dlerror();
    fail(kUnusable, std::string("cannot load the plug-in: ") + (why ? why : path.c_str()));
  }
  const std::string bridge = bundle().builtInPlugInsPath().value_or(host.app + "/Contents/PlugIns") + "/" + kBridgeBundle;
  // The receiver has to be in place before the launch notification below, since the bridge drops
  // messages while none is registered. The handle is never closed, because the registration lives
  // inside the loaded bundle.
  if (void* b = dlopen(bridge.c_str(), RTLD_NOW | RTLD_LOCAL)) {
    if (auto set = reinterpret_cast<void (*)(void (*)(const char*, const char*, const char*))>(
            dlsym(b, "KavoMonoBridgeSetReceiver"))) {
      set(&receive);
      host.bridged = true;
    }
  }
  // The plug-in is loaded by now, so it can take part in the launch as it does in a game. The
  // queue is run once afterwards so that work posted during the launch is done before the first
  // command step.
  PlatformPostApplicationDidFinishLaunching();
  PlatformRunMainQueue();
  // This query does not create the plug-in's shared manager, so the check costs no more than
  // asking the platform.
  if (!EXPORTED(_iCloudIsiCloudAvailable)()) fail(kUnusable, "the platform offers no key-value store");
}

// ---- Key-value store ----

platform::NSUbiquitousKeyValueStore& store() { return platform::NSUbiquitousKeyValueStore::defaultStore(); }

// Called before start, so a bad key is reported as usage even if the application or the plug-in is
// unusable as well.
std::string requireKey(const std::string& key) {
  if (key.empty()) fail(kUsage, "a key cannot be empty");
  if (!validUtf8(key)) fail(kUsage, "a key must be UTF-8 text");
  return key;
}

// Synchronizes as a game does; a store that cannot reach its storage or the cloud ends the
// command with the reason.
void synchronizeOrFail(std::string_view what) {
  // `what` is the first half of a sentence that the failure completes: "the value of "x" is set
  // but" is followed by "not synchronized:" and the reason. The change itself was made and is not
  // taken back.
  if (EXPORTED(_iCloudSynchronize)()) return;
  // Runs what the failed call left on the main queue before the console lines are searched for a
  // cause.
  PlatformRunMainQueue();
  // The store logs each kind of failure once, maybe already from its writer thread.
  std::string reason = lastConsoleLineWith("key-value store");
  // A missing entitlement is named ahead of any logged line, as it explains the failure by itself.
  // The logged line comes next, and the general text about the account folder is used when neither
  // applies.
  if (!storeIdentifier())
    reason = bundleIdentifier() + " has no " + kKeyValueEntitlement + " entitlement, so the store stays on this machine";
  else if (reason.empty())
    reason = "the store could not be written to the account folder " + platform::paths::AccountFolder();
  fail(kUnusable, std::string(what) + " not synchronized: " + reason);
}

int cmdKeys(const Options& o) {
  start(o);
  const Value all = store().dictionaryRepresentation();
  std::vector<std::string> keys;
  for (const auto& [key, value] : *all.asDictionary()) keys.push_back(key.str());
  // Sorted by bytes, so the output is the same from run to run whatever order the store keeps: "Z"
  // comes before "a".
  std::sort(keys.begin(), keys.end());
  if (o.has("--json")) {
    std::string out = "[";
    for (std::size_t i = 0; i < keys.size(); ++i) out += (i ? "," : "") + jsonString(keys[i]);
    std::printf("%s]\n", out.c_str());
  } else {
    for (const std::string& k : keys) std::printf("%s\n", k.c_str());
  }
  return kOk;
}

int cmdGet(const Options& o) {
  const std::string key = requireKey(o.arguments[0]);
  start(o);
  std::optional<Value> v = store().objectForKey(key);
  if (!v) fail(kNotFound, "no key \"" + key + "\"");
  std::printf("%s\n", (o.has("--json") ? json(*v) : human(*v)).c_str());
  return kOk;
}

int cmdSet(const Options& o) {
  const std::string key = requireKey(o.arguments[0]);
  const std::string& text = o.arguments[1];
  int kinds = 0;
  // In this command --json says how to read VALUE, not how to print. Two kinds at once would leave
  // the choice to the order of the tests below, so that is refused.
  for (const char* k : {"--int", "--double", "--bool", "--json"}) kinds += o.has(k) ? 1 : 0;
  if (kinds > 1) fail(kUsage, "give at most one of --int, --double, --bool, --json");
  if (!validUtf8(text)) fail(kUsage, "a value must be UTF-8 text");
  if (key.size() > kMaxKeyBytes)
    std::fprintf(stderr, "icloudctl: warning: the key is %zu bytes long; the cloud store allows %zu\n", key.size(), kMaxKeyBytes);

  // The value is read before the host starts; the plug-in stores it once it runs.
  const char* end = text.data() + text.size();
  // Holds the store step until start has run. The lambdas capture the key and value by copy, while
  // the exported function is looked up inside the lambda when it is called, because the plug-in is
  // not loaded at this point.
  std::function<void()> write;
  if (o.has("--int")) {
    // Read as 64 bits so that a number just outside 32 bits is seen as such: 3000000000 parses
    // here and is then refused by the range test, not cut down by the cast.
    std::int64_t n = 0;
    auto [p, ec] = std::from_chars(text.data(), end, n);
    if (ec != std::errc() || p != end || n < INT32_MIN || n > INT32_MAX)
      fail(kUsage, "--int takes a whole number from -2147483648 to 2147483647, not \"" + text + "\"");
    write = [=] { EXPORTED(_iCloudSetInt)(static_cast<std::int32_t>(n), key.c_str()); };
  } else if (o.has("--double")) {
    double d = 0;
    auto [p, ec] = std::from_chars(text.data(), end, d);
    if (ec != std::errc() || p != end || !std::isfinite(d)) fail(kUsage, "--double takes a finite number, not \"" + text + "\"");
    write = [=] { EXPORTED(_iCloudSetDouble)(d, key.c_str()); };
  } else if (o.has("--bool")) {
    bool b = false;
    if (text == "true" || text == "yes" || text == "1") b = true;
    else if (text == "false" || text == "no" || text == "0") b = false;
    else fail(kUsage, "--bool takes true or false, not \"" + text + "\"");
    write = [=] { EXPORTED(_iCloudSetBool)(b, key.c_str()); };
  } else if (o.has("--json")) {
    platform::NSErrorPtr error;
    // Parsed here, before anything starts, to report malformed JSON as usage with the parser's own
    // text. The plug-in's setter would ignore such a text without a word.
    std::optional<Value> parsed = platform::NSJSONSerialization::JSONObjectWithData(text, 0, &error);
    if (!parsed)
      fail(kUsage, "--json takes a JSON object or array" +
                       (error ? ": " + error->localizedDescription() : std::string()));
    // The exported function gets the original text and parses it again, as it does for a game's
    // scripts. It drops whatever is not a dictionary, so an array goes to the platform's store
    // directly.
    if (parsed->isDictionary()) write = [=] { EXPORTED(_iCloudSetDictionary)(text.c_str(), key.c_str()); };
    else write = [=] { store().setObject(*parsed, key); };  // the flat functions store no array
  } else {
    write = [=] { EXPORTED(_iCloudSetString)(text.c_str(), key.c_str()); };
  }
  start(o);
  write();
  // The exported setters return nothing, so the store is asked whether the key holds a value at
  // all.
  if (!store().objectForKey(key)) fail(kUnusable, "the plug-in did not store the value of \"" + key + "\"");
  synchronizeOrFail("the value of \"" + key + "\" is set but");
  return kOk;
}

int cmdRemove(const Options& o) {
  const std::string key = requireKey(o.arguments[0]);
  start(o);
  // Tested first because the exported function returns nothing and accepts an unknown key
  // silently; without this the command could not answer 1.
  if (!store().objectForKey(key)) fail(kNotFound, "no key \"" + key + "\"");
  EXPORTED(_iCloudRemoveObjectForKey)(key.c_str());
  synchronizeOrFail("\"" + key + "\" is removed but");
  return kOk;
}

// ---- Documents ----

struct Document {
  std::string name;  // the path below the container's root
  bool downloaded = false;
  bool uploaded = false;
  // Seconds since 1970, the form isoTime takes; an item without a date has 0 and shows as
  // 1970-01-01.
  double modified = 0;
};

// Owns the running query, which makes it movable but not copyable. The list is read from the query
// on each call, so what it returns can change after the main queue has run.
struct Container {
  std::string root;  // the local folder
  std::unique_ptr<platform::NSMetadataQuery> query;

  std::vector<Document> list() const {
    std::error_code ec;
    // The query may report paths with symbolic links resolved while root still contains them, so
    // names are cut against both forms.
    const std::string real = fs::weakly_canonical(root, ec).string();
    std::vector<Document> out;
    for (std::size_t i = 0; i < query->resultCount(); ++i) {
      platform::NSMetadataItemPtr item = query->resultAtIndex(i);
      if (!item || !item->path) continue;
      std::string name = *item->path;
      // The slash belongs to the prefix, so a sibling such as "/c/docs2/a" is not cut by the root
      // "/c/docs". The loop stops at the first match, so one prefix at most is removed.
      for (const std::string& prefix : {real + "/", root + "/"})
        if (name.starts_with(prefix)) {
          name = name.substr(prefix.size());
          break;
        }
      // A state the platform does not report is taken as not downloaded and not uploaded, so it is
      // never shown as finished.
      out.push_back({name, item->isDownloaded.value_or(false), item->isUploaded.value_or(false),
                     item->contentChangeDate.value_or(0)});
    }
    return out;
  }
  std::optional<Document> find(const std::string& name) const {
    // Compares the whole relative path byte by byte; "a.sav" does not find "saves/a.sav".
    for (const Document& d : list())
      if (d.name == name) return d;
    return std::nullopt;
  }
  platform::NSURL url(const std::string& name) const {
    return platform::NSURL::fileURLWithPath(root, true).URLByAppendingPathComponent(name);
  }
};

// Seconds allowed for the first complete item list. The time limit of the transfer commands is
// counted separately, after this wait.
constexpr double kContainerWait = 15;

// The application's document container, found by the plug-in as a game's is, with its complete
// item list gathered.
Container openContainer() {
  if (!containerIdentifier())
    fail(kUnusable, bundleIdentifier() + " has no " + kContainerEntitlement + " entitlement, so it has no documents");
  // Asked directly, the platform says at once whether the container can be used; the plug-in's
  // own probe asks the same on its thread.
  std::optional<platform::NSURL> url = platform::NSFileManager::defaultManager().URLForUbiquityContainerIdentifier(std::nullopt);
  if (!url) {
    // The platform answers with no URL and no error object, so the cause is looked for in the
    // console lines collected since start.
    const std::string reason = lastConsoleLineWith("container");
    fail(kUnusable, reason.empty() ? "the document container cannot be used" : reason);
  }
  Container c;
  // Slashes at the end are cut because list() adds exactly one when it builds its prefixes. A root
  // of "/" keeps its slash.
  c.root = url->path();
  while (c.root.size() > 1 && c.root.back() == '/') c.root.pop_back();
  if (c.root.empty()) fail(kUnusable, "the document container has no folder");
  c.query = platform::NSMetadataQuery::create();
  if (!c.query) fail(kUnusable, "the platform offers no document queries");
  // Scope and predicate are set before the query starts: the documents of the container, with any
  // file name.
  c.query->setSearchScopes({platform::NSMetadataQueryUbiquitousDataScope});
  c.query->setPredicate(platform::NSPredicate::predicateWithFormat("%K like %@", platform::NSMetadataItemFSNameKey, "*"));
  if (!c.query->startQuery()) fail(kUnusable, "the document query did not start");
  // The first results arrive through the main queue, so the wait has to run it; a plain sleep
  // would never see the gathering end.
  if (!host.runUntil([&] { return !c.query->isGathering(); }, kContainerWait))
    fail(kUnusable, stopRequested ? "interrupted" : "the document list did not arrive");
  return c;
}

// A document name as the container takes it: a relative path without "..", "." or hidden parts.
std::string requireName(const std::string& name) {
  if (name.empty() || !validUtf8(name)) fail(kUsage, "a document name must be non-empty UTF-8 text");
  std::string_view rest = name;
  while (!rest.empty()) {
    // Takes the path apart at each slash: "saves/a.sav" is tested as "saves" and "a.sav". "/a" and
    // "a//b" fail on an empty part, "../a" and ".versions/a" on the leading dot, which also keeps
    // the container's hidden working files out of reach.
    auto slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    if (part.empty() || part.front() == '.')
      fail(kUsage, "\"" + name + "\" is not a document name: a path below the container, no part empty or starting with '.'");
    rest = slash == rest.npos ? std::string_view() : rest.substr(slash + 1);
  }
  return name;
}

// Needs a container whose list has been gathered; with a partial list an existing document could
// be reported as missing.
Document requireDocument(const Container& c, const std::string& name) {
  std::optional<Document> d = c.find(requireName(name));
  if (!d) fail(kNotFound, "no document \"" + name + "\"");
  return *d;
}

// A failed read and an absent value both count as false, so the waiting loops ask again instead of
// giving up.
bool resource(const platform::NSURL& url, const char* key) {
  std::optional<Value> v;
  return url.getResourceValue(&v, key, nullptr) && v && v->boolValue();
}

// No value means the user set no limit. add and evict then use 60 seconds, while download and
// watch wait until they are done or interrupted.
std::optional<double> timeoutOption(const Options& o) {
  if (const std::string* t = o.value("--timeout")) return parseSeconds("--timeout", *t);
  return std::nullopt;
}

// Waits until the item's local content has reached the cloud copy.
void waitForUpload(const Container& c, const std::string& name, double seconds, std::string_view what) {
  // Each pass asks the platform for the item's current state; the gathered list is not used, as it
  // was made before the transfer.
  const platform::NSURL url = c.url(name);
  if (!host.runUntil([&] { return resource(url, platform::NSURLUbiquitousItemIsUploadedKey); }, seconds))
    fail(kUnusable, std::string(what) + ": \"" + name + "\" has not reached the cloud" +
                        (stopRequested ? " (interrupted)" : " within " + shortestDouble(seconds) + " s"));
}

int cmdDocs(const Options& o) {
  start(o);
  Container c = openContainer();
  std::vector<Document> docs = c.list();
  if (o.has("--json")) {
    std::string out = "[";
    for (std::size_t i = 0; i < docs.size(); ++i) {
      const Document& d = docs[i];
      out += (i ? "," : "");
      out += "{\"name\":" + jsonString(d.name) + ",\"downloaded\":" + (d.downloaded ? "true" : "false") +
             ",\"uploaded\":" + (d.uploaded ? "true" : "false") + ",\"modified\":" + jsonString(isoTime(d.modified)) + "}";
    }
    std::printf("%s]\n", out.c_str());
  } else {
    for (const Document& d : docs) {
      // The first 19 characters end at the seconds: 2026-12-22T14:28:33.
      const std::string time = isoTime(d.modified).substr(0, 19);
      // "not uploaded" is an item whose content is here but has not reached the cloud; an item
      // without local content is shown as "in the cloud" whatever its upload state.
      std::printf("%-14s %s  %s\n", d.downloaded ? (d.uploaded ? "downloaded" : "not uploaded") : "in the cloud",
                  time.c_str(), d.name.c_str());
    }
  }
  return kOk;
}

int cmdAdd(const Options& o) {
  const std::string source = o.arguments[0];
  // Without NAME the last part of the path is used: "/tmp/a.sav" becomes "a.sav". A file whose own
  // name starts with a dot therefore needs an explicit NAME.
  const std::string name = requireName(o.arguments.size() > 1 ? o.arguments[1] : fs::path(source).filename().string());
  std::error_code ec;
  if (!fs::is_regular_file(source, ec)) fail(kNotFound, "no file \"" + source + "\"");
  const double timeout = timeoutOption(o).value_or(60);
  start(o);
  Container c = openContainer();
  // Checked before any byte is copied, so a name that is taken leaves nothing behind in the
  // container.
  if (c.find(name)) fail(kNotFound, "the document \"" + name + "\" already exists; icloudctl add never replaces one");

  // The container takes a file by moving it in; a copy is moved, so the user's file stays. The
  // copy is a hidden file of the container's own folder, which is never an item.
  std::string staged = c.root + "/.icloudctl-add-XXXXXX";
  // mkstemp replaces the six X characters in the string itself and creates the file, so two adds
  // at the same time get different names. The descriptor is closed at once because the copy opens
  // the file by path.
  int fd = ::mkstemp(staged.data());
  if (fd < 0) fail(kUnusable, "cannot write into the document container " + c.root + ": " + std::strerror(errno));
  ::close(fd);
  // overwrite_existing is required: mkstemp has already created the target, and without the option
  // copy_file would fail on it.
  fs::copy_file(source, staged, fs::copy_options::overwrite_existing, ec);
  // The document's date is its content's, as when a game moves a save in.
  if (!ec) {
    const auto changed = fs::last_write_time(source, ec);
    if (!ec) fs::last_write_time(staged, changed, ec);
  }
  if (ec) {
    fs::remove(staged, ec);
    fail(kUnusable, "cannot copy \"" + source + "\" into the document container: " + ec.message());
  }
  platform::NSErrorPtr error;
  // On success the staged file has moved to its document name and there is nothing to remove. On
  // failure it is deleted, so that a failed add leaves no hidden file.
  if (!platform::NSFileManager::defaultManager().setUbiquitous(true, platform::NSURL::fileURLWithPath(staged),
                                                               c.url(name), &error)) {
    fs::remove(staged, ec);
    fail(kUnusable, "cannot add \"" + name + "\": " + (error ? error->localizedDescription() : std::string("unknown reason")));
  }
  // By now the document is in the container. Running out of time here ends with 3 but does not
  // take it out again.
  waitForUpload(c, name, timeout, "added");
  return kOk;
}

// The bytes a download has copied so far: its temporary file in the item's folder.
std::optional<std::uintmax_t> downloadedBytes(const Container& c, const std::string& name) {
  // The temporary file lies next to the final one: for "saves/a.sav" the folder searched is
  // "saves" below the root.
  const fs::path folder = fs::path(c.root) / fs::path(name).parent_path();
  std::error_code ec;
  std::optional<std::uintmax_t> best;
  // The error_code forms do not throw: a folder that does not exist yet or disappears during the
  // scan ends the loop, and the caller shows 0 bytes.
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string file = it->path().filename().string();
    if (!file.starts_with(".cloudsync-")) continue;
    std::error_code sizeError;
    const std::uintmax_t size = fs::file_size(it->path(), sizeError);
    // A file can vanish between listing and measuring when a download completes; it is skipped
    // then. With several temporary files the largest size is reported.
    if (!sizeError) best = std::max(best.value_or(0), size);
  }
  return best;
}

int cmdDownload(const Options& o) {
  // Checked before start so that a bad name is reported as usage; requireDocument repeats the
  // check once the container is open.
  requireName(o.arguments[0]);
  const std::optional<double> timeout = timeoutOption(o);
  start(o);
  Container c = openContainer();
  const Document d = requireDocument(c, o.arguments[0]);
  if (d.downloaded) return kOk;
  // From here on an interrupt ends the wait in an orderly way, so the progress line is cleared
  // before the message is printed.
  catchInterrupt();
  const platform::NSURL url = c.url(d.name);
  // Asking whether it is downloaded is how a game requests the download. It is asked again while
  // waiting, as a game asks each frame: a request made before the plug-in has found the document
  // folder (its search runs on a thread of its own) asks nothing.
  auto request = [&] { return EXPORTED(_iCloudIsFileDownloaded)(d.name.c_str()) != 0; };
  request();

  std::error_code ec;
  // The size is read from the cloud's copy, as the local item has no content yet. If it cannot be
  // read, the progress line falls back to the elapsed time alone.
  const auto total = fs::file_size(fs::path(platform::paths::CloudContainerFolder(*containerIdentifier())) / d.name, ec);
  // Progress goes to standard error, and just when that is a terminal, so redirected output and
  // scripts never see the control sequences.
  const bool terminal = ::isatty(STDERR_FILENO) && !o.has("--json");
  const auto began = std::chrono::steady_clock::now();
  // Set one second back so that the first pass prints at once; later lines follow at least 200 ms
  // apart.
  auto last = began - std::chrono::seconds(1);
  // Tells the two ways a wait can end early apart: the lambda returns true both for a finished
  // download and for a vanished document.
  bool vanished = false;
  const bool done = host.runUntil(
      [&] {
        // The download is tested before the item's existence, so a document that has arrived
        // counts as done. request() both asks and repeats the request if an earlier one came too
        // soon.
        if (resource(url, platform::NSURLUbiquitousItemIsDownloadedKey) || request()) return true;
        // A document removed from the cloud meanwhile never arrives.
        if (!resource(url, platform::NSURLIsUbiquitousItemKey)) return vanished = true;
        if (terminal && std::chrono::steady_clock::now() - last >= std::chrono::milliseconds(200)) {
          last = std::chrono::steady_clock::now();
          const double elapsed = std::chrono::duration<double>(last - began).count();
          const auto copied = downloadedBytes(c, d.name).value_or(0);
          if (!ec && total > 0)
            std::fprintf(stderr, "\r\033[Kdownloading %s: %s of %s (%.0f%%), %.0f s", d.name.c_str(),
                         sizeText(static_cast<double>(copied)).c_str(), sizeText(static_cast<double>(total)).c_str(),
                         100.0 * static_cast<double>(copied) / static_cast<double>(total), elapsed);
          else
            std::fprintf(stderr, "\r\033[Kdownloading %s: %.0f s", d.name.c_str(), elapsed);
        }
        return false;
      },
      timeout);
  if (terminal) std::fprintf(stderr, "\r\033[K");
  // Tested before `done`, which is also true in this case.
  if (vanished) fail(kNotFound, "the document \"" + d.name + "\" is no longer in the cloud");
  // Without --timeout the wait can fail only by interruption, so the option has a value wherever
  // it is read here.
  if (!done)
    fail(kUnusable, "\"" + d.name + "\" is not downloaded" +
                        (stopRequested ? std::string(" (interrupted)") : " within " + *o.value("--timeout") + " s"));
  if (terminal) std::fprintf(stderr, "downloaded %s (%s)\n", d.name.c_str(), sizeText(static_cast<double>(total)).c_str());
  return kOk;
}

int cmdEvict(const Options& o) {
  requireName(o.arguments[0]);
  const double timeout = timeoutOption(o).value_or(60);
  start(o);
  Container c = openContainer();
  const Document d = requireDocument(c, o.arguments[0]);
  // Nothing to remove locally: the wanted state already holds, so this is a success.
  if (!d.downloaded) return kOk;
  // Eviction never drops changes that have not reached the cloud: wait for them first.
  waitForUpload(c, d.name, timeout, "not evicted");
  platform::NSErrorPtr error;
  if (!platform::NSFileManager::defaultManager().evictUbiquitousItemAtURL(c.url(d.name), &error))
    fail(kUnusable, "cannot evict \"" + d.name + "\": " + (error ? error->localizedDescription() : std::string("unknown reason")));
  return kOk;
}

// A document's kept versions: <cloud folder>/.versions/<name, '%' as %25 and '/' as %2F>/, one
// file per version named <clock, 20 digits>-<device, %XX-escaped>[~N]; the clock's upper bits are
// milliseconds since 1970.
struct Version {
  double time = 0;
  std::string device;
  std::uintmax_t size = 0;
  std::string path;
};

std::vector<Version> keptVersions(const std::string& name) {
  std::string escaped;
  // Turns the name into a single folder name: "saves/50%.sav" becomes "saves%2F50%25.sav".
  // Escaping '%' as well keeps different names from sharing a folder.
  for (char c : name) escaped += c == '%' ? std::string("%25") : c == '/' ? std::string("%2F") : std::string(1, c);
  const fs::path folder = fs::path(platform::paths::CloudContainerFolder(*containerIdentifier())) / ".versions" / escaped;
  std::vector<Version> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string file = it->path().filename().string();
    std::error_code fileError;
    if (file.front() == '.' || !it->is_regular_file(fileError)) continue;  // a copy being written
    std::uint64_t clock = 0;
    auto [rest, error] = std::from_chars(file.data(), file.data() + file.size(), clock);
    // Exactly 20 digits followed by '-' are required, which skips files that are not versions. A
    // name of digits alone is handled too, since the string's terminator is then what gets
    // compared.
    if (error != std::errc() || rest - file.data() != 20 || *rest != '-') continue;
    std::string_view device(rest + 1);
    // Drops the suffix that numbers versions of the same clock and device: "laptop~2" gives
    // "laptop". Without a '~' find returns npos and the text is kept whole. The view points into
    // `file`, so it must be used within this pass.
    device = device.substr(0, device.find('~'));
    Version v;
    // The low 16 bits are shifted out to leave milliseconds: a clock of 98304000 gives 1500, which
    // is 1.5 seconds.
    v.time = static_cast<double>(clock >> 16) / 1000.0;
    v.device = platform::kvfile::UnescapePathComponent(device);
    v.size = it->file_size(fileError);
    v.path = it->path().string();
    out.push_back(std::move(v));
  }
  // Newest first.
  std::sort(out.begin(), out.end(), [](const Version& a, const Version& b) { return a.path > b.path; });
  return out;
}

int cmdVersions(const Options& o) {
  const std::string name = requireName(o.arguments[0]);
  start(o);
  Container c = openContainer();
  const std::vector<Version> versions = keptVersions(name);
  // A document deleted since still shows the versions it left.
  if (versions.empty() && !c.find(name)) fail(kNotFound, "no document \"" + name + "\"");
  if (o.has("--json")) {
    std::string out = "[";
    for (std::size_t i = 0; i < versions.size(); ++i) {
      const Version& v = versions[i];
      out += (i ? "," : "");
      // File names can hold any bytes but JSON text must be UTF-8, so a device or path that is not
      // valid is shown as "?".
      out += "{\"time\":" + jsonString(isoTime(v.time)) + ",\"device\":" +
             jsonString(validUtf8(v.device) ? v.device : std::string("?")) + ",\"size\":" + std::to_string(v.size) +
             ",\"path\":" + jsonString(validUtf8(v.path) ? v.path : std::string("?")) + "}";
    }
    std::printf("%s]\n", out.c_str());
    return kOk;
  }
  if (versions.empty()) std::printf("no kept versions\n");
  // The time is cut after the milliseconds (23 characters), the precision that the clock in the
  // file name carries.
  for (const Version& v : versions)
    std::printf("%s  %s  %s  %s\n", isoTime(v.time).substr(0, 23).c_str(), v.device.c_str(),
                sizeText(static_cast<double>(v.size)).c_str(), v.path.c_str());
  return kOk;
}

// ---- Status ----

std::string deviceName(bool* named) {
  // An empty variable counts as unset. `named` tells the caller whether the name was chosen or is
  // the machine's id.
  if (const char* d = std::getenv("ICLOUD_DEVICE"); d && *d) {
    *named = true;
    return d;
  }
  *named = false;
  // A file that is missing or cannot be read leaves `id` empty, which is shown as "unknown";
  // status does not fail for it.
  std::ifstream in(fs::path(platform::paths::StateHome()) / "CloudPlatform/device-id");
  std::string id;
  std::getline(in, id);
  return id.empty() ? std::string("unknown") : id;
}

int cmdStatus(const Options& o) {
  start(o);
  const Value all = store().dictionaryRepresentation();
  std::size_t keys = 0, bytes = 0, longest = 0, longKeys = 0;
  for (const auto& [key, value] : *all.asDictionary()) {
    ++keys;
    // A five-byte key with an integer value adds 5 + 8 = 13 bytes.
    bytes += key.size() + valueBytes(value);
    longest = std::max(longest, key.size());
    longKeys += key.size() > kMaxKeyBytes ? 1 : 0;
  }
  bool named = false;
  const std::string device = deviceName(&named);
  const std::optional<std::string> storeId = storeIdentifier();
  const std::optional<std::string> containerId = containerIdentifier();

  // The documents, when the application has a container; uploads still to make are the
  // transfers this machine can count.
  std::optional<std::vector<Document>> docs;
  std::string docsProblem;
  if (containerId) {
    // A container that cannot be opened does not end the command: its reason is shown in the
    // documents line, and the key-value figures are still printed.
    try {
      docs = openContainer().list();
    } catch (const Failure& f) {
      docsProblem = f.message;
    }
  }
  std::size_t downloaded = 0, uploads = 0;
  if (docs)
    for (const Document& d : *docs) {
      downloaded += d.downloaded ? 1 : 0;
      // An item that is only in the cloud has nothing to upload, so both states are needed.
      uploads += d.downloaded && !d.uploaded ? 1 : 0;
    }

  if (o.has("--json")) {
    std::string out = "{";
    out += "\"application\":" + jsonString(host.app) + ",\"bundleIdentifier\":" + jsonString(bundleIdentifier());
    out += ",\"account\":" + jsonString(platform::paths::AccountFolder());
    out += ",\"device\":" + jsonString(device) + ",\"deviceNamed\":" + (named ? "true" : "false");
    out += ",\"store\":" + (storeId ? jsonString(*storeId) : std::string("null"));
    out += ",\"keys\":" + std::to_string(keys) + ",\"maxKeys\":" + std::to_string(kMaxKeys);
    out += ",\"bytes\":" + std::to_string(bytes) + ",\"maxBytes\":" + std::to_string(kMaxTotalBytes);
    out += ",\"longestKeyBytes\":" + std::to_string(longest) + ",\"maxKeyBytes\":" + std::to_string(kMaxKeyBytes);
    out += ",\"keysOverMaxKeyBytes\":" + std::to_string(longKeys);
    // null, not 0: this program has no count of pending writes, and a script must not take that
    // for "none pending". Pending downloads are treated the same way.
    out += ",\"pendingWrites\":null";
    out += ",\"container\":" + (containerId ? jsonString(*containerId) : std::string("null"));
    if (docs)
      out += ",\"documents\":" + std::to_string(docs->size()) + ",\"downloaded\":" + std::to_string(downloaded) +
             ",\"pendingUploads\":" + std::to_string(uploads);
    else
      out += ",\"documents\":null,\"downloaded\":null,\"pendingUploads\":null";
    out += ",\"pendingDownloads\":null}";
    std::printf("%s\n", out.c_str());
    return kOk;
  }
  std::printf("application       %s (%s)\n", host.app.c_str(), bundleIdentifier().c_str());
  std::printf("account           %s\n", platform::paths::AccountFolder().c_str());
  std::printf("device            %s%s\n", device.c_str(), named ? " (ICLOUD_DEVICE)" : " (this machine's id)");
  if (storeId) std::printf("key-value store   %s\n", storeId->c_str());
  else std::printf("key-value store   on this machine only (no %s entitlement)\n", kKeyValueEntitlement);
  std::printf("keys              %s of %s\n", withCommas(keys).c_str(), withCommas(kMaxKeys).c_str());
  std::printf("size              %s of %s bytes (keys and values)\n", withCommas(bytes).c_str(), withCommas(kMaxTotalBytes).c_str());
  std::printf("longest key       %zu of %zu bytes%s\n", longest, kMaxKeyBytes,
              longKeys ? (" (" + std::to_string(longKeys) + " keys longer)").c_str() : "");
  std::printf("pending writes    unknown\n");
  if (!containerId) std::printf("documents         none (no %s entitlement)\n", kContainerEntitlement);
  else if (!docs) std::printf("documents         %s: %s\n", containerId->c_str(), docsProblem.c_str());
  else
    std::printf("documents         %s: %zu, %zu of them downloaded\n", containerId->c_str(), docs->size(), downloaded);
  std::printf("pending uploads   %s\n", docs ? std::to_string(uploads).c_str() : "unknown");
  std::printf("pending downloads unknown\n");
  return kOk;
}

// ---- Messages ----

std::string messageLine(const Message& m, bool asJson) {
  if (asJson)
    return "{\"time\":" + jsonString(isoTime(m.time)) + ",\"target\":" + jsonString(m.target) +
           ",\"method\":" + jsonString(m.method) + ",\"param\":" + jsonString(m.param) + "}";
  return isoTime(m.time) + "  " + m.target + "." + m.method + "  " + m.param;
}

int cmdWatch(const Options& o) {
  // No value means no limit, which is different from a limit that has been reached.
  std::optional<long long> count;
  if (const std::string* c = o.value("--count")) count = parseCount("--count", *c);
  const std::optional<double> timeout = timeoutOption(o);
  start(o);
  if (!host.bridged)
    fail(kUnusable, host.app + " has no bridge (Contents/PlugIns/" + kBridgeBundle + "): no host message can arrive");
  catchInterrupt();
  long long seen = 0;
  // Serves as the done() test of the wait. With --count 3 and five messages waiting it prints
  // three, leaves two in the queue and returns true; without --count it prints what is there and
  // returns false, so the wait goes on.
  auto flushMessages = [&] {
    while (!messages.empty() && (!count || seen < *count)) {
      std::printf("%s\n", messageLine(messages.front(), o.has("--json")).c_str());
      // Output to a pipe is buffered in blocks; flushing after each line lets a reader see a
      // message when it arrives.
      std::fflush(stdout);
      messages.pop_front();
      ++seen;
    }
    return count && seen >= *count;
  };
  host.runUntil(flushMessages, timeout);
  flushMessages();
  // Not interrupted and still short of the count means that the time ran out, so --timeout was
  // given and can be read here. Without --count, reaching the time limit is the normal end.
  if (count && seen < *count && !stopRequested)
    fail(kNotFound, std::to_string(seen) + " of " + std::to_string(*count) + " messages arrived within " +
                        *o.value("--timeout") + " s");
  return kOk;
}

// ---- System log ----

// The earliest time of --since as the log's time text: "30s", "10m", "2h", "1d" ago, or a UTC
// time "2026-12-22T14:28:33" (or with a space), compared as text, so any prefix works.
std::string sinceTime(const std::string& since) {
  // A duration is a number followed by one unit letter: "10m" is 10 * 60 = 600 seconds before now.
  // A negative number, or a letter without a number, falls through to the test for a time and is
  // refused there.
  if (!since.empty() && std::string("smhd").find(since.back()) != std::string::npos) {
    double n = 0;
    auto [p, ec] = std::from_chars(since.data(), since.data() + since.size() - 1, n);
    if (ec == std::errc() && p == since.data() + since.size() - 1 && n >= 0 && std::isfinite(n)) {
      const double unit = since.back() == 's' ? 1 : since.back() == 'm' ? 60 : since.back() == 'h' ? 3600 : 86400;
      return isoTime(now() - n * unit);
    }
  }
  std::string t = since;
  std::replace(t.begin(), t.end(), ' ', 'T');
  // Only the four digits of the year are checked, so a shorter time such as "2026-12" is accepted
  // and matches from the start of that month.
  const bool looksLikeTime = t.size() >= 4 && std::all_of(t.begin(), t.begin() + 4, [](char ch) { return ch >= '0' && ch <= '9'; });
  if (!looksLikeTime) fail(kUsage, "--since takes a duration (30s, 10m, 2h, 1d) or a UTC time (2026-12-22T14:28), not \"" + since + "\"");
  return t;
}

int cmdLog(const Options& o) {
  const std::string since = o.value("--since") ? sinceTime(*o.value("--since")) : std::string();
  start(o);
  std::string sender;
  // The lines are looked up by the name the application logs under: the one given, else its
  // executable's name, else the name of its folder.
  if (const std::string* s = o.value("--sender")) sender = *s;
  else if (const Value* exe = bundle().objectForInfoDictionaryKey("CFBundleExecutable"); exe && exe->asString())
    sender = *exe->asString();
  else sender = fs::path(host.app).stem().string();

  platform::aslmsg query = platform::asl_new(platform::ASL_TYPE_QUERY);
  platform::asl_set_query(query, platform::ASL_KEY_SENDER, sender.c_str(),
                          platform::ASL_QUERY_OP_EQUAL | platform::ASL_QUERY_OP_SUBSTRING);
  platform::aslresponse response = platform::asl_search(nullptr, query);
  std::string out = o.has("--json") ? "[" : "";
  bool first = true;
  while (platform::aslmsg m = platform::aslresponse_next(response)) {
    const char* s = platform::asl_get(m, platform::ASL_KEY_SENDER);
    // The query matches part of a name, so "Game" would bring the lines of "GameHelper" too; this
    // exact comparison keeps the wanted sender alone.
    if (!s || sender != s) continue;
    const char* time = platform::asl_get(m, platform::ASL_KEY_TIME);
    // Both texts run from year down to second in fixed widths, so text order is time order. A line
    // without a time cannot be placed and is left out when --since is given.
    if (!since.empty() && (!time || std::string_view(time) < since)) continue;
    const char* pid = platform::asl_get(m, platform::ASL_KEY_PID);
    const char* text = platform::asl_get(m, platform::ASL_KEY_MSG);
    if (o.has("--json")) {
      out += first ? "{" : ",{";
      bool firstKey = true;
      // Walks the message's keys by index until the library returns null, so --json shows every
      // key a line carries, not just the four used in the plain form.
      for (std::uint32_t i = 0; const char* key = platform::asl_key(m, i); ++i) {
        const char* value = platform::asl_get(m, key);
        out += (firstKey ? "" : ",") + jsonString(key) + ":" + jsonString(value ? value : "");
        firstKey = false;
      }
      out += "}";
    } else {
      out += std::string(time ? time : "-") + "  " + s + "[" + (pid ? pid : "?") + "]  " + (text ? text : "") + "\n";
    }
    first = false;
  }
  // Freed after the loop because the texts read above belong to the messages; `out` holds copies
  // of them.
  platform::aslresponse_free(response);
  platform::asl_free(query);
  if (o.has("--json")) out += "]\n";
  std::fputs(out.c_str(), stdout);
  return kOk;
}

// ---- The account ----

// `account` shows the account folder and its identity; `account switch FOLDER` makes the folder
// another account's, keeping the current one in FOLDER (see SwitchAccountFolder), so that a
// running game receives an account change. Neither needs the application or the plug-in.
int cmdAccount(const Options& o) {
  const std::string folder = platform::paths::AccountFolder();
  const bool asJson = o.has("--json");
  if (o.arguments.empty()) {
    std::string id;
    platform::NSErrorPtr error = platform::account::ReadAccountId(folder, &id);
    // ENOENT means that the account has no identity yet, a normal state before the first launch;
    // it is shown as null or "none yet". Other errors end the command.
    if (error && error->code() != ENOENT) fail(kUnusable, error->localizedDescription());
    if (asJson)
      std::printf("{\"account\":%s,\"id\":%s}\n", jsonString(folder).c_str(),
                  error ? "null" : jsonString(id).c_str());
    else
      std::printf("account  %s\nid       %s\n", folder.c_str(), error ? "none yet (made at the first launch)" : id.c_str());
    return kOk;
  }
  if (o.arguments[0] != "switch" || o.arguments.size() != 2) fail(kUsage, "usage: icloudctl account [switch FOLDER]");
  // Made absolute so that the printed folder can be used from any directory when switching back.
  const std::string keep = fs::absolute(o.arguments[1]).lexically_normal().string();
  std::string previous, current;
  if (platform::NSErrorPtr error = platform::account::SwitchAccountFolder(folder, keep, &previous, &current)) {
    // These three codes stand for a folder the user should not have named and are reported as bad
    // usage; anything else counts as an account that cannot be used.
    const auto code = error->code();
    fail(code == EINVAL || code == EEXIST || code == ENOTDIR ? kUsage : kUnusable, error->localizedDescription());
  }
  if (asJson)
    std::printf("{\"account\":%s,\"id\":%s,\"previous\":%s,\"kept\":%s}\n", jsonString(folder).c_str(),
                jsonString(current).c_str(), jsonString(previous).c_str(), jsonString(keep).c_str());
  else
    std::printf("%s is now the account %s\nthe previous account %s is kept in %s\n", folder.c_str(), current.c_str(),
                previous.c_str(), keep.c_str());
  return kOk;
}

const std::vector<Command>& Commands() {
  // Built on the first call and kept until the process ends, so the pointers handed out by
  // findCommand stay valid.
  static const std::vector<Command> commands = {
      {"keys", "keys", "list the keys", "List the store's keys, one per line (--json: an array).", 0, 0, {}, {}, cmdKeys},
      {"get", "get KEY", "print a value",
       "Print the value of KEY: a text as it is, a number as a number, a dictionary or array as JSON\n"
       "(--json: always JSON). Exit 1 when there is no such key.",
       1, 1, {}, {}, cmdGet},
      {"set", "set KEY VALUE", "store a value (--int, --double, --bool, --json)",
       "Store VALUE under KEY as a text, or with --int, --double, --bool (true or false) or\n"
       "--json (a JSON object or array) as another kind; then synchronize.",
       2, 2, {"--int", "--double", "--bool"}, {}, cmdSet},
      {"remove", "remove KEY", "remove a key", "Remove KEY, then synchronize. Exit 1 when there is no such key.", 1, 1, {}, {}, cmdRemove},
      {"docs", "docs", "list the documents", "List the documents: downloaded or only in the cloud, the time of their last change\n(UTC) and their name.", 0, 0, {}, {}, cmdDocs},
      {"add", "add FILE [NAME]", "put a copy of a file into the document container",
       "Put a copy of FILE into the document container as NAME (default: FILE's name) and wait\n"
       "until it reached the cloud (--timeout S, default 60). Never replaces a document.",
       1, 2, {}, {"--timeout"}, cmdAdd},
      {"download", "download NAME", "download a document and wait for it",
       "Download the document NAME and wait until it is here (--timeout S: give up after S\n"
       "seconds); a progress line on a terminal.",
       1, 1, {}, {"--timeout"}, cmdDownload},
      {"evict", "evict NAME", "remove this machine's copy of a document",
       "Remove this machine's copy of NAME once it has reached the cloud (--timeout S, default 60);\n"
       "the cloud keeps it.",
       1, 1, {}, {"--timeout"}, cmdEvict},
      {"versions", "versions NAME", "show a document's kept conflict versions",
       "Show the versions of NAME kept when it changed on two devices (the losing change) or a sync\n"
       "engine left a conflict copy, newest first: when the change was made, on which device, its\n"
       "size and the file that holds it (copy it back to restore it). The newest 5 are kept.",
       1, 1, {}, {}, cmdVersions},
      {"status", "status", "usage against the limits, pending work, account and device",
       "Show the account, the device, the keys and bytes used against the store's limits and the\n"
       "pending writes and transfers.",
       0, 0, {}, {}, cmdStatus},
      {"watch", "watch", "print the host messages as they arrive",
       "Print every host message the plug-in sends, with its time, until interrupted, --count N\n"
       "messages arrived or --timeout S passed (exit 1 when --count was not reached in time).",
       0, 0, {}, {"--count", "--timeout"}, cmdWatch},
      {"log", "log", "print the application's lines of the system log",
       "Print the system log's lines of the application (--sender NAME: of another sender), oldest\n"
       "first; --since 10m (or 30s, 2h, 1d, or a UTC time 2026-12-22T14:28) for the recent ones.",
       0, 0, {}, {"--since", "--sender"}, cmdLog},
      {"account", "account [switch FOLDER]", "show the account, or switch to another",
       "Show the account folder and its id. With switch FOLDER, make the account folder another\n"
       "account's: the account in FOLDER (a new, empty one when nothing is there) takes its place, and\n"
       "the current one is kept in FOLDER, so switching again switches back. A running game of this\n"
       "machine receives it as an account change. FOLDER must be on the account's file system, not\n"
       "inside it, and not the same account (exit 2).",
       0, 2, {}, {}, cmdAccount},
  };
  return commands;
}

int run(int argc, char** argv) {
  Options o = parse(argc, argv);
  // "help set" prints the help of set; "help" alone and "--help" without a command print the
  // general usage.
  if (o.command.empty() || o.command == "help") {
    if (!o.arguments.empty()) {
      const Command* c = findCommand(o.arguments[0]);
      if (!c) fail(kUsage, "no command \"" + o.arguments[0] + "\" (icloudctl --help lists them)");
      printCommandHelp(*c);
      return kOk;
    }
    // No command and no request for help is a mistake: the usage goes to standard error and the
    // code is 2. With --help the same text goes to standard output with code 0.
    if (o.command.empty() && !o.has("--help")) {
      printUsage(stderr);
      return kUsage;
    }
    printUsage(stdout);
    return kOk;
  }
  const Command* c = findCommand(o.command);
  if (!c) fail(kUsage, "no command \"" + o.command + "\" (icloudctl --help lists them)");
  // Handled before check, so "set --help" works without KEY and VALUE.
  if (o.has("--help")) {
    printCommandHelp(*c);
    return kOk;
  }
  check(o, *c);
  // Each command checks its arguments, then starts the host (start), so that bad usage is told
  // apart from an application or plug-in that cannot be used.
  return c->run(o);
}

}  // namespace

int main(int argc, char** argv) {
  // Kept by the two handlers below that do not set a code, so an unexpected exception is reported
  // as 3.
  int code = kUnusable;
  try {
    code = run(argc, argv);
  } catch (const Failure& f) {
    std::fprintf(stderr, "icloudctl: %s\n", f.message.c_str());
    code = f.code;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "icloudctl: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "icloudctl: unexpected failure\n");
  }
  // Writes out what a command has printed before the process's exit sequence begins, also when the
  // command failed halfway.
  std::fflush(stdout);
  return code;
}
