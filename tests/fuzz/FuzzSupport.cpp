// What the fuzz checks share: the failure report and text placed against an inaccessible page.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "FuzzTargets.h"

namespace fuzz {

void Fail(std::string_view what, std::string_view input) {
  std::string shown;
  for (std::size_t i = 0; i < input.size() && i < 400; ++i) {
    const unsigned char c = static_cast<unsigned char>(input[i]);
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      shown += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      shown += hex;
    }
  }
  if (input.size() > 400) shown += "...";
  std::fprintf(stderr, "fuzz check failed: %.*s\ninput (%zu bytes): %s\n", static_cast<int>(what.size()), what.data(),
               input.size(), shown.c_str());
  std::abort();
}

namespace {

// A mapping of accessible pages with an inaccessible one before or after them, grown as inputs
// need and kept for the life of the process (the checks run on one thread).
struct Guarded {
  bool guardFirst;
  char* base = nullptr;
  std::size_t accessible = 0;

  std::string_view place(std::string_view bytes) {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t need = (bytes.size() + page - 1) / page * page + page;
    if (need > accessible) {
      if (base) munmap(base, accessible + page);
      void* map = mmap(nullptr, need + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (map == MAP_FAILED) Fail("mmap failed", {});
      base = static_cast<char*>(map);
      accessible = need;
      if (mprotect(guardFirst ? base : base + accessible, page, PROT_NONE) != 0) Fail("mprotect failed", {});
    }
    char* at = guardFirst ? base + page : base + accessible - bytes.size();
    if (!bytes.empty()) std::memcpy(at, bytes.data(), bytes.size());
    return std::string_view(at, bytes.size());
  }
};

Guarded after{false};
Guarded before{true};

}  // namespace

std::string_view AtPageEnd(std::string_view bytes) { return after.place(bytes); }
std::string_view AtPageStart(std::string_view bytes) { return before.place(bytes); }

}  // namespace fuzz
