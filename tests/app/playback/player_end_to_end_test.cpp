// The player over the real data controller: a book's details come from the stand-in server, listening
// reaches the server's history, and a relaunch over the same store resumes where the listener paused.
#include "app/data/books_data_controller.h"
#include "app/data/catalogue_queries.h"
#include "app/data/installation_ids.h"
#include "app/playback/books_data_player_source.h"
#include "platform/keychain/keychain.h"
#include "platform/notifications/notification_center.h"
#include "platform/system/container.h"
#include "player_fixture.h"
#include "tools/catalogue-server/wav.h"

namespace playertest {
namespace {

constexpr std::int64_t kBookID = 1001;  // three chapters in the server's sample catalogue

// Keeps the launch tasks from starting (they wait for this answer), so that the only history upload is
// the one the player asks for.
class SilentInstallations : public InstallationIDProvider {
 public:
  void installationIDWithCompletion(Completion) override {}
};

class EndToEndTest : public PlayerTest {
 protected:
  void SetUp() override {
    PlayerTest::SetUp();
    for (const char* file : {"1001/01.wav", "1001/02.wav", "1001/03.wav"}) {
      server_.setFile(file, catalogue::makeToneWav(4, kSampleRate));
    }
  }
  void TearDown() override {
    player_.reset();
    controller_.reset();
    PlayerTest::TearDown();
  }

  // A launch: the data controller over the store in the documents folder, and a player over it.
  void launch() {
    player_.reset();
    controller_.reset();
    controller_ = std::make_unique<BooksDataController>(BooksDataController::Services{
        .config = AppConfig{.catalogueServerURL = server_.baseUrl() + "/", .signingKey = AppConfig::kDefaultSigningKey},
        .defaults = defaults_,
        .keychain = platform::Keychain(platform::Container::keychainDirectory(), "tests"),
        .keychainService = "com.pelloran.tests",
        .appVersion = "214",
        .installations = std::make_shared<SilentInstallations>(),
        .history = nullptr,
        .notifications = &platform::NotificationCenter::defaultCenter(),
    });
    player_ = PLPlayer::create(
        {std::make_shared<BooksDataPlayerSource>(*controller_), contentDataSource_, reviewEditor_, defaults_});
  }

  // The history the server holds for the book, from any user.
  std::optional<catalogue::HistoryEntry> serverHistory() {
    for (const auto& user : server_.state().users()) {
      for (const auto& entry : server_.state().history(user.uid)) {
        if (entry.bookId == kBookID) return entry;
      }
    }
    return std::nullopt;
  }

  std::unique_ptr<BooksDataController> controller_;
};

TEST_F(EndToEndTest, ListeningReachesTheServerAndARelaunchResumesThere) {
  launch();
  // The listener picks a book the store knows only by name: its details are loaded first.
  auto context = controller_->managedObjectContext();
  auto bare = context->insertNewObject<PLBook>(PLBook::kEntityName);
  bare->setBookID(kBookID);
  bare->setTitle("Known by name");
  ASSERT_TRUE(DataStore::save(*context));
  player_->playBook(bare);
  ASSERT_TRUE(waitFor(kPLPlayerPlaybackStarted));
  EXPECT_EQ(server_.requests("getbookdetails").size(), 1u);
  auto book = player_->currentBook();
  ASSERT_EQ(book->chapters().size(), 3u);
  EXPECT_EQ(book, bare) << "the details were imported into the stored record";
  EXPECT_EQ(player_->currentItem()->asset()->url().absoluteString(), server_.baseUrl() + "/files/1001/01.wav");

  advance(1.0);
  advance(1.0);
  player_->pause();
  ASSERT_TRUE(pumpUntil([&] { return serverHistory().has_value(); }));
  const auto entry = *serverHistory();
  EXPECT_EQ(entry.chapter, 1);
  EXPECT_EQ(entry.positionMillis, 2000);
  EXPECT_EQ(entry.timeMillis, 2000);
  EXPECT_TRUE(pumpUntil([&] { return book->listenTimeSynced(); }));
  // The upload's completion has run to its end once it stamps the sync.
  ASSERT_TRUE(pumpUntil([&] { return defaults_->objectForKey("lastSyncDate").isDate(); }));
  EXPECT_EQ(server_.requests("postUserHistory").size(), 1u);

  launch();
  auto stored = controller_->localBookForId(platform::Value(kBookID));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->currentChapter().integerValue(), 0);
  EXPECT_DOUBLE_EQ(stored->currentPosition(), 2.0);
  player_->playBook(stored);
  ASSERT_TRUE(waitFor(kPLPlayerPlaybackStarted, 2));
  drainMainQueue();
  EXPECT_DOUBLE_EQ(player_->currentTime().seconds(), 2.0);
  EXPECT_EQ(server_.requests("getbookdetails").size(), 1u) << "fresh details are not asked for again";
}

}  // namespace
}  // namespace playertest
