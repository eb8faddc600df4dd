/*
 * Stores a log message as key and value pairs, one entry per key, and lets a query test them by
 * substring.
 */
#include "platform/SystemLog.h"

namespace platform {

LogMessage::LogMessage(std::initializer_list<Entry> entries) {
  entries_.reserve(entries.size());
  // Going through set() keeps keys unique: a=1, b=2, a=3 leaves a=3, b=2, with a still first.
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
    // A message without the key fails the condition even when the text is empty; a query with no
    // conditions matches every message.
    if (!value || value->find(condition.text) == std::string::npos) return false;
  }
  return true;
}

void SystemLog::appendRepeated(const LogMessage& message, std::size_t count) noexcept {
  for (std::size_t i = 0; i < count; ++i) append(message);
}

LogCursor::~LogCursor() = default;
SystemLog::~SystemLog() = default;

}  // namespace platform
