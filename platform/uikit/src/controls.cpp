/*
 * Implements the kit's switch, slider, segmented control, text field, text view, picker, toolbar
 * and the progress, spinner and refresh views. Touch and key handlers turn a position or a step
 * into a new value, store it, ask for a redraw and then report the change; setters such as setOn,
 * setValue and selectRow store and redraw but report nothing. The two text classes share
 * TextEditing, which holds the selection as an anchor and a caret counted in UTF-16 units and
 * routes typing, cutting, pasting and deleting through each class's own replaceText. Slider,
 * segmented control and picker use the same geometry for placing their parts and for finding what
 * a touch hit, so the two directions have to change together.
 */
#include "platform/uikit/controls.h"

#include <algorithm>
#include <cmath>

#include "platform/foundation/utf16.h"
#include "platform/notifications/notification_center.h"
#include "platform/uikit/clipboard.h"
#include "platform/uikit/main_thread.h"
#include "platform/uikit/scroll_view.h"
#include "platform/uikit/window.h"

namespace platform {

namespace {

// The thumb's centre stays this far inside both ends of the slider. thumbCenterX and valueForX
// must use the same figure, or the thumb would drift away from the finger.
constexpr double kThumbRadius = 14;

// Replaces UTF-16 range `range` of `text` (clamped to the text).
std::string replaceUTF16(const std::string& text, TextRange range, const std::string& replacement) {
  const std::size_t length = utf16Length(text);
  // The location is clamped first, so that length - loc cannot wrap below zero. With 5 units of
  // text, the range {3, 10} becomes loc 3 and len 2, and a location past the end turns the call
  // into an append.
  const std::size_t loc = std::min(range.location, length);
  const std::size_t len = std::min(range.length, length - loc);
  return utf16Substring(text, 0, loc) + replacement + utf16Substring(text, loc + len, length - loc - len);
}

// The range that removes the last character (a surrogate pair counts as one).
TextRange lastCharacter(const std::string& text) {
  const std::u16string u = toUTF16(text);
  if (u.empty()) return {0, 0};
  std::size_t n = 1;
  // A last unit in DC00 to DFFF is the second half of a pair. For a letter followed by one emoji
  // there are 3 units, and the answer is {1, 2}.
  if (u.size() >= 2 && u.back() >= 0xDC00 && u.back() <= 0xDFFF) n = 2;
  return {u.size() - n, n};
}

}  // namespace

// ---- Switch

Switch::Switch(const Rect& frame) : Control(Rect(frame.origin, Size{51, 31})) {}

// Sends no event: the touch and key paths send ValueChanged themselves after calling this, so a
// change made by program code stays silent.
void Switch::setOn(bool on, bool) {
  on_ = on;
  setNeedsDisplay();
}

bool Switch::keyActivate() {
  if (!isEnabled()) return false;
  // An action may drop the last outside reference to the switch. This one keeps it alive until the
  // method returns, and it requires the switch to be owned by a shared_ptr.
  auto keep = shared_from_this();
  setOn(!on_, true);
  sendActionsForControlEvents(ValueChanged);
  return true;
}

void Switch::endTrackingWithTouch(const Touch* touch, const Event*) {
  // The negative inset grows the target by 70 on each side, so a finger that slid a little off
  // still toggles: for the 51 by 31 switch, x may run from -70 to 121. A null touch changes
  // nothing.
  if (!touch || !bounds().insetBy(-70, -70).contains(touch->locationInView(this))) return;
  setOn(!on_, true);
  sendActionsForControlEvents(ValueChanged);
}

// ---- Slider

Slider::Slider(const Rect& frame) : Control(frame) {}

void Slider::setValue(double v, bool) {
  // std::clamp needs its low bound not to exceed the high one; the inner max guarantees that.
  value_ = std::clamp(v, min_, std::max(min_, max_));
  setNeedsDisplay();
}

void Slider::setMinimumValue(double v) {
  min_ = v;
  // A minimum raised above the maximum takes the maximum along. Setting 5 on a range of 0 to 1
  // gives 5 to 5, and the setValue below then moves the value to 5 without an event.
  if (max_ < min_) max_ = min_;
  setValue(value_);
}

void Slider::setMaximumValue(double v) {
  max_ = v;
  // The mirror case: a maximum set below the minimum pulls the minimum down with it, which keeps
  // min_ <= max_ for the value arithmetic.
  if (min_ > max_) min_ = max_;
  setValue(value_);
}

// The inverse of valueForX. At a width of 128 the centre has 100 to travel, so 0.25 in a range of
// 0 to 1 puts it at 14 + 25 = 39 from the left.
double Slider::thumbCenterX() const {
  const Rect b = bounds();
  const double span = std::max(0.0, b.width() - 2 * kThumbRadius);
  // An empty range would divide by zero; the thumb rests at the left end instead.
  const double fraction = max_ > min_ ? (value_ - min_) / (max_ - min_) : 0;
  return b.minX() + kThumbRadius + span * fraction;
}

double Slider::valueForX(double x) const {
  const Rect b = bounds();
  const double span = b.width() - 2 * kThumbRadius;
  // A slider no wider than its thumb has no travel to divide by, so each position means the
  // minimum.
  if (span <= 0) return min_;
  // Touches beyond either end count as that end. At a width of 128, x = 39 gives (39 - 14) / 100 =
  // 0.25.
  const double fraction = std::clamp((x - b.minX() - kThumbRadius) / span, 0.0, 1.0);
  return min_ + fraction * (max_ - min_);
}

void Slider::track(const Touch& touch) {
  const double v = valueForX(touch.locationInView(this).x);
  // A finger that moves without changing the value, for example past an end, causes neither a
  // redraw nor an event.
  if (v == value_) return;
  setValue(v);
  // A continuous slider reports each change as it happens. Otherwise the change is only noted
  // here, and endTrackingWithTouch sends one event for the whole drag.
  if (isContinuous) sendActionsForControlEvents(ValueChanged);
  else changedWhileTracking_ = true;
}

bool Slider::beginTrackingWithTouch(const Touch& touch, const Event&) {
  // Cleared before the first track call, because that call may already set it: the value jumps to
  // where the finger lands.
  changedWhileTracking_ = false;
  track(touch);
  return true;
}

bool Slider::continueTrackingWithTouch(const Touch& touch, const Event&) {
  track(touch);
  return true;
}

void Slider::endTrackingWithTouch(const Touch* touch, const Event*) {
  if (touch) track(*touch);
  // A null touch still reports what changed earlier in the drag. The flag records that some change
  // happened, so the event goes out even if the thumb came back to its starting value.
  if (!isContinuous && changedWhileTracking_) sendActionsForControlEvents(ValueChanged);
  changedWhileTracking_ = false;
}

bool Slider::keyMove(int dx, int dy) {
  // A horizontal step wins over a vertical one. The sign of dy is turned, so a negative dy raises
  // the value.
  const int step = dx != 0 ? dx : -dy;
  if (!isEnabled() || step == 0) return false;
  auto keep = shared_from_this();
  const double before = value_;
  // One step is a twentieth of the range: 5 on a slider from 0 to 100. At an end the clamp leaves
  // the value alone, so no event follows, but the key still counts as handled.
  setValue(value_ + step * (max_ - min_) / 20);
  if (value_ != before) sendActionsForControlEvents(ValueChanged);
  return true;
}

// ---- Segmented control

SegmentedControl::SegmentedControl(std::vector<std::string> titles) {
  for (auto& t : titles) segments_.push_back(Segment{std::move(t), nullptr, true});
  // The segments must be in place first, because the starting width is computed from them.
  // Inserting or removing segments later leaves the frame as it is.
  setFrame(Rect(0, 0, intrinsicContentSize().width, 32));
}

void SegmentedControl::insertSegmentWithTitle(std::string title, std::size_t index, bool) {
  // An index past the end appends.
  index = std::min(index, segments_.size());
  segments_.insert(segments_.begin() + static_cast<std::ptrdiff_t>(index), Segment{std::move(title), nullptr, true});
  // The selection follows its segment, not its position: with 1 selected, an insertion at 0 or 1
  // makes it 2 and one at 2 leaves it. This relies on NoSegment being negative, so that no
  // selection stays that way.
  if (selected_ >= static_cast<std::int64_t>(index)) ++selected_;
  setNeedsDisplay();
}

void SegmentedControl::insertSegmentWithImage(std::shared_ptr<Object> image, std::size_t index, bool) {
  index = std::min(index, segments_.size());
  segments_.insert(segments_.begin() + static_cast<std::ptrdiff_t>(index), Segment{"", std::move(image), true});
  if (selected_ >= static_cast<std::int64_t>(index)) ++selected_;
  setNeedsDisplay();
}

void SegmentedControl::removeSegmentAtIndex(std::size_t index, bool) {
  if (index >= segments_.size()) return;
  segments_.erase(segments_.begin() + static_cast<std::ptrdiff_t>(index));
  // With 3 selected, removing 1 moves the selection to 2, while removing 3 itself clears it.
  // Neither case sends ValueChanged.
  if (selected_ == static_cast<std::int64_t>(index)) selected_ = NoSegment;
  else if (selected_ > static_cast<std::int64_t>(index)) --selected_;
}

void SegmentedControl::removeAllSegments() {
  segments_.clear();
  selected_ = NoSegment;
}

// The per-segment accessors accept a bad index: the getters answer with an empty title, no image
// or false, and the setters do nothing.
std::string SegmentedControl::titleForSegmentAtIndex(std::size_t i) const {
  return i < segments_.size() ? segments_[i].title : std::string();
}
void SegmentedControl::setTitle(std::string title, std::size_t i) {
  if (i < segments_.size()) segments_[i].title = std::move(title);
}
std::shared_ptr<Object> SegmentedControl::imageForSegmentAtIndex(std::size_t i) const {
  return i < segments_.size() ? segments_[i].image : nullptr;
}
void SegmentedControl::setImage(std::shared_ptr<Object> image, std::size_t i) {
  if (i < segments_.size()) segments_[i].image = std::move(image);
}
bool SegmentedControl::isEnabledForSegmentAtIndex(std::size_t i) const {
  return i < segments_.size() && segments_[i].enabled;
}
// Blocks choosing the segment by touch or arrow key. A segment that is already selected stays
// selected, and setSelectedSegmentIndex does not look at this flag.
void SegmentedControl::setEnabledForSegment(bool enabled, std::size_t i) {
  if (i < segments_.size()) segments_[i].enabled = enabled;
}

void SegmentedControl::setSelectedSegmentIndex(std::int64_t index) {
  // An index outside the segments, negative ones included, clears the selection.
  selected_ = (index >= 0 && index < static_cast<std::int64_t>(segments_.size())) ? index : NoSegment;
  setNeedsDisplay();
}

// The index must be valid, as it is not checked here. Title and image are not added up: the wider
// of the two decides, plus the padding.
double SegmentedControl::widthNeeded(std::size_t index) const {
  const Segment& s = segments_[index];
  // The selected title's heavier weight, so a title fits whichever segment is chosen.
  const double title = s.title.empty() ? 0 : measureText(s.title, Font::systemFont(13, FontWeight::Semibold), 0, 1).width;
  return std::max(title, imageSize(s.image).width) + kSegmentTitlePadding;
}

std::vector<double> SegmentedControl::segmentWidths() const {
  const double total = bounds().width();
  const std::size_t n = segments_.size();
  // With no segments the vector is empty, and the test on n avoids a division by zero.
  std::vector<double> widths(n, n ? total / static_cast<double>(n) : 0);
  std::vector<double> needs(n);
  double needed = 0;
  bool cut = false;
  for (std::size_t i = 0; i < n; ++i) {
    needs[i] = widthNeeded(i);
    needed += needs[i];
    // A single segment that does not fit its equal share switches all of them to widths based on
    // need.
    cut = cut || needs[i] > widths[i];
  }
  // Equal shares while every title fits its share; else each takes what its title needs and the
  // room left over is shared equally (or, with too little room, each gives up in proportion).
  if (!cut || needed <= 0) return widths;
  // Either way the widths add up to the total. Needs of 140, 50 and 50 in 300 leave 60 to share,
  // giving 160, 70 and 70. In 200 they shrink by 200 / 240 to about 116.7, 41.7 and 41.7.
  for (std::size_t i = 0; i < n; ++i) {
    widths[i] = needed <= total ? needs[i] + (total - needed) / static_cast<double>(n) : needs[i] * total / needed;
  }
  return widths;
}

Rect SegmentedControl::rectForSegment(std::size_t index) const {
  const Rect b = bounds();
  // A bad index yields the whole control, not an empty rectangle.
  if (segments_.empty() || index >= segments_.size()) return b;
  const std::vector<double> widths = segmentWidths();
  double x = b.minX();
  for (std::size_t i = 0; i < index; ++i) x += widths[i];
  return Rect(x, b.minY(), widths[index], b.height());
}

std::int64_t SegmentedControl::segmentAtPoint(Point p) const {
  if (!bounds().contains(p) || segments_.empty()) return NoSegment;
  const std::vector<double> widths = segmentWidths();
  double x = bounds().minX();
  for (std::size_t i = 0; i < widths.size(); ++i) {
    x += widths[i];
    // The strict comparison gives a point on a shared border to the segment on its right, which
    // matches where rectForSegment starts that segment.
    if (p.x < x) return static_cast<std::int64_t>(i);
  }
  // Rounding in the summed widths can leave the last edge a hair short of the bounds; a point in
  // that sliver belongs to the last segment.
  return static_cast<std::int64_t>(segments_.size()) - 1;
}

// Makes all segments as wide as the widest one: three segments whose widest title measures 60 ask
// for 3 * 84 = 252. sizeThatFits differs in adding up what each segment needs by itself.
Size SegmentedControl::intrinsicContentSize() const {
  double widest = 0;
  for (const auto& s : segments_) {
    widest = std::max(widest, measureText(s.title, Font::systemFont(13), 0, 1).width + 24);
    widest = std::max(widest, imageSize(s.image).width + 24);
  }
  return {widest * static_cast<double>(segments_.size()), 32};
}

// Ignores the offered size and answers the smallest width at which segmentWidths need not shrink a
// segment below its need.
Size SegmentedControl::sizeThatFits(Size) const {
  double needed = 0;
  for (std::size_t i = 0; i < segments_.size(); ++i) needed += widthNeeded(i);
  return {needed, 32};
}

void SegmentedControl::endTrackingWithTouch(const Touch* touch, const Event*) {
  if (!touch) return;
  const std::int64_t s = segmentAtPoint(touch->locationInView(this));
  // NoSegment has to be ruled out before the index is used. A disabled segment swallows the touch
  // without changing the selection.
  if (s == NoSegment || !segments_[static_cast<std::size_t>(s)].enabled) return;
  // Compared before selected_ is overwritten. Touching the segment that is already selected sends
  // nothing, except in a momentary control, where each touch counts.
  const bool changed = s != selected_;
  // A momentary control keeps no selection, so an action that reads the selected index finds
  // NoSegment.
  selected_ = isMomentary ? NoSegment : s;
  setNeedsDisplay();
  if (changed || isMomentary) sendActionsForControlEvents(ValueChanged);
}

bool SegmentedControl::keyMove(int dx, int /*dy*/) {
  if (!isEnabled() || dx == 0 || segments_.empty()) return false;
  auto keep = shared_from_this();
  const auto count = static_cast<std::int64_t>(segments_.size());
  // With nothing selected the walk starts one place outside the row: a step right from -1 lands on
  // the first segment, a step left from count lands on the last.
  std::int64_t s = selected_ == NoSegment ? (dx > 0 ? -1 : count) : selected_;
  for (s += dx; s >= 0 && s < count; s += dx) {
    // Disabled segments are stepped over: from 0, with 1 disabled, one step right selects 2.
    if (!segments_[static_cast<std::size_t>(s)].enabled) continue;
    selected_ = isMomentary ? NoSegment : s;
    setNeedsDisplay();
    sendActionsForControlEvents(ValueChanged);
    return true;
  }
  return true;  // at the end of the set: the arrow stays with it
}

// ---- Progress view

ProgressView::ProgressView(const Rect& frame) : View(frame) {}

void ProgressView::setProgress(double p, bool) {
  // std::clamp would let NaN through, because comparisons with it are false, so it is turned into
  // 0 first.
  progress_ = std::isnan(p) ? 0 : std::clamp(p, 0.0, 1.0);
  setNeedsDisplay();
}

// ---- Activity indicator

ActivityIndicatorView::ActivityIndicatorView(Style style) : View(), style_(style) {
  const Size s = intrinsicContentSize();
  setFrame(Rect(Point{}, s));
  // It starts out not animating and therefore hidden; startAnimating shows it.
  setHidden(true);
  setUserInteractionEnabled(false);
}

Size ActivityIndicatorView::intrinsicContentSize() const {
  return style_ == Style::Large ? Size{37, 37} : Size{20, 20};
}

void ActivityIndicatorView::setStyle(Style style) {
  if (style == style_) return;
  style_ = style;
  // The centre is read before the frame changes, so the spinner grows or shrinks in place. Centred
  // on (50, 50), a change from 20 to 37 moves its corner from (40, 40) to (31.5, 31.5).
  const Point c = center();
  const Size s = intrinsicContentSize();
  setFrame(Rect(c.x - s.width / 2, c.y - s.height / 2, s.width, s.height));
  setNeedsDisplay();
}

void ActivityIndicatorView::startAnimating() {
  // A change of the picture even when the indicator stays visible: it spins now (or stops).
  if (!animating_) TreeChanges::note();
  animating_ = true;
  setHidden(false);
}

// Stopping twice notes the change once. When hidesWhenStopped_ is off, the spinner stays on
// screen, standing still.
void ActivityIndicatorView::stopAnimating() {
  if (animating_) TreeChanges::note();
  animating_ = false;
  if (hidesWhenStopped_) setHidden(true);
}

void ActivityIndicatorView::setHidesWhenStopped(bool h) {
  hidesWhenStopped_ = h;
  // Applied at once: switching the option on hides a stopped spinner but not a turning one, and
  // switching it off shows the spinner in both cases.
  if (h && !animating_) setHidden(true);
  if (!h) setHidden(false);
}

// ---- Editing over a selection

TextRange TextEditing::selectedRange() const {
  const std::size_t length = utf16Length(editedText());
  // Both ends are clamped when read, since the text may have become shorter than the stored
  // positions. The answer is ordered even when the caret lies before the anchor: anchor 5 and
  // caret 2 give {2, 3}.
  const std::size_t a = std::min(anchor_, length), c = std::min(caret_, length);
  return {std::min(a, c), std::max(a, c) - std::min(a, c)};
}

void TextEditing::setSelectedRange(TextRange range) {
  place(range.location, false);
  // The first call has left caret_ at the clamped start, so the length is limited to the text that
  // remains. On 5 units, {3, 10} puts the anchor at 3 and the caret at 5.
  place(range.location + std::min(range.length, utf16Length(editedText()) - caret_), true);
}

// Cursor moves, clicks and selections end here. The position is clamped to the text, extend keeps
// the anchor where it was so the selection stretches, and selectionMoved runs when something
// really changed.
void TextEditing::place(std::size_t caret, bool extend) {
  const std::u16string u = toUTF16(editedText());
  std::size_t at = std::min(caret, u.size());
  if (at > 0 && at < u.size() && u[at] >= 0xDC00 && u[at] <= 0xDFFF) --at;  // not inside a pair
  const std::size_t anchor = extend ? std::min(anchor_, u.size()) : at;
  if (at == caret_ && anchor == anchor_) return;
  caret_ = at;
  anchor_ = anchor;
  selectionMoved();
}

void TextEditing::moveCursor(int characters, bool extend) {
  const std::u16string u = toUTF16(editedText());
  const TextRange selection = selectedRange();
  // Without shift, a selection collapses to its side first.
  if (!extend && selection.length > 0) {
    // Collapsing uses up the whole move, however many characters were asked for.
    return place(characters < 0 ? selection.location : selection.location + selection.length, false);
  }
  std::size_t at = std::min(caret_, u.size());
  // Goes one character at a time, because a character takes one or two units; at either end of the
  // text the remaining steps do nothing.
  for (int i = 0; i < std::abs(characters); ++i) {
    if (characters < 0 && at > 0) {
      at -= (at >= 2 && u[at - 1] >= 0xDC00 && u[at - 1] <= 0xDFFF) ? 2 : 1;  // a pair is one character
    } else if (characters > 0 && at < u.size()) {
      at += (u[at] >= 0xD800 && u[at] <= 0xDBFF && at + 1 < u.size()) ? 2 : 1;
    }
  }
  place(at, extend);
}

void TextEditing::moveToBeginning(bool extend) { place(0, extend); }

void TextEditing::moveToEnd(bool extend) { place(utf16Length(editedText()), extend); }

void TextEditing::selectAll() {
  // The anchor goes to the start and the caret to the end, so a later extended move changes the
  // end of the selection.
  place(0, false);
  place(utf16Length(editedText()), true);
}

void TextEditing::copy() {
  const TextRange r = selectedRange();
  if (r.length == 0 || !copiesSelection()) return;
  Clipboard::general().setText(utf16Substring(editedText(), r.location, r.length));
}

void TextEditing::cut() {
  const TextRange r = selectedRange();
  // copiesSelection is tested here as well as in copy. Without it, a class that refuses copying
  // would still lose the selected text.
  if (r.length == 0 || !copiesSelection()) return;
  copy();
  (void)replaceText(r, "");
}

void TextEditing::paste() {
  const std::optional<std::string> text = Clipboard::general().text();
  // An empty clipboard must stop here: replacing the selection with an empty string would delete
  // it.
  if (!text || text->empty()) return;
  (void)replaceText(selectedRange(), *text);
}

bool TextEditing::insertText(const std::string& text) { return replaceText(selectedRange(), text); }

bool TextEditing::deleteBackward() {
  TextRange r = selectedRange();
  if (r.length == 0) {
    // The character before the insertion point.
    r = lastCharacter(utf16Substring(editedText(), 0, r.location));
    // At the start of the text there is nothing to delete. The lookup above works on the text
    // before the caret, so the range it finds is valid in the whole text too.
    if (r.length == 0) return false;
  }
  return replaceText(r, "");
}

bool TextEditing::deleteForward() {
  TextRange r = selectedRange();
  if (r.length == 0) {
    const std::u16string u = toUTF16(editedText());
    if (r.location >= u.size()) return false;
    // A first half of a pair at the caret takes its second half along, so no broken character is
    // left behind.
    r.length = (u[r.location] >= 0xD800 && u[r.location] <= 0xDBFF && r.location + 1 < u.size()) ? 2 : 1;
  }
  return replaceText(r, "");
}

// ---- Text field

TextField::TextField(const Rect& frame) : Control(frame) {}

// Stores the text as given: unlike replaceText it folds no line breaks, applies no maximumLength,
// asks no delegate and sends no event.
void TextField::setText(std::string text) {
  requireMainThread("TextField::setText");
  text_ = std::move(text);
  collapseTo(utf16Length(text_));
  keepCaretInView();
  setNeedsDisplay();
}

void TextField::selectionMoved() {
  keepCaretInView();
  setNeedsDisplay();
}

void TextField::keepCaretInView() {
  // A field that is not being edited shows its text from the start.
  if (!isFirstResponder()) {
    scroll_ = 0;
    return;
  }
  const double room = textArea().width();
  const std::string shown = shownText();
  const double full = font.sizeOfText(shown).width;
  if (room <= 0 || full <= room) {
    scroll_ = 0;
    return;
  }
  // Measured on the shown text. In a secure field that is a row of dots with one dot per unit of
  // text_, so the caret index fits both.
  const double at = font.sizeOfText(utf16Substring(shown, 0, std::min(caretIndex(), utf16Length(text_)))).width;
  // The caret is drawn just right of its x: keep its width inside too.
  const double caretRoom = std::max(0.0, room - 2);
  // Scrolls just far enough. With room for 100 and text 150 wide, a caret at the end gives 150 -
  // 98 = 52; moving it back to 30 then lowers the scroll to 30.
  if (at - scroll_ > caretRoom) scroll_ = at - caretRoom;
  if (at < scroll_) scroll_ = at;
  scroll_ = std::clamp(scroll_, 0.0, full - caretRoom);
}

double TextField::textScroll() const {
  if (!isFirstResponder()) return 0;
  const double room = textArea().width();
  const double full = font.sizeOfText(shownText()).width;
  // A field made narrower since the last edit shows no gap after the text's end.
  return full <= room ? 0 : std::clamp(scroll_, 0.0, full - std::max(0.0, room - 2));
}

bool TextField::canBecomeFirstResponder() const {
  if (!isEnabled()) return false;
  auto d = delegate_.lock();
  // A field already being edited does not ask the delegate again. Without a delegate, editing may
  // begin.
  return !d || isFirstResponder() || d->textFieldShouldBeginEditing(const_cast<TextField&>(*this));
}

bool TextField::canResignFirstResponder() const {
  auto d = delegate_.lock();
  return !d || d->textFieldShouldEndEditing(const_cast<TextField&>(*this));
}

void TextField::didBecomeFirstResponder() {
  auto keep = shared_from_this();
  // Clears without asking textFieldShouldClear and without sending EditingChanged.
  if (clearsOnBeginEditing) text_.clear();
  // Typing goes on at the end of what the field holds.
  collapseTo(utf16Length(text_));
  keepCaretInView();
  setNeedsDisplay();
  Keyboard::show();
  if (auto d = delegate_.lock()) d->textFieldDidBeginEditing(*this);
  sendActionsForControlEvents(EditingDidBegin);
}

void TextField::didResignFirstResponder() {
  auto keep = shared_from_this();
  // A field at rest shows the start of what it holds.
  scroll_ = 0;
  setNeedsDisplay();
  // Hidden before the delegate is told. A delegate that moves the focus to another field would
  // otherwise have that field's keyboard request followed by this hide.
  Keyboard::hide();
  if (auto d = delegate_.lock()) d->textFieldDidEndEditing(*this);
  sendActionsForControlEvents(EditingDidEnd);
}

// Makes text fit one line: breaks and tabs become a space, other control characters are dropped.
// Both a carriage return with its line feed and a single tab give one space, so "a\r\nb\tc"
// becomes "a b c".
std::string TextField::oneLineText(const std::string& text) {
  const std::u16string in = toUTF16(text);
  std::u16string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char16_t c = in[i];
    const bool lineBreak = c == u'\n' || c == u'\r' || c == u'\t' || c == 0x0B || c == 0x0C || c == 0x85;
    if (lineBreak) {
      if (c == u'\r' && i + 1 < in.size() && in[i + 1] == u'\n') ++i;
      out.push_back(u' ');
    } else if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029) {
      continue;
    } else {
      out.push_back(c);
    }
  }
  return toUTF8(out);
}

