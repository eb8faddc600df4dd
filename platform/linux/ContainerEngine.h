#pragma once

#include <sys/inotify.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "KeyValueFile.h"
#include "LinuxContainer.h"
#include "Posix.h"
#include "SyncPolicy.h"

// The threads of one document container and the state they share. The watcher thread
// (ContainerWatcher.cpp) keeps the item list and decides transfers (SyncPolicy.h); the transfer
// thread (ContainerTransfers.cpp) copies; LinuxContainer.cpp starts and stops them.
namespace platform::container {

// The cloud root's folder of tombstones (ContainerDeletions.cpp), and how long one is kept.
inline constexpr const char* kTombstoneFolder = ".deleted";
inline constexpr std::int64_t kTombstoneLifetime = std::int64_t{30} * 24 * 3600 * 1'000'000'000;

// An item's name as one file-name component ('%' as %25, '/' as %2F), for the files kept per
// item (tombstones, pending records), and back (no value when it names no item).
std::string EscapeItemName(const std::string& item);
std::optional<std::string> UnescapeItemName(std::string_view name);

// The cloud root's version records (one per item: the clock and device of the cloud copy's
// change) and kept versions (ContainerVersions.cpp), and how many versions are kept per item.
inline constexpr const char* kClockFolder = ".clock";
inline constexpr const char* kVersionsFolder = ".versions";
inline constexpr std::size_t kKeptVersions = 5;

// The key=value lines of the container's own small records (tombstones, pending adds, version
// and sync records): a line without '=' is ignored, and of a key written twice the last stands.
// ContainerDeletions.cpp.
using RecordLines = std::map<std::string, std::string, std::less<>>;
RecordLines ParseRecordLines(std::string_view text);

// The whole value of `key` as a decimal number; false when it is missing or not one.
template <class Number>
bool RecordNumber(const RecordLines& lines, std::string_view key, Number* out) {
  auto it = lines.find(key);
  if (it == lines.end()) return false;
  const std::string& v = it->second;
  auto [rest, error] = std::from_chars(v.data(), v.data() + v.size(), *out);
  return error == std::errc() && rest == v.data() + v.size();
}

// Whether two open files of `size` bytes hold the same bytes. ContainerVersions.cpp.
bool SameContent(int a, int b, std::int64_t size);

struct Container::Engine {
  enum Side { Local = 0, Cloud = 1 };

  Container* owner = nullptr;
  std::string device;  // this device's id, recorded in the tombstones it writes
  // The device's id as one file-name component: the owner in this device's temporary names.
  std::string temporaryOwner;
  posix::UniqueFd roots[2];
  posix::UniqueFd inotify;
  posix::UniqueFd wake;
  std::atomic<bool> stopping{false};
  const pid_t ownerPid = ::getpid();  // the process whose threads these are
  std::thread watcher;
  std::thread transfer;

  // Where the cloud root was opened from, and the folder it was then; set once the path named
  // another folder (or none), after which nothing is transferred or evicted.
  Container::Root cloudPath;
  posix::FolderIdentity cloudIdentity;
  std::atomic<bool> cloudMoved{false};

  // Listeners: called on the watcher thread with this mutex held, so removal waits for a call
  // in progress.
  struct ListenerEntry {
    std::uint64_t id;  // in the order listeners were added
    Listener listener;
    bool needsList;
  };
  std::mutex listenerMutex;
  std::vector<ListenerEntry> listeners;
  std::atomic<std::uint64_t> lastAdded{0};
  std::uint64_t servedUpTo = 0;  // watcher thread: listeners up to this id have had a first list

  // Watcher thread only.
  struct Entry {
    std::optional<posix::FileState> sides[2];
    NSMetadataItemPtr item;  // built when first listed after a change
  };
  std::map<std::string, Entry> items;
  struct Watch {
    Side side;
    std::string folder;
    bool tombstones = false;  // the cloud root's folder of tombstones (kTombstoneFolder)
  };
  std::unordered_map<int, Watch> watches;
  std::set<std::string> writing;  // local files created and not yet closed
  // The deleted version of each item with a tombstone in the account folder.
  std::map<std::string, posix::FileState> tombstones;
  bool changed = false;
  std::shared_ptr<const Items> snapshot = std::make_shared<const Items>();

