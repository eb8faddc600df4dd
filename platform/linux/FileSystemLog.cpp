#include "platform/FileSystemLog.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../src/AtExit.h"
#include "../src/LogSearch.h"
#include "Paths.h"
#include "Posix.h"
#include "platform/LogRecord.h"
#include "platform/MainQueue.h"

namespace platform {

namespace {

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Creates the folders above path that are missing, each readable by the user alone.
void makeParentFolders(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) posix::MakeDirectories(path.substr(0, slash), 0700);
}

// One file a search reads, with its size when the search started: lines appended later are
// left for the next search.
class FileSource final : public LogByteSource {
 public:
  // Opens a log file for reading; null when it is missing, unreadable or not a regular file.
  // O_NONBLOCK keeps a FIFO at the log's path from blocking the caller.
  static std::unique_ptr<FileSource> open(const std::string& path) {
    posix::UniqueFd file(posix::Open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!file) return nullptr;
    struct stat status {};
    if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return nullptr;
    ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    return std::unique_ptr<FileSource>(new FileSource(std::move(file), status));
  }

  const struct stat& status() const noexcept { return status_; }
  std::uint64_t size() const noexcept override { return static_cast<std::uint64_t>(status_.st_size); }
  std::size_t read(char* into, std::size_t capacity) noexcept override {
    ssize_t got;
    do {
      got = posix::Read(file_.get(), into, capacity);
    } while (got < 0 && errno == EINTR);
    return got > 0 ? static_cast<std::size_t>(got) : 0;
  }

 private:
  FileSource(posix::UniqueFd file, const struct stat& status) : file_(std::move(file)), status_(status) {}

  posix::UniqueFd file_;
  struct stat status_;
};

}  // namespace

FileSystemLog::FileSystemLog(std::string path, std::uint64_t rotationSize)
    : path_(std::move(path)), previousPath_(path_ + ".1"), rotationSize_(rotationSize) {}

FileSystemLog::~FileSystemLog() {
  {
    std::lock_guard lock(pendingMutex_);
    stopping_ = true;
  }
  pendingReady_.notify_all();
  if (writer_.joinable()) {
    if (writerProcess_ == ::getpid())
      writer_.join();
    else
      writer_.detach();  // a forked child: the writer thread lives in the parent only
  }
  flush();
  if (fd_ >= 0) posix::Close(fd_);
}

bool FileSystemLog::openLocked() noexcept {
  if (fd_ >= 0) {
    // Another process may have rotated or removed the file since the last append.
    struct stat atPath {};
    struct stat opened {};
    if (::stat(path_.c_str(), &atPath) == 0 && ::fstat(fd_, &opened) == 0 && sameFile(atPath, opened)) return true;
    posix::Close(fd_);
    fd_ = -1;
    lineCut_ = false;
  }
  constexpr int kFlags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  int fd = posix::Open(path_.c_str(), kFlags, 0600);
  if (fd < 0 && errno == ENOENT) {
    makeParentFolders(path_);
    fd = posix::Open(path_.c_str(), kFlags, 0600);
  }
  if (fd < 0) return false;
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    posix::Close(fd);
    return false;
  }
  fd_ = fd;
  return true;
}

void FileSystemLog::rotateLocked() noexcept {
  // The lock keeps two writers that pass the size together from both renaming: the second one
  // finds the path naming another file and leaves it.
  const bool locked = ::flock(fd_, LOCK_EX) == 0;
  struct stat atPath {};
  struct stat opened {};
  if (::stat(path_.c_str(), &atPath) == 0 && ::fstat(fd_, &opened) == 0 && sameFile(atPath, opened) &&
      static_cast<std::uint64_t>(opened.st_size) >= rotationSize_)
    posix::Rename(path_.c_str(), previousPath_.c_str());
  if (locked) ::flock(fd_, LOCK_UN);
  posix::Close(fd_);
  fd_ = -1;
  lineCut_ = false;
}

