/*
 * Builds the small player bar and keeps it in step with the player. The registered builder makes
 * the view tree in code and hands its parts to the owning bar through the outlet setters; the bar
 * then attaches the tree to itself. A full refresh reads chapter, button state, position and
 * buffering from the player, while position and buffering can also be set alone for frequent
 * reports. The last chapter shown is remembered, so that cover and title are worked on only when
 * it changes.
 */
#include "app/shell/mini_player_view.h"

#include <string>
#include <vector>

#include "app/data/records/pl_book.h"
#include "app/screens/image_loader.h"
#include "platform/dispatch/queue.h"
#include "platform/uikit/assets.h"
#include "platform/uikit/storyboard.h"

namespace app {

namespace {
constexpr char kTitleFormatSeparator[] = " - ";  // "%@ - %@": book title, chapter title
constexpr double kCoverSide = 50;
constexpr double kButtonSide = 44;
constexpr double kOverlayAlpha = 0.5;
constexpr double kProgressHeight = 2;

// The interface file's views: the cover with its veil and spinner at the left, the title line, the
// play/pause button at the right and the progress bar along the bottom edge.
std::vector<std::shared_ptr<platform::View>> buildMiniPlayer(platform::Responder* owner) {
  using platform::Rect;
  // An owner of another type still gets the tree, laid out at 375 by 50 and connected to nothing.
  auto* bar = dynamic_cast<PLMiniPlayerView*>(owner);
  const double width = bar ? bar->bounds().size.width : 375;
  const double height = bar ? bar->bounds().size.height : kCoverSide;
  auto root = platform::View::make(Rect{0, 0, width, height});
  root->setBackgroundColor(platform::Color::secondarySystemBackground());
  root->setAutoresizingMask(platform::FlexibleWidth | platform::FlexibleHeight);
  auto cover = platform::View::make<platform::ImageView>(Rect{0, 0, kCoverSide, height});
  cover->setContentMode(platform::ContentMode::ScaleAspectFill);
  cover->setClipsToBounds(true);
  auto overlay = platform::View::make(Rect{0, 0, kCoverSide, height});
  overlay->setBackgroundColor(platform::Color::white(0, kOverlayAlpha));
  overlay->setHidden(true);
  auto spinner = platform::View::make<platform::ActivityIndicatorView>(platform::ActivityIndicatorView::Style::Medium);
  spinner->setFrame(Rect{(kCoverSide - 20) / 2, (height - 20) / 2, 20, 20});
  spinner->setHidden(true);
  // At width 375 the title starts at 58 and is 375 - 50 - 44 - 16 = 265 wide, so it ends at 323, 4
  // points before the button at 327.
  auto title = platform::View::make<platform::Label>(Rect{kCoverSide + 8, 0, width - kCoverSide - kButtonSide - 16, height});
  title->setFont(platform::Font::systemFont(14));
  title->setAccessibilityIdentifier(kMiniPlayerTitleIdentifier);
  title->setAutoresizingMask(platform::FlexibleWidth);
  auto button = platform::View::make<platform::Button>(platform::ButtonType::Custom,
                                                       Rect{width - kButtonSide - 4, (height - kButtonSide) / 2,
                                                            kButtonSide, kButtonSide});
  button->setAccessibilityIdentifier(kMiniPlayerPlayPauseIdentifier);
  button->setAutoresizingMask(platform::FlexibleLeftMargin);
  auto progress = platform::View::make<platform::ProgressView>(Rect{0, height - kProgressHeight, width, kProgressHeight});
  progress->setAutoresizingMask(platform::FlexibleWidth | platform::FlexibleTopMargin);
  // The order of adding is the stacking order: the veil must come after the cover and the spinner
  // after the veil, and the progress bar comes last so that the cover does not hide its left end.
  root->addSubview(cover);
  root->addSubview(overlay);
  root->addSubview(spinner);
  root->addSubview(title);
  root->addSubview(button);
  root->addSubview(progress);
  // The bar holds the veil, spinner and progress bar only weakly. They live on as subviews of the
  // root, which the bar holds through its content view.
  if (bar) {
    bar->setContentView(root);
    bar->setCoverImageView(cover);
    bar->setImageOverlay(overlay);
    bar->setActivityIndicator(spinner);
    bar->setTitleLabel(title);
    bar->setPlayPauseButton(button);
    bar->setProgressBar(progress);
    // The closure takes a plain pointer because the bar owns the button; a shared pointer here
    // would make a cycle that keeps both alive.
    button->addTarget(bar, [bar](platform::Control&, const platform::Event*) { bar->playPause(); },
                      platform::ControlEvent::TouchUpInside);
  }
  return {root};
}
}  // namespace

void registerMiniPlayerNib() { platform::Nib::registerNib(kMiniPlayerNib, buildMiniPlayer); }

std::shared_ptr<PLMiniPlayerView> PLMiniPlayerView::make(const platform::Rect& frame, std::shared_ptr<PLPlayer> player) {
  // The set-up is a second step after construction because shared_from_this does not work inside a
  // constructor. A bar made with the constructor alone has no subviews and no tap.
  auto view = platform::View::make<PLMiniPlayerView>(frame, std::move(player));
  view->customInit();
  return view;
}

PLMiniPlayerView::PLMiniPlayerView(const platform::Rect& frame, std::shared_ptr<PLPlayer> player)
    : platform::View(frame), player_(std::move(player)) {}

void PLMiniPlayerView::customInit() {
  platform::Nib::instantiate(kMiniPlayerNib, this);
  // Instantiating runs the builder with this view as owner, so the content view is set by now if
  // the outlets were connected. The other methods check their outlets and do without those that
  // are missing.
  if (contentView_) {
    addSubview(contentView_);
    contentView_->setFrame(bounds());
  }
  if (!player_) player_ = PLPlayer::sharedPlayer();
  setAccessibilityIdentifier(kMiniPlayerIdentifier);
  addGestureRecognizer(std::make_shared<platform::TapGestureRecognizer>(
      [this](platform::GestureRecognizer& recognizer) { handleGesture(recognizer); }));
}

void PLMiniPlayerView::playPause() {
  if (player_) player_->playPause();
}

void PLMiniPlayerView::viewDetails() {
  // The delegate is held weakly, as the tab bar controller that serves as delegate owns the bar.
  // Once it is gone a tap does nothing.
  if (auto d = delegate_.lock()) d->transitionToPlayView();
}

void PLMiniPlayerView::handleGesture(platform::GestureRecognizer&) { viewDetails(); }

void PLMiniPlayerView::refresh() {
  std::shared_ptr<PLChapter> chapter = player_ ? player_->currentChapter() : nullptr;
  if (!chapter) {
    // The remembered chapter is kept while hidden: if the same one comes back, cover and title are
    // still right and are not loaded again.
    setHidden(true);
    return;
  }
  setHidden(false);
  // Chapters and books are compared by pointer. Going from one chapter to the next in the same
  // book sets a new title but leaves the cover alone.
  if (currentChapter_ != chapter) {
    auto book = chapter->book();
    const bool otherBook = !currentChapter_ || currentChapter_->book() != book;
    if (otherBook && coverImageView_) {
      // Cleared first, so that the former book's cover does not stay while the new one loads, or
      // when the chapter has no book.
      coverImageView_->setImage(nullptr);
      if (book) book->loadImageInView(ImageViewTarget::make(coverImageView_));
    }
    if (titleLabel_) {
      const std::string bookTitle = book ? book->title().value_or("") : "";
      titleLabel_->setText(bookTitle + kTitleFormatSeparator + chapter->title().value_or(""));
    }
    currentChapter_ = chapter;
  }
  syncPlayPauseButtons();
  setPosition(platform::Value(player_ ? player_->currentTime().seconds() : 0.0));
  showBuffering(player_ && player_->isBuffering());
}

void PLMiniPlayerView::syncPlayPauseButtons() {
  // A chapter that loads to be played counts as playing: the button offers the pause that holds it.
  const bool playing = player_ && player_->isPlayingOrAboutToPlay();
  std::weak_ptr<PLMiniPlayerView> weak = std::static_pointer_cast<PLMiniPlayerView>(shared_from_this());
  // The playing state is read now, but the images change in a later turn of the main queue.
  // Several calls apply in the order made, so the last one decides. The weak pointer lets the bar
  // go away in between.
  platform::DispatchQueue::main()->async([weak, playing] {
    auto self = weak.lock();
    if (!self) return;
    if (playing) {
      self->showPauseButton();
    } else {
      self->showPlayButton();
    }
  });
}

void PLMiniPlayerView::showPauseButton() {
  if (!playPauseButton_) return;
  playPauseButton_->setImage(platform::Assets::imageNamed(kPauseImage), platform::StateNormal);
  playPauseButton_->setImage(platform::Assets::imageNamed(kPauseDisabledImage), platform::StateDisabled);
}

void PLMiniPlayerView::showPlayButton() {
  if (!playPauseButton_) return;
  playPauseButton_->setImage(platform::Assets::imageNamed(kPlayImage), platform::StateNormal);
  playPauseButton_->setImage(platform::Assets::imageNamed(kPlayDisabledImage), platform::StateDisabled);
}

void PLMiniPlayerView::showBuffering(bool buffering) {
  auto spinner = activityIndicator_.lock();
  auto overlay = imageOverlay_.lock();
  // Veil and spinner are looked up separately: the veil still follows the buffering state when the
  // spinner is gone.
  if (spinner) spinner->setHidden(!buffering);
  if (overlay) overlay->setHidden(!buffering);
  if (!spinner) return;
  if (buffering) {
    spinner->startAnimating();
  } else {
    spinner->stopAnimating();
  }
}

void PLMiniPlayerView::setPosition(const platform::Value& seconds) {
  auto bar = progressBar_.lock();
  if (!bar) return;
  const double duration = player_ ? player_->currentChapterDuration().seconds() : 0;
  const float durationSeconds = static_cast<float>(duration);
  // A duration of zero would divide by zero, and NaN, the only value unequal to itself, would pass
  // into the progress; both show an empty bar. Otherwise 90 seconds into a 600-second chapter
  // gives 0.15.
  if (durationSeconds == 0 || !(durationSeconds == durationSeconds)) {
    bar->setProgress(0, false);
  } else {
    bar->setProgress(static_cast<double>(seconds.floatValue() / durationSeconds), false);
  }
}

}  // namespace app
