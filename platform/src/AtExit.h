#pragma once

namespace platform {

// The platform's work at process exit, in one fixed order whatever order the parts started in.
//
// One handler, registered with atexit when the library is loaded, runs the steps when the
// process returns from main or calls exit(), on whichever thread does so: first every step of
// ExitStage::StopProducers (threads that make work for others: document transfers), then
// ExitStage::SaveData (the key-value stores' last writes), then ExitStage::WriteLog (the system
// log's queue), each stage's steps in the order they were added. Steps run once, and only in the process
// that added them: a forked child has none of its parent's threads, may hold copies of locks
// that those threads held at the fork, and must not write its parent's files.
//
// What a step uses must outlive the C++ run time's own exit work, which destroys the exiting
// thread's thread_local objects and every static object made after the handler was registered
// before the handler runs: see platform/README.md, "Exit".
enum class ExitStage { StopProducers = 0, SaveData = 1, WriteLog = 2 };

// Adds a step; any thread. A step must not throw and must not call exit().
void AtProcessExit(ExitStage stage, void (*step)() noexcept) noexcept;

// Whether the exit steps have begun.
bool ProcessIsExiting() noexcept;

}  // namespace platform