namespace {

// Number of code points of UTF-16 text (a surrogate pair is one).
std::size_t codePoints(const std::u16string& u) {
  std::size_t n = 0;
  for (const char16_t c : u) n += (c >= 0xDC00 && c <= 0xDFFF) ? 0 : 1;
  return n;
}

// The first `count` code points of UTF-16 text.
std::u16string firstCodePoints(const std::u16string& u, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t n = 0; n < count && at < u.size(); ++n) {
    // Steps over whole pairs, so shortening never leaves half a character.
    at += (u[at] >= 0xD800 && u[at] <= 0xDBFF && at + 1 < u.size()) ? 2 : 1;
  }
  return u.substr(0, at);
}

}  // namespace

// Typing, pasting and deleting reach the field's text through here. The steps are cleaning, length
// limit, delegate, change, then reports; an empty `typed` is a deletion and passes the checks.
bool TextField::replaceText(TextRange range, const std::string& typed) {
  requireMainThread("TextField::replaceText");
  auto keep = shared_from_this();
  std::string replacement = oneLineText(typed);
  // Zero means no limit. The bound counts code points, while range counts UTF-16 units.
  if (maximumLength > 0) {
    const std::u16string whole = toUTF16(text_);
    const std::size_t at = std::min(range.location, whole.size());
    const std::size_t cut = std::min(range.length, whole.size() - at);
    // What the replaced range frees can be used again: with a limit of 5, replacing 2 letters of
    // "hello" with "abc" keeps 3, leaves room for 2 and inserts "ab".
    const std::size_t kept = codePoints(whole) - codePoints(whole.substr(at, cut));
    // setText may have stored more than the limit; the test keeps the unsigned subtraction from
    // wrapping.
    const std::size_t room = kept >= maximumLength ? 0 : maximumLength - kept;
    replacement = toUTF8(firstCodePoints(toUTF16(replacement), room));
  }
  // A paste of nothing but what a line cannot hold, or typing at the bound, leaves the field as it was.
  if (replacement.empty() && !typed.empty()) return false;
  // The delegate sees the cleaned and shortened replacement, which is exactly what goes in.
  if (auto d = delegate_.lock(); d && !d->shouldChangeCharactersInRange(*this, range, replacement)) return false;
  // Read after the delegate has answered, as it may have changed the text. The same clamp as in
  // replaceUTF16 puts the caret right behind the inserted text.
  const std::size_t length = utf16Length(text_);
  const std::size_t at = std::min(range.location, length);
  text_ = replaceUTF16(text_, range, replacement);
  collapseTo(at + utf16Length(replacement));
  keepCaretInView();
  setNeedsDisplay();
  sendActionsForControlEvents(EditingChanged);
  NotificationCenter::defaultCenter().post(kTextFieldTextDidChangeNotification, keep);
  return true;
}

