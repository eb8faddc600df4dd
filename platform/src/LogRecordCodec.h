#pragma once

#include <simdjson.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/LogRecord.h"
#include "platform/SystemLog.h"

namespace platform {

// The system log's record format (platform/LogRecord.h), the parts a reader of the log file
// needs: finding a text in the raw bytes, and decoding a line.

// What a record holding `text` in one of its strings holds somewhere in its bytes: the text in
// its written (escaped) form. Exact, because a string's written form is made byte by byte once
// the text is well-formed UTF-8, which every written text is. It never holds a raw newline
// (newlines are written escaped), so a hit in a file never spans two lines.
std::string LogRecordWrittenForm(std::string_view text);

// Reads lines of the log file back into messages. Keeps its parser between lines. One thread at
// a time.
class LogRecordDecoder {
 public:
  // The bytes after a line's end that must be readable in its buffer (whatever they hold): the
  // parser reads up to this far past the end.
  static constexpr std::size_t kPadding = simdjson::SIMDJSON_PADDING;

  // Reads one line, without its newline, into *message (cleared first); false when it is not a
  // JSON object whose values are strings.
  bool decode(const char* line, std::size_t length, LogMessage* message);

 private:
  simdjson::dom::parser parser_;
};

}  // namespace platform
