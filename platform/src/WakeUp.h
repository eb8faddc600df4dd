#pragma once

// A file descriptor that a host can poll, readable from the moment it is signalled until it is
// cleared: how the main queue tells a host's run loop that tasks wait. The OS side defines these
// (linux/LinuxWakeUp.cpp: an eventfd). Every function accepts -1, the descriptor of none, and
// then does nothing (WaitForWakeUp just waits out the timeout).
namespace platform::os {

// A new descriptor, not signalled, closed on exec; -1 when none can be made. Never closed.
int NewWakeUpDescriptor() noexcept;
// Makes it readable (again). Any thread; never blocks.
void SignalWakeUp(int descriptor) noexcept;
// Makes it unreadable until the next signal. Any thread; never blocks.
void ClearWakeUp(int descriptor) noexcept;
// In a forked child: replaces the descriptor, in this process only, by a new one under the same
// number, not signalled, so that the child and its parent no longer share one. Any thread.
void RenewWakeUpDescriptor(int descriptor) noexcept;
// Waits until it is readable or the timeout (milliseconds, negative: none) has passed; true when
// it is readable.
bool WaitForWakeUp(int descriptor, int timeoutMilliseconds) noexcept;

}  // namespace platform::os
