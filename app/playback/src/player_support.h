// Small pieces the player's source files share.
#pragma once

#include <cassert>
#include <cstdint>
#include <memory>

#include "app/data/records/crash_log.h"
#include "app/data/records/pl_chapter.h"
#include "platform/dispatch/clock.h"
#include "services/crash/vadizeridar.h"

namespace app {

namespace player_support {

// The chosen speed, a float.
inline constexpr const char* kPlaybackSpeedKey = "playbackSpeed";
inline constexpr std::int32_t kSeekTimescale = 600;

using app::crashLog;

// Wall time, seconds since 1970.
inline double now() { return platform::Clock::current()->now(); }

// `chapter` must not be null: callers check a chapter that may be missing (a bookmark's) first.
inline std::int64_t chapterIndex(const std::shared_ptr<PLChapter>& chapter) {
  assert(chapter && "chapterIndex of a missing chapter");
  return chapter->chapterId();
}

}  // namespace player_support

}  // namespace app
