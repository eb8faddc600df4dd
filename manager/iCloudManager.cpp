#include "manager/iCloudManager.h"

#include <cstring>
#include <mutex>
#include <thread>

#include "platform/MainQueue.h"
#include "platform/NSBundle.h"
#include "platform/NSFileManager.h"
#include "platform/NSJSONSerialization.h"
#include "platform/NSLog.h"
#include "platform/Platform.h"
#include "platform/asl.h"

using platform::NSLog;
using platform::Value;

namespace {

constexpr const char* kStoreClass = "NSUbiquitousKeyValueStore";
constexpr const char* kJsonClass = "NSJSONSerialization";

// The shared instance. Written only under the mutex, so that hosts calling from several threads
// cannot construct two; read without a lock once set.
std::atomic<iCloudManager*> sharedInstance{nullptr};
std::mutex sharedInstanceMutex;

// The class's own identity as a notification observer.
const int kClassObserver = 0;

// Runs the class's load when the plug-in's code is loaded into the process.
__attribute__((constructor)) void loadManagerClass() { iCloudManager::load(); }

}  // namespace

// ---- Lifecycle ----

void iCloudManager::load() {
  platform::NSNotificationCenter::defaultCenter().addObserver(
      &kClassObserver, [](const platform::NSNotification&) { applicationDidFinishLaunching(); },
      platform::NSApplicationDidFinishLaunchingNotification, nullptr);
}

void iCloudManager::applicationDidFinishLaunching() {
  platform::NSNotificationCenter::defaultCenter().removeObserver(&kClassObserver);
  (void)sharedManager();
}

iCloudManager* iCloudManager::sharedManager() {
  if (iCloudManager* m = sharedInstance.load(std::memory_order_acquire)) return m;
  std::lock_guard lock(sharedInstanceMutex);
  if (!sharedInstance.load(std::memory_order_relaxed)) {
    // A failed construction leaves the pointer null, so the next call tries again.
    sharedInstance.store(init().release(), std::memory_order_release);
  }
  return sharedInstance.load(std::memory_order_relaxed);
}

bool iCloudManager::isiCloudAvailable() { return platform::NSClassFromString(kStoreClass); }

std::unique_ptr<iCloudManager> iCloudManager::init() {
  if (!isiCloudAvailable()) return nullptr;
  std::unique_ptr<iCloudManager> self(new iCloudManager());
  if (!platform::RespondsToSelector(kStoreClass, "defaultStore")) return nullptr;
  self->setStore(&platform::NSUbiquitousKeyValueStore::defaultStore());

  iCloudManager* raw = self.get();
  platform::NSNotificationCenter::defaultCenter().addObserver(
      raw, [raw](const platform::NSNotification& n) { raw->keyValueStoreDidChange(n); },
      "NSUbiquitousKeyValueStoreDidChangeExternallyNotification", raw->store());

  (void)raw->store()->synchronize();

  // The probe works on this instance directly: it may start before sharedManager has stored it.
  std::thread(&iCloudManager::checkForDocumentSupport, raw).detach();
  return self;
}

iCloudManager::~iCloudManager() { platform::NSNotificationCenter::defaultCenter().removeObserver(this); }

std::string iCloudManager::description() const { return "<iCloudManager>"; }

// ---- Key-value operations ----

bool iCloudManager::synchronize() {
  bool ok = store_->synchronize();
  if (!ok) checkLogForMissingEntitlements();
  return ok;
}

bool iCloudManager::hasKey(std::string_view key) {
  // The snapshot is shared, not copied, so this is a hash lookup whatever the store's size.
  Value snapshot = store_->dictionaryRepresentation();
  const platform::Dictionary* d = snapshot.asDictionary();
  return d && d->contains(key);
}

std::vector<std::string> iCloudManager::allKeys() {
  Value snapshot = store_->dictionaryRepresentation();
  std::vector<std::string> keys;
  if (const platform::Dictionary* d = snapshot.asDictionary()) {
    keys.reserve(d->size());
    for (const auto& entry : *d) keys.push_back(entry.first.str());
  }
  return keys;
}

