#pragma once

#include <sys/uio.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/Export.h"
#include "platform/NSError.h"

// The Linux platform's one way to reach the file system. Every open, read,
// write, fsync, rename, link, mkdir, unlink and close of the platform's Linux
// side goes through the calls below, which is where tests make them fail
// (FaultInjection.h).
//
// Errors: a helper returns an NSErrorPtr, null on success, otherwise an error
// of NSPOSIXErrorDomain whose code is the errno value and whose description
// names the file. Only the NSFileManager boundary (LinuxFileManager) turns that
// into a bool and an out-parameter. The thin system-call wrappers return what
// the system call returns, with errno set. Nothing here throws but allocation;
// every function may be called from any thread.
namespace platform::posix {

// ---- Descriptors ----

// Owns one descriptor: move-only, closed on destruction (keeping errno, so that
// a failure path can still read it).
class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  int release() noexcept { return std::exchange(fd_, -1); }
  // Closes the descriptor held (if any) and holds fd instead; errno is kept.
  void reset(int fd = -1) noexcept;
  // Closes now and returns close's own result (0, or -1 with errno): on some
  // file systems that is where a failed write shows up.
  int close() noexcept;

 private:
  int fd_ = -1;
};

// ---- System calls ----
// Each is the system call of the same name (paths relative to AT_FDCWD where
// none is given); the *At forms take a folder's descriptor. EINTR is returned
// to the caller like any other error.

PLATFORM_EXPORT int Open(const char* path, int flags, mode_t mode = 0) noexcept;
PLATFORM_EXPORT int OpenAt(int folder, const char* name, int flags, mode_t mode = 0) noexcept;
PLATFORM_EXPORT ssize_t Read(int fd, void* buffer, std::size_t size) noexcept;
PLATFORM_EXPORT ssize_t PRead(int fd, void* buffer, std::size_t size, off_t offset) noexcept;
PLATFORM_EXPORT ssize_t Write(int fd, const void* data, std::size_t size) noexcept;
// pwrite; a write as far as faults go.
PLATFORM_EXPORT ssize_t PWrite(int fd, const void* data, std::size_t size, off_t offset) noexcept;
// writev; one write as far as faults go (a full disk takes the parts that fit, the last one cut).
PLATFORM_EXPORT ssize_t Writev(int fd, const struct iovec* parts, int count) noexcept;
// copy_file_range; a write as far as faults go.
PLATFORM_EXPORT ssize_t CopyFileRange(int in, loff_t* inOffset, int out, loff_t* outOffset, std::size_t size) noexcept;
PLATFORM_EXPORT int Fsync(int fd) noexcept;
// fdatasync; fault injection counts it as a Call::Fsync.
PLATFORM_EXPORT int Fdatasync(int fd) noexcept;
PLATFORM_EXPORT int Close(int fd) noexcept;
PLATFORM_EXPORT int Rename(const char* from, const char* to) noexcept;
PLATFORM_EXPORT int RenameAt(int fromFolder, const char* from, int toFolder, const char* to,
                             unsigned flags = 0) noexcept;
PLATFORM_EXPORT int LinkAt(int fromFolder, const char* from, int toFolder, const char* to) noexcept;
PLATFORM_EXPORT int Mkdir(const char* path, mode_t mode) noexcept;
PLATFORM_EXPORT int MkdirAt(int folder, const char* name, mode_t mode) noexcept;
PLATFORM_EXPORT int Unlink(const char* path) noexcept;
PLATFORM_EXPORT int UnlinkAt(int folder, const char* name, int flags = 0) noexcept;

// Renames without replacing anything at the target: renameat2's
// RENAME_NOREPLACE, or link and unlink on file systems without it. -1 with
// errno (EEXIST when the target exists).
PLATFORM_EXPORT int RenameNoReplace(int fromFolder, const char* from, int toFolder, const char* to) noexcept;

// ---- Paths and folders ----

