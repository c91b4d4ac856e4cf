// The player over the real data controller: a book's details come from the stand-in server, listening
// reaches the server's history, and a relaunch over the same store resumes where the listener paused;
// the main thread never waits for a registration the server holds.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/data/controller/books_data_controller.h"
#include "app/data/features/catalogue_queries.h"
#include "app/data/wire/installation_ids.h"
#include "app/playback/books_data_player_source.h"
#include "platform/dispatch/run_loop.h"
#include "platform/keychain/keychain.h"
#include "platform/notifications/notification_center.h"
#include "platform/system/container.h"
#include "player_fixture.h"
#include "tools/catalogue-server/wav.h"

using namespace app;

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
  std::optional<catalogue::HistoryEntry> serverHistory(std::int64_t bookID = kBookID) {
    for (const auto& user : server_.state().users()) {
      for (const auto& entry : server_.state().history(user.uid)) {
        if (entry.bookId == bookID) return entry;
      }
    }
    return std::nullopt;
  }

  // A book the store knows only by its identifier, as a list the listener picked it from leaves it.
  std::shared_ptr<PLBook> bareBook(std::int64_t bookID) {
    auto context = controller_->managedObjectContext();
    auto bare = context->insertNewObject<PLBook>(PLBook::kEntityName);
    bare->setBookID(bookID);
    EXPECT_TRUE(DataStore::save(*context));
    return bare;
  }

  // Runs `work` on another thread while the main queue turns (a pull applies its entries there).
  void offMain(const std::function<void()>& work) {
    std::atomic<bool> done{false};
    std::thread thread([&] {
      work();
      done = true;
    });
    const bool finished = pumpUntil([&] { return done.load(); }, 30);
    thread.join();
    ASSERT_TRUE(finished);
  }

  // A pull of the history newer than the version held, as a launch or a book's page asks for it.
  void pullHistory() {
    offMain([&] { static_cast<void>(controller_->getHistoryFromVersion(controller_->getHistoryVersion())); });
    drainMainQueue();
  }

  // Signs in with an identity token that names its own account; answers its server user once its
  // launch data came.
  std::int64_t signIn(const std::string& token, const std::string& email) {
    std::atomic<int> launched{0};
    auto& center = platform::NotificationCenter::defaultCenter();
    const auto observer = center.addObserverForName(kPLLaunchDataNotification, nullptr, nullptr,
                                                    [&launched](const platform::Notification&) { ++launched; });
    controller_->sendZuderuToken(token, email);
    const bool came = pumpUntil([&] { return launched.load() > 0; }, 30);
    center.removeObserver(observer);
    EXPECT_TRUE(came);
    drainMainQueue();
    return controller_->currentUid();
  }

  // The server's history entry of the book for `uid`.
  std::optional<catalogue::HistoryEntry> historyOf(std::int64_t uid, std::int64_t bookID = kBookID) {
    for (const auto& entry : server_.state().history(uid)) {
      if (entry.bookId == bookID) return entry;
    }
    return std::nullopt;
  }

  // Signed in with `token`, the listener plays the book's first 2 s and pauses; answers the account
  // once the server holds those 2 s and the book is synced.
  std::int64_t listenTwoSecondsSignedIn(const std::string& token, std::shared_ptr<PLBook>* played) {
    server_.setFile("1001/01.wav", catalogue::makeToneWav(60, kSampleRate));
    launch();
    const std::int64_t account = signIn(token, token + "@example.com");
    auto book = bareBook(kBookID);
    *played = book;
    player_->playBook(book);
    EXPECT_TRUE(waitFor(kPLPlayerPlaybackStarted));
    drainMainQueue();
    advance(1.0);
    advance(1.0);
    player_->pause();
    EXPECT_TRUE(pumpUntil([&] { return historyOf(account) && historyOf(account)->timeMillis == 2000; }));
    EXPECT_TRUE(pumpUntil([&] { return book->listenTimeSynced(); }));
    return account;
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
  EXPECT_EQ(stored->currentChapter(), 0);
  EXPECT_DOUBLE_EQ(stored->currentPosition(), 2.0);
  player_->playBook(stored);
  ASSERT_TRUE(waitFor(kPLPlayerPlaybackStarted, 2));
  drainMainQueue();
  EXPECT_DOUBLE_EQ(player_->currentTime().seconds(), 2.0);
  EXPECT_EQ(server_.requests("getbookdetails").size(), 1u) << "fresh details are not asked for again";
}