void iCloudManager::removeAll() {
  for (const std::string& key : allKeys()) store_->removeObjectForKey(key);
  (void)store_->synchronize();
}

void iCloudManager::removeObjectForKey(std::string_view key) { store_->removeObjectForKey(key); }
std::optional<std::string> iCloudManager::stringForKey(std::string_view key) { return store_->stringForKey(key); }
void iCloudManager::setString(std::string value, std::string_view key) { store_->setString(std::move(value), key); }
std::optional<Value> iCloudManager::dictionaryForKey(std::string_view key) { return store_->dictionaryForKey(key); }
void iCloudManager::setDictionary(Value dictionary, std::string_view key) {
  store_->setDictionary(std::move(dictionary), key);
}
double iCloudManager::doubleForKey(std::string_view key) { return store_->doubleForKey(key); }
void iCloudManager::setDouble(double value, std::string_view key) { store_->setDouble(value, key); }
std::optional<Value> iCloudManager::objectForKey(std::string_view key) { return store_->objectForKey(key); }
void iCloudManager::setObject(Value value, std::string_view key) { store_->setObject(std::move(value), key); }
bool iCloudManager::boolForKey(std::string_view key) { return store_->boolForKey(key); }
void iCloudManager::setBool(bool value, std::string_view key) { store_->setBool(value, key); }

// ---- Host messages ----

namespace {

constexpr const char* kTarget = "iCloudManager";
constexpr const char* kSendSelector = "monoSendMessage:method:param:";

constexpr const char* kRevertingLine = "send message called on background thread. reverting to main thread";

// Delivers, on the main thread, a run of messages that background threads sent one after
// another: the console line each of them writes, then the messages, in the order sent. The
// lines of a run are written together (one time stamp, one append to the system log), which
// keeps the main thread's work per message close to the delivery itself.
void deliverFromBackground(const platform::MainQueueMessage* messages, std::size_t count) {
  platform::NSLogLineRepeated(kRevertingLine, count);
  for (std::size_t i = 0; i < count; ++i) {
    const platform::MainQueueMessage& m = messages[i];
    UnitySendMessage(m.texts[0], m.texts[1], m.texts[2]);
  }
}

}  // namespace

void UnitySendMessage(const char* target, const char* method, const char* payload) noexcept {
  try {
    if (!platform::IsMainThread()) {
      // The sender's buffers may be gone as soon as this returns: the queue keeps copies.
      platform::DispatchAsyncMainMessage(&deliverFromBackground, target, method, payload);
      return;
    }

    // Touched on the main thread only. Once bound, the bridge is never looked up again.
    static const PlatformClass* _monoBridge = nullptr;
    if (!_monoBridge) {
      if (std::optional<std::string> plugIns = platform::NSBundle::mainBundle().builtInPlugInsPath()) {
        std::shared_ptr<platform::NSBundle> bundle = platform::NSBundle::bundleWithPath(*plugIns + "/KavoMonoBridgeMac.bundle");
        if (bundle && bundle->load()) _monoBridge = bundle->classNamed("KavoMonoBridge");
      }
      NSLog("mono bridge: %@", _monoBridge);
    }
    if (auto send = reinterpret_cast<PlatformMonoSendMessageIMP>(platform::MethodForSelector(_monoBridge, kSendSelector)))
      send(target, method, payload);
  } catch (...) {
    // A message that cannot be queued (out of memory) is dropped; the sender never sees an error.
  }
}

// ---- External changes ----

