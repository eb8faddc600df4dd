#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Export.h"
#include "platform/NSObject.h"
#include "platform/Value.h"

namespace platform {

// Search scope: every item of the application's document containers.
inline constexpr const char* NSMetadataQueryUbiquitousDataScope = "NSMetadataQueryUbiquitousDataScope";

// Item attributes.
inline constexpr const char* NSMetadataItemFSNameKey = "kMDItemFSName";                     // string
inline constexpr const char* NSMetadataItemPathKey = "kMDItemPath";                         // string
inline constexpr const char* NSMetadataItemFSContentChangeDateKey = "kMDItemFSContentChangeDate";  // date
inline constexpr const char* NSMetadataUbiquitousItemIsDownloadedKey = "NSMetadataUbiquitousItemIsDownloadedKey";  // boolean
inline constexpr const char* NSMetadataUbiquitousItemIsUploadedKey = "NSMetadataUbiquitousItemIsUploadedKey";  // boolean

// Notifications, posted on the main thread with the query as the sender.
inline constexpr const char* NSMetadataQueryDidFinishGatheringNotification =
    "NSMetadataQueryDidFinishGatheringNotification";
inline constexpr const char* NSMetadataQueryDidUpdateNotification = "NSMetadataQueryDidUpdateNotification";

// One result of a query. Immutable once built; an attribute may be absent.
struct PLATFORM_EXPORT NSMetadataItem {
  std::optional<std::string> fsName;        // NSMetadataItemFSNameKey: the file's name, last path component
  std::optional<std::string> path;          // NSMetadataItemPathKey: the item's local path
  std::optional<double> contentChangeDate;  // NSMetadataItemFSContentChangeDateKey, seconds since 1970
  std::optional<bool> isDownloaded;         // NSMetadataUbiquitousItemIsDownloadedKey
  std::optional<bool> isUploaded;           // NSMetadataUbiquitousItemIsUploadedKey

  // The attribute as a value (a string, a date or a boolean); no value for an absent attribute
  // or an unknown key. Any thread.
  std::optional<Value> valueForAttribute(std::string_view key) const;

  friend bool operator==(const NSMetadataItem&, const NSMetadataItem&) = default;
};

// A filter on metadata items. Supported format: "%K like %@" with the flags [c] (case-insensitive),
// [d] (diacritic-insensitive) or [cd]: the attribute (NSMetadataItemFSNameKey or
// NSMetadataItemPathKey) against a wildcard pattern, '*' for any run of characters and '?' for
// one character. Diacritic folding covers the letters of the Latin-1 Supplement and Latin
// Extended-A blocks that carry a mark (é → e, Å → A, ł → l, ø → o); letters of their own
// (æ, ß, œ, ð, þ, ı) stay as they are. Case folding covers ASCII and those two blocks.
class PLATFORM_EXPORT NSPredicate {
 public:
  // The predicate of a format with its arguments substituted in order (%K an attribute key,
  // %@ a text); null for a format that is not supported or a wrong number of arguments.
  template <class... Args>
  static std::shared_ptr<const NSPredicate> predicateWithFormat(std::string_view format, const Args&... args) {
    return predicateWithFormatArguments(format, std::vector<std::string>{std::string(args)...});
  }
  static std::shared_ptr<const NSPredicate> predicateWithFormatArguments(std::string_view format,
                                                                         std::vector<std::string> arguments);

  // Whether the item's attribute is a string that matches the pattern. An item without the
  // attribute does not match.
  bool evaluateWithObject(const NSMetadataItem& item) const;
  // The format with the arguments in place: kMDItemFSName LIKE[cd] "*".
  std::string predicateFormat() const;
  std::string description() const { return predicateFormat(); }

  NSPredicate(std::string key, std::string pattern, bool caseInsensitive, bool diacriticInsensitive);

