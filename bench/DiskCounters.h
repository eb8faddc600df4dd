#pragma once

#include <sys/vfs.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

// What the disk-syncing benchmarks need to say where and how much they wrote.

// The kind of file system that holds `path`, by its magic number: an fsync costs what the file
// system and the disk below it make it cost, so a figure means little without it.
inline std::string FileSystemName(const std::string& path) {
  struct statfs fs {};
  if (::statfs(path.c_str(), &fs) != 0) return "unknown";
  switch (static_cast<std::uint64_t>(fs.f_type)) {
    case 0xEF53: return "ext4";
    case 0x58465342: return "xfs";
    case 0x9123683E: return "btrfs";
    case 0x01021994: return "tmpfs (no disk: fsync costs nothing, the figures mean little)";
    case 0x794C7630: return "overlayfs";
    case 0x2FC12FC1: return "zfs";
    case 0xF2F52010: return "f2fs";
    default: return "magic 0x" + [&] {
      char hex[17];
      std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(fs.f_type));
      return std::string(hex);
    }();
  }
}

// The process's I/O counters (/proc/self/io, every thread of the process): write_bytes is what
// the process sent towards the block layer (counted when it dirties page-cache pages; the file
// system's own journal, written by a kernel thread, is not in it), wchar every byte passed to a
// write call, cached or not.
struct IoCounters {
  std::uint64_t writeBytes = 0;
  std::uint64_t wchar = 0;

  static IoCounters Now() {
    IoCounters counters;
    std::ifstream io("/proc/self/io");
    std::string name;
    std::uint64_t value = 0;
    while (io >> name >> value) {
      if (name == "write_bytes:") counters.writeBytes = value;
      if (name == "wchar:") counters.wchar = value;
    }
    return counters;
  }
};
