// The application run in a child process against the stand-in catalogue server of the test, ended, and
// started again in a second child over the same home: the first run marks a favourite and stops a
// chapter partway after closing the login dialog the launch offered; the second finds both, opens on the
// favourites tab, offers no login dialog again that day, counts a second launch for the rating prompt, is
// no first run any more, and resumes the chapter where the first run stopped. A run quit while a chapter
// downloads leaves it to the next launch, which goes on with it at once, before any book screen opens.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <unistd.h>

#include "app/data/records/pl_book.h"
#include "app/data/records/pl_chapter.h"
#include "app/data/records/pl_favorite.h"
#include "app/main/application.h"
#include "app/screens/login_card.h"
#include "app/screens/screen_resources.h"
#include "platform/defaults/user_defaults.h"
#include "platform/dispatch/queue.h"
#include "platform/keychain/keychain.h"
#include "platform/net/url_session_configuration.h"
#include "platform/notifications/notification_center.h"
#include "platform/system/bundle.h"
#include "platform/system/container.h"
#include "platform/system/device.h"
#include "platform/uikit/assets.h"
#include "tests/app/main/app_fixture.h"
#include "tests/platform/system/relaunch.h"
#include "tests/support/run_loop_wait.h"
#include "tools/catalogue-server/catalogue.h"
#include "tools/catalogue-server/wav.h"
#include "widgets/rating_prompt/rating_prompt.h"

namespace maintest {
namespace {

using namespace app;

// The parent hands its server's address and a file for the first run's findings to the children.
constexpr const char* kServerVariable = "PL_TEST_CATALOGUE_URL";
constexpr const char* kReportVariable = "PL_TEST_RELAUNCH_REPORT";
constexpr const char* kFirstRunMode = "app-first-run";
constexpr const char* kSecondRunMode = "app-second-run";
constexpr const char* kCutDownloadMode = "app-download-cut";
// The share of the chapter that has arrived when the listener quits: more than a file buffer.
constexpr float kCutAt = 0.25f;
// The login dialog's button that closes it, as a person reads it.
constexpr char kCloseTitle[] = "Close";

// Reports a failed check of a child on its standard error (the parent's test output) and its status.
int failed(int status, const std::string& what) {
  std::cerr << "relaunched application: " << what << std::endl;
  return status;
}

// One run of the application in this process, as the executable makes it, over the home the parent
// named and the parent's server, with the sign-in library recorded.
class ChildRun {
 public:
  ChildRun() {
    platform::Clock::setCurrent(clock);
    platform::DeviceInfo info = platform::DeviceInfo::fromHost();
    info.screenWidth = 375;
    info.screenHeight = 812;
    info.screenScale = 2;
    info.preferredLanguages = {"en-US"};
    platform::DeviceInfo::setCurrent(info);
    platform::Bundle::setMainBundlePath(std::string(PL_SOURCE_DIR) + "/app/screens/resources");
    platform::Assets::reset();
    platform::URLSessionConfiguration::setDefaultTransportSecurity(true, {});
    defaults = platform::UserDefaults::standardUserDefaults();
    const char* url = std::getenv(kServerVariable);
    environment = std::make_shared<TestEnvironment>(BooksDataController::Services{
        .config = AppConfig{.catalogueServerURL = std::string(url ? url : "") + "/", .signingKey = AppConfig::kDefaultSigningKey},
        .defaults = defaults,
        .keychain = platform::Keychain(platform::Container::keychainDirectory(), "tests"),
        .keychainService = apptest::kTestKeychainService,
        .appVersion = apptest::kTestAppVersion,
        .installations = nullptr,
        .history = nullptr,
        .notifications = &platform::NotificationCenter::defaultCenter(),
    });
    app::registerApplicationInterface(*environment);
    delegate = std::make_shared<app::PLAppDelegate>(environment);
    window = app::launchApplication(delegate);
    if (!window) return;
    window->makeKeyAndVisible();
    person = std::make_unique<platform::Person>(window, clock);
    person->settle(0.5);
  }

  // Ends the run as the executable's exit does: the window goes, the player pauses, the store is saved.
  ~ChildRun() {
    person.reset();
    if (window) window->setRootViewController(nullptr);
    window.reset();
    for (int step = 0; step < 20; ++step) {
      clock->advance(0.05);
      testsupport::runMainLoopUntil([] { return false; }, 0.01);
    }
    app::installScreenServices(nullptr, nullptr);
    if (environment->controller) environment->controller->saveData();
    environment->shutDown();
    defaults->synchronize();
  }

  bool launched() const { return person != nullptr; }
  // The login dialog offered at launch, closed as a person does.
  bool closeLoginDialog() {
    const bool offered = waitUntil([&] {
      return std::dynamic_pointer_cast<LoginDialogViewController>(tabs()->presentedViewController()) != nullptr &&
             person->findByTitle(kCloseTitle) != nullptr;
    });
    return offered && person->tapTitle(kCloseTitle) && waitUntil([&] { return tabs()->presentedViewController() == nullptr; });
  }
  std::shared_ptr<app::PLTabBarController> tabs() const { return delegate->tabBarController(); }
  bool waitUntil(const std::function<bool()>& condition) { return person->runUntil(condition, 30); }