void TextField::returnKey() {
  auto keep = shared_from_this();
  auto d = delegate_.lock();
  // A delegate that answers false suppresses both events. This method does not end editing itself.
  if (d && !d->textFieldShouldReturn(*this)) return;
  sendActionsForControlEvents(EditingDidEndOnExit | PrimaryActionTriggered);
}

void TextField::clear() {
  auto d = delegate_.lock();
  if (d && !d->textFieldShouldClear(*this)) return;
  // Goes through replaceText, so the delegate can still refuse in shouldChangeCharactersInRange
  // after agreeing to the clear.
  replaceText({0, utf16Length(text_)}, "");
}

std::string TextField::accessibilityLabel() const {
  const std::string own = View::accessibilityLabel();
  return own.empty() ? placeholder : own;
}

Size TextField::intrinsicContentSize() const {
  const Size s = measureText(text_.empty() ? placeholder : text_, font, 0, 1);
  // The height never falls below 1.2 times the point size: at size 17 that is 20.4, or 34.4 with a
  // rounded border.
  return {s.width + 14, std::max(s.height, font.pointSize() * 1.2) + (borderStyle == TextBorderStyle::RoundedRect ? 14 : 0)};
}

void TextField::endTrackingWithTouch(const Touch* touch, const Event*) {
  if (!touch) return;
  const Point at = touch->locationInView(this);
  if (!bounds().contains(at)) return;
  // Focus comes first, because gaining it puts the caret at the end of the text; the place call
  // below then moves it to the touch.
  if (!isFirstResponder() && !becomeFirstResponder()) return;
  place(insertionPointNearest(at.x), false);
}

