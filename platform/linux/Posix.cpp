#include "Posix.h"

#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "FaultInjection.h"
#include "platform/NSLog.h"

namespace platform::posix {

// ---- Descriptors ----

void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0) {
    int saved = errno;
    Close(fd_);
    errno = saved;
  }
  fd_ = fd;
}

int UniqueFd::close() noexcept { return Close(release()); }

// ---- System calls ----

namespace {

using detail::CallTarget;

// Whether an installed fault makes this call fail; errno is then set. One relaxed load when no
// fault is installed.
bool failed(Call call, const CallTarget& target, std::size_t* size = nullptr) noexcept {
  if (!detail::FaultsInstalled()) return false;
  int error = 0;
  if (!detail::CallFails(call, target, size, &error)) return false;
  errno = error;
  return true;
}

}  // namespace

int Open(const char* path, int flags, mode_t mode) noexcept { return OpenAt(AT_FDCWD, path, flags, mode); }

int OpenAt(int folder, const char* name, int flags, mode_t mode) noexcept {
  if (failed(Call::Open, {.folder = folder, .name = name, .openFlags = flags})) return -1;
  return ::openat(folder, name, flags, mode);
}

ssize_t Read(int fd, void* buffer, std::size_t size) noexcept {
  if (failed(Call::Read, {.fd = fd})) return -1;
  return ::read(fd, buffer, size);
}

ssize_t PRead(int fd, void* buffer, std::size_t size, off_t offset) noexcept {
  if (failed(Call::Read, {.fd = fd})) return -1;
  return ::pread(fd, buffer, size, offset);
}

ssize_t Write(int fd, const void* data, std::size_t size) noexcept {
  if (failed(Call::Write, {.fd = fd}, &size)) return -1;
  return ::write(fd, data, size);
}

ssize_t PWrite(int fd, const void* data, std::size_t size, off_t offset) noexcept {
  if (failed(Call::Write, {.fd = fd}, &size)) return -1;
  return ::pwrite(fd, data, size, offset);
}

ssize_t Writev(int fd, const struct iovec* parts, int count) noexcept {
  std::size_t total = 0;
  for (int i = 0; i < count; ++i) total += parts[i].iov_len;
  std::size_t allowed = total;
  if (failed(Call::Write, {.fd = fd}, &allowed)) return -1;
  if (allowed >= total) return ::writev(fd, parts, count);
  // Cut short, as a disk with `allowed` bytes of room would: the parts that fit, the last one cut.
  constexpr int kMostParts = 16;
  struct iovec cut[kMostParts];
  int n = 0;
  for (int i = 0; i < count && n < kMostParts && allowed > 0; ++i, ++n) {
    cut[n] = parts[i];
    if (cut[n].iov_len > allowed) cut[n].iov_len = allowed;
    allowed -= cut[n].iov_len;
  }
  return ::writev(fd, cut, n);
}

ssize_t CopyFileRange(int in, loff_t* inOffset, int out, loff_t* outOffset, std::size_t size) noexcept {
  if (failed(Call::Write, {.fd = out}, &size)) return -1;
  return ::copy_file_range(in, inOffset, out, outOffset, size, 0);
}

int Fsync(int fd) noexcept {
  if (failed(Call::Fsync, {.fd = fd})) return -1;
  return ::fsync(fd);
}

int Fdatasync(int fd) noexcept {
  if (failed(Call::Fsync, {.fd = fd})) return -1;
  return ::fdatasync(fd);
}

