// Playing books and chapters: preparation, notifications, positions, completion, errors.
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <fstream>

#include "app/data/records/pl_bookmark.h"
#include "cutting_server.h"
#include "platform/media/audio_session.h"
#include "platform/media/now_playing_info_center.h"
#include "platform/notifications/notification_center.h"
#include "platform/system/application.h"
#include "platform/system/container.h"
#include "player_fixture.h"
#include "tests/support/spawn.h"
#include "tools/catalogue-server/wav.h"

using namespace app;

namespace playertest {
namespace {

using Names = std::vector<std::string>;

// A tone encoded by the lame command.
std::string toneMp3(double seconds) {
  const auto folder = std::filesystem::path(platform::Container::temporaryDirectory());
  std::filesystem::create_directories(folder);
  const std::string wav = catalogue::makeToneWav(seconds, 22050);
  // The stream is a temporary, so it is flushed and closed at the end of this statement. The
  // encoder started below therefore reads a complete file.
  std::ofstream(folder / "tone.wav", std::ios::binary).write(wav.data(), static_cast<std::streamsize>(wav.size()));
  const std::string command =
      "lame --quiet -b 64 '" + (folder / "tone.wav").string() + "' '" + (folder / "tone.mp3").string() + "'";
  // EXPECT rather than ASSERT, because ASSERT returns without a value and this function returns a
  // string. If the encoder fails, the test is marked failed and still goes on with whatever the
  // read below yields.
  EXPECT_TRUE(testspawn::runShell(command).exited(0));
  std::ifstream in(folder / "tone.mp3", std::ios::binary);
  // The stream-buffer iterators copy raw bytes. Formatted stream iterators would skip whitespace
  // bytes and damage the audio.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST_F(PlayerTest, ChapterOnePlaysFromItsLinkWithTheNotificationsInOrder) {
  auto book = makeBook(11, 3, 4);
  makePlayer();
  player_->playBook(book);
  // Checked without pumping the queue first: both notifications have to be posted inside playBook
  // itself, before any audio has been fetched.
  EXPECT_EQ(names(), (Names{kPLPlayerBufferingStart, kPLPlayerNewChapter})) << "the chapter is announced at once";
  EXPECT_EQ(std::static_pointer_cast<PLChapter>(posted_[1].object), book->chapters()[0]);
  ASSERT_TRUE(waitFor(kPLPlayerPlaybackStarted));
  // The start of playback does not mean that loading is over. Waiting for the buffering to close
  // makes sure that the last start in the list has its end, which the pairing check below relies
  // on.
  ASSERT_TRUE(pumpUntil([&] { return !player_->isBuffering(); }));
  drainMainQueue();

  const Names all = stateNames();
  // This has to stop the test: with fewer than five names, begin() + 5 below would run past the
  // end.
  ASSERT_GE(all.size(), 5u);
  EXPECT_EQ(Names(all.begin(), all.begin() + 5),
            (Names{kPLPlayerBufferingStart, kPLPlayerNewChapter, kPLPlayerBufferingEnd, kPLPlayerDataLoaded,
                   kPLPlayerPlaybackStarted}));
  // Afterwards only the item's loading reports, each buffering start closed by its end.
  bool buffering = false;
  // The flag tracks one open buffering stretch. A start must find it clear and an end must find it
  // set, so two starts in a row or a stray end fails here. It begins clear because the first five
  // names already hold one closed pair.
  for (std::size_t i = 5; i < all.size(); ++i) {
    if (all[i] == kPLPlayerBufferingStart) {
      EXPECT_FALSE(buffering);
      buffering = true;
    } else if (all[i] == kPLPlayerBufferingEnd) {
      EXPECT_TRUE(buffering);
      buffering = false;
    } else {
      EXPECT_EQ(all[i], kPLPlayerDataLoaded) << i;
    }
  }
  EXPECT_FALSE(buffering);
  EXPECT_EQ(count(kPLPlayerPlaybackStarted), 1);
  EXPECT_EQ(count(kPLPlayerPlaybackError), 0);

  EXPECT_TRUE(player_->isPlaying());
  EXPECT_EQ(player_->currentBook(), book);
  EXPECT_EQ(player_->currentChapter(), book->chapters()[0]);
  EXPECT_EQ(player_->currentItem()->asset()->url().absoluteString(), server_.baseUrl() + "/files/11/1.wav");
  EXPECT_EQ(player_->currentItem()->audioTimePitchAlgorithm(), platform::AVAudioTimePitchAlgorithmTimeDomain);
  EXPECT_DOUBLE_EQ(player_->currentChapterDuration().seconds(), 4.0);
  EXPECT_EQ(server_.requests().size(), 1u) << "one transfer serves the asset and its item";
  // The same clock reading is kept in two units: the record holds milliseconds, the defaults entry
  // holds seconds.
  EXPECT_DOUBLE_EQ(book->lastAccessMillis().doubleValue(), clock_->now() * 1000.0);
  EXPECT_DOUBLE_EQ(defaults_->doubleForKey("spt"), clock_->now());
  auto session = platform::AudioSession::sharedInstance();
  EXPECT_TRUE(session->isActive());
  EXPECT_EQ(session->category(), platform::AVAudioSessionCategoryPlayback);
  EXPECT_EQ(session->mode(), platform::AVAudioSessionModeSpokenAudio);
  EXPECT_EQ(platform::NowPlayingInfoCenter::defaultCenter().playbackState(),
            platform::NowPlayingPlaybackState::Playing);

  // Each second of playback reports the position.
  const std::size_t before = posted_.size();
  // The chapter lasts 4 s, so two steps of 1 s should give the reports 1.0 and 2.0 and a progress
  // of 2 / 4 = 0.5.
  advance(1.0);
  advance(1.0);
  std::vector<double> positions;
  for (std::size_t i = before; i < posted_.size(); ++i) {
    if (posted_[i].name == kPLPlayerPosition) positions.push_back(posted_[i].number().doubleValue());
  }
  EXPECT_EQ(positions, (std::vector<double>{1.0, 2.0}));
  EXPECT_FLOAT_EQ(player_->progress(), 0.5f);
}

// One row of the start rules: the place saved in the book, what the caller asks for, and the
// chapter and second where sound must begin. An empty fromPosition sends the case through
// playBook, a set one through setBook and playChapter.
struct StartCase {
  const char* name;
  std::int64_t savedChapter;
  double savedPosition;
  std::int64_t playIndex;  // -1: the book's saved chapter
  std::optional<double> fromPosition;
  // In milliseconds, while the other positions here are in seconds. Left empty, the chapters carry
  // no start of their own.
  platform::Value startMillis;  // of every chapter
  double chapterSeconds;
  std::int64_t expectedChapter;
  double expectedStart;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// StartCase. Without it, a failing case would be printed as raw bytes.
void PrintTo(const StartCase& c, std::ostream* out) { *out << c.name; }

class StartPositions : public PlayerTest, public ::testing::WithParamInterface<StartCase> {};

// Each case builds three chapters alike in length and start offset, puts the saved place in the
// record before the player exists, and then starts by one of two routes. The three sources of a
// start position compete: an explicit position wins over the saved one, and the saved one over the
// chapter's own start.
TEST_P(StartPositions, ChapterStartsWhereTheRulesSay) {
  const StartCase& c = GetParam();
  std::vector<ChapterPlan> chapters;
  // Files are numbered from 1 and chapter ids from 0, so the chapter with id 2 plays 3.wav.
  for (int i = 1; i <= 3; ++i) {
    chapters.push_back({.seconds = c.chapterSeconds,
                        .link = "/files/20/" + std::to_string(i) + ".wav",
                        .startPositionMillis = c.startMillis});
  }
  auto book = makeBook(20, chapters);
  book->setCurrentChapter(c.savedChapter);
  book->setCurrentPosition(c.savedPosition);
  makePlayer();
  if (c.fromPosition) {
    // playChapter takes only an index and a position, so the player must be given its book first.
    player_->setBook(book);
    player_->playChapter(c.playIndex, *c.fromPosition);
  } else {
    player_->playBook(book, c.playIndex);
  }
  ASSERT_TRUE(waitFor(kPLPlayerPlaybackStarted));
  drainMainQueue();
  EXPECT_EQ(player_->currentChapter()->chapterId(), c.expectedChapter);
  EXPECT_DOUBLE_EQ(player_->currentTime().seconds(), c.expectedStart);
}

// With a start of 1500 ms and nothing saved, play begins at 1.5 s; with 2.5 s saved in that
// chapter, at 2.5 s. A saved place counts only for its own chapter: saved in chapter 1, it leaves
// chapter 2 to start at 0. The 95 s file makes room for a start at 90.5 s. The last argument turns
// the case names into test names, so they must be unique and hold only letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Rules, StartPositions,
                         ::testing::Values(StartCase{"SavedChapterAndPosition", 1, 2.5, -1, {}, {}, 4, 1, 2.5},
                                           StartCase{"ChapterStartWithoutSavedPosition", 0, 0, -1, {}, 1500, 4, 0, 1.5},
                                           StartCase{"ChapterStartFarIntoTheFile", 0, 0, -1, {}, 90500, 95, 0, 90.5},
                                           StartCase{"SavedPositionBeatsChapterStart", 0, 2.5, -1, {}, 1500, 4, 0, 2.5},
                                           StartCase{"OtherChapterStartsAtItsBeginning", 1, 2.5, 2, {}, {}, 4, 2, 0},
                                           StartCase{"ExplicitPosition", 1, 2.5, 0, 3.25, 1500, 4, 0, 3.25}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PlayerTest, ChapterVolumeSetsThePlayersGain) {
  struct VolumeCase {
    platform::Value volumeMB;
    float gain;
  };
  // The gain is 10 to the power of -volumeMB / 1000, so a positive value makes the chapter
  // quieter: 500 gives 10^-0.5, about 0.316, and -1000 gives 10. A missing value counts as 0,
  // which is gain 1, and 250.5 shows that the fraction is not cut off.
  const VolumeCase cases[] = {
      {{}, 1.0f}, {500, std::pow(10.0f, -0.5f)}, {-1000, 10.0f}, {0, 1.0f}, {250.5, std::pow(10.0f, -0.2505f)}};
  std::vector<ChapterPlan> chapters;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    chapters.push_back(
        {.seconds = 2, .link = "/files/21/" + std::to_string(i) + ".wav", .volumeMB = cases[i].volumeMB});
  }
  auto book = makeBook(21, chapters);
  makePlayer();
  player_->playBook(book);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Going through the chapters on one player shows that the gain is set anew for each: the
    // chapter with 0 follows the one with gain 10 and must be back at 1.
    if (i > 0) player_->next();
    // The count covers the whole test, so the chapter at index i is playing once i + 1 starts have
    // been posted.
    ASSERT_TRUE(waitFor(kPLPlayerPlaybackStarted, static_cast<int>(i) + 1));
    EXPECT_FLOAT_EQ(player_->player()->volume(), cases[i].gain) << cases[i].volumeMB.description();
  }
}

TEST_F(PlayerTest, PauseKeepsThePlaceAndListeningTimeAndARelaunchResumesThere) {
  auto book = makeBook(22, 3, 4);
  makePlayer();
  player_->playBook(book);
  ASSERT_TRUE(waitFor(kPLPlayerPlaybackStarted));
  advance(1.0);
  advance(1.0);
  // Taken just before the pause, so that a write made while preparing the chapter cannot pass for
  // the pause's own.
  const int savesBefore = data_->saves;
  player_->pause();
  EXPECT_FALSE(player_->isPlaying());
  EXPECT_EQ(count(kPLPlayerPlaybackPaused), 1);
  EXPECT_EQ(platform::NowPlayingInfoCenter::defaultCenter().playbackState(), platform::NowPlayingPlaybackState::Paused);
  // Two steps of 1 s were heard, so the position and the listening time are both 2.0. They agree
  // only because play began at 0 and nothing was skipped.
  EXPECT_EQ(book->currentChapter(), 0);
  EXPECT_DOUBLE_EQ(book->currentPosition(), 2.0);
  EXPECT_DOUBLE_EQ(book->listenTime().doubleValue(), 2.0);
  EXPECT_FALSE(book->listenTimeSynced());
  EXPECT_EQ(data_->syncs, 1);
  EXPECT_GT(data_->saves, savesBefore);
  EXPECT_EQ(contentDataSource_->invalidated, (std::vector<unsigned>{PLContentCategoryRecent}));

  // A second pause without a listening stretch records nothing more.
  player_->pause();
  EXPECT_DOUBLE_EQ(book->listenTime().doubleValue(), 2.0);
  // The second pause still asks for a sync; it is only the listening time that must not grow.
  EXPECT_EQ(data_->syncs, 2);

  relaunch();
  auto stored = storedBook(22);
  ASSERT_TRUE(stored);
  // A different object shows that the values below were read back from the store and are not left
  // over in the old record.
  EXPECT_NE(stored, book);
  EXPECT_EQ(stored->currentChapter(), 0);
  EXPECT_DOUBLE_EQ(stored->currentPosition(), 2.0);
  EXPECT_DOUBLE_EQ(stored->listenTime().doubleValue(), 2.0);
  player_->playBook(stored);
  // The count goes on across the relaunch: the first start was posted before it, so this one is
  // the second.
  ASSERT_TRUE(waitFor(kPLPlayerPlaybackStarted, 2));
  drainMainQueue();
  EXPECT_DOUBLE_EQ(player_->currentTime().seconds(), 2.0);
}

// A process that ends without a quit (killed, crashed, the power gone) keeps what the store file holds:
// while a stretch plays, its place and the listening time so far reach the file every few seconds of
// listening, and at the next position report after a seek; the pause then credits only what followed
// (no second counted twice), and nothing is written while paused.
TEST_F(PlayerTest, PlayingKeepsThePlaceInTheFileEveryFewSecondsAndAPauseCountsNoSecondTwice) {
  auto book = makeBook(25, {{.seconds = 60, .link = "/files/25/1.wav"}});
  makePlayer();
  player_->playBook(book);
  ASSERT_TRUE(waitFor(kPLPlayerPlaybackStarted));
  // Stops one second short of the interval, so that the single step after the first check is the
  // one that makes the write due.
  for (int second = 1; second < PLPlayer::kPlaceKeepingIntervalSeconds; ++second) advance(1.0);
  // A nil position means that the file holds no place for this book yet, which is not the same as
  // a stored 0.
  EXPECT_TRUE(placeOnDisk(25).position.isNil()) << "not due yet";
  advance(1.0);
  PlaceOnDisk disk = placeOnDisk(25);
  ASSERT_TRUE(disk.chapter.isNumber());
  EXPECT_EQ(disk.chapter.longLongValue(), 0);
  EXPECT_DOUBLE_EQ(disk.position.doubleValue(), PLPlayer::kPlaceKeepingIntervalSeconds);
  EXPECT_DOUBLE_EQ(disk.listenTime.doubleValue(), PLPlayer::kPlaceKeepingIntervalSeconds);
  EXPECT_FALSE(book->listenTimeSynced());
  EXPECT_EQ(data_->syncs, 0) << "the upload waits for the pause";
  EXPECT_TRUE(contentDataSource_->invalidated.empty()) << "the recent books' order has not changed";

  // A skip moves the place further than a stretch of listening would: written at once.
  advance(1.0);
  // The figures from here on are written out for an interval of 4 s: 4 + 1 heard + 20 skipped puts
  // the place at 25, with 5 s listened. Another interval would need new figures.
  player_->seekRelative(20);
  // The seek does not reach the record at once, so the queue is pumped until it does. The clock is
  // not moved, which keeps the listening time at 5.
  ASSERT_TRUE(pumpUntil([&] { return book->currentPosition() >= 25.0; })) << book->currentPosition();
  disk = placeOnDisk(25);
  EXPECT_DOUBLE_EQ(disk.position.doubleValue(), 25.0);
  EXPECT_DOUBLE_EQ(disk.listenTime.doubleValue(), 5.0);

  advance(1.0);
  advance(1.0);
  // Two more seconds bring the place from 25 to 27. The write after the seek had already credited
  // 5 s, so the pause may add only 2; adding the whole stretch again would give 12.
  player_->pause();
  disk = placeOnDisk(25);
  EXPECT_DOUBLE_EQ(disk.position.doubleValue(), 27.0);
  EXPECT_DOUBLE_EQ(disk.listenTime.doubleValue(), 7.0) << "seven seconds listened, each counted once";
  EXPECT_EQ(data_->syncs, 1);

  const int saves = data_->saves;
  // Three whole intervals pass, enough for several writes if the keeping went on by the clock and
  // not by what is heard.
  for (int second = 0; second < 3 * PLPlayer::kPlaceKeepingIntervalSeconds; ++second) advance(1.0);
  EXPECT_EQ(data_->saves, saves) << "no write while paused";
}

// The orderly end of the process (the window closed, SIGTERM) ends the stretch as a pause does, before
// the next write was due: the sound stops, and the place where it stopped and the time listened reach
// the file, which the next launch resumes from; the upload is left to that launch's sync. Paused, the
// end of the process writes nothing.
TEST_F(PlayerTest, TheEndOfTheProcessKeepsThePlaceAndTheTimeListened) {
  auto book = makeBook(26, 2, 30);
  makePlayer();
  // Starting at the second chapter makes the stored chapter telling: a 0 in the file could not
  // pass for the right answer.
  player_->playBook(book, 1);
  ASSERT_TRUE(waitFor(kPLPlayerPlaybackStarted));
  advance(1.0);
  advance(1.0);
  // The half second falls between two position reports, which come once a second. The 2.5 expected
  // below can therefore only come from where the sound stood at the end, not from the last report,
  // which was 2.0.
  advance(0.5);
  // Makes sure that the regular write has not happened yet, so that the place found later is the
  // work of the termination notice.
  ASSERT_TRUE(placeOnDisk(26).position.isNil());
  platform::NotificationCenter::defaultCenter().post(platform::kApplicationWillTerminateNotification);
  EXPECT_FALSE(player_->isPlaying()) << "the sound stops with the window";
  drainMainQueue();
  const PlaceOnDisk disk = placeOnDisk(26);
  ASSERT_TRUE(disk.chapter.isNumber());
  EXPECT_EQ(disk.chapter.longLongValue(), 1);
  EXPECT_DOUBLE_EQ(disk.position.doubleValue(), 2.5);
  EXPECT_DOUBLE_EQ(disk.listenTime.doubleValue(), 2.5);
  EXPECT_EQ(data_->syncs, 0) << "left to the next launch";

  const int saves = data_->saves;
  platform::NotificationCenter::defaultCenter().post(platform::kApplicationWillTerminateNotification);
  drainMainQueue();
  EXPECT_EQ(data_->saves, saves) << "nothing plays: nothing to write";

  relaunch();
  auto stored = storedBook(26);
  ASSERT_TRUE(stored);
  // Without an index the saved chapter is used, so both the chapter and the second must come from
  // what the ending process wrote.
  player_->playBook(stored);
  ASSERT_TRUE(waitFor(kPLPlayerPlaybackStarted, 2));
  drainMainQueue();
  EXPECT_EQ(player_->currentChapter()->chapterId(), 1);
  EXPECT_DOUBLE_EQ(player_->currentTime().seconds(), 2.5);
}

TEST_F(PlayerTest, SavingWaitsForPlaybackToMove) {
  auto book = makeBook(23, 2, 4);
  book->setCurrentChapter(1);
  book->setCurrentPosition(3.0);
  makePlayer();
  player_->playBook(book, 0);  // starts chapter 0 at its beginning
  ASSERT_TRUE(waitFor(kPLPlayerPlaybackStarted));
  // The clock has not moved since the start, so there is no stretch to save. Writing here would
  // replace chapter 1 at 3.0 by chapter 0 at 0, although nothing of chapter 0 was heard.
  player_->pause();
  EXPECT_EQ(book->currentChapter(), 1) << "nothing was heard: the stored place stays";
  EXPECT_DOUBLE_EQ(book->currentPosition(), 3.0);
  EXPECT_TRUE(contentDataSource_->invalidated.empty());
}

TEST_F(PlayerTest, TheCurrentBookResumesOrRestartsAChapter) {
  auto book = makeBook(24, 3, 4);
  makePlayer();
  player_->playBook(book);
  ASSERT_TRUE(waitFor(kPLPlayerPlaybackStarted));
  advance(1.0);
  player_->pause();
  const std::size_t mark = posted_.size();
  player_->playBook(book);  // the same book: resumes
  // A resume is one notification: no new chapter and no buffering, because the item is still held.
  EXPECT_EQ(stateNames(mark), (Names{kPLPlayerPlaybackStarted}));
  EXPECT_TRUE(player_->isPlaying());
  EXPECT_DOUBLE_EQ(player_->currentTime().seconds(), 1.0);

  advance(1.0);
  // The pause stored 1.0 and one more second has been heard since, so the sound stands at 2.0.
  // Play goes back to 1.0, which shows that the record's place is used and not the player's live
  // one.
  player_->playBook(book, 0);  // the same book with an index: the chapter again, from the saved place
  ASSERT_TRUE(waitFor(kPLPlayerPlaybackStarted, 3));
  drainMainQueue();
  // The first play and this restart; the resume in between announced nothing.
  EXPECT_EQ(count(kPLPlayerNewChapter), 2);
  EXPECT_DOUBLE_EQ(player_->currentTime().seconds(), 1.0);
}

// The player is given a record without chapters, asks the data layer for the details and goes on
// with the book that comes back. The first half covers an answer, the second a load that returns
// nothing while an earlier book is held.
TEST_F(PlayerTest, ABookWithoutChaptersIsLoadedFirst) {
  auto loaded = makeBook(26, 2, 4);
  auto bare = context_->insertNewObject<PLBook>(PLBook::kEntityName);
  bare->setBookID(25);
  bare->setTitle("Bare");
  bare->setAuthor("Nobody");
  // Atomic, so that the loader may run the callback on a thread other than the one that reads the
  // value below.
  std::atomic<std::int64_t> asked{0};
  // The answer is a different record, with id 26, so the test can tell whether the player goes on
  // with the loaded book or with the one it was given.
  data_->details = [&asked, loaded](std::int64_t bookID) {
    asked = bookID;
    return bookID == 25 ? loaded : nullptr;
  };
  makePlayer();
  // Index 1 is asked for, but it does not outlive the load: chapter 0 is what plays.
  player_->playBook(bare, 1);
  EXPECT_TRUE(posted_.empty());
  ASSERT_TRUE(waitFor(kPLPlayerPlaybackStarted));
  EXPECT_EQ(asked, 25);
  EXPECT_EQ(data_->detailsLoads, 1);
  EXPECT_EQ(player_->currentBook(), loaded);
  EXPECT_EQ(player_->currentChapter()->chapterId(), 0) << "the loaded book starts at its saved chapter";

  // Nothing comes back: one line, nothing plays, nothing is posted.
  auto other = context_->insertNewObject<PLBook>(PLBook::kEntityName);
  other->setBookID(27);
  other->setTitle("Lost");
  other->setAuthor("Someone");
  // Pausing and draining before the mark keeps the pause's own notifications out of the comparison
  // further down.
  player_->pause();
  drainMainQueue();
  const std::size_t mark = posted_.size();
  player_->playBook(other);
  // The load is counted as it starts; its answer reaches the player later, on the main queue.
  const std::string failure = "Unable to load book Book 27 (Lost by Someone) for playback";
  // The log entry is the only sign that the load has failed, as no notification is posted, so it
  // is what the test waits for.
  EXPECT_TRUE(pumpUntil([&] {
    const auto lines = log_->lines();
    return std::find(lines.begin(), lines.end(), failure) != lines.end();
  }));
  drainMainQueue();
  EXPECT_EQ(data_->detailsLoads, 2);
  EXPECT_EQ(posted_.size(), mark);
  // A failed load leaves the player with the book it had.
  EXPECT_EQ(player_->currentBook(), loaded);
}

TEST_F(PlayerTest, AFailingLinkFallsBackToTheAlternativeLink) {
  serveChapter("30/alt.wav", 3);
  serveChapter("31/alt.wav", 3);
  server_.setFile("32/cut.wav", catalogue::makeToneWav(30, kSampleRate));
  serveChapter("32/alt.wav", 3);
  struct LinkCase {
    std::int64_t bookID;
    std::string link;
    std::string altLink;
  };
  const LinkCase cases[] = {{30, "/files/30/missing.wav", "/files/30/alt.wav"},  // 404
                            {32, "/drop/32/cut.wav", "/files/32/alt.wav"}};      // breaks off after the start
  // A break is given up at once here (no patience for silence), so the alternative link is tried.
  giveUpBrokenStreamsAtOnce();
  makePlayer();
  int chapters = 0;
  for (const LinkCase& c : cases) {
    auto book = makeBook(c.bookID, {{.seconds = 3, .link = c.link, .served = false, .altLink = c.altLink}});
    const int before = count(kPLPlayerPlaybackStarted);
    player_->playBook(book);
    // A stream that breaks off may start playing before it fails, and then fails once what arrived has
    // been heard (the clock moves on for that, and only then: with no patience for silence, time that
    // passed while the alternative loads would give it up too); either way the chapter ends up playing
    // from the alternative link.
    const std::string broken = server_.baseUrl() + c.link;
    const std::string alt = server_.baseUrl() + c.altLink;
    // Several starts may have been posted by now, one of them from the broken link, so a higher
    // count alone proves nothing. The address of the item must be the alternative one as well, and
    // it must be playing.
    auto onAlternative = [&] {
      return count(kPLPlayerPlaybackStarted) > before && player_->currentItem() &&
             player_->currentItem()->asset()->url().absoluteString() == alt && player_->isPlaying();
    };
    auto hearingTheBrokenLink = [&] {
      return player_->currentItem() && player_->currentItem()->asset()->url().absoluteString() == broken &&
             player_->isPlaying();
    };
    // At most 600 rounds of 0.1 s, about a minute of real waiting. The player's clock moves by 0.5
    // s only in rounds where the broken link is the one playing.
    for (int step = 0; step < 600 && !pumpUntil(onAlternative, 0.1); ++step) {
      if (hearingTheBrokenLink()) clock_->advance(0.5);
    }
    ASSERT_TRUE(onAlternative()) << c.link;
    EXPECT_EQ(count(kPLPlayerPlaybackError), 0);
    // The total grows by one per case, so a second announcement for the switch to the other link
    // would show here.
    EXPECT_EQ(count(kPLPlayerNewChapter), ++chapters) << "the retry is the same chapter";
    player_->pause();
  }
}

// The sound that arrived before the break plays out; the alternative link then goes on from there.
TEST_F(PlayerTest, AnItemThatFailsWhilePlayingIsRetriedOnTheAlternativeLink) {
  // A stream the player can start before it has every byte.
  const std::string bytes = toneMp3(10);
  CuttingServer cutting(bytes);
  // At 64 kbit/s ten seconds are about 80,000 bytes, so half of them is roughly 5 s of sound:
  // enough to start on, while the rest stays held back by the server.
  cutting.release(bytes.size() / 2);
  serveChapter("41/alt.wav", 10);  // long enough to go on past where the sound stopped
  auto book = makeBook(41, {{.link = cutting.url(), .altLink = "/files/41/alt.wav"}});
  giveUpBrokenStreamsAtOnce();
  makePlayer();
  player_->playBook(book);
  ASSERT_TRUE(waitFor(kPLPlayerPlaybackStarted));
  EXPECT_EQ(player_->currentItem()->asset()->url().absoluteString(), cutting.url());
  advance(1.0);
  // Kept because the player replaces its current item after the failure, while the checks below
  // still need the state and loaded ranges of the cut one.
  const auto cutItem = player_->currentItem();
  cutting.cut();
  ASSERT_TRUE(pumpUntil([&] { return cutItem->asset()->statusOfValueForKey("playable", nullptr) == platform::KeyValueStatus::Failed; }));
  drainMainQueue();
  EXPECT_EQ(count(kPLPlayerPlaybackStarted), 1) << "what arrived is heard first";
  // The end of the last loaded range is how far the sound can go. It is measured, not computed,
  // since it depends on where the cut falls in the encoded data.
  const double arrived = cutItem->loadedTimeRanges().back().end().seconds();
  EXPECT_GT(arrived, 2.0);
  // One second has been played already, so this step ends exactly where the received sound does.
  // With 5 s arrived it would be 4 s.
  clock_->advance(arrived - 1.0);
  ASSERT_TRUE(waitFor(kPLPlayerPlaybackStarted, 2));
  EXPECT_EQ(player_->currentItem()->asset()->url().absoluteString(), server_.baseUrl() + "/files/41/alt.wav");
  EXPECT_NEAR(player_->currentTime().seconds(), arrived, 0.05) << "the other address goes on from where the sound stopped";
  EXPECT_EQ(count(kPLPlayerPlaybackError), 0);
  const auto lines = log_->lines();
  // Stops the test unless there is exactly one such entry, because the iterator found next is
  // dereferenced without a further check.
  ASSERT_EQ(
      std::count_if(lines.begin(), lines.end(), [](const std::string& line) { return line.ends_with(" failed"); }), 1);
  const auto failed =
      std::find_if(lines.begin(), lines.end(), [](const std::string& line) { return line.ends_with(" failed"); });
  // Only the beginning and the end of the entry are compared. The part between them may change
  // whenever the player's source does.
  EXPECT_TRUE(failed->starts_with("onPlayerItemStatusChange line ")) << *failed;
  EXPECT_TRUE(failed->ends_with(" $ Item " + cutting.url() + " failed")) << *failed;
}

TEST_F(PlayerTest, BothLinksFailingPostsOneError) {
  auto book = makeBook(33, {{.link = "/files/33/missing.wav", .served = false, .altLink = "/files/33/gone.wav"}});
  makePlayer();
  player_->playBook(book);
  ASSERT_TRUE(waitFor(kPLPlayerPlaybackError));
  drainMainQueue();
  // Each of the two links fails and is logged, but the listener is told once, after the
  // alternative has failed too.
  EXPECT_EQ(count(kPLPlayerPlaybackError), 1);
  EXPECT_EQ(count(kPLPlayerPlaybackStarted), 0);
  EXPECT_FALSE(player_->isBuffering());
  EXPECT_EQ(player_->player(), nullptr) << "dropped after the error";
  // One request for each link: neither is tried a second time.
  EXPECT_EQ(server_.requests().size(), 2u);
  int loadErrors = 0;
  for (const auto& line : log_->lines()) loadErrors += line.starts_with("Error loading player item: ") ? 1 : 0;
  EXPECT_EQ(loadErrors, 2);
  // No elapsed time without a player.
  const auto info = platform::NowPlayingInfoCenter::defaultCenter().nowPlayingInfo();
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->contains(platform::MPNowPlayingInfoPropertyElapsedPlaybackTime));
  expectNothingToSeek("after an error");

