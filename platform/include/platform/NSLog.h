#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/Export.h"
#include "platform/NSError.h"
#include "platform/Value.h"

namespace platform {

// What the console's "%@" placeholder prints for an argument. Objects print their description;
// a missing object (null pointer, empty optional) prints "(null)", as a message to nil does.
inline std::string DescribeArgument(const std::string& s) { return s; }
inline std::string DescribeArgument(std::string_view s) { return std::string(s); }
inline std::string DescribeArgument(const char* s) { return s ? std::string(s) : "(null)"; }
inline std::string DescribeArgument(std::nullptr_t) { return "(null)"; }
inline std::string DescribeArgument(const Value& v) { return v.description(); }
inline std::string DescribeArgument(const NSError& e) { return e.description(); }
template <class T>
std::string DescribeArgument(const std::optional<T>& v) {
  return v ? DescribeArgument(*v) : "(null)";
}
template <class T>
std::string DescribeArgument(const std::shared_ptr<T>& p) {
  return p ? DescribeArgument(*p) : "(null)";
}
template <class T>
  requires std::is_arithmetic_v<T>
std::string DescribeArgument(T n) {
  return std::to_string(n);
}
// Any other object with a description() member.
template <class T>
  requires requires(const T& t) { t.description(); }
std::string DescribeArgument(const T& t) {
  return t.description();
}

// Substitutes each "%@" of the format with the next argument's text ("%%" is a literal '%').
PLATFORM_EXPORT std::string FormatLogLine(std::string_view format, const std::string* args, std::size_t count);

// Writes one console line: to standard error in the form
// "2026-12-22 14:28:33.123 process[pid:tid] text", to the installed sink, and as one message to
// the system log. Thread-safe; never throws.
PLATFORM_EXPORT void NSLogLine(const std::string& text) noexcept;
// Writes the same console line `count` times, as that many NSLogLine calls in a row would, in one
// go: the lines share one time stamp, go to standard error in one write and to the system log in
// one append, and the sink gets each of them. Thread-safe; never throws.
PLATFORM_EXPORT void NSLogLineRepeated(const std::string& text, std::size_t count) noexcept;

template <class... Args>
void NSLog(std::string_view format, const Args&... args) noexcept {
  try {
    const std::string texts[sizeof...(Args) + 1] = {DescribeArgument(args)..., std::string()};
    NSLogLine(FormatLogLine(format, texts, sizeof...(Args)));
  } catch (...) {
    // Logging must never take the caller down; an allocation failure loses the line.
  }
}

// Receives the text of every console line, without the time and process prefix. Tests install
// one to read what was logged; the sink is called on the logging thread.
using LogSink = std::function<void(const std::string& text)>;
// Installs a sink (or removes it with an empty function); returns the previous one.
PLATFORM_EXPORT LogSink SetLogSink(LogSink sink);
// Whether lines also go to standard error (on by default).
PLATFORM_EXPORT void SetLogToStandardError(bool enabled);

}  // namespace platform
