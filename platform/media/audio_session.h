#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/foundation/error.h"

namespace platform {

inline constexpr std::string_view AVAudioSessionCategoryAmbient = "AVAudioSessionCategoryAmbient";
inline constexpr std::string_view AVAudioSessionCategorySoloAmbient = "AVAudioSessionCategorySoloAmbient";
inline constexpr std::string_view AVAudioSessionCategoryPlayback = "AVAudioSessionCategoryPlayback";
inline constexpr std::string_view AVAudioSessionModeDefault = "AVAudioSessionModeDefault";
inline constexpr std::string_view AVAudioSessionModeSpokenAudio = "AVAudioSessionModeSpokenAudio";

// Posted on the default notification centre with the session as object. The user information holds
// the type (an unsigned number: 1 began, 0 ended) and, when an interruption ends, the options
// (1: playback should resume).
inline constexpr std::string_view AVAudioSessionInterruptionNotification = "AVAudioSessionInterruptionNotification";
inline constexpr std::string_view AVAudioSessionInterruptionTypeKey = "AVAudioSessionInterruptionTypeKey";
inline constexpr std::string_view AVAudioSessionInterruptionOptionKey = "AVAudioSessionInterruptionOptionKey";
enum AudioSessionInterruptionType : unsigned { AudioSessionInterruptionTypeEnded = 0, AudioSessionInterruptionTypeBegan = 1 };
enum AudioSessionInterruptionOptions : unsigned { AudioSessionInterruptionOptionShouldResume = 1 };

// How the application's sound behaves with the rest of the system, and the interruptions the system
// imposes on it (a call, an alarm). Tests raise interruptions with beginInterruption/endInterruption.
class AudioSession : public std::enable_shared_from_this<AudioSession> {
 public:
  static std::shared_ptr<AudioSession> sharedInstance();

  std::string category() const;
  std::string mode() const;
  unsigned categoryOptions() const;
  bool isActive() const;

  // False (and `error` set) for a category or mode this system does not know.
  bool setCategory(std::string_view category, Error* error);
  bool setCategory(std::string_view category, std::string_view mode, unsigned options, Error* error);
  bool setActive(bool active, Error* error);

  // An interruption begins: the session becomes inactive and the notification says so.
  void beginInterruption();
  // The interruption ends, telling whether playback should resume.
  void endInterruption(bool shouldResume);

 private:
  AudioSession() = default;
  void postInterruption(unsigned type, bool shouldResume);

  mutable std::mutex mutex_;
  std::string category_{AVAudioSessionCategorySoloAmbient};
  std::string mode_{AVAudioSessionModeDefault};
  unsigned options_ = 0;
  bool active_ = false;
};

}  // namespace platform
