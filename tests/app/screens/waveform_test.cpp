// The waveform over real decoded audio (WAV files written here with libsndfile), its bars and the
// progress control driven by touches, on a manual clock.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <unistd.h>

#include "app/data/records/pl_bookmark.h"
#include "app/data/records/record_model.h"
#include "app/playback/waveform_data.h"
#include "app/screens/progress_control.h"
#include "app/screens/waveform_view.h"
#include "platform/coredata/context.h"
#include "platform/dispatch/clock.h"
#include "platform/media/player_item.h"
#include "platform/media/url_asset.h"
#include "platform/net/url_session_configuration.h"
#include "platform/paint_check/paint_steps.h"
#include "platform/uikit/person.h"
#include "platform/uikit/renderer.h"
#include "platform/uikit/window.h"
#include "platform/uikit/window_picture.h"
#include "tests/support/run_loop_wait.h"
#include "tests/support/snapshot.h"
#include "tests/support/spawn.h"
#include "tools/catalogue-server/catalogue_server.h"

using namespace app;

namespace app {
namespace {

constexpr int kRate = 44100;

// Amplitude of tenth k: a fixed pattern, loudest at tenth 7.
int amplitudeOf(std::int64_t tenth) { return static_cast<int>(1000 + (tenth * 37) % 9000 + (tenth == 7 ? 20000 : 0)); }

// A stereo file, every tenth of a second at its amplitude. Answers the strip computed independently in
// double precision: blocks of channels × frames ÷ (tenths, truncated) values, the rest averaged alone.
std::vector<double> writeWav(const std::string& path, double seconds) {
  SF_INFO info{};
  info.samplerate = kRate;
  info.channels = 2;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  EXPECT_NE(file, nullptr);
  const auto frames = static_cast<std::int64_t>(std::llround(seconds * kRate));
  std::vector<short> data(static_cast<std::size_t>(frames) * 2);
  for (std::int64_t i = 0; i < frames; ++i) {
    const int a = amplitudeOf(i / (kRate / 10));
    data[2 * i] = static_cast<short>(i % 2 == 0 ? a : -a);
    data[2 * i + 1] = static_cast<short>(i % 3 == 0 ? -a : a / 2);
  }
  sf_writef_short(file, data.data(), frames);
  sf_close(file);
  const std::int64_t targets = frames * 10 / kRate;
  const auto block = static_cast<std::size_t>(2 * frames / targets);
  std::vector<double> expected;
  for (std::size_t start = 0; start < data.size(); start += block) {
    const std::size_t end = std::min(data.size(), start + block);
    double sum = 0;
    for (std::size_t j = start; j < end; ++j) sum += std::abs(static_cast<double>(data[j]));
    expected.push_back(sum / static_cast<double>(end - start));
  }
  return expected;
}

class WaveformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("waveform-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    auto coordinator = std::make_shared<platform::PersistentStoreCoordinator>(recordModel());
    platform::Error error;
    ASSERT_TRUE(coordinator->addSQLiteStore((dir_ / "Pelloran.sqlite").string(), &error)) << error.description();
    context_ = platform::ManagedObjectContext::mainQueueContext(coordinator);
  }
  void TearDown() override {
    context_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::shared_ptr<PLBookmark> bookmark(double seconds, const std::string& name) {
    auto mark = context_->insertNewObject<PLBookmark>(PLBookmark::kEntityName);
    mark->setPosition(platform::Value(seconds));
    mark->setName(name);
    return mark;
  }

  // A ready player item for the file (its asset's duration loaded).
  std::shared_ptr<platform::PlayerItem> itemFor(const std::string& path) {
    auto asset = platform::URLAsset::create(platform::URL::fileURLWithPath(path));
    bool loaded = false;
    asset->loadValuesAsynchronouslyForKeys({"duration"}, [&loaded] { loaded = true; });
    EXPECT_TRUE(testsupport::runMainLoopUntil([&] { return loaded; }));
    auto item = platform::PlayerItem::create(asset);
    EXPECT_TRUE(testsupport::runMainLoopUntil([&] { return item->duration().isNumeric(); }));
    return item;
  }

  std::filesystem::path dir_;
  std::shared_ptr<platform::ManagedObjectContext> context_;
};

TEST_F(WaveformTest, ThreeMinuteStripMatchesAnIndependentComputation) {
  const auto path = (dir_ / "chapter.wav").string();
  const auto expected = writeWav(path, 180);
  auto item = itemFor(path);
  auto data = PLWaveData::create(item);
  EXPECT_EQ(data->waveDuration(), 1800);
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return data->hasSamples(); }, 60));
  ASSERT_EQ(data->samples()->size(), 1800u);
  EXPECT_EQ(data->waveDuration(), 1800);
  for (std::size_t k = 0; k < 1800; ++k)
    ASSERT_NEAR((*data->samples())[k], expected[k], expected[k] * 1e-5) << "value " << k;
  EXPECT_DOUBLE_EQ(data->sampleAtTime(0.75).volume, 1.0);
  EXPECT_NEAR(data->sampleAtTime(0.0).volume, expected[0] / expected[7], 1e-5);
}

