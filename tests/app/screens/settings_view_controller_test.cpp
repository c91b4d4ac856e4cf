// The settings screen and the language filter from their storyboard scenes, driven by a person, with the
// data controller over a SQLite store and the stand-in catalogue server checking the requests that
// follow, and the application's open-URL recorder.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>

#include "app/data/controller/books_data_controller.h"
#include "app/data/wire/installation_ids.h"
#include "app/data/records/pl_user.h"
#include "app/screens/login_card.h"
#include "app/screens/property_editors.h"
#include "app/screens/settings_view_controller.h"
#include "app/screens/share_links.h"
#include "platform/defaults/user_defaults.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/plist.h"
#include "platform/keychain/keychain.h"
#include "platform/notifications/notification_center.h"
#include "platform/system/application.h"
#include "platform/system/files.h"
#include "platform/uikit/navigation.h"
#include "tests/app/screens/screens_fixture.h"
#include "platform/uikit/renderer.h"
#include "tests/support/run_loop_wait.h"
#include "tests/support/snapshot.h"

namespace screenstest {
namespace {

using namespace app;

// Follows a setting from a tap on screen to the places it has to reach. The SettingsTest fixture
// builds a throwaway main bundle, fresh defaults, a real data controller pointed at the test
// server, and a window holding a navigation stack. A test pushes a scene, acts through `person`,
// then looks at the stored defaults, the objects collected in `posted`, the opened URLs or the
// query items of a new request. Much of the wiring is process-wide (main bundle path, controller
// pointers, links, storyboards), so SetUp installs it and TearDown takes it down again. The
// installation-id provider declared here is a stub for the controller's services.
class NoInstallationIDs : public InstallationIDProvider {
 public:
  // Drops the completion without calling it, so code waiting for an id through this provider never
  // gets an answer.
  void installationIDWithCompletion(Completion) override {}
};

class SettingsTest : public ScreensTest {
 protected:
  // The base fixture is set up first because the steps below build on its root_, server and clock.
  // A failed ASSERT in here skips the test body, but TearDown still runs, with the later members
  // still null.
  void SetUp() override {
    ScreensTest::SetUp();
    // A main bundle with the screens' resources and an information list naming the version.
    bundle = root_ / "Pelloran.bundle";
    // The resources are copied, not used in place, because Info.plist is written into this
    // directory a few lines down and the source tree must stay untouched. A failed copy throws,
    // which gtest reports as a failure.
    std::filesystem::copy(std::string(PL_SOURCE_DIR) + "/app/screens/resources", bundle,
                          std::filesystem::copy_options::recursive);
    // This is the version the support mail's subject must show; it is separate from the
    // controller's appVersion of "214".
    platform::Dictionary info{{"CFBundleShortVersionString", platform::Value("2.14")}};
    auto plist = platform::writePropertyList(platform::Value(info), platform::PropertyListFormat::XML);
    ASSERT_TRUE(plist);
    ASSERT_TRUE(platform::files::writeAtomically((bundle / "Info.plist").string(), *plist));
    platform::Bundle::setMainBundlePath(bundle.string());
    // Reset comes before the fetch, so that the pointer kept in `defaults` is the instance the
    // screens will share and not one left from an earlier test.
    platform::UserDefaults::resetStandardUserDefaults();
    defaults = platform::UserDefaults::standardUserDefaults();
    // The switch test relies on this starting value: it expects the toggle to be on and the
    // request to carry "ff" before the tap.
    defaults->setBool(true, kFamilyFriendlyKey);
    // The notification centre passed in is the same one observed at the end of SetUp, so what the
    // controller announces there lands in `posted`. The server address gets a trailing slash added
    // here.
    controller = std::make_unique<BooksDataController>(BooksDataController::Services{
        .config = AppConfig{.catalogueServerURL = server.baseUrl() + "/", .signingKey = AppConfig::kDefaultSigningKey},
        .defaults = defaults,
        .keychain = platform::Keychain(platform::Container::keychainDirectory(), "tests"),
        .keychainService = "com.pelloran.tests",
        .appVersion = "214",
        .installations = std::make_shared<NoInstallationIDs>(),
        .history = nullptr,
        .notifications = &platform::NotificationCenter::defaultCenter(),
    });
    // The screens receive a raw pointer while the fixture keeps ownership, so the pointer has to
    // be cleared before the controller is destroyed.
    PLListPropertyEditorViewController::setBooksDataController(controller.get());
    PLListPropertyEditorViewController::registerNibs();
    LoginCard::setBooksDataController(controller.get());
    SettingsLinks::set(SettingsLinks{"help@pelloran.example", "https://project.example/"});
    WebLinks::setWebHost("site.pelloran.example");
    // Registers the name that push() looks up; a scene cannot be instantiated in a test before
    // this has run.
    platform::Storyboard::registerStoryboard("Main", [](platform::Storyboard& sb) { addSettingsScenes(sb); });
    window = std::make_shared<platform::Window>(platform::Rect(0, 0, 375, 812));
    first = std::make_shared<platform::ViewController>();
    nav = std::make_shared<platform::NavigationController>(first);
    window->setRootViewController(nav);
    window->makeKeyAndVisible();
    person = std::make_unique<platform::Person>(window, clock);
    // The observer is keyed by this fixture and its lambda captures `this`, so it must be removed
    // before the fixture goes away. Just the object of the notification is kept.
    platform::NotificationCenter::defaultCenter().addObserver(
        this, kBookLanguagesDidChangedNotification, nullptr, [this](const platform::Notification& n) { posted.push_back(n.object); });
  }
  // Order matters: the observer goes first because its lambda writes to this fixture, then the
  // window and its stack, then the raw controller pointers, and after those the controller they
  // pointed to. The static settings follow, so the next test starts without them.
  void TearDown() override {
    platform::NotificationCenter::defaultCenter().removeObserver(this);
    person.reset();
    window.reset();
    nav.reset();
    PLListPropertyEditorViewController::setBooksDataController(nullptr);
    LoginCard::setBooksDataController(nullptr);
    controller.reset();
    SettingsLinks::set(std::nullopt);
    WebLinks::setWebHost(std::nullopt);
    platform::Storyboard::unregisterAll();
    platform::Application::shared()->reset();
    platform::UserDefaults::resetStandardUserDefaults();
    ScreensTest::TearDown();
  }

