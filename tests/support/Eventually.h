#pragma once

#include <chrono>
#include <functional>
#include <thread>

// Waits for a condition that a background thread or another process makes true: asks it every
// 5 ms, for at most `timeout`, and once more at the end.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  for (auto until = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < until;) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}