TEST_F(WaveformTest, ShortLastChunkIsAveragedOverItsOwnValues) {
  const auto path = (dir_ / "short.wav").string();
  const auto expected = writeWav(path, 10.05);
  auto data = PLWaveData::create(itemFor(path));
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return data->hasSamples(); }, 30));
  ASSERT_EQ(data->samples()->size(), 101u);
  EXPECT_NEAR(data->samples()->back(), expected[100], expected[100] * 1e-5);
}

TEST_F(WaveformTest, PlaceholdersBeforeLoading) {
  struct Case {
    double seconds;
    double volume;
  };
  for (const Case& c : {Case{0.0, 0.0}, Case{0.1, 42176.0 / 1048576.0}, Case{0.2, 84352.0 / 1048576.0}})
    EXPECT_NEAR(PLWaveData::placeholderVolume(static_cast<std::int64_t>(std::llround(c.seconds * 10))), c.volume, 0.002);
  EXPECT_NEAR(PLWaveData::placeholderVolume(1), 0.0402, 0.0001);
  EXPECT_NEAR(PLWaveData::placeholderVolume(2), 0.0804, 0.0001);
  // An asset whose duration is not loaded: the console line and placeholders only.
  auto asset = platform::URLAsset::create(platform::URL::fileURLWithPath((dir_ / "missing.wav").string()));
  auto item = platform::PlayerItem::create(asset);
  ::testing::internal::CaptureStdout();
  auto data = PLWaveData::create(item);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("Could not load asset: ", 0), 0u) << out;
  EXPECT_EQ(data->waveDuration(), 0);
  EXPECT_EQ(data->sampleAtTime(0.1).volume, 0.0);
  EXPECT_FALSE(data->hasSamples());
}

TEST_F(WaveformTest, BookmarksByWholeSecondAndOutOfRangeTimes) {
  const auto path = (dir_ / "b.wav").string();
  writeWav(path, 20);
  auto data = PLWaveData::create(itemFor(path));
  auto early = bookmark(12.3, "early"), late = bookmark(12.9, "late");
  data->setWaveBookmarks({early, late});
  for (double t : {12.0, 12.5, 12.99}) EXPECT_EQ(data->sampleAtTime(t).bookmark, late) << t;
  EXPECT_EQ(data->sampleAtTime(13.0).bookmark, nullptr);
  EXPECT_EQ(data->sampleAtTime(11.99).bookmark, nullptr);
  EXPECT_EQ(data->sampleAtTime(-0.1).volume, 0.0);
  EXPECT_EQ(data->sampleAtTime(20.0).volume, 0.0);
  EXPECT_FALSE(data->sampleAtTime(-0.1).loaded);
  EXPECT_TRUE(data->sampleAtTime(1.0).loaded);  // a local file is loaded whole
  data->setWaveBookmarks({});
  EXPECT_EQ(data->sampleAtTime(12.5).bookmark, nullptr);
}

class WaveViewTest : public WaveformTest {
 protected:
  void SetUp() override {
    WaveformTest::SetUp();
    clock_ = std::make_shared<platform::ManualClock>();
    platform::Clock::setCurrent(clock_);
  }
  void TearDown() override {
    platform::Clock::setCurrent(nullptr);
    WaveformTest::TearDown();
  }
  // A pass as the renderer makes one: the layout asked for, then the drawing.
  void draw(platform::View& view, platform::GraphicsContext& context) {
    view.layoutIfNeeded();
    platform::pushGraphicsContext(context);
    view.drawRect(view.bounds());
    platform::popGraphicsContext();
  }
  std::shared_ptr<platform::ManualClock> clock_;
};

