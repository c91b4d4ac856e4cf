// The place the player holds is never a version of its own: the book record's place is the book's.
// Play starts at the record's place when that moved since the player last wrote it (a pull of another
// device's), a book left without sound or a seek since writes nothing, the book's end leaves play at
// its beginning, and an account that leaves takes its place along while the player lets go of the book.
#include <algorithm>
#include <functional>
#include <string>

#include "app/data/controller/books_data_controller.h"
#include "platform/notifications/notification_center.h"
#include "player_fixture.h"

using namespace app;

namespace playertest {
namespace {

constexpr std::int64_t kBook = 70;
// Where another device left the book, as a pull writes it into the record.
constexpr std::int64_t kPulledChapter = 2;
constexpr double kPulledPosition = 5.5;

int countIn(const std::vector<std::string>& names, const std::string& name) {
  return static_cast<int>(std::count(names.begin(), names.end(), name));
}

class PlayerPlaceTest : public PlayerTest {
 protected:
  // The book plays `seconds` from its start and is paused there.
  void playAndPause(const std::shared_ptr<PLBook>& book, double seconds) {
    const int started = count(kPLPlayerPlaybackStarted);
    player_->playBook(book);
    ASSERT_TRUE(waitFor(kPLPlayerPlaybackStarted, started + 1));
    for (double played = 0; played < seconds; played += 1) advance(1.0);
    player_->pause();
    drainMainQueue();
  }

