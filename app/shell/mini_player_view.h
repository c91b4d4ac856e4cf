// The mini player: the small bar that shows what the player is playing while the listener browses
// (the book's cover, "book title - chapter title", play/pause, a thin progress bar and a spinner over
// the cover while buffering). Tapping it anywhere asks its delegate (the tab bar controller) to open the
// player screen. It observes nothing itself: its host calls `refresh`, `setPosition` and
// `showBuffering` as the player reports.
// Its subviews come from the interface file "MiniPlayer" (registered by `registerMiniPlayerNib`).
// Owned by its host's view (std::shared_ptr, made with `make`); main thread only. Nothing fails: with no
// chapter in the player the bar hides itself and changes nothing else.
#pragma once

#include <memory>

#include "app/playback/pl_player.h"
#include "app/data/records/pl_chapter.h"
#include "platform/foundation/value.h"
#include "platform/uikit/control.h"
#include "platform/uikit/controls.h"
#include "platform/uikit/gesture.h"
#include "platform/uikit/view.h"

namespace app {

inline constexpr char kMiniPlayerNib[] = "MiniPlayer";
inline constexpr char kPlayImage[] = "play";
inline constexpr char kPauseImage[] = "pause";
inline constexpr char kPlayDisabledImage[] = "play_disabled";
inline constexpr char kPauseDisabledImage[] = "pause_disabled";
// Accessibility identifiers of the bar and its parts, for people and tests finding them.
inline constexpr char kMiniPlayerIdentifier[] = "MiniPlayer";
inline constexpr char kMiniPlayerTitleIdentifier[] = "MiniPlayer.title";
inline constexpr char kMiniPlayerPlayPauseIdentifier[] = "MiniPlayer.playPause";

class PLMiniPlayerViewDelegate {
 public:
  virtual ~PLMiniPlayerViewDelegate() = default;
  virtual void transitionToPlayView() = 0;
};

// Registers the "MiniPlayer" interface file (start-up, main thread).
void registerMiniPlayerNib();

class PLMiniPlayerView : public platform::View {
 public:
  // A bar over `player` (null: the shared player), with `customInit` run.
  static std::shared_ptr<PLMiniPlayerView> make(const platform::Rect& frame, std::shared_ptr<PLPlayer> player = nullptr);

  PLMiniPlayerView(const platform::Rect& frame, std::shared_ptr<PLPlayer> player);

  // Loads "MiniPlayer" with this view as owner, fills the bounds with its root view, takes the player
  // and adds the tap on the whole bar.
  void customInit();

  void playPause();
  void viewDetails();
  void handleGesture(platform::GestureRecognizer& recognizer);
  // Keys: the bar is a stop of the ring (its play button another); Return or Space opens the player,
  // as a tap on the bar does.
  bool canTakeKeyFocus() const override { return true; }
  bool keyActivate() override {
    viewDetails();
    return true;
  }
  // Brings the whole bar up to date from the player.
  void refresh();
  void syncPlayPauseButtons();
  void showPauseButton();
  void showPlayButton();
  void showBuffering(bool buffering);
  // Seconds into the chapter (a number value); the bar shows them against the chapter's duration.
  void setPosition(const platform::Value& seconds);

  const std::shared_ptr<PLPlayer>& player() const { return player_; }
  const std::shared_ptr<PLChapter>& currentChapter() const { return currentChapter_; }

  // Outlets, connected by the interface file.
  std::shared_ptr<platform::View> contentView() const { return contentView_; }
  void setContentView(std::shared_ptr<platform::View> v) { contentView_ = std::move(v); }
  std::shared_ptr<platform::Label> titleLabel() const { return titleLabel_; }
  void setTitleLabel(std::shared_ptr<platform::Label> v) { titleLabel_ = std::move(v); }
  std::shared_ptr<platform::ImageView> coverImageView() const { return coverImageView_; }
  void setCoverImageView(std::shared_ptr<platform::ImageView> v) { coverImageView_ = std::move(v); }
  std::shared_ptr<platform::View> imageOverlay() const { return imageOverlay_.lock(); }
  void setImageOverlay(const std::shared_ptr<platform::View>& v) { imageOverlay_ = v; }
  std::shared_ptr<platform::Button> playPauseButton() const { return playPauseButton_; }
  void setPlayPauseButton(std::shared_ptr<platform::Button> v) { playPauseButton_ = std::move(v); }
  std::shared_ptr<platform::ProgressView> progressBar() const { return progressBar_.lock(); }
  void setProgressBar(const std::shared_ptr<platform::ProgressView>& v) { progressBar_ = v; }
  std::shared_ptr<platform::ActivityIndicatorView> activityIndicator() const { return activityIndicator_.lock(); }
  void setActivityIndicator(const std::shared_ptr<platform::ActivityIndicatorView>& v) { activityIndicator_ = v; }

  std::shared_ptr<PLMiniPlayerViewDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<PLMiniPlayerViewDelegate> d) { delegate_ = std::move(d); }

 private:
  std::shared_ptr<PLPlayer> player_;
  std::shared_ptr<PLChapter> currentChapter_;
  std::shared_ptr<platform::View> contentView_;
  std::shared_ptr<platform::Label> titleLabel_;
  std::shared_ptr<platform::ImageView> coverImageView_;
  std::weak_ptr<platform::View> imageOverlay_;
  std::shared_ptr<platform::Button> playPauseButton_;
  std::weak_ptr<platform::ProgressView> progressBar_;
  std::weak_ptr<platform::ActivityIndicatorView> activityIndicator_;
  std::weak_ptr<PLMiniPlayerViewDelegate> delegate_;
};

}  // namespace app
