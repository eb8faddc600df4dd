#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Export.h"
#include "platform/NSFileManager.h"
#include "platform/NSMetadataQuery.h"

namespace platform::testing {

// One item of the in-memory container, by its path relative to the container's root ("a.txt",
// "saves/slot1.sav").
struct PLATFORM_EXPORT MemoryItem {
  // The content on this machine; none = known only in the cloud (not downloaded).
  std::optional<std::string> localContent{};
  // The content in the cloud: what a download brings.
  std::string cloudContent{};
  // Whether the cloud holds the current content (eviction needs it).
  bool uploaded = true;
  // The content-change date; none = the item has no date attribute.
  std::optional<double> contentChangeDate{};
  // Leave these attributes out of the item's query result.
  bool omitName = false;
  bool omitDownloadedFlag = false;
};

// The in-memory platform's file manager: a scriptable document container beside the real local
// file system. Paths outside the container (fileExistsAtPath, createDirectoryAtPath, the source
// of setUbiquitous) are the real file system's; the container's root is a path that does not
// exist on disk ("/memory-container/<identifier>"), and its items live in memory.
//
// Thread-safe. Every change the test makes to the items reaches the live queries: each running
// query receives the complete list, and posts its notification on the main thread (from a
// main-queue task), so tests drain the main queue to see it.
class PLATFORM_EXPORT MemoryFileManager final : public NSFileManager {
 public:
  MemoryFileManager();
  ~MemoryFileManager() override;

  // ---- Scripting the container ----

  // A container with that identifier exists (the default: one container "iCloud.test.container").
  void setContainer(std::string identifier);
  // No container: URLForUbiquityContainerIdentifier gives no value.
  void removeContainer();
  // The container's root path ("" when there is none).
  std::string containerPath() const;

  // Adds or replaces an item; posts to live queries.
  void putItem(std::string relativePath, MemoryItem item);
  // Removes an item; posts to live queries.
  void removeItem(std::string_view relativePath);
  std::optional<MemoryItem> item(std::string_view relativePath) const;
  std::vector<std::string> itemPaths() const;

  // Resource reads of that item (or, with an empty path, of every item) fail with the error.
  // A null error restores normal reads.
  void failResourceReads(std::string relativePath, NSErrorPtr error);

  // How startDownloadingUbiquitousItemAtURL behaves for an item known only in the cloud.
  enum class DownloadMode {
    Immediate,  // the content arrives at once (the default)
    Manual,     // the download waits until finishDownload / finishAllDownloads
  };
  void setDownloadMode(DownloadMode mode);
  // Download requests fail with this error (null: they succeed again).
  void failDownloads(NSErrorPtr error);
  // Completes a waiting download (the item becomes downloaded; queries hear of it). False when
  // no download of that item waits.
  bool finishDownload(std::string_view relativePath);
  void finishAllDownloads();
  // Ends a waiting download without content: the item stays known only in the cloud.
  bool abandonDownload(std::string_view relativePath);
  std::vector<std::string> pendingDownloads() const;
  // How many times a download of the item was requested (successfully or not).
  int downloadRequestCount(std::string_view relativePath) const;

  // The next operations of that kind fail with the error (null: they succeed again).
  void failSetUbiquitous(NSErrorPtr error);
  void failEvict(NSErrorPtr error);
  void failCreateDirectory(NSErrorPtr error);

  // The number of queries currently started.
  std::size_t liveQueryCount() const;

  // ---- NSFileManager ----
  std::optional<NSURL> URLForUbiquityContainerIdentifier(const std::optional<std::string>& identifier) override;
  bool fileExistsAtPath(std::string_view path) override;
  bool createDirectoryAtPath(std::string_view path, bool withIntermediateDirectories, NSErrorPtr* error) override;
  bool getResourceValue(const NSURL& url, std::optional<Value>* value, std::string_view key,
                        NSErrorPtr* error) override;
  bool startDownloadingUbiquitousItemAtURL(const NSURL& url, NSErrorPtr* error) override;
  bool setUbiquitous(bool flag, const NSURL& itemURL, const NSURL& destinationURL, NSErrorPtr* error) override;
  bool evictUbiquitousItemAtURL(const NSURL& url, NSErrorPtr* error) override;
  std::unique_ptr<MetadataQuerySource> newMetadataQuerySource() override;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace platform::testing