TEST_F(WaveViewTest, WindowRingAndBookmarkBars) {
  auto control = PLProgressControl::create(platform::Rect{0, 0, 375, 100});
  control->layoutSubviews();
  auto& wave = *control->waveView();
  EXPECT_EQ(wave.frame(), (platform::Rect{-375, 0, 1125, 100}));
  const auto path = (dir_ / "v.wav").string();
  writeWav(path, 60);
  auto item = itemFor(path);
  control->setPlayerItem(item, {bookmark(12.5, "Mark")});
  auto contextHolder = platform::GraphicsContext::recording();
  auto& context = *contextHolder;
  draw(wave, context);
  ASSERT_EQ(wave.bars().size(), 189u);
  EXPECT_EQ(wave.firstVisible(), -94);
  // Bars left of the playback point are before the chapter: zero height.
  EXPECT_EQ(wave.bars()[0]->sample()->volume, 0.0);
  // The bar of index 0 is centred at the playback point.
  EXPECT_DOUBLE_EQ(wave.bars()[94]->position().x, 564.0);

  // One bar forward: one rotation, one fresh sample in the last slot.
  auto second = wave.bars()[1];
  control->setValue(0.4);  // the window starts moving once past the first bar
  draw(wave, context);
  EXPECT_EQ(wave.firstVisible(), -93);
  EXPECT_EQ(wave.bars()[0], second);

  // Far jump (n bars or more): all slots refreshed in place, no rotation.
  auto first = wave.bars()[0];
  control->setValue(40);
  draw(wave, context);
  EXPECT_EQ(wave.firstVisible(), 105);
  EXPECT_EQ(wave.bars()[0], first);
  EXPECT_NEAR(wave.bars()[0]->sample()->volume, item ? control->waveView()->waveData()->sampleAtTime(21.0).volume : 0, 1e-12);
  control->setValue(12.5);
  draw(wave, context);
  EXPECT_EQ(wave.firstVisible(), -33);
  for (std::size_t k = 0; k < wave.bars().size(); ++k) {
    const std::int64_t index = wave.firstVisible() + static_cast<std::int64_t>(k);
    if (k + 1 == wave.bars().size()) break;
    EXPECT_EQ(wave.bars()[k]->sample()->bookmark != nullptr, index >= 60 && index <= 64) << index;
  }
  EXPECT_EQ(control->labelView()->text(), "Mark");
  EXPECT_TRUE(control->labelFadingIn());
  clock_->advance(0.6);
  testsupport::runMainLoopUntil([&] { return !control->labelFadingIn(); }, 1);
  EXPECT_FALSE(control->labelFadingIn());
  EXPECT_DOUBLE_EQ(control->labelView()->alpha(), 1.0);

  // Recorded bars: orange for bookmarked seconds, blue otherwise, rounded, width 4, 50 × volume high.
  auto recordedHolder = platform::GraphicsContext::recording();
  auto& recorded = *recordedHolder;
  draw(wave, recorded);
  int orange = 0, blue = 0;
  for (const auto& cmd : recorded.commands()) {
    if (cmd.kind != platform::DrawCommandKind::FillPath) continue;
    if (cmd.color.withAlpha(1) == platform::Color::systemOrange()) ++orange;
    else if (cmd.color.withAlpha(1) == platform::Color::systemBlue()) ++blue;
  }
  EXPECT_EQ(orange, 5);
  EXPECT_EQ(orange + blue, 189);

  // Far from the bookmark the label fades out.
  control->setValue(40);
  draw(wave, context);
  EXPECT_TRUE(control->labelFadingOut());
  clock_->advance(0.6);
  testsupport::runMainLoopUntil([&] { return !control->labelFadingOut(); }, 1);
  EXPECT_DOUBLE_EQ(control->labelView()->alpha(), 0.0);
}

TEST_F(WaveViewTest, ScrollAnimationAndValue) {
  auto control = PLProgressControl::create(platform::Rect{0, 0, 375, 100});
  control->layoutSubviews();
  auto& wave = *control->waveView();
  auto contextHolder = platform::GraphicsContext::recording();
  auto& context = *contextHolder;
  control->setValue(10);
  control->setRate(1);
  draw(wave, context);
  const auto* scroll = wave.layer()->animationForKey("scroll");
  ASSERT_NE(scroll, nullptr);
  EXPECT_EQ(scroll->keyPath, "position.x");
  EXPECT_DOUBLE_EQ(std::get<double>(*scroll->toValue), wave.layer()->position().x - 60.0);
  EXPECT_NEAR(control->value(), 10.0, 1e-9);
  clock_->advance(1.5);
  EXPECT_NEAR(control->value(), 11.5, 1e-9);
  clock_->advance(1.0);
  EXPECT_NEAR(control->value(), 10.0, 1e-9);
  // Paused: the next position's pass starts no slide.
  control->setRate(0);
  control->setValue(10);
  draw(wave, context);
  EXPECT_TRUE(wave.layer()->animationKeys().empty()) << "at rate 0 nothing slides";
  clock_->advance(0.5);
  EXPECT_NEAR(control->value(), 10.0, 1e-9);
}

