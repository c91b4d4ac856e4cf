#include "platform/window/input.h"

#include "platform/media/remote_command_center.h"

namespace platform {
namespace {

constexpr double kSkipSeconds = 15;  // when the player names no interval of its own

// A skip by the command's first interval, as a headset's skip button sends it.
bool skip(SkipIntervalCommand& command) {
  const auto intervals = command.preferredIntervals();
  RemoteCommandEvent event;
  event.command = &command;
  event.interval = intervals.empty() ? kSkipSeconds : intervals.front();
  return command.send(event).has_value();
}

bool sendCommandKey(DesktopInput::Key key) {
  using Key = DesktopInput::Key;
  auto& center = RemoteCommandCenter::sharedCommandCenter();
  switch (key) {
    case Key::Space:
    case Key::PlayPause:
      if (!center.togglePlayPauseCommand().send({})) (void)center.playCommand().send({});
      return true;
    case Key::NextTrack: (void)center.nextTrackCommand().send({}); return true;
    case Key::PreviousTrack: (void)center.previousTrackCommand().send({}); return true;
    case Key::Left: return skip(center.skipBackwardCommand());
    case Key::Right: return skip(center.skipForwardCommand());
    default: return false;
  }
}

}  // namespace

InputRouter::InputRouter(std::shared_ptr<Window> window) : DesktopInput(std::move(window)) {
  setCommandKeyHandler(sendCommandKey);
}

}  // namespace platform
