// Accessibility posts and notification feedback. There is no assistive technology or vibration motor
// here, so posts and plays are recorded in order for the program's checks to read back. Posts and plays
// may come from any thread (the recorder is locked); nothing here fails.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace platform {

enum class AccessibilityNotification { ScreenChanged, LayoutChanged, Announcement };

struct AccessibilityPost {
  AccessibilityNotification notification;
  std::optional<std::string> argument;  // the announced text, or nothing
  friend bool operator==(const AccessibilityPost&, const AccessibilityPost&) = default;
};

void accessibilityPostNotification(AccessibilityNotification notification,
                                   std::optional<std::string> argument = std::nullopt);
std::vector<AccessibilityPost> recordedAccessibilityPosts();
void clearRecordedAccessibilityPosts();

enum class NotificationFeedbackType { Success = 0, Warning = 1, Error = 2 };

// Plays notification feedback; each play is recorded.
class NotificationFeedbackGenerator {
 public:
  void prepare() { ++prepareCount_; }
  void notificationOccurred(NotificationFeedbackType type);
  int prepareCount() const { return prepareCount_; }

 private:
  int prepareCount_ = 0;
};

std::vector<NotificationFeedbackType> recordedFeedback();
void clearRecordedFeedback();

}  // namespace platform
