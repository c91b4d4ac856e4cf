// Random trees of views and layers under a window, changed one random step at a time; after each step
// the window's kept picture (WindowPicture, painted again only where something changed) is compared
// with a whole paint of the tree, pixel for pixel. Used by the kit's differential test (a fixed seed)
// and by a fuzz target (choices read from the input).
// Main thread only; the caller makes `clock` the current clock first and keeps it so while steps run.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/run_loop.h"
#include "platform/uikit/controls.h"
#include "platform/uikit/navigation.h"
#include "platform/uikit/renderer.h"
#include "platform/uikit/shape_layer.h"
#include "platform/uikit/window_picture.h"

namespace paintcheck {

using namespace platform;

// Gives a choice in 0...n-1 (n > 0).
using Choose = std::function<std::uint32_t(std::uint32_t n)>;

// Pixels that differ between two bitmaps of one size; -1 when the sizes differ.
inline int differingPixels(const Bitmap& a, const Bitmap& b) {
  if (a.width != b.width || a.height != b.height) return -1;
  int differing = 0;
  for (int y = 0; y < a.height; ++y) {
    const std::uint8_t* ra = a.bytes.data() + static_cast<std::ptrdiff_t>(y) * a.stride;
    const std::uint8_t* rb = b.bytes.data() + static_cast<std::ptrdiff_t>(y) * b.stride;
    if (std::memcmp(ra, rb, static_cast<std::size_t>(a.width) * 4) == 0) continue;
    for (int x = 0; x < a.width; ++x) differing += std::memcmp(ra + 4 * x, rb + 4 * x, 4) != 0 ? 1 : 0;
  }
  return differing;
}

// Where the first differing pixel is and what each picture has there ("x,y: aarrggbb vs aarrggbb").
inline std::string firstDifference(const Bitmap& a, const Bitmap& b) {
  if (a.width != b.width || a.height != b.height) return "sizes differ";
  for (int y = 0; y < a.height; ++y) {
    for (int x = 0; x < a.width; ++x) {
      std::uint32_t pa, pb;
      std::memcpy(&pa, a.bytes.data() + static_cast<std::ptrdiff_t>(y) * a.stride + 4 * x, 4);
      std::memcpy(&pb, b.bytes.data() + static_cast<std::ptrdiff_t>(y) * b.stride + 4 * x, 4);
      if (pa == pb) continue;
      char text[64];
      std::snprintf(text, sizeof text, "%d,%d: %08x vs %08x", x, y, pa, pb);
      return text;
    }
  }
  return "none";
}

// Runs what is queued on the main queue so far.
inline void drainMain() {
  auto done = std::make_shared<bool>(false);
  DispatchQueue::main()->async([done] { *done = true; });
  RunLoop::main().runUntil([&] { return *done; }, 5);
}

// The kept picture against a whole paint of the window at `scale`: differing pixels, -1 when either
// picture is missing or their sizes differ.
inline int keptAgainstWhole(WindowPicture& picture, View& window, double scale) {
  auto whole = Renderer::renderView(window, scale);
  if (!whole || !picture.bitmap()) return -1;
  return differingPixels(*picture.bitmap(), *whole->bitmap());
}

// A window of `size` points whose root is a navigation controller over one screen with a white view.
struct ScreenWindow {
  std::shared_ptr<Window> window;
  std::shared_ptr<ViewController> screen;
  std::shared_ptr<NavigationController> nav;
};
inline ScreenWindow makeScreenWindow(Size size) {
  ScreenWindow w;
  w.window = std::make_shared<Window>(Rect(0, 0, size.width, size.height));
  w.screen = std::make_shared<ViewController>();
  w.nav = std::make_shared<NavigationController>(w.screen);
  w.window->setRootViewController(w.nav);
  w.window->makeKeyAndVisible();
  w.screen->view()->setBackgroundColor(Color::whiteColor());
  return w;
}

class PaintSteps {
 public:
  PaintSteps(Choose choose, std::shared_ptr<ManualClock> clock, Size windowSize, double scale)
      : choose_(std::move(choose)), clock_(std::move(clock)), scale_(scale) {
    ScreenWindow made = makeScreenWindow(windowSize);
    window_ = std::move(made.window);
    screen_ = std::move(made.screen);
    nav_ = std::move(made.nav);
    const int first = 4 + static_cast<int>(choose_(6));
    for (int i = 0; i < first; ++i) addView();
    for (int i = 0; i < 2; ++i) addRing();
    drainMain();
    picture_ = std::make_unique<WindowPicture>(window_);
  }

