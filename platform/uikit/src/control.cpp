/*
 * Implements the interactive views: a control that turns touches and key presses into target
 * actions, plus the label, image view and button built around it. Touch handlers update the
 * tracking and highlight state first, then pass event bits to sendActionsForControlEvents, which
 * runs every matching registration. In a button, enabled, selected and highlighted form a state
 * mask that picks the title, colour and image, and refresh pushes the result into an inner label
 * and image view. Several paths call shared_from_this, so these objects must be owned by a
 * shared_ptr before they receive events.
 */
#include "platform/uikit/control.h"

#include <algorithm>
#include <cmath>

#include "platform/graphics/text_layout.h"
#include "platform/uikit/gesture.h"
#include "platform/uikit/main_thread.h"

namespace platform {

// ---- Control

Control::Control(const Rect& frame) : View(frame) {}

// The target is only an identity key for removeTarget and is never dereferenced here. Nothing
// merges duplicates: adding the same target and action twice makes the action run twice. An empty
// action or an empty event mask is ignored.
void Control::addTarget(const void* target, Action action, unsigned events) {
  requireMainThread("Control::addTarget");
  if (!action || events == 0) return;
  registrations_.push_back({target, std::move(action), events});
}

// A null target matches every registration. Only the given event bits are cleared, so a
// registration for TouchDown and TouchUpInside survives the removal of TouchDown and still fires
// on TouchUpInside; it is erased once no bits remain.
void Control::removeTarget(const void* target, unsigned events) {
  requireMainThread("Control::removeTarget");
  for (auto it = registrations_.begin(); it != registrations_.end();) {
    if (target == nullptr || it->target == target) {
      it->events &= ~events;
      if (it->events == 0) {
        // erase returns the next element, so the loop must skip the increment below or it would
        // step over one registration.
        it = registrations_.erase(it);
        continue;
      }
    }
    ++it;
  }
}

// Counts registrations, not bits: one that matches two of the requested events counts once.
std::size_t Control::actionCount(unsigned events) const {
  return static_cast<std::size_t>(
      std::count_if(registrations_.begin(), registrations_.end(), [&](const auto& r) { return (r.events & events) != 0; }));
}

// Each registration runs at most once per call, however many of its bits match. The event pointer
// is handed to the actions as received.
void Control::sendActionsForControlEvents(unsigned events, const Event* event) {
  requireMainThread("Control::sendActionsForControlEvents");
  // An action may drop the last outside reference to this control; this one keeps it alive until
  // the loop ends.
  auto keep = shared_from_this();
  // Actions may add or remove targets, which would invalidate iterators into registrations_.
  // Iterating over a copy means that one added during the loop waits for the next send, and one
  // removed during it still runs this time.
  const auto snapshot = registrations_;
  for (const auto& r : snapshot) {
    if (r.events & events) r.action(*this, event);
  }
}

// The three state setters return early on an unchanged value, so stateDidChange runs only on real
// transitions. touchesMoved relies on this, as it sets the highlight on every move.
void Control::setEnabled(bool e) {
  if (enabled_ == e) return;
  enabled_ = e;
  stateDidChange();
}
void Control::setSelected(bool s) {
  if (selected_ == s) return;
  selected_ = s;
  stateDidChange();
}
void Control::setHighlighted(bool h) {
  if (highlighted_ == h) return;
  highlighted_ = h;
  stateDidChange();
}

// Combines the flags into one mask, so a selected control under a finger yields StateHighlighted |
// StateSelected. Button uses this mask as its lookup key.
unsigned Control::state() const {
  unsigned s = StateNormal;
  if (highlighted_) s |= StateHighlighted;
  if (!enabled_) s |= StateDisabled;
  if (selected_) s |= StateSelected;
  return s;
}

std::string Control::accessibilityIdentifierOrLabel() const {
  return accessibilityIdentifier().empty() ? accessibilityLabel() : accessibilityIdentifier();
}

bool Control::beginTrackingWithTouch(const Touch&, const Event&) { return true; }
bool Control::continueTrackingWithTouch(const Touch&, const Event&) { return true; }
void Control::endTrackingWithTouch(const Touch*, const Event*) {}
void Control::cancelTrackingWithEvent(const Event*) {}

namespace {
// The platform keeps a finger "inside" a control a little beyond its edges.
constexpr double kTrackingSlop = 70;
}

// Only the first touch is followed. The highlight is set before the actions are sent, so they see
// the control in its pressed state.
void Control::touchesBegan(const std::vector<const Touch*>& touches, const Event& event) {
  if (touches.empty() || !enabled_) return;
  auto keep = shared_from_this();
  const Touch& t = *touches.front();
  touchInside_ = true;
  // A false result stops only the tracking hooks; highlighting and control events carry on for the
  // rest of the touch.
  tracking_ = beginTrackingWithTouch(t, event);
  setHighlighted(true);
  // A repeated tap sends both bits in one call, so an action registered for both runs once.
  sendActionsForControlEvents(t.tapCount > 1 ? (TouchDown | TouchDownRepeat) : TouchDown, &event);
}

void Control::touchesMoved(const std::vector<const Touch*>& touches, const Event& event) {
  if (touches.empty() || !enabled_) return;
  auto keep = shared_from_this();
  const Touch& t = *touches.front();
  // Negative insets grow the rectangle. With bounds 100 wide starting at 0, a touch at x = 160 is
  // still inside, because the range becomes -70 to 170.
  const bool inside = bounds().insetBy(-kTrackingSlop, -kTrackingSlop).contains(t.locationInView(this));
  // The previous value is needed to detect a crossing. Leaving sends TouchDragOutside |
  // TouchDragExit once, and later moves outside send TouchDragOutside alone.
  const bool was = touchInside_;
  touchInside_ = inside;
  setHighlighted(inside);
  // Once the hook returns false, tracking_ stays false until the next touchesBegan, and
  // endTrackingWithTouch is not called for this touch.
  if (tracking_) tracking_ = continueTrackingWithTouch(t, event);
  unsigned events = inside ? TouchDragInside : TouchDragOutside;
  if (inside && !was) events |= TouchDragEnter;
  if (!inside && was) events |= TouchDragExit;
  sendActionsForControlEvents(events, &event);
}

// There is no early return for a disabled control: one disabled in mid-touch must still end
// tracking and lose its highlight. Only the actions are held back.
void Control::touchesEnded(const std::vector<const Touch*>& touches, const Event& event) {
  if (touches.empty()) return;
  auto keep = shared_from_this();
  const Touch& t = *touches.front();
  const bool inside = bounds().insetBy(-kTrackingSlop, -kTrackingSlop).contains(t.locationInView(this));
  // Kept up to date while the end hook and the actions run, then cleared at the bottom.
  touchInside_ = inside;
  if (tracking_) endTrackingWithTouch(&t, &event);
  tracking_ = false;
  setHighlighted(false);
  if (enabled_) sendActionsForControlEvents(inside ? (TouchUpInside | PrimaryActionTriggered) : TouchUpOutside, &event);
  touchInside_ = false;
}

// Ends the touch without any TouchUp event. Actions registered for TouchCancel run whether or not
// the control is enabled.
void Control::touchesCancelled(const std::vector<const Touch*>&, const Event& event) {
  auto keep = shared_from_this();
  if (tracking_) cancelTrackingWithEvent(&event);
  tracking_ = false;
  touchInside_ = false;
  setHighlighted(false);
  sendActionsForControlEvents(TouchCancel, &event);
}

// ---- Label

Label::Label(const Rect& frame) : View(frame) { setUserInteractionEnabled(false); }

// Plain and attributed text exclude each other: each setter clears the other's storage, and
// attributed text wins here when present.
std::string Label::text() const {
  if (attributedText_) return attributedText_->string();
  return text_;
}

void Label::setText(std::string text) {
  requireMainThread("Label::setText");
  // The comparison with text_ counts only while no attributed text is set; otherwise text_ is
  // empty and setting "" would be mistaken for no change.
  if (!attributedText_ && text == text_) return;
  text_ = std::move(text);
  attributedText_.reset();
  changed();
}

// Passing nullopt leaves the label empty, since the plain text is cleared too.
void Label::setAttributedText(std::optional<AttributedString> text) {
  requireMainThread("Label::setAttributedText");
  if (text && attributedText_ && *text == *attributedText_) return;
  attributedText_ = std::move(text);
  text_.clear();
  changed();
}

Font Label::displayedFont() const {
  if (!adjusts_ || minimumScale_ <= 0 || minimumScale_ >= 1) return font_;
  TextLayoutOptions layout;
  layout.maximumNumberOfLines = lines_;
  layout.defaultFont = font_;
  TextAttributes plain;
  plain.font = font_;
  const AttributedString shown = attributedText_ ? *attributedText_ : AttributedString(text(), plain);
  // Insets larger than the bounds would give a negative size, so each side stops at 0.
  const Size room{std::max(0.0, bounds().width() - textInsets_.left - textInsets_.right),
                  std::max(0.0, bounds().height() - textInsets_.top - textInsets_.bottom)};
  const double scale = shrinkToFitScale(shown, room, minimumScale_, layout);
  return font_.withSize(font_.pointSize() * scale);
}

// The cached result is keyed by width alone. Anything else that affects it, such as text, font,
// insets or line count, must reset measured_ when it changes.
Size Label::measure(double maxWidth) const {
  if (measured_ && measured_->first == maxWidth) return measured_->second;
  const double across = textInsets_.left + textInsets_.right;
  // Insets come off before measuring and go back on after: a limit of 100 with insets of 8 and 8
  // measures text at 84, then adds 16. The floor of 1 keeps a very narrow label from turning into
  // the zero-width case, which is passed through as is.
  const double textWidth = maxWidth > 0 ? std::max(1.0, maxWidth - across) : maxWidth;
  Size s = attributedText_ ? measureAttributedText(*attributedText_, font_, textWidth, lines_)
                           : measureText(text(), font_, textWidth, lines_);
  s.width += across;
  s.height += textInsets_.top + textInsets_.bottom;
  measured_ = std::make_pair(maxWidth, s);
  return s;
}

// A single line ignores the offered width. With more lines the offered width comes first, then
// preferredMaxLayoutWidth.
Size Label::sizeThatFits(Size size) const {
  return measure(lines_ == 1 ? 0 : (size.width > 0 ? size.width : preferredMaxLayoutWidth));
}

// Here the preferred width comes first and the current bounds are the fallback, so a multi-line
// label without a preferred width changes its intrinsic size with its frame.
Size Label::intrinsicContentSize() const {
  return measure(lines_ == 1 ? 0 : (preferredMaxLayoutWidth > 0 ? preferredMaxLayoutWidth : bounds().width()));
}

namespace {

// Finds the first enabled single-tap recognizer, which is what makes a label act as a link. Labels
// start with interaction off, so one must be switched on before it can take key focus.
TapGestureRecognizer* linkTap(const View& view) {
  if (!view.isUserInteractionEnabled()) return nullptr;
  for (const auto& g : view.gestureRecognizers()) {
    auto* tap = dynamic_cast<TapGestureRecognizer*>(g.get());
    if (tap && tap->isEnabled() && tap->numberOfTapsRequired == 1) return tap;
  }
  return nullptr;
}

}  // namespace

bool Label::canTakeKeyFocus() const { return linkTap(*this) != nullptr; }

bool Label::keyActivate() {
  TapGestureRecognizer* tap = linkTap(*this);
  if (!tap) return false;
  auto keep = shared_from_this();  // its action may take it off the screen
  return tap->tapByKey();
}

std::string Label::accessibilityLabel() const {
  const std::string own = View::accessibilityLabel();
  return own.empty() ? text() : own;
}

// ---- ImageView

ImageView::ImageView(const Rect& frame) : View(frame) { setUserInteractionEnabled(false); }

// The base is initialised from the image's size before the body moves the pointer into image_, so
// the parameter is still valid there.
ImageView::ImageView(std::shared_ptr<Object> image) : View(Rect(Point{}, platform::imageSize(image))) {
  image_ = std::move(image);
  setUserInteractionEnabled(false);
}

void ImageView::setImage(std::shared_ptr<Object> image) {
  requireMainThread("ImageView::setImage");
  // Compares pointers, so an image altered in place does not count as new.
  if (image == image_) return;
  // Marked first: an unclipped image larger than the view is painted over where it reached.
  setNeedsDisplay();
  image_ = std::move(image);
  invalidateIntrinsicContentSize();
}

std::shared_ptr<Object> ImageView::displayedImage() const {
  return highlighted_ && highlightedImage_ ? highlightedImage_ : image_;
}

// Gives the rectangle the image is drawn into for the current content mode. It can extend beyond
// the bounds, as no mode clips here.
Rect ImageView::imageRect() const {
  const Rect b = bounds();
  const Size s = platform::imageSize(displayedImage());
  // An empty image falls back to the full bounds, which also avoids dividing by zero below.
  if (s.width <= 0 || s.height <= 0) return b;
  const double sx = b.width() / s.width, sy = b.height() / s.height;
  auto centred = [&](double w, double h) { return Rect(b.minX() + (b.width() - w) / 2, b.minY() + (b.height() - h) / 2, w, h); };
  switch (contentMode()) {
    case ContentMode::ScaleToFill:
    case ContentMode::Redraw: return b;
    // For a 200 by 100 image in 100 by 100 bounds, sx is 0.5 and sy is 1. Fit takes 0.5 and gives
    // 100 by 50, 25 down from the top; fill takes 1 and gives 200 by 100, starting 50 left of the
    // bounds.
    case ContentMode::ScaleAspectFit: { const double k = std::min(sx, sy); return centred(s.width * k, s.height * k); }
    case ContentMode::ScaleAspectFill: { const double k = std::max(sx, sy); return centred(s.width * k, s.height * k); }
    case ContentMode::Center: return centred(s.width, s.height);
    case ContentMode::Top: return Rect(b.minX() + (b.width() - s.width) / 2, b.minY(), s.width, s.height);
    case ContentMode::Bottom: return Rect(b.minX() + (b.width() - s.width) / 2, b.maxY() - s.height, s.width, s.height);
    case ContentMode::Left: return Rect(b.minX(), b.minY() + (b.height() - s.height) / 2, s.width, s.height);
    case ContentMode::Right: return Rect(b.maxX() - s.width, b.minY() + (b.height() - s.height) / 2, s.width, s.height);
    case ContentMode::TopLeft: return Rect(b.minX(), b.minY(), s.width, s.height);
    case ContentMode::TopRight: return Rect(b.maxX() - s.width, b.minY(), s.width, s.height);
    case ContentMode::BottomLeft: return Rect(b.minX(), b.maxY() - s.height, s.width, s.height);
    case ContentMode::BottomRight: return Rect(b.maxX() - s.width, b.maxY() - s.height, s.width, s.height);
  }
  return b;
}

// Both sizes use image_, not the displayed image, so highlighting does not alter the layout.
Size ImageView::sizeThatFits(Size) const { return platform::imageSize(image_); }
Size ImageView::intrinsicContentSize() const {
  if (!image_) return {NoIntrinsicMetric, NoIntrinsicMetric};
  return platform::imageSize(image_);
}

// ---- Button

Button::Button(ButtonType type, const Rect& frame)
    : Control(frame), type_(type), titleLabel_(std::make_shared<Label>()), imageView_(std::make_shared<ImageView>()) {
  if (type == ButtonType::System) titleLabel_->setFont(Font::systemFont(15, FontWeight::Medium));
  else titleLabel_->setFont(Font::systemFont(18));
  // The label and image view join the tree once the button is owned (shared_from_this is needed).
}

// Tries the exact mask first. Highlighted | Selected without its own entry uses the selected
// value, while Highlighted | Disabled goes straight to normal even if a disabled entry exists.
template <typename T>
std::optional<T> Button::lookup(const std::map<unsigned, T>& m, unsigned state) {
  auto it = m.find(state);
  if (it != m.end()) return it->second;
  // Highlighted or disabled while selected fall back to the selected value, then to normal.
  if (state & StateSelected) {
    it = m.find(StateSelected);
    if (it != m.end()) return it->second;
  }
  it = m.find(StateNormal);
  if (it != m.end()) return it->second;
  return std::nullopt;
}

// Returns whether the map changed, so callers refresh only when needed. nullopt erases the entry,
// which lets lookup fall back again.
template <typename T>
bool Button::store(std::map<unsigned, T>& m, unsigned state, std::optional<T> value) {
  auto it = m.find(state);
  if (!value) {
    if (it == m.end()) return false;
    m.erase(it);
    return true;
  }
  if (it != m.end() && it->second == *value) return false;
  m[state] = std::move(*value);
  return true;
}

void Button::setTitle(std::optional<std::string> title, unsigned state) {
  // Bars and cells set the same titles on every layout pass: only a new one is a change.
  if (store(titles_, state, std::move(title))) refresh();
}
std::optional<std::string> Button::titleForState(unsigned state) const { return lookup(titles_, state); }
void Button::setAttributedTitle(std::optional<AttributedString> title, unsigned state) {
  if (store(attributedTitles_, state, std::move(title))) refresh();
}
std::optional<AttributedString> Button::attributedTitleForState(unsigned state) const {
  return lookup(attributedTitles_, state);
}
void Button::setTitleColor(std::optional<Color> color, unsigned state) {
  if (store(titleColors_, state, color)) refresh();
}
// A colour found by lookup, including the normal one as fallback, wins over the system defaults.
// So setting only a normal colour also turns off the automatic grey and dimming.
Color Button::titleColorForState(unsigned state) const {
  if (auto c = lookup(titleColors_, state)) return *c;
  if (type_ == ButtonType::System) {
    if (state & StateDisabled) return Color::systemGray();
    return (state & StateHighlighted) ? tintColor().withAlpha(0.2) : tintColor();
  }
  return Color::whiteColor();
}
void Button::setImage(std::shared_ptr<Object> image, unsigned state) {
  if (store(images_, state, image ? std::optional<std::shared_ptr<Object>>(std::move(image)) : std::nullopt)) refresh();
}
std::shared_ptr<Object> Button::imageForState(unsigned state) const { return lookup(images_, state).value_or(nullptr); }
void Button::setBackgroundImage(std::shared_ptr<Object> image, unsigned state) {
  if (store(backgroundImages_, state, image ? std::optional<std::shared_ptr<Object>>(std::move(image)) : std::nullopt)) {
    refresh();
  }
}
std::shared_ptr<Object> Button::backgroundImageForState(unsigned state) const {
  return lookup(backgroundImages_, state).value_or(nullptr);
}

std::string Button::currentTitle() const {
  if (auto a = attributedTitleForState(state())) return a->string();
  return titleForState(state()).value_or("");
}

// Recomputes everything that depends on state(). setText also drops any attributed title left from
// the previous state.
void Button::refresh() {
  if (attributedTitleForState(state())) titleLabel_->setAttributedText(attributedTitleForState(state()));
  else titleLabel_->setText(titleForState(state()).value_or(""));
  titleLabel_->setTextColor(titleColorForState(state()));
  imageView_->setImage(currentImage());
  if (titleLabel_->superview() != this) {
    // addSubview needs an owned button. If no shared_ptr holds it yet, the subviews stay detached
    // and layoutSubviews attaches them later.
    if (!weak_from_this().expired()) {
      addSubview(imageView_);
      addSubview(titleLabel_);
    }
  }
  invalidateIntrinsicContentSize();
  setNeedsLayout();
  setNeedsDisplay();
}

void Button::stateDidChange() {
  refresh();
  Control::stateDidChange();
}

Size Button::intrinsicContentSize() const { return intrinsicContentSizeForTitle(currentTitle()); }

// Image and title sit side by side: a 20 by 20 image, a 50 by 18 title and insets of 10 at the
// sides and 5 above and below give 90 by 30. System buttons are at least 30 each way.
Size Button::intrinsicContentSizeForTitle(const std::string& t) const {
  const Size img = platform::imageSize(currentImage());
  const Size txt = t.empty() ? Size{} : measureText(t, titleLabel_->font(), 0, 1);
  double w = img.width + txt.width + contentEdgeInsets.left + contentEdgeInsets.right;
  double h = std::max(img.height, txt.height) + contentEdgeInsets.top + contentEdgeInsets.bottom;
  if (type_ == ButtonType::System) {
    w = std::max(w, 30.0);
    h = std::max(h, 30.0);
  }
  return {w, h};
}

Size Button::sizeThatFits(Size) const { return intrinsicContentSize(); }

void Button::layoutSubviews() {
  Control::layoutSubviews();
  if (titleLabel_->superview() != this) {
    addSubview(imageView_);
    addSubview(titleLabel_);
  }
  const Rect content = bounds().inset(contentEdgeInsets);
  const Size img = platform::imageSize(currentImage());
  const std::string t = currentTitle();
  const Size txt = t.empty() ? Size{} : measureText(t, titleLabel_->font(), 0, 1);
  const double total = img.width + txt.width;
  // Centres image and title as one group. With 200 of content width, a 20 wide image and an 80
  // wide title, the group starts 50 in and the title 70 in. A group too wide starts at the left
  // edge, and the title is cut to the space left.
  double x = content.isNull() ? 0 : content.minX() + std::max(0.0, (content.width() - total) / 2);
  const double midY = content.isNull() ? bounds().midY() : content.midY();
  imageView_->setFrame(Rect(x, midY - img.height / 2, img.width, img.height));
  if (!currentImage()) imageView_->setFrame(Rect(x, midY, 0, 0));
  x += img.width;
  titleLabel_->setFrame(Rect(x, midY - txt.height / 2, std::min(txt.width, content.isNull() ? txt.width : content.maxX() - x), txt.height));
}

// Sends what a touch released inside would send, without touching the highlight or tracking. The
// result tells the caller whether the key was used.
bool Control::keyActivate() {
  if (!enabled_) return false;
  auto keep = shared_from_this();  // its action may take it off the screen
  sendActionsForControlEvents(TouchUpInside | PrimaryActionTriggered);
  return true;
}

// Sends TouchUpInside alone, so actions registered only for PrimaryActionTriggered do not run.
bool PanelBackdrop::closeForEscape() {
  if (!isEnabled()) return false;
  auto keep = shared_from_this();  // its action may remove it from the screen
  sendActionsForControlEvents(TouchUpInside);
  return true;
}

// An explicit label wins, then the current title, then the image's name, so an icon-only button
// can still be announced.
std::string Button::accessibilityLabel() const {
  const std::string own = View::accessibilityLabel();
  if (!own.empty()) return own;
  const std::string t = currentTitle();
  if (!t.empty()) return t;
  return imageName(currentImage());
}

}  // namespace platform