// The renderer paints the view for every picture of the window. A repaint nobody asked for lets the
// slide run on (it used to restart it, so a playing waveform stood still and a paused one kept the
// window drawing for ever); a new position starts the slide again; paused, a new position starts none.
TEST_F(WaveViewTest, RepaintsLetTheSlideRunAndAPausedViewSlidesNot) {
  auto window = platform::View::make<platform::Window>(platform::Rect{0, 0, 375, 200});
  auto control = PLProgressControl::create(platform::Rect{0, 50, 375, 100});
  window->addSubview(control);
  window->makeKeyAndVisible();
  window->layoutIfNeeded();
  control->layoutSubviews();
  auto& wave = *control->waveView();
  const double rest = wave.layer()->position().x;
  const auto shownX = [&] { return std::get<double>(*wave.layer()->presentationValue("position.x")); };
  control->setValue(10);
  control->setRate(1);
  ASSERT_TRUE(platform::Renderer::renderView(*window, 1));
  ASSERT_NE(wave.layer()->animationForKey("scroll"), nullptr);
  for (int frame = 1; frame <= 3; ++frame) {
    clock_->advance(0.25);
    ASSERT_TRUE(platform::Renderer::renderView(*window, 1));
    EXPECT_NEAR(shownX(), rest - 30 * 0.25 * frame, 1e-6) << "frame " << frame;
  }
  EXPECT_NEAR(control->value(), 10.75, 1e-9);

  // A new position: drawn there, sliding from the resting place again.
  control->setValue(11);
  ASSERT_TRUE(platform::Renderer::renderView(*window, 1));
  EXPECT_NEAR(shownX(), rest, 1e-6);
  EXPECT_NEAR(control->value(), 11.0, 1e-9);

  // Paused: the slide in progress may end, but a new position starts none.
  control->setRate(0);
  control->setValue(11);
  ASSERT_TRUE(platform::Renderer::renderView(*window, 1));
  EXPECT_TRUE(wave.layer()->animationKeys().empty());
  clock_->advance(1);
  ASSERT_TRUE(platform::Renderer::renderView(*window, 1));
  EXPECT_TRUE(wave.layer()->animationKeys().empty());
  EXPECT_NEAR(control->value(), 11.0, 1e-9);
}

