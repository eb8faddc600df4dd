/*
 * Keeps a document container in memory and offers it through file manager calls: items with a
 * local and a cloud content, downloads, evictions, moves in and out, and live metadata queries.
 * The state sits in one Shared object under a recursive mutex. A URL is first turned into an item
 * path by relative(), the item is then looked up and changed, and notify() hands a new list to the
 * registered query sources. Failures set beforehand are reported ahead of the work they stand in
 * for. Paths outside the container root are looked up on the real disk.
 */
#include "platform/testing/MemoryContainer.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <system_error>

#include "../src/ItemPath.h"
#include "../src/LocalFiles.h"

namespace platform::testing {

namespace {

constexpr const char* kRootPrefix = "/memory-container/";

// Seconds since the epoch of the system clock, with the fraction kept.
double now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The content of the regular file at the path, itself not a link: 0, or the errno value of what
// failed (EINVAL for anything but a regular file).
int readRegularFile(const std::string& path, std::string* out) {
  // The type is checked before opening, and *out is written only after the whole file was read, so
  // a failed call leaves it as it was.
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::symlink_status(path, ec);
  if (ec) return ec.value();
  if (status.type() != std::filesystem::file_type::regular) return EINVAL;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  // The fallback to EIO keeps a failed open from returning 0, which the caller takes as success.
  if (!file) return errno ? errno : EIO;
  std::string bytes;
  char buffer[16 * 1024];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) bytes.append(buffer, n);
  // Has to be asked before fclose, which ends the stream. fread returns 0 both at the end and on
  // an error, so the loop alone cannot tell them apart.
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) return EIO;
  *out = std::move(bytes);
  return 0;
}

}  // namespace

// Held by the manager through a shared_ptr and by its query sources through a weak_ptr, so a
// source may outlive the manager. The member functions here take no lock themselves; their callers
// hold the mutex.
struct MemoryFileManager::Shared {
  // Held while listeners run too, so a listener removed is never called afterwards and the lists
  // reach every listener in the order the changes were made.
  std::recursive_mutex mutex;
  // No value means there is no container: root() is then empty and relative() refuses any path.
  std::optional<std::string> identifier = std::string("iCloud.test.container");
  // Keyed by item path, such as "a/b.txt", without a leading slash. Folders have no entry of their
  // own; they exist as the leading part of a key. putItem stores its key as given, so it must have
  // the form relative() builds to be found by URL.
  std::map<std::string, MemoryItem> items;
  std::map<std::string, NSErrorPtr> readFailures;  // "" = every item
  DownloadMode downloadMode = DownloadMode::Immediate;
  NSErrorPtr downloadFailure, setUbiquitousFailure, evictFailure, createDirectoryFailure;
  // Items asked for in Manual mode whose download was neither finished nor abandoned yet.
  std::set<std::string> pending;
  // Counts requests, including those that then failed or found the item already local.
  std::map<std::string, int> downloadRequests;
  std::map<std::uint64_t, MetadataQuerySource::Sink> listeners;
  // Starts at 1 because a Source uses id 0 for "not registered".
  std::uint64_t nextListener = 1;

  std::string root() const { return identifier ? kRootPrefix + *identifier : std::string(); }

  // The item path a URL names: no value outside the container, or for a name that is no item.
  std::optional<std::string> relative(const std::string& path, NSErrorPtr* error) const {
    std::string r = root();
    // The character after the root must be a slash. With the root "/memory-container/a", the path
    // "/memory-container/ab/x" starts with the same text but has a 'b' there, so it is refused.
    if (!r.empty() && path.compare(0, r.size(), r) == 0 && (path.size() == r.size() || path[r.size()] == '/')) {
      auto parts = container::SplitItemPath(path.size() == r.size() ? std::string_view() : std::string_view(path).substr(r.size() + 1));
      if (parts) {
        std::string joined;
        // The parts "a" and "b" give "a/b"; no parts give an empty string, which the callers take
        // as the container itself.
        for (const auto& p : *parts) joined += (joined.empty() ? "" : "/") + p;
        return joined;
      }
    }
    ReportError(NSError::posix(EPERM, path + " is not an item of the document container"), error);
    return std::nullopt;
  }

