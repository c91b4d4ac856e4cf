#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/foundation/value.h"

namespace platform {

struct Notification {
  std::string name;
  std::shared_ptr<void> object;  // the sender, or null
  Dictionary userInfo;

  template <typename T>
  std::shared_ptr<T> objectAs() const {
    return std::static_pointer_cast<T>(object);
  }
};

// Identifies one registration; 0 is never handed out.
using ObserverToken = std::uint64_t;

// Delivers posted notifications to the observers registered for their name (an empty name observes
// every notification) and, when an object filter is given, for that sender (compared by identity).
// `post` is synchronous: it returns after every matching observer has run, in registration order. An
// observer with a queue runs through `sync` onto that queue (inline when the poster already runs on it);
// one without runs on the posting thread. Observers may add or remove observers while a notification is
// delivered: one removed before its turn is not called; one added is called from the next post on.
class NotificationCenter {
 public:
  using Block = std::function<void(const Notification&)>;

  static NotificationCenter& defaultCenter();

  NotificationCenter();
  NotificationCenter(const NotificationCenter&) = delete;
  NotificationCenter& operator=(const NotificationCenter&) = delete;

  // Registration removed by its token; `queue` may be null (posting thread).
  ObserverToken addObserverForName(std::string name, const void* object, std::shared_ptr<DispatchQueue> queue,
                                   Block block);
  // Registration of `owner` (any identity, usually `this`), removed with the owner's other registrations;
  // runs on the posting thread.
  ObserverToken addObserver(const void* owner, std::string name, const void* object, Block block);

  void removeObserver(ObserverToken token);
  // Every registration of `owner`.
  void removeObserver(const void* owner);
  // The registrations of `owner` for `name` (empty: any) and `object` (null: any).
  void removeObserver(const void* owner, const std::string& name, const void* object = nullptr);

  void post(const Notification& notification);
  void post(std::string name, std::shared_ptr<void> object = {}, Dictionary userInfo = {});

  // How many live registrations observe exactly `name`; lets tests see that a registration was replaced
  // rather than added again.
  std::size_t observerCount(const std::string& name);

 private:
  struct Observer;
  ObserverToken add(const void* owner, std::string name, const void* object, std::shared_ptr<DispatchQueue> queue,
                    Block block);
  void removeWhere(const std::function<bool(const Observer&)>& condition);

  std::mutex mutex_;
  ObserverToken nextToken_ = 1;
  std::vector<std::shared_ptr<Observer>> observers_;
};

}  // namespace platform
