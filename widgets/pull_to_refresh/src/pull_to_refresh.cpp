/*
 * Drives the refresh header as a small state machine fed by the scroll view's offset. The offset
 * observer calls `scrollViewDidScroll`, which picks the next state; `setState` stores it, asks for
 * a layout, moves the top inset and may run the handler; `layoutSubviews` then turns the stored
 * state into what is visible. The top inset read at attachment is shared by the trigger threshold,
 * the loading inset and the resting position. A shared pointer must own the header before it is
 * observed or changes state, since both steps take a pointer from the object itself.
 */
#include "widgets/pull_to_refresh/pull_to_refresh.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <ctime>
#include <numbers>

#include "platform/graphics/context.h"
#include "platform/graphics/font.h"
#include "platform/system/bundle.h"
#include "platform/uikit/main_thread.h"

namespace widgets {

using platform::ActivityIndicatorView;
using platform::Color;
using platform::Label;
using platform::Point;
using platform::Rect;
using platform::ScrollView;
using platform::View;

namespace {

constexpr const char* kPullToRefreshText = "Pull to refresh...";
constexpr const char* kReleaseToRefreshText = "Release to refresh...";
constexpr const char* kLoadingText = "Loading...";
constexpr const char* kLastUpdatedFormat = "Last Updated: %@";
constexpr const char* kNeverText = "Never";
constexpr double kInsetAnimationDuration = 0.3;
constexpr double kArrowAnimationDuration = 0.2;
constexpr std::int64_t kStyleWhiteLarge = 0;
constexpr std::int64_t kStyleGray = 2;

std::string localized(const char* key) { return platform::Bundle::mainBundle()->localizedStringForKey(key, ""); }

// Rounds to whole points, halves away from zero: a 101-wide custom view in a 320-wide header gets
// x = 109.5, placed at 110.
double roundPoint(double v) { return std::round(static_cast<float>(v)); }

// Accepts 0, 1, 2 and 10. `setSubtitle` and `setCustomView` index their tables with no other
// bounds check, so this test keeps 3 to 9 and larger values out.
bool validState(unsigned state) { return state <= WGPullToRefreshStateLoading || state == WGPullToRefreshStateAll; }

// Short date and short time in the local time zone ("12/24/26, 9:05 PM").
std::string shortDateTime(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  localtime_r(&t, &tm);
  // Hours 0 and 12 both print as 12; hour 21 prints as 9.
  const int hour12 = tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12;
  char out[64];
  std::snprintf(out, sizeof out, "%d/%d/%02d, %d:%02d %s", tm.tm_mon + 1, tm.tm_mday, tm.tm_year % 100, hour12,
                tm.tm_min, tm.tm_hour < 12 ? "AM" : "PM");
  return out;
}

}  // namespace

// ---- The category on the scroll view

void WGPullToRefresh::addPullToRefreshWithActionHandler(ScrollView& scrollView, std::function<void()> actionHandler) {
  platform::requireMainThread("addPullToRefreshWithActionHandler");
  if (pullToRefreshView(scrollView)) return;  // the first header and its handler stay
  // The negative y puts the header directly above the content, from -60 to 0, so it takes no room
  // in the list.
  auto view = WGPullToRefreshView::make(
      Rect(0, -WGPullToRefreshViewHeight, scrollView.bounds().width(), WGPullToRefreshViewHeight));
  view->setPullToRefreshActionHandler(std::move(actionHandler));
  view->setScrollView(std::static_pointer_cast<ScrollView>(scrollView.shared_from_this()));
  scrollView.addSubview(view);
  // Read once, before any refresh enlarges the inset. An owner that changes the top inset later
  // has to pass the new value to `setOriginalTopInset`, or the next reset brings the old one back.
  view->setOriginalTopInset(scrollView.contentInset().top);
  // Must come before `setShowsPullToRefresh`, which finds the header through this association and
  // returns without observing when there is none.
  setPullToRefreshView(scrollView, view);
  setShowsPullToRefresh(scrollView, true);
}

void WGPullToRefresh::triggerPullToRefresh(ScrollView& scrollView) {
  auto view = pullToRefreshView(scrollView);
  if (!view) return;
  // Passes through Triggered on purpose: `setState` runs the handler only on the step from
  // Triggered to Loading, so going straight to Loading would spin without refreshing.
  view->setState(WGPullToRefreshStateTriggered);
  view->startAnimating();
}

std::shared_ptr<WGPullToRefreshView> WGPullToRefresh::pullToRefreshView(const ScrollView& scrollView) {
  // Kept weakly: the scroll view holds the header as a subview.
  auto slot = scrollView.associatedValueAs<std::weak_ptr<WGPullToRefreshView>>(kPullToRefreshViewKey);
  return slot ? slot->lock() : nullptr;
}

void WGPullToRefresh::setPullToRefreshView(ScrollView& scrollView, const std::shared_ptr<WGPullToRefreshView>& view) {
  scrollView.setAssociatedValue(kPullToRefreshViewKey,
                                view ? std::make_shared<std::weak_ptr<WGPullToRefreshView>>(view) : nullptr);
}

bool WGPullToRefresh::showsPullToRefresh(const ScrollView& scrollView) {
  auto view = pullToRefreshView(scrollView);
  return view && !view->isHidden();
}

void WGPullToRefresh::setShowsPullToRefresh(ScrollView& scrollView, bool shows) {
  platform::requireMainThread("setShowsPullToRefresh");
  auto view = pullToRefreshView(scrollView);
  if (!view) return;
  view->setHidden(!shows);
  view->setShowsPullToRefreshFlag(shows);
  if (shows) {
    // `offsetToken_` has room for one observer, so a repeated show must not register a second one.
    if (view->observing_) return;
    view->startObserving(scrollView);
    view->observing_ = true;
  } else {
    if (!view->observing_) return;
    // The observer goes first, so offset changes that follow the inset reset no longer reach the
    // state rules.
    view->stopObserving(scrollView);
    view->resetScrollViewContentInset();
    view->observing_ = false;
  }
}

// ---- The arrow

Color WGPullToRefreshArrow::arrowColor() const { return arrowColor_.value_or(Color::gray()); }

void WGPullToRefreshArrow::drawRect(const Rect& rect) {
  platform::GraphicsContext* c = platform::currentGraphicsContext();
  if (!c) return;
  c->saveGState();
  c->beginPath();
  // Six bars 4 high at a step of 6 leave gaps of 2; the last covers 30 to 34, where the head
  // begins. Bars and head form one path that serves as the clip for the gradient.
  for (int i = 0; i < 6; ++i) c->addRect(Rect(5, i * 6.0, 12, 4));  // the shaft
  c->moveTo({0, 34});
  c->lineTo({11, 48});
  c->lineTo({22, 34});
  c->closePath();
  c->clip();
  const Color colour = arrowColor();
  // The colour is full from 0.8 of the height on: 38.4 for a 48-high rect, so the fade ends inside
  // the head.
  platform::Gradient gradient{{colour.withAlpha(0), colour}, {0, static_cast<double>(0.8f)}};
  c->drawLinearGradient(gradient, {0, 0}, {0, rect.height()});
  c->restoreGState();
}

// ---- The header

std::shared_ptr<WGPullToRefreshView> WGPullToRefreshView::make(const Rect& frame) {
  auto view = std::make_shared<WGPullToRefreshView>(frame);
  // Sub-views join the tree once the header is shared (adding a subview needs that).
  view->setActivityIndicatorViewStyle(kStyleGray);
  view->setTextColor(Color::darkGray());
  // Called for its side effect: the first call creates the arrow and adds it as a subview.
  view->arrow();
  return view;
}

WGPullToRefreshView::WGPullToRefreshView(const Rect& frame) : View(frame) {
  setAutoresizingMask(platform::FlexibleWidth);
  titles_ = {localized(kPullToRefreshText), localized(kReleaseToRefreshText), localized(kLoadingText)};
}

WGPullToRefreshView::~WGPullToRefreshView() {
  // The observer holds the header weakly and can no longer call it; this takes the leftover entry
  // off a scroll view that is still alive.
  if (observing_)
    if (auto sv = scrollView_.lock()) stopObserving(*sv);
}

const std::shared_ptr<WGPullToRefreshArrow>& WGPullToRefreshView::arrow() {
  if (!arrow_) {
    // In a 60-high header the arrow covers 6 to 54, leaving 6 above and below.
    arrow_ = View::make<WGPullToRefreshArrow>(Rect(0, bounds().height() - 54, 22, 48));
    arrow_->setBackgroundColor(Color::clear());
    addSubview(arrow_);
  }
  return arrow_;
}

const std::shared_ptr<ActivityIndicatorView>& WGPullToRefreshView::activityIndicatorView() {
  if (!indicator_) {
    indicator_ = View::make<ActivityIndicatorView>(ActivityIndicatorView::Style::Medium);
    indicator_->color = Color::whiteColor();
    indicatorStyle_ = 1;
    indicator_->setHidesWhenStopped(true);
    addSubview(indicator_);
  }
  return indicator_;
}

void WGPullToRefreshView::setActivityIndicatorViewStyle(std::int64_t style) {
  // Fetch the indicator before storing the style: creating it writes 1 to `indicatorStyle_` and
  // would overwrite the new value.
  auto& indicator = activityIndicatorView();
  indicatorStyle_ = style;
  indicator->setStyle(style == kStyleWhiteLarge ? ActivityIndicatorView::Style::Large : ActivityIndicatorView::Style::Medium);
  indicator->color = style == kStyleGray ? Color::systemGray() : Color::whiteColor();
  indicator->setNeedsDisplay();
}

const std::shared_ptr<Label>& WGPullToRefreshView::titleLabel() {
  if (!titleLabel_) {
    titleLabel_ = View::make<Label>(Rect(0, 0, 210, 20));
    titleLabel_->setText(localized(kPullToRefreshText));
    titleLabel_->setFont(platform::Font::boldSystemFont(14));
    titleLabel_->setBackgroundColor(Color::clear());
    addSubview(titleLabel_);
  }
  return titleLabel_;
}

const std::shared_ptr<Label>& WGPullToRefreshView::subtitleLabel() {
  if (!subtitleLabel_) {
    subtitleLabel_ = View::make<Label>(Rect(0, 0, 210, 20));
    subtitleLabel_->setFont(platform::Font::systemFont(12));
    subtitleLabel_->setBackgroundColor(Color::clear());
    addSubview(subtitleLabel_);
  }
  return subtitleLabel_;
}

// The date has no label of its own; it shares the subtitle label, so a non-empty subtitle for the
// current state replaces it at the next layout.
std::shared_ptr<Label> WGPullToRefreshView::dateLabel() { return showsDateLabel_ ? subtitleLabel() : nullptr; }

Color WGPullToRefreshView::textColor() const { return titleLabel_ ? titleLabel_->textColor() : Color::darkGray(); }

void WGPullToRefreshView::setTextColor(Color color) {
  titleLabel()->setTextColor(color);
  subtitleLabel()->setTextColor(color);
}

Color WGPullToRefreshView::arrowColor() const { return arrow_ ? arrow_->arrowColor() : Color::gray(); }

void WGPullToRefreshView::setArrowColor(std::optional<Color> color) {
  arrow()->setArrowColor(color);
  // The colour is read only in `drawRect`, so a new one needs a redraw to show.
  arrow_->setNeedsDisplay();
}

void WGPullToRefreshView::setTitle(const std::string& title, unsigned state) {
  if (!validState(state)) return;
  if (state == WGPullToRefreshStateAll) titles_ = {title, title, title};
  else if (state < titles_.size()) titles_[state] = title;
  setNeedsLayout();
}

void WGPullToRefreshView::setSubtitle(const std::string& subtitle, unsigned state) {
  if (!validState(state)) return;
  if (state == WGPullToRefreshStateAll) {
    // Fills entries 0 to 2; the fourth stays empty, because `validState` lets no caller reach it.
    for (unsigned s = 0; s <= WGPullToRefreshStateLoading; ++s) subtitles_[s] = subtitle;
  } else {
    subtitles_[state] = subtitle;
  }
  setNeedsLayout();
}

// A custom view that no state uses any more leaves the screen now: the state change that would
// otherwise take it away only knows the views still in the table.
void WGPullToRefreshView::dropReplacedViews(const std::array<std::shared_ptr<View>, 4>& before) {
  for (const auto& old : before) {
    // A view that has since moved to another parent is left alone.
    if (!old || old->superview() != this) continue;
    // One view may serve several states. If A serves all three and Loading is then given B, A is
    // still in the table for the other two and stays.
    if (std::find(viewForState_.begin(), viewForState_.end(), old) == viewForState_.end()) old->removeFromSuperview();
  }
}

void WGPullToRefreshView::setCustomView(std::shared_ptr<View> view, unsigned state) {
  if (!validState(state)) return;
  // Copied before the table changes, so that the views it held can be compared with the new
  // entries.
  const auto before = viewForState_;
  if (state == WGPullToRefreshStateAll) {
    for (unsigned s = 0; s <= WGPullToRefreshStateLoading; ++s) viewForState_[s] = view;
  } else {
    viewForState_[state] = std::move(view);
  }
  dropReplacedViews(before);
  setNeedsLayout();
}

const WGPullToRefreshView::DateFormatter& WGPullToRefreshView::dateFormatter() {
  // Filled on first use, so setting an empty formatter brings back the default the next time a
  // date is formatted.
  if (!dateFormatter_) dateFormatter_ = shortDateTime;
  return dateFormatter_;
}

void WGPullToRefreshView::updateDateLabel() {
  const std::string when = lastUpdatedDate_ ? dateFormatter()(*lastUpdatedDate_) : localized(kNeverText);
  std::string text = localized(kLastUpdatedFormat);
  // Only the first placeholder is replaced; a translation without one is shown as it is, with no
  // date.
  if (auto at = text.find("%@"); at != std::string::npos) text.replace(at, 2, when);
  if (auto label = dateLabel()) label->setText(text);
}

void WGPullToRefreshView::setLastUpdatedDate(std::optional<Clock::time_point> date) {
  lastUpdatedDate_ = date;
  // Set before the update, because `dateLabel` returns null while the flag is off and the text
  // would be dropped.
  showsDateLabel_ = true;
  updateDateLabel();
}

void WGPullToRefreshView::setDateFormatter(DateFormatter formatter) {
  dateFormatter_ = std::move(formatter);
  updateDateLabel();
}

void WGPullToRefreshView::layoutSubviews() {
  View::layoutSubviews();
  const double W = superview() ? superview()->bounds().width() : bounds().width();
  const double H = bounds().height();
  // Centres a 200-wide block holding the arrow and, 44 further right, the labels. With W = 375,
  // left is 87.5, so the arrow goes to 88 and the labels to 132.
  const double left = (W - 200) / 2;
  auto& title = titleLabel();
  auto& subtitle = subtitleLabel();
  auto& arrowView = arrow();
  auto& indicator = activityIndicatorView();
  const double labelX = std::ceil(static_cast<float>(left + 44));
  // With H = 60 a lone 20-high title sits at 20, the vertical middle; with a subtitle it moves up
  // to 12 and the subtitle goes to 28.
  title->setFrame(Rect(labelX, subtitle->text().empty() ? H - 40 : H - 48, title->bounds().width(), title->bounds().height()));
  subtitle->setFrame(Rect(labelX, H - 32, subtitle->bounds().width(), subtitle->bounds().height()));
  arrowView->setFrame(Rect(std::ceil(static_cast<float>(left)), arrowView->frame().minY(), arrowView->bounds().width(),
                           arrowView->bounds().height()));
  indicator->setCenter(arrowView->center());

  // Every pass takes all custom views off and adds back just the one for the current state, so no
  // view from an earlier state remains.
  for (const auto& v : viewForState_)
    if (v) v->removeFromSuperview();
  const std::shared_ptr<View> custom = state_ < viewForState_.size() ? viewForState_[state_] : nullptr;
  if (custom) {
    title->setHidden(true);
    subtitle->setHidden(true);
    arrowView->setHidden(true);
    addSubview(custom);
    const Rect vb = custom->bounds();
    custom->setFrame(Rect(roundPoint((bounds().width() - vb.width()) / 2), roundPoint((H - vb.height()) / 2), vb.width(),
                          vb.height()));
    return;
  }
  title->setHidden(false);
  subtitle->setHidden(false);
  arrowView->setHidden(false);
  // `setState` takes any number, so the index is held to the last title instead of running past
  // the table.
  title->setText(titles_[std::min<std::size_t>(state_, titles_.size() - 1)]);
  // An empty entry leaves the label's text untouched, which lets a date written by
  // `updateDateLabel` survive layouts.
  if (state_ < subtitles_.size() && !subtitles_[state_].empty()) subtitle->setText(subtitles_[state_]);
  switch (state_) {
    case WGPullToRefreshStateStopped:
      arrowView->setAlpha(1);
      indicator->stopAnimating();
      rotateArrow(0, false);
      break;
    case WGPullToRefreshStateTriggered:
      // Half a turn makes the arrow point up, the sign that letting go will refresh.
      rotateArrow(static_cast<float>(std::numbers::pi), false);
      break;
    case WGPullToRefreshStateLoading:
      indicator->startAnimating();
      rotateArrow(0, true);
      break;
    default:
      break;
  }
}

void WGPullToRefreshView::rotateArrow(float radians, bool hide) {
  // The angle is in radians. The animation holds the arrow weakly, so it neither keeps the view
  // alive nor touches one that is gone.
  std::weak_ptr<View> weak = arrow();
  View::animate(kArrowAnimationDuration, 0, platform::AnimationCurve::EaseInOut, [weak, radians, hide] {
    if (auto a = weak.lock()) {
      a->setTransform(platform::AffineTransform::rotation(radians));
      a->setAlpha(hide ? 0 : 1);
    }
  });
}

void WGPullToRefreshView::willMoveToSuperview(View* newSuperview) {
  View::willMoveToSuperview(newSuperview);
  // A null new superview means the header is being removed; `superview()` below still gives the
  // parent it is leaving. Clearing `observing_` afterwards keeps the destructor from removing the
  // observer a second time.
  if (newSuperview != nullptr || !observing_) return;
  auto* sv = dynamic_cast<ScrollView*>(superview());
  if (sv && WGPullToRefresh::showsPullToRefresh(*sv)) {
    stopObserving(*sv);
    observing_ = false;
  }
}

void WGPullToRefreshView::startObserving(ScrollView& scrollView) {
  std::weak_ptr<View> weak = weak_from_this();
  offsetToken_ = scrollView.addOffsetObserver([weak](ScrollView& sv) {
    if (auto self = std::static_pointer_cast<WGPullToRefreshView>(weak.lock())) self->scrollViewDidScroll(sv.contentOffset());
  });
}

void WGPullToRefreshView::stopObserving(ScrollView& scrollView) {
  scrollView.removeObserver(offsetToken_);
  offsetToken_ = 0;
}

void WGPullToRefreshView::setScrollViewContentInset(double top) {
  auto sv = scrollView_.lock();
  if (!sv) return;
  std::weak_ptr<View> weak = sv;
  View::animate(kInsetAnimationDuration, 0, platform::AnimationCurve::EaseInOut, [weak, top] {
    auto s = std::static_pointer_cast<ScrollView>(weak.lock());
    if (!s) return;
    // The insets are read inside the animation block and only the top is changed, so the other
    // three edges keep their current values.
    platform::EdgeInsets insets = s->contentInset();
    insets.top = top;
    s->setContentInset(insets);
  });
}

void WGPullToRefreshView::resetScrollViewContentInset() { setScrollViewContentInset(originalTopInset_); }

void WGPullToRefreshView::setScrollViewContentInsetForLoading() {
  auto sv = scrollView_.lock();
  if (!sv) return;
  const double offset = std::max(-sv->contentOffset().y, 0.0);
  // The inset follows the pull up to the full header. With an original inset of 20 and a height of
  // 60, a pull of 95 gives 80 and a pull of 50 gives 50.
  setScrollViewContentInset(std::min(offset, originalTopInset_ + bounds().height()));
}

void WGPullToRefreshView::scrollViewDidScroll(Point contentOffset) {
  auto sv = scrollView_.lock();
  if (!sv) return;
  // While loading, the inset is recomputed for each reported offset, without animation, so the
  // header can scroll away with the content; no state change happens here.
  if (state_ == WGPullToRefreshStateLoading) {
    platform::EdgeInsets insets = sv->contentInset();
    insets.top = std::min(std::max(-contentOffset.y, 0.0), originalTopInset_ + bounds().height());
    sv->setContentInset(insets);
    return;
  }
  // With the header at -60 and an original inset of 20 the threshold is -80: the header must be
  // wholly in view, and pulled a little further, before it arms.
  const double threshold = frame().minY() - originalTopInset_;
  // The release is tested first. Otherwise content springing back past the threshold could reach
  // the last branch and cancel a refresh already armed. While the finger is still down, moving
  // back past the threshold does cancel it.
  if (!sv->isDragging() && state_ == WGPullToRefreshStateTriggered)
    setState(WGPullToRefreshStateLoading);
  else if (contentOffset.y < threshold && sv->isDragging() && state_ == WGPullToRefreshStateStopped)
    setState(WGPullToRefreshStateTriggered);
  else if (contentOffset.y >= threshold && state_ != WGPullToRefreshStateStopped)
    setState(WGPullToRefreshStateStopped);
}

void WGPullToRefreshView::startAnimating() {
  auto sv = scrollView_.lock();
  // At offset 0 the list is scrolled to reveal the header, and the false flag tells
  // `stopAnimating` to scroll it back. A pull by hand reaches Loading without coming here and
  // leaves the flag as it was.
  if (sv && std::fabs(sv->contentOffset().y) < FLT_EPSILON) {
    sv->setContentOffset({sv->contentOffset().x, -bounds().height()}, true);
    wasTriggeredByUser_ = false;
  } else {
    wasTriggeredByUser_ = true;
  }
  setState(WGPullToRefreshStateLoading);
}

void WGPullToRefreshView::stopAnimating() {
  setState(WGPullToRefreshStateStopped);
  auto sv = scrollView_.lock();
  // Scrolls back only if the list still rests above its normal top: with an original inset of 0,
  // offset -60 returns to 0, while a list scrolled down to 300 stays there.
  if (sv && !wasTriggeredByUser_ && sv->contentOffset().y < -originalTopInset_)
    sv->setContentOffset({sv->contentOffset().x, -originalTopInset_}, true);
}

void WGPullToRefreshView::triggerRefresh() {
  if (auto sv = scrollView_.lock()) WGPullToRefresh::triggerPullToRefresh(*sv);
}

void WGPullToRefreshView::setState(unsigned newState) {
  platform::requireMainThread("WGPullToRefreshView::setState");
  // Setting the same state again does nothing, so a second Loading neither moves the inset nor
  // runs the handler.
  if (state_ == newState) return;
  const unsigned previous = state_;
  state_ = newState;
  auto keep = shared_from_this();  // the handler may detach the header
  setNeedsLayout();
  if (newState == WGPullToRefreshStateLoading) {
    setScrollViewContentInsetForLoading();
    // Runs last, after the state and loading inset are set. A handler that calls `stopAnimating`
    // at once nests a change to Stopped, whose inset reset then comes after the loading inset and
    // wins.
    if (previous == WGPullToRefreshStateTriggered && handler_) handler_();
  } else if (newState == WGPullToRefreshStateStopped) {
    resetScrollViewContentInset();
  }
}

}  // namespace widgets
