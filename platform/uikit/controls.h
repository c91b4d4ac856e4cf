// The remaining controls: switches, sliders, segmented controls, progress views, activity indicators,
// text fields and text views with their delegates, picker views with data source and delegate,
// toolbars and the refresh control. Values are kept in range: a slider value outside its range and a
// picker row outside its rows are clamped. Text inputs take the keyboard when they become first
// responder and hand it back when they resign; typed text goes through the delegate's should-change
// question first. Text ranges count UTF-16 units, as the platform's strings do.
// Owned like any view; delegates and data sources are held weakly. Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/graphics/text_layout.h"
#include "platform/uikit/bar_items.h"
#include "platform/uikit/control.h"
#include "platform/uikit/scroll_view.h"

namespace platform {

inline constexpr const char* kTextFieldTextDidChangeNotification = "TextFieldTextDidChangeNotification";
inline constexpr const char* kTextViewTextDidChangeNotification = "TextViewTextDidChangeNotification";
// How far past the top a drag pulls before the refresh control fires.
inline constexpr double kRefreshPullDistance = 80;

struct TextRange {
  std::size_t location = 0;
  std::size_t length = 0;
  friend bool operator==(const TextRange&, const TextRange&) = default;
};

class Switch : public Control {
 public:
  explicit Switch(const Rect& frame = {});
  bool isOn() const { return on_; }
  void setOn(bool on, bool animated = false);
  std::optional<Color> onTintColor;
  Size intrinsicContentSize() const override { return {51, 31}; }
  Size sizeThatFits(Size) const override { return {51, 31}; }
  void endTrackingWithTouch(const Touch* touch, const Event* event) override;
  // Return or Space turns it, as a tap does.
  bool canTakeKeyFocus() const override { return isEnabled(); }
  bool keyActivate() override;

 private:
  bool on_ = false;
};

class Slider : public Control {
 public:
  explicit Slider(const Rect& frame = {});
  double value() const { return value_; }
  // Clamped to the range.
  void setValue(double value, bool animated = false);
  double minimumValue() const { return min_; }
  void setMinimumValue(double v);
  double maximumValue() const { return max_; }
  void setMaximumValue(double v);
  // Continuous sliders send value changed at every move; others once, when the finger lifts.
  bool isContinuous = true;
  std::optional<Color> minimumTrackTintColor;
  std::optional<Color> maximumTrackTintColor;
  std::shared_ptr<Object> thumbImage;
  // Where the thumb's centre sits for a value, and the value under an x position.
  double thumbCenterX() const;
  double valueForX(double x) const;
  Size intrinsicContentSize() const override { return {NoIntrinsicMetric, 31}; }

  bool beginTrackingWithTouch(const Touch& touch, const Event& event) override;
  bool continueTrackingWithTouch(const Touch& touch, const Event& event) override;
  void endTrackingWithTouch(const Touch* touch, const Event* event) override;
  // The arrows move the value a twentieth of the range (Left and Down lower it).
  bool canTakeKeyFocus() const override { return isEnabled(); }
  bool keyMove(int dx, int dy) override;

