// The row of stars that shows a rating (the book cell, the review cell, the review editor): `maxRating`
// image views, each showing the full, half or empty star image ("starFilled", "starHalf", "starEmpty",
// drawn as template images in the system blue). An editable view sets its rating from a finger on it, in
// half stars. A plain view owned by its superview; main thread only; nothing fails.
#pragma once

#include <memory>
#include <vector>

#include "platform/uikit/control.h"
#include "platform/uikit/view.h"

namespace app {

inline constexpr const char* kStarEmptyImage = "starEmpty";
inline constexpr const char* kStarHalfImage = "starHalf";
inline constexpr const char* kStarFilledImage = "starFilled";

class RateView : public platform::View {
 public:
  // Made through `make` (the star views are subviews, which needs a shared view).
  static std::shared_ptr<RateView> make(const platform::Rect& frame);
  explicit RateView(const platform::Rect& frame);

  float rating() const { return rating_; }
  void setRating(float rating);
  bool editable() const { return editable_; }
  void setEditable(bool editable) { editable_ = editable; }
  int maxRating() const { return maxRating_; }
  void setMaxRating(int maxRating);
  int midMargin() const { return midMargin_; }
  void setMidMargin(int margin) { midMargin_ = margin; }
  int leftMargin() const { return leftMargin_; }
  void setLeftMargin(int margin) { leftMargin_ = margin; }
  platform::Size maxImageSize() const { return maxImageSize_; }
  void setMaxImageSize(platform::Size size) { maxImageSize_ = size; }
  const std::vector<std::shared_ptr<platform::ImageView>>& imageViews() const { return imageViews_; }
  std::shared_ptr<platform::Object> notSelectedImage() const { return notSelectedImage_; }
  std::shared_ptr<platform::Object> halfSelectedImage() const { return halfSelectedImage_; }
  std::shared_ptr<platform::Object> fullSelectedImage() const { return fullSelectedImage_; }

  void refresh();
  void handleTouchAtLocation(platform::Point location);
  void layoutSubviews() override;
  void touchesBegan(const std::vector<const platform::Touch*>& touches, const platform::Event& event) override;
  void touchesMoved(const std::vector<const platform::Touch*>& touches, const platform::Event& event) override;
  void touchesEnded(const std::vector<const platform::Touch*>&, const platform::Event&) override {}
  // Keys: an editable rating is a stop of the ring; Left and Right take a half star away or add one,
  // as a touch on the star's half does.
  bool canTakeKeyFocus() const override { return editable_ && maxRating_ > 0; }
  bool keyMove(int dx, int dy) override;

 private:
  void initialize();

  float rating_ = 0;
  bool editable_ = false;
  int maxRating_ = 0;
  int midMargin_ = 0;
  int leftMargin_ = 0;
  platform::Size maxImageSize_{15, 15};
  std::shared_ptr<platform::Object> notSelectedImage_, halfSelectedImage_, fullSelectedImage_;
  std::vector<std::shared_ptr<platform::ImageView>> imageViews_;
};

}  // namespace app