Rect TextField::textArea() const {
  const Rect area = bounds().insetBy(kTextInset, 0);
  return Rect(area.minX(), area.minY(), std::max(0.0, area.width() - textRightInset), area.height());
}

// The x at which the caret stands after `units` units of text. Drawing position and touch lookup
// agree because insertionPointNearest measures with this method.
double TextField::insertionX(std::size_t units) const {
  const Rect area = textArea();
  const std::string shown = shownText();
  if (const double scroll = textScroll(); scroll > 0) {
    // Scrolled: laid out from the left, moved left by the scroll.
    return area.minX() - scroll + font.sizeOfText(utf16Substring(shown, 0, units)).width;
  }
  // Text wider than the field is cut at its right side.
  const double full = std::min(area.width(), font.sizeOfText(shown).width);
  // The width of the text before the caret is added to where the text starts. Centred in an area
  // from 0 to 200, text 100 wide with 40 before the caret gives 100 - 50 + 40 = 90.
  const double before = std::min(area.width(), font.sizeOfText(utf16Substring(shown, 0, units)).width);
  switch (textAlignment) {
    case TextAlignment::Center: return area.midX() - full / 2 + before;
    case TextAlignment::Right: return area.maxX() - full + before;
    default: return area.minX() + before;
  }
}

std::string TextField::shownText() const {
  if (!secureTextEntry) return text_;
  std::string dots;
  // One dot per UTF-16 unit, not per character, so positions in text_ also hold for the dots. A
  // surrogate pair shows as two dots.
  for (std::size_t i = 0; i < utf16Length(text_); ++i) dots += "\xE2\x80\xA2";
  return dots;
}

