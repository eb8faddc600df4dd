#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "KeyValueFile.h"
#include "Posix.h"
#include "platform/Export.h"
#include "platform/KeyValueTable.h"
#include "platform/NSUbiquitousKeyValueStore.h"

namespace platform {

// `bytes` random bytes as lower-case hex: device and instance ids.
std::string RandomHex(std::size_t bytes);

// The key-value store of the Linux platform, persisted as this device's file in a store folder
// (see KeyValueFile.h for the format).
//
// Reads and writes act on memory only and return at once. A writer thread puts changes on disk
// once no change came for about flushDelay (between one and two flushDelays after the last one,
// and at the latest maxFlushDelay after the first unwritten change, so a steady stream of writes
// still reaches disk); synchronize() writes on the calling
// thread before it returns; and the store writes once more when the process exits (exit() or a
// return from main), since the platform that owns it is never destroyed. A failed write keeps
// every value in memory, logs one line, makes synchronize() return false and is tried again
// later (after a growing pause, or at the next synchronize()).
//
// On start the store reads every device file in its folder and keeps, per key, the latest entry
// by hybrid logical clock, so values and removals made on other devices are seen. This device's
// file, when it cannot be read, is renamed to <file>.corrupt-<UTC time> and the store starts from
// what could be read; it is never overwritten unread. Another device's unreadable file is logged
// and left alone. A clock reading more than a day ahead of this machine's wall clock, in any
// file, is not believed: it takes part in the merge as the earliest reading and never moves this
// store's clock (kvfile::kMaxClockLead).
//
// While it runs, a watcher thread of the store merges the other devices' files whenever one is
// replaced or closed after writing (inotify on the folder; polling every pollInterval where
// inotify cannot see remote changes), and posts NSUbiquitousKeyValueStoreDidChangeExternally-
// Notification on that thread with the keys whose value changed. A file that is missing or cannot
// be read never removes a key: per key the latest entry ever read from any device is kept.
//
// Each store object records a random instance id in the file it writes. Before each write it
// checks that the file on disk is still the one it last read or wrote; when another process
// wrote it (the same device id on a cloned disk, or under another home), this store moves to a
// new device id (Options::newDeviceId) and writes all its values there, leaving the old file to
// the other process.
//
// The store keeps to the original platform's limits, counted over the merged store (what every
// device's files give, as objectForKey shows it): at most kMaxKeys keys, kMaxKeyBytes bytes of
// UTF-8 per key, kMaxStoreBytes in all (ValueSize). A write that breaks one is refused: it changes
// nothing, and the watcher thread posts the external-change notification with reason
// NSUbiquitousKeyValueStoreQuotaViolationChange and the key. A removal is never refused.
class PLATFORM_EXPORT LinuxKeyValueStore final : public NSUbiquitousKeyValueStore {
 public:
  static constexpr std::size_t kMaxKeys = 1024;
  static constexpr std::size_t kMaxKeyBytes = 64;
  static constexpr std::size_t kMaxStoreBytes = std::size_t{1} << 20;
  // What a key and its value count towards kMaxStoreBytes: the key's UTF-8 bytes plus the bytes
  // of the value's tokens as a device file holds them (KeyValueFile.h: a string of n bytes is
  // "s:" and its text, n + 2; data of n bytes 2n + 2; an array or dictionary its "a:<count>" or
  // "o:<count>" token, then its items and keys). A value nested too deep to be stored adds nothing:
  // it stays in this process's memory and never reaches the account.
  static std::size_t ValueSize(std::string_view key, const Value& value);

