/*
 * Builds a car head unit's playback tree over a live local catalogue server for each test and
 * takes it down again afterwards. Setup starts the server, gives it audio, then creates the
 * controller and the data source on top of it and hands the data source to the shared content
 * manager, so a test can act through that manager. The helpers turn asynchronous work into plain
 * calls by running the main loop until an answer or a marker arrives. Teardown lets loads settle
 * first, then releases player, data source, controller and server in that order, because each
 * rests on the next.
 */
#include "tests/app/playback/content_fixture.h"

#include <httplib.h>

#include "app/playback/books_data_player_source.h"
#include "platform/defaults/user_defaults.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/run_loop.h"
#include "platform/keychain/keychain.h"
#include "platform/media/audio_session.h"
#include "platform/media/now_playing_info_center.h"
#include "platform/net/url_session_configuration.h"
#include "platform/notifications/notification_center.h"
#include "platform/system/application.h"
#include "platform/system/container.h"
#include "tools/catalogue-server/wav.h"

namespace contenttest {

catalogue::Catalogue carCatalogue() {
  catalogue::Catalogue c = catalogue::sampleCatalogue();
  for (int i = 0; i < kExtraTitles; ++i) {
    catalogue::Book book;
    // Ids run from 5000 to 5094, below the 6500 and 7000 used further down, so the added books
    // cannot collide with each other.
    book.id = kFirstExtraId + i;
    book.title = "Volume " + std::to_string(i + 1);
    // Only Writer 0 to Writer 8 get these titles; the book at i = 10 goes to Writer 1. All nine
    // are among the 45 authors added below.
    book.author = "Writer " + std::to_string(i % 9);
    book.reader = "Thomas Wren";
    book.genres = {"history"};
    book.chapters = {{.title = "Part 1", .link = "/files/" + std::to_string(book.id) + "/01.wav", .duration = "00:00:04"}};
    c.books.push_back(book);
  }
  for (int i = 0; i < kExtraAuthors; ++i) c.authors.push_back({.name = "Writer " + std::to_string(i), .sex = 1});
  catalogue::Book erotic;
  erotic.id = 6500;
  erotic.title = "Letters at Night";
  erotic.author = "Writer 1";
  erotic.genres = {kExplicitGenre};
  erotic.chapters = {{.title = "Night 1", .link = "/files/6500/01.wav", .duration = "00:00:04"}};
  c.books.push_back(erotic);
  c.genres.push_back({kExplicitGenre, "Erotica"});
  catalogue::Book unplayable;
  unplayable.id = kUnplayableId;
  unplayable.title = "Lost Recording";
  unplayable.author = "Writer 2";
  unplayable.chapters = {{.title = "Gone", .link = "/files/7000/gone.wav", .altLink = "/files/7000/also-gone.wav",
                          .duration = "00:00:04"}};
  c.books.push_back(unplayable);
  return c;
}

void ContentTest::SetUp() {
  environment_.useTemporaryContainer();
  clock_ = environment_.useManualClock();
  log_ = environment_.captureCrashLog();
  environment_.saveSlot(&BooksDataControllerInterface::shared, &BooksDataControllerInterface::setShared);
  environment_.saveSlot(&PLContentDataSourceInterface::shared, &PLContentDataSourceInterface::setShared);
  environment_.saveSlot(&PLContentDataSource::installed, &PLContentDataSource::installShared);
  platform::URLSessionConfiguration::setDefaultTransportSecurity(true, {});
  server_.start();
  // An answered request shows the server loop runs, so stopping it cannot race its start.
  httplib::Client(server_.baseUrl()).Get("/files/probe");
  // Forgets the probe, so tests that count or list requests see only what came after setup.
  server_.clearRequests();
  for (const auto& book : carCatalogue().books) {
    for (const auto& chapter : book.chapters) {
      // The unplayable book is left without audio on purpose: its links must lead nowhere.
      if (chapter.link.starts_with("/files/") && book.id != kUnplayableId) {
        // Dropping the seven characters of "/files/" leaves the name the server stores under:
        // "/files/5000/01.wav" becomes "5000/01.wav". The four-second tone matches the "00:00:04"
        // given to the added books.
        server_.setFile(chapter.link.substr(7), catalogue::makeToneWav(4, 8000));
      }
    }
  }
  auto defaults = platform::UserDefaults::standardUserDefaults();
  defaults->registerDefaults({{"famfriendly", true}, {"AUTO_ZUDERU_LOGIN", true}});
  controller_ = std::make_shared<BooksDataController>(BooksDataController::Services{
      .config = AppConfig{.catalogueServerURL = server_.baseUrl() + "/", .signingKey = AppConfig::kDefaultSigningKey},
      .defaults = defaults,
      .keychain = platform::Keychain(platform::Container::keychainDirectory(), "tests"),
      .keychainService = "com.pelloran.tests",
      .appVersion = "214",
      .installations = std::make_shared<SilentInstallations>(),
      .history = nullptr,
      .notifications = &platform::NotificationCenter::defaultCenter(),
  });
  BooksDataControllerInterface::setShared(controller_);
  dataSource_ = PLContentDataSource::create(controller_, manager());
  PLContentDataSource::installShared(dataSource_);
  manager().setDataSource(dataSource_);
}

// A derived fixture should drop its own objects before calling this, as the server and controller
// are gone when it returns.
void ContentTest::TearDown() {
  if (player_) player_->pause();
  // Loads still on their way come back before the controller goes.
  for (int i = 0; i < 50; ++i) {
    // The condition never holds, so each round runs the loop for its full 0.2 seconds. The first
    // round without a new request ends the wait; 50 rounds cap it at about ten seconds.
    const auto before = server_.requests().size();
    platform::RunLoop::main().runUntil([] { return false; }, 0.2);
    if (server_.requests().size() == before) break;
  }
  drain();
  // The player was built from the controller and the data source, so it goes before both.
  player_.reset();
  manager().setDataSource({});
  manager().setDelegate({});
  platform::Application::shared()->reset();
  dataSource_.reset();
  PLContentDataSource::installShared(nullptr);
  BooksDataControllerInterface::setShared(nullptr);
  controller_.reset();
  server_.stop();
  // From here on it is process-wide state that is put back, since it would otherwise carry over
  // into the next test.
  platform::AudioSession::sharedInstance()->setActive(false, nullptr);
  platform::NowPlayingInfoCenter::defaultCenter().setNowPlayingInfo(std::nullopt);
  platform::URLSessionConfiguration::setDefaultTransportSecurity(false, {});
}

bool ContentTest::pumpUntil(const std::function<bool()>& condition, double seconds) {
  return platform::RunLoop::main().runUntil(condition, seconds);
}

// Each round queues a marker behind the blocks already waiting and runs the loop until it is
// reached. The second round covers blocks queued by the first; work nested deeper, or still on
// another queue, may remain.
void ContentTest::drain() {
  for (int round = 0; round < 2; ++round) {
    bool reached = false;
    platform::DispatchQueue::main()->async([&reached] { reached = true; });
    ASSERT_TRUE(pumpUntil([&reached] { return reached; }));
  }
}

void ContentTest::advance(double seconds) {
  clock_->advance(seconds);
  drain();
}

// An empty result means the load succeeded. A timeout also returns empty, but records a test
// failure first.
std::optional<platform::Error> ContentTest::load(const platform::ContentIndexPath& path, bool reset) {
  bool answered = false;
  std::optional<platform::Error> result;
  dataSource_->loadChildItemsAtIndexPath(
      path,
      [&](std::optional<platform::Error> error) {
        answered = true;
        result = error;
      },
      reset);
  EXPECT_TRUE(pumpUntil([&] { return answered; })) << "no answer for the load";
  return result;
}

// Gives one entry per request, with an empty string where the item or its value is absent, so
// positions still match the requests.
std::vector<std::string> ContentTest::items(const std::string& endpoint, const char* name) const {
  std::vector<std::string> out;
  for (const auto& r : server_.requests(endpoint)) {
    auto* item = r.item(name);
    out.push_back(item && item->value ? *item->value : "");
  }
  return out;
}

std::vector<std::string> ContentTest::offsets(const std::string& endpoint) const { return items(endpoint, "offset"); }

// Needs the controller and data source from setup. Tests that never call it run without a player,
// which is why teardown checks for one.
std::shared_ptr<PLPlayer> ContentTest::player() {
  if (!player_) {
    player_ = PLPlayer::create({std::make_shared<BooksDataPlayerSource>(controller_), dataSource_, nullptr,
                                platform::UserDefaults::standardUserDefaults()});
  }
  return player_;
}

}  // namespace contenttest