TEST_F(EndToEndTest, ASwitchOfBookCreditsEachBookItsOwnListening) {
  constexpr std::int64_t kOtherBookID = 1002;
  // Chapters longer than the listening, so that no chapter end pauses (and syncs) on the way.
  for (const char* file : {"1001/01.wav", "1002/01.wav"}) server_.setFile(file, catalogue::makeToneWav(10, kSampleRate));
  launch();
  player_->playBook(bareBook(kBookID));
  ASSERT_TRUE(waitFor(kPLPlayerPlaybackStarted));
  drainMainQueue();
  for (int second = 0; second < 5; ++second) advance(1.0);

  // The other book is picked while the first plays: no pause in between.
  player_->playBook(bareBook(kOtherBookID));
  ASSERT_TRUE(waitFor(kPLPlayerPlaybackStarted, 2));
  drainMainQueue();
  EXPECT_EQ(player_->currentBook()->bookID(), kOtherBookID);
  advance(1.0);
  player_->pause();

  // The server stores the history before it logs the request: wait for both.
  ASSERT_TRUE(pumpUntil([&] {
    return serverHistory(kBookID) && serverHistory(kOtherBookID) && !server_.requests("postUserHistory").empty();
  }));
  EXPECT_EQ(serverHistory(kBookID)->timeMillis, 5000);
  EXPECT_EQ(serverHistory(kOtherBookID)->timeMillis, 1000);
  // Each book's place is a change of its own, sent with the pause's sync.
  ASSERT_TRUE(pumpUntil([&] { return server_.requests("postUserHistory").size() == 2u; }));
  for (const auto& line : log_->lines()) EXPECT_EQ(line.find("Playback start time recorded"), std::string::npos) << line;
  ASSERT_TRUE(pumpUntil([&] { return defaults_->objectForKey("lastSyncDate").isDate(); }));
}

// A book played without a pause still reaches the server every half minute, in the background, so
// another device resumes within a minute of it; the pause sends the place at once, whatever the last
// upload's age.
TEST_F(EndToEndTest, WhilePlayingThePlaceReachesTheServerWithoutAPause) {
  server_.setFile("1001/01.wav", catalogue::makeToneWav(90, kSampleRate));
  launch();
  auto book = bareBook(kBookID);
  player_->playBook(book);
  ASSERT_TRUE(waitFor(kPLPlayerPlaybackStarted));
  drainMainQueue();
  for (int second = 0; second < 25; ++second) advance(1.0);
  drainMainQueue();
  EXPECT_TRUE(server_.requests("postUserHistory").empty()) << "not before the half minute";
  for (int second = 0; second < 10; ++second) advance(1.0);
  ASSERT_TRUE(pumpUntil([&] { return serverHistory() && serverHistory()->positionMillis >= 28000; }));
  EXPECT_TRUE(player_->isPlaying());
  EXPECT_EQ(serverHistory()->chapter, 1);
  EXPECT_GE(serverHistory()->timeMillis, 28000);

  for (int second = 0; second < 31; ++second) advance(1.0);
  ASSERT_TRUE(pumpUntil([&] { return serverHistory()->positionMillis >= 58000; }));
  // A place that moved while an upload was on its way follows that upload, so a slow answer adds one.
  // The server logs a call after its state took the call in: the log is waited for on its own.
  EXPECT_TRUE(pumpUntil([&] { return server_.requests("postUserHistory").size() >= 2u; }))
      << server_.requests("postUserHistory").size() << " uploads";

  // A pause a few seconds later sends the place where it stopped.
  advance(1.0);
  advance(1.0);
  player_->pause();
  const auto stoppedAt = static_cast<std::int64_t>(book->currentPosition() * 1000);
  ASSERT_TRUE(pumpUntil([&] { return serverHistory()->positionMillis == stoppedAt; }));
  EXPECT_TRUE(pumpUntil([&] { return book->listenTimeSynced(); }));
}

