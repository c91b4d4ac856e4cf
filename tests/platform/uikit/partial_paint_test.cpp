// The kept picture of a window, painted again only where something changed, against a whole paint of
// the tree: random trees and changes from fixed seeds, and one case for each way a partial paint has
// gone wrong before.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <sstream>

#include "platform/uikit/controls.h"
#include "platform/uikit/navigation.h"
#include "platform/uikit/renderer.h"
#include "platform/uikit/shape_layer.h"
#include "platform/uikit/window_picture.h"
#include "tests/platform/uikit/kit_fixture.h"
#include "platform/paint_check/paint_steps.h"

namespace platform {
namespace {

using paintcheck::differingPixels;
using paintcheck::keptAgainstWhole;

class PartialPaintTest : public kittest::KitTest {
 protected:
  void drain() { kittest::drain(); }
  // A window of `size` points with a white screen under a navigation bar; views go on `screen_`.
  void show(Size size = {200, 260}) {
    paintcheck::ScreenWindow made = paintcheck::makeScreenWindow(size);
    window_ = std::move(made.window);
    screen_ = std::move(made.screen);
    nav_ = std::move(made.nav);
    drain();
  }
  // The first picture, whole.
  void start(double scale) {
    scale_ = scale;
    picture_ = std::make_unique<WindowPicture>(window_);
    ASSERT_TRUE(picture_->update(scale).whole);
    ASSERT_EQ(0, keptAgainstWhole(*picture_, *window_, scale));
  }
  // Brings the kept picture up to date; its differing pixels against a whole paint.
  int update(WindowPicture::Painted* painted = nullptr) {
    const WindowPicture::Painted p = picture_->update(scale_);
    if (painted) *painted = p;
    return keptAgainstWhole(*picture_, *window_, scale_);
  }

  // A stroked arc (blue) round the middle of `frame`, as the progress display's rings are.
  static std::shared_ptr<ShapeLayer> ring(const Rect& frame, double radius, double lineWidth, double startAngle = 0,
                                          double endAngle = 2 * M_PI, Color fill = Color::clear()) {
    auto layer = ShapeLayer::shapeLayer();
    layer->setFrame(frame);
    layer->setFillColor(fill);
    layer->setStrokeColor(Color::systemBlue());
    layer->setLineWidth(lineWidth);
    ArcPath arc;
    arc.center = {frame.width() / 2, frame.height() / 2};
    arc.radius = radius;
    arc.startAngle = startAngle;
    arc.endAngle = endAngle;
    layer->setPath(arc);
    return layer;
  }

