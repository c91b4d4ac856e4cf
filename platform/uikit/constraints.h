// Layout constraints as data (first item and attribute, relation, second item and attribute, multiplier,
// constant, priority, identifier, active), made directly, through anchors or from the visual format
// ("H:|-[a]-[b(>=50)]-|", "V:[name(>=padding)]" with metrics, views and align-all options). Active
// constraints are held by the nearest common ancestor of their items, whose layout pass resolves them.
//
// The resolver covers the forms screens write: edges pinned to the superview or its safe-area guide,
// fixed, minimum and maximum widths and heights, horizontal and vertical chains between siblings,
// centring, and sizes from the intrinsic content size; equal-relation constraints of higher priority
// win over lower ones, and an attribute once fixed is not moved by a later one. Frames set directly
// cover everything else. Main thread only.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/uikit/view.h"

namespace platform {

enum class LayoutAttribute { NotAnAttribute, Left, Right, Top, Bottom, Leading, Trailing, Width, Height, CenterX, CenterY };
enum class LayoutRelation { LessThanOrEqual = -1, Equal = 0, GreaterThanOrEqual = 1 };

// Format options: alignment of every view in a visual-format line.
enum LayoutFormatOptions : unsigned {
  AlignNone = 0,
  AlignAllLeft = 1u << 1,
  AlignAllRight = 1u << 2,
  AlignAllTop = 1u << 3,
  AlignAllBottom = 1u << 4,
  AlignAllCenterX = 1u << 9,
  AlignAllCenterY = 1u << 10,
};

inline constexpr double kLayoutPriorityRequired = 1000;
inline constexpr double kLayoutPriorityDefaultHigh = 750;
inline constexpr double kLayoutPriorityDefaultLow = 250;

// A view, or a view's safe-area guide.
struct LayoutItem {
  std::weak_ptr<View> view;
  bool safeArea = false;
  View* get() const { return view.lock().get(); }
  bool empty() const { return view.expired(); }
};

class LayoutConstraint : public std::enable_shared_from_this<LayoutConstraint> {
 public:
  LayoutItem firstItem;
  LayoutAttribute firstAttribute = LayoutAttribute::NotAnAttribute;
  LayoutRelation relation = LayoutRelation::Equal;
  LayoutItem secondItem;
  LayoutAttribute secondAttribute = LayoutAttribute::NotAnAttribute;
  double multiplier = 1;
  double constant = 0;
  double priority = kLayoutPriorityRequired;
  std::string identifier;

  static std::shared_ptr<LayoutConstraint> make(const std::shared_ptr<View>& view1, LayoutAttribute attr1,
                                                LayoutRelation relation, const std::shared_ptr<View>& view2,
                                                LayoutAttribute attr2, double multiplier, double constant);

  bool isActive() const { return holder_ != nullptr; }
  // Activating adds it to the nearest common ancestor of its items; deactivating removes it.
  void setActive(bool active);
  void setConstant(double c);
  static void activateConstraints(const std::vector<std::shared_ptr<LayoutConstraint>>& constraints);
  static void deactivateConstraints(const std::vector<std::shared_ptr<LayoutConstraint>>& constraints);

  // Visual format. Unknown names, or text that cannot be read, raise "InvalidArgumentException" as the
  // platform does (a programming error in the screen).
  static std::vector<std::shared_ptr<LayoutConstraint>> constraintsWithVisualFormat(
      const std::string& format, unsigned options, const std::map<std::string, double>& metrics,
      const std::map<std::string, std::shared_ptr<View>>& views);

  void attachTo(View* holder) { holder_ = holder; }
  View* holder() const { return holder_; }

 private:
  View* holder_ = nullptr;
};

// One anchor of a view or guide; makes constraints against another anchor or a constant.
class LayoutAnchor {
 public:
  LayoutAnchor(LayoutItem item, LayoutAttribute attribute) : item_(std::move(item)), attribute_(attribute) {}
  std::shared_ptr<LayoutConstraint> constraintEqualToAnchor(const LayoutAnchor& other, double constant = 0) const;
  std::shared_ptr<LayoutConstraint> constraintGreaterThanOrEqualToAnchor(const LayoutAnchor& other,
                                                                         double constant = 0) const;
  std::shared_ptr<LayoutConstraint> constraintLessThanOrEqualToAnchor(const LayoutAnchor& other,
                                                                      double constant = 0) const;
  std::shared_ptr<LayoutConstraint> constraintEqualToAnchorMultiplier(const LayoutAnchor& other, double multiplier,
                                                                      double constant = 0) const;
  // Dimensions only.
  std::shared_ptr<LayoutConstraint> constraintEqualToConstant(double c) const;
  std::shared_ptr<LayoutConstraint> constraintGreaterThanOrEqualToConstant(double c) const;
  std::shared_ptr<LayoutConstraint> constraintLessThanOrEqualToConstant(double c) const;

 private:
  std::shared_ptr<LayoutConstraint> build(const LayoutAnchor* other, LayoutRelation r, double m, double c) const;
  LayoutItem item_;
  LayoutAttribute attribute_;
};

// Anchors of a view or of its safe-area guide.
struct Anchors {
  LayoutItem item;
  LayoutAnchor leading() const { return {item, LayoutAttribute::Leading}; }
  LayoutAnchor trailing() const { return {item, LayoutAttribute::Trailing}; }
  LayoutAnchor left() const { return {item, LayoutAttribute::Left}; }
  LayoutAnchor right() const { return {item, LayoutAttribute::Right}; }
  LayoutAnchor top() const { return {item, LayoutAttribute::Top}; }
  LayoutAnchor bottom() const { return {item, LayoutAttribute::Bottom}; }
  LayoutAnchor width() const { return {item, LayoutAttribute::Width}; }
  LayoutAnchor height() const { return {item, LayoutAttribute::Height}; }
  LayoutAnchor centerX() const { return {item, LayoutAttribute::CenterX}; }
  LayoutAnchor centerY() const { return {item, LayoutAttribute::CenterY}; }
};
Anchors anchorsOf(const std::shared_ptr<View>& view);
Anchors safeAreaAnchorsOf(const std::shared_ptr<View>& view);

// Lays out the items of the constraints `holder` keeps (its layoutSubviews calls this).
void resolveConstraints(View& holder);

}  // namespace platform
