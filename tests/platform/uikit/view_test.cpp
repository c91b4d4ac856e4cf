/*
 * Builds small view trees by hand and compares what the views report with exact values worked out
 * from the frames given. Tests that need window coordinates, a layout pass or keyboard focus put
 * their views in a Window of fixed size; the others work on detached trees. Later assertions in a
 * test usually build on the state left by earlier ones, so the order of statements matters. Two
 * small helper classes count layout passes and touches, and the last test watches the change
 * counter while one tree is altered step by step.
 */
#include <gtest/gtest.h>

#include <typeindex>

#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "kit_fixture.h"
#include "platform/uikit/controls.h"
#include "platform/uikit/view.h"
#include "platform/uikit/window.h"

namespace platform {
namespace {

using kittest::KitTest;

class ViewTest : public KitTest {};

TEST_F(ViewTest, FrameBoundsCentreAndTransformStayConsistent) {
  auto v = View::make(Rect(10, 20, 100, 50));
  EXPECT_EQ(v->bounds(), Rect(0, 0, 100, 50));
  EXPECT_EQ(v->center(), (Point{60, 45}));
  v->setCenter({100, 100});
  EXPECT_EQ(v->frame(), Rect(50, 75, 100, 50));
  // Changing the bounds keeps the centre at (100, 100), so the frame's origin moves: 100 - 40 / 2
  // = 80.
  v->setBounds(Rect(0, 0, 40, 40));
  EXPECT_EQ(v->frame(), Rect(80, 80, 40, 40));
  // The scale works about the centre: 40 * 2 = 80 wide, with its origin at 100 - 80 / 2 = 60.
  v->setTransform(AffineTransform::scale(2, 2));
  EXPECT_EQ(v->frame(), Rect(60, 60, 80, 80));
}

TEST_F(ViewTest, SubviewOrderTagsAndMoves) {
  auto root = View::make(Rect(0, 0, 300, 300));
  auto a = View::make(), b = View::make(), c = View::make();
  a->setTag(1);
  b->setTag(2);
  c->setTag(3);
  root->addSubview(a);
  root->addSubview(b);
  // Index 0 is the back, so the order becomes c, a, b; the two moves below make it a, b, c and
  // then b, a, c.
  root->insertSubview(c, 0);
  ASSERT_EQ(root->subviews().size(), 3u);
  EXPECT_EQ(root->subviews()[0], c);
  root->bringSubviewToFront(c.get());
  EXPECT_EQ(root->subviews().back(), c);
  root->sendSubviewToBack(b.get());
  EXPECT_EQ(root->subviews().front(), b);
  auto inner = View::make();
  inner->setTag(42);
  b->addSubview(inner);
  // The search goes below direct children: inner sits under b, two levels down.
  EXPECT_EQ(root->viewWithTag(42), inner.get());
  EXPECT_EQ(root->viewWithTag(99), nullptr);
  // Moving to another parent leaves the first one.
  a->addSubview(inner);
  EXPECT_TRUE(b->subviews().empty());
  EXPECT_EQ(inner->superview(), a.get());
  inner->removeFromSuperview();
  EXPECT_EQ(inner->superview(), nullptr);
  // A view cannot become its own ancestor's child.
  a->addSubview(root);
  EXPECT_EQ(root->superview(), nullptr);
}

TEST_F(ViewTest, ConversionAndHitTesting) {
  auto window = std::make_shared<Window>(Rect(0, 0, 400, 800));
  window->setHidden(false);  // a hidden window takes no touches
  auto panel = View::make(Rect(50, 100, 200, 200));
  auto button = View::make<Button>(ButtonType::System, Rect(10, 10, 80, 40));
  panel->addSubview(button);
  window->addSubview(panel);
  // A null target means window coordinates: the panel's (50, 100) plus the button's (10, 10).
  EXPECT_EQ(button->convertPointTo({0, 0}, nullptr), (Point{60, 110}));
  EXPECT_EQ(panel->convertPointFrom({65, 115}, nullptr), (Point{15, 15}));
  EXPECT_EQ(button->convertRectTo(button->bounds(), window.get()), Rect(60, 110, 80, 40));
  EXPECT_EQ(window->hitTest({70, 120}), button.get());
  // Inside the panel, which spans x 50 to 250 and y 100 to 300, but outside the button.
  EXPECT_EQ(window->hitTest({200, 250}), panel.get());
  EXPECT_EQ(window->hitTest({5, 5}), window.get());
  button->setHidden(true);
  EXPECT_EQ(window->hitTest({70, 120}), panel.get());
  button->setHidden(false);
  // Disabling the panel takes its whole subtree out of hit testing, so the button is skipped too
  // although it is visible again.
  panel->setUserInteractionEnabled(false);
  EXPECT_EQ(window->hitTest({70, 120}), window.get());
  panel->setUserInteractionEnabled(true);
  panel->setAlpha(0);
  EXPECT_EQ(window->hitTest({70, 120}), window.get());
  // A scaled view converts through its transform.
  panel->setAlpha(1);
  // The centre (150, 200) stays put while the corner's distance from it grows from 100 to 200 on
  // both axes: 150 - 200 = -50 and 200 - 200 = 0.
  panel->setTransform(AffineTransform::scale(2, 2));
  EXPECT_EQ(panel->convertPointTo({0, 0}, nullptr), (Point{-50, 0}));
}

TEST_F(ViewTest, SafeAreaInsetsComeFromTheWindowAndControllers) {
  auto window = std::make_shared<Window>(Rect(0, 0, 390, 844));
  window->setWindowSafeAreaInsets({47, 0, 34, 0});
  auto full = View::make(window->bounds());
  auto middle = View::make(Rect(0, 100, 390, 600));
  auto top = View::make(Rect(0, 20, 390, 100));
  window->addSubview(full);
  full->addSubview(middle);
  full->addSubview(top);
  EXPECT_EQ(full->safeAreaInsets(), (EdgeInsets{47, 0, 34, 0}));
  // This view spans y 100 to 700, clear of the top 47 and the bottom 34 points, so nothing is left
  // to inset.
  EXPECT_EQ(middle->safeAreaInsets(), (EdgeInsets{0, 0, 0, 0}));
  // Only the overlap counts: the view starts 20 points down, leaving 47 - 20 = 27.
  EXPECT_EQ(top->safeAreaInsets(), (EdgeInsets{27, 0, 0, 0}));
  // The extra 44 adds to the window's 47 and passes on to subviews: 91 for full, 91 - 20 = 71 for
  // top.
  full->setAdditionalSafeAreaInsets({44, 0, 0, 0});
  EXPECT_EQ(full->safeAreaInsets(), (EdgeInsets{91, 0, 34, 0}));
  EXPECT_EQ(top->safeAreaInsets(), (EdgeInsets{71, 0, 0, 0}));
  EXPECT_EQ(full->safeAreaLayoutGuide()->layoutFrame(), Rect(0, 91, 390, 844 - 91 - 34));
}

TEST_F(ViewTest, AutoresizingMasksFollowTheSuperview) {
  struct Case {
    unsigned mask;
    Rect expected;
  };
  // The parent grows by 100 on both axes and only the flexible parts take up the growth. With both
  // vertical margins flexible they share it in proportion to their old sizes, 10 above and 60
  // below, so the top one gains 100 * 10 / 70.
  const Case cases[] = {
      {AutoresizingNone, Rect(10, 10, 80, 30)},
      {FlexibleWidth, Rect(10, 10, 180, 30)},
      {FlexibleLeftMargin, Rect(110, 10, 80, 30)},
      {FlexibleWidth | FlexibleHeight, Rect(10, 10, 180, 130)},
      {FlexibleTopMargin | FlexibleBottomMargin, Rect(10, 10 + 100.0 * 10 / 70, 80, 30)},
  };
  for (const auto& c : cases) {
    auto parent = View::make(Rect(0, 0, 100, 100));
    auto child = View::make(Rect(10, 10, 80, 30));
    child->setAutoresizingMask(c.mask);
    // The child has to be attached before the resize, because the mask acts on the change in the
    // parent's size.
    parent->addSubview(child);
    parent->setFrame(Rect(0, 0, 200, 200));
    EXPECT_EQ(child->frame(), c.expected) << "mask " << c.mask;
  }
}

// Counts layout passes, and reports a fixed fitting size whatever size it is offered, so the
// result of sizeToFit is known in advance.
class CountingView : public View {
 public:
  using View::View;
  void layoutSubviews() override {
    View::layoutSubviews();
    ++layouts;
  }
  Size sizeThatFits(Size) const override { return {33, 22}; }
  int layouts = 0;
};

TEST_F(ViewTest, LayoutPassRunsOncePerInvalidationAndSizeToFitUsesSizeThatFits) {
  auto window = std::make_shared<Window>(Rect(0, 0, 300, 300));
  auto v = View::make<CountingView>(Rect(5, 5, 10, 10));
  window->addSubview(v);
  window->layoutIfNeeded();
  EXPECT_EQ(v->layouts, 1);
  // Nothing was invalidated since the last pass, so this one must not reach the view.
  window->layoutIfNeeded();
  EXPECT_EQ(v->layouts, 1);
  v->setNeedsLayout();
  kittest::drain();  // the run loop's turn lays out the window
  EXPECT_EQ(v->layouts, 2);
  // The origin stays at (5, 5); only the size changes.
  v->sizeToFit();
  EXPECT_EQ(v->frame(), Rect(5, 5, 33, 22));
}

// A responder that is not a view; it stands in as a view's owner and counts the touches that climb
// to it.
class Chain : public Responder {
 public:
  void touchesBegan(const std::vector<const Touch*>&, const Event&) override { ++began; }
  int began = 0;
};

TEST_F(ViewTest, ResponderChainReachesTheOwnerAndEndEditingResigns) {
  // setOwner gets a raw pointer, so this local keeps the owner alive; being declared before root,
  // it also outlives that variable.
  auto owner = std::make_shared<Chain>();
  auto root = View::make(Rect(0, 0, 100, 100));
  root->setOwner(owner.get(), nullptr);
  auto leaf = View::make(Rect(0, 0, 10, 10));
  root->addSubview(leaf);
  EXPECT_EQ(leaf->nextResponder(), root.get());
  EXPECT_EQ(root->nextResponder(), owner.get());
  Touch t;
  // Neither leaf nor root handles the touch, so it climbs from leaf through root to the owner and
  // is counted once.
  leaf->touchesBegan({&t}, Event{});
  EXPECT_EQ(owner->began, 1);

  auto window = std::make_shared<Window>(Rect(0, 0, 300, 300));
  auto field = View::make<TextField>(Rect(0, 0, 100, 30));
  window->addSubview(field);
  EXPECT_TRUE(field->becomeFirstResponder());
  EXPECT_TRUE(Keyboard::isVisible());
  // Called on the window rather than the field: it has to find the first responder below itself.
  EXPECT_TRUE(window->endEditing(true));
  EXPECT_FALSE(field->isFirstResponder());
  EXPECT_FALSE(Keyboard::isVisible());
}

TEST_F(ViewTest, AssociatedValuesAreKeptPerView) {
  auto v = View::make();
  EXPECT_EQ(v->associatedValue("reporter"), nullptr);
  v->setAssociatedValue("reporter", std::make_shared<int>(7));
  EXPECT_EQ(*v->associatedValueAs<int>("reporter"), 7);
  // A typed read refuses a value stored with another type, and tells which type is there.
  EXPECT_EQ(*v->checkedAssociatedValue<int>("reporter"), 7);
  EXPECT_EQ(v->checkedAssociatedValue<std::string>("reporter"), nullptr);
  // type_index has no default constructor, so void serves as a start value that the lookup
  // overwrites.
  std::type_index type = typeid(void);
  ASSERT_TRUE(v->associatedValueType("reporter", &type));
  EXPECT_EQ(type, std::type_index(typeid(int)));
  // Storing under the same key replaces the recorded type along with the value, so the int read
  // now fails.
  v->setAssociatedValue("reporter", std::make_shared<std::string>("screen"));
  EXPECT_EQ(v->checkedAssociatedValue<int>("reporter"), nullptr);
  EXPECT_EQ(*v->checkedAssociatedValue<std::string>("reporter"), "screen");
  // Storing null removes the entry, type included.
  v->setAssociatedValue("reporter", nullptr);
  EXPECT_EQ(v->associatedValue("reporter"), nullptr);
  EXPECT_FALSE(v->associatedValueType("reporter", &type));
}

using ViewDeathTest = ViewTest;

// googletest runs suites whose names end in DeathTest ahead of the others, hence the alias used as
// the fixture name.
TEST_F(ViewDeathTest, CallFromAnotherThreadStopsTheProcess) {
  // This style runs the test afresh in a new process instead of only forking, which suits a
  // statement that starts a thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto v = View::make(Rect(0, 0, 10, 10));
  // The statement runs in the child process, and its error output must match the text; the join
  // keeps the child waiting until the call has been made.
  EXPECT_DEATH(
      {
        std::thread t([&] { v->setFrame(Rect(0, 0, 20, 20)); });
        t.join();
      },
      "View::setFrame called off the main thread");
}

}  // namespace
}  // namespace platform

