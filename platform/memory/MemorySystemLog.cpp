/*
 * Stores log messages in memory under a lock and searches them through a cursor over a copy.
 */
#include "platform/MemorySystemLog.h"

namespace platform {

namespace {

class MemoryCursor final : public LogCursor {
 public:
  MemoryCursor(std::vector<LogMessage> messages, const LogQuery& query)
      : messages_(std::move(messages)), query_(query) {}

  // The pointer leads into the cursor's own copy, so it must not be used after the cursor is gone.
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

// An allocation failure drops the message, as noexcept would otherwise end the process.
void MemorySystemLog::append(const LogMessage& message) noexcept {
  try {
    std::lock_guard lock(mutex_);
    messages_.push_back(message);
  } catch (...) {
  }
}

// Later append or clear calls do not affect the cursor.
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

}  // namespace platform