  template <class T>
  std::shared_ptr<T> push(const char* scene) {
    // T has to match the class the scene creates; the cast gives null for another class.
    auto screen = std::dynamic_pointer_cast<T>(
        platform::Storyboard::storyboardWithName("Main")->instantiateViewControllerWithIdentifier(scene));
    // Pushed without animation and then settled, so a test can touch the screen's controls as soon
    // as push() returns.
    nav->pushViewController(screen, false);
    person->settle();
    return screen;
  }
  template <class F>
  void offMain(F work) {
    // Atomic because the queue's thread sets it while the main thread polls it.
    std::atomic<bool> done{false};
    platform::DispatchQueue::global()->async([&] {
      work();
      done = true;
    });
    // The main run loop keeps turning during the wait, so work that needs the main thread can
    // still proceed. The ASSERT leaves just this helper on a timeout; the calling test carries on
    // with the failure recorded.
    ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return done.load(); }, 30));
  }
  // The query items of the next catalogue request the server receives.
  const catalogue::QueryItem* nextRequestItem(const std::string& name) {
    // Older requests are dropped first, so the count checked below belongs to this one call.
    server.clearRequests();
    offMain([&] {
      // No filter is passed in: a "ff" or "languages" item found in the request was added by the
      // controller from its settings.
      std::vector<platform::URLQueryItem> params{{"syslang", "English"}};
      (void)controller->processTransaction("getgenres", params);
    });
    // Held in a member because the pointer returned below is taken from its last element. The next
    // call replaces the contents, so use the result before calling again.
    requests = server.requests("getgenres");
    EXPECT_EQ(requests.size(), 1u);
    // Null stands for a missing item as well as a missing request, but the second case has already
    // failed the count check, so a test expecting null cannot pass just because nothing was sent.
    return requests.empty() ? nullptr : requests.back().item(name);
  }
  // The window as drawn, against the committed picture "app/screens/snapshots/settings.png".
  ::testing::AssertionResult snapshot() {
    person->settle();
    auto image = platform::Renderer::renderView(*window);
    if (!image) return ::testing::AssertionFailure() << "nothing rendered";
    return testsupport::matchesSnapshot(*image, "app/screens/snapshots/settings.png", {.channel = 8, .differingPixels = 0.01});
  }

  std::filesystem::path bundle;
  std::shared_ptr<platform::UserDefaults> defaults;
  std::unique_ptr<BooksDataController> controller;
  std::shared_ptr<platform::Window> window;
  std::shared_ptr<platform::ViewController> first;
  std::shared_ptr<platform::NavigationController> nav;
  std::unique_ptr<platform::Person> person;
  // Type-erased objects in order of arrival. A reader must cast to the type that was posted, a
  // Value for the family switch and a set of strings for the languages, since the static cast does
  // not check it.
  std::vector<std::shared_ptr<void>> posted;
  std::vector<catalogue::LoggedRequest> requests;
};

