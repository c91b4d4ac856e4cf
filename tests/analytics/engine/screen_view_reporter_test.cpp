/*
 * Checks which screen-view events are logged as controllers appear, windows change, the
 * application goes to the background and screens are named by hand. The tests drive navigation,
 * tab and page controllers in a window and collect the events through screenViews(), which settles
 * pending work and empties the list, so each check sees only what its own step caused. Refusals
 * are recognised by their logged message codes. The last part runs this test executable again as a
 * child process, since it needs a process in which no appearance transition has happened yet.
 */
#include "analytics/engine/screen_view_reporter.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/runtime/class_registry.h"
#include "platform/runtime/implementation_table.h"
#include "platform/system/system_log.h"
#include "platform/uikit/navigation.h"
#include "platform/uikit/page_view_controller.h"
#include "tests/analytics/engine/engine_fixture.h"
#include "tests/foundation/utilities/logger_capture.h"
#include "tests/support/spawn.h"

using utilities::UTLLoggerSetLevel;

namespace analytics::enginetest {
namespace {

using platform::ViewController;

// The application's screens.
class BookList : public ViewController {};
// These classes are empty because only their names matter: the class name is what the events carry
// as _sc.
class BookDetail : public ViewController {};
class Player : public ViewController {};
class Settings : public ViewController {};
class Chapter : public ViewController {};
// A class name of 150 characters.
class LongNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNN : public ViewController {};
// A framework's private controller.
class _SystemInputController : public ViewController {
 public:
  // Not part of the application and named with a leading underscore; together these make it a
  // controller that must not be tracked.
  bool isFromMainBundle() const override { return false; }
};
// A framework controller whose base class is private.
class InputHostController : public ViewController {
 public:
  bool isFromMainBundle() const override { return false; }
  // The class's own name looks public, so only a check of the base class can recognise it. The
  // underscore follows the namespace, so it is not the first character of the whole string.
  std::string superclassName() const override { return "platform._InputBase"; }
};

// Shorthand for controllers built without arguments; a navigation controller takes its root and is
// made through ViewController::make directly.
template <typename T>
std::shared_ptr<T> make() {
  return ViewController::make<T>();
}

class ScreenViewReporterTest : public EngineTest {
 protected:
  // The screen-view events logged since the last call.
  std::vector<LoggedEvent> screenViews() {
    // Events may arrive after the call that caused them, so pending work has to finish before the
    // list is taken. Otherwise an event could be missed here and counted in the next step.
    settle();
    return hooks->take(kMSRScreenViewEventName);
  }
  // Settles but does not take the events, so the first screenViews() after it returns what the new
  // root caused.
  void show(std::shared_ptr<ViewController> root) {
    window->setRootViewController(std::move(root));
    window->makeKeyAndVisible();
    settle();
  }
};

TEST_F(ScreenViewReporterTest, EachScreenOfNavigationInTabsWithAModalIsReportedWithItsPredecessor) {
  becomeActive();
  auto list = make<BookList>();
  auto nav = ViewController::make<platform::NavigationController>(list);
  auto tabs = make<platform::TabBarController>();
  tabs->setViewControllers({nav, make<Settings>()});
  show(tabs);

  auto events = screenViews();
  // The tab controller and the navigation controller appear as well, but one event is expected,
  // for the innermost screen.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].origin, "auto");
  EXPECT_FALSE(events[0].timestamp);
  EXPECT_EQ(events[0]["_sc"], platform::Value("BookList"));
  EXPECT_FALSE(events[0].has("_sn"));
  // The first screen after launch has no predecessor.
  EXPECT_FALSE(events[0].has("_pn") || events[0].has("_pc") || events[0].has("_pi"));
  // Later instance IDs are checked relative to this one, so the test does not depend on the number
  // the first screen happens to get.
  const std::int64_t listID = events[0]["_si"].integerValue();

  auto detail = make<BookDetail>();
  nav->pushViewController(detail, false);
  events = screenViews();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["_sc"], platform::Value("BookDetail"));
  EXPECT_EQ(events[0]["_si"].integerValue(), listID + 1);
  EXPECT_EQ(events[0]["_pc"], platform::Value("BookList"));
  EXPECT_EQ(events[0]["_pi"].integerValue(), listID);
  const std::int64_t detailID = listID + 1;