TEST_F(EndToEndTest, ChapterSkipsAndTheBooksEndKeepCountingOnTheSameBook) {
  for (const char* file : {"1001/01.wav", "1001/02.wav", "1001/03.wav"}) {
    server_.setFile(file, catalogue::makeToneWav(10, kSampleRate));
  }
  launch();
  auto book = bareBook(kBookID);
  player_->playBook(book);
  ASSERT_TRUE(waitFor(kPLPlayerPlaybackStarted));
  drainMainQueue();
  advance(1.0);
  player_->next();  // chapter 2
  ASSERT_TRUE(waitFor(kPLPlayerPlaybackStarted, 2));
  drainMainQueue();
  advance(1.0);
  advance(1.0);
  player_->next();  // chapter 3
  ASSERT_TRUE(waitFor(kPLPlayerPlaybackStarted, 3));
  drainMainQueue();
  advance(1.0);
  player_->next();  // past the last chapter: the book ends while it plays
  drainMainQueue();
  EXPECT_EQ(reviewEditor_->presented.size(), 1u);
  EXPECT_DOUBLE_EQ(book->listenTime().doubleValue(), 4.0);
  EXPECT_FALSE(book->listenTimeSynced());
  for (const auto& line : log_->lines()) EXPECT_EQ(line.find("Playback start time recorded"), std::string::npos) << line;
}

// After a sign-out the next call needs a new user, and the server holds the registration. Meanwhile the
// main thread pauses, ends a chapter, runs the hourly sync and sends a review: each hands its upload to
// the background and goes on at once (the check is on, so a wait on the network there would stop the
// process), never held longer than kLongestStall. Once the registration is answered, the one new user
// carries the history and the review to the server.
TEST_F(EndToEndTest, TheMainThreadGoesOnWhileTheRegistrationIsHeld) {
  // A wait on the held registration would last until its release at the end (or a request's timeout of
  // a minute): the bound only has to lie well above what the work itself takes on a loaded machine,
  // where a save and a sync in a sanitizer build can take a few hundred milliseconds.
  constexpr double kLongestStall = 2.0;
  using Seconds = std::chrono::duration<double>;
  const auto timed = [](const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return Seconds(std::chrono::steady_clock::now() - start).count();
  };
  launch();
  // A user of some time ago (the test's body stands in for a background caller), so that the next
  // registration starts as soon as one is needed.
  ASSERT_TRUE(controller_->getUser());
  clock_->advance(Account::kRegistrationGuardSeconds);
  player_->playBook(bareBook(kBookID));
  ASSERT_TRUE(waitFor(kPLPlayerPlaybackStarted));
  drainMainQueue();
  ASSERT_EQ(server_.requests("newuser").size(), 1u);

  controller_->signOut();
  server_.setBehaviour("newuser", catalogue::Behaviour{.held = true});
  platform::setMainThreadBlockingCheck(true);
  struct CheckOff {
    ~CheckOff() { platform::setMainThreadBlockingCheck(false); }
  } checkOff;

  advance(1.0);
  EXPECT_LT(timed([&] { player_->pause(); }), kLongestStall) << "pause";
  ASSERT_TRUE(pumpUntil([&] { return server_.requests("newuser").size() == 2; })) << "the registration is held";

  // A chapter's end runs from its pause to the next chapter's start in one go on the main thread.
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> seen;
  auto& center = platform::NotificationCenter::defaultCenter();
  std::vector<platform::ObserverToken> tokens;
  for (const char* name : {kPLPlayerPlaybackPaused, kPLPlayerNewChapter}) {
    tokens.push_back(center.addObserverForName(name, nullptr, nullptr, [&seen](const platform::Notification& n) {
      seen.emplace_back(n.name, std::chrono::steady_clock::now());
    }));
  }
  player_->play();
  for (int second = 0; second < 8 && count(kPLPlayerNewChapter) < 2; ++second) advance(1.0);
  for (const auto token : tokens) center.removeObserver(token);
  ASSERT_EQ(count(kPLPlayerNewChapter), 2) << "the first chapter ended";
  ASSERT_EQ(seen.back().first, kPLPlayerNewChapter);
  const auto endPause = std::find_if(seen.begin(), seen.end(), [](const auto& s) { return s.first == kPLPlayerPlaybackPaused; });
  ASSERT_NE(endPause, seen.end());
  EXPECT_LT(Seconds(seen.back().second - endPause->second).count(), kLongestStall) << "chapter end";

  EXPECT_LT(timed([&] { player_->pause(); }), kLongestStall) << "pause in the second chapter";
  EXPECT_LT(timed([&] {
    clock_->advance(StartupTasks::kSyncIntervalSeconds);
    drainMainQueue();
  }), kLongestStall) << "hourly sync";

  std::atomic<bool> reviewed{false};
  std::optional<platform::Error> reviewError;
  const platform::Value review = platform::Dictionary{{"msg", "rev"}, {"plid", kBookID}, {"title", "Held"},
                                                      {"reviewer", "Ann"}, {"text", "Heard it."}, {"stars", 4.0}};
  EXPECT_LT(timed([&] {
    controller_->sendReview(review, [&](std::optional<platform::Error> error) {
      reviewError = std::move(error);
      reviewed = true;
    });
  }), kLongestStall) << "review";
  EXPECT_TRUE(server_.requests("postRev").empty());
  EXPECT_TRUE(server_.requests("postUserHistory").empty());

  server_.release("newuser");
  ASSERT_TRUE(pumpUntil([&] { return reviewed.load(); }, 30));
  EXPECT_FALSE(reviewError) << reviewError->localizedDescription();
  // The server logs the upload after its state took it in: both are waited for, so that the users
  // below are looked at in every upload.
  ASSERT_TRUE(
      pumpUntil([&] { return serverHistory().has_value() && !server_.requests("postUserHistory").empty(); }, 30));
  EXPECT_EQ(server_.requests("newuser").size(), 2u) << "one registration for every call that waited";
  ASSERT_EQ(server_.requests("postRev").size(), 1u);
  std::int64_t newUser = 0;
  for (const auto& user : server_.state().users()) newUser = std::max(newUser, user.uid);
  const auto userOf = [](const catalogue::LoggedRequest& request) {
    return request.item("user") ? request.item("user")->value.value_or("") : "";
  };
  EXPECT_EQ(userOf(server_.requests("postRev")[0]), std::to_string(newUser));
  for (const auto& post : server_.requests("postUserHistory")) EXPECT_EQ(userOf(post), std::to_string(newUser));
}