// folder + '/' + name (no second '/' when folder ends with one; name alone when
// folder is empty).
PLATFORM_EXPORT std::string JoinPath(std::string_view folder, std::string_view name);

// Creates the folder and every missing parent with the given mode, from the top
// down. An existing folder is fine (a link to one too); a file on the way is
// ENOTDIR; an empty path is ENOENT.
PLATFORM_EXPORT NSErrorPtr MakeDirectories(const std::string& path, mode_t mode);

// fsync of a folder, so that the entries renamed or created in it are on disk.
PLATFORM_EXPORT NSErrorPtr SyncFolder(const std::string& folder);

// Opens name in folder without following a link there (O_NOFOLLOW, O_CLOEXEC
// added).
UniqueFd OpenNoFollow(int folder, const char* name, int flags, mode_t mode = 0) noexcept;

// Opens the folder made of the first `count` components below root, walking
// from root's descriptor one component at a time and never following a link.
// With create, missing folders are made (mode 0777 before the umask). An empty
// descriptor with errno on failure: ENOENT for a missing folder, ELOOP for a
// link on the way, ENOTDIR for a file on the way.
UniqueFd OpenFolderBelow(int root, const std::vector<std::string>& components, std::size_t count, bool create) noexcept;

// The device and inode of a folder: whether a path still names the folder a descriptor holds.
struct FolderIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FolderIdentity&) const = default;
};
FolderIdentity IdentityOf(const struct stat& st) noexcept;

// Opens the folder base/below[0]/…/below[n-1] for a tree whose base a user may have made a link
// (the account folder in a sync engine's share) but whose folders below it come from other
// machines: base is opened by its path, following links, and must exist; every folder below it is
// reached from base's descriptor one component at a time without following a link, and with
// create a missing one is made with mode. *baseIdentity, when given, receives base's identity.
// The error names the path that failed: ENOENT for a missing folder, ELOOP for a symbolic link in
// a folder's place, ENOTDIR for anything else there that is not a folder.
PLATFORM_EXPORT NSErrorPtr OpenFolderTree(const std::string& base, const std::vector<std::string>& below,
                                          bool create, mode_t mode, UniqueFd* out,
                                          FolderIdentity* baseIdentity = nullptr);

// Whether new files can be made in the open folder (path names it in the error): EACCES when
// this process may not write there, EROFS on a read-only file system, ENOSPC when no block is
// left for it. Makes nothing, so it costs a few system calls; the fault seam sees it as a
// creating open below path.
// Without `access`, the permission check (faccessat) is left out, for a caller that knows the
// folder's status unchanged since that check passed; the file system's state (read-only, full)
// and the fault seam are looked at all the same.
PLATFORM_EXPORT NSErrorPtr CheckWritable(int folder, const std::string& path, bool access = true);

// ---- Whole files ----

// The largest file ReadFile reads unless told otherwise.
inline constexpr std::uint64_t kMaxReadSize = 64u << 20;

// Reads the whole regular file into *out. Files here may come from other
// machines through a sync engine, so it is opened without following a link and
// without blocking: a link, a FIFO or a device in its place is an error
// (EINVAL; a folder is EISDIR), never a wait or an endless read. A missing file
// is ENOENT; one larger than limit bytes is EFBIG.
PLATFORM_EXPORT NSErrorPtr ReadFile(const std::string& path, std::string* out, std::uint64_t limit = kMaxReadSize);

// ReadFile for the file name in an open folder; `path` names the file in errors.
PLATFORM_EXPORT NSErrorPtr ReadFile(int folder, const std::string& name, const std::string& path, std::string* out,
                                    std::uint64_t limit = kMaxReadSize);

// ReadFile into *buffer, keeping its capacity: a caller that reads many files in turn through
// one buffer allocates it once. The bytes go straight into the buffer, over what it held (only
// room it lacks is added, so memory it has is not filled ahead of the read). On an error the
// buffer's content means nothing.
PLATFORM_EXPORT NSErrorPtr ReadFileReusing(int folder, const std::string& name, const std::string& path,
                                           std::string* buffer, std::uint64_t limit = kMaxReadSize);

