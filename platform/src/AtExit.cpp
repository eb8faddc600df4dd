#include "AtExit.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace platform {

namespace {

constexpr int kStages = 3;

// Never destroyed, so that it is whole when the handler runs, after static objects made later
// are gone.
struct Steps {
  std::mutex mutex;
  std::vector<void (*)() noexcept> stages[kStages];
};
Steps& steps() {
  static Steps* const made = new Steps;
  return *made;
}

std::atomic<bool> exiting{false};

void runExitSteps() {
  if (exiting.exchange(true)) return;
  // One step at a time, without the lock while it runs (and without allocating).
  for (int stage = 0; stage < kStages; ++stage) {
    for (std::size_t i = 0;; ++i) {
      void (*step)() noexcept;
      {
        std::lock_guard lock(steps().mutex);
        if (i >= steps().stages[stage].size()) break;
        step = steps().stages[stage][i];
      }
      step();
    }
  }
}

// Registered when the library is loaded, before any part of it can start a thread or make a
// static object, so that the handler runs after the exit work of everything made later.
[[maybe_unused]] const bool registered = [] {
  steps();
  return std::atexit(runExitSteps) == 0;
}();

}  // namespace

void AtProcessExit(ExitStage stage, void (*step)() noexcept) noexcept {
  try {
    std::lock_guard lock(steps().mutex);
    steps().stages[static_cast<int>(stage)].push_back(step);
  } catch (...) {
    // Out of memory: this part does without its exit step (its data was written as it went).
  }
}

bool ProcessIsExiting() noexcept { return exiting.load(std::memory_order_acquire); }

}  // namespace platform