  auto player = make<Player>();
  tabs->presentViewController(player, false);
  events = screenViews();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["_sc"], platform::Value("Player"));
  // The tab controller does the presenting, yet the predecessor is the screen that was visible
  // inside it.
  EXPECT_EQ(events[0]["_pc"], platform::Value("BookDetail"));

  // Dismissing returns to the pushed screen, which keeps its instance ID.
  player->dismissViewControllerAnimated(false);
  events = screenViews();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["_sc"], platform::Value("BookDetail"));
  EXPECT_EQ(events[0]["_si"].integerValue(), detailID);
  EXPECT_EQ(events[0]["_pc"], platform::Value("Player"));

  // A framework's private controllers are never tracked: pushing and popping them changes nothing.
  for (auto hidden : std::vector<std::shared_ptr<ViewController>>{make<_SystemInputController>(),
                                                                   make<InputHostController>()}) {
    // The events are taken once after the push and once after the pop, so neither step can hide
    // behind the other; the pop must not report BookDetail again either.
    EXPECT_FALSE(MSRShouldTrackViewController(hidden.get()));
    nav->pushViewController(hidden, false);
    EXPECT_TRUE(screenViews().empty());
    nav->popViewControllerAnimated(false);
    EXPECT_TRUE(screenViews().empty());
  }
  std::optional<std::string> name, screenClass;
  reporter()->getScreenName(&name, &screenClass);
  EXPECT_EQ(screenClass, "BookDetail");
  // No name was set by hand, so only the class is filled in.
  EXPECT_FALSE(name);

  // A class name of 150 characters is cut to 100.
  lines.clear();
  (void)capture.sink->take();
  nav->pushViewController(make<LongNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNN>(), false);
  events = screenViews();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["_sc"].asString(), std::string("LongNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNN").substr(0, 100));
  // The captured lines were cleared just before the push, so this code must come from cutting the
  // long name.
  EXPECT_TRUE(logged(31007));

  // Other tabs: selecting the second tab reports it.
  tabs->setSelectedIndex(1);
  events = screenViews();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["_sc"], platform::Value("Settings"));
}

TEST_F(ScreenViewReporterTest, TheKeyWindowDecidesTheScreenAndTheEngineHearsWhatIsTracked) {
  becomeActive();
  auto sessions = startEngine();
  auto list = make<BookList>();
  show(list);
  auto events = screenViews();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(logged(31010));
  const std::int64_t listID = events[0]["_si"].integerValue();

  // A second window becomes the key window while the first keeps its root and its own record of
  // controllers.
  auto other = std::make_shared<platform::Window>();
  other->setRootViewController(make<Settings>());
  other->makeKeyAndVisible();
  events = screenViews();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["_sc"], platform::Value("Settings"));

  // The other window resigns: the key window's own current screen comes back.
  window->makeKeyWindow();
  events = screenViews();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["_sc"], platform::Value("BookList"));
  // The same ID as at the start shows that the first window's controller was recognised and not
  // counted as a new screen.
  EXPECT_EQ(events[0]["_si"].integerValue(), listID);
  EXPECT_EQ(events[0]["_pc"], platform::Value("Settings"));

  // Neither call logs an event: the controller that is already current gives code 31006, a null
  // one 31005.
  reporter()->setCurrentViewController(list.get());
  EXPECT_TRUE(logged(31006));
  reporter()->setCurrentViewController(nullptr);
  EXPECT_TRUE(logged(31005));
  EXPECT_TRUE(screenViews().empty());
}

TEST_F(ScreenViewReporterTest, PageControllersAndNewRootsFindTheirScreen) {
  becomeActive();
  auto pages = make<platform::PageViewController>();
  pages->setViewControllers({make<Chapter>()});
  show(pages);
  auto events = screenViews();
  ASSERT_EQ(events.size(), 1u);
  // The page controller is only a container, so the screen reported is the page it shows.
  EXPECT_EQ(events[0]["_sc"], platform::Value("Chapter"));

  // A new root starts a new stack on the window.
  auto before = window->checkedAssociatedValue<MSRViewControllerStack>(kMSRStackAssociationKey);
  ASSERT_TRUE(before);
  show(make<Settings>());
  events = screenViews();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["_sc"], platform::Value("Settings"));
  // The predecessor belongs to the old root. The new stack has a single entry, the new root, so
  // the predecessor cannot have come from there.
  EXPECT_EQ(events[0]["_pc"], platform::Value("Chapter"));
  auto after = window->checkedAssociatedValue<MSRViewControllerStack>(kMSRStackAssociationKey);
  // Compares the stack objects themselves, not their contents.
  EXPECT_NE(before, after);
  ASSERT_EQ(after->entries.size(), 1u);
  EXPECT_EQ(after->oldest(), window->rootViewController());
}

