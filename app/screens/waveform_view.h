// The chapter's waveform: a row of rounded bars, one per `barSpacing` points, scrolling right to left
// while the chapter plays. The playback point is the view's horizontal middle; a bar is as high as the
// loudness of its moment, orange when a bookmark lies in its second, half transparent until buffered.
// Between position updates a 2-second "position.x" layer animation keeps the view sliding at playback
// speed, and `value` follows that animation on the current clock. The slide starts with each drawing
// pass that was asked for (not with the renderer's repaints of the same picture), and not at rate 0,
// where it would not move. `BarLayer`s are hidden sublayers kept for
// their geometry and reused as a ring; the view's own drawing pass draws them, and the repaints in
// between copy a picture of them kept from that pass.
// Owned by its progress control (std::shared_ptr, made with View::make). Main thread only. It cannot
// fail: without wave data the bars are empty.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/playback/waveform_data.h"
#include "platform/graphics/context.h"
#include "platform/uikit/layer.h"
#include "platform/uikit/view.h"

namespace app {

inline constexpr char kWaveScrollAnimationKey[] = "scroll";
inline constexpr char kWaveScrollKeyPath[] = "position.x";

// Told by the waveform when a bookmarked bar nears the playback point, and when none does.
class PLWaveLabelController {
 public:
  virtual ~PLWaveLabelController() = default;
  virtual void showProgressLabel(const std::string& text) = 0;
  virtual void hideProgressLabel() = 0;
};

class BarLayer : public platform::Layer {
 public:
  static constexpr double barWidth = 4.0;
  static constexpr double barHeight = 50.0;
  static constexpr double cornerRadius = 5.0;

  BarLayer() = default;
  // The copy the animation system makes: the same initial values, nothing copied.
  explicit BarLayer(const BarLayer&) : platform::Layer() {}

  const std::optional<PLSample>& sample() const { return sample_; }
  void setSample(std::optional<PLSample> sample) { sample_ = std::move(sample); }

  // Draws the bar at its frame (which is in the waveform view's coordinates) into `context`.
  void drawInContext(platform::GraphicsContext& context) const;
  // The layer tree's own pass draws nothing: the view's drawing pass draws every bar.
  void drawInContext() override {}

 private:
  std::optional<PLSample> sample_;
};

class PLWaveView : public platform::View {
 public:
  static constexpr double barSpacing = 6.0;

  explicit PLWaveView(const platform::Rect& frame = {});

  bool invalidated() const { return invalidated_; }
  void setInvalidated(bool invalidated) { invalidated_ = invalidated; }
  const std::shared_ptr<PLWaveData>& waveData() const { return waveData_; }
  void setWaveData(std::shared_ptr<PLWaveData> data) { waveData_ = std::move(data); }
  PLWaveLabelController* labelController() const { return labelController_; }
  void setLabelController(PLWaveLabelController* controller) { labelController_ = controller; }
  const std::vector<std::shared_ptr<BarLayer>>& bars() const { return bars_; }
  std::int64_t firstVisible() const { return firstVisible_; }

  double currentPosition() const { return currentPosition_; }
  void setCurrentPosition(double points) { currentPosition_ = points; }
  double scale() const { return scale_; }
  void setScale(double scale) { scale_ = scale; }
  double rate() const { return rate_; }
  void setRate(double rate) { rate_ = rate; }

  // Seconds at the playback point, following the running scroll animation.
  double value() const;
  void setValue(double seconds);

  void drawRect(const platform::Rect& rect) override;
  bool drawsContent() const override { return true; }

 private:
  void rebuildBarLayers(std::int64_t first, std::int64_t last, const platform::Rect& rect);
  void positionWaveBars(double startX);

  bool invalidated_ = false;
  std::shared_ptr<PLWaveData> waveData_;
  PLWaveLabelController* labelController_ = nullptr;
  std::vector<std::shared_ptr<BarLayer>> bars_;
  std::int64_t firstVisible_ = std::numeric_limits<std::int64_t>::min();
  double animationStart_;
  double currentPosition_ = 0;
  double scale_ = 30.0;
  double rate_ = 0;
  // The bars as the last pass that was asked for drew them, for the repaints until the next one: at the
  // target's pixel scale, covering `keptRect_`.
  std::shared_ptr<platform::Image> keptBars_;
  platform::Rect keptRect_;
  double keptScale_ = 0;
};

}  // namespace app