  // Paints the picture up to date and compares it with a whole paint: differing pixels (-1: no picture);
  // `where` tells the first difference. After a difference the picture is painted whole, so the next
  // step starts from a true picture.
  int paintAndCompare(std::string* where = nullptr) {
    // A spinning indicator cannot say where it changes: the desktop window paints whole while one shows.
    const WindowPicture::Painted painted = picture_->update(scale_, spinning(*window_));
    if (!picture_->bitmap()) return -1;
    // The whole paint: every few steps a new picture (`renderView`), in between the same paint into a
    // bitmap kept for it (a new picture each step costs more than the rest of the step).
    const Bitmap& kept = *picture_->bitmap();
    std::shared_ptr<Image> fresh;
    if (++steps_ % 8 == 1 || !whole_ || whole_->width != kept.width || whole_->height != kept.height) {
      fresh = Renderer::renderView(*window_, scale_);
      if (!fresh) return -1;
      whole_ = std::make_shared<Bitmap>(*fresh->bitmap());
    } else if (!Renderer::repaintRegion(*window_, *whole_, scale_, Rect(0, 0, whole_->width, whole_->height))) {
      return -1;
    }
    const int differing = differingPixels(kept, *whole_);
    if (differing != 0) {
      if (where) {
        *where = firstDifference(kept, *whole_) + (painted.whole ? " (whole)" : " in");
        for (const Rect& r : painted.areas) {
          char text[96];
          std::snprintf(text, sizeof text, " [%g,%g %gx%g]", r.minX(), r.minY(), r.width(), r.height());
          *where += text;
        }
      }
      picture_->update(scale_, true);
    }
    return differing;
  }

  // One random change; `what` names it.
  void change(std::string* what) {
    static const char* const kNames[] = {
        "frame",       "colour",       "hidden",        "alpha",        "removed",     "added",
        "edges",       "text",         "slider value",  "switch",       "image",       "content mode",
        "transform",   "shape",        "mask sublayer", "slide",        "repeating",   "time",
        "strip",       "progress",     "bounds origin", "ring",         "ring removed", "mask moved"};
    const std::uint32_t kind = choose_(static_cast<std::uint32_t>(std::size(kNames)));
    if (what) *what = kNames[kind];
    switch (kind) {
      case 0: if (auto v = someView()) v->setFrame(randomFrame()); break;
      case 1: if (auto v = someView()) v->setBackgroundColor(randomColour()); break;
      case 2: if (auto v = someView()) v->setHidden(!v->isHidden()); break;
      case 3: if (auto v = someView()) v->setAlpha(choose_(5) / 4.0); break;
      case 4:
        if (auto v = someView(); v && views_.size() > 2) {
          v->removeFromSuperview();
          std::erase(views_, v);
        }
        break;
      case 5: addView(); break;
      case 6:
        if (auto v = someView()) {
          v->layer()->setCornerRadius(choose_(4) * 3.5);
          v->layer()->setBorderWidth(choose_(3) * 1.5);
          v->layer()->setBorderColor(randomColour());
          v->setClipsToBounds(choose_(3) == 0);
        }
        break;
      case 7:
        if (auto l = some<Label>()) l->setText(choose_(2) ? "Chapter " + std::to_string(choose_(100)) : "Hi");
        break;
      case 8: if (auto s = some<Slider>()) s->setValue(choose_(11) / 10.0); break;
      case 9: if (auto s = some<Switch>()) s->setOn(!s->isOn()); break;
      case 10: if (auto i = some<ImageView>()) i->setImage(randomImage()); break;
      case 11:
        if (auto i = some<ImageView>()) i->setContentMode(static_cast<ContentMode>(choose_(4)));
        break;
      case 12:
        if (auto v = someView()) {
          const std::uint32_t t = choose_(3);
          v->layer()->setAffineTransform(t == 0 ? AffineTransform() : t == 1 ? AffineTransform::rotation(0.3 * choose_(7))
                                                                            : AffineTransform::scale(0.5 + choose_(4) * 0.25, 1));
        }
        break;
      case 13:
        if (auto r = someRing()) {
          switch (choose_(4)) {
            case 0: r->setLineWidth(1 + choose_(12)); break;
            case 1: {
              ArcPath path = *r->path();
              path.radius = 4 + choose_(20);
              r->setPath(path);
              break;
            }
            case 2: r->setStrokeEnd(choose_(11) / 10.0); break;
            default: r->setStrokeColor(randomColour()); break;
          }
        }
        break;
      case 14:
        if (auto r = someRing(); r && r->mask()) {
          auto mask = r->mask();
          if (mask->sublayers().empty() || choose_(3) == 0) {
            auto dot = Layer::layer();
            dot->setBackgroundColor(Color::black());
            dot->setFrame(randomSmallFrame());
            mask->addSublayer(dot);
          } else {
            mask->sublayers()[choose_(static_cast<std::uint32_t>(mask->sublayers().size()))]->setFrame(randomSmallFrame());
          }
        }
        break;
      case 15:
        if (auto v = someView()) {
          BasicAnimation slide;
          const std::uint32_t k = choose_(3);
          slide.keyPath = k == 0 ? "position.x" : k == 1 ? "opacity" : "backgroundColor";
          if (k == 0) slide.toValue = v->layer()->position().x + 40.0 - choose_(80);
          if (k == 1) slide.toValue = AnimatableValue{choose_(3) / 2.0};
          if (k == 2) slide.toValue = randomColour();
          slide.duration = 0.1 + choose_(10) * 0.1;
          v->layer()->addAnimation(std::move(slide), "step");
        }
        break;
      case 16:
        if (auto r = someRing()) {
          NumberAnimation turn;
          turn.keyPath = choose_(2) ? "transform.rotation" : "lineWidth";
          turn.toValue = turn.keyPath == "lineWidth" ? 1.0 + choose_(10) : 6.283185307179586;
          turn.duration = 0.2 + choose_(8) * 0.1;
          turn.repeatCount = choose_(3) == 0 ? 2 : kRepeatForever;
          r->addNumberAnimation(turn, "turn");
        }
        break;
      case 17: advance(0.01 + choose_(30) * 0.017); break;
      case 18: nav_->navigationBar()->setBackgroundExtension(choose_(5) * 10.0); break;
      case 19: if (auto p = some<ProgressView>()) p->setProgress(choose_(11) / 10.0); break;
      case 20:
        if (auto v = someView()) {
          Rect b = v->bounds();
          b.origin = Point{choose_(5) * 2.5 - 5, choose_(5) * 2.5 - 5};
          v->setBounds(b);
        }
        break;
      case 21: addRing(); break;
      case 22:
        if (auto r = someRing(); r && rings_.size() > 1) {
          r->removeFromSuperlayer();
          std::erase(rings_, r);
        }
        break;
      case 23:
        if (auto r = someRing(); r && r->mask()) r->mask()->setFrame(randomSmallFrame());
        break;
    }
    // Sometimes time moves on with the change, as between a person's frames.
    if (choose_(3) == 0) advance(choose_(10) * 0.013);
  }