  // Builds a new vector on each call, so a list a listener kept from earlier does not change under
  // it.
  MetadataQuerySource::Snapshot list() const {
    auto out = std::make_shared<std::vector<NSMetadataItemPtr>>();
    for (const auto& [path, item] : items) {
      NSMetadataItem m;
      // "a/b.txt" gives "b.txt"; a path without a slash is the name as a whole. With omitName the
      // field stays unset, as isDownloaded does with omitDownloadedFlag.
      if (!item.omitName) m.fsName = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
      m.path = root() + "/" + path;
      m.contentChangeDate = item.contentChangeDate;
      if (!item.omitDownloadedFlag) m.isDownloaded = item.localContent.has_value();
      m.isUploaded = item.uploaded;
      out->push_back(std::make_shared<const NSMetadataItem>(std::move(m)));
    }
    return out;
  }

  // Must be called with the mutex held and after the change is complete, since the list is taken
  // from items at this moment. The listeners share one list.
  void notify() {
    auto current = list();
    for (auto& [id, sink] : listeners) sink(current);
  }
};

MemoryFileManager::MemoryFileManager() : shared_(std::make_shared<Shared>()) {}
MemoryFileManager::~MemoryFileManager() = default;

void MemoryFileManager::setContainer(std::string identifier) {
  std::lock_guard lock(shared_->mutex);
  shared_->identifier = std::move(identifier);
  shared_->notify();
}

void MemoryFileManager::removeContainer() {
  std::lock_guard lock(shared_->mutex);
  shared_->identifier.reset();
}

std::string MemoryFileManager::containerPath() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->root();
}

void MemoryFileManager::putItem(std::string relativePath, MemoryItem item) {
  std::lock_guard lock(shared_->mutex);
  shared_->items[std::move(relativePath)] = std::move(item);
  shared_->notify();
}

// Listeners hear of it only if an item was there. A pending download of the item stays in the
// pending set.
void MemoryFileManager::removeItem(std::string_view relativePath) {
  std::lock_guard lock(shared_->mutex);
  if (auto it = shared_->items.find(std::string(relativePath)); it != shared_->items.end()) {
    shared_->items.erase(it);
    shared_->notify();
  }
}

