/*
 * Offers an alert with a delegate and numbered buttons on top of AlertController. The titles are
 * collected first; show turns them into actions on a new controller and presents it, and a tap
 * comes back to the delegate as the index of its button. The delegate is held weakly, so it is
 * simply not told if it has gone.
 */
#include "platform/uikit/alert_view.h"

#include <atomic>

#include "platform/uikit/main_thread.h"
#include "platform/uikit/window.h"

namespace platform {

namespace {
// Atomic, so the flag can be read and changed from different threads without a lock.
std::atomic<bool> gAlertControllerAvailable{true};
}

bool alertControllerAvailable() { return gAlertControllerAvailable.load(); }
void setAlertControllerAvailable(bool available) { gAlertControllerAvailable = available; }

std::shared_ptr<AlertView> AlertView::make(std::string title, std::string message,
                                           std::weak_ptr<AlertViewDelegate> delegate, std::string cancelButtonTitle) {
  return std::make_shared<AlertView>(std::move(title), std::move(message), std::move(delegate),
                                     std::move(cancelButtonTitle));
}

AlertView::AlertView(std::string title, std::string message, std::weak_ptr<AlertViewDelegate> delegate,
                     std::string cancelButtonTitle)
    : title_(std::move(title)), message_(std::move(message)), delegate_(std::move(delegate)) {
  // The cancel title is pushed first and so has index 0; show relies on that to pick the Cancel
  // style.
  titles_.push_back(std::move(cancelButtonTitle));
}

std::int64_t AlertView::addButtonWithTitle(std::string title) {
  titles_.push_back(std::move(title));
  // The index of the title just added. With the cancel button at 0, the first call returns 1.
  return static_cast<std::int64_t>(titles_.size()) - 1;
}

void AlertView::show() {
  requireMainThread("AlertView::show");
  // Presents from the topmost controller, found by following the chain of presented ones from the
  // key window's root. Without a key window or a root controller, nothing is shown.
  Window* key = Window::keyWindow();
  auto top = key ? key->rootViewController() : nullptr;
  while (top && top->presentedViewController()) top = top->presentedViewController();
  if (!top) return;
  auto alert = AlertController::make(title_, message_, AlertControllerStyle::Alert);
  // This object owns the alert through shown_, and the alert owns the handlers, so a strong
  // capture would form a cycle. The caller has to keep this object alive for the delegate to hear
  // of a tap.
  std::weak_ptr<AlertView> weak = weak_from_this();
  for (std::size_t i = 0; i < titles_.size(); ++i) {
    const auto index = static_cast<std::int64_t>(i);
    alert->addAction(AlertAction::make(titles_[i], i == 0 ? AlertActionStyle::Cancel : AlertActionStyle::Default,
                                       [weak, index](AlertAction&) {
                                         auto self = weak.lock();
                                         if (!self) return;
                                         self->shown_.reset();  // the tap already took the alert away
                                         if (auto d = self->delegate_.lock()) d->alertViewDidDismissWithButtonIndex(*self, index);
                                       }));
  }
  shown_ = alert;
  top->presentViewController(alert, true);
}

bool AlertView::isVisible() const {
  // isViewLoaded is tested before view() so that a mere question does not cause the view to be
  // built.
  return shown_ && shown_->isViewLoaded() && shown_->view()->superview() != nullptr;
}

void AlertView::dismissWithClickedButtonIndex(std::int64_t buttonIndex, bool animated) {
  requireMainThread("AlertView::dismissWithClickedButtonIndex");
  // Guards against the delegate releasing the last reference to this object while the call is
  // still running.
  auto keep = shared_from_this();
  // Moving shown_ out clears it before the dismissal begins. The delegate is told next, without
  // waiting for the animation, and also when no alert was showing.
  if (auto shown = std::move(shown_)) shown->dismissViewControllerAnimated(animated);
  if (auto d = delegate_.lock()) d->alertViewDidDismissWithButtonIndex(*this, buttonIndex);
}

}  // namespace platform