// Writes all of bytes, continuing after short writes and EINTR; `what` names
// the file in the error.
PLATFORM_EXPORT NSErrorPtr WriteAll(int fd, std::string_view bytes, std::string_view what);
// The same at a place in the file (pwrite), the file's offset untouched.
PLATFORM_EXPORT NSErrorPtr PWriteAll(int fd, std::string_view bytes, off_t offset, std::string_view what);

// A file's device, inode and size, looked at without asking for its times (statx without
// STATX_MTIME or STATX_CTIME). On file systems with fine-grained time stamps, a look at a file's
// times makes its next change take a new fine-grained time, which its next fdatasync must write
// with the inode; this look does not. 0, or -1 with errno.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
};
PLATFORM_EXPORT int StatIdentity(int folder, const char* name, int flags, FileIdentity* out) noexcept;
// The file's modification time in nanoseconds (statx STATX_MTIME); 0, or -1 with errno.
PLATFORM_EXPORT int ModificationTime(int fd, std::int64_t* nanoseconds) noexcept;

// ---- Temporary files ----

// The two kinds of temporary file the platform leaves in a folder while it
// writes, each recognised on disk by its prefix (other code removes leftovers
// by it):
// - Replacement: ".<name>.tmp-" and six letters or digits, for a file replaced
//   in place (the store's device file, the device id); the store removes its
//   own at start.
// - Transfer: ".cloudsync-<owner>-" and sixteen hex digits, for a document
//   container's copies, where <owner> is the writing device's id escaped into a
//   file-name component, so that a device can tell its own leftovers from
//   another device's in a folder the account shares; ".cloudsync-" and sixteen
//   hex digits alone (no owner) is the older form, still recognised.
// Both start with '.', so no listing takes them for real files.
enum class TemporaryKind { Replacement, Transfer };

// The prefix of every temporary file of that kind for the target `name`. For
// Transfer, `name` is the owner: with none, the prefix every transfer
// temporary file starts with, whoever wrote it.
PLATFORM_EXPORT std::string TemporaryPrefix(TemporaryKind kind, std::string_view name = {});
// A fresh, random temporary name of that kind (for Transfer, `name` is the owner).
PLATFORM_EXPORT std::string TemporaryName(TemporaryKind kind, std::string_view name = {});
// Whether `file` is a Transfer temporary name that `owner` (not empty) made.
PLATFORM_EXPORT bool IsOwnTransferTemporary(std::string_view file, std::string_view owner) noexcept;

// ---- Atomic replacement ----

// Size and modification time of a regular file: what says whether two copies
// are in step.
struct FileState {
  std::int64_t size = 0;
  std::int64_t modified = 0;  // nanoseconds since 1970
  bool operator==(const FileState&) const = default;
};
FileState StateOf(const struct stat& st) noexcept;

enum class Placement {
  Replace,    // rename over whatever is at the name
  NoReplace,  // fail with EEXIST when something is at the name (RenameNoReplace)
};

// A non-owning reference to a callable, for the steps a caller adds to a
// replacement.
template <class Signature>
class FunctionRef;
template <class R, class... Args>
class FunctionRef<R(Args...)> {
 public:
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, FunctionRef>>>
  FunctionRef(F&& f) noexcept  // NOLINT: implicit, like a function pointer
      : object_(const_cast<void*>(static_cast<const void*>(&f))),
        call_([](void* o, Args... args) -> R { return (*static_cast<std::remove_reference_t<F>*>(o))(args...); }) {}
  R operator()(Args... args) const { return call_(object_, args...); }

 private:
  void* object_;
  R (*call_)(void*, Args...);
};

