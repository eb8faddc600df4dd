#include "platform/SystemLog.h"

#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <simdjson.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "AtExit.h"
#include "platform/MainQueue.h"

namespace platform {

// ---- Messages and queries ----

LogMessage::LogMessage(std::initializer_list<Entry> entries) {
  entries_.reserve(entries.size());
  for (const auto& [key, value] : entries) set(key, value);
}

void LogMessage::set(std::string key, std::string value) {
  for (auto& entry : entries_) {
    if (entry.first == key) {
      entry.second = std::move(value);
      return;
    }
  }
  entries_.emplace_back(std::move(key), std::move(value));
}

const std::string* LogMessage::get(std::string_view key) const noexcept {
  for (const auto& entry : entries_)
    if (entry.first == key) return &entry.second;
  return nullptr;
}

void LogQuery::addSubstring(std::string key, std::string text) {
  conditions_.push_back({std::move(key), std::move(text)});
}

bool LogQuery::matches(const LogMessage& message) const noexcept {
  for (const auto& condition : conditions_) {
    const std::string* value = message.get(condition.key);
    if (!value || value->find(condition.text) == std::string::npos) return false;
  }
  return true;
}

LogCursor::~LogCursor() = default;
SystemLog::~SystemLog() = default;

// ---- The record format ----

namespace {

bool needsEscape(unsigned char c) { return c == '"' || c == '\\' || c < 0x20; }

// The written form of one byte. Bytes from 0x80 up stand for themselves, so the written form of
// a text is the concatenation of its bytes' written forms.
void appendEscapedByte(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      break;
  }
  if (c < 0x20) {
    static constexpr char kHex[] = "0123456789abcdef";
    const char escape[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
    out.append(escape, sizeof escape);
    return;
  }
  out += static_cast<char>(c);
}

// The length of the well-formed UTF-8 sequence at p (2 to 4 bytes; p[0] >= 0x80), or 0 when
// there is none, with *invalid set to the length of the maximal ill-formed prefix (at least 1),
// which is what one U+FFFD replaces.
std::size_t utf8Sequence(const unsigned char* p, std::size_t n, std::size_t* invalid) {
  const unsigned char lead = p[0];
  std::size_t trailing;
  unsigned char low = 0x80, high = 0xBF;  // the range of the first trailing byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    trailing = 1;
  } else if (lead == 0xE0) {
    trailing = 2, low = 0xA0;
  } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
    trailing = 2;
  } else if (lead == 0xED) {
    trailing = 2, high = 0x9F;  // no surrogates
  } else if (lead == 0xF0) {
    trailing = 3, low = 0x90;
  } else if (lead >= 0xF1 && lead <= 0xF3) {
    trailing = 3;
  } else if (lead == 0xF4) {
    trailing = 3, high = 0x8F;  // nothing above U+10FFFF
  } else {
    *invalid = 1;
    return 0;
  }
  for (std::size_t k = 1; k <= trailing; ++k) {
    if (k >= n || p[k] < low || p[k] > high) {
      *invalid = k;
      return 0;
    }
    low = 0x80, high = 0xBF;
  }
  return trailing + 1;
}

// A JSON string holding the text, its ill-formed UTF-8 replaced by U+FFFD.
void appendJsonString(std::string& out, std::string_view text) {
  out += '"';
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0, plain = 0;  // [plain, i) is copied as it stands
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      if (needsEscape(c)) {
        out.append(text.data() + plain, i - plain);
        appendEscapedByte(out, c);
        plain = i + 1;
      }
      ++i;
      continue;
    }
    std::size_t invalid = 0;
    if (std::size_t length = utf8Sequence(p + i, n - i, &invalid)) {
      i += length;
      continue;
    }
    out.append(text.data() + plain, i - plain);
    out += "\xEF\xBF\xBD";
    i += invalid;
    plain = i;
  }
  out.append(text.data() + plain, n - plain);
  out += '"';
}

