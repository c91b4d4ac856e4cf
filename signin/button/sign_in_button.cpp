/*
 * Draws a custom sign-in button and starts the sign-in when it is tapped. Three stored values,
 * style, colour scheme and button state, decide the label, the minimum size, the icon and the
 * colours. Touch events move the button between its states, and a touch released inside it calls
 * the shared sign-in object with the style and scheme as an extra parameter. Changes to the style
 * or scheme go through updateUI, which refreshes the label, icon and frame and marks constraints
 * and drawing as stale; the layout and drawing passes then do the work. The setup must finish
 * before frames are fitted, and the constraints need a button already owned by a shared pointer.
 */
#include "signin/button/sign_in_button.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <mutex>
#include <vector>

#include "platform/foundation/format.h"
#include "platform/graphics/attributed_string.h"
#include "platform/graphics/image_codec.h"
#include "platform/uikit/main_thread.h"
#include "platform/uikit/window.h"
#include "signin/core/internal_options.h"
#include "signin/core/resources.h"
#include "signin/core/strings.h"
#include "signin/signin/sign_in.h"

namespace signin {
namespace {

using platform::Color;
using platform::Rect;
using platform::Size;

// 0xRRGGBBAA by scheme × 6 + state × 2 + part (0 background, 1 text).
constexpr std::uint32_t kColors[12] = {
    0x4285F4FF, 0xFFFFFFFF,  // dark, normal
    0x00000014, 0x00000066,  // dark, disabled
    0x3367D6FF, 0xFFFFFFFF,  // dark, pressed
    0xFFFFFFFF, 0x00000089,  // light, normal
    0x00000014, 0x00000066,  // light, disabled
    0xEEEEEEFF, 0x00000089,  // light, pressed
};

// Added to the measured text width to get the narrowest button that still holds its label: 76 in
// all.
constexpr double kMinWidthPadding = 68.0 + 8.0;
constexpr double kBackgroundInset = 4.0;
constexpr double kCornerRadius = 2.0;
constexpr double kLogoSquareInset = 5.0;
constexpr double kShadowBlur = 2.0;
constexpr double kAmbientShadowAlpha = 0.12;
constexpr double kKeyShadowOffset = 2.0;
constexpr double kKeyShadowAlpha = 0.24;
constexpr double kDisabledIconAlpha = 0.4;
constexpr const char* kGpbtnFormat = "%ld.%ld";
const Rect kIconFrame(9, 10, 29, 30);

// Reads and decodes the file on each call, with no cache. A missing bundle, a missing resource and
// an unreadable or empty file all give null, which callers must accept.
std::shared_ptr<const platform::Image> loadLogo() {
  auto bundle = sgn_frameworkBundle();
  if (!bundle) return nullptr;
  const std::string path = bundle->pathForResource(kSGNSignInButtonLogoName, kSGNSignInButtonLogoType);
  if (path.empty()) return nullptr;
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.empty()) return nullptr;
  return platform::decodeImage(bytes);
}

}  // namespace

// Scheme 1, state 2, part 0 gives 6 + 4 + 0 = 10, the light pressed background 0xEEEEEEFF. Scheme
// and state can come straight from an archive, so the clamp keeps the lookup inside the table:
// index 12 reads entry 11. It bounds only the sum, not each of the three values.
platform::Color SGNSignInButtonColor(std::int64_t colorScheme, std::uint64_t buttonState, int part) {
  const std::int64_t index = colorScheme * 6 + static_cast<std::int64_t>(buttonState) * 2 + part;
  const std::uint32_t word = kColors[std::clamp<std::int64_t>(index, 0, 11)];
  return Color::rgba(((word >> 24) & 0xFF) / 255.0, ((word >> 16) & 0xFF) / 255.0, ((word >> 8) & 0xFF) / 255.0,
                     (word & 0xFF) / 255.0);
}

