#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/Export.h"
#include "platform/SystemLog.h"

namespace platform {

// The bytes of one file of the system log, as a search reads them: from the start, up to the
// size the file had when the search began (lines appended later are left for the next search).
// One thread at a time.
class PLATFORM_EXPORT LogByteSource {
 public:
  LogByteSource() = default;
  LogByteSource(const LogByteSource&) = delete;
  LogByteSource& operator=(const LogByteSource&) = delete;
  virtual ~LogByteSource();

  // How many bytes the search reads; fixed once the source is made.
  virtual std::uint64_t size() const noexcept = 0;
  // Reads the next bytes, at most `capacity`, into `into`: how many it read, 0 at the end or on a
  // read error (then what was read is all the search sees of this source).
  virtual std::size_t read(char* into, std::size_t capacity) noexcept = 0;
};

// A search over records in the log's line format (platform/LogRecord.h), the sources read in
// order, oldest first, a line never continuing from one source into the next. The sources are
// read in large blocks; with a condition the search looks for the longest condition text, in its
// written form, with memmem over each block and decodes only the lines where it occurs; without
// one (or with only empty texts) it decodes every line. Lines that are not a JSON object of
// strings are skipped; every decoded message is checked against the whole query.
PLATFORM_EXPORT std::unique_ptr<LogCursor> SearchLogRecords(std::vector<std::unique_ptr<LogByteSource>> sources,
                                                           const LogQuery& query);

}  // namespace platform