  // This device's local state of the container (ContainerPending.cpp), in the state folder, never
  // in the account folder: `lock` (flock: exclusive during the first scan of a process that is
  // the device's only one with the container open, shared afterwards) and `pendingFolder`, one
  // record per item added and not yet uploaded.
  Container::Root statePath;
  posix::UniqueFd stateRoot;
  posix::UniqueFd lock;
  posix::UniqueFd pendingFolder;
  // Until the first scan is over (watcher thread): whether this process is the device's only one
  // with the container open, so that the temporary files this device's name marks are leftovers.
  bool removeOwnLeftovers = false;

  // Transfers.
  struct Job {
    enum Kind { Upload, Download, RecordDelete, ApplyDelete, MoveIn, Adopt, TakeConflictCopy } kind;
    // Adopt: write the sync records of the next batch of items adopted (no item: see
    // `adoptions`); TakeConflictCopy: keep a sync engine's conflict copy (item: its path) as a
    // version.
    std::string item;
    bool replace = false;
    // RecordDelete: the removed local file's last state; ApplyDelete: the tombstone's version.
    std::int64_t size = 0, modified = 0;
    auto operator<=>(const Job&) const = default;
    posix::FileState version() const { return {size, modified}; }
  };
  std::mutex jobMutex;
  std::condition_variable jobReady;
  std::deque<Job> jobs;
  std::set<Job> queued;
  bool firstScanDone = false;  // transfers wait for it: the leftovers are gone, the tombstones read
  // A file added from another file system, copied in by the transfer thread (MoveIn).
  struct PendingMove {
    posix::UniqueFd source;        // the file as it was named when added (none when resumed)
    posix::UniqueFd sourceFolder;  // its folder
    std::string sourceName;
    std::string sourcePath;  // absolute, as recorded
  };
  // An item added and not yet uploaded, as its record holds it: the state of the file added
  // and, until it is in the container, the move.
  struct Pending {
    posix::FileState state;
    std::shared_ptr<PendingMove> move;
  };
  std::map<std::string, Pending> pending;
  // The state of each cloud copy this engine wrote last, so that its own upload coming back as a
  // cloud change is not taken for another device's (on a file system with coarse times the copy
  // can look older than its source).
  std::map<std::string, posix::FileState> ownUploads;
  // Failed transfers waiting for their next attempt: when, and how many attempts failed so far.
  struct Retry {
    std::chrono::steady_clock::time_point due;
    unsigned failures = 0;
  };
  std::map<Job, Retry> retries;
  // Local files this container removes itself (eviction, a tombstone applied): their removal is
  // not a delete to record.
  std::set<std::string> quietRemovals;

  // Versions (ContainerVersions.cpp), under jobMutex. This device's record of what it last
  // synced of each item, kept in the local state folder (syncedRoot, empty when it cannot be
  // used: the records then live in memory only).
  struct Synced {
    SyncedStates states;
    Change change;  // the version synced: its clock and the device that made it
  };
  posix::UniqueFd syncedRoot;
  std::map<std::string, Synced> synced;
  // The clock each local change was first noticed at, by the local file's state then.
  std::map<std::string, std::pair<posix::FileState, std::uint64_t>> localChanges;
  kvfile::HybridLogicalClock clock;
  bool recordFailureLogged = false;
  // Items found in step on both sides without a sync record: already in `synced` (so that a
  // change made right after is decided as a change of one side), their records not written yet.
  std::deque<std::string> adoptions;
  // The version record of an item's cloud copy.
  struct Record {
    Change change;
    posix::FileState state;
  };

  ~Engine() { stop(); }

  // ---- Lifecycle (LinuxContainer.cpp), any thread ----
  // Stops both threads after the transfer in progress; only the first call does anything.
  void stop() noexcept;
  // Wakes the watcher thread (a new listener waits for its first list).
  void poke();
  // Whether the cloud root's path still names the folder roots[Cloud] holds; the first time it
  // does not, logs it and stops transfers and eviction for good. Any thread.
  bool cloudInPlace();

