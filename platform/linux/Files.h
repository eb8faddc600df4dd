#pragma once

#include <cstdint>

#include <sys/types.h>

#include <string>
#include <string_view>

#include "platform/Export.h"
#include "platform/NSError.h"

// Small POSIX file helpers of the Linux platform. Each returns null on success and an error of
// NSPOSIXErrorDomain (code = errno, description naming the path) on failure; none throws.
namespace platform::files {

std::string JoinPath(std::string_view folder, std::string_view name);

// Creates the folder and any missing parents with the given mode (an existing folder is fine).
NSErrorPtr MakeDirectories(const std::string& path, mode_t mode = 0700);

// The largest file ReadFile reads unless told otherwise.
inline constexpr std::uint64_t kMaxReadSize = 64u << 20;
// Reads the whole file into *out. A missing file is an error whose code is ENOENT; one larger
// than limit bytes is EFBIG.
NSErrorPtr ReadFile(const std::string& path, std::string* out, std::uint64_t limit = kMaxReadSize);

// Replaces folder/name (owner read and write only) with the bytes so that a crash at any moment leaves either the old file
// or the new one, never a mix: a temporary file in the same folder ("." + name + ".tmp-…"),
// written in full, fsync'ed, renamed over the target, then the folder fsync'ed. The temporary
// file is removed when any step fails.
NSErrorPtr WriteFileAtomically(const std::string& folder, const std::string& name, std::string_view bytes);

// Creates folder/name with the bytes only if it does not exist yet, atomically as above; when
// another process created it first, *created is false and the file is left as it is.
NSErrorPtr CreateFileExclusively(const std::string& folder, const std::string& name, std::string_view bytes,
                                 bool* created);

// The prefix of the temporary files WriteFileAtomically creates for name.
std::string TemporaryPrefix(std::string_view name);

}  // namespace platform::files
