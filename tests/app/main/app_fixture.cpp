#include "tests/app/main/app_fixture.h"

#include "app/main/application.h"
#include "app/playback/books_data_player_source.h"
#include "app/screens/login_card.h"
#include "app/screens/play_view_controller.h"
#include "app/shell/tab_bar_controller.h"
#include "app/screens/screen_resources.h"
#include "app/data/records/content_data_source_interface.h"
#include "platform/dispatch/queue.h"
#include "platform/media/audio_session.h"
#include "platform/media/now_playing_info_center.h"
#include "platform/system/application.h"
#include "platform/system/bundle.h"
#include "platform/system/device.h"
#include "platform/uikit/assets.h"
#include "platform/uikit/storyboard.h"
#include "tools/catalogue-server/catalogue.h"
#include "tools/catalogue-server/wav.h"
#include "widgets/rating_prompt/rating_prompt.h"

using namespace app;

namespace maintest {

namespace {
// The login dialog's button that closes it, as a person reads it.
constexpr char kCloseTitle[] = "Close";
}  // namespace

BooksDataController& TestEnvironment::dataController() {
  if (!controller) {
    calls.push_back("dataController");
    controller = std::make_unique<BooksDataController>(services_);
    // The car tree comes with the controller, as the composition makes them: the catalogue tab loads
    // its first page through it as soon as the first tab is chosen.
    car = PLContentDataSource::create(*controller, platform::PlayableContentManager::sharedContentManager());
    PLContentDataSource::installShared(car);
  }
  return *controller;
}

std::shared_ptr<PLPlayer> TestEnvironment::player() {
  if (!playerObject) {
    calls.push_back("player");
    // As the process's player is made: with the review-editor presenter installed at that moment.
    playerObject = PLPlayer::create({std::make_shared<BooksDataPlayerSource>(dataController()),
                                     PLContentDataSourceInterface::shared(), PLReviewEditorPresenter::shared(),
                                     services_.defaults});
  }
  return playerObject;
}

std::shared_ptr<platform::PlayableContentDataSource> TestEnvironment::carDataSource() {
  dataController();
  calls.push_back("carDataSource");
  return car;
}

std::shared_ptr<platform::PlayableContentDelegate> TestEnvironment::carDelegate() {
  if (!carPicks) {
    carPicks = PLContentDelegate::create(player(), car);
    calls.push_back("carDelegate");
  }
  return carPicks;
}

void TestEnvironment::shutDown() {
  if (playerObject) playerObject->pause();
  carPicks.reset();
  playerObject.reset();
  if (car) PLContentDataSource::installShared(nullptr);
  car.reset();
  controller.reset();
}

void AppTest::SetUp() {
  apptest::CatalogueTest::SetUp();
  // The catalogue's chapters get a short tone each.
  for (const auto& book : catalogue::sampleCatalogue().books) {
    for (const auto& chapter : book.chapters) {
      if (chapter.link.starts_with("/files/")) server.setFile(chapter.link.substr(7), catalogue::makeToneWav(4, 8000));
    }
  }
  platform::Clock::setCurrent(clock);
  platform::DeviceInfo info = platform::DeviceInfo::fromHost();
  info.screenWidth = 375;
  info.screenHeight = 812;
  info.screenScale = 2;
  info.preferredLanguages = {"en-US"};
  platform::DeviceInfo::setCurrent(info);
  platform::Bundle::setMainBundlePath(std::string(PL_SOURCE_DIR) + "/app/screens/resources");
  platform::Assets::reset();
  widgets::RatingPrompt::resetForRelaunch();
}

void AppTest::TearDown() {
  endRun();
  platform::Application::shared()->reset();
  platform::PlayableContentManager::sharedContentManager().setDataSource({});
  platform::PlayableContentManager::sharedContentManager().setDelegate({});
  platform::Storyboard::unregisterAll();
  platform::Nib::unregisterAll();
  platform::Assets::reset();
  platform::Bundle::setMainBundlePath("");
  platform::DeviceInfo::reset();
  platform::AudioSession::sharedInstance()->setActive(false, nullptr);
  platform::NowPlayingInfoCenter::defaultCenter().setNowPlayingInfo(std::nullopt);
  apptest::CatalogueTest::TearDown();
}

void AppTest::launch() {
  auto withServer = services();
  withServer.installations = nullptr;
  // The controller's own history sync, posting to the server.
  withServer.history = nullptr;
  environment = std::make_shared<TestEnvironment>(withServer);
  app::registerApplicationInterface(*environment);
  delegate = std::make_shared<app::PLAppDelegate>(environment);
  window = app::launchApplication(delegate);
  ASSERT_TRUE(window);
  window->makeKeyAndVisible();
  person = std::make_unique<platform::Person>(window, clock);
  person->settle(0.5);
}

void AppTest::recordLoginOfferNow() {
  defaults->setInteger(static_cast<std::int64_t>(clock->now()), kLaunchDialogTimeKey);
}

bool AppTest::closeLoginDialog() {
  const bool offered = waitUntil([&] {
    return std::dynamic_pointer_cast<LoginDialogViewController>(tabs()->presentedViewController()) != nullptr &&
           person->findByTitle(kCloseTitle) != nullptr;
  });
  if (!offered || !person->tapTitle(kCloseTitle)) return false;
  return waitUntil([&] { return tabs()->presentedViewController() == nullptr; });
}

void AppTest::endRun() {
  person.reset();
  if (window) window->setRootViewController(nullptr);
  window.reset();
  // Work the run left (the launch tasks among it) finishes before the next run or the container goes;
  // some of it waits for the clock.
  for (int step = 0; step < 20; ++step) {
    clock->advance(0.05);
    testsupport::runMainLoopUntil([] { return false; }, 0.01);
  }
  // The screens' catalogue calls on global queues hold the run's data controller by reference. One of
  // them may wait on the clock for longer (a launch's user waits out the guard after the registration
  // an earlier launch of the test made), so the clock moves on while they are not done.
  bool idle = false;
  for (int step = 0; step < 200 && !idle; ++step) {
    idle = testsupport::runMainLoopUntilGlobalQueuesIdle(0.3);
    if (!idle) clock->advance(2.0);
  }
  EXPECT_TRUE(idle) << "a call on a global queue outlived the run";
  app::installScreenServices(nullptr, nullptr);
  if (environment) environment->shutDown();
  platform::Application::shared()->reset();
  delegate.reset();
  environment.reset();
}

bool AppTest::waitUntil(const std::function<bool()>& condition, double seconds) {
  return person->runUntil(condition, seconds);
}

std::shared_ptr<PLBook> AppTest::firstTitle() {
  std::optional<BooksDataController::Books> page;
  bool answered = false;
  BooksDataController& data = environment->dataController();
  platform::DispatchQueue::global()->async([&] {
    auto books = data.getBooks(0, 0, platform::Value());
    platform::DispatchQueue::main()->async([&, books] {
      page = books;
      answered = true;
    });
  });
  EXPECT_TRUE(waitUntil([&] { return answered; }));
  return page && !page->empty() ? page->front() : nullptr;
}

}  // namespace maintest
