#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "platform/Export.h"
#include "platform/SystemLog.h"

namespace platform {

// The log held in memory, for the in-memory platform and for tests: messages with any keys in
// any order, returned exactly as they were appended (texts need not be valid UTF-8).
class PLATFORM_EXPORT MemorySystemLog final : public SystemLog {
 public:
  void append(const LogMessage& message) noexcept override;
  std::unique_ptr<LogCursor> search(const LogQuery& query) const override;

  std::vector<LogMessage> messages() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<LogMessage> messages_;
};

}  // namespace platform
