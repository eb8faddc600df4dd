#pragma once

// The fuzz targets' checks, shared by the libFuzzer entry (one binary per target, built with
// ICLOUD_FUZZ) and by fuzz_checks, the plain program that runs every check over its generated
// seeds and the committed regression inputs in the normal test builds.
//
// A check returns when the input was handled as it must be, whether the input is accepted or
// refused; on any disagreement it prints what differs and aborts, which libFuzzer records as a
// crash and which fails the plain run.

#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

// The JSON reader against a validating DOM parser, its own writer (a round trip), itself at every
// misalignment and with the text ending just before an inaccessible page; the reader's vector
// helpers against their plain forms on the same bytes.
void CheckJsonReader(std::string_view bytes);
std::vector<std::string> JsonReaderSeeds();

// A device file: the scan against the full read of the same text (the same entries, clocks,
// removals and values, or the scan's refusal), both with the text ending just before an
// inaccessible page; what the full read gives, written again, reads back alike.
void CheckKvFile(std::string_view bytes);
std::vector<std::string> KvFileSeeds();

// Prints the failure and the input (escaped, cut to a few hundred bytes) and aborts.
[[noreturn]] void Fail(std::string_view what, std::string_view input);

// `bytes` copied so that its last byte is the last one before an inaccessible page, so a read
// past its end faults at once. The view stays valid until the next call (one place for the
// whole process: the checks run on one thread).
std::string_view AtPageEnd(std::string_view bytes);
// `bytes` copied so that its first byte is the first after an inaccessible page, so a read before
// its start faults at once. Valid until the next call, as above.
std::string_view AtPageStart(std::string_view bytes);

}  // namespace fuzz
