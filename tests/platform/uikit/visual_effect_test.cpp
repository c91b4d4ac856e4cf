#include <gtest/gtest.h>

#include <thread>

#include "platform/uikit/accessibility.h"
#include "platform/uikit/motion_effect.h"
#include "platform/uikit/visual_effect_view.h"
#include "tests/platform/uikit/kit_fixture.h"

namespace platform {
namespace {

class VisualEffectTest : public kittest::KitTest {};

TEST_F(VisualEffectTest, ContentViewFillsTheEffectViewAndKeepsTheEffect) {
  auto view = std::make_shared<VisualEffectView>(BlurEffectStyle::Dark);
  view->setFrame(Rect(10, 10, 100, 50));
  auto label = View::make(Rect(0, 0, 10, 10));
  view->contentView().addSubview(label);
  EXPECT_EQ(view->contentView().superview(), view.get());
  EXPECT_EQ(view->contentView().frame(), Rect(0, 0, 100, 50));
  view->setBounds(Rect(0, 0, 84, 84));
  EXPECT_EQ(view->contentView().frame(), Rect(0, 0, 84, 84));
  EXPECT_EQ(view->effect(), BlurEffectStyle::Dark);
  view->setEffect(std::nullopt);
  EXPECT_FALSE(view->effect());
}

TEST_F(VisualEffectTest, MotionEffectsAreKeptOnTheViewUntilRemoved) {
  auto view = View::make(Rect(0, 0, 10, 10));
  EXPECT_TRUE(motionEffects(*view).empty());
  MotionEffectGroup group;
  group.motionEffects = {{"center.x", MotionEffectType::TiltAlongHorizontalAxis, -10, 10}};
  addMotionEffect(*view, group);
  addMotionEffect(*view, group);
  EXPECT_EQ(motionEffects(*view), (std::vector<MotionEffectGroup>{group, group}));
  removeMotionEffects(*view);
  EXPECT_TRUE(motionEffects(*view).empty());
}

TEST_F(VisualEffectTest, AccessibilityPostsAndFeedbackAreRecordedInOrderFromAnyThread) {
  clearRecordedAccessibilityPosts();
  clearRecordedFeedback();
  accessibilityPostNotification(AccessibilityNotification::ScreenChanged);
  std::thread([] {
    accessibilityPostNotification(AccessibilityNotification::Announcement, "Saved");
    NotificationFeedbackGenerator().notificationOccurred(NotificationFeedbackType::Error);
  }).join();
  NotificationFeedbackGenerator generator;
  generator.prepare();
  generator.notificationOccurred(NotificationFeedbackType::Warning);
  EXPECT_EQ(generator.prepareCount(), 1);
  EXPECT_EQ(recordedAccessibilityPosts(), (std::vector<AccessibilityPost>{
                                              {AccessibilityNotification::ScreenChanged, std::nullopt},
                                              {AccessibilityNotification::Announcement, "Saved"}}));
  EXPECT_EQ(recordedFeedback(), (std::vector<NotificationFeedbackType>{NotificationFeedbackType::Error,
                                                                       NotificationFeedbackType::Warning}));
  clearRecordedAccessibilityPosts();
  EXPECT_TRUE(recordedAccessibilityPosts().empty());
}

}  // namespace
}  // namespace platform
