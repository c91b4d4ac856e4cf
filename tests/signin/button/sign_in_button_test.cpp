// The sign-in button as a person meets it: sizes per style and label, its own size constraints taking
// over from its owner's, the pressed and disabled looks, archiving, a tap starting the interactive
// sign-in with the "gpbtn" parameter, and the pictures of its styles and schemes.
#include "signin/button/sign_in_button.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>

#include "platform/system/bundle.h"
#include "platform/uikit/person.h"
#include "platform/uikit/renderer.h"
#include "signin/core/callback_schemes.h"
#include "signin/core/resources.h"
#include "signin/core/strings.h"
#include "signin/signin/sign_in.h"
#include "tests/platform/uikit/kit_fixture.h"
#include "tests/support/scoped_environment_variable.h"
#include "tests/support/snapshot.h"

namespace signin {
namespace {

namespace fs = std::filesystem;
using platform::Color;
using platform::Rect;
using platform::Size;

// Runs the sign-in button inside a real window and checks its geometry, constraints, states,
// colours, archiving and rendered pictures. The fixture builds a temporary main bundle whose
// Info.plist carries the callback scheme for this client ID and which links to the sign-in bundle,
// then puts up a window and a simulated person to tap in it. Tests add buttons to the screen's
// view through addButton and read the results back from the button or from its rendered pixels.
// The bundle must be in place before the first button or font is asked for, and the shared sign-in
// object has to be put back after use because it outlives a test.
constexpr const char* kClientID = "1234-button.apps.example.com";

// Answers only that presenting and dismissing are implemented; the tap test records the start of
// the sign-in through a hook and needs no more from it.
struct UIDelegate : SGNSignInUIDelegate {
  bool implementsPresentAndDismiss() const override { return true; }
};

class SignInButtonTest : public kittest::KitTest {
 protected:
  void SetUp() override {
    KitTest::SetUp();
    // The process ID and test name keep tests that run in parallel out of each other's
    // directories.
    home_ = fs::temp_directory_path() / ("signin_button_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same process ID and test name may have left, since
    // creating the symlink below fails if the name already exists.
    fs::remove_all(home_);
    fs::create_directories(home_ / "Main.bundle");
    homeVariable_.emplace("PELLORAN_HOME", home_.string());
    const std::string scheme = SGNSignInCallbackSchemes(kClientID).clientIdentifierScheme().value();
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the main bundle path is pointed at the directory.
    std::ofstream(home_ / "Main.bundle" / "Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
           "<key>CFBundleIdentifier</key><string>org.pelloran.button</string>"
           "<key>CFBundleURLTypes</key><array><dict><key>CFBundleURLSchemes</key><array><string>"
        << scheme << "</string></array></dict></array></dict></plist>";
    // The real resources are linked rather than copied, which lets the button find its font and
    // logo under the temporary main bundle.
    fs::create_directory_symlink(SIGNIN_BUNDLE_DIR, home_ / "Main.bundle" / kSGNFrameworkBundleName);
    platform::Bundle::setMainBundlePath((home_ / "Main.bundle").string());
    screen_ = std::make_shared<platform::ViewController>();
    window_ = std::make_shared<platform::Window>(Rect(0, 0, 390, 844));
    window_->setRootViewController(screen_);
    window_->makeKeyAndVisible();
    kittest::drain();
    person_ = std::make_unique<platform::Person>(window_, clock_);
  }
  void TearDown() override {
    // The hook set in the tap test captures a local vector by reference, so it must not stay
    // behind in the shared object.
    SGNSignIn::sharedInstance()->setInteractiveAuthorization(nullptr);
    person_.reset();
    window_.reset();
    screen_.reset();
    platform::Bundle::setMainBundlePath("");
    KitTest::TearDown();
    // The environment variable is put back only after the base fixture has torn down, and the
    // directory it names is deleted last.
    homeVariable_.reset();
    fs::remove_all(home_);
  }
  // The default 10 by 10 frame is smaller than the button allows, so a correct size afterwards can
  // only come from the button's own fitting. Style and scheme are set before the button joins the
  // view.
  std::shared_ptr<SGNSignInButton> addButton(std::int64_t style, std::int64_t scheme, Rect frame = Rect(20, 100, 10, 10)) {
    auto button = platform::View::make<SGNSignInButton>(frame);
    button->setStyle(style);
    button->setColorScheme(scheme);
    screen_->view()->addSubview(button);
    return button;
  }
  // Measures with the button's own font, so the expected widths follow the strings instead of
  // being written down as numbers.
  static double labelWidth(const std::string& text) {
    return platform::measureText(text, SGNSignInButton::buttonTextFont(), 0, 0).width;
  }

  fs::path home_;
  // Optional, so the variable can be set during SetUp and restored at a chosen point in TearDown
  // rather than at destruction.
  std::optional<testsupport::ScopedEnvironmentVariable> homeVariable_;
  std::shared_ptr<platform::ViewController> screen_;
  std::shared_ptr<platform::Window> window_;
  std::unique_ptr<platform::Person> person_;
};

TEST_F(SignInButtonTest, LabelIsDrawnInTheBundlesRobotoFont) {
  auto button = addButton(SGNSignInButtonStyleStandard, SGNSignInButtonColorSchemeLight);
  EXPECT_TRUE(platform::Font::fontWithName("Roboto-Bold", 14)) << "registered from the sign-in bundle";
  // Both lookups must give the same font; a silent fallback to another font would change the
  // measured label widths.
  EXPECT_EQ(*platform::Font::fontWithName("Roboto-Bold", 14), SGNSignInButton::buttonTextFont());
  EXPECT_EQ(SGNSignInStrings::signInString(), button->accessibilityLabel());
  EXPECT_EQ("SGNSignInButton", button->accessibilityIdentifier());
  EXPECT_EQ(kSGNAccessibilityTraitButton, button->accessibilityTraits());
  ASSERT_TRUE(button->icon()->image()) << "the logo from the bundle";
  EXPECT_EQ(Rect(9, 10, 29, 30), button->icon()->frame());
}

TEST_F(SignInButtonTest, SizesFollowStyleAndLabel) {
  // Asked before any button exists (as in a process of its own), the label font is already the bundle's.
  const platform::Font font = SGNSignInButton::buttonTextFont();
  const auto roboto = platform::Font::fontWithName("Roboto-Bold", 14);
  ASSERT_TRUE(roboto) << "asking for the label font registers the bundle's font";
  EXPECT_EQ(*roboto, font);
  // The minimum width is the label plus 76, rounded up: a label of 60.2 would give 137.
  const double standard = std::ceil(labelWidth(SGNSignInStrings::signInString()) + 76);
  const double wide = std::ceil(labelWidth(SGNSignInStrings::signInWithZuderuString()) + 76);
  struct Case {
    std::int64_t style;
    Size proposed;
    Size fitted;
  };
  // A labelled button never goes below its minimum width but accepts more, so a proposed 400 stays
  // 400. Height is 48 whatever is proposed, and icon-only is fixed in both directions.
  const Case cases[] = {
      {SGNSignInButtonStyleStandard, {10, 10}, {standard, 48}},
      {SGNSignInButtonStyleStandard, {400, 100}, {400, 48}},
      {SGNSignInButtonStyleWide, {10, 10}, {wide, 48}},
      {SGNSignInButtonStyleWide, {400, 10}, {400, 48}},
      {SGNSignInButtonStyleIconOnly, {10, 10}, {48, 48}},
      {SGNSignInButtonStyleIconOnly, {400, 100}, {48, 48}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "style " << c.style << " proposed " << c.proposed.width);
    auto button = addButton(c.style, SGNSignInButtonColorSchemeLight);
    EXPECT_EQ(c.fitted, button->sizeThatFits(c.proposed));
    button->setFrame(Rect(5, 7, c.proposed.width, c.proposed.height));
    EXPECT_EQ(Rect(5, 7, c.fitted.width, c.fitted.height), button->frame()) << "origin kept, size fitted";
    button->removeFromSuperview();
  }
  // Guards the checks below, which would prove nothing if both labels gave the same width.
  EXPECT_GT(wide, standard);
  auto button = addButton(SGNSignInButtonStyleStandard, SGNSignInButtonColorSchemeLight);
  EXPECT_EQ(standard, button->frame().size.width) << "a style change refits the frame";
  // No frame is set here, so the new width must come from the style change alone.
  button->setStyle(SGNSignInButtonStyleWide);
  EXPECT_EQ(wide, button->frame().size.width);
  EXPECT_EQ(SGNSignInStrings::signInWithZuderuString(), button->accessibilityLabel());
}

TEST_F(SignInButtonTest, OwnSizeConstraintsReplaceTheOwnersConflictingOnes) {
  using platform::LayoutAttribute;
  using platform::LayoutConstraint;
  using platform::LayoutRelation;
  // These two styles take different paths: the labelled one treats its width as a minimum, the
  // icon-only one as an exact value.
  for (const std::int64_t style : {SGNSignInButtonStyleStandard, SGNSignInButtonStyleIconOnly}) {
    SCOPED_TRACE(style);
    auto button = addButton(style, SGNSignInButtonColorSchemeDark);
    auto height = LayoutConstraint::make(button, LayoutAttribute::Height, LayoutRelation::Equal, nullptr,
                                         LayoutAttribute::NotAnAttribute, 1, 30);
    auto narrow = LayoutConstraint::make(button, LayoutAttribute::Width, LayoutRelation::Equal, nullptr,
                                         LayoutAttribute::NotAnAttribute, 1, 20);
    // At least 300 agrees with a minimum width but not with an exact 48, so this constraint should
    // survive only on the labelled button.
    auto broad = LayoutConstraint::make(button, LayoutAttribute::Width, LayoutRelation::GreaterThanOrEqual, nullptr,
                                        LayoutAttribute::NotAnAttribute, 1, 300);
    button->addConstraints({height, narrow, broad});
    // Adding constraints has to mark the button for an update; otherwise the layout pass below
    // would leave the conflicts in place.
    ASSERT_TRUE(button->needsUpdateConstraints());
    screen_->view()->layoutIfNeeded();
    button->layoutIfNeeded();
    EXPECT_FALSE(button->needsUpdateConstraints());
    // Plain pointers are enough because the constraints are compared by identity, and the locals
    // keep the owner's three alive even after the button drops them.
    std::vector<const LayoutConstraint*> held;
    for (const auto& c : button->constraints()) held.push_back(c.get());
    EXPECT_EQ(held.end(), std::find(held.begin(), held.end(), height.get())) << "owner's height replaced";
    EXPECT_EQ(held.end(), std::find(held.begin(), held.end(), narrow.get())) << "below the minimum width";
    const bool broadKept = std::find(held.begin(), held.end(), broad.get()) != held.end();
    EXPECT_EQ(style != SGNSignInButtonStyleIconOnly, broadKept) << "icon-only keeps no other width";
    // The button's own width and height make two, and the broad one makes three where it is kept.
    ASSERT_EQ(broadKept ? 3u : 2u, held.size());
    const LayoutConstraint* ownWidth = nullptr;
    const LayoutConstraint* ownHeight = nullptr;
    for (const auto* c : held) {
      if (c->identifier == kSGNSignInButtonWidthConstraintIdentifier) ownWidth = c;
      if (c->identifier == kSGNSignInButtonHeightConstraintIdentifier) ownHeight = c;
    }
    ASSERT_TRUE(ownWidth && ownHeight);
    EXPECT_EQ(button->minWidth(), ownWidth->constant);
    EXPECT_EQ(style == SGNSignInButtonStyleIconOnly ? LayoutRelation::Equal : LayoutRelation::GreaterThanOrEqual,
              ownWidth->relation);
    EXPECT_EQ(48, ownHeight->constant);
    // Calls the update directly a second time; constraints piling up with each layout pass would
    // show as a larger count.
    button->updateConstraints();
    EXPECT_EQ(held.size(), button->constraints().size()) << "an equal constraint is not added twice";
    button->removeFromSuperview();
  }
}

TEST_F(SignInButtonTest, TapStartsInteractiveSignInWithStyleAndScheme) {
  auto signIn = SGNSignIn::sharedInstance();
  signIn->setClientID(std::string(kClientID));
  auto ui = std::make_shared<UIDelegate>();
  signIn->setUIDelegate(ui);
  std::vector<SGNSignInInternalOptions> started;
  // The hook receives the options and stores a copy, which is what the checks below read.
  signIn->setInteractiveAuthorization([&](SGNSignIn&, const SGNSignInInternalOptions& o) { started.push_back(o); });
  struct Case {
    std::int64_t style, scheme;
    std::string gpbtn;
  };
  // The parameter is the style, a dot and the scheme, as numbers. Style 2 is icon-only and scheme
  // 1 is light, so that pair gives "2.1".
  const Case cases[] = {{1, 1, "1.1"}, {0, 0, "0.0"}, {2, 1, "2.1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gpbtn);
    // Emptied for each case, so the count of one below belongs to this tap alone.
    started.clear();
    auto button = addButton(c.style, c.scheme);
    ASSERT_TRUE(person_->tap(*button));
    ASSERT_EQ(1u, started.size());
    EXPECT_TRUE(started[0].interactive());
    ASSERT_TRUE(started[0].extraParams());
    const platform::Value* value = started[0].extraParams()->find("gpbtn");
    ASSERT_TRUE(value);
    EXPECT_EQ(c.gpbtn, value->stringValue());
    EXPECT_EQ(SGNSignInButtonStateNormal, button->buttonState()) << "normal again after the tap";
    button->removeFromSuperview();
  }
  signIn->setUIDelegate(nullptr);
}

TEST_F(SignInButtonTest, StateFollowsTouchesAndTheEnabledFlag) {
  auto button = addButton(SGNSignInButtonStyleWide, SGNSignInButtonColorSchemeDark);
  // Going down on the button or dragging back in presses it; dragging out or a cancelled touch
  // returns it to normal. The events are sent one by one so each change can be seen.
  button->sendActionsForControlEvents(platform::TouchDown);
  EXPECT_EQ(SGNSignInButtonStatePressed, button->buttonState());
  button->sendActionsForControlEvents(platform::TouchDragExit);
  EXPECT_EQ(SGNSignInButtonStateNormal, button->buttonState());
  button->sendActionsForControlEvents(platform::TouchDragEnter);
  EXPECT_EQ(SGNSignInButtonStatePressed, button->buttonState());
  button->sendActionsForControlEvents(platform::TouchCancel);
  EXPECT_EQ(SGNSignInButtonStateNormal, button->buttonState());

  // Holding the image here keeps the normal logo available for comparison after the button has
  // swapped it for the disabled one.
  auto normalLogo = std::dynamic_pointer_cast<platform::Image>(button->icon()->image());
  ASSERT_TRUE(normalLogo);
  auto enabledPicture = platform::Renderer::renderView(*button, 1);
  button->setEnabled(false);
  EXPECT_EQ(SGNSignInButtonStateDisabled, button->buttonState());
  auto darkLogo = std::dynamic_pointer_cast<platform::Image>(button->icon()->image());
  ASSERT_TRUE(darkLogo);
  ASSERT_NE(normalLogo, darkLogo);
  // Where the logo is opaque, the disabled one is black at 40 %; clear stays clear. The disabled logo is
  // drawn at the screen's scale, so only pixels between neighbours of their own kind are compared.
  const double ratio = darkLogo->scale() / normalLogo->scale();
  // True when the pixel and its left and right neighbours all have the given alpha. Clamping makes
  // a pixel at the border compare with itself instead of reading outside the image. Soft edges
  // match neither 1 nor 0 and are skipped.
  auto uniform = [&](int x, int y, double alpha) {
    for (int dy = 0; dy <= 0; ++dy) {
      for (int dx = -1; dx <= 1; ++dx) {
        const int nx = std::clamp(x + dx, 0, normalLogo->pixelWidth() - 1);
        const int ny = std::clamp(y + dy, 0, normalLogo->pixelHeight() - 1);
        if (normalLogo->colorAt(nx, ny).alpha != alpha) return false;
      }
    }
    return true;
  };
  int checked = 0;
  for (int y = 0; y < normalLogo->pixelHeight(); ++y) {
    for (int x = 0; x < normalLogo->pixelWidth(); ++x) {
      const Color d = darkLogo->colorAt(int((x + 0.5) * ratio), int((y + 0.5) * ratio));
      if (uniform(x, y, 1)) {
        ++checked;
        EXPECT_NEAR(0.4, d.alpha, 0.02);
        EXPECT_NEAR(0, d.red + d.green + d.blue, 0.05);
      } else if (uniform(x, y, 0)) {
        EXPECT_EQ(0, d.alpha);
      }
    }
  }
  // Without this the loop could pass by finding no opaque pixel to compare.
  EXPECT_GT(checked, 10);
  auto disabledPicture = platform::Renderer::renderView(*button, 1);
  ASSERT_TRUE(enabledPicture && disabledPicture);
  const int mid = enabledPicture->pixelWidth() / 2;
  // Below the background's inset: the enabled shadow, nothing when disabled; inside: the table's grey.
  EXPECT_GT(enabledPicture->colorAt(mid, 45).alpha, 0.05);
  EXPECT_EQ(0, disabledPicture->colorAt(mid, 45).alpha);
  // At scale 1 a pixel is a point, so row 6 of the middle column lies in the background. 0x14 is
  // 20, and 20 / 255 is an alpha of about 0.08.
  const Color grey = disabledPicture->colorAt(mid, 6);
  EXPECT_NEAR(0x14 / 255.0, grey.alpha, 0.01);
  EXPECT_EQ(Color::rgba(0x42 / 255.0, 0x85 / 255.0, 0xF4 / 255.0, 1), enabledPicture->colorAt(mid, 6));

  // A touch that arrives while the button is disabled must not linger: enabling it again gives the
  // normal state, not the pressed one.
  button->sendActionsForControlEvents(platform::TouchDown);
  button->setEnabled(true);
  EXPECT_EQ(SGNSignInButtonStateNormal, button->buttonState());
  // Compares a pixel rather than the pointer, so the button may return an equal image that is a
  // new object.
  EXPECT_EQ(normalLogo->pixel(9, 9), std::dynamic_pointer_cast<platform::Image>(button->icon()->image())->pixel(9, 9));
}

// The tint helper on its own: multiply darkens through the colour and thins by its alpha only where the
// image is; other modes fill inside the image's shape; cap insets carry over.
TEST_F(SignInButtonTest, TintedImageKeepsShapeAndCapInsets) {
  auto source = platform::ImageRenderer({10, 10}, 1).image([](platform::GraphicsContext& c) {
    c.setFillColor(Color::rgba(1, 1, 0, 1));
    c.fillRect(Rect(0, 0, 5, 10));  // left half yellow, right half clear
  });
  ASSERT_TRUE(source);
  struct Case {
    platform::BlendMode mode;
    Color color;
    Color expectedLeft;
  };
  // Multiply works channel by channel on yellow (1, 1, 0): with (0.5, 1, 1) it gives (0.5, 1, 0),
  // and black at 0.4 gives black that keeps the 0.4 alpha. Normal simply replaces the yellow with
  // blue.
  const Case cases[] = {
      {platform::BlendMode::Multiply, Color::white(0, 0.4), Color::rgba(0, 0, 0, 0.4)},
      {platform::BlendMode::Multiply, Color::rgba(0.5, 1, 1, 1), Color::rgba(0.5, 1, 0, 1)},
      {platform::BlendMode::Normal, Color::rgba(0, 0, 1, 1), Color::rgba(0, 0, 1, 1)},
  };
  for (const Case& c : cases) {
    auto tinted = sgn_imageWithBlendMode(source, c.mode, c.color);
    ASSERT_TRUE(tinted);
    EXPECT_EQ(source->size(), tinted->size());
    // The tinted image may have a different scale from its source, so points are turned into its
    // pixels. At scale 2, points 2 and 8 become columns 4 and 16, well away from the colour edge
    // at column 10.
    const int s = int(tinted->scale());
    const Color left = tinted->colorAt(2 * s, 5 * s), right = tinted->colorAt(8 * s, 5 * s);
    EXPECT_NEAR(c.expectedLeft.red, left.red, 0.02);
    EXPECT_NEAR(c.expectedLeft.green, left.green, 0.02);
    EXPECT_NEAR(c.expectedLeft.blue, left.blue, 0.02);
    EXPECT_NEAR(c.expectedLeft.alpha, left.alpha, 0.02);
    EXPECT_EQ(0, right.alpha) << "nothing where the image is clear";
  }
  auto capped = source->resizable(platform::EdgeInsets{2, 3, 2, 3});
  auto tinted = sgn_imageWithBlendMode(capped, platform::BlendMode::Multiply, Color::white(0, 0.4));
  ASSERT_TRUE(tinted);
  EXPECT_EQ(capped->capInsets(), tinted->capInsets());
  // A source without cap insets must come back without them.
  EXPECT_EQ(platform::EdgeInsets{}, sgn_imageWithBlendMode(source, platform::BlendMode::Normal, Color::white(0))->capInsets());
}

TEST_F(SignInButtonTest, ColourTableEntries) {
  // The expected colours are written out as numbers, so a reordered table fails here. This entry
  // is the same blue the state test finds in the enabled dark button's background.
  EXPECT_EQ(Color::rgba(0x42 / 255.0, 0x85 / 255.0, 0xF4 / 255.0, 1), SGNSignInButtonColor(0, 0, 0));
  EXPECT_EQ(Color::rgba(1, 1, 1, 1), SGNSignInButtonColor(0, 2, 1));
  EXPECT_EQ(Color::rgba(0x33 / 255.0, 0x67 / 255.0, 0xD6 / 255.0, 1), SGNSignInButtonColor(0, 2, 0));
  // 0x66 is 102, and 102 / 255 is exactly 0.4, the alpha also expected of the disabled logo.
  EXPECT_EQ(Color::rgba(0, 0, 0, 0x66 / 255.0), SGNSignInButtonColor(1, 1, 1));
  EXPECT_EQ(Color::rgba(0xEE / 255.0, 0xEE / 255.0, 0xEE / 255.0, 1), SGNSignInButtonColor(1, 2, 0));
  EXPECT_EQ(Color::rgba(0, 0, 0, 0x89 / 255.0), SGNSignInButtonColor(1, 0, 1));
}

TEST_F(SignInButtonTest, ArchivingKeepsStyleSchemeAndState) {
  // Decoding asks for the class by name, so the class is registered before the archive is read
  // back.
  SGNSignInButton::registerArchiveClass();
  auto button = addButton(SGNSignInButtonStyleIconOnly, SGNSignInButtonColorSchemeDark);
  // Pressing first gives the archive a state other than normal, which shows that the state is
  // stored and not just reset on decoding.
  button->sendActionsForControlEvents(platform::TouchDown);
  platform::Error error;
  auto data = platform::KeyedArchiver::archivedDataWithRootObject(
      platform::Value(std::static_pointer_cast<platform::SecureCoding>(button)), &error);
  ASSERT_TRUE(data);
  auto decoded = platform::KeyedUnarchiver::unarchivedObjectOfClass(kSGNSignInButtonClassName, *data, &error)
                     .objectAs<SGNSignInButton>();
  // A failed decode or an object of another type must stop the test here, before the pointer is
  // used.
  ASSERT_TRUE(decoded);
  EXPECT_EQ(SGNSignInButtonStyleIconOnly, decoded->style());
  EXPECT_EQ(SGNSignInButtonColorSchemeDark, decoded->colorScheme());
  EXPECT_EQ(SGNSignInButtonStatePressed, decoded->buttonState());
}

// Pictures of every style in both schemes, checked against the references beside this test.
TEST_F(SignInButtonTest, Snapshots) {
  // Indexed by style and then scheme, so the row and column order must match the numeric
  // constants: names[1][0] is the wide button in the dark scheme.
  const char* names[3][2] = {{"standard_dark", "standard_light"}, {"wide_dark", "wide_light"},
                             {"icon_dark", "icon_light"}};
  screen_->view()->setBackgroundColor(Color::white(0.9));
  for (std::int64_t style = 0; style < 3; ++style) {
    for (std::int64_t scheme = 0; scheme < 2; ++scheme) {
      auto button = addButton(style, scheme);
      // Rendered at scale 2, so the reference pictures have two pixels to a point and must be made
      // at the same scale.
      auto picture = platform::Renderer::renderView(*button, 2);
      ASSERT_TRUE(picture);
      EXPECT_TRUE(testsupport::matchesSnapshot(
          *picture, std::string("signin/button/reference/") + names[style][scheme] + ".png", {8, 0.01}));
      // Removed after each picture, so the screen holds one button at a time.
      button->removeFromSuperview();
    }
  }
}

}  // namespace
}  // namespace signin