void iCloudManager::keyValueStoreDidChange(const platform::NSNotification& notification) {
  NSLog("keyValueStoreDidChange");
  if (!notification.userInfo) return;
  const Value* reason = notification.userInfo->find(platform::NSUbiquitousKeyValueStoreChangeReasonKey);
  if (!reason) return;
  const std::int64_t code = reason->kind() == Value::Kind::Integer ? reason->integerPayload() : reason->intValue();
  switch (code) {
    case platform::NSUbiquitousKeyValueStoreServerChange:
      NSLog("reason for iCloud update: ServerChange");
      break;
    case platform::NSUbiquitousKeyValueStoreInitialSyncChange:
      NSLog("reason for iCloud update: InitialSyncChange");
      break;
    case platform::NSUbiquitousKeyValueStoreQuotaViolationChange:
      NSLog("reason for iCloud update: QuotaViolationChange");
      break;
    case platform::NSUbiquitousKeyValueStoreAccountChange:
      NSLog("reason for iCloud update: AccountChange");
      break;
    default:
      break;
  }
  const Value* keys = notification.userInfo->find(platform::NSUbiquitousKeyValueStoreChangedKeysKey);
  if (!keys || !keys->asArray() || keys->asArray()->empty()) return;
  UnitySendMessage(kTarget, "keyValueStoreDidChange", jsonFromObject(*keys).c_str());
}

// ---- Missing-entitlement diagnosis ----

void iCloudManager::checkLogForMissingEntitlements() {
  const Value* identifier = platform::NSBundle::mainBundle().objectForInfoDictionaryKey("CFBundleIdentifier");
  if (!identifier || !identifier->asString()) return;
  const std::string needle =
      std::string(*identifier->asString()) + " has no valid com.apple.developer.ubiquity-kvstore-identifier entitlement";

  // The substring condition only lets the log skip, at the speed of a byte scan, the messages
  // that cannot match; every message it returns is still checked below, key by key.
  platform::aslmsg query = platform::asl_new(platform::ASL_TYPE_QUERY);
  platform::asl_set_query(query, "Message", needle.c_str(), platform::ASL_QUERY_OP_EQUAL | platform::ASL_QUERY_OP_SUBSTRING);
  platform::aslresponse response = platform::asl_search(nullptr, query);
  bool found = false;
  while (!found) {
    platform::aslmsg message = platform::aslresponse_next(response);
    if (!message) break;
    for (std::uint32_t i = 0;; ++i) {
      const char* key = platform::asl_key(message, i);
      if (!key) break;
      if (std::strcmp(key, "Message") != 0) continue;
      const char* value = platform::asl_get(message, key);
      if (value && platform::IsValidUTF8(value) && std::strstr(value, needle.c_str())) {
        found = true;
        break;
      }
    }
  }
  platform::aslresponse_free(response);
  platform::asl_free(query);

  if (found) UnitySendMessage(kTarget, "entitlementsMissing", "");
}

// ---- Document container ----

void iCloudManager::setMetadataQuery(std::unique_ptr<platform::NSMetadataQuery> query) noexcept {
  PLATFORM_DCHECK_MAIN_THREAD();
  if (query.get() == metadataQuery_.get()) {
    (void)query.release();  // the same query: keep it, release nothing
    return;
  }
  metadataQuery_ = std::move(query);
  lastDocumentList_.reset();  // a new query's first list is always sent
}

void iCloudManager::checkForDocumentSupport() {
  try {
    if (!platform::RespondsToSelector("NSFileManager", "URLForUbiquityContainerIdentifier:")) return;
    NSLog("docs class IS available...");
    std::optional<platform::NSURL> url = platform::NSFileManager::defaultManager().URLForUbiquityContainerIdentifier(std::nullopt);
    setCloudDir(url ? std::make_shared<const platform::NSURL>(*url) : nullptr);
    NSLog("found it. checking cloudDir: %@", cloudDir());
    if (cloudDir()) {
      setIsDocumentStoreAvailable(true);  // after cloudDir, so a reader that sees true sees the URL
      platform::DispatchAsyncMain([this] { listenForDocumentChanges(); });
    }
  } catch (const std::exception& e) {
    NSLog("document probe failed: %@", e.what());
  }
}

