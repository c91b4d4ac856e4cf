// The older alert view, for callers that fall back to it where the platform offers no alert controller.
// Whether the alert controller "exists" is a setting here (it does by default), so such fallbacks can be
// taken in tests. The alert view shows as an alert over the key window's front-most controller; its
// buttons are numbered in the order given: the cancel button 0, then each added button. The delegate
// hears which button dismissed it (-1 or any index passed to `dismissWithClickedButtonIndex`).
// Owned by the caller (shared); the delegate is held weakly. Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/uikit/alert.h"

namespace platform {

bool alertControllerAvailable();
void setAlertControllerAvailable(bool available);

class AlertView;

class AlertViewDelegate {
 public:
  virtual ~AlertViewDelegate() = default;
  virtual void alertViewDidDismissWithButtonIndex(AlertView&, std::int64_t /*buttonIndex*/) {}
};

class AlertView : public std::enable_shared_from_this<AlertView> {
 public:
  static std::shared_ptr<AlertView> make(std::string title, std::string message,
                                         std::weak_ptr<AlertViewDelegate> delegate, std::string cancelButtonTitle);
  AlertView(std::string title, std::string message, std::weak_ptr<AlertViewDelegate> delegate,
            std::string cancelButtonTitle);

  const std::string& title() const { return title_; }
  const std::string& message() const { return message_; }
  // The index of the new button.
  std::int64_t addButtonWithTitle(std::string title);
  const std::vector<std::string>& buttonTitles() const { return titles_; }

  // Shows it over the key window's front-most controller; nothing when there is no key window.
  void show();
  bool isVisible() const;
  // Takes it away (when shown) and tells the delegate the index.
  void dismissWithClickedButtonIndex(std::int64_t buttonIndex, bool animated);

 private:
  std::string title_;
  std::string message_;
  std::weak_ptr<AlertViewDelegate> delegate_;
  std::vector<std::string> titles_;
  std::shared_ptr<AlertController> shown_;
};

}  // namespace platform