 private:
  void track(const Touch& touch);
  double value_ = 0;
  double min_ = 0;
  double max_ = 1;
  bool changedWhileTracking_ = false;
};

class SegmentedControl : public Control {
 public:
  static constexpr std::int64_t NoSegment = -1;
  explicit SegmentedControl(std::vector<std::string> titles = {});
  std::size_t numberOfSegments() const { return segments_.size(); }
  void insertSegmentWithTitle(std::string title, std::size_t index, bool animated = false);
  void insertSegmentWithImage(std::shared_ptr<Object> image, std::size_t index, bool animated = false);
  void removeSegmentAtIndex(std::size_t index, bool animated = false);
  void removeAllSegments();
  std::string titleForSegmentAtIndex(std::size_t index) const;
  void setTitle(std::string title, std::size_t index);
  std::shared_ptr<Object> imageForSegmentAtIndex(std::size_t index) const;
  void setImage(std::shared_ptr<Object> image, std::size_t index);
  bool isEnabledForSegmentAtIndex(std::size_t index) const;
  void setEnabledForSegment(bool enabled, std::size_t index);
  std::int64_t selectedSegmentIndex() const { return selected_; }
  // Out-of-range values select nothing.
  void setSelectedSegmentIndex(std::int64_t index);
  bool isMomentary = false;
  // The segment under a point in the control's coordinates (NoSegment outside).
  std::int64_t segmentAtPoint(Point p) const;
  // Segments share the width equally while every title fits its share; else each takes the width its
  // title needs, within the control's width.
  Rect rectForSegment(std::size_t index) const;
  Size intrinsicContentSize() const override;
  // The width every title needs side by side (the control's height stays 32).
  Size sizeThatFits(Size size) const override;
  void endTrackingWithTouch(const Touch* touch, const Event* event) override;
  // Left and Right choose the segment beside the selected one (the enabled ones), as a tap does.
  bool canTakeKeyFocus() const override { return isEnabled() && !segments_.empty(); }
  bool keyMove(int dx, int dy) override;

 private:
  static constexpr double kSegmentTitlePadding = 16;
  double widthNeeded(std::size_t index) const;
  std::vector<double> segmentWidths() const;
  struct Segment {
    std::string title;
    std::shared_ptr<Object> image;
    bool enabled = true;
  };
  std::vector<Segment> segments_;
  std::int64_t selected_ = NoSegment;
};

class ProgressView : public View {
 public:
  explicit ProgressView(const Rect& frame = {});
  double progress() const { return progress_; }
  void setProgress(double progress, bool animated = false);
  std::optional<Color> progressTintColor;
  std::optional<Color> trackTintColor;
  Size intrinsicContentSize() const override { return {NoIntrinsicMetric, 4}; }

 private:
  double progress_ = 0;
};

class ActivityIndicatorView : public View {
 public:
  enum class Style { Medium, Large };
  explicit ActivityIndicatorView(Style style = Style::Medium);
  void startAnimating();
  void stopAnimating();
  bool isAnimating() const { return animating_; }
  bool hidesWhenStopped() const { return hidesWhenStopped_; }
  void setHidesWhenStopped(bool h);
  Style style() const { return style_; }
  // Changes the size class; the frame keeps its centre and takes the new intrinsic size.
  void setStyle(Style style);
  std::optional<Color> color;
  Size intrinsicContentSize() const override;

 private:
  Style style_;
  bool animating_ = false;
  bool hidesWhenStopped_ = true;
};

// The editing rules over a selection, one piece of code for the one-line field and the text box: the
// selection (a fixed end and the insertion point, UTF-16 units, never inside a surrogate pair), the caret
// keys that move it or, with `extend`, grow and shrink it from where it began, select all, the
// clipboard's copy, cut and paste, and typing and deleting that replace the selection. The holder gives
// its text, takes replacements (filtering them as it takes text) and follows each move (keeping the
// insertion point in sight, redrawing). Main thread only, as the views that hold it.
class TextEditing {
 public:
  virtual ~TextEditing() = default;
  // The selection in UTF-16 units (length 0: the insertion point).
  TextRange selectedRange() const;
  void setSelectedRange(TextRange range);
  // By a character (negative: to the left; without `extend` a selection first collapses to that side),
  // to the start or the end of the text.
  void moveCursor(int characters, bool extend);
  void moveToBeginning(bool extend);
  void moveToEnd(bool extend);
  void selectAll();
  // The clipboard: copy and cut take the selection (nothing when it is empty or the holder keeps its
  // text from the clipboard); paste replaces the selection with the clipboard's text.
  void copy();
  void cut();
  void paste();
  // Typing replaces the selection (the insertion point when it is empty); Backspace removes the selection
  // or the character before the insertion point, Delete the selection or the character after it. False
  // when nothing changed.
  [[nodiscard]] bool insertText(const std::string& text);
  [[nodiscard]] bool deleteBackward();
  [[nodiscard]] bool deleteForward();
  // Replaces a range (UTF-16 units, clamped), filtered as the holder takes text; the insertion point
  // follows the replacement. False when the holder took nothing (refused, or nothing was left).
  virtual bool replaceText(TextRange range, const std::string& replacement) = 0;

