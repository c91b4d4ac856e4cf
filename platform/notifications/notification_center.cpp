/*
 * Keeps the list of registrations and hands each posted notification to those that match. Both
 * ways of registering end in `add` and the removals in `removeWhere`; the list and the token
 * counter are touched only under `mutex_`. `post` copies the matching entries under that lock and
 * calls them after releasing it. The `removed` flag joins the two sides: removal sets it, and a
 * delivery under way reads it before each call.
 */
#include "platform/notifications/notification_center.h"

#include <algorithm>
#include <atomic>

namespace platform {

struct NotificationCenter::Observer {
  ObserverToken token;
  const void* owner;
  std::string name;
  const void* object;
  std::shared_ptr<DispatchQueue> queue;
  Block block;
  // Atomic because a delivery reads it without holding `mutex_`, possibly while another thread
  // removes the entry.
  std::atomic<bool> removed{false};

  bool matches(const Notification& notification) const {
    return (name.empty() || name == notification.name) && (!object || object == notification.object.get());
  }
};

NotificationCenter& NotificationCenter::defaultCenter() {
  // Never destroyed: threads may still post while the process exits.
  static auto* center = new NotificationCenter;
  return *center;
}

NotificationCenter::NotificationCenter() = default;

ObserverToken NotificationCenter::addObserverForName(std::string name, const void* object,
                                                     std::shared_ptr<DispatchQueue> queue, Block block) {
  // With a null owner, the registration can be removed only by its token.
  return add(nullptr, std::move(name), object, std::move(queue), std::move(block));
}

ObserverToken NotificationCenter::addObserver(const void* owner, std::string name, const void* object, Block block) {
  return add(owner, std::move(name), object, nullptr, std::move(block));
}

ObserverToken NotificationCenter::add(const void* owner, std::string name, const void* object,
                                      std::shared_ptr<DispatchQueue> queue, Block block) {
  auto observer = std::make_shared<Observer>();
  observer->owner = owner;
  observer->name = std::move(name);
  observer->object = object;
  observer->queue = std::move(queue);
  observer->block = std::move(block);
  // Token and list position are taken under one lock, so list order is token order (1, 2, 3...),
  // the order `post` delivers in.
  std::lock_guard lock(mutex_);
  observer->token = nextToken_++;
  observers_.push_back(observer);
  return observer->token;
}

void NotificationCenter::removeObserver(ObserverToken token) {
  removeWhere([token](const Observer& observer) { return observer.token == token; });
}

std::size_t NotificationCenter::observerCount(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  // An empty `name` counts only the registrations made with an empty name; it is no wildcard here.
  return static_cast<std::size_t>(std::count_if(observers_.begin(), observers_.end(), [&](const auto& observer) {
    return observer->name == name && !observer->removed.load();
  }));
}

void NotificationCenter::removeObserver(const void* owner) {
  // Without the null check, a null owner would match every registration made through
  // `addObserverForName`.
  removeWhere([owner](const Observer& observer) { return owner && observer.owner == owner; });
}

void NotificationCenter::removeObserver(const void* owner, const std::string& name, const void* object) {
  removeWhere([&](const Observer& observer) {
    return owner && observer.owner == owner && (name.empty() || observer.name == name) &&
           (!object || observer.object == object);
  });
}

void NotificationCenter::removeWhere(const std::function<bool(const Observer&)>& condition) {
  std::lock_guard lock(mutex_);
  std::erase_if(observers_, [&](const std::shared_ptr<Observer>& observer) {
    if (!condition(*observer)) return false;
    // A `post` that copied this entry earlier still holds it, and learns of the removal only
    // through this flag.
    observer->removed = true;
    return true;
  });
}

void NotificationCenter::post(const Notification& notification) {
  std::vector<std::shared_ptr<Observer>> matching;
  {
    std::lock_guard lock(mutex_);
    for (const auto& observer : observers_) {
      // The shared copy keeps a block alive even when it removes its own registration while
      // running.
      if (observer->matches(notification)) matching.push_back(observer);
    }
  }
  // `mutex_` is not recursive: calling blocks under it would deadlock once one adds, removes or
  // posts.
  for (const auto& observer : matching) {
    const auto deliver = [&] {
      if (!observer->removed) observer->block(notification);
    };
    if (observer->queue) {
      // `deliver` captures by reference, which holds because `sync` returns only after running it.
      observer->queue->sync(deliver);
    } else {
      deliver();
    }
  }
}

void NotificationCenter::post(std::string name, std::shared_ptr<void> object, Dictionary userInfo) {
  post(Notification{std::move(name), std::move(object), std::move(userInfo)});
}

}  // namespace platform
