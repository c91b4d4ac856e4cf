#include "player_fixture.h"

#include <unistd.h>

#include <algorithm>

#include "app/data/records/record_model.h"
#include "platform/coredata/coordinator.h"
#include "platform/coredata/predicate.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/run_loop.h"
#include "platform/media/audio_session.h"
#include "platform/media/now_playing_info_center.h"
#include "platform/media/remote_command_center.h"
#include "platform/media/url_asset.h"
#include "platform/net/url.h"
#include "platform/net/url_session_configuration.h"
#include "platform/notifications/notification_center.h"
#include "platform/system/container.h"
#include "tools/catalogue-server/wav.h"

using namespace app;

namespace playertest {

namespace {

// Shared by openStore and placeOnDisk, which must open the same file for the second to see what
// the first's context saved.
constexpr const char* kStoreFile = "Pelloran.sqlite";

// A name left out of this list is never recorded: its count stays 0 and a waitFor on it runs to
// its time limit.
const char* const kPlayerNotifications[] = {
    kPLPlayerBufferingStart, kPLPlayerBufferingEnd,  kPLPlayerNewChapter, kPLPlayerDataLoaded, kPLPlayerPlaybackStarted,
    kPLPlayerPlaybackPaused, kPLPlayerPlaybackError, kPLPlayerPosition,   kPLSleepUpdate,
    kPLPlayerPlaybackPending, kPLPlayerOtherDevicePlace,
};

}  // namespace

std::shared_ptr<PLBook> StoreDataSource::getDetailsForBookId(std::int64_t bookID) {
  // Counted before the answer is looked up, so a load that finds nothing counts too.
  ++detailsLoads;
  return details ? details(bookID) : nullptr;
}

void StoreDataSource::saveData() {
  ++saves;
  platform::Error error;
  EXPECT_TRUE(context_->save(&error)) << error.description();
}

// A chapter of book 7 whose link ends in "/files/7/2.wav" maps to <documents>/7/2.wav. Only the
// last component is kept, so two chapters of one book whose links end alike share a file. The
// chapter must already belong to a book, which is dereferenced here.
std::filesystem::path DownloadedFiles::pathForChapter(const PLChapter& chapter) {
  const auto link = platform::URL::URLWithString(chapter.link().value_or(""));
  return std::filesystem::path(platform::Container::documentsDirectory()) /
         std::to_string(chapter.book()->bookID()) / (link ? link->lastPathComponent() : "");
}

std::optional<std::string> DownloadedFiles::fileForChapter(const std::shared_ptr<PLChapter>& chapter) {
  const auto path = pathForChapter(*chapter);
  // A directory at that path does not count as a download.
  if (!std::filesystem::is_regular_file(path)) return std::nullopt;
  return path.string();
}

std::optional<std::string> StoreDataSource::fileForChapter(const std::shared_ptr<PLChapter>& chapter) {
  // DownloadedFiles keeps no state, so a temporary one gives the same answer as files_ in the
  // shared slot.
  return DownloadedFiles().fileForChapter(chapter);
}

void PlayerTest::SetUp() {
  root_ = environment_.useTemporaryContainer();
  defaults_ = platform::UserDefaults::standardUserDefaults();
  clock_ = environment_.useManualClock();
  log_ = environment_.captureCrashLog();
  environment_.saveSlot(&BooksDataControllerInterface::shared, &BooksDataControllerInterface::setShared);
  environment_.saveSlot(&PLContentDataSourceInterface::shared, &PLContentDataSourceInterface::setShared);
  platform::URLSessionConfiguration::setDefaultTransportSecurity(true, {});
  BooksDataControllerInterface::setShared(files_);
  PLContentDataSourceInterface::setShared(contentDataSource_);
  server_.start();
  openStore();
  auto& center = platform::NotificationCenter::defaultCenter();
  for (const char* name : kPlayerNotifications) {
    observers_.push_back(center.addObserverForName(name, nullptr, nullptr, [this](const platform::Notification& n) {
      // No lock guards posted_, so the handler and the methods that read it must share a thread.
      posted_.push_back({n.name, n.object});
    }));
  }
}

void PlayerTest::TearDown() {
  // The player goes first, and the blocks it left on the main queue run while the server, the
  // context and the observers are still there.
  player_.reset();
  drainMainQueue();
  // The handlers hold `this`, so none may outlive the fixture.
  for (const auto token : observers_) platform::NotificationCenter::defaultCenter().removeObserver(token);
  server_.stop();
  // From here to the streaming policy, the settings belong to the process, not the fixture, and
  // would carry over into the next test.
  platform::AudioSession::sharedInstance()->setActive(false, nullptr);
  platform::NowPlayingInfoCenter::defaultCenter().setNowPlayingInfo(std::nullopt);
  platform::NowPlayingInfoCenter::defaultCenter().setPlaybackState(platform::NowPlayingPlaybackState::Unknown);
  platform::URLSessionConfiguration::setDefaultTransportSecurity(false, {});
  platform::URLAsset::setStreamingPolicy(std::nullopt);
  context_.reset();
  data_.reset();
}

void PlayerTest::openStore() {
  auto coordinator = std::make_shared<platform::PersistentStoreCoordinator>(recordModel());
  // SQLite creates a missing file but not a missing directory.
  std::filesystem::create_directories(platform::Container::documentsDirectory());
  platform::Error error;
  ASSERT_TRUE(coordinator->addSQLiteStore(
      (std::filesystem::path(platform::Container::documentsDirectory()) / kStoreFile).string(), &error))
      << error.description();
  context_ = platform::ManagedObjectContext::mainQueueContext(coordinator);
  data_ = std::make_shared<StoreDataSource>(context_);
}

std::shared_ptr<PLPlayer> PlayerTest::makePlayer() {
  // Letting go before create runs keeps two players from living side by side, as long as the test
  // holds no other reference to the old one.
  player_.reset();
  player_ = PLPlayer::create({data_, contentDataSource_, reviewEditor_, defaults_});
  return player_;
}

// Books fetched earlier belong to the old context; get them again with storedBook. data_ is
// replaced too, so its counters restart at 0 and its details function is unset, while posted_
// keeps its earlier entries.
void PlayerTest::relaunch() {
  player_.reset();
  drainMainQueue();
  context_.reset();
  openStore();
  makePlayer();
}

std::string PlayerTest::serveChapter(const std::string& name, double seconds) {
  server_.setFile(name, catalogue::makeToneWav(seconds, kSampleRate));
  return "/files/" + name;
}

std::string PlayerTest::absolute(const std::string& link) const {
  return link.starts_with("/") ? server_.baseUrl() + link : link;
}

std::shared_ptr<PLBook> PlayerTest::makeBook(std::int64_t bookID, const std::vector<ChapterPlan>& chapters) {
  auto book = context_->insertNewObject<PLBook>(PLBook::kEntityName);
  book->setBookID(bookID);
  book->setTitle("Book " + std::to_string(bookID));
  book->setAuthor("Author of " + std::to_string(bookID));
  book->setStars(4.5);
  book->setGenres({"history", "biography"});
  std::vector<std::shared_ptr<PLChapter>> records;
  for (std::size_t i = 0; i < chapters.size(); ++i) {
    const ChapterPlan& plan = chapters[i];
    // Drops the 7 characters of "/files/": "/files/700/1.wav" is stored under "700/1.wav", and
    // serveChapter builds the same path again.
    if (plan.served && plan.link.starts_with("/files/")) serveChapter(plan.link.substr(7), plan.seconds);
    auto chapter = context_->insertNewObject<PLChapter>(PLChapter::kEntityName);
    // Ids count from 0 but titles and readers from 1: the first chapter has id 0 and is "Chapter
    // 1".
    chapter->setChapterId(static_cast<std::int64_t>(i));
    chapter->setTitle("Chapter " + std::to_string(i + 1));
    chapter->setReader("Reader " + std::to_string(i + 1));
    chapter->setLink(absolute(plan.link));
    if (plan.altLink) chapter->setAltLink(absolute(*plan.altLink));
    chapter->setStartPositionMillis(plan.startPositionMillis);
    chapter->setVolumeMB(plan.volumeMB);
    records.push_back(chapter);
  }
  book->setChapters(records);
  platform::Error error;
  // Saved at once, so that placeOnDisk, which reads through its own context, can find the book.
  EXPECT_TRUE(context_->save(&error)) << error.description();
  return book;
}

std::shared_ptr<PLBook> PlayerTest::makeBook(std::int64_t bookID, int count, double seconds) {
  std::vector<ChapterPlan> chapters;
  for (int i = 1; i <= count; ++i) {
    // The book id in the path keeps books from overwriting each other's tones: book 7 with 2
    // chapters gets /files/7/1.wav and /files/7/2.wav.
    chapters.push_back(
        {.seconds = seconds, .link = "/files/" + std::to_string(bookID) + "/" + std::to_string(i) + ".wav"});
  }
  return makeBook(bookID, chapters);
}

std::shared_ptr<PLBook> PlayerTest::storedBook(std::int64_t bookID) {
  auto found = context_->executeFetchRequest(
      platform::FetchRequest(PLBook::kEntityName, platform::Predicate::equal("bookID", bookID)));
  return found && !found->empty() ? std::dynamic_pointer_cast<PLBook>(found->front()) : nullptr;
}

PlayerTest::PlaceOnDisk PlayerTest::placeOnDisk(std::int64_t bookID) {
  // A separate coordinator and context read the file itself, so changes not yet saved in context_
  // do not show, as they could through storedBook.
  auto coordinator = std::make_shared<platform::PersistentStoreCoordinator>(recordModel());
  platform::Error error;
  EXPECT_TRUE(coordinator->addSQLiteStore(
      (std::filesystem::path(platform::Container::documentsDirectory()) / kStoreFile).string(), &error))
      << error.description();
  auto reader = platform::ManagedObjectContext::mainQueueContext(coordinator);
  auto found = reader->executeFetchRequest(
      platform::FetchRequest(PLBook::kEntityName, platform::Predicate::equal("bookID", bookID)));
  if (!found || found->empty()) return {};
  const auto& book = *found->front();
  return {book.value(PLBook::Key::currentChapter), book.value(PLBook::Key::currentPosition),
          book.value(PLBook::Key::listenTime)};
}

void PlayerTest::giveUpBrokenStreamsAtOnce() {
  platform::URLAssetStreamingPolicy policy;
  policy.giveUpAfterSilentSeconds = 0;
  platform::URLAsset::setStreamingPolicy(policy);
}

void PlayerTest::advance(double seconds) {
  // The clock jumps at once while a stream arrives at its own pace, and the position never passes what
  // has arrived: wait (bounded) for the data the jump plays through, so that a loaded machine moves as
  // far as an idle one. An item whose position caught up with its data (a start or seek beyond what had
  // arrived) stays put until it is likely to keep up again, however much arrived meanwhile: wait for
  // that too, or the jump passes without moving it. A test whose stream is held back on purpose just
  // moves less.
  if (player_) {
    if (auto item = player_->currentItem(); item && item->status() == platform::PlayerItem::Status::ReadyToPlay) {
      // A paused player has rate 0, which would make the wait ask for no data beyond the current
      // position; it is treated as playing at 1.
      const float rate = std::max(player_->rate(), 1.0f);
      // At position 1 with rate 2, advancing 3 seconds needs data up to 1 + 3 * 2 = 7; in a
      // 4-second chapter that is capped at 4, since waiting for sound past the end would use up
      // the whole time limit.
      const double needed = std::min(item->currentTime().seconds() + seconds * rate, item->duration().seconds());
      (void)pumpUntil([&] {
        const auto& ranges = item->loadedTimeRanges();
        return !ranges.empty() && ranges.back().end().seconds() >= needed - 1e-3 && item->isPlaybackLikelyToKeepUp();
      });
    }
  }
  clock_->advance(seconds);
  // Blocks that the clock's jump put on the main queue run before the caller looks at the results.
  drainMainQueue();
}

bool PlayerTest::waitForWholeItem() {
  auto item = player_ ? player_->currentItem() : nullptr;
  if (!item) return false;
  const bool whole = pumpUntil([&] {
    const auto& ranges = item->loadedTimeRanges();
    // The status is tested first, so the duration is compared only for an item that is ready; the
    // 1e-3 allows for rounding in the times.
    return item->status() == platform::PlayerItem::Status::ReadyToPlay && !ranges.empty() &&
           ranges.back().end().seconds() >= item->duration().seconds() - 1e-3 && item->isPlaybackLikelyToKeepUp();
  });
  // A position report queued before the last data came tells its buffering state when it runs.
  drainMainQueue();
  return whole;
}

bool PlayerTest::pumpUntil(const std::function<bool()>& condition, double timeoutSeconds) {
  return platform::RunLoop::main().runUntil(condition, timeoutSeconds);
}

void PlayerTest::drainMainQueue() {
  // Two rounds: blocks queued by the blocks that were waiting run in the second.
  for (int round = 0; round < 2; ++round) {
    bool reached = false;
    // The main queue runs blocks in order, so once this marker has run, everything queued before
    // it has run too.
    platform::DispatchQueue::main()->async([&reached] { reached = true; });
    ASSERT_TRUE(pumpUntil([&reached] { return reached; }));
  }
}

// The total counts from SetUp, not from this call: if the name was already posted once, waiting
// for 1 returns immediately, and the next one needs 2.
bool PlayerTest::waitFor(const std::string& name, int times) {
  return pumpUntil([&] { return count(name) >= times; });
}

int PlayerTest::count(const std::string& name) const {
  int n = 0;
  for (const auto& entry : posted_) n += entry.name == name ? 1 : 0;
  return n;
}

std::vector<std::string> PlayerTest::names() const {
  std::vector<std::string> out;
  for (const auto& entry : posted_) out.push_back(entry.name);
  return out;
}

// `from` is an index into posted_, where position and sleep entries count as well, not into an
// earlier result of this method. With a new chapter, a position and a pause recorded, from 1 gives
// only the pause.
std::vector<std::string> PlayerTest::stateNames(std::size_t from) const {
  std::vector<std::string> out;
  for (std::size_t i = from; i < posted_.size(); ++i) {
    if (posted_[i].name != kPLPlayerPosition && posted_[i].name != kPLSleepUpdate) out.push_back(posted_[i].name);
  }
  return out;
}

std::vector<std::int64_t> PlayerTest::sleepStatuses() const {
  std::vector<std::int64_t> out;
  for (const auto& entry : posted_) {
    if (entry.name == kPLSleepUpdate) out.push_back(entry.number().integerValue());
  }
  return out;
}

void PlayerTest::expectNothingToSeek(const std::string& when) {
  SCOPED_TRACE(when);
  auto& center = platform::RemoteCommandCenter::sharedCommandCenter();
  // Buffering starts from earlier playback are allowed; only an increase during the calls below
  // fails the check.
  const int starts = count(kPLPlayerBufferingStart);
  EXPECT_EQ(center.changePlaybackPositionCommand().send({.positionTime = 1.5}), std::nullopt);
  EXPECT_EQ(center.skipForwardCommand().send({.interval = 15}), std::nullopt);
  EXPECT_EQ(center.skipBackwardCommand().send({.interval = 15}), std::nullopt);
  // What a command already on its way would do.
  player_->changePlaybackPosition({.positionTime = 1.5});
  player_->skipForwardEvent({.interval = 15});
  player_->seekRelative(-15);
  // A buffering start that was only queued must be posted before the count is compared.
  drainMainQueue();
  EXPECT_FALSE(player_->isBuffering());
  EXPECT_EQ(count(kPLPlayerBufferingStart), starts);
}

}  // namespace playertest