std::size_t TextField::insertionPointNearest(double x) const {
  const std::u16string u = toUTF16(text_);
  // The search starts with the end of the text as the best answer, which is also the answer for an
  // empty field. On a tie the earlier find stays.
  std::size_t best = u.size();
  double bestDistance = std::abs(insertionX(u.size()) - x);
  for (std::size_t i = 0; i < u.size(); ++i) {
    if (u[i] >= 0xDC00 && u[i] <= 0xDFFF) continue;  // inside a surrogate pair
    const double distance = std::abs(insertionX(i) - x);
    if (distance < bestDistance) best = i, bestDistance = distance;
  }
  return best;
}

// ---- Text view

TextView::TextView(const Rect& frame) : ScrollView(frame) {}

// Attributed text wins while it is set. setText drops it and setAttributedText empties text_, so
// the two never hold competing contents.
std::string TextView::text() const { return attributedText_ ? attributedText_->string() : text_; }

void TextView::setText(std::string text) {
  text_ = std::move(text);
  attributedText_.reset();
  collapseTo(utf16Length(text_));
  keepCaretInView();
  setNeedsDisplay();
}

void TextView::setAttributedText(std::optional<AttributedString> text) {
  attributedText_ = std::move(text);
  text_.clear();
  // The parameter hides the method of the same name, hence this->. Passing no value leaves the
  // view empty.
  collapseTo(utf16Length(this->text()));
  keepCaretInView();
  setNeedsDisplay();
}

bool TextView::canResignFirstResponder() const {
  auto d = delegate_.lock();
  return !d || d->textViewShouldEndEditing(const_cast<TextView&>(*this));
}

void TextView::didBecomeFirstResponder() {
  auto keep = shared_from_this();
  // A view that can only be selected gets no keyboard, yet its delegate still hears that editing
  // began.
  if (editable) Keyboard::show();
  keepCaretInView();
  if (auto d = delegate_.lock()) d->textViewDidBeginEditing(*this);
}

void TextView::didResignFirstResponder() {
  auto keep = shared_from_this();
  if (editable) Keyboard::hide();
  if (auto d = delegate_.lock()) d->textViewDidEndEditing(*this);
}

// Unlike oneLineText it keeps line breaks, turning each kind into a single '\n': "a\r\nb\tc"
// becomes "a\nb c".
std::string TextView::boxText(const std::string& text) {
  const std::u16string in = toUTF16(text);
  std::u16string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char16_t c = in[i];
    if (c == u'\n' || c == u'\r' || c == 0x0B || c == 0x0C || c == 0x85 || c == 0x2028 || c == 0x2029) {
      if (c == u'\r' && i + 1 < in.size() && in[i + 1] == u'\n') ++i;
      out.push_back(u'\n');
    } else if (c == u'\t') {
      out.push_back(u' ');
    } else if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
      continue;
    } else {
      out.push_back(c);
    }
  }
  return toUTF8(out);
}