// Gives a tinted copy at the main screen's scale and leaves the source image untouched; null for a
// null image or a failed rendering.
std::shared_ptr<platform::Image> sgn_imageWithBlendMode(const std::shared_ptr<const platform::Image>& image,
                                                        platform::BlendMode blendMode, const platform::Color& color) {
  if (!image) return nullptr;
  const Size size = image->size();
  const Rect rect(0, 0, size.width, size.height);
  Color fill = color;
  double alpha = 1.0;
  // With black at alpha 0.4, as loadIcon passes, the fill is made opaque black, so an opaque pixel
  // turns fully black, and the later pass then leaves it at 0.4 opacity.
  if (blendMode == platform::BlendMode::Multiply) {
    // The colour multiplies opaque; its alpha then thins the whole result.
    alpha = color.alpha;
    fill.alpha = 1.0;
  }
  // The kit's image drawing is upright in the context's own (y-down) space, so no flip is needed here.
  auto result = platform::ImageRenderer(size, platform::Screen::main().scale(), false)
                    .image([&](platform::GraphicsContext& context) {
                      // The image is its own mask, so the fill colours only its shape and not the
                      // whole rectangle.
                      context.clipToMask(rect, image);
                      context.drawImage(image, rect);
                      context.setBlendMode(blendMode);
                      context.setFillColor(fill);
                      context.fillRect(rect);
                      // DestinationIn keeps what is already drawn, scaled by the fill's alpha; the
                      // white itself never shows. At alpha 1 the pass would change nothing.
                      if (blendMode == platform::BlendMode::Multiply && alpha != 1.0) {
                        context.setBlendMode(platform::BlendMode::DestinationIn);
                        context.setFillColor(Color::white(1.0, alpha));
                        context.fillRect(rect);
                      }
                    });
  if (!result) return nullptr;
  // The rendered result is a new image, so the source's stretching insets have to be applied to it
  // again.
  const platform::EdgeInsets caps = image->capInsets();
  if (caps.top > 0 || caps.left > 0 || caps.bottom > 0 || caps.right > 0) return result->resizable(caps);
  return result;
}

SGNSignInButton::SGNSignInButton(const platform::Rect& frame) : platform::Control(frame) { sharedInit(); }

// The defaults are set first, so a key absent from the archive keeps its default. The archive code
// here covers only style, scheme and state; the frame starts empty and is fitted by the setup.
SGNSignInButton::SGNSignInButton(platform::KeyedUnarchiver& coder) : platform::Control(Rect{}) {
  sharedInit();
  // Stored directly: the label and size follow on the next update.
  if (coder.containsValueForKey(kSGNSignInButtonStyleKey)) style_ = coder.decodeInt64ForKey(kSGNSignInButtonStyleKey);
  if (coder.containsValueForKey(kSGNSignInButtonColorSchemeKey)) {
    colorScheme_ = coder.decodeInt64ForKey(kSGNSignInButtonColorSchemeKey);
  }
  if (coder.containsValueForKey(kSGNSignInButtonStateKey)) {
    buttonState_ = static_cast<std::uint64_t>(coder.decodeInt64ForKey(kSGNSignInButtonStateKey));
  }
}

// Lets an unarchiver build the button from its class name. Repeated or concurrent calls register
// it once.
void SGNSignInButton::registerArchiveClass() {
  static std::once_flag once;
  std::call_once(once, [] {
    platform::registerArchiveClass(kSGNSignInButtonClassName,
                                   [](platform::KeyedUnarchiver& coder) -> std::shared_ptr<platform::SecureCoding> {
                                     return std::make_shared<SGNSignInButton>(coder);
                                   });
  });
}

void SGNSignInButton::encodeWithCoder(platform::KeyedArchiver& coder) const {
  coder.encodeInt64(style_, kSGNSignInButtonStyleKey);
  coder.encodeInt64(colorScheme_, kSGNSignInButtonColorSchemeKey);
  coder.encodeInt64(static_cast<std::int64_t>(buttonState_), kSGNSignInButtonStateKey);
}

std::string SGNSignInButton::description() const {
  return platform::format("<SGNSignInButton style=%ld colorScheme=%ld state=%lu>", style_, colorScheme_,
                          buttonState_);
}

