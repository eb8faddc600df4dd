// The system log: the file the platform writes (format, location, rotation, concurrent writers),
// its search, the in-memory log, and the asl_* functions that read whichever the platform has.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/NSLog.h"
#include "platform/FileSystemLog.h"
#include "platform/LogRecord.h"
#include "platform/MemorySystemLog.h"
#include "platform/SystemLog.h"
#include "platform/asl.h"
#include "platform/src/LogSearch.h"
#include "platform/testing/MemoryPlatform.h"
#include "platform/linux/FaultInjection.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

using platform::FileSystemLog;
using platform::LogMessage;
using platform::LogQuery;
using platform::MemorySystemLog;
using platform::SystemLog;

namespace {

// Both bits are needed together. asl_set_query returns -1 for either one alone, as
// RefusesWhatItDoesNotSupportAndToleratesNull checks.
constexpr std::uint32_t kContains = platform::ASL_QUERY_OP_EQUAL | platform::ASL_QUERY_OP_SUBSTRING;

// Each test gets a fresh home folder, with the process's log inside it.
class SystemLogTest : public ::testing::Test {
 protected:
  // ICLOUD_SYSTEM_LOG outranks the other two settings, so by default a test writes to logPath_.
  // HOME is redirected as well, for the test that removes the override and lets the location be
  // derived from the home folder. The environment belongs to the whole process, so each test has
  // to set all three again.
  void SetUp() override {
    setenv("HOME", home_.path().c_str(), 1);
    unsetenv("XDG_STATE_HOME");
    setenv("ICLOUD_SYSTEM_LOG", logPath_.c_str(), 1);
    platform::SetLogToStandardError(false);
  }

