#include "LogSearch.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "LogRecordCodec.h"

namespace platform {

LogByteSource::~LogByteSource() = default;

namespace {

// Reads the sources in order, in large blocks, and finds the matching lines. With a pattern it
// looks for the pattern's bytes over each block and decodes just the lines where they occur;
// the pattern never holds a raw newline (newlines are written escaped), so a hit never spans
// two lines. Without a pattern it decodes every line.
class ScanCursor final : public LogCursor {
 public:
  ScanCursor(std::vector<std::unique_ptr<LogByteSource>> sources, const LogQuery& query)
      : sources_(std::move(sources)), query_(query) {
    for (const auto& condition : query_.conditions()) {
      std::string pattern = LogRecordWrittenForm(condition.text);
      if (pattern.size() > pattern_.size()) pattern_ = std::move(pattern);
    }
    std::uint64_t total = 0;
    for (const auto& source : sources_) total += source->size();
    allocate(static_cast<std::size_t>(std::clamp<std::uint64_t>(total, 4096, kBlockSize)));
    if (!sources_.empty()) left_ = sources_[0]->size();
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
      if (!lineEnd) lineEnd = region + size;  // the source's last line, without its newline
      pos_ = std::min(complete_, static_cast<std::size_t>(lineEnd - buffer_.get()) + 1);
      if (decoder_.decode(lineStart, static_cast<std::size_t>(lineEnd - lineStart), &message_) &&
          query_.matches(message_))
        return &message_;
    }
  }

 private:
  static constexpr std::size_t kBlockSize = 256u << 10;  // well inside a core's L2 cache

  void allocate(std::size_t capacity) {
    // The decoder reads up to kPadding bytes past a line's end.
    auto bigger = std::make_unique<char[]>(capacity + LogRecordDecoder::kPadding);
    if (buffer_) std::memcpy(bigger.get(), buffer_.get(), end_);
    buffer_ = std::move(bigger);
    capacity_ = capacity;
  }

  // Makes [pos_, complete_) the next run of whole lines; false once every source is read.
  bool refill() {
    while (source_ < sources_.size()) {
      if (atEnd_) {  // on to the next source; a line never continues into it
        ++source_;
        pos_ = end_ = complete_ = 0;
        atEnd_ = false;
        if (source_ < sources_.size()) left_ = sources_[source_]->size();
        continue;
      }
      // Keep the unfinished line that ends the buffer and read after it.
      const std::size_t kept = end_ - pos_;
      std::memmove(buffer_.get(), buffer_.get() + pos_, kept);
      pos_ = complete_ = 0;
      end_ = kept;
      if (end_ == capacity_) allocate(capacity_ * 2);  // a line longer than the buffer
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(capacity_ - end_, left_));
      const std::size_t fresh = want > 0 ? sources_[source_]->read(buffer_.get() + end_, want) : 0;
      if (fresh == 0) {  // the end, a source cut short, or a read error: what was read is all
        left_ = 0;
      } else {
        left_ -= fresh;
      }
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

  std::vector<std::unique_ptr<LogByteSource>> sources_;
  LogQuery query_;
  std::string pattern_;  // the longest condition text in its written form; empty: decode all
  std::size_t source_ = 0;
  std::uint64_t left_ = 0;  // bytes of the current source still to read
  bool atEnd_ = false;      // the buffer holds the current source's last bytes
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = 0;
  std::size_t pos_ = 0, complete_ = 0, end_ = 0;  // [pos_, complete_) whole lines; [.., end_) read
  LogRecordDecoder decoder_;
  LogMessage message_;
};

}  // namespace

std::unique_ptr<LogCursor> SearchLogRecords(std::vector<std::unique_ptr<LogByteSource>> sources,
                                           const LogQuery& query) {
  return std::make_unique<ScanCursor>(std::move(sources), query);
}

}  // namespace platform
