// The process-wide audio player. It plays one book at a time, chapter by chapter, from the chapter's
// downloaded file or its link, keeps the listener's place and listening time in the book record, and
// reports every change of state as a notification on the default centre, each followed by a refresh of
// the system's now-playing information. It also owns the speeds, the sleep timer, the seeks and the
// remote commands. Main thread only: loads that leave it come back to the main queue.
//
// The place it holds is never a version of its own: the book record's place is the book's. Play starts
// at the record's place when that moved since the player last wrote or read it (a pull, another
// device) and nothing was heard or sought here since; a place is written only for sound that played, or
// a seek made, since the player's last write. The book and place belong to the signed-in account: when
// the account leaves (kPLAccountLeavingNotification) the sound stops, its place and listening time go
// into the record as that account's, and the player lets go of the book.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/foundation/value.h"
#include "platform/media/media_time.h"
#include "platform/media/player.h"
#include "platform/media/player_item.h"
#include "platform/media/remote_command_center.h"
#include "platform/net/url.h"
#include "platform/notifications/notification_center.h"

namespace platform {
class DispatchTimer;
class UserDefaults;
}  // namespace platform

namespace app {

class PLBook;
class PLBookmark;
class PLChapter;
class PLContentDataSourceInterface;
class PLPlayerDataSource;
class PLReviewEditorPresenter;

// Notifications of the player. "PLPlayerNewChapter" carries the PLChapter; "PLPlayerPosition" (seconds)
// and "PLSleepUpdate" (the sleep status) carry a platform::Value number; the others carry nothing.
inline constexpr const char* kPLPlayerBufferingStart = "PLPlayerBufferingStart";
inline constexpr const char* kPLPlayerBufferingEnd = "PLPlayerBufferingEnd";
inline constexpr const char* kPLPlayerNewChapter = "PLPlayerNewChapter";
inline constexpr const char* kPLPlayerDataLoaded = "PLPlayerDataLoaded";
inline constexpr const char* kPLPlayerPlaybackStarted = "PLPlayerPlaybackStarted";
inline constexpr const char* kPLPlayerPlaybackPaused = "PLPlayerPlaybackPaused";
inline constexpr const char* kPLPlayerPlaybackError = "PLPlayerPlaybackError";
inline constexpr const char* kPLPlayerPosition = "PLPlayerPosition";
inline constexpr const char* kPLSleepUpdate = "PLSleepUpdate";
// Play was pressed while the chosen chapter loads and a pause had held it: it now plays once it is
// ready. Tells the play/pause controls, which show what the listener wants while a chapter loads.
inline constexpr const char* kPLPlayerPlaybackPending = "PLPlayerPlaybackPending";

// Another device's place of the book that plays came from the server while it played: the place played
// here stayed the book's, and the listener may go to the other one (`otherDevicePlace`,
// `continueFromOtherDevicePlace`) until another chapter or place is chosen; a chapter that follows by
// itself (the one before ended) is no choice, and the offer stays.
inline constexpr const char* kPLPlayerOtherDevicePlace = "PLPlayerOtherDevicePlace";

// The sleep status while playback is to stop at the end of the chapter.
inline constexpr std::int64_t kPLSleepAtChapterEnd = 2147483647;

class PLPlayer : public std::enable_shared_from_this<PLPlayer> {
 public:
  // What the player works with; tests give their own.
  struct Services {
    std::shared_ptr<PLPlayerDataSource> data;
    std::shared_ptr<PLContentDataSourceInterface> contentDataSource;
    std::shared_ptr<PLReviewEditorPresenter> reviewEditor;
    std::shared_ptr<platform::UserDefaults> defaults;

    // The shared data controller, the car data source and review editor installed by then (the launch
    // installs them before it makes the player), and the standard user defaults.
    static Services standard();
  };

  // The process's player: the one the launch's composition installed, else one made on first use with
  // the standard services.
  static std::shared_ptr<PLPlayer> sharedPlayer();
  // Installs (or, with null, removes) the process's player. Main thread.
  static void installShared(std::shared_ptr<PLPlayer> player);
  // A player of its own (tests): sets up the audio session, observes interruptions and the application
  // resigning active, and registers the remote commands.
  static std::shared_ptr<PLPlayer> create(Services services);
  ~PLPlayer();
  PLPlayer(const PLPlayer&) = delete;
  PLPlayer& operator=(const PLPlayer&) = delete;