TEST_F(SettingsTest, TheFamilySwitchStoresAnnouncesAndFiltersTheNextRequest) {
  auto settings = push<PLSettingsViewController>(kSettingsScene);
  // Loading the scene must also make this screen the sign-in library's UI delegate.
  EXPECT_EQ(signin::SGNSignIn::sharedInstance()->uiDelegate(), std::dynamic_pointer_cast<signin::SGNSignInUIDelegate>(settings));
  // The outlet is a weak pointer, so it is locked for the length of the test and checked before
  // use.
  auto toggle = settings->familySwitch.lock();
  ASSERT_TRUE(toggle);
  EXPECT_TRUE(toggle->isOn());
  // The baseline: the item is there before the tap, which ties its absence at the end to the
  // switch.
  ASSERT_TRUE(nextRequestItem("ff"));
  ASSERT_TRUE(person->tap(*toggle));
  EXPECT_FALSE(toggle->isOn());
  EXPECT_FALSE(defaults->boolForKey(kFamilyFriendlyKey));
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(*std::static_pointer_cast<platform::Value>(posted[0]), platform::Value(false));
  EXPECT_FALSE(nextRequestItem("ff"));
}

TEST_F(SettingsTest, RowsOpenTheirPagesAndTheSupportMail) {
  auto settings = push<PLSettingsViewController>(kSettingsScene);
  auto& table = *settings->tableView();
  // The order here is the order expected in the list of opened URLs below.
  for (const char* title : {"Contact support", "About Pelloran", "The audio-book project", "Terms of service",
                            "Privacy policy"}) {
    ASSERT_TRUE(person->selectRowContaining(table, title)) << title;
  }
  person->settle();
  // One URL per row, in order. In the mail's subject the spaces become %20 while the parentheses
  // stay as they are, and the 2.14 comes from the Info.plist written in SetUp.
  EXPECT_EQ(platform::Application::shared()->openedURLs(),
            (std::vector<std::string>{
                "mailto:help@pelloran.example?subject=Pelloran%20Version%202.14%20(iOS%2017.5)",
                "http://site.pelloran.example/pelloran",
                "https://project.example/",
                "http://site.pelloran.example/pelloran/terms-of-service",
                "http://site.pelloran.example/pelloran/privacy-policy",
            }));
  EXPECT_FALSE(table.indexPathForSelectedRow()) << "each row is deselected";
  // The switch's row does nothing when selected.
  ASSERT_TRUE(person->selectRowContaining(table, "Family friendly"));
  // Still the five from the loop above, so selecting this row opened nothing.
  EXPECT_EQ(platform::Application::shared()->openedURLs().size(), 5u);
}

TEST_F(SettingsTest, TheDisplayNameRowOpensTheEditorWithTheStoredName) {
  // The name is stored before the scene is pushed, so both the drawn row and the editor start from
  // it.
  offMain([&] { controller->updateDisplayName("Quiet Reader"); });
  auto settings = push<PLSettingsViewController>(kSettingsScene);
  EXPECT_TRUE(snapshot());
  ASSERT_TRUE(person->selectRowContaining(*settings->tableView(), "Display Name"));
  // Presentation is awaited, not assumed: the presented controller may not be there yet when the
  // row selection returns.
  ASSERT_TRUE(person->runUntil([&] { return settings->presentedViewController() != nullptr; }));
  auto editorNav = std::dynamic_pointer_cast<platform::NavigationController>(settings->presentedViewController());
  ASSERT_TRUE(editorNav);
  EXPECT_EQ(editorNav->modalPresentationStyle(), platform::ModalPresentationStyle::FormSheet);
  auto editor = std::dynamic_pointer_cast<PLUserPropertyEditor>(editorNav->topViewController());
  ASSERT_TRUE(editor);
  person->settle();
  EXPECT_EQ(editor->nameField.lock()->text(), "Quiet Reader");
}

