#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/Export.h"
#include "platform/SystemLog.h"

namespace platform {

// The log as a file (the Linux platform's system log), one message per line, each a JSON object
// whose members are the message's keys and texts in order (JSON Lines, platform/LogRecord.h):
//   {"Time":"2026-12-22T14:28:33.123456Z","Host":"box","Sender":"Game","PID":"4242",...}
// Texts are written as UTF-8; bytes that are not valid UTF-8 are replaced by U+FFFD, one for
// each maximal invalid sequence, so every line stays valid JSON. Appending queues the line in
// memory and returns; a writer thread appends the queued lines, whole, with one write() per batch
// on an O_APPEND descriptor, so lines from several threads and processes never interleave. A
// search of this log, a fork and the process's exit write what is queued first; a process killed
// outright loses the lines of the last moments. The file is created with mode 0600 (its folders 0700): every process of the user
// reads it, and no other user, since messages may carry the user's data.
//
// When an append leaves the file at rotationSize bytes or more, the file is renamed to
// path + ".1" (replacing the previous one) and the next append starts a new file; a search
// reads path + ".1" and then path. Other writers of the same file (other processes) notice the
// rename on their next append and follow it.
class PLATFORM_EXPORT FileSystemLog final : public SystemLog {
 public:
  static constexpr std::uint64_t kDefaultRotationSize = 16u << 20;

  explicit FileSystemLog(std::string path, std::uint64_t rotationSize = kDefaultRotationSize);
  ~FileSystemLog() override;

  void append(const LogMessage& message) noexcept override;
  // Encodes the message once and queues its line `count` times.
  void appendRepeated(const LogMessage& message, std::size_t count) noexcept override;
  // Scans the raw bytes for each condition's text in its written (escaped) form and decodes only
  // the lines where it occurs; without a condition (or with only empty texts) it decodes every
  // line. Lines that are not a JSON object of strings (a line cut short, say) are skipped.
  std::unique_ptr<LogCursor> search(const LogQuery& query) const override;

  const std::string& path() const noexcept { return path_; }
  const std::string& previousPath() const noexcept { return previousPath_; }

  // Writes every message appended so far to the file before it returns. Any thread.
  void flush() noexcept;

  // Writes what is queued and has every later append write at once (the process is exiting).
  void closeForExit() noexcept;

  // Fork handlers: before a fork, write what is queued and hold the log's locks, so that the
  // child never starts with a lock that another thread of the parent held; release them after
  // the fork in parent and child alike.
  void prepareForFork() noexcept;
  void resumeAfterFork() noexcept;

 private:
  bool openLocked() noexcept;
  void rotateLocked() noexcept;
  void writeLocked(std::string& lines) noexcept;
  void writerLoop() noexcept;
  // Queues `copies` of an encoded line (under the queue's lock) and writes at once when there is
  // no writer thread or the queue is past its bound. Throws std::bad_alloc.
  void queueLines(const std::string& line, std::size_t copies);

  const std::string path_;
  const std::string previousPath_;
  const std::uint64_t rotationSize_;
  // Guards the file: taking the pending lines and writing them happen under it, so batches
  // reach the file in the order they were appended.
  mutable std::mutex mutex_;
  int fd_ = -1;
  std::string writing_;  // the batch being written; its memory is reused by the next batch
  bool lineCut_ = false;  // the last write stopped inside a line

  // Appends queue whole lines here; a writer thread of this process writes them in batches, one
  // write() per batch, so that logging costs the caller no system call.
  mutable std::mutex pendingMutex_;
  std::condition_variable pendingReady_;
  std::string pending_;
  bool stopping_ = false;
  pid_t writerProcess_ = 0;  // the process whose writer thread runs; a forked child writes directly
  std::thread writer_;
};

// Where the process's log lives: $ICLOUD_SYSTEM_LOG when set and not empty, otherwise
// <state home>/CloudPlatform/system.log, the state home being $XDG_STATE_HOME when it is an
// absolute path and ~/.local/state otherwise. Read from the environment on every call.
PLATFORM_EXPORT std::string DefaultSystemLogPath();

// The process's file-backed log at DefaultSystemLogPath() as it was at first use. Never
// destroyed, so that code running at exit can still log. Any thread.
PLATFORM_EXPORT FileSystemLog& ProcessSystemLog();

}  // namespace platform
