#include "app/screens/waveform_view.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "platform/dispatch/clock.h"
#include "platform/graphics/color.h"
#include "platform/graphics/device_scale.h"

namespace app {

namespace {
constexpr double kScrollSeconds = 2.0;
constexpr double kUnloadedAlpha = 0.5;
constexpr double kBookmarkThresholdFactor = 0.25;
}  // namespace

void BarLayer::drawInContext(platform::GraphicsContext& context) const {
  const double h = sample_ ? barHeight * sample_->volume : 0.0;
  platform::Color color = sample_ && sample_->bookmark ? platform::Color::systemOrange() : platform::Color::systemBlue();
  if (!(sample_ && sample_->loaded)) color = color.withAlpha(kUnloadedAlpha);
  context.setFillColor(color);
  const platform::Rect f = frame();
  context.fillRoundedRect(platform::Rect{f.minX(), f.midY() - h / 2, barWidth, h}, cornerRadius);
}

PLWaveView::PLWaveView(const platform::Rect& frame)
    : platform::View(frame), animationStart_(platform::Clock::current()->now()) {}

void PLWaveView::askPlacement(bool slide) {
  slideAsked_ = slideAsked_ || slide;
  // Placed in the layout pass, before the picture that shows it: never while a picture is painted,
  // where a part of the window and the whole of it would see different bars and slides.
  setNeedsLayout();
  setNeedsDisplay();
}

void PLWaveView::setInvalidated(bool invalidated) {
  invalidated_ = invalidated;
  if (invalidated) askPlacement(true);
}

void PLWaveView::setWaveData(std::shared_ptr<PLWaveData> data) {
  if (waveData_ && waveData_ != data) waveData_->setStripStoredHandler({});
  waveData_ = std::move(data);
  if (!waveData_) return;
  waveData_->setStripStoredHandler([weak = weak_from_this()] {
    auto view = std::static_pointer_cast<PLWaveView>(weak.lock());
    if (!view) return;
    // The placeholders give way to the loudness: every bar is filled again where it stands.
    view->invalidated_ = true;
    view->askPlacement(false);
  });
}

void PLWaveView::setCurrentPosition(double points) {
  currentPosition_ = points;
  askPlacement(true);
}

void PLWaveView::setScale(double scale) {
  scale_ = scale;
  askPlacement(true);
}

double PLWaveView::value() const {
  double seconds = currentPosition_ / scale_;
  const double elapsed = platform::Clock::current()->now() - animationStart_;
  if (elapsed < kScrollSeconds) seconds += elapsed * rate_;
  return seconds;
}

void PLWaveView::setValue(double seconds) { setCurrentPosition(scale_ * seconds); }

void PLWaveView::layoutSubviews() {
  platform::View::layoutSubviews();
  // A position that is not a number (never given by the player) draws as the chapter's start.
  if (!std::isfinite(currentPosition_)) currentPosition_ = 0;
  const platform::Rect rect = bounds();
  if (rect.size != barsSize_) {
    // A new size needs a ring of its own width, every bar filled afresh.
    for (const auto& bar : bars_) bar->removeFromSuperlayer();
    bars_.clear();
    firstVisible_ = std::numeric_limits<std::int64_t>::min();
    invalidated_ = true;
    barsSize_ = rect.size;
  }
  const std::int64_t n = static_cast<std::int64_t>(rect.width() / barSpacing) + 1;
  const std::int64_t c = std::max<std::int64_t>(0, static_cast<std::int64_t>((currentPosition_ - barSpacing) / barSpacing));
  const std::int64_t f = c - n / 2;
  const std::int64_t l = f + n;
  if (f != firstVisible_ || invalidated_) {
    rebuildBarLayers(f, l, rect);
    firstVisible_ = f;
  }
  positionWaveBars(barSpacing * static_cast<double>(c) - currentPosition_);
  // The bars as placed now are what the next picture shows.
  setNeedsDisplay();
  if (!slideAsked_) return;
  slideAsked_ = false;
  restartSlide();
}

void PLWaveView::restartSlide() {
  auto& viewLayer = *layer();
  viewLayer.removeAllAnimations();
  animationStart_ = platform::Clock::current()->now();
  // At rate 0 the slide would not move: no animation, so a paused player leaves the screen at rest.
  if (rate_ == 0) return;
  platform::BasicAnimation scroll;
  scroll.keyPath = kWaveScrollKeyPath;
  scroll.toValue = viewLayer.position().x - 2 * scale_ * rate_;
  scroll.duration = kScrollSeconds;
  scroll.timingFunction = platform::TimingFunction::Linear;
  viewLayer.addAnimation(std::move(scroll), kWaveScrollAnimationKey);
}

namespace {

// Whether two samples draw the same bar (a bookmark colours it, whichever it is).
bool drawnAlike(const std::optional<PLSample>& a, const std::optional<PLSample>& b) {
  if (!a || !b) return !a && !b;
  return a->volume == b->volume && a->loaded == b->loaded && (a->bookmark != nullptr) == (b->bookmark != nullptr);
}

}  // namespace

void PLWaveView::drawRect(const platform::Rect& rect) {
  platform::GraphicsContext* context = platform::currentGraphicsContext();
  if (!context) return;
  // A recording has no pixel grid: it keeps the bars' own shapes.
  if (!context->cairo()) {
    for (const auto& bar : bars_) bar->drawInContext(*context);
    return;
  }
  if (bars_.empty()) return;
  // The slide moves the view between whole pixels in every frame: the bars are drawn into a picture at
  // the target's pixel scale, which each picture copies onto the pixel grid instead of resampling it
  // (half a pixel off at most). The picture holds the bars by waveform index, slot k of the ring being
  // index `firstVisible_` + k: a placement moves the bars by whole cells, so the picture kept from the
  // last one is copied over by whole pixels and only the cells whose bar changed are drawn again. Every
  // picture of a moment draws it so, a part of the window as the whole.
  const double scale = platform::deviceScale(*context);
  const std::size_t count = bars_.size();
  const platform::Size size{barSpacing * static_cast<double>(count), rect.height()};
  const double cellPixels = barSpacing * scale;
  const std::int64_t shift = firstVisible_ - keptFirst_;
  // Cells land on whole pixels only at a scale that makes the spacing whole pixels; elsewhere every
  // placement draws the picture afresh.
  const bool keep = keptBars_ && keptScale_ == scale && keptHeight_ == rect.height() && keptCells_.size() == count &&
                    std::fabs(cellPixels - std::round(cellPixels)) < 1e-9 && std::llabs(shift) < static_cast<std::int64_t>(count);
  std::vector<std::size_t> changed;
  for (std::size_t k = 0; k < count; ++k) {
    const std::int64_t was = static_cast<std::int64_t>(k) + shift;
    const bool same = keep && was >= 0 && was < static_cast<std::int64_t>(count) &&
                      drawnAlike(keptCells_[static_cast<std::size_t>(was)], bars_[k]->sample());
    if (!same) changed.push_back(k);
  }
  if (!keep || !changed.empty()) {
    const std::shared_ptr<platform::Image> before = keep ? keptBars_ : nullptr;
    keptBars_ = platform::ImageRenderer(size, scale).image([&](platform::GraphicsContext& kept) {
      if (before) kept.drawImage(before, platform::Rect{-barSpacing * static_cast<double>(shift), 0, size.width, size.height});
      for (const std::size_t k : changed) {
        const platform::Rect cell{barSpacing * static_cast<double>(k), 0, barSpacing, size.height};
        kept.saveGState();
        if (before) kept.clearRect(cell);
        kept.clipToRect(cell);
        // The bar draws at its frame in the view: moved into its cell.
        kept.translate(cell.minX() - bars_[k]->frame().minX(), -rect.minY());
        bars_[k]->drawInContext(kept);
        kept.restoreGState();
      }
    });
    keptCells_.clear();
    for (const auto& bar : bars_) keptCells_.push_back(bar->sample());
    keptFirst_ = firstVisible_;
    keptScale_ = scale;
    keptHeight_ = rect.height();
  }
  if (!keptBars_) {
    // No picture to keep (no pixels, or too many): the bars themselves.
    for (const auto& bar : bars_) bar->drawInContext(*context);
    return;
  }
  // Cell 0 is where slot 0's bar stands now.
  const platform::Point origin{bars_[0]->frame().minX(), rect.minY()};
  const platform::Point align = platform::pixelAlignment(*context, origin);
  context->saveGState();
  context->translate(align.x, align.y);
  context->drawImage(keptBars_, platform::Rect{origin, size});
  context->restoreGState();
}

platform::Rect PLWaveView::drawnArea(const platform::Rect& bounds) const {
  constexpr double kEdge = 1.0;
  return platform::Rect{bounds.minX(), bounds.midY() - BarLayer::barHeight / 2 - kEdge, bounds.width(),
                        BarLayer::barHeight + 2 * kEdge};
}

void PLWaveView::rebuildBarLayers(std::int64_t first, std::int64_t last, const platform::Rect& rect) {
  if (bars_.empty()) {
    const std::int64_t count = static_cast<std::int64_t>(rect.width() / barSpacing) + 2;
    for (std::int64_t i = 0; i < count; ++i) {
      auto bar = std::make_shared<BarLayer>();
      // Hidden from the layer tree's own pass: the view's pass draws the bars from their geometry, so
      // the renderer's walks over the tree (each frame of the slide) pass the bars by at once.
      bar->setHidden(true);
      bars_.push_back(bar);
      layer()->addSublayer(bar);
    }
  }
  const bool hadWindow = firstVisible_ != std::numeric_limits<std::int64_t>::min();
  const std::int64_t m = last - first;
  const std::int64_t s = hadWindow ? first - firstVisible_ : std::numeric_limits<std::int64_t>::max();
  const std::int64_t size = static_cast<std::int64_t>(bars_.size());
  if (hadWindow && s != 0 && std::llabs(s) < m && std::llabs(s) < size) {
    if (s > 0) std::rotate(bars_.begin(), bars_.begin() + s, bars_.end());
    else std::rotate(bars_.begin(), bars_.end() + s, bars_.end());
  }
  std::int64_t fromSlot = 0, toSlot = 0, fromIndex = first;
  if (invalidated_) {
    fromSlot = 0;
    toSlot = m;
    fromIndex = first;
    invalidated_ = false;
  } else if (s > 0) {
    const std::int64_t k = std::min(s, m);
    fromSlot = m - k;
    toSlot = m;
    fromIndex = last - k;
  } else if (s < 0) {
    const std::int64_t k = std::min(-s, m);
    fromSlot = 0;
    toSlot = k;
    fromIndex = first;
  }
  toSlot = std::min(toSlot, size);
  for (std::int64_t k = fromSlot; k < toSlot; ++k) {
    const std::int64_t index = fromIndex + (k - fromSlot);
    auto& bar = bars_[static_cast<std::size_t>(k)];
    if (waveData_) bar->setSample(waveData_->sampleAtTime(static_cast<double>(index) * barSpacing / scale_));
    else bar->setSample(std::nullopt);
    bar->setFrame(platform::Rect{0, rect.minY(), barSpacing, rect.height()});
  }
}

void PLWaveView::positionWaveBars(double startX) {
  const double middle = barSpacing * static_cast<double>(bars_.size()) * 0.5;
  double threshold = middle * kBookmarkThresholdFactor;
  std::shared_ptr<PLBookmark> nearest;
  double x = startX;
  for (const auto& bar : bars_) {
    bar->setPosition(platform::Point{x, bar->position().y});
    const auto& sample = bar->sample();
    if (sample && sample->bookmark && std::fabs(middle - x) < threshold) {
      nearest = sample->bookmark;
      threshold = std::fabs(middle - x);
    }
    x += barSpacing;
  }
  if (!labelController_) return;
  // A bookmark without a name shows an empty label.
  if (nearest) labelController_->showProgressLabel(nearest->name().value_or(std::string()));
  else labelController_->hideProgressLabel();
}

}  // namespace app