  const std::shared_ptr<Window>& window() const { return window_; }
  WindowPicture& picture() { return *picture_; }

 private:
  static bool spinning(const View& view) {
    if (view.isHidden() || view.alpha() < 0.01) return false;
    if (auto* a = dynamic_cast<const ActivityIndicatorView*>(&view); a && a->isAnimating()) return true;
    for (const auto& sub : view.subviews()) {
      if (spinning(*sub)) return true;
    }
    return false;
  }

  void advance(double seconds) {
    clock_->advance(seconds);
    drainMain();
  }

  Color randomColour() {
    static const Color kColours[] = {Color::systemBlue(), Color::systemOrange(), Color::systemGreen(),
                                     Color::systemRed(), Color::rgb255(20, 20, 20, 0.5), Color::clear()};
    return kColours[choose_(static_cast<std::uint32_t>(std::size(kColours)))];
  }

  // Fractional places and sizes put edges between pixels at every scale.
  Rect randomFrame() {
    const Size s = window_->bounds().size;
    return Rect(choose_(static_cast<std::uint32_t>(s.width)) + choose_(4) * 0.37 - 10,
                choose_(static_cast<std::uint32_t>(s.height)) + choose_(4) * 0.29 - 10, choose_(70) + choose_(3) * 0.5,
                choose_(50) + choose_(3) * 0.5);
  }
  Rect randomSmallFrame() { return Rect(choose_(40) - 5.5, choose_(40) - 5.25, 2 + choose_(20), 2 + choose_(20)); }

  std::shared_ptr<Image> randomImage() {
    // Images of a few sizes and scales, drawn with antialiased edges, shown scaled into their views.
    const double side = 10 + choose_(4) * 10, scale = 1 + choose_(3);
    const Color c = randomColour();
    return ImageRenderer(Size{side, side * 0.75}, scale).image([&](GraphicsContext& g) {
      g.setFillColor(c.isClear() ? Color::black() : c);
      g.fillRoundedRect(Rect(0.5, 0.5, side - 1, side * 0.75 - 1), side / 5);
    });
  }