// A chapter playing in a window painted as the desktop paints it: its kept picture brought up to date
// once a frame, only where something changed. In every frame it is the picture a whole paint gives,
// through what the player screen hands the control (a position and rate each second, a buffer update, a
// pause, a play at another speed, another chapter) and what the listener does (a zoom, a drag), while
// the strips arrive, the bookmark label fades and the window changes width; and painting changes nothing
// (no frame leaves marks for the next one). The strip, once stored, is what the bars show.
TEST_F(WaveViewTest, TheKeptPictureOfAPlayingWaveformIsAWholePaintInEveryFrame) {
  const auto firstPath = (dir_ / "k1.wav").string(), secondPath = (dir_ / "k2.wav").string();
  writeWav(firstPath, 60);
  writeWav(secondPath, 30);
  constexpr double kFrame = 1.0 / 30;
  constexpr int kTurns = 420;
  int compared = 0, differingFrames = 0, partialFrames = 0;
  // A scale between whole pixels (the control half a point off the grid there) and a whole one.
  for (const double scale : {1.5, 2.0}) {
    SCOPED_TRACE("scale " + std::to_string(scale));
    auto firstItem = itemFor(firstPath), secondItem = itemFor(secondPath);
    auto window = platform::View::make<platform::Window>(platform::Rect{0, 0, 375, 200});
    window->setBackgroundColor(platform::Color::whiteColor());
    auto control = PLProgressControl::create(platform::Rect{0, 50.5, 375, 100});
    window->addSubview(control);
    window->makeKeyAndVisible();
    auto& wave = *control->waveView();
    control->setPlayerItem(firstItem, {bookmark(3.0, "Mark")});
    control->setRate(1);
    platform::WindowPicture picture(window);
    ASSERT_TRUE(picture.update(scale).whole);
    double seconds = 0, rate = 1;
    bool labelShown = false, secondStripArrived = false;
    for (int turn = 1; turn <= kTurns; ++turn) {
      clock_->advance(kFrame);
      // Between frames the run loop runs: layouts asked for, ends of animations, a strip stored.
      paintcheck::drainMain();
      seconds += kFrame * rate;
      if (turn % 30 == 0) {  // the player's position report, each second
        control->setValue(seconds);
        control->setRate(rate);
      }
      switch (turn) {
        case 45: control->onBufferUpdated(); break;
        case 100: rate = 0; control->setRate(0); break;  // paused: the slide under way ends on its own
        case 160: rate = 1.5; control->setRate(1.5); break;  // plays at another speed
        case 200: {  // a pinch, as the control applies it
          wave.setScale(wave.scale() * 1.5);
          wave.setCurrentPosition(wave.currentPosition() * 1.5);
          wave.setInvalidated(true);
          break;
        }
        case 260:  // another chapter: its strip comes while it slides
          ASSERT_FALSE(wave.waveData()->playerItem() == secondItem);
          control->setPlayerItem(secondItem, {});
          seconds = 0;
          control->setValue(0);
          ASSERT_FALSE(wave.waveData()->hasSamples());
          break;
        case 330: control->setFrame(platform::Rect{20, 50.5, 320, 100}); break;  // a narrower window
        default: break;
      }
      if (turn > 230 && turn <= 240) wave.setCurrentPosition(wave.currentPosition() + 7);  // a drag
      const platform::WindowPicture::Painted painted = picture.update(scale);
      partialFrames += painted.whole ? 0 : 1;
      ASSERT_FALSE(picture.pending()) << "painting marked areas for the next frame, frame " << turn;
      const int differing = paintcheck::keptAgainstWhole(picture, *window, scale);
      EXPECT_EQ(differing, 0) << "frame " << turn;
      ++compared;
      differingFrames += differing != 0 ? 1 : 0;
      labelShown = labelShown || control->labelView()->alpha() > 0;
      if (turn > 260 && !secondStripArrived && wave.waveData()->hasSamples()) {
        secondStripArrived = true;
        // Stored between frames: this frame's bars show it, each its own moment's loudness.
        const std::int64_t first = wave.firstVisible();
        for (std::size_t k = 0; k + 1 < wave.bars().size(); ++k) {
          const double at = static_cast<double>(first + static_cast<std::int64_t>(k)) * PLWaveView::barSpacing / wave.scale();
          EXPECT_EQ(wave.bars()[k]->sample()->volume, wave.waveData()->sampleAtTime(at).volume) << "bar " << k;
        }
      }
    }
    EXPECT_TRUE(labelShown) << "the bookmark's label came up while the bars passed";
    EXPECT_TRUE(secondStripArrived);
  }
  EXPECT_EQ(compared, 2 * kTurns);
  EXPECT_EQ(differingFrames, 0);
  // The sliding frames paint only what moves.
  EXPECT_GT(partialFrames, compared * 9 / 10);
}

TEST_F(WaveViewTest, HostUpdatesWaitForTheFingerAndACancelledTouchSendsNothing) {
  auto window = platform::View::make<platform::Window>(platform::Rect{0, 0, 375, 667});
  auto control = PLProgressControl::create(platform::Rect{0, 200, 375, 100});
  window->addSubview(control);
  window->makeKeyAndVisible();
  int events = 0;
  control->addTarget(this, [&](auto&&...) { ++events; }, platform::ControlEvent::ValueChanged);
  const auto path = (dir_ / "h.wav").string();
  writeWav(path, 20);
  control->setPlayerItem(itemFor(path), {});
  control->setValue(5);  // 150 points

  auto touch = [&](platform::TouchPhase phase, double x, double previousX) {
    platform::Touch t;
    t.phase = phase;
    t.locationInWindow = {x, 250};
    t.previousLocationInWindow = {previousX, 250};
    t.timestamp = clock_->monotonic();
    t.view = control;
    platform::Event event{{t}, t.timestamp};
    const std::vector<const platform::Touch*> touches{&t};
    if (phase == platform::TouchPhase::Began) control->touchesBegan(touches, event);
    else if (phase == platform::TouchPhase::Moved) control->touchesMoved(touches, event);
    else control->touchesCancelled(touches, event);
  };
  touch(platform::TouchPhase::Began, 200, 200);
  touch(platform::TouchPhase::Moved, 170, 200);
  EXPECT_DOUBLE_EQ(control->waveView()->currentPosition(), 180.0);
  control->setValue(12);  // the player's position during the drag
  EXPECT_DOUBLE_EQ(control->waveView()->currentPosition(), 180.0);
  touch(platform::TouchPhase::Cancelled, 170, 170);
  EXPECT_EQ(events, 0);
  EXPECT_DOUBLE_EQ(control->waveView()->currentPosition(), 180.0);
  control->setValue(12);  // the next update after the touch takes effect
  EXPECT_DOUBLE_EQ(control->waveView()->currentPosition(), 360.0);
}