TEST_F(ScreenViewReporterTest, TheStackDropsReleasedControllersAndForeignValuesAreRefused) {
  MSRViewControllerStack stack;
  // An empty stack has no answer: the result is null and code 31011 is logged.
  EXPECT_EQ(MSRCurrentTrackedViewController(stack), nullptr);
  EXPECT_TRUE(logged(31011));
  auto kept = make<BookList>();
  {
    auto gone = make<BookDetail>();
    // The stack does not keep its controllers alive. At the end of this block the last owner of
    // gone disappears and its entry is dead, while kept lives on.
    stack.entries = {kept, gone};
  }
  // Neither is on screen: the oldest live entry is the answer.
  EXPECT_EQ(MSRCurrentTrackedViewController(stack), kept);
  // On screen but leading nowhere (no screen, presents nothing): the oldest entry is taken and the
  // released ones are compacted away.
  window->setRootViewController(kept);
  window->makeKeyAndVisible();
  // Without a screen of its own and with nothing presented, kept leads to no tracked controller,
  // so the call below must return null although kept is alive and visible.
  MSRSetViewControllerScreen(*kept, nullptr);
  {
    auto gone = make<BookDetail>();
    // The order is reversed here: the dead entry comes first, so oldest() can give kept only once
    // the dead one has been dropped.
    stack.entries = {gone, kept};
  }
  EXPECT_EQ(MSRCurrentTrackedViewController(stack), nullptr);
  ASSERT_EQ(stack.entries.size(), 1u);
  EXPECT_EQ(stack.oldest(), kept);

  // Values of another type under the reporter's keys are reported, removed and replaced.
  window->makeKeyAndVisible();
  // The stack lookup goes through the key window, so the foreign value has to be placed on the
  // window that was just made key.
  window->setAssociatedValue(kMSRStackAssociationKey, std::make_shared<std::string>("not a stack"));
  auto fresh = MSRKeyWindowViewControllerStack();
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->empty());
  EXPECT_TRUE(logged(38000));
  // A wrong value under the screen key is removed and nothing takes its place, unlike the stack
  // above, for which a new empty one is created.
  kept->setAssociatedValue(kMSRScreenAssociationKey, std::make_shared<int>(3));
  EXPECT_EQ(MSRViewControllerScreen(*kept), nullptr);
  EXPECT_TRUE(logged(36000));
  EXPECT_EQ(kept->associatedValue(kMSRScreenAssociationKey), nullptr);
}

TEST_F(ScreenViewReporterTest, ManualNamesAreReportedOnceAndBadNamesAreRefused) {
  becomeActive();
  // Nothing has appeared yet.
  reporter()->setScreenName("Chapter 1", std::nullopt);
  EXPECT_TRUE(logged(31003));
  show(make<BookList>());
  // Besides giving the ID, this takes the automatic event out of the list, so the next count
  // covers the manual names only.
  const std::int64_t listID = screenViews().at(0)["_si"].integerValue();

  reporter()->setScreenName("Chapter 1", std::nullopt);
  // The second identical call must add no event; it only logs code 31004.
  reporter()->setScreenName("Chapter 1", std::nullopt);
  auto events = screenViews();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["_sn"], platform::Value("Chapter 1"));
  EXPECT_EQ(events[0]["_sc"], platform::Value("BookList"));  // the newest controller's class
  // The predecessor is the automatic screen of the same controller: naming a screen by hand makes
  // a new screen even though nothing else has appeared.
  EXPECT_EQ(events[0]["_pi"].integerValue(), listID);
  EXPECT_EQ(events[0].origin, "auto");
  EXPECT_TRUE(logged(31004));
  EXPECT_EQ(reporter()->screenParameters()["_sn"], platform::Value("Chapter 1"));

  // A named screen stays current while its controller is on screen.
  reporter()->setScreenName("Chapter 1", "Reader");
  events = screenViews();
  // The name is the same as before but the class differs, and that is enough to count as another
  // screen.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["_sc"], platform::Value("Reader"));
  EXPECT_EQ(events[0]["_pn"], platform::Value("Chapter 1"));

  struct Refusal {
    std::optional<std::string> name;
    std::optional<std::string> screenClass;
    std::int64_t code;
  };
  // 101 characters is refused here, whereas an over-long class name taken from a controller is cut
  // to 100. An empty class is refused too, while a missing one is allowed and falls back to the
  // controller's class.
  for (const Refusal& r : std::vector<Refusal>{{std::string(101, 'n'), std::nullopt, 31001},
                                               {"Chapter 2", std::string(""), 31002},
                                               {"Chapter 2", std::string(101, 'c'), 31002}}) {
    reporter()->setScreenName(r.name, r.screenClass);
    EXPECT_TRUE(logged(r.code)) << r.code;
  }
  reportingOff();
  reporter()->setScreenName("Chapter 3", std::nullopt);
  EXPECT_TRUE(logged(31000));
  // Nothing has been taken since the refusals in the loop, so this covers them as well as the call
  // made with reporting off.
  EXPECT_TRUE(screenViews().empty());
}

