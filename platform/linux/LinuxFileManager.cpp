/*
 * Maps file URLs to the document containers that the main bundle's entitlement names, and hands
 * each item operation to the container that holds the item. A URL goes through locate(), which
 * asks containerNamed() for each identified container in turn; the container found does the work,
 * and its error goes back through ReportError. Containers are opened on first request and shared
 * from one map under mutex_. Metadata queries take containers from the same map and listen to
 * them, joining their lists into one.
 */
#include "LinuxFileManager.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "Paths.h"
#include "Posix.h"
#include "platform/NSBundle.h"
#include "platform/NSLog.h"
#include "platform/NSMetadataQuery.h"

namespace platform {

namespace {

// This device's id for the tombstones a container writes: ICLOUD_DEVICE, or the id the platform
// keeps in the state folder; empty when neither is there.
std::string thisDevice() {
  // A variable that is set but empty counts as unset, so the file is tried next.
  if (const char* device = std::getenv("ICLOUD_DEVICE"); device && *device) return device;
  std::string text;
  // ReadFile returns an error, so the true branch is the failure.
  if (posix::ReadFile(posix::JoinPath(posix::JoinPath(paths::StateHome(), "CloudPlatform"), "device-id"), &text, 4096))
    return {};
  // Only the first line counts: "abc\r\n" gives "abc". Without a line end, find_first_of gives
  // npos and substr keeps the whole text.
  return text.substr(0, text.find_first_of("\r\n"));
}

// The items of several containers as one list: each container's latest list, concatenated in
// the entitlement's order once every container has sent its first.
class LinuxQuerySource final : public MetadataQuerySource {
 public:
  explicit LinuxQuerySource(LinuxFileManager& files) : files_(files) {}
  ~LinuxQuerySource() override { stop(); }

  void start(const std::vector<std::string>& searchScopes, Sink sink) override {
    stop();
    auto shared = std::make_shared<Shared>();
    shared->sink = std::move(sink);
    std::vector<std::shared_ptr<container::Container>> containers;
    // Without this scope no container is searched. One that cannot be opened is left out, since
    // waiting for its first list would hold back the others' for good.
    if (std::find(searchScopes.begin(), searchScopes.end(), NSMetadataQueryUbiquitousDataScope) != searchScopes.end())
      for (const auto& identifier : files_.containerIdentifiers())
        if (auto c = files_.containerNamed(identifier, nullptr)) containers.push_back(std::move(c));
    shared_ = shared;
    if (containers.empty()) {
      // With nothing to listen to, the sink gets one empty list before start() returns.
      shared->sink(std::make_shared<const std::vector<NSMetadataItemPtr>>());
      return;
    }
    // Sized before the first listener is added: update() indexes this vector, and its null slots
    // hold the sink back until every container has reported.
    shared->lists.resize(containers.size());
    for (std::size_t i = 0; i < containers.size(); ++i) {
      // The listener captures the shared state, not this object, so a call still running when the
      // source goes away has valid memory to work on.
      auto id = containers[i]->addListener([shared, i](std::shared_ptr<const container::Container::Items> list) {
        shared->update(i, std::move(list));
      });
      subscriptions_.emplace_back(containers[i], id);
    }
  }

  void stop() override {
    for (auto& [c, id] : subscriptions_) c->removeListener(id);
    subscriptions_.clear();
    shared_.reset();
  }

 private:
  struct Shared {
    std::mutex mutex;
    std::vector<std::shared_ptr<const container::Container::Items>> lists;
    Sink sink;

    void update(std::size_t index, std::shared_ptr<const container::Container::Items> list) {
      // Held through the sink call too, so that lists reach the sink one at a time and in order.
      // The sink must not lead back into update() on the same thread, which would deadlock.
      std::lock_guard lock(mutex);
      lists[index] = std::move(list);
      // Null means not reported yet; an empty list counts as reported. With two containers, 3
      // items from one are held until the other sends its list, even one of 0 items.
      if (std::any_of(lists.begin(), lists.end(), [](const auto& l) { return !l; })) return;
      if (lists.size() == 1) {
        sink(lists[0]);
        return;
      }
      // A new vector each time, so a list already handed to the sink never changes under its
      // reader.
      auto all = std::make_shared<std::vector<NSMetadataItemPtr>>();
      for (const auto& l : lists) all->insert(all->end(), l->begin(), l->end());
      sink(std::move(all));
    }
  };

