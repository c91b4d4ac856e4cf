/*
 * Manages a controller's life: loading its view on first use, keeping its children, presenting and
 * dismissing other controllers, and sending the appearance callbacks. A presentation belongs to
 * the outermost parent; presentNow puts the new view into a container on the window, and dismissal
 * takes it down again. Alerts wait in a queue at the start of the presentation chain, which is
 * looked at again after each dismissal. Appearance changes come in begin and end pairs that pass
 * down to children whose views are in place. Children and presented controllers are held strongly,
 * while the pointers back to parent and presenter are plain ones that have to be cleared.
 */
#include "platform/uikit/view_controller.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <typeinfo>

#include "platform/foundation/exception.h"
#include "platform/runtime/implementation_table.h"
#include "platform/system/device.h"
#include "platform/system/system_log.h"
#include "platform/uikit/alert.h"
#include "platform/uikit/main_thread.h"
#include "platform/uikit/navigation.h"
#include "platform/uikit/storyboard.h"
#include "platform/uikit/window.h"

namespace platform {

namespace {

constexpr const char* kLogFacility = "uikit";
constexpr const char* kInvalidArgument = "InvalidArgumentException";
constexpr double kPresentationDuration = 0.3;
constexpr Size kFormSheetSize{540, 620};
constexpr Size kDefaultPopoverSize{320, 480};

void logWarning(const std::string& text) { SystemLog::write(LogLevel::Warning, kLogFacility, text); }

// Accepts null, so that log messages can be built without a check first.
std::string describe(const ViewController* c) {
  if (!c) return "(null)";
  return c->title().empty() ? std::string("<controller>") : "<controller \"" + c->title() + "\">";
}

EdgeInsets add(EdgeInsets a, EdgeInsets b) {
  return {a.top + b.top, a.left + b.left, a.bottom + b.bottom, a.right + b.right};
}

// Only this style makes the presenter disappear and hides its view. OverFullScreen has the same
// frame but leaves the presenter showing beneath.
bool coversPresenter(ModalPresentationStyle style) {
  return style == ModalPresentationStyle::FullScreen;
}

const AlertController* asAlert(const ViewController* c) { return dynamic_cast<const AlertController*>(c); }

// Tells `c` and the children it shows that the presentation over them ended.
void tellPresentationEnded(ViewController& c, const ViewController& dismissed) {
  // The callback may release the last other reference to the controller.
  auto keep = c.shared_from_this();
  c.presentationDidEnd(dismissed);
  // The children are looked up after the callback, so they reflect what it changed.
  for (ViewController* child : c.childrenForAppearance()) tellPresentationEnded(*child, dismissed);
}

}  // namespace

// ---- Transition coordinator

bool TransitionCoordinator::animateAlongsideTransition(Block animation, Block completion) {
  // Empty blocks are dropped here, so the run loops below can call each entry unchecked.
  if (animation) animations_.push_back(std::move(animation));
  if (completion) completions_.push_back(std::move(completion));
  return true;
}

void TransitionCoordinator::runAnimations() {
  for (auto& a : animations_) a(*this);
}

void TransitionCoordinator::runCompletions() {
  for (auto& c : completions_) c(*this);
}

// Replaces the whole left list, not just its first item; null empties it.
void NavigationItem::setLeftBarButtonItem(std::shared_ptr<BarButtonItem> item) {
  leftBarButtonItems.clear();
  if (item) leftBarButtonItems.push_back(std::move(item));
}

void NavigationItem::setRightBarButtonItem(std::shared_ptr<BarButtonItem> item) {
  rightBarButtonItems.clear();
  if (item) rightBarButtonItems.push_back(std::move(item));
}

// ---- View controller

ViewController::ViewController() = default;

ViewController::ViewController(std::string nibName) : nibName_(std::move(nibName)) {}

ViewController::~ViewController() {
  // The view may outlive its controller, and it holds plain pointers to it for the responder chain
  // and the layout callbacks.
  if (view_) view_->setOwner(nullptr, nullptr);
  // Children and the presented controller may live on elsewhere, so their pointers back to this
  // object are cleared.
  for (auto& c : children_) c->parent_ = nullptr;
  if (presented_) presented_->presenting_ = nullptr;
}

// The view is created on first request. Code that must not trigger loading reads view_ directly
// instead.
std::shared_ptr<View> ViewController::view() {
  requireMainThread("ViewController::view");
  if (!view_) {
    loadView();
    // Neither a builder, a nib nor an override supplied a view, so a plain one of screen size
    // takes its place.
    if (!view_) setView(std::make_shared<View>(Screen::main().bounds()));
    applySafeAreaInsets();
    // Runs once view_ is set, so a call to view() from within viewDidLoad returns it and does not
    // load again.
    viewDidLoad();
  }
  return view_;
}

void ViewController::setView(std::shared_ptr<View> view) {
  if (view_) view_->setOwner(nullptr, nullptr);
  view_ = std::move(view);
  if (view_) {
    // The controller is passed in two roles: as the view's next responder and as the receiver of
    // its layout and safe area callbacks.
    view_->setOwner(this, this);
    applySafeAreaInsets();
  }
}

void ViewController::loadView() {
  if (viewBuilder_) {
    viewBuilder_(*this);
    // A builder that sets no view falls through to the nib.
    if (view_) return;
  }
  if (!nibName_.empty()) {
    auto top = Nib::instantiate(nibName_, this);
    // The nib gets this controller as its owner and may set the view itself; only otherwise does
    // its first top-level object become the view.
    if (!view_ && !top.empty()) setView(top.front());
  }
}

// Passes the new size on to the children, so an override that does not call this cuts them off.
// The list is copied because a child may change it.
void ViewController::viewWillTransitionToSize(Size size, TransitionCoordinator& coordinator) {
  for (auto& c : std::vector<std::shared_ptr<ViewController>>(children_)) c->transitionToSize(size, coordinator);
}

// Reaches the whole tree: this controller, its children through the call above, and then whatever
// it presents.
void ViewController::transitionToSize(Size size, TransitionCoordinator& coordinator) {
  auto keep = shared_from_this();
  viewWillTransitionToSize(size, coordinator);
  if (presented_) presented_->transitionToSize(size, coordinator);
}

void ViewController::setTitle(const std::string& title) {
  title_ = title;
  navigationItem_.title = title;
  tabBarItem_.title = title;
  // The bar may be showing this title, so it has to lay itself out again.
  if (auto* nav = navigationController()) nav->navigationBar()->setNeedsLayout();
}

std::shared_ptr<BarButtonItem> ViewController::editButtonItem() {
  if (!editButton_) {
    editButton_ = BarButtonItem::withSystemItem(BarButtonSystemItem::Edit);
    // Weak, because the controller owns the button and the button owns this action; a strong
    // reference would keep both alive for good.
    std::weak_ptr<ViewController> weak = weak_from_this();
    editButton_->setAction([weak](BarButtonItem&) {
      if (auto self = weak.lock()) self->setEditing(!self->isEditing(), true);
    });
    // The button may be created after editing has begun, so its title follows the current state.
    editButton_->setTitle(editing_ ? "Done" : "Edit");
  }
  return editButton_;
}

// Updates the button only if editButtonItem has already created it.
void ViewController::setEditing(bool editing, bool) {
  editing_ = editing;
  if (editButton_) {
    editButton_->setTitle(editing ? "Done" : "Edit");
    editButton_->setStyle(editing ? BarButtonItemStyle::Done : BarButtonItemStyle::Plain);
  }
}

void ViewController::addChildViewController(std::shared_ptr<ViewController> child) {
  requireMainThread("ViewController::addChildViewController");
  if (!child || child.get() == this) return;
  // Already a child of this one, so neither the order nor the callbacks are repeated.
  if (child->parent_ == this) return;
  // A child has one parent at a time. The parameter keeps it alive while the old parent lets go.
  if (child->parent_) child->removeFromParentViewController();
  // Sent before the link is made, so the child still sees no parent. Adding sends only this
  // callback, and removing sends only the "did move" one.
  child->willMoveToParentViewController(this);
  child->parent_ = this;
  children_.push_back(std::move(child));
}

void ViewController::removeFromParentViewController() {
  requireMainThread("ViewController::removeFromParentViewController");
  ViewController* parent = parent_;
  if (!parent) return;
  // The parent's list may hold the last reference, and the members are still used after the erase.
  auto keep = shared_from_this();
  auto& list = parent->children_;
  list.erase(std::remove_if(list.begin(), list.end(), [this](const auto& c) { return c.get() == this; }), list.end());
  parent_ = nullptr;
  didMoveToParentViewController(nullptr);
}

// Starts at the parent and returns the nearest match, so a navigation controller does not find
// itself.
NavigationController* ViewController::navigationController() const {
  for (ViewController* p = parent_; p; p = p->parent_) {
    if (auto* nav = dynamic_cast<NavigationController*>(p)) return nav;
  }
  return nullptr;
}

TabBarController* ViewController::tabBarController() const {
  for (ViewController* p = parent_; p; p = p->parent_) {
    if (auto* tab = dynamic_cast<TabBarController*>(p)) return tab;
  }
  return nullptr;
}

void ViewController::setAdditionalSafeAreaInsets(EdgeInsets insets) {
  additionalSafeArea_ = insets;
  applySafeAreaInsets();
}

// Kept apart from the additional insets, so that neither setter overwrites the other's value;
// applySafeAreaInsets adds them up.
void ViewController::setContainerSafeAreaInsets(EdgeInsets insets) {
  containerSafeArea_ = insets;
  applySafeAreaInsets();
}

void ViewController::applySafeAreaInsets() {
  // Before the view is loaded the values are only stored; setView applies them later.
  if (view_) view_->setAdditionalSafeAreaInsets(add(additionalSafeArea_, containerSafeArea_));
}

void ViewController::setModalPresentationStyle(ModalPresentationStyle style) {
  presentationStyle_ = style;
  // Created when the popover style is first chosen and then kept, so its settings survive a switch
  // to another style and back.
  if (style == ModalPresentationStyle::Popover && !popover_) popover_ = std::make_unique<PopoverPresentationController>();
}

PopoverPresentationController* ViewController::popoverPresentationController() {
  return presentationStyle_ == ModalPresentationStyle::Popover ? popover_.get() : nullptr;
}

// The outermost parent, which carries the presentation for all the controllers inside it.
ViewController* ViewController::presentationRoot() {
  ViewController* c = this;
  while (c->parent_) c = c->parent_;
  return c;
}

// Walks down to the controller that nothing presents. If A presents a navigation controller N that
// contains B, then from B the root is N, its presenter is A, and the answer is A's root.
ViewController* ViewController::presentationChainStart() {
  ViewController* c = presentationRoot();
  while (c->presenting_) c = c->presenting_->presentationRoot();
  return c;
}

// Asks the root, so a child gives the same answer as the container it sits in.
std::shared_ptr<ViewController> ViewController::presentedViewController() const {
  return const_cast<ViewController*>(this)->presentationRoot()->presented_;
}

ViewController* ViewController::presentingViewController() const {
  return const_cast<ViewController*>(this)->presentationRoot()->presenting_;
}

// Where the presented view ends up, in window coordinates, or within the screen when there is no
// window.
Rect ViewController::presentedFrame(ViewController& controller) const {
  Window* w = const_cast<ViewController*>(this)->presentationRoot()->view_->window();
  const Rect b = w ? w->bounds() : Screen::main().bounds();
  const bool pad = DeviceInfo::current().idiom == UserInterfaceIdiom::Pad;
  const EdgeInsets safe = w ? w->windowSafeAreaInsets() : EdgeInsets{};
  auto sheet = [&] {
    if (pad) {
      const Size s = kFormSheetSize;
      // Centred: on a 1024 by 768 window the 540 by 620 sheet lands at (242, 74).
      return Rect(b.midX() - s.width / 2, b.midY() - s.height / 2, s.width, s.height);
    }
    // Elsewhere the sheet fills the width from just below the safe area. With a safe top of 47 in
    // a window 844 high it starts at 57 and is 787 high.
    const double top = safe.top + 10;
    return Rect(0, top, b.width(), b.height() - top);
  };
  switch (controller.presentationStyle_) {
    case ModalPresentationStyle::FullScreen:
    case ModalPresentationStyle::OverFullScreen: return b;
    case ModalPresentationStyle::PageSheet:
    case ModalPresentationStyle::FormSheet:
    case ModalPresentationStyle::Automatic: return sheet();
    case ModalPresentationStyle::Popover: {
      // A popover is shown as a sheet on devices other than a pad.
      if (!pad) return sheet();
      Size s = controller.preferredContentSize_;
      if (s.width <= 0 || s.height <= 0) s = kDefaultPopoverSize;
      // Without a source the popover hangs from a point in the middle of the window.
      Rect anchor(b.midX(), b.midY(), 0, 0);
      if (auto* p = controller.popover_.get()) {
        // A source view takes precedence over a bar button item.
        if (auto v = p->sourceView.lock()) anchor = v->convertRectTo(p->sourceRect, nullptr);
        else if (auto item = p->barButtonItem.lock()) {
          if (auto iv = item->view(); iv && iv->window()) anchor = iv->convertRectTo(iv->bounds(), nullptr);
        }
      }
      // Centred on the anchor but kept inside the window. The inner max covers a popover wider
      // than the window, since clamp needs an upper limit that is not below the lower one.
      double x = std::clamp(anchor.midX() - s.width / 2, 0.0, std::max(0.0, b.width() - s.width));
      double y = anchor.maxY() + 13;
      // No room below, so it goes above the anchor. In a height of 768 with the anchor from 600 to
      // 640, a popover 480 high would start at 653 and end at 1133, so it starts at 600 - 13 - 480
      // = 107.
      if (y + s.height > b.height()) y = std::max(0.0, anchor.minY() - 13 - s.height);
      return Rect(x, y, s.width, s.height);
    }
  }
  return b;
}

// A refused request is logged and dropped, and its completion is not called.
void ViewController::presentViewController(std::shared_ptr<ViewController> controller, bool animated,
                                           std::function<void()> completion) {
  requireMainThread("ViewController::presentViewController");
  if (!controller) return;
  ViewController* root = presentationRoot();
  // Alerts branch off before the check for an existing presentation, because they can wait in
  // line.
  if (asAlert(controller.get())) {
    root->presentAlert(std::move(controller), animated, std::move(completion));
    return;
  }
  if (root->presented_) {
    logWarning("Attempt to present " + describe(controller.get()) + " on " + describe(root) +
               " which is already presenting " + describe(root->presented_.get()));
    return;
  }
  if (controller->presenting_ || controller->parent_) {
    logWarning("Attempt to present " + describe(controller.get()) + " which is already shown");
    return;
  }
  // Reads view_ and not view(), so that a refused request does not load a view as a side effect.
  if (!root->view_ || !root->view_->window()) {
    logWarning("Attempt to present " + describe(controller.get()) + " on " + describe(root) +
               " whose view is not in the window hierarchy");
    return;
  }
  root->presentNow(std::move(controller), animated, std::move(completion));
}

void ViewController::presentAlert(std::shared_ptr<ViewController> alert, bool animated,
                                  std::function<void()> completion) {
  if (alert->presenting_ || alert->parent_) {
    logWarning("Attempt to present " + describe(alert.get()) + " which is already shown");
    return;
  }
  // One queue serves the whole chain, so alerts asked for on different screens still come in
  // order.
  ViewController* start = presentationChainStart();
  if (!start->view_ || !start->view_->window()) {
    logWarning("Attempt to present " + describe(alert.get()) + " on " + describe(this) +
               " whose view is not in the window hierarchy");
    return;
  }
  // The same failure reported twice (two loads answered by one error) is told once.
  if (start->tellsAlready(*alert)) {
    logWarning("Not presenting " + describe(alert.get()) + ": the same alert is already shown or waiting");
    return;
  }
  // Queued even when it could be shown at once, so it cannot overtake one that is already waiting.
  start->waitingAlerts_.push_back(WaitingAlert{std::move(alert), animated, std::move(completion)});
  start->showWaitingAlert();
}

// Two alerts are the same when title, message and style match. The argument must be an alert, as
// the comparison uses it without a null check.
bool ViewController::tellsAlready(const ViewController& alert) const {
  const auto* asked = asAlert(&alert);
  const auto same = [asked](const ViewController* other) {
    const auto* shown = asAlert(other);
    return shown && shown->alertTitle() == asked->alertTitle() && shown->message() == asked->message() &&
           shown->preferredStyle() == asked->preferredStyle();
  };
  for (const auto& waiting : waitingAlerts_) {
    if (same(waiting.alert.get())) return true;
  }
  for (const ViewController* c = presented_.get(); c; c = c->presented_.get()) {
    // An alert on its way out does not count: the user has dealt with it, and a new one has to be
    // shown.
    if (same(c) && !c->beingDismissed_) return true;
  }
  return false;
}

// Shows at most one alert, on top of the chain. If it cannot, the alert stays in the queue, and
// the end of a dismissal calls this again.
void ViewController::showWaitingAlert() {
  if (waitingAlerts_.empty()) return;
  ViewController* top = this;
  bool leaving = false;
  for (;;) {
    // One leaving controller anywhere in the chain is enough, since everything above it goes as
    // well.
    leaving = leaving || top->beingDismissed_;
    if (!top->presented_) break;
    top = top->presented_.get();
  }
  // An alert is not covered by another, and a controller on its way out takes what it presents with
  // it: the next alert waits for them to go.
  if (leaving || (top != this && asAlert(top))) return;
  if (!top->view_ || !top->view_->window()) return;
  // Taken out of the queue before it is presented, so that a callback that comes back here cannot
  // show it twice.
  WaitingAlert next = std::move(waitingAlerts_.front());
  waitingAlerts_.erase(waitingAlerts_.begin());
  top->presentNow(std::move(next.alert), next.animated, std::move(next.completion));
}

// The callers have checked that view_ exists and is in a window; this method relies on it.
void ViewController::presentNow(std::shared_ptr<ViewController> controller, bool animated,
                                std::function<void()> completion) {
  auto self = shared_from_this();
  Window* window = view_->window();
  presented_ = controller;
  // The links are set before the view loads, so viewDidLoad can already ask for its presenter.
  controller->presenting_ = this;
  controller->beingPresented_ = true;
  const bool covers = coversPresenter(controller->presentationStyle_);
  auto container = std::make_shared<View>(window->bounds());
  container->setAutoresizingMask(FlexibleWidth | FlexibleHeight);
  // The shade lets the screen behind show through for the styles that do not replace it.
  if (controller->presentationStyle_ != ModalPresentationStyle::FullScreen) {
    container->setBackgroundColor(Color::black().withAlpha(0.4));
  }
  controller->presentationContainer_ = container;
  auto v = controller->view();
  if (asAlert(controller.get())) {
    // An alert has the keys while it is up: what had them gives them up (a field's insertion point
    // goes) and has them back when the alert goes.
    if (auto* holder = dynamic_cast<View*>(Responder::current()); holder && !holder->isDescendantOfView(v.get())) {
      std::weak_ptr<View> held = holder->weak_from_this();
      if (holder->resignFirstResponder()) controller->keysBeforeAlert_ = std::move(held);
    }
  }
  const Rect target = presentedFrame(*controller);
  // Both controllers hear that the change is coming before the new view enters the window.
  if (covers) beginAppearanceTransition(false, animated);
  controller->beginAppearanceTransition(true, animated);
  window->addSubview(container);
  container->addSubview(v);
  std::weak_ptr<ViewController> weakSelf = self;
  std::weak_ptr<ViewController> weakPresented = controller;
  // Holds both controllers weakly, so that a running animation keeps neither alive; the completion
  // runs even if they are gone.
  auto finish = [weakSelf, weakPresented, covers, completion](bool) {
    auto presenter = weakSelf.lock();
    auto presented = weakPresented.lock();
    if (presented) {
      // Still "being presented" while it hears viewDidAppear, as the platform answers there.
      presented->endAppearanceTransition();
      presented->beingPresented_ = false;
    }
    if (presenter && covers) {
      presenter->endAppearanceTransition();
      // Hidden only at the end, so the presenter stays visible behind the moving view. The
      // identity check covers a dismissal during the animation, which has already shown the
      // presenter again.
      if (presenter->view_ && presented && presenter->presented_ == presented) presenter->view_->setHidden(true);
    }
    if (completion) completion();
  };
  if (animated) {
    // Places the view just below the window. With a height of 844 and a target at y 57 the offset
    // is 787, so it starts at y 844. An enclosing animation block must not animate this jump.
    View::performWithoutAnimation([&] { v->setFrame(target.offsetBy(0, window->bounds().height() - target.minY())); });
    // Pending layout is settled at the starting place, before the slide is recorded.
    window->layoutIfNeeded();
    // No tap reaches the screens until the presented one is in place.
    auto hold = window->holdTouches();
    View::animate(kPresentationDuration, [&] { v->setFrame(target); }, [finish, hold](bool finished) {
      hold->release();
      finish(finished);
    });
  } else {
    v->setFrame(target);
    window->layoutIfNeeded();
    finish(true);
  }
}

// Works from either side: a controller that presents something dismisses that, and otherwise it is
// dismissed itself. Called on any child, it acts for the outermost parent.
void ViewController::dismissViewControllerAnimated(bool animated, std::function<void()> completion) {
  requireMainThread("ViewController::dismissViewControllerAnimated");
  ViewController* root = presentationRoot();
  ViewController* presenter = nullptr;
  if (root->presented_) presenter = root;
  else if (root->presenting_) presenter = root->presenting_;
  if (!presenter) {
    logWarning("Attempt to dismiss from " + describe(root) + " while nothing is presented");
    return;
  }
  auto keepPresenter = presenter->shared_from_this();
  auto presented = presenter->presented_;
  // A second request during the animation is ignored, and its completion is not called.
  if (presented->beingDismissed_) return;
  // Marked as leaving before what it presents goes: an alert waiting for that one must not be shown over
  // a screen that is on its way out.
  presented->beingDismissed_ = true;
  // Anything the presented controller itself presents goes first, without animation.
  if (presented->presented_) presented->dismissViewControllerAnimated(false);
  const bool covers = coversPresenter(presented->presentationStyle_);
  // Shown again before the slide starts, as it comes into view behind the leaving one.
  if (covers && presenter->view_) presenter->view_->setHidden(false);
  presented->beginAppearanceTransition(false, animated);
  if (covers) presenter->beginAppearanceTransition(true, animated);
  std::weak_ptr<ViewController> weakPresenter = keepPresenter;
  // The presented controller is held strongly because the presenter drops its reference further
  // down, while the callbacks still need it.
  auto finish = [weakPresenter, presented, covers, completion](bool) {
    if (presented->presentationContainer_) presented->presentationContainer_->removeFromSuperview();
    presented->presentationContainer_.reset();
    if (presented->view_) presented->view_->removeFromSuperview();
    presented->beingDismissed_ = false;
    // The links are cut before the callbacks and the completion run, so these may present
    // something new at once.
    presented->presenting_ = nullptr;
    auto presenter = weakPresenter.lock();
    if (presenter && presenter->presented_ == presented) presenter->presented_.reset();
    // The view has left the window by now. The children are still told, because their views are
    // looked up within this controller's view and not in the window.
    presented->endAppearanceTransition();
    if (presenter && covers) presenter->endAppearanceTransition();
    // What had the keys before the alert has them again, before its action runs, unless something
    // took them meanwhile or it left the window.
    if (auto held = presented->keysBeforeAlert_.lock(); held && !Responder::current() && held->window()) {
      (void)held->becomeFirstResponder();
    }
    presented->keysBeforeAlert_.reset();
    if (presenter) tellPresentationEnded(*presenter, *presented);
    if (completion) completion();
    // An alert that waited for this one to go is shown now, over what is in front.
    if (presenter) {
      // Held strongly, since the completion that just ran may have released the chain.
      auto start = presenter->presentationChainStart()->shared_from_this();
      start->showWaitingAlert();
    }
  };
  // A view outside a window has nothing to slide across, so the dismissal finishes at once.
  if (animated && presented->view_ && presented->view_->window()) {
    auto v = presented->view_;
    const double drop = v->window()->bounds().height();
    // No tap reaches the screens until the dismissed one is gone.
    auto hold = v->window()->holdTouches();
    View::animate(kPresentationDuration, [&] { v->setFrame(v->frame().offsetBy(0, drop)); }, [finish, hold](bool finished) {
      hold->release();
      finish(finished);
    });
  } else {
    // Runs synchronously: the callbacks and the completion have been called by the time this
    // method returns.
    finish(true);
  }
}

void ViewController::addSegue(std::string identifier, SegueKind kind,
                              std::function<std::shared_ptr<ViewController>()> destination) {
  // Adding an identifier again replaces the earlier segue.
  segues_[std::move(identifier)] = SegueTemplate{kind, std::move(destination)};
}

void ViewController::performSegueWithIdentifier(const std::string& identifier, std::any sender) {
  requireMainThread("ViewController::performSegueWithIdentifier");
  auto it = segues_.find(identifier);
  if (it == segues_.end()) raise(kInvalidArgument, "Receiver (%@) has no segue with identifier '%@'", describe(this), identifier);
  auto keep = shared_from_this();
  // The destination is made anew by the stored function on each run and not kept with the segue.
  auto destination = it->second.destination ? it->second.destination() : nullptr;
  if (!destination) raise(kInvalidArgument, "Segue '%@' has no destination", identifier);
  // Passes on the storyboard only if the destination has none of its own.
  if (storyboard_ && !destination->storyboard()) destination->setStoryboard(storyboard_);
  StoryboardSegue segue(identifier, this, destination, it->second.kind, sender);
  // Must come before perform, so the source can set up the destination before it is shown.
  prepareForSegue(segue, sender);
  segue.perform();
}

// Picks the children whose views lie inside this controller's view. Unloaded views are skipped and
// not loaded, and a child whose view is not in place gets no appearance callbacks.
std::vector<ViewController*> ViewController::childrenForAppearance() const {
  std::vector<ViewController*> out;
  if (!view_) return out;
  for (const auto& c : children_) {
    if (c->view_ && c->view_->superview() && c->view_->isDescendantOfView(view_.get())) out.push_back(c.get());
  }
  return out;
}

// Moves the state to Appearing or Disappearing and sends the "will" callback;
// endAppearanceTransition completes the pair. The direction may turn round midway: a begin with
// false while appearing is accepted, and the end then reports only the disappearance.
void ViewController::beginAppearanceTransition(bool appearing, bool animated) {
  requireMainThread("ViewController::beginAppearanceTransition");
  auto keep = shared_from_this();
  if (appearing) {
    // A repeated begin in the same direction is ignored, so the callbacks are not doubled.
    if (appearance_ == Appearance::Appeared || appearance_ == Appearance::Appearing) return;
    view();
    // Set before the callback, so that a begin made from within it counts as repeated.
    appearance_ = Appearance::Appearing;
    appearanceAnimated_ = animated;
    viewWillAppear(animated);
  } else {
    if (appearance_ == Appearance::Disappeared || appearance_ == Appearance::Disappearing) return;
    appearance_ = Appearance::Disappearing;
    // Remembered for the "did" callback, which is sent later without being told whether the change
    // was animated.
    appearanceAnimated_ = animated;
    viewWillDisappear(animated);
  }
  // Looked up after this controller's own callback, so children added there are included.
  for (ViewController* c : childrenForAppearance()) c->beginAppearanceTransition(appearing, animated);
}

void ViewController::endAppearanceTransition() {
  requireMainThread("ViewController::endAppearanceTransition");
  auto keep = shared_from_this();
  // The original implementations have to be in the table before the first call goes through it.
  registerReplaceableAppearanceCalls();
  // The "did" callbacks go through the table and not directly to the method, so that an
  // implementation replaced there is the one that runs.
  auto& table = ImplementationTable::shared();
  if (appearance_ == Appearance::Appearing) {
    appearance_ = Appearance::Appeared;
    (void)table.call({kViewControllerClassName, kViewDidAppearSelector, false}, this, {appearanceAnimated_});
  } else if (appearance_ == Appearance::Disappearing) {
    appearance_ = Appearance::Disappeared;
    (void)table.call({kViewControllerClassName, kViewDidDisappearSelector, false}, this, {appearanceAnimated_});
  } else {
    // An end without a begin changes nothing and does not reach the children.
    return;
  }
  for (ViewController* c : childrenForAppearance()) c->endAppearanceTransition();
}

// Registers once per process, however many controllers call it; call_once also makes other threads
// wait until it is done.
void ViewController::registerReplaceableAppearanceCalls() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto& table = ImplementationTable::shared();
    table.registerOriginal({kViewControllerClassName, kViewDidAppearSelector, false},
                           makeImplementation([](void* self, const Array& arguments) {
                             // The cast is valid because the caller passes a ViewController
                             // pointer as the receiver. The call is virtual, so a subclass's
                             // override runs.
                             static_cast<ViewController*>(self)->viewDidAppear(arguments[0].boolValue());
                             return Value();
                           }));
    table.registerOriginal({kViewControllerClassName, kViewDidDisappearSelector, false},
                           makeImplementation([](void* self, const Array& arguments) {
                             static_cast<ViewController*>(self)->viewDidDisappear(arguments[0].boolValue());
                             return Value();
                           }));
  });
}

std::string ViewController::className() const {
  // typeid of the object itself gives its actual class, not the base class.
  const char* mangled = typeid(*this).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  // If demangling fails, the mangled name is used as it is.
  std::string name = status == 0 && demangled ? demangled : mangled;
  // The buffer comes from malloc and belongs to the caller; freeing null is allowed.
  std::free(demangled);
  std::string dotted;
  for (std::size_t i = 0; i < name.size(); ++i) {
    // Turns "platform::AlertController" into "platform.AlertController"; the extra step skips the
    // second colon.
    if (name.compare(i, 2, "::") == 0) {
      dotted += '.';
      ++i;
    } else {
      dotted += name[i];
    }
  }
  return dotted;
}

// Searching backwards from position 0 can match only at the start, so this tests for a prefix.
// Classes in the platform namespace do not count as the app's own.
bool ViewController::isFromMainBundle() const { return className().rfind("platform.", 0) != 0; }

// Follows the view tree first, then the parent, and for a presented controller without either, its
// presenter.
Responder* ViewController::nextResponder() const {
  if (view_ && view_->superview()) return view_->superview();
  if (parent_) return parent_;
  return presenting_;
}

}  // namespace platform
