// The full-screen player: the book's cover with the chapter's waveform, the chapter title in the
// navigation bar, play/pause, previous and next chapter, 15-second skips, the position slider, the
// position on the bookmark button, the remaining sleep time, and the sleep-timer and speed pickers. It
// plays nothing itself: every control goes to the player, and the screen follows the player's
// notifications while it is on screen. It asks the tab bar to hide the mini player while it shows
// ("PLHideMiniPlayer") and to show it again when it goes ("PLShowMiniPlayer"). The bookmarks screen is
// reached through the segue "BookmarkSegue" (a navigation controller holding it).
//
// The scene "PLPlayViewController" of the application's storyboard (`addPlayerScenes`) builds the views
// and wires each control to its action. On a phone `updateConstraints` lays the three containers out for
// portrait or landscape from the safe-area insets; a tablet keeps the scene's layout.
// Each time it comes up it shows the player as it is at that moment (it follows the notifications only
// while on screen). Owned by whoever presents it (std::shared_ptr); main thread only. Failures of
// playback show the "Playback failed" alert and leave the screen open with play pressable; a failure
// while the bookmarks covered it is told once when it shows again.
#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <vector>

#include "app/data/records/pl_book.h"
#include "app/data/records/pl_chapter.h"
#include "app/playback/pl_player.h"
#include "app/screens/player_speed_select.h"
#include "app/screens/player_stop_watch_label.h"
#include "app/screens/progress_control.h"
#include "platform/notifications/notification_center.h"
#include "platform/uikit/alert.h"
#include "platform/uikit/controls.h"
#include "platform/uikit/storyboard.h"

namespace app {

inline constexpr char kPlayViewControllerScene[] = "PLPlayViewController";
inline constexpr char kBookmarkSegue[] = "BookmarkSegue";
inline constexpr char kHideMiniPlayerNotification[] = "PLHideMiniPlayer";
inline constexpr char kShowMiniPlayerNotification[] = "PLShowMiniPlayer";
inline constexpr char kSleepDurationKey[] = "sleep_duration";
inline constexpr std::int64_t kDefaultSleepSeconds = 600;
inline constexpr double kSkipSeconds = 15.0;
inline constexpr std::int32_t kSeekTimescale = 600;
inline constexpr double kShowTabDelaySeconds = 0.5;
inline constexpr double kSearchControlsHeight = 44;
inline constexpr double kPlaybackControlsHeight = 120;
inline constexpr double kSpeedPanelY = 80;
inline constexpr char kEncapsulatedConstraintPrefix[] = "UIView-Encapsulated";

// The player the player screens drive: the shared player unless one was installed (tests); null
// restores the shared one.
std::shared_ptr<PLPlayer> screensPlayer();
void setScreensPlayer(std::shared_ptr<PLPlayer> player);

// The "Playback failed" alert with its OK button, as the player screen shows it; the tab bar shows the
// same one while the listener is elsewhere. `reason` is the player's playbackFailureReason: what the
// server answered, said in the alert; empty, the alert asks about the listener's connection. Main thread.
std::shared_ptr<platform::AlertController> makePlaybackFailedAlert(const std::string& reason = {});

// Adds the player scene (with its "BookmarkSegue") to a storyboard, and registers the speed panel's
// interface file. Start-up, main thread.
void addPlayerScenes(platform::Storyboard& storyboard);

class PLPlayViewController : public platform::ViewController {
 public:
  PLPlayViewController();
  ~PLPlayViewController() override;

  // Set before the view loads to play that chapter of that book; else the player's chapter is shown.
  const std::shared_ptr<PLBook>& book() const { return book_; }
  void setBook(std::shared_ptr<PLBook> book) { book_ = std::move(book); }
  const std::shared_ptr<PLChapter>& chapter() const { return chapter_; }
  void setChapter(std::shared_ptr<PLChapter> chapter) { chapter_ = std::move(chapter); }
  const std::shared_ptr<PLPlayer>& player() const { return player_; }

