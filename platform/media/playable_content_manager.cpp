/*
 * Connects the head unit with the application's data source and delegate. Both are held weakly, so
 * whoever installs them has to keep them alive, and the getters return null once they are gone. A
 * pick goes straight to the delegate, while a reload request only raises a counter.
 */
#include "platform/media/playable_content_manager.h"

namespace platform {

PlayableContentManager& PlayableContentManager::sharedContentManager() {
  static PlayableContentManager manager;
  return manager;
}

std::shared_ptr<PlayableContentDataSource> PlayableContentManager::dataSource() const {
  std::lock_guard lock(mutex_);
  return dataSource_.lock();
}

void PlayableContentManager::setDataSource(std::weak_ptr<PlayableContentDataSource> dataSource) {
  std::lock_guard lock(mutex_);
  dataSource_ = std::move(dataSource);
}

std::shared_ptr<PlayableContentDelegate> PlayableContentManager::delegate() const {
  std::lock_guard lock(mutex_);
  return delegate_.lock();
}

void PlayableContentManager::setDelegate(std::weak_ptr<PlayableContentDelegate> delegate) {
  std::lock_guard lock(mutex_);
  delegate_ = std::move(delegate);
}

void PlayableContentManager::reloadData() {
  std::lock_guard lock(mutex_);
  ++reloadDataCount_;
}

std::uint64_t PlayableContentManager::reloadDataCount() const {
  std::lock_guard lock(mutex_);
  return reloadDataCount_;
}

void PlayableContentManager::initiatePlaybackOfContentItemAtIndexPath(const ContentIndexPath& indexPath,
                                                                      ContentCompletionHandler completionHandler) {
  // delegate() releases the mutex before the call, so the delegate may call this manager back
  // without deadlock, and the strong reference keeps it alive meanwhile. Without a delegate the
  // completion handler is dropped uncalled.
  if (auto delegate = this->delegate()) delegate->playableContentManager(*this, indexPath, std::move(completionHandler));
}

}  // namespace platform