TEST_F(ScreenViewReporterTest, ReturningToTheSameScreenReportsNothingAndAChangeWhileAwayIsReportedOnReturn) {
  becomeActive();
  auto nav = ViewController::make<platform::NavigationController>(make<BookList>());
  show(nav);
  ASSERT_EQ(screenViews().size(), 1u);
  EXPECT_FALSE(reporter()->screenParameters().empty());

  resignAndBackground();
  // While the application is in the background there is no current screen, so there are no
  // parameters to attach.
  EXPECT_TRUE(reporter()->screenParameters().empty());
  becomeActive();
  EXPECT_TRUE(screenViews().empty());

  resignAndBackground();
  nav->pushViewController(make<BookDetail>(), false);
  // The push in the background is only noted, with code 31013; its event comes once the
  // application is active again, with the screen seen before leaving as predecessor.
  EXPECT_TRUE(screenViews().empty());
  EXPECT_TRUE(logged(31013));
  becomeActive();
  auto events = screenViews();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["_sc"], platform::Value("BookDetail"));
  EXPECT_EQ(events[0]["_pc"], platform::Value("BookList"));
  EXPECT_EQ(reporter()->screenParameters()["_sc"], platform::Value("BookDetail"));
}

TEST_F(ScreenViewReporterTest, ScreenViewEventsCarryTheirTimeAndWithReportingOffTheManualMark) {
  // Reporting is switched off before anything appears, so not even the first screen can log an
  // event.
  reportingOff();
  becomeActive();
  show(make<BookList>());
  EXPECT_TRUE(screenViews().empty());  // automatic screens are only tracked

  // The fraction .25 has an exact binary form, so the time can be compared for equality without a
  // tolerance.
  const double when = 1'700'000'123.25;
  reporter()->trackScreenWithParameters(
      platform::Dictionary{{"screen_name", "Chapter"}, {"screen_class", "Reader"}, {"shelf", "new"}}, when);
  auto events = screenViews();
  ASSERT_EQ(events.size(), 1u);
  // Events from this call carry the origin app and the given time; those from appearances and from
  // setScreenName carry auto.
  EXPECT_EQ(events[0].origin, "app");
  ASSERT_TRUE(events[0].timestamp);
  EXPECT_EQ(*events[0].timestamp, when);
  EXPECT_EQ(events[0]["_sn"], platform::Value("Chapter"));
  EXPECT_EQ(events[0]["_sc"], platform::Value("Reader"));
  EXPECT_EQ(events[0]["_mst"], platform::Value(1));
  // BookList was never logged, but it was tracked, and so it still counts as the predecessor.
  EXPECT_EQ(events[0]["_pc"], platform::Value("BookList"));
  // Custom parameters come cleaned by the sanitiser, as typed values.
  auto shelf = events[0]["shelf"].objectAs<MSRValue>();
  ASSERT_TRUE(shelf);
  EXPECT_EQ(shelf->value(), platform::Value("new"));
  // The two reserved names are turned into _sn and _sc and must not also remain among the custom
  // parameters.
  EXPECT_FALSE(events[0].has("screen_name") || events[0].has("screen_class"));

  // Without a class on the main thread: the key window's root controller's.
  reporter()->trackScreenWithParameters(platform::Dictionary{{"screen_name", "Index"}}, when + 1);
  events = screenViews();
  ASSERT_EQ(events.size(), 1u);
  // The class Reader of the previous screen view does not carry over to this one.
  EXPECT_EQ(events[0]["_sc"], platform::Value("BookList"));
  EXPECT_EQ(events[0]["_pn"], platform::Value("Chapter"));

  struct Refusal {
    platform::Dictionary parameters;
    std::int64_t code;
  };
  // An empty name and one of 101 characters share code 31027; a class that is a number instead of
  // a string gives 31028.
  for (const Refusal& r : std::vector<Refusal>{{{{"screen_name", ""}}, 31027},
                                               {{{"screen_class", 7}}, 31028},
                                               {{{"screen_name", std::string(101, 'x')}}, 31027}}) {
    reporter()->trackScreenWithParameters(r.parameters, when);
    EXPECT_TRUE(logged(r.code)) << r.code;
  }
  resignAndBackground();
  reporter()->trackScreenWithParameters(platform::Dictionary{{"screen_name", "Later"}}, when);
  EXPECT_TRUE(logged(31026));
  // Covers the three refused calls above together with the one made in the background.
  EXPECT_TRUE(screenViews().empty());
}