  struct Options {
    // The store's folder; "" keeps every value in memory only.
    std::string folder;
    // The account folder that `folder` lies below, or "" for a folder reached by its path alone.
    // The account folder is reached by its path (the user may have made it a link) and every
    // folder below it without following a link: a link or a non-folder in the way keeps the
    // values in memory, and synchronize() returns false. The store writes only while the path
    // names the account folder it first opened, never into one moved elsewhere.
    std::string account;
    // This device's id (not empty); its file is <EscapePathComponent(deviceId)>.json.
    std::string deviceId;
    // Whether the store belongs to a cloud account. A local store (an application without the
    // key-value entitlement) persists all the same, but synchronize() returns false.
    bool cloud = true;
    // For a local store: the line the system log receives at each synchronize, which says why
    // the store cannot reach the cloud.
    std::string unsyncedReason;
    // A local folder for the locks that give each device file one writing process; empty: no
    // locking (one process per device is then the caller's affair).
    std::string lockFolder;
    // Makes and keeps the id this device moves to when another process writes its file; empty:
    // the current id with a random suffix, for this process only. Called on the writing thread
    // (the writer, synchronize() or the exit step), so it must only use what is never destroyed.
    std::function<std::string()> newDeviceId;
    std::chrono::milliseconds flushDelay{50};
    std::chrono::milliseconds maxFlushDelay{1000};
    // Watch the folder by reading it every pollInterval instead of by inotify (the store polls
    // by itself on a network file system, or when inotify refuses the folder).
    bool poll = false;
    std::chrono::milliseconds pollInterval{1000};
    // A local file (never in the account) recording which account the values came from and a
    // digest of each value shown (AccountIdentity.h); empty: account changes are not looked for.
    // With it, a cloud store in an account folder gives the folder an identity if it has none,
    // and posts NSUbiquitousKeyValueStoreAccountChange with every key whose value changed when
    // the folder turns out to be another account's: at launch (posted at the first
    // synchronize() or rescan(), so that the caller has subscribed by then) and while it runs.
    std::string accountRecord;

    // Append each write's changed entries to the device file as a journal record (one write, one
    // fdatasync), and rewrite the whole file (a compaction) only when the journal would outgrow
    // the base document, and journalMinimum bytes; false: every write rewrites the whole file.
    bool journal = true;
    std::size_t journalMinimum = std::size_t{64} << 10;
    // Whether records overwrite room made for them at the end of the file (the file's size kept)
    // or are appended; empty: in place where the file system gives a change right after a look
    // at the file's times a new time (found at the first record, never on a network file
    // system). Forcing true is for tests: elsewhere another process could miss a change.
    std::optional<bool> journalInPlace;
  };

  explicit LinuxKeyValueStore(Options options);
  // Stops the writer thread and writes what is not on disk yet.
  ~LinuxKeyValueStore() override;

  // Writes every change to disk on the calling thread, then makes sure what the other devices
  // wrote is merged: at once when the watcher, idle on inotify, has no unread event but this
  // device's own (mergeUpToDate), else by a rescan it waits for. True when the state is on disk,
  // the folder can be written and the store is a cloud store. Any thread.
  bool synchronize() override;
  // Reads every device file of the folder again and merges what changed, as the watcher does
  // after its event queue overflowed; returns once the watcher has done it (at once on the
  // watcher's own thread, or when no watcher runs).
  void rescan();
  Value dictionaryRepresentation() override { return table_.snapshot(); }
  std::optional<Value> objectForKey(std::string_view key) override { return table_.get(key); }
  void setObject(Value value, std::string_view key) override;
  void removeObjectForKey(std::string_view key) override;

  // This device's file; "" for a store kept in memory only. It changes when the device moves.
  std::string devicePath() const;

  // Stops the writer and writes the last changes; further changes stay in memory. Called at
  // process exit and by the destructor; only the first call does anything.
  void shutdown() noexcept;

 private:
  // What tells one version of a file from another: every write (ours, another process's, a
  // sync engine's) puts a new inode in place, and an edit in place changes size or time.
  struct FileVersion {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modified = 0;
    // False for this device's file after a write in place, looked at without its time (see
    // appendJournal): only device, inode and size say which file it is then.
    bool timed = true;
    bool operator==(const FileVersion&) const = default;
    bool sameFile(const FileVersion& other) const noexcept {
      return device == other.device && inode == other.inode && size == other.size &&
             (!timed || !other.timed || modified == other.modified);
    }
  };