// The account signs out, or the server no longer knows its session, while its book plays: the sound
// stops there, the place and the listening so far wait as that account's, the player holds no book,
// and nothing of it is recorded or sent under the user that follows. The account's next sign-in here
// sends it to its own history.
class AccountLeavingTest : public EndToEndTest {
 protected:
  static constexpr double kListened = 5;

  // The account listens kListened seconds, then leaves; answers its server user.
  std::int64_t leaveWhilePlaying(const std::string& token, bool sessionForgotten) {
    server_.setFile("1001/01.wav", catalogue::makeToneWav(60, kSampleRate));
    launch();
    const std::int64_t account = signIn(token, token + "@example.com");
    EXPECT_NE(account, 0);
    // Its waiting changes are kept for the owner the device issued it, not its server number.
    accountOwner_ = controller_->currentOwner();
    book_ = bareBook(kBookID);
    player_->playBook(book_);
    EXPECT_TRUE(waitFor(kPLPlayerPlaybackStarted));
    drainMainQueue();
    for (int second = 0; second < kListened; ++second) advance(1.0);
    EXPECT_TRUE(player_->isPlaying());
    if (sessionForgotten) {
      server_.state().forgetUsers();
      controller_->syncBooks();  // the waiting place's upload meets the 401
      EXPECT_TRUE(pumpUntil([&] { return !player_->currentBook(); }, 30));
    } else {
      controller_->signOut();
    }
    return account;
  }