// The window shell redraws when this count moves: what changes a picture must move it.
TEST(TreeChangesTest, ChangesThatAlterAPictureAreCounted) {
  using namespace platform;
  auto root = View::make<View>(Rect(0, 0, 100, 100));
  auto label = View::make<Label>(Rect(0, 0, 50, 20));
  // The steps run in order on the same two views: the first attaches the label, so the later ones
  // change a view inside the tree, and the last needs it still attached. Each step must set a
  // value that differs from the current one, or there would be no change to count.
  const std::vector<std::pair<const char*, std::function<void()>>> changes = {
      {"subview added", [&] { root->addSubview(label); }},
      {"frame", [&] { label->setFrame(Rect(5, 5, 50, 20)); }},
      {"hidden", [&] { label->setHidden(true); }},
      {"alpha", [&] { label->setAlpha(0.5); }},
      {"text", [&] { label->setText("Changed"); }},
      {"background", [&] { root->setBackgroundColor(Color::whiteColor()); }},
      {"removed", [&] { label->removeFromSuperview(); }},
  };
  for (const auto& [what, change] : changes) {
    const auto before = TreeChanges::count();
    change();
    // Only a difference is required, since one change may move the count by more than one.
    EXPECT_NE(before, TreeChanges::count()) << what;
  }
}
