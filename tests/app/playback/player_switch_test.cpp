// Another book chosen while one plays: from the moment the new chapter is chosen, the old sound is no
// longer what play resumes or what a place is read from. The new chapter's file comes from a loopback
// server that holds its answer until the test lets it go (or answers 500), so "while it loads" is a
// state the test holds, not a race.
#include <memory>

#include "platform/media/remote_command_center.h"
#include "platform/notifications/notification_center.h"
#include "platform/system/application.h"
#include "player_fixture.h"
#include "tests/support/loopback_server.h"
#include "tools/catalogue-server/wav.h"

using namespace app;

namespace playertest {
namespace {

constexpr std::int64_t kFirstBook = 60;   // plays first
constexpr std::int64_t kSecondBook = 61;  // chosen while the first plays
constexpr const char* kSecondChapterPath = "/second/1.wav";
// The second book's place before it is chosen.
constexpr double kSecondStoredPosition = 7.5;
constexpr double kSecondStoredListenTime = 3;

class BookSwitchTest : public PlayerTest {
 protected:
  // The first book plays for `seconds`; the second book (its first chapter on the held server,
  // answering `status`) is then chosen as its LISTEN button chooses it, and play is pressed while its
  // chapter loads.
  void playFirstThenChooseSecond(int status, double seconds) {
    chapterServer_ = testsupport::LoopbackServer::startHTTP();
    chapterServer_->route(kSecondChapterPath, {.status = status,
                                               .body = status == 200 ? catalogue::makeToneWav(30, kSampleRate) : "error",
                                               .contentType = status == 200 ? "audio/wav" : "text/plain",
                                               .held = true});
    first_ = makeBook(kFirstBook, 1, 60);
    second_ = makeBook(kSecondBook, {{.link = chapterServer_->url(kSecondChapterPath), .served = false},
                                     {.seconds = 4, .link = "/files/61/2.wav"}});
    second_->setCurrentChapter(0);
    second_->setCurrentPosition(kSecondStoredPosition);
    second_->setListenTime(kSecondStoredListenTime);
    second_->setListenTimeSynced(true);
    platform::Error error;
    ASSERT_TRUE(context_->save(&error)) << error.description();

    makePlayer();
    player_->playBook(first_);
    ASSERT_TRUE(waitFor(kPLPlayerPlaybackStarted));
    for (double played = 0; played < seconds; played += 1) advance(1.0);
    ASSERT_DOUBLE_EQ(player_->currentTime().seconds(), seconds);

    player_->playBook(second_);
    ASSERT_TRUE(pumpUntil([&] { return chapterServer_->requestCount() > 0; })) << "the second book's chapter is asked for";
    EXPECT_EQ(player_->currentChapter(), second_->chapters()[0]);
    startsBefore_ = count(kPLPlayerPlaybackStarted);
    player_->play();
    drainMainQueue();
  }

  // Nothing of the first book's sound plays, and nothing is written, while the second book's chapter
  // loads; the first book keeps where it was left.
  void expectNothingPlaysWhileItLoads(double firstPlayed) {
    EXPECT_FALSE(player_->isPlaying()) << "the first book's sound is not resumed";
    EXPECT_EQ(player_->currentItem(), nullptr);
    EXPECT_EQ(count(kPLPlayerPlaybackStarted), startsBefore_);
    advance(2.0);
    advance(2.0 * PLPlayer::kPlaceKeepingIntervalSeconds);
    EXPECT_FALSE(player_->isPlaying());
    expectSecondBookAsItWas("while its chapter loads");
    const PlaceOnDisk first = placeOnDisk(kFirstBook);
    ASSERT_TRUE(first.chapter.isNumber() && first.position.isNumber());
    EXPECT_EQ(first.chapter.longLongValue(), 0);
    EXPECT_DOUBLE_EQ(first.position.doubleValue(), firstPlayed);
    EXPECT_DOUBLE_EQ(first.listenTime.doubleValue(), firstPlayed);
    EXPECT_EQ(chapterServer_->requestCount(), 1u) << "play while it loads does not start the transfer again";
  }

  void expectSecondBookAsItWas(const std::string& when) {
    SCOPED_TRACE(when);
    const PlaceOnDisk second = placeOnDisk(kSecondBook);
    ASSERT_TRUE(second.chapter.isNumber() && second.position.isNumber());
    EXPECT_EQ(second.chapter.longLongValue(), 0);
    EXPECT_DOUBLE_EQ(second.position.doubleValue(), kSecondStoredPosition);
    EXPECT_DOUBLE_EQ(second.listenTime.doubleValue(), kSecondStoredListenTime);
    EXPECT_TRUE(second_->listenTimeSynced()) << "nothing new of it for the history";
  }