  void expectKeptForTheAccountAlone(std::int64_t account) {
    EXPECT_FALSE(player_->isPlaying());
    EXPECT_EQ(player_->currentBook(), nullptr) << "the mini player and the player screen let go of it";
    EXPECT_FALSE(controller_->signedInUser());
    // The record shows nothing of the account's listening to whoever comes next: a LISTEN starts at 0.
    EXPECT_DOUBLE_EQ(book_->currentPosition(), 0);
    EXPECT_DOUBLE_EQ(book_->listenTime().doubleValue(), 0);
    bool kept = false;
    for (const auto& change : controller_->pendingChanges().changesOf(accountOwner_)) {
      if (change.kind != PendingKind::place || change.key != std::to_string(kBookID)) continue;
      kept = true;
      EXPECT_DOUBLE_EQ(change.value["time"].doubleValue(), kListened * 1000);
      EXPECT_EQ(change.value["chapter"].longLongValue(), 0);
      EXPECT_DOUBLE_EQ(change.value["position"].doubleValue(), kListened);
    }
    EXPECT_TRUE(kept) << "the account's place waits for it";

    // The next user gets every chance to send it, and sends nothing of it.
    clock_->advance(Account::kRegistrationGuardSeconds + 1);
    controller_->syncBooks();
    for (int retry = 0; retry < 4; ++retry) {
      clock_->advance(PendingChanges::kLongestRetrySeconds);
      drainMainQueue();
    }
    for (const auto& user : server_.state().users()) {
      if (user.uid == account) continue;
      EXPECT_FALSE(historyOf(user.uid)) << "user " << user.uid << " holds the listening";
    }
  }

  std::shared_ptr<PLBook> book_;
  std::int64_t accountOwner_ = 0;
};

TEST_F(AccountLeavingTest, ASignOutWhileTheBookPlays) {
  const std::int64_t account = leaveWhilePlaying("token-signed-out", false);
  expectKeptForTheAccountAlone(account);
  ASSERT_EQ(signIn("token-signed-out", "token-signed-out@example.com"), account);
  controller_->syncBooks();
  ASSERT_TRUE(pumpUntil([&] { return historyOf(account).has_value(); }, 30));
  EXPECT_EQ(historyOf(account)->timeMillis, kListened * 1000);
  EXPECT_EQ(historyOf(account)->chapter, 1);
  EXPECT_EQ(historyOf(account)->positionMillis, kListened * 1000);
}

TEST_F(AccountLeavingTest, ASessionTheServerForgotWhileTheBookPlays) {
  expectKeptForTheAccountAlone(leaveWhilePlaying("token-refused", true));
}

// Another device's newer place comes while the book plays here (a slow answer to the book page's
// pull, say): the sound is not moved, the place played here stays the book's and goes with both
// devices' listening, and the other place is one action away.
TEST_F(EndToEndTest, AHistoryAnswerWhileTheBookPlaysKeepsThePlacePlayedHereAndOffersTheOther) {
  std::shared_ptr<PLBook> book;
  const std::int64_t account = listenTwoSecondsSignedIn("token-two-homes", &book);

  // The other home listened 38 s more and left the book in chapter 2 at 0:03.
  server_.state().postHistory(account, {{.bookId = kBookID, .timeMillis = 40000, .chapter = 2, .positionMillis = 3000}});
  player_->play();
  ASSERT_TRUE(waitFor(kPLPlayerPlaybackStarted, 2));
  drainMainQueue();
  for (int second = 0; second < 3; ++second) advance(1.0);
  const int offers = count(kPLPlayerOtherDevicePlace);
  pullHistory();

  EXPECT_TRUE(player_->isPlaying());
  EXPECT_EQ(player_->currentChapter()->chapterId(), 0) << "the sound is not moved";
  EXPECT_EQ(book->currentChapter(), 0);
  EXPECT_EQ(count(kPLPlayerOtherDevicePlace), offers + 1);
  ASSERT_TRUE(player_->otherDevicePlace());
  EXPECT_EQ(player_->otherDevicePlace()->chapter, 1);
  EXPECT_DOUBLE_EQ(player_->otherDevicePlace()->position, 3.0);

  advance(1.0);
  player_->pause();
  // The other home's 40 s and the 4 s heard here since.
  ASSERT_TRUE(pumpUntil([&] { return historyOf(account)->timeMillis == 44000; }));
  EXPECT_EQ(historyOf(account)->chapter, 1) << "the place played here is the newer one";
  EXPECT_EQ(historyOf(account)->positionMillis, 6000);

  // One action goes to the other home's place.
  player_->continueFromOtherDevicePlace();
  ASSERT_TRUE(waitFor(kPLPlayerPlaybackStarted, 3));
  drainMainQueue();
  EXPECT_EQ(player_->currentChapter()->chapterId(), 1);
  EXPECT_DOUBLE_EQ(player_->currentTime().seconds(), 3.0);
  EXPECT_FALSE(player_->otherDevicePlace());
}