  // A chapter without an alternative fails at once; the next play makes a new platform player.
  auto other =
      makeBook(34, {{.link = "/files/34/missing.wav", .served = false}, {.seconds = 2, .link = "/files/34/2.wav"}});
  player_->playBook(other);
  ASSERT_TRUE(waitFor(kPLPlayerPlaybackError, 2));
  // The error dropped the platform player but not the book, so next() can still move from the
  // failed chapter to the one that is served.
  player_->next();
  ASSERT_TRUE(waitFor(kPLPlayerPlaybackStarted));
  ASSERT_NE(player_->player(), nullptr);
  advance(1.0);
  EXPECT_GT(count(kPLPlayerPosition), 0) << "the new player has its time observer";
}

TEST_F(PlayerTest, ADownloadedChapterPlaysFromItsFileWithoutTheServer) {
  auto book = makeBook(35, 2, 3);
  const auto path = DownloadedFiles::pathForChapter(*book->chapters()[0]);
  // An output stream does not create missing folders, so the file below could not be opened
  // without this.
  std::filesystem::create_directories(path.parent_path());
  {
    const std::string bytes = catalogue::makeToneWav(3, kSampleRate);
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  // Stopped before the player exists: if the player chose the link over the file, the chapter
  // could not start at all.
  server_.stop();
  makePlayer();
  player_->playBook(book);
  ASSERT_TRUE(waitFor(kPLPlayerPlaybackStarted));
  EXPECT_TRUE(player_->currentItem()->asset()->url().isFileURL());
  EXPECT_EQ(player_->currentItem()->asset()->url().path(), path.string());
  EXPECT_TRUE(server_.requests().empty());
  advance(1.0);
  EXPECT_DOUBLE_EQ(player_->currentTime().seconds(), 1.0);
}

// Follows a book of two 2 s chapters through both kinds of ending. The first goes on to the next
// chapter by itself; the second stops, asks for a review and puts the place back to the beginning.
TEST_F(PlayerTest, ChapterEndGoesOnAndTheLastChapterEndsTheBook) {
  auto book = makeBook(36, 2, 2);
  makePlayer();
  player_->playBook(book);
  ASSERT_TRUE(waitFor(kPLPlayerPlaybackStarted));
  advance(1.0);
  std::size_t mark = posted_.size();
  advance(1.0);  // the end of chapter 1
  ASSERT_TRUE(waitFor(kPLPlayerPlaybackStarted, 2));
  Names afterEnd = stateNames(mark);
  ASSERT_GE(afterEnd.size(), 4u);
  // Only the first four names are fixed. What follows them is the loading of chapter 2, whose
  // reports vary with how the data arrives.
  EXPECT_EQ(Names(afterEnd.begin(), afterEnd.begin() + 4),
            (Names{kPLPlayerPlaybackPaused, kPLPlayerPlaybackPaused, kPLPlayerBufferingStart, kPLPlayerNewChapter}));
  EXPECT_EQ(player_->currentChapter(), book->chapters()[1]);
  EXPECT_EQ(book->currentChapter(), 1);
  // Chapter and position move together. A new chapter with the old position would resume 2 s into
  // a chapter nobody has heard.
  EXPECT_DOUBLE_EQ(book->currentPosition(), 0);
  EXPECT_DOUBLE_EQ(book->listenTime().doubleValue(), 2.0);
  EXPECT_DOUBLE_EQ(player_->currentTime().seconds(), 0);

  advance(1.0);
  mark = posted_.size();
  advance(1.0);  // the end of the book
  drainMainQueue();
  // The end goes back to the book's start, and that is the chapter held from then on, told as a new one.
  EXPECT_EQ(stateNames(mark), (Names{kPLPlayerPlaybackPaused, kPLPlayerPlaybackPaused, kPLPlayerNewChapter}));
  EXPECT_EQ(count(kPLPlayerNewChapter), 3);
  EXPECT_EQ(reviewEditor_->presented, (std::vector<std::shared_ptr<PLBook>>{book}));
  EXPECT_EQ(book->currentChapter(), 0);
  EXPECT_DOUBLE_EQ(book->currentPosition(), 0);
  EXPECT_EQ(player_->currentChapter(), book->chapters()[0]);
  EXPECT_TRUE(player_->hasNext());
  EXPECT_FALSE(player_->hasPrevious());
  EXPECT_DOUBLE_EQ(player_->currentTime().seconds(), 0);
  EXPECT_FALSE(player_->isLoading());
  EXPECT_FALSE(player_->isPlaying());
  EXPECT_FALSE(platform::AudioSession::sharedInstance()->isActive());
  // Reading the book back after a relaunch shows that the return to the first chapter was saved
  // and not only set in memory.
  relaunch();
  EXPECT_EQ(storedBook(36)->currentChapter(), 0);
}

TEST_F(PlayerTest, NextOnTheLastChapterEndsTheBookAndPreviousStopsAtTheFirst) {
  auto book = makeBook(37, 2, 4);
  makePlayer();
  player_->playBook(book);
  ASSERT_TRUE(waitFor(kPLPlayerPlaybackStarted));
  EXPECT_TRUE(player_->hasNext());
  EXPECT_FALSE(player_->hasPrevious());
  // At the first chapter this must do nothing, so the count of announced chapters stays at 1.
  player_->previous();
  EXPECT_EQ(count(kPLPlayerNewChapter), 1);
  player_->next();
  ASSERT_TRUE(waitFor(kPLPlayerPlaybackStarted, 2));
  EXPECT_FALSE(player_->hasNext());
  EXPECT_TRUE(player_->hasPrevious());
  advance(1.0);
  // The checks below follow without pumping the queue: the end of the book has to be complete when
  // next() returns.
  player_->next();
  EXPECT_EQ(count(kPLPlayerNewChapter), 3) << "the book's first chapter held again";
  EXPECT_EQ(reviewEditor_->presented.size(), 1u);
  EXPECT_EQ(book->currentChapter(), 0);
  EXPECT_DOUBLE_EQ(book->currentPosition(), 0);
  EXPECT_FALSE(player_->isPlaying()) << "the last chapter's sound stops with the book";
  // Three of the chapter's 4 s were left, so this goes past its end. Had the old item kept
  // playing, it would end the book a second time and ask for another review.
  advance(4.0);
  EXPECT_EQ(reviewEditor_->presented.size(), 1u) << "the book ends once";
  EXPECT_EQ(book->currentChapter(), 0);
  EXPECT_DOUBLE_EQ(book->currentPosition(), 0);
  // Held at the first chapter: there is nothing before it, and play starts it.
  EXPECT_EQ(player_->currentChapter(), book->chapters()[0]);
  EXPECT_FALSE(player_->hasPrevious());
  EXPECT_TRUE(player_->hasNext());
  player_->previous();
  EXPECT_EQ(count(kPLPlayerNewChapter), 3);
  player_->playPause();
  ASSERT_TRUE(waitFor(kPLPlayerPlaybackStarted, 3));
  // The first chapter was announced when the book ended and is announced again now, because
  // holding a chapter loads no audio and starting it does.
  EXPECT_EQ(count(kPLPlayerNewChapter), 4);
  EXPECT_EQ(player_->currentChapter(), book->chapters()[0]);
  EXPECT_TRUE(player_->currentItem()->asset()->url().absoluteString().ends_with("/37/1.wav"));
}

TEST_F(PlayerTest, EndOfChapterModeStopsAtTheChapterEnd) {
  auto book = makeBook(38, 2, 2);
  makePlayer();
  player_->playBook(book);
  ASSERT_TRUE(waitFor(kPLPlayerPlaybackStarted));
  // Turning the automatic advance off is reported as a sleep timer status, so the same setting
  // shows up in the posted statuses and in the getter.
  player_->autoPlay(false);
  EXPECT_EQ(sleepStatuses().back(), kPLSleepAtChapterEnd);
  EXPECT_EQ(player_->sleepTimerStatus(), kPLSleepAtChapterEnd);
  // Playing starts before the whole chapter has arrived: the rest's loading and buffering reports come
  // before the mark, so that what follows it is only what the chapter's end does.
  ASSERT_TRUE(waitForWholeItem());
  const std::size_t mark = posted_.size();
  advance(1.0);
  EXPECT_TRUE(player_->isPlaying()) << "not before the chapter's end";
  EXPECT_EQ(player_->currentChapter(), book->chapters()[0]);
  advance(1.0);
  drainMainQueue();
  // Stopped: the next chapter's start is where play goes on, and that is the chapter held now.
  EXPECT_EQ(stateNames(mark), (Names{kPLPlayerPlaybackPaused, kPLPlayerPlaybackPaused, kPLPlayerNewChapter}));
  EXPECT_FALSE(player_->isPlaying());
  // No item is held after the stop, so the following play has to load the next chapter from its
  // beginning.
  EXPECT_EQ(player_->currentItem(), nullptr);
  EXPECT_EQ(book->currentChapter(), 1);
  EXPECT_DOUBLE_EQ(book->currentPosition(), 0);
  EXPECT_EQ(player_->currentChapter(), book->chapters()[1]);
  EXPECT_FALSE(player_->hasNext());
  EXPECT_TRUE(player_->hasPrevious());
  EXPECT_DOUBLE_EQ(player_->currentTime().seconds(), 0);
  EXPECT_EQ(player_->sleepTimerStatus(), kPLSleepAtChapterEnd) << "stays until play, next, previous or a pause";
  EXPECT_TRUE(reviewEditor_->presented.empty());
  expectNothingToSeek("after the chapter end stopped");
  player_->playPause();
  // Cleared as soon as play is asked for, before the chapter has started. Otherwise the mode would
  // stop this chapter at its end too.
  EXPECT_EQ(player_->sleepTimerStatus(), 0);
  ASSERT_TRUE(waitFor(kPLPlayerPlaybackStarted, 2));
  EXPECT_EQ(player_->currentChapter(), book->chapters()[1]);
}

TEST_F(PlayerTest, OnlyTheLastChapterAskedForIsPlayed) {
  auto book = makeBook(39, 3, 4);
  makePlayer();
  player_->setBook(book);
  // Nothing is pumped between the two calls, so the first load is still under way when the second
  // replaces it. Its late result must neither start chapter 0 nor post a second start.
  player_->playChapter(0);
  player_->playChapter(2);
  ASSERT_TRUE(waitFor(kPLPlayerPlaybackStarted));
  drainMainQueue();
  EXPECT_EQ(count(kPLPlayerPlaybackStarted), 1);
  EXPECT_EQ(player_->currentChapter(), book->chapters()[2]);
  EXPECT_TRUE(player_->currentItem()->asset()->url().absoluteString().ends_with("/39/3.wav"));
  const auto lines = log_->lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Loading canceled"), 0) << "the superseded load ends quietly";
}

// A bookmark in the playing chapter is a seek in the item already loaded. One in another chapter
// goes through a full load and starts at the bookmark's position, whatever place the book has
// saved.
TEST_F(PlayerTest, BookmarksJumpWithinTheChapterOrStartTheirChapter) {
  auto book = makeBook(40, 2, 4);
  auto makeBookmark = [&](int chapter, double position) {
    auto bookmark = context_->insertNewObject<PLBookmark>(PLBookmark::kEntityName);
    bookmark->setBook(book);
    bookmark->setChapter(book->chapters()[static_cast<std::size_t>(chapter)]);
    bookmark->setPosition(position);
    return bookmark;
  };
  makePlayer();
  player_->playBook(book);
  ASSERT_TRUE(waitFor(kPLPlayerPlaybackStarted));
  // Drained before the count is taken, so that reports still waiting from the first load are not
  // blamed on the jump.
  drainMainQueue();
  const int bufferingStarts = count(kPLPlayerBufferingStart);
  player_->jumpToBookmark(makeBookmark(0, 2.5));
  drainMainQueue();
  EXPECT_DOUBLE_EQ(player_->currentTime().seconds(), 2.5);
  EXPECT_EQ(count(kPLPlayerBufferingStart), bufferingStarts) << "a jump in the chapter marks no buffering";
  EXPECT_EQ(count(kPLPlayerNewChapter), 1);

  player_->jumpToBookmark(makeBookmark(1, 1.25));
  ASSERT_TRUE(waitFor(kPLPlayerPlaybackStarted, 2));
  drainMainQueue();
  EXPECT_EQ(player_->currentChapter(), book->chapters()[1]);
  EXPECT_DOUBLE_EQ(player_->currentTime().seconds(), 1.25);
}

TEST_F(PlayerTest, ABookmarkWhoseChapterIsGoneOpensItsBookAtTheFirstChapter) {
  auto book = makeBook(41, 3, 4);
  makePlayer();
  // Starts at the last chapter, so that ending up at the first can only come from the bookmark and
  // not from staying where the player was.
  player_->playBook(book, 2);
  ASSERT_TRUE(waitFor(kPLPlayerPlaybackStarted));
  drainMainQueue();
  // As the store leaves a bookmark whose chapter another process deleted: no chapter at all.
  auto bookmark = context_->insertNewObject<PLBookmark>(PLBookmark::kEntityName);
  bookmark->setBook(book);
  // Past the end of a 4 s chapter: a position that belonged to a lost chapter must not be carried
  // over to the first one.
  bookmark->setPosition(7.5);
  ASSERT_EQ(bookmark->chapter(), nullptr);
  player_->jumpToBookmark(bookmark);
  ASSERT_TRUE(waitFor(kPLPlayerPlaybackStarted, 2));
  drainMainQueue();
  EXPECT_EQ(player_->currentChapter(), book->chapters()[0]);
  EXPECT_LT(player_->currentTime().seconds(), 7.5);
}

// The calls must be harmless with no book set, and the getters must answer with false or zero. Not
// even the platform player is created, so merely asking for play leaves nothing behind.
TEST_F(PlayerTest, PlayWithoutABookDoesNothing) {
  makePlayer();
  player_->play();
  player_->next();
  player_->previous();
  drainMainQueue();
  EXPECT_TRUE(stateNames().empty());
  EXPECT_EQ(player_->player(), nullptr);
  EXPECT_FALSE(player_->hasNext());
  EXPECT_FALSE(player_->hasPrevious());
  EXPECT_EQ(player_->progress(), 0.0f);
  EXPECT_DOUBLE_EQ(player_->currentTime().seconds(), 0);
  expectNothingToSeek("before any book");
}

}  // namespace
}  // namespace playertest