  // ---- Transfers (ContainerTransfers.cpp) ----
  // Queues a job once (a job already queued is not queued again). Any thread.
  void enqueue(Job job);
  // Whether the cloud copy in that state is the one this engine uploaded last. Any thread.
  bool isOwnUpload(const std::string& item, const posix::FileState& cloud);
  // Transfer thread.
  void transfers();
  // Each returns the error of a failure worth another attempt (a full or read-only folder, an
  // I/O error), null otherwise (done, or nothing to do).
  // What the policy says with the two sides as they are now (item state filled in *out).
  SyncAction decideNow(const std::string& item, const std::optional<posix::FileState>& local,
                       const std::optional<posix::FileState>& cloud, bool downloadRequested, ItemState* out);
  NSErrorPtr upload(const std::string& item);
  NSErrorPtr download(const std::string& item, bool replace);
  // Takes the failed transfers' next attempts forward to now (a folder may have become writable).
  // Any thread.
  void retrySoon();

  // ---- Pending adds (ContainerPending.cpp) ----
  // Opens the state folder and the folder of records; null or the error. Before the threads start.
  NSErrorPtr openState(const Container::Root& state);
  // Before the threads start: takes the lock exclusive if it can and then (this process is the
  // device's only one with the container open) loads the records left by earlier launches and
  // queues them first.
  void resumePending();
  // Watcher thread, after the first scan: the exclusive lock becomes shared (or a shared one is
  // taken, once no other process's first scan holds it exclusive); then transfers may start.
  void shareLock();
  // A record's text, and back (no value when it is not one).
  static std::string recordText(const Pending& record);
  static std::optional<Pending> parseRecord(const std::string& text);
  // Writes the item's record (fsync'ed, with its folder); null or the error. Any thread.
  NSErrorPtr writePending(const std::string& item, const Pending& record);
  // Removes the item's record and forgets it; `why` (when not null) is logged. Any thread.
  void dropPending(const std::string& item, const char* why);
  // Transfer thread: copies a file added from another file system into the container, then
  // removes its source; after an upload, drops the record once the item needs no upload.
  NSErrorPtr moveInto(const std::string& item);
  void settlePending(const std::string& item);
  // Whether a move of the item into the container is pending. Any thread.
  bool isIncoming(const std::string& item);
  // The uploads not done yet: the records, and the uploads queued without one. Exit step.
  std::size_t waitingUploads() noexcept;

  // ---- Deletes (ContainerDeletions.cpp) ----
  // Writes the tombstone of a local file removed in `version` and removes the cloud copy the
  // delete covers: on the transfer thread, in order with the uploads, for a removal the watcher
  // saw; on the caller's thread for a document moved out (Container::moveOut). Transfer thread:
  // removes the copies a tombstone covers.
  void recordDelete(const std::string& item, const posix::FileState& version);
  void applyDelete(const std::string& item, const posix::FileState& version);
  // The deleted version the item's tombstone holds, read from the account folder. Any thread.
  std::optional<posix::FileState> readTombstone(const std::string& item);
  // Removes the item's tombstone when `state` (a copy just uploaded) is newer than it. Any thread.
  void forgetTombstone(const std::string& item, const posix::FileState& state);
  // Removes the item's tombstone when it covers a file being added (in `added`): an add is a new
  // write of the name, however old the file's time. Any thread, before the file is placed.
  void forgetTombstoneForAdd(const std::string& item, const posix::FileState& added);
  // Watcher thread: watches and reads the tombstone folder (dropping expired tombstones), or one
  // tombstone after an event.
  void scanTombstones();
  void refreshTombstone(const std::string& name);
  // Marks a local removal by this container as not a delete, or takes the mark back.
  void expectRemoval(const std::string& item, bool expected);

  // ---- Files every device reads (ContainerVersions.cpp) ----
  // Puts `text` at folder/name (a tombstone, a version record) atomically, through a temporary
  // file this device's name marks, so that a leftover of it is known as this device's. Null or
  // the error; `folderPath` names the folder in it. Any thread.
  NSErrorPtr writeShared(int folder, const std::string& folderPath, const std::string& name, std::string_view text);
  // Whether folder/name is a temporary file a process that ended left in a housekeeping folder:
  // this device's own at the first scan of a process alone on the device (removeOwnLeftovers),
  // anyone's once untouched for an hour. Watcher thread.
  bool isLeftover(int folder, std::string_view name, std::time_t now);
  // Watcher thread, first scan: removes the leftovers in the folder of version records and in
  // each item's folder of versions.
  void removeRecordLeftovers();