namespace {

// Lines queued beyond this are written by the appending thread itself, so that a flood of
// messages cannot grow the queue without bound.
constexpr std::size_t kMaxPendingBytes = 4u << 20;
// Queued lines of at least this size when the writer wakes are a flood: no gathering pause.
constexpr std::size_t kFloodBytes = 256u << 10;
// A write buffer larger than this is released after a batch much smaller than it.
constexpr std::size_t kKeptBufferBytes = 1u << 20;

}  // namespace

void FileSystemLog::writeLocked(std::string& lines) noexcept {
  // After a write that stopped inside a line (a full disk), end that line first so that it
  // does not swallow the next one.
  std::string_view rest(lines);
  while (!rest.empty() && openLocked()) {
    struct stat status {};
    const std::uint64_t size = ::fstat(fd_, &status) == 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
    // Write whole lines up to the one that takes the file to its rotation size, so that a
    // batch rotates where single appends would.
    std::size_t end = rest.size();
    if (size < rotationSize_ && rest.size() > rotationSize_ - size) {
      std::size_t newline = rest.find('\n', static_cast<std::size_t>(rotationSize_ - size) - 1);
      if (newline != std::string_view::npos) end = newline + 1;
    }
    // The lines go out straight from the batch (no copy: this runs where memory may be short),
    // after the newline that ends a cut line, in one writev.
    char newline = '\n';
    iovec parts[2] = {{&newline, 1}, {const_cast<char*>(rest.data()), end}};
    const int first = lineCut_ ? 0 : 1;
    const std::size_t wanted = end + (lineCut_ ? 1 : 0);
    ssize_t written;
    do {
      written = posix::Writev(fd_, parts + first, 2 - first);
    } while (written < 0 && errno == EINTR);
    if (written < 0) return;
    lineCut_ = static_cast<std::size_t>(written) < wanted;
    if (lineCut_) return;  // the disk is full: what is left of the batch is lost
    rest.remove_prefix(end);
    if (size + wanted >= rotationSize_) rotateLocked();
  }
}

void FileSystemLog::flush() noexcept {
  try {
    std::lock_guard file(mutex_);
    {
      std::lock_guard lock(pendingMutex_);
      writing_.swap(pending_);
    }
    const std::size_t written = writing_.size();
    writeLocked(writing_);
    // The two buffers take turns and keep their memory, so a steady stream of lines does not
    // allocate (and fault in) a fresh buffer for every batch; after a flood the memory goes back.
    writing_.clear();
    if (writing_.capacity() > kKeptBufferBytes && written < kKeptBufferBytes / 4) std::string().swap(writing_);
  } catch (...) {
  }
}

void FileSystemLog::closeForExit() noexcept {
  {
    std::lock_guard lock(pendingMutex_);
    stopping_ = true;
  }
  pendingReady_.notify_all();
  // The writer ends once the queue is empty; wait for it (it may be in its short pause), so the
  // process does not end in the middle of its write.
  if (writer_.joinable() && writerProcess_ == CurrentProcessId() && std::this_thread::get_id() != writer_.get_id())
    writer_.join();
  flush();
}

void FileSystemLog::prepareForFork() noexcept {
  mutex_.lock();
  pendingMutex_.lock();
  std::string lines;
  lines.swap(pending_);
  writeLocked(lines);
}

void FileSystemLog::resumeAfterFork() noexcept {
  pendingMutex_.unlock();
  mutex_.unlock();
}

void FileSystemLog::writerLoop() noexcept {
  std::unique_lock lock(pendingMutex_);
  while (true) {
    pendingReady_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
    if (pending_.empty() && stopping_) return;
    const bool closing = stopping_;
    // A moment's wait gathers the lines of a burst into one write and one wake-up; while a flood
    // keeps the queue full the writer goes straight on, so that it keeps up with the appenders
    // and they seldom have to write themselves.
    const bool flooded = pending_.size() >= kFloodBytes;
    lock.unlock();
    if (!closing && !flooded) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    flush();
    lock.lock();
  }
}