// What a text that contains `needle` holds somewhere in its written form. Exact because the
// written form is made byte by byte (appendEscapedByte) once the text is well-formed UTF-8,
// which every written text is.
std::string writtenForm(std::string_view needle) {
  std::string out;
  out.reserve(needle.size() + 8);
  for (char c : needle) appendEscapedByte(out, static_cast<unsigned char>(c));
  return out;
}

}  // namespace

std::string EncodeLogRecord(const LogMessage& message) {
  std::string line;
  std::size_t size = 3;
  for (const auto& [key, value] : message.entries()) size += key.size() + value.size() + 6;
  line.reserve(size + size / 8);
  line += '{';
  bool first = true;
  for (const auto& [key, value] : message.entries()) {
    if (!first) line += ',';
    first = false;
    appendJsonString(line, key);
    line += ':';
    appendJsonString(line, value);
  }
  line += "}\n";
  return line;
}

// ---- Files ----

namespace {

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Creates the folders above path that are missing, each readable by the user alone.
void makeParentFolders(const std::string& path) {
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    const std::string folder = path.substr(0, slash);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return;
  }
}

class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(FileHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileHandle& operator=(FileHandle&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~FileHandle() { reset(); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// One file a search reads, with its size when the search started: lines appended later are
// left for the next search.
struct Source {
  FileHandle file;
  struct stat status {};
};

// Opens a log file for reading; nothing when it is missing, unreadable or not a regular file.
// O_NONBLOCK keeps a FIFO at the log's path from blocking the caller.
bool openForReading(const std::string& path, Source* source) {
  FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!file) return false;
  struct stat status {};
  if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
  ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  source->file = std::move(file);
  source->status = status;
  return true;
}

// Reads the files in order, in large blocks, and finds the matching lines. With a pattern it
// looks for the pattern's bytes over each block and decodes just the lines where they occur;
// the pattern never holds a raw newline (newlines are written escaped), so a hit never spans
// two lines. Without a pattern it decodes every line.
class FileCursor final : public LogCursor {
 public:
  FileCursor(std::vector<Source> sources, const LogQuery& query) : sources_(std::move(sources)), query_(query) {
    for (const auto& condition : query_.conditions()) {
      std::string pattern = writtenForm(condition.text);
      if (pattern.size() > pattern_.size()) pattern_ = std::move(pattern);
    }
    std::uint64_t total = 0;
    for (const auto& source : sources_) total += static_cast<std::uint64_t>(source.status.st_size);
    allocate(static_cast<std::size_t>(std::clamp<std::uint64_t>(total, 4096, kBlockSize)));
    if (!sources_.empty()) left_ = static_cast<std::uint64_t>(sources_[0].status.st_size);
  }

  const LogMessage* next() override {
    for (;;) {
      if (pos_ >= complete_ && !refill()) return nullptr;
      const char* const region = buffer_.get() + pos_;
      const std::size_t size = complete_ - pos_;
      const char* lineStart = region;
      const char* lineEnd;
      if (pattern_.empty()) {
        lineEnd = static_cast<const char*>(std::memchr(region, '\n', size));
      } else {
        const auto* hit = static_cast<const char*>(::memmem(region, size, pattern_.data(), pattern_.size()));
        if (!hit) {
          pos_ = complete_;
          continue;
        }
        if (auto* newline = static_cast<const char*>(::memrchr(region, '\n', static_cast<std::size_t>(hit - region))))
          lineStart = newline + 1;
        const char* after = hit + pattern_.size();
        lineEnd = static_cast<const char*>(std::memchr(after, '\n', static_cast<std::size_t>(region + size - after)));
      }
      if (!lineEnd) lineEnd = region + size;  // the file's last line, without its newline
      pos_ = std::min(complete_, static_cast<std::size_t>(lineEnd - buffer_.get()) + 1);
      if (decode(lineStart, static_cast<std::size_t>(lineEnd - lineStart)) && query_.matches(message_))
        return &message_;
    }
  }

 private:
  static constexpr std::size_t kBlockSize = 256u << 10;  // well inside a core's L2 cache

  void allocate(std::size_t capacity) {
    // The parser reads up to SIMDJSON_PADDING bytes past a line's end.
    auto bigger = std::make_unique<char[]>(capacity + simdjson::SIMDJSON_PADDING);
    if (buffer_) std::memcpy(bigger.get(), buffer_.get(), end_);
    buffer_ = std::move(bigger);
    capacity_ = capacity;
  }

  // Makes [pos_, complete_) the next run of whole lines; false once every file is read.
  bool refill() {
    while (source_ < sources_.size()) {
      if (atEnd_) {  // on to the next file; a line never continues into it
        ++source_;
        pos_ = end_ = complete_ = 0;
        atEnd_ = false;
        if (source_ < sources_.size()) left_ = static_cast<std::uint64_t>(sources_[source_].status.st_size);
        continue;
      }
      // Keep the unfinished line that ends the buffer and read after it.
      const std::size_t kept = end_ - pos_;
      std::memmove(buffer_.get(), buffer_.get() + pos_, kept);
      pos_ = complete_ = 0;
      end_ = kept;
      if (end_ == capacity_) allocate(capacity_ * 2);  // a line longer than the buffer
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(capacity_ - end_, left_));
      ssize_t got = 0;
      if (want > 0) {
        do {
          got = ::read(sources_[source_].file.get(), buffer_.get() + end_, want);
        } while (got < 0 && errno == EINTR);
      }
      if (got <= 0) {  // the end, a file cut short, or a read error: what was read is all
        left_ = 0;
      } else {
        left_ -= static_cast<std::uint64_t>(got);
      }
      const std::size_t fresh = got > 0 ? static_cast<std::size_t>(got) : 0;
      end_ += fresh;
      if (left_ == 0) {
        atEnd_ = true;
        complete_ = end_;
      } else if (auto* newline = static_cast<const char*>(::memrchr(buffer_.get() + end_ - fresh, '\n', fresh))) {
        complete_ = static_cast<std::size_t>(newline - buffer_.get()) + 1;
      }
      if (complete_ > pos_) return true;
    }
    return false;
  }

  // Reads one line into message_; false when it is not a JSON object whose values are strings.
  bool decode(const char* line, std::size_t length) {
    message_.clear();
    simdjson::dom::element document;
    if (parser_.parse(line, length, false).get(document) != simdjson::SUCCESS) return false;
    simdjson::dom::object object;
    if (document.get_object().get(object) != simdjson::SUCCESS) return false;
    for (auto field : object) {
      std::string_view value;
      if (field.value.get_string().get(value) != simdjson::SUCCESS) return false;
      message_.set(std::string(field.key), std::string(value));
    }
    return true;
  }

  std::vector<Source> sources_;
  LogQuery query_;
  std::string pattern_;  // the longest condition text in its written form; empty: decode all
  std::size_t source_ = 0;
  std::uint64_t left_ = 0;  // bytes of the current file still to read
  bool atEnd_ = false;      // the buffer holds the current file's last bytes
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = 0;
  std::size_t pos_ = 0, complete_ = 0, end_ = 0;  // [pos_, complete_) whole lines; [.., end_) read
  simdjson::dom::parser parser_;
  LogMessage message_;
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
  if (fd_ >= 0) ::close(fd_);
}

bool FileSystemLog::openLocked() noexcept {
  if (fd_ >= 0) {
    // Another process may have rotated or removed the file since the last append.
    struct stat atPath {};
    struct stat opened {};
    if (::stat(path_.c_str(), &atPath) == 0 && ::fstat(fd_, &opened) == 0 && sameFile(atPath, opened)) return true;
    ::close(fd_);
    fd_ = -1;
    lineCut_ = false;
  }
  constexpr int kFlags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  int fd = ::open(path_.c_str(), kFlags, 0600);
  if (fd < 0 && errno == ENOENT) {
    makeParentFolders(path_);
    fd = ::open(path_.c_str(), kFlags, 0600);
  }
  if (fd < 0) return false;
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(fd);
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
    ::rename(path_.c_str(), previousPath_.c_str());
  if (locked) ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
  lineCut_ = false;
}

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
      written = ::writev(fd_, parts + first, 2 - first);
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
    std::string lines;
    {
      std::lock_guard lock(pendingMutex_);
      lines.swap(pending_);
    }
    writeLocked(lines);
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
    lock.unlock();
    // A moment's wait gathers the lines of a burst into one write and one wake-up.
    if (!closing) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    flush();
    lock.lock();
  }
}

