// Scroll views: a content size seen through the bounds, whose origin is the content offset. A drag
// (the view's own pan recogniser, or `setContentOffset`) moves the offset, telling the delegate
// (`scrollViewDidScroll`, begin and end dragging) and every offset observer; a drag may pull past the
// ends (the observers see it) and the offset springs back within the limits when the finger lifts. The
// adjusted content inset adds the safe-area insets to the content inset. A refresh control at the top
// fires when pulled far enough.
// Owned like any view; the delegate is held weakly. Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/uikit/view.h"

namespace platform {

class ScrollView;
class PanGestureRecognizer;
class RefreshControl;

class ScrollViewDelegate {
 public:
  virtual ~ScrollViewDelegate() = default;
  virtual void scrollViewDidScroll(ScrollView&) {}
  virtual void scrollViewWillBeginDragging(ScrollView&) {}
  virtual void scrollViewDidEndDragging(ScrollView&, bool /*willDecelerate*/) {}
  virtual void scrollViewDidEndDecelerating(ScrollView&) {}
  virtual void scrollViewDidEndScrollingAnimation(ScrollView&) {}
};

enum class ContentInsetAdjustmentBehavior { Automatic, ScrollableAxes, Never, Always };

class ScrollView : public View {
 public:
  using Observer = std::function<void(ScrollView&)>;
  using ObserverToken = std::uint64_t;

  explicit ScrollView(const Rect& frame = {});
  ~ScrollView() override;

  Point contentOffset() const { return bounds().origin; }
  void setContentOffset(Point offset, bool animated = false);
  Size contentSize() const { return contentSize_; }
  void setContentSize(Size size);
  EdgeInsets contentInset() const { return contentInset_; }
  void setContentInset(EdgeInsets insets);
  // The content inset plus the safe-area insets (per the adjustment behaviour).
  EdgeInsets adjustedContentInset() const;
  ContentInsetAdjustmentBehavior contentInsetAdjustmentBehavior = ContentInsetAdjustmentBehavior::Automatic;
  EdgeInsets scrollIndicatorInsets;
  // The smallest and largest offsets at rest.
  Point minimumContentOffset() const;
  Point maximumContentOffset() const;

  bool isScrollEnabled() const { return scrollEnabled_; }
  void setScrollEnabled(bool e);
  bool bounces = true;
  bool alwaysBounceVertical = false;
  bool alwaysBounceHorizontal = false;
  bool showsVerticalScrollIndicator = true;
  bool showsHorizontalScrollIndicator = true;
  bool keyboardDismissOnDrag = false;
  bool isDragging() const { return dragging_; }
  bool isTracking() const { return dragging_; }
  bool isDecelerating() const { return false; }

  void setDelegate(std::weak_ptr<ScrollViewDelegate> d) { delegate_ = std::move(d); }
  std::shared_ptr<ScrollViewDelegate> scrollDelegate() const { return delegate_.lock(); }
  // Observers of the offset and of the content size (key-value observation stand-ins).
  ObserverToken addOffsetObserver(Observer o);
  ObserverToken addContentSizeObserver(Observer o);
  void removeObserver(ObserverToken token);

  PanGestureRecognizer* panGestureRecognizer();
  std::shared_ptr<RefreshControl> refreshControl() const { return refreshControl_; }
  void setRefreshControl(std::shared_ptr<RefreshControl> control);

  void didMoveToWindow() override;
  void safeAreaInsetsDidChange() override;

 protected:
  // Called after every offset change, before the delegate and observers.
  virtual void contentOffsetDidChange() {}
  // The pan's actions: the content follows the finger.
  virtual void handlePan();

 private:
  void ensurePan();
  void notifyScroll();
  std::weak_ptr<ScrollViewDelegate> delegate_;
  Size contentSize_;
  EdgeInsets contentInset_;
  bool scrollEnabled_ = true;
  bool dragging_ = false;
  // Whether the drag under way has started a refresh already.
  bool refreshedThisDrag_ = false;
  Point dragStartOffset_;
  double restingTop_ = 0;  // the top offset at rest for the insets last seen
  std::shared_ptr<PanGestureRecognizer> pan_;
  std::shared_ptr<RefreshControl> refreshControl_;
  ObserverToken nextToken_ = 1;
  std::vector<std::pair<ObserverToken, Observer>> offsetObservers_;
  std::vector<std::pair<ObserverToken, Observer>> sizeObservers_;
};

}  // namespace platform