  // Takes the first free slot of `device` in options_.lockFolder: the lock in *fd and the slot's
  // device id ("<device>-2"…) in *slot. An error when the lock folder or a lock file cannot be
  // made, opened or locked; no error and *fd < 0 when every slot is held by other processes.
  NSErrorPtr lockSlot(const std::string& device, int* fd, std::string* slot);
  // What a name in the store's folder is to the merge; the device whose entries it holds in
  // *device.
  enum class FileKind { Ignored, Own, OwnConflict, Other };
  FileKind kindOf(std::string_view name, const std::string& ownFile, std::string* device) const;
  // A device file as last read, or tried: its version and the failures already logged.
  struct Source {
    std::optional<FileVersion> version;
    std::vector<std::string> logged;
  };
  // Reads the files of the folder whose version changed since they were last read into others_
  // (this device's conflict copies into own_) and adds the keys whose entries changed to
  // *affected (none given: the load's, which shows every key). At load (`loading`), also removes
  // this device's leftover temporary files.
  // `named`: files an event named since the last pass, read even when their version looks
  // unchanged (a write in place within one tick of a coarse clock keeps inode, size and time).
  void scanFolder(int folder, bool loading, std::vector<std::string>* affected,
                  const std::vector<std::string>* named = nullptr);
  // What a pass over the folder scanned of the other devices' files and has not decoded yet: per
  // key, the best entry so far, its value's tokens packed (LinuxKeyValueStore.cpp).
  struct PendingMerge;
  // `text`: the pass's buffer for the file's bytes, reused from one file to the next. Another
  // device's file that ScanDeviceFile takes goes to *pending; the rest is decoded into others_.
  void readSource(int folder, const std::string& name, FileKind kind, const std::string& device,
                  const FileVersion& version, std::vector<std::string>* affected, std::string* text,
                  PendingMerge* pending);
  // Merges a pass's scanned entries into others_, decoding only the values that win there; adds
  // the keys whose entry changed to *affected.
  void mergePending(PendingMerge& pending, std::vector<std::string>* affected);
  // Sets the table to the winning value of each affected key; returns the keys whose value changed.
  std::vector<std::string> applyMerge(std::vector<std::string> affected);
  // The load's merge: the empty table set to the winning value of every key read.
  void showLoadedLocked();
  // Posts the external-change notification with a reason and the changed keys. The store's
  // watcher thread only.
  void postChange(NSUbiquitousKeyValueStoreChangeReason reason, const std::vector<std::string>& keys);
  void watch();
  // Whether the watcher has merged every change made before the call, so that synchronize()
  // need not wait for a rescan: it waits, idle, on inotify with no unread event but this
  // device's own. Events it reads that the watcher must see are handed to it. Not on the
  // watcher's thread.
  // `appended`: the descriptor of synchronize()'s append, closed under the watcher's lock.
  bool mergeUpToDate(posix::UniqueFd appended);
  void stopWatcher() noexcept;
  void load();
  bool loadOwnFile(int folder);
  void setAside(int folder, const std::string& reason);
  // Opens the store's folder, walked from the account folder (see Options::account); with create,
  // the folders below the account folder are made. An error when a folder is missing, a link or
  // not a folder, or when the account folder at the path is not the one first opened. Under
  // writeMutex_ once the writer runs.
  NSErrorPtr openFolder(bool create, posix::UniqueFd* out);
  // The writer's openFolder: the folder it opened last (heldFolder_) while the path still names
  // it, else openFolder's walk, whose folder it then keeps. *fd stays heldFolder_'s. Under
  // writeMutex_.
  NSErrorPtr writerFolder(bool create, int* fd);
  // ESTALE when the account folder's identity file names another account than the store's. The
  // file is read only when its status changed since it was last read. Under writeMutex_.
  NSErrorPtr checkAccountId();
  // Whether the path names heldFolder_ as openFolder's walk would find it: the account folder the
  // one first opened, no link below it (a few stats, no descriptor opened). *folder receives the
  // status of the folder the path names.
  bool pathNamesHeldFolder(struct stat* folder) const;
  // posix::CheckWritable on writerFolder's folder; its permission check only when the folder's
  // status changed since that check last passed. Under writeMutex_.
  NSErrorPtr checkWritable(int folder);
  void run();
  // Starts the writer thread, once, unless the store is stopping or this is a forked child.
  // Called by the watcher as its first work, so that the thread that answers the first read
  // starts one thread, not two (and by the constructor itself when there is no watcher).
  void startWriter() noexcept;
  // Writes what memory holds when it differs from the file; true when the file is up to date.
  // `last`: no retry follows (the process is ending), which the failure's log line says.
  // `probe`: when nothing is to be written, checks that the folder can be written all the same.
  // `appendedFile`: an append leaves its descriptor open there, for the caller to close.
  bool flush(bool last = false, bool probe = false, posix::UniqueFd* appendedFile = nullptr);
  // Appends the changed entries to this device's file as a journal record. False with no error
  // when the file needs a whole rewrite instead: none written yet, another version in place
  // (replaced by another process or a sync engine), or the journal would grow too long.
  // False with *error set when the append failed: the file is cut back to what it held and the
  // next write rewrites it whole. Under writeMutex_.
  bool appendJournal(int folder, const kvfile::Entries& changed, std::vector<std::string>* skipped,
                     NSErrorPtr* error, posix::UniqueFd* appendedFile = nullptr);
  // Writes text as this device's file, unless another process wrote that file since this store
  // last read or wrote it (*foreign is then true and the file stays as it is).
  NSErrorPtr writeOwnFile(int folder, const std::string& text, bool* foreign);
  // Continues as a new device id, after another process wrote this device's file.
  void moveDevice();
  // Records a change under mutex_; true when the writer has to be woken (wakeWriter).
  bool noteChangeLocked();
  // Has the writer look at the changes flushDelay from now (at once with `now`), by its timer.
  void wakeWriter(bool now = false);
  // Whether setting key to a value of `size` (ValueSize) keeps the store within its limits.
  // Under mutex_.
  bool withinLimitsLocked(std::string_view key, std::size_t size);
  // Keeps the shown keys' sizes as the table changes: key now shows `value`, of `size`
  // (ValueSize; 0 without a value). Under mutex_.
  void noteShownLocked(std::string_view key, const std::optional<Value>& value, std::size_t size);
  // Counts the shown keys' sizes from the table once, after a load left them uncounted (the
  // first write or merge needs them; the first read does not). Under mutex_.
  void countShownLocked();
  // Has the watcher post a quota violation for the key of a refused write.
  void refuse(std::string_view key);

