#include "platform/NSLog.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "DefaultPlatform.h"
#include "PerThread.h"
#include "platform/SystemLog.h"
#include "PlatformInUse.h"
#include "Process.h"
#include "platform/Platform.h"
#include "platform/MainQueue.h"

namespace platform {

namespace {

std::mutex& sinkMutex() {
  static std::mutex* const m = [] {
    auto* created = new std::mutex();  // never destroyed: threads may log during exit
    // A child must not start with the lock held by a thread of its parent that it lacks.
    os::AtFork([] { sinkMutex().lock(); }, [] { sinkMutex().unlock(); }, [] { sinkMutex().unlock(); });
    return created;
  }();
  return *m;
}
LogSink& sink() {
  static LogSink* const s = new LogSink();
  return *s;
}
std::atomic<bool> toStandardError{true};

// The wall-clock time of a line, in whole seconds and the microseconds past them.
struct LineTime {
  std::time_t seconds;
  long micros;
};

LineTime now() {
  const auto since = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::system_clock::now().time_since_epoch()).count();
  return {static_cast<std::time_t>(since / 1'000'000), static_cast<long>(since % 1'000'000)};
}

// The system log's message for a console line: when, where, who, and the text.
LogMessage consoleMessage(const std::string& text, const std::string& name, const LineTime& tv) {
  static const std::string& host = *new std::string(os::HostName());
  // The date and time to the second, and this thread's ids, change rarely: keep their texts (per
  // thread, in a cache that outlives exit, since lines are logged at exit too).
  struct Texts {
    time_t stampSecond = -1;
    std::string stamp;
    int idsFor = 0;
    std::string pid, tid;
  };
  auto& [stampSecond, stamp, idsFor, pid, tid] = PerThread<Texts>::get();
  if (tv.seconds != stampSecond) {
    std::tm tm{};
    gmtime_r(&tv.seconds, &tm);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    stamp = buf;
    stampSecond = tv.seconds;
  }
  if (idsFor != CurrentThreadId()) {
    idsFor = CurrentThreadId();
    pid = std::to_string(CurrentProcessId());
    tid = std::to_string(idsFor);
  }
  char micros[16];
  std::snprintf(micros, sizeof micros, ".%06ldZ", tv.micros);
  return LogMessage{{"Time", stamp + micros}, {"Host", host},  {"Sender", name},    {"PID", pid},
                    {"TID", tid},             {"Level", "5"}, {"Message", text}};
}

}  // namespace

std::string FormatLogLine(std::string_view format, const std::string* args, std::size_t count) {
  std::string out;
  out.reserve(format.size() + 32);
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size()) {
      if (format[i + 1] == '@') {
        out += next < count ? args[next] : std::string("(null)");
        ++next;
        ++i;
        continue;
      }
      if (format[i + 1] == '%') {
        out += '%';
        ++i;
        continue;
      }
    }
    out += format[i];
  }
  return out;
}

LogSink SetLogSink(LogSink s) {
  std::lock_guard lock(sinkMutex());
  LogSink previous = std::move(sink());
  sink() = std::move(s);
  return previous;
}

void SetLogToStandardError(bool enabled) { toStandardError = enabled; }

void NSLogLineRepeated(const std::string& text, std::size_t count) noexcept {
  if (count == 0) return;
  try {
    static const std::string& name = *new std::string(os::ExecutableName());
    const LineTime tv = now();
    if (toStandardError) {
      std::tm tm{};
      localtime_r(&tv.seconds, &tm);
      char stamp[32];
      std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
      const std::string line = std::string(stamp) + "." + std::to_string(tv.micros / 1000 + 1000).substr(1) + " " +
                               name + "[" + std::to_string(CurrentProcessId()) + ":" + std::to_string(CurrentThreadId()) +
                               "] " + text + "\n";
      // One write call for whole lines keeps lines from several threads whole.
      if (count == 1) {
        std::fwrite(line.data(), 1, line.size(), stderr);
      } else {
        std::string lines;
        lines.reserve(line.size() * count);
        for (std::size_t i = 0; i < count; ++i) lines += line;
        std::fwrite(lines.data(), 1, lines.size(), stderr);
      }
    }
    // The system log holds the line before the sink sees it. Before any platform is in use the
    // line goes where the default platform's log is; asking for the current platform here would
    // create one.
    Platform* platform = PlatformInUse();
    SystemLog& log = platform ? platform->systemLog() : DefaultSystemLog();
    const LogMessage message = consoleMessage(text, name, tv);
    if (count == 1)
      log.append(message);
    else
      log.appendRepeated(message, count);
    std::lock_guard lock(sinkMutex());
    if (sink())
      for (std::size_t i = 0; i < count; ++i) sink()(text);
  } catch (...) {
  }
}

void NSLogLine(const std::string& text) noexcept { NSLogLineRepeated(text, 1); }

}  // namespace platform
