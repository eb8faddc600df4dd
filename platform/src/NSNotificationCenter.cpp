#include "platform/NSNotificationCenter.h"

#include <algorithm>
#include <exception>

#include "platform/NSLog.h"

namespace platform {

NSNotificationCenter& NSNotificationCenter::defaultCenter() {
  static NSNotificationCenter* center = new NSNotificationCenter();  // lives until the process ends
  return *center;
}

void NSNotificationCenter::addObserver(const void* observer, Handler handler, std::string name, const void* object) {
  std::lock_guard lock(mutex_);
  subscriptions_.push_back({observer, std::move(name), object, std::make_shared<Handler>(std::move(handler)),
                            std::make_shared<bool>(true)});
}

void NSNotificationCenter::removeObserver(const void* observer) {
  std::lock_guard lock(mutex_);
  std::erase_if(subscriptions_, [&](Subscription& s) {
    if (s.observer != observer) return false;
    *s.alive = false;  // a post in progress on another thread skips it from now on
    return true;
  });
}

void NSNotificationCenter::postNotification(const NSNotification& notification) {
  std::vector<std::pair<std::shared_ptr<Handler>, std::shared_ptr<bool>>> targets;
  {
    std::lock_guard lock(mutex_);
    for (const auto& s : subscriptions_) {
      if (s.name == notification.name && (s.object == nullptr || s.object == notification.object))
        targets.emplace_back(s.handler, s.alive);
    }
  }
  for (auto& [handler, alive] : targets) {
    bool stillSubscribed;
    {
      std::lock_guard lock(mutex_);
      stillSubscribed = *alive;
    }
    if (!stillSubscribed) continue;
    // A handler that fails must not take the poster down (the store's thread, the main queue)
    // nor keep the other observers from hearing of it.
    try {
      (*handler)(notification);
    } catch (const std::exception& e) {
      NSLog("notification handler for %@ failed: %@", notification.name, e.what());
    } catch (...) {
      NSLog("notification handler for %@ failed", notification.name);
    }
  }
}

void NSNotificationCenter::postNotificationName(std::string name, const void* object, std::optional<Dictionary> userInfo) {
  postNotification(NSNotification{std::move(name), object, std::move(userInfo)});
}

std::size_t NSNotificationCenter::subscriptionCount(const void* observer) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(subscriptions_.begin(), subscriptions_.end(), [&](const Subscription& s) { return s.observer == observer; }));
}

}  // namespace platform