TEST_F(ScreenViewReporterTest, AScreenViewFromAnotherThreadTakesTheCurrentClass) {
  becomeActive();
  show(make<BookList>());
  (void)screenViews();
  std::thread worker([&] { reporter()->trackScreenWithParameters(platform::Dictionary{{"screen_name", "Bg"}}, 1); });
  // The worker must be finished before the events are taken, otherwise the event could still be on
  // its way when the list is read.
  worker.join();
  auto events = screenViews();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["_sn"], platform::Value("Bg"));
  EXPECT_EQ(events[0]["_sc"], platform::Value("BookList"));
}

TEST_F(ScreenViewReporterTest, TheDelegateHearsEveryAppearanceAndMustAnswerBoth) {
  std::vector<std::string> heard;
  auto delegate = std::make_shared<MSRScreenViewReporterDelegate>();
  delegate->viewControllerDidAppear = [&](ViewController& c, bool tracked) {
    heard.push_back("appear " + MSRScreenClassOfViewController(c) + (tracked ? " tracked" : ""));
  };
  delegate->viewControllerDidDisappear = [&](ViewController& c) {
    heard.push_back("disappear " + MSRScreenClassOfViewController(c));
  };
  auto incomplete = std::make_shared<MSRScreenViewReporterDelegate>();
  // Only one of the two callbacks is set, so this delegate is refused with code 31019 and none is
  // installed.
  incomplete->viewControllerDidAppear = [](ViewController&, bool) {};
  reporter()->setDidezidiPerfDelegate(incomplete);
  EXPECT_TRUE(logged(31019));
  EXPECT_EQ(reporter()->didezidiPerfDelegate(), nullptr);
  reporter()->setDidezidiPerfDelegate(delegate);
  // A copy is a different object with the same callbacks. The delegate set first stays in place,
  // as the comparison below shows.
  reporter()->setDidezidiPerfDelegate(std::make_shared<MSRScreenViewReporterDelegate>(*delegate));
  EXPECT_TRUE(logged(31016));
  EXPECT_EQ(reporter()->didezidiPerfDelegate(), delegate);

  auto nav = ViewController::make<platform::NavigationController>(make<BookList>());
  show(nav);
  nav->pushViewController(make<_SystemInputController>(), false);
  // The navigation controller counts as tracked here although it gets no screen-view event of its
  // own. The private controller is heard too, without the tracked mark. No settling is needed
  // after the push, because the delegate is called during it.
  EXPECT_EQ(heard, (std::vector<std::string>{"appear NavigationController tracked", "appear BookList tracked",
                                             "disappear BookList", "appear _SystemInputController"}));
  // The callbacks refer to the local vector heard, so the delegate is removed before the vector
  // goes out of scope.
  reporter()->setDidezidiPerfDelegate(nullptr);
  EXPECT_EQ(reporter()->didezidiPerfDelegate(), nullptr);
}

TEST_F(ScreenViewReporterTest, TheInterceptionStepsAsideWhenReportingIsOffOrAnOlderFrameworkIsPresent) {
  utilities_test::LoggerCapture console;
  UTLLoggerSetLevel(7);  // the disabled-reporting line is an info line
  reportingOff();
  EXPECT_FALSE(MSRInstallViewControllerAppearanceInterception());
  useBundle({});
  platform::ClassRegistry::shared().registerClass({.name = "ZADEZovudade"});
  EXPECT_FALSE(MSRInstallViewControllerAppearanceInterception());
  // The class registry is shared by the whole process; leaving the class registered would make
  // later installations step aside as well.
  platform::ClassRegistry::shared().unregisterClass("ZADEZovudade");
  const auto texts = console.texts();
  UTLLoggerSetLevel(5);
  // Exactly one line for each refused installation, in the order of the calls.
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_NE(texts[0].find("<VerUravavezive>[I-ACS036001] Analytics screen reporting is disabled. UIViewController "
                          "transitions will not be logged."),
            std::string::npos);
  EXPECT_NE(texts[1].find("<VerUravavezive>[I-ACS036005] Detected an older version of Zuderu Analytics for "
                          "Didezidi framework."),
            std::string::npos);
}

