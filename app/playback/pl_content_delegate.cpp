/*
 * Turns a pick at an index path into a book to play and holds the head unit's completion until the
 * player reports back. The path is looked up in the data source's cached entries, the completion
 * is stored, observers are registered, and the player is asked on a later turn of the main queue.
 * `notificationReceived` then takes the stored completion and answers it. That one stored
 * completion is the whole waiting state, so at most one pick waits at a time.
 */
#include "app/playback/pl_content_delegate.h"

#include <cassert>
#include <mutex>
#include <utility>

#include "app/data/records/pl_book.h"
#include "app/data/records/pl_favorite.h"
#include "app/playback/pl_content_data_source.h"
#include "app/playback/pl_player.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/run_loop.h"
#include "platform/foundation/thread_annotations.h"
#include "platform/system/application.h"

namespace app {

namespace {

// The lock covers just this slot. Callers get their own shared_ptr copy, so a delegate in use
// outlives its replacement here.
struct InstalledDelegate {
  platform::Mutex mutex;
  std::shared_ptr<PLContentDelegate> delegate PL_GUARDED_BY(mutex);
};

InstalledDelegate& installedDelegate() {
  static InstalledDelegate installed;
  return installed;
}

// One error serves an unplayable pick, a superseded one and a failed start, so the head unit
// cannot tell them apart.
platform::Error delegateError() { return platform::Error(kPLContentDelegateErrorDomain, kPLContentDelegateErrorCode); }

}  // namespace

PLContentDelegate::PLContentDelegate(std::shared_ptr<PLPlayer> player,
                                     std::shared_ptr<PLContentDataSource> contentDataSource)
    : player_(std::move(player)), contentDataSource_(std::move(contentDataSource)) {}

// The observations are keyed by the raw `this`, so they have to go before the address can be
// reused.
PLContentDelegate::~PLContentDelegate() { platform::NotificationCenter::defaultCenter().removeObserver(this); }

// The constructor is private, which rules out make_shared; shared ownership is needed because
// `weak_from_this` feeds the observers.
std::shared_ptr<PLContentDelegate> PLContentDelegate::create(std::shared_ptr<PLPlayer> player,
                                                             std::shared_ptr<PLContentDataSource> contentDataSource) {
  return std::shared_ptr<PLContentDelegate>(new PLContentDelegate(std::move(player), std::move(contentDataSource)));
}

std::shared_ptr<PLContentDelegate> PLContentDelegate::installed() {
  auto& slot = installedDelegate();
  platform::MutexLock lock(slot.mutex);
  return slot.delegate;
}

void PLContentDelegate::installShared(std::shared_ptr<PLContentDelegate> delegate) {
  auto& slot = installedDelegate();
  platform::MutexLock lock(slot.mutex);
  slot.delegate = std::move(delegate);
}

// The slot is asked on every call, so a delegate installed later wins over the one made here,
// which is never put in the slot.
std::shared_ptr<PLContentDelegate> PLContentDelegate::sharedInstance() {
  if (auto delegate = installed()) return delegate;
  static std::once_flag once;
  static std::shared_ptr<PLContentDelegate> made;
  std::call_once(once, [] { made = create(PLPlayer::sharedPlayer(), PLContentDataSource::sharedInstance()); });
  return made;
}

void PLContentDelegate::playableContentManager(platform::PlayableContentManager&,
                                               const platform::ContentIndexPath& indexPath,
                                               platform::ContentCompletionHandler completionHandler) {
  assert(platform::isMainThread());
  std::shared_ptr<PLBook> book;
  if (contentDataSource_) {
    const auto entry = contentDataSource_->objectAtIndexPath(indexPath).asObject();
    book = std::dynamic_pointer_cast<PLBook>(entry);
    // The favourite's object replaces the first cast's result, so a favourite of anything but a
    // book leaves `book` null.
    if (auto favorite = std::dynamic_pointer_cast<PLFavorite>(entry)) {
      book = std::dynamic_pointer_cast<PLBook>(favorite->getObject());
    }
  }
  if (!book) {
    // Nothing to play: the player would post nothing and the head unit would wait for a later pick.
    if (completionHandler) completionHandler(delegateError());
    return;
  }
  if (onCompletion_) {
    auto superseded = std::move(onCompletion_);
    onCompletion_ = nullptr;
    superseded(delegateError());
  }
  onCompletion_ = std::move(completionHandler);
  // Observing comes before the player is asked: for a book it already holds ready, `playBook` can
  // post the start during the call itself.
  awaitPlayNotification();
  std::weak_ptr<PLPlayer> weakPlayer = player_;
  platform::DispatchQueue::main()->async([weakPlayer, book] {
    if (auto player = weakPlayer.lock()) player->playBook(book);
  });
}

void PLContentDelegate::awaitPlayNotification() {
  auto& center = platform::NotificationCenter::defaultCenter();
  std::weak_ptr<PLContentDelegate> weakSelf = weak_from_this();
  for (const char* name : {kPLPlayerPlaybackStarted, kPLPlayerPlaybackError}) {
    center.addObserver(this, name, nullptr, [weakSelf](const platform::Notification& notification) {
      if (auto self = weakSelf.lock()) self->notificationReceived(notification);
    });
  }
}

void PLContentDelegate::notificationReceived(const platform::Notification& notification) {
  // Without a waiting pick, playback started elsewhere must not toggle remote-control events.
  if (!onCompletion_) return;
  auto application = platform::Application::shared();
  application->endReceivingRemoteControlEvents();
  // Emptied before the call, so a pick made from inside the completion finds nothing to supersede.
  auto completion = std::move(onCompletion_);
  onCompletion_ = nullptr;
  // Stop observing before the head unit hears the answer: a pick it makes from there observes anew.
  platform::NotificationCenter::defaultCenter().removeObserver(this);
  if (notification.name == kPLPlayerPlaybackStarted) {
    completion(std::nullopt);
  } else {
    completion(delegateError());
  }
  application->beginReceivingRemoteControlEvents();
}

}  // namespace app
