/*
 * Checks how view controllers are shown, covered, replaced and removed: navigation, tabs, pages,
 * presentations, alerts, popovers, storyboard segues and rotation. Most tests put Recording
 * controllers into the fixture's window; these append each life cycle call to one shared list, and
 * take() hands over and clears that list, so every comparison covers the calls since the last one.
 * Animated moves finish when the test advances the fixture's clock. An expectation before an
 * advance therefore describes the start of a move, and one after it the end.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kit_fixture.h"
#include "platform/foundation/exception.h"
#include "platform/notifications/notification_center.h"
#include "platform/runtime/implementation_table.h"
#include "platform/system/system_log.h"
#include "platform/graphics/image.h"
#include "platform/system/application.h"
#include "platform/uikit/alert.h"
#include "platform/uikit/clipboard.h"
#include "platform/uikit/navigation.h"
#include "platform/uikit/page_view_controller.h"
#include "platform/uikit/person.h"
#include "platform/uikit/storyboard.h"
#include "platform/uikit/view_controller.h"
#include "platform/uikit/window.h"

// An application's screen: outside the kit's namespace, so it belongs to the main bundle.
namespace kitapp {
class NamedScreenController : public platform::ViewController {};
}  // namespace kitapp

namespace platform {
namespace {

using kittest::KitTest;

// Shared by the recording controllers of a test, because the order of calls between different
// controllers is what the tests compare. The fixture empties it before each test.
std::vector<std::string> gCalls;

// A controller that writes its name and the call into gCalls. Its overrides mostly replace the
// base methods without calling them; viewWillTransitionToSize is the exception, since the base has
// work to do there.
class Recording : public ViewController {
 public:
  // The name is also the title, so other code that sees the controller, such as presentationDidEnd
  // or a tab bar delegate, can be matched to it by title.
  explicit Recording(std::string name) : name_(std::move(name)) { setTitle(name_); }
  void viewDidLoad() override { gCalls.push_back(name_ + ".viewDidLoad"); }
  void viewWillAppear(bool) override { gCalls.push_back(name_ + ".viewWillAppear"); }
  void viewDidAppear(bool) override { gCalls.push_back(name_ + ".viewDidAppear"); }
  // The suffix appears when the controller is being removed from its parent, as in a pop. A
  // controller merely covered by a push gets the plain line, so the expected lists tell the two
  // apart.
  void viewWillDisappear(bool) override {
    gCalls.push_back(name_ + ".viewWillDisappear" + (isMovingFromParentViewController() ? " (leaving)" : ""));
  }
  void viewDidDisappear(bool) override { gCalls.push_back(name_ + ".viewDidDisappear"); }
  void presentationDidEnd(const ViewController& dismissed) override {
    gCalls.push_back(name_ + ".presentationDidEnd " + dismissed.title());
  }
  // The completion copies the name instead of using this, because it runs later, when the
  // transition ends. The base is called after the line is recorded and passes the change on to
  // child controllers, so a parent's line comes before its child's.
  void viewWillTransitionToSize(Size size, TransitionCoordinator& c) override {
    gCalls.push_back(name_ + ".viewWillTransitionToSize " + std::to_string(int(size.width)));
    c.animateAlongsideTransition(nullptr, [n = name_](TransitionCoordinator&) { gCalls.push_back(n + ".transitionDone"); });
    ViewController::viewWillTransitionToSize(size, c);
  }
  // The pointer form of any_cast gives null for another type instead of throwing, so a sender that
  // is not a std::string is recorded as "a view".
  void prepareForSegue(StoryboardSegue& segue, const std::any& sender) override {
    const auto* text = std::any_cast<std::string>(&sender);
    gCalls.push_back(name_ + ".prepareForSegue " + segue.identifier() + " " + (text ? *text : std::string("a view")));
    prepared = segue.destinationViewController();
  }
  // Keeps the destination of the last segue alive, so a test can compare it with the controller
  // that was really shown.
  std::shared_ptr<ViewController> prepared;

 private:
  std::string name_;
};

// Gives each test an empty call list and a new window. Tests that need another screen size or
// several rounds replace window_ themselves.
class ControllerTest : public KitTest {
 protected:
  void SetUp() override {
    KitTest::SetUp();
    gCalls.clear();
    window_ = std::make_shared<Window>();
  }
  // The window goes first, so it is released while the base fixture is still set up.
  void TearDown() override {
    window_.reset();
    KitTest::TearDown();
  }
  // Copies and then clears the list. Calling it without using the result discards the calls of the
  // set-up steps.
  std::vector<std::string> take() {
    auto out = gCalls;
    gCalls.clear();
    return out;
  }
  std::shared_ptr<Window> window_;
};

using Calls = std::vector<std::string>;

TEST_F(ControllerTest, NavigationInTabBarRunsLifeCycleInOrder) {
  auto list = ViewController::make<Recording>("list");
  auto nav = std::make_shared<NavigationController>(list);
  auto other = ViewController::make<Recording>("other");
  auto tab = std::make_shared<TabBarController>();
  tab->setViewControllers({nav, other});
  window_->setRootViewController(tab);
  // Only the first tab's screen is loaded. The other one's viewDidLoad comes when its tab is
  // selected, further down.
  EXPECT_EQ(take(), (Calls{"list.viewDidLoad"}));
  window_->makeKeyAndVisible();
  EXPECT_EQ(take(), (Calls{"list.viewWillAppear", "list.viewDidAppear"}));
  EXPECT_EQ(list->view()->window(), window_.get());
  // The list sits under the bar and above the tab bar.
  EXPECT_EQ(list->view()->safeAreaInsets().top, 47 + NavigationBar::kHeight);
  EXPECT_EQ(list->view()->safeAreaInsets().bottom, 34 + TabBar::kHeight);

  auto detail = ViewController::make<Recording>("detail");
  nav->pushViewController(detail, true);
  // The animated push sends the "will" calls at once and the "did" calls when its duration has
  // passed, while topViewController already answers the new screen.
  EXPECT_EQ(take(), (Calls{"detail.viewDidLoad", "list.viewWillDisappear", "detail.viewWillAppear"}));
  EXPECT_EQ(nav->topViewController(), detail);
  advance(NavigationController::kPushDuration);
  EXPECT_EQ(take(), (Calls{"list.viewDidDisappear", "detail.viewDidAppear"}));
  EXPECT_EQ(detail->navigationController(), nav.get());
  EXPECT_EQ(detail->tabBarController(), tab.get());
  // A covered screen stays in the stack, but its view is taken out of the view tree when the push
  // ends.
  EXPECT_EQ(list->view()->superview(), nullptr);
  EXPECT_EQ(nav->navigationBar()->backButton()->currentTitle(), "list");
  // Items set later reach the bar at the next layout pass.
  int saved = 0;
  detail->navigationItem().setRightBarButtonItem(
      BarButtonItem::withSystemItem(BarButtonSystemItem::Save, [&](BarButtonItem&) { ++saved; }));
  Person person(window_, clock_);
  ASSERT_TRUE(person.tapTitle("Save"));
  EXPECT_EQ(saved, 1);

  // Popping reverses.
  EXPECT_EQ(nav->popViewControllerAnimated(false), detail);
  // Without animation all four calls come inside the pop itself. The suffix marks the popped
  // screen, and the flag behind it is cleared again afterwards.
  EXPECT_EQ(take(), (Calls{"detail.viewWillDisappear (leaving)", "list.viewWillAppear", "detail.viewDidDisappear",
                           "list.viewDidAppear"}));
  EXPECT_FALSE(detail->isMovingFromParentViewController());
  // The last screen of the stack cannot be popped; the answer is null.
  EXPECT_EQ(nav->popViewControllerAnimated(false), nullptr);

  // Switching tabs.
  tab->setSelectedIndex(1);
  EXPECT_EQ(take(), (Calls{"other.viewDidLoad", "list.viewWillDisappear", "other.viewWillAppear",
                           "list.viewDidDisappear", "other.viewDidAppear"}));
  // There are two tabs, so index 7 is out of range and the selection stays where it was.
  tab->setSelectedIndex(7);
  EXPECT_EQ(tab->selectedIndex(), 1u);
}

// The back button carries the title of the screen below while it leaves the bar's title its width; a
// longer one says "Back", which is shortened in turn when even that would take the title's room. The
// title and the buttons never overlap.
TEST_F(ControllerTest, ALongBackTitleGivesWayToTheBarsTitle) {
  struct Case {
    std::string below, title;
    bool withRightItem;
    std::string back;  // what the back button says
  };
  const std::string longTitle = "The Complete Adventures of a Very Long Series of Books";
  // The cases narrow the room step by step: a short title below is shown whole, a long one turns
  // into "Back", a right item takes more space, and finally the bar's own title wants all of it.
  for (const Case& c : {Case{"Catalog", "Pride", false, "Catalog"}, Case{longTitle, "Pride and Prejudice", false, "Back"},
                        Case{longTitle, "Pride and Prejudice", true, "Back"},
                        Case{longTitle, "Another title long enough to want the whole bar", true, "Back"}}) {
    SCOPED_TRACE(c.below + " / " + c.title);
    auto below = ViewController::make<Recording>("below");
    below->navigationItem().title = c.below;
    auto nav = std::make_shared<NavigationController>(below);
    window_->setRootViewController(nav);
    window_->makeKeyAndVisible();
    auto top = ViewController::make<Recording>("top");
    top->navigationItem().title = c.title;
    if (c.withRightItem) {
      top->navigationItem().setRightBarButtonItem(BarButtonItem::withSystemItem(BarButtonSystemItem::Save, [](BarButtonItem&) {}));
    }
    nav->pushViewController(top, false);
    window_->layoutIfNeeded();
    auto* bar = nav->navigationBar();
    bar->layoutIfNeeded();
    const Button* back = bar->backButton();
    EXPECT_EQ(back->currentTitle(), c.back);
    const Rect backFrame = back->frame();
    const Rect titleFrame = bar->titleLabel()->frame();
    EXPECT_LE(backFrame.maxX(), titleFrame.minX()) << "the title starts after the back button";
    EXPECT_GT(backFrame.width(), 0);
    const double titleWidth = bar->titleLabel()->intrinsicContentSize().width;
    // Titles of 5 and 19 characters must fit unshortened, with half a point allowed for rounding.
    // The 47 character title may be cut, so its width is not checked.
    if (c.title.size() < 25) {
      EXPECT_GE(titleFrame.width() + 0.5, titleWidth) << "a short title shows whole";
    }
    if (c.withRightItem) {
      const Rect saveFrame = top->navigationItem().rightBarButtonItems[0]->view()->frame();
      EXPECT_LE(titleFrame.maxX(), saveFrame.minX()) << "the title ends before the right item";
    }
    // The window is shared by the rounds of the loop, so the old stack is taken out before the
    // next one is built.
    window_->setRootViewController(nullptr);
  }
}

TEST_F(ControllerTest, FormSheetPresentsAndDismissesWithCompletions) {
  auto root = ViewController::make<Recording>("root");
  window_->setRootViewController(root);
  window_->makeKeyAndVisible();
  take();
  auto sheet = ViewController::make<Recording>("sheet");
  auto sheetNav = std::make_shared<NavigationController>(sheet);
  // The style belongs on the navigation controller, since that is the controller being presented,
  // not the screen inside it.
  sheetNav->setModalPresentationStyle(ModalPresentationStyle::FormSheet);
  bool presented = false, dismissed = false;
  root->presentViewController(sheetNav, true, [&] { presented = true; });
  EXPECT_EQ(take(), (Calls{"sheet.viewDidLoad", "sheet.viewWillAppear"}));  // a sheet leaves the root shown
  EXPECT_FALSE(presented);
  advance(0.3);
  EXPECT_TRUE(presented);
  EXPECT_EQ(take(), (Calls{"sheet.viewDidAppear"}));
  EXPECT_EQ(root->presentedViewController(), sheetNav);
  // The screen inside the navigation controller answers the presenter of its container, and the
  // dismissal below can likewise be asked of that inner screen.
  EXPECT_EQ(sheet->presentingViewController(), root.get());
  // The 57 points are the phone's top inset of 47 plus 10.
  EXPECT_EQ(sheetNav->view()->frame().minY(), 57);  // below the status bar on a phone

  // Presenting again while presenting only logs.
  SystemLog::startCapture();
  root->presentViewController(ViewController::make<Recording>("second"), false);
  EXPECT_EQ(root->presentedViewController(), sheetNav);

  sheet->dismissViewControllerAnimated(true, [&] { dismissed = true; });
  advance(0.3);
  EXPECT_TRUE(dismissed);
  // The last entry ends in a blank because the dismissed controller is the navigation controller,
  // which has no title.
  EXPECT_EQ(take(), (Calls{"sheet.viewWillDisappear", "sheet.viewDidDisappear", "root.presentationDidEnd "}));
  EXPECT_EQ(root->presentedViewController(), nullptr);
  EXPECT_EQ(sheetNav->view()->superview(), nullptr);

  // Dismissing nothing only logs.
  root->dismissViewControllerAnimated(false);
  const auto lines = SystemLog::capturedLines();
  SystemLog::stopCapture();
  // One line for each refused request, in the order they were made: the second presentation, then
  // the dismissal with nothing to dismiss.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].text.find("already presenting"), std::string::npos);
  EXPECT_NE(lines[1].text.find("nothing is presented"), std::string::npos);
  EXPECT_TRUE(take().empty());
}

// A failure reported by a screen under another presented one is not lost: the alert goes over the
// top-most presented controller, waits while an alert is up or the top one is leaving, and the same
// alert asked twice is told once. The screens in front again hear that the presentation ended.
TEST_F(ControllerTest, AlertsGoOverWhatIsPresentedAndWaitTheirTurn) {
  auto root = ViewController::make<Recording>("root");
  window_->setRootViewController(root);
  window_->makeKeyAndVisible();
  auto card = ViewController::make<Recording>("card");
  card->setModalPresentationStyle(ModalPresentationStyle::OverFullScreen);
  root->presentViewController(card, false);
  take();
  // Builds a new object each time, so two calls with the same title test that alerts are compared
  // by what they say and not by identity. The controller's title is set as well, since
  // presentationDidEnd records it.
  const auto alert = [](const std::string& title) {
    auto a = AlertController::make(title, "Are you connected to the internet?", AlertControllerStyle::Alert);
    a->setTitle(title);
    a->addAction(AlertAction::make("OK", AlertActionStyle::Default));
    return a;
  };
  SystemLog::startCapture();
  // Asked of the root under the card: over the card, and the same one again is not stacked.
  auto first = alert("Unable to contact server");
  root->presentViewController(first, true);
  root->presentViewController(alert("Unable to contact server"), true);
  advance(0.3);
  EXPECT_EQ(card->presentedViewController(), first);
  EXPECT_EQ(window_->topViewController(), first);
  EXPECT_EQ(SystemLog::capturedLines().size(), 1u) << "the copy is logged";
  // Another alert waits until the first has gone; a screen (not an alert) is still refused.
  auto second = alert("Playback failed");
  root->presentViewController(second, true);
  // The alert on the line above is kept for later, but this screen is dropped, and the drop is
  // logged. That is the second of the two log lines checked at the end.
  root->presentViewController(ViewController::make<Recording>("screen"), false);
  EXPECT_EQ(window_->topViewController(), first);
  take();
  first->tapActionWithTitle("OK");
  EXPECT_EQ(window_->topViewController(), first) << "still leaving";
  advance(0.3);
  // The card hears this and not the root, although the root was asked: the alert was put over the
  // card, so the card is its presenter.
  EXPECT_EQ(take(), (Calls{"card.presentationDidEnd Unable to contact server"}));
  advance(0.3);
  // The waiting alert needed no second request. It came up after the first had left, and again
  // over the card.
  EXPECT_EQ(window_->topViewController(), second);
  EXPECT_EQ(second->presentingViewController(), card.get());
  second->tapActionWithTitle("OK");
  advance(0.3);
  // The card closes: the root, which it did not hide, is in front again.
  take();
  card->dismissViewControllerAnimated(false);
  EXPECT_EQ(take(), (Calls{"card.viewWillDisappear", "card.viewDidDisappear", "root.presentationDidEnd card"}));
  // An alert asked while the top screen leaves waits for it, then shows over the root.
  auto full = ViewController::make<Recording>("full");
  root->presentViewController(full, false);
  full->dismissViewControllerAnimated(true);
  auto third = alert("Signed out");
  // The request goes to a screen that is already leaving. It must not end up on that screen, and
  // it is shown by the root once the screen has gone.
  full->presentViewController(third, true);
  EXPECT_EQ(full->presentedViewController(), nullptr);
  advance(0.3);
  advance(0.3);
  EXPECT_EQ(root->presentedViewController(), third);
  const auto lines = SystemLog::capturedLines();
  SystemLog::stopCapture();
  // Two lines in all, the copy of the first alert and the refused screen. Alerts that had to wait
  // are not logged.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].text.find("already shown or waiting"), std::string::npos);
  EXPECT_NE(lines[1].text.find("already presenting"), std::string::npos);
}

// A screen that closes while an alert is up on it and another waits: its alert goes with it, and the
// waiting one is shown over what is in front once the screen has gone, not over the screen on its way
// out. Exactly one copy is on the window, the kit's presentation chain says what the window shows, and
// the same alert asked again is not stacked.
TEST_F(ControllerTest, AnAlertWaitingWhileAScreenClosesGoesOverWhatIsInFrontOnce) {
  struct Case {
    const char* name;
    ModalPresentationStyle style;
    bool animated;
    bool underCard;  // the closing screen was presented by a card that stays
    bool nested;     // the alert is on a screen the closing one presented
  };
  const Case cases[] = {
      {"full screen, animated", ModalPresentationStyle::FullScreen, true, false, false},
      {"sheet, at once", ModalPresentationStyle::FormSheet, false, false, false},
      {"two screens over a card, animated", ModalPresentationStyle::FullScreen, true, true, true},
  };
  const auto alert = [](const std::string& title) {
    auto a = AlertController::make(title, "Are you connected to the internet?", AlertControllerStyle::Alert);
    a->setTitle(title);
    a->addAction(AlertAction::make("OK", AlertActionStyle::Default));
    return a;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round gets a window of its own, so the counts of subviews below start from an empty
    // one.
    window_ = std::make_shared<Window>();
    auto root = ViewController::make<Recording>("root");
    window_->setRootViewController(root);
    window_->makeKeyAndVisible();
    // The controller that will be in front once the closing screen has gone: the root, or the card
    // where there is one. The waiting alert has to end up over it.
    std::shared_ptr<ViewController> front = root;
    if (c.underCard) {
      auto card = ViewController::make<Recording>("card");
      card->setModalPresentationStyle(ModalPresentationStyle::OverFullScreen);
      root->presentViewController(card, false);
      front = card;
    }
    auto screen = ViewController::make<Recording>("screen");
    screen->setModalPresentationStyle(c.style);
    front->presentViewController(screen, false);
    // The controller that carries the first alert: the closing screen itself, or in the nested
    // case the one it presented, which has to go along with it.
    std::shared_ptr<ViewController> top = screen;
    if (c.nested) {
      top = ViewController::make<Recording>("inner");
      screen->presentViewController(top, false);
    }
    auto shown = alert("Unable to contact server");
    top->presentViewController(shown, false);
    ASSERT_EQ(window_->topViewController(), shown);
    // Asked by the root while the first alert is up: it waits.
    auto waiting = alert("Playback failed");
    root->presentViewController(waiting, true);
    // No presenter yet shows that the alert is waiting and has not been put over the first one.
    ASSERT_EQ(waiting->presentingViewController(), nullptr);

    // Closed by what presented it, as a screen's Done or Close does.
    front->dismissViewControllerAnimated(c.animated);
    // Shown at once when the screen went at once, else once it has gone; never over the leaving screen.
    EXPECT_TRUE(waiting->presentingViewController() == nullptr || waiting->presentingViewController() == front.get())
        << "shown over the screen that is leaving";
    // Two steps give the animated case time for both moves in turn, the screen leaving and then
    // the alert arriving.
    advance(0.3);
    advance(0.3);
    EXPECT_EQ(front->presentedViewController(), waiting);
    EXPECT_EQ(waiting->presentingViewController(), front.get());
    EXPECT_EQ(window_->topViewController(), waiting);
    // Dismissing from the front controller removes the whole chain above it, so both the screen
    // and the alert on it must have left the window.
    EXPECT_EQ(screen->view()->window(), nullptr);
    EXPECT_EQ(shown->view()->window(), nullptr);
    ASSERT_NE(waiting->view()->window(), nullptr);
    // The window holds the root's view and one container per presented controller, no more.
    const std::size_t presentedCount = c.underCard ? 2 : 1;
    // With the card this is 3 (the root's view, the card and the alert), without it 2. A second
    // copy of the alert or a screen left behind would raise the number.
    EXPECT_EQ(window_->subviews().size(), 1 + presentedCount);

    // The same alert asked again is the one already shown.
    SystemLog::startCapture();
    root->presentViewController(alert("Playback failed"), true);
    advance(0.3);
    const auto lines = SystemLog::capturedLines();
    SystemLog::stopCapture();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].text.find("already shown or waiting"), std::string::npos);
    EXPECT_EQ(window_->subviews().size(), 1 + presentedCount);

    waiting->tapActionWithTitle("OK");
    advance(0.3);
    advance(0.3);
    EXPECT_EQ(front->presentedViewController(), nullptr);
    EXPECT_EQ(waiting->view()->window(), nullptr);
    EXPECT_EQ(window_->topViewController(), front);
    // The alert's container is gone: the root's view and the card make 2, the root's view alone
    // makes 1.
    EXPECT_EQ(window_->subviews().size(), presentedCount);
  }
}

TEST_F(ControllerTest, FullScreenPresentationHidesThePresenter) {
  auto root = ViewController::make<Recording>("root");
  window_->setRootViewController(root);
  window_->makeKeyAndVisible();
  take();
  auto full = ViewController::make<Recording>("full");
  root->presentViewController(full, false);
  // The presenter gets its disappear calls because a full screen presentation hides it, which a
  // form sheet does not. The arriving screen's viewDidAppear comes before the presenter's
  // viewDidDisappear, the reverse of the order in a navigation push.
  EXPECT_EQ(take(), (Calls{"full.viewDidLoad", "root.viewWillDisappear", "full.viewWillAppear",
                           "full.viewDidAppear", "root.viewDidDisappear"}));
  EXPECT_EQ(window_->topViewController(), full);
  full->dismissViewControllerAnimated(false);
  // The presenter hears presentationDidEnd last, after it has fully appeared again.
  EXPECT_EQ(take(), (Calls{"full.viewWillDisappear", "root.viewWillAppear", "full.viewDidDisappear",
                           "root.viewDidAppear", "root.presentationDidEnd full"}));
}

TEST_F(ControllerTest, StoryboardSegueRunsPrepareThenPushes) {
  // The scene registered with the last argument true is the one instantiateInitialViewController
  // answers below, and its name becomes the controller's storyboard identifier.
  Storyboard::registerStoryboard("MainStoryboard", [](Storyboard& sb) {
    sb.addScene("List", [](Storyboard&) {
      auto c = ViewController::make<Recording>("list");
      // The builder makes the view and hands it over with setView. The label's tag is what the
      // test uses to find it again through list->view().
      c->setViewBuilder([](ViewController& vc) {
        auto v = View::make(Screen::main().bounds());
        auto label = View::make<Label>(Rect(0, 0, 100, 20));
        label->setTag(5);
        v->addSubview(label);
        vc.setView(v);
      });
      c->addSegue("ShowBookDetails", SegueKind::Show, [] { return ViewController::make<Recording>("detail"); });
      return c;
    }, true);
  });
  EXPECT_EQ(Storyboard::storyboardWithName("Unknown"), nullptr);
  auto sb = Storyboard::storyboardWithName("MainStoryboard");
  ASSERT_NE(sb, nullptr);
  // The static cast is valid because the List scene creates a Recording; a scene creating another
  // class would need a checked cast.
  auto list = std::static_pointer_cast<Recording>(sb->instantiateInitialViewController());
  EXPECT_EQ(list->storyboardIdentifier(), "List");
  EXPECT_NE(dynamic_cast<Label*>(list->view()->viewWithTag(5)), nullptr);
  EXPECT_THROW(sb->instantiateViewControllerWithIdentifier("Nope"), Exception);
  auto nav = std::make_shared<NavigationController>(list);
  window_->setRootViewController(nav);
  window_->makeKeyAndVisible();
  take();
  list->performSegueWithIdentifier("ShowBookDetails", std::string("row 3"));
  advance(NavigationController::kPushDuration);
  const auto calls = take();
  ASSERT_FALSE(calls.empty());
  // The first call after take() must be prepareForSegue, ahead of the destination's viewDidLoad,
  // so a screen can configure the destination before its view exists.
  EXPECT_EQ(calls.front(), "list.prepareForSegue ShowBookDetails row 3");
  EXPECT_EQ(nav->topViewController(), list->prepared);
  try {
    // An unknown segue raises and does not pass silently. FAIL() stops the test if the call
    // returns normally.
    list->performSegueWithIdentifier("Missing", std::string());
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.name(), "InvalidArgumentException");
  }
}

TEST_F(ControllerTest, SegueKindsPresentAsTheySay) {
  auto root = ViewController::make<Recording>("root");
  // Each segue holds a function that makes its destination, so every performance gets a new
  // controller.
  root->addSegue("LanguageViewController", SegueKind::Modal, [] { return ViewController::make<Recording>("languages"); });
  root->addSegue("ShowList", SegueKind::FormSheet, [] { return ViewController::make<Recording>("list"); });
  root->addSegue("Speed", SegueKind::Popover, [] { return ViewController::make<Recording>("speed"); });
  root->addSegue("Show", SegueKind::Show, [] { return ViewController::make<Recording>("shown"); });
  window_->setRootViewController(root);
  window_->makeKeyAndVisible();
  struct Case {
    const char* identifier;
    ModalPresentationStyle style;
  };
  const Case cases[] = {{"LanguageViewController", ModalPresentationStyle::FullScreen},
                        {"ShowList", ModalPresentationStyle::FormSheet},
                        {"Speed", ModalPresentationStyle::Popover},
                        {"Show", ModalPresentationStyle::FullScreen}};  // no navigation stack: presented
  auto anchor = View::make<Button>(ButtonType::System, Rect(10, 10, 40, 40));
  root->view()->addSubview(anchor);
  for (const auto& c : cases) {
    root->performSegueWithIdentifier(c.identifier, std::string("sender"));
    advance(0.3);
    auto shown = root->presentedViewController();
    ASSERT_NE(shown, nullptr) << c.identifier;
    EXPECT_EQ(shown->modalPresentationStyle(), c.style) << c.identifier;
    // The controller given to prepareForSegue has to be the very one that is shown, not another
    // one made for the occasion.
    EXPECT_EQ(root->prepared, shown) << c.identifier;
    // Without this the next round's presentation would be refused, because the root would still be
    // presenting.
    root->dismissViewControllerAnimated(false);
  }
  // A popover segue anchors at the sending view.
  root->performSegueWithIdentifier("Speed", std::shared_ptr<View>(anchor));
  ASSERT_NE(root->presentedViewController(), nullptr);
  // The popover holds its source view weakly, so lock() is needed to read it, and the test's own
  // pointer and the view tree keep the button alive. The sender was wrapped as a shared_ptr to
  // View because std::any keeps the exact type it is given.
  EXPECT_EQ(root->presentedViewController()->popoverPresentationController()->sourceView.lock(), anchor);
  root->dismissViewControllerAnimated(false);
  advance(0.3);
}

TEST_F(ControllerTest, NibNamesPickTheTabletVariant) {
  // The two variants build different view classes, so the cast further down shows which of them
  // was really instantiated.
  Nib::registerNib("PLBookCell", [](Responder*) { return std::vector<std::shared_ptr<View>>{View::make<Label>()}; });
  Nib::registerNib("PLBookCell_iPad", [](Responder*) { return std::vector<std::shared_ptr<View>>{View::make<Button>()}; });
  EXPECT_EQ(Nib::resolvedName("PLBookCell"), "PLBookCell");
  DeviceInfo info = DeviceInfo::current();
  info.idiom = UserInterfaceIdiom::Pad;
  // The choice follows the device idiom at the time of the call: the same name gave the plain nib
  // a few lines above and gives the tablet one from here on.
  DeviceInfo::setCurrent(info);
  EXPECT_EQ(Nib::resolvedName("PLBookCell"), "PLBookCell_iPad");
  auto views = Nib::instantiate("PLBookCell", nullptr);
  ASSERT_EQ(views.size(), 1u);
  EXPECT_NE(dynamic_cast<Button*>(views[0].get()), nullptr);
  // An unknown nib gives an empty list, unlike an unknown storyboard scene, which raises.
  EXPECT_TRUE(Nib::instantiate("Unknown", nullptr).empty());
}

// Refuses the controller titled "locked" and records the titles of the selections it hears about,
// so a test can see both the question and the notice.
class TabGuard : public TabBarControllerDelegate {
 public:
  bool shouldSelectViewController(TabBarController&, ViewController& c) override { return c.title() != "locked"; }
  void didSelectViewController(TabBarController&, ViewController& c) override { selected.push_back(c.title()); }
  std::vector<std::string> selected;
};

TEST_F(ControllerTest, TabBarTapsAskTheDelegateAndASecondTapPopsToRoot) {
  auto first = ViewController::make<Recording>("first");
  auto nav = std::make_shared<NavigationController>(first);
  nav->setTitle("Favourites");
  auto locked = ViewController::make<Recording>("locked");
  auto tab = std::make_shared<TabBarController>();
  auto guard = std::make_shared<TabGuard>();
  tab->setDelegate(guard);
  tab->setViewControllers({nav, locked});
  window_->setRootViewController(tab);
  window_->makeKeyAndVisible();
  Person person(window_, clock_);
  // A second screen on the stack makes the pop to the root visible: the count of controllers goes
  // from 2 back to 1.
  nav->pushViewController(ViewController::make<Recording>("deep"), false);
  // A tab renamed while shown: the bar follows at the next layout pass.
  locked->tabBarItem().title = "Locked tab";
  ASSERT_TRUE(person.tapTitle("Locked tab"));
  EXPECT_EQ(tab->selectedIndex(), 0u);
  ASSERT_TRUE(person.tapTitle("Favourites"));
  person.settle();
  EXPECT_EQ(nav->viewControllers().size(), 1u);
  // The refused tap left no entry, while the tap on the tab that was already selected is reported
  // like any other.
  EXPECT_EQ(guard->selected, (std::vector<std::string>{"Favourites"}));
}

TEST_F(ControllerTest, PopoversOnATabletAndTheActivitySheetRecordsItsItems) {
  useTablet(1024, 1366);
  // The window from SetUp was made for the phone, so a new one is created after the switch to the
  // tablet.
  window_ = std::make_shared<Window>();
  auto root = ViewController::make<Recording>("root");
  window_->setRootViewController(root);
  window_->makeKeyAndVisible();
  auto anchor = View::make<Button>(ButtonType::System, Rect(900, 100, 60, 40));
  root->view()->addSubview(anchor);
  // An action sheet becomes a popover at its anchor.
  auto sheet = AlertController::make("", "Easily find favorite books by saving to a list", AlertControllerStyle::ActionSheet);
  sheet->addAction(AlertAction::make("Cancel", AlertActionStyle::Cancel));
  // The popover controller exists before the presentation, since the anchor has to be set on it
  // first.
  ASSERT_NE(sheet->popoverPresentationController(), nullptr);
  sheet->popoverPresentationController()->sourceView = anchor;
  sheet->popoverPresentationController()->sourceRect = anchor->bounds();
  sheet->setPreferredContentSize({300, 200});
  root->presentViewController(sheet, false);
  const Rect f = sheet->view()->frame();
  EXPECT_EQ(f.size, (Size{300, 200}));
  // The anchor ends at 100 + 40 = 140 and the popover starts 13 points lower. Centred on the
  // anchor's middle at 930 it would reach 1080, past the 1024 wide screen, so the next check needs
  // it moved to the left.
  EXPECT_EQ(f.minY(), 153);       // below the anchor
  EXPECT_LE(f.maxX(), 1024);      // kept on the screen
  sheet->dismissViewControllerAnimated(false);
  // A form sheet is centred.
  auto form = ViewController::make<Recording>("form");
  form->setModalPresentationStyle(ModalPresentationStyle::FormSheet);
  root->presentViewController(form, false);
  // Centring a 540 by 620 sheet on the tablet gives (1024 - 540) / 2 = 242 and (1366 - 620) / 2 =
  // 373.
  EXPECT_EQ(form->view()->frame(), Rect(242, 373, 540, 620));
  form->dismissViewControllerAnimated(false);

  std::string chosen;
  auto activity = std::make_shared<ActivityViewController>(std::vector<Value>{Value("A book"), Value("https://example.org/book/7")});
  // The handler writes to a local string, so the string has to outlive the sheet's dismissal,
  // which the clock advance below completes.
  activity->setCompletionWithItemsHandler([&](const std::string& type, bool completed) { chosen = type + (completed ? " done" : ""); });
  ASSERT_NE(activity->popoverPresentationController(), nullptr);
  root->presentViewController(activity, false);
  ASSERT_EQ(activity->activityItems().size(), 2u);
  EXPECT_EQ(activity->activityItems()[1].asString(), "https://example.org/book/7");
  activity->complete("copy", true);
  EXPECT_EQ(chosen, "");  // reported once the sheet is gone
  advance(0.3);
  EXPECT_EQ(chosen, "copy done");
  EXPECT_EQ(root->presentedViewController(), nullptr);
}

// On a phone the share sheet shows what is shared (the texts and the link) over the dimmed screen,
// with Copy Link, Open in Browser and Cancel: each closes the sheet and reports its activity; a copy
// puts the link on the clipboard, opening hands it to the application's URL opener, and Escape or a tap
// beside the sheet cancels.
TEST_F(ControllerTest, TheShareSheetShowsItsItemsAndCarriesOutItsActivities) {
  constexpr char kLink[] = "https://example.org/book/7";
  auto root = ViewController::make<Recording>("root");
  window_->setRootViewController(root);
  window_->makeKeyAndVisible();
  Person person(window_, clock_);
  // The clipboard and the application are shared objects. They are emptied here so that the checks
  // after the loop see just what this test did, and again at the end for later tests.
  Clipboard::general().reset();
  Application::shared()->reset();
  // The choice answers whether it found and hit its target, so a missing button fails the test at
  // once and is not mistaken for a sheet that did not react.
  struct Case {
    std::function<bool(ActivityViewController&)> choose;
    std::string reported;
  };
  const std::vector<Case> cases = {
      {[&](ActivityViewController&) { return person.tapTitle(kActivityCopyLinkTitle); }, "copyLink done"},
      {[&](ActivityViewController&) { return person.tapTitle(kActivityOpenInBrowserTitle); }, "openInBrowser done"},
      {[&](ActivityViewController&) { return person.tapTitle(kActivityCancelTitle); }, ""},
      {[&](ActivityViewController&) {
         auto backdrop = person.findByIdentifier("shareSheetBackdrop");
         return backdrop && backdrop->closeForEscape();
       }, ""},
      {[&](ActivityViewController&) { return person.tapAt({20, 100}); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reported);
    // An optional keeps two outcomes apart: a cancelled sheet reports an empty type, which is
    // expected, while a handler that was not called leaves no value and fails the comparison.
    std::optional<std::string> chosen;
    auto sheet = std::make_shared<ActivityViewController>(
        std::vector<Value>{Value("Jane Austen: Emma"), Value(std::make_shared<Image>(Bitmap::make(8, 8), 1.0)), Value(kLink)});
    sheet->setCompletionWithItemsHandler([&](const std::string& type, bool completed) {
      chosen = type + (completed ? " done" : "");
    });
    root->presentViewController(sheet, false);
    advance(0.5);
    // What is shared, as a person reads it, in a panel at the bottom of the screen.
    auto title = person.findByTitle("Jane Austen: Emma");
    ASSERT_TRUE(title);
    auto link = person.findByIdentifierAs<Label>("sharedLink");
    ASSERT_TRUE(link);
    EXPECT_EQ(link->text(), kLink);
    // Converting to a null view gives window coordinates, so the check can say that the panel lies
    // in the lower half of the screen.
    EXPECT_GT(title->convertRectTo(title->bounds(), nullptr).minY(), window_->bounds().height() / 2);
    EXPECT_TRUE(person.findAll<ImageView>().size() >= 1u) << "the picture shared";
    ASSERT_TRUE(c.choose(*sheet));
    advance(0.5);
    EXPECT_EQ(chosen, c.reported);
    EXPECT_EQ(root->presentedViewController(), nullptr);
  }
  // The link got onto the clipboard in the first round and was still there after the others. The
  // single opened address shows that neither copying nor cancelling opened anything.
  EXPECT_EQ(Clipboard::general().text(), kLink);
  EXPECT_EQ(Application::shared()->openedURLs(), std::vector<std::string>{kLink});

  // Without a link there is nothing to copy or open: Cancel alone.
  auto plain = std::make_shared<ActivityViewController>(std::vector<Value>{Value("Just words")});
  root->presentViewController(plain, false);
  advance(0.5);
  EXPECT_TRUE(person.findByTitle("Just words"));
  EXPECT_FALSE(person.findByTitle(kActivityCopyLinkTitle));
  EXPECT_TRUE(person.findByTitle(kActivityCancelTitle));
  plain->dismissViewControllerAnimated(false);
  Application::shared()->reset();
  Clipboard::general().reset();
}

TEST_F(ControllerTest, RotationNotifiesAndTransitionsToTheNewSize) {
  auto root = ViewController::make<Recording>("root");
  auto child = ViewController::make<Recording>("child");
  // The child is attached in three steps: added to the parent, its view put into the parent's
  // view, and then told that the move is complete.
  root->addChildViewController(child);
  root->view()->addSubview(child->view());
  child->didMoveToParentViewController(root.get());
  window_->setRootViewController(root);
  window_->makeKeyAndVisible();
  take();
  int notified = 0;
  // The observer writes to a local counter, so it is removed before the test ends.
  auto token = NotificationCenter::defaultCenter().addObserverForName(kDeviceOrientationDidChangeNotification, nullptr,
                                                                      nullptr, [&](const Notification&) { ++notified; });
  Device::current().setOrientation(DeviceOrientation::LandscapeLeft);
  EXPECT_EQ(notified, 1);
  // Both controllers hear the new width of 844 as soon as the device turns, the parent first. The
  // bounds have changed by then too, while the transitionDone lines wait for the clock.
  EXPECT_EQ(take(), (Calls{"root.viewWillTransitionToSize 844", "child.viewWillTransitionToSize 844"}));
  EXPECT_EQ(window_->bounds().size, (Size{844, 390}));
  EXPECT_EQ(root->view()->bounds().size, (Size{844, 390}));
  advance(0.3);
  EXPECT_EQ(take(), (Calls{"root.transitionDone", "child.transitionDone"}));
  NotificationCenter::defaultCenter().removeObserver(token);
  Device::current().setOrientation(DeviceOrientation::Portrait);
}

// A screen presented over the root follows the window through a rotation: full screen it takes the
// whole turned window, a sheet the sheet's place in it; and back.
TEST_F(ControllerTest, PresentedScreensFollowTheWindowThroughARotation) {
  auto root = ViewController::make<Recording>("root");
  window_->setRootViewController(root);
  window_->makeKeyAndVisible();
  struct Case {
    ModalPresentationStyle style;
    Rect portrait, landscape;
  };
  // Read while the phone is upright, so it is 47 + 10 = 57 and the sheet is 787 high. On its side
  // the top inset is 0, which leaves 10 above the sheet and 390 - 10 = 380 for its height.
  const double top = Screen::main().safeAreaInsets().top + 10;
  for (const Case& c : {Case{ModalPresentationStyle::FullScreen, Rect(0, 0, 390, 844), Rect(0, 0, 844, 390)},
                        Case{ModalPresentationStyle::PageSheet, Rect(0, top, 390, 844 - top), Rect(0, 10, 844, 380)}}) {
    SCOPED_TRACE(static_cast<int>(c.style));
    auto shown = ViewController::make<Recording>("shown");
    shown->setModalPresentationStyle(c.style);
    root->presentViewController(shown, true);
    advance(0.5);
    ASSERT_EQ(shown->view()->frame(), c.portrait);
    // Drops the calls made by the presentation, so the next comparison holds the rotation's calls
    // alone.
    take();
    Device::current().setOrientation(DeviceOrientation::LandscapeLeft);
    advance(0.5);
    EXPECT_EQ(take(), (Calls{"root.viewWillTransitionToSize 844", "shown.viewWillTransitionToSize 844",
                             "root.transitionDone", "shown.transitionDone"}));
    EXPECT_EQ(shown->view()->frame(), c.landscape);
    Device::current().setOrientation(DeviceOrientation::Portrait);
    advance(0.5);
    EXPECT_EQ(shown->view()->frame(), c.portrait);
    root->dismissViewControllerAnimated(false);
    take();
  }
}

// While a screen moves in or out (push, pop, presentation, dismissal) a tap reaches no view, neither on
// the arriving screen (laid out at its place at once) nor on the leaving one; a touch that began before
// goes on to its end; once the screen is in place taps reach it again.
TEST_F(ControllerTest, NoTapReachesTheScreensWhileOneMovesInOrOut) {
  auto list = ViewController::make<Recording>("list");
  auto nav = ViewController::make<NavigationController>(list);
  window_->setRootViewController(nav);
  window_->makeKeyAndVisible();
  int taps = 0;
  // Whole-screen buttons count the taps they get, one on each screen.
  auto countingButton = [&] {
    // Every screen gets a button of its own, but all of them raise the same counter, so a tap
    // counts whichever screen it reaches.
    auto button = std::make_shared<Button>(ButtonType::Custom, window_->bounds());
    button->setAutoresizingMask(FlexibleWidth | FlexibleHeight);
    button->addTarget(nullptr, [&](Control&, const Event*) { ++taps; }, TouchUpInside);
    return button;
  };
  auto screenWithButton = [&](const std::string& name) {
    auto screen = ViewController::make<Recording>(name);
    // Asking for the view loads it right away, so the button is in place before the screen is
    // moved in.
    screen->view()->addSubview(countingButton());
    return screen;
  };
  list->view()->addSubview(countingButton());
  auto touch = [&](TouchPhase phase) {
    // The finger number is the same in both phases, which ties the end of a touch to its
    // beginning. The point is the middle of the 390 wide screen, covered by each button.
    Touch t;
    t.locationInWindow = {195, 400};
    t.previousLocationInWindow = t.locationInWindow;
    t.phase = phase;
    t.finger = 1;
    t.timestamp = clock_->monotonic();
    window_->sendEvent(Event{{t}, t.timestamp});
  };
  auto tap = [&] {
    touch(TouchPhase::Began);
    touch(TouchPhase::Ended);
  };
  auto shown = screenWithButton("shown");
  struct Case {
    const char* what;
    std::function<void()> move;
  };
  // The order matters, because each case starts from what the one before left: the pop needs the
  // pushed screen and the dismissal the presented one. That is also why the presented screen is
  // made outside the list.
  const std::vector<Case> cases = {
      {"push", [&] { nav->pushViewController(screenWithButton("pushed"), true); }},
      {"pop", [&] { nav->popViewControllerAnimated(true); }},
      {"present", [&] { nav->presentViewController(shown, true); }},
      {"dismiss", [&] { shown->dismissViewControllerAnimated(true); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    taps = 0;
    c.move();
    ASSERT_TRUE(window_->isHoldingTouches());
    // Far enough in for the move to be under way, and short of its end, so the tap falls in the
    // middle of it.
    advance(0.1);
    tap();
    EXPECT_EQ(taps, 0) << "a tap while the screen moves";
    advance(0.5);
    EXPECT_FALSE(window_->isHoldingTouches());
    tap();
    EXPECT_EQ(taps, 1) << "a tap once it is in place";
  }

  // A touch that began before the push ends on the button it began on.
  taps = 0;
  touch(TouchPhase::Began);
  nav->pushViewController(ViewController::make<Recording>("plain"), true);
  touch(TouchPhase::Ended);
  // The plain screen has no button, so this one count can only come from the button on the list,
  // where the touch began.
  EXPECT_EQ(taps, 1);
  advance(0.5);
}

TEST_F(ControllerTest, AppearanceCallsRunThroughReplaceableImplementations) {
  ViewController::registerReplaceableAppearanceCalls();
  auto& table = ImplementationTable::shared();
  const SelectorKey appear{kViewControllerClassName, kViewDidAppearSelector, false};
  const SelectorKey disappear{kViewControllerClassName, kViewDidDisappearSelector, false};
  ASSERT_TRUE(table.exists(appear));
  ASSERT_TRUE(table.exists(disappear));
  for (const SelectorKey& key : {appear, disappear}) {
    // The implementation in force is kept and captured by value, because the wrapper runs long
    // after this loop round has ended and has to call it.
    Implementation original = table.current(key);
    ASSERT_TRUE(table.replace(key, makeImplementation([original, key](void* self, const Array& args) {
      // The table passes the object as a plain pointer. The cast holds because these selectors
      // belong to the view controller class.
      auto* controller = static_cast<ViewController*>(self);
      gCalls.push_back("wrapped " + key.selector + " " + controller->title() + (args[0].boolValue() ? " animated" : ""));
      // Without this forwarding the controller's own viewDidAppear or viewDidDisappear would not
      // run. It comes after the line is recorded, so "wrapped" stands before the controller's own
      // entry in the expected list.
      return (*original)(self, args);
    })));
  }
  auto list = ViewController::make<Recording>("list");
  auto nav = ViewController::make<NavigationController>(list);
  window_->setRootViewController(nav);
  window_->makeKeyAndVisible();
  auto detail = ViewController::make<Recording>("detail");
  nav->pushViewController(detail, false);
  // The navigation controller (no title) goes through the table too.
  EXPECT_EQ(take(), (Calls{"list.viewDidLoad", "list.viewWillAppear", "wrapped viewDidAppear: ",
                           "wrapped viewDidAppear: list", "list.viewDidAppear",
                           "detail.viewDidLoad", "list.viewWillDisappear", "detail.viewWillAppear",
                           "wrapped viewDidDisappear: list", "list.viewDidDisappear", "wrapped viewDidAppear: detail",
                           "detail.viewDidAppear"}));
  // The table is shared by the whole process, so the replacements are taken out again. The pop
  // that follows shows that the calls then run without the wrapper.
  table.removeReplacement(appear);
  table.removeReplacement(disappear);
  nav->popViewControllerAnimated(false);
  EXPECT_EQ(take(), (Calls{"detail.viewWillDisappear (leaving)", "list.viewWillAppear", "detail.viewDidDisappear",
                           "list.viewDidAppear"}));
  EXPECT_FALSE(detail->isMovingFromParentViewController());
}

// A controller that belongs to the kit's side. It states its superclass by an override, since the
// base answers an empty name, as the last check of the test below shows.
class _OverlayHostController : public ViewController {
 public:
  bool isFromMainBundle() const override { return false; }
  std::string superclassName() const override { return "platform.ViewController"; }
};

TEST_F(ControllerTest, ControllersNameTheirClassAndWhereItComesFrom) {
  struct Case {
    std::shared_ptr<ViewController> controller;
    std::string name;
    bool fromMainBundle;
  };
  // The expected names carry the namespace, joined with dots. A controller from outside the kit's
  // namespace counts as the main bundle's, the kit's own do not, and the last one says so by its
  // own override.
  const std::vector<Case> cases = {
      {ViewController::make<kitapp::NamedScreenController>(), "kitapp.NamedScreenController", true},
      {ViewController::make<NavigationController>(), "platform.NavigationController", false},
      {ViewController::make<TabBarController>(), "platform.TabBarController", false},
      {ViewController::make<PageViewController>(), "platform.PageViewController", false},
      {ViewController::make<_OverlayHostController>(), "platform.(anonymous namespace)._OverlayHostController", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.controller->className(), c.name);
    EXPECT_EQ(c.controller->isFromMainBundle(), c.fromMainBundle) << c.name;
  }
  EXPECT_EQ(cases.back().controller->superclassName(), "platform.ViewController");
  EXPECT_EQ(cases.front().controller->superclassName(), "");
}

TEST_F(ControllerTest, AnotherWindowBecomingKeyPostsThatTheOldOneResigned) {
  std::vector<const void*> resigned;
  auto token = NotificationCenter::defaultCenter().addObserverForName(
      kWindowDidResignKeyNotification, nullptr, nullptr,
      [&](const Notification& n) { resigned.push_back(n.object.get()); });
  window_->makeKeyAndVisible();
  // A window left from before may have been key and resign now, so the list need not be empty; it
  // just must not end with the window that has become key.
  EXPECT_TRUE(resigned.empty() || resigned.back() != window_.get());
  resigned.clear();
  window_->makeKeyWindow();
  // Making the window key a second time changes nothing and so posts nothing.
  EXPECT_TRUE(resigned.empty());
  auto second = std::make_shared<Window>();
  second->makeKeyWindow();
  // The notification's object is compared as a bare address. The window is cast to View first
  // because a base class part may lie at another address than the whole object.
  EXPECT_EQ(resigned, (std::vector<const void*>{static_cast<View*>(window_.get())}));
  window_->makeKeyAndVisible();
  EXPECT_EQ(resigned.back(), static_cast<View*>(second.get()));
  NotificationCenter::defaultCenter().removeObserver(token);
}

TEST_F(ControllerTest, APresentedControllerIsBeingPresentedUntilItsViewDidAppearReturns) {
  // Samples isBeingPresented at both appearance calls, so the expected list has one entry for
  // viewWillAppear and one for viewDidAppear.
  class Probe : public ViewController {
   public:
    void viewWillAppear(bool) override { seen.push_back(isBeingPresented()); }
    void viewDidAppear(bool) override { seen.push_back(isBeingPresented()); }
    std::vector<bool> seen;
  };
  auto root = ViewController::make<Recording>("root");
  window_->setRootViewController(root);
  window_->makeKeyAndVisible();
  for (bool animated : {false, true}) {
    auto probe = ViewController::make<Probe>();
    root->presentViewController(probe, animated);
    advance(0.5);
    EXPECT_EQ(probe->seen, (std::vector<bool>{true, true})) << animated;
    // The flag was still true inside viewDidAppear and has to be cleared once that call has
    // returned, with and without animation.
    EXPECT_FALSE(probe->isBeingPresented());
    // The root can present one screen at a time, so the probe is removed before the next round.
    root->dismissViewControllerAnimated(false);
  }
}

TEST_F(ControllerTest, APageControllerShowsOnePageAndSwapsItWithAppearanceCalls) {
  auto page = ViewController::make<PageViewController>();
  auto first = ViewController::make<Recording>("first");
  auto second = ViewController::make<Recording>("second");
  page->setViewControllers({first});
  window_->setRootViewController(page);
  window_->makeKeyAndVisible();
  EXPECT_EQ(take(), (Calls{"first.viewDidLoad", "first.viewWillAppear", "first.viewDidAppear"}));
  EXPECT_EQ(first->view()->window(), window_.get());
  EXPECT_EQ(first->parentViewController(), page.get());
  // Two controllers are given, but the page keeps the first of them. The old page sits in second
  // place here and is still taken out, losing both its parent and its window.
  page->setViewControllers({second, first});
  EXPECT_EQ(take(), (Calls{"second.viewDidLoad", "first.viewWillDisappear", "second.viewWillAppear",
                           "first.viewDidDisappear", "second.viewDidAppear"}));
  ASSERT_EQ(page->viewControllers().size(), 1u);
  EXPECT_EQ(page->viewControllers().front(), second);
  EXPECT_EQ(first->parentViewController(), nullptr);
  EXPECT_EQ(first->view()->window(), nullptr);
  EXPECT_EQ(second->view()->window(), window_.get());
}

}  // namespace
}  // namespace platform
