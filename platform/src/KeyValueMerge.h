#pragma once

#include <concepts>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Export.h"
#include "platform/Value.h"

// The merge of a key-value store kept on several devices, the same for every platform: each
// device records per key its last change (a value, or a removal kept as a tombstone) with a
// hybrid logical clock reading, and every device keeps, per key, the entry with the latest clock,
// the device name breaking ties. Nothing here reads a clock or touches storage: the wall-clock
// reading is passed in.
namespace platform::kvmerge {

// A key's last change on one device: its value, or no value for a removal.
struct Entry {
  std::optional<Value> value;
  std::uint64_t clock = 0;
};
using Entries = std::vector<std::pair<std::string, Entry>>;

// Whether a wins over b when clock and device are equal, which only two copies of one device's
// entries can show (a sync engine's conflict copy): a value over a removal, then the greater
// value by kind and description, so that the choice never depends on the order of reading.
PLATFORM_EXPORT bool WinsTie(const Entry& a, const Entry& b) noexcept;

// Whether entry a (from device da) wins over entry b (from device db): the later clock, and on
// equal clocks the greater device name.
inline bool Wins(const Entry& a, std::string_view da, const Entry& b, std::string_view db) noexcept {
  if (a.clock != b.clock) return a.clock > b.clock;
  if (da != db) return da > db;
  return WinsTie(a, b);
}

// A device's name, made once per device and shared, immutable, by every key it wins: a copy is
// a reference count, not a copy of the text (device ids are 32 characters, past what a
// std::string holds without an allocation). Compares and orders by its text alone, so the merge's
// ties are decided exactly as with the text itself. Copies may be used from any thread.
class PLATFORM_EXPORT DeviceName {
 public:
  DeviceName() noexcept = default;
  DeviceName(std::string_view name) : text_(name.empty() ? nullptr : std::make_shared<const std::string>(name)) {}
  DeviceName(const std::string& name) : DeviceName(std::string_view(name)) {}
  DeviceName(const char* name) : DeviceName(std::string_view(name)) {}
  std::string_view view() const noexcept { return text_ ? std::string_view(*text_) : std::string_view(); }
  operator std::string_view() const noexcept { return view(); }
  friend bool operator==(const DeviceName& a, std::string_view b) noexcept { return a.view() == b; }

 private:
  std::shared_ptr<const std::string> text_;
};
PLATFORM_EXPORT std::ostream& operator<<(std::ostream& out, const DeviceName& name);

// One key's winning entry and the device it comes from.
struct Winner {
  Entry entry;
  DeviceName device;
};

// Puts `candidate` into *slot when it wins over what the slot holds (or the slot is empty); true
// when the slot changed. Merging every entry of a set of devices this way gives the same result
// in any order and any grouping, and merging an entry twice changes nothing.
template <std::same_as<DeviceName> Name>
bool MergeEntry(std::optional<Winner>* slot, const Entry& candidate, const Name& device) {
  if (*slot && !Wins(candidate, device, (*slot)->entry, (*slot)->device)) return false;
  *slot = Winner{candidate, device};
  return true;
}
// The same for a name given as text (made into a DeviceName only when the candidate wins).
inline bool MergeEntry(std::optional<Winner>* slot, const Entry& candidate, std::string_view device) {
  if (*slot && !Wins(candidate, device, (*slot)->entry, (*slot)->device)) return false;
  *slot = Winner{candidate, DeviceName(device)};
  return true;
}

// A hybrid logical clock: milliseconds of wall-clock time in the upper bits and a counter in the
// lower 16, so its readings follow real time when clocks agree, never go backwards, and stay
// after every reading seen from other devices. The caller reads the wall clock.
class PLATFORM_EXPORT HybridLogicalClock {
 public:
  static constexpr unsigned kCounterBits = 16;
  // A reading after every earlier one and every observed one, with the wall clock at
  // `wallMilliseconds` (milliseconds since 1970).
  std::uint64_t tick(std::uint64_t wallMilliseconds) noexcept;
  // Moves the clock past a reading from another device.
  void observe(std::uint64_t reading) noexcept;
  // The reading of the wall clock alone at `wallMilliseconds` (counter 0).
  static std::uint64_t readingAt(std::uint64_t wallMilliseconds) noexcept;

 private:
  std::uint64_t last_ = 0;
};

// How far ahead of this machine's wall clock a reading from another device is still believed:
// one day, in the clock's units. A reading further ahead comes from a clock that was set wrong
// (or from damaged or hostile data); it must neither move our clock nor outrank real changes, so
// the merge takes it as the earliest reading of all (kUntrustedReading).
inline constexpr std::uint64_t kMaxClockLead = std::uint64_t{24 * 60 * 60 * 1000} << HybridLogicalClock::kCounterBits;
inline constexpr std::uint64_t kUntrustedReading = 0;

// The latest reading believed when the wall clock reads `wall` (a reading with counter 0).
constexpr std::uint64_t LatestTrustedReading(std::uint64_t wall) noexcept { return wall + kMaxClockLead; }

// An entry as the merge counts it when the wall clock reads `wall`: a reading beyond
// LatestTrustedReading(wall) becomes kUntrustedReading.
inline Entry Believed(Entry entry, std::uint64_t wall) noexcept {
  if (entry.clock > LatestTrustedReading(wall)) entry.clock = kUntrustedReading;
  return entry;
}

}  // namespace platform::kvmerge
