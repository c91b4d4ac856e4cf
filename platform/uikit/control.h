// Controls and the basic content views. A control sends actions to the targets registered per event
// (touch down, drag, touch up inside or outside, value changed, editing); it tracks a touch from begin
// through continue to end or cancel (`isTracking`), highlighting itself while the finger is on it.
// Labels show plain or attributed text (font, colour, alignment, lines, shrinking to a minimum scale
// factor); buttons keep a title, image and background image per state; image views show an image
// (`platform::Object`) with a content mode, tinted when the image is a template.
// Views are owned by their superviews; main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/foundation/value.h"
#include "platform/graphics/attributed_string.h"
#include "platform/graphics/font.h"
#include "platform/graphics/image.h"
#include "platform/uikit/view.h"

namespace platform {

// Control events (bits).
enum ControlEvent : unsigned {
  TouchDown = 1u << 0,
  TouchDownRepeat = 1u << 1,
  TouchDragInside = 1u << 2,
  TouchDragOutside = 1u << 3,
  TouchDragEnter = 1u << 4,
  TouchDragExit = 1u << 5,
  TouchUpInside = 1u << 6,
  TouchUpOutside = 1u << 7,
  TouchCancel = 1u << 8,
  ValueChanged = 1u << 12,
  PrimaryActionTriggered = 1u << 13,
  EditingDidBegin = 1u << 16,
  EditingChanged = 1u << 17,
  EditingDidEnd = 1u << 18,
  EditingDidEndOnExit = 1u << 19,
  AllTouchEvents = 0x0FFFu,
  AllEditingEvents = 0x000F0000u,
  AllEvents = 0xFFFFFFFFu,
};

// Control states (bits); Normal is none of them.
enum ControlState : unsigned { StateNormal = 0, StateHighlighted = 1u << 0, StateDisabled = 1u << 1, StateSelected = 1u << 2 };

// The size a text takes in `font`, wrapped at `maxWidth` (<= 0: one unbounded line) within
// `numberOfLines` (0: any), measured with the layout it is drawn with. The kit's one entry to text
// measurement.
Size measureText(const std::string& text, const Font& font, double maxWidth, int numberOfLines);
Size measureAttributedText(const AttributedString& text, const Font& defaultFont, double maxWidth, int numberOfLines);

// Size in points of an image object (0 × 0 when it is not an image) and whether it draws as a template.
Size imageSize(const std::shared_ptr<Object>& image);
bool isTemplateImage(const std::shared_ptr<Object>& image);
// The asset or symbol name an image was loaded by (empty when unknown); buttons read it as their label.
std::string imageName(const std::shared_ptr<Object>& image);
void setImageName(const std::shared_ptr<Object>& image, const std::string& name);

class Control : public View {
 public:
  using Action = std::function<void(Control& sender, const Event* event)>;

  explicit Control(const Rect& frame = {});

  // Registers `action` for `events`; `target` identifies the registration for removal (may be null).
  void addTarget(const void* target, Action action, unsigned events);
  // Removes `target`'s actions for `events` (every target when null).
  void removeTarget(const void* target, unsigned events = AllEvents);
  // Number of registrations for any of `events`.
  std::size_t actionCount(unsigned events = AllEvents) const;
  void sendActionsForControlEvents(unsigned events, const Event* event = nullptr);

  bool isEnabled() const { return enabled_; }
  virtual void setEnabled(bool enabled);
  bool isSelected() const { return selected_; }
  virtual void setSelected(bool selected);
  bool isHighlighted() const { return highlighted_; }
  virtual void setHighlighted(bool highlighted);
  unsigned state() const;
  bool isTracking() const { return tracking_; }
  bool isTouchInside() const { return touchInside_; }
  std::string accessibilityIdentifierOrLabel() const;

  // Keys: an enabled control someone listens to takes the ring; Return or Space is a tap on it.
  bool canTakeKeyFocus() const override { return enabled_ && actionCount() > 0; }
  bool keyActivate() override;

  // Tracking, overridden by controls that follow the finger (sliders, progress controls).
  virtual bool beginTrackingWithTouch(const Touch& touch, const Event& event);
  virtual bool continueTrackingWithTouch(const Touch& touch, const Event& event);
  virtual void endTrackingWithTouch(const Touch* touch, const Event* event);
  virtual void cancelTrackingWithEvent(const Event* event);