TEST_F(SettingsTest, LanguagesFromAllToAChosenSubsetAndBack) {
  auto languages = push<PLLanguageViewController>(kLanguageScene);
  auto& table = *languages->tableView();
  ASSERT_EQ(languages->localizedLanguages().size(), 28u);
  EXPECT_EQ(languages->localizedLanguages().front(), "Ancient Greek");
  EXPECT_EQ(languages->localizedLanguages().back(), "Urdu");
  EXPECT_EQ(languages->localizedToSystem().at("Church Slavonic"), "Church Slavonic");
  // Scrolls row by row so that each cell is on screen when asked for, and collects the checked
  // titles in row order. A missing cell counts as unchecked, so the size of 28 below also proves
  // that every cell was found.
  auto checked = [&] {
    std::vector<std::string> out;
    for (std::int64_t row = 0; row < 28; ++row) {
      table.scrollToRowAtIndexPath({0, row}, platform::TableViewScrollPosition::Middle, false);
      auto cell = table.cellForRowAtIndexPath({0, row});
      if (cell && cell->accessoryType == platform::TableViewCellAccessoryType::Checkmark) {
        out.push_back(cell->textLabel()->text());
      }
    }
    return out;
  };
  // All languages: every row checked, in the disabled tint.
  EXPECT_EQ(checked().size(), 28u);
  EXPECT_EQ(table.tintColor(), *platform::Assets::colorNamed(kLinkDisabledColor));
  // French alone, in the normal tint; then German too.
  ASSERT_TRUE(person->selectRowContaining(table, "French"));
  EXPECT_EQ(checked(), (std::vector<std::string>{"French"}));
  EXPECT_EQ(table.tintColor(), *platform::Assets::colorNamed(kLinkColor));
  ASSERT_TRUE(person->selectRowContaining(table, "German"));
  EXPECT_EQ(checked(), (std::vector<std::string>{"French", "German"}));
  ASSERT_TRUE(person->selectRowContaining(table, "German"));
  EXPECT_EQ(checked(), (std::vector<std::string>{"French"}));
  // Leaving stores and announces the choice; the next request carries it.
  nav->popViewControllerAnimated(false);
  person->settle();
  EXPECT_EQ(defaults->stringArrayForKey(kLanguagesDefaultsKey), (std::vector<std::string>{"French"}));
  // Three taps were made, yet there is one announcement: the choice is posted on leaving, not per
  // tap.
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(*std::static_pointer_cast<std::set<std::string>>(posted[0]), (std::set<std::string>{"French"}));
  auto item = nextRequestItem("languages");
  ASSERT_TRUE(item);
  EXPECT_EQ(item->value, "French");

  // Back: the stored choice shows; unchecking it returns to all languages, stored as an empty array.
  languages = push<PLLanguageViewController>(kLanguageScene);
  EXPECT_EQ(languages->selectedLanguages(), (std::set<std::string>{"French"}));
  ASSERT_TRUE(person->selectRowContaining(*languages->tableView(), "French"));
  EXPECT_TRUE(languages->selectedLanguages().empty());
  EXPECT_EQ(languages->tableView()->tintColor(), *platform::Assets::colorNamed(kLinkDisabledColor));
  nav->popViewControllerAnimated(false);
  person->settle();
  EXPECT_EQ(defaults->stringArrayForKey(kLanguagesDefaultsKey), std::vector<std::string>{});
  EXPECT_EQ(posted.size(), 2u);
  // An empty choice means no filter, so the item is left out of the request altogether.
  EXPECT_FALSE(nextRequestItem("languages"));

  // "All" empties a choice at once; leaving unchanged still stores and announces.
  defaults->setObject(platform::Value(platform::Array{platform::Value("Latin"), platform::Value("Greek")}),
                      kLanguagesDefaultsKey);
  languages = push<PLLanguageViewController>(kLanguageScene);
  ASSERT_TRUE(person->tapTitle("All"));
  EXPECT_TRUE(languages->selectedLanguages().empty());
  nav->popViewControllerAnimated(false);
  person->settle();
  EXPECT_EQ(posted.size(), 3u);
  EXPECT_EQ(defaults->stringArrayForKey(kLanguagesDefaultsKey), std::vector<std::string>{});
}

}  // namespace
}  // namespace screenstest
