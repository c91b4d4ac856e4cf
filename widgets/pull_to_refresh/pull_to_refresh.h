// The pull-to-refresh header of a scrolling list. Attached with `addPullToRefreshWithActionHandler`, it
// sits above the content; when the list is pulled down past the header and let go, it shows its spinning
// indicator, keeps itself in view by enlarging the scroll view's top inset, and runs the handler; the
// owner ends the refresh with `stopAnimating`. While idle it shows an arrow drawn in code, a title per
// state and an optional subtitle or last-updated date; a custom view per state replaces all of that.
// The scroll view owns the header as a subview and remembers it weakly; the header points back weakly.
// It observes the scroll view's offset while shown and drops the observation when it leaves its superview.
// Main thread only; the handler runs synchronously on it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/uikit/control.h"
#include "platform/uikit/controls.h"
#include "platform/uikit/scroll_view.h"

namespace widgets {

class WGPullToRefreshView;

enum WGPullToRefreshState : unsigned {
  WGPullToRefreshStateStopped = 0,
  WGPullToRefreshStateTriggered = 1,
  WGPullToRefreshStateLoading = 2,
  WGPullToRefreshStateAll = 10,
};

inline constexpr const char* kPullToRefreshViewKey = "WGPullToRefreshView";
inline constexpr double WGPullToRefreshViewHeight = 60;

// The category on the scroll view: each operation takes the scroll view it works on.
struct WGPullToRefresh {
  static void addPullToRefreshWithActionHandler(platform::ScrollView& scrollView, std::function<void()> actionHandler);
  static void triggerPullToRefresh(platform::ScrollView& scrollView);
  static std::shared_ptr<WGPullToRefreshView> pullToRefreshView(const platform::ScrollView& scrollView);
  static void setPullToRefreshView(platform::ScrollView& scrollView, const std::shared_ptr<WGPullToRefreshView>& view);
  static bool showsPullToRefresh(const platform::ScrollView& scrollView);
  static void setShowsPullToRefresh(platform::ScrollView& scrollView, bool shows);
};

// The arrow drawn in code: a dashed shaft and a head, fading in from the top.
class WGPullToRefreshArrow : public platform::View {
 public:
  using View::View;
  // Gray when none was set.
  platform::Color arrowColor() const;
  void setArrowColor(std::optional<platform::Color> color) { arrowColor_ = color; }
  bool drawsContent() const override { return true; }
  void drawRect(const platform::Rect& rect) override;

 private:
  std::optional<platform::Color> arrowColor_;
};

class WGPullToRefreshView : public platform::View {
 public:
  using Clock = std::chrono::system_clock;
  // Formats the last-updated date (short date and short time by default).
  using DateFormatter = std::function<std::string(Clock::time_point)>;

  // Creates a header with its labels, indicator (gray style) and arrow, state 0.
  static std::shared_ptr<WGPullToRefreshView> make(const platform::Rect& frame);
  explicit WGPullToRefreshView(const platform::Rect& frame);  // use `make`
  ~WGPullToRefreshView() override;

  void startAnimating();
  void stopAnimating();
  void triggerRefresh();

  // Null or empty is stored as ""; `WGPullToRefreshStateAll` sets 0, 1 and 2; other states outside the
  // table are ignored.
  void setTitle(const std::string& title, unsigned state);
  void setSubtitle(const std::string& subtitle, unsigned state);
  void setCustomView(std::shared_ptr<platform::View> view, unsigned state);
  const std::string& titleForState(unsigned state) const { return titles_.at(state); }
  const std::string& subtitleForState(unsigned state) const { return subtitles_.at(state); }

  platform::Color textColor() const;
  void setTextColor(platform::Color color);
  platform::Color arrowColor() const;
  void setArrowColor(std::optional<platform::Color> color);
  std::int64_t activityIndicatorViewStyle() const { return indicatorStyle_; }
  void setActivityIndicatorViewStyle(std::int64_t style);

  std::optional<Clock::time_point> lastUpdatedDate() const { return lastUpdatedDate_; }
  void setLastUpdatedDate(std::optional<Clock::time_point> date);
  const DateFormatter& dateFormatter();
  void setDateFormatter(DateFormatter formatter);
  bool showsDateLabel() const { return showsDateLabel_; }
  void setShowsDateLabel(bool v) { showsDateLabel_ = v; }
  // The subtitle label while the date is shown, else null.
  std::shared_ptr<platform::Label> dateLabel();

  const std::shared_ptr<WGPullToRefreshArrow>& arrow();
  const std::shared_ptr<platform::ActivityIndicatorView>& activityIndicatorView();
  const std::shared_ptr<platform::Label>& titleLabel();
  const std::shared_ptr<platform::Label>& subtitleLabel();

  unsigned state() const { return state_; }
  void setState(unsigned newState);
  const std::function<void()>& pullToRefreshActionHandler() const { return handler_; }
  void setPullToRefreshActionHandler(std::function<void()> h) { handler_ = std::move(h); }
  std::shared_ptr<platform::ScrollView> scrollView() const { return scrollView_.lock(); }
  void setScrollView(const std::shared_ptr<platform::ScrollView>& sv) { scrollView_ = sv; }
  double originalTopInset() const { return originalTopInset_; }
  void setOriginalTopInset(double v) { originalTopInset_ = v; }
  bool isObserving() const { return observing_; }
  bool wasTriggeredByUser() const { return wasTriggeredByUser_; }
  bool showsPullToRefresh() const { return showsPullToRefresh_; }
  void setShowsPullToRefreshFlag(bool v) { showsPullToRefresh_ = v; }

  void layoutSubviews() override;
  void willMoveToSuperview(platform::View* newSuperview) override;
  // The scroll rule, given the new content offset (called by the offset observation).
  void scrollViewDidScroll(platform::Point contentOffset);

 private:
  friend struct WGPullToRefresh;
  void dropReplacedViews(const std::array<std::shared_ptr<platform::View>, 4>& before);
  void startObserving(platform::ScrollView& scrollView);
  void stopObserving(platform::ScrollView& scrollView);
  void setScrollViewContentInset(double top);
  void resetScrollViewContentInset();
  void setScrollViewContentInsetForLoading();
  void rotateArrow(float degrees, bool hide);
  void updateDateLabel();

  std::function<void()> handler_;
  std::weak_ptr<platform::ScrollView> scrollView_;
  unsigned state_ = WGPullToRefreshStateStopped;
  double originalTopInset_ = 0;
  std::shared_ptr<WGPullToRefreshArrow> arrow_;
  std::shared_ptr<platform::ActivityIndicatorView> indicator_;
  std::int64_t indicatorStyle_ = 1;
  std::shared_ptr<platform::Label> titleLabel_;
  std::shared_ptr<platform::Label> subtitleLabel_;
  std::array<std::string, 3> titles_;
  std::array<std::string, 4> subtitles_;
  std::array<std::shared_ptr<platform::View>, 4> viewForState_;
  std::optional<Clock::time_point> lastUpdatedDate_;
  DateFormatter dateFormatter_;
  bool showsDateLabel_ = false;
  bool showsPullToRefresh_ = false;
  bool wasTriggeredByUser_ = false;
  bool observing_ = false;
  platform::ScrollView::ObserverToken offsetToken_ = 0;
};

}  // namespace widgets