// Shared by both constructors. The three values and the icon must be set before the closing
// updateUI, which reads them all.
void SGNSignInButton::sharedInit() {
  setClipsToBounds(true);
  setBackgroundColor(std::nullopt);
  setAccessibilityIdentifier(kSGNSignInButtonAccessibilityIdentifier);
  style_ = SGNSignInButtonStyleStandard;
  colorScheme_ = SGNSignInButtonColorSchemeLight;
  buttonState_ = SGNSignInButtonStateNormal;
  icon_ = std::make_shared<platform::ImageView>(kIconFrame);
  icon_->setContentMode(platform::ContentMode::Center);
  // Touches on the logo must reach the button beneath it, not stop at the image view.
  icon_->setUserInteractionEnabled(false);
  attachIcon();
  sgn_registerFonts();
  addTarget(this, [this](platform::Control&, const platform::Event*) { setNeedsDisplay(); }, platform::AllTouchEvents);
  addTarget(this, [this](platform::Control&, const platform::Event*) { switchToPressed(); },
            platform::TouchDown | platform::TouchDragInside | platform::TouchDragEnter);
  addTarget(this, [this](platform::Control&, const platform::Event*) { switchToNormal(); },
            platform::TouchDragOutside | platform::TouchDragExit | platform::TouchCancel);
  addTarget(this, [this](platform::Control&, const platform::Event*) { pressed(); }, platform::TouchUpInside);
  // From here on setFrame fits sizes instead of passing them through, so the updateUI below
  // already corrects the frame given to the constructor.
  initialised_ = true;
  updateUI();
}

void SGNSignInButton::setStyle(std::int64_t style) {
  if (style == style_) return;
  style_ = style;
  updateUI();
}

void SGNSignInButton::setColorScheme(std::int64_t colorScheme) {
  if (colorScheme == colorScheme_) return;
  colorScheme_ = colorScheme;
  updateUI();
}

// updateUI comes after the state switch because loadIcon picks the dimmed logo by the button
// state, and setButtonState alone only redraws.
void SGNSignInButton::setEnabled(bool enabled) {
  if (enabled == isEnabled()) return;
  platform::Control::setEnabled(enabled);
  if (enabled) {
    switchToNormal();
  } else {
    switchToDisabled();
  }
  updateUI();
}

// A redraw is enough for the colours, which are looked up while drawing; neither the icon nor the
// size is refreshed here.
void SGNSignInButton::setButtonState(std::uint64_t state) {
  if (state == buttonState_) return;
  buttonState_ = state;
  setNeedsDisplay();
}

void SGNSignInButton::attachIcon() {
  // Adding a subview needs this view owned by a shared pointer, which it is not while being made; the
  // icon then joins on the first update or move after that.
  if (icon_->superview() == this || weak_from_this().expired()) return;
  addSubview(icon_);
}

void SGNSignInButton::willMoveToSuperview(platform::View* /*newSuperview*/) { attachIcon(); }

void SGNSignInButton::updateUI() {
  attachIcon();
  loadIcon();
  setAccessibilityLabel(buttonText());
  // Not a no-op: setFrame fits the current size again for the new style. An icon-only button snaps
  // to its fixed width, while a text button wider than its new minimum keeps its width.
  setFrame(frame());
  // Asked for explicitly, since setFrame returns early when the fitted frame has not changed.
  setNeedsUpdateConstraints();
  setNeedsDisplay();
}

// The normal and pressed states share the plain logo. Without a logo the image view is given a
// null image.
void SGNSignInButton::loadIcon() {
  auto logo = loadLogo();
  if (logo && buttonState_ == SGNSignInButtonStateDisabled) {
    icon_->setImage(sgn_imageWithBlendMode(logo, platform::BlendMode::Multiply, Color::white(0.0, kDisabledIconAlpha)));
  } else {
    icon_->setImage(std::const_pointer_cast<platform::Image>(logo));
  }
}

// The touch-down handler left the button pressed, and the handlers that undo this cover dragging
// out and cancelling, not a release inside; hence the switch back first. Style 1 with scheme 0
// sends "1.0".
void SGNSignInButton::pressed() {
  switchToNormal();
  platform::Dictionary extra{{kSGNSignInButtonParameterKey, platform::format(kGpbtnFormat, style_, colorScheme_)}};
  SGNSignIn::sharedInstance()->signInWithOptions(SGNSignInInternalOptions::optionsWithExtraParams(std::move(extra)));
}

// An icon-only button gets the short text too: it is not drawn but still serves as the
// accessibility label.
std::string SGNSignInButton::buttonText() const {
  return style_ == SGNSignInButtonStyleWide ? SGNSignInStrings::signInWithZuderuString()
                                            : SGNSignInStrings::signInString();
}