 protected:
  virtual std::string editedText() const = 0;
  // Whether the selection may go to the clipboard (a secure field's may not).
  virtual bool copiesSelection() const { return true; }
  // After the selection moved: the holder keeps the insertion point in sight and redraws.
  virtual void selectionMoved() = 0;
  // The insertion point to `caret` (clamped, never inside a surrogate pair); the fixed end stays with
  // `extend`, else comes along.
  void place(std::size_t caret, bool extend);
  // Both ends at `at` (a new text, a replacement); the holder follows the change itself.
  void collapseTo(std::size_t at) { anchor_ = caret_ = at; }
  std::size_t caretIndex() const { return caret_; }

 private:
  std::size_t anchor_ = 0;
  std::size_t caret_ = 0;
};

class TextField;
class TextFieldDelegate {
 public:
  virtual ~TextFieldDelegate() = default;
  virtual bool textFieldShouldBeginEditing(TextField&) { return true; }
  virtual void textFieldDidBeginEditing(TextField&) {}
  virtual bool textFieldShouldEndEditing(TextField&) { return true; }
  virtual void textFieldDidEndEditing(TextField&) {}
  virtual bool shouldChangeCharactersInRange(TextField&, TextRange, const std::string& /*replacement*/) { return true; }
  virtual bool textFieldShouldClear(TextField&) { return true; }
  virtual bool textFieldShouldReturn(TextField&) { return true; }
};

enum class TextBorderStyle { None, Line, Bezel, RoundedRect };
enum class ReturnKeyType { Default, Go, Next, Search, Send, Done };

class TextField : public Control, public TextEditing {
 public:
  explicit TextField(const Rect& frame = {});
  const std::string& text() const { return text_; }
  void setText(std::string text);
  std::string placeholder;
  Font font = Font::systemFont(17);
  Color textColor = Color::label();
  TextAlignment textAlignment = TextAlignment::Natural;
  TextBorderStyle borderStyle = TextBorderStyle::None;
  ReturnKeyType returnKeyType = ReturnKeyType::Default;
  bool secureTextEntry = false;
  bool clearsOnBeginEditing = false;
  bool isEditing() const { return isFirstResponder(); }
  void setDelegate(std::weak_ptr<TextFieldDelegate> d) { delegate_ = std::move(d); }
  std::shared_ptr<TextFieldDelegate> delegate() const { return delegate_.lock(); }

  // The most characters (code points) typing and pasting may leave in the field; 0: no bound. Text set
  // by `setText` is taken as it is.
  std::size_t maximumLength = 0;

