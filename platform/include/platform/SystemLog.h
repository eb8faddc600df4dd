#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Export.h"

namespace platform {

// One message of the system log: key/value texts in the order they were set. Keys are unique;
// setting a key that is already there replaces its value in place.
class PLATFORM_EXPORT LogMessage {
 public:
  using Entry = std::pair<std::string, std::string>;

  LogMessage() = default;
  LogMessage(std::initializer_list<Entry> entries);

  void set(std::string key, std::string value);
  // The value under the key, or null when the message has no such key.
  const std::string* get(std::string_view key) const noexcept;

  const std::vector<Entry>& entries() const noexcept { return entries_; }
  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  void clear() noexcept { entries_.clear(); }

  friend bool operator==(const LogMessage&, const LogMessage&) = default;

 private:
  std::vector<Entry> entries_;
};

// What a search looks for: every condition must hold. A condition holds when the message has
// the key and the value under it contains the text (case-sensitive, compared as plain bytes;
// the empty text is in every value). A query without conditions matches every message.
class PLATFORM_EXPORT LogQuery {
 public:
  struct Condition {
    std::string key;
    std::string text;
  };

  void addSubstring(std::string key, std::string text);
  const std::vector<Condition>& conditions() const noexcept { return conditions_; }
  bool matches(const LogMessage& message) const noexcept;

 private:
  std::vector<Condition> conditions_;
};

// The messages a search found, oldest first, produced one at a time. One thread at a time.
class PLATFORM_EXPORT LogCursor {
 public:
  LogCursor() = default;
  LogCursor(const LogCursor&) = delete;
  LogCursor& operator=(const LogCursor&) = delete;
  virtual ~LogCursor();

  // The next matching message, or null at the end (also after a read error). The message is
  // owned by the cursor and stays valid until the next call or the cursor's destruction.
  virtual const LogMessage* next() = 0;
};

// The platform's system log: a log of messages that the platform writes and that every process
// of the user can read. The Linux platform's is a file (FileSystemLog, platform/FileSystemLog.h),
// the in-memory platform's a list (MemorySystemLog, platform/MemorySystemLog.h).
class PLATFORM_EXPORT SystemLog {
 public:
  SystemLog() = default;
  SystemLog(const SystemLog&) = delete;
  SystemLog& operator=(const SystemLog&) = delete;
  virtual ~SystemLog();

  // Appends one message. Any thread. A log that cannot be written loses the message without
  // telling the caller: logging never disturbs the code that logs.
  virtual void append(const LogMessage& message) noexcept = 0;
  // Appends the same message `count` times in a row, as that many appends would. Any thread. The
  // file log encodes it once; this default appends one by one.
  virtual void appendRepeated(const LogMessage& message, std::size_t count) noexcept;

  // Starts a search over the messages in the log now, oldest first. Any thread. A log that
  // cannot be read, or is empty, gives a cursor that ends at once. Throws only std::bad_alloc.
  virtual std::unique_ptr<LogCursor> search(const LogQuery& query) const = 0;
};

}  // namespace platform