  void touchesBegan(const std::vector<const Touch*>& touches, const Event& event) override;
  void touchesMoved(const std::vector<const Touch*>& touches, const Event& event) override;
  void touchesEnded(const std::vector<const Touch*>& touches, const Event& event) override;
  void touchesCancelled(const std::vector<const Touch*>& touches, const Event& event) override;

 protected:
  virtual void stateDidChange() { setNeedsDisplay(); }

 private:
  struct Registration {
    const void* target;
    Action action;
    unsigned events;
  };
  std::vector<Registration> registrations_;
  bool enabled_ = true;
  bool selected_ = false;
  bool highlighted_ = false;
  bool tracking_ = false;
  bool touchInside_ = false;
};

class Label : public View {
 public:
  explicit Label(const Rect& frame = {});

  // The plain text; with attributed text set, the attributed string's text.
  std::string text() const;
  void setText(std::string text);
  const std::optional<AttributedString>& attributedText() const { return attributedText_; }
  void setAttributedText(std::optional<AttributedString> text);
  const Font& font() const { return font_; }
  void setFont(Font font) { if (font != font_) { font_ = std::move(font); changed(); } }
  Color textColor() const { return textColor_; }
  void setTextColor(Color c) { redisplayFor(textColor_, c); }
  TextAlignment textAlignment() const { return alignment_; }
  void setTextAlignment(TextAlignment a) { redisplayFor(alignment_, a); }
  int numberOfLines() const { return lines_; }
  void setNumberOfLines(int n) { if (n != lines_) { lines_ = n; changed(); } }
  LineBreakMode lineBreakMode() const { return lineBreak_; }
  void setLineBreakMode(LineBreakMode m) { if (m != lineBreak_) { lineBreak_ = m; changed(); } }
  bool adjustsFontSizeToFitWidth() const { return adjusts_; }
  void setAdjustsFontSizeToFitWidth(bool a) { redisplayFor(adjusts_, a); }
  double minimumScaleFactor() const { return minimumScale_; }
  void setMinimumScaleFactor(double f) { redisplayFor(minimumScale_, f); }
  bool isEnabled() const { return enabled_; }
  void setEnabled(bool e) { redisplayFor(enabled_, e); }
  std::optional<Color> highlightedTextColor;
  double preferredMaxLayoutWidth = 0;
  // Room kept free between the bounds and the text (wrapping, measuring and drawing); none by default.
  EdgeInsets textInsets() const { return textInsets_; }
  void setTextInsets(EdgeInsets insets) {
    if (insets == textInsets_) return;
    textInsets_ = insets;
    changed();
  }

  // The font actually drawn: shrunk (down to the minimum scale factor) when the text is wider than
  // the bounds and shrinking is on.
  Font displayedFont() const;

  Size sizeThatFits(Size size) const override;
  Size intrinsicContentSize() const override;
  std::string accessibilityLabel() const override;
  // A label that takes touches with a tap recogniser on it is a link: a stop of the keys, whose Return
  // and Space are its tap.
  bool canTakeKeyFocus() const override;
  bool keyActivate() override;

 private:
  // Setting what a label already shows asks for nothing: layout passes set the same values again.
  template <typename T>
  void redisplayFor(T& field, const T& value) {
    if (field == value) return;
    field = value;
    setNeedsDisplay();
  }
  void changed() {
    measured_.reset();
    invalidateIntrinsicContentSize();
    setNeedsDisplay();
  }
  // The text's size for one width (<= 0: one line), kept until the text or its layout changes.
  Size measure(double maxWidth) const;
  mutable std::optional<std::pair<double, Size>> measured_;
  std::string text_;
  std::optional<AttributedString> attributedText_;
  Font font_ = Font::systemFont(17);
  Color textColor_ = Color::label();
  TextAlignment alignment_ = TextAlignment::Natural;
  int lines_ = 1;
  EdgeInsets textInsets_;
  LineBreakMode lineBreak_ = LineBreakMode::ByTruncatingTail;
  bool adjusts_ = false;
  double minimumScale_ = 0;
  bool enabled_ = true;
};

class ImageView : public View {
 public:
  explicit ImageView(const Rect& frame = {});
  explicit ImageView(std::shared_ptr<Object> image);