  // Typing, the caret keys, the selection and the clipboard are `TextEditing`'s; each replacement asks
  // the delegate first. The field holds one line: a line break or a tab in what is typed or pasted
  // becomes one space, other control characters are dropped; what would pass `maximumLength` is cut
  // off. A new text puts the insertion point at the end; a secure field's text is never copied.
  bool replaceText(TextRange range, const std::string& replacement) override;
  // `text` as a one-line field takes it: line breaks and tabs (a CR LF pair too) as one space each,
  // other control characters (C0, DEL, C1) and the line and paragraph separators dropped.
  static std::string oneLineText(const std::string& text);
  // Where the text stands in the field's bounds, as it is drawn (inset from the sides, aligned, a
  // secure field's dots): the x of the insertion point before `units` (UTF-16 units of the text), and
  // the insertion point nearest to `x`. The caret is drawn there; a click puts it there.
  // A text wider than the field scrolls while it is edited, so the insertion point stays in sight:
  // `textScroll` is how far (points) the text is moved left; 0 when it fits or is not being edited.
  double insertionX(std::size_t units) const;
  double textScroll() const;
  // The text as drawn: a secure field shows a dot for each UTF-16 unit.
  std::string shownText() const;
  std::size_t insertionPointNearest(double x) const;
  static constexpr double kTextInset = 7;
  // Room at the right end kept clear of text, for what lies over the field there (a clear button).
  double textRightInset = 0;
  // Where the text shows: the bounds less the insets.
  Rect textArea() const;
  // The return key: asks the delegate, then sends editing-did-end-on-exit.
  void returnKey();
  // The clear button.
  void clear();

  bool canBecomeFirstResponder() const override;
  bool canResignFirstResponder() const override;
  // The ring makes it the first responder: its keys are the editing keys.
  bool canTakeKeyFocus() const override { return isEnabled(); }
  std::string accessibilityLabel() const override;
  Size intrinsicContentSize() const override;
  void endTrackingWithTouch(const Touch* touch, const Event* event) override;

 protected:
  void didBecomeFirstResponder() override;
  void didResignFirstResponder() override;

 protected:
  std::string editedText() const override { return text_; }
  bool copiesSelection() const override { return !secureTextEntry; }
  void selectionMoved() override;

 private:
  // Moves the text just enough that the insertion point is inside the field.
  void keepCaretInView();
  std::string text_;
  double scroll_ = 0;
  std::weak_ptr<TextFieldDelegate> delegate_;
};

class TextView;
class TextViewDelegate {
 public:
  virtual ~TextViewDelegate() = default;
  virtual bool textViewShouldBeginEditing(TextView&) { return true; }
  virtual void textViewDidBeginEditing(TextView&) {}
  virtual bool textViewShouldEndEditing(TextView&) { return true; }
  virtual void textViewDidEndEditing(TextView&) {}
  virtual bool shouldChangeTextInRange(TextView&, TextRange, const std::string& /*replacement*/) { return true; }
  virtual void textViewDidChange(TextView&) {}
};

class TextView : public ScrollView, public TextEditing {
 public:
  explicit TextView(const Rect& frame = {});
  std::string text() const;
  void setText(std::string text);
  const std::optional<AttributedString>& attributedText() const { return attributedText_; }
  void setAttributedText(std::optional<AttributedString> text);
  Font font = Font::systemFont(17);
  Color textColor = Color::label();
  TextAlignment textAlignment = TextAlignment::Natural;
  bool editable = true;
  bool selectable = true;
  EdgeInsets textContainerInset{8, 0, 8, 0};
  void setDelegate(std::weak_ptr<TextViewDelegate> d) { delegate_ = std::move(d); }
  std::shared_ptr<TextViewDelegate> textDelegate() const { return delegate_.lock(); }

  // Typing, the selection and the clipboard are `TextEditing`'s, over several lines (each replacement
  // asks the delegate first; none while the box is not editable): a CR LF pair, a CR and the other line
  // and paragraph breaks become a line break, a tab a space, other control characters (C0, DEL, C1) are
  // dropped. A new text puts the insertion point at the end. A change and a move keep
  // the insertion point in sight, scrolling the text.
  bool replaceText(TextRange range, const std::string& replacement) override;
  static std::string boxText(const std::string& text);
  // The caret keys of several lines: a line up or down (negative: up; the first or last line goes to
  // the text's start or end), to the start or the end of the insertion point's line as it is laid out;
  // with `extend` the selection grows or shrinks from where it began.
  void moveLine(int lines, bool extend);
  void moveToLineStart(bool extend);
  void moveToLineEnd(bool extend);
  // Room between the text container's sides and the text.
  static constexpr double kLinePadding = 5;
  // The text as it is laid out and drawn, in lines `textWidth()` wide from `textOrigin()` (content
  // coordinates).
  AttributedString layoutText() const;
  TextLayoutOptions layoutOptions() const;
  double textWidth() const;
  Point textOrigin() const;
  // The insertion point's line, in content coordinates (zero width); drawn there.
  Rect caretRect() const;
  // The selection's shade, in content coordinates: one rectangle per part (its first line from the
  // start, the whole lines between, its last line up to the end), each within the text's width, never
  // in the container's inset or padding. Empty when nothing is selected.
  std::vector<Rect> selectionRects() const;

