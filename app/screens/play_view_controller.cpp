#include "app/screens/play_view_controller.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "app/data/records/crash_log.h"
#include "app/data/records/pl_bookmark.h"
#include "app/screens/bookmark_view_controller.h"
#include "app/screens/image_loader.h"
#include "app/screens/screen_resources.h"
#include "app/screens/time_picker_view.h"
#include "platform/defaults/user_defaults.h"
#include "platform/dispatch/queue.h"
#include "platform/system/device.h"
#include "platform/uikit/alert.h"
#include "platform/uikit/assets.h"
#include "platform/uikit/constraints.h"
#include "platform/uikit/main_thread.h"
#include "platform/uikit/navigation.h"
#include "platform/uikit/window.h"
#include "services/crash/vadizeridar.h"
#include "widgets/progress/progress_hud.h"

namespace app {

namespace {

constexpr char kLaunchingWithBook[] = "Launching with book %@";
constexpr char kLoadingStatus[] = "Loading..";
constexpr char kPlaybackFailedTitle[] = "Playback failed";
constexpr char kPlaybackFailedMessage[] = "Unable to play chapter.  Are you connected to the internet?";
constexpr char kPlaybackFailedReasonPrefix[] = "Unable to play chapter.";
constexpr char kOKTitle[] = "OK";
constexpr char kStopPlaybackTitle[] = "Stop playback";
constexpr char kPositionFormat[] = "%.2d:%.2d";
constexpr char kPlayImage[] = "play";
constexpr char kPauseImage[] = "pause";
constexpr char kPlayDisabledImage[] = "play_disabled";
constexpr char kPauseDisabledImage[] = "pause_disabled";
constexpr char kPrevImage[] = "prev";
constexpr char kNextImage[] = "next";
constexpr char kFastForwardImage[] = "ic_ff";
constexpr char kRewindImage[] = "ic_rew";
constexpr char kPrevDisabledImage[] = "prev_disabled";
constexpr char kNextDisabledImage[] = "next_disabled";
constexpr char kFastForwardDisabledImage[] = "ic_ff_disabled";
constexpr char kRewindDisabledImage[] = "ic_rew_disabled";
constexpr char kSpeedButtonTitle[] = "Speed";
constexpr char kSpeedButtonIdentifier[] = "speedButton";
constexpr char kTimerButtonTitle[] = "Sleep";
// The notice of another device's place: "Continue from Chapter 2, 0:57 (another device)".
constexpr char kOtherDevicePlaceFormat[] = "Continue from Chapter %lld, %s (another device)";
constexpr double kNoticeHeight = 36;
constexpr double kNoticeFontSize = 14;

constexpr double kSpeedPanelWidth = 320;
constexpr double kSpeedPanelHeight = 120;
constexpr double kSpeedPanelCornerRadius = 10;
constexpr double kSpeedPanelBorderWidth = 0.5;
constexpr double kClassicBarBottom = 64;  // a 20-point status bar and a 44-point navigation bar
constexpr double kWaveformHeight = 90;
constexpr double kControlSide = 56;
constexpr double kControlsColumnWidth = 340;

const char* const kObservedNames[] = {
    kPLPlayerPlaybackStarted, kPLPlayerPlaybackPaused, kPLPlayerPlaybackError,
    kPLPlayerNewChapter,      kPLPlayerBufferingStart, kPLPlayerBufferingEnd,
    kPLPlayerDataLoaded,      kPLPlayerPosition,       kPLSleepUpdate,
    kPLPlayerPlaybackPending, kPLPlayerOtherDevicePlace,
};

std::shared_ptr<PLPlayer>& installedPlayer() {
  static std::shared_ptr<PLPlayer> player;
  return player;
}

// The playback-controls container: the five transport buttons centred in the upper row, the sleep
// timer's button and label on the left of the lower row.
class ControlsContainer : public platform::View {
 public:
  using platform::View::View;
  std::vector<std::shared_ptr<platform::View>> transport;
  std::shared_ptr<platform::View> timerButton, timerLabel;

  // Beside the cover in landscape, the controls keep the width of one column.
  platform::Size intrinsicContentSize() const override { return {kControlsColumnWidth, NoIntrinsicMetric}; }