// The steps of a replacement, so that a caller can word their failures its own
// way.
enum class ReplaceStep { CreateTemporary, Flush, Close, Place, FlushFolder };

struct Replacement {
  int folder = -1;        // the target's folder
  std::string_view name;  // the target's name in it
  TemporaryKind temporary = TemporaryKind::Replacement;
  mode_t mode = 0600;
  Placement placement = Placement::Replace;
  // Whether a failed fsync of the folder after the rename is reported (the new
  // file is in place either way).
  bool reportFolderFlush = true;
  // Transfer: the owner named in the temporary file's name (see TemporaryName).
  std::string_view owner = {};
  // Replace only: the file the new one is to replace, in this state (no value: nothing there).
  // Nothing else that arrives at the name after the last look (a sync engine's newer copy) is
  // replaced: the new file is exchanged with the one there (renameat2 RENAME_EXCHANGE) and the
  // one taken out is checked; any other is put back and the replacement fails with EAGAIN.
  // Where the file system cannot exchange, a plain rename follows beforePlacing's look.
  const std::optional<FileState>* replacing = nullptr;
};

// Puts a new file at folder/name so that a crash at any moment leaves the old
// file or the new one, never a mix: a temporary file of the given kind in the
// same folder, written by `fill(fd)` (an error from it stops
// everything), fsync'ed and closed; then `beforePlacing` (a last check: its
// error leaves the target as it is), the rename into place, and the fsync of
// the folder. The temporary file is removed whenever a step fails.
// `describe(step)` gives the text of a failed step's error: it names the
// target, not the temporary file, whose random name would make every retry's error look new.
PLATFORM_EXPORT NSErrorPtr ReplaceAtomically(const Replacement& target,
                                             FunctionRef<NSErrorPtr(int fd)> fill,
                                             FunctionRef<NSErrorPtr()> beforePlacing,
                                             FunctionRef<std::string(ReplaceStep)> describe);

// Replaces folder/name (mode 0600) with the bytes, atomically as above, with a
// Replacement temporary file. The folder must exist.
PLATFORM_EXPORT NSErrorPtr WriteFileAtomically(const std::string& folder, const std::string& name,
                                               std::string_view bytes);

// WriteFileAtomically into an open folder; `folderPath` names the folder in errors.
PLATFORM_EXPORT NSErrorPtr WriteFileAtomically(int folder, const std::string& folderPath, const std::string& name,
                                               std::string_view bytes);

// Creates folder/name with the bytes only if nothing is there yet, atomically
// as above; when another process created it first, *created is false and the
// file is left as it is.
PLATFORM_EXPORT NSErrorPtr CreateFileExclusively(const std::string& folder, const std::string& name,
                                                 std::string_view bytes, bool* created);

// How a copy is made: the owner named in its temporary file's name, and a flag
// that abandons it (checked between chunks of the copy and before the flush).
struct CopyOptions {
  std::string_view owner = {};
  const std::atomic<bool>* cancel = nullptr;
  const std::optional<FileState>* replacing = nullptr;
  FileState* placed = nullptr;
};

// Copies the open regular file `source`, whose state was `expected` when it was
// opened, to folder/name atomically with a Transfer temporary file, giving the
// copy the source's modification time. Fails, leaving nothing behind, with
// EAGAIN when the source changed during the copy or (Replace) a copy as new as
// the source arrived at the target meanwhile, with EEXIST (NoReplace) when
// something is at the name, and with ECANCELED once *options.cancel is set.
// `what` names the file in errors. With Replace and options.replacing, the file at the name
// must instead still be in the state *options.replacing (no value: nothing there), whatever its
// time, or the copy fails with EAGAIN. *options.placed, when given, receives the state of the
// copy as it was put in place (a later change at the name is not the copy's).
NSErrorPtr CopyAtomically(int source, const FileState& expected, mode_t mode, int folder, const std::string& name,
                          Placement placement, const std::string& what, const CopyOptions& options = {});

}  // namespace platform::posix
