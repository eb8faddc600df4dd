#include "platform/NSLog.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "PerThread.h"
#include "PlatformInUse.h"
#include "platform/Platform.h"
#include "platform/MainQueue.h"
#include "platform/FileSystemLog.h"

namespace platform {

namespace {

std::mutex& sinkMutex() {
  static std::mutex* const m = [] {
    auto* created = new std::mutex();  // never destroyed: threads may log during exit
    // A child must not start with the lock held by a thread of its parent that it lacks.
    pthread_atfork([] { sinkMutex().lock(); }, [] { sinkMutex().unlock(); }, [] { sinkMutex().unlock(); });
    return created;
  }();
  return *m;
}
LogSink& sink() {
  static LogSink* const s = new LogSink();
  return *s;
}
std::atomic<bool> toStandardError{true};

std::string processName() {
  char buf[256];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "process";
  std::string path(buf, static_cast<std::size_t>(n));
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string hostName() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "localhost";
  return buf;
}

// The system log's message for a console line: when, where, who, and the text.
LogMessage consoleMessage(const std::string& text, const std::string& name, const timeval& tv) {
  static const std::string& host = *new std::string(hostName());
  // The date and time to the second, and this thread's ids, change rarely: keep their texts (per
  // thread, in a cache that outlives exit, since lines are logged at exit too).
  struct Texts {
    time_t stampSecond = -1;
    std::string stamp;
    int idsFor = 0;
    std::string pid, tid;
  };
  auto& [stampSecond, stamp, idsFor, pid, tid] = PerThread<Texts>::get();
  if (tv.tv_sec != stampSecond) {
    std::tm tm{};
    gmtime_r(&tv.tv_sec, &tm);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    stamp = buf;
    stampSecond = tv.tv_sec;
  }
  if (idsFor != CurrentThreadId()) {
    idsFor = CurrentThreadId();
    pid = std::to_string(CurrentProcessId());
    tid = std::to_string(idsFor);
  }
  char micros[16];
  std::snprintf(micros, sizeof micros, ".%06ldZ", static_cast<long>(tv.tv_usec));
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

void NSLogLine(const std::string& text) noexcept {
  try {
    static const std::string& name = *new std::string(processName());
    timeval tv{};
    gettimeofday(&tv, nullptr);
    if (toStandardError) {
      std::tm tm{};
      localtime_r(&tv.tv_sec, &tm);
      char stamp[32];
      std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
      std::string line = std::string(stamp) + "." + std::to_string(tv.tv_usec / 1000 + 1000).substr(1) + " " + name +
                         "[" + std::to_string(CurrentProcessId()) + ":" + std::to_string(CurrentThreadId()) + "] " + text + "\n";
      // One write call per line keeps lines from several threads whole.
      std::fwrite(line.data(), 1, line.size(), stderr);
    }
    // The system log holds the line before the sink sees it. Before any platform is in use the
    // line goes where the Linux platform's log is; asking for the current platform here would
    // create one.
    Platform* platform = PlatformInUse();
    SystemLog& log = platform ? platform->systemLog() : ProcessSystemLog();
    log.append(consoleMessage(text, name, tv));
    std::lock_guard lock(sinkMutex());
    if (sink()) sink()(text);
  } catch (...) {
  }
}

}  // namespace platform
