/*
 * Draws a line along its bottom edge and keeps an arrow image centred under the attached view.
 * attachToView only stores the target and asks for layout; the layout pass calls
 * positionCaretArrow, which moves the arrow.
 */
#include "app/screens/caret_view.h"

#include "platform/graphics/context.h"
#include "platform/uikit/assets.h"

namespace app {

namespace {
constexpr double kLineWidth = 3;
}  // namespace

std::shared_ptr<CaretView> CaretView::make(const platform::Rect& frame) {
  // The images are added by initialize, so a view built by the constructor alone would fail in
  // layoutSubviews on null pointers.
  auto view = std::make_shared<CaretView>(frame);
  view->initialize();
  return view;
}

CaretView::CaretView(const platform::Rect& frame) : platform::View(frame) {}

void CaretView::initialize() {
  caret_ = std::make_shared<platform::ImageView>(platform::Assets::imageNamed(kCaretImage));
  addSubview(caret_);
  caretStrip_ = std::make_shared<platform::ImageView>(platform::Assets::imageNamed(kCaretStripImage));
  caretStrip_->setContentMode(platform::ContentMode::ScaleToFill);
  addSubview(caretStrip_);
  // The strip was added later and would otherwise cover the arrow.
  bringSubviewToFront(caret_.get());
}

void CaretView::drawRect(const platform::Rect&) {
  platform::GraphicsContext* context = platform::currentGraphicsContext();
  if (!context) return;
  const platform::Rect b = bounds();
  context->setStrokeColor(platform::Color::separator());
  context->setLineWidth(kLineWidth);
  context->strokeLine({0, b.size.height}, {b.size.width, b.size.height});
}

void CaretView::attachToView(const std::shared_ptr<platform::View>& view, bool animated) {
  animate_ = animated;
  attachedView_ = view;
  layoutIfNeeded();
  setNeedsLayout();
}

void CaretView::layoutSubviews() {
  platform::View::layoutSubviews();
  positionCaretArrow();
  const platform::Rect b = bounds();
  const double stripHeight = caretStrip_->frame().size.height;
  caretStrip_->setFrame(platform::Rect(0, b.size.height - stripHeight, b.size.width, stripHeight));
}

void CaretView::positionCaretArrow() {
  const platform::Size size = caret_->frame().size;
  // A target centred at 100 puts a 20-point arrow at x 90; with no target the arrow sits at x 0.
  const double centreX = attachedView_ ? attachedView_->center().x : size.width / 2;
  const platform::Rect target(centreX - size.width / 2, bounds().size.height - size.height, size.width, size.height);
  if (animate_) {
    // The request counts once, so later layouts, such as after a resize, place the arrow without
    // sliding.
    animate_ = false;
    auto caret = caret_;
    platform::View::animate(kCaretSlideSeconds, [caret, target] { caret->setFrame(target); });
  } else {
    caret_->setFrame(target);
  }
}

}  // namespace app
