/*
 * Exercises the shared progress display through its class functions and checks the state,
 * notifications, layout and pixels that result. The class functions queue their work for the main
 * thread, so a test makes its calls, sometimes from a worker thread, runs the queue with
 * kittest::drain(), moves the fixture's clock with advance() or settle(), and then reads the
 * display through hud_. The fixture records the appear and disappear notifications as strings,
 * which lets a test compare a whole sequence at once. One display serves every test, so a setting
 * changed by one test must be put back before the next.
 */
#include "widgets/progress/progress_hud.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/graphics/text_layout.h"
#include "platform/notifications/notification_center.h"
#include "platform/uikit/motion_effect.h"
#include "platform/uikit/person.h"
#include "platform/uikit/renderer.h"
#include "platform/uikit/window_picture.h"
#include "tests/platform/uikit/kit_fixture.h"
#include "platform/paint_check/paint_steps.h"
#include "tests/support/snapshot.h"

namespace widgets {
namespace {

using platform::Color;
using platform::Rect;

// Gives each test a new key window but the same shared display. TearDown restores only some of the
// settings, so a test that changes another one, such as the style or the maximum display time, has
// to restore it itself.
class ProgressHUDTest : public kittest::KitTest {
 protected:
  void SetUp() override {
    KitTest::SetUp();
    // Pins the screen to the window's size, because the expected positions are worked out from 375
    // × 812, for example the panel centre at x = 375 / 2 = 187.5.
    platform::DeviceInfo info = platform::DeviceInfo::current();
    info.screenWidth = 375;
    info.screenHeight = 812;
    platform::DeviceInfo::setCurrent(info);
    window_ = std::make_shared<platform::Window>(Rect(0, 0, 375, 812));
    window_->setBackgroundColor(Color::white(0.85));
    window_->makeKeyAndVisible();
    hud_ = WGProgressHUD::sharedView();
    for (const char* name : {kWGProgressHUDWillAppearNotification, kWGProgressHUDDidAppearNotification,
                             kWGProgressHUDWillDisappearNotification, kWGProgressHUDDidDisappearNotification}) {
      // Registering under this lets TearDown drop all four observers with one call. The status is
      // added after a "|" only when it is a string, so a show without text records the bare
      // notification name.
      platform::NotificationCenter::defaultCenter().addObserver(this, name, nullptr, [this](const platform::Notification& n) {
        const auto& status = n.userInfo[kWGProgressHUDStatusUserInfoKey];
        seen_.push_back(n.name + (status.isString() ? "|" + status.asString() : ""));
      });
    }
  }
  // Dismisses and settles while the observers and the window still exist, so the fade-out has
  // ended before either goes away. Notifications from this dismissal also land in seen_, after the
  // test body has made its checks.
  void TearDown() override {
    WGProgressHUD::dismiss();
    settle();
    platform::NotificationCenter::defaultCenter().removeObserver(this);
    hud_->setMinimumDismissTimeInterval(5);
    hud_->setGraceTimeInterval(0);
    hud_->setMinimumSize({});
    hud_->setHapticsEnabled(false);
    platform::Keyboard::hide();
    window_.reset();
    KitTest::TearDown();
  }
  // Lets queued work, the zero delay of a dismissal and a fade run to their end.
  void settle() {
    // Each 0.2 s step is longer than a default fade of 0.15 s, and three steps give one stage time
    // to start the next. The 0.6 s total matters to tests with a running image timer: it is well
    // short of the default 5 s minimum display time.
    for (int i = 0; i < 3; ++i) advance(0.2);
  }
  std::shared_ptr<platform::Window> window_;
  std::shared_ptr<WGProgressHUD> hud_;
  // Holds "name" or "name|status" entries in the order they were posted. Tests clear it to start a
  // new sequence.
  std::vector<std::string> seen_;
};

// The first checks read the shared display before changing anything, so they also depend on other
// tests having restored what they changed.
TEST_F(ProgressHUDTest, DefaultsAndTheDisplayTimeRule) {
  EXPECT_EQ(hud_->defaultStyle(), 0);
  EXPECT_EQ(hud_->defaultMaskType(), 1u);
  EXPECT_EQ(hud_->ringThickness(), 2);
  EXPECT_EQ(hud_->ringRadius(), 18);
  EXPECT_EQ(hud_->ringNoTextRadius(), 24);
  EXPECT_EQ(hud_->cornerRadius(), 14);
  EXPECT_EQ(hud_->imageViewSize(), (platform::Size{28, 28}));
  // The expected value is the float 0.15f widened to double, which is not the same number as the
  // double 0.15. An exact comparison with plain 0.15 would fail.
  EXPECT_EQ(hud_->fadeInAnimationDuration(), static_cast<double>(0.15f));
  EXPECT_EQ(hud_->fadeOutAnimationDuration(), static_cast<double>(0.15f));
  EXPECT_EQ(hud_->accessibilityIdentifier(), "WGProgressHUD");
  EXPECT_TRUE(hud_->successImage() && hud_->infoImage() && hud_->errorImage());

  // The expected time is 0.06 s per character plus 0.5 s, raised to the minimum and then cut to
  // the maximum. Ten characters give 1.1 s, which a minimum of 5 raises to 5; a hundred give 6.5
  // s, which a maximum of 2 cuts to 2. Seventy-five characters give exactly 5 s, the point where
  // the minimum stops mattering.
  struct Case { std::string text; double minimum, maximum, expected; };
  const Case cases[] = {
      {"0123456789", 5, 1e300, 5.0},
      {"0123456789", 0, 1e300, 10 * 0.06 + 0.5},
      {std::string(75, 'a'), 5, 1e300, 75 * 0.06 + 0.5},
      {std::string(100, 'a'), 5, 1e300, 6.5},
      {std::string(100, 'a'), 0, 2, 2},
      {"\xC3\xA9t\xC3\xA9", 0, 1e300, 3 * 0.06 + 0.5},  // counted in UTF-16 units, not bytes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    hud_->setMinimumDismissTimeInterval(c.minimum);
    hud_->setMaximumDismissTimeInterval(c.maximum);
    // Compares with a tolerance of a few floating-point steps, since sums such as 10 * 0.06 + 0.5
    // need not round identically in both places.
    EXPECT_DOUBLE_EQ(WGProgressHUD::displayDurationForString(c.text), c.expected);
  }
  // TearDown resets the minimum but not this maximum, and the last row would otherwise leave its
  // own limit on the shared display.
  hud_->setMaximumDismissTimeInterval(std::numeric_limits<double>::max());

  // The class colour setters switch to the custom style: no blur at the next fade-in.
  WGProgressHUD::setClassForegroundColor(Color::systemRed());
  // The setter only queues its change, so the style can be read only after the queue has run.
  kittest::drain();
  EXPECT_EQ(hud_->defaultStyle(), WGProgressHUDStyleCustom);
  WGProgressHUD::show();
  settle();
  // The custom style uses the plain background colour in place of a blur, hence an empty effect
  // together with a white panel.
  EXPECT_EQ(hud_->hudView().effect(), std::nullopt);
  EXPECT_EQ(hud_->statusLabel().textColor(), Color::systemRed());
  EXPECT_EQ(hud_->hudView().backgroundColor(), Color::white(1));
  WGProgressHUD::dismiss();
  settle();
  hud_->setDefaultStyle(WGProgressHUDStyleLight);
}

// Runs each class setter on a worker thread and checks its effect on the main thread, then checks
// that setters and shows queued together keep their call order.
TEST_F(ProgressHUDTest, ClassSettersReachTheSharedDisplayInCallOrder) {
  using H = WGProgressHUD;
  auto container = platform::View::make(Rect(0, 0, 200, 200));
  auto extension = platform::View::make(Rect(0, 0, 10, 10));
  // Fetched before any row runs, because the successImage row clears that image and uses this
  // pointer to put it back.
  auto image = hud_->successImage();  // any image other than the one replaced
  const platform::Font font = platform::Font::systemFont(21);
  const platform::Size minimum{120, 90};
  // An empty restore leaves the value in place. The offsetFromCenter row has none because the
  // resetOffsetFromCenter row directly after it returns the offset to zero, so those two must stay
  // in this order.
  struct Case {
    const char* name;
    std::function<void()> set;                      // called on a worker thread
    std::function<bool(WGProgressHUD&)> applied;    // read on the main thread afterwards
    std::function<void(WGProgressHUD&)> restore;
  };
  // Each setter row uses a value that differs from the one in force, such as 3 for a ring
  // thickness of 2, so a setter that did nothing would fail its check. The foreground and
  // background rows also expect the switch to the custom style, while the backgroundLayerColor row
  // expects the style to stay 0.
  const Case cases[] = {
      {"defaultStyle", [] { H::setClassDefaultStyle(1); }, [](H& h) { return h.defaultStyle() == 1; },
       [](H& h) { h.setDefaultStyle(0); }},
      {"defaultMaskType", [] { H::setClassDefaultMaskType(4); }, [](H& h) { return h.defaultMaskType() == 4; },
       [](H& h) { h.setDefaultMaskType(1); }},
      {"defaultAnimationType", [] { H::setClassDefaultAnimationType(1); },
       [](H& h) { return h.defaultAnimationType() == 1; }, [](H& h) { h.setDefaultAnimationType(0); }},
      {"containerView", [&] { H::setClassContainerView(container); },
       [&](H& h) { return h.containerView() == container; }, [](H& h) { h.setContainerView(nullptr); }},
      {"minimumSize", [&] { H::setClassMinimumSize(minimum); }, [&](H& h) { return h.minimumSize() == minimum; },
       [](H& h) { h.setMinimumSize({}); }},
      {"ringThickness", [] { H::setClassRingThickness(3); }, [](H& h) { return h.ringThickness() == 3; },
       [](H& h) { h.setRingThickness(2); }},
      {"ringRadius", [] { H::setClassRingRadius(20); }, [](H& h) { return h.ringRadius() == 20; },
       [](H& h) { h.setRingRadius(18); }},
      {"ringNoTextRadius", [] { H::setClassRingNoTextRadius(30); }, [](H& h) { return h.ringNoTextRadius() == 30; },
       [](H& h) { h.setRingNoTextRadius(24); }},
      {"cornerRadius", [] { H::setClassCornerRadius(7); }, [](H& h) { return h.cornerRadius() == 7; },
       [](H& h) { h.setCornerRadius(14); }},
      {"font", [&] { H::setClassFont(font); }, [&](H& h) { return h.font() == font; },
       [](H& h) { h.setFont(platform::Font::systemFont(15)); }},
      {"foregroundColor switches to custom", [] { H::setClassForegroundColor(Color::systemRed()); },
       [](H& h) { return h.foregroundColor() == Color::systemRed() && h.defaultStyle() == WGProgressHUDStyleCustom; },
       [](H& h) { h.setForegroundColor(Color::black()); h.setDefaultStyle(0); }},
      {"backgroundColor switches to custom", [] { H::setClassBackgroundColor(Color::systemBlue()); },
       [](H& h) { return h.backgroundColor() == Color::systemBlue() && h.defaultStyle() == WGProgressHUDStyleCustom; },
       [](H& h) { h.setHUDBackgroundColor(Color::white(1)); h.setDefaultStyle(0); }},
      {"backgroundLayerColor", [] { H::setClassBackgroundLayerColor(Color::systemGreen()); },
       [](H& h) { return h.backgroundLayerColor() == Color::systemGreen() && h.defaultStyle() == 0; },
       [](H& h) { h.setBackgroundLayerColor(Color::rgba(0, 0, 0, 0.4)); }},
      {"imageViewSize", [] { H::setClassImageViewSize({40, 40}); },
       [](H& h) { return h.imageViewSize() == platform::Size{40, 40}; }, [](H& h) { h.setImageViewSize({28, 28}); }},
      {"shouldTintImages", [] { H::setClassShouldTintImages(false); }, [](H& h) { return !h.shouldTintImages(); },
       [](H& h) { h.setShouldTintImages(true); }},
      {"infoImage", [&] { H::setClassInfoImage(image); }, [&](H& h) { return h.infoImage() == image; }, nullptr},
      {"errorImage", [&] { H::setClassErrorImage(image); }, [&](H& h) { return h.errorImage() == image; }, nullptr},
      {"successImage", [] { H::setClassSuccessImage(nullptr); }, [](H& h) { return h.successImage() == nullptr; },
       [&](H& h) { h.setSuccessImage(image); }},
      {"viewForExtension", [&] { H::setClassViewForExtension(extension); },
       [&](H& h) { return h.viewForExtension() == extension; }, [](H& h) { h.setViewForExtension(nullptr); }},
      {"graceTimeInterval", [] { H::setClassGraceTimeInterval(2); }, [](H& h) { return h.graceTimeInterval() == 2; },
       [](H& h) { h.setGraceTimeInterval(0); }},
      {"minimumDismissTimeInterval", [] { H::setClassMinimumDismissTimeInterval(1); },
       [](H& h) { return h.minimumDismissTimeInterval() == 1; }, [](H& h) { h.setMinimumDismissTimeInterval(5); }},
      {"maximumDismissTimeInterval", [] { H::setClassMaximumDismissTimeInterval(9); },
       [](H& h) { return h.maximumDismissTimeInterval() == 9; },
       [](H& h) { h.setMaximumDismissTimeInterval(std::numeric_limits<double>::max()); }},
      {"fadeInAnimationDuration", [] { H::setClassFadeInAnimationDuration(0.3); },
       [](H& h) { return h.fadeInAnimationDuration() == 0.3; },
       [](H& h) { h.setFadeInAnimationDuration(static_cast<double>(0.15f)); }},
      {"fadeOutAnimationDuration", [] { H::setClassFadeOutAnimationDuration(0.4); },
       [](H& h) { return h.fadeOutAnimationDuration() == 0.4; },
       [](H& h) { h.setFadeOutAnimationDuration(static_cast<double>(0.15f)); }},
      {"offsetFromCenter", [] { H::setClassOffsetFromCenter({5, -7}); },
       [](H& h) { return h.offsetFromCenter() == platform::Point{5, -7}; }, nullptr},
      {"resetOffsetFromCenter", [] { H::resetClassOffsetFromCenter(); },
       [](H& h) { return h.offsetFromCenter() == platform::Point{0, 0}; }, nullptr},
      {"maxSupportedWindowLevel", [] { H::setClassMaxSupportedWindowLevel(2000); },
       [](H& h) { return h.maxSupportedWindowLevel() == 2000; },
       [](H& h) { h.setMaxSupportedWindowLevel(platform::Window::LevelNormal); }},
      {"hapticsEnabled", [] { H::setClassHapticsEnabled(true); },
       [](H& h) { return h.hapticsEnabled() && h.hapticGenerator() != nullptr; },
       [](H& h) { h.setHapticsEnabled(false); }},
      {"status", [] { H::setClassStatus("Almost"); },
       [](H& h) { return h.statusLabel().text() == "Almost" && !h.statusLabel().isHidden(); },
       [](H& h) { h.setStatus(""); }},
      {"borderColor", [] { H::setClassBorderColor(Color::systemOrange()); },
       [](H& h) { return h.hudView().layer()->borderColor() == Color::systemOrange(); }, nullptr},
      {"borderWidth", [] { H::setClassBorderWidth(2); }, [](H& h) { return h.hudView().layer()->borderWidth() == 2; },
       [](H& h) { h.setBorderWidth(0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Joining here relies on the setters returning as soon as they have queued their work. A
    // setter that waited for the main thread would hang, since the main thread is blocked in
    // join() until the worker ends.
    std::thread worker(c.set);
    worker.join();
    kittest::drain();
    EXPECT_TRUE(c.applied(*hud_));
    // Calling an empty std::function throws, so rows without a restore are skipped.
    if (c.restore) c.restore(*hud_);
  }

  // Queued in call order with the shows: the show between two mask setters uses the first one.
  std::thread worker([] {
    // Both values set before the show differ from those set after it, so the panel and background
    // reveal which ones the show used.
    WGProgressHUD::setClassDefaultMaskType(WGProgressHUDMaskTypeBlack);
    WGProgressHUD::setClassRingNoTextRadius(30);
    WGProgressHUD::show();
    WGProgressHUD::setClassDefaultMaskType(WGProgressHUDMaskTypeNone);
    WGProgressHUD::setClassRingNoTextRadius(24);
  });
  worker.join();
  kittest::drain();
  // The setting ends at the last value queued, while the background still carries the black mask
  // that was in force when the show ran.
  EXPECT_EQ(hud_->defaultMaskType(), 1u);
  EXPECT_EQ(hud_->backgroundView().backgroundColor(), Color::rgba(0, 0, 0, 0.4));
  // Laid out around the ring of radius 30: 2 × (30 + 1 + 5) = 72 plus 12 points on each side.
  EXPECT_EQ(hud_->hudView().bounds().size, (platform::Size{96, 96}));
}

// Covers a dismissal that overtakes the fade-in and then a full cycle, comparing the complete list
// of notifications each time.
TEST_F(ProgressHUDTest, ShowAndDismissFromAWorkerThreadPostInOrder) {
  std::thread worker([] {
    WGProgressHUD::showWithStatus("Loading books");
    WGProgressHUD::dismiss();
  });
  worker.join();
  kittest::drain();
  // No clock time has passed yet, so both "will" notifications are in but the one that waits for
  // the fade-out is not.
  EXPECT_EQ(seen_, (std::vector<std::string>{
                       "WGProgressHUDWillAppearNotification|Loading books",
                       "WGProgressHUDWillDisappearNotification|Loading books",
                   }));
  // The fade-out began before the fade-in ended, so the display never counted as fully shown.
  settle();
  EXPECT_EQ(seen_, (std::vector<std::string>{
                       "WGProgressHUDWillAppearNotification|Loading books",
                       "WGProgressHUDWillDisappearNotification|Loading books",
                       "WGProgressHUDDidDisappearNotification|Loading books",
                   }));
  EXPECT_FALSE(WGProgressHUD::isVisible());
  // A finished dismissal also takes the display out of the view tree; the next show has to attach
  // it again, as checked below.
  EXPECT_EQ(hud_->superview(), nullptr);

  seen_.clear();
  WGProgressHUD::showWithStatus("Loading books");
  kittest::drain();
  EXPECT_EQ(hud_->superview(), &hud_->controlView());
  EXPECT_EQ(hud_->controlView().superview(), window_.get());
  // Passes the end of the 0.15 s fade-in, which is what makes the "did appear" entry turn up in
  // this second sequence.
  advance(0.2);
  EXPECT_TRUE(WGProgressHUD::isVisible());
  WGProgressHUD::dismiss();
  settle();
  EXPECT_EQ(seen_, (std::vector<std::string>{
                       "WGProgressHUDWillAppearNotification|Loading books",
                       "WGProgressHUDDidAppearNotification|Loading books",
                       "WGProgressHUDWillDisappearNotification|Loading books",
                       "WGProgressHUDDidDisappearNotification|Loading books",
                   }));
}

// The dismissal must not run ahead of the image show queued before it: the display ends hidden,
// and the missing "did appear" entry shows that the fade-in was cut short.
TEST_F(ProgressHUDTest, AStatusImageAndADismissFromAWorkerRunInCallOrder) {
  std::thread worker([] {
    WGProgressHUD::showSuccessWithStatus("Done");
    WGProgressHUD::dismiss();
  });
  worker.join();
  settle();
  EXPECT_FALSE(WGProgressHUD::isVisible());
  EXPECT_EQ(seen_, (std::vector<std::string>{
                       "WGProgressHUDWillAppearNotification|Done",
                       "WGProgressHUDWillDisappearNotification|Done",
                       "WGProgressHUDDidDisappearNotification|Done",
                   }));
}

// Uses ten characters, worth 1.1 s by the length rule. A minimum of 5 raises that to 5 s, and a
// minimum of 0 leaves it at 1.1 s.
TEST_F(ProgressHUDTest, StatusImagesDismissThemselvesAfterTheClampedDisplayTime) {
  struct Case { double minimum, shownFor; };
  for (const Case& c : {Case{5, 5.0}, Case{0, 1.1}}) {
    SCOPED_TRACE(c.minimum);
    hud_->setMinimumDismissTimeInterval(c.minimum);
    WGProgressHUD::showSuccessWithStatus("0123456789");
    kittest::drain();
    // The second drain runs whatever the first one queued, so the image is fully set up before the
    // clock moves. Other image shows in these tests are drained twice in the same way.
    kittest::drain();
    advance(0.2);
    EXPECT_TRUE(hud_->hasFadeOutTimer());
    EXPECT_FALSE(hud_->imageView().isHidden());
    // Brackets the moment the timer is due. Counted from the end of the 0.2 s step, the 1.1 s row
    // is still visible at 1.09 s, then passes 1.11 s and has faded out after settle().
    advance(c.shownFor - 0.01);
    EXPECT_TRUE(WGProgressHUD::isVisible());
    advance(0.02);
    settle();
    EXPECT_FALSE(WGProgressHUD::isVisible());
  }
}

TEST_F(ProgressHUDTest, GraceTimeAndActivityCounting) {
  // Dismissed within the grace time: nothing appears, but the dismissal is announced.
  hud_->setGraceTimeInterval(1);
  WGProgressHUD::show();
  kittest::drain();
  EXPECT_TRUE(hud_->hasGraceTimer());
  // Half of the 1 s grace time, so the dismissal arrives while the grace timer is still pending.
  // That is why no appear notification is recorded, and with no text both entries are bare names.
  advance(0.5);
  EXPECT_FALSE(WGProgressHUD::isVisible());
  WGProgressHUD::dismiss();
  settle();
  EXPECT_EQ(seen_, (std::vector<std::string>{"WGProgressHUDWillDisappearNotification",
                                             "WGProgressHUDDidDisappearNotification"}));
  hud_->setGraceTimeInterval(0);

  // Each show without progress adds one to the activity count and each popActivity takes one away.
  // The first pop leaves 1 and the display stays; the second reaches 0 and dismisses it.
  WGProgressHUD::showWithStatus("One");
  WGProgressHUD::showWithStatus("Two");
  kittest::drain();
  advance(0.2);
  EXPECT_EQ(hud_->activityCount(), 2u);
  WGProgressHUD::popActivity();
  kittest::drain();
  advance(0.2);
  EXPECT_TRUE(WGProgressHUD::isVisible());
  WGProgressHUD::popActivity();
  settle();
  EXPECT_FALSE(WGProgressHUD::isVisible());

  // A progress show does not count, except at exactly 0.
  WGProgressHUD::showProgress(0.5f);
  kittest::drain();
  // Zero also confirms that the two pops above left nothing behind. The value 0.5 is exact in both
  // float and double, so the stroke end can be compared for equality.
  EXPECT_EQ(hud_->activityCount(), 0u);
  EXPECT_EQ(hud_->ringView().strokeEnd(), 0.5);
  WGProgressHUD::showProgress(0.0f);
  kittest::drain();
  EXPECT_EQ(hud_->activityCount(), 1u);
  // A show replacing a timed image resets the count first.
  WGProgressHUD::showSuccessWithStatus("Done");
  kittest::drain();
  kittest::drain();
  advance(0.2);
  WGProgressHUD::show();
  kittest::drain();
  // The count stood at 1 from the progress show at 0, so without the reset this show would have
  // taken it to at least 2. The image's timer is cancelled as well, otherwise it would dismiss the
  // new content.
  EXPECT_EQ(hud_->activityCount(), 1u);
  EXPECT_FALSE(hud_->hasFadeOutTimer());
}

// A mask type passed to a show applies to that show alone: the default stays at 1 while the active
// type becomes 3. The following plain show falls back to the default, so the background clears and
// touches are no longer taken.
TEST_F(ProgressHUDTest, TheMaskTypeGivenWithAShowIsTheOneOnScreen) {
  WGProgressHUD::showWithStatus("Saving", WGProgressHUDMaskTypeBlack);
  kittest::drain();
  advance(0.2);
  EXPECT_EQ(hud_->defaultMaskType(), 1u);
  EXPECT_EQ(hud_->activeMaskType(), 3u);
  EXPECT_EQ(hud_->backgroundView().backgroundColor(), Color::rgba(0, 0, 0, 0.4));
  EXPECT_TRUE(hud_->controlView().isUserInteractionEnabled());
  WGProgressHUD::show();
  kittest::drain();
  EXPECT_EQ(hud_->backgroundView().backgroundColor(), Color::clear());
  EXPECT_FALSE(hud_->controlView().isUserInteractionEnabled());
}

// Checks sizes and centres from the layout rules: 12 points of margin around the content and 8
// between the ring and the text.
TEST_F(ProgressHUDTest, PanelGeometry) {
  // No text: the 60-point ring in an 84-point square.
  WGProgressHUD::show();
  kittest::drain();
  advance(0.2);
  // The ring without text has radius 24 and measures 2 × (24 + 1 + 5) = 60; a 12-point margin on
  // each side makes 84.
  EXPECT_EQ(hud_->hudView().bounds().size, (platform::Size{84, 84}));
  EXPECT_EQ(hud_->indefiniteAnimatedView().frame().size, (platform::Size{60, 60}));
  EXPECT_EQ(hud_->hudView().center(), (platform::Point{187.5, 365}));  // floor(812 × 0.45)

  // A short text: the 48-point ring above the text.
  WGProgressHUD::showWithStatus("Wait");
  kittest::drain();
  platform::TextAttributes attributes;
  attributes.font = hud_->font();
  // Measures the text with the display's own font, so the expected sizes follow the font's real
  // metrics instead of fixed numbers.
  const Rect text = platform::boundingRect(platform::AttributedString("Wait", attributes), {200, 300}, 3);
  // The cast to float before rounding up matters: a width such as 18.00000001 becomes 18 as a
  // float and stays 18, while rounding the double up would give 19.
  const double w = std::ceil(static_cast<float>(text.width())), h = std::ceil(static_cast<float>(text.height()));
  // With text the ring uses radius 18 and measures 2 × (18 + 1 + 5) = 48. The panel is as wide as
  // the wider of ring and text, so any text narrower than 48 gives a width of 72.
  EXPECT_EQ(hud_->hudView().bounds().size, (platform::Size{12 + std::max(w, 48.0) + 12, 12 + h + 48 + 8 + 12}));
  EXPECT_EQ(hud_->indefiniteAnimatedView().center().y, 12 + 24);
  EXPECT_EQ(hud_->statusLabel().center().y, 12 + 48 + 8 + h / 2);

  // A minimum size centres content, spacing and text together.
  hud_->setMinimumSize({200, 200});
  WGProgressHUD::showWithStatus("Wait");
  kittest::drain();
  EXPECT_EQ(hud_->hudView().bounds().size, (platform::Size{200, 200}));
  // The space left over is split evenly above and below, but the top margin never drops under 12.
  // For a text height of 18 it would be (200 - 48 - 8 - 18) / 2 = 63, which puts the ring's centre
  // at 63 + 24 = 87.
  EXPECT_EQ(hud_->indefiniteAnimatedView().center().y, 24 + std::max(12.0, (200 - 48 - 8 - h) / 2));

  // With a container view the panel follows its centre plus the offset.
  auto container = platform::View::make(Rect(0, 100, 300, 300));
  hud_->setContainerView(container);
  hud_->setOffsetFromCenter({0, 10});
  // Called directly so the new centre can be read without another show. The container's frame is
  // centred at (150, 250), and the offset adds 10 to y.
  hud_->positionHUD();
  EXPECT_EQ(hud_->hudView().center(), (platform::Point{150, 260}));
  hud_->setContainerView(nullptr);
  hud_->resetOffsetFromCenter();
  // Has to come before the status change below: with the 200-point minimum still set, the panel
  // could not shrink to 84 × 84.
  hud_->setMinimumSize({});

  // setStatus relabels and lays out at once; the border goes straight to the panel's layer.
  hud_->setStatus("");
  // An empty status counts as no text, so the label is hidden and the panel returns to the larger
  // ring and its 84-point square.
  EXPECT_TRUE(hud_->statusLabel().isHidden());
  EXPECT_EQ(hud_->hudView().bounds().size, (platform::Size{84, 84}));
  hud_->setBorderColor(Color::systemRed());
  hud_->setBorderWidth(2);
  EXPECT_EQ(hud_->hudView().layer()->borderColor(), Color::systemRed());
  EXPECT_EQ(hud_->hudView().layer()->borderWidth(), 2);
  hud_->setBorderWidth(0);

  // The panel tilts along the horizontal axis for x in portrait, swapped in landscape.
  using platform::MotionEffectType;
  auto effects = platform::motionEffects(hud_->hudView());
  // Stops the test here if there is no group, since the next lines index the first element.
  ASSERT_EQ(effects.size(), 1u);
  EXPECT_EQ(effects[0].motionEffects,
            (std::vector<platform::InterpolatingMotionEffect>{{"center.x", MotionEffectType::TiltAlongHorizontalAxis, -10, 10},
                                                             {"center.y", MotionEffectType::TiltAlongVerticalAxis, -10, 10}}));
  hud_->updateMotionEffectForOrientation(platform::DeviceOrientation::LandscapeLeft);
  effects = platform::motionEffects(hud_->hudView());
  // Still a single group after the orientation change, so the new effects replace the old ones. A
  // second group left in place would add its movement to the first.
  ASSERT_EQ(effects.size(), 1u);
  EXPECT_EQ(effects[0].motionEffects[0].type, MotionEffectType::TiltAlongVerticalAxis);
  EXPECT_EQ(effects[0].motionEffects[1].type, MotionEffectType::TiltAlongHorizontalAxis);

  // The front window: the key window within the supported levels.
  EXPECT_EQ(hud_->frontWindow(), window_.get());
  // Level 1000 lies above the highest level the display supports, so the key window no longer
  // qualifies and no other window is offered in its place.
  window_->setWindowLevel(1000);
  EXPECT_EQ(hud_->frontWindow(), nullptr);
  window_->setWindowLevel(platform::Window::LevelNormal);
}

// Compares the recorded accessibility posts and haptic feedback with the complete expected lists,
// so an extra post or pulse fails as surely as a missing one.
TEST_F(ProgressHUDTest, AnnouncesWhatItShowsAndPlaysFeedbackForStatusVariants) {
  using platform::AccessibilityNotification;
  using platform::AccessibilityPost;
  // The platform keeps these records outside the fixture, so entries from earlier activity are
  // dropped before counting.
  platform::clearRecordedAccessibilityPosts();
  platform::clearRecordedFeedback();
  WGProgressHUD::showErrorWithStatus("Failed");  // haptics off: nothing played
  settle();
  EXPECT_TRUE(platform::recordedFeedback().empty());
  hud_->setHapticsEnabled(true);
  WGProgressHUD::showSuccessWithStatus("Done");
  settle();
  // The "Done" image is still on screen, because settle() passes only 0.6 s of its 5 s display
  // time.
  WGProgressHUD::showWithStatus("Again");  // already shown: announced at once
  kittest::drain();
  // Only one entry: the error came before haptics were enabled, and a plain status show plays
  // nothing.
  EXPECT_EQ(platform::recordedFeedback(), std::vector<platform::NotificationFeedbackType>{platform::NotificationFeedbackType::Success});
  EXPECT_EQ(platform::recordedAccessibilityPosts(), (std::vector<AccessibilityPost>{
                                                        {AccessibilityNotification::ScreenChanged, std::nullopt},
                                                        {AccessibilityNotification::Announcement, "Failed"},
                                                        {AccessibilityNotification::ScreenChanged, std::nullopt},
                                                        {AccessibilityNotification::Announcement, "Done"},
                                                        {AccessibilityNotification::ScreenChanged, std::nullopt},
                                                        {AccessibilityNotification::Announcement, "Again"},
                                                    }));
  EXPECT_EQ(hud_->hudView().accessibilityLabel(), "Again");  // mask type none: the panel is the element

  // The variants with a mask type play the plain variant's feedback and then once more.
  platform::clearRecordedFeedback();
  WGProgressHUD::showErrorWithStatus("Failed", WGProgressHUDMaskTypeBlack);
  WGProgressHUD::showInfoWithStatus("Note", WGProgressHUDMaskTypeBlack);
  settle();
  using platform::NotificationFeedbackType;
  // The masked error accounts for the two Error entries and the masked info for the single
  // Warning. Their order also shows that the two calls ran one after the other.
  EXPECT_EQ(platform::recordedFeedback(), (std::vector<NotificationFeedbackType>{
                                              NotificationFeedbackType::Error, NotificationFeedbackType::Error,
                                              NotificationFeedbackType::Warning}));
}

TEST_F(ProgressHUDTest, StandsAboveTheKeyboardWhileShown) {
  WGProgressHUD::showWithStatus("Wait");
  settle();
  EXPECT_EQ(hud_->hudView().center().y, 365);
  platform::Keyboard::show();
  settle();
  const double top = platform::Screen::main().safeAreaInsets().top;
  const double keyboard = platform::Keyboard::frame().height();
  // With the keyboard up, its height comes off and twice the top inset is added. An inset of 20
  // and a keyboard of 300 would give (812 + 40 - 300) × 0.45 = 248.4, so 248. The arithmetic is
  // done in float, as rounding down after a double calculation could land on a different whole
  // number.
  EXPECT_EQ(hud_->hudView().center().y, std::floor(static_cast<float>(812 + 2 * top - keyboard) * 0.45f));
  platform::Keyboard::hide();
  settle();
  EXPECT_EQ(hud_->hudView().center().y, 365);
}

TEST_F(ProgressHUDTest, DismissCompletionRunsAfterDisappearingUnlessAShowInterrupts) {
  WGProgressHUD::show();
  settle();
  // The completion writes to the same list as the notifications, so their relative order can be
  // checked.
  WGProgressHUD::dismissWithCompletion([this] { seen_.push_back("completion"); });
  settle();
  // Guards the index below: with fewer than two entries, size() - 2 would wrap around to a huge
  // unsigned number.
  ASSERT_GE(seen_.size(), 2u);
  EXPECT_EQ(seen_[seen_.size() - 2], "WGProgressHUDDidDisappearNotification");
  EXPECT_EQ(seen_.back(), "completion");

  seen_.clear();
  WGProgressHUD::show();
  settle();
  WGProgressHUD::dismissWithCompletion([this] { seen_.push_back("completion"); });
  kittest::drain();
  advance(0.01);  // the fade-out is running
  // Together with the step before, 0.06 s have passed, less than the 0.15 s fade-out, so the next
  // show interrupts a dismissal that is still running.
  advance(0.05);
  WGProgressHUD::show();
  settle();
  EXPECT_TRUE(WGProgressHUD::isVisible());
  // The interrupted dismissal drops its completion; it is not merely put off until the new show
  // ends its fade-in.
  EXPECT_EQ(std::count(seen_.begin(), seen_.end(), "completion"), 0);
}

TEST_F(ProgressHUDTest, TouchesReachTheTouchLayerOnlyWithABlockingMask) {
  std::vector<std::string> touches;
  for (const char* name : {kWGProgressHUDDidReceiveTouchEventNotification, kWGProgressHUDDidTouchDownInsideNotification}) {
    // Uses the local vector's address as the observer key, apart from the fixture's own
    // registrations. The callback refers to that vector, so the observer has to be removed before
    // the test returns.
    platform::NotificationCenter::defaultCenter().addObserver(&touches, name, nullptr,
                                                              [&touches](const platform::Notification& n) { touches.push_back(n.name); });
  }
  platform::Person person(window_, clock_);
  WGProgressHUD::showWithStatus("Saving", WGProgressHUDMaskTypeClear);
  settle();
  // The first tap hits the panel's centre and posts both the general touch event and the "inside"
  // one. The second lands far outside the panel and posts only the general event, which gives
  // three entries in all.
  person.tapAt({187.5, 365});
  person.tapAt({20, 20});
  kittest::drain();
  EXPECT_EQ(touches, (std::vector<std::string>{kWGProgressHUDDidReceiveTouchEventNotification,
                                               kWGProgressHUDDidTouchDownInsideNotification,
                                               kWGProgressHUDDidReceiveTouchEventNotification}));
  touches.clear();
  // Without a mask argument the show uses the default type, which lets touches through, so the
  // same tap near the corner posts nothing.
  WGProgressHUD::showWithStatus("Saving");
  settle();
  person.tapAt({20, 20});
  kittest::drain();
  EXPECT_TRUE(touches.empty());
  platform::NotificationCenter::defaultCenter().removeObserver(&touches);
}

TEST_F(ProgressHUDTest, AnimationTypeChoosesTheRingOrThePlatformIndicator) {
  hud_->setDefaultAnimationType(WGProgressHUDAnimationTypeNative);
  hud_->setDefaultStyle(WGProgressHUDStyleDark);
  WGProgressHUD::show();
  settle();
  // The cast yields null for any other view class, so the assertion that follows checks that the
  // native type really produced the platform's indicator.
  auto* native = dynamic_cast<platform::ActivityIndicatorView*>(&hud_->indefiniteAnimatedView());
  ASSERT_TRUE(native);
  EXPECT_TRUE(native->isAnimating());
  EXPECT_EQ(native->color, Color::white(1));
  EXPECT_EQ(native->superview(), &hud_->hudView().contentView());
  EXPECT_EQ(hud_->hudView().effect(), platform::BlurEffectStyle::Dark);
  // Without this reference, the raw pointer could dangle by the time its superview is checked
  // after the switch.
  auto keep = native->shared_from_this();  // the display drops it when the type changes
  hud_->setDefaultAnimationType(WGProgressHUDAnimationTypeFlat);
  hud_->setDefaultStyle(WGProgressHUDStyleLight);
  WGProgressHUD::show();
  settle();
  EXPECT_FALSE(native->superview());
  auto* ring = dynamic_cast<WGIndefiniteAnimatedView*>(&hud_->indefiniteAnimatedView());
  ASSERT_TRUE(ring);
  EXPECT_EQ(ring->superview(), &hud_->hudView().contentView());
  // Still shown: the effect changes only at a fade-in from hidden.
  EXPECT_EQ(hud_->hudView().effect(), platform::BlurEffectStyle::Dark);
  // The ring takes the light style's black at once, unlike the blur effect, which is still the
  // dark one.
  EXPECT_EQ(ring->strokeColor(), Color::black());
}

// Follows an image timer that a direct dismissal leaves running, and shows that its firing
// announces another dismissal of a display already hidden.
TEST_F(ProgressHUDTest, AnImagesTimerOutlivesADirectDismissAndDismissesAgain) {
  // With a minimum of 0 the 11 characters give 11 × 0.06 + 0.5 = 1.16 s. At the default minimum of
  // 5 the timer would not fire within the three settles.
  hud_->setMinimumDismissTimeInterval(0);
  WGProgressHUD::showInfoWithStatus("Hello there");  // 1.16 s from the end of the fade-in
  settle();
  WGProgressHUD::dismiss();
  settle();
  EXPECT_FALSE(WGProgressHUD::isVisible());
  // Two settles make 1.2 s since the show, while the timer is due about 1.3 s after it because it
  // starts only when the fade-in ends. It is therefore still pending here and fires during the
  // third settle.
  EXPECT_TRUE(hud_->hasFadeOutTimer());
  seen_.clear();
  settle();
  // Only the "will" entry appears: the display is already gone, so there is no second
  // disappearance to finish.
  EXPECT_EQ(seen_, (std::vector<std::string>{"WGProgressHUDWillDisappearNotification|Hello there"}));
}

TEST_F(ProgressHUDTest, SnapshotsWithStatusProgressAndImage) {
  WGProgressHUD::showWithStatus("Loading books");
  kittest::drain();
  // Moves past the fade-in by a fixed amount of the fixture's clock, which also puts the turning
  // ring at the same angle on every run.
  advance(0.2);
  auto status = platform::Renderer::renderView(*window_, 1);
  ASSERT_TRUE(status);
  EXPECT_TRUE(testsupport::matchesSnapshot(*status, "widgets/progress/reference/hud_status.png", {.channel = 8, .differingPixels = 0.01}));
  // The display is already visible, so the new content replaces the old in place and needs no
  // further wait for a fade.
  WGProgressHUD::showProgress(0.4f, "Downloading");
  kittest::drain();
  auto progress = platform::Renderer::renderView(*window_, 1);
  ASSERT_TRUE(progress);
  EXPECT_TRUE(testsupport::matchesSnapshot(*progress, "widgets/progress/reference/hud_progress.png", {.channel = 8, .differingPixels = 0.01}));
  WGProgressHUD::showSuccessWithStatus("Done");
  kittest::drain();
  kittest::drain();
  auto image = platform::Renderer::renderView(*window_, 1);
  ASSERT_TRUE(image);
  EXPECT_TRUE(testsupport::matchesSnapshot(*image, "widgets/progress/reference/hud_image.png", {.channel = 8, .differingPixels = 0.01}));
}

// The "Loading" display's ring turns and its stroke slides forever: the window's kept picture follows
// it frame after frame (painted again where it shows, or whole where the panel's blur reads around),
// and each frame is the picture a whole paint gives.
TEST_F(ProgressHUDTest, TheKeptPictureFollowsTheTurningRing) {
  WGProgressHUD::showWithStatus("Loading");
  settle();
  constexpr double kPictureScale = 2;
  platform::WindowPicture picture(window_);
  // Nothing has been kept before the first update, so it has to paint the whole window.
  ASSERT_TRUE(picture.update(kPictureScale).whole);
  // Keeps the frame in a bitmap of its own, because later updates paint into the kept picture and
  // would leave nothing to compare with.
  auto previous = std::make_shared<platform::Bitmap>(*picture.bitmap());
  for (int frame = 0; frame < 4; ++frame) {
    // The ring makes one turn per second, so each step is a quarter turn and the four frames cover
    // a full one. Consecutive frames therefore differ clearly.
    advance(0.25);
    const platform::WindowPicture::Painted painted = picture.update(kPictureScale);
    EXPECT_TRUE(painted.whole || !painted.areas.empty()) << "frame " << frame << ": the turning ring painted nothing";
    // Zero means the partly repainted picture matches a whole paint of the same moment pixel for
    // pixel, so no stale area was left behind.
    EXPECT_EQ(0, paintcheck::keptAgainstWhole(picture, *window_, kPictureScale)) << "frame " << frame;
    EXPECT_GT(paintcheck::differingPixels(*previous, *picture.bitmap()), 100) << "frame " << frame << ": the ring stood still";
    previous = std::make_shared<platform::Bitmap>(*picture.bitmap());
  }
}

TEST_F(ProgressHUDTest, TheDarkPanelBlursThePictureBehindItAndFollowsTheTilt) {
  // A busy picture behind the panel: three coloured stripes and a large title across the middle.
  const Color stripes[] = {Color::systemRed(), Color::systemGreen(), Color::systemBlue()};
  // Three stripes of 125 points fill the 375-point width, with colour edges at x = 125 and x =
  // 250. They join the window before the show, so the display is placed on top of them.
  for (int i = 0; i < 3; ++i) {
    auto stripe = platform::View::make(Rect(125.0 * i, 0, 125, 812));
    stripe->setBackgroundColor(stripes[i]);
    window_->addSubview(stripe);
  }
  auto title = platform::View::make<platform::Label>(Rect(0, 330, 375, 60));
  title->setText("Catalogue of books");
  title->setFont(platform::Font::boldSystemFont(34));
  title->setTextColor(Color::white(1));
  title->setTextAlignment(platform::TextAlignment::Center);
  window_->addSubview(title);
  hud_->setDefaultStyle(WGProgressHUDStyleDark);
  WGProgressHUD::showWithStatus("Loading books");
  kittest::drain();
  advance(0.3);  // the fade is over and the ring's mask has turned 0.3 of a turn
  ASSERT_EQ(hud_->hudView().effect(), platform::BlurEffectStyle::Dark);

  // The panel's rectangle in window coordinates, taken while the device is level. At scale 1 these
  // points are also pixel positions, so they can be passed to colorAt.
  const Rect panel = hud_->hudView().convertRectTo(hud_->hudView().bounds(), window_.get());
  const int y = static_cast<int>(panel.midY());
  auto level = platform::Renderer::renderView(*window_, 1);
  ASSERT_TRUE(level);
  // Inside, the panel darkens a blurred copy of the stripes: at the red-green edge no pure stripe
  // colour, and darker than the picture beside the panel.
  const Color atEdge = level->colorAt(125, y);
  EXPECT_GT(atEdge.red, 0.05);
  EXPECT_GT(atEdge.green, 0.05);
  // The comparison pixel lies in the last column of the red stripe, five points below the panel,
  // where the picture is neither blurred nor darkened.
  EXPECT_LT(atEdge.red, level->colorAt(124, static_cast<int>(panel.maxY()) + 5).red);

  // Tilted fully to the right and forward: the panel's picture moves 10 points right and 10 up.
  platform::setDeviceTilt({1, -1});
  auto tilted = platform::Renderer::renderView(*window_, 1);
  // Resets the tilt before the assertion, since a failed ASSERT leaves the test at once and would
  // carry the tilt into later tests.
  platform::setDeviceTilt({});
  ASSERT_TRUE(tilted);
  // The column just left of the level panel stays uncovered after a move to the right. Ten columns
  // further in, at about minX + 9, the pixel was covered by the level panel and falls just left of
  // the shifted one, so its colour must change.
  const int outsideLeft = static_cast<int>(panel.minX()) - 1;
  EXPECT_EQ(level->colorAt(outsideLeft, y), tilted->colorAt(outsideLeft, y)) << "still outside";
  EXPECT_NE(level->colorAt(outsideLeft + 10, y), tilted->colorAt(outsideLeft + 10, y)) << "now inside";
  // The top edge moves from minY to minY - 10. A pixel at minY - 5 therefore becomes covered,
  // while one at minY - 15 stays clear of the panel.
  const int x = static_cast<int>(panel.midX()), aboveTop = static_cast<int>(panel.minY()) - 5;
  EXPECT_EQ(level->colorAt(x, aboveTop - 10), tilted->colorAt(x, aboveTop - 10)) << "still outside";
  EXPECT_NE(level->colorAt(x, aboveTop), tilted->colorAt(x, aboveTop)) << "now inside";
  EXPECT_TRUE(testsupport::matchesSnapshot(*tilted, "widgets/progress/reference/hud_dark_tilted.png",
                                           {.channel = 8, .differingPixels = 0.01}));
  // TearDown does not reset the style, so the dark one is undone here.
  hud_->setDefaultStyle(WGProgressHUDStyleLight);
}

}  // namespace
}  // namespace widgets
