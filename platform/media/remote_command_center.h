#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace platform {

enum class RemoteCommandHandlerStatus {
  Success = 0,
  NoSuchContent = 100,
  NoActionableNowPlayingItem = 110,
  DeviceNotFound = 120,
  CommandFailed = 200,
};

class RemoteCommand;

// What a handler receives. Only the field of the command's own kind is set; the others stay 0.
struct RemoteCommandEvent {
  RemoteCommand* command = nullptr;
  double interval = 0;      // skip backward / forward: the seconds to skip
  float playbackRate = 0;   // change playback rate: the rate asked for
  double positionTime = 0;  // change playback position: the position asked for, in seconds
};

// One command the system's controls (lock screen, headset, car) can send. The system offers a command
// only while it is enabled and has a target.
class RemoteCommand {
 public:
  using Handler = std::function<RemoteCommandHandlerStatus(const RemoteCommandEvent&)>;
  using Target = std::uint64_t;

  RemoteCommand() = default;
  virtual ~RemoteCommand() = default;
  RemoteCommand(const RemoteCommand&) = delete;
  RemoteCommand& operator=(const RemoteCommand&) = delete;

  bool isEnabled() const;
  void setEnabled(bool enabled);
  Target addTargetWithHandler(Handler handler);
  void removeTarget(Target target);

  // Sends an event as the system does (tests play the system): each handler runs in the order it was
  // added, on the calling thread. The last handler's answer; nothing when the command is disabled or has
  // no target.
  std::optional<RemoteCommandHandlerStatus> send(RemoteCommandEvent event);

 protected:
  mutable std::mutex mutex_;

 private:
  bool enabled_ = true;
  Target nextTarget_ = 1;
  std::map<Target, Handler> handlers_;
};

class ChangePlaybackRateCommand final : public RemoteCommand {
 public:
  std::vector<float> supportedPlaybackRates() const;
  void setSupportedPlaybackRates(std::vector<float> rates);

 private:
  std::vector<float> rates_;
};

class SkipIntervalCommand final : public RemoteCommand {
 public:
  // Seconds.
  std::vector<double> preferredIntervals() const;
  void setPreferredIntervals(std::vector<double> intervals);

 private:
  std::vector<double> intervals_;
};

class RemoteCommandCenter {
 public:
  static RemoteCommandCenter& sharedCommandCenter();

  RemoteCommand& playCommand() { return play_; }
  RemoteCommand& pauseCommand() { return pause_; }
  RemoteCommand& stopCommand() { return stop_; }
  RemoteCommand& togglePlayPauseCommand() { return togglePlayPause_; }
  RemoteCommand& nextTrackCommand() { return nextTrack_; }
  RemoteCommand& previousTrackCommand() { return previousTrack_; }
  ChangePlaybackRateCommand& changePlaybackRateCommand() { return changePlaybackRate_; }
  SkipIntervalCommand& skipBackwardCommand() { return skipBackward_; }
  SkipIntervalCommand& skipForwardCommand() { return skipForward_; }
  RemoteCommand& changePlaybackPositionCommand() { return changePlaybackPosition_; }

 private:
  RemoteCommandCenter() = default;

  RemoteCommand play_;
  RemoteCommand pause_;
  RemoteCommand stop_;
  RemoteCommand togglePlayPause_;
  RemoteCommand nextTrack_;
  RemoteCommand previousTrack_;
  ChangePlaybackRateCommand changePlaybackRate_;
  SkipIntervalCommand skipBackward_;
  SkipIntervalCommand skipForward_;
  RemoteCommand changePlaybackPosition_;
};

}  // namespace platform
