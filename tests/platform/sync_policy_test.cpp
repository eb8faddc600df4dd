// The document container's sync policy: what it does about one item, given what it knows of both
// sides. One row per situation; a change of the rules is a change of this table.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/linux/SyncPolicy.h"

namespace {

using platform::container::DecideSync;
using platform::container::ItemState;
using platform::container::SyncAction;
using platform::posix::FileState;

// A file of `size` bytes last modified at `seconds`.
std::optional<FileState> file(std::int64_t seconds, std::int64_t size = 10) {
  // FileState takes the size first and the time second, the other way round from these parameters.
  // The time is kept in nanoseconds: file(100) becomes {10, 100000000000}. With the default size
  // two calls differ by time alone, so a row that means "same time, other size" has to pass a
  // size, as file(100, 11) does.
  return FileState{size, seconds * 1'000'000'000};
}
// Stands in a state column for a side that has no copy; it converts to an empty optional.
constexpr std::nullopt_t none = std::nullopt;

// What a row says happened, besides the two sides' states.
enum Event : unsigned {
  kNoEvent = 0,
  // Each situation has a bit of its own, so a row can combine them with | and a test can take them
  // apart with &. kLocalChanged | kBeingWritten is 5, which sets localChanged and
  // localBeingWritten and leaves cloudChanged false.
  kLocalChanged = 1,
  kCloudChanged = 2,
  kBothChanged = kLocalChanged | kCloudChanged,  // a scan of both sides (start, overflow)
  kBeingWritten = 4,                             // the local file is open for writing
  // Passed on to the policy by EachSituationGetsItsAction alone. The loops over kDeleteRows and
  // kSyncedRows do not read this bit, so setting it in one of their rows changes nothing.
  kOwnUpload = 8,                                // the cloud copy is this container's last upload
  kDownloadRequested = 16,
};

// Filled by position in kRows, so a field added or moved here shifts the columns of every row.
struct Row {
  // Printed when the row's check fails. All rows share one loop, so this text is what tells them
  // apart.
  const char* situation;
  std::optional<FileState> local, cloud;
  // Plain unsigned rather than Event, because two Event values joined with | give an integer that
  // does not convert back to the enum by itself.
  unsigned events;
  SyncAction expected;
};

// An item this device never synced (or synced before it kept sync records): last writer wins by
// modification time, and an overwritten copy that differs is kept.
const Row kRows[] = {
    // Known on one side only.
    {"cloud-only item", none, file(100), kCloudChanged, SyncAction::Nothing},
    {"cloud-only item, download requested", none, file(100), kDownloadRequested, SyncAction::Download},
    {"nothing on either side, download requested", none, none, kDownloadRequested, SyncAction::Nothing},
    {"new local file", file(100), none, kLocalChanged, SyncAction::Upload},
    {"new local file still being written", file(100), none, kLocalChanged | kBeingWritten, SyncAction::Nothing},
    {"local file found by a scan", file(100), none, kBothChanged, SyncAction::Upload},
    {"downloaded item, download requested", file(100), file(100), kDownloadRequested, SyncAction::Nothing},

    // A local change.
    {"local newer", file(200), file(100), kLocalChanged, SyncAction::UploadKeepingCloud},
    {"local newer, still being written", file(200), file(100), kLocalChanged | kBeingWritten, SyncAction::Nothing},
    {"local older (its time set back)", file(100), file(200), kLocalChanged, SyncAction::Nothing},
    {"same time and size: in step", file(100), file(100), kLocalChanged, SyncAction::Nothing},
    {"same time, other size", file(100, 11), file(100), kLocalChanged, SyncAction::UploadKeepingCloud},

    // A cloud change.
    {"cloud newer", file(100), file(200), kCloudChanged, SyncAction::ReplaceLocalKeepingLocal},
    // Replacing a file being written would lose what is written after the replacement.
    {"cloud newer while the local file is written", file(100), file(200), kCloudChanged | kBeingWritten,
     SyncAction::Nothing},
    {"cloud older: another device put back an old copy", file(200), file(100), kCloudChanged,
     SyncAction::UploadKeepingCloud},
    {"cloud older: our own upload coming back", file(200), file(100), kCloudChanged | kOwnUpload, SyncAction::Nothing},
    {"cloud older while the local file is written", file(200), file(100), kCloudChanged | kBeingWritten,
     SyncAction::Nothing},
    {"cloud in step", file(100), file(100), kCloudChanged, SyncAction::Nothing},
    {"cloud same time, other size", file(100), file(100, 11), kCloudChanged, SyncAction::Nothing},
    {"cloud copy gone", file(100), none, kCloudChanged, SyncAction::Nothing},

    // A scan of both sides.
    {"scan: cloud newer", file(100), file(200), kBothChanged, SyncAction::ReplaceLocalKeepingLocal},
    {"scan: local newer", file(200), file(100), kBothChanged, SyncAction::UploadKeepingCloud},
    {"scan: local newer, own upload", file(200), file(100), kBothChanged | kOwnUpload, SyncAction::UploadKeepingCloud},
    {"scan: in step", file(100), file(100), kBothChanged, SyncAction::Nothing},
};

// Runs the items without a sync record: synced, localRemoved and deleted are not set here, so
// modification times decide. A failed EXPECT does not leave the loop, so one run reports every row
// that disagrees with the policy.
TEST(SyncPolicy, EachSituationGetsItsAction) {
  for (const Row& row : kRows) {
    // Built anew for each row, so that no flag or state carries over from the row before.
    ItemState state;
    state.local = row.local;
    state.cloud = row.cloud;
    // The masked value is a number and turns into true when it is not zero. kBothChanged is 3, so
    // it sets this flag and the next one.
    state.localChanged = row.events & kLocalChanged;
    state.cloudChanged = row.events & kCloudChanged;
    state.localBeingWritten = row.events & kBeingWritten;
    // Tells a late notice of our own upload from an old copy put back by another device. With
    // local at 200 and cloud at 100, a cloud change alone gives Nothing when this is set and
    // UploadKeepingCloud when it is not. In a scan, where the local side counts as changed too,
    // the upload happens either way.
    state.cloudIsOwnUpload = row.events & kOwnUpload;
    state.downloadRequested = row.events & kDownloadRequested;
    // Comparing the names makes a failure show readable actions instead of raw values. ToString
    // needs no using declaration, since it is looked up through the namespace of its SyncAction
    // argument.
    EXPECT_STREQ(ToString(DecideSync(state)), ToString(row.expected)) << row.situation;
  }
}

// Deletes: a local file removed here (its last state), and an item's tombstone (the version a
// device deleted).
struct DeleteRow {
  const char* situation;
  std::optional<FileState> local, cloud;
  // `removed` goes to localRemoved and `deleted` to the tombstone; each row of kDeleteRows sets
  // one of the two. The removed state is weighed against the cloud copy: removed at 200 with the
  // cloud at 100 is recorded as a delete, while removed at 100 with the cloud at 200 leaves the
  // newer edit alone.
  std::optional<FileState> removed, deleted;
  unsigned events;
  SyncAction expected;
};

// A delete covers a copy that is older, or that has the same time and the same size. A tombstone
// at 100 with size 10 therefore covers file(50) and file(100), but not file(200) and not file(100,
// 11). What is not covered counts as written after the delete and survives it.
const DeleteRow kDeleteRows[] = {
    // A local file removed here.
    {"removed, its upload in the cloud", none, file(100), file(100), none, kLocalChanged, SyncAction::RecordDelete},
    {"removed before its upload, an older cloud copy", none, file(100), file(200), none, kLocalChanged,
     SyncAction::RecordDelete},
    {"removed, never uploaded", none, none, file(100), none, kLocalChanged, SyncAction::RecordDelete},
    {"removed, a newer edit from elsewhere in the cloud", none, file(200), file(100), none, kLocalChanged,
     SyncAction::Nothing},
    {"removed, same time, other size in the cloud", none, file(100, 11), file(100), none, kLocalChanged,
     SyncAction::Nothing},

    // A tombstone, on a device that has copies.
    {"tombstone covers the local copy, no cloud copy", file(100), none, none, file(100), kBothChanged,
     SyncAction::ApplyDelete},
    {"tombstone covers both copies", file(100), file(100), none, file(100), kBothChanged, SyncAction::ApplyDelete},
    {"tombstone covers an older local copy", file(50), none, none, file(100), kBothChanged, SyncAction::ApplyDelete},
    {"tombstone covers a cloud-only copy", none, file(100), none, file(100), kCloudChanged, SyncAction::ApplyDelete},
    {"tombstone, local copy being written", file(100), none, none, file(100), kBothChanged | kBeingWritten,
     SyncAction::Nothing},
    {"tombstone, a covered local copy is not uploaded", file(100), none, none, file(100), kLocalChanged,
     SyncAction::ApplyDelete},
    {"tombstone, covered local copy, older cloud copy", file(100), file(50), none, file(100), kBothChanged,
     SyncAction::ApplyDelete},
    {"a newer local write after the delete goes up", file(200), none, none, file(100), kBothChanged,
     SyncAction::Upload},
    {"a newer local write over an old cloud copy goes up", file(200), file(100), none, file(100), kLocalChanged,
     SyncAction::Upload},
    {"local edit same time, other size: not covered", file(100, 11), none, none, file(100), kBothChanged,
     SyncAction::Upload},
    {"a newer cloud copy after the delete replaces the covered local one", file(100), file(200), none, file(100),
     kCloudChanged, SyncAction::ReplaceLocal},
    {"a newer cloud copy after the delete stays cloud-only", none, file(200), none, file(100), kCloudChanged,
     SyncAction::Nothing},
    {"a newer cloud copy is downloaded on request", none, file(200), none, file(100), kDownloadRequested,
     SyncAction::Download},
    {"a covered cloud copy is not downloaded", none, file(100), none, file(100), kDownloadRequested,
     SyncAction::ApplyDelete},
    {"nothing left on either side", none, none, none, file(100), kBothChanged, SyncAction::Nothing},
};

// An item this device synced before: each side changed or not since, by its state; times decide
// nothing, clocks decide a conflict.
struct SyncedRow {
  const char* situation;
  std::optional<FileState> local, cloud;
  // These bits say which side was looked at, not that it differs. The "in step" row has
  // kBothChanged and still expects Nothing, because both states equal the synced ones.
  unsigned events;
  // False means the cloud copy came without a record of its change, and then the times count
  // again: over a local copy at 100, a cloud copy at 200 replaces it, while one at 50 is kept
  // aside and the local file goes up.
  bool cloudVersioned;
  // Zero means that the side has no change of its own. The test expects a conflict exactly when
  // both are nonzero, so a new row must set a clock just for the sides whose content changed since
  // the sync.
  std::uint64_t localClock, cloudClock;  // the changes' clocks, for a conflict
  SyncAction expected;
};

// Synced at 100 on both sides.
const SyncedRow kSyncedRows[] = {
    {"in step", file(100), file(100), kBothChanged, true, 0, 0, SyncAction::Nothing},
    {"local edit", file(200), file(100), kLocalChanged, true, 5, 0, SyncAction::Upload},
    {"local edit still being written", file(200), file(100), kLocalChanged | kBeingWritten, true, 5, 0,
     SyncAction::Nothing},
    {"a backup put back with an older time", file(50), file(100), kLocalChanged, true, 5, 0, SyncAction::Upload},
    {"local edit found by a scan", file(50, 3), file(100), kBothChanged, true, 5, 0, SyncAction::Upload},
    {"another device's change", file(100), file(200), kCloudChanged, true, 0, 7, SyncAction::ReplaceLocal},
    {"another device's change with an older time", file(100), file(50), kCloudChanged, true, 0, 7,
     SyncAction::ReplaceLocal},
    {"another device's change while the local file is written", file(100), file(200), kCloudChanged | kBeingWritten,
     true, 0, 7, SyncAction::Nothing},
    {"a copy without a record, newer", file(100), file(200), kCloudChanged, false, 0, 0, SyncAction::ReplaceLocal},
    {"a copy without a record, older: it is kept, the local one goes up", file(100), file(50), kCloudChanged, false, 0,
     0, SyncAction::UploadKeepingCloud},
    {"conflict, the local change later", file(200), file(300), kBothChanged, true, 9, 7,
     SyncAction::UploadKeepingCloud},
    {"conflict, the cloud change later", file(300), file(200), kBothChanged, true, 7, 9,
     SyncAction::ReplaceLocalKeepingLocal},
    {"conflict, equal clocks: the greater device name", file(300), file(200), kBothChanged, true, 9, 9,
     SyncAction::UploadKeepingCloud},
    {"conflict while the local file is written", file(200), file(300), kBothChanged | kBeingWritten, true, 9, 7,
     SyncAction::Nothing},
    {"cloud copy gone, local unchanged", file(100), none, kCloudChanged, true, 0, 0, SyncAction::Nothing},
    {"cloud copy gone, local edit", file(200), none, kCloudChanged, true, 5, 0, SyncAction::Upload},
    {"evicted, download requested", none, file(100), kDownloadRequested, true, 0, 0, SyncAction::Download},
};

// Differs from the first test by filling in the synced states, which makes the policy compare each
// side with them instead of with the other side. A local file at 50 is thus an edit to upload,
// although it is older than the cloud copy at 100.
TEST(SyncPolicy, ASyncedItemDecidesByWhatChangedSinceAndClocks) {
  for (const SyncedRow& row : kSyncedRows) {
    ItemState state;
    state.local = row.local;
    state.cloud = row.cloud;
    // The common starting point of all rows: size 10 at time 100 on both sides. A row's file(100)
    // means "unchanged" because of this line, so the two have to be altered together.
    state.synced = platform::container::SyncedStates{*file(100), *file(100)};
    state.localChanged = row.events & kLocalChanged;
    state.cloudChanged = row.events & kCloudChanged;
    state.localBeingWritten = row.events & kBeingWritten;
    state.downloadRequested = row.events & kDownloadRequested;
    state.cloudVersioned = row.cloudVersioned;
    // The names settle equal clocks. "device-b" sorts after "device-a", so at 9 against 9 the
    // local change wins and the row expects UploadKeepingCloud. Swapping the two names would turn
    // that row around.
    state.localChange = {row.localClock, "device-b"};
    state.cloudChange = {row.cloudClock, "device-a"};
    // Checks the detection of a conflict apart from its outcome. A vanished cloud copy is no
    // conflict: in "cloud copy gone, local edit" the clocks are 5 and 0, and the edit is simply
    // uploaded.
    EXPECT_EQ(platform::container::Conflicted(state), row.localClock != 0 && row.cloudClock != 0) << row.situation;
    EXPECT_STREQ(ToString(DecideSync(state)), ToString(row.expected)) << row.situation;
  }
}

// Leaves synced unset, so the rows show how deletes act on items without a sync record. The
// removed state and the tombstone are the fields that neither of the other two tests fills in.
TEST(SyncPolicy, DeletesAndTombstones) {
  for (const DeleteRow& row : kDeleteRows) {
    ItemState state;
    state.local = row.local;
    state.cloud = row.cloud;
    state.localRemoved = row.removed;
    state.deleted = row.deleted;
    state.localChanged = row.events & kLocalChanged;
    state.cloudChanged = row.events & kCloudChanged;
    state.localBeingWritten = row.events & kBeingWritten;
    state.downloadRequested = row.events & kDownloadRequested;
    EXPECT_STREQ(ToString(DecideSync(state)), ToString(row.expected)) << row.situation;
  }
}

}  // namespace