void iCloudManager::listenForDocumentChanges() {
  PLATFORM_DCHECK_MAIN_THREAD();
  if (!platform::NSClassFromString("NSMetadataQuery")) return;
  NSLog("listening for Document changes...");
  setMetadataQuery(platform::NSMetadataQuery::create());
  platform::NSMetadataQuery* query = metadataQuery();
  if (!query) return;
  query->setSearchScopes({platform::NSMetadataQueryUbiquitousDataScope});
  query->setPredicate(platform::NSPredicate::predicateWithFormat("%K like[cd] %@", platform::NSMetadataItemFSNameKey, "*"));
  auto& center = platform::NSNotificationCenter::defaultCenter();
  center.addObserver(
      this, [this](const platform::NSNotification& n) { queryDidFinishGathering(n); },
      platform::NSMetadataQueryDidFinishGatheringNotification, query);
  center.addObserver(
      this, [this](const platform::NSNotification& n) { queryDidUpdateGathering(n); },
      platform::NSMetadataQueryDidUpdateNotification, query);
  (void)query->startQuery();
}

void iCloudManager::queryDidUpdateGathering(const platform::NSNotification& notification) {
  PLATFORM_DCHECK_MAIN_THREAD();
  queryDidFinishGathering(notification);
}

void iCloudManager::queryDidFinishGathering(const platform::NSNotification& notification) {
  PLATFORM_DCHECK_MAIN_THREAD();
  // The sender is the query; only the manager's own query is subscribed to.
  platform::NSMetadataQuery* query = metadataQuery();
  if (!query || notification.object != static_cast<const void*>(query)) return;

  platform::Array documents;
  documents.reserve(query->resultCount());
  for (std::size_t i = 0; i < query->resultCount(); ++i) {
    std::shared_ptr<const platform::NSMetadataItem> item = query->resultAtIndex(i);
    if (!item) continue;
    std::optional<Value> date = item->valueForAttribute(platform::NSMetadataItemFSContentChangeDateKey);
    std::optional<Value> name = item->valueForAttribute(platform::NSMetadataItemFSNameKey);
    std::optional<Value> downloaded = item->valueForAttribute(platform::NSMetadataUbiquitousItemIsDownloadedKey);
    const double seconds = date && date->isDate() ? date->realPayload() : 0.0;

    // Members in order; the entry ends at the first absent one.
    platform::Dictionary entry;
    if (name) {
      entry.set("filename", *name);
      if (downloaded) {
        entry.set("isDownloaded", Value::boolean(downloaded->boolValue()));
        entry.set("contentChangedDate", Value::real(seconds));
      }
    }
    documents.push_back(Value::dictionary(std::move(entry)));
  }
  // A list whose listed members are all as in the last one sent tells the scripts nothing: the
  // query also updates for changes the list does not show (a cloud copy replaced, an upload done).
  std::string list = jsonFromObject(Value::array(std::move(documents)));
  if (list != lastDocumentList_) {
    UnitySendMessage(kTarget, "documentStoreUpdated", list.c_str());
    lastDocumentList_ = std::move(list);
  }
  query->enableUpdates();
}

// ---- Document file operations ----

std::shared_ptr<const platform::NSURL> iCloudManager::cloudDir() const noexcept {
  std::lock_guard lock(cloudDirMutex_);
  return cloudDir_;
}

void iCloudManager::setCloudDir(std::shared_ptr<const platform::NSURL> url) noexcept {
  {
    std::lock_guard lock(cloudDirMutex_);
    cloudDir_.swap(url);
  }
  // The replaced URL is released here, outside the lock.
}

std::optional<platform::NSURL> iCloudManager::itemURL(std::string_view name) const {
  std::shared_ptr<const platform::NSURL> dir = cloudDir();
  if (!dir) return std::nullopt;
  return dir->URLByAppendingPathComponent(name);
}

bool iCloudManager::isFileInCloud(std::string_view name) {
  std::optional<platform::NSURL> url = itemURL(name);
  if (!url) return false;
  std::optional<Value> value;
  platform::NSErrorPtr error;
  if (url->getResourceValue(&value, "NSURLIsUbiquitousItemKey", &error) && value && value->boolValue()) return true;
  if (error) NSLog("error checking to see if file is in iCloud: %@", error);
  return false;
}

