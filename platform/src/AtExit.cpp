#include "AtExit.h"

#include <simdjson.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "Process.h"

namespace platform {

namespace {

constexpr int kStages = 3;

struct Step {
  void (*run)() noexcept;
  int process;  // the process that added it
};

// Never destroyed, so that it is whole when the handler runs, after static objects made later
// are gone.
struct Steps {
  std::mutex mutex;
  std::vector<Step> stages[kStages];
};
Steps& steps() {
  static Steps* const made = new Steps;
  return *made;
}

std::atomic<bool> exiting{false};

void runExitSteps() {
  if (exiting.exchange(true)) return;
  const int self = os::ProcessId();
  // One step at a time, without the lock while it runs (and without allocating).
  for (int stage = 0; stage < kStages; ++stage) {
    for (std::size_t i = 0;; ++i) {
      Step step;
      {
        std::lock_guard lock(steps().mutex);
        if (i >= steps().stages[stage].size()) break;
        step = steps().stages[stage][i];
      }
      if (step.process == self) step.run();
    }
  }
}

// Registered when the library is loaded, before any part of it can start a thread or make a
// static object. The handler runs after the exit work of everything made later, so the steps use
// only objects that are never destroyed (see platform/README.md, "Exit").
[[maybe_unused]] const bool registered = [] {
  steps();
  // A child forked while another thread adds a step must not start with the lock held.
  os::AtFork([] { steps().mutex.lock(); }, [] { steps().mutex.unlock(); }, [] { steps().mutex.unlock(); });
  // simdjson makes its implementation objects on first use and destroys them at exit. No exit
  // step parses JSON, but a thread that is still running while exit proceeds may: made now,
  // before the handler is registered, they are destroyed only after the exit steps are done.
  (void)simdjson::get_active_implementation()->name();
  return std::atexit(runExitSteps) == 0;
}();

}  // namespace

void AtProcessExit(ExitStage stage, void (*step)() noexcept) noexcept {
  try {
    std::lock_guard lock(steps().mutex);
    steps().stages[static_cast<int>(stage)].push_back(Step{step, os::ProcessId()});
  } catch (...) {
    // Out of memory: this part does without its exit step (its data was written as it went).
  }
}

bool ProcessIsExiting() noexcept { return exiting.load(std::memory_order_acquire); }

}  // namespace platform