platform::Font SGNSignInButton::buttonTextFont() {
  // Callers measure with this font before any button exists: the bundle's font must be registered by
  // then, or they size with the fallback while the buttons draw with the bundle's font.
  sgn_registerFonts();
  if (auto font = platform::Font::fontWithName(kSGNSignInButtonFontName, kSGNSignInButtonFontSize)) return *font;
  return platform::Font::boldSystemFont(kSGNSignInButtonFontSize);
}

platform::Size SGNSignInButton::textSize(const std::string& text, const platform::Font& font) {
  // One unbounded line, as the label is drawn.
  return platform::measureText(text, font, 0, 0);
}

// A text 100.3 wide gives 176.3, rounded up to 177, so that a fraction is never lost from the
// label's room.
double SGNSignInButton::minWidth() const {
  if (style_ == SGNSignInButtonStyleIconOnly) return kSGNSignInButtonIconOnlyWidth;
  return std::ceil(textSize(buttonText(), buttonTextFont()).width + kMinWidthPadding);
}

// The proposed height is ignored. With a minimum of 177, a proposed width of 120 becomes 177 and
// 300 stays 300; icon-only ignores the width as well.
platform::Size SGNSignInButton::sizeThatFits(platform::Size size) const {
  const double width = style_ == SGNSignInButtonStyleIconOnly ? minWidth() : std::max(size.width, minWidth());
  return {width, kSGNSignInButtonHeight};
}

void SGNSignInButton::setFrame(const platform::Rect& frame) {
  if (!initialised_) {
    platform::Control::setFrame(frame);
    return;
  }
  const Rect fitted(frame.origin, sizeThatFits(frame.size));
  // Compares the fitted frame, not the requested one, so asking again for a size that is too small
  // causes no new layout or drawing.
  if (fitted == this->frame()) return;
  platform::Control::setFrame(fitted);
  setNeedsUpdateConstraints();
  setNeedsDisplay();
}

void SGNSignInButton::setNeedsUpdateConstraints() {
  needsUpdateConstraints_ = true;
  setNeedsLayout();
}

void SGNSignInButton::updateConstraintsIfNeeded() {
  if (needsUpdateConstraints_) updateConstraints();
}

// Stale constraints are rebuilt before the base class lays out, so that the layout works with the
// current ones.
void SGNSignInButton::layoutSubviews() {
  updateConstraintsIfNeeded();
  platform::Control::layoutSubviews();
}

// Items are compared by identity and numbers exactly, which works because both sides come from the
// same computation. The identifier is left out, so an equal constraint under another name also
// counts as present.
bool SGNSignInButton::isConstraintEqualToConstraint(const platform::LayoutConstraint& a,
                                                    const platform::LayoutConstraint& b) {
  return a.priority == b.priority && a.firstItem.get() == b.firstItem.get() && a.firstAttribute == b.firstAttribute &&
         a.relation == b.relation && a.secondItem.get() == b.secondItem.get() &&
         a.secondAttribute == b.secondAttribute && a.multiplier == b.multiplier && a.constant == b.constant;
}

void SGNSignInButton::updateConstraints() {
  platform::requireMainThread("SGNSignInButton::updateConstraints");
  // Cleared before the work, so a request raised while constraints change stays set for the next
  // pass.
  needsUpdateConstraints_ = false;
  using platform::LayoutAttribute;
  using platform::LayoutRelation;
  // Throws when no shared pointer owns the button, which is why the constructors only mark the
  // constraints as stale.
  auto self = shared_from_this();
  const double min = minWidth();
  auto width = platform::LayoutConstraint::make(
      self, LayoutAttribute::Width,
      style_ == SGNSignInButtonStyleIconOnly ? LayoutRelation::Equal : LayoutRelation::GreaterThanOrEqual, nullptr,
      LayoutAttribute::NotAnAttribute, 1.0, min);
  width->identifier = kSGNSignInButtonWidthConstraintIdentifier;
  auto height = platform::LayoutConstraint::make(self, LayoutAttribute::Height, LayoutRelation::Equal, nullptr,
                                                 LayoutAttribute::NotAnAttribute, 1.0, kSGNSignInButtonHeight);
  height->identifier = kSGNSignInButtonHeightConstraintIdentifier;
  bool hasWidth = false, hasHeight = false;
  const auto held = constraints();  // a copy: removing changes the list
  for (const auto& constraint : held) {
    if (isConstraintEqualToConstraint(*constraint, *width)) {
      hasWidth = true;
    } else if (isConstraintEqualToConstraint(*constraint, *height)) {
      hasHeight = true;
    } else if (constraint->firstItem.get() == this) {
      // Any other height constraint on the button goes, as the height is fixed. A width goes when
      // its constant is below the minimum, or always for icon-only: with a minimum of 177, a fixed
      // 150 is removed and 240 stays.
      if (constraint->firstAttribute == LayoutAttribute::Height) {
        removeConstraint(constraint.get());
      } else if (constraint->firstAttribute == LayoutAttribute::Width &&
                 (constraint->constant < min || style_ == SGNSignInButtonStyleIconOnly)) {
        removeConstraint(constraint.get());
      }
    }
  }
  // Added only when no equal one was found, so repeated passes do not pile up duplicates.
  if (!hasWidth) addConstraint(width);
  if (!hasHeight) addConstraint(height);
}