bool TextView::replaceText(TextRange range, const std::string& typed) {
  requireMainThread("TextView::replaceText");
  // The single gate for read-only views: typing, cutting, pasting and deleting all end here.
  if (!editable) return false;
  auto keep = shared_from_this();
  const std::string replacement = boxText(typed);
  if (replacement.empty() && !typed.empty()) return false;
  auto d = delegate_.lock();
  if (d && !d->shouldChangeTextInRange(*this, range, replacement)) return false;
  // Taken after the delegate has answered and before attributedText_ is reset, since the text may
  // live there. An edit turns attributed text into plain text.
  const std::string current = text();
  const std::size_t at = std::min(range.location, utf16Length(current));
  text_ = replaceUTF16(current, range, replacement);
  attributedText_.reset();
  collapseTo(at + utf16Length(replacement));
  keepCaretInView();
  setNeedsDisplay();
  if (d) d->textViewDidChange(*this);
  NotificationCenter::defaultCenter().post(kTextViewTextDidChangeNotification, keep);
  return true;
}

void TextView::selectionMoved() {
  keepCaretInView();
  setNeedsDisplay();
}

void TextView::moveLine(int lines, bool extend) {
  if (lines == 0) return;
  const AttributedString laid = layoutText();
  if (laid.empty()) return;
  const Rect c = platform::caretRect(laid, textWidth(), caretIndex(), layoutOptions());
  const double lineHeight = c.height() > 0 ? c.height() : font.lineHeight();
  // Aims at the middle of the wanted line: from a line spanning 40 to 60, one line up is 50 - 20 =
  // 30, inside the line from 20 to 40. The x is the caret's present one, so a column is not
  // remembered across a short line.
  const double y = c.midY() + lines * lineHeight;
  const Rect last = platform::caretRect(laid, textWidth(), utf16Length(laid.string()), layoutOptions());
  // Above the first line the caret goes to the start of the text, below the last one to its end.
  if (y < 0) return moveToBeginning(extend);
  if (y > last.maxY()) return moveToEnd(extend);
  place(caretIndexNearest(laid, textWidth(), Point{c.minX(), y}, layoutOptions()), extend);
}

void TextView::moveToLineSide(int side, bool extend) {
  const AttributedString laid = layoutText();
  if (laid.empty()) return;
  const Rect c = platform::caretRect(laid, textWidth(), caretIndex(), layoutOptions());
  // Beyond the line's side, on the insertion point's line: the layout answers that line's first or last
  // insertion point (a wrapped line's last stays before the break, on the line).
  const double x = side < 0 ? -1e6 : textWidth() + 1e6;
  place(caretIndexNearest(laid, textWidth(), Point{x, c.midY()}, layoutOptions()), extend);
}

void TextView::moveToLineStart(bool extend) { moveToLineSide(-1, extend); }
void TextView::moveToLineEnd(bool extend) { moveToLineSide(1, extend); }

AttributedString TextView::layoutText() const {
  // The view's font, textColor and textAlignment are applied to plain text here; attributed text
  // is laid out with what it carries.
  if (attributedText_) return *attributedText_;
  TextAttributes a;
  a.font = font;
  a.foregroundColor = textColor;
  a.paragraphStyle = ParagraphStyle{textAlignment, LineBreakMode::ByWordWrapping};
  return AttributedString(text_, a);
}

TextLayoutOptions TextView::layoutOptions() const {
  TextLayoutOptions o;
  o.defaultFont = font;
  o.defaultColor = textColor;
  o.lineBreakMode = LineBreakMode::ByWordWrapping;
  return o;
}

double TextView::textWidth() const {
  return std::max(0.0, bounds().width() - textContainerInset.left - textContainerInset.right - 2 * kLinePadding);
}

Point TextView::textOrigin() const { return {textContainerInset.left + kLinePadding, textContainerInset.top}; }

Rect TextView::caretRectAt(std::size_t index) const {
  const Point origin = textOrigin();
  const AttributedString laid = layoutText();
  const Rect at = laid.empty() ? Rect() : platform::caretRect(laid, textWidth(), index, layoutOptions());
  // Empty text has no layout to measure, so the font's line height gives the caret its size.
  const double height = at.height() > 0 ? at.height() : font.lineHeight();
  // The layout counts from the text's own corner; adding the origin turns that into the view's
  // coordinates.
  return Rect(origin.x + at.minX(), origin.y + at.minY(), 0, height);
}

Rect TextView::caretRect() const { return caretRectAt(caretIndex()); }

std::vector<Rect> TextView::selectionRects() const {
  const TextRange r = selectedRange();
  if (r.length == 0) return {};
  const Rect from = caretRectAt(r.location);
  const Rect to = caretRectAt(r.location + r.length);
  const double left = textOrigin().x;
  const double right = left + textWidth();
  const auto within = [&](double x) { return std::clamp(x, left, right); };
  std::vector<Rect> rects;
  const auto add = [&](double x0, double y0, double x1, double y1) {
    // Drops empty rectangles. For a selection over two adjacent lines the middle block has no
    // height and disappears here.
    if (x1 > x0 && y1 > y0) rects.push_back(Rect(x0, y0, x1 - x0, y1 - y0));
  };
  if (to.minY() < from.maxY()) {
    // One line: between the two insertion points.
    add(within(std::min(from.minX(), to.minX())), from.minY(), within(std::max(from.minX(), to.minX())), from.maxY());
    return rects;
  }
  add(within(from.minX()), from.minY(), right, from.maxY());  // the first line from the start on
  add(left, from.maxY(), right, to.minY());                   // the whole lines between
  add(left, to.minY(), within(to.minX()), to.maxY());         // the last line up to the end
  return rects;
}

void TextView::keepCaretInView() {
  const AttributedString laid = layoutText();
  const EdgeInsets in = textContainerInset;
  const double width = textWidth();
  double height = laid.empty() ? font.lineHeight()
                               : boundingRect(laid, Size{width, 1e9}, StringDrawingOptions::UsesLineFragmentOrigin,
                                              layoutOptions()).height();
  // A text ending in a line break goes on to the empty line after it.
  const Rect caret = caretRect();
  height = std::max(height, caret.maxY() - in.top);
  // The content size is updated even without focus, and before the offset limits are read further
  // down.
  setContentSize(Size{bounds().width(), std::ceil(height) + in.top + in.bottom});
  if (!isFirstResponder()) return;
  const Point offset = contentOffset();
  double y = offset.y;
  // With a visible height of 100, a caret bottom at 130 and an inset of 8, the offset becomes 38.
  // The test for the top comes second, so the caret's top wins when both do not fit.
  if (caret.maxY() + in.bottom > y + bounds().height()) y = caret.maxY() + in.bottom - bounds().height();
  if (caret.minY() - in.top < y) y = caret.minY() - in.top;
  y = std::clamp(y, minimumContentOffset().y, maximumContentOffset().y);
  // layoutSubviews runs this method too, so an offset that has not changed is not set again.
  if (y != offset.y) setContentOffset(Point{offset.x, y});
}

void TextView::layoutSubviews() {
  ScrollView::layoutSubviews();
  // A new width wraps the text differently, which changes both the content height and the caret's
  // line.
  keepCaretInView();
}

std::string TextView::accessibilityLabel() const {
  const std::string own = View::accessibilityLabel();
  return own.empty() ? text() : own;
}

Size TextView::sizeThatFits(Size size) const {
  const double inner = size.width - textContainerInset.left - textContainerInset.right - 10;
  const Size s = measureText(text(), font, inner, 0);
  return {size.width, s.height + textContainerInset.top + textContainerInset.bottom};
}