  // Outlets (set by the scene).
  std::weak_ptr<platform::Slider> positionSlider;
  std::weak_ptr<PLProgressControl> progressControl;
  std::weak_ptr<platform::View> playBackControlsContainer;
  std::weak_ptr<platform::View> workArtView;
  std::weak_ptr<platform::View> searchControlsView;
  std::weak_ptr<platform::Button> prevButton;
  std::weak_ptr<platform::Button> playPauseButton;
  std::weak_ptr<platform::Button> nextButton;
  std::weak_ptr<platform::Button> fastForwardButton;
  std::weak_ptr<platform::Button> fastRewindButton;
  std::weak_ptr<PLStopWatchLabel> timerLabel;
  std::weak_ptr<platform::Button> bookmarkButton;
  std::weak_ptr<platform::View> contentView;
  std::weak_ptr<platform::Button> timerButton;
  std::weak_ptr<platform::ImageView> albumCover;
  // The notice of another device's place of the book (hidden while there is none); a tap goes there.
  std::weak_ptr<platform::Button> otherDevicePlaceButton;
  // The bar button item the speed popover points at on a tablet.
  std::weak_ptr<platform::BarButtonItem> speedButtonItem;

  // The speed picker and, on a phone, the full-screen button behind it, while shown.
  std::shared_ptr<PLSpeedSelectViewController> speedSelectViewController() const { return speedSelect_; }
  std::shared_ptr<platform::Button> dismissButton() const { return dismissButton_; }

  // Life cycle.
  void viewDidLoad() override;
  void viewWillAppear(bool animated) override;
  void viewDidAppear(bool animated) override;
  void viewWillDisappear(bool animated) override;
  void viewDidDisappear(bool animated) override;
  void viewWillTransitionToSize(platform::Size size, platform::TransitionCoordinator& coordinator) override;
  bool canBecomeFirstResponder() const override { return true; }
  void prepareForSegue(platform::StoryboardSegue& segue, const std::any& sender) override;

  // Control actions.
  void playPause();
  void next();
  void previous();
  void fastForward();
  void fastBackward();
  // `seconds`: the value of the slider or the progress control that moved.
  void setPosition(double seconds);
  void showTimerOptions();
  void displaySpeedSelector(const std::shared_ptr<platform::BarButtonItem>& sender);
  void dismissSpeedSelector();
  void dismiss();

  void show(std::int64_t tabIndex);
  void receiveNotifications(const platform::Notification& notification);
  void syncPlayPauseButtons();
  void showPauseButton();
  void showPlayButton();
  void onPlaybackStarted();
  void onChapterLoad(const std::shared_ptr<PLChapter>& chapter);
  // The chosen chapter's sound is there (also when it became ready paused): its waveform, length and
  // skips.
  void onChapterReady();
  void onPositionUpdate(double seconds);
  void onPlaybackFailed();
  void updateConstraints(bool landscape);
  // Shows the player as it is now (chapter, loading, playing, place): what the screen did not hear
  // while it was away.
  void showPlayerState();
  // The notice, as the player's offer of another device's place is now.
  void showOtherDevicePlace();
  void continueFromOtherDevicePlace();

 private:
  void seekBy(double delta);
  // Takes the chapter, and its book when that is another one.
  void followChapter(const std::shared_ptr<PLChapter>& chapter);
  // The bookmarks of the book shown that lie in the chapter shown.
  std::vector<std::shared_ptr<PLBookmark>> chapterBookmarks() const;
  bool bookmarksComingUp() const;

  std::shared_ptr<PLPlayer> player_;
  std::shared_ptr<PLBook> book_;
  std::shared_ptr<PLChapter> chapter_;
  std::shared_ptr<PLSpeedSelectViewController> speedSelect_;
  std::shared_ptr<platform::Button> dismissButton_;
  // A chapter failed while the bookmarks covered the screen: told when it shows again.
  bool failedWhileCovered_ = false;
};

}  // namespace app