  // A pull brings another device's place of the book into its record.
  void pullOtherDevicesPlace(const std::shared_ptr<PLBook>& book) {
    book->setCurrentChapter(kPulledChapter);
    book->setCurrentPosition(kPulledPosition);
    platform::Error error;
    ASSERT_TRUE(context_->save(&error)) << error.description();
  }
};

TEST_F(PlayerPlaceTest, ResumingAPausedBookStartsAtThePlaceAPullMovedItTo) {
  const std::vector<std::pair<std::string, std::function<void(PLPlayer&, const std::shared_ptr<PLBook>&)>>> resumes{
      {"RESUME on the book's page", [](PLPlayer& player, const std::shared_ptr<PLBook>& book) { player.playBook(book); }},
      {"the mini player's play", [](PLPlayer& player, const std::shared_ptr<PLBook>&) { player.playPause(); }},
      {"a media key's play", [](PLPlayer& player, const std::shared_ptr<PLBook>&) { player.play(); }},
  };
  std::int64_t bookID = kBook;
  for (const auto& [how, resume] : resumes) {
    SCOPED_TRACE(how);
    posted_.clear();
    auto book = makeBook(bookID, 3, 10);
    makePlayer();
    playAndPause(book, 3);
    ASSERT_EQ(book->currentChapter(), 0);
    ASSERT_DOUBLE_EQ(book->currentPosition(), 3.0);
    pullOtherDevicesPlace(book);

    const std::size_t before = posted_.size();
    resume(*player_, book);
    ASSERT_TRUE(waitFor(kPLPlayerPlaybackStarted, 2));
    drainMainQueue();
    EXPECT_EQ(player_->currentChapter()->chapterId(), kPulledChapter) << "the held sound of chapter 1 is not resumed";
    EXPECT_DOUBLE_EQ(player_->currentTime().seconds(), kPulledPosition);
    EXPECT_EQ(countIn(stateNames(before), kPLPlayerNewChapter), 1) << "the pulled chapter's audio is asked for";
    const PlaceOnDisk disk = placeOnDisk(bookID);
    EXPECT_EQ(disk.chapter.longLongValue(), kPulledChapter) << "nothing wrote the old place back";
    EXPECT_DOUBLE_EQ(disk.position.doubleValue(), kPulledPosition);
    player_->pause();
    drainMainQueue();
    bookID += 10;
  }
}

TEST_F(PlayerPlaceTest, LeavingABookWritesOnlyWhatWasHeardOrSoughtSinceTheLastWrite) {
  struct Case {
    std::string name;
    std::optional<double> seekWhilePaused;  // the listener's seek after the pause, before the pull
    std::int64_t chapter;                   // the left book's place afterwards
    double position;
  };
  const std::vector<Case> cases{
      {"nothing since the pause: the pulled place stays", std::nullopt, kPulledChapter, kPulledPosition},
      {"a seek while paused is the listener's later move", 1.0, 0, 1.0},
  };
  std::int64_t bookID = kBook;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto book = makeBook(bookID, 3, 10);
    auto other = makeBook(bookID + 1, 1, 10);
    makePlayer();
    playAndPause(book, 3);
    const double listened = book->listenTime().doubleValue();
    pullOtherDevicesPlace(book);
    if (c.seekWhilePaused) {
      player_->seekToTime(platform::MediaTime::makeWithSeconds(*c.seekWhilePaused, 600));
      drainMainQueue();
    }
    player_->playBook(other);
    ASSERT_TRUE(pumpUntil([&] { return player_->currentBook() == other; }));
    drainMainQueue();
    const PlaceOnDisk disk = placeOnDisk(bookID);
    EXPECT_EQ(disk.chapter.longLongValue(), c.chapter);
    EXPECT_DOUBLE_EQ(disk.position.doubleValue(), c.position);
    EXPECT_DOUBLE_EQ(disk.listenTime.doubleValue(), listened) << "no listening is counted for a paused book";
    player_->pause();
    drainMainQueue();
    bookID += 10;
  }
}

TEST_F(PlayerPlaceTest, AfterTheBooksEndPlayStartsWhereThePlaceSays) {
  auto book = makeBook(kBook, 2, 2);
  makePlayer();
  player_->playBook(book, 1);
  ASSERT_TRUE(waitFor(kPLPlayerPlaybackStarted));
  ASSERT_TRUE(pumpUntil([&] {
    advance(1.0);
    return !reviewEditor_->presented.empty();
  }));
  ASSERT_EQ(book->currentChapter(), 0);
  ASSERT_DOUBLE_EQ(book->currentPosition(), 0);

  // Space (and the media keys) play.
  const std::size_t before = posted_.size();
  player_->playPause();
  ASSERT_TRUE(waitFor(kPLPlayerPlaybackStarted, 2));
  drainMainQueue();
  EXPECT_EQ(player_->currentChapter()->chapterId(), 0) << "not the last chapter again";
  EXPECT_DOUBLE_EQ(player_->currentTime().seconds(), 0);
  EXPECT_EQ(countIn(stateNames(before), kPLPlayerNewChapter), 1);
}

TEST_F(PlayerPlaceTest, AnAccountLeavingStopsThePlayerWhichKeepsThePlaceInTheRecordAndLetsGo) {
  auto book = makeBook(kBook, 2, 30);
  makePlayer();
  player_->playBook(book);
  ASSERT_TRUE(waitFor(kPLPlayerPlaybackStarted));
  for (int second = 0; second < 3; ++second) advance(1.0);
  ASSERT_TRUE(player_->isPlaying());
  const int syncs = data_->syncs;
  const int pauses = count(kPLPlayerPlaybackPaused);

  platform::NotificationCenter::defaultCenter().post(kPLAccountLeavingNotification, {},
                                                     {{kPLAccountLeavingUIDKey, 42}});
  EXPECT_FALSE(player_->isPlaying());
  EXPECT_EQ(player_->currentBook(), nullptr) << "the mini player and the player screen have nothing to show";
  EXPECT_EQ(player_->currentChapter(), nullptr);
  EXPECT_EQ(count(kPLPlayerPlaybackPaused), pauses + 1);
  EXPECT_EQ(data_->syncs, syncs) << "nothing is sent: the next user would send it";
  const PlaceOnDisk disk = placeOnDisk(kBook);
  EXPECT_EQ(disk.chapter.longLongValue(), 0);
  EXPECT_DOUBLE_EQ(disk.position.doubleValue(), 3.0);
  EXPECT_DOUBLE_EQ(disk.listenTime.doubleValue(), 3.0);
  EXPECT_FALSE(book->listenTimeSynced()) << "the set-aside takes it for the account";

  // Nothing of it plays again, whatever asks.
  const std::size_t before = posted_.size();
  player_->play();
  advance(1.0);
  EXPECT_TRUE(stateNames(before).empty());
  EXPECT_FALSE(player_->isPlaying());
}

}  // namespace
}  // namespace playertest