  // The account: made known at launch, recorded, and followed while the store runs.
  void checkAccountAtLaunch();
  // Writes the account record with what the store shows now, unless the file holds it already;
  // logs a failure once.
  void recordAccount() noexcept;
  // When the path of the account folder now names another account (its identity file holds
  // another id), moves the store over: this device's values of the old account stay with it, the
  // new account's are loaded. The watcher thread only. The keys whose shown value changed, or
  // no value when the account is the same.
  std::optional<std::vector<std::string>> followAccount();

  // Fork handlers: every store's mutex_ is held across fork(), so that a child (which has none
  // of the parent's threads) never finds it locked for good by a writer or watcher.
  static void prepareForFork() noexcept;
  static void resumeAfterFork() noexcept;

  static constexpr int kDeviceSlots = 16;

  // deviceId may become a slot's ("<device>-2") in the constructor. It, fileName_, devicePath_,
  // lockFd_ and ownVersion_ change when the device moves, which happens under writeMutex_ only
  // (fileName_ under mutex_ too, which is how the watcher reads it).
  Options options_;
  const pid_t ownerPid_;
  const std::string instance_;  // this store object's id in the files it writes
  int lockFd_ = -1;
  std::string base_;                 // the account folder, or the store's folder without one
  std::vector<std::string> below_;   // the folders from base_ down to the store's folder
  std::optional<posix::FolderIdentity> accountIdentity_;  // the account folder first opened
  std::vector<std::string> belowPaths_;  // the path of each folder of below_, from base_ down
  posix::UniqueFd heldFolder_;           // writerFolder's, under writeMutex_
  posix::FolderIdentity heldIdentity_{};
  // What decides whether this process may write in a folder: a change of any of these changes
  // the status time too, the rest is there should the time stand still.
  struct AccessStatus {
    dev_t device = 0;
    ino_t inode = 0;
    std::int64_t changed = 0;
    mode_t mode = 0;
    uid_t owner = 0;
    gid_t group = 0;
    bool operator==(const AccessStatus&) const = default;
  };
  static AccessStatus AccessStatusOf(const struct stat& st) noexcept;
  // Under writeMutex_: heldFolder_'s status as the last writerFolder saw it, and as it was when
  // the permission check last passed.
  std::optional<AccessStatus> heldStatus_;
  std::int64_t heldStatusTime_ = 0;  // the wall clock (ns) right before heldStatus_ was looked at
  std::optional<AccessStatus> accessChecked_;
  // The account's identity file as checkAccountId last read it (the id empty when it held none),
  // under writeMutex_.
  struct IdentityFileStatus {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modified = 0;
    std::int64_t changed = 0;
    bool operator==(const IdentityFileStatus&) const = default;
  };
  struct IdentityRead {
    IdentityFileStatus status;
    std::string id;
    bool settled = false;  // the status time far enough behind the read (see settled() in the .cpp)
  };
  std::string identityPath_;
  std::optional<IdentityRead> identityRead_;
  std::string fileName_;
  std::string devicePath_;
  std::optional<FileVersion> ownVersion_;  // this device's file as last read or written
  // Under writeMutex_ (the constructor's until the writer starts): the sizes of that file and of
  // its base document, and whether the next write must rewrite it whole (no file yet, a torn
  // record or a failed append in it).
  std::size_t ownFileBytes_ = 0;  // up to the end of the last record: where the next one goes
  std::size_t ownBaseBytes_ = 0;
  std::size_t ownFileSize_ = 0;   // with the room made for records after them (JournalRoom)
  // Whether records are written in place, over the room made for them at the end of the file,
  // rather than appended: only where the file system gives a change made after a look at the
  // file's times a new time (found at the first record written; never on a network file
  // system), since other processes tell one version of a file from the next by inode, size and
  // time, and an overwrite keeps the size.
  enum class InPlace : unsigned char { Unknown, Yes, No };
  InPlace inPlace_ = InPlace::Unknown;
  bool compactNext_ = true;
  bool persistent_ = false;

