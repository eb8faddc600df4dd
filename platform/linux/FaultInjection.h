#pragma once

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/Export.h"

// Failures on demand for the calls the POSIX toolkit (Posix.h) wraps, so that tests can reach
// every failure path of the store and the containers deterministically, in the same process, as
// root, without setrlimit, chmod or files put in the way.
//
//   using namespace platform::posix::testing;
//   ScopedFault renameFails({.call = Call::Rename, .error = EIO, .count = 1});  // the next rename
//   ScopedFault full(DiskFull(folder, 4096));   // below folder: 4096 more bytes fit, then ENOSPC
//
// A fault lasts as long as its ScopedFault. Faults may be installed from any thread and hit calls
// on every thread. When none is installed, a wrapped call costs one relaxed atomic load.
namespace platform::posix {

// The kinds of call the toolkit wraps. Write covers write and copy_file_range, Read read and
// pread, Rename rename and renameat2, Open every open and openat.
enum class Call : unsigned { Open, Read, Write, Fsync, Close, Rename, Link, Mkdir, Unlink };

namespace testing {

struct Fault {
  static constexpr std::uint64_t kAlways = UINT64_MAX;

  Call call = Call::Write;
  int error = EIO;                // the errno of a failing call
  std::uint64_t nth = 1;          // the first matching call that fails (1: the next one)
  std::uint64_t count = kAlways;  // how many matching calls fail from the nth on
  // Only calls on a path at or below this folder ("" for every path). The path of a call on a
  // descriptor is the descriptor's file; a rename or link matches by either of its paths.
  std::string below;
  // Opens only: only those whose flags hold all of these (O_CREAT: creating a file).
  int openFlags = 0;
  // Writes only: how many bytes still fit. Writes succeed until then, the one that reaches the
  // limit is cut short there, and only later writes count as matching calls (and fail).
  std::uint64_t bytesLeft = 0;
  // When set, the matching calls do not fail: this runs right before each of them instead (on
  // the calling thread, outside the seam's lock), so that a test can change the files in the
  // instant before a call, as another process might. It must not wait for the calling thread.
  std::function<void()> before = nullptr;
};

// A full disk below the folder: after bytesLeft more bytes, writes fail with ENOSPC.
PLATFORM_EXPORT Fault DiskFull(std::string below = {}, std::uint64_t bytesLeft = 0);
// A folder that cannot be changed: creating files, folders and links, renaming and removing at or
// below it fail with EACCES, as for a folder without write permission; reads still work.
PLATFORM_EXPORT std::vector<Fault> ReadOnly(std::string below);

// Installs faults for its lifetime.
class PLATFORM_EXPORT ScopedFault {
 public:
  explicit ScopedFault(Fault fault);
  explicit ScopedFault(std::vector<Fault> faults);
  ~ScopedFault();
  ScopedFault(const ScopedFault&) = delete;
  ScopedFault& operator=(const ScopedFault&) = delete;

  // How many calls these faults have made fail (or run `before` for) so far.
  std::uint64_t failures() const noexcept;

  struct Rule;  // one installed fault and its counters

 private:
  std::vector<Rule*> rules_;
};

}  // namespace testing

// The toolkit's side of the seam; not for other callers.
namespace detail {

// The number of faults installed.
extern std::atomic<unsigned> gFaultsInstalled;

// What a wrapped call acts on: a descriptor, or a name relative to a folder's descriptor (or to
// AT_FDCWD), and for renames and links a second name.
struct CallTarget {
  int fd = -1;
  int folder = -1;
  const char* name = nullptr;
  int folder2 = -1;
  const char* name2 = nullptr;
  int openFlags = 0;
};

// Whether the call fails, and with which errno (*error). For a write, *size may be cut short.
bool CallFails(Call call, const CallTarget& target, std::size_t* size, int* error) noexcept;

inline bool FaultsInstalled() noexcept { return gFaultsInstalled.load(std::memory_order_relaxed) != 0; }

}  // namespace detail

}  // namespace platform::posix
