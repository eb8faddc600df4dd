#include "KeyValueMerge.h"

#include <limits>
#include <ostream>

namespace platform::kvmerge {

namespace {

// Readings stay below 2^63 so that they fit a JSON integer; a wall clock past the year 6000
// simply stops advancing the physical part.
constexpr std::uint64_t kMaxMilliseconds = std::numeric_limits<std::int64_t>::max() >> HybridLogicalClock::kCounterBits;
constexpr std::uint64_t kMaxReading = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

}  // namespace

std::uint64_t HybridLogicalClock::readingAt(std::uint64_t wallMilliseconds) noexcept {
  return (wallMilliseconds < kMaxMilliseconds ? wallMilliseconds : kMaxMilliseconds) << kCounterBits;
}

std::uint64_t HybridLogicalClock::tick(std::uint64_t wallMilliseconds) noexcept {
  std::uint64_t physical = readingAt(wallMilliseconds);
  // A reading taken over from another device may sit at the top already: the clock then stays
  // there rather than passing what a device file can hold.
  last_ = physical > last_ ? physical : (last_ < kMaxReading ? last_ + 1 : kMaxReading);
  return last_;
}

void HybridLogicalClock::observe(std::uint64_t reading) noexcept {
  if (reading > kMaxReading) reading = kMaxReading;
  if (reading > last_) last_ = reading;
}

std::ostream& operator<<(std::ostream& out, const DeviceName& name) { return out << name.view(); }

bool WinsTie(const Entry& a, const Entry& b) noexcept {
  if (a.value.has_value() != b.value.has_value()) return a.value.has_value();
  if (!a.value || *a.value == *b.value) return false;
  if (a.value->kind() != b.value->kind()) return a.value->kind() > b.value->kind();
  try {
    return a.value->description() > b.value->description();
  } catch (...) {
    return false;  // out of memory: keep what is there
  }
}

}  // namespace platform::kvmerge
