/*
 * Runs the load-more footer as a small state machine fed by the scroll view's offset. Attaching
 * creates the footer, records the bottom inset and then shows it, which starts the observers and
 * widens the inset to make room. Offset callbacks move the state from stopped to triggered to
 * loading, and setState is the one place that swaps the visible view and runs the handler. Loading
 * lasts until somebody stops it, since offset changes are ignored meanwhile. Showing and hiding
 * are guarded by the observing flag, so that observers are added and removed in pairs.
 */
#include "widgets/infinite_scrolling/infinite_scrolling.h"

#include <algorithm>
#include <cmath>

#include "platform/uikit/main_thread.h"

namespace widgets {

using platform::ActivityIndicatorView;
using platform::Point;
using platform::Rect;
using platform::ScrollView;
using platform::View;

namespace {

constexpr double kInsetAnimationDuration = 0.3;

// Half points round away from zero, in single precision as the layout is.
double roundPoint(double v) { return std::round(static_cast<float>(v)); }

// State 3 is refused although viewForState_ has a slot for it, so that slot stays null.
bool validState(unsigned state) {
  return state <= WGInfiniteScrollingStateLoading || state == WGInfiniteScrollingStateAll;
}

}  // namespace

// ---- The category on the scroll view

void WGInfiniteScrolling::addInfiniteScrollingWithActionHandler(ScrollView& scrollView, std::function<void()> actionHandler) {
  platform::requireMainThread("addInfiniteScrollingWithActionHandler");
  if (infiniteScrollingView(scrollView)) return;  // the first footer and its handler stay
  auto view = WGInfiniteScrollingView::make(
      Rect(0, scrollView.contentSize().height, scrollView.bounds().width(), WGInfiniteScrollingViewHeight));
  view->setInfiniteScrollingHandler(std::move(actionHandler));
  // shared_from_this() requires that a shared_ptr already owns the scroll view.
  view->setScrollView(std::static_pointer_cast<ScrollView>(scrollView.shared_from_this()));
  scrollView.addSubview(view);
  // Must be read before the footer is shown, which adds 60 to the inset. With a bottom inset of
  // 20, showing sets 80 and hiding restores 20; read afterwards, 80 would be taken for the
  // original. A screen that changes its inset later has to update this value too.
  view->setOriginalBottomInset(scrollView.contentInset().bottom);
  // Must come before the next call, which finds the footer through this association.
  setInfiniteScrollingView(scrollView, view);
  setShowsInfiniteScrolling(scrollView, true);
}

void WGInfiniteScrolling::triggerInfiniteScrolling(ScrollView& scrollView) {
  auto view = infiniteScrollingView(scrollView);
  if (!view) return;
  // Passing through the triggered state is what makes the handler run, since setState runs it only
  // on the step from triggered to loading.
  view->setState(WGInfiniteScrollingStateTriggered);
  view->startAnimating();
}

std::shared_ptr<WGInfiniteScrollingView> WGInfiniteScrolling::infiniteScrollingView(const ScrollView& scrollView) {
  // Kept weakly: the scroll view holds the footer as a subview.
  auto slot = scrollView.associatedValueAs<std::weak_ptr<WGInfiniteScrollingView>>(kInfiniteScrollingViewKey);
  return slot ? slot->lock() : nullptr;
}

// Changes only which footer is looked up; it neither adds the view to the scroll view nor removes
// it.
void WGInfiniteScrolling::setInfiniteScrollingView(ScrollView& scrollView, const std::shared_ptr<WGInfiniteScrollingView>& view) {
  scrollView.setAssociatedValue(kInfiniteScrollingViewKey,
                                view ? std::make_shared<std::weak_ptr<WGInfiniteScrollingView>>(view) : nullptr);
}

bool WGInfiniteScrolling::showsInfiniteScrolling(const ScrollView& scrollView) {
  auto view = infiniteScrollingView(scrollView);
  return view && !view->isHidden();
}

void WGInfiniteScrolling::setShowsInfiniteScrolling(ScrollView& scrollView, bool shows) {
  platform::requireMainThread("setShowsInfiniteScrolling");
  auto view = infiniteScrollingView(scrollView);
  if (!view) return;
  view->setHidden(!shows);
  if (shows) {
    // A second registration would overwrite the two tokens, and the first pair of observers could
    // no longer be removed.
    if (view->observing_) return;
    view->startObserving(scrollView);
    view->setScrollViewContentInsetForInfiniteScrolling(scrollView);
    view->observing_ = true;
    view->setNeedsLayout();
    // The content size is not observed while the footer is hidden, so its place at the end of the
    // content is worked out afresh.
    view->setFrame(Rect(0, scrollView.contentSize().height, view->bounds().width(), WGInfiniteScrollingViewHeight));
  } else {
    if (!view->observing_) return;
    view->stopObserving(scrollView);
    // Gives back the room made for the footer by animating to the recorded original inset.
    view->resetScrollViewContentInset(scrollView);
    view->observing_ = false;
  }
}

// ---- The footer

std::shared_ptr<WGInfiniteScrollingView> WGInfiniteScrollingView::make(const Rect& frame) {
  auto view = std::make_shared<WGInfiniteScrollingView>(frame);
  // The indicator joins the tree once the footer is shared (adding a subview needs that).
  view->activityIndicatorView();
  view->setActivityIndicatorViewStyle(WGActivityIndicatorViewStyleGray);
  return view;
}

WGInfiniteScrollingView::WGInfiniteScrollingView(const Rect& frame) : View(frame) {
  // The footer's width follows its superview through this mask; the later frame updates reuse the
  // current width and change only the position.
  setAutoresizingMask(platform::FlexibleWidth);
}

// If the scroll view is already going away, the lock gives null and there is nothing to unregister
// from.
WGInfiniteScrollingView::~WGInfiniteScrollingView() {
  // A footer that goes away with its scroll view still observing leaves no callback behind.
  if (observing_)
    if (auto sv = scrollView_.lock()) stopObserving(*sv);
}

// Creates the indicator on first use, so callers need not check for null. Creation also resets
// indicatorStyle_ to white.
const std::shared_ptr<ActivityIndicatorView>& WGInfiniteScrollingView::activityIndicatorView() {
  if (!indicator_) {
    indicator_ = View::make<ActivityIndicatorView>(ActivityIndicatorView::Style::Medium);
    indicatorStyle_ = WGActivityIndicatorViewStyleWhite;
    indicator_->color = platform::Color::white(1);
    indicator_->setHidesWhenStopped(true);
    addSubview(indicator_);
  }
  return indicator_;
}

std::int64_t WGInfiniteScrollingView::activityIndicatorViewStyle() const { return indicatorStyle_; }

void WGInfiniteScrollingView::setActivityIndicatorViewStyle(std::int64_t style) {
  // Fetch the indicator before storing the style: creating it sets indicatorStyle_ to white and
  // would overwrite the new value.
  auto& indicator = activityIndicatorView();
  indicatorStyle_ = style;
  // An unknown style is stored as given but drawn as medium and white.
  indicator->setStyle(style == WGActivityIndicatorViewStyleWhiteLarge ? ActivityIndicatorView::Style::Large
                                                                      : ActivityIndicatorView::Style::Medium);
  indicator->color = style == WGActivityIndicatorViewStyleGray ? platform::Color::systemGray() : platform::Color::white(1);
  indicator->setNeedsDisplay();
}

void WGInfiniteScrollingView::layoutSubviews() {
  View::layoutSubviews();
  const Rect b = bounds();
  // Also called directly when the content size changes, so it must stay cheap and repeatable.
  activityIndicatorView()->setCenter({b.midX(), b.midY()});
}

void WGInfiniteScrollingView::willMoveToSuperview(View* newSuperview) {
  View::willMoveToSuperview(newSuperview);
  // A null superview means removal. The old parent is still reachable through superview() at this
  // point, which is why the observers are dropped here.
  if (newSuperview != nullptr || !observing_) return;
  auto* sv = dynamic_cast<ScrollView*>(superview());
  if (sv && WGInfiniteScrolling::showsInfiniteScrolling(*sv)) {
    stopObserving(*sv);
    observing_ = false;
  }
}

void WGInfiniteScrollingView::startObserving(ScrollView& scrollView) {
  // The callbacks hold the footer weakly, so the scroll view's observers do not keep it alive. The
  // locked pointer inside each callback keeps it alive until that callback returns, even if a
  // handler detaches it.
  std::weak_ptr<View> weak = weak_from_this();
  offsetToken_ = scrollView.addOffsetObserver([weak](ScrollView& sv) {
    if (auto self = std::static_pointer_cast<WGInfiniteScrollingView>(weak.lock()))
      self->scrollViewDidScroll(sv.contentOffset());
  });
  sizeToken_ = scrollView.addContentSizeObserver([weak](ScrollView&) {
    if (auto self = std::static_pointer_cast<WGInfiniteScrollingView>(weak.lock())) self->contentSizeDidChange();
  });
}

void WGInfiniteScrollingView::stopObserving(ScrollView& scrollView) {
  scrollView.removeObserver(offsetToken_);
  scrollView.removeObserver(sizeToken_);
  // Zero is the tokens' initial value, so the footer keeps no token of an observer it has removed.
  offsetToken_ = sizeToken_ = 0;
}

void WGInfiniteScrollingView::contentSizeDidChange() {
  layoutSubviews();
  auto sv = scrollView_.lock();
  if (!sv) return;
  // Moves the footer to the new end of the content, for instance after the handler has added a
  // page.
  setFrame(Rect(0, sv->contentSize().height, bounds().width(), WGInfiniteScrollingViewHeight));
}

void WGInfiniteScrollingView::setScrollViewContentInset(ScrollView& scrollView, double bottom) {
  std::weak_ptr<View> weak = scrollView.weak_from_this();
  // The block reads the inset when it runs and replaces only the bottom, so the other three edges
  // keep their current values. The bottom is an absolute value, so repeated calls do not add up.
  // The weak pointer keeps the animation from holding the scroll view.
  View::animate(kInsetAnimationDuration, 0, platform::AnimationCurve::EaseInOut, [weak, bottom] {
    auto sv = std::static_pointer_cast<ScrollView>(weak.lock());
    if (!sv) return;
    platform::EdgeInsets insets = sv->contentInset();
    insets.bottom = bottom;
    sv->setContentInset(insets);
  });
}

void WGInfiniteScrollingView::resetScrollViewContentInset(ScrollView& scrollView) {
  setScrollViewContentInset(scrollView, originalBottomInset_);
}

void WGInfiniteScrollingView::setScrollViewContentInsetForInfiniteScrolling(ScrollView& scrollView) {
  setScrollViewContentInset(scrollView, originalBottomInset_ + WGInfiniteScrollingViewHeight);
}

void WGInfiniteScrollingView::scrollViewDidScroll(Point contentOffset) {
  // While loading, scrolling changes nothing, so one pull cannot start a second load. A disabled
  // footer ignores scrolling too.
  if (state_ == WGInfiniteScrollingStateLoading || !enabled_) return;
  auto sv = scrollView_.lock();
  if (!sv) return;
  // The offset at which the end of the content meets the bottom edge: content of 1000 in a view of
  // 600 gives 400. Content shorter than the view gives a negative value, so a drag at offset 0
  // already counts as past the end.
  const double threshold = sv->contentSize().height - sv->bounds().height();
  // The order matters. With a threshold of 400, dragging to 410 triggers, and the first callback
  // after letting go starts loading, even if the offset has fallen below 400 by then. Dragging
  // back to 390 without letting go cancels instead. At exactly 400 neither of the last two
  // branches applies.
  if (!sv->isDragging() && state_ == WGInfiniteScrollingStateTriggered)
    setState(WGInfiniteScrollingStateLoading);
  else if (contentOffset.y > threshold && state_ == WGInfiniteScrollingStateStopped && sv->isDragging())
    setState(WGInfiniteScrollingStateTriggered);
  else if (contentOffset.y < threshold && state_ != WGInfiniteScrollingStateStopped)
    setState(WGInfiniteScrollingStateStopped);
}

// Called on a stopped footer, this shows the loading state without running the handler, which
// suits a screen that has started loading by itself.
void WGInfiniteScrollingView::startAnimating() { setState(WGInfiniteScrollingStateLoading); }

// The screen must call this when its page has arrived or failed; until then no new drag can
// trigger.
void WGInfiniteScrollingView::stopAnimating() { setState(WGInfiniteScrollingStateStopped); }

void WGInfiniteScrollingView::triggerRefresh() {
  // The first step gives setState the previous state it needs to run the handler. This holds for a
  // footer that is already loading as well, so the handler runs again.
  setState(WGInfiniteScrollingStateTriggered);
  setState(WGInfiniteScrollingStateLoading);
}

// A custom view that no state uses any more leaves the screen now: the state change that would
// otherwise take it away only knows the views still in the table.
void WGInfiniteScrollingView::dropReplacedViews(const std::array<std::shared_ptr<View>, 4>& before) {
  for (const auto& old : before) {
    if (!old || old->superview() != this) continue;
    // One view may serve several states. After it was set for all three, replacing it for state 1
    // leaves it in slots 0 and 2, so it stays.
    if (std::find(viewForState_.begin(), viewForState_.end(), old) == viewForState_.end()) old->removeFromSuperview();
  }
}

void WGInfiniteScrollingView::setCustomView(std::shared_ptr<View> view, unsigned state) {
  if (!validState(state)) return;
  // The copy keeps the replaced views alive until dropReplacedViews has compared them with the new
  // table.
  const auto before = viewForState_;
  if (state == WGInfiniteScrollingStateAll) {
    for (unsigned s = WGInfiniteScrollingStateStopped; s <= WGInfiniteScrollingStateLoading; ++s) viewForState_[s] = view;
  } else {
    viewForState_[state] = std::move(view);
  }
  dropReplacedViews(before);
}

std::shared_ptr<View> WGInfiniteScrollingView::customViewForState(unsigned state) const {
  // The bound covers state 10 and other large values, which give null instead of reading past the
  // table.
  return state < viewForState_.size() ? viewForState_[state] : nullptr;
}

void WGInfiniteScrollingView::placeCentred(View& view) {
  // Keeps the view's own size and rounds its origin to whole points: a view 25 wide in a footer of
  // 320 starts at 147.5, rounded to 148.
  const Rect vb = view.bounds();
  const Rect b = bounds();
  view.setFrame(Rect(roundPoint((b.width() - vb.width()) / 2), roundPoint((b.height() - vb.height()) / 2),
                     vb.width(), vb.height()));
}

void WGInfiniteScrollingView::setState(unsigned newState) {
  platform::requireMainThread("WGInfiniteScrollingView::setState");
  // Setting the current state again does nothing, so repeated calls do not run the handler twice.
  if (state_ == newState) return;
  const unsigned previous = state_;
  // Stored before the views change and the handler runs, so a handler that calls stopAnimating()
  // at once finds the loading state and can leave it.
  state_ = newState;
  auto keep = shared_from_this();  // the handler may detach the footer

  // Takes away each custom view, whichever state showed it, before the one for the new state is
  // added.
  for (const auto& v : viewForState_)
    if (v) v->removeFromSuperview();

  const std::shared_ptr<View> custom = customViewForState(newState);
  if (custom) {
    addSubview(custom);
    placeCentred(*custom);
  } else {
    auto& indicator = activityIndicatorView();
    placeCentred(*indicator);
    // Stopping also hides the indicator, as hidesWhenStopped is set. The triggered state leaves it
    // as it was, so it starts to spin only on loading.
    if (newState == WGInfiniteScrollingStateStopped) indicator->stopAnimating();
    else if (newState == WGInfiniteScrollingStateLoading) indicator->startAnimating();
  }

  // Kept last because the handler may call setState again or detach the footer, and no later step
  // here may rely on the state. A disabled footer still enters the loading state but does not run
  // the handler.
  if (previous == WGInfiniteScrollingStateTriggered && newState == WGInfiniteScrollingStateLoading && handler_ && enabled_)
    handler_();
}

}  // namespace widgets
