/*
 * Keeps a tree of views in step with a tree of layers, and handles layout, coordinate conversion,
 * hit testing and animation blocks for them. Geometry, opacity and colour setters go through
 * changeAnimatable, which writes the layer's model value and, inside an open animation block, also
 * adds an animation to that block's group. A layout mark schedules one pass per window on the main
 * queue; the pass walks down from the window through layoutTree, handing each child the safe area
 * worked out from its parent's. The stack of open blocks and the two animation switches are shared
 * by all views, and the tree-changing methods require the main thread.
 */
#include "platform/uikit/view.h"

#include <algorithm>
#include <cmath>

#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/run_loop.h"
#include "platform/uikit/constraints.h"
#include "platform/uikit/focus.h"
#include "platform/uikit/gesture.h"
#include "platform/uikit/main_thread.h"
#include "platform/uikit/window.h"

namespace platform {

namespace {

// One block (or begin/commit pair) of animations being recorded.
struct AnimationGroup {
  // Called at most once, with true only if no counted animation was cut short.
  std::function<void(bool)> completion;
  // Animations added and not yet stopped; one replaced within the same block is taken off this
  // count at once.
  int pending = 0;
  bool allFinished = true;
  // Set when the block ends. Until then a count of zero means nothing, since the block may still
  // add animations.
  bool closed = false;
  bool done = false;
  // Member animations by layer and key; the flag silences one superseded inside the same block.
  std::vector<std::tuple<const Layer*, std::string, std::shared_ptr<bool>>> members;