  // Makes the book current and stamps its last access.
  void setBook(const std::shared_ptr<PLBook>& book);
  void playBook(const std::shared_ptr<PLBook>& book) { playBook(book, -1); }
  // A negative index means the book's saved chapter. The current book resumes (negative index) or
  // restarts that chapter; a book without chapters is loaded first (and starts nothing when another
  // choice came meanwhile).
  void playBook(const std::shared_ptr<PLBook>& book, std::int64_t chapterIndex);
  // Each is a new choice that replaces the earlier one whole (a chapter still loading for it stops): a
  // chapter of the current book, at `fromPosition` when one above 0 is given, else at the book's saved
  // position when it is the saved chapter, else at the chapter's own start, else at 0.
  void playChapter(std::int64_t index);
  void playChapter(std::int64_t index, double fromPosition);
  // The two preparation stages: the asset's readiness, then the item handed to the platform player.
  void playFile(const std::optional<platform::URL>& url, const platform::Value& volume);
  void playPlayerItem(const std::shared_ptr<platform::PlayerItem>& item, const platform::Value& volume);
  void jumpToBookmark(const std::shared_ptr<PLBookmark>& bookmark);

  // While a chosen chapter still loads nothing else plays (the chapter it replaced was taken away when
  // it was chosen): play then means "play it when it is ready" (posting kPLPlayerPlaybackPending when
  // that is new), and a pause keeps it silent once ready (posting kPLPlayerPlaybackPaused).
  void play();
  void pause();
  // Pauses what plays or is about to play (isPlayingOrAboutToPlay), else plays.
  void playPause();
  void next();
  void previous();
  // Keeps the current chapter and position in the book record (only once the chapter's own sound has
  // moved: never while it loads or after it failed, and only when sound played or a seek was made since
  // the last write).
  void savePosition();
  // The signed-in account leaves the device (main thread, before its records are set aside): what plays
  // or loads stops, its place and listening time so far are written into the book record (no change is
  // recorded for whichever user follows, and nothing is sent), and the player holds no book any more.
  // Posts kPLPlayerPlaybackPaused so the controls and the mini player let go of it.
  void accountLeaving();

  // Another device's place of the current book, offered while it plays here (see
  // kPLPlayerOtherDevicePlace): chapter index and seconds.
  struct OtherDevicePlace {
    std::int64_t chapter = 0;
    double position = 0;
  };
  const std::optional<OtherDevicePlace>& otherDevicePlace() const { return otherDevicePlace_; }
  // Goes to the offered place: it becomes the book's place, and plays from there.
  void continueFromOtherDevicePlace();

  // While a listening stretch plays, its place and listening time so far are written to the store
  // whenever this much listening time has passed since the last write, or sooner when the place moved
  // kPlaceKeepingDistanceSeconds of the book away from the one written (a faster speed, a seek); never
  // while paused. A process that ends without a quit (killed, crashed, the power gone) so loses at most
  // about the distance and one position report (a second of the book) of its place.
  static constexpr double kPlaceKeepingIntervalSeconds = 4;
  static constexpr double kPlaceKeepingDistanceSeconds = 8;
  // While a stretch plays, the place kept goes to the server (the sync, in the background) this often,
  // so another device resumes within a minute of it; a pause sends it at once.
  static constexpr double kPlaceUploadIntervalSeconds = 30;

  // The platform player: none before the first item and after a playback error.
  const std::shared_ptr<platform::Player>& player() const { return player_; }
  bool isPlaying() const;
  bool isBuffering() const { return isBuffering_; }
  float rate() const;
  const std::shared_ptr<PLBook>& currentBook() const { return book_; }
  // The chapter chosen; after an end (the book's, or a chapter's that stops), the one play goes on from.
  const std::shared_ptr<PLChapter>& currentChapter() const { return choice_.chapter; }
  std::shared_ptr<platform::PlayerItem> currentItem() const;
  // The start position when nothing plays yet.
  platform::MediaTime currentTime() const;
  platform::MediaTime currentChapterDuration() const;
  float progress() const;
  bool hasNext() const;
  bool hasPrevious() const;
  // The chosen chapter's file is still being made ready: nothing of it plays yet.
  bool isLoading() const { return choice_.preparing; }
  // Why the last "PLPlayerPlaybackError" was posted, in a sentence for the listener, when the server
  // answered (a refusal, a wrong or changed file, a redirect loop, audio that cannot be read); empty when
  // nothing came from it (the connection failed), which is the listener's own network to look at.
  std::string playbackFailureReason() const;
  // The listener wants sound: set by play and by every choice of a chapter, cleared by pause, at a stop
  // at the end of a chapter and at the end of the book.
  bool userIsPlaying() const { return choice_.userIsPlaying; }
  // What a play/pause control shows: playing, or loading a chapter that is to play once it is ready.
  // playPause toggles exactly this.
  bool isPlayingOrAboutToPlay() const { return isPlaying() || (isLoading() && userIsPlaying()); }

