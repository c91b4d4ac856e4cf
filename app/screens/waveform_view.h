// The chapter's waveform: a row of rounded bars, one per `barSpacing` points, scrolling right to left
// while the chapter plays. The playback point is the view's horizontal middle; a bar is as high as the
// loudness of its moment, orange when a bookmark lies in its second, half transparent until buffered.
// Between position updates a 2-second "position.x" layer animation keeps the view sliding at playback
// speed, and `value` follows that animation on the current clock.
// What changes the picture marks the view for layout and display: a position, a zoom or bars to fill
// again (the host's updates, and the wave data's strip when it arrives). The layout pass, which runs
// before every picture, places the bars, tells the label controller of a bookmark near the playback
// point and, for a position, zoom or refill the host asked for, starts the slide again (not at rate 0,
// where it would not move). Drawing only draws: the bars go through a picture of them by waveform index,
// kept across placements (a placement draws into it only the bars come into view or given a new
// sample), copied onto the pixel grid, so the window's kept picture painted again in part shows what a
// whole paint shows.
// `BarLayer`s are hidden sublayers kept for their geometry and reused as a ring; the view's drawing draws
// them. Owned by its progress control (std::shared_ptr, made with View::make). Main thread only. It
// cannot fail: without wave data the bars are empty.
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
  // True: every bar takes a fresh sample at the next layout, and the slide starts again.
  void setInvalidated(bool invalidated);
  const std::shared_ptr<PLWaveData>& waveData() const { return waveData_; }
  // The bars already shown keep their samples until they move or are invalidated; the data's strip,
  // once it arrives, is taken by every bar (in place, the slide going on).
  void setWaveData(std::shared_ptr<PLWaveData> data);
  PLWaveLabelController* labelController() const { return labelController_; }
  void setLabelController(PLWaveLabelController* controller) { labelController_ = controller; }
  const std::vector<std::shared_ptr<BarLayer>>& bars() const { return bars_; }
  std::int64_t firstVisible() const { return firstVisible_; }

  // Points at the playback point (seconds × `scale`); a new one is placed, and slid from, at the next layout.
  double currentPosition() const { return currentPosition_; }
  void setCurrentPosition(double points);
  // Points per second; a new one is placed at the next layout.
  double scale() const { return scale_; }
  void setScale(double scale);
  // Playback speed; plain storage, which the next slide started moves at.
  double rate() const { return rate_; }
  void setRate(double rate) { rate_ = rate; }

  // Seconds at the playback point, following the running scroll animation.
  double value() const;
  void setValue(double seconds);

  void layoutSubviews() override;
  void drawRect(const platform::Rect& rect) override;
  bool drawsContent() const override { return true; }
  // The bars stand on the middle row, at most `BarLayer::barHeight` tall; a point around takes their
  // smoothed edges and the picture's alignment to the pixel grid. The rows above and below stay as
  // they are while the view slides.
  platform::Rect drawnArea(const platform::Rect& bounds) const override;

 private:
  // A change of what is shown: laid out and drawn again before the next picture; `slide`: the slide
  // starts again from the position then.
  void askPlacement(bool slide);
  void rebuildBarLayers(std::int64_t first, std::int64_t last, const platform::Rect& rect);
  void positionWaveBars(double startX);
  void restartSlide();

  bool invalidated_ = false;
  std::shared_ptr<PLWaveData> waveData_;
  PLWaveLabelController* labelController_ = nullptr;
  std::vector<std::shared_ptr<BarLayer>> bars_;
  std::int64_t firstVisible_ = std::numeric_limits<std::int64_t>::min();
  double animationStart_;
  double currentPosition_ = 0;
  double scale_ = 30.0;
  double rate_ = 0;
  bool slideAsked_ = false;           // the next layout starts the slide again
  platform::Size barsSize_{-1, -1};  // the view's size the ring of bars was made for
  // The bars by waveform index, each in a cell `barSpacing` wide (the cell of index `keptFirst_` at
  // x 0), at the target's pixel scale, as tall as the view: kept across placements, so a placement
  // draws only the bars whose cell changed (the few come into view, or those given a new sample).
  std::shared_ptr<platform::Image> keptBars_;
  std::int64_t keptFirst_ = 0;
  double keptScale_ = 0;
  double keptHeight_ = -1;
  // The sample each cell of the kept picture shows.
  std::vector<std::optional<PLSample>> keptCells_;
};

}  // namespace app
