// What belongs to one choice of a book or chapter does not outlive it: each choice (a book played, a
// chapter, next, previous, a bookmark) starts where that choice says, whatever was chosen before it and
// still loading, and a load that was given up leaves nothing behind. While the chosen chapter loads,
// play/pause sets whether it plays once it is ready. Chapters come from a loopback server that holds
// its answers until the test lets them go, so "while it loads" is a state the test holds.
#include <future>
#include <memory>

#include "app/data/records/pl_bookmark.h"
#include "platform/media/remote_command_center.h"
#include "platform/notifications/notification_center.h"
#include "platform/system/application.h"
#include "player_fixture.h"
#include "tests/support/loopback_server.h"
#include "tests/support/run_loop_wait.h"
#include "tools/catalogue-server/wav.h"

using namespace app;

namespace playertest {
namespace {

constexpr double kStoredListenTime = 3;

class ChoiceTest : public PlayerTest {
 protected:
  void SetUp() override {
    PlayerTest::SetUp();
    chapters_ = testsupport::LoopbackServer::startHTTP();
  }

  void TearDown() override {
    // The player goes before the server that may still hold one of its transfers.
    player_.reset();
    drainMainQueue();
    chapters_.reset();
    PlayerTest::TearDown();
  }

  // A chapter of `seconds` on the chapter server, held until release(path).
  ChapterPlan held(const std::string& path, double seconds = 30) {
    chapters_->route(path, {.body = catalogue::makeToneWav(seconds, kSampleRate), .contentType = "audio/wav", .held = true});
    return {.seconds = seconds, .link = chapters_->url(path), .served = false};
  }

  // The book's place as a launch finds it, with some listening time already synced.
  void store(const std::shared_ptr<PLBook>& book, std::int64_t chapter, double position) {
    book->setCurrentChapter(chapter);
    book->setCurrentPosition(position);
    book->setListenTime(kStoredListenTime);
    book->setListenTimeSynced(true);
    platform::Error error;
    ASSERT_TRUE(context_->save(&error)) << error.description();
  }

  bool asked(const std::string& path, std::size_t times = 1) {
    return pumpUntil([&] {
      std::size_t n = 0;
      for (const auto& request : chapters_->requests()) n += request.target == path ? 1 : 0;
      return n >= times;
    });
  }

  // Waits for the next start of playback and checks what starts where.
  void expectStarts(const std::string& url, double seconds, const std::string& what) {
    SCOPED_TRACE(what);
    ASSERT_TRUE(waitFor(kPLPlayerPlaybackStarted, ++starts_));
    drainMainQueue();
    ASSERT_TRUE(player_->currentItem());
    EXPECT_EQ(player_->currentItem()->asset()->url().absoluteString(), url);
    EXPECT_DOUBLE_EQ(player_->currentTime().seconds(), seconds);
  }

  // The place and listening time on disk.
  void expectStored(const std::shared_ptr<PLBook>& book, std::int64_t chapter, double position, double listenTime,
                    const std::string& what) {
    SCOPED_TRACE(what + ", book " + std::to_string(book->bookID()));
    const PlaceOnDisk place = placeOnDisk(book->bookID());
    ASSERT_TRUE(place.chapter.isNumber() && place.position.isNumber());
    EXPECT_EQ(place.chapter.longLongValue(), chapter);
    EXPECT_DOUBLE_EQ(place.position.doubleValue(), position);
    EXPECT_DOUBLE_EQ(place.listenTime.doubleValue(), listenTime);
  }

  // A book none of whose sound was heard: its place, its time and its history stay as stored.
  void expectUntouched(const std::shared_ptr<PLBook>& book, std::int64_t chapter, double position,
                       const std::string& what) {
    expectStored(book, chapter, position, kStoredListenTime, what);
    EXPECT_TRUE(book->listenTimeSynced()) << what << ": nothing new of it for the history";
  }

  void playSeconds(int seconds) {
    for (int i = 0; i < seconds; ++i) advance(1.0);
  }