  // The first page's first title, fetched off the main thread as the screens do.
  std::shared_ptr<PLBook> firstTitle() {
    std::optional<BooksDataController::Books> page;
    BooksDataController& data = environment->dataController();
    platform::DispatchQueue::global()->async([&] {
      auto books = data.getBooks(0, 0, platform::Value());
      platform::DispatchQueue::main()->async([&, books] { page = books; });
    });
    if (!waitUntil([&] { return page.has_value(); })) return nullptr;
    return page->empty() ? nullptr : page->front();
  }

  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
  std::shared_ptr<platform::UserDefaults> defaults;
  std::shared_ptr<TestEnvironment> environment;
  std::shared_ptr<app::PLAppDelegate> delegate;
  std::shared_ptr<platform::Window> window;
  std::unique_ptr<platform::Person> person;
};

// The first launch of the installation: the catalogue tab, one counted launch; the listener stars the
// first title and stops its first chapter after a second of listening.
int firstRun() {
  std::int64_t bookID = 0;
  double position = 0;
  {
    ChildRun run;
    if (!run.launched()) return failed(10, "no window");
    if (run.tabs()->selectedIndex() != kCatalogueTab) return failed(11, "first launch not on the catalogue tab");
    if (!run.closeLoginDialog()) return failed(17, "the first launch offered no login dialog, or it did not close");
    if (!run.waitUntil([&] { return run.defaults->integerForKey(widgets::kRatingPromptUseCount) == 1; })) {
      return failed(12, "the first launch was not counted");
    }
    auto book = run.firstTitle();
    if (!book) return failed(13, "no title from the server");
    auto& data = run.environment->dataController();
    // Starred as the listener stars it: the change is the device's until the server takes it, so the
    // next launch's data from the server cannot take it away, however soon it comes.
    data.starBook(book);
    auto player = run.environment->player();
    player->playBook(book);
    if (!run.waitUntil([&] { return player->isPlaying() && player->currentTime().seconds() >= 1.0; })) {
      return failed(14, "the first chapter did not play");
    }
    player->pause();
    if (!run.waitUntil([&] { return book->currentPosition() > 0; })) return failed(15, "no position kept");
    bookID = book->bookID();
    position = book->currentPosition();
  }
  const char* report = std::getenv(kReportVariable);
  if (!report) return failed(16, "no report file named");
  std::ofstream(report) << bookID << ' ' << std::hexfloat << position << '\n';
  return 0;
}

// A second launch over the same home: what the first run kept is there and the launch steps run as on
// a second launch.
int secondRun() {
  std::int64_t bookID = 0;
  double position = 0;
  {
    const char* report = std::getenv(kReportVariable);
    std::ifstream in(report ? report : "");
    std::string positionText;
    if (!(in >> bookID >> positionText)) return failed(20, "no report from the first run");
    position = std::strtod(positionText.c_str(), nullptr);
  }
  ChildRun run;
  if (!run.launched()) return failed(21, "no window");
  if (run.environment->calls !=
      std::vector<std::string>{"configure", "dataController", "carDataSource", "player", "carDelegate"}) {
    return failed(22, "the launch steps ran out of order");
  }
  if (run.tabs()->selectedIndex() != kFavoritesTab) return failed(23, "a stored favourite did not open the favourites tab");
  run.person->settle(0.5);
  if (run.tabs()->presentedViewController()) return failed(31, "the login dialog was offered again within the day");
  if (!run.waitUntil([&] { return run.defaults->integerForKey(widgets::kRatingPromptUseCount) == 2; })) {
    return failed(24, "the second launch was not counted after the first");
  }
  if (!run.defaults->objectForKey(kFirstRunKey).isDate() || run.delegate->isFirstRun()) {
    return failed(25, "a relaunch counted as a first run");
  }
  auto stored = run.environment->dataController().localBookForId(bookID);
  if (!stored) return failed(26, "the played book is not in the store");
  if (std::abs(stored->currentPosition() - position) > 1e-9) return failed(27, "the stored position differs from the first run's");
  if (!stored->hasFavorite()) return failed(28, "the favourite is gone");
  auto player = run.environment->player();
  player->playBook(stored);
  if (!run.waitUntil([&] { return player->isPlaying(); })) return failed(29, "the book did not play again");
  if (player->currentTime().seconds() < position - 0.01) return failed(30, "restarted instead of resumed");
  player->pause();
  return 0;
}

// A run that downloads the first title's first chapter and is quit partway: the process ends at once,
// as when the window is closed or the program interrupted, and the download stays with the session.
int cutDownloadRun() {
  ChildRun run;
  if (!run.launched()) return failed(40, "no window");
  auto title = run.firstTitle();
  if (!title) return failed(41, "no title from the server");
  BooksDataController& data = run.environment->dataController();
  std::shared_ptr<PLBook> book;
  bool answered = false;
  platform::DispatchQueue::global()->async([&] {
    auto details = data.getDetailsForBook(*title);
    platform::DispatchQueue::main()->async([&, details] {
      book = details;
      answered = true;
    });
  });
  if (!run.waitUntil([&] { return answered; }) || !book || book->chapters().empty()) {
    return failed(42, "no chapters from the server");
  }
  auto chapter = book->chapters().front();
  // The same file through the server's paced route, so that the quit comes partway.
  std::string link = chapter->link().value_or("");
  const auto files = link.find("/files/");
  if (files == std::string::npos) return failed(43, "a chapter link outside the server's files");
  link.replace(files, 7, "/slow/");
  chapter->setLink(link);
  data.saveData();
  data.downloadChapter(chapter);
  if (!run.waitUntil([&] { return data.chapterProgress(chapter) >= kCutAt; })) return failed(44, "the download did not start");
  const char* report = std::getenv(kReportVariable);
  if (!report) return failed(45, "no report file named");
  {
    std::ofstream out(report);
    out << book->bookID() << ' ' << link << '\n';
  }
  ::_exit(0);
}

// Kept for the program's life: the start listener holds on to it.
const platform::testing::RelaunchModes kRelaunchModes{
    {kFirstRunMode, firstRun},
    {kSecondRunMode, secondRun},
    {kCutDownloadMode, cutDownloadRun},
};
const bool kModes = platform::testing::runRelaunchedModesAtStart(kRelaunchModes);

class AppRelaunchTest : public AppTest {};

TEST_F(AppRelaunchTest, AChildRunEndsAndTheNextStartsAsASecondLaunchWithWhatItKept) {
  ASSERT_TRUE(kModes);
  const std::string root = platform::Container::root();
  const std::string report = root + "/relaunch-report";
  ::setenv(kServerVariable, server.baseUrl().c_str(), 1);
  ::setenv(kReportVariable, report.c_str(), 1);

  ASSERT_EQ(platform::testing::relaunch(kFirstRunMode, root), 0);
  EXPECT_FALSE(server.requests("getrecs").empty()) << "the child read the titles from this server";
  EXPECT_FALSE(server.requests("postUserHistory").empty()) << "the pause posted the history here";
  ASSERT_EQ(platform::testing::relaunch(kSecondRunMode, root), 0);

  // What the children wrote is in the home for any later run.
  defaults->synchronize();
  EXPECT_EQ(defaults->integerForKey(widgets::kRatingPromptUseCount), 2);
  ::unsetenv(kServerVariable);
  ::unsetenv(kReportVariable);
}

TEST_F(AppRelaunchTest, ADownloadCutByQuittingGoesOnAtTheNextLaunchWithoutOpeningTheBook) {
  ASSERT_TRUE(kModes);
  // Every first chapter long enough to be cut partway on the paced route (about two seconds there).
  for (const auto& book : catalogue::sampleCatalogue().books) {
    const std::string& link = book.chapters.front().link;
    if (link.starts_with("/files/")) server.setFile(link.substr(7), catalogue::makeToneWav(25, 8000));
  }
  const std::string root = platform::Container::root();
  const std::string report = root + "/cut-download-report";
  ::setenv(kServerVariable, server.baseUrl().c_str(), 1);
  ::setenv(kReportVariable, report.c_str(), 1);
  ASSERT_EQ(platform::testing::relaunch(kCutDownloadMode, root), 0);
  ::unsetenv(kServerVariable);
  ::unsetenv(kReportVariable);
  std::int64_t bookID = 0;
  std::string link;
  ASSERT_TRUE(std::ifstream(report) >> bookID >> link) << "no report from the quit run";
  const std::string path = link.substr(server.baseUrl().size());
  server.clearRequests();

  // The next launch, left alone on its first screen: the chapter arrives whole and the book counts as
  // downloaded.
  defaults->synchronize();
  launch();
  ASSERT_FALSE(HasFatalFailure());
  BooksDataController& data = environment->dataController();
  std::shared_ptr<PLBook> book;
  ASSERT_TRUE(waitUntil([&] {
    auto downloaded = data.getDownloaded();
    for (const auto& b : downloaded.value_or(BooksDataController::Books{})) {
      if (b->bookID() == bookID) book = b;
    }
    return book != nullptr;
  }, 30)) << "the cut download did not go on at launch";
  auto chapter = book->chapters().front();
  EXPECT_TRUE(data.isChapterDownloaded(chapter));
  // One transfer for it, asking only for what the quit run had not stored.
  std::vector<catalogue::LoggedRequest> transfers;
  for (const auto& r : server.requests()) {
    if (r.path == path) transfers.push_back(r);
  }
  ASSERT_EQ(transfers.size(), 1u);
  EXPECT_EQ(transfers[0].status, 206);
}

}  // namespace
}  // namespace maintest