void FileSystemLog::append(const LogMessage& message) noexcept { appendRepeated(message, 1); }

void FileSystemLog::appendRepeated(const LogMessage& message, std::size_t count) noexcept {
  try {
    const std::string line = EncodeLogRecord(message);
    // The copies go in slices no larger than the queue's bound, each as single appends would.
    const std::size_t perSlice = std::max<std::size_t>(1, kMaxPendingBytes / line.size());
    while (count > 0) {
      const std::size_t now = std::min(count, perSlice);
      queueLines(line, now);
      count -= now;
    }
  } catch (...) {
    // Out of memory: the message is lost, the caller goes on.
  }
}

void FileSystemLog::queueLines(const std::string& line, std::size_t copies) {
  bool writeNow = false;
  {
    std::lock_guard lock(pendingMutex_);
    const pid_t self = CurrentProcessId();
    if (!stopping_ && writerProcess_ != self && !writer_.joinable()) {
      // The first append of this process starts the writer.
      writer_ = std::thread([this] { writerLoop(); });
      writerProcess_ = self;
    }
    const bool wasEmpty = pending_.empty();
    const std::size_t needed = pending_.size() + line.size() * copies;
    if (needed > pending_.capacity()) pending_.reserve(std::max(needed, 2 * pending_.capacity()));
    for (std::size_t i = 0; i < copies; ++i) pending_ += line;
    if (stopping_ || writerProcess_ != self) {
      writeNow = true;  // no writer here (a forked child, or the log is closing)
    } else {
      writeNow = pending_.size() > kMaxPendingBytes;
      if (wasEmpty && !writeNow) pendingReady_.notify_one();
    }
  }
  if (writeNow) flush();
}

std::unique_ptr<LogCursor> FileSystemLog::search(const LogQuery& query) const {
  // What this process has logged so far is part of the log a search reads.
  const_cast<FileSystemLog*>(this)->flush();
  // The current file first: if a rotation renames it between the two opens, the "previous"
  // one opened second is that same file, and the new current file is opened again.
  std::unique_ptr<FileSource> current = FileSource::open(path_);
  std::unique_ptr<FileSource> previous = FileSource::open(previousPath_);
  if (current && previous && sameFile(current->status(), previous->status())) {
    previous = std::move(current);
    current = FileSource::open(path_);
    if (current && sameFile(current->status(), previous->status())) current.reset();
  }
  std::vector<std::unique_ptr<LogByteSource>> sources;
  if (previous) sources.push_back(std::move(previous));
  if (current) sources.push_back(std::move(current));
  return SearchLogRecords(std::move(sources), query);
}

std::string DefaultSystemLogPath() {
  if (const char* path = std::getenv("ICLOUD_SYSTEM_LOG"); path && *path) return path;
  std::string state = paths::StateHome();
  if (state.back() != '/') state += '/';
  return state + "CloudPlatform/system.log";
}

FileSystemLog& ProcessSystemLog() {
  static FileSystemLog* const log = [] {
    auto* created = new FileSystemLog(DefaultSystemLogPath());  // never destroyed: logging goes on during exit
    // Queued lines reach the file before the process forks (so a child reading the log sees
    // them) and when it exits.
    ::pthread_atfork([] { ProcessSystemLog().prepareForFork(); }, [] { ProcessSystemLog().resumeAfterFork(); },
                     [] { ProcessSystemLog().resumeAfterFork(); });
    // From exit on, lines are written by the thread that logs them: the writer may not get
    // another turn before the process ends.
    AtProcessExit(ExitStage::WriteLog, [] () noexcept { ProcessSystemLog().closeForExit(); });
    return created;
  }();
  return *log;
}

}  // namespace platform
