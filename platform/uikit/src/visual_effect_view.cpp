/*
 * Keeps a content view the same size as the effect view: it is created up front, attached on first
 * request, and resized whenever the frame, bounds or layout change.
 */
#include "platform/uikit/visual_effect_view.h"

namespace platform {

VisualEffectView::VisualEffectView(std::optional<BlurEffectStyle> effect)
    : View(Rect()), effect_(effect), content_(View::make()) {}

View& VisualEffectView::contentView() {
  // Testing the superview means content that was removed gets attached again.
  if (content_->superview() != this) {
    addSubview(content_);
    content_->setFrame(bounds());
  }
  return *content_;
}

void VisualEffectView::layoutSubviews() {
  View::layoutSubviews();
  content_->setFrame(bounds());
}

void VisualEffectView::setFrame(const Rect& frame) {
  View::setFrame(frame);
  content_->setFrame(bounds());
}

void VisualEffectView::setBounds(const Rect& bounds) {
  View::setBounds(bounds);
  content_->setFrame(this->bounds());
}

}  // namespace platform