  std::shared_ptr<Window> window_;
  std::shared_ptr<ViewController> screen_;
  std::shared_ptr<NavigationController> nav_;
  std::unique_ptr<WindowPicture> picture_;
  double scale_ = 1;
};

// Random trees of every kind of view and layer the screens use, changed at random, at the four scales
// and in a phone's and a tablet's proportions: after every step the kept picture is the whole paint.
TEST_F(PartialPaintTest, RandomTreesAndChangesKeepTheWholePicture) {
  constexpr int kTreesPerCase = 2;
  constexpr int kStepsPerTree = 60;
  const double scales[] = {1, 1.5, 2, 3};
  // Small windows keep the whole paints of every step cheap; the trees fill them the more.
  const Size sizes[] = {{64, 128}, {120, 90}};
  std::ostringstream failures;
  int mismatches = 0, steps = 0;
  std::uint32_t seed = 20261215;
  for (const Size size : sizes) {
    for (const double scale : scales) {
      for (int tree = 0; tree < kTreesPerCase; ++tree, ++seed) {
        std::mt19937 random(seed);
        paintcheck::PaintSteps paint([&](std::uint32_t n) { return static_cast<std::uint32_t>(random() % n); }, clock_,
                                    size, scale);
        EXPECT_EQ(0, paint.paintAndCompare()) << "the first picture, seed " << seed;
        for (int step = 0; step < kStepsPerTree; ++step, ++steps) {
          std::string what;
          paint.change(&what);
          std::string where;
          const int differing = paint.paintAndCompare(&where);
          if (differing != 0) {
            ++mismatches;
            if (mismatches <= 20) {
              failures << "seed " << seed << " scale " << scale << " step " << step << " (" << what << "): " << differing
                       << " pixels, " << where << "\n";
            }
          }
        }
      }
    }
  }
  EXPECT_EQ(0, mismatches) << "of " << steps << " steps\n" << failures.str();
}

// A ring with a stroke that slides forever and a mask that turns forever (the progress display's
// spinning ring) is painted again as time goes on, and only around itself.
TEST_F(PartialPaintTest, RepeatingAnimationsArePaintedAgainAsTimeGoesOn) {
  show();
  auto ring = PartialPaintTest::ring(Rect(60, 100, 40, 40), 18, 3, 0, 4 * M_PI);
  AnimationGroup group;
  group.duration = 1;
  group.repeatCount = kRepeatForever;
  NumberAnimation head, tail;
  head.keyPath = "strokeStart";
  head.fromValue = 0.015;
  head.toValue = 0.515;
  tail.keyPath = "strokeEnd";
  tail.fromValue = 0.485;
  tail.toValue = 0.985;
  group.animations = {head, tail};
  ring->addAnimationGroup(group, "progress");
  screen_->view()->layer()->addSublayer(ring);
  drain();
  start(2);
  for (int frame = 0; frame < 4; ++frame) {
    advance(0.25);
    WindowPicture::Painted painted;
    EXPECT_EQ(0, update(&painted)) << "frame " << frame;
    EXPECT_FALSE(painted.whole);
    ASSERT_FALSE(painted.areas.empty()) << "frame " << frame << ": the ring moved and nothing was painted";
  }
  // A number animation alone (a turn) is followed too.
  NumberAnimation turn;
  turn.keyPath = "transform.rotation";
  turn.toValue = 2 * M_PI;
  turn.duration = 1;
  turn.repeatCount = kRepeatForever;
  ring->removeRepeatingAnimationForKey("progress");
  ring->setStrokeEnd(0.3);
  ring->addNumberAnimation(turn, "turn");
  EXPECT_EQ(0, update());
  for (int frame = 0; frame < 3; ++frame) {
    advance(0.2);
    WindowPicture::Painted painted;
    EXPECT_EQ(0, update(&painted)) << "turn frame " << frame;
    EXPECT_FALSE(painted.areas.empty());
  }
}

// A ring whose mask turns (and not the ring itself) is painted again where the ring shows; a change
// under the mask (a sublayer of it moved) is marked where the masked ring shows, not in the mask's own
// coordinates.
TEST_F(PartialPaintTest, AnimatedMasksAndChangesUnderAMaskShowWhereTheMaskedLayerShows) {
  show();
  auto ring = ShapeLayer::shapeLayer();
  ring->setFrame(Rect(110, 150, 50, 50));
  ring->setFillColor(Color::systemOrange());
  ArcPath arc;
  arc.center = {25, 25};
  arc.radius = 24;
  arc.startAngle = 0;
  arc.endAngle = 2 * M_PI;
  ring->setPath(arc);
  auto mask = AnimatedLayer::animatedLayer();
  mask->setFrame(Rect(0, 0, 50, 50));
  auto half = Layer::layer();
  half->setBackgroundColor(Color::black());
  half->setFrame(Rect(0, 0, 25, 50));
  mask->addSublayer(half);
  ring->setMask(mask);
  screen_->view()->layer()->addSublayer(ring);
  drain();
  start(1.5);

  // A sublayer of the mask moves: marked where the ring shows.
  half->setFrame(Rect(25, 0, 25, 50));
  WindowPicture::Painted painted;
  EXPECT_EQ(0, update(&painted)) << "a sublayer of the mask moved";
  ASSERT_FALSE(painted.whole);
  ASSERT_FALSE(painted.areas.empty());
  const Rect ringPixels(110 * 1.5, 150 * 1.5, 50 * 1.5, 50 * 1.5);
  Rect covered = Rect::null();
  for (const Rect& r : painted.areas) covered = covered.isNull() ? r : covered.unionWith(r);
  EXPECT_TRUE(covered.contains(ringPixels.insetBy(1, 1))) << "painted around the ring";

  // One added under the mask.
  auto dot = Layer::layer();
  dot->setBackgroundColor(Color::black());
  dot->setFrame(Rect(2, 2, 10, 10));
  mask->addSublayer(dot);
  EXPECT_EQ(0, update()) << "a sublayer added under the mask";

  // The mask turns forever.
  NumberAnimation turn;
  turn.keyPath = "transform.rotation";
  turn.toValue = 2 * M_PI;
  turn.duration = 1;
  turn.repeatCount = kRepeatForever;
  mask->addNumberAnimation(turn, "turn");
  EXPECT_EQ(0, update());
  for (int frame = 0; frame < 3; ++frame) {
    advance(0.25);
    EXPECT_EQ(0, update(&painted)) << "mask frame " << frame;
    EXPECT_FALSE(painted.areas.empty()) << "the turning mask was not followed";
  }
  // A basic animation on the mask too.
  BasicAnimation slide;
  slide.keyPath = "position.x";
  slide.toValue = 10.0;
  slide.duration = 1;
  mask->removeRepeatingAnimationForKey("turn");
  mask->addAnimation(slide, "slide");
  EXPECT_EQ(0, update());
  advance(0.3);
  EXPECT_EQ(0, update(&painted)) << "a sliding mask";
  EXPECT_FALSE(painted.areas.empty());
}

// Drawing beyond a view's bounds (a knob past a short slider, a switch's track past a small switch, an
// image larger than its unclipped view, a thick stroke past its layer, the navigation bar's strip) is
// painted again when the view changes and when only a neighbour does.
TEST_F(PartialPaintTest, WhatALayerPaintsBeyondItsBoundsIsMarkedAndPaintedAgain) {
  struct Case {
    const char* what;
    std::function<std::shared_ptr<View>()> make;  // the view that draws beyond its bounds, at (40, 120)
    std::function<void(View&)> change;             // a change of it
  };
  const auto bigImage = [] {
    return ImageRenderer(Size{60, 60}, 2).image([](GraphicsContext& g) {
      g.setFillColor(Color::systemGreen());
      g.fillRect(Rect(0, 0, 60, 60));
    });
  };
  const std::vector<Case> cases = {
      {"a slider shorter than its knob",
       [] {
         auto s = View::make<Slider>(Rect(40, 120, 10, 8));
         s->setValue(1);
         return s;
       },
       [](View& v) { static_cast<Slider&>(v).setValue(0); }},
      {"a switch smaller than its track", [] { return View::make<Switch>(); },
       [](View& v) { static_cast<Switch&>(v).setOn(true); }},
      {"an unclipped image larger than its view",
       [&] {
         auto i = View::make<ImageView>(Rect(40, 120, 20, 20));
         i->setImage(bigImage());
         i->setContentMode(ContentMode::Center);
         return i;
       },
       [](View& v) { static_cast<ImageView&>(v).setImage(nullptr); }},
  };
  for (const Case& c : cases) {
    show();
    auto view = c.make();
    view->setFrame(Rect(40, 120, view->frame().width() > 0 && view->frame().width() < 30 ? view->frame().width() : 12, 8));
    screen_->view()->addSubview(view);
    // A neighbour past the view's bounds (farther than a mark's margin), under what it draws beyond them.
    auto neighbour = View::make(Rect(40 + view->frame().width() + 5, 116, 8, 4));
    neighbour->setBackgroundColor(Color::systemRed());
    screen_->view()->addSubview(neighbour);
    drain();
    start(2);
    neighbour->setBackgroundColor(Color::systemBlue());
    EXPECT_EQ(0, update()) << c.what << ": a neighbour changed";
    neighbour->setHidden(true);
    EXPECT_EQ(0, update()) << c.what << ": a neighbour hidden";
    c.change(*view);
    EXPECT_EQ(0, update()) << c.what << ": it changed";
    view->setFrame(Rect(100, 200, view->frame().width(), view->frame().height()));
    EXPECT_EQ(0, update()) << c.what << ": it moved";
  }

  // A stroke as thick as its layer, half of it outside.
  show();
  auto ring = PartialPaintTest::ring(Rect(60, 120, 20, 20), 10, 16);
  screen_->view()->layer()->addSublayer(ring);
  auto neighbour = View::make(Rect(82, 122, 6, 6));
  neighbour->setBackgroundColor(Color::systemRed());
  screen_->view()->addSubview(neighbour);
  drain();
  start(1.5);
  neighbour->setBackgroundColor(Color::systemGreen());
  EXPECT_EQ(0, update()) << "a thick stroke: a neighbour changed";
  ring->setPosition(Point{120, 180});
  EXPECT_EQ(0, update()) << "a thick stroke: it moved";

  // The navigation bar's strip above the bar: a view under it changes.
  nav_->navigationBar()->setBackgroundExtension(30);
  EXPECT_EQ(0, update()) << "the strip appeared";
  auto under = View::make(Rect(20, 4, 40, 10));
  under->setBackgroundColor(Color::systemRed());
  window_->insertSubview(under, 0);
  EXPECT_EQ(0, update()) << "a view under the strip";
}

// What a view draws beyond where it says it paints (a control too small for its parts, a drawing's
// shadow) is cut there, in the whole paint as in a part, so a change next to it or of it leaves nothing
// stale.
TEST_F(PartialPaintTest, WhatAViewDrawsBeyondWhereItSaysItPaintsIsCutThere) {
  struct Shadowed : View {
    bool drawsContent() const override { return true; }
    void drawRect(const Rect&) override {
      GraphicsContext* g = currentGraphicsContext();
      g->setShadow(Shadow{{0, 6}, 8, Color::black()});
      g->setFillColor(Color::systemOrange());
      g->fillRect(bounds());
    }
  };
  // Says it draws in a strip across its middle, and fills all of itself.
  struct Strip : Shadowed {
    Rect drawnArea(const Rect& b) const override { return Rect(b.minX(), b.midY() - 2, b.width(), 4); }
  };
  struct Case {
    const char* what;
    std::function<std::shared_ptr<View>()> make;  // placed at a fractional point, next to a neighbour
    std::function<void(View&)> change;
  };
  const std::vector<Case> cases = {
      {"a segmented control smaller than its segments",
       [] {
         auto s = View::make<SegmentedControl>(std::vector<std::string>{"One", "Two"});
         s->setFrame(Rect(0, 0, 6, 3));
         return s;
       },
       [](View& v) { static_cast<SegmentedControl&>(v).setSelectedSegmentIndex(0); }},
      {"a drawing whose shadow reaches past it",
       [] {
         auto d = View::make<Shadowed>();
         d->setFrame(Rect(0, 0, 20, 10));
         return d;
       },
       [](View& v) { v.setNeedsDisplay(); }},
      {"a drawing past the strip it says it draws in",
       [] {
         auto d = View::make<Strip>();
         d->setFrame(Rect(0, 0, 20, 10));
         return d;
       },
       [](View& v) { v.setNeedsDisplay(); }},
  };
  for (const double scale : {1.0, 3.0}) {
    for (const Case& c : cases) {
      show();
      auto view = c.make();
      view->setFrame(Rect(60.33, 100.5, view->frame().width(), view->frame().height()));
      screen_->view()->addSubview(view);
      // Below the view, farther than a mark's margin, where its parts would spill.
      const Rect f = view->frame();
      auto neighbour = View::make(Rect(f.minX() - 12, f.maxY() + 5, f.width() + 24, 8));
      neighbour->setBackgroundColor(Color::systemRed());
      screen_->view()->insertSubview(neighbour, 0);
      drain();
      start(scale);
      neighbour->setBackgroundColor(Color::systemBlue());
      EXPECT_EQ(0, update()) << c.what << " at scale " << scale << ": a neighbour changed";
      c.change(*view);
      EXPECT_EQ(0, update()) << c.what << " at scale " << scale << ": it changed";
      view->setFrame(view->frame().offsetBy(30, 60));
      EXPECT_EQ(0, update()) << c.what << " at scale " << scale << ": it moved";
    }
  }
}

// A view that draws in a strip of itself only, with nothing of its layer's own look filling it, is
// painted again only over that strip when it slides; a background of its own fills all of it again.
TEST_F(PartialPaintTest, AViewDrawingInAStripOfItselfIsPaintedAgainOnlyThere) {
  struct Strip : View {
    bool drawsContent() const override { return true; }
    Rect drawnArea(const Rect& b) const override { return Rect(b.minX(), b.midY() - 5, b.width(), 10); }
    void drawRect(const Rect&) override {
      GraphicsContext* g = currentGraphicsContext();
      g->setFillColor(Color::systemOrange());
      g->fillRect(Rect(5, bounds().midY() - 4, 30, 8));
    }
  };
  struct Case {
    const char* what;
    Color background;
    double paintedRows;  // at the most, in points: the strip's, or the whole view's, with the margins
  };
  const std::vector<Case> cases = {{"no background", Color::clear(), 10 + 4}, {"a background", Color::systemGray(), 60 + 4}};
  for (const Case& c : cases) {
    show();
    auto strip = View::make<Strip>();
    strip->setFrame(Rect(10, 100, 150, 60));
    strip->setBackgroundColor(c.background);
    screen_->view()->addSubview(strip);
    drain();
    start(2);
    BasicAnimation slide;
    slide.keyPath = "position.x";
    slide.toValue = strip->layer()->position().x - 40;
    slide.duration = 1;
    strip->layer()->addAnimation(slide, "slide");
    for (int frame = 1; frame <= 5; ++frame) {
      clock_->advance(0.1);
      WindowPicture::Painted painted;
      EXPECT_EQ(0, update(&painted)) << c.what << ", frame " << frame;
      ASSERT_FALSE(painted.whole);
      ASSERT_FALSE(painted.areas.empty());
      for (const Rect& area : painted.areas) EXPECT_LE(area.height(), c.paintedRows * 2 + 4) << c.what;
    }
  }
}

// A pixel is what its own layers make it, whatever else was drawn before it: a ring taken out of a faded
// view, far from the view's rounded half-transparent border, leaves the border's faint edge as it was.
TEST_F(PartialPaintTest, APixelIsTheSameWhateverWasDrawnBeforeItElsewhere) {
  show({193, 153});
  auto faded = View::make(Rect(-3, 69.29, 35.5, 43.5));
  faded->setAlpha(0.75);
  faded->layer()->setCornerRadius(7);
  faded->layer()->setBorderWidth(3);
  faded->layer()->setBorderColor(Color::rgb255(20, 20, 20, 0.5));
  screen_->view()->addSubview(faded);
  auto ring = PartialPaintTest::ring(Rect(73.5, 39.25, 23, 23), 11.5, 2);
  faded->layer()->addSublayer(ring);
  drain();
  for (const double scale : {3.0, 2.0, 1.5}) {
    start(scale);
    ring->removeFromSuperlayer();
    EXPECT_EQ(0, update()) << "the ring taken out, at scale " << scale;
    faded->layer()->addSublayer(ring);
    EXPECT_EQ(0, update()) << "the ring put back, at scale " << scale;
  }
}

// A setter marks where the layer showed before its value changes: a strip that shrinks and a shape that
// gets smaller leave nothing of what they showed.
TEST_F(PartialPaintTest, SettersMarkWhereTheLayerShowedBeforeTheyChange) {
  show();
  auto bar = nav_->navigationBar();
  bar->setBackgroundExtension(40);
  drain();
  start(2);
  bar->setBackgroundExtension(10);
  EXPECT_EQ(0, update()) << "the strip shrank from 40 to 10 points";

  auto ring = PartialPaintTest::ring(Rect(60, 120, 20, 20), 20, 8, 0, 2 * M_PI, Color::systemOrange());
  ArcPath arc = *ring->path();
  screen_->view()->layer()->addSublayer(ring);
  EXPECT_EQ(0, update()) << "a shape added";
  arc.radius = 5;
  ring->setPath(arc);
  EXPECT_EQ(0, update()) << "a shape's path shrank";
  ring->setLineWidth(1);
  EXPECT_EQ(0, update()) << "a shape's line thinned";

  auto image = View::make<ImageView>(Rect(40, 200, 10, 10));
  image->setImage(ImageRenderer(Size{40, 40}, 1).image([](GraphicsContext& g) {
    g.setFillColor(Color::systemGreen());
    g.fillRect(Rect(0, 0, 40, 40));
  }));
  image->setContentMode(ContentMode::Center);
  screen_->view()->addSubview(image);
  EXPECT_EQ(0, update()) << "an image larger than its view";
  image->setContentMode(ContentMode::ScaleToFill);
  EXPECT_EQ(0, update()) << "the image scaled into its view";
}

// Painting a part gives the pixels a whole paint gives there, even where the part cuts through an image
// scaled or turned in its view, an antialiased edge (a half-point separator, a rounded corner, a turned
// view's side) or a stroked arc, at every scale.
TEST_F(PartialPaintTest, APartSamplesImagesAndEdgesAsTheWholePaint) {
  const auto stripes = [] {
    return ImageRenderer(Size{40, 40}, 2).image([](GraphicsContext& g) {
      for (int i = 0; i < 8; ++i) {
        g.setFillColor(i % 2 ? Color::systemBlue() : Color::systemOrange());
        g.fillRect(Rect(i * 5.0, 0, 5, 40));
      }
    });
  };
  for (const double scale : {1.0, 1.5, 2.0, 3.0}) {
    show(Size{180, 200});
    // A 40-point image shown in a 37-point view.
    auto image = View::make<ImageView>(Rect(20.3, 100.6, 37, 37));
    image->setImage(stripes());
    screen_->view()->addSubview(image);
    // The same image turned.
    auto turned = View::make<ImageView>(Rect(70.2, 60.4, 30, 30));
    turned->setImage(stripes());
    turned->layer()->setAffineTransform(AffineTransform::rotation(0.4));
    screen_->view()->addSubview(turned);
    auto separator = View::make(Rect(10, 160.25, 150, 0.5));
    separator->setBackgroundColor(Color::separator());
    screen_->view()->addSubview(separator);
    auto round = View::make(Rect(100.4, 90.2, 30.3, 30.3));
    round->setBackgroundColor(Color::systemRed());
    round->layer()->setCornerRadius(11);
    round->layer()->setAffineTransform(AffineTransform::rotation(0.3));
    screen_->view()->addSubview(round);
    auto ring = PartialPaintTest::ring(Rect(120.3, 130.1, 40, 40), 17, 3, 0.3, 5);
    screen_->view()->layer()->addSublayer(ring);
    drain();
    start(scale);
    // Small views whose marks cut through the image, the separator and the rounded corners.
    auto first = View::make(Rect(40, 120, 3, 3));
    first->setBackgroundColor(Color::systemGreen());
    screen_->view()->addSubview(first);
    EXPECT_EQ(0, update()) << "scale " << scale << ": a part cutting the image";
    auto second = View::make(Rect(60, 159, 2, 2));
    second->setBackgroundColor(Color::systemGreen());
    screen_->view()->addSubview(second);
    EXPECT_EQ(0, update()) << "scale " << scale << ": a part cutting the separator";
    // Parts painted directly, small ones at many places, each into the whole picture.
    auto whole = Renderer::renderView(*window_, scale);
    ASSERT_TRUE(whole);
    const Bitmap& reference = *whole->bitmap();
    Bitmap kept = reference;
    int differing = 0;
    std::string first_at;
    for (double y = 50 * scale; y < 175 * scale; y += 5 * scale + 3) {
      for (double x = 10 * scale; x < 165 * scale; x += 6 * scale + 5) {
        const Rect part(x, y, 7, 5);
        ASSERT_TRUE(Renderer::repaintRegion(*window_, kept, scale, part));
        const int here = differingPixels(kept, reference);
        if (here != 0 && first_at.empty()) first_at = std::to_string(static_cast<int>(x)) + "," + std::to_string(static_cast<int>(y));
        differing += here;
        if (here != 0) kept = reference;
      }
    }
    EXPECT_EQ(0, differing) << "scale " << scale << ", first part at " << first_at;
  }
}

}  // namespace
}  // namespace platform
