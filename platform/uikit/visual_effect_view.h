// Visual-effect views: a view whose backdrop carries a blur effect, with a content view (filling it) for
// its subviews. The blur itself is recorded, not computed: the renderer draws the view's background
// colour and content as for any view, which is what the program's pictures are compared with.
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
