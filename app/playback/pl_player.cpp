#include "app/playback/pl_player.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include "app/data/controller/books_data_controller.h"
#include "app/data/features/listening_history.h"
#include "app/data/records/content_data_source_interface.h"
#include "app/data/records/crash_log.h"
#include "app/data/records/pl_book.h"
#include "app/data/records/pl_bookmark.h"
#include "app/data/records/pl_chapter.h"
#include "app/playback/books_data_player_source.h"
#include "app/playback/player_collaborators.h"
#include "app/playback/src/player_support.h"
#include "platform/defaults/user_defaults.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/timer.h"
#include "platform/media/audio_session.h"
#include "platform/system/application.h"
#include "platform/system/device.h"
#include "services/crash/vadizeridar.h"

namespace app {

using platform::MediaTime;
using platform::PlayerItem;
using platform::Value;

namespace {

constexpr const char* kLastSetBookKey = "spt";
// The spoken-audio mode exists from this major system version on.
constexpr int kSpokenAudioSystemVersion = 10;

constexpr const char* kUnableToLoadBook = "Unable to load book %@ for playback";
constexpr const char* kStartTimeRecorded = "Playback start time recorded %f seconds ago!";
constexpr const char* kUnableToSetCategory = "Unable to set audio session category: %@";
constexpr const char* kActivationFailed = "Error %@activating audiosession: %@";
constexpr const char* kUnexpectedInterruption = "Unexpected interruption type %@";

}  // namespace

using player_support::chapterIndex;
using player_support::crashLog;
using player_support::kPlaybackSpeedKey;
using player_support::kSeekTimescale;
using player_support::now;

PLPlayer::Services PLPlayer::Services::standard() {
  return Services{std::make_shared<BooksDataPlayerSource>(BooksDataController::sharedInstance()),
                  PLContentDataSourceInterface::shared(), PLReviewEditorPresenter::shared(),
                  platform::UserDefaults::standardUserDefaults()};
}

namespace {

struct InstalledPlayer {
  std::mutex mutex;
  std::shared_ptr<PLPlayer> player;
};

InstalledPlayer& installedPlayer() {
  static InstalledPlayer* const installed = new InstalledPlayer;
  return *installed;
}

}  // namespace

void PLPlayer::installShared(std::shared_ptr<PLPlayer> player) {
  auto& installed = installedPlayer();
  std::lock_guard lock(installed.mutex);
  installed.player = std::move(player);
}

std::shared_ptr<PLPlayer> PLPlayer::sharedPlayer() {
  {
    auto& installed = installedPlayer();
    std::lock_guard lock(installed.mutex);
    if (installed.player) return installed.player;
  }
  static std::once_flag once;
  static std::shared_ptr<PLPlayer> player;
  std::call_once(once, [] { player = create(Services::standard()); });
  return player;
}

std::shared_ptr<PLPlayer> PLPlayer::create(Services services) {
  std::shared_ptr<PLPlayer> player(new PLPlayer(std::move(services)));
  player->start();
  return player;
}

PLPlayer::PLPlayer(Services services)
    : services_(std::move(services)), remoteCommandCenter_(platform::RemoteCommandCenter::sharedCommandCenter()) {
  const Value speed = services_.defaults->objectForKey(kPlaybackSpeedKey);
  desiredRate_ = speed.isNil() ? 1.0f : speed.floatValue();
}

PLPlayer::~PLPlayer() {
  auto& center = platform::NotificationCenter::defaultCenter();
  for (const auto token : systemObservations_) center.removeObserver(token);
  for (const auto& [command, target] : commandTargets_) command->removeTarget(target);
  if (sleepTimer_) sleepTimer_->cancel();
  removeObservers();
}

void PLPlayer::start() {
  setUpAudioSession();
  auto& center = platform::NotificationCenter::defaultCenter();
  std::weak_ptr<PLPlayer> weak = weak_from_this();
  systemObservations_.push_back(center.addObserverForName(std::string(platform::AVAudioSessionInterruptionNotification),
                                                          platform::AudioSession::sharedInstance().get(), nullptr,
                                                          [weak](const platform::Notification& notification) {
                                                            if (auto self = weak.lock())
                                                              self->handleAudioSessionInterruption(notification);
                                                          }));
  systemObservations_.push_back(center.addObserverForName(platform::kApplicationWillResignActiveNotification, nullptr,
                                                          nullptr, [weak](const platform::Notification&) {
                                                            if (auto self = weak.lock()) self->appWillResignActive();
                                                          }));
  systemObservations_.push_back(center.addObserverForName(platform::kApplicationWillTerminateNotification, nullptr,
                                                          nullptr, [weak](const platform::Notification&) {
                                                            if (auto self = weak.lock()) self->appWillTerminate();
                                                          }));
  systemObservations_.push_back(center.addObserverForName(kPLOtherDevicePlaceNotification, nullptr, nullptr,
                                                          [weak](const platform::Notification& notification) {
                                                            if (auto self = weak.lock())
                                                              self->otherDevicePlaceCame(notification);
                                                          }));
  systemObservations_.push_back(center.addObserverForName(kPLAccountLeavingNotification, nullptr, nullptr,
                                                          [weak](const platform::Notification&) {
                                                            if (auto self = weak.lock()) self->accountLeaving();
                                                          }));
  registerRemoteCommands();
}

void PLPlayer::setUpAudioSession() {
  auto session = platform::AudioSession::sharedInstance();
  platform::Error error;
  const bool spokenAudio =
      std::atoi(platform::DeviceInfo::current().systemVersion.c_str()) >= kSpokenAudioSystemVersion;
  const bool set = spokenAudio ? session->setCategory(platform::AVAudioSessionCategoryPlayback,
                                                      platform::AVAudioSessionModeSpokenAudio, 0, &error)
                               : session->setCategory(platform::AVAudioSessionCategoryPlayback, &error);
  if (!set) {
    logLine(__func__, __LINE__, kUnableToSetCategory, error.description());
    crashLog().recordError(error);
  }
}

// Book and chapter selection.

void PLPlayer::setBook(const std::shared_ptr<PLBook>& book) {
  book_ = book;
  noteRecordPlace();
  const double seconds = now();
  book->setLastAccessMillis(seconds * 1000.0);
  saveData();
  services_.defaults->setDouble(seconds, kLastSetBookKey);
}

void PLPlayer::playBook(const std::shared_ptr<PLBook>& book, std::int64_t chapterIndex) {
  // Whatever this asks for, it is asked after any earlier choice: a book's details still loading for
  // one of those no longer start it.
  const std::uint64_t choice = ++choices_;
  if (book_ && book_->bookID() == book->bookID()) {
    if (chapterIndex < 0) {
      play();
    } else {
      playChapter(chapterIndex);
    }
    return;
  }
  savePosition();
  if (!book->chapters().empty()) {
    endListeningStretch();
    setBook(book);
    playChapter(chapterIndex < 0 ? book->currentChapter() : chapterIndex);
    return;
  }
  // The record is read here, on the main thread; only its identifier travels.
  const std::int64_t bookID = book->bookID();
  std::weak_ptr<PLPlayer> weak = weak_from_this();
  platform::DispatchQueue::global()->async([weak, book, bookID, choice, data = services_.data] {
    auto loaded = data->getDetailsForBookId(bookID);
    platform::DispatchQueue::main()->async([weak, book, loaded, choice] {
      auto self = weak.lock();
      if (!self || self->choices_ != choice) return;
      if (loaded && !loaded->chapters().empty()) {
        self->playBook(loaded);
      } else {
        crashLog().logWithFormat(kUnableToLoadBook, Value(book));
      }
    });
  });
}

void PLPlayer::playChapter(std::int64_t index) { chooseChapter(index, std::nullopt); }

void PLPlayer::playChapter(std::int64_t index, double fromPosition) { chooseChapter(index, fromPosition); }

void PLPlayer::chooseChapter(std::int64_t index, std::optional<double> fromPosition) {
  ++choices_;
  if (player_) player_->pause();
  endListeningStretch();
  const auto chapters = book_ ? book_->chapters() : std::vector<std::shared_ptr<PLChapter>>{};
  if (index < 0 || index >= static_cast<std::int64_t>(chapters.size())) return;
  // From here on the chosen chapter is the current one, so the old item goes now, not when the new one
  // is ready: a play pressed meanwhile must not resume the old sound, and a place read meanwhile must
  // not be the old chapter's offset written into the new chapter's book.
  removePlayerItemObservers();
  // The earlier choice goes whole: its transfer stops, and where it was to start is forgotten with it.
  if (choice_.loadingAsset) choice_.loadingAsset->cancelLoading();
  Choice choice;
  choice.chapter = chapters[static_cast<std::size_t>(index)];
  // Whoever asks for a chapter wants to hear it, so an interruption pauses and later resumes it.
  choice.userIsPlaying = true;
  choice.preparing = true;
  double start = fromPosition.value_or(0);
  if (!(start > 0)) start = index == book_->currentChapter() ? book_->currentPosition() : 0;
  const Value startMillis = choice.chapter->startPositionMillis();
  if (!(start > 0) && startMillis.isNumber()) start = startMillis.floatValue() / 1000.0;
  choice.startPosition = start > 0 ? start : 0;
  choice_ = std::move(choice);
  // The chosen place is where the book is read from now: nothing of it was heard yet.
  noteRecordPlace();
  soughtSinceWrite_ = false;
  // Choosing another chapter or place declines another device's place offered; play going on by itself
  // keeps it offered.
  if (!goingOn_) otherDevicePlace_.reset();
  // From the choice on, a place that comes for the book does not move what is about to play.
  services_.data->bookPlaying(book_->bookID());
  onBufferingStart();
  updatePlaybackState(kPLPlayerNewChapter, choice_.chapter);
  playFile(choice_.chapter->url(*services_.data), choice_.chapter->volumeMB());
}

void PLPlayer::jumpToBookmark(const std::shared_ptr<PLBookmark>& bookmark) {
  const auto target = bookmark->chapter();
  if (!target) {
    // Its chapter is gone (deleted with its book by another process): the position means nothing
    // without it, so the book opens at its first chapter, as a bookmark at that chapter's start would.
    playChapter(0, 0.0);
    return;
  }
  if (choice_.chapter && currentItem() && chapterIndex(choice_.chapter) == chapterIndex(target)) {
    soughtSinceWrite_ = true;
    player_->seekToTime(MediaTime::makeWithSeconds(bookmark->position().floatValue(), kSeekTimescale));
  } else {
    playChapter(chapterIndex(target), bookmark->position().doubleValue());
  }
}

// Listening stretches.

void PLPlayer::onPlay() {
  updatePlaybackState(kPLPlayerPlaybackStarted);
  setCommandsForPlayback(true);
  if (playStartTime_) {
    logLine(__func__, __LINE__, kStartTimeRecorded, now() - *playStartTime_);
  } else {
    playStartTime_ = now();
    placeSentAt_ = playStartTime_;
    keptPosition_.reset();
  }
  if (const auto book = listeningBook()) services_.data->bookPlaying(book->bookID());
}

void PLPlayer::onPause() {
  savePosition();
  updatePlaybackState(kPLPlayerPlaybackPaused);
  setCommandsForPlayback(false);
  // Without a stretch or an item (a pause while the chapter loads or after it failed) nothing of this
  // chapter was heard: its book's listening time and sync state stay as they are.
  const auto book = listeningBook();
  if (book && (playStartTime_ || currentItem())) {
    credit(book, playStartTime_ ? now() - *playStartTime_ : 0.0);
  }
  saveData();
  // The place goes to the server now, in the background, whatever the last sync's age.
  services_.data->syncBooks();
  playStartTime_.reset();
  keptPosition_.reset();
  placeSentAt_.reset();
  services_.data->bookPlaying(0);
}

void PLPlayer::endListeningStretch() {
  // Sound stopped without the pause path (a switch of book or chapter, the book's end, an error): the
  // time so far belongs to the book being left, not to whatever plays next. No sync here: the pause
  // that follows posts every book's time together.
  if (!playStartTime_) return;
  if (const auto book = listeningBook()) {
    credit(book, now() - *playStartTime_);
  }
  services_.data->bookPlaying(0);
  playStartTime_.reset();
  keptPosition_.reset();
  placeSentAt_.reset();
  saveData();
}

void PLPlayer::keepPlaceWhilePlaying(double seconds) {
  if (!playStartTime_ || !isPlaying()) return;
  if (!keptPosition_) {
    // The first report of the stretch: its place is the one stored (or about to be moved by a seek).
    keptPosition_ = seconds;
    return;
  }
  const double at = now();
  const double listened = at - *playStartTime_;
  if (listened < kPlaceKeepingIntervalSeconds && std::abs(seconds - *keptPosition_) < kPlaceKeepingDistanceSeconds) {
    return;
  }
  if (!writePlace(seconds)) return;
  // The time so far is credited now and the stretch goes on from here, so a pause later credits only
  // what follows: nothing is counted twice, and a sync between them finds the book unsynced again.
  if (const auto book = listeningBook()) {
    credit(book, listened);
  }
  playStartTime_ = at;
  keptPosition_ = seconds;
  saveData();
  // Another device resumes near here even when this one never pauses (a quit goes without an upload).
  if (!placeSentAt_ || at - *placeSentAt_ >= kPlaceUploadIntervalSeconds) {
    placeSentAt_ = at;
    services_.data->syncBooks();
  }
}

void PLPlayer::setCommandsForPlayback(bool playing) {
  remoteCommandCenter_.pauseCommand().setEnabled(playing);
  remoteCommandCenter_.playCommand().setEnabled(!playing);
}

void PLPlayer::onBufferingStart() {
  if (isBuffering_) return;
  isBuffering_ = true;
  updatePlaybackState(kPLPlayerBufferingStart);
}

void PLPlayer::onBufferingEnd() {
  if (!isBuffering_) return;
  isBuffering_ = false;
  updatePlaybackState(kPLPlayerBufferingEnd);
}

void PLPlayer::onDataLoaded() { updatePlaybackState(kPLPlayerDataLoaded); }

// Transport.

void PLPlayer::play() {
  // The record's place moved since the player last wrote or read it (a pull brought another device's)
  // and nothing was heard or sought here since: that place is the newer one, so the chapter is chosen
  // again there instead of the held sound resuming.
  if (book_ && choice_.chapter && !isLoading() && !soundMovedSinceWrite() && storedPlaceMoved()) {
    playChapter(book_->currentChapter());
    return;
  }
  const bool wanted = choice_.userIsPlaying;
  choice_.userIsPlaying = true;
  autoPlay(true);
  if (!currentItem()) {
    // The chosen chapter is still loading: it starts when it is ready, and its transfer is not begun
    // again. The controls learn that a pause pressed meanwhile no longer holds.
    if (isLoading()) {
      if (!wanted) {
        setCommandsForPlayback(true);
        updatePlaybackState(kPLPlayerPlaybackPending);
      }
      return;
    }
    // Nothing prepared: after a chapter's or the book's end play goes on where the record's place says
    // (the next chapter, or the book's start); after an error the chosen chapter starts again.
    // Play goes on: no other place is chosen.
    GoingOn goingOn(goingOn_);
    if (choice_.chapter && !choice_.ended) {
      playChapter(chapterIndex(choice_.chapter));
    } else if (book_) {
      playChapter(book_->currentChapter());
    }
    return;
  }
  setAudioSessionActive(true);
  player_->setRate(desiredRate_);
  onPlay();
}

void PLPlayer::pause() {
  choice_.userIsPlaying = false;
  cancelSleepTimer();
  if (player_) player_->pause();
  onPause();
}

void PLPlayer::playPause() {
  // While the chosen chapter loads nothing plays yet, and the toggle is the listener's wish for it.
  if (isPlayingOrAboutToPlay()) {
    pause();
  } else {
    play();
  }
}

void PLPlayer::next() {
  autoPlay(true);
  if (!choice_.chapter) return;
  const std::int64_t index = chapterIndex(choice_.chapter);
  if (index + 1 >= static_cast<std::int64_t>(book_->chapters().size())) {
    choice_.userIsPlaying = false;
    onBookCompletion();
  } else {
    playChapter(index + 1);
  }
}

void PLPlayer::previous() {
  autoPlay(true);
  if (!choice_.chapter || chapterIndex(choice_.chapter) < 1) return;
  playChapter(chapterIndex(choice_.chapter) - 1);
}

void PLPlayer::onChapterCompletion() {
  onPause();
  removePlayerItemObservers();
  updatePlaybackState(kPLPlayerPlaybackPaused);
  const std::int64_t index = chapterIndex(choice_.chapter);
  const bool hasFollowing = index + 1 < static_cast<std::int64_t>(book_->chapters().size());
  book_->setCurrentChapter(hasFollowing ? index + 1 : index);
  book_->setCurrentPosition(0);
  placeMoved(book_);
  noteRecordPlace();
  saveData();
  if (autoPlay_) {
    // The next chapter follows by itself: the listener chose nothing.
    GoingOn goingOn(goingOn_);
    next();
  } else {
    choice_.userIsPlaying = false;
    choice_.ended = true;
    holdRecordPlace();
  }
}

void PLPlayer::onBookCompletion() {
  // Skipping past the last chapter ends the book while its sound may still run: it stops here, so the
  // reset place is not overwritten and the book does not end a second time.
  const bool wasHeard = isPlaying() || choice_.preparing;
  if (player_) player_->pause();
  endListeningStretch();
  removePlayerItemObservers();
  // Nothing of the book is to be prepared any more: a chapter still loading is not handed over later.
  if (choice_.loadingAsset) choice_.loadingAsset->cancelLoading();
  choice_.loadingAsset.reset();
  choice_.preparing = false;
  // The chapter that was loading will not come: its loading display ends, and what played or was about
  // to play is over.
  onBufferingEnd();
  if (wasHeard) updatePlaybackState(kPLPlayerPlaybackPaused);
  setAudioSessionActive(false);
  book_->setCurrentChapter(0);
  book_->setCurrentPosition(0);
  placeMoved(book_);
  noteRecordPlace();
  choice_.ended = true;
  saveData();
  holdRecordPlace();
  if (services_.reviewEditor) services_.reviewEditor->presentReviewEditorForBook(book_);
}

void PLPlayer::holdRecordPlace() {
  // The record's place (the next chapter's start, or the book's) is where play goes on now, so that is
  // the chapter held: the screens show it, and play, next and previous go from it, not from the chapter
  // that ended.
  const auto chapters = book_ ? book_->chapters() : std::vector<std::shared_ptr<PLChapter>>{};
  const std::int64_t index = book_ ? book_->currentChapter() : -1;
  if (index < 0 || index >= static_cast<std::int64_t>(chapters.size())) return;
  Choice held;
  held.chapter = chapters[static_cast<std::size_t>(index)];
  held.startPosition = std::max(0.0, book_->currentPosition());
  held.ended = true;
  choice_ = std::move(held);
  updatePlaybackState(kPLPlayerNewChapter, choice_.chapter);
}

// The listener's place.

void PLPlayer::savePosition() {
  if (!writePlace(currentTime().seconds())) return;
  if (services_.contentDataSource) services_.contentDataSource->invalidateCategoryIfNeeded(PLContentCategoryRecent);
  saveData();
}

bool PLPlayer::writePlace(double seconds) {
  // Only the sound of the current chapter gives a place: while it loads, or after it failed, there is
  // none (the time then is only where it is to start), and the book keeps the place it has.
  if (!(seconds > 0) || !choice_.chapter || !currentItem()) return false;
  // A place held without sound since the last write is not newer than the record's: the record may
  // hold another device's place pulled since, which stays.
  if (!soundMovedSinceWrite()) return false;
  auto book = choice_.chapter->book();
  if (!book) return false;
  book->setCurrentChapter(choice_.chapter->chapterId());
  book->setCurrentPosition(seconds);
  placeMoved(book);
  if (book == book_) noteRecordPlace();
  soughtSinceWrite_ = false;
  return true;
}

void PLPlayer::placeMoved(const std::shared_ptr<PLBook>& book) {
  // While the account leaves, its set-aside takes the book's place: a change recorded now would be the
  // next user's.
  if (book && !leaving_) services_.data->placeChanged(*book);
}

void PLPlayer::credit(const std::shared_ptr<PLBook>& book, double seconds) {
  // Told before the time grows: the history learns what the server had of it.
  placeMoved(book);
  book->recordListenTime(seconds);
}

void PLPlayer::noteRecordPlace() {
  if (!book_) {
    recordPlace_.reset();
    return;
  }
  recordPlace_ = RecordPlace{book_->currentChapter(), book_->currentPosition()};
}

bool PLPlayer::storedPlaceMoved() const {
  if (!book_ || !recordPlace_) return false;
  // Within the millisecond a place loses on its way through the server.
  constexpr double kSamePlaceSeconds = 0.002;
  return book_->currentChapter() != recordPlace_->chapter ||
         std::abs(book_->currentPosition() - recordPlace_->position) > kSamePlaceSeconds;
}

bool PLPlayer::soundMovedSinceWrite() const { return soughtSinceWrite_ || playStartTime_.has_value() || isPlaying(); }

void PLPlayer::otherDevicePlaceCame(const platform::Notification& notification) {
  const Value bookID = notification.userInfo["book"];
  if (!book_ || !choice_.chapter || !bookID.isNumber() || bookID.longLongValue() != book_->bookID()) return;
  const std::int64_t chapter = notification.userInfo["chapter"].longLongValue();
  if (chapter < 0 || chapter >= static_cast<std::int64_t>(book_->chapters().size())) return;
  otherDevicePlace_ = OtherDevicePlace{chapter, notification.userInfo["position"].doubleValue()};
  updatePlaybackState(kPLPlayerOtherDevicePlace);
}

void PLPlayer::continueFromOtherDevicePlace() {
  if (!otherDevicePlace_ || !book_) return;
  const OtherDevicePlace place = *otherDevicePlace_;
  // The listener chose it: the stretch so far is credited where it was heard, and the other place is
  // the book's from now on.
  if (player_) player_->pause();
  endListeningStretch();
  book_->setCurrentChapter(place.chapter);
  book_->setCurrentPosition(place.position);
  placeMoved(book_);
  saveData();
  playChapter(place.chapter);
}

void PLPlayer::accountLeaving() {
  if (!book_ && !choice_.chapter) return;
  choice_.userIsPlaying = false;
  phonePaused_ = false;
  cancelSleepTimer();
  if (player_) player_->pause();
  // What was heard so far is the leaving account's: written into the record, which its set-aside keeps
  // for it (and marked as not sent, so the set-aside takes it).
  leaving_ = true;
  const auto heard = listeningBook();
  const bool placed = writePlace(currentTime().seconds());
  const bool listened = playStartTime_.has_value();
  endListeningStretch();
  leaving_ = false;
  if (heard && (placed || listened)) heard->setListenTimeSynced(false);
  saveData();
  // The player lets go of the book: nothing of it loads, plays or starts later.
  removePlayerItemObservers();
  if (choice_.loadingAsset) choice_.loadingAsset->cancelLoading();
  choice_ = Choice{};
  ++choices_;
  services_.data->bookPlaying(0);
  book_.reset();
  otherDevicePlace_.reset();
  recordPlace_.reset();
  soughtSinceWrite_ = false;
  keptPosition_.reset();
  placeSentAt_.reset();
  onBufferingEnd();
  setCommandsForPlayback(false);
  setPositionCommandsEnabled(false);
  setAudioSessionActive(false);
  updatePlaybackState(kPLPlayerPlaybackPaused);
}

void PLPlayer::saveData() { services_.data->saveData(); }

std::shared_ptr<PLBook> PLPlayer::listeningBook() const {
  if (!choice_.chapter) return book_;
  return choice_.chapter->book();
}

// Queries.

bool PLPlayer::isPlaying() const { return rate() != 0; }

float PLPlayer::rate() const { return player_ ? player_->rate() : 0.0f; }

std::shared_ptr<PlayerItem> PLPlayer::currentItem() const { return player_ ? player_->currentItem() : nullptr; }

MediaTime PLPlayer::currentTime() const {
  if (player_) {
    const MediaTime time = player_->currentTime();
    if (time.timescale != 0) return time;
  }
  return MediaTime::makeWithSeconds(choice_.startPosition, kSeekTimescale);
}

MediaTime PLPlayer::currentChapterDuration() const {
  auto item = currentItem();
  return item ? item->asset()->duration() : MediaTime::zero();
}

float PLPlayer::progress() const {
  const MediaTime duration = currentChapterDuration();
  if (!duration.isNumeric() || duration.value <= 0) return 0;
  const double played = std::trunc(currentTime().seconds() * duration.timescale);
  return static_cast<float>(played / static_cast<double>(duration.value));
}

bool PLPlayer::hasNext() const {
  return choice_.chapter && chapterIndex(choice_.chapter) != static_cast<std::int64_t>(book_->chapters().size()) - 1;
}

bool PLPlayer::hasPrevious() const { return choice_.chapter && chapterIndex(choice_.chapter) != 0; }

void PLPlayer::updatePlaybackState(const std::string& name, std::shared_ptr<void> object) {
  platform::NotificationCenter::defaultCenter().post(name, std::move(object));
  updateNowPlayingInfoCenter(name);
}

// Audio session.

void PLPlayer::setAudioSessionActive(bool active) {
  platform::Error error;
  if (platform::AudioSession::sharedInstance()->setActive(active, &error)) return;
  logLine(__func__, __LINE__, kActivationFailed, active ? "" : "de", error.description());
  crashLog().recordError(error);
}

void PLPlayer::handleAudioSessionInterruption(const platform::Notification& notification) {
  const Value type = notification.userInfo[platform::AVAudioSessionInterruptionTypeKey];
  if (type.isNumber() && type.unsignedLongLongValue() == platform::AudioSessionInterruptionTypeBegan) {
    onInterruptionStart();
  } else if (type.isNumber() && type.unsignedLongLongValue() == platform::AudioSessionInterruptionTypeEnded) {
    const Value options = notification.userInfo[platform::AVAudioSessionInterruptionOptionKey];
    onInterruptionEnd(options.unsignedLongLongValue() == platform::AudioSessionInterruptionOptionShouldResume);
  } else {
    logLine(__func__, __LINE__, kUnexpectedInterruption, type);
  }
}

void PLPlayer::onInterruptionStart() {
  if (!choice_.userIsPlaying) return;
  phonePaused_ = true;
  pause();
}

void PLPlayer::onInterruptionEnd(bool shouldResume) {
  if (shouldResume && phonePaused_) play();
  phonePaused_ = false;
}

void PLPlayer::appWillResignActive() {
  if (!isPlaying()) setAudioSessionActive(false);
}

void PLPlayer::appWillTerminate() {
  // On a desktop, quitting while a book plays is the ordinary way to stop listening. The sound stops
  // with the window, and the place and the time listened go to the store as a pause puts them there:
  // the save is queued now, while the queues still run it. The car's list of recent books is left as it
  // is (nothing reads it any more), and the upload is left to the next launch's sync: one started now
  // would hold the end of the process on the network, and one not started yet never runs. While it
  // played, the server got its place every kPlaceUploadIntervalSeconds.
  if (!playStartTime_ && !isPlaying()) {
    // A seek made while paused is the listener's place too, though nothing was heard since.
    if (soughtSinceWrite_ && writePlace(currentTime().seconds())) saveData();
    return;
  }
  if (player_) player_->pause();
  const bool placed = writePlace(currentTime().seconds());
  if (playStartTime_) {
    endListeningStretch();  // saves
  } else if (placed) {
    saveData();
  }
}

}  // namespace app