void TextView::touchesEnded(const std::vector<const Touch*>& touches, const Event& event) {
  if (editable || selectable) {
    auto d = delegate_.lock();
    // The delegate is asked only when focus is still to be gained. A refusal leaves the caret
    // where it was, because focus is tested again before placing it.
    if (!isFirstResponder() && (!d || d->textViewShouldBeginEditing(*this))) becomeFirstResponder();
    // The insertion point goes where the click was.
    if (isFirstResponder() && !touches.empty()) {
      const AttributedString laid = layoutText();
      const Point origin = textOrigin();
      const Point at = touches.front()->locationInView(this);
      place(laid.empty() ? 0 : caretIndexNearest(laid, textWidth(), Point{at.x - origin.x, at.y - origin.y}, layoutOptions()),
            false);
    }
    return;
  }
  ScrollView::touchesEnded(touches, event);
}

// ---- Picker view

double PickerViewDelegate::widthForComponent(PickerView& picker, std::size_t) {
  // Equal shares of the width; the max avoids dividing by zero while there are no components.
  const std::size_t n = std::max<std::size_t>(1, picker.numberOfComponents());
  return picker.bounds().width() / static_cast<double>(n);
}

PickerView::PickerView(const Rect& frame) : View(frame) {}

std::size_t PickerView::numberOfComponents() const {
  auto d = dataSource_.lock();
  return d ? d->numberOfComponentsInPickerView(const_cast<PickerView&>(*this)) : 0;
}

std::size_t PickerView::numberOfRowsInComponent(std::size_t component) const {
  auto d = dataSource_.lock();
  // The component is checked first, so the data source is never asked about one it does not have.
  if (!d || component >= numberOfComponents()) return 0;
  return d->numberOfRowsInComponent(const_cast<PickerView&>(*this), component);
}

std::int64_t PickerView::selectedRowInComponent(std::size_t component) const {
  if (numberOfRowsInComponent(component) == 0) return -1;
  // selected_ grows as rows get chosen, so a component missing from it counts as being on row 0.
  // The -1 above means there are no rows.
  return component < selected_.size() ? selected_[component] : 0;
}

void PickerView::selectRow(std::int64_t row, std::size_t component, bool) {
  requireMainThread("PickerView::selectRow");
  const std::size_t rows = numberOfRowsInComponent(component);
  // Without rows the upper bound of the clamp below would be -1, under its lower bound.
  if (component >= numberOfComponents() || rows == 0) return;
  if (selected_.size() <= component) selected_.resize(component + 1, 0);
  // Rows out of range go to the nearest end: of 5 rows, 9 selects 4 and -2 selects 0. The delegate
  // is not told; userSelectRow does that.
  selected_[component] = std::clamp<std::int64_t>(row, 0, static_cast<std::int64_t>(rows) - 1);
  setNeedsDisplay();
}

void PickerView::userSelectRow(std::int64_t row, std::size_t component) {
  selectRow(row, component);
  // Read back after the clamp, so the delegate gets the row really selected. It is told even when
  // that row did not change.
  const std::int64_t chosen = selectedRowInComponent(component);
  if (chosen < 0) return;
  auto keep = shared_from_this();
  if (auto d = delegate_.lock()) d->didSelectRow(*this, static_cast<std::size_t>(chosen), component);
}

void PickerView::reloadAllComponents() {
  const std::size_t n = numberOfComponents();
  // Selections of components that no longer exist are dropped, and new components start at row 0.
  selected_.resize(n, 0);
  for (std::size_t c = 0; c < n; ++c) reloadComponent(c);
}

void PickerView::reloadComponent(std::size_t component) {
  const std::size_t rows = numberOfRowsInComponent(component);
  // With no rows the stored number stays untouched, while selectedRowInComponent answers -1 until
  // rows return.
  if (component < selected_.size() && rows > 0) {
    selected_[component] = std::clamp<std::int64_t>(selected_[component], 0, static_cast<std::int64_t>(rows) - 1);
  }
  setNeedsDisplay();
}

std::shared_ptr<View> PickerView::viewForRow(std::size_t row, std::size_t component) {
  auto d = delegate_.lock();
  if (!d) return nullptr;
  if (reusable_.size() <= component) reusable_.resize(component + 1);
  // The last view of this component is offered for reuse. A delegate that accepts returns the same
  // object for different rows, so finish with one row's view before asking for the next.
  auto v = d->viewForRow(*this, row, component, reusable_[component]);
  if (v) reusable_[component] = v;
  return v;
}

bool PickerView::hasRowViews(std::size_t component) {
  return numberOfRowsInComponent(component) > 0 && viewForRow(0, component) != nullptr;
}

double PickerView::widthForComponent(std::size_t component) {
  auto d = delegate_.lock();
  if (d) return d->widthForComponent(*this, component);
  return bounds().width() / static_cast<double>(std::max<std::size_t>(1, numberOfComponents()));
}

double PickerView::rowHeightForComponent(std::size_t component) {
  auto d = delegate_.lock();
  return d ? d->rowHeightForComponent(*this, component) : 32;
}

Rect PickerView::rectForComponent(std::size_t component) {
  const std::size_t n = numberOfComponents();
  double total = 0, before = 0;
  for (std::size_t c = 0; c < n; ++c) {
    const double w = widthForComponent(c);
    if (c < component) before += w;
    total += w;
  }
  const Rect b = bounds();
  // The columns are centred as a group: two of 100 in a width of 300 leave 50 on each side, and
  // the second starts at 150. An unknown component gets width 0.
  return Rect(b.minX() + (b.width() - total) / 2 + before, b.minY(), component < n ? widthForComponent(component) : 0,
              b.height());
}

Rect PickerView::rectForRow(std::int64_t row, std::size_t component) {
  const Rect column = rectForComponent(component);
  const double h = rowHeightForComponent(component);
  // The selected row sits in the middle and the others are placed relative to it: with row 3
  // selected and rows 32 high, row 5 lies 64 below.
  const double offset = static_cast<double>(row - selectedRowInComponent(component)) * h;
  return Rect(column.minX(), column.midY() - h / 2 + offset, column.width(), h);
}

Rect PickerView::frameForRowView(std::int64_t row, std::size_t component, Size size) {
  const Rect band = rectForRow(row, component);
  return Rect(band.midX() - size.width / 2, band.midY() - size.height / 2, size.width, size.height);
}

std::optional<std::size_t> PickerView::componentAtPoint(Point p) {
  for (std::size_t c = 0; c < numberOfComponents(); ++c) {
    const Rect column = rectForComponent(c);
    // The right edge is excluded, so a point between two columns belongs to one of them. The
    // margins beside the group belong to none.
    if (p.x >= column.minX() && p.x < column.maxX()) return c;
  }
  return std::nullopt;
}

void PickerView::turn(std::int64_t rows, std::size_t component) {
  if (component >= numberOfComponents() || numberOfRowsInComponent(component) == 0) return;
  focused_ = component;
  userSelectRow(selectedRowInComponent(component) + rows, component);
}