  bool canBecomeFirstResponder() const override { return editable || selectable; }
  bool canTakeKeyFocus() const override { return editable; }
  bool canResignFirstResponder() const override;
  std::string accessibilityLabel() const override;
  Size sizeThatFits(Size size) const override;
  void layoutSubviews() override;
  void touchesEnded(const std::vector<const Touch*>& touches, const Event& event) override;

 protected:
  void didBecomeFirstResponder() override;
  void didResignFirstResponder() override;

 protected:
  std::string editedText() const override { return text(); }
  void selectionMoved() override;

 private:
  // The insertion point at the line's far side (-1: its start, 1: its end).
  void moveToLineSide(int side, bool extend);
  // The insertion point of UTF-16 unit `index`, in content coordinates (zero width).
  Rect caretRectAt(std::size_t index) const;
  // The content size follows the text; while edited, the offset moves just enough that the insertion
  // point's line shows.
  void keepCaretInView();
  std::string text_;
  std::optional<AttributedString> attributedText_;
  std::weak_ptr<TextViewDelegate> delegate_;
};

class PickerView;
class PickerViewDataSource {
 public:
  virtual ~PickerViewDataSource() = default;
  virtual std::size_t numberOfComponentsInPickerView(PickerView&) = 0;
  virtual std::size_t numberOfRowsInComponent(PickerView&, std::size_t component) = 0;
};
class PickerViewDelegate {
 public:
  virtual ~PickerViewDelegate() = default;
  virtual std::optional<std::string> titleForRow(PickerView&, std::size_t /*row*/, std::size_t /*component*/) {
    return std::nullopt;
  }
  // A view for the row; `reusing` is a view this component showed before, or null.
  virtual std::shared_ptr<View> viewForRow(PickerView&, std::size_t /*row*/, std::size_t /*component*/,
                                           std::shared_ptr<View> /*reusing*/) {
    return nullptr;
  }
  virtual double widthForComponent(PickerView& picker, std::size_t component);
  virtual double rowHeightForComponent(PickerView&, std::size_t /*component*/) { return 32; }
  virtual void didSelectRow(PickerView&, std::size_t /*row*/, std::size_t /*component*/) {}
};

class PickerView : public View {
 public:
  explicit PickerView(const Rect& frame = {});
  void setDataSource(std::weak_ptr<PickerViewDataSource> d) { dataSource_ = std::move(d); reloadAllComponents(); }
  void setDelegate(std::weak_ptr<PickerViewDelegate> d) { delegate_ = std::move(d); reloadAllComponents(); }
  std::size_t numberOfComponents() const;
  std::size_t numberOfRowsInComponent(std::size_t component) const;
  // -1 when the component has no rows.
  std::int64_t selectedRowInComponent(std::size_t component) const;
  // Clamped to the component's rows; does not call the delegate (as the platform's programmatic choice).
  void selectRow(std::int64_t row, std::size_t component, bool animated = false);
  // A person's choice: selects and tells the delegate.
  void userSelectRow(std::int64_t row, std::size_t component);
  void reloadAllComponents();
  void reloadComponent(std::size_t component);
  // The text shown for a row: the delegate's title, else the accessibility label of its view.
  std::string displayedTitle(std::size_t row, std::size_t component);
  // The view shown for a row, asked of the delegate with the component's earlier view for reuse.
  std::shared_ptr<View> viewForRow(std::size_t row, std::size_t component);
  // Whether the delegate gives row views (they are drawn instead of the titles).
  bool hasRowViews(std::size_t component);
  double widthForComponent(std::size_t component);
  double rowHeightForComponent(std::size_t component);
  // The component's column in the picker's bounds: the components side by side at their widths, the
  // group centred.
  Rect rectForComponent(std::size_t component);
  // Where a row is drawn: its band in the component's column (the selected row in the middle).
  Rect rectForRow(std::int64_t row, std::size_t component);
  // Where a row view of `size` is drawn: centred in the row's band (its own size kept).
  Rect frameForRowView(std::int64_t row, std::size_t component, Size size);
  Size intrinsicContentSize() const override { return {NoIntrinsicMetric, 216}; }

