/*
 * Checks that layout constraints turn into the expected frames. Each test builds a small view
 * tree, switches off autoresizing translation on the constrained views, activates constraints made
 * from anchors or visual format text, runs layoutIfNeeded and compares frames. Changes to a frame,
 * an inset, the orientation or a constant are read after another layout pass. The expected numbers
 * follow from a 390 by 844 phone screen and its safe area insets, or from the root view's own
 * size.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "kit_fixture.h"
#include "platform/foundation/exception.h"
#include "platform/uikit/constraints.h"
#include "platform/uikit/control.h"
#include "platform/uikit/view_controller.h"

namespace platform {
namespace {

using kittest::KitTest;

class ConstraintsTest : public KitTest {};

// Header, body and footer stacked in the safe area: fixed header and footer heights, a body of at
// least 50 points taking the rest, all inset 16 from the safe area's sides.
class StackScreen : public ViewController {
 public:
  void viewDidLoad() override {
    auto root = view();
    // The loop goes over the addresses of the fields so that it can create the views in them; the
    // tests read the frames through those fields later.
    for (auto* v : {&header, &body, &footer}) {
      *v = std::make_shared<View>();
      (*v)->setTranslatesAutoresizingMaskIntoConstraints(false);
      root->addSubview(*v);
    }
    const auto safe = safeAreaAnchorsOf(root);
    std::vector<std::shared_ptr<LayoutConstraint>> cs;
    for (auto& v : {header, body, footer}) {
      cs.push_back(anchorsOf(v).leading().constraintEqualToAnchor(safe.leading(), 16));
      // Offsets are added to the other anchor, so trailing and bottom distances are negative:
      // safe.trailing - 16 lies 16 points inside the edge.
      cs.push_back(anchorsOf(v).trailing().constraintEqualToAnchor(safe.trailing(), -16));
    }
    cs.push_back(anchorsOf(header).top().constraintEqualToAnchor(safe.top(), 8));
    cs.push_back(anchorsOf(header).height().constraintEqualToConstant(44));
    cs.push_back(anchorsOf(footer).bottom().constraintEqualToAnchor(safe.bottom(), -8));
    cs.push_back(anchorsOf(footer).height().constraintEqualToConstant(60));
    // The body gets its height from its two neighbours; the constraint of at least 50 is just a
    // floor under that result.
    cs.push_back(anchorsOf(body).top().constraintEqualToAnchor(anchorsOf(header).bottom(), 8));
    cs.push_back(anchorsOf(body).bottom().constraintEqualToAnchor(anchorsOf(footer).top(), -8));
    cs.push_back(anchorsOf(body).height().constraintGreaterThanOrEqualToConstant(50));
    // This names the constraint pushed last, so it has to come directly after that push.
    cs.back()->identifier = "bodyMinimum";
    LayoutConstraint::activateConstraints(cs);
  }
  std::shared_ptr<View> header, body, footer;
};

TEST_F(ConstraintsTest, ThreeViewStackInPortraitAndLandscapeWithSafeAreaInsets) {
  auto window = std::make_shared<Window>();
  auto screen = std::make_shared<StackScreen>();
  window->setRootViewController(screen);
  window->makeKeyAndVisible();
  window->layoutIfNeeded();
  // Portrait phone: insets 47 top, 34 bottom.
  EXPECT_EQ(screen->header->frame(), Rect(16, 55, 358, 44));
  // The header starts at 47 + 8 = 55 and is 390 - 32 = 358 wide. The footer starts at 742, so the
  // body runs from 55 + 44 + 8 = 107 to 734, a height of 627.
  EXPECT_EQ(screen->footer->frame(), Rect(16, 844 - 34 - 8 - 60, 358, 60));
  EXPECT_EQ(screen->body->frame(), Rect(16, 107, 358, (844 - 34 - 8 - 60 - 8) - 107));
  // Landscape: 47 on each side, 21 at the bottom, none at the top.
  Device::current().setOrientation(DeviceOrientation::LandscapeLeft);
  window->layoutIfNeeded();
  EXPECT_EQ(screen->header->frame(), Rect(47 + 16, 8, 844 - 94 - 32, 44));
  EXPECT_EQ(screen->footer->frame(), Rect(47 + 16, 390 - 21 - 8 - 60, 844 - 94 - 32, 60));
  // With no top inset the body starts at 8 + 44 + 8 = 60 and ends at 293, so its 233 points stay
  // well above the minimum of 50.
  EXPECT_EQ(screen->body->frame().minY(), 60);
  EXPECT_EQ(screen->body->frame().maxY(), 390 - 21 - 8 - 60 - 8);
  // A controller's additional insets move the stack too.
  screen->setAdditionalSafeAreaInsets({20, 0, 0, 0});
  window->layoutIfNeeded();
  // The additional top inset of 20 is added to the window's 0, and the header's own offset of 8
  // follows.
  EXPECT_EQ(screen->header->frame().minY(), 28);
  // The device object is shared, so the orientation is put back before the test ends.
  Device::current().setOrientation(DeviceOrientation::Portrait);
}

TEST_F(ConstraintsTest, VisualFormatChainsWidthsAndAlignment) {
  auto root = View::make(Rect(0, 0, 400, 300));
  auto a = View::make<Label>(), b = View::make<Label>();
  // The text gives this label the intrinsic width that the expectations use; the other label has
  // none and gets its width from the constraints.
  static_cast<Label&>(*a).setText("Name");
  for (auto& v : {a, b}) {
    v->setTranslatesAutoresizingMaskIntoConstraints(false);
    root->addSubview(v);
  }
  const std::map<std::string, std::shared_ptr<View>> views{{"a", a}, {"b", b}};
  const std::map<std::string, double> metrics{{"padding", 120}};
  // Read from left to right: 10 points, a, the standard gap, b with at least 120 points, and 10
  // points to the right edge. AlignAllTop ties b's top to a's, which is why b needs no vertical
  // position of its own.
  auto h = LayoutConstraint::constraintsWithVisualFormat("H:|-10-[a]-[b(>=padding)]-10-|", AlignAllTop, metrics, views);
  auto v = LayoutConstraint::constraintsWithVisualFormat("V:|-20-[a(30)]", AlignNone, metrics, views);
  auto bh = LayoutConstraint::constraintsWithVisualFormat("V:[b(30)]", AlignNone, metrics, views);
  ASSERT_FALSE(h.empty());
  LayoutConstraint::activateConstraints(h);
  LayoutConstraint::activateConstraints(v);
  LayoutConstraint::activateConstraints(bh);
  EXPECT_TRUE(h.front()->isActive());
  root->layoutIfNeeded();
  const double nameWidth = a->intrinsicContentSize().width;
  EXPECT_EQ(a->frame(), Rect(10, 20, nameWidth, 30));
  // The plain "-" in the format stands for a gap of 8 points.
  EXPECT_EQ(b->frame().minX(), 10 + nameWidth + 8);
  EXPECT_EQ(b->frame().maxX(), 390);
  EXPECT_EQ(b->frame().minY(), 20);  // aligned to a's top
  // The minimum width holds when the room shrinks.
  root->setFrame(Rect(0, 0, 150, 300));
  root->layoutIfNeeded();
  // The room left for a is 150 - 10 - 8 - 120 - 10 = 2 points, so a is squeezed below its text
  // width and b keeps its minimum.
  EXPECT_EQ(b->frame().width(), 120);
  // Deactivating removes it from its holder.
  LayoutConstraint::deactivateConstraints(h);
  EXPECT_FALSE(h.front()->isActive());

  // Unknown names and bad text raise.
  EXPECT_THROW(LayoutConstraint::constraintsWithVisualFormat("H:[zz]", 0, metrics, views), Exception);
  // Here the view is known and the metric is not; the next line has both names out of play and
  // leaves the bracket open.
  EXPECT_THROW(LayoutConstraint::constraintsWithVisualFormat("H:[a(>=nope)]", 0, metrics, views), Exception);
  EXPECT_THROW(LayoutConstraint::constraintsWithVisualFormat("H:[a", 0, metrics, views), Exception);
}

TEST_F(ConstraintsTest, CentringAndFixedSizes) {
  auto root = View::make(Rect(0, 0, 300, 200));
  auto box = View::make();
  box->setTranslatesAutoresizingMaskIntoConstraints(false);
  root->addSubview(box);
  LayoutConstraint::activateConstraints({
      anchorsOf(box).centerX().constraintEqualToAnchor(anchorsOf(root).centerX()),
      anchorsOf(box).centerY().constraintEqualToAnchor(anchorsOf(root).centerY(), 10),
      anchorsOf(box).width().constraintEqualToConstant(100),
      anchorsOf(box).height().constraintEqualToAnchorMultiplier(anchorsOf(root).height(), 0.5),
  });
  root->layoutIfNeeded();
  // The centre lies at 150 and 100 + 10 = 110, and the height is 200 * 0.5 = 100, so the origin is
  // 150 - 50 = 100 and 110 - 50 = 60.
  EXPECT_EQ(box->frame(), Rect(100, 60, 100, 100));
  // Of two equal widths the required one wins over the lower priority.
  auto weak = anchorsOf(box).width().constraintEqualToConstant(40);
  weak->priority = kLayoutPriorityDefaultHigh;
  weak->setActive(true);
  root->layoutIfNeeded();
  EXPECT_EQ(box->frame().width(), 100);
  // A constant changed later moves it at the next pass.
  root->constraints()[0]->setConstant(20);
  root->layoutIfNeeded();
  // The first constraint held by the root is the horizontal centring, the first one activated. A
  // constant of 20 moves the origin to 150 + 20 - 50 = 120; another activation order above would
  // change a different constraint.
  EXPECT_EQ(box->frame().minX(), 120);
}

}  // namespace
}  // namespace platform