  void updatePlaybackState(const std::string& name, std::shared_ptr<void> object = {});
  void setAudioSessionActive(bool active);

  // Speeds.
  static const std::vector<float>& staticPlaybackSpeeds();
  std::int32_t closestStaticSpeed() const;
  void nextPlaybackSpeed();
  // 0 is ignored. While paused the speed is only stored: it starts no sound.
  void setPlaybackSpeed(float speed);

  // Seeks stay inside the chapter.
  void seekRelative(float seconds);
  void seekToTime(platform::MediaTime time);
  void changePlaybackPosition(const platform::RemoteCommandEvent& event);
  void skipBackwardEvent(const platform::RemoteCommandEvent& event);
  void skipForwardEvent(const platform::RemoteCommandEvent& event);

  // Sleep timer.
  void sleepTimerStart(std::int64_t seconds);
  void cancelSleepTimer();
  // False: stop at the end of the current chapter.
  void autoPlay(bool flag);
  void sleepTimerUpdate();
  // Seconds left (0 when no timer runs), or kPLSleepAtChapterEnd.
  std::int64_t sleepTimerStatus() const;

  void updateNowPlayingInfoCenter(const std::string& name);

 private:
  explicit PLPlayer(Services services);
  void start();
  void setUpAudioSession();
  void registerRemoteCommands();
  void addCommand(platform::RemoteCommand& command, platform::RemoteCommand::Handler handler);
  void setCommandsForPlayback(bool playing);
  // The commands that move the position (scrub, skips): only while there is an item to move in.
  void setPositionCommandsEnabled(bool enabled);

  void onAssetLoaded(const std::shared_ptr<platform::URLAsset>& asset, const platform::Value& volume);
  void observeItem(const std::shared_ptr<platform::PlayerItem>& item);
  void onItemReport(const std::string& keyPath);
  void onPlayerItemStatusChange(const std::shared_ptr<platform::PlayerItem>& item);
  void onPeriodicTime(platform::MediaTime time);
  void onReadyToPlay();
  void onPlay();
  void onPause();
  // Credits the listening stretch in progress, if any, to the book whose sound it was and ends it.
  void endListeningStretch();
  // The book whose sound plays or last played: the current chapter's, which is not the current book
  // when a book was made current (setBook) while another one's chapter played; else the current book.
  std::shared_ptr<PLBook> listeningBook() const;
  // The place of the current chapter written into its book, when playback has moved (`seconds` > 0).
  // Does not save. False when there was nothing to write.
  bool writePlace(double seconds);
  // The book's place or listening time moved: a change for the server (saved with the next save).
  void placeMoved(const std::shared_ptr<PLBook>& book);
  // Adds listened seconds to the book's listening time, as a change for the server.
  void credit(const std::shared_ptr<PLBook>& book, double seconds);
  // From each position report: writes the place and the listening time so far when they are due (see
  // kPlaceKeepingIntervalSeconds), starting the stretch's next piece.
  void keepPlaceWhilePlaying(double seconds);
  void onBufferingStart();
  void onBufferingEnd();
  void onDataLoaded();
  void onChapterCompletion();
  void onBookCompletion();
  // After the book's end, or a chapter's end that stops: the record's place (its chapter and position)
  // becomes the chapter held, not loading and not wanted, and is told as a new chapter.
  void holdRecordPlace();
  // The address that failed, when an item or asset of it failed (and why); none for a failure of no
  // address.
  void onPlayerError(const std::optional<platform::URL>& failedURL, const std::optional<platform::Error>& error = std::nullopt);
  void removeObservers();
  void removePlayerItemObservers();
  void saveData();