TEST_F(WaveViewTest, TouchesDragAndPinch) {
  auto window = platform::View::make<platform::Window>(platform::Rect{0, 0, 375, 667});
  auto control = PLProgressControl::create(platform::Rect{0, 200, 375, 100});
  window->addSubview(control);
  window->makeKeyAndVisible();
  platform::Person person(window, clock_);
  int events = 0;
  control->addTarget(this, [&](auto&&...) { ++events; }, platform::ControlEvent::ValueChanged);

  // Without data a drag pins 0.
  ASSERT_TRUE(person.drag(*control, {300, 50}, {100, 50}));
  EXPECT_EQ(control->waveView()->currentPosition(), 0.0);
  EXPECT_EQ(events, 1);

  const auto path = (dir_ / "d.wav").string();
  writeWav(path, 20);
  control->setPlayerItem(itemFor(path), {});
  auto data = control->waveView()->waveData();
  // Same item again: same data, no new read.
  control->setPlayerItem(data->playerItem(), {bookmark(3, "x")});
  EXPECT_EQ(control->waveView()->waveData(), data);
  EXPECT_NE(data->sampleAtTime(3.2).bookmark, nullptr);

  // Right at the start stays at 0; far left stops at the chapter's end (20 s at 30 points per second).
  ASSERT_TRUE(person.drag(*control, {100, 50}, {300, 50}));
  EXPECT_EQ(control->waveView()->currentPosition(), 0.0);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(person.drag(*control, {370, 50}, {5, 50}));
  EXPECT_DOUBLE_EQ(control->waveView()->currentPosition(), 600.0);
  EXPECT_EQ(events, 6);

  // A tap sends once with the current position.
  control->setValue(5);
  ASSERT_TRUE(person.tap(*control));
  EXPECT_EQ(events, 7);
  EXPECT_NEAR(control->value(), 5.0, 1e-9);

  // Pinch scales scale and position alike; a huge pinch stops at the bound.
  platform::PinchGestureRecognizer pinch;
  control->waveView()->setScale(30);
  control->waveView()->setCurrentPosition(150);
  // Drive the recogniser state as the kit does for a begun pinch.
  control->handlePinch(pinch);  // possible state: nothing
  EXPECT_EQ(control->waveView()->scale(), 30.0);
  // Ctrl + wheel: the seven notches of 1.1 nearest a doubling.
  ASSERT_TRUE(person.pinch(*control, 2.0));
  EXPECT_NEAR(control->waveView()->scale(), 30 * std::pow(platform::DesktopInput::kPinchStep, 7), 1e-6);
  EXPECT_NEAR(control->waveView()->currentPosition() / control->waveView()->scale(), 5.0, 1e-9);
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(person.pinch(*control, 3.0));
  EXPECT_EQ(control->waveView()->scale(), PLProgressControl::kMaxScale);
  EXPECT_NEAR(control->waveView()->currentPosition() / control->waveView()->scale(), 5.0, 1e-9);
  EXPECT_TRUE(std::isfinite(control->value()));
}

}  // namespace
}  // namespace app