  // What a person does to it: a drag up or down turns the component under the finger row by row (the
  // row in the middle when the finger lifts is chosen), a click chooses the row clicked, the wheel and
  // the arrow keys turn it a row at a time. Each choice tells the delegate, as userSelectRow does.
  // The component whose column holds the point (the picker's coordinates), if any.
  std::optional<std::size_t> componentAtPoint(Point p);
  // Turns the component by `rows` (negative: up, to earlier rows) and chooses where it stops.
  void turn(std::int64_t rows, std::size_t component);
  // The component the arrow keys turn: the one last touched; Left and Right move it.
  std::size_t focusedComponent() const { return focused_; }
  void focusComponent(int delta);
  bool canBecomeFirstResponder() const override { return numberOfComponents() > 0; }
  // Its keys come as the first responder's (the ring puts it there).
  bool canTakeKeyFocus() const override { return numberOfComponents() > 0; }
  void touchesBegan(const std::vector<const Touch*>& touches, const Event& event) override;
  void touchesMoved(const std::vector<const Touch*>& touches, const Event& event) override;
  void touchesEnded(const std::vector<const Touch*>& touches, const Event& event) override;
  void touchesCancelled(const std::vector<const Touch*>& touches, const Event& event) override;

 private:
  struct Turning {
    std::size_t component = 0;
    double startY = 0;
    std::int64_t startRow = 0;
    bool dragged = false;
  };
  std::optional<Turning> turning_;
  std::size_t focused_ = 0;
  std::weak_ptr<PickerViewDataSource> dataSource_;
  std::weak_ptr<PickerViewDelegate> delegate_;
  std::vector<std::int64_t> selected_;
  std::vector<std::shared_ptr<View>> reusable_;
};

class Toolbar : public View {
 public:
  explicit Toolbar(const Rect& frame = {});
  const std::vector<std::shared_ptr<BarButtonItem>>& items() const { return items_; }
  void setItems(std::vector<std::shared_ptr<BarButtonItem>> items, bool animated = false);
  std::optional<Color> barTintColor;
  bool translucent = true;
  void layoutSubviews() override;
  Size intrinsicContentSize() const override { return {NoIntrinsicMetric, 44}; }

 private:
  std::vector<std::shared_ptr<BarButtonItem>> items_;
};

class RefreshControl : public Control {
 public:
  RefreshControl();
  // A pull starts it; it is no stop of the keys.
  bool canTakeKeyFocus() const override { return false; }
  bool isRefreshing() const { return refreshing_; }
  // Refreshing shows a spinning indicator in the control (in the room above the content that the pull
  // opened, which the scroll view keeps open until the refresh ends).
  void beginRefreshing();
  void endRefreshing();
  std::optional<AttributedString> attributedTitle;
  void layoutSubviews() override;

 private:
  ActivityIndicatorView& spinner();
  std::shared_ptr<ActivityIndicatorView> spinner_;
  bool refreshing_ = false;
};

}  // namespace platform
