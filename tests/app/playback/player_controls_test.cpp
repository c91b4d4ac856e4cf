// The listener's controls: speeds, sleep timer, seeks, remote commands, now-playing information,
// interruptions.
#include "app/data/records/content_data_source_interface.h"
#include "platform/media/audio_session.h"
#include "platform/media/media_item_artwork.h"
#include "platform/media/now_playing_info_center.h"
#include "platform/media/remote_command_center.h"
#include "platform/notifications/notification_center.h"
#include "platform/system/application.h"
#include "player_fixture.h"

using namespace app;

namespace playertest {
namespace {

using Names = std::vector<std::string>;
using platform::RemoteCommandCenter;
using platform::RemoteCommandEvent;
using platform::RemoteCommandHandlerStatus;

// Drives a PLPlayer through the listener's controls and checks what comes back out of it. Each
// test calls startPlaying, which returns once the playback-started notification came, then moves
// playback on with advance() and reads the player, the posted notifications and the stored
// defaults. The remote command center, the now-playing center, the audio session and the
// application are shared objects, so the tests act on them as the system would and look for the
// effect in the player, or the other way round.
class PlayingTest : public PlayerTest {
 protected:
  // A player playing chapter `index` of a book of `count` chapters of `seconds` each.
  std::shared_ptr<PLBook> startPlaying(std::int64_t bookID, int count = 2, double seconds = 4, std::int64_t index = 0) {
    auto book = makeBook(bookID, count, seconds);
    makePlayer();
    player_->playBook(book, index);
    // EXPECT and not ASSERT, since an ASSERT needs a function returning void and this one returns
    // the book. A failed start is therefore reported, but the test goes on.
    EXPECT_TRUE(waitFor(kPLPlayerPlaybackStarted));
    drainMainQueue();
    return book;
  }
  double now() const { return player_->currentTime().seconds(); }
};

// No time passes inside the loop, so the position checks further down start from 0. The expected
// closest values are indexes into the list checked first, where 3 is 1.0 and 6 is 2.0.
TEST_F(PlayingTest, SpeedsStepThroughTheListAndWaitWhilePaused) {
  EXPECT_EQ(PLPlayer::staticPlaybackSpeeds(), (std::vector<float>{0.5f, 0.75f, 0.85f, 1.0f, 1.25f, 1.5f, 2.0f}));
  startPlaying(50);
  struct SpeedCase {
    float rate;
    std::int32_t closest;
    float next;
  };
  // A speed off the list is played as given, and the next step starts from its nearest entry: 1.1
  // is 0.1 from 1.0 and 0.15 from 1.25, so index 3, then 1.25. At the last entry, 2.0, the step
  // wraps to 0.5. 0.625 lies exactly between 0.5 and 0.75, and the tie goes to the lower index.
  // The case of 1.0 comes last because it leaves the speed at 1.25 for the lines after the loop.
  for (const SpeedCase& c : {SpeedCase{1.1f, 3, 1.25f}, SpeedCase{2.0f, 6, 0.5f}, SpeedCase{1.4f, 5, 2.0f},
                             SpeedCase{0.625f, 0, 0.75f}, SpeedCase{1.0f, 3, 1.25f}}) {
    player_->setPlaybackSpeed(c.rate);
    EXPECT_FLOAT_EQ(player_->rate(), c.rate);
    EXPECT_EQ(player_->closestStaticSpeed(), c.closest) << c.rate;
    player_->nextPlaybackSpeed();
    EXPECT_FLOAT_EQ(player_->rate(), c.next) << c.rate;
    EXPECT_FLOAT_EQ(defaults_->floatForKey("playbackSpeed"), c.next);
  }
  advance(1.0);
  EXPECT_DOUBLE_EQ(now(), 1.25) << "plays at the chosen speed";

  // Paused, the platform's rate is 0: the next speed steps from the speed the listener chose, and is
  // only stored.
  player_->pause();
  // Kept to show that no speed change made while paused starts playback.
  const int started = count(kPLPlayerPlaybackStarted);
  player_->setPlaybackSpeed(1.5f);
  EXPECT_EQ(player_->rate(), 0);
  EXPECT_EQ(player_->closestStaticSpeed(), 5);
  auto& center = platform::RemoteCommandCenter::sharedCommandCenter();
  // The asked rate of 0.5 is not used: the command takes one step on from the chosen 1.5, so 2.0
  // is stored.
  EXPECT_EQ(center.changePlaybackRateCommand().send({.playbackRate = 0.5f}), RemoteCommandHandlerStatus::Success);
  EXPECT_FALSE(player_->isPlaying());
  EXPECT_EQ(player_->rate(), 0);
  EXPECT_FLOAT_EQ(defaults_->floatForKey("playbackSpeed"), 2.0f);
  player_->setPlaybackSpeed(0.625f);
  player_->nextPlaybackSpeed();
  EXPECT_FLOAT_EQ(defaults_->floatForKey("playbackSpeed"), 0.75f) << "after 0.5, the speed nearest 0.625";
  advance(1.0);
  EXPECT_DOUBLE_EQ(now(), 1.25) << "no sound while paused";
  EXPECT_EQ(count(kPLPlayerPlaybackStarted), started);
  // Resuming is what applies the speed that was stored during the pause.
  player_->play();
  EXPECT_FLOAT_EQ(player_->rate(), 0.75f);

  // 0 changes nothing.
  player_->setPlaybackSpeed(0);
  EXPECT_FLOAT_EQ(player_->rate(), 0.75f);
  EXPECT_FLOAT_EQ(defaults_->floatForKey("playbackSpeed"), 0.75f);

  // A new player starts at the stored speed.
  relaunch();
  player_->playBook(storedBook(50));
  // Two more starts than at the pause: the play() above and the new player's own.
  ASSERT_TRUE(waitFor(kPLPlayerPlaybackStarted, started + 2));
  EXPECT_FLOAT_EQ(player_->rate(), 0.75f);
}

// The chapter lasts 30 s, so its end cannot be what stops the player after 3 s.
TEST_F(PlayingTest, SleepTimerCountsDownThenPauses) {
  startPlaying(51, 1, 30);
  // Notifications from before the timer are left out by looking from this index on.
  const std::size_t mark = posted_.size();
  player_->sleepTimerStart(3);
  EXPECT_EQ(player_->sleepTimerStatus(), 3);
  advance(1.0);
  advance(1.0);
  EXPECT_TRUE(player_->isPlaying());
  advance(1.0);
  EXPECT_FALSE(player_->isPlaying());
  Names sleepAndState;
  std::vector<std::int64_t> statuses;
  for (std::size_t i = mark; i < posted_.size(); ++i) {
    if (posted_[i].name == kPLSleepUpdate) statuses.push_back(posted_[i].number().integerValue());
    if (posted_[i].name == kPLSleepUpdate || posted_[i].name == kPLPlayerPlaybackPaused)
      sleepAndState.push_back(posted_[i].name);
  }
  // The start itself posts 3, the three seconds post 2, 1 and 0, and the pause that follows
  // cancels the timer and posts 0 once more.
  EXPECT_EQ(statuses, (std::vector<std::int64_t>{3, 2, 1, 0, 0}));
  EXPECT_EQ(sleepAndState, (Names{kPLSleepUpdate, kPLSleepUpdate, kPLSleepUpdate, kPLSleepUpdate, kPLSleepUpdate,
                                  kPLPlayerPlaybackPaused}))
      << "the last tick, then the pause's cancel, then the pause";
  // Three seconds at normal speed, saved with the book by the timer's pause.
  EXPECT_DOUBLE_EQ(storedBook(51)->currentPosition(), 3.0);
  // Two more seconds must bring no update, or the countdown would still be running after its
  // pause.
  const std::size_t after = posted_.size();
  advance(1.0);
  advance(1.0);
  for (std::size_t i = after; i < posted_.size(); ++i) EXPECT_NE(posted_[i].name, kPLSleepUpdate);
}

TEST_F(PlayingTest, AnyPauseEndsTheCountdownAndANewStartRestartsIt) {
  startPlaying(52, 1, 30);
  player_->sleepTimerStart(10);
  advance(1.0);
  EXPECT_EQ(player_->sleepTimerStatus(), 9);
  // A second start replaces the 9 s left instead of adding to them. The 4 after the next second
  // shows that one countdown is ticking, not two.
  player_->sleepTimerStart(5);
  EXPECT_EQ(player_->sleepTimerStatus(), 5);
  advance(1.0);
  EXPECT_EQ(player_->sleepTimerStatus(), 4);
  player_->pause();
  EXPECT_EQ(player_->sleepTimerStatus(), 0);
  // Taken after the pause, so the update from its cancel is already counted and any later one
  // would show up as a difference.
  const std::size_t sleeps = sleepStatuses().size();
  advance(1.0);
  advance(1.0);
  EXPECT_EQ(sleepStatuses().size(), sleeps);

  // The end-of-chapter choice ends at a pause too, and a countdown does not change it.
  player_->play();
  // Turning autoplay off is the end-of-chapter choice. It is reported as kPLSleepAtChapterEnd in
  // place of a number of seconds, and the start of 20 s below leaves it standing.
  player_->autoPlay(false);
  player_->sleepTimerStart(20);
  EXPECT_EQ(player_->sleepTimerStatus(), kPLSleepAtChapterEnd);
  player_->pause();
  EXPECT_EQ(player_->sleepTimerStatus(), 0);
}

// The player is paused at 1 s, so from there on the position moves by the seeks alone and can be
// compared exactly.
TEST_F(PlayingTest, SkipsAndPositionChangesStayInsideTheChapter) {
  startPlaying(53, 2, 4);
  advance(1.0);
  player_->pause();
  auto& center = RemoteCommandCenter::sharedCommandCenter();
  struct SeekCase {
    const char* what;
    std::function<void()> seek;
    double expected;
  };
  // The cases run in this order and each starts where the one before ended: 1 - 15 stops at 0,
  // then 0 + 2 = 2, 2 - 0.5 = 1.5, a jump to 3.25, -3 stops at 0, 5/2 = 2.5, and 2.5 + 15 stops at
  // the chapter's length of 4. Moving a case changes the expected value of the relative ones after
  // it.
  const SeekCase cases[] = {
      {"back 15 from 1", [&] { center.skipBackwardCommand().send({.interval = 15}); }, 0},
      {"forward 2", [&] { center.skipForwardCommand().send({.interval = 2}); }, 2},
      {"relative -0.5", [&] { player_->seekRelative(-0.5f); }, 1.5},
      {"position 3.25", [&] { center.changePlaybackPositionCommand().send({.positionTime = 3.25}); }, 3.25},
      {"position before the start", [&] { player_->changePlaybackPosition({.positionTime = -3}); }, 0},
      {"to time 2.5", [&] { player_->seekToTime(platform::MediaTime::make(5, 2)); }, 2.5},
      {"forward 15 past the end", [&] { player_->skipForwardEvent({.interval = 15}); }, 4},
  };
  for (const SeekCase& c : cases) {
    const int starts = count(kPLPlayerBufferingStart);
    c.seek();
    // Drained before the checks, so that the position and the buffering state are read after the
    // seek has been dealt with.
    drainMainQueue();
    EXPECT_DOUBLE_EQ(now(), c.expected) << c.what;
    EXPECT_EQ(count(kPLPlayerBufferingStart), starts + 1) << c.what << ": a seek marks buffering";
    EXPECT_FALSE(player_->isBuffering()) << c.what << ": and the jump's report ends it";
  }
  // Skipping to the very end while paused does not go on to the second chapter.
  EXPECT_EQ(player_->currentChapter(), player_->currentBook()->chapters()[0]);
}

// Playing the last of six chapters, index 5, tells the two ways of counting apart: track, chapter
// and queue numbers carry the index 5, while the title and the reader's name say 6.
TEST_F(PlayingTest, NowPlayingInformationDescribesTheChapter) {
  auto book = startPlaying(1234, 6, 2, 5);
  advance(1.0);
  const auto info = platform::NowPlayingInfoCenter::defaultCenter().nowPlayingInfo();
  ASSERT_TRUE(info);
  using platform::Value;
  // One second into a chapter of 2 s gives an elapsed time of 1.0 and a progress of 1 / 2 = 0.5.
  const std::vector<std::pair<std::string_view, Value>> expected = {
      {platform::MPMediaItemPropertyAlbumArtist, "Author of 1234"},
      {platform::MPMediaItemPropertyAlbumPersistentID, 1234},
      {platform::MPMediaItemPropertyAlbumTitle, "Book 1234"},
      {platform::MPMediaItemPropertyAlbumTrackCount, 6},
      {platform::MPMediaItemPropertyAlbumTrackNumber, 5},
      {platform::MPMediaItemPropertyArtist, "Reader 6"},
      {platform::MPMediaItemPropertyGenre, "history"},
      {platform::MPMediaItemPropertyPersistentID, 1234005},
      {platform::MPMediaItemPropertyPlaybackDuration, 2.0},
      {platform::MPMediaItemPropertyRating, 4.5},
      {platform::MPMediaItemPropertyTitle, "Chapter 6"},
      {platform::MPNowPlayingInfoPropertyChapterCount, 6},
      {platform::MPNowPlayingInfoPropertyChapterNumber, 5},
      {platform::MPNowPlayingInfoPropertyElapsedPlaybackTime, 1.0},
      {platform::MPNowPlayingInfoPropertyPlaybackQueueCount, 6},
      {platform::MPNowPlayingInfoPropertyPlaybackQueueIndex, 5},
      {platform::MPNowPlayingInfoPropertyPlaybackRate, 1.0},
      {platform::MPNowPlayingInfoCollectionIdentifier, 1234},
      {platform::MPNowPlayingInfoPropertyMediaType, 1},
      {platform::MPNowPlayingInfoPropertyPlaybackProgress, 0.5},
  };
  for (const auto& [key, value] : expected) {
    ASSERT_TRUE(info->contains(key)) << key;
    EXPECT_EQ((*info)[key], value) << key << " is " << (*info)[key].description();
  }
  // The artwork is an object and not a plain value, so it is checked by its bounds, apart from the
  // table.
  ASSERT_TRUE(info->contains(platform::MPMediaItemPropertyArtwork));
  auto artwork = (*info)[platform::MPMediaItemPropertyArtwork].objectAs<platform::MediaItemArtwork>();
  ASSERT_TRUE(artwork);
  EXPECT_EQ(artwork->bounds(), (platform::MediaItemArtwork::Size{300, 300}));
  // The 20 keys of the table and the artwork make 21. A key added to the published information
  // fails here until it is listed above.
  EXPECT_EQ(info->size(), expected.size() + 1);
  EXPECT_EQ(platform::NowPlayingInfoCenter::defaultCenter().playbackState(),
            platform::NowPlayingPlaybackState::Playing);

  player_->pause();
  const auto paused = platform::NowPlayingInfoCenter::defaultCenter().nowPlayingInfo();
  EXPECT_EQ((*paused)[platform::MPNowPlayingInfoPropertyPlaybackRate], Value(0.0));
  EXPECT_EQ(platform::NowPlayingInfoCenter::defaultCenter().playbackState(), platform::NowPlayingPlaybackState::Paused);

  // A book without genres gives the empty text; absent texts leave their keys out.
  book->setGenres({});
  book->setAuthor(std::nullopt);
  // Starting the timer has the player publish its information again, now from the changed book.
  player_->sleepTimerStart(5);
  const auto refreshed = platform::NowPlayingInfoCenter::defaultCenter().nowPlayingInfo();
  EXPECT_EQ((*refreshed)[platform::MPMediaItemPropertyGenre], Value(""));
  EXPECT_FALSE(refreshed->contains(platform::MPMediaItemPropertyAlbumArtist));
}

// The commands are enabled and disabled as the player's state changes, so each check depends on
// the commands sent before it.
TEST_F(PlayingTest, RemoteCommandsDriveThePlayerAndFollowItsState) {
  auto& center = RemoteCommandCenter::sharedCommandCenter();
  startPlaying(54, 3, 4);
  EXPECT_EQ(center.changePlaybackRateCommand().supportedPlaybackRates(), PLPlayer::staticPlaybackSpeeds());
  EXPECT_EQ(center.skipBackwardCommand().preferredIntervals(), (std::vector<double>{15, 60}));
  EXPECT_EQ(center.skipForwardCommand().preferredIntervals(), (std::vector<double>{15, 60}));
  // Ready and playing at chapter 0.
  EXPECT_TRUE(center.pauseCommand().isEnabled());
  EXPECT_FALSE(center.playCommand().isEnabled());
  EXPECT_TRUE(center.nextTrackCommand().isEnabled());
  EXPECT_FALSE(center.previousTrackCommand().isEnabled());
  // The braced list needs one pointer type for its elements, hence the casts of the commands that
  // have a type of their own.
  for (platform::RemoteCommand* command :
       {&center.togglePlayPauseCommand(), static_cast<platform::RemoteCommand*>(&center.changePlaybackRateCommand()),
        static_cast<platform::RemoteCommand*>(&center.skipBackwardCommand()),
        static_cast<platform::RemoteCommand*>(&center.skipForwardCommand()), &center.changePlaybackPositionCommand()}) {
    EXPECT_TRUE(command->isEnabled());
  }

  EXPECT_EQ(center.pauseCommand().send({}), RemoteCommandHandlerStatus::Success);
  EXPECT_FALSE(player_->isPlaying());
  EXPECT_FALSE(center.pauseCommand().isEnabled());
  EXPECT_TRUE(center.playCommand().isEnabled());
  EXPECT_EQ(center.togglePlayPauseCommand().send({}), RemoteCommandHandlerStatus::Success);
  EXPECT_TRUE(player_->isPlaying());
  EXPECT_EQ(center.stopCommand().send({}), RemoteCommandHandlerStatus::Success);
  EXPECT_FALSE(player_->isPlaying());
  EXPECT_EQ(center.playCommand().send({}), RemoteCommandHandlerStatus::Success);
  EXPECT_TRUE(player_->isPlaying());
  EXPECT_EQ(center.changePlaybackRateCommand().send({.playbackRate = 2.0f}), RemoteCommandHandlerStatus::Success);
  EXPECT_FLOAT_EQ(player_->rate(), 1.25f) << "the next speed, whatever was asked";

  EXPECT_EQ(center.nextTrackCommand().send({}), RemoteCommandHandlerStatus::Success);
  // Starts are counted from the beginning of the test: the first one, the toggle, the play command
  // and now the new chapter make 4. The speed change adds none. Going back to chapter 0 below is
  // the fifth.
  ASSERT_TRUE(waitFor(kPLPlayerPlaybackStarted, 4));
  drainMainQueue();
  EXPECT_EQ(player_->currentChapter()->chapterId(), 1);
  EXPECT_TRUE(center.previousTrackCommand().isEnabled());
  EXPECT_EQ(center.previousTrackCommand().send({}), RemoteCommandHandlerStatus::Success);
  ASSERT_TRUE(waitFor(kPLPlayerPlaybackStarted, 5));
  EXPECT_EQ(player_->currentChapter()->chapterId(), 0);

  // A player that goes away takes its handlers with it.
  player_.reset();
  // The command center is shared and outlives the player. An empty answer means that no handler
  // took the command, where a handler left behind would have been called for a player that is
  // gone.
  EXPECT_EQ(center.playCommand().send({}), std::nullopt);
  EXPECT_EQ(center.changePlaybackPositionCommand().send({.positionTime = 1}), std::nullopt);
}

// The argument of endInterruption is the should-resume hint. Playback comes back when the hint is
// given and the interruption was what paused the player.
TEST_F(PlayingTest, InterruptionsPauseAndResumeOnlyWhatTheListenerWasPlaying) {
  startPlaying(55, 1, 30);
  auto session = platform::AudioSession::sharedInstance();
  session->beginInterruption();
  EXPECT_FALSE(player_->isPlaying());
  EXPECT_EQ(count(kPLPlayerPlaybackPaused), 1);
  session->endInterruption(true);
  EXPECT_TRUE(player_->isPlaying());
  EXPECT_TRUE(session->isActive());

  session->beginInterruption();
  session->endInterruption(false);
  EXPECT_FALSE(player_->isPlaying()) << "without should-resume it stays paused";
  // A second end without a new begin: the end before it already closed the interruption, so a late
  // hint resumes nothing.
  session->endInterruption(true);
  EXPECT_FALSE(player_->isPlaying()) << "the interruption is over";

  session->beginInterruption();  // the listener had paused: nothing to resume
  session->endInterruption(true);
  EXPECT_FALSE(player_->isPlaying());

  // Posted by hand to carry a type the handler does not know. It must answer with a log line
  // instead of acting on it.
  platform::NotificationCenter::defaultCenter().post(
      std::string(platform::AVAudioSessionInterruptionNotification), session,
      platform::Dictionary{{std::string(platform::AVAudioSessionInterruptionTypeKey), 7}});
  const auto lines = log_->lines();
  ASSERT_FALSE(lines.empty());
  // Start and end of the line are compared separately because the text between them, a source
  // line, moves with every edit of the handler.
  EXPECT_TRUE(lines.back().starts_with("handleAudioSessionInterruption line ")) << lines.back();
  EXPECT_TRUE(lines.back().ends_with(" $ Unexpected interruption type 7")) << lines.back();
}

// The application goes active before each resign, so that both resigns are real changes of state.
// The first happens during playback and must keep the session, or leaving the app would cut the
// sound. The second comes after a pause and gives the session up.
TEST_F(PlayingTest, ResigningActiveTurnsTheSessionOffOnlyWhenNothingPlays) {
  startPlaying(56);
  auto application = platform::Application::shared();
  auto session = platform::AudioSession::sharedInstance();
  application->becomeActive();
  application->resignActive();
  EXPECT_TRUE(session->isActive());
  player_->pause();
  application->becomeActive();
  application->resignActive();
  EXPECT_FALSE(session->isActive());
  // The application object is shared by the whole process, so its state is put back for the tests
  // that run after this one.
  application->reset();
}

}  // namespace
}  // namespace playertest