std::optional<MemoryItem> MemoryFileManager::item(std::string_view relativePath) const {
  std::lock_guard lock(shared_->mutex);
  auto it = shared_->items.find(std::string(relativePath));
  if (it == shared_->items.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> MemoryFileManager::itemPaths() const {
  std::lock_guard lock(shared_->mutex);
  std::vector<std::string> out;
  for (const auto& [path, item] : shared_->items) out.push_back(path);
  return out;
}

// A null error takes back the failure set for this path.
void MemoryFileManager::failResourceReads(std::string relativePath, NSErrorPtr error) {
  std::lock_guard lock(shared_->mutex);
  if (error) shared_->readFailures[std::move(relativePath)] = std::move(error);
  else shared_->readFailures.erase(relativePath);
}

void MemoryFileManager::setDownloadMode(DownloadMode mode) {
  std::lock_guard lock(shared_->mutex);
  shared_->downloadMode = mode;
}

void MemoryFileManager::failDownloads(NSErrorPtr error) {
  std::lock_guard lock(shared_->mutex);
  shared_->downloadFailure = std::move(error);
}

// True means the download was pending, even if its item has been removed since; only an item still
// there gets its content and a notification.
bool MemoryFileManager::finishDownload(std::string_view relativePath) {
  std::lock_guard lock(shared_->mutex);
  auto it = shared_->pending.find(std::string(relativePath));
  if (it == shared_->pending.end()) return false;
  shared_->pending.erase(it);
  if (auto item = shared_->items.find(std::string(relativePath)); item != shared_->items.end()) {
    item->second.localContent = item->second.cloudContent;
    shared_->notify();
  }
  return true;
}

void MemoryFileManager::finishAllDownloads() {
  // Walks a copy of the pending set, because finishDownload erases from the set itself.
  for (const auto& path : pendingDownloads()) finishDownload(path);
}

// Drops the request without a notification: the item stays as it was, and a new request can queue
// it again.
bool MemoryFileManager::abandonDownload(std::string_view relativePath) {
  std::lock_guard lock(shared_->mutex);
  return shared_->pending.erase(std::string(relativePath)) > 0;
}

std::vector<std::string> MemoryFileManager::pendingDownloads() const {
  std::lock_guard lock(shared_->mutex);
  return {shared_->pending.begin(), shared_->pending.end()};
}

int MemoryFileManager::downloadRequestCount(std::string_view relativePath) const {
  std::lock_guard lock(shared_->mutex);
  auto it = shared_->downloadRequests.find(std::string(relativePath));
  return it == shared_->downloadRequests.end() ? 0 : it->second;
}

void MemoryFileManager::failSetUbiquitous(NSErrorPtr error) {
  std::lock_guard lock(shared_->mutex);
  shared_->setUbiquitousFailure = std::move(error);
}

void MemoryFileManager::failEvict(NSErrorPtr error) {
  std::lock_guard lock(shared_->mutex);
  shared_->evictFailure = std::move(error);
}

void MemoryFileManager::failCreateDirectory(NSErrorPtr error) {
  std::lock_guard lock(shared_->mutex);
  shared_->createDirectoryFailure = std::move(error);
}

// Counts registered sources only; one started out of scope or without a container is not among
// them.
std::size_t MemoryFileManager::liveQueryCount() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->listeners.size();
}

// A call without an identifier accepts whichever container is set; a given one must match it
// exactly.
std::optional<NSURL> MemoryFileManager::URLForUbiquityContainerIdentifier(const std::optional<std::string>& identifier) {
  std::lock_guard lock(shared_->mutex);
  if (!shared_->identifier || (identifier && *identifier != *shared_->identifier)) return std::nullopt;
  return NSURL::fileURLWithPath(shared_->root(), true);
}

// An item counts as existing only while its content is local, so an evicted one gives false. A
// folder exists as soon as an item lies below it, downloaded or not: "a/b.txt" makes "a" exist.
bool MemoryFileManager::fileExistsAtPath(std::string_view pathText) {
  std::string path(pathText);
  {
    std::lock_guard lock(shared_->mutex);
    std::string root = shared_->root();
    if (!root.empty() && path.compare(0, root.size(), root) == 0 &&
        (path.size() == root.size() || path[root.size()] == '/')) {
      auto rel = shared_->relative(path, nullptr);
      if (!rel) return false;
      if (rel->empty()) return true;
      for (const auto& [p, item] : shared_->items) {
        if (p == *rel) return item.localContent.has_value();
        // The slash belongs to the comparison; without it "a" would be found in "ab/c.txt".
        if (p.compare(0, rel->size() + 1, *rel + "/") == 0) return true;  // a folder of items
      }
      return false;
    }
  }
  // With an error code, exists() reports a failed lookup as false and does not throw.
  std::error_code ec;
  return !path.empty() && std::filesystem::exists(path, ec);
}

// The lock covers only the check for a set failure; the disk is touched after it is released.
bool MemoryFileManager::createDirectoryAtPath(std::string_view path, bool withIntermediateDirectories,
                                              NSErrorPtr* error) {
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->createDirectoryFailure) {
      ReportError(shared_->createDirectoryFailure, error);
      return false;
    }
  }
  return CreateDirectoryOnDisk(path, withIntermediateDirectories, error);
}

