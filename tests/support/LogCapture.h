/*
 * Redirects platform logging into a mutex-guarded vector for the object's lifetime; readers get
 * copies.
 */
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "platform/NSLog.h"

// Collects the console lines written while it lives.
class LogCapture {
 public:
  LogCapture() {
    platform::SetLogToStandardError(false);
    // The sink keeps `this`, which stays valid because the mutex member rules out copying or
    // moving.
    platform::SetLogSink([this](const std::string& line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
    });
  }
  ~LogCapture() {
    // Detaches the sink before the members it writes to are destroyed.
    platform::SetLogSink({});
    platform::SetLogToStandardError(true);
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::size_t count(const std::string& line) const {
    // Takes no lock here: lines() locks the non-recursive mutex_ itself. Only whole-line matches
    // count.
    auto all = lines();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), line));
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};
