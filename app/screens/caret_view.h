// The line under the book detail screen's three list buttons, with an arrow ("caret") under the button
// of the list shown; attaching it to another button slides the arrow there in 0.2 seconds when asked to
// animate, else it jumps. A plain view owned by its cell; main thread only.
#pragma once

#include <memory>

#include "platform/uikit/control.h"
#include "platform/uikit/view.h"

namespace app {

inline constexpr const char* kCaretImage = "caret";
inline constexpr const char* kCaretStripImage = "caretStrip";
inline constexpr double kCaretSlideSeconds = 0.2;

class CaretView : public platform::View {
 public:
  static std::shared_ptr<CaretView> make(const platform::Rect& frame);
  explicit CaretView(const platform::Rect& frame);

  void attachToView(const std::shared_ptr<platform::View>& view, bool animated);
  void positionCaretArrow();
  void layoutSubviews() override;
  void drawRect(const platform::Rect& rect) override;

  const std::shared_ptr<platform::ImageView>& caret() const { return caret_; }
  const std::shared_ptr<platform::View>& attachedView() const { return attachedView_; }
  const std::shared_ptr<platform::ImageView>& caretStrip() const { return caretStrip_; }
  bool animate() const { return animate_; }

 private:
  void initialize();

  bool animate_ = false;
  std::shared_ptr<platform::ImageView> caret_;
  std::shared_ptr<platform::View> attachedView_;
  std::shared_ptr<platform::ImageView> caretStrip_;
};

}  // namespace app
