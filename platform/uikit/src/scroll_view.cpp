/*
 * Scrolls by moving the origin of the view's bounds. Drags, inset changes and shrinking content
 * all go through setContentOffset, which then reports the move through notifyScroll. The resting
 * range comes from content size, bounds and adjusted insets; handlePan lets a drag overshoot it
 * and brings the offset back when the drag ends.
 */
#include "platform/uikit/scroll_view.h"

#include <algorithm>

#include "platform/uikit/controls.h"
#include "platform/uikit/gesture.h"
#include "platform/uikit/main_thread.h"

namespace platform {

namespace {
constexpr double kScrollAnimationDuration = 0.3;
}

ScrollView::ScrollView(const Rect& frame) : View(frame) { setClipsToBounds(true); }

ScrollView::~ScrollView() = default;

void ScrollView::ensurePan() {
  // weak_from_this() is empty until a shared_ptr owns the view, so the recognizer cannot be made
  // in the constructor. Each caller tries again, and panGestureRecognizer() returns null while
  // there is no owner.
  if (pan_ || weak_from_this().expired()) return;
  pan_ = std::make_shared<PanGestureRecognizer>();
  pan_->cancelsTouchesInView = true;
  // The view holds the recognizer and the recognizer holds this closure, so a strong pointer here
  // would keep the view alive forever.
  std::weak_ptr<View> weak = weak_from_this();
  pan_->addTarget(this, [weak](GestureRecognizer&) {
    if (auto self = std::static_pointer_cast<ScrollView>(weak.lock())) self->handlePan();
  });
  addGestureRecognizer(pan_);
}

PanGestureRecognizer* ScrollView::panGestureRecognizer() {
  ensurePan();
  return pan_.get();
}

void ScrollView::didMoveToWindow() {
  ensurePan();
  View::didMoveToWindow();
}

void ScrollView::safeAreaInsetsDidChange() {
  View::safeAreaInsetsDidChange();
  // A scroll view resting at its top stays at the top when the insets change, as content under a bar
  // starts below it.
  const Point mn = minimumContentOffset();
  // restingTop_ is the minimum y seen at the last inset change. If it was 0 and the top inset
  // grows to 44, a view at 0 moves to -44, while one scrolled to 120 stays put.
  if (!dragging_ && contentOffset().y == restingTop_ && mn.y != restingTop_) setContentOffset({contentOffset().x, mn.y});
  restingTop_ = mn.y;
}

EdgeInsets ScrollView::adjustedContentInset() const {
  EdgeInsets r = contentInset_;
  if (contentInsetAdjustmentBehavior == ContentInsetAdjustmentBehavior::Never) return r;
  const EdgeInsets s = safeAreaInsets();
  r.top += s.top;
  r.bottom += s.bottom;
  r.left += s.left;
  r.right += s.right;
  return r;
}

Point ScrollView::minimumContentOffset() const {
  const EdgeInsets a = adjustedContentInset();
  // Insets open room before the content's origin, hence the signs: a top inset of 44 lets y rest
  // at -44.
  return {-a.left, -a.top};
}

Point ScrollView::maximumContentOffset() const {
  const EdgeInsets a = adjustedContentInset();
  const Point mn = minimumContentOffset();
  // Never below the minimum, which std::clamp in handlePan relies on. With insets of 44 above and
  // 34 below in a 600 high view, content of 1000 gives 1000 + 34 - 600 = 434; content of 300 gives
  // -266, raised to -44.
  return {std::max(mn.x, contentSize_.width + a.right - bounds().width()),
          std::max(mn.y, contentSize_.height + a.bottom - bounds().height())};
}

void ScrollView::setContentSize(Size size) {
  requireMainThread("ScrollView::setContentSize");
  if (size == contentSize_) return;
  const Size before = contentSize_;
  contentSize_ = size;
  // Observers may drop the last outside reference to the view; this one holds it until the loop
  // ends. The view must already be owned by a shared_ptr.
  auto keep = shared_from_this();
  // Content that shrank under a resting view (rows measured smaller, a footer gone, fewer rows) leaves
  // no offset past its end: the view would show nothing. A drag keeps its own until it ends; content
  // that grows moves nothing.
  if (!dragging_ && (size.width < before.width || size.height < before.height)) {
    const Point o = contentOffset(), mx = maximumContentOffset();
    // Only an axis that shrank is limited, and only at its far end. If the maximum y falls from
    // 434 to 134, an offset of 300 becomes 134 and one of 100 stays.
    const Point rest{size.width < before.width ? std::min(o.x, mx.x) : o.x,
                     size.height < before.height ? std::min(o.y, mx.y) : o.y};
    if (rest != o) setContentOffset(rest);
  }
  // Looping over a copy lets an observer add or remove observers. One removed during the round is
  // still called in it.
  const auto snapshot = sizeObservers_;
  for (const auto& [token, o] : snapshot) o(*this);
}

void ScrollView::setContentInset(EdgeInsets insets) {
  contentInset_ = insets;
  setNeedsLayout();
}

void ScrollView::setScrollEnabled(bool e) {
  scrollEnabled_ = e;
  ensurePan();
  if (pan_) pan_->setEnabled(e);
}

void ScrollView::notifyScroll() {
  auto keep = shared_from_this();
  // The subclass hook runs first, then the delegate, then the observers, with the new bounds
  // already set.
  contentOffsetDidChange();
  if (auto d = delegate_.lock()) d->scrollViewDidScroll(*this);
  const auto snapshot = offsetObservers_;
  for (const auto& [token, o] : snapshot) o(*this);
}

void ScrollView::setContentOffset(Point offset, bool animated) {
  requireMainThread("ScrollView::setContentOffset");
  // An unchanged offset sends no notice, and an animated call gets no end callback either. The
  // offset is not limited to the resting range here, which is what allows a drag to overshoot.
  if (offset == contentOffset()) return;
  Rect b = bounds();
  b.origin = offset;
  if (animated) {
    std::weak_ptr<View> weak = weak_from_this();
    // The first closure captures b by reference, so it has to run before animate returns. The
    // completion holds the view weakly and does nothing if the view has gone.
    View::animate(kScrollAnimationDuration, [&] { setBounds(b); }, [weak](bool) {
      auto self = std::static_pointer_cast<ScrollView>(weak.lock());
      if (!self) return;
      if (auto d = self->delegate_.lock()) d->scrollViewDidEndScrollingAnimation(*self);
    });
  } else {
    View::performWithoutAnimation([&] { setBounds(b); });
  }
  // Sent once per call, also for an animated move, and not for its steps.
  notifyScroll();
}

ScrollView::ObserverToken ScrollView::addOffsetObserver(Observer o) {
  // Both lists draw tokens from one counter, so a token names a single observer and removeObserver
  // can search both.
  offsetObservers_.emplace_back(nextToken_, std::move(o));
  return nextToken_++;
}

ScrollView::ObserverToken ScrollView::addContentSizeObserver(Observer o) {
  sizeObservers_.emplace_back(nextToken_, std::move(o));
  return nextToken_++;
}

void ScrollView::removeObserver(ObserverToken token) {
  auto drop = [&](auto& list) {
    list.erase(std::remove_if(list.begin(), list.end(), [&](const auto& p) { return p.first == token; }), list.end());
  };
  drop(offsetObservers_);
  drop(sizeObservers_);
}

void ScrollView::setRefreshControl(std::shared_ptr<RefreshControl> control) {
  if (refreshControl_) refreshControl_->removeFromSuperview();
  refreshControl_ = std::move(control);
  if (refreshControl_) {
    // Placed directly above the content's origin, so it comes into sight only when the content is
    // pulled down.
    refreshControl_->setFrame(Rect(0, -60, bounds().width(), 60));
    insertSubview(refreshControl_, 0);
  }
}

void ScrollView::handlePan() {
  auto keep = shared_from_this();
  const GestureState state = pan_->state();
  // Insets do not count here. An axis that neither overflows nor always bounces keeps its offset
  // from the start of the drag.
  const bool vertical = alwaysBounceVertical || contentSize_.height > bounds().height();
  const bool horizontalScroll = contentSize_.width > bounds().width() || alwaysBounceHorizontal;
  if (state == GestureState::Began) {
    dragging_ = true;
    refreshedThisDrag_ = false;
    // Each later step is worked out from this offset and the pan's translation, not from the
    // previous step, so the halving past an end does not build up.
    dragStartOffset_ = contentOffset();
    if (keyboardDismissOnDrag) endEditing(true);
    if (auto d = delegate_.lock()) d->scrollViewWillBeginDragging(*this);
  }
  if (state == GestureState::Began || state == GestureState::Changed) {
    const Point t = pan_->translationInView(nullptr);
    const Point mn = minimumContentOffset(), mx = maximumContentOffset();
    auto axis = [&](double start, double delta, double lo, double hi, bool enabled) {
      if (!enabled) return start;
      // A finger moving down lowers the offset. From -44 at the top, a pull of 100 gives -144,
      // which is 100 past the end and becomes -94; without bounces it stays at -44.
      double v = start - delta;
      if (!bounces) return std::clamp(v, lo, hi);
      // Past an end the content follows the finger at half speed.
      if (v < lo) v = lo - (lo - v) / 2;
      if (v > hi) v = hi + (v - hi) / 2;
      return v;
    };
    setContentOffset({axis(dragStartOffset_.x, t.x, mn.x, mx.x, horizontalScroll),
                      axis(dragStartOffset_.y, t.y, mn.y, mx.y, vertical)});
    // One pull, one refresh: a refresh that ends while the finger is still down does not start another.
    if (refreshControl_ && !refreshedThisDrag_ && !refreshControl_->isRefreshing() &&
        contentOffset().y < mn.y - kRefreshPullDistance) {
      // Set before the actions are sent, and reset only when the next drag begins, so a handler
      // that ends the refresh at once cannot cause a second one in this drag.
      refreshedThisDrag_ = true;
      refreshControl_->beginRefreshing();
      refreshControl_->sendActionsForControlEvents(ValueChanged);
    }
    return;
  }
  if (state == GestureState::Ended || state == GestureState::Cancelled) {
    // Cleared before the delegate is told, so a content size it sets from there is limited at
    // once. The limits below are read after that call for the same reason: it may change them.
    dragging_ = false;
    if (auto d = delegate_.lock()) d->scrollViewDidEndDragging(*this, false);
    const Point mn = minimumContentOffset(), mx = maximumContentOffset();
    const Point o = contentOffset();
    Point rest{std::clamp(o.x, mn.x, mx.x), std::clamp(o.y, mn.y, mx.y)};
    // A refresh under way keeps its spinner in sight above the content until it ends.
    if (refreshControl_ && refreshControl_->isRefreshing() && o.y < mn.y) {
      // With a control 60 high and a minimum of -44, y may rest from -104 to -44: -94 stays and
      // -130 becomes -104.
      rest.y = std::clamp(o.y, mn.y - refreshControl_->bounds().height(), mn.y);
    }
    if (rest != o) setContentOffset(rest);
    // There is no momentum phase: this follows in the same call, whether or not the offset had to
    // move.
    if (auto d = delegate_.lock()) d->scrollViewDidEndDecelerating(*this);
  }
}

}  // namespace platform
