/*
 * Turns the seconds left on the sleep timer into the label's content. Each update rebuilds the
 * whole attributed text, icon first and time after it, and hides the label when nothing is left.
 */
#include "app/screens/player_stop_watch_label.h"

#include <cstdio>

#include "platform/graphics/attributed_string.h"
#include "platform/uikit/assets.h"

namespace app {

namespace {
constexpr char kMinutesFormat[] = " %d:%02d";
constexpr char kHoursFormat[] = " %ld:%02d:%02d";
constexpr double kIconLift = 5;
}  // namespace

std::string PLStopWatchLabel::remainingText(std::int64_t n) {
  // The end-of-chapter value is a marker, not a duration, so it yields no text and the icon stands
  // alone.
  if (n == kSleepAtChapterEnd) return {};
  const std::int64_t h = n / 3600, m = (n / 60) % 60, s = n % 60;
  char text[64];
  // Hours appear from 3600 seconds on: 3599 gives " 59:59", 3600 gives " 1:00:00" and 3725 gives "
  // 1:02:05". The leading space in both formats sets the time off from the icon.
  if (n >= -3599 && n <= 3599) std::snprintf(text, sizeof text, kMinutesFormat, static_cast<int>(m), static_cast<int>(s));
  else std::snprintf(text, sizeof text, kHoursFormat, static_cast<long>(h), static_cast<int>(m), static_cast<int>(s));
  return text;
}

void PLStopWatchLabel::update(const platform::Value& remaining) {
  const std::int64_t n = remaining.isNumber() ? remaining.integerValue() : 0;
  // The end-of-chapter marker is positive, so the label stays visible for it.
  setHidden(n <= 0);
  platform::AttributedString text;
  if (auto icon = platform::Assets::imageNamed(kSleepIconImage)) {
    platform::TextAttachment attachment;
    attachment.image = icon;
    attachment.bounds = platform::Rect{0, kIconLift, icon->size().width, icon->size().height};
    text.append(platform::AttributedString::withAttachment(attachment));
  }
  text.append(remainingText(n));
  platform::TextAttributes centred;
  centred.paragraphStyle = platform::ParagraphStyle{.alignment = platform::TextAlignment::Center};
  // Applied after both appends so that the range covers the icon as well as the time.
  text.addAttributes(centred, platform::Range{0, text.length()});
  setAttributedText(text);
}

}  // namespace app
