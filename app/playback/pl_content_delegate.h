// Starts playback when the listener picks a playable item in the car head unit's browsing tree, and
// tells the head unit when the player has really started or failed. The pick's entry is a book, or a
// favourite of a book; anything else is answered with the error at once. While a pick waits, the
// delegate observes the player's "PLPlayerPlaybackStarted" and "PLPlayerPlaybackError"; the first of
// them answers the head unit and ends the wait, with remote-control events turned off and on again
// around the answer. A new pick while one waits gives up the earlier one ("PLContentDelegateErrorDomain"
// -1).
//
// Made by the launch's composition (installed for the head unit there) or once on first use over the
// shared player and car data source. Owned through std::shared_ptr; main thread only: the head unit's
// request, the player's notifications and the waiting completion all live there.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/media/playable_content_manager.h"
#include "platform/notifications/notification_center.h"

namespace app {

class PLContentDataSource;
class PLPlayer;

inline constexpr const char* kPLContentDelegateErrorDomain = "PLContentDelegateErrorDomain";
inline constexpr std::int64_t kPLContentDelegateErrorCode = -1;

class PLContentDelegate final : public platform::PlayableContentDelegate,
                                public std::enable_shared_from_this<PLContentDelegate> {
 public:
  static std::shared_ptr<PLContentDelegate> create(std::shared_ptr<PLPlayer> player,
                                                   std::shared_ptr<PLContentDataSource> contentDataSource);
  // The installed delegate, else one made once on first use over the shared player and data source.
  static std::shared_ptr<PLContentDelegate> sharedInstance();
  static std::shared_ptr<PLContentDelegate> installed();
  // Installs (or, with null, removes) the process's delegate. Main thread.
  static void installShared(std::shared_ptr<PLContentDelegate> delegate);

  ~PLContentDelegate() override;
  PLContentDelegate(const PLContentDelegate&) = delete;
  PLContentDelegate& operator=(const PLContentDelegate&) = delete;

  void playableContentManager(platform::PlayableContentManager& manager, const platform::ContentIndexPath& indexPath,
                              platform::ContentCompletionHandler completionHandler) override;
  void awaitPlayNotification();
  void notificationReceived(const platform::Notification& notification);

  const std::shared_ptr<PLPlayer>& player() const { return player_; }
  const std::shared_ptr<PLContentDataSource>& contentDataSource() const { return contentDataSource_; }
  // Whether a head-unit request waits for the player.
  bool isWaiting() const { return static_cast<bool>(onCompletion_); }

 private:
  PLContentDelegate(std::shared_ptr<PLPlayer> player, std::shared_ptr<PLContentDataSource> contentDataSource);

  std::shared_ptr<PLPlayer> player_;
  std::shared_ptr<PLContentDataSource> contentDataSource_;
  // Main thread only.
  platform::ContentCompletionHandler onCompletion_;
};

}  // namespace app
