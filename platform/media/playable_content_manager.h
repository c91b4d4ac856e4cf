#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/foundation/error.h"
#include "platform/media/content_item.h"

namespace platform {

// A node of the browsing tree: the child indexes from the root ([] is the root).
using ContentIndexPath = std::vector<std::size_t>;
using ContentCompletionHandler = std::function<void(std::optional<Error>)>;

class PlayableContentManager;

// Answers the head unit's questions about the tree.
class PlayableContentDataSource {
 public:
  virtual ~PlayableContentDataSource() = default;

  virtual std::int64_t numberOfChildItemsAtIndexPath(const ContentIndexPath& indexPath) = 0;
  virtual std::shared_ptr<ContentItem> contentItemAtIndexPath(const ContentIndexPath& indexPath) = 0;
  // Loads the children of a node before the head unit asks for them; answers at once by default.
  virtual void beginLoadingChildItemsAtIndexPath(const ContentIndexPath&, ContentCompletionHandler completionHandler) {
    completionHandler(std::nullopt);
  }
  virtual bool childItemsDisplayPlaybackProgressAtIndexPath(const ContentIndexPath&) { return false; }
};

// Starts what the listener picked on the head unit; the completion tells the head unit when playback
// really started (no error) or could not.
class PlayableContentDelegate {
 public:
  virtual ~PlayableContentDelegate() = default;

  virtual void playableContentManager(PlayableContentManager& manager, const ContentIndexPath& indexPath,
                                      ContentCompletionHandler completionHandler) = 0;
};

// The car head unit's side of the application. The head unit (in tests, the test) browses through
// dataSource() and picks items with initiatePlaybackOfContentItemAtIndexPath.
class PlayableContentManager {
 public:
  static PlayableContentManager& sharedContentManager();

  std::shared_ptr<PlayableContentDataSource> dataSource() const;
  void setDataSource(std::weak_ptr<PlayableContentDataSource> dataSource);
  std::shared_ptr<PlayableContentDelegate> delegate() const;
  void setDelegate(std::weak_ptr<PlayableContentDelegate> delegate);

  // Asks the head unit to read the tree again.
  void reloadData();
  // How many times reloadData was asked for since the start (the head unit's view of the requests).
  std::uint64_t reloadDataCount() const;

  // The head unit's pick: hands it to the delegate. Without a delegate nothing happens.
  void initiatePlaybackOfContentItemAtIndexPath(const ContentIndexPath& indexPath, ContentCompletionHandler completionHandler);

 private:
  PlayableContentManager() = default;

  mutable std::mutex mutex_;
  std::weak_ptr<PlayableContentDataSource> dataSource_;
  std::weak_ptr<PlayableContentDelegate> delegate_;
  std::uint64_t reloadDataCount_ = 0;
};

}  // namespace platform
