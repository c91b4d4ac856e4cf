// Visual-effect views: a view whose backdrop carries a blur effect, with a content view (filling it) for
// its subviews. With an effect, the renderer blurs what has been drawn beneath the view (inside its
// corner radius) and then draws the view's background colour and content over it as for any view; the
// three styles blur alike (their tint is the background colour the program gives). What lies beneath is
// what the picture holds at that point: under an ancestor drawn through a group of its own (alpha below
// 1 or a mask), only what that ancestor drew so far.
// Main thread only, like every view.
#pragma once

#include <memory>
#include <optional>

#include "platform/uikit/view.h"

namespace platform {

enum class BlurEffectStyle { ExtraLight = 0, Light = 1, Dark = 2 };

class VisualEffectView : public View {
 public:
  explicit VisualEffectView(std::optional<BlurEffectStyle> effect = std::nullopt);

  std::optional<BlurEffectStyle> effect() const { return effect_; }
  void setEffect(std::optional<BlurEffectStyle> effect) { effect_ = effect; setNeedsDisplay(); }
  // Made with the view and put in it on first use (the effect view must be owned by then); it follows
  // the view's bounds. Add subviews here.
  View& contentView();

  void layoutSubviews() override;
  void setFrame(const Rect& frame) override;
  void setBounds(const Rect& bounds) override;

 private:
  std::optional<BlurEffectStyle> effect_;
  std::shared_ptr<View> content_;
};

}  // namespace platform