  std::unique_ptr<testsupport::LoopbackServer> chapterServer_;
  std::shared_ptr<PLBook> first_, second_;
  int startsBefore_ = 0;
};

// Play pressed while the chosen chapter loads means "play it when it is ready": it starts from the
// second book's own place once its file comes, and only its own sound gives it a place and time.
TEST_F(BookSwitchTest, PlayWhileAnotherBookLoadsPlaysThatBookWhenItIsReady) {
  ASSERT_NO_FATAL_FAILURE(playFirstThenChooseSecond(200, 24));
  expectNothingPlaysWhileItLoads(24);

  chapterServer_->release(kSecondChapterPath);
  ASSERT_TRUE(waitFor(kPLPlayerPlaybackStarted, startsBefore_ + 1));
  drainMainQueue();
  EXPECT_TRUE(player_->isPlaying());
  EXPECT_EQ(player_->currentItem()->asset()->url().absoluteString(), chapterServer_->url(kSecondChapterPath));
  EXPECT_DOUBLE_EQ(player_->currentTime().seconds(), kSecondStoredPosition) << "from its own place";
  advance(1.0);
  advance(1.0);
  platform::NotificationCenter::defaultCenter().post(platform::kApplicationWillTerminateNotification);
  drainMainQueue();
  const PlaceOnDisk second = placeOnDisk(kSecondBook);
  EXPECT_DOUBLE_EQ(second.position.doubleValue(), kSecondStoredPosition + 2);
  EXPECT_DOUBLE_EQ(second.listenTime.doubleValue(), kSecondStoredListenTime + 2) << "only its own two seconds";
  EXPECT_DOUBLE_EQ(placeOnDisk(kFirstBook).listenTime.doubleValue(), 24);
}

// A pause that comes while the chapter loads holds: the chapter is made ready without sound, and play
// then starts it where it is to start.
TEST_F(BookSwitchTest, APauseWhileItLoadsHoldsWhenTheChapterIsReady) {
  ASSERT_NO_FATAL_FAILURE(playFirstThenChooseSecond(200, 6));
  player_->pause();
  chapterServer_->release(kSecondChapterPath);
  ASSERT_TRUE(pumpUntil([&] {
    auto item = player_->currentItem();
    return item && item->status() == platform::PlayerItem::Status::ReadyToPlay;
  }));
  drainMainQueue();
  EXPECT_FALSE(player_->isPlaying());
  EXPECT_EQ(count(kPLPlayerPlaybackStarted), startsBefore_);
  EXPECT_TRUE(platform::RemoteCommandCenter::sharedCommandCenter().playCommand().isEnabled());
  advance(PLPlayer::kPlaceKeepingIntervalSeconds + 1);
  expectSecondBookAsItWas("ready, paused");

  player_->play();
  ASSERT_TRUE(waitFor(kPLPlayerPlaybackStarted, startsBefore_ + 1));
  EXPECT_TRUE(player_->isPlaying());
  EXPECT_DOUBLE_EQ(player_->currentTime().seconds(), kSecondStoredPosition);
}

// A chapter that cannot be loaded leaves the second book's place, listening time and history as they
// were, whatever comes after: play again, the end of the process, the next launch.
TEST_F(BookSwitchTest, AChapterThatFailsToLoadLeavesTheNewBookAsItWas) {
  ASSERT_NO_FATAL_FAILURE(playFirstThenChooseSecond(500, 24));
  expectNothingPlaysWhileItLoads(24);

  chapterServer_->release(kSecondChapterPath);
  ASSERT_TRUE(waitFor(kPLPlayerPlaybackError));
  drainMainQueue();
  EXPECT_FALSE(player_->isPlaying());
  EXPECT_EQ(count(kPLPlayerPlaybackStarted), startsBefore_);
  expectSecondBookAsItWas("after the failure");

  // Play again tries the chapter again, and fails again.
  EXPECT_EQ(platform::RemoteCommandCenter::sharedCommandCenter().togglePlayPauseCommand().send({}),
            platform::RemoteCommandHandlerStatus::Success);
  ASSERT_TRUE(waitFor(kPLPlayerPlaybackError, 2));
  EXPECT_EQ(chapterServer_->requestCount(), 2u);
  player_->pause();
  advance(PLPlayer::kPlaceKeepingIntervalSeconds + 1);
  expectSecondBookAsItWas("after a pause");

  platform::NotificationCenter::defaultCenter().post(platform::kApplicationWillTerminateNotification);
  drainMainQueue();
  expectSecondBookAsItWas("after the end of the process");
  relaunch();
  second_ = storedBook(kSecondBook);
  ASSERT_TRUE(second_);
  expectSecondBookAsItWas("at the next launch");
  const PlaceOnDisk first = placeOnDisk(kFirstBook);
  EXPECT_DOUBLE_EQ(first.position.doubleValue(), 24);
  EXPECT_DOUBLE_EQ(first.listenTime.doubleValue(), 24);
}

}  // namespace
}  // namespace playertest
