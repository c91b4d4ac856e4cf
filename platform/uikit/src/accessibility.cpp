/*
 * Records accessibility posts and haptic feedback in two process-wide lists instead of acting on
 * them, so that a caller can read back what was sent. One mutex guards both lists, which keeps
 * posting, reading and clearing correct from different threads. The readers return copies made
 * under the lock, so a result stays valid after a later post or clear. Clearing one list leaves
 * the other alone.
 */
#include "platform/uikit/accessibility.h"

#include <mutex>

namespace platform {

namespace {
std::mutex gMutex;
std::vector<AccessibilityPost> gPosts;
std::vector<NotificationFeedbackType> gFeedback;
}  // namespace

void accessibilityPostNotification(AccessibilityNotification notification, std::optional<std::string> argument) {
  std::lock_guard<std::mutex> lock(gMutex);
  gPosts.push_back({notification, std::move(argument)});
}

std::vector<AccessibilityPost> recordedAccessibilityPosts() {
  std::lock_guard<std::mutex> lock(gMutex);
  return gPosts;
}

void clearRecordedAccessibilityPosts() {
  std::lock_guard<std::mutex> lock(gMutex);
  gPosts.clear();
}

void NotificationFeedbackGenerator::notificationOccurred(NotificationFeedbackType type) {
  std::lock_guard<std::mutex> lock(gMutex);
  gFeedback.push_back(type);
}

std::vector<NotificationFeedbackType> recordedFeedback() {
  std::lock_guard<std::mutex> lock(gMutex);
  return gFeedback;
}

void clearRecordedFeedback() {
  std::lock_guard<std::mutex> lock(gMutex);
  gFeedback.clear();
}

}  // namespace platform
