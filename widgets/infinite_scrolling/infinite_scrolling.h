// The load-more footer of a scrolling list. A screen attaches it to its scroll view with an action
// handler (`addInfiniteScrollingWithActionHandler`); when the list is dragged past the end of its content
// and let go, the footer shows its spinning indicator (or the screen's view for that state) and runs the
// handler, which loads the next page; the screen ends the loading state with `stopAnimating`.
// The scroll view owns the footer as one of its subviews and remembers it weakly; the footer points back
// weakly too. While shown, the footer observes the scroll view's offset and content size, and it drops
// those observations when it leaves its superview, so a scroll view never keeps a dead observer.
// Main thread only; the handler runs synchronously on it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/uikit/controls.h"
#include "platform/uikit/scroll_view.h"

namespace widgets {

class WGInfiniteScrollingView;

// States of the footer. `WGInfiniteScrollingStateAll` is accepted only by `setCustomView`.
enum WGInfiniteScrollingState : unsigned {
  WGInfiniteScrollingStateStopped = 0,
  WGInfiniteScrollingStateTriggered = 1,
  WGInfiniteScrollingStateLoading = 2,
  WGInfiniteScrollingStateAll = 10,
};

// Indicator styles as integers (forwarded to the activity indicator).
enum : std::int64_t {
  WGActivityIndicatorViewStyleWhiteLarge = 0,
  WGActivityIndicatorViewStyleWhite = 1,
  WGActivityIndicatorViewStyleGray = 2,
};

// The key under which a scroll view remembers its footer.
inline constexpr const char* kInfiniteScrollingViewKey = "UIScrollViewInfiniteScrollingView";
// The footer's fixed height, in points.
inline constexpr double WGInfiniteScrollingViewHeight = 60;

// The category on the scroll view: each operation takes the scroll view it works on.
struct WGInfiniteScrolling {
  static void addInfiniteScrollingWithActionHandler(platform::ScrollView& scrollView,
                                                    std::function<void()> actionHandler);
  static void triggerInfiniteScrolling(platform::ScrollView& scrollView);
  static std::shared_ptr<WGInfiniteScrollingView> infiniteScrollingView(const platform::ScrollView& scrollView);
  static void setInfiniteScrollingView(platform::ScrollView& scrollView,
                                       const std::shared_ptr<WGInfiniteScrollingView>& view);
  static bool showsInfiniteScrolling(const platform::ScrollView& scrollView);
  static void setShowsInfiniteScrolling(platform::ScrollView& scrollView, bool shows);
};

class WGInfiniteScrollingView : public platform::View {
 public:
  // Creates a footer with its indicator (gray style), state 0, enabled, no custom views.
  static std::shared_ptr<WGInfiniteScrollingView> make(const platform::Rect& frame);
  explicit WGInfiniteScrollingView(const platform::Rect& frame);  // use `make`
  ~WGInfiniteScrollingView() override;

  void startAnimating();
  void stopAnimating();
  void triggerRefresh();

  // A null view brings back the indicator for that state; `WGInfiniteScrollingStateAll` sets 0, 1 and 2.
  // A state outside 0, 1, 2 and 10 is ignored. Shown from the next change of state.
  void setCustomView(std::shared_ptr<platform::View> view, unsigned state);
  // The custom view for a state (null: the indicator shows).
  std::shared_ptr<platform::View> customViewForState(unsigned state) const;

  std::int64_t activityIndicatorViewStyle() const;
  void setActivityIndicatorViewStyle(std::int64_t style);
  const std::shared_ptr<platform::ActivityIndicatorView>& activityIndicatorView();

  unsigned state() const { return state_; }
  void setState(unsigned newState);
  bool enabled() const { return enabled_; }
  void setEnabled(bool enabled) { enabled_ = enabled; }
  const std::function<void()>& infiniteScrollingHandler() const { return handler_; }
  void setInfiniteScrollingHandler(std::function<void()> handler) { handler_ = std::move(handler); }
  std::shared_ptr<platform::ScrollView> scrollView() const { return scrollView_.lock(); }
  void setScrollView(const std::shared_ptr<platform::ScrollView>& scrollView) { scrollView_ = scrollView; }
  double originalBottomInset() const { return originalBottomInset_; }
  void setOriginalBottomInset(double inset) { originalBottomInset_ = inset; }
  bool isObserving() const { return observing_; }
  bool wasTriggeredByUser() const { return wasTriggeredByUser_; }
  void setWasTriggeredByUser(bool v) { wasTriggeredByUser_ = v; }

  void layoutSubviews() override;
  void willMoveToSuperview(platform::View* newSuperview) override;

  // The scroll rule, given the new content offset (called by the offset observation).
  void scrollViewDidScroll(platform::Point contentOffset);

 private:
  friend struct WGInfiniteScrolling;
  void dropReplacedViews(const std::array<std::shared_ptr<platform::View>, 4>& before);
  void startObserving(platform::ScrollView& scrollView);
  void stopObserving(platform::ScrollView& scrollView);
  void contentSizeDidChange();
  void setScrollViewContentInset(platform::ScrollView& scrollView, double bottom);
  void resetScrollViewContentInset(platform::ScrollView& scrollView);
  void setScrollViewContentInsetForInfiniteScrolling(platform::ScrollView& scrollView);
  void placeCentred(platform::View& view);

  std::function<void()> handler_;
  std::weak_ptr<platform::ScrollView> scrollView_;
  unsigned state_ = WGInfiniteScrollingStateStopped;
  bool enabled_ = true;
  std::shared_ptr<platform::ActivityIndicatorView> indicator_;
  std::int64_t indicatorStyle_ = WGActivityIndicatorViewStyleWhite;
  // Per state 0..3: a custom view, or null for "show the indicator".
  std::array<std::shared_ptr<platform::View>, 4> viewForState_;
  double originalBottomInset_ = 0;
  bool observing_ = false;
  bool wasTriggeredByUser_ = false;
  platform::ScrollView::ObserverToken offsetToken_ = 0;
  platform::ScrollView::ObserverToken sizeToken_ = 0;
};

}  // namespace widgets
