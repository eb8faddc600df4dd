#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/Export.h"
#include "platform/Value.h"

namespace platform {

inline constexpr const char* NSApplicationDidFinishLaunchingNotification = "NSApplicationDidFinishLaunchingNotification";

struct NSNotification {
  std::string name;
  const void* object = nullptr;  // the sender, compared by identity
  std::optional<Dictionary> userInfo;
};

// The process's notification centre. Thread-safe: observers subscribe to a name, from one sender
// or from any (a null sender); posting delivers synchronously on the posting thread, in the order
// of subscription, to the observers subscribed when the post began. An observer may add or remove
// subscriptions from inside a handler.
class PLATFORM_EXPORT NSNotificationCenter {
 public:
  using Handler = std::function<void(const NSNotification&)>;

  static NSNotificationCenter& defaultCenter();

  void addObserver(const void* observer, Handler handler, std::string name, const void* object);
  // Removes every subscription of the observer.
  void removeObserver(const void* observer);
  void postNotification(const NSNotification& notification);
  void postNotificationName(std::string name, const void* object, std::optional<Dictionary> userInfo = std::nullopt);

  // How many subscriptions the observer holds (for diagnostics and tests).
  std::size_t subscriptionCount(const void* observer) const;

 private:
  struct Subscription {
    const void* observer;
    std::string name;
    const void* object;
    std::shared_ptr<Handler> handler;
    std::shared_ptr<bool> alive;
  };
  mutable std::mutex mutex_;
  std::vector<Subscription> subscriptions_;
};

}  // namespace platform