// A key not handled here succeeds with no value, which differs from a failed read. A failure set
// beforehand is reported before the item is looked up, so it also works for a path without an
// item.
bool MemoryFileManager::getResourceValue(const NSURL& url, std::optional<Value>* value, std::string_view key,
                                         NSErrorPtr* error) {
  std::lock_guard lock(shared_->mutex);
  auto rel = shared_->relative(url.path(), error);
  if (!rel) return false;
  // The failure set for this very path is tried first, then the one for all items.
  for (const std::string& failing : {*rel, std::string()}) {
    if (auto it = shared_->readFailures.find(failing); it != shared_->readFailures.end()) {
      ReportError(it->second, error);
      return false;
    }
  }
  std::optional<Value> out;
  if (rel->empty()) {
    if (key == NSURLIsUbiquitousItemKey || key == NSURLUbiquitousItemIsDownloadedKey ||
        key == NSURLUbiquitousItemIsUploadedKey)
      out = Value::boolean(true);
  } else {
    auto it = shared_->items.find(*rel);
    if (it == shared_->items.end()) {
      ReportError(NSError::posix(ENOENT, "There is no item " + *rel), error);
      return false;
    }
    if (key == NSURLIsUbiquitousItemKey) out = Value::boolean(true);
    else if (key == NSURLUbiquitousItemIsDownloadedKey) out = Value::boolean(it->second.localContent.has_value());
    else if (key == NSURLUbiquitousItemIsUploadedKey) out = Value::boolean(it->second.uploaded);
  }
  // The caller may pass null to learn only whether the read succeeds.
  if (value) *value = std::move(out);
  return true;
}

// In Immediate mode the content is local and the listeners have been told before this returns; in
// Manual mode success means only that the request is queued for finishDownload.
bool MemoryFileManager::startDownloadingUbiquitousItemAtURL(const NSURL& url, NSErrorPtr* error) {
  std::lock_guard lock(shared_->mutex);
  auto rel = shared_->relative(url.path(), error);
  if (!rel) return false;
  // Counted before the failure checks, so a refused request is counted too.
  shared_->downloadRequests[*rel]++;
  if (shared_->downloadFailure) {
    ReportError(shared_->downloadFailure, error);
    return false;
  }
  auto it = shared_->items.find(*rel);
  if (it == shared_->items.end()) {
    ReportError(NSError::posix(ENOENT, "There is no item " + *rel + " to download"), error);
    return false;
  }
  if (it->second.localContent) return true;
  if (shared_->downloadMode == DownloadMode::Manual) {
    // A set, so repeated requests leave one pending download while the request count goes on
    // rising.
    shared_->pending.insert(*rel);
    return true;
  }
  it->second.localContent = it->second.cloudContent;
  shared_->notify();
  return true;
}

// With flag true, moves a disk file into the container as a new item; with false, writes a
// downloaded item to disk and takes it out of the container. On failure the item list is
// unchanged.
bool MemoryFileManager::setUbiquitous(bool flag, const NSURL& itemURL, const NSURL& destinationURL,
                                      NSErrorPtr* error) {
  std::lock_guard lock(shared_->mutex);
  if (shared_->setUbiquitousFailure) {
    ReportError(shared_->setUbiquitousFailure, error);
    return false;
  }
  if (flag) {
    auto rel = shared_->relative(destinationURL.path(), error);
    if (!rel) return false;
    // Checked before the source is read or removed, so a refused move leaves the file where it
    // was.
    if (rel->empty() || shared_->items.count(*rel)) {
      ReportError(NSError::posix(EEXIST, destinationURL.path() + " exists"), error);
      return false;
    }
    std::string content;
    if (int code = readRegularFile(itemURL.path(), &content)) {
      ReportError(NSError::posix(code, "Could not move " + itemURL.path() + " into the container"), error);
      return false;
    }
    // The item is added only once the source is gone; if the removal fails, the container has not
    // changed.
    if (std::remove(itemURL.path().c_str()) != 0) {
      ReportError(NSError::posix(errno, "Could not move " + itemURL.path() + " into the container"), error);
      return false;
    }
    MemoryItem item;
    // Copied here and moved on the next line; the other order would leave the local content
    // without its bytes.
    item.localContent = content;
    item.cloudContent = std::move(content);
    item.contentChangeDate = now();
    shared_->items[*rel] = std::move(item);
    shared_->notify();
    return true;
  }
  auto rel = shared_->relative(itemURL.path(), error);
  if (!rel) return false;
  auto it = shared_->items.find(*rel);
  // An item whose content is only in the cloud cannot be moved out; it has to be downloaded first.
  if (it == shared_->items.end() || !it->second.localContent) {
    ReportError(NSError::posix(ENOENT, itemURL.path() + " is not a downloaded document"), error);
    return false;
  }
  // Created only if nothing is there yet ("x").
  std::FILE* file = std::fopen(destinationURL.path().c_str(), "wbx");
  if (!file) {
    ReportError(NSError::posix(errno ? errno : EIO, "Could not create " + destinationURL.path()), error);
    return false;
  }
  // Refers into the item, so the item may be erased only after the write.
  const std::string& bytes = *it->second.localContent;
  bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  // fclose stands first so that it runs even after a short write. It can also fail itself, when
  // buffered bytes cannot be written out.
  written = std::fclose(file) == 0 && written;
  if (!written) {
    // Removes the partial file; the item stays in the container, so its content is not lost.
    std::remove(destinationURL.path().c_str());
    ReportError(NSError::posix(EIO, "Could not write " + destinationURL.path()), error);
    return false;
  }
  shared_->items.erase(it);
  shared_->notify();
  return true;
}

