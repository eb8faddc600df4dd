#include "FaultInjection.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string_view>

namespace platform::posix {

namespace detail {
std::atomic<unsigned> gFaultsInstalled{0};
}  // namespace detail

namespace testing {

struct ScopedFault::Rule {
  Fault fault;
  std::uint64_t matched = 0;  // matching calls seen
  std::uint64_t failed = 0;   // of which made to fail
  std::uint64_t bytesLeft = 0;
};

namespace {

// The installed rules. Never destroyed: calls on background threads may look at it until the
// process ends.
struct Registry {
  std::mutex mutex;
  std::vector<ScopedFault::Rule*> rules;
};
Registry& registry() {
  static Registry* const r = new Registry;
  return *r;
}

// The canonical form of a path: realpath of the path, or of its nearest existing parent with the
// rest appended (the file of a create does not exist yet).
std::string canonical(const std::string& path) {
  if (path.empty()) return path;
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved)) return resolved;
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return canonical(".") + "/" + path;
  if (slash == 0) return path;
  return canonical(path.substr(0, slash)) + path.substr(slash);
}

std::string pathOfDescriptor(int fd) {
  if (fd == AT_FDCWD) {
    char cwd[PATH_MAX];
    return ::getcwd(cwd, sizeof cwd) ? std::string(cwd) : std::string();
  }
  char buffer[PATH_MAX];
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer - 1);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

std::string pathOf(int folder, const char* name) {
  if (!name) return pathOfDescriptor(folder);
  if (name[0] == '/') return canonical(name);
  std::string base = pathOfDescriptor(folder);
  if (std::string_view(name) == ".") return base;
  return canonical(base + "/" + name);
}

bool isAtOrBelow(const std::string& path, const std::string& folder) {
  if (path.size() < folder.size() || path.compare(0, folder.size(), folder) != 0) return false;
  return path.size() == folder.size() || path[folder.size()] == '/' || folder == "/";
}

bool matches(const Fault& fault, Call call, const detail::CallTarget& target) {
  if (fault.call != call) return false;
  if (call == Call::Open && (target.openFlags & fault.openFlags) != fault.openFlags) return false;
  if (fault.below.empty()) return true;
  if (isAtOrBelow(target.fd >= 0 ? pathOfDescriptor(target.fd) : pathOf(target.folder, target.name), fault.below))
    return true;
  return target.name2 && isAtOrBelow(pathOf(target.folder2, target.name2), fault.below);
}

}  // namespace

Fault DiskFull(std::string below, std::uint64_t bytesLeft) {
  Fault f;
  f.call = Call::Write;
  f.error = ENOSPC;
  f.below = std::move(below);
  f.bytesLeft = bytesLeft;
  return f;
}

std::vector<Fault> ReadOnly(std::string below) {
  std::vector<Fault> faults;
  for (Call call : {Call::Open, Call::Mkdir, Call::Rename, Call::Link, Call::Unlink}) {
    Fault f;
    f.call = call;
    f.error = EACCES;
    f.below = below;
    if (call == Call::Open) f.openFlags = O_CREAT;
    faults.push_back(std::move(f));
  }
  return faults;
}

ScopedFault::ScopedFault(Fault fault) : ScopedFault(std::vector<Fault>{std::move(fault)}) {}

ScopedFault::ScopedFault(std::vector<Fault> faults) {
  for (auto& f : faults) {
    if (!f.below.empty()) f.below = canonical(f.below);
    auto* rule = new Rule{std::move(f)};
    rule->bytesLeft = rule->fault.bytesLeft;
    rules_.push_back(rule);
  }
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.rules.insert(r.rules.end(), rules_.begin(), rules_.end());
  detail::gFaultsInstalled.fetch_add(static_cast<unsigned>(rules_.size()), std::memory_order_relaxed);
}

ScopedFault::~ScopedFault() {
  Registry& r = registry();
  {
    std::lock_guard lock(r.mutex);
    std::erase_if(r.rules, [&](Rule* rule) { return std::find(rules_.begin(), rules_.end(), rule) != rules_.end(); });
    detail::gFaultsInstalled.fetch_sub(static_cast<unsigned>(rules_.size()), std::memory_order_relaxed);
  }
  for (Rule* rule : rules_) delete rule;
}

std::uint64_t ScopedFault::failures() const noexcept {
  std::lock_guard lock(registry().mutex);
  std::uint64_t n = 0;
  for (const Rule* rule : rules_) n += rule->failed;
  return n;
}

}  // namespace testing

namespace detail {

bool CallFails(Call call, const CallTarget& target, std::size_t* size, int* error) noexcept {
  try {
    auto& r = testing::registry();
    std::unique_lock lock(r.mutex);
    for (testing::ScopedFault::Rule* rule : r.rules) {
      if (!testing::matches(rule->fault, call, target)) continue;
      if (call == Call::Write && size && rule->bytesLeft > 0) {
        // Room left: the write goes through, cut short at the limit.
        *size = static_cast<std::size_t>(std::min<std::uint64_t>(*size, rule->bytesLeft));
        rule->bytesLeft -= *size;
        continue;
      }
      std::uint64_t n = ++rule->matched;
      if (n < rule->fault.nth || n - rule->fault.nth >= rule->fault.count) continue;
      ++rule->failed;
      if (rule->fault.before) {
        // Run outside the lock: the action may make calls of its own through the toolkit.
        std::function<void()> action = rule->fault.before;
        lock.unlock();
        action();
        return false;
      }
      *error = rule->fault.error;
      return true;
    }
  } catch (...) {
    // Out of memory while matching a path (or an action that threw): the call goes ahead.
  }
  return false;
}

}  // namespace detail

}  // namespace platform::posix