// The other home's place is offered while the book plays here, and the chapter played here ends by
// itself: the next chapter follows, which is no choice of the listener's, so the offer stays and takes
// the listener there; the listener's own pick of a chapter declines it.
TEST_F(EndToEndTest, AnOfferedPlaceOutlivesAChapterThatEndsByItselfUntilTheListenerChooses) {
  for (const bool take : {true, false}) {
    SCOPED_TRACE(take ? "taken" : "declined by a chapter picked");
    posted_.clear();
    launch();
    const std::string token = take ? "token-offer-taken" : "token-offer-declined";
    const std::int64_t account = signIn(token, token + "@example.com");
    auto book = controller_->localBookForId(kBookID);
    if (!book) book = bareBook(kBookID);
    player_->playBook(book);
    ASSERT_TRUE(waitFor(kPLPlayerPlaybackStarted));
    drainMainQueue();
    advance(1.0);
    // The other home listened 40 s and left the book in chapter 3 at 0:02.
    server_.state().postHistory(account, {{.bookId = kBookID, .timeMillis = 40000, .chapter = 3, .positionMillis = 2000}});
    pullHistory();
    ASSERT_TRUE(player_->otherDevicePlace());
    const int chapters = count(kPLPlayerNewChapter);
    for (int second = 0; second < 8 && count(kPLPlayerNewChapter) == chapters; ++second) advance(1.0);
    ASSERT_EQ(count(kPLPlayerNewChapter), chapters + 1) << "the first chapter ended by itself";
    ASSERT_TRUE(waitFor(kPLPlayerPlaybackStarted, 2)) << "the next one plays";
    drainMainQueue();
    EXPECT_EQ(player_->currentChapter()->chapterId(), 1);
    ASSERT_TRUE(player_->otherDevicePlace()) << "still offered after the chapter's end";
    EXPECT_EQ(player_->otherDevicePlace()->chapter, 2);
    EXPECT_DOUBLE_EQ(player_->otherDevicePlace()->position, 2.0);

    if (take) {
      player_->continueFromOtherDevicePlace();
      ASSERT_TRUE(waitFor(kPLPlayerPlaybackStarted, 3));
      drainMainQueue();
      EXPECT_EQ(player_->currentChapter()->chapterId(), 2);
      EXPECT_DOUBLE_EQ(player_->currentTime().seconds(), 2.0);
    } else {
      player_->playChapter(0);
      ASSERT_TRUE(waitFor(kPLPlayerPlaybackStarted, 3));
      drainMainQueue();
      EXPECT_EQ(player_->currentChapter()->chapterId(), 0);
    }
    EXPECT_FALSE(player_->otherDevicePlace());
    player_->pause();
    drainMainQueue();
    controller_->signOut();
    clock_->advance(Account::kRegistrationGuardSeconds + 1);
  }
}

// The other home posts the place this device already had (a bookmark added there, no listening), and
// this device seeks meanwhile: its seek is the later change, and it stands.
TEST_F(EndToEndTest, ASeekAfterTheServersPlaceWasSeenStandsAgainstThatPlaceComingBack) {
  std::shared_ptr<PLBook> book;
  const std::int64_t account = listenTwoSecondsSignedIn("token-seek", &book);

  server_.state().postHistory(account, {{.bookId = kBookID, .timeMillis = 2000, .chapter = 1, .positionMillis = 2000,
                                         .bookmarks = std::vector<catalogue::Bookmark>{{"There", 1, 2000}}}});
  player_->play();
  ASSERT_TRUE(waitFor(kPLPlayerPlaybackStarted, 2));
  drainMainQueue();
  player_->seekToTime(platform::MediaTime::makeWithSeconds(10, 600));
  drainMainQueue();
  player_->pause();
  ASSERT_TRUE(pumpUntil([&] { return historyOf(account)->positionMillis == 10000; }, 30));
  ASSERT_TRUE(pumpUntil([&] { return book->listenTimeSynced(); }));
  EXPECT_EQ(book->currentChapter(), 0);
  EXPECT_DOUBLE_EQ(book->currentPosition(), 10.0);
  EXPECT_EQ(historyOf(account)->timeMillis, 2000);
}

}  // namespace
}  // namespace playertest
