#include "Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace platform::files {

namespace {

// Closes a descriptor on every path out of a function.
class Descriptor {
 public:
  explicit Descriptor(int fd) noexcept : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const noexcept { return fd_; }
  // Closes now and reports close's own error, which on some file systems is where a failed
  // write shows up.
  int close() noexcept {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd);
  }

 private:
  int fd_;
};

NSErrorPtr writeAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return NSError::posix(errno, "Could not write " + path);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return nullptr;
}

NSErrorPtr syncFolder(const std::string& folder) {
  Descriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return NSError::posix(errno, "Could not open the folder " + folder);
  if (::fsync(dir.get()) != 0) return NSError::posix(errno, "Could not flush the folder " + folder);
  return nullptr;
}

// Writes a complete, fsync'ed temporary file beside the target; *tempPath names it on success.
NSErrorPtr writeTemporary(const std::string& folder, const std::string& name, std::string_view bytes,
                          std::string* tempPath) {
  std::string path = JoinPath(folder, TemporaryPrefix(name) + "XXXXXX");
  Descriptor fd(::mkostemp(path.data(), O_CLOEXEC));
  if (fd.get() < 0) return NSError::posix(errno, "Could not create a temporary file in " + folder);
  NSErrorPtr error = writeAll(fd.get(), bytes, path);
  if (!error && ::fsync(fd.get()) != 0) error = NSError::posix(errno, "Could not flush " + path);
  if (!error && fd.close() != 0) error = NSError::posix(errno, "Could not close " + path);
  if (error) {
    ::unlink(path.c_str());
    return error;
  }
  *tempPath = std::move(path);
  return nullptr;
}

}  // namespace

std::string JoinPath(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

std::string TemporaryPrefix(std::string_view name) { return "." + std::string(name) + ".tmp-"; }

NSErrorPtr MakeDirectories(const std::string& path, mode_t mode) {
  if (path.empty()) return NSError::posix(ENOENT, "Could not create a folder with an empty path");
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return nullptr;
    return NSError::posix(ENOTDIR, "Could not create the folder " + path);
  }
  // Create each missing component from the top down.
  for (std::size_t pos = path.find('/', 1);; pos = path.find('/', pos + 1)) {
    std::string prefix = pos == std::string::npos ? path : path.substr(0, pos);
    if (!prefix.empty() && ::mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST)
      return NSError::posix(errno, "Could not create the folder " + prefix);
    if (pos == std::string::npos) break;
  }
  if (::stat(path.c_str(), &st) != 0) return NSError::posix(errno, "Could not create the folder " + path);
  if (!S_ISDIR(st.st_mode)) return NSError::posix(ENOTDIR, "Could not create the folder " + path);
  return nullptr;
}

NSErrorPtr ReadFile(const std::string& path, std::string* out, std::uint64_t limit) {
  // Files here come from other machines through a sync engine: a link, a FIFO or a device in
  // their place must neither block the caller nor feed it without end.
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) return NSError::posix(errno, "Could not open " + path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return NSError::posix(errno, "Could not read " + path);
  if (S_ISDIR(st.st_mode)) return NSError::posix(EISDIR, "Could not read " + path);
  if (!S_ISREG(st.st_mode)) return NSError::posix(EINVAL, "Not a regular file: " + path);
  if (static_cast<std::uint64_t>(st.st_size) > limit) return NSError::posix(EFBIG, "Could not read " + path);
  std::string bytes;
  if (st.st_size > 0) bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return NSError::posix(errno, "Could not read " + path);
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    if (bytes.size() > limit) return NSError::posix(EFBIG, "Could not read " + path);
  }
  *out = std::move(bytes);
  return nullptr;
}

NSErrorPtr WriteFileAtomically(const std::string& folder, const std::string& name, std::string_view bytes) {
  std::string temp;
  if (NSErrorPtr error = writeTemporary(folder, name, bytes, &temp)) return error;
  std::string target = JoinPath(folder, name);
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    NSErrorPtr error = NSError::posix(errno, "Could not replace " + target);
    ::unlink(temp.c_str());
    return error;
  }
  // The rename is durable only once the folder's entry is on disk.
  return syncFolder(folder);
}

NSErrorPtr CreateFileExclusively(const std::string& folder, const std::string& name, std::string_view bytes,
                                 bool* created) {
  *created = false;
  std::string temp;
  if (NSErrorPtr error = writeTemporary(folder, name, bytes, &temp)) return error;
  std::string target = JoinPath(folder, name);
  // link() fails when the target exists, so of two processes racing here exactly one wins.
  int linked = ::link(temp.c_str(), target.c_str());
  int linkError = errno;
  ::unlink(temp.c_str());
  if (linked != 0) {
    if (linkError == EEXIST) return nullptr;
    return NSError::posix(linkError, "Could not create " + target);
  }
  *created = true;
  return syncFolder(folder);
}

}  // namespace platform::files