  void layoutSubviews() override {
    platform::View::layoutSubviews();
    const double width = bounds().width();
    const double spacing = std::min(12.0, (width - kControlSide * transport.size()) / (transport.size() + 1));
    const double rowWidth = kControlSide * transport.size() + spacing * (transport.size() - 1);
    double x = (width - rowWidth) / 2;
    for (auto& button : transport) {
      button->setFrame(platform::Rect(x, 8, kControlSide, kControlSide));
      x += kControlSide + spacing;
    }
    if (timerButton) timerButton->setFrame(platform::Rect(16, 76, 60, 36));
    if (timerLabel) timerLabel->setFrame(platform::Rect(80, 76, 110, 36));
  }
};

// The search-controls bar: the position slider, and the bookmark button (showing the position) on
// its right.
class SearchControls : public platform::View {
 public:
  using platform::View::View;
  std::shared_ptr<platform::View> slider, bookmark;
  void layoutSubviews() override {
    platform::View::layoutSubviews();
    const double width = bounds().width();
    if (slider) slider->setFrame(platform::Rect(16, 6, std::max(0.0, width - 112), 32));
    if (bookmark) bookmark->setFrame(platform::Rect(width - 88, 4, 76, 36));
  }
};

// The work-art container: the cover filling it, the waveform along its bottom.
class WorkArt : public platform::View {
 public:
  using platform::View::View;
  std::shared_ptr<platform::View> cover, waveform, notice;
  void layoutSubviews() override {
    platform::View::layoutSubviews();
    const platform::Rect b = bounds();
    const double wave = std::min(kWaveformHeight, b.height() / 2);
    if (cover) cover->setFrame(platform::Rect(16, 8, std::max(0.0, b.width() - 32), std::max(0.0, b.height() - wave - 16)));
    if (waveform) waveform->setFrame(platform::Rect(0, b.height() - wave, b.width(), wave));
    // Over the top of the cover, where it does not hide the waveform.
    if (notice) notice->setFrame(platform::Rect(16, 8, std::max(0.0, b.width() - 32), kNoticeHeight));
  }
};

std::shared_ptr<platform::Button> transportButton(const char* image, const std::string& identifier) {
  auto button = platform::View::make<platform::Button>(platform::ButtonType::Custom, platform::Rect(0, 0, kControlSide, kControlSide));
  button->setImage(platform::Assets::imageNamed(image));
  button->setAccessibilityIdentifier(identifier);
  return button;
}

template <class Action>
void wire(platform::Control& control, std::weak_ptr<platform::ViewController> weak, unsigned events, Action action) {
  control.addTarget(nullptr, [weak, action](platform::Control& sender, const platform::Event*) {
    if (auto screen = std::static_pointer_cast<PLPlayViewController>(weak.lock())) action(*screen, sender);
  }, events);
}

// The scene's views, their arrangement and the wiring of each control to its action.
void buildPlayerViews(PLPlayViewController& screen) {
  const platform::Rect bounds = platform::Screen::main().bounds();
  auto root = platform::View::make(bounds);
  root->setBackgroundColor(platform::Color::systemBackground());
  std::weak_ptr<platform::ViewController> weak = screen.shared_from_this();


  auto workArt = platform::View::make<WorkArt>();
  workArt->setTranslatesAutoresizingMaskIntoConstraints(false);
  auto cover = platform::View::make<platform::ImageView>();
  cover->setContentMode(platform::ContentMode::ScaleAspectFit);
  cover->setAccessibilityIdentifier("albumCover");
  auto progress = PLProgressControl::create(platform::Rect(0, 0, bounds.width(), kWaveformHeight));
  progress->setAccessibilityIdentifier("progressControl");
  wire(*progress, weak, platform::ValueChanged, [](PLPlayViewController& s, platform::Control& sender) {
    s.setPosition(static_cast<PLProgressControl&>(sender).value());
  });
  auto notice = platform::View::make<platform::Button>(platform::ButtonType::System);
  notice->setAccessibilityIdentifier("otherDevicePlace");
  // Small enough for the whole notice on the narrowest phone.
  notice->titleLabel()->setFont(platform::Font::systemFont(kNoticeFontSize));
  notice->setBackgroundColor(platform::Color::systemBackground());
  notice->setHidden(true);
  wire(*notice, weak, platform::TouchUpInside, [](PLPlayViewController& s, platform::Control&) {
    s.continueFromOtherDevicePlace();
  });
  workArt->addSubview(cover);
  workArt->addSubview(progress);
  workArt->addSubview(notice);
  workArt->cover = cover;
  workArt->waveform = progress;
  workArt->notice = notice;

  auto search = platform::View::make<SearchControls>();
  search->setTranslatesAutoresizingMaskIntoConstraints(false);
  auto slider = platform::View::make<platform::Slider>();
  slider->setAccessibilityIdentifier("positionSlider");
  wire(*slider, weak, platform::ValueChanged, [](PLPlayViewController& s, platform::Control& sender) {
    s.setPosition(static_cast<platform::Slider&>(sender).value());
  });
  auto bookmark = platform::View::make<platform::Button>(platform::ButtonType::System);
  bookmark->setTitle(std::string("00:00"));
  bookmark->setAccessibilityIdentifier("bookmarkButton");
  wire(*bookmark, weak, platform::TouchUpInside, [](PLPlayViewController& s, platform::Control&) {
    s.performSegueWithIdentifier(kBookmarkSegue, std::any());
  });
  search->addSubview(slider);
  search->addSubview(bookmark);
  search->slider = slider;
  search->bookmark = bookmark;

  auto controls = platform::View::make<ControlsContainer>();
  controls->setTranslatesAutoresizingMaskIntoConstraints(false);
  auto rewind = transportButton(kRewindImage, "fastRewind");
  auto prev = transportButton(kPrevImage, "previous");
  auto play = transportButton(kPlayImage, "playPause");
  auto next = transportButton(kNextImage, "next");
  auto forward = transportButton(kFastForwardImage, "fastForward");
  wire(*rewind, weak, platform::TouchUpInside, [](PLPlayViewController& s, platform::Control&) { s.fastBackward(); });
  wire(*prev, weak, platform::TouchUpInside, [](PLPlayViewController& s, platform::Control&) { s.previous(); });
  wire(*play, weak, platform::TouchUpInside, [](PLPlayViewController& s, platform::Control&) { s.playPause(); });
  wire(*next, weak, platform::TouchUpInside, [](PLPlayViewController& s, platform::Control&) { s.next(); });
  wire(*forward, weak, platform::TouchUpInside, [](PLPlayViewController& s, platform::Control&) { s.fastForward(); });
  controls->transport = {rewind, prev, play, next, forward};
  for (auto& b : controls->transport) controls->addSubview(b);
  auto timer = platform::View::make<platform::Button>(platform::ButtonType::System);
  timer->setTitle(localized(kTimerButtonTitle));
  timer->setAccessibilityIdentifier("timerButton");
  wire(*timer, weak, platform::TouchUpInside, [](PLPlayViewController& s, platform::Control&) { s.showTimerOptions(); });
  auto timerLabel = platform::View::make<PLStopWatchLabel>();
  timerLabel->setAccessibilityIdentifier("timerLabel");
  timerLabel->setHidden(true);
  controls->addSubview(timer);
  controls->addSubview(timerLabel);
  controls->timerButton = timer;
  controls->timerLabel = timerLabel;

  // The containers sit directly in the content (root) view, which holds the layout's constraints.
  root->addSubview(workArt);
  root->addSubview(search);
  root->addSubview(controls);

  // The speed button sits in the navigation bar: the tablet's popover points at it, and the phone's
  // panel opens right below the bar, by the button.
  auto item = platform::BarButtonItem::withTitle(localized(kSpeedButtonTitle), platform::BarButtonItemStyle::Plain,
                                                 [weak](platform::BarButtonItem& sender) {
    if (auto s = std::static_pointer_cast<PLPlayViewController>(weak.lock())) {
      s->displaySpeedSelector(std::static_pointer_cast<platform::BarButtonItem>(sender.shared_from_this()));
    }
  });
  item->setAccessibilityIdentifier(kSpeedButtonIdentifier);
  screen.navigationItem().setRightBarButtonItem(item);
  screen.speedButtonItem = item;

  screen.contentView = root;
  screen.workArtView = workArt;
  screen.searchControlsView = search;
  screen.playBackControlsContainer = controls;
  screen.albumCover = cover;
  screen.otherDevicePlaceButton = notice;
  screen.progressControl = progress;
  screen.positionSlider = slider;
  screen.bookmarkButton = bookmark;
  screen.prevButton = prev;
  screen.playPauseButton = play;
  screen.nextButton = next;
  screen.fastForwardButton = forward;
  screen.fastRewindButton = rewind;
  screen.timerButton = timer;
  screen.timerLabel = timerLabel;
  screen.setView(root);
}

// The layout's constraints for one orientation, held by `view`. The scene's own set (`toGuide`) pins
// the edges to the safe-area guide, which follows the insets by itself; the set `updateConstraints`
// makes uses the insets of the moment as constants.
void addLayout(platform::View& view, bool landscape, bool toGuide, const std::shared_ptr<platform::View>& workArt,
               const std::shared_ptr<platform::View>& search, const std::shared_ptr<platform::View>& controls) {
  const platform::EdgeInsets safe = toGuide ? platform::EdgeInsets{} : view.safeAreaInsets();
  const double bottom = std::trunc(safe.bottom), left = std::trunc(safe.left), right = std::trunc(safe.right);
  auto self = std::static_pointer_cast<platform::View>(view.shared_from_this());
  const platform::Anchors guide = platform::safeAreaAnchorsOf(self);
  const platform::Anchors v = toGuide ? guide : platform::anchorsOf(self);
  const platform::Anchors art = platform::anchorsOf(workArt);
  const platform::Anchors bar = platform::anchorsOf(search);
  const platform::Anchors box = platform::anchorsOf(controls);
  std::vector<std::shared_ptr<platform::LayoutConstraint>> set;
  if (landscape) {
    set = {
        bar.left().constraintEqualToAnchor(platform::anchorsOf(self).left()),
        bar.right().constraintEqualToAnchor(platform::anchorsOf(self).right()),
        bar.top().constraintEqualToAnchor(guide.top()),
        bar.height().constraintEqualToConstant(kSearchControlsHeight),
        art.left().constraintEqualToAnchor(v.left(), left),
        art.right().constraintEqualToAnchor(box.left()),
        box.right().constraintEqualToAnchor(v.right(), -right),
        art.top().constraintEqualToAnchor(bar.bottom()),
        box.top().constraintEqualToAnchor(bar.bottom()),
        art.bottom().constraintEqualToAnchor(v.bottom(), -bottom),
        box.bottom().constraintEqualToAnchor(v.bottom(), -bottom),
    };
  } else {
    set = {
        art.left().constraintEqualToAnchor(v.left()),
        art.right().constraintEqualToAnchor(v.right()),
        bar.left().constraintEqualToAnchor(v.left()),
        bar.right().constraintEqualToAnchor(v.right()),
        box.left().constraintEqualToAnchor(v.left()),
        box.right().constraintEqualToAnchor(v.right()),
        art.top().constraintEqualToAnchor(guide.top()),
        art.bottom().constraintEqualToAnchor(bar.top()),
        bar.height().constraintEqualToConstant(kSearchControlsHeight),
        bar.bottom().constraintEqualToAnchor(box.top()),
        box.height().constraintEqualToConstant(kPlaybackControlsHeight),
        box.bottom().constraintEqualToAnchor(v.bottom(), -bottom),
    };
  }
  platform::LayoutConstraint::activateConstraints(set);
}

void setImages(platform::Button& button, const char* normal, const char* disabled) {
  button.setImage(platform::Assets::imageNamed(normal), platform::StateNormal);
  button.setImage(platform::Assets::imageNamed(disabled), platform::StateDisabled);
}

template <class T>
void setEnabled(const std::weak_ptr<T>& control, bool enabled) {
  if (auto c = control.lock()) c->setEnabled(enabled);
}

// What the player is doing at one moment, as the screen shows it when it comes up (it hears nothing
// while another screen covers it).
struct PlayerReading {
  std::shared_ptr<PLChapter> chapter;
  bool loading = false;    // the chosen chapter is on its way, or its sound stalls
  bool buffering = false;  // what the progress display shows: the sound waits for data
  bool hasSound = false;  // the chapter's item is there to play, pause and seek in
  bool playing = false;
  double place = 0;  // seconds into the chapter; where it is to start while it loads
  // The chosen chapter could not be played: nothing loads and there is nothing to play.
  bool failed() const { return chapter && !loading && !hasSound; }
};

PlayerReading readPlayer(const PLPlayer& player) {
  PlayerReading reading;
  reading.chapter = player.currentChapter();
  reading.buffering = player.isBuffering();
  reading.loading = player.isLoading() || reading.buffering;
  reading.hasSound = player.currentItem() != nullptr;
  // A chapter that loads to be played counts as playing: the button offers the pause that holds it.
  reading.playing = player.isPlayingOrAboutToPlay();
  const platform::MediaTime place = player.currentTime();
  reading.place = place.isNumeric() ? place.seconds() : 0;
  return reading;
}

}  // namespace

std::shared_ptr<PLPlayer> screensPlayer() {
  const auto& installed = installedPlayer();
  return installed ? installed : PLPlayer::sharedPlayer();
}

void setScreensPlayer(std::shared_ptr<PLPlayer> player) { installedPlayer() = std::move(player); }

std::shared_ptr<platform::AlertController> makePlaybackFailedAlert(const std::string& reason) {
  // The server's own answer when it gave one; the network to look at only when nothing came from it.
  const std::string message =
      reason.empty() ? localized(kPlaybackFailedMessage) : localized(kPlaybackFailedReasonPrefix) + "  " + reason;
  auto alert = platform::AlertController::make(localized(kPlaybackFailedTitle), message,
                                               platform::AlertControllerStyle::Alert);
  alert->addAction(platform::AlertAction::make(kOKTitle, platform::AlertActionStyle::Default, [](platform::AlertAction&) {}));
  return alert;
}

void addPlayerScenes(platform::Storyboard& storyboard) {
  registerSpeedSelectNib();
  storyboard.addScene(kPlayViewControllerScene, [](platform::Storyboard&) {
    auto screen = std::make_shared<PLPlayViewController>();
    screen->setViewBuilder([](platform::ViewController& c) {
      auto& player = static_cast<PLPlayViewController&>(c);
      buildPlayerViews(player);
      // The scene's own layout is the portrait one.
      addLayout(*player.view(), false, true, player.workArtView.lock(), player.searchControlsView.lock(),
                player.playBackControlsContainer.lock());
    });
    screen->addSegue(kBookmarkSegue, platform::SegueKind::Modal, [] {
      return std::make_shared<platform::NavigationController>(std::make_shared<PLBookmarkViewController>());
    });
    return screen;
  });
  storyboard.addScene(kBookmarkViewControllerScene, [](platform::Storyboard&) {
    return std::make_shared<PLBookmarkViewController>();
  });
}

PLPlayViewController::PLPlayViewController() = default;

PLPlayViewController::~PLPlayViewController() { platform::NotificationCenter::defaultCenter().removeObserver(this); }

void PLPlayViewController::viewDidLoad() {
  platform::requireMainThread("PLPlayViewController::viewDidLoad");
  platform::ViewController::viewDidLoad();
  player_ = screensPlayer();
  auto* tabs = tabBarController();
  const std::int64_t tab = tabs && tabs->selectedIndex() != platform::TabBarController::NotFound
                               ? static_cast<std::int64_t>(tabs->selectedIndex())
                               : 0;
  std::weak_ptr<platform::ViewController> weak = weak_from_this();
  platform::DispatchQueue::main()->after(kShowTabDelaySeconds, [weak, tab] {
    if (auto s = std::static_pointer_cast<PLPlayViewController>(weak.lock())) s->show(tab);
  });
  if (book_) {
    player_->setBook(book_);
    player_->playChapter(chapter_ ? chapter_->chapterId() : 0);
    syncPlayPauseButtons();
  } else {
    chapter_ = player_->currentChapter();
    book_ = chapter_ ? chapter_->book() : nullptr;
    onPlaybackStarted();
    syncPlayPauseButtons();
  }
  logLine(__func__, __LINE__, kLaunchingWithBook, book_ ? platform::Value(book_->bookID()) : platform::Value());
  if (auto* nav = navigationController(); nav && nav->viewControllers().size() == 1) {
    navigationItem().setLeftBarButtonItem(platform::BarButtonItem::withSystemItem(
        platform::BarButtonSystemItem::Done, [weak](platform::BarButtonItem&) {
          if (auto s = std::static_pointer_cast<PLPlayViewController>(weak.lock())) s->dismiss();
        }));
  }
  navigationItem().title = chapter_ ? chapter_->title().value_or("") : "";
  for (const auto* button : {&playPauseButton, &prevButton, &nextButton, &fastForwardButton, &fastRewindButton}) {
    if (auto b = button->lock()) b->setTranslatesAutoresizingMaskIntoConstraints(false);
  }
  if (auto b = prevButton.lock()) b->setImage(platform::Assets::imageNamed(kPrevDisabledImage), platform::StateDisabled);
  if (auto b = nextButton.lock()) b->setImage(platform::Assets::imageNamed(kNextDisabledImage), platform::StateDisabled);
  if (auto b = fastForwardButton.lock()) {
    b->setImage(platform::Assets::imageNamed(kFastForwardDisabledImage), platform::StateDisabled);
  }
  if (auto b = fastRewindButton.lock()) b->setImage(platform::Assets::imageNamed(kRewindDisabledImage), platform::StateDisabled);
  becomeFirstResponder();
  if (auto cover = albumCover.lock(); cover && book_) book_->loadImageInView(ImageViewTarget::make(cover));
  view()->setNeedsLayout();
}

void PLPlayViewController::viewWillAppear(bool animated) {
  platform::ViewController::viewWillAppear(animated);
  view()->setNeedsLayout();
  auto& center = platform::NotificationCenter::defaultCenter();
  center.removeObserver(this);  // what it heard while covered
  std::weak_ptr<platform::ViewController> weak = weak_from_this();
  for (const char* name : kObservedNames) {
    center.addObserver(this, name, nullptr, [weak](const platform::Notification& n) {
      if (auto s = std::static_pointer_cast<PLPlayViewController>(weak.lock())) s->receiveNotifications(n);
    });
  }
  if (auto label = timerLabel.lock()) label->update(platform::Value(player_->sleepTimerStatus()));
  // What happened while the screen was away (the bookmarks over it, or before it first showed) was not
  // heard: the screen shows the player as it is now.
  showPlayerState();
}

void PLPlayViewController::viewDidAppear(bool animated) {
  platform::ViewController::viewDidAppear(animated);
  platform::NotificationCenter::defaultCenter().post(kHideMiniPlayerNotification);
  if (platform::isLandscape(platform::Device::current().orientation())) updateConstraints(true);
  // A chapter that failed while the bookmarks covered the screen is told now, once, unless another
  // choice (a bookmark's chapter, say) has taken its place since.
  if (std::exchange(failedWhileCovered_, false) && readPlayer(*player_).failed()) onPlaybackFailed();
}

void PLPlayViewController::followChapter(const std::shared_ptr<PLChapter>& chapter) {
  chapter_ = chapter;
  // A chapter of another book (a car pick): the screen is that book's now, its cover and its bookmarks.
  if (auto book = chapter_ ? chapter_->book() : nullptr; book && book != book_) {
    book_ = book;
    if (auto cover = albumCover.lock()) book_->loadImageInView(ImageViewTarget::make(cover));
  }
}

void PLPlayViewController::showPlayerState() {
  const PlayerReading now = readPlayer(*player_);
  // Another chapter was chosen meanwhile, perhaps of another book (the car, a bookmark).
  if (now.chapter && now.chapter != chapter_) followChapter(now.chapter);
  navigationItem().title = chapter_ ? chapter_->title().value_or("") : "";
  setEnabled(prevButton, player_->hasPrevious());
  setEnabled(nextButton, player_->hasNext());
  // Play/pause is always usable: while the chapter loads it sets whether it plays once ready; after it
  // failed (or ended) play starts it again.
  setEnabled(playPauseButton, true);
  setEnabled(fastForwardButton, now.hasSound);
  setEnabled(fastRewindButton, now.hasSound);
  if (now.playing) {
    showPauseButton();
  } else {
    showPlayButton();
  }
  if (now.buffering) {
    widgets::WGProgressHUD::showWithStatus(localized(kLoadingStatus));
  } else {
    widgets::WGProgressHUD::dismiss();
  }
  auto progress = progressControl.lock();
  if (progress) progress->setPlayerItem(player_->currentItem(), chapterBookmarks());
  const platform::MediaTime duration = player_->currentChapterDuration();
  if (auto slider = positionSlider.lock(); slider && now.hasSound && duration.isValid() && !duration.isIndefinite()) {
    slider->setMaximumValue(static_cast<float>(duration.seconds()));
  }
  onPositionUpdate(now.place);
  if (progress && now.loading) progress->setRate(0);
  showOtherDevicePlace();
}

void PLPlayViewController::showOtherDevicePlace() {
  auto notice = otherDevicePlaceButton.lock();
  if (!notice) return;
  const auto& place = player_->otherDevicePlace();
  if (!place) {
    notice->setHidden(true);
    return;
  }
  const auto seconds = static_cast<long long>(std::max(0.0, place->position));
  char clock[32];
  std::snprintf(clock, sizeof clock, "%lld:%02lld", seconds / 60, seconds % 60);
  char title[160];
  std::snprintf(title, sizeof title, localized(kOtherDevicePlaceFormat).c_str(),
                static_cast<long long>(place->chapter + 1), clock);
  notice->setTitle(std::string(title), platform::StateNormal);
  notice->setHidden(false);
}

void PLPlayViewController::continueFromOtherDevicePlace() {
  player_->continueFromOtherDevicePlace();
  showOtherDevicePlace();
}

bool PLPlayViewController::bookmarksComingUp() const {
  std::shared_ptr<platform::ViewController> visible;
  if (auto* nav = navigationController()) visible = nav->visibleViewController();
  if (!visible) visible = presentedViewController();
  // The segue presents a navigation controller: its top screen is the one coming up.
  if (auto presentedNav = std::dynamic_pointer_cast<platform::NavigationController>(visible)) {
    visible = presentedNav->topViewController();
  }
  return std::dynamic_pointer_cast<PLBookmarkViewController>(visible) != nullptr;
}

void PLPlayViewController::viewWillDisappear(bool animated) {
  auto& center = platform::NotificationCenter::defaultCenter();
  center.removeObserver(this);
  if (!bookmarksComingUp()) {
    resignFirstResponder();
    widgets::WGProgressHUD::dismiss();
  } else {
    // Under the bookmarks the screen follows nothing, but the progress display it keeps closes when the
    // load it shows is over, and a failure is owed to the listener until the screen shows again.
    std::weak_ptr<platform::ViewController> weak = weak_from_this();
    center.addObserver(this, kPLPlayerBufferingEnd, nullptr, [](const platform::Notification&) {
      widgets::WGProgressHUD::dismiss();
    });
    center.addObserver(this, kPLPlayerPlaybackError, nullptr, [weak](const platform::Notification&) {
      widgets::WGProgressHUD::dismiss();
      if (auto s = std::static_pointer_cast<PLPlayViewController>(weak.lock())) s->failedWhileCovered_ = true;
    });
  }
  platform::ViewController::viewWillDisappear(animated);
}

void PLPlayViewController::viewDidDisappear(bool animated) {
  platform::ViewController::viewDidDisappear(animated);
  platform::NotificationCenter::defaultCenter().post(kShowMiniPlayerNotification);
}

void PLPlayViewController::viewWillTransitionToSize(platform::Size size, platform::TransitionCoordinator& coordinator) {
  platform::ViewController::viewWillTransitionToSize(size, coordinator);
  std::weak_ptr<platform::ViewController> weak = weak_from_this();
  coordinator.animateAlongsideTransition(
      [weak, size](platform::TransitionCoordinator&) {
        auto s = std::static_pointer_cast<PLPlayViewController>(weak.lock());
        if (!s) return;
        s->updateConstraints(size.width > size.height);
        if (s->speedSelectViewController() &&
            platform::Device::current().userInterfaceIdiom() == platform::UserInterfaceIdiom::Phone) {
          s->dismissSpeedSelector();
          s->displaySpeedSelector(nullptr);
        }
      },
      [](platform::TransitionCoordinator&) {});
}

void PLPlayViewController::prepareForSegue(platform::StoryboardSegue& segue, const std::any&) {
  if (segue.identifier() != kBookmarkSegue) return;
  auto nav = std::dynamic_pointer_cast<platform::NavigationController>(segue.destinationViewController());
  if (!nav || nav->viewControllers().empty()) return;
  if (auto bookmarks = std::dynamic_pointer_cast<PLBookmarkViewController>(nav->viewControllers().front())) {
    bookmarks->setBookmarks(book_ ? book_->bookmarks() : std::vector<std::shared_ptr<PLBookmark>>{});
  }
}

void PLPlayViewController::playPause() { player_->playPause(); }
void PLPlayViewController::next() { player_->next(); }
void PLPlayViewController::previous() { player_->previous(); }
void PLPlayViewController::fastForward() { seekBy(kSkipSeconds); }
void PLPlayViewController::fastBackward() { seekBy(-kSkipSeconds); }

void PLPlayViewController::seekBy(double delta) {
  const platform::MediaTime now = player_->currentTime();
  // Not clamped here: the player keeps seeks inside the chapter.
  player_->seekToTime(platform::MediaTime::makeWithSeconds(now.seconds() + delta, now.timescale));
}

void PLPlayViewController::setPosition(double seconds) {
  player_->seekToTime(platform::MediaTime::makeWithSeconds(static_cast<float>(seconds), kSeekTimescale));
}

void PLPlayViewController::showTimerOptions() {
  auto defaults = platform::UserDefaults::standardUserDefaults();
  std::int64_t seconds = defaults->integerForKey(kSleepDurationKey);
  if (seconds == 0) seconds = kDefaultSleepSeconds;
  auto picker = platform::View::make<PLTimePickerView>();
  picker->setTitle(localized(kStopPlaybackTitle));
  picker->setSeconds(static_cast<std::int32_t>(seconds));
  std::weak_ptr<PLTimePickerView> weakPicker = picker;
  std::weak_ptr<platform::ViewController> weak = weak_from_this();
  picker->presentInView(view(), true, [weak, weakPicker](bool confirmed) {
    auto s = std::static_pointer_cast<PLPlayViewController>(weak.lock());
    auto p = weakPicker.lock();
    if (!confirmed || !s || !p) return;
    if (!s->player_->isPlaying()) s->player_->play();
    if (p->chapterEnd()) {
      s->player_->autoPlay(false);
    } else {
      s->player_->sleepTimerStart(p->seconds());
      platform::UserDefaults::standardUserDefaults()->setInteger(p->seconds(), kSleepDurationKey);
    }
  });
}

void PLPlayViewController::displaySpeedSelector(const std::shared_ptr<platform::BarButtonItem>& sender) {
  speedSelect_ = std::make_shared<PLSpeedSelectViewController>();
  std::weak_ptr<PLPlayer> weakPlayer = player_;
  speedSelect_->setCallback([weakPlayer](float speed) {
    if (auto p = weakPlayer.lock()) p->setPlaybackSpeed(speed);
  });
  if (platform::Device::current().userInterfaceIdiom() == platform::UserInterfaceIdiom::Pad) {
    speedSelect_->setModalPresentationStyle(platform::ModalPresentationStyle::Popover);
    speedSelect_->view()->setBackgroundColor(platform::Color::systemBackground());
    if (auto* popover = speedSelect_->popoverPresentationController()) popover->barButtonItem = sender;
    presentViewController(speedSelect_, true);
  } else {
    auto root = view();
    const platform::Rect b = root->bounds();
    // A tap beside the panel closes it, and so does Escape, leaving the player open.
    dismissButton_ = platform::View::make<platform::PanelBackdrop>(platform::Rect(0, 0, b.width(), b.height()));
    dismissButton_->setAccessibilityIdentifier("speedDismiss");
    root->addSubview(dismissButton_);
    std::weak_ptr<platform::ViewController> weak = weak_from_this();
    wire(*dismissButton_, weak, platform::TouchUpInside,
         [](PLPlayViewController& s, platform::Control&) { s.dismissSpeedSelector(); });
    auto panel = speedSelect_->view();
    // Below the navigation bar whatever its height (the status bar's strip and the bar grow on newer
    // phones): as far below it as on a phone whose bar ends at 64 points.
    const double top = std::max(kSpeedPanelY, root->safeAreaInsets().top + kSpeedPanelY - kClassicBarBottom);
    panel->setFrame(platform::Rect((b.width() - kSpeedPanelWidth) / 2, top, kSpeedPanelWidth, kSpeedPanelHeight));
    panel->layer()->setCornerRadius(kSpeedPanelCornerRadius);
    panel->layer()->setBorderColor(platform::Color::lightGray());
    panel->layer()->setBorderWidth(kSpeedPanelBorderWidth);
    panel->setBackgroundColor(platform::Color::systemBackground());
    root->insertSubviewAbove(panel, dismissButton_.get());
  }
  speedSelect_->setSpeed(player_->rate());
}

void PLPlayViewController::dismissSpeedSelector() {
  if (speedSelect_ && speedSelect_->isViewLoaded()) speedSelect_->view()->removeFromSuperview();
  if (dismissButton_) dismissButton_->removeFromSuperview();
  speedSelect_.reset();
  dismissButton_.reset();
}

void PLPlayViewController::dismiss() { dismissViewControllerAnimated(true); }

void PLPlayViewController::show(std::int64_t tabIndex) {
  std::weak_ptr<platform::ViewController> weak = weak_from_this();
  platform::DispatchQueue::main()->async([weak, tabIndex] {
    auto s = weak.lock();
    if (!s || tabIndex < 0) return;
    if (auto* tabs = s->tabBarController()) tabs->setSelectedIndex(static_cast<std::size_t>(tabIndex));
  });
}

void PLPlayViewController::receiveNotifications(const platform::Notification& notification) {
  const std::string& name = notification.name;
  auto progress = progressControl.lock();
  if (name == kPLPlayerPlaybackStarted) {
    onPlaybackStarted();
  } else if (name == kPLPlayerPlaybackPaused) {
    widgets::WGProgressHUD::dismiss();
    showPlayButton();
    if (progress) progress->setRate(0);
    // The account that listened left: the player let go of the book, and so does its screen.
    if (book_ && !player_->currentBook()) dismiss();
  } else if (name == kPLPlayerPlaybackError) {
    widgets::WGProgressHUD::dismiss();
    // Nothing plays or loads any more: play is what the button offers.
    showPlayButton();
    onPlaybackFailed();
  } else if (name == kPLPlayerBufferingStart) {
    widgets::WGProgressHUD::showWithStatus(localized(kLoadingStatus));
    if (progress) progress->setRate(0);
  } else if (name == kPLPlayerBufferingEnd) {
    widgets::WGProgressHUD::dismiss();
    if (progress) progress->setRate(player_->rate());
    onChapterReady();
  } else if (name == kPLPlayerDataLoaded) {
    if (progress) {
      progress->setValue(player_->currentTime().seconds());
      progress->onBufferUpdated();
    }
    onChapterReady();
  } else if (name == kPLPlayerNewChapter) {
    onChapterLoad(std::static_pointer_cast<PLChapter>(notification.object));
    if (player_->isLoading()) {
      showOtherDevicePlace();
    } else {
      // A chapter held with nothing of it coming (the book's end went back to its start): shown whole as
      // the player holds it, its place and an empty waveform included.
      showPlayerState();
    }
  } else if (name == kPLPlayerOtherDevicePlace) {
    showOtherDevicePlace();
  } else if (name == kPLPlayerPosition) {
    const auto number = std::static_pointer_cast<platform::Value>(notification.object);
    onPositionUpdate(number ? number->doubleValue() : 0);
  } else if (name == kPLSleepUpdate) {
    const auto number = std::static_pointer_cast<platform::Value>(notification.object);
    if (auto label = timerLabel.lock()) label->update(number ? *number : platform::Value());
  } else if (name == kPLPlayerPlaybackPending) {
    // Play pressed while the chapter loads (a pause had closed the progress display): it plays once
    // ready, pause is what the button offers, and the loading shows again.
    showPauseButton();
    if (player_->isBuffering()) widgets::WGProgressHUD::showWithStatus(localized(kLoadingStatus));
  }
}

void PLPlayViewController::syncPlayPauseButtons() {
  // A chapter that loads to be played counts as playing: the button offers the pause that holds it.
  const bool playing = player_->isPlayingOrAboutToPlay();
  std::weak_ptr<platform::ViewController> weak = weak_from_this();
  platform::DispatchQueue::main()->async([weak, playing] {
    auto s = std::static_pointer_cast<PLPlayViewController>(weak.lock());
    if (!s) return;
    if (playing) s->showPauseButton();
    else s->showPlayButton();
  });
}

void PLPlayViewController::showPauseButton() {
  if (auto b = playPauseButton.lock()) setImages(*b, kPauseImage, kPauseDisabledImage);
}

void PLPlayViewController::showPlayButton() {
  if (auto b = playPauseButton.lock()) setImages(*b, kPlayImage, kPlayDisabledImage);
}

std::vector<std::shared_ptr<PLBookmark>> PLPlayViewController::chapterBookmarks() const {
  std::vector<std::shared_ptr<PLBookmark>> marks;
  if (book_ && chapter_) {
    const auto chapterId = chapter_->chapterId();
    for (const auto& mark : book_->bookmarks()) {
      if (auto c = mark->chapter(); c && c->chapterId() == chapterId) marks.push_back(mark);
    }
  }
  return marks;
}

void PLPlayViewController::onPlaybackStarted() {
  auto progress = progressControl.lock();
  if (progress) progress->setPlayerItem(player_->currentItem(), chapterBookmarks());
  const platform::MediaTime duration = player_->currentChapterDuration();
  if (duration.isValid() && !duration.isIndefinite()) {
    if (auto slider = positionSlider.lock()) {
      slider->setMaximumValue(static_cast<float>(duration.seconds()));
      slider->setValue(0);
    }
    if (progress) {
      progress->setValue(0);
      progress->setRate(player_->rate());
    }
  }
  setEnabled(playPauseButton, true);
  setEnabled(fastForwardButton, true);
  setEnabled(fastRewindButton, true);
  showPauseButton();
}

void PLPlayViewController::onChapterLoad(const std::shared_ptr<PLChapter>& chapter) {
  followChapter(chapter);
  navigationItem().title = chapter ? chapter->title().value_or("") : "";
  // Play/pause stays usable while the chapter loads: it sets whether the chapter plays once ready, and
  // shows that wish. The skips wait for the sound.
  setEnabled(playPauseButton, true);
  if (player_->isPlayingOrAboutToPlay()) {
    showPauseButton();
  } else {
    showPlayButton();
  }
  setEnabled(fastForwardButton, false);
  setEnabled(fastRewindButton, false);
  setEnabled(prevButton, player_->hasPrevious());
  setEnabled(nextButton, player_->hasNext());
  // Until its sound moves, the chapter's place is where it is to start (its beginning, a bookmark's
  // place, the book's saved place), not where the chapter it replaced was.
  const platform::MediaTime start = player_->currentTime();
  onPositionUpdate(start.isNumeric() ? start.seconds() : 0);
}

void PLPlayViewController::onChapterReady() {
  // A chapter that became ready paused (a pause pressed while it loaded) does not start playing, so
  // what playback start would set up is set up here: its waveform, its length, the skips.
  auto item = player_->currentItem();
  if (!item || item->status() != platform::PlayerItem::Status::ReadyToPlay) return;
  auto progress = progressControl.lock();
  if (progress && (!progress->waveView()->waveData() || progress->waveView()->waveData()->playerItem() != item)) {
    progress->setPlayerItem(item, chapterBookmarks());
  }
  const platform::MediaTime duration = player_->currentChapterDuration();
  if (auto slider = positionSlider.lock(); slider && duration.isValid() && !duration.isIndefinite()) {
    slider->setMaximumValue(static_cast<float>(duration.seconds()));
  }
  setEnabled(fastForwardButton, true);
  setEnabled(fastRewindButton, true);
}

void PLPlayViewController::onPositionUpdate(double seconds) {
  if (auto slider = positionSlider.lock()) slider->setValue(static_cast<float>(seconds));
  if (auto progress = progressControl.lock()) {
    progress->setValue(static_cast<float>(seconds));
    progress->setRate(player_->rate());
  }
  const auto s = static_cast<long long>(std::round(seconds));
  char title[32];
  std::snprintf(title, sizeof title, kPositionFormat, static_cast<int>(s / 60), static_cast<int>(s % 60));
  if (auto b = bookmarkButton.lock()) b->setTitle(std::string(title), platform::StateNormal);
}

void PLPlayViewController::onPlaybackFailed() {
  // The listener may press play again, which loads the chapter anew.
  setEnabled(playPauseButton, true);
  showPlayButton();
  presentViewController(makePlaybackFailedAlert(player_->playbackFailureReason()), true);
}

void PLPlayViewController::updateConstraints(bool landscape) {
  if (platform::Device::current().userInterfaceIdiom() != platform::UserInterfaceIdiom::Phone) return;
  auto root = view();
  for (const auto& c : std::vector<std::shared_ptr<platform::LayoutConstraint>>(root->constraints())) {
    if (!c->identifier.starts_with(kEncapsulatedConstraintPrefix)) root->removeConstraint(c.get());
  }
  addLayout(*root, landscape, false, workArtView.lock(), searchControlsView.lock(), playBackControlsContainer.lock());
  root->setNeedsLayout();
  root->layoutIfNeeded();
}

}  // namespace app
