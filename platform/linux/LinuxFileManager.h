#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "../src/LocalFiles.h"
#include "LinuxContainer.h"
#include "platform/NSFileManager.h"
#include "platform/Platform.h"

namespace platform {

// The file manager on Linux: the local file system, and the application's containers (one per
// identifier in the main bundle's container entitlement), each opened on first use and kept,
// with its threads, for the life of the process.
class LinuxFileManager final : public NSFileManager {
 public:
  explicit LinuxFileManager(Platform& platform) : platform_(platform) {}
  ~LinuxFileManager() override;

  std::optional<NSURL> URLForUbiquityContainerIdentifier(const std::optional<std::string>& identifier) override;
  bool fileExistsAtPath(std::string_view path) override;
  bool createDirectoryAtPath(std::string_view path, bool withIntermediateDirectories, NSErrorPtr* error) override;
  bool getResourceValue(const NSURL& url, std::optional<Value>* value, std::string_view key,
                        NSErrorPtr* error) override;
  bool startDownloadingUbiquitousItemAtURL(const NSURL& url, NSErrorPtr* error) override;
  bool setUbiquitous(bool flag, const NSURL& itemURL, const NSURL& destinationURL, NSErrorPtr* error) override;
  bool evictUbiquitousItemAtURL(const NSURL& url, NSErrorPtr* error) override;
  std::unique_ptr<MetadataQuerySource> newMetadataQuerySource() override;

  // The identifiers of the entitlement that can name a folder, in the entitlement's order.
  std::vector<std::string> containerIdentifiers() const;
  // The container, opened on first use; null with *error when its folders cannot be made.
  std::shared_ptr<container::Container> containerNamed(const std::string& identifier, NSErrorPtr* error);

 private:
  // The container and item a URL names; null with *error when it names no item of any container.
  std::shared_ptr<container::Container> locate(const NSURL& url, std::vector<std::string>* item, NSErrorPtr* error);

  Platform& platform_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<container::Container>, std::less<>> containers_;
  std::set<std::string> failedContainers_;  // whose failure to open was logged
};

}  // namespace platform
