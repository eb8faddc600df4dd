#pragma once

#include <string>

// The process and thread services of the operating system that the portable core uses. The OS
// side defines them (linux/LinuxProcess.cpp); none of them keeps state of its own, so each may be
// called while the library is being loaded and during the process's exit.
namespace platform::os {

// The process's id, asked of the system on every call. Any thread.
int ProcessId() noexcept;
// The calling thread's system-wide id, asked of the system on every call. Any thread.
int ThreadId() noexcept;

// Registers handlers that run around a fork() of this process: `prepare` in the parent before the
// fork, `parent` in the parent after it, `child` in the new child. Any of them may be null. False
// when they cannot be registered.
bool AtFork(void (*prepare)(), void (*parent)(), void (*child)()) noexcept;

// The file name of the running executable ("process" when it cannot be told).
std::string ExecutableName();
// This machine's host name ("localhost" when it cannot be told).
std::string HostName();

// A per-thread slot whose value, when a thread that set it ends, is handed to the key's release
// function. Unlike a C++ thread_local object, the value is not released when the process exits,
// so exit handlers still find it (see PerThread.h). Keys are never deleted.
using ThreadExitKey = unsigned long;
// A new key; aborts the process when the system has none left (a key is made once per cache type,
// at its first use, so this does not happen in practice).
ThreadExitKey NewThreadExitKey(void (*release)(void*)) noexcept;
// Sets the calling thread's value for the key; false when the system cannot store it.
bool SetThreadExitValue(ThreadExitKey key, void* value) noexcept;

}  // namespace platform::os