  KeyValueTable table_;

  // Guards every member below, and makes each change to table_ and own_ one step, so the file
  // always records what memory holds.
  std::mutex mutex_;
  std::condition_variable wake_;
  std::unordered_map<std::string, kvfile::Entry, StringKeyHash, std::equal_to<>> own_;
  // The keys of own_ changed since the last write that reached the file.
  std::unordered_set<std::string, StringKeyHash, std::equal_to<>> dirty_;
  kvfile::HybridLogicalClock clock_;
  // Per key, the winning entry of every other device's file ever read this session (readings
  // not believed counted as the earliest). Only grows, so a file that goes missing or cannot be
  // read removes nothing. Its keys are shared with table_ and shownSizes_ (a SharedKey's copy is
  // a reference count).
  NodePool othersPool_;  // before others_, which it outlives
  KeyMap<kvfile::Winner> others_ = MakeKeyMap<kvfile::Winner>(&othersPool_);
  // ValueSize of every key the table shows, and their sum; while shownCounted_ is false (from
  // the load until the first write or merge), not yet counted.
  std::unordered_map<SharedKey, std::size_t, SharedKeyHash, std::equal_to<>> shownSizes_;
  std::size_t shownBytes_ = 0;
  bool shownCounted_ = true;
  std::uint64_t version_ = 0;         // counts changes
  std::uint64_t writtenVersion_ = 0;  // the change the file on disk holds
  std::chrono::steady_clock::time_point firstUnwritten_{};
  std::uint64_t firstVersion_ = 0;    // version_ after the first unwritten change
  std::chrono::steady_clock::time_point retryAt_{};
  std::chrono::milliseconds retryPause_{0};
  bool stop_ = false;
  bool shutDown_ = false;