  // Must stay above logPath_, whose initializer uses it; members are initialized in the order of
  // their declaration.
  TempDir home_;
  // The "logs" folder is not created here. The first line written has to make it, and until then a
  // search meets a missing file.
  const std::string logPath_ = (home_ / "logs" / "system.log").string();
};

// Every message that the asl functions return for the query, keys in the order asl_key gives.
std::vector<LogMessage> aslSearch(const std::vector<std::pair<std::string, std::string>>& conditions = {}) {
  platform::aslmsg query = platform::asl_new(platform::ASL_TYPE_QUERY);
  for (const auto& [key, text] : conditions)
    EXPECT_EQ(platform::asl_set_query(query, key.c_str(), text.c_str(), kContains), 0);
  // The null first argument is required: asl_search returns null for any other client in the
  // refusal test below.
  platform::aslresponse response = platform::asl_search(nullptr, query);
  EXPECT_NE(response, nullptr);
  std::vector<LogMessage> found;
  // The messages belong to the response, so each is copied out in full before aslresponse_free
  // releases them.
  while (platform::aslmsg message = platform::aslresponse_next(response)) {
    LogMessage copy;
    // asl_key returns null one past the last key, which is what ends the loop.
    for (std::uint32_t i = 0; const char* key = platform::asl_key(message, i); ++i) {
      const char* value = platform::asl_get(message, key);
      // A key that is listed but has no value would otherwise build a string from a null pointer.
      // The marker makes such a message show up as a plain mismatch instead.
      copy.set(key, value ? value : "<no value>");
    }
    found.push_back(std::move(copy));
  }
  EXPECT_EQ(platform::aslresponse_next(response), nullptr);  // stays at the end
  platform::aslresponse_free(response);
  platform::asl_free(query);
  return found;
}

// The messages are copied as the cursor moves, so the result outlives both the cursor and the log.
// The default query has no conditions and gives the whole log.
std::vector<LogMessage> searchAll(const SystemLog& log, const LogQuery& query = {}) {
  std::vector<LogMessage> found;
  auto cursor = log.search(query);
  while (const LogMessage* message = cursor->next()) found.push_back(*message);
  return found;
}

// Keeps the order of the entries instead of sorting, because the tests check the order of the keys
// too.
std::vector<std::string> keysOf(const LogMessage& message) {
  std::vector<std::string> keys;
  for (const auto& entry : message.entries()) keys.push_back(entry.first);
  return keys;
}

std::vector<std::string> messageTexts(const std::vector<LogMessage>& messages) {
  std::vector<std::string> texts;
  for (const auto& message : messages) texts.push_back(message.get("Message") ? *message.get("Message") : "<none>");
  return texts;
}

// A file that cannot be opened reads as an empty string, not as an error. A test that needs the
// file to exist has to check that separately.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Creates the parent folders and replaces what the file held. The stream is a temporary that
// closes at the end of its statement, so the bytes can be read as soon as the function returns.
void writeFile(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Gives the child's exit code, or -1 when waiting fails or the child was ended by a signal. A
// crashed child can therefore not pass for one that returned 0.
int waitForChild(pid_t child) {
  int status = 0;
  if (waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// ---- What NSLog writes, read by another process ----

TEST_F(SystemLogTest, NSLogLinesFromAnotherProcessAreReadThroughAsl) {
  // A real second process is needed because the lines are told apart by their PID, and because the
  // parent must find text that it did not write itself.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    platform::NSLog("%@ has no valid %@ entitlement", "com.example.game", "kvstore");
    platform::ProcessSystemLog().flush();  // _exit skips the exit handler that writes queued lines
    _exit(0);
  }
  // Waiting first makes sure that the child's flush is done before the parent searches.
  ASSERT_EQ(waitForChild(child), 0);
  // Not flushed here, unlike the child's line: the search below has to find it all the same.
  platform::NSLog("and the parent %@", "too");

  std::vector<LogMessage> fromChild, fromParent;
  for (auto& message : aslSearch()) {
    const std::string* pid = message.get("PID");
    if (pid && *pid == std::to_string(child)) fromChild.push_back(message);
    if (pid && *pid == std::to_string(getpid())) fromParent.push_back(message);
  }
  ASSERT_EQ(fromChild.size(), 1u);
  const LogMessage& message = fromChild[0];
  EXPECT_EQ(keysOf(message), (std::vector<std::string>{"Time", "Host", "Sender", "PID", "TID", "Level", "Message"}));
  EXPECT_EQ(*message.get("Message"), "com.example.game has no valid kvstore entitlement");
  EXPECT_EQ(*message.get("Sender"), "system_log_tests");
  EXPECT_EQ(*message.get("Level"), "5");
  EXPECT_TRUE(std::regex_match(*message.get("Time"), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)")))
      << *message.get("Time");
  ASSERT_FALSE(fromParent.empty());
  EXPECT_EQ(*fromParent.back().get("Message"), "and the parent too");

  struct stat status {};
  ASSERT_EQ(stat(logPath_.c_str(), &status), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions. The file must be
  // closed to the group and to others.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST_F(SystemLogTest, DefaultLocationFollowsTheSettings) {
  const std::string home = home_.path().string();
  struct Case {
    const char* systemLog;  // null: unset
    const char* stateHome;
    std::string expected;
  } cases[] = {
      {nullptr, nullptr, home + "/.local/state/CloudPlatform/system.log"},
      {"", "", home + "/.local/state/CloudPlatform/system.log"},
      {nullptr, "relative/state", home + "/.local/state/CloudPlatform/system.log"},
      {nullptr, "/var/tmp/state", "/var/tmp/state/CloudPlatform/system.log"},
      {"/somewhere/else.log", "/var/tmp/state", "/somewhere/else.log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    // Setting a variable to an empty string is a different case from unsetting it, and the table
    // holds both: {"", ""} must lead to the same default as two nulls. A relative state folder is
    // passed over as well, so the path does not depend on the current folder.
    c.systemLog ? setenv("ICLOUD_SYSTEM_LOG", c.systemLog, 1) : unsetenv("ICLOUD_SYSTEM_LOG");
    c.stateHome ? setenv("XDG_STATE_HOME", c.stateHome, 1) : unsetenv("XDG_STATE_HOME");
    EXPECT_EQ(platform::DefaultSystemLogPath(), c.expected);
  }

  // The first line creates the missing folders for the user alone, and the file readable by the user.
  unsetenv("ICLOUD_SYSTEM_LOG");
  // With both overrides gone, the path comes from HOME, which SetUp pointed at the temporary
  // folder. The case loop above leaves values of its own behind, so they have to be cleared here.
  unsetenv("XDG_STATE_HOME");
  // A mask of 022 removes just the write bits for the group and others: a file asked for with 0666
  // would come out as 0644 and a folder asked for with 0777 as 0755. The 0600 and 0700 below can
  // therefore come only from the modes the log itself asks for.
  umask(022);
  platform::NSLog("first line");
  // Lines are queued before they are written, and stat looks at the disk directly, so the queue
  // must be emptied first.
  platform::ProcessSystemLog().flush();
  const std::string folder = home + "/.local/state/CloudPlatform";
  struct stat status {};
  ASSERT_EQ(stat((folder + "/system.log").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(folder.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);
  EXPECT_EQ(messageTexts(aslSearch({{"Message", "first"}})), std::vector<std::string>{"first line"});
}

// ---- The record format ----

TEST(SystemLogFormat, RecordIsOneJsonLineWithEscapesAndReplacedBytes) {
  EXPECT_EQ(platform::EncodeLogRecord({{"Sender", "g"}, {"Message", "a\"b\\c\nd\x01\t\xC3\xA9\xFF"}}),
            "{\"Sender\":\"g\",\"Message\":\"a\\\"b\\\\c\\nd\\u0001\\t\xC3\xA9\xEF\xBF\xBD\"}\n");
}

TEST(SystemLogFormat, TextsReadBackAsWrittenOrWithReplacementCharacters) {
  const std::string fffd = "\xEF\xBF\xBD";
  // Valid text has to come back unchanged, the rest with replacements whose number matters. A
  // sequence that starts well but is cut short gives one, while bytes that can form no character
  // give one each: the three bytes of the encoded surrogate give three. The text with a zero byte
  // is built with its length, 10, because it would otherwise end after "nul".
  struct Case {
    std::string written, read;
  } cases[] = {
      {"say \"hi\"", "say \"hi\""},
      {"back\\slash\\", "back\\slash\\"},
      {"two\nlines\r\n\tand a tab", "two\nlines\r\n\tand a tab"},
      {"\x01\x08\x0c\x1f\x7f", "\x01\x08\x0c\x1f\x7f"},
      {std::string("nul\0inside", 10), std::string("nul\0inside", 10)},
      {"caf\xC3\xA9, \xE6\x97\xA5\xE6\x9C\xAC, \xF0\x9F\x8E\xAE",
       "caf\xC3\xA9, \xE6\x97\xA5\xE6\x9C\xAC, \xF0\x9F\x8E\xAE"},
      {"bad \xFF byte", "bad " + fffd + " byte"},
      {"cut \xE2\x82", "cut " + fffd},                  // a sequence cut short: one replacement
      {"\xF0\x9F\x8Ex", fffd + "x"},                    // the same, before more text
      {"\xED\xA0\x80", fffd + fffd + fffd},             // an encoded surrogate
      {"\xC0\xAF", fffd + fffd},                        // an overlong form
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // beyond U+10FFFF
      {"", ""},
  };
  TempDir dir;
  FileSystemLog log((dir / "system.log").string());
  // The key holds a quote and a newline too, so keys are checked for the same escaping as values.
  for (const auto& c : cases) log.append(LogMessage{{"k\"ey\n", "x"}, {"Message", c.written}});

  const auto found = searchAll(log);
  // Has to stop the test on failure, because the loop below uses the index of a found message to
  // pick its case.
  ASSERT_EQ(found.size(), std::size(cases));
  for (std::size_t i = 0; i < found.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(keysOf(found[i]), (std::vector<std::string>{"k\"ey\n", "Message"}));
    EXPECT_EQ(*found[i].get("Message"), cases[i].read);
    EXPECT_TRUE(platform::IsValidUTF8(*found[i].get("Message")));
  }
}

// ---- Search ----

// The same messages in the file log and in the in-memory log must give the same answers.
enum class LogKind { File, Memory };

// Runs one table of searches against both kinds of log. A rule added to one search and not to the
// other makes one of the two runs fail.
class SubstringSearch : public ::testing::TestWithParam<LogKind> {
 protected:
  void SetUp() override {
    const std::vector<LogMessage> messages = {
        {{"Sender", "game"}, {"Message", "needle first"}},
        {{"Sender", "needle"}, {"Message", "other text"}},
        {{"Message", "a NEEDLE in capitals"}},
        {{"Message", "line\nduty"}},
        {{"Message", "say \"needle\" twice: needle"}},
        {{"Level", "5"}},
        {{"Message", "price \xC2\xBD"}},
        {{"Message", "ends with needle"}},
    };
    // The in-memory log takes the messages as they are, with no encoding, so a search there cannot
    // depend on the written form.
    if (GetParam() == LogKind::Memory) {
      auto memory = std::make_unique<MemorySystemLog>();
      for (const auto& message : messages) memory->append(message);
      log_ = std::move(memory);
      return;
    }
    // Written as FileSystemLog writes, but without the last line's newline: the needle is then
    // the last thing in the file.
    std::string bytes;
    for (const auto& message : messages) bytes += platform::EncodeLogRecord(message);
    bytes.pop_back();
    writeFile((dir_ / "system.log").string(), bytes);
    log_ = std::make_unique<FileSystemLog>((dir_ / "system.log").string());
  }

  // Declared before log_ and so destroyed after it: the folder outlives the log that has a file in
  // it.
  TempDir dir_;
  std::unique_ptr<SystemLog> log_;
};

TEST_P(SubstringSearch, ReturnsExactlyTheMessagesWhoseKeyHoldsTheText) {
  struct Case {
    // All conditions must hold for one message, also when they name the same key: "needle" and
    // "twice" together leave a single message out of three. An empty text matches every message
    // that has the key, which gives 7 of the 8 and leaves out the one holding just a Level. No
    // conditions at all give the 8.
    std::vector<std::pair<std::string, std::string>> conditions;
    std::vector<std::string> expected;  // the "Message" texts, in log order
  } cases[] = {
      {{{"Message", "needle"}}, {"needle first", "say \"needle\" twice: needle", "ends with needle"}},
      {{{"Message", "NEEDLE"}}, {"a NEEDLE in capitals"}},
      {{{"Sender", "needle"}}, {"other text"}},
      {{{"Message", "\"needle\""}}, {"say \"needle\" twice: needle"}},
      {{{"Message", "\nduty"}}, {"line\nduty"}},
      {{{"Message", "nduty"}}, {}},    // only in the written form "line\nduty"
      {{{"Message", "Message"}}, {}},  // only as a key
      {{{"Message", "\xBD"}}, {"price \xC2\xBD"}},
      {{{"Time", "needle"}}, {}},
      {{{"Message", "absent"}}, {}},
      {{{"Message", ""}},
       {"needle first", "other text", "a NEEDLE in capitals", "line\nduty", "say \"needle\" twice: needle",
        "price \xC2\xBD", "ends with needle"}},
      {{{"Message", "needle"}, {"Message", "twice"}}, {"say \"needle\" twice: needle"}},
      {{{"Sender", "needle"}, {"Message", "needle"}}, {}},
      {{},
       {"needle first", "other text", "a NEEDLE in capitals", "line\nduty", "say \"needle\" twice: needle", "<none>",
        "price \xC2\xBD", "ends with needle"}},
  };
  for (const auto& c : cases) {
    LogQuery query;
    std::string trace;
    for (const auto& [key, text] : c.conditions) {
      query.addSubstring(key, text);
      trace += key + " ~ '" + text + "'; ";
    }
    SCOPED_TRACE(trace);
    // Compares the order as well as the content, so a search that returned the right messages in
    // another order would fail. The single byte \xBD is found inside a two-byte character, which
    // shows that the comparison works on bytes.
    EXPECT_EQ(messageTexts(searchAll(*log_, query)), c.expected);
  }
}

// The lambda names the two runs File and Memory, so a failure says which log gave the wrong
// answer.
INSTANTIATE_TEST_SUITE_P(BothLogs, SubstringSearch, ::testing::Values(LogKind::File, LogKind::Memory),
                         [](const auto& info) { return info.param == LogKind::File ? "File" : "Memory"; });

TEST(SystemLogFile, FindsEveryMatchWhereverTheReadBlocksEnd) {
  // Every line matches, with lengths that vary, so whatever the size of the blocks the search
  // reads, their ends cut through matching lines and needles; a 3 MiB line is longer than any.
  TempDir dir;
  const std::string path = (dir / "system.log").string();
  // The quotes are escaped in the file, so the needle there is longer than the text searched for.
  // A search of the raw bytes for the plain text would find nothing.
  const std::string needle = "needle-\"quoted\"-";
  std::string bytes;
  std::vector<std::string> expected;
  for (int i = 0; bytes.size() < (3u << 20); ++i) {
    // The padding goes through 0 to 96 characters and starts over, which shifts the line ends
    // against any block size. The needle stands twice in each line, yet the message must be
    // returned once.
    std::string text = std::to_string(i) + std::string(static_cast<std::size_t>(i % 97), 'x') + needle + needle;
    bytes += platform::EncodeLogRecord({{"Sender", "s" + std::to_string(i)}, {"Message", text}});
    expected.push_back(text);
  }
  // Has its needle at the very end, so the search must keep hold of the whole 3 MiB line to match
  // it. The short line that follows shows that the search finds its place again afterwards.
  const std::string longText = std::string(3u << 20, 'y') + needle;
  bytes += platform::EncodeLogRecord({{"Message", longText}});
  expected.push_back(longText);
  bytes += platform::EncodeLogRecord({{"Message", "after the long line " + needle}});
  expected.push_back("after the long line " + needle);
  writeFile(path, bytes);

  FileSystemLog log(path);
  LogQuery query;
  query.addSubstring("Message", needle);
  EXPECT_EQ(messageTexts(searchAll(log, query)), expected);
  // Every line holds the needle, so a search without conditions must give the same list as the
  // filtered one.
  EXPECT_EQ(messageTexts(searchAll(log)), expected);
}

// The search over sources that hand out their bytes a few at a time, or end before the size they
// announced (a file cut short while it is read): every whole line is found, and a line never
// runs on from one source into the next.
TEST(SystemLogSearch, ShortReadsAndSourcesCutShort) {
  // A source in memory with two settings: `step` is the most that one read hands out, and `size`
  // is what the source claims to hold, which may be more than it has.
  class Bytes final : public platform::LogByteSource {
   public:
    Bytes(std::string bytes, std::size_t step, std::uint64_t size)
        : bytes_(std::move(bytes)), step_(step), size_(size) {}
    std::uint64_t size() const noexcept override { return size_; }
    std::size_t read(char* into, std::size_t capacity) noexcept override {
      // The last term limits the read to what is left and becomes 0 at the end, so reading on past
      // the end gives 0 each time. With 10 bytes and a step of 3 the reads give 3, 3, 3, 1 and
      // then 0. As at_ cannot pass the size of bytes_, the subtraction does not wrap around.
      const std::size_t n = std::min({capacity, step_, bytes_.size() - at_});
      bytes_.copy(into, n, at_);
      at_ += n;
      return n;
    }

   private:
    std::string bytes_;
    std::size_t step_, at_ = 0;
    std::uint64_t size_;
  };
  const std::string two = platform::EncodeLogRecord({{"Message", "first needle"}}) +
                          platform::EncodeLogRecord({{"Message", "second needle"}});
  const std::string third = platform::EncodeLogRecord({{"Message", "third needle"}});
  // The empty text matches every whole record that has a Message, so both rounds expect the same
  // list although the second has no text to look for.
  for (const std::string needle : {"needle", ""}) {
    SCOPED_TRACE(needle);
    std::vector<std::unique_ptr<platform::LogByteSource>> sources;
    sources.push_back(std::make_unique<Bytes>(two, 3, two.size()));
    // Five bytes less takes away the end of the second record: the last two letters of "needle",
    // the quote, the brace and the newline. The announced size stays that of the full text, as for
    // a file that shrinks after its size was read.
    sources.push_back(std::make_unique<Bytes>(two.substr(0, two.size() - 5), 4096, two.size()));
    // If the cut line ran on into this source, the first record here would be glued to it and
    // "third needle" would be lost.
    sources.push_back(std::make_unique<Bytes>(third, 1, third.size()));
    LogQuery query;
    query.addSubstring("Message", needle);
    // The sources are handed over for good; after the move the cursor is what the test reads
    // through.
    auto cursor = platform::SearchLogRecords(std::move(sources), query);
    std::vector<LogMessage> found;
    while (const LogMessage* message = cursor->next()) found.push_back(*message);
    EXPECT_EQ(messageTexts(found),
              (std::vector<std::string>{"first needle", "second needle", "first needle", "third needle"}));
  }
}

TEST(SystemLogFile, MissingOrUnreadableLogGivesNoMessage) {
  struct Case {
    const char* name;
    // Puts the log path into the state the case describes. An ASSERT inside such a function leaves
    // that function and not the test. In the FIFO case nobody writes to the other end, so a search
    // that opened and read it like a file could wait forever.
    std::function<void(const std::string& path)> make;
  } cases[] = {
      {"missing file", [](const std::string&) {}},
      {"empty file", [](const std::string& path) { writeFile(path, ""); }},
      {"a folder", [](const std::string& path) { std::filesystem::create_directories(path); }},
      {"a FIFO", [](const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }},
      {"lines that are not records",
       [](const std::string& path) {
         writeFile(path,
                   "\n\nnot json\n[\"array\"]\n{\"Message\":5}\n{\"Message\":\"x\"} trailing\n{\"Message\":\"cut");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = (dir / "system.log").string();
    c.make(path);
    FileSystemLog log(path);
    LogQuery query;
    // One of the damaged lines does contain "x" under Message, followed by stray text. It must be
    // refused as a record even though the words match.
    query.addSubstring("Message", "x");
    EXPECT_TRUE(searchAll(log).empty());
    EXPECT_TRUE(searchAll(log, query).empty());
  }
}

// The damage ends at the newline: the cut record in the middle is dropped, and the one after it
// starts on a line of its own.
TEST(SystemLogFile, RecordsAroundDamagedLinesAreStillFound) {
  TempDir dir;
  const std::string path = (dir / "system.log").string();
  writeFile(path, platform::EncodeLogRecord({{"Message", "before"}}) + "{\"Message\":\"cut sho\n" +
                      platform::EncodeLogRecord({{"Message", "after"}}));
  EXPECT_EQ(messageTexts(searchAll(FileSystemLog(path))), (std::vector<std::string>{"before", "after"}));
}

// ---- Writing ----

TEST(SystemLogFile, RotatesPastTheSizeAndSearchesBothFilesOldestFirst) {
  TempDir dir;
  const std::string path = (dir / "system.log").string();
  constexpr std::uint64_t kLimit = 1000;
  FileSystemLog log(path, kLimit);
  // Counting from 1000 gives every text the same length, so all the lines have the same size and
  // the checks below can turn bytes into numbers of messages.
  for (int i = 0; i < 100; ++i) log.append({{"Message", "message " + std::to_string(1000 + i)}});
  log.flush();

  // Comes to 27 bytes. 37 lines make 999 bytes, just under the limit, and 38 make 1026, so the
  // bounds on the renamed file leave 38 lines as the one possible count.
  const auto lineSize = platform::EncodeLogRecord({{"Message", "message 1000"}}).size();
  const auto previousSize = std::filesystem::file_size(path + ".1");
  EXPECT_GE(previousSize, kLimit);
  EXPECT_LT(previousSize, kLimit + lineSize);
  EXPECT_LT(std::filesystem::file_size(path), kLimit);

  // What is left is the newest messages, in order, with none missing between the two files.
  const auto texts = messageTexts(searchAll(log));
  ASSERT_FALSE(texts.empty());
  // Ties the messages found to the bytes on disk. After 100 messages with a rotation at every 38
  // lines, 38 lie in the renamed file and 24 in the current one. The 62 texts then start at
  // "message 1038", which is 1100 - 62.
  EXPECT_EQ(texts.size(), (previousSize + std::filesystem::file_size(path)) / lineSize);
  for (std::size_t i = 0; i < texts.size(); ++i)
    EXPECT_EQ(texts[i], "message " + std::to_string(1100 - texts.size() + i));
}

TEST(SystemLogFile, ARepeatedMessageIsWrittenAsThatManyAppendsWould) {
  // Past the queue's bound (4 MiB) the copies go in slices; with a small rotation size a batch
  // rotates where single appends do. Either way both files end up byte for byte the same.
  const LogMessage message{{"Time", "2026-12-22T14:28:33.123456Z"},
                           {"Message", "Grüße, 日本 \"quoted\" " + std::string(900, 'x')}};
  // The middle case passes the 4 MiB bound, as 5000 copies of more than 900 bytes are over 4.5
  // million bytes. In the last one 97 such lines go past 20000 bytes several times, so several
  // rotations must fall on the same lines.
  struct Case {
    std::uint64_t rotationSize;
    std::size_t count;
  } cases[] = {{FileSystemLog::kDefaultRotationSize, 1}, {FileSystemLog::kDefaultRotationSize, 5000}, {20000, 97}};
  for (const Case& c : cases) {
    TempDir dir;
    const std::string once = (dir / "once.log").string(), repeated = (dir / "repeated.log").string();
    {
      // The extra scope closes both logs before their files are compared. Each has a file of its
      // own, so neither can set off a rotation in the other's.
      FileSystemLog singly(once, c.rotationSize), batched(repeated, c.rotationSize);
      for (std::size_t i = 0; i < c.count; ++i) singly.append(message);
      batched.appendRepeated(message, c.count);
      singly.flush();
      batched.flush();
    }
    SCOPED_TRACE("rotation " + std::to_string(c.rotationSize) + ", count " + std::to_string(c.count));
    EXPECT_EQ(readFile(repeated), readFile(once));
    // Needed besides the comparison of contents, because readFile gives the same empty string for
    // a missing file and for an empty one.
    EXPECT_EQ(std::filesystem::exists(repeated + ".1"), std::filesystem::exists(once + ".1"));
    if (std::filesystem::exists(once + ".1")) {
      EXPECT_EQ(readFile(repeated + ".1"), readFile(once + ".1"));
    }
    EXPECT_EQ(searchAll(FileSystemLog(repeated)).size(), searchAll(FileSystemLog(once)).size());
  }
}

TEST(SystemLogFile, NSLogLineRepeatedWritesEachLineToTheSinkAndTheLog) {
  // Installs a platform whose log is kept in memory, so the test can read back what the NSLog
  // functions wrote without touching a file.
  platform::testing::MemoryPlatform& memory = platform::testing::MemoryPlatform::install();
  LogCapture capture;
  // A count of zero must leave no trace; the expected lists below start with the first of the
  // three copies.
  platform::NSLogLineRepeated("nothing", 0);
  platform::NSLogLineRepeated("three times ✓", 3);
  platform::NSLogLine("once");
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{"three times ✓", "three times ✓", "three times ✓", "once"}));
  const auto logged = searchAll(memory.systemLog());
  EXPECT_EQ(messageTexts(logged), (std::vector<std::string>{"three times ✓", "three times ✓", "three times ✓", "once"}));
  ASSERT_EQ(logged.size(), 4u);
  // The copies must carry the same keys in the same order as a line written singly, so a reader
  // cannot tell how a line was logged.
  EXPECT_EQ(keysOf(logged[0]), keysOf(logged[3]));
}

TEST(SystemLogFile, AnotherWriterFollowsARotation) {
  // Two writers of one file, as two processes are: after one renames the file away, the other
  // writes into the new file rather than into the renamed one.
  TempDir dir;
  const std::string path = (dir / "system.log").string();
  FileSystemLog rotating(path, 500), other(path, 500);
  // Comes first so that this writer has already used the file that is about to be renamed;
  // otherwise its first write would go to the new file in any case.
  other.append({{"Message", "other before"}});
  other.flush();
  for (int i = 0; !std::filesystem::exists(path + ".1"); ++i) {
    // Turns a log that does not rotate into a failure rather than an endless loop. Lines of some
    // 24 bytes pass the limit of 500 after about twenty rounds, well before 100.
    ASSERT_LT(i, 100);
    rotating.append({{"Message", "filler " + std::to_string(i)}});
    // The loop condition looks at the disk, so each line has to be written out before the next
    // check.
    rotating.flush();
  }
  rotating.append({{"Message", "rotating after"}});
  rotating.flush();
  other.append({{"Message", "other after"}});
  other.flush();

  EXPECT_NE(readFile(path).find("other after"), std::string::npos);
  const auto texts = messageTexts(searchAll(other));
  ASSERT_GE(texts.size(), 3u);
  // The oldest message now lies in the renamed file, so finding it in front shows that the search
  // goes through that file before the current one.
  EXPECT_EQ(texts.front(), "other before");
  EXPECT_EQ(std::vector<std::string>(texts.end() - 2, texts.end()),
            (std::vector<std::string>{"rotating after", "other after"}));
}

TEST(SystemLogFile, WriteCutShortDoesNotSwallowTheNextMessage) {
  // A full disk: the second write stops inside its line, the third finds no room at all.
  TempDir dir;
  const std::string path = (dir / "system.log").string();
  FileSystemLog log(path);
  log.append({{"Message", "whole"}});
  // Gets the first message onto the disk before the fault begins, so that a failing write cannot
  // take it along.
  log.flush();
  {
    platform::posix::testing::ScopedFault full(platform::posix::testing::DiskFull(dir.path().string(), 10));
    log.append({{"Message", "cut short by the full disk"}});
    // Writes the queued line while the fault is in force. Without it the line could wait in the
    // queue until there is room again.
    log.flush();
    log.append({{"Message", "lost while full"}});
    log.flush();
    // Proves that a write really ran into the fault. The scope ends right after this check, and
    // with it the fault, before the last message is appended.
    EXPECT_GE(full.failures(), 1u);
  }
  log.append({{"Message", "after the disk has room"}});
  log.flush();
  // The rest of the cut line may still be in the file, but it must stand on a line of its own. If
  // the next record were written straight behind it, both would be lost.
  EXPECT_EQ(messageTexts(searchAll(FileSystemLog(path))),
            (std::vector<std::string>{"whole", "after the disk has room"}));
}

TEST_F(SystemLogTest, UnwritableLogDoesNotDisturbTheCaller) {
  writeFile((home_ / "not-a-folder").string(), "x");
  // The parent of this path is a plain file, so neither the folder nor the log can be created,
  // whatever rights the user running the test has.
  setenv("ICLOUD_SYSTEM_LOG", (home_ / "not-a-folder" / "system.log").c_str(), 1);
  LogCapture capture;
  platform::NSLog("still %@", "logged");
  // The line still reaches the other output in full, so a log that cannot be written costs only
  // its own copy.
  EXPECT_EQ(capture.lines(), std::vector<std::string>{"still logged"});
  EXPECT_TRUE(aslSearch().empty());
}

TEST_F(SystemLogTest, ConcurrentWritersNeverTearALine) {
  // Three processes and eight threads of this one write long lines at once; every line of the
  // file must be one whole record, and each writer's messages must be there in its order.
  constexpr int kPerWriter = 200;
  // Contains no space, so the first two spaces of a message always split off the writer's name and
  // its number.
  const std::string filler(3000, 'f');
  auto text = [&](const std::string& writer, int i) { return writer + " " + std::to_string(i) + " " + filler; };

  std::vector<pid_t> children;
  for (int p = 0; p < 3; ++p) {
    // The children are forked before this test starts its threads. A fork copies just the calling
    // thread, and a lock held by another one at that moment would stay locked in the child.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int i = 0; i < kPerWriter; ++i) platform::NSLog("%@", text("process" + std::to_string(p), i));
      platform::ProcessSystemLog().flush();
      // Leaves without the rest of the test run and without exit handlers; otherwise the child
      // would go on to run the parent's checks as well.
      _exit(0);
    }
    children.push_back(child);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerWriter; ++i) platform::NSLog("%@", text("thread" + std::to_string(t), i));
    });
  // Joining comes before the next ASSERT, which may leave the function: destroying a thread that
  // has not been joined ends the whole process.
  for (auto& thread : threads) thread.join();
  for (pid_t child : children) ASSERT_EQ(waitForChild(child), 0);
  platform::ProcessSystemLog().flush();

  const std::string bytes = readFile(logPath_);
  // Newlines inside a message are escaped, so the number of newline bytes is the number of
  // records: 3 processes and 8 threads with 200 each make 2200. Only the current file is counted,
  // so the more than 6.6 million bytes have to fit without a rotation.
  EXPECT_EQ(static_cast<int>(std::count(bytes.begin(), bytes.end(), '\n')), 11 * kPerWriter);
  // The number each writer is expected to show next. A writer seen for the first time starts at 0,
  // as the map creates missing entries with that value.
  std::map<std::string, int> nextOf;
  int total = 0;
  for (const auto& message : aslSearch()) {
    const std::string& t = *message.get("Message");
    const auto space = t.find(' ');
    const auto second = t.find(' ', space + 1);
    ASSERT_NE(second, std::string::npos);
    const std::string writer = t.substr(0, space);
    // Comparing the full text catches a torn line through its filler, and a lost, doubled or
    // swapped message through its number.
    EXPECT_EQ(t, text(writer, nextOf[writer]));
    ++nextOf[writer];
    ++total;
  }
  EXPECT_EQ(total, 11 * kPerWriter);
  EXPECT_EQ(nextOf.size(), 11u);
}

// ---- The in-memory log and the asl functions ----

TEST(MemorySystemLog, ReturnsWhatWasPutInAndWhatNSLogWrote) {
  auto& memory = platform::testing::MemoryPlatform::install();
  platform::SetLogToStandardError(false);
  // The keys are deliberately out of alphabetical order, so a log that sorted them would fail the
  // comparison of entries below.
  memory.systemLog().append({{"Zeta", "last letter"}, {"Alpha", "first letter"}, {"Message", "put in by the test"}});
  // These bytes must come back unchanged. The log in a file differs here, as it returns
  // replacement characters for them.
  memory.systemLog().append({{"Message", "not UTF-8: \xFF\xFE"}});
  platform::NSLog("logged %@", "too");

  const auto found = aslSearch();
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].entries(),
            (std::vector<LogMessage::Entry>{
                {"Zeta", "last letter"}, {"Alpha", "first letter"}, {"Message", "put in by the test"}}));
  EXPECT_EQ(*found[1].get("Message"), "not UTF-8: \xFF\xFE");
  // The same list as for the file log: a line from NSLog has the same keys whichever log the
  // platform has.
  EXPECT_EQ(keysOf(found[2]), (std::vector<std::string>{"Time", "Host", "Sender", "PID", "TID", "Level", "Message"}));
  EXPECT_EQ(*found[2].get("Message"), "logged too");
  EXPECT_EQ(messageTexts(aslSearch({{"Message", "put in"}})), std::vector<std::string>{"put in by the test"});
}

TEST(Asl, RefusesWhatItDoesNotSupportAndToleratesNull) {
  auto& memory = platform::testing::MemoryPlatform::install();
  memory.systemLog().append({{"Message", "one"}});
  using namespace platform;

  // Queries are the one kind of message that can be created; a request for an ordinary message
  // gives null.
  EXPECT_EQ(asl_new(ASL_TYPE_MSG), nullptr);
  aslmsg query = asl_new(ASL_TYPE_QUERY);
  ASSERT_NE(query, nullptr);
  EXPECT_EQ(asl_set_query(query, "Message", "one", ASL_QUERY_OP_EQUAL), -1);
  EXPECT_EQ(asl_set_query(query, "Message", "one", ASL_QUERY_OP_SUBSTRING), -1);
  EXPECT_EQ(asl_set_query(query, nullptr, "one", kContains), -1);
  EXPECT_EQ(asl_set_query(query, "Message", nullptr, kContains), -1);
  EXPECT_EQ(asl_set_query(nullptr, "Message", "one", kContains), -1);
  // A query is not a message from the log, so it has no keys or values to read, with or without
  // conditions.
  EXPECT_EQ(asl_key(query, 0), nullptr);
  EXPECT_EQ(asl_get(query, "Message"), nullptr);

  int dummy = 0;
  // Any client other than null is refused with a null response, unlike a search that finds
  // nothing, which gives an empty response.
  EXPECT_EQ(asl_search(&dummy, query), nullptr);
  EXPECT_EQ(aslresponse_next(nullptr), nullptr);
  EXPECT_EQ(asl_key(nullptr, 0), nullptr);
  EXPECT_EQ(asl_get(nullptr, "Message"), nullptr);

  // A null query has no conditions; the refused conditions above left none either.
  for (aslmsg q : {static_cast<aslmsg>(nullptr), query}) {
    aslresponse response = asl_search(nullptr, q);
    aslmsg message = aslresponse_next(response);
    ASSERT_NE(message, nullptr);
    EXPECT_STREQ(asl_key(message, 0), "Message");
    // One past the last key gives null. The loop in aslSearch relies on this to stop.
    EXPECT_EQ(asl_key(message, 1), nullptr);
    EXPECT_EQ(asl_get(message, "Absent"), nullptr);
    EXPECT_EQ(asl_get(message, nullptr), nullptr);
    asl_free(message);  // the response's: left alone
    // Still readable after the asl_free above, because the message lives as long as its response.
    // Callers may free what aslresponse_next gave them without harm to the rest of the response.
    EXPECT_STREQ(asl_get(message, "Message"), "one");
    EXPECT_EQ(aslresponse_next(response), nullptr);
    aslresponse_free(response);
  }
  asl_free(query);
  asl_free(nullptr);
  aslresponse_free(nullptr);
}

// Nothing is logged in this test and the home folder is new, so neither the file nor its folder
// exists. aslSearch itself checks that the response is not null, so this asks for an empty
// response and not for an error.
TEST_F(SystemLogTest, MissingLinuxLogGivesAnEmptyResponse) {
  EXPECT_TRUE(aslSearch().empty());
  EXPECT_TRUE(aslSearch({{"Message", "anything"}}).empty());
}

}  // namespace
