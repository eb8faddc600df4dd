#pragma once

#include <string_view>

#include "platform/NSError.h"

// Operations on the local file system that every platform's file manager offers for paths
// outside its containers (the in-memory one too, whose containers alone are in memory). The OS
// side defines them (linux/LinuxFileManager.cpp).
namespace platform {

// mkdir, or mkdir -p with intermediate directories (an existing folder is then success); errors
// are NSPOSIXErrorDomain with the errno value. error may be null.
bool CreateDirectoryOnDisk(std::string_view path, bool withIntermediateDirectories, NSErrorPtr* error);

}  // namespace platform
