#pragma once

#include <string>

#include "platform/Export.h"
#include "platform/SystemLog.h"

namespace platform {

// The record format of the system log's file: one message per line, a JSON object whose members
// are the message's keys and texts in order, every value a string:
//   {"Time":"2026-12-22T14:28:33.123456Z","Host":"box","Sender":"Game","PID":"4242",...}
// Strings are escaped as the JSON writer escapes them ('"', '\\' and control characters; all else
// as it stands); bytes that are not valid UTF-8 are replaced by U+FFFD, one for each maximal
// ill-formed sequence, so every line is valid JSON.

// The line that FileSystemLog writes for a message, newline included.
PLATFORM_EXPORT std::string EncodeLogRecord(const LogMessage& message);

}  // namespace platform