  void handleAudioSessionInterruption(const platform::Notification& notification);
  void onInterruptionStart();
  void onInterruptionEnd(bool shouldResume);
  void appWillResignActive();
  // The orderly end of the process (the window closed, SIGTERM, SIGINT): the stretch in progress ends as
  // a pause ends it, while the queues still run the save.
  void appWillTerminate();
  // The history kept the place played here over another device's that came meanwhile.
  void otherDevicePlaceCame(const platform::Notification& notification);

  platform::Dictionary nowPlayingInfo() const;

  // What belongs to one choice of a chapter to hear (a book played, a chapter, next, previous, a
  // bookmark, a car pick). Each choice replaces it whole: nothing of an earlier choice (where it was to
  // start, its transfer, a pause pressed while it loaded) carries into the next one.
  struct Choice {
    std::shared_ptr<PLChapter> chapter;
    // Where the chapter's sound is to start, seconds (0: from the beginning); taken by the first seek.
    double startPosition = 0;
    // The listener wants sound: play it when it is ready, keep playing it. Every choice sets it.
    bool userIsPlaying = false;
    // Its chapter is being made ready: from the choice until its item is handed to the platform player,
    // or until it failed (the retry on the alternative link included) or was given up.
    bool preparing = false;
    // The asset whose readiness is awaited; a load that ends after its choice was replaced plays nothing.
    std::shared_ptr<platform::URLAsset> loadingAsset;
    // Its chapter played to its end (or the book ended): the record's place is where play goes on.
    bool ended = false;
    // Its chapter changed on the server while it was received and was started again with the new
    // version; a second change fails it.
    bool startedAgainForChange = false;
  };

  // The record's place as the player last wrote or read it: chapter index and seconds.
  struct RecordPlace {
    std::int64_t chapter = 0;
    double position = 0;
  };
  void noteRecordPlace();
  // The current book's record holds another place than the one the player last wrote or read there.
  bool storedPlaceMoved() const;
  // Sound played, or a seek was made, since the player last wrote the place.
  bool soundMovedSinceWrite() const;

  // Both playChapter forms.
  void chooseChapter(std::int64_t index, std::optional<double> fromPosition);

  const Services services_;
  std::shared_ptr<PLBook> book_;
  Choice choice_;
  // Counts the choices of a book or chapter, so that a book's details load overtaken by a later choice
  // starts nothing when it comes back.
  std::uint64_t choices_ = 0;
  std::shared_ptr<platform::Player> player_;
  std::optional<platform::Player::TimeObserverToken> timeObserver_;
  bool phonePaused_ = false;
  platform::RemoteCommandCenter& remoteCommandCenter_;
  bool isBuffering_ = false;
  std::int64_t sleepTimerSecondsRemaining_ = 0;
  std::shared_ptr<platform::DispatchTimer> sleepTimer_;
  bool autoPlay_ = true;
  float desiredRate_ = 1.0f;
  std::optional<double> playStartTime_;  // seconds since 1970
  std::optional<double> keptPosition_;   // the place last written in this stretch, seconds of the chapter
  std::optional<double> placeSentAt_;    // when this stretch last sent its place (its start at first)
  std::optional<RecordPlace> recordPlace_;  // see noteRecordPlace
  bool soughtSinceWrite_ = false;           // a seek moved the place since the last write
  bool leaving_ = false;                    // the account leaves: its changes are recorded by the set-aside
  std::optional<OtherDevicePlace> otherDevicePlace_;
  // Play goes on by itself (the next chapter after one ended, play after an end or an error): the
  // chapter it starts is no choice of the listener's, and another device's place offered stays.
  bool goingOn_ = false;
  struct GoingOn {
    explicit GoingOn(bool& flag) : flag(flag), was(flag) { flag = true; }
    ~GoingOn() { flag = was; }
    GoingOn(const GoingOn&) = delete;
    GoingOn& operator=(const GoingOn&) = delete;
    bool& flag;
    bool was;
  };

  // The asset of the chapter whose playback failed last, with what it received: played again, the
  // chapter continues it (see playFile).
  std::shared_ptr<platform::URLAsset> failedAsset_;
  std::shared_ptr<PLChapter> failedChapter_;
  // What ended the chapter that failed last (told by playbackFailureReason).
  std::optional<platform::Error> playbackError_;

  std::vector<platform::PlayerItem::ObservationToken> itemObservations_;
  platform::ObserverToken itemEndObservation_ = 0;
  std::vector<platform::ObserverToken> systemObservations_;
  std::vector<std::pair<platform::RemoteCommand*, platform::RemoteCommand::Target>> commandTargets_;
};

}  // namespace app
