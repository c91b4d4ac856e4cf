// Views that follow a URL-session task of the HTTP client: an activity indicator that spins while the
// task runs and a refresh control that refreshes while it runs (both driven by the client's task
// notifications, "com.httpclient.networking.task.resume" / ".suspend" / ".complete"), and a progress
// view that follows the task's sent or received bytes.
//
// State: one notification observer per indicator or refresh control, and the progress view's animated
// flags and byte observations, kept on the view (associated values). Observers hold their view weakly.
//
// Threads: call on the main thread. Notifications and byte changes may come from other threads; the
// views are changed asynchronously on the main queue.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/net/url_session_task.h"
#include "platform/uikit/controls.h"

namespace httpclient {

class HCActivityIndicatorViewNotificationObserver {
 public:
  explicit HCActivityIndicatorViewNotificationObserver(std::weak_ptr<platform::ActivityIndicatorView> view)
      : activityIndicatorView_(std::move(view)) {}
  ~HCActivityIndicatorViewNotificationObserver();
  HCActivityIndicatorViewNotificationObserver(const HCActivityIndicatorViewNotificationObserver&) = delete;
  HCActivityIndicatorViewNotificationObserver& operator=(const HCActivityIndicatorViewNotificationObserver&) = delete;

  std::shared_ptr<platform::ActivityIndicatorView> activityIndicatorView() const { return activityIndicatorView_.lock(); }
  void setAnimatingWithStateOfTask(const std::shared_ptr<platform::URLSessionTask>& task);
  void hc_startAnimating();
  void hc_stopAnimating();

 private:
  std::weak_ptr<platform::ActivityIndicatorView> activityIndicatorView_;
};

class HCRefreshControlNotificationObserver {
 public:
  explicit HCRefreshControlNotificationObserver(std::weak_ptr<platform::RefreshControl> control)
      : refreshControl_(std::move(control)) {}
  ~HCRefreshControlNotificationObserver();
  HCRefreshControlNotificationObserver(const HCRefreshControlNotificationObserver&) = delete;
  HCRefreshControlNotificationObserver& operator=(const HCRefreshControlNotificationObserver&) = delete;

  std::shared_ptr<platform::RefreshControl> refreshControl() const { return refreshControl_.lock(); }
  void setRefreshingWithStateOfTask(const std::shared_ptr<platform::URLSessionTask>& task);
  void hc_beginRefreshing();
  void hc_endRefreshing();

 private:
  std::weak_ptr<platform::RefreshControl> refreshControl_;
};

struct HCActivityIndicatorViewNetworking {
  static constexpr const char* kObserverKey = "hc_notificationObserver";
  // A running task starts the indicator at once, any other state but completed stops it; later
  // notifications of that task drive it. No task or a completed one leaves it as it is.
  static void setAnimatingWithStateOfTask(const std::shared_ptr<platform::ActivityIndicatorView>& view,
                                          const std::shared_ptr<platform::URLSessionTask>& task);
  static std::shared_ptr<HCActivityIndicatorViewNotificationObserver> hc_notificationObserver(
      const std::shared_ptr<platform::ActivityIndicatorView>& view);
};

struct HCRefreshControlNetworking {
  static constexpr const char* kObserverKey = "hc_notificationObserver";
  // A running task begins refreshing and is followed; any other state (or no task) ends it.
  static void setRefreshingWithStateOfTask(const std::shared_ptr<platform::RefreshControl>& control,
                                           const std::shared_ptr<platform::URLSessionTask>& task);
  static std::shared_ptr<HCRefreshControlNotificationObserver> hc_notificationObserver(
      const std::shared_ptr<platform::RefreshControl>& control);
};

struct HCProgressViewNetworking {
  static constexpr const char* kUploadAnimatedKey = "hc_uploadProgressAnimated";
  static constexpr const char* kDownloadAnimatedKey = "hc_downloadProgressAnimated";

  // Until the task completes, the progress follows sent ÷ expected (single precision) whenever at least
  // one byte is expected; a completed task is ignored.
  static void setProgressWithUploadProgressOfTask(const std::shared_ptr<platform::ProgressView>& view,
                                                  const std::shared_ptr<platform::URLSessionTask>& task, bool animated);
  static void setProgressWithDownloadProgressOfTask(const std::shared_ptr<platform::ProgressView>& view,
                                                    const std::shared_ptr<platform::URLSessionTask>& task, bool animated);
  static bool hc_uploadProgressAnimated(const platform::ProgressView& view);
  static void hc_setUploadProgressAnimated(platform::ProgressView& view, bool animated);
  static bool hc_downloadProgressAnimated(const platform::ProgressView& view);
  static void hc_setDownloadProgressAnimated(platform::ProgressView& view, bool animated);
};

}  // namespace httpclient
