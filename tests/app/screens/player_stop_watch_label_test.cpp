// The sleep-timer label: icon, remaining time and visibility for the player's sleep values.
#include <gtest/gtest.h>

#include "app/screens/player_stop_watch_label.h"
#include "platform/graphics/attributed_string.h"
#include "platform/graphics/context.h"
#include "platform/system/bundle.h"
#include "platform/uikit/assets.h"

using namespace app;

namespace app {
namespace {

// Feeds the label remaining seconds and reads back its attributed text: an icon attachment
// followed by the time. The first test uses an image it registers itself, the second the one in
// the application's resources. Both change the process-wide image registry and reset it.
TEST(StopWatchLabelTest, TimeTextIconAndVisibility) {
  platform::Assets::registerImage(kSleepIconImage, [] {
    // A plain box of known size, so the attachment's bounds can be checked without the resource
    // files.
    return platform::ImageRenderer(platform::Size{12, 14}).image([](platform::GraphicsContext& c) {
      c.setFillColor(platform::Color::systemGray());
      c.fillRect(platform::Rect{0, 0, 12, 14});
    });
  });
  struct Case {
    std::int64_t remaining;
    std::string text;
    bool hidden;
  };
  // 599 is 9 × 60 + 59, hence "9:59"; hours appear from 3600 on. At the chapter's end the icon
  // stands alone. Zero and below hide the label yet still set a text: −5 leaves 0 minutes and a
  // remainder of −5, as C++ division rounds toward zero.
  const Case cases[] = {
      {599, " 9:59", false}, {3600, " 1:00:00", false}, {59, " 0:59", false}, {86399, " 23:59:59", false},
      {kSleepAtChapterEnd, "", false}, {0, " 0:00", true}, {-5, " 0:-5", true},
  };
  for (const Case& c : cases) {
    // A new label for each case, so neither text nor visibility carries over from the one before.
    auto label = platform::View::make<PLStopWatchLabel>(platform::Rect{0, 0, 120, 30});
    label->update(platform::Value(static_cast<long long>(c.remaining)));
    EXPECT_EQ(label->isHidden(), c.hidden) << c.remaining;
    ASSERT_TRUE(label->attributedText().has_value());
    const auto& text = *label->attributedText();
    // The icon first, lifted 5 points, then the time; centred.
    const auto first = text.attributesAt(0);
    ASSERT_NE(first.attachment, nullptr) << c.remaining;
    EXPECT_EQ(first.attachment->bounds, (platform::Rect{0, 5, 12, 14}));
    // The attachment takes one character: " 9:59" has 5, so the whole is 6 long.
    EXPECT_EQ(text.length(), 1 + c.text.size()) << c.remaining;
    EXPECT_EQ(text.substring({1, c.text.size()}).string(), c.text) << c.remaining;
    ASSERT_TRUE(first.paragraphStyle.has_value());
    EXPECT_EQ(first.paragraphStyle->alignment, platform::TextAlignment::Center);
  }
  platform::Assets::reset();
}

TEST(StopWatchLabelTest, TheShippedIconComesFromTheBundle) {
  platform::Bundle::setMainBundlePath(std::string(PL_SOURCE_DIR) + "/app/screens/resources");
  // Drops any image the other test left, which can happen when one of its ASSERTs returns before
  // its own reset.
  platform::Assets::reset();
  auto label = platform::View::make<PLStopWatchLabel>(platform::Rect{0, 0, 120, 30});
  label->update(platform::Value(599));
  const auto first = label->attributedText()->attributesAt(0);
  ASSERT_NE(first.attachment, nullptr);
  ASSERT_NE(first.attachment->image, nullptr);
  // 14 × 14 also tells the bundle's icon from the 12 × 14 box of the first test.
  EXPECT_EQ(first.attachment->image->size(), (platform::Size{14, 14}));
  platform::Assets::reset();
}

}  // namespace
}  // namespace app