// The kit's originals are registered by its first appearance transition; a program that intercepts before
// that (or a kit without one of them) is told so and keeps the kit's calls. Each mode runs in a child
// process, where nothing has registered the originals yet.
constexpr const char* kModeVariable = "MSR_ENGINE_TEST_MODE";

// The mode travels in the environment, where the listener below reads it; the result is the exit
// status of the child.
int runChild(const std::string& mode) {
  testspawn::SpawnOptions options;
  options.set = {{kModeVariable, mode}};
  return testspawn::run(testspawn::selfExecutable(), {"interception-child"}, options).exitCode();
}

// Exit status 0 when the interception refused with the expected console line and left the kit as it was.
int interceptWithoutOriginals(bool withAppear) {
  platform::SystemLog::setWritesToStandardError(false);
  platform::SystemLog::startCapture();
  const platform::SelectorKey appear{platform::kViewControllerClassName, platform::kViewDidAppearSelector, false};
  const platform::SelectorKey disappear{platform::kViewControllerClassName, platform::kViewDidDisappearSelector, false};
  auto& table = platform::ImplementationTable::shared();
  // A do-nothing implementation. What counts is that the table still returns this same one
  // afterwards.
  auto original = platform::makeImplementation([](void*, const platform::Array&) { return platform::Value(); });
  // With this one registered, the lookup for viewDidAppear: succeeds and the one for
  // viewDidDisappear: is the first to fail.
  if (withAppear) table.registerOriginal(appear, original);
  // Each failure has its own status: 2 when the installation claims success, 3 when the registered
  // original was replaced, 4 when something was put in place for viewDidDisappear:, and 5 when the
  // expected warning did not arrive in time.
  if (MSRInstallViewControllerAppearanceInterception()) return 2;
  if (withAppear && table.current(appear) != original) return 3;
  if (table.current(disappear)) return 4;
  const std::string expected = withAppear ? "[I-ACS036004] Failed to get old implementation of -[UIViewController "
                                            "viewDidDisappear:]. UIViewController transitions will not be logged."
                                          : "[I-ACS036003] Failed to get old implementation of -[UIViewController "
                                            "viewDidAppear:]. UIViewController transitions will not be logged.";
  auto arrived = [&] {
    for (const auto& line : platform::SystemLog::capturedLines()) {
      if (line.text.find(expected) != std::string::npos && line.level == platform::LogLevel::Warning) return true;
    }
    return false;
  };
  // The console line may arrive later than the call that caused it, so the main run loop is run
  // until the line shows up or the limit is reached.
  return platform::RunLoop::main().runUntil(arrived, 10) ? 0 : 5;
}

// Runs the child's check before any test starts and then exits. The child therefore never reaches
// the tests, which would start children of their own, and the kit's originals are still
// unregistered. Without the mode variable it does nothing and the run goes on as usual.
class InterceptionChildStart : public testing::EmptyTestEventListener {
  void OnTestProgramStart(const testing::UnitTest&) override {
    const char* mode = std::getenv(kModeVariable);
    if (!mode) return;
    const std::string m = mode;
    if (m == "no-originals") std::exit(interceptWithoutOriginals(false));
    if (m == "no-disappear-original") std::exit(interceptWithoutOriginals(true));
  }
};

// Initialised before main, so the listener is in place when the test program starts. The list of
// listeners takes ownership of the object, hence the plain new. The constant exists only for this
// side effect.
[[maybe_unused]] const bool kInterceptionChildStartAppended = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new InterceptionChildStart);
  return true;
}();

// A plain test without the engine fixture, since all the work happens in the children; a status
// other than 0 names the step that failed there.
TEST(ScreenViewInterceptionTest, WithoutTheKitsOriginalsNothingIsReplaced) {
  EXPECT_EQ(runChild("no-originals"), 0);
  EXPECT_EQ(runChild("no-disappear-original"), 0);
}

}  // namespace
}  // namespace analytics::enginetest