  void quit() {
    platform::NotificationCenter::defaultCenter().post(platform::kApplicationWillTerminateNotification);
    drainMainQueue();
  }

  std::shared_ptr<PLBookmark> bookmark(const std::shared_ptr<PLBook>& book, std::size_t chapter, double position) {
    auto mark = context_->insertNewObject<PLBookmark>(PLBookmark::kEntityName);
    mark->setBook(book);
    mark->setChapter(book->chapters()[chapter]);
    mark->setPosition(position);
    return mark;
  }

  std::unique_ptr<testsupport::LoopbackServer> chapters_;
  int starts_ = 0;
};

// Book A, stored at 20 s, is chosen and still loads when book B, stored at 7.5 s, is chosen: B starts at
// its own 7.5 s, and only B's place and time move with B's sound.
TEST_F(ChoiceTest, ABookChosenWhileAnotherLoadsStartsAtItsOwnPlace) {
  auto a = makeBook(70, {held("/a/1.wav")});
  auto b = makeBook(71, {held("/b/1.wav")});
  ASSERT_NO_FATAL_FAILURE(store(a, 0, 20));
  ASSERT_NO_FATAL_FAILURE(store(b, 0, 7.5));
  makePlayer();
  player_->playBook(a);
  ASSERT_TRUE(asked("/a/1.wav"));
  EXPECT_DOUBLE_EQ(player_->currentTime().seconds(), 20) << "while it loads, the place it is to start at";
  player_->playBook(b);
  ASSERT_TRUE(asked("/b/1.wav"));
  EXPECT_DOUBLE_EQ(player_->currentTime().seconds(), 7.5);

  // A's answer comes to a load that was given up: nothing of it plays.
  chapters_->release("/a/1.wav");
  drainMainQueue();
  EXPECT_EQ(count(kPLPlayerPlaybackStarted), 0);
  EXPECT_EQ(player_->currentChapter(), b->chapters()[0]);

  chapters_->release("/b/1.wav");
  ASSERT_NO_FATAL_FAILURE(expectStarts(chapters_->url("/b/1.wav"), 7.5, "B"));
  playSeconds(6);
  quit();
  expectStored(b, 0, 13.5, kStoredListenTime + 6, "heard");
  expectUntouched(a, 0, 20, "never heard");
}

// A plays, B is chosen, and A is chosen again before B's chapter comes: A goes on from where it was
// left, not from B's place; B's late answer changes nothing.
TEST_F(ChoiceTest, BackToTheFirstBookBeforeTheSecondLoadsItGoesOnWhereItWasLeft) {
  auto a = makeBook(72, 1, 60);
  auto b = makeBook(73, {held("/b/1.wav")});
  ASSERT_NO_FATAL_FAILURE(store(a, 0, 14));
  ASSERT_NO_FATAL_FAILURE(store(b, 0, 44));
  makePlayer();
  player_->playBook(a);
  ASSERT_NO_FATAL_FAILURE(expectStarts(absolute("/files/72/1.wav"), 14, "A"));
  playSeconds(2);

  player_->playBook(b);
  ASSERT_TRUE(asked("/b/1.wav"));
  player_->playBook(a);
  ASSERT_NO_FATAL_FAILURE(expectStarts(absolute("/files/72/1.wav"), 16, "A again"));
  chapters_->release("/b/1.wav");
  drainMainQueue();
  EXPECT_EQ(player_->currentChapter(), a->chapters()[0]);
  EXPECT_EQ(player_->currentItem()->asset()->url().absoluteString(), absolute("/files/72/1.wav"));
  playSeconds(2);
  quit();
  expectStored(a, 0, 18, kStoredListenTime + 4, "heard");
  expectUntouched(b, 0, 44, "never heard");
}

// The book resumes at its stored 20 s of its second chapter, which is held; next or previous at once
// starts the neighbour at that chapter's own start, and the stored place moves only with its sound.
TEST_F(ChoiceTest, NextAndPreviousWhileAChapterLoadsStartAtTheirChaptersOwnStart) {
  struct Case {
    const char* what;
    void (PLPlayer::*move)();
    std::int64_t chapter;
    double start;
  };
  for (const Case& c : {Case{"next", &PLPlayer::next, 2, 0}, Case{"previous", &PLPlayer::previous, 0, 1.5}}) {
    SCOPED_TRACE(c.what);
    const std::int64_t id = c.chapter == 2 ? 74 : 75;
    const std::string loading = "/" + std::to_string(id) + "/2.wav";
    auto book = makeBook(id, {{.seconds = 30, .link = "/files/" + std::to_string(id) + "/1.wav", .startPositionMillis = 1500},
                              held(loading),
                              {.seconds = 30, .link = "/files/" + std::to_string(id) + "/3.wav"}});
    ASSERT_NO_FATAL_FAILURE(store(book, 1, 20));
    starts_ = count(kPLPlayerPlaybackStarted);
    makePlayer();
    player_->playBook(book);
    ASSERT_TRUE(asked(loading));
    ((*player_).*c.move)();
    ASSERT_NO_FATAL_FAILURE(
        expectStarts(absolute("/files/" + std::to_string(id) + "/" + std::to_string(c.chapter + 1) + ".wav"), c.start, c.what));
    expectUntouched(book, 1, 20, "before its sound moves");
    chapters_->release(loading);
    playSeconds(2);
    quit();
    expectStored(book, c.chapter, c.start + 2, kStoredListenTime + 2, "heard");
  }
}

// A bookmark chosen while the book's chapter loads starts its chapter at its offset; next, chosen while
// the bookmark's chapter loads in turn, starts at its own chapter's start, not at the bookmark's offset.
TEST_F(ChoiceTest, ABookmarkWhileAnotherChapterLoadsStartsAtItsOffsetAndTheOffsetGoesWithIt) {
  auto book = makeBook(76, {held("/76/1.wav"), held("/76/2.wav"), {.seconds = 30, .link = "/files/76/3.wav"}});
  ASSERT_NO_FATAL_FAILURE(store(book, 0, 20));
  makePlayer();
  player_->playBook(book);
  ASSERT_TRUE(asked("/76/1.wav"));
  player_->jumpToBookmark(bookmark(book, 1, 2.5));
  ASSERT_TRUE(asked("/76/2.wav"));
  EXPECT_DOUBLE_EQ(player_->currentTime().seconds(), 2.5);
  player_->next();
  ASSERT_NO_FATAL_FAILURE(expectStarts(absolute("/files/76/3.wav"), 0, "next after the bookmark"));

  // The bookmark again, its chapter now answered: it starts at its offset.
  chapters_->release("/76/1.wav");
  chapters_->release("/76/2.wav");
  player_->jumpToBookmark(bookmark(book, 1, 2.5));
  ASSERT_NO_FATAL_FAILURE(expectStarts(chapters_->url("/76/2.wav"), 2.5, "the bookmark"));
  expectStored(book, 0, 20, kStoredListenTime, "before its sound moved a place-keeping interval");
  playSeconds(2);
  quit();
  expectStored(book, 1, 4.5, kStoredListenTime + 2, "heard");
}

// A book without chapters is loaded first; another book chosen meanwhile is the listener's last word, so
// the details that come back afterwards start nothing.
TEST_F(ChoiceTest, ABooksDetailsOvertakenByALaterChoiceStartNothing) {
  auto loaded = makeBook(77, 1, 30);
  auto bare = context_->insertNewObject<PLBook>(PLBook::kEntityName);
  bare->setBookID(78);
  auto other = makeBook(79, 1, 30);
  std::promise<void> answer;
  std::shared_future<void> answered = answer.get_future().share();
  struct Answer {
    std::promise<void>& promise;
    bool given = false;
    void give() {
      if (!given) promise.set_value();
      given = true;
    }
    ~Answer() { give(); }
  } gate{answer};
  data_->details = [answered, loaded](std::int64_t) {
    answered.wait();
    return loaded;
  };
  makePlayer();
  player_->playBook(bare);
  ASSERT_TRUE(pumpUntil([&] { return data_->detailsLoads.load() == 1; }));
  player_->playBook(other);
  ASSERT_NO_FATAL_FAILURE(expectStarts(absolute("/files/79/1.wav"), 0, "the other book"));
  const int chapters = count(kPLPlayerNewChapter);
  gate.give();
  ASSERT_TRUE(testsupport::runMainLoopUntilGlobalQueuesIdle());
  drainMainQueue();
  EXPECT_EQ(count(kPLPlayerNewChapter), chapters);
  EXPECT_EQ(player_->currentBook(), other);
  EXPECT_TRUE(player_->isPlaying());
}

// While the chosen chapter loads, play/pause (the player's own, and space's toggle command) sets whether
// it plays once ready, and says so; the transfer goes on untouched. Paused when it comes, it waits.
TEST_F(ChoiceTest, PlayPauseWhileAChapterLoadsSetsWhetherItPlaysWhenReady) {
  auto book = makeBook(80, {held("/80/1.wav")});
  ASSERT_NO_FATAL_FAILURE(store(book, 0, 5));
  makePlayer();
  player_->playBook(book);
  ASSERT_TRUE(asked("/80/1.wav"));
  EXPECT_TRUE(player_->isLoading());
  EXPECT_TRUE(player_->userIsPlaying()) << "a choice is made to be heard";
  EXPECT_TRUE(player_->isPlayingOrAboutToPlay());

  auto& center = platform::RemoteCommandCenter::sharedCommandCenter();
  struct Press {
    const char* what;
    std::function<void()> press;
    bool wantsSound;
    const char* posted;
  };
  const Press presses[] = {
      {"play/pause", [&] { player_->playPause(); }, false, kPLPlayerPlaybackPaused},
      {"space", [&] { (void)center.togglePlayPauseCommand().send({}); }, true, kPLPlayerPlaybackPending},
      {"space", [&] { (void)center.togglePlayPauseCommand().send({}); }, false, kPLPlayerPlaybackPaused},
      {"play/pause", [&] { player_->playPause(); }, true, kPLPlayerPlaybackPending},
      {"play again", [&] { player_->play(); }, true, nullptr},
      {"play/pause", [&] { player_->playPause(); }, false, kPLPlayerPlaybackPaused},
  };
  for (const Press& p : presses) {
    SCOPED_TRACE(p.what);
    const std::size_t mark = posted_.size();
    p.press();
    drainMainQueue();
    EXPECT_TRUE(player_->isLoading());
    EXPECT_FALSE(player_->isPlaying());
    EXPECT_EQ(player_->userIsPlaying(), p.wantsSound);
    EXPECT_EQ(player_->isPlayingOrAboutToPlay(), p.wantsSound);
    EXPECT_EQ(center.pauseCommand().isEnabled(), p.wantsSound) << "the lock screen offers what the button offers";
    EXPECT_EQ(center.playCommand().isEnabled(), !p.wantsSound);
    const auto after = stateNames(mark);
    EXPECT_EQ(after, p.posted ? std::vector<std::string>{p.posted} : std::vector<std::string>{});
  }
  EXPECT_EQ(chapters_->requestCount(), 1u) << "the transfer is not begun again";

  chapters_->release("/80/1.wav");
  ASSERT_TRUE(pumpUntil([&] {
    auto item = player_->currentItem();
    return item && item->status() == platform::PlayerItem::Status::ReadyToPlay;
  }));
  drainMainQueue();
  EXPECT_FALSE(player_->isLoading());
  EXPECT_FALSE(player_->isPlaying());
  EXPECT_EQ(count(kPLPlayerPlaybackStarted), 0);
  advance(PLPlayer::kPlaceKeepingIntervalSeconds + 1);
  expectUntouched(book, 0, 5, "ready, held by the pause");

  player_->playPause();
  ASSERT_NO_FATAL_FAILURE(expectStarts(chapters_->url("/80/1.wav"), 5, "played"));
  EXPECT_TRUE(player_->isPlayingOrAboutToPlay());
}

}  // namespace
}  // namespace playertest