namespace {

// Lines queued beyond this are written by the appending thread itself, so that a flood of
// messages cannot grow the queue without bound.
constexpr std::size_t kMaxPendingBytes = 4u << 20;

}  // namespace

void FileSystemLog::append(const LogMessage& message) noexcept {
  try {
    std::string line = EncodeLogRecord(message);
    bool writeNow = false;
    {
      std::lock_guard lock(pendingMutex_);
      const pid_t self = CurrentProcessId();
      if (!stopping_ && writerProcess_ != self && !writer_.joinable()) {
        // The first append of this process starts the writer.
        writer_ = std::thread([this] { writerLoop(); });
        writerProcess_ = self;
      }
      if (stopping_ || writerProcess_ != self) {
        writeNow = true;  // no writer here (a forked child, or the log is closing)
        pending_ += line;
      } else {
        const bool wasEmpty = pending_.empty();
        pending_ += line;
        writeNow = pending_.size() > kMaxPendingBytes;
        if (wasEmpty && !writeNow) pendingReady_.notify_one();
      }
    }
    if (writeNow) flush();
  } catch (...) {
    // Out of memory, or no thread could be started: the message is lost, the caller goes on.
  }
}

std::unique_ptr<LogCursor> FileSystemLog::search(const LogQuery& query) const {
  // What this process has logged so far is part of the log a search reads.
  const_cast<FileSystemLog*>(this)->flush();
  // The current file first: if a rotation renames it between the two opens, the "previous"
  // one opened second is that same file, and the new current file is opened again.
  Source current, previous;
  bool haveCurrent = openForReading(path_, &current);
  bool havePrevious = openForReading(previousPath_, &previous);
  if (haveCurrent && havePrevious && sameFile(current.status, previous.status)) {
    previous = std::move(current);
    haveCurrent = openForReading(path_, &current) && !sameFile(current.status, previous.status);
  }
  std::vector<Source> sources;
  if (havePrevious) sources.push_back(std::move(previous));
  if (haveCurrent) sources.push_back(std::move(current));
  return std::make_unique<FileCursor>(std::move(sources), query);
}

