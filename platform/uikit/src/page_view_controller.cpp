/*
 * Shows the view of one child controller at a time inside a plain container view. Replacing the
 * page brackets the change of views with appearance transitions for both controllers, while the
 * parent links are updated around it. Before the container is loaded a replacement changes just
 * the children, and loadView places the front one later.
 */
#include "platform/uikit/page_view_controller.h"

#include "platform/uikit/main_thread.h"
#include "platform/uikit/window.h"

namespace platform {

namespace {

void fill(View& container, ViewController& page) {
  auto v = page.view();
  v->setFrame(container.bounds());
  v->setAutoresizingMask(FlexibleWidth | FlexibleHeight);
  container.addSubview(v);
}

}  // namespace

void PageViewController::loadView() {
  auto container = std::make_shared<View>(Screen::main().bounds());
  setView(container);
  if (!children_.empty()) fill(*container, *children_.front());
}

void PageViewController::setViewControllers(std::vector<std::shared_ptr<ViewController>> controllers, bool animated) {
  requireMainThread("PageViewController::setViewControllers");
  auto self = shared_from_this();
  // Further controllers in the list are ignored: {a, b} shows a, and an empty list takes the
  // current page away.
  std::shared_ptr<ViewController> next = controllers.empty() ? nullptr : controllers.front();
  auto old = children_.empty() ? nullptr : children_.front();
  if (next == old) return;
  const bool showing = appearance() == Appearance::Appeared || appearance() == Appearance::Appearing;
  if (next) {
    addChildViewController(next);
    if (isViewLoaded()) next->view();
  }
  if (showing) {
    if (old) old->beginAppearanceTransition(false, animated);
    if (next) next->beginAppearanceTransition(true, animated);
  }
  if (old) {
    // Asking an unloaded page for its view here would load it merely to remove it.
    if (old->isViewLoaded()) old->view()->removeFromSuperview();
    old->willMoveToParentViewController(nullptr);
    old->removeFromParentViewController();
  }
  if (next && isViewLoaded()) fill(*view(), *next);
  if (showing) {
    if (old) old->endAppearanceTransition();
    if (next) next->endAppearanceTransition();
  }
  if (next) next->didMoveToParentViewController(this);
}

}  // namespace platform
