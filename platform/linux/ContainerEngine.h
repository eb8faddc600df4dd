#pragma once

#include <sys/inotify.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "LinuxContainer.h"
#include "Posix.h"

// The threads of one document container and the state they share. The watcher thread
// (ContainerWatcher.cpp) keeps the item list and decides transfers (SyncPolicy.h); the transfer
// thread (ContainerTransfers.cpp) copies; LinuxContainer.cpp starts and stops them.
namespace platform::container {

struct Container::Engine {
  enum Side { Local = 0, Cloud = 1 };

  Container* owner = nullptr;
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
  };
  std::unordered_map<int, Watch> watches;
  std::set<std::string> writing;  // local files created and not yet closed
  bool changed = false;
  std::shared_ptr<const Items> snapshot = std::make_shared<const Items>();

  // Transfers.
  struct Job {
    enum Kind { Upload, Download } kind;
    std::string item;
    bool replace = false;
    auto operator<=>(const Job&) const = default;
  };
  std::mutex jobMutex;
  std::condition_variable jobReady;
  std::deque<Job> jobs;
  std::set<Job> queued;
  // The state of each cloud copy this engine wrote last, so that its own upload coming back as a
  // cloud change is not taken for another device's (on a file system with coarse times the copy
  // can look older than its source).
  std::map<std::string, posix::FileState> ownUploads;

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
  void upload(const std::string& item);
  void download(const std::string& item, bool replace);

  // ---- Watcher (ContainerWatcher.cpp) ----
  // What a scan of one side found: the folders it watches and the files in them.
  struct Scan {
    Side side;
    std::vector<std::pair<int, std::string>> watched;
    std::vector<std::pair<std::string, posix::FileState>> files;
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
  void forgetFolder(Side side, const std::string& folder);
  void refresh(Side side, const std::string& item);
  void reconcile(const std::string& item, bool localChanged, bool cloudChanged);
  void reconcile(const std::string& item, const Entry& entry, bool localChanged, bool cloudChanged);
  void rescan();
  void handle(const inotify_event& event, bool* overflow);
  std::shared_ptr<const Items> currentList();
  void deliver(bool everyone, std::uint64_t seen);
};

}  // namespace platform::container
