/*
 * Holds the application's one set of audio session settings and announces interruptions. The
 * setters check and record values under a mutex and drive no sound device. Interruptions go out
 * through the default notification centre, with the session as the object.
 */
#include "platform/media/audio_session.h"

#include <array>

#include "platform/notifications/notification_center.h"

namespace platform {
namespace {

constexpr std::int64_t kParameterError = -50;
constexpr std::array kCategories{AVAudioSessionCategoryAmbient, AVAudioSessionCategorySoloAmbient, AVAudioSessionCategoryPlayback};
constexpr std::array kModes{AVAudioSessionModeDefault, AVAudioSessionModeSpokenAudio};

// A template because the two lists differ in length, and so in type.
template <class List>
bool known(const List& list, std::string_view value) {
  for (std::string_view entry : list) {
    if (entry == value) return true;
  }
  return false;
}

Error parameterError(std::string_view what) {
  return Error(NSOSStatusErrorDomain, kParameterError,
               Dictionary{{std::string(NSLocalizedDescriptionKey), Value("unknown audio session " + std::string(what))}});
}

}  // namespace

std::shared_ptr<AudioSession> AudioSession::sharedInstance() {
  // The session must be owned by a shared pointer, since `postInterruption` calls
  // `shared_from_this`.
  static const std::shared_ptr<AudioSession> session(new AudioSession());
  return session;
}

std::string AudioSession::category() const {
  std::lock_guard lock(mutex_);
  return category_;
}

std::string AudioSession::mode() const {
  std::lock_guard lock(mutex_);
  return mode_;
}

unsigned AudioSession::categoryOptions() const {
  std::lock_guard lock(mutex_);
  return options_;
}

bool AudioSession::isActive() const {
  std::lock_guard lock(mutex_);
  return active_;
}

bool AudioSession::setCategory(std::string_view category, Error* error) {
  // The short form also resets the mode to default and clears the options set earlier.
  return setCategory(category, AVAudioSessionModeDefault, 0, error);
}

bool AudioSession::setCategory(std::string_view category, std::string_view mode, unsigned options, Error* error) {
  if (!known(kCategories, category) || !known(kModes, mode)) {
    // When both are unknown, the category is the one reported. Nothing has been stored at this
    // point, so the earlier settings stay.
    if (error) *error = parameterError(known(kCategories, category) ? "mode " + std::string(mode) : "category " + std::string(category));
    return false;
  }
  std::lock_guard lock(mutex_);
  category_ = category;
  mode_ = mode;
  options_ = options;
  return true;
}

bool AudioSession::setActive(bool active, Error*) {
  std::lock_guard lock(mutex_);
  active_ = active;
  return true;
}

void AudioSession::beginInterruption() {
  {
    // The lock ends before the post, so an observer called during it can query the session without
    // deadlock.
    std::lock_guard lock(mutex_);
    active_ = false;
  }
  postInterruption(AudioSessionInterruptionTypeBegan, false);
}

// Leaves the session inactive; `setActive` has to turn it on again.
void AudioSession::endInterruption(bool shouldResume) { postInterruption(AudioSessionInterruptionTypeEnded, shouldResume); }

void AudioSession::postInterruption(unsigned type, bool shouldResume) {
  Dictionary userInfo{{std::string(AVAudioSessionInterruptionTypeKey), Value(type)}};
  if (type == AudioSessionInterruptionTypeEnded) {
    // The option key is present even when playback should not resume, with the value 0. A
    // beginning carries only the type.
    userInfo.set(AVAudioSessionInterruptionOptionKey, Value(shouldResume ? unsigned{AudioSessionInterruptionOptionShouldResume} : 0u));
  }
  NotificationCenter::defaultCenter().post(std::string(AVAudioSessionInterruptionNotification), shared_from_this(), std::move(userInfo));
}

}  // namespace platform