 private:
  std::string key_;
  std::string pattern_;          // as given
  std::u32string foldedPattern_;  // folded once, compared against folded names
  bool caseInsensitive_;
  bool diacriticInsensitive_;
};
using NSPredicatePtr = std::shared_ptr<const NSPredicate>;

using NSMetadataItemPtr = std::shared_ptr<const NSMetadataItem>;

// Where a query's items come from: the platform's container watcher. Made by the file manager;
// the query owns it. Implementations call the sink with the complete current item list, from any
// thread: the first call finishes gathering, each later one is a change. After stop() returns,
// the sink is never called again. Items are shared between lists, so a list costs a pointer per
// item, and an item is built again only when it changes.
class PLATFORM_EXPORT MetadataQuerySource {
 public:
  using Snapshot = std::shared_ptr<const std::vector<NSMetadataItemPtr>>;
  using Sink = std::function<void(Snapshot)>;

  virtual ~MetadataQuerySource();
  virtual void start(const std::vector<std::string>& searchScopes, Sink sink) = 0;
  virtual void stop() = 0;
};

// A live query over the application's document containers.
//
// Threads: a query that has not been started shares nothing with other threads, so it may be
// made, given its search scopes and predicate, and destroyed on any thread. startQuery and every
// later call run on the main thread (startQuery refuses elsewhere), and a query that was started
// is destroyed there. Builds without NDEBUG check this and end the process on a call from another
// thread (PLATFORM_DCHECK_MAIN_THREAD). Results change only on the main thread, in a task of the
// main queue, and each change is followed at once by its notification; so the results stay as
// they are while the main thread walks them.
// Notifications: NSMetadataQueryDidFinishGatheringNotification once the first complete list is
// in, then NSMetadataQueryDidUpdateNotification after each later change (while updates are
// enabled), both on the main thread with this query as the sender (compared by identity:
// static_cast<const void*>(query)). Results are always the complete current list, in path order,
// filtered by the predicate.
class PLATFORM_EXPORT NSMetadataQuery : public NSObject {
 public:
  // A new query of the current platform ("alloc/init"); null when the platform does not offer
  // the class "NSMetadataQuery". Any thread.
  static std::unique_ptr<NSMetadataQuery> create();

  explicit NSMetadataQuery(std::unique_ptr<MetadataQuerySource> source);  // any thread
  // Stops the query; no notification is posted for it afterwards. Any thread for a query that
  // was never started; the main thread for one that was.
  ~NSMetadataQuery() override;

  // The setters and getters of the search scopes and the predicate: any thread before the query
  // is first started, the main thread from then on.
  void setSearchScopes(std::vector<std::string> scopes);
  const std::vector<std::string>& searchScopes() const noexcept { return scopes_; }
  void setPredicate(NSPredicatePtr predicate);
  const NSPredicatePtr& predicate() const noexcept { return predicate_; }

  // Starts gathering. False (and nothing starts) when already started, without a predicate, or
  // off the main thread (logged; never an abort, in any build).
  bool startQuery();

  // Every method from here on: main thread only.

  // Stops watching; the results stay as they were. The query may be started again.
  void stopQuery();
  bool isStarted() const noexcept;    // started and not stopped (also while gathering)
  bool isGathering() const noexcept;  // started, first list not yet in
  bool isStopped() const noexcept;    // stopQuery was called (and no later startQuery)

  // While updates are disabled, changes are held back; enabling them applies the latest held
  // change (in a main-queue task) and posts its update. Updates start enabled.
  void disableUpdates();
  void enableUpdates();

  std::size_t resultCount() const noexcept;
  // The result at the index; null past the end. The item stays valid as long as it is held.
  NSMetadataItemPtr resultAtIndex(std::size_t index) const;

  std::string description() const override;

 private:
  struct State;
  void apply(MetadataQuerySource::Snapshot snapshot);

  std::unique_ptr<MetadataQuerySource> source_;
  std::vector<std::string> scopes_;
  NSPredicatePtr predicate_;
  std::shared_ptr<State> state_;
  MetadataQuerySource::Snapshot results_;  // filtered
};

}  // namespace platform