  // One write at a time, from the writer thread, synchronize() or exit; guards the two below.
  mutable std::mutex writeMutex_;
  std::string lastFailure_;
  std::vector<std::string> lastSkipped_;

  // The writer's alarm (timerfd): set by the first change of a written store, and at shutdown.
  // Empty when it could not be made: the condition variable wakes the writer instead.
  posix::UniqueFd writerTimer_;
  // Started by startWriter (under mutex_, while stop_ is false): whoever stops the store after
  // setting stop_ sees it as it is for good.
  std::thread writer_;
  bool writerStarted_ = false;  // under mutex_

  // The watcher's: the files as last read, by name (the constructor's until the thread starts).
  std::map<std::string, Source, std::less<>> sources_;
  posix::UniqueFd watchFolder_;  // the store's folder as load opened it; empty when it had none
  // The watches of the folder and of the account folder, set at launch before either was read,
  // until the watcher takes them over.
  posix::UniqueFd launchInotify_;
  posix::UniqueFd launchAccountInotify_;
  bool postedInitialSync_ = false;
  // The account's: set in the constructor, then the watcher's (accountId_ under mutex_ too,
  // which is how the writer's openFolder reads it).
  bool trackAccount_ = false;
  std::string accountId_;
  posix::UniqueFd accountFolder_;  // the account folder as opened, for its watch
  std::optional<std::vector<std::string>> launchAccountChange_;  // posted at the first rescan
  bool recordAfterStart_ = false;  // the writer's, once started: the launch's record is its first work
  std::mutex recordMutex_;  // one record write at a time; guards the one below
  std::string lastRecordFailure_;

  // Wakes the watcher (eventfd) for a rescan or to stop; guards the members below.
  posix::UniqueFd wakeFd_;
  std::mutex watchMutex_;
  std::condition_variable rescanned_;
  std::uint64_t rescanRequested_ = 0;
  std::uint64_t rescanDone_ = 0;
  bool watcherStop_ = false;
  bool watcherEnded_ = false;
  // What synchronize() needs to tell that the merge is up to date without waking the watcher.
  // The watcher is busy from a wake-up until it waits again: events it read may not be merged
  // yet. While it waits, readyInotify_ is its folder's inotify descriptor when inotify watches
  // the folder and nothing but a new event can make it merge (no polling, no account change to
  // post), else -1; readyAccountInotify_ is the account folder's, watchedAccount_ that folder.
  bool watcherBusy_ = true;
  int readyInotify_ = -1;
  int readyAccountInotify_ = -1;
  posix::FolderIdentity watchedAccount_;
  // Events synchronize() read from the folder's descriptor that the watcher has to handle.
  std::string handedEvents_;
  // When synchronize() was last called (steady clock, ns; 0: never): for a moment after, it reads
  // the folder's events itself, and the idle watcher does not wait on them (see watch()).
  std::atomic<std::int64_t> lastSynchronize_{0};
  std::string watchedFileName_;  // fileName_, for the watcher's rounds and synchronize()'s check
  std::vector<std::string> refused_;  // keys of refused writes the watcher has still to post
  bool loggedUnposted_ = false;
  bool watching_ = false;  // set before the constructor returns: a watcher thread was started
  std::thread watcher_;
};

}  // namespace platform