bool iCloudManager::isFileDownloaded(std::string_view name) {
  std::optional<platform::NSURL> url = itemURL(name);
  if (!url) return false;
  std::optional<Value> value;
  platform::NSErrorPtr error;
  bool read = url->getResourceValue(&value, "NSURLUbiquitousItemIsDownloadedKey", &error);
  if (read && value && value->boolValue()) return true;
  if (error) {
    NSLog("error checking to see if file is downloaded: %@", error);
    return false;
  }
  // Not here yet: asking is how the scripts request the download; they ask again later.
  platform::NSErrorPtr downloadError;
  if (platform::NSFileManager::defaultManager().startDownloadingUbiquitousItemAtURL(*url, &downloadError))
    NSLog("started downloading file from iCloud: %@", name);
  else
    NSLog("error starting download of file: %@", downloadError);
  return false;
}

bool iCloudManager::addFileToiCloud(std::string_view path) {
  PLATFORM_DCHECK_MAIN_THREAD();
  if (!platform::NSFileManager::defaultManager().fileExistsAtPath(path)) {
    NSLog("file does not exist: %@", path);
    return false;
  }
  // The whole text names the same folders below the container's root.
  std::optional<platform::NSURL> destination = itemURL(path);
  if (!destination) return false;
  return addFileToiCloud(platform::NSURL::fileURLWithPath(path), *destination);
}

bool iCloudManager::addFileToiCloud(const platform::NSURL& source, const platform::NSURL& destination) {
  PLATFORM_DCHECK_MAIN_THREAD();
  if (platform::NSMetadataQuery* query = metadataQuery()) {
    if (query->isStarted()) NSLog("metadataQuery started");
    if (query->isGathering()) NSLog("metadataQuery gathering");
    if (query->isStopped()) NSLog("metadataQuery stopped");
  }
  platform::NSErrorPtr error;
  if (!platform::NSFileManager::defaultManager().setUbiquitous(true, source, destination, &error)) {
    NSLog("error adding file to iCloud: %@", error);
    return false;
  }
  return true;
}

void iCloudManager::evictFile(std::string_view name) {
  if (std::optional<platform::NSURL> url = itemURL(name))
    (void)platform::NSFileManager::defaultManager().evictUbiquitousItemAtURL(*url, nullptr);
}

// ---- JSON ----

std::string iCloudManager::jsonFromObject(const std::optional<Value>& value) {
  if (!platform::NSClassFromString(kJsonClass) ||
      !platform::RespondsToSelector(kJsonClass, "dataWithJSONObject:options:error:"))
    return kJsonFailureText;
  if (!value) return kJsonFailureText;
  // One walk over the value: the writer refuses exactly what isValidJSONObject refuses, so the
  // check is asked only once the write has failed, to tell a value that cannot be written (no
  // log line) from a write that failed for another reason (logged).
  platform::NSErrorPtr error;
  std::optional<std::string> bytes = platform::NSJSONSerialization::dataWithJSONObject(*value, 0, &error);
  if (!bytes || error) {
    if (!platform::NSJSONSerialization::isValidJSONObject(*value)) return kJsonFailureText;
    NSLog("jsonData was null, error: %@", error ? std::optional<std::string>(error->localizedDescription()) : std::nullopt);
    return kJsonFailureText;
  }
  return std::move(*bytes);
}

std::optional<Value> iCloudManager::objectFromJson(const std::optional<std::string_view>& text) {
  if (!platform::NSClassFromString(kJsonClass) ||
      !platform::RespondsToSelector(kJsonClass, "JSONObjectWithData:options:error:"))
    return Value::dictionary({});
  if (!text) {
    NSLog("jsonData was null when converted from the passed in string");
    return Value::dictionary({});
  }
  return platform::NSJSONSerialization::JSONObjectWithData(*text, 0, nullptr);
}