  LinuxFileManager& files_;
  std::shared_ptr<Shared> shared_;
  std::vector<std::pair<std::shared_ptr<container::Container>, std::uint64_t>> subscriptions_;
};

NSErrorPtr notAnItem(const NSURL& url) {
  return NSError::posix(EPERM, url.path() + " is not an item of the application's document containers");
}

}  // namespace

LinuxFileManager::~LinuxFileManager() = default;

// Read from the entitlement at each call. Entries that are not strings or not valid identifiers
// are dropped, because containerNamed() uses each identifier as a folder name.
std::vector<std::string> LinuxFileManager::containerIdentifiers() const {
  std::vector<std::string> out;
  const Value* value = platform_.mainBundle().entitlements().find(kContainerEntitlement);
  if (!value || !value->asArray()) return out;
  for (const Value& v : *value->asArray())
    if (const auto s = v.asString(); s && container::IsValidIdentifier(*s)) out.emplace_back(*s);
  return out;
}

std::shared_ptr<container::Container> LinuxFileManager::containerNamed(const std::string& identifier,
                                                                      NSErrorPtr* error) {
  // Held while the container opens, so two threads asking for the same one cannot open it twice;
  // requests for other containers wait as well.
  std::lock_guard lock(mutex_);
  if (auto it = containers_.find(identifier); it != containers_.end()) return it->second;
  // The local folder is the user's; the account's folders come from every machine of the
  // account. Below the data folder and the account folder, neither is reached through a link.
  NSErrorPtr failure;
  auto c = container::Container::open(identifier, {paths::DataHome(), {"CloudPlatform", "Containers", identifier}},
                                      {paths::AccountFolder(), {"containers", identifier}}, &failure, thisDevice(),
                                      {paths::StateHome(), {"CloudPlatform", "Containers", identifier}});
  if (c) {
    containers_.emplace(identifier, c);
    return c;
  }
  // Tried again at each use; said once.
  if (failedContainers_.insert(identifier).second)
    NSLog("document container %@ cannot be used: %@", identifier,
          failure ? failure->localizedDescription() : std::string("unknown error"));
  // Moved out only after the log line above has read it.
  if (error) *error = std::move(failure);
  return c;
}

// No identifier means the first one in the entitlement; one the entitlement lacks gives no URL.
std::optional<NSURL> LinuxFileManager::URLForUbiquityContainerIdentifier(const std::optional<std::string>& identifier) {
  auto identifiers = containerIdentifiers();
  if (identifiers.empty()) return std::nullopt;
  std::string chosen = identifiers.front();
  if (identifier) {
    if (std::find(identifiers.begin(), identifiers.end(), *identifier) == identifiers.end()) return std::nullopt;
    chosen = *identifier;
  }
  auto c = containerNamed(chosen, nullptr);
  if (!c) return std::nullopt;
  return NSURL::fileURLWithPath(c->realLocalRoot(), true);
}

// The first container whose relativePath() accepts the path decides. *item is written only on
// success.
std::shared_ptr<container::Container> LinuxFileManager::locate(const NSURL& url, std::vector<std::string>* item,
                                                              NSErrorPtr* error) {
  for (const auto& identifier : containerIdentifiers()) {
    auto c = containerNamed(identifier, nullptr);
    if (!c) continue;
    auto relative = c->relativePath(url.path());
    if (!relative) continue;
    auto components = container::SplitItemPath(*relative);
    // The path lies in this container but names no item, so the remaining containers are not
    // tried.
    if (!components) break;
    *item = std::move(*components);
    return c;
  }
  ReportError(notAnItem(url), error);
  return nullptr;
}

// stat follows links, so a link whose target is missing counts as absent, as does a path that
// cannot be looked at.
bool LinuxFileManager::fileExistsAtPath(std::string_view path) {
  struct stat st {};
  return !path.empty() && ::stat(std::string(path).c_str(), &st) == 0;
}

bool LinuxFileManager::createDirectoryAtPath(std::string_view path, bool withIntermediateDirectories,
                                             NSErrorPtr* error) {
  return CreateDirectoryOnDisk(path, withIntermediateDirectories, error);
}

bool CreateDirectoryOnDisk(std::string_view pathText, bool withIntermediateDirectories, NSErrorPtr* error) {
  std::string path(pathText);
  if (withIntermediateDirectories || path.empty()) return ReportError(posix::MakeDirectories(path, 0777), error);
  if (posix::Mkdir(path.c_str(), 0777) == 0) return true;
  return ReportError(NSError::posix(errno, "Could not create the folder " + path), error);
}

bool LinuxFileManager::getResourceValue(const NSURL& url, std::optional<Value>* value, std::string_view key,
                                        NSErrorPtr* error) {
  std::vector<std::string> item;
  auto c = locate(url, &item, error);
  // When locate() fails it has already set *error, and the null container ends the expression
  // before a second report.
  return c && ReportError(c->resourceValue(item, key, value), error);
}

bool LinuxFileManager::startDownloadingUbiquitousItemAtURL(const NSURL& url, NSErrorPtr* error) {
  std::vector<std::string> item;
  auto c = locate(url, &item, error);
  return c && ReportError(c->startDownloading(item), error);
}

bool LinuxFileManager::setUbiquitous(bool flag, const NSURL& itemURL, const NSURL& destinationURL, NSErrorPtr* error) {
  std::vector<std::string> item;
  // The flag decides which URL must lie in a container: the destination when moving in, the item
  // when moving out. The other is passed on as a plain path.
  if (flag) {
    auto c = locate(destinationURL, &item, error);
    return c && ReportError(c->moveIn(itemURL.path(), item), error);
  }
  auto c = locate(itemURL, &item, error);
  return c && ReportError(c->moveOut(item, destinationURL.path()), error);
}

bool LinuxFileManager::evictUbiquitousItemAtURL(const NSURL& url, NSErrorPtr* error) {
  std::vector<std::string> item;
  auto c = locate(url, &item, error);
  return c && ReportError(c->evict(item), error);
}

std::unique_ptr<MetadataQuerySource> LinuxFileManager::newMetadataQuerySource() {
  // The source keeps a reference to this manager, which must outlive it.
  return std::make_unique<LinuxQuerySource>(*this);
}

}  // namespace platform