  std::shared_ptr<Object> image() const { return image_; }
  void setImage(std::shared_ptr<Object> image);
  std::shared_ptr<Object> highlightedImage() const { return highlightedImage_; }
  void setHighlightedImage(std::shared_ptr<Object> image) { setNeedsDisplay(); highlightedImage_ = std::move(image); }
  bool isHighlighted() const { return highlighted_; }
  void setHighlighted(bool h) { setNeedsDisplay(); highlighted_ = h; }
  // The image shown now and the rectangle it fills in the bounds for the content mode.
  std::shared_ptr<Object> displayedImage() const;
  Rect imageRect() const;
  // Template images draw in the tint colour; others as they are.
  bool drawsTinted() const { return isTemplateImage(displayedImage()); }

  Size sizeThatFits(Size size) const override;
  Size intrinsicContentSize() const override;

 private:
  std::shared_ptr<Object> image_;
  std::shared_ptr<Object> highlightedImage_;
  bool highlighted_ = false;
};

enum class ButtonType { Custom, System, DetailDisclosure, InfoLight, ContactAdd, Close };

class Button : public Control {
 public:
  explicit Button(ButtonType type = ButtonType::Custom, const Rect& frame = {});
  static std::shared_ptr<Button> withType(ButtonType type) { return std::make_shared<Button>(type); }

  ButtonType buttonType() const { return type_; }
  // Per-state values fall back to the normal state's.
  void setTitle(std::optional<std::string> title, unsigned state = StateNormal);
  std::optional<std::string> titleForState(unsigned state) const;
  void setAttributedTitle(std::optional<AttributedString> title, unsigned state = StateNormal);
  std::optional<AttributedString> attributedTitleForState(unsigned state) const;
  void setTitleColor(std::optional<Color> color, unsigned state = StateNormal);
  Color titleColorForState(unsigned state) const;
  void setImage(std::shared_ptr<Object> image, unsigned state = StateNormal);
  std::shared_ptr<Object> imageForState(unsigned state) const;
  void setBackgroundImage(std::shared_ptr<Object> image, unsigned state = StateNormal);
  std::shared_ptr<Object> backgroundImageForState(unsigned state) const;

  std::string currentTitle() const;
  std::shared_ptr<Object> currentImage() const { return imageForState(state()); }
  std::shared_ptr<Object> currentBackgroundImage() const { return backgroundImageForState(state()); }
  Label* titleLabel() const { return titleLabel_.get(); }
  ImageView* imageView() const { return imageView_.get(); }
  EdgeInsets contentEdgeInsets;
  EdgeInsets titleEdgeInsets;
  EdgeInsets imageEdgeInsets;

  Size sizeThatFits(Size size) const override;
  Size intrinsicContentSize() const override;
  // The size it would take showing `title` in its current state, without setting it (a bar choosing
  // between titles measures before it sets, so its pass changes nothing it does not keep).
  Size intrinsicContentSizeForTitle(const std::string& title) const;
  void layoutSubviews() override;
  std::string accessibilityLabel() const override;

 protected:
  void stateDidChange() override;

 private:
  template <typename T>
  static std::optional<T> lookup(const std::map<unsigned, T>& m, unsigned state);
  // Sets (or with nothing removes) the value for the state; answers whether that changed anything.
  template <typename T>
  static bool store(std::map<unsigned, T>& m, unsigned state, std::optional<T> value);
  void refresh();
  ButtonType type_;
  std::map<unsigned, std::string> titles_;
  std::map<unsigned, AttributedString> attributedTitles_;
  std::map<unsigned, Color> titleColors_;
  std::map<unsigned, std::shared_ptr<Object>> images_;
  std::map<unsigned, std::shared_ptr<Object>> backgroundImages_;
  std::shared_ptr<Label> titleLabel_;
  std::shared_ptr<ImageView> imageView_;
};

// The invisible button behind a panel that a tap beside the panel closes (a picker sheet, a floating
// panel, a share sheet). Escape from the keyboard closes the panel the same way: the backdrop sends its
// touch-up-inside actions, so whatever closes the panel on a tap outside also runs for Escape and the
// screen under the panel stays. A disabled backdrop answers neither.
class PanelBackdrop : public Button {
 public:
  explicit PanelBackdrop(const Rect& frame = {}) : Button(ButtonType::Custom, frame) {}
  bool closeForEscape() override;
  // Escape is its key: the ring never stops at the room beside the panel.
  bool canTakeKeyFocus() const override { return false; }
};

}  // namespace platform
