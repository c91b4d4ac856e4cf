// One second of a playing player screen's drawing, in one run three ways: as the window paints it now
// (one whole picture when the position arrives, then only the areas the waveform's slide covers, with
// the bars copied from the picture kept at the last position), the whole picture for every frame with
// the kept bars, and the whole picture for every frame with every bar drawn again in every pass, as the
// window used to. The screen: a phone window of 375 × 812 points at one pixel a point (as the window
// test shows it) with the player's parts: a bar with the chapter's title, the cover, the waveform
// control playing a real chapter at rate 1, the position slider, the position text and the buttons'
// row. 30 frames a second, the waveform moving a pixel each.
// Counters: the processor milliseconds of one second's drawing each way ("now_ms", "whole_kept_ms",
// "whole_redrawn_ms", which read as tenths of a per cent of one core) and the ratios of the old way
// and of the whole pictures to now.
#include <benchmark/benchmark.h>
#include <sndfile.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/playback/waveform_data.h"
#include "app/screens/progress_control.h"
#include "app/screens/waveform_view.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/run_loop.h"
#include "platform/graphics/image_codec.h"
#include "platform/media/player_item.h"
#include "platform/media/url_asset.h"
#include "platform/uikit/control.h"
#include "platform/uikit/controls.h"
#include "platform/uikit/renderer.h"
#include "platform/uikit/window.h"
#include "tools/catalogue-server/pictures.h"

namespace {

constexpr int kFramesPerSecond = 30;
constexpr double kScale = 1;

std::filesystem::path chapterFile() {
  const auto file = std::filesystem::temp_directory_path() / "pelloran-bench-player-chapter.wav";
  if (std::filesystem::exists(file)) return file;
  const auto partial = file.string() + ".partial";
  SF_INFO info{};
  info.samplerate = 8000;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* out = sf_open(partial.c_str(), SFM_WRITE, &info);
  if (!out) throw std::runtime_error("cannot write the chapter");
  std::vector<short> block(8000);
  for (int second = 0; second < 120; ++second) {
    for (int i = 0; i < 8000; ++i) {
      const double t = second + i / 8000.0;
      const double envelope = 0.5 + 0.5 * std::sin(2 * M_PI * 0.7 * t);
      block[static_cast<std::size_t>(i)] = static_cast<short>(12000 * envelope * std::sin(2 * M_PI * 220 * t));
    }
    sf_writef_short(out, block.data(), 8000);
  }
  sf_close(out);
  std::filesystem::rename(partial, file);
  return file;
}

struct PlayerScreen {
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
  std::shared_ptr<platform::Window> window;
  std::shared_ptr<app::PLProgressControl> control;
  std::shared_ptr<platform::Slider> slider;
  std::shared_ptr<platform::Button> position;
  std::shared_ptr<app::PLWaveData> data;
  double seconds = 10;

  PlayerScreen() {
    platform::Clock::setCurrent(clock);
    window = platform::View::make<platform::Window>(platform::Rect{0, 0, 375, 812});
    window->setBackgroundColor(platform::Color::whiteColor());
    auto bar = platform::View::make<platform::Label>(platform::Rect{0, 44, 375, 44});
    bar->setText("Chapter 3: The Red-Headed League");
    bar->setTextAlignment(platform::TextAlignment::Center);
    bar->setBackgroundColor(platform::Color::rgb255(249, 249, 249));
    window->addSubview(bar);
    auto cover = platform::View::make<platform::ImageView>(platform::Rect{0, 88, 375, 420});
    cover->setContentMode(platform::ContentMode::ScaleAspectFit);
    cover->setImage(platform::decodeImage(pictureBytes(), 1));
    window->addSubview(cover);
    control = app::PLProgressControl::create(platform::Rect{0, 508, 375, 100});
    window->addSubview(control);
    slider = platform::View::make<platform::Slider>(platform::Rect{16, 612, 343, 30});
    slider->setMaximumValue(120);
    window->addSubview(slider);
    position = platform::View::make<platform::Button>(platform::ButtonType::System, platform::Rect{290, 648, 70, 30});
    window->addSubview(position);
    for (int i = 0; i < 5; ++i) {
      auto button = platform::View::make<platform::Button>(platform::ButtonType::System, platform::Rect{20.0 + 70 * i, 694, 60, 44});
      button->setTitle(std::string(1, static_cast<char>('A' + i)));
      window->addSubview(button);
    }
    window->makeKeyAndVisible();
    window->layoutIfNeeded();
    control->layoutSubviews();

    auto asset = platform::URLAsset::create(platform::URL::fileURLWithPath(chapterFile().string()));
    std::atomic<bool> loaded{false};
    asset->loadValuesAsynchronouslyForKeys({"duration"}, [&loaded] { loaded = true; });
    platform::RunLoop::main().runUntil([&loaded] { return loaded.load(); }, 60);
    auto item = platform::PlayerItem::create(asset);
    control->setPlayerItem(item, {});
    data = control->waveView()->waveData();
    platform::RunLoop::main().runUntil([this] { return data->hasSamples(); }, 60);
    if (!data->hasSamples()) throw std::runtime_error("no waveform");
    control->onBufferUpdated();
    control->setRate(1);
    positionArrives();
  }
  ~PlayerScreen() {
    window.reset();
    platform::Clock::setCurrent(nullptr);
  }