int Close(int fd) noexcept {
  if (failed(Call::Close, {.fd = fd})) {
    // A close that fails still frees the descriptor on Linux.
    int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return ::close(fd);
}

int Rename(const char* from, const char* to) noexcept { return RenameAt(AT_FDCWD, from, AT_FDCWD, to); }

int RenameAt(int fromFolder, const char* from, int toFolder, const char* to, unsigned flags) noexcept {
  if (failed(Call::Rename, {.folder = fromFolder, .name = from, .folder2 = toFolder, .name2 = to})) return -1;
  return flags ? ::renameat2(fromFolder, from, toFolder, to, flags) : ::renameat(fromFolder, from, toFolder, to);
}

int LinkAt(int fromFolder, const char* from, int toFolder, const char* to) noexcept {
  if (failed(Call::Link, {.folder = fromFolder, .name = from, .folder2 = toFolder, .name2 = to})) return -1;
  return ::linkat(fromFolder, from, toFolder, to, 0);
}

int Mkdir(const char* path, mode_t mode) noexcept { return MkdirAt(AT_FDCWD, path, mode); }

int MkdirAt(int folder, const char* name, mode_t mode) noexcept {
  if (failed(Call::Mkdir, {.folder = folder, .name = name})) return -1;
  return ::mkdirat(folder, name, mode);
}

int Unlink(const char* path) noexcept { return UnlinkAt(AT_FDCWD, path); }

int UnlinkAt(int folder, const char* name, int flags) noexcept {
  if (failed(Call::Unlink, {.folder = folder, .name = name})) return -1;
  return ::unlinkat(folder, name, flags);
}

int RenameNoReplace(int fromFolder, const char* from, int toFolder, const char* to) noexcept {
  if (RenameAt(fromFolder, from, toFolder, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // link() fails when the target exists, so of two processes racing here
  // exactly one wins.
  if (LinkAt(fromFolder, from, toFolder, to) != 0) return -1;
  UnlinkAt(fromFolder, from);
  return 0;
}

// ---- Paths and folders ----

std::string JoinPath(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

NSErrorPtr MakeDirectories(const std::string& path, mode_t mode) {
  if (path.empty()) return NSError::posix(ENOENT, "Could not create a folder with an empty path");
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return nullptr;
    return NSError::posix(ENOTDIR, "Could not create the folder " + path);
  }
  // Each component from the top down; existing folders are fine, anything else
  // on the way is not.
  for (std::size_t pos = path.find('/', 1);; pos = path.find('/', pos + 1)) {
    std::string prefix = pos == std::string::npos ? path : path.substr(0, pos);
    if (!prefix.empty() && prefix.back() != '/' && Mkdir(prefix.c_str(), mode) != 0) {
      int code = errno;
      if (code != EEXIST || ::stat(prefix.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return NSError::posix(code == EEXIST ? ENOTDIR : code, "Could not create the folder " + prefix);
    }
    if (pos == std::string::npos) break;
  }
  return nullptr;
}

NSErrorPtr SyncFolder(const std::string& folder) {
  UniqueFd dir(Open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return NSError::posix(errno, "Could not open the folder " + folder);
  if (Fsync(dir.get()) != 0) return NSError::posix(errno, "Could not flush the folder " + folder);
  return nullptr;
}

UniqueFd OpenNoFollow(int folder, const char* name, int flags, mode_t mode) noexcept {
  return UniqueFd(OpenAt(folder, name, flags | O_NOFOLLOW | O_CLOEXEC, mode));
}

UniqueFd OpenFolderBelow(int root, const std::vector<std::string>& components, std::size_t count,
                         bool create) noexcept {
  constexpr int kFolder = O_RDONLY | O_DIRECTORY;
  UniqueFd fd(OpenAt(root, ".", kFolder | O_CLOEXEC));
  for (std::size_t i = 0; fd && i < count; ++i) {
    const char* name = components[i].c_str();
    UniqueFd next = OpenNoFollow(fd.get(), name, kFolder);
    if (!next && errno == ENOENT && create) {
      if (MkdirAt(fd.get(), name, 0777) != 0 && errno != EEXIST) return UniqueFd();
      next = OpenNoFollow(fd.get(), name, kFolder);
    }
    if (!next && (errno == ENOTDIR || errno == ELOOP)) {
      // Tell a link (ELOOP) from a file (ENOTDIR): the kernel reports either
      // for both.
      struct stat st {};
      errno = ::fstatat(fd.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
    }
    fd = std::move(next);
  }
  return fd;
}

FolderIdentity IdentityOf(const struct stat& st) noexcept { return {st.st_dev, st.st_ino}; }

NSErrorPtr CheckWritable(int folder, const std::string& path, bool access) {
  auto fail = [&](int code) { return NSError::posix(code, "Cannot write in " + path); };
  if (failed(Call::Open, {.folder = folder, .name = ".", .openFlags = O_CREAT | O_WRONLY})) return fail(errno);
  if (access && ::faccessat(folder, ".", W_OK, AT_EACCESS) != 0) return fail(errno);
  struct statvfs fs {};
  if (::fstatvfs(folder, &fs) == 0) {
    if (fs.f_flag & ST_RDONLY) return fail(EROFS);
    // Some file systems report no sizes at all; only a known size can be full.
    if (fs.f_blocks > 0 && fs.f_bavail == 0) return fail(ENOSPC);
  }
  return nullptr;
}

NSErrorPtr OpenFolderTree(const std::string& base, const std::vector<std::string>& below, bool create, mode_t mode,
                          UniqueFd* out, FolderIdentity* baseIdentity) {
  constexpr int kFolder = O_RDONLY | O_DIRECTORY;
  UniqueFd fd(Open(base.c_str(), kFolder | O_CLOEXEC));
  if (!fd) return NSError::posix(errno, "Could not open the folder " + base);
  if (baseIdentity) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return NSError::posix(errno, "Could not read the folder " + base);
    *baseIdentity = IdentityOf(st);
  }
  std::string path = base;
  for (const std::string& component : below) {
    const char* name = component.c_str();
    path = JoinPath(path, component);
    UniqueFd next = OpenNoFollow(fd.get(), name, kFolder);
    if (!next && errno == ENOENT && create) {
      if (MkdirAt(fd.get(), name, mode) != 0 && errno != EEXIST)
        return NSError::posix(errno, "Could not create the folder " + path);
      next = OpenNoFollow(fd.get(), name, kFolder);
    }
    if (!next) {
      int code = errno;
      if (code != ENOTDIR && code != ELOOP) return NSError::posix(code, "Could not open the folder " + path);
      // The kernel reports either for a link or a file: tell them apart.
      struct stat st {};
      if (::fstatat(fd.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return NSError::posix(ELOOP, path + " is a symbolic link, not a folder");
      return NSError::posix(ENOTDIR, path + " is not a folder");
    }
    fd = std::move(next);
  }
  *out = std::move(fd);
  return nullptr;
}

// ---- Whole files ----

NSErrorPtr ReadFile(const std::string& path, std::string* out, std::uint64_t limit) {
  return ReadFile(AT_FDCWD, path, path, out, limit);
}

NSErrorPtr ReadFile(int folder, const std::string& name, const std::string& path, std::string* out,
                    std::uint64_t limit) {
  std::string bytes;
  if (NSErrorPtr error = ReadFileReusing(folder, name, path, &bytes, limit)) return error;
  *out = std::move(bytes);
  return nullptr;
}

NSErrorPtr ReadFileReusing(int folder, const std::string& name, const std::string& path, std::string* buffer,
                           std::uint64_t limit) {
  // The buffer is not cleared: the bytes it holds are overwritten by the read, and only room
  // it does not have yet is added (and zero-filled, as a string's growth must be), so a buffer
  // read through again and again fills no memory ahead of the reads.
  UniqueFd fd(OpenAt(folder, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return NSError::posix(errno, "Could not open " + path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return NSError::posix(errno, "Could not read " + path);
  if (S_ISDIR(st.st_mode)) return NSError::posix(EISDIR, "Could not read " + path);
  if (!S_ISREG(st.st_mode)) return NSError::posix(EINVAL, "Not a regular file: " + path);
  if (static_cast<std::uint64_t>(st.st_size) > limit) return NSError::posix(EFBIG, "Could not read " + path);
  // Room for the size seen and one byte more, so that the end shows in the same reads; a file
  // that grows meanwhile doubles the room, up to one byte past the limit.
  std::size_t used = 0;
  buffer->resize(static_cast<std::size_t>(st.st_size) + 1);  // shorter: cut, writing nothing
  for (;;) {
    if (used == buffer->size()) {
      if (used > limit) return NSError::posix(EFBIG, "Could not read " + path);
      buffer->resize(static_cast<std::size_t>(std::min<std::uint64_t>(2 * used, limit + 1)));
    }
    ssize_t n = Read(fd.get(), buffer->data() + used, buffer->size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return NSError::posix(errno, "Could not read " + path);
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
    if (used > limit) return NSError::posix(EFBIG, "Could not read " + path);
  }
  buffer->resize(used);
  return nullptr;
}

NSErrorPtr WriteAll(int fd, std::string_view bytes, std::string_view what) {
  while (!bytes.empty()) {
    ssize_t n = Write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return NSError::posix(errno, "Could not write " + std::string(what));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return nullptr;
}

NSErrorPtr PWriteAll(int fd, std::string_view bytes, off_t offset, std::string_view what) {
  while (!bytes.empty()) {
    ssize_t n = PWrite(fd, bytes.data(), bytes.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return NSError::posix(errno, "Could not write " + std::string(what));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
    offset += n;
  }
  return nullptr;
}

int StatIdentity(int folder, const char* name, int flags, FileIdentity* out) noexcept {
  struct statx sx {};
  if (::statx(folder, name, flags, STATX_INO | STATX_SIZE, &sx) != 0) return -1;
  out->device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  out->inode = sx.stx_ino;
  out->size = static_cast<off_t>(sx.stx_size);
  return 0;
}

int ModificationTime(int fd, std::int64_t* nanoseconds) noexcept {
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_MTIME, &sx) != 0) return -1;
  if (!(sx.stx_mask & STATX_MTIME)) {
    errno = ENODATA;
    return -1;
  }
  *nanoseconds = static_cast<std::int64_t>(sx.stx_mtime.tv_sec) * 1000000000 + sx.stx_mtime.tv_nsec;
  return 0;
}

// ---- Temporary files ----

namespace {

constexpr std::string_view kTransferPrefix = ".cloudsync-";

// Random bytes for a name; a counter mixed with the process id where the system
// has none to give.
void randomBytes(unsigned char* bytes, std::size_t size) {
  if (::getrandom(bytes, size, 0) == static_cast<ssize_t>(size)) return;
  static std::atomic<unsigned> counter{0};
  unsigned n = counter.fetch_add(1) ^ static_cast<unsigned>(::getpid());
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>((n >> (8 * (i % sizeof n))) + i * 97);
}

}  // namespace

std::string TemporaryPrefix(TemporaryKind kind, std::string_view name) {
  if (kind == TemporaryKind::Transfer)
    return name.empty() ? std::string(kTransferPrefix) : std::string(kTransferPrefix) + std::string(name) + "-";
  return "." + std::string(name) + ".tmp-";
}

std::string TemporaryName(TemporaryKind kind, std::string_view name) {
  std::string out = TemporaryPrefix(kind, name);
  if (kind == TemporaryKind::Transfer) {
    unsigned char bytes[8];
    randomBytes(bytes, sizeof bytes);
    static constexpr char hex[] = "0123456789abcdef";
    for (unsigned char b : bytes) {
      out += hex[b >> 4];
      out += hex[b & 15];
    }
  } else {
    // Six letters or digits, as mkstemp makes them.
    static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char bytes[6];
    randomBytes(bytes, sizeof bytes);
    for (unsigned char b : bytes) out += alphabet[b % (sizeof alphabet - 1)];
  }
  return out;
}

bool IsOwnTransferTemporary(std::string_view file, std::string_view owner) noexcept {
  // Exactly the prefix, the owner, '-' and sixteen hex digits: a longer owner that starts with
  // this one leaves more than sixteen characters after the dash.
  constexpr std::size_t kRandom = 16;
  if (owner.empty() || file.size() != kTransferPrefix.size() + owner.size() + 1 + kRandom) return false;
  if (!file.starts_with(kTransferPrefix) || file.substr(kTransferPrefix.size(), owner.size()) != owner ||
      file[kTransferPrefix.size() + owner.size()] != '-')
    return false;
  for (char c : file.substr(file.size() - kRandom))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// ---- Atomic replacement ----

FileState StateOf(const struct stat& st) noexcept {
  return {static_cast<std::int64_t>(st.st_size),
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

namespace {

// Puts the temporary file at the name over the file in the state *expected (over nothing when it
// has no value), and over nothing else, whatever arrives at the name after the last look.
// 0 when placed; -1 with errno set otherwise (EAGAIN: another file is there, and it stays).
int placeOver(int folder, const std::string& temporary, const std::string& name,
              const std::optional<FileState>& expected) {
  if (!expected) {
    if (RenameNoReplace(folder, temporary.c_str(), folder, name.c_str()) == 0) return 0;
    if (errno == EEXIST) errno = EAGAIN;
    return -1;
  }
  if (RenameAt(folder, temporary.c_str(), folder, name.c_str(), RENAME_EXCHANGE) != 0) {
    if (errno == ENOENT) {
      errno = EAGAIN;  // gone meanwhile
      return -1;
    }
    // A file system that cannot exchange: the look beforePlacing made, then a plain rename.
    if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)
      return RenameAt(folder, temporary.c_str(), folder, name.c_str());
    return -1;
  }
  // The file taken out of the name now has the temporary one.
  struct stat out {};
  if (::fstatat(folder, temporary.c_str(), &out, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(out.st_mode) &&
      StateOf(out) == *expected) {
    UnlinkAt(folder, temporary.c_str());
    return 0;
  }
  // Another file arrived in that instant: it goes back to its name, and this copy goes.
  if (RenameAt(folder, temporary.c_str(), folder, name.c_str(), RENAME_EXCHANGE) == 0) {
    UnlinkAt(folder, temporary.c_str());
    errno = EAGAIN;
    return -1;
  }
  // Both files are kept: the one that arrived under a name of its own beside (a temporary name
  // would be cleared at the next start), the copy at the name.
  const int code = errno;
  const std::string beside = name + ".arrived";
  const bool moved = RenameNoReplace(folder, temporary.c_str(), folder, beside.c_str()) == 0;
  NSLog("Could not put back the file that arrived at %@ while it was replaced (%@); it is kept as %@",
        name, std::string(std::strerror(code)), moved ? beside : temporary);
  return 0;
}

}  // namespace

NSErrorPtr ReplaceAtomically(const Replacement& target, FunctionRef<NSErrorPtr(int fd)> fill,
                             FunctionRef<NSErrorPtr()> beforePlacing, FunctionRef<std::string(ReplaceStep)> describe) {
  std::string temporary;
  UniqueFd out;
  // A name taken by another writer is tried again with another random name.
  for (int attempt = 0; attempt < 100 && !out; ++attempt) {
    temporary = TemporaryName(target.temporary,
                              target.temporary == TemporaryKind::Transfer ? target.owner : target.name);
    out =
        UniqueFd(OpenAt(target.folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, target.mode & 0777));
    if (!out && errno != EEXIST) break;
  }
  if (!out) return NSError::posix(errno, describe(ReplaceStep::CreateTemporary));
  auto fail = [&](NSErrorPtr error) {
    out.reset();
    UnlinkAt(target.folder, temporary.c_str());
    return error;
  };
  auto failStep = [&](ReplaceStep step) { return fail(NSError::posix(errno, describe(step))); };
  if (NSErrorPtr error = fill(out.get())) return fail(std::move(error));
  if (Fsync(out.get()) != 0) return failStep(ReplaceStep::Flush);
  if (out.close() != 0) return failStep(ReplaceStep::Close);
  if (NSErrorPtr error = beforePlacing()) return fail(std::move(error));
  std::string name(target.name);
  int placed = target.placement != Placement::Replace
                   ? RenameNoReplace(target.folder, temporary.c_str(), target.folder, name.c_str())
               : target.replacing ? placeOver(target.folder, temporary, name, *target.replacing)
                                  : RenameAt(target.folder, temporary.c_str(), target.folder, name.c_str());
  if (placed != 0) {
    if (errno == EAGAIN) return fail(NSError::posix(EAGAIN, describe(ReplaceStep::Place) + ": it changed meanwhile"));
    return failStep(ReplaceStep::Place);
  }
  // The rename is durable only once the folder's entry is on disk.
  if (Fsync(target.folder) != 0 && target.reportFolderFlush)
    return NSError::posix(errno, describe(ReplaceStep::FlushFolder));
  return nullptr;
}

namespace {

// Writes bytes as folder/name through a replacement, in the wording of
// whole-file writes.
NSErrorPtr writeWhole(int dir, const std::string& folder, const std::string& name, std::string_view bytes,
                      Placement placement, const char* placeText) {
  const std::string target = JoinPath(folder, name);
  auto fill = [&](int fd) { return WriteAll(fd, bytes, "the replacement of " + target); };
  auto describe = [&](ReplaceStep step) -> std::string {
    switch (step) {
      case ReplaceStep::CreateTemporary:
        return "Could not create a temporary file in " + folder;
      case ReplaceStep::Flush:
        return "Could not flush the replacement of " + target;
      case ReplaceStep::Close:
        return "Could not close the replacement of " + target;
      case ReplaceStep::Place:
        return placeText + JoinPath(folder, name);
      case ReplaceStep::FlushFolder:
        return "Could not flush the folder " + folder;
    }
    return {};
  };
  auto noCheck = []() -> NSErrorPtr { return nullptr; };
  return ReplaceAtomically({dir, name, TemporaryKind::Replacement, 0600, placement, true}, fill, noCheck, describe);
}

// writeWhole into the folder at a path.
NSErrorPtr writeWhole(const std::string& folder, const std::string& name, std::string_view bytes, Placement placement,
                      const char* placeText) {
  UniqueFd dir(Open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return NSError::posix(errno, "Could not create a temporary file in " + folder);
  return writeWhole(dir.get(), folder, name, bytes, placement, placeText);
}

}  // namespace

NSErrorPtr WriteFileAtomically(const std::string& folder, const std::string& name, std::string_view bytes) {
  return writeWhole(folder, name, bytes, Placement::Replace, "Could not replace ");
}

NSErrorPtr WriteFileAtomically(int folder, const std::string& folderPath, const std::string& name,
                               std::string_view bytes) {
  return writeWhole(folder, folderPath, name, bytes, Placement::Replace, "Could not replace ");
}

NSErrorPtr CreateFileExclusively(const std::string& folder, const std::string& name, std::string_view bytes,
                                 bool* created) {
  *created = false;
  NSErrorPtr error = writeWhole(folder, name, bytes, Placement::NoReplace, "Could not create ");
  if (error && error->code() == EEXIST) return nullptr;
  if (!error) *created = true;
  return error;
}

namespace {

// The most one copy_file_range call moves: between two calls a copy can be abandoned.
constexpr std::size_t kCopyChunk = std::size_t{4} << 20;

bool cancelled(const std::atomic<bool>* cancel) {
  if (!cancel || !cancel->load(std::memory_order_relaxed)) return false;
  errno = ECANCELED;
  return true;
}

// Copies all of `source` into `out`: copy_file_range, or read and write where
// it is not offered; false with errno on failure (ECANCELED once *cancel is set).
bool copyContent(int source, int out, std::int64_t size, const std::atomic<bool>* cancel) {
  loff_t inOffset = 0, outOffset = 0;
  bool fallback = false;
  while (!fallback && inOffset < size) {
    if (cancelled(cancel)) return false;
    const auto left = static_cast<std::size_t>(size - inOffset);
    ssize_t n = CopyFileRange(source, &inOffset, out, &outOffset, std::min(left, kCopyChunk));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return false;
      fallback = true;
    } else if (n == 0) {
      break;  // the source became shorter; the caller sees the changed state
    }
  }
  if (!fallback) return true;
  if (::lseek(out, outOffset, SEEK_SET) < 0) return false;
  char buffer[64 * 1024];
  for (std::size_t copied = 0;; copied += sizeof buffer) {
    if (copied % kCopyChunk == 0 && cancelled(cancel)) return false;
    ssize_t n = PRead(source, buffer, sizeof buffer, inOffset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    if (WriteAll(out, std::string_view(buffer, static_cast<std::size_t>(n)), {})) return false;
    inOffset += n;
  }
}

}  // namespace

NSErrorPtr CopyAtomically(int source, const FileState& expected, mode_t mode, int folder, const std::string& name,
                          Placement placement, const std::string& what, const CopyOptions& options) {
  auto fill = [&](int out) -> NSErrorPtr {
    if (!copyContent(source, out, expected.size, options.cancel)) {
      const int code = errno;
      return NSError::posix(code, (code == ECANCELED ? "Abandoned the copy of " : "Could not copy ") + what);
    }
    struct stat after {};
    if (::fstat(source, &after) != 0) return NSError::posix(errno, "Could not read " + what);
    if (StateOf(after) != expected)
      return NSError::posix(EAGAIN, "Could not copy " + what + ": it changed while being copied");
    timespec times[2] = {{0, UTIME_NOW}, after.st_mtim};
    if (::futimens(out, times) != 0) return NSError::posix(errno, "Could not set the time of " + what);
    // Abandoned before the flush too, the longest step of a large copy after the copy itself.
    if (cancelled(options.cancel)) return NSError::posix(ECANCELED, "Abandoned the copy of " + what);
    if (options.placed) {
      struct stat copy {};
      if (::fstat(out, &copy) != 0) return NSError::posix(errno, "Could not read the copy of " + what);
      *options.placed = StateOf(copy);
    }
    return nullptr;
  };
  auto beforePlacing = [&]() -> NSErrorPtr {
    if (placement != Placement::Replace) return nullptr;
    if (options.replacing) {
      // The copy replaces the file that was decided on, and nothing that arrived meanwhile.
      struct stat target {};
      std::optional<FileState> there;
      if (::fstatat(folder, name.c_str(), &target, AT_SYMLINK_NOFOLLOW) == 0) there = StateOf(target);
      if (there != *options.replacing)
        return NSError::posix(EAGAIN, "Did not replace " + what + ": it changed meanwhile");
      return nullptr;
    }
    // Last writer wins: a copy as new as this one (or newer) that arrived
    // meanwhile stays.
    struct stat target {};
    if (::fstatat(folder, name.c_str(), &target, AT_SYMLINK_NOFOLLOW) == 0 &&
        StateOf(target).modified >= expected.modified)
      return NSError::posix(EAGAIN, "Did not replace " + what + ": a copy as new arrived meanwhile");
    return nullptr;
  };
  auto describe = [&](ReplaceStep step) -> std::string {
    switch (step) {
      case ReplaceStep::CreateTemporary:
        return "Could not create a temporary file for " + what;
      case ReplaceStep::Flush:
        return "Could not flush " + what;
      case ReplaceStep::Close:
        return "Could not write " + what;
      case ReplaceStep::Place:
        return "Could not put " + what + " in place";
      case ReplaceStep::FlushFolder:
        return {};
    }
    return {};
  };
  return ReplaceAtomically(
      {folder, name, TemporaryKind::Transfer, mode, placement, false, options.owner, options.replacing}, fill,
      beforePlacing, describe);
}

}  // namespace platform::posix
