// The sleep-timer label of the player screen: the sleep icon ("ic_sleep_light") followed by the time
// left, only the icon when playback stops at the end of the chapter, hidden when no timer runs.
// Made with View::make like any label. Main thread only. A missing icon image leaves the text alone.
#pragma once

#include <cstdint>
#include <string>

#include "platform/foundation/value.h"
#include "platform/uikit/control.h"

namespace app {

inline constexpr char kSleepIconImage[] = "ic_sleep_light";
// The sleep timer's "until the end of the chapter" value.
inline constexpr std::int64_t kSleepAtChapterEnd = 2147483647;

class PLStopWatchLabel : public platform::Label {
 public:
  using platform::Label::Label;

  // `remaining`: whole seconds left, kSleepAtChapterEnd, or 0 for no timer (a number; anything else
  // counts as 0).
  void update(const platform::Value& remaining);

  // The text after the icon for `remaining` seconds.
  static std::string remainingText(std::int64_t remaining);
};

}  // namespace app