namespace app {
namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(WaveformTest, StreamedChapterBarsTurnLoadedAfterTheBufferUpdate) {
  const auto path = (dir_ / "s.wav").string();
  writeWav(path, 10);
  // Plain HTTP on loopback for the stand-in server.
  platform::URLSessionConfiguration::setDefaultTransportSecurity(true, {});
  struct Restore {
    ~Restore() { platform::URLSessionConfiguration::setDefaultTransportSecurity(false, {}); }
  } restore;
  catalogue::ServerOptions options;
  options.slowChunkBytes = 16384;
  options.slowChunkPause = std::chrono::milliseconds(20);
  catalogue::CatalogueServer server(std::make_shared<catalogue::CatalogueState>(), options);
  server.start();
  server.setFile("a/01.wav", readFile(path));
  auto asset = platform::URLAsset::create(*platform::URL::URLWithString(server.baseUrl() + "/slow/a/01.wav"));
  bool loaded = false;
  asset->loadValuesAsynchronouslyForKeys({"duration"}, [&loaded] { loaded = true; });
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return loaded; }));
  auto item = platform::PlayerItem::create(asset);
  auto control = PLProgressControl::create(platform::Rect{0, 0, 375, 100});
  control->layoutSubviews();
  control->setPlayerItem(item, {});
  auto data = control->waveView()->waveData();
  auto draw = [&] {
    control->waveView()->layoutIfNeeded();
    auto context = platform::GraphicsContext::recording();
    platform::pushGraphicsContext(*context);
    control->waveView()->drawRect(control->waveView()->bounds());
    platform::popGraphicsContext();
  };
  // The ranges change only on the main thread, so they hold still while this runs.
  ASSERT_TRUE(item->loadedTimeRanges().empty());
  control->setValue(2);
  draw();
  const auto& bars = control->waveView()->bars();
  for (const auto& bar : bars) EXPECT_FALSE(bar->sample()->loaded);
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return data->bufferedWaveRanges(95); }, 20));
  draw();
  EXPECT_FALSE(bars[94]->sample()->loaded);  // not re-sampled yet
  control->onBufferUpdated();
  draw();
  // Index 10 (2 s) is loaded.
  EXPECT_TRUE(bars[94]->sample()->loaded);
  // From there the bars are loaded up to the end of the chapter, and none past it.
  std::size_t lastLoaded = 94;
  while (lastLoaded + 1 < bars.size() && bars[lastLoaded + 1]->sample() && bars[lastLoaded + 1]->sample()->loaded) {
    ++lastLoaded;
  }
  EXPECT_GT(lastLoaded, 94u);
  for (std::size_t k = lastLoaded + 1; k < bars.size(); ++k) EXPECT_FALSE(bars[k]->sample() && bars[k]->sample()->loaded) << k;
  EXPECT_FALSE(data->sampleAtTime(10.5).loaded);
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return data->hasSamples(); }, 20));
  EXPECT_EQ(data->waveDuration(), 100);
}

// The control handed another item cancels the strip it showed: a read of a chapter still arriving (here
// at 4 kB a second, minutes from whole) stops waiting for its bytes and lets the replaced strip go, with
// nothing stored into it.
TEST_F(WaveformTest, AReplacedStripOfAChapterStillArrivingStopsReading) {
  const auto path = (dir_ / "long.wav").string();
  writeWav(path, 60);
  const auto local = (dir_ / "short.wav").string();
  writeWav(local, 2);
  platform::URLSessionConfiguration::setDefaultTransportSecurity(true, {});
  struct Restore {
    ~Restore() { platform::URLSessionConfiguration::setDefaultTransportSecurity(false, {}); }
  } restore;
  catalogue::ServerOptions options;
  options.slowChunkBytes = 4096;
  options.slowChunkPause = std::chrono::milliseconds(1000);
  catalogue::CatalogueServer server(std::make_shared<catalogue::CatalogueState>(), options);
  server.start();
  server.setFile("a/01.wav", readFile(path));
  auto asset = platform::URLAsset::create(*platform::URL::URLWithString(server.baseUrl() + "/slow/a/01.wav"));
  bool loaded = false;
  asset->loadValuesAsynchronouslyForKeys({"duration"}, [&loaded] { loaded = true; });
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return loaded; }, 20));
  auto control = PLProgressControl::create(platform::Rect{0, 0, 375, 100});
  control->layoutSubviews();
  control->setPlayerItem(platform::PlayerItem::create(asset), {});
  std::weak_ptr<PLWaveData> streamed = control->waveView()->waveData();
  asset.reset();
  ASSERT_FALSE(streamed.expired());

  control->setPlayerItem(itemFor(local), {});
  EXPECT_TRUE(testsupport::runMainLoopUntil([&] { return streamed.expired(); }, 10))
      << "the replaced strip's read still waits for the chapter's bytes";
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return control->waveView()->waveData()->hasSamples(); }, 20));
  EXPECT_EQ(control->waveView()->waveData()->waveDuration(), 20);
}

TEST_F(WaveformTest, MP3CountIsCloseToTheWav) {
  const auto wav = (dir_ / "m.wav").string();
  const auto mp3 = (dir_ / "m.mp3").string();
  writeWav(wav, 30);
  ASSERT_TRUE(testspawn::runShell("lame --quiet -b 128 '" + wav + "' '" + mp3 + "'").exited(0));
  auto data = PLWaveData::create(itemFor(mp3));
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return data->hasSamples(); }, 30));
  EXPECT_NEAR(static_cast<double>(data->waveDuration()), 300.0, 5.0);
}