  void memberStopped(bool finished) {
    allFinished = allFinished && finished;
    --pending;
    finishIfDone();
  }
  void finishIfDone() {
    // With two animations pending in a closed group, the first stop leaves 1 and returns here; the
    // second leaves 0 and calls the completion. The done flag keeps a late call from running it
    // again.
    if (!closed || pending > 0 || done) return;
    done = true;
    if (completion) completion(allFinished);
  }
};

// Copies of a context share its group through the pointer, so a copy taken off the stack still
// closes the group that the animations' stop handlers hold.
struct AnimationContext {
  double duration = 0.2;
  double delay = 0;
  AnimationCurve curve = AnimationCurve::EaseInOut;
  std::shared_ptr<AnimationGroup> group = std::make_shared<AnimationGroup>();
};

// Blocks can nest; the last entry is the one whose timing applies to a property change.
std::vector<AnimationContext>& contexts() {
  static std::vector<AnimationContext> stack;
  return stack;
}
bool gAnimationsEnabled = true;
// A depth and not a flag, so that leaving an inner performWithoutAnimation does not turn
// animations back on for the outer one.
int gWithoutAnimation = 0;

TimingFunction timingFor(AnimationCurve c) {
  switch (c) {
    case AnimationCurve::EaseIn: return TimingFunction::EaseIn;
    case AnimationCurve::EaseOut: return TimingFunction::EaseOut;
    case AnimationCurve::Linear: return TimingFunction::Linear;
    case AnimationCurve::EaseInOut: break;
  }
  return TimingFunction::EaseInOut;
}

// While animations are still pending, the last of them to stop calls the completion; otherwise a
// timer has to do it.
void closeGroup(const AnimationContext& ctx) {
  auto group = ctx.group;
  group->closed = true;
  if (group->pending == 0) {
    // Nothing animated: the completion still comes after the block's time, as finished.
    const double wait = std::max(0.0, ctx.delay + ctx.duration);
    // A block of 0.3 s with a delay of 0.1 s and no real change completes after 0.4 s. The lambda
    // holds the group, as the context itself is gone by then.
    DispatchQueue::main()->after(wait, [group] { group->finishIfDone(); });
  }
}

// Point in the superview's coordinates for a point in `layer`'s bounds coordinates, and back.
Point toParent(const Layer& l, Point p) {
  const Rect b = l.bounds();
  // The anchor is a fraction of the bounds, and the transform turns and scales around it. With
  // bounds (0, 0, 100, 50), anchor (0.5, 0.5), position (200, 100) and no transform, point (0, 0)
  // is (-50, -25) from the anchor and lands at (150, 75).
  const Point anchor{b.origin.x + b.size.width * l.anchorPoint().x, b.origin.y + b.size.height * l.anchorPoint().y};
  const Point t = l.affineTransform().apply(Point{p.x - anchor.x, p.y - anchor.y});
  return {l.position().x + t.x, l.position().y + t.y};
}

Point fromParent(const Layer& l, Point p) {
  const Rect b = l.bounds();
  const Point anchor{b.origin.x + b.size.width * l.anchorPoint().x, b.origin.y + b.size.height * l.anchorPoint().y};
  // Undoes toParent's steps in the opposite order: first the position, then the transform, then
  // the anchor. The example's (150, 75) comes back as (0, 0).
  const AffineTransform inv = l.affineTransform().inverted();
  const Point t = inv.apply(Point{p.x - l.position().x, p.y - l.position().y});
  return {t.x + anchor.x, t.y + anchor.y};
}

// Spreads `delta` over the flexible segments in proportion to their sizes (equally when all are 0).
void distribute(double delta, bool flexA, double& a, bool flexB, double& b, bool flexC, double& c) {
  const int count = int(flexA) + int(flexB) + int(flexC);
  // With nothing flexible the change is dropped and the three segments keep their sizes.
  if (count == 0 || delta == 0) return;
  const double total = (flexA ? a : 0) + (flexB ? b : 0) + (flexC ? c : 0);
  auto share = [&](bool flex, double size) {
    if (!flex) return 0.0;
    // A delta of 30 over flexible segments of 10 and 20 gives them 10 and 20 more; two empty ones
    // get 15 each.
    return total > 0 ? delta * size / total : delta / count;
  };
  // The shares are worked out before any segment changes, because each share reads the sizes and
  // their total.
  const double da = share(flexA, a), db = share(flexB, b), dc = share(flexC, c);
  a += da;
  b += db;
  c += dc;
}

}  // namespace

// Computed afresh on each call and given in the owner's own bounds coordinates, so it follows a
// change of bounds origin.
Rect LayoutGuide::layoutFrame() const { return owner_->bounds().inset(owner_->safeAreaInsets()); }

View::View(const Rect& frame) : layer_(Layer::layer()) {
  layer_->setDelegate(this);
  layer_->setFrame(frame);
}

View::~View() {
  // The layer is shared and may outlive the view, and its delegate is a plain pointer to this
  // object.
  layer_->setDelegate(nullptr);
  // Recognizers are shared as well, so one kept elsewhere must stop pointing at this view.
  for (auto& g : gestures_) g->attach(nullptr);
}

// The common path of the animatable setters. The model value takes the new value at once in either
// case; an animation only changes what is shown on the way there.
void View::changeAnimatable(const std::string& keyPath, const AnimatableValue& to) {
  requireMainThread("View animatable setter");
  auto& stack = contexts();
  // A block with no duration but a delay still animates, since the change has to show later.
  const bool animating = !stack.empty() && gAnimationsEnabled && gWithoutAnimation == 0 &&
                         (stack.back().duration > 0 || stack.back().delay > 0);
  if (!animating) {
    layer_->setModelValue(keyPath, to);
    return;
  }
  const AnimationContext& ctx = stack.back();
  // Read before the model changes. Starting from what is on screen lets a change made in
  // mid-animation go on from there without a jump.
  auto from = layer_->presentationValue(keyPath);
  const bool running = layer_->animationForKey(keyPath) != nullptr;
  layer_->setModelValue(keyPath, to);
  // An equal value needs no animation unless one is running for this key: that one heads for an
  // older target and has to be replaced.
  if (!from || (*from == to && !running)) return;
  auto group = ctx.group;
  // A second change of the same property in the same block replaces the first without failing the block.
  for (auto& [layer, key, silenced] : group->members) {
    if (layer == layer_.get() && key == keyPath && !*silenced) {
      *silenced = true;
      // Lowered directly and not through memberStopped, which would record the replaced animation
      // as unfinished.
      --group->pending;
    }
  }
  auto silenced = std::make_shared<bool>(false);
  // Recorded before the animation is added, so that a later change of the same key in this block
  // finds the entry.
  group->members.emplace_back(layer_.get(), keyPath, silenced);
  ++group->pending;
  BasicAnimation a;
  a.keyPath = keyPath;
  a.fromValue = *from;
  a.toValue = to;
  a.duration = ctx.duration;
  // A delayed start is an absolute time on the monotonic clock, not an offset.
  a.beginTime = ctx.delay > 0 ? Clock::current()->monotonic() + ctx.delay : 0;
  a.timingFunction = timingFor(ctx.curve);
  // The model already holds the new value, so the old one has to be filled in while a delay runs.
  a.fillBackwards = true;
  a.didStop = [group, silenced](bool finished) {
    // Covers both a replaced animation and a repeated stop, so each animation lowers the count
    // once.
    if (*silenced) return;
    *silenced = true;
    group->memberStopped(finished);
  };
  // The property's path is also the animation's key; that is how animationForKey finds the running
  // one above.
  layer_->addAnimation(std::move(a), keyPath);
}

// The frame is not stored but split into position and bounds. With the anchor at (0.5, 0.5), frame
// (10, 20, 100, 50) gives position (60, 45) and bounds size 100 by 50.
void View::setFrame(const Rect& f) {
  requireMainThread("View::setFrame");
  const Rect frame = f.standardized();
  const Size old = bounds().size;
  const Point anchor = layer_->anchorPoint();
  changeAnimatable("position",
                   Point{frame.origin.x + frame.size.width * anchor.x, frame.origin.y + frame.size.height * anchor.y});
  // A plain move ends here: the subviews' places depend on this view's size, not on where it lies.
  if (old != frame.size) {
    changeAnimatable("bounds", Rect(bounds().origin, frame.size));
    // Must follow the bounds change, because it compares the old size with the current bounds.
    applyAutoresizing(old);
    setNeedsLayout();
    if (auto* s = superview()) s->setNeedsLayout();
    FocusRing::viewDidResize(*this);
  }
}

// A change of origin alone, as in scrolling, leaves the subviews' frames and the superview alone
// but still asks for this view's own layout.
void View::setBounds(const Rect& b) {
  requireMainThread("View::setBounds");
  const Size old = bounds().size;
  if (b == bounds()) return;
  changeAnimatable("bounds", b);
  if (old != b.size) {
    applyAutoresizing(old);
    if (auto* s = superview()) s->setNeedsLayout();
    FocusRing::viewDidResize(*this);
  }
  setNeedsLayout();
}

void View::setCenter(Point c) { changeAnimatable("position", c); }
void View::setTransform(const AffineTransform& t) { changeAnimatable("transform", t); }
void View::setAlpha(double a) { changeAnimatable("opacity", std::clamp(a, 0.0, 1.0)); }

void View::setHidden(bool hidden) {
  requireMainThread("View::setHidden");
  layer_->setHidden(hidden);
}

void View::setBackgroundColor(std::optional<Color> color) {
  // The layer gets a clear colour for "none", while the member keeps the difference between no
  // colour and a clear one.
  changeAnimatable("backgroundColor", color.value_or(Color::clear()));
  backgroundColor_ = color;
}

// The nearest view up the tree with its own tint decides; system blue is the answer when none has
// one.
Color View::tintColor() const {
  for (const View* v = this; v; v = v->superview()) {
    if (v->tintColor_) return *v->tintColor_;
  }
  return Color::systemBlue();
}

void View::setTintColor(std::optional<Color> color) {
  tintColor_ = color;
  setNeedsDisplay();
}

void View::addSubview(std::shared_ptr<View> view) { insertSubview(std::move(view), subviews_.size()); }

void View::setSuperviewInternal(const std::shared_ptr<View>& parent) { superview_ = parent; }

// Called twice around a move, with after false and then true, and passed down to the whole
// subtree, parent before children.
void View::notifyWindowChange(Window* newWindow, bool after) {
  if (after) didMoveToWindow();
  else willMoveToWindow(newWindow);
  // Walks a copy, as the callbacks may add or remove subviews.
  for (auto& s : std::vector<std::shared_ptr<View>>(subviews_)) s->notifyWindowChange(newWindow, after);
}

void View::insertSubview(std::shared_ptr<View> view, std::size_t index) {
  requireMainThread("View::insertSubview");
  // Refuses a view that contains this one, which would close the tree into a loop.
  if (!view || view.get() == this || isDescendantOfView(view.get())) return;
  // Both windows are noted before anything moves; afterwards the old one could no longer be found
  // from the view.
  Window* oldWindow = view->window();
  Window* newWindow = window();
  if (view->superview() == this) {
    // Reordering only.
    auto it = std::find(subviews_.begin(), subviews_.end(), view);
    const auto oldIndex = static_cast<std::size_t>(it - subviews_.begin());
    subviews_.erase(it);
    // The index refers to the list before the erase. Moving A to index 3 in [A, B, C] leaves [B,
    // C], and index 2 then puts it last.
    if (index > oldIndex) --index;
    index = std::min(index, subviews_.size());
    subviews_.insert(subviews_.begin() + static_cast<std::ptrdiff_t>(index), view);
    layer_->insertSublayer(view->layer_, index);
    return;
  }
  view->willMoveToSuperview(this);
  if (oldWindow != newWindow) view->notifyWindowChange(newWindow, false);
  if (auto* old = view->superview()) {
    // The old superview hears of the removal while the view is still in its list.
    old->willRemoveSubview(view.get());
    auto& list = old->subviews_;
    list.erase(std::remove(list.begin(), list.end(), view), list.end());
    view->layer_->removeFromSuperlayer();
  }
  // Limited only now, after the view has left its old parent, so an index past the end means "in
  // front".
  index = std::min(index, subviews_.size());
  subviews_.insert(subviews_.begin() + static_cast<std::ptrdiff_t>(index), view);
  view->setSuperviewInternal(shared_from_this());
  // The same index as in subviews_, which keeps drawing order and hit-testing order alike.
  layer_->insertSublayer(view->layer_, index);
  view->didMoveToSuperview();
  if (oldWindow != newWindow) view->notifyWindowChange(newWindow, true);
  didAddSubview(view.get());
  view->setNeedsLayout();
  setNeedsLayout();
}

// An unknown sibling puts the view at the very back.
void View::insertSubviewBelow(std::shared_ptr<View> view, const View* sibling) {
  auto it = std::find_if(subviews_.begin(), subviews_.end(), [&](const auto& v) { return v.get() == sibling; });
  insertSubview(std::move(view), it == subviews_.end() ? 0 : static_cast<std::size_t>(it - subviews_.begin()));
}

// An unknown sibling puts the view at the very front.
void View::insertSubviewAbove(std::shared_ptr<View> view, const View* sibling) {
  auto it = std::find_if(subviews_.begin(), subviews_.end(), [&](const auto& v) { return v.get() == sibling; });
  insertSubview(std::move(view),
                it == subviews_.end() ? subviews_.size() : static_cast<std::size_t>(it - subviews_.begin()) + 1);
}

void View::bringSubviewToFront(const View* view) {
  for (auto& v : subviews_) {
    if (v.get() == view) {
      // The argument is a copy of the shared pointer, so the view survives the erase inside. The
      // loop must end here because its iterators are no longer valid.
      insertSubview(v, subviews_.size());
      return;
    }
  }
}

void View::sendSubviewToBack(const View* view) {
  for (auto& v : subviews_) {
    if (v.get() == view) {
      insertSubview(v, 0);
      return;
    }
  }
}

void View::exchangeSubviews(std::size_t a, std::size_t b) {
  requireMainThread("View::exchangeSubviews");
  if (a >= subviews_.size() || b >= subviews_.size() || a == b) return;
  std::swap(subviews_[a], subviews_[b]);
  // Keep the layer order in step with the view order.
  for (std::size_t i = 0; i < subviews_.size(); ++i) layer_->insertSublayer(subviews_[i]->layer_, i);
}

void View::removeFromSuperview() {
  requireMainThread("View::removeFromSuperview");
  auto parent = superview_.lock();
  if (!parent) return;
  auto self = shared_from_this();  // keep alive while detaching
  Window* oldWindow = window();
  // Done while the view is still in the tree, since endEditing finds the first responder by
  // walking up to this view.
  endEditing(true);
  willMoveToSuperview(nullptr);
  if (oldWindow) notifyWindowChange(nullptr, false);
  parent->willRemoveSubview(this);
  auto& list = parent->subviews_;
  list.erase(std::remove(list.begin(), list.end(), self), list.end());
  layer_->removeFromSuperlayer();
  superview_.reset();
  didMoveToSuperview();
  // The second half of the pair begun above, sent once the view has no superview and its window is
  // gone.
  if (oldWindow) notifyWindowChange(nullptr, true);
  parent->setNeedsLayout();
}

bool View::isDescendantOfView(const View* view) const {
  for (const View* v = this; v; v = v->superview()) {
    if (v == view) return true;
  }
  return false;
}

// Depth first, this view before its subviews and back subviews before front ones; the first match
// wins when a tag occurs twice.
View* View::viewWithTag(std::int64_t tag) {
  if (tag_ == tag) return this;
  for (auto& s : subviews_) {
    if (View* found = s->viewWithTag(tag)) return found;
  }
  return nullptr;
}

std::shared_ptr<View> View::viewWithTagShared(std::int64_t tag) {
  View* v = viewWithTag(tag);
  return v ? v->shared_from_this() : nullptr;
}

Window* View::window() const {
  const View* v = this;
  while (v->superview()) v = v->superview();
  // The root decides: a tree whose topmost view is not a Window has no window, and the answer is
  // null.
  return const_cast<Window*>(dynamic_cast<const Window*>(v));
}

// Climbs towards the root and stops early if the target is an ancestor. Otherwise the point
// reaches root coordinates and comes down to the target from there. A null view means root
// coordinates, and a target in another tree is treated as if both roots shared one space.
Point View::convertPointTo(Point p, const View* view) const {
  // Up to the root.
  for (const View* v = this; v->superview(); v = v->superview()) {
    if (v == view) return p;
    p = toParent(*v->layer_, p);
  }
  if (!view) return p;
  return view->convertPointFrom(p, nullptr);
}

Point View::convertPointFrom(Point p, const View* view) const {
  if (view) p = view->convertPointTo(p, nullptr);
  // Down from the root: collect the chain, then undo each step from the top.
  std::vector<const View*> chain;
  for (const View* v = this; v->superview(); v = v->superview()) chain.push_back(v);
  // fromParent needs a point in the superview's space, so the steps run from the outermost view
  // inwards.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) p = fromParent(*(*it)->layer_, p);
  return p;
}

// Converts all four corners, since a transform may rotate the rectangle, and returns the upright
// box around them. A 10 by 20 rectangle turned by 90 degrees comes out as 20 by 10.
Rect View::convertRectTo(const Rect& r, const View* view) const {
  const Rect s = r.standardized();
  const Point a = convertPointTo(s.origin, view);
  const Point b = convertPointTo(Point{s.maxX(), s.maxY()}, view);
  const Point c = convertPointTo(Point{s.maxX(), s.minY()}, view);
  const Point d = convertPointTo(Point{s.minX(), s.maxY()}, view);
  const double minX = std::min({a.x, b.x, c.x, d.x}), maxX = std::max({a.x, b.x, c.x, d.x});
  const double minY = std::min({a.y, b.y, c.y, d.y}), maxY = std::max({a.y, b.y, c.y, d.y});
  return Rect(minX, minY, maxX - minX, maxY - minY);
}

// The same corner method as convertRectTo, in the opposite direction.
Rect View::convertRectFrom(const Rect& r, const View* view) const {
  const Rect s = r.standardized();
  const Point a = convertPointFrom(s.origin, view);
  const Point b = convertPointFrom(Point{s.maxX(), s.maxY()}, view);
  const Point c = convertPointFrom(Point{s.maxX(), s.minY()}, view);
  const Point d = convertPointFrom(Point{s.minX(), s.maxY()}, view);
  const double minX = std::min({a.x, b.x, c.x, d.x}), maxX = std::max({a.x, b.x, c.x, d.x});
  const double minY = std::min({a.y, b.y, c.y, d.y}), maxY = std::max({a.y, b.y, c.y, d.y});
  return Rect(minX, minY, maxX - minX, maxY - minY);
}

bool View::pointInside(Point p, const Event*) const { return bounds().contains(p); }

// Returns the deepest view under the point, asking front subviews first because they lie last in
// the list. A point outside this view ends the search, so a subview sticking out beyond its parent
// gets no hits there.
View* View::hitTest(Point p, const Event* event) {
  if (isHidden() || !userInteractionEnabled_ || alpha() < 0.01 || !pointInside(p, event)) return nullptr;
  for (auto it = subviews_.rbegin(); it != subviews_.rend(); ++it) {
    if (View* hit = (*it)->hitTest(fromParent(*(*it)->layer_, p), event)) return hit;
  }
  return this;
}

// Recurses to the root, whose insets come from the window, and then narrows them at each level on
// the way back.
EdgeInsets View::safeAreaInsets() const {
  const View* parent = superview();
  if (!parent) return safeAreaInsetsWithin(nullptr, {});
  return safeAreaInsetsWithin(parent, parent->safeAreaInsets());
}

// Takes the parent's insets as an argument, so a layout pass can hand them down without climbing
// to the root for each view.
EdgeInsets View::safeAreaInsetsWithin(const View* parent, const EdgeInsets& p) const {
  EdgeInsets result;
  if (parent) {
    const Rect f = frame();
    const Rect pb = parent->bounds();
    // Only the part of the parent's inset that overlaps this view counts. With a top inset of 44,
    // a view at y 20 gets 24 and one at y 60 gets 0; the inset is never more than the view's
    // height.
    result.top = std::min(std::max(0.0, p.top + pb.minY() - f.minY()), f.height());
    result.left = std::min(std::max(0.0, p.left + pb.minX() - f.minX()), f.width());
    // Measured from the parent's far edge: in a parent 800 high with a bottom inset of 34 the
    // limit is 766, so a view ending at 780 gets 14.
    result.bottom = std::min(std::max(0.0, f.maxY() - (pb.maxY() - p.bottom)), f.height());
    result.right = std::min(std::max(0.0, f.maxX() - (pb.maxX() - p.right)), f.width());
  } else if (const auto* w = dynamic_cast<const Window*>(this)) {
    result = w->windowSafeAreaInsets();
  }
  // Added after the overlap is cut to size, so these insets count in full wherever the view lies.
  result.top += additionalSafeArea_.top;
  result.left += additionalSafeArea_.left;
  result.bottom += additionalSafeArea_.bottom;
  result.right += additionalSafeArea_.right;
  return result;
}

void View::setAdditionalSafeAreaInsets(EdgeInsets insets) {
  additionalSafeArea_ = insets;
  safeAreaMayHaveChanged();
}

void View::safeAreaMayHaveChanged() {
  setNeedsLayout();
}

// Splits each axis into margin, size and margin as they were in the old size, and spreads the
// difference over the flexible parts. For a subview at x 10, 80 wide in 100, growth to 150 with
// only the width flexible gives a width of 130.
void View::applyAutoresizing(Size oldSize) {
  if (!autoresizesSubviews_) return;
  const Size now = bounds().size;
  const double dw = now.width - oldSize.width, dh = now.height - oldSize.height;
  if (dw == 0 && dh == 0) return;
  for (auto& sub : subviews_) {
    const unsigned m = sub->autoresizingMask_;
    if (m == AutoresizingNone) continue;
    Rect f = sub->frame();
    double left = f.minX(), width = f.width(), right = oldSize.width - f.maxX();
    double top = f.minY(), height = f.height(), bottom = oldSize.height - f.maxY();
    // The right and bottom values are not read afterwards; they take part so that a flexible far
    // margin draws its share away from the others.
    distribute(dw, m & FlexibleLeftMargin, left, m & FlexibleWidth, width, m & FlexibleRightMargin, right);
    distribute(dh, m & FlexibleTopMargin, top, m & FlexibleHeight, height, m & FlexibleBottomMargin, bottom);
    // setFrame carries the resize on to the subview's own subviews, and animates it when a block
    // is open.
    sub->setFrame(Rect(left, top, std::max(0.0, width), std::max(0.0, height)));
  }
}

void View::setNeedsLayout() {
  needsLayout_ = true;
  // No pixel changes by the mark itself: the layout it asks for moves layers, which mark their areas.
  TreeChanges::noteLayout();
  if (!isMainThread()) return;
  Window* w = window();
  // Without a window the mark simply stays: layoutTree visits the whole tree, so the first pass
  // that reaches the view finds it.
  if (!w || w->layoutScheduled_) return;
  // The run loop's next turn lays out the window once, as the platform does before drawing.
  w->layoutScheduled_ = true;
  // Weak, so that a waiting layout does not keep a closed window alive.
  std::weak_ptr<View> weakWindow = w->weak_from_this();
  DispatchQueue::main()->async([weakWindow] {
    if (auto win = weakWindow.lock()) {
      // Cleared before the pass, so that a mark made during it can schedule another turn.
      win->layoutScheduled_ = false;
      win->layoutIfNeeded();
    }
  });
}

void View::layoutIfNeeded() {
  requireMainThread("View::layoutIfNeeded");
  // Layout callbacks may drop the last outside reference to this view.
  auto self = shared_from_this();
  layoutTree(safeAreaInsets());
}

// Lays out this view, then its subviews, whether or not this view itself needed layout. Parents go
// first because their layout sets the children's frames, which the children's insets are computed
// from.
void View::layoutTree(const EdgeInsets& safe) {
  // Checked before layout, so a changed safe area is reported first and then leads to a layout in
  // the same pass.
  if (safe != lastSafeArea_) {
    lastSafeArea_ = safe;
    safeAreaInsetsDidChange();
    if (ownerHooks_) ownerHooks_->ownedViewSafeAreaInsetsDidChange();
    needsLayout_ = true;
  }
  if (!needsLayout_ && layoutIsStale()) needsLayout_ = true;
  const EdgeInsets additionalBefore = additionalSafeArea_;
  if (needsLayout_) {
    // Cleared before layoutSubviews, so that a request made from within it is kept for the next
    // pass.
    needsLayout_ = false;
    if (ownerHooks_) ownerHooks_->ownedViewWillLayoutSubviews();
    layoutSubviews();
    if (ownerHooks_) ownerHooks_->ownedViewDidLayoutSubviews();
  }
  if (subviews_.empty()) return;
  // The layout pass may have changed this view's own added insets; the children see the new ones.
  EdgeInsets mine = safe;
  if (additionalSafeArea_ != additionalBefore) {
    // Adds only the difference, as safe already includes the earlier value. If safe.top is 44 and
    // the added top goes from 0 to 10, the children see 54.
    mine.top += additionalSafeArea_.top - additionalBefore.top;
    mine.left += additionalSafeArea_.left - additionalBefore.left;
    mine.bottom += additionalSafeArea_.bottom - additionalBefore.bottom;
    mine.right += additionalSafeArea_.right - additionalBefore.right;
  }
  for (auto& s : std::vector<std::shared_ptr<View>>(subviews_)) {
    // An earlier sibling's layout may have removed this one; the copied list still holds it.
    if (s->superview() != this) continue;
    s->layoutTree(s->safeAreaInsetsWithin(this, mine));
  }
}

// Constraints held by this view are resolved here, so an override that does not call this gets
// none of that.
void View::layoutSubviews() {
  if (!constraints_.empty()) resolveConstraints(*this);
}

void View::setNeedsDisplay() { layer_->setNeedsDisplay(); }

void View::drawRect(const Rect&) {}

void View::drawLayer(Layer&) { drawRect(bounds()); }

// The base answer ignores the proposed size and keeps the current one, so sizeToFit changes
// nothing unless a subclass overrides this.
Size View::sizeThatFits(Size) const { return bounds().size; }

void View::sizeToFit() {
  const Size s = sizeThatFits(bounds().size);
  const Rect f = frame();
  setFrame(Rect(f.origin, s));
}

bool View::endEditing(bool force) {
  requireMainThread("View::endEditing");
  Responder* first = Responder::current();
  auto* firstView = dynamic_cast<View*>(first);
  // Nothing inside this view has the focus, so there is nothing to end, and that counts as
  // success.
  if (!firstView || !firstView->isDescendantOfView(this)) return true;
  if (force || first->canResignFirstResponder()) {
    if (!first->resignFirstResponder() && force) {
      // A forced end takes the role away even from a responder that refuses.
      return false;
    }
  }
  return Responder::current() != first;
}

void View::addGestureRecognizer(std::shared_ptr<GestureRecognizer> recognizer) {
  requireMainThread("View::addGestureRecognizer");
  if (!recognizer) return;
  // A recognizer serves one view at a time. The parameter keeps it alive while the old view drops
  // its reference.
  if (View* old = recognizer->view()) old->removeGestureRecognizer(recognizer.get());
  recognizer->attach(this);
  gestures_.push_back(std::move(recognizer));
}

void View::removeGestureRecognizer(const GestureRecognizer* recognizer) {
  requireMainThread("View::removeGestureRecognizer");
  auto it = std::find_if(gestures_.begin(), gestures_.end(), [&](const auto& g) { return g.get() == recognizer; });
  if (it == gestures_.end()) return;
  (*it)->attach(nullptr);
  gestures_.erase(it);
}

void View::addConstraint(std::shared_ptr<LayoutConstraint> c) {
  requireMainThread("View::addConstraint");
  if (!c) return;
  constraints_.push_back(std::move(c));
  setNeedsLayout();
}

void View::addConstraints(const std::vector<std::shared_ptr<LayoutConstraint>>& cs) {
  for (const auto& c : cs) addConstraint(c);
}

void View::removeConstraint(const LayoutConstraint* c) {
  constraints_.erase(std::remove_if(constraints_.begin(), constraints_.end(), [&](const auto& x) { return x.get() == c; }),
                     constraints_.end());
  setNeedsLayout();
}

// A controller's own view passes events to the controller, whose nextResponder then goes on to
// this view's superview.
Responder* View::nextResponder() const {
  if (owner_) return owner_;
  return superview();
}

void View::animate(double duration, double delay, AnimationCurve curve, const std::function<void()>& animations,
                   std::function<void(bool)> completion) {
  requireMainThread("View::animate");
  AnimationContext ctx;
  ctx.duration = duration;
  ctx.delay = delay;
  ctx.curve = curve;
  // Set before the push; the copy on the stack shares the same group.
  ctx.group->completion = std::move(completion);
  contexts().push_back(ctx);
  if (animations) animations();
  // Read back from the stack and not taken from ctx, because the block may have changed its
  // duration or delay through the static setters.
  AnimationContext done = contexts().back();
  contexts().pop_back();
  closeGroup(done);
}

void View::animate(double duration, const std::function<void()>& animations, std::function<void(bool)> completion) {
  animate(duration, 0, AnimationCurve::EaseInOut, animations, std::move(completion));
}

// Opens a block that stays in force for later changes until commitAnimations closes it, so the two
// calls must be paired.
void View::beginAnimations(const std::string&) {
  requireMainThread("View::beginAnimations");
  contexts().push_back(AnimationContext{});
}

// Each change reads the timing when it is made, so a new duration applies to the changes after it
// and not to earlier ones. Outside a block it does nothing.
void View::setAnimationDuration(double d) {
  if (!contexts().empty()) contexts().back().duration = d;
}
void View::setAnimationDelay(double d) {
  if (!contexts().empty()) contexts().back().delay = d;
}
void View::setAnimationCurve(AnimationCurve c) {
  if (!contexts().empty()) contexts().back().curve = c;
}
void View::setAnimationDidStop(std::function<void(bool)> completion) {
  if (!contexts().empty()) contexts().back().group->completion = std::move(completion);
}

void View::commitAnimations() {
  requireMainThread("View::commitAnimations");
  if (contexts().empty()) return;
  AnimationContext done = contexts().back();
  contexts().pop_back();
  closeGroup(done);
}

void View::performWithoutAnimation(const std::function<void()>& changes) {
  ++gWithoutAnimation;
  changes();
  --gWithoutAnimation;
}

bool View::areAnimationsEnabled() { return gAnimationsEnabled; }
// While off, setters write the model value directly, yet the completions of blocks still arrive
// after the blocks' time through closeGroup.
void View::setAnimationsEnabled(bool enabled) { gAnimationsEnabled = enabled; }
// Tells only that a block is open; changes in it may still be immediate when animations are
// switched off.
bool View::isInAnimationBlock() { return !contexts().empty(); }

}  // namespace platform
