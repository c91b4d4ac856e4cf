// The in-app browser: a view controller that shows a page in the headless web view with a "Done" button.
// When the person presses Done the controller dismisses itself and tells its delegate
// (`safariViewControllerDidFinish`). A navigation to a URL that is not http(s) (an app's callback scheme)
// is not loaded: it goes to the application's open-URL entry with source application
// "com.apple.SafariViewService".
// Main thread only; the delegate is held weakly.
#pragma once

#include <memory>
#include <string>

#include "platform/uikit/control.h"
#include "platform/uikit/view_controller.h"
#include "platform/webkit/web_view.h"

namespace platform {

class SafariViewController;

class SafariViewControllerDelegate {
 public:
  virtual ~SafariViewControllerDelegate() = default;
  virtual void safariViewControllerDidFinish(SafariViewController&) {}
};

class SafariViewController : public ViewController {
 public:
  static constexpr const char* kDoneTitle = "Done";

  explicit SafariViewController(std::string url);
  ~SafariViewController() override;

  void setDelegate(std::weak_ptr<SafariViewControllerDelegate> delegate) { delegate_ = std::move(delegate); }
  const std::string& initialURL() const { return url_; }
  // Null until the view is loaded.
  const std::shared_ptr<WebView>& webView() const { return webView_; }
  // The person's Done.
  void done();

  void loadView() override;
  void viewDidLayoutSubviews() override;

 private:
  class Navigation;

  std::string url_;
  std::weak_ptr<SafariViewControllerDelegate> delegate_;
  std::shared_ptr<WebView> webView_;
  std::shared_ptr<Button> doneButton_;
  std::shared_ptr<Navigation> navigation_;
  bool finished_ = false;
};

}  // namespace platform