TEST_F(WaveViewTest, ControlSnapshotWithTwoBookmarks) {
  const auto path = (dir_ / "p.wav").string();
  writeWav(path, 60);
  auto window = platform::View::make<platform::Window>(platform::Rect{0, 0, 375, 120});
  window->setBackgroundColor(platform::Color::rgb255(255, 255, 255));
  auto control = PLProgressControl::create(platform::Rect{0, 10, 375, 100});
  window->addSubview(control);
  window->makeKeyAndVisible();
  window->layoutIfNeeded();
  control->setPlayerItem(itemFor(path), {bookmark(10.4, "Chapter start"), bookmark(14.2, "Second")});
  auto data = control->waveView()->waveData();
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return data->hasSamples(); }, 30));
  control->setValue(10.0);
  control->onBufferUpdated();
  (void)platform::Renderer::renderView(*window, 2);  // places the bars and starts the label fade
  clock_->advance(0.6);
  testsupport::runMainLoopUntil([&] { return !control->labelFadingIn(); }, 1);
  auto image = platform::Renderer::renderView(*window, 2);
  ASSERT_NE(image, nullptr);
  EXPECT_TRUE(testsupport::matchesSnapshot(*image, "app/screens/snapshots/progress_control.png",
                                           {.channel = 8, .differingPixels = 0.01}));
}

// The bars' picture is kept across placements and only its changed cells are drawn again: after a
// history of positions (forward by a few bars, back, forward past the whole ring), placeholder bars
// that give way to the loudness where they stand, a buffer update that changes nothing, a bookmark
// coming into view and one moved, the control shows exactly what a control shown at the last position for the first
// time shows, at scales whole and between whole pixels.
TEST_F(WaveViewTest, BarsKeptAcrossPlacementsShowWhatAFreshControlShows) {
  const auto path = (dir_ / "kept.wav").string();
  writeWav(path, 90);
  auto item = itemFor(path);
  const auto mark = bookmark(41.0, "Mark"), moved = bookmark(38.0, "Moved");
  struct Shown {
    std::shared_ptr<platform::Window> window;
    std::shared_ptr<PLProgressControl> control;
  };
  // `before`: shown (with placeholder bars) before the strip arrives.
  const auto show = [&](double value, double scale, bool before, std::vector<std::shared_ptr<PLBookmark>> marks) {
    Shown shown{platform::View::make<platform::Window>(platform::Rect{0, 0, 375, 120}), nullptr};
    shown.window->setBackgroundColor(platform::Color::whiteColor());
    shown.control = PLProgressControl::create(platform::Rect{0, 10, 375, 100});
    shown.window->addSubview(shown.control);
    shown.window->makeKeyAndVisible();
    shown.control->setPlayerItem(item, marks);
    shown.control->setValue(value);
    if (before) {
      EXPECT_NE(platform::Renderer::renderView(*shown.window, scale), nullptr);
    }
    auto data = shown.control->waveView()->waveData();
    EXPECT_TRUE(testsupport::runMainLoopUntil([&] { return data->hasSamples(); }, 30));
    shown.control->onBufferUpdated();
    return shown;
  };
  for (const double scale : {1.0, 1.5, 2.0}) {
    SCOPED_TRACE("scale " + std::to_string(scale));
    Shown played = show(3.0, scale, true, {mark});
    ASSERT_NE(platform::Renderer::renderView(*played.window, scale), nullptr);
    for (const double value : {4.0, 5.3, 4.1, 26.0, 27.7, 33.0, 40.2}) {
      played.control->setValue(value);
      if (value == 26.0) played.control->onBufferUpdated();
      ASSERT_NE(platform::Renderer::renderView(*played.window, scale), nullptr);
    }
    // The bookmark moves: one bar in view turns blue, another orange, where they stand.
    played.control->setPlayerItem(item, {moved});
    played.control->onBufferUpdated();
    ASSERT_NE(platform::Renderer::renderView(*played.window, scale), nullptr);
    played.control->setValue(41.0);
    const auto kept = platform::Renderer::renderView(*played.window, scale);
    const auto fresh = platform::Renderer::renderView(*show(41.0, scale, false, {moved}).window, scale);
    ASSERT_NE(kept, nullptr);
    ASSERT_NE(fresh, nullptr);
    const platform::Bitmap &a = *kept->bitmap(), &b = *fresh->bitmap();
    ASSERT_EQ(a.width, b.width);
    ASSERT_EQ(a.height, b.height);
    int differing = 0;
    for (int y = 0; y < a.height; ++y) {
      for (int x = 0; x < a.width; ++x) differing += a.pixel(x, y) != b.pixel(x, y) ? 1 : 0;
    }
    EXPECT_EQ(differing, 0);
  }
}

}  // namespace
}  // namespace app