bool MemoryFileManager::evictUbiquitousItemAtURL(const NSURL& url, NSErrorPtr* error) {
  std::lock_guard lock(shared_->mutex);
  if (shared_->evictFailure) {
    ReportError(shared_->evictFailure, error);
    return false;
  }
  auto rel = shared_->relative(url.path(), error);
  if (!rel) return false;
  auto it = shared_->items.find(*rel);
  if (it == shared_->items.end()) {
    ReportError(NSError::posix(ENOENT, "There is no item " + *rel), error);
    return false;
  }
  // Already evicted: success, with no notification since nothing changes.
  if (!it->second.localContent) return true;
  // The local content may be the only good copy until the upload is done, so it is kept.
  if (!it->second.uploaded) {
    ReportError(NSError::posix(EBUSY, *rel + " has not been uploaded yet; removing it would lose it"), error);
    return false;
  }
  // cloudContent stays, and a later download copies it back.
  it->second.localContent.reset();
  shared_->notify();
  return true;
}

std::unique_ptr<MetadataQuerySource> MemoryFileManager::newMetadataQuerySource() {
  // A local class, so that it may reach the private shared state.
  class Source final : public MetadataQuerySource {
   public:
    // A weak reference: once the manager and its state are gone, start() and stop() find nothing
    // to work on.
    explicit Source(std::weak_ptr<Shared> shared) : shared_(std::move(shared)) {}
    ~Source() override { stop(); }

    // Starting again first drops the earlier registration, so a source has at most one. The first
    // list is delivered under the same lock as the registration, so no change can fall between the
    // two.
    void start(const std::vector<std::string>& searchScopes, Sink sink) override {
      stop();
      auto shared = shared_.lock();
      if (!shared) return;
      std::lock_guard lock(shared->mutex);
      bool inScope = std::find(searchScopes.begin(), searchScopes.end(), NSMetadataQueryUbiquitousDataScope) !=
                     searchScopes.end();
      // The sink gets one empty list and is not registered, so later changes do not reach it until
      // start() is called again.
      if (!inScope || !shared->identifier) {
        sink(std::make_shared<const std::vector<NSMetadataItemPtr>>());
        return;
      }
      id_ = shared->nextListener++;
      shared->listeners[id_] = sink;
      sink(shared->list());
    }

    void stop() override {
      if (!id_) return;
      if (auto shared = shared_.lock()) {
        std::lock_guard lock(shared->mutex);
        shared->listeners.erase(id_);
      }
      id_ = 0;
    }

   private:
    std::weak_ptr<Shared> shared_;
    std::uint64_t id_ = 0;
  };
  return std::make_unique<Source>(shared_);
}

}  // namespace platform::testing