// ---- In memory ----

namespace {

class MemoryCursor final : public LogCursor {
 public:
  MemoryCursor(std::vector<LogMessage> messages, const LogQuery& query)
      : messages_(std::move(messages)), query_(query) {}

  const LogMessage* next() override {
    while (next_ < messages_.size()) {
      const LogMessage& message = messages_[next_++];
      if (query_.matches(message)) return &message;
    }
    return nullptr;
  }

 private:
  std::vector<LogMessage> messages_;
  LogQuery query_;
  std::size_t next_ = 0;
};

}  // namespace

void MemorySystemLog::append(const LogMessage& message) noexcept {
  try {
    std::lock_guard lock(mutex_);
    messages_.push_back(message);
  } catch (...) {
  }
}

std::unique_ptr<LogCursor> MemorySystemLog::search(const LogQuery& query) const {
  return std::make_unique<MemoryCursor>(messages(), query);
}

std::vector<LogMessage> MemorySystemLog::messages() const {
  std::lock_guard lock(mutex_);
  return messages_;
}

void MemorySystemLog::clear() {
  std::lock_guard lock(mutex_);
  messages_.clear();
}

// ---- The process's log ----

namespace {

std::string homeFolder() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
    return found->pw_dir;
  return "/";
}

}  // namespace

std::string DefaultSystemLogPath() {
  if (const char* path = std::getenv("ICLOUD_SYSTEM_LOG"); path && *path) return path;
  std::string state;
  if (const char* value = std::getenv("XDG_STATE_HOME"); value && value[0] == '/') {
    state = value;
  } else {
    state = homeFolder();
    if (state.empty() || state.back() != '/') state += '/';
    state += ".local/state";
  }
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