  static std::vector<std::uint8_t> pictureBytes() {
    const std::string png = catalogue::drawPicture("cover", 600, false);
    return std::vector<std::uint8_t>(png.begin(), png.end());
  }

  // What the player's position notification changes, once a second.
  void positionArrives() {
    control->setValue(seconds);
    slider->setValue(seconds);
    const int s = static_cast<int>(std::lround(seconds));
    char text[16];
    std::snprintf(text, sizeof text, "%.2d:%.2d", s / 60, s % 60);
    position->setTitle(std::string(text));
    seconds += 1;
  }
};

enum class Way { Now, WholeKept, WholeRedrawn };

// One second of frames; answers the processor time it took.
double playingSecond(PlayerScreen& screen, Way way) {
  const auto cpuStart = std::clock();
  screen.positionArrives();
  std::shared_ptr<platform::Bitmap> frame;
  std::vector<platform::Rect> drawnAreas;
  for (int i = 0; i < kFramesPerSecond; ++i) {
    if (way == Way::WholeRedrawn && i > 0) screen.control->waveView()->setNeedsDisplay();
    if (way != Way::Now || !frame) {
      auto picture = platform::Renderer::renderView(*screen.window, kScale);
      benchmark::DoNotOptimize(picture);
      if (way == Way::Now) {
        frame = std::make_shared<platform::Bitmap>(*picture->bitmap());
        drawnAreas = platform::Renderer::animationAreas(*screen.window, kScale);
      }
    } else {
      const auto areas = platform::Renderer::animationAreas(*screen.window, kScale);
      platform::Rect area = platform::Rect::null();
      for (const auto& r : areas) area = area.unionWith(r);
      for (const auto& r : drawnAreas) area = area.unionWith(r);
      if (!area.isNull() && !platform::Renderer::repaintRegion(*screen.window, *frame, kScale, area.insetBy(-2, -2).integral())) {
        throw std::runtime_error("no partial picture");
      }
      drawnAreas = areas;
    }
    screen.clock->advance(1.0 / kFramesPerSecond);
  }
  return static_cast<double>(std::clock() - cpuStart) / CLOCKS_PER_SEC;
}

void BM_PlayingSecondOfThePlayerScreen(benchmark::State& state) {
  PlayerScreen screen;
  playingSecond(screen, Way::Now);  // the kept pictures and the text layouts' caches warm
  double now = 0, kept = 0, redrawn = 0;
  for (auto _ : state) {
    const double second = playingSecond(screen, Way::Now);
    now += second;
    kept += playingSecond(screen, Way::WholeKept);
    redrawn += playingSecond(screen, Way::WholeRedrawn);
    state.SetIterationTime(second);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["now_ms"] = 1000 * now / n;
  state.counters["whole_kept_ms"] = 1000 * kept / n;
  state.counters["whole_redrawn_ms"] = 1000 * redrawn / n;
  state.counters["whole_kept_to_now"] = now > 0 ? kept / now : 0;
  state.counters["whole_redrawn_to_now"] = now > 0 ? redrawn / now : 0;
}

BENCHMARK(BM_PlayingSecondOfThePlayerScreen)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();

}  // namespace