  void addView() {
    std::shared_ptr<View> v;
    switch (choose_(9)) {
      case 0: {
        auto label = View::make<Label>();
        label->setText("Loading");
        v = label;
        break;
      }
      case 1: {
        auto image = View::make<ImageView>();
        image->setImage(randomImage());
        image->setContentMode(static_cast<ContentMode>(choose_(4)));
        v = image;
        break;
      }
      case 2: {
        auto slider = View::make<Slider>();
        slider->setValue(choose_(11) / 10.0);
        v = slider;
        break;
      }
      case 3: v = View::make<Switch>(); break;
      case 4: {
        auto progress = View::make<ProgressView>();
        progress->setProgress(0.4);
        v = progress;
        break;
      }
      case 5: v = View::make<SegmentedControl>(std::vector<std::string>{"One", "Two"}); break;
      case 6: {
        auto activity = View::make<ActivityIndicatorView>();
        if (choose_(2)) activity->startAnimating();
        v = activity;
        break;
      }
      default: v = View::make(); break;
    }
    v->setFrame(randomFrame());
    if (choose_(2)) v->setBackgroundColor(randomColour());
    // Into the screen or into a view already there, so clipping and moving parents carry children.
    std::shared_ptr<View> parent = views_.empty() || choose_(3) != 0 ? screen_->view() : someView();
    parent->addSubview(v);
    views_.push_back(v);
  }

  // A ring as the progress display draws one: a stroked arc, a mask layer with an image that turns.
  void addRing() {
    auto ring = ShapeLayer::shapeLayer();
    const double side = 20 + choose_(30);
    const Size room = window_->bounds().size;
    ring->setFrame(Rect(choose_(static_cast<std::uint32_t>(room.width)) - 10.5,
                        choose_(static_cast<std::uint32_t>(room.height)) - 10.75, side, side));
    ring->setFillColor(Color::clear());
    ring->setStrokeColor(Color::systemBlue());
    ring->setLineWidth(2 + choose_(8));
    ring->setLineCap(LineCap::Round);
    ArcPath path;
    path.center = {side / 2, side / 2};
    path.radius = side / 2 + choose_(3) * 2.0 - 2;
    path.startAngle = 0;
    path.endAngle = 6.283185307179586 * (0.5 + choose_(2) * 0.5);
    ring->setPath(path);
    if (choose_(2)) {
      auto mask = AnimatedLayer::animatedLayer();
      mask->setContents(ImageRenderer(Size{side, side}, 1).image([&](GraphicsContext& g) {
        g.setFillColor(Color::black());
        g.fillRect(Rect(0, 0, side / 2, side));
      }));
      mask->setFrame(Rect(0, 0, side, side));
      ring->setMask(mask);
      if (choose_(2)) {
        NumberAnimation turn;
        turn.keyPath = "transform.rotation";
        turn.toValue = 6.283185307179586;
        turn.duration = 1;
        turn.repeatCount = kRepeatForever;
        mask->addNumberAnimation(turn, "turn");
      }
    }
    if (choose_(2)) {
      AnimationGroup group;
      group.duration = 1;
      group.repeatCount = kRepeatForever;
      NumberAnimation start;
      start.keyPath = "strokeStart";
      start.fromValue = 0.015;
      start.toValue = 0.515;
      NumberAnimation end;
      end.keyPath = "strokeEnd";
      end.fromValue = 0.485;
      end.toValue = 0.985;
      group.animations = {start, end};
      ring->addAnimationGroup(std::move(group), "stroke");
    }
    std::shared_ptr<View> host = views_.empty() || choose_(2) ? screen_->view() : someView();
    host->layer()->addSublayer(ring);
    rings_.push_back(ring);
  }

  std::shared_ptr<View> someView() {
    if (views_.empty()) return nullptr;
    return views_[choose_(static_cast<std::uint32_t>(views_.size()))];
  }
  template <typename T>
  std::shared_ptr<T> some() {
    std::vector<std::shared_ptr<T>> found;
    for (const auto& v : views_) {
      if (auto t = std::dynamic_pointer_cast<T>(v)) found.push_back(t);
    }
    if (found.empty()) return nullptr;
    return found[choose_(static_cast<std::uint32_t>(found.size()))];
  }
  std::shared_ptr<ShapeLayer> someRing() {
    if (rings_.empty()) return nullptr;
    return rings_[choose_(static_cast<std::uint32_t>(rings_.size()))];
  }

  Choose choose_;
  std::shared_ptr<ManualClock> clock_;
  double scale_;
  std::shared_ptr<Window> window_;
  std::shared_ptr<ViewController> screen_;
  std::shared_ptr<NavigationController> nav_;
  std::vector<std::shared_ptr<View>> views_;
  std::vector<std::shared_ptr<ShapeLayer>> rings_;
  std::unique_ptr<WindowPicture> picture_;
  std::shared_ptr<Bitmap> whole_;  // the last whole paint
  int steps_ = 0;
};

}  // namespace paintcheck
