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

std::string_view AtPageEnd(std::string_view bytes) {
  // One mapping, grown as inputs need: accessible pages followed by one that is not. Kept for the
  // life of the process (the checks run on one thread).
  static char* base = nullptr;
  static std::size_t accessible = 0;
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const std::size_t need = (bytes.size() + page - 1) / page * page + page;  // at least a page before the end
  if (need > accessible) {
    if (base) munmap(base, accessible + page);
    void* map = mmap(nullptr, need + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) Fail("mmap failed", {});
    base = static_cast<char*>(map);
    accessible = need;
    if (mprotect(base + accessible, page, PROT_NONE) != 0) Fail("mprotect failed", {});
  }
  char* at = base + accessible - bytes.size();
  if (!bytes.empty()) std::memcpy(at, bytes.data(), bytes.size());
  return std::string_view(at, bytes.size());
}

}  // namespace fuzz