void SGNSignInButton::drawRect(const platform::Rect& rect) {
  platform::Control::drawRect(rect);
  platform::GraphicsContext* context = platform::currentGraphicsContext();
  if (!context) return;
  drawButtonBackground(*context);
  drawButtonText(*context);
}

void SGNSignInButton::drawButtonBackground(platform::GraphicsContext& context) {
  const Rect bounds = this->bounds();
  context.saveGState();
  // Flips the y axis: in a button 40 high, y = 5 lands at 35. The saved state is restored at the
  // end, so neither the flip nor the shadow reaches the text drawn next.
  context.scale(1, -1);
  context.translate(0, -bounds.size.height);
  const Color background = SGNSignInButtonColor(colorScheme_, buttonState_, 0);
  // The view clips to its bounds, so the shadows need this margin: 4 matches the key shadow's
  // offset of 2 plus its blur of 2.
  const Rect shape = bounds.insetBy(kBackgroundInset, kBackgroundInset);
  const bool disabled = buttonState_ == SGNSignInButtonStateDisabled;
  context.setFillColor(background);
  if (!disabled) context.setShadow(platform::Shadow{{0, 0}, kShadowBlur, Color::white(0, kAmbientShadowAlpha)});
  context.fillRoundedRect(shape, kCornerRadius);
  // A second shadow needs a second fill. The normal and pressed backgrounds are opaque, so filling
  // twice does not change the face; the disabled one is translucent (0x14 of 0xFF, about 8%) and
  // would darken, so it is filled once.
  if (!disabled) {
    context.setShadow(platform::Shadow{{0, kKeyShadowOffset}, kShadowBlur, Color::white(0, kKeyShadowAlpha)});
    context.fillRoundedRect(shape, kCornerRadius);
  }
  if (colorScheme_ == SGNSignInButtonColorSchemeDark && !disabled) {
    // The key shadow is still set and would otherwise fall from the white logo square too.
    context.setShadow(std::nullopt);
    context.setFillColor(Color::white(1));
    context.fillRoundedRect(Rect(0, 0, kSGNSignInButtonHeight, kSGNSignInButtonHeight).insetBy(kLogoSquareInset, kLogoSquareInset),
                            kCornerRadius);
  }
  context.restoreGState();
}

void SGNSignInButton::drawButtonText(platform::GraphicsContext& context) {
  if (style_ == SGNSignInButtonStyleIconOnly) return;
  // Draws the label stored by updateUI, while minWidth measures buttonText, so the two must stay
  // the same text.
  const std::string text = accessibilityLabel();
  const platform::Font font = buttonTextFont();
  const Color color = SGNSignInButtonColor(colorScheme_, buttonState_, 1);
  const Size size = textSize(text, font);
  // Centres the line on a whole point: height 40 and text 17 give 11.5, rounded to 12.
  const double y = std::round((bounds().size.height - size.height) * 0.5);  // halves away from zero
  platform::TextAttributes attributes;
  attributes.font = font;
  attributes.foregroundColor = color;
  platform::AttributedString label(text, attributes);
  // The box is rounded up with one point to spare, so the text is not cut or wrapped by a
  // fraction: a width of 100.3 gets 102.
  context.drawText(label, Rect(kSGNSignInButtonTextX, y, std::ceil(size.width) + 1, std::ceil(size.height) + 1));
}

}  // namespace signin