  // ---- Versions (ContainerVersions.cpp) ----
  // Reads this device's sync records (watcher thread, before the first scan).
  void loadSynced();
  // Fills in what the policy needs of the item's versions: this device's sync record, whether the
  // cloud copy carries a version record, the local change's clock (noticed now if new) and, for
  // a conflict, the cloud change's. Any thread.
  void fillVersions(const std::string& item, ItemState& state);
  // The item's version record in the account folder, its clock as believed. Any thread.
  std::optional<Record> readRecord(const std::string& item);
  // The change behind a cloud copy in `state`: its record's when the record describes it,
  // otherwise its modification time's reading and an unknown device.
  Change cloudChangeOf(const std::optional<Record>& record, const posix::FileState& state);
  // The clock of the local change that left the file in `state`, ticked when first asked.
  std::uint64_t localChangeClock(const std::string& item, const posix::FileState& state);
  // Transfer thread: writes the item's version record, and this device's sync record.
  void writeRecord(const std::string& item, const Record& record);
  void recordSynced(const std::string& item, const Synced& record);
  // Transfer thread: keeps the open file `source` (in `state`, made by `change`) as a version of
  // the item in the account folder and drops the oldest beyond kKeptVersions; the version's name
  // in *name. Null on success.
  NSErrorPtr keepVersion(const std::string& item, int source, const posix::FileState& state, const Change& change,
                         std::string* name);
  // Transfer thread: moves a sync engine's conflict copy (its path) into the versions of its item.
  void takeConflictCopy(const std::string& path);
  // Watcher thread: takes an item whose local file and cloud copy are both in `state`, and that
  // has no sync record, as synced, at once in memory; its record is written later (Job::Adopt).
  void adopt(const std::string& item, const posix::FileState& state);
  // Transfer thread: writes the records of the next kAdoptionBatch adoptions, without an fsync
  // each (a record lost in a crash only makes the item adopted again at the next start), then
  // fsyncs their folder once; queues itself again while adoptions are left, behind the
  // transfers queued meanwhile.
  void writeAdoptions();

  // ---- Watcher (ContainerWatcher.cpp) ----
  // What a scan of one side found: the folders it watches and the files in them.
  struct Scan {
    Side side;
    std::vector<std::pair<int, std::string>> watched;
    std::vector<std::pair<std::string, posix::FileState>> files;
    std::vector<std::string> conflictCopies;  // a sync engine's, found on the cloud side
  };
  // Watches a folder; the watch descriptor, or -1 (logged). Any thread.
  int addWatch(Side side, int folderFd, const std::string& folder);
  // Reads a folder (relative path, "" for the root) and everything below it, watching each
  // folder before reading it so that no later change is missed. Touches no state of the
  // watcher, so the two sides can be read at once. Any thread.
  void collect(Scan& scan, const std::string& folder);
  // The rest: watcher thread only.
  void watch();
  void setSide(const std::string& item, Side side, std::optional<posix::FileState> state);
  void merge(Scan& scan, std::vector<std::string>* found);
  void scanFolder(Side side, const std::string& folder, std::vector<std::string>* found);
  void forgetFolder(Side side, const std::string& folder, std::vector<std::pair<std::string, posix::FileState>>* removed);
  void refresh(Side side, const std::string& item);
  void reconcile(const std::string& item, bool localChanged, bool cloudChanged);
  void reconcile(const std::string& item, const Entry& entry, bool localChanged, bool cloudChanged);
  // A local file gone (last seen in `last`): a delete to record unless this container removed it.
  void localRemoved(const std::string& item, const posix::FileState& last);
  void rescan();
  void handle(const inotify_event& event, bool* overflow);
  std::shared_ptr<const Items> currentList();
  void deliver(bool everyone, std::uint64_t seen);
};

}  // namespace platform::container