void PickerView::focusComponent(int delta) {
  const std::size_t n = numberOfComponents();
  if (n == 0) return;
  // Signed arithmetic: moving back from component 0 gives -1, which is clamped to 0 instead of
  // wrapping around.
  const auto next = static_cast<std::int64_t>(focused_) + delta;
  focused_ = static_cast<std::size_t>(std::clamp<std::int64_t>(next, 0, static_cast<std::int64_t>(n) - 1));
  setNeedsDisplay();
}

void PickerView::touchesBegan(const std::vector<const Touch*>& touches, const Event& event) {
  turning_.reset();
  if (touches.empty()) return View::touchesBegan(touches, event);
  const Point p = touches.front()->locationInView(this);
  const auto component = componentAtPoint(p);
  if (!component || numberOfRowsInComponent(*component) == 0) return;
  // Its arrow keys now turn this component.
  (void)becomeFirstResponder();
  focused_ = *component;
  // Keeps where the gesture began. Later moves are computed from this start, so rounding errors do
  // not add up.
  turning_ = Turning{*component, p.y, selectedRowInComponent(*component), false};
}

void PickerView::touchesMoved(const std::vector<const Touch*>& touches, const Event&) {
  if (!turning_ || touches.empty()) return;
  constexpr double kClickSlop = 4;
  const double dy = touches.front()->locationInView(this).y - turning_->startY;
  // Up to 4 of movement still counts as a click. Once past that the gesture stays a drag, even if
  // the finger comes back.
  if (!turning_->dragged && std::fabs(dy) <= kClickSlop) return;
  turning_->dragged = true;
  // The rows follow the finger: dragging up brings later rows to the middle.
  const double h = std::max(1.0, rowHeightForComponent(turning_->component));
  // With rows 32 high, moving up by 70 gives -70 / 32, rounded to -2, so the selection goes to two
  // rows after the starting one. selectRow keeps the delegate quiet during the drag.
  selectRow(turning_->startRow - static_cast<std::int64_t>(std::lround(dy / h)), turning_->component);
}

void PickerView::touchesEnded(const std::vector<const Touch*>& touches, const Event& event) {
  if (!turning_ || touches.empty()) return;
  const Turning t = *turning_;
  turning_.reset();
  auto keep = shared_from_this();
  if (t.dragged) {
    touchesMoved(touches, event);
    // The rows turned silently while dragging; this tells the delegate once which row the drag
    // reached.
    userSelectRow(selectedRowInComponent(t.component), t.component);
    return;
  }
  // A click: the row drawn where it landed.
  const Point p = touches.front()->locationInView(this);
  const double h = std::max(1.0, rowHeightForComponent(t.component));
  const Rect middle = rectForRow(t.startRow, t.component);
  // floor rounds downward for rows above the middle as well: at y 60, with the middle row starting
  // at 84 and rows 32 high, -0.75 becomes -1, where cutting off the fraction would give 0.
  const auto offset = static_cast<std::int64_t>(std::floor((p.y - middle.minY()) / h));
  userSelectRow(t.startRow + offset, t.component);
}

void PickerView::touchesCancelled(const std::vector<const Touch*>&, const Event&) {
  // Goes back to the starting row without telling the delegate, which was not told about the drag
  // either.
  if (turning_ && turning_->dragged) selectRow(turning_->startRow, turning_->component);
  turning_.reset();
}

std::string PickerView::displayedTitle(std::size_t row, std::size_t component) {
  auto d = delegate_.lock();
  if (!d) return {};
  // A title is preferred; a row drawn as a view is described by that view's accessibility label.
  if (auto t = d->titleForRow(*this, row, component)) return *t;
  if (auto v = viewForRow(row, component)) return v->accessibilityLabel();
  return {};
}

// ---- Toolbar

Toolbar::Toolbar(const Rect& frame) : View(frame) {}

void Toolbar::setItems(std::vector<std::shared_ptr<BarButtonItem>> items, bool) {
  for (auto& item : items_) {
    // The old views must go before items_ is replaced, as they are reached through it. The items
    // themselves must not be null.
    if (auto v = item->view()) v->removeFromSuperview();
  }
  items_ = std::move(items);
  for (auto& item : items_) {
    if (auto v = item->view()) addSubview(v);
  }
  setNeedsLayout();
}

void Toolbar::layoutSubviews() {
  View::layoutSubviews();
  const Rect b = bounds();
  double fixed = 0;
  int flexible = 0;
  for (const auto& item : items_) {
    if (item->systemItem() == BarButtonSystemItem::FlexibleSpace) ++flexible;
    else if (item->systemItem() == BarButtonSystemItem::FixedSpace) fixed += item->width();
    else if (auto v = item->view()) fixed += (item->width() > 0 ? item->width() : v->intrinsicContentSize().width) + 8;
  }
  // Takes off a margin of 8 at each side. Two buttons of 40 around one flexible space in a width
  // of 320 use 96 with their gaps, so the space gets 208 and the second button starts at 264. When
  // the items are too wide, flexible spaces shrink to 0.
  const double spare = std::max(0.0, b.width() - 16 - fixed);
  const double flex = flexible > 0 ? spare / flexible : 0;
  double x = 8;
  for (const auto& item : items_) {
    if (item->systemItem() == BarButtonSystemItem::FlexibleSpace) { x += flex; continue; }
    if (item->systemItem() == BarButtonSystemItem::FixedSpace) { x += item->width(); continue; }
    auto v = item->view();
    if (!v) continue;
    const Size s = v->intrinsicContentSize();
    const double w = item->width() > 0 ? item->width() : std::max(0.0, s.width);
    // A view without a height of its own fills the bar; a taller one is cut to the bar's height.
    const double h = s.height > 0 ? std::min(s.height, b.height()) : b.height();
    v->setFrame(Rect(x, (b.height() - h) / 2, w, h));
    x += w + 8;
  }
}

// ---- Refresh control

RefreshControl::RefreshControl() : Control(Rect(0, 0, 0, 60)) {}

// Created on first use. layoutSubviews and endRefreshing look at spinner_ directly, so they do not
// create one just to centre or stop it.
ActivityIndicatorView& RefreshControl::spinner() {
  if (!spinner_) {
    spinner_ = std::make_shared<ActivityIndicatorView>(ActivityIndicatorView::Style::Medium);
    addSubview(spinner_);
    setNeedsLayout();
  }
  return *spinner_;
}

void RefreshControl::layoutSubviews() {
  Control::layoutSubviews();
  if (spinner_) spinner_->setCenter(Point{bounds().midX(), bounds().midY()});
}

// Sends no event, so calling it from program code does not start a reload by itself.
void RefreshControl::beginRefreshing() {
  refreshing_ = true;
  // The spinner turns in the room the pull opened while the list reloads.
  spinner().startAnimating();
  setNeedsLayout();
  setNeedsDisplay();
}

void RefreshControl::endRefreshing() {
  refreshing_ = false;
  if (spinner_) spinner_->stopAnimating();
  setNeedsDisplay();
  // The content slides back over the room the spinner had.
  if (auto* scroll = dynamic_cast<ScrollView*>(superview()); scroll && !scroll->isDragging()) {
    const Point top = scroll->minimumContentOffset();
    // Slides back only when the content is pulled beyond its top, say at -60 with the top at 0. A
    // list scrolled further down stays where it is, and so does one still under the finger.
    if (scroll->contentOffset().y < top.y) scroll->setContentOffset({scroll->contentOffset().x, top.y}, true);
  }
}

}  // namespace platform
