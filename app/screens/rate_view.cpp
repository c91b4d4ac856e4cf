/*
 * Draws a rating as a row of image views and turns touches and sideways key moves into ratings in
 * half-star steps. Both kinds of input end in setRating, which stores the value and has refresh
 * choose each star's image. Touches are measured against the frames that layoutSubviews gives the
 * stars, so margins and image size also decide which rating a finger picks.
 */
#include "app/screens/rate_view.h"

#include <algorithm>

#include "platform/graphics/image.h"
#include "platform/uikit/assets.h"
#include "platform/uikit/responder.h"

namespace app {

namespace {

constexpr int kDefaultMaxRating = 5;

// Gives null when the asset is not found; template rendering is what lets the star's tint colour
// show.
std::shared_ptr<platform::Object> templateImage(const char* name) {
  auto image = platform::Assets::imageNamed(name);
  return image ? image->withRenderingMode(platform::ImageRenderingMode::AlwaysTemplate) : nullptr;
}

}  // namespace

std::shared_ptr<RateView> RateView::make(const platform::Rect& frame) {
  auto view = std::make_shared<RateView>(frame);
  view->initialize();
  return view;
}

RateView::RateView(const platform::Rect& frame) : platform::View(frame) {}

void RateView::initialize() {
  notSelectedImage_ = templateImage(kStarEmptyImage);
  halfSelectedImage_ = templateImage(kStarHalfImage);
  fullSelectedImage_ = templateImage(kStarFilledImage);
  // Comes after the images are loaded, because it ends in refresh, which hands them to the new
  // stars.
  setMaxRating(kDefaultMaxRating);
}

void RateView::setMaxRating(int maxRating) {
  maxRating_ = maxRating;
  for (auto& star : imageViews_) star->removeFromSuperview();
  imageViews_.clear();
  for (int i = 0; i < maxRating_; ++i) {
    auto star = platform::View::make<platform::ImageView>();
    star->setContentMode(platform::ContentMode::ScaleAspectFit);
    star->setTintColor(platform::Color::rgba(0, 122.0 / 255.0, 1, 1));
    imageViews_.push_back(star);
    addSubview(star);
  }
  setNeedsLayout();
  refresh();
}

void RateView::setRating(float rating) {
  rating_ = rating;
  refresh();
}

void RateView::refresh() {
  for (std::size_t i = 0; i < imageViews_.size(); ++i) {
    const float star = static_cast<float>(i);
    // A rating of 3.5 fills stars 0 to 2, halves star 3 and leaves star 4 empty; 3.1 also shows a
    // half.
    if (rating_ >= star + 1) {
      imageViews_[i]->setImage(fullSelectedImage_);
    } else if (rating_ > star) {
      imageViews_[i]->setImage(halfSelectedImage_);
    } else {
      imageViews_[i]->setImage(notSelectedImage_);
    }
  }
}

void RateView::layoutSubviews() {
  platform::View::layoutSubviews();
  if (!notSelectedImage_) return;
  const float width = static_cast<float>(maxImageSize_.width);
  const float height = static_cast<float>(maxImageSize_.height);
  for (std::size_t i = 0; i < imageViews_.size(); ++i) {
    // With 15-point stars and both margins 5, star 2 starts at 5 + 2 * 20 = 45.
    const float x = static_cast<float>(leftMargin_) + static_cast<float>(i) * (width + static_cast<float>(midMargin_));
    imageViews_[i]->setFrame(platform::Rect(x, 0, width, height));
  }
}

void RateView::handleTouchAtLocation(platform::Point location) {
  if (!editable_) return;
  float rating = 0;
  // Runs from the right so the first hit is the highest star reached. With 15-point stars and no
  // margins, x = 40 passes star 2's middle (37.5) and gives 3, x = 35 gives 2.5, and x = 0 gives
  // 0.
  for (std::size_t i = imageViews_.size(); i-- > 0;) {
    const platform::Rect frame = imageViews_[i]->frame();
    if (location.x > frame.origin.x + frame.size.width / 2) {
      rating = static_cast<float>(i) + 1;
      break;
    }
    if (location.x > frame.origin.x) {
      rating = static_cast<float>(i) + 0.5f;
      break;
    }
  }
  setRating(rating);
}

bool RateView::keyMove(int dx, int /*dy*/) {
  if (!editable_ || dx == 0) return false;
  // At either end the clamp leaves the rating unchanged, yet the key still counts as handled.
  setRating(std::clamp(rating_ + 0.5f * static_cast<float>(dx), 0.0f, static_cast<float>(maxRating_)));
  return true;
}

void RateView::touchesBegan(const std::vector<const platform::Touch*>& touches, const platform::Event&) {
  if (!touches.empty()) handleTouchAtLocation(touches.front()->locationInView(this));
}

void RateView::touchesMoved(const std::vector<const platform::Touch*>& touches, const platform::Event&) {
  if (!touches.empty()) handleTouchAtLocation(touches.front()->locationInView(this));
}

}  // namespace app
