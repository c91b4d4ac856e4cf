/*
 * Creates layout constraints, attaches them to views and turns them into frames. Constraints come
 * from make, from anchors or from a visual format string, and take effect once setActive has
 * stored them on a holder, the view whose layout pass solves them. resolveConstraints then works
 * out positions in the holder's coordinates by passing known values from one constraint to the
 * next, with priority deciding who writes first. It does not solve equations simultaneously: a
 * value once set is not revised by a later equality.
 */
#include "platform/uikit/constraints.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <optional>

#include "platform/foundation/exception.h"
#include "platform/uikit/main_thread.h"

namespace platform {

namespace {

constexpr const char* kInvalidArgument = "InvalidArgumentException";
// The gaps used when a visual format has a bare "-": 8 between two views, 20 between a view and
// its superview.
constexpr double kStandardSpacing = 8;
constexpr double kSuperviewSpacing = 20;

bool horizontal(LayoutAttribute a) {
  switch (a) {
    case LayoutAttribute::Left: case LayoutAttribute::Right: case LayoutAttribute::Leading:
    case LayoutAttribute::Trailing: case LayoutAttribute::Width: case LayoutAttribute::CenterX: return true;
    // Whatever is not listed counts as vertical, and so uses axis index 1 in Target.
    default: return false;
  }
}

// The values index Axis::v, so their order and that array's size of four belong together.
enum Slot { Min, Max, SizeSlot, Center };

Slot slotOf(LayoutAttribute a) {
  switch (a) {
    // Leading is treated as left and trailing as right, with no mirroring for right-to-left
    // layouts.
    case LayoutAttribute::Left: case LayoutAttribute::Leading: case LayoutAttribute::Top: return Min;
    case LayoutAttribute::Right: case LayoutAttribute::Trailing: case LayoutAttribute::Bottom: return Max;
    case LayoutAttribute::Width: case LayoutAttribute::Height: return SizeSlot;
    default: return Center;
  }
}

// One direction of a view's frame, described by four dependent values. Two of them determine the
// rest: a minimum of 10 and a size of 100 give a maximum of 110 and a centre of 60. The axis
// therefore holds none, one or all four values.
struct Axis {
  std::optional<double> v[4];
  // Limits sit beside the four slots and do not count as known values; resolveConstraints applies
  // them at the end.
  std::optional<double> minSize, maxSize;
  int known() const {
    int n = 0;
    for (const auto& x : v) n += x.has_value();
    return n;
  }
  // Completes the other slots once two are known.
  void derive() {
    // One value alone fixes nothing. With two, the matching branch fills in the others: a centre
    // of 50 and a minimum of 20 give a size of 2 * 30 = 60 and a maximum of 80.
    if (known() < 2) return;
    auto& mn = v[Min]; auto& mx = v[Max]; auto& sz = v[SizeSlot]; auto& c = v[Center];
    if (mn && mx) { sz = *mx - *mn; c = (*mn + *mx) / 2; }
    else if (mn && sz) { mx = *mn + *sz; c = *mn + *sz / 2; }
    else if (mx && sz) { mn = *mx - *sz; c = *mx - *sz / 2; }
    else if (c && sz) { mn = *c - *sz / 2; mx = *c + *sz / 2; }
    else if (c && mn) { sz = 2 * (*c - *mn); mx = *mn + *sz; }
    else if (c && mx) { sz = 2 * (*mx - *c); mn = *mx - *sz; }
  }
  std::optional<double> get(Slot s) const { return v[s]; }
  bool set(Slot s, double value) {
    // Refuses a slot that is already filled and an axis that is already determined. The first
    // writer wins, which is how priority takes effect, and false tells the solver that nothing
    // changed.
    if (v[s] || known() >= 2) return false;
    v[s] = value;
    derive();
    return true;
  }
};

// A view whose frame is being worked out. The pointer does not own the view; the entry lives only
// for one call of resolveConstraints.
struct Target {
  View* view;
  Axis axis[2];  // 0: horizontal, 1: vertical
};

// Views in targets are the unknowns. Any other item is read from its present geometry and cannot
// be written.
struct Solver {
  View& holder;
  std::vector<Target> targets;

  Target* target(View* v) {
    // The result points into the vector, so it must not be kept while targets are still being
    // added. resolveConstraints adds them all before it uses any.
    for (auto& t : targets) if (t.view == v) return &t;
    return nullptr;
  }

  // Frame of a fixed item (the holder, its guide, or a view not being laid out) in holder coordinates.
  Rect fixedRect(const LayoutItem& item) const {
    View* v = item.get();
    // The holder contributes its bounds and not its frame, because the solution is expressed in
    // the holder's own coordinates.
    if (v == &holder) return item.safeArea ? holder.safeAreaLayoutGuide()->layoutFrame() : holder.bounds();
    if (!v) return {};
    Rect r = item.safeArea ? v->safeAreaLayoutGuide()->layoutFrame() : v->bounds();
    return v->convertRectTo(r, &holder);
  }

  // Returns nothing while a target's value is still unknown, so the caller can try again in a
  // later sweep. A fixed item has a value from the start.
  std::optional<double> value(const LayoutItem& item, LayoutAttribute a) {
    View* v = item.get();
    if (!item.safeArea) {
      if (Target* t = target(v)) return t->axis[horizontal(a) ? 0 : 1].get(slotOf(a));
    }
    const Rect r = fixedRect(item);
    switch (slotOf(a)) {
      case Min: return horizontal(a) ? r.minX() : r.minY();
      case Max: return horizontal(a) ? r.maxX() : r.maxY();
      case SizeSlot: return horizontal(a) ? r.width() : r.height();
      case Center: return horizontal(a) ? r.midX() : r.midY();
    }
    return std::nullopt;
  }

  bool assign(const LayoutItem& item, LayoutAttribute a, double v) {
    // A safe area is derived from its view, so it can be read but not set. The same goes for an
    // item that is not a target, for which this returns false.
    if (item.safeArea) return false;
    Target* t = target(item.get());
    return t && t->axis[horizontal(a) ? 0 : 1].set(slotOf(a), v);
  }
};

}  // namespace

// Describes view1.attr1 = multiplier * view2.attr2 + constant, or the inequality given by
// relation. Without a view2 the second attribute is cleared, whatever was passed, and the constant
// alone is the limit. The result is not active yet.
std::shared_ptr<LayoutConstraint> LayoutConstraint::make(const std::shared_ptr<View>& view1, LayoutAttribute attr1,
                                                         LayoutRelation relation, const std::shared_ptr<View>& view2,
                                                         LayoutAttribute attr2, double multiplier, double constant) {
  auto c = std::make_shared<LayoutConstraint>();
  c->firstItem.view = view1;
  c->firstAttribute = attr1;
  c->relation = relation;
  if (view2) c->secondItem.view = view2;
  c->secondAttribute = view2 ? attr2 : LayoutAttribute::NotAnAttribute;
  c->multiplier = multiplier;
  c->constant = constant;
  return c;
}

void LayoutConstraint::setActive(bool active) {
  requireMainThread("LayoutConstraint::setActive");
  // Repeating the current state does nothing, so a constraint is not added to its holder twice.
  if (active == isActive()) return;
  if (!active) {
    View* h = holder_;
    // The holder's list may own the last reference, so removal could otherwise destroy this object
    // before holder_ is cleared.
    auto keep = shared_from_this();
    h->removeConstraint(this);
    holder_ = nullptr;
    return;
  }
  View* a = firstItem.get();
  View* b = secondItem.get();
  View* common = nullptr;
  if (!b || b == a) {
    // A view's own size is placed by its superview's layout pass.
    common = a && a->superview() ? a->superview() : a;
  } else {
    // Walks up from the first view until it reaches one that contains the second. That nearest
    // shared ancestor holds the constraint, because both views can be expressed in its
    // coordinates.
    for (View* x = a; x && !common; x = x->superview()) {
      if (b->isDescendantOfView(x)) common = x;
    }
  }
  if (!common) raise(kInvalidArgument, "Unable to activate constraint with items that have no common ancestor");
  holder_ = common;
  common->addConstraint(shared_from_this());
}

void LayoutConstraint::setConstant(double c) {
  constant = c;
  // Asks the holder for a new layout pass; writing the field directly would not. An inactive
  // constraint just stores the value.
  if (holder_) holder_->setNeedsLayout();
}

void LayoutConstraint::activateConstraints(const std::vector<std::shared_ptr<LayoutConstraint>>& constraints) {
  for (const auto& c : constraints) c->setActive(true);
}

void LayoutConstraint::deactivateConstraints(const std::vector<std::shared_ptr<LayoutConstraint>>& constraints) {
  for (const auto& c : constraints) c->setActive(false);
}

// All the anchor methods end here. A null other leaves the second item empty, which the solver
// reads as a constraint against a constant.
std::shared_ptr<LayoutConstraint> LayoutAnchor::build(const LayoutAnchor* other, LayoutRelation r, double m,
                                                      double c) const {
  auto k = std::make_shared<LayoutConstraint>();
  k->firstItem = item_;
  k->firstAttribute = attribute_;
  k->relation = r;
  if (other) {
    k->secondItem = other->item_;
    k->secondAttribute = other->attribute_;
  }
  k->multiplier = m;
  k->constant = c;
  return k;
}

std::shared_ptr<LayoutConstraint> LayoutAnchor::constraintEqualToAnchor(const LayoutAnchor& o, double c) const {
  return build(&o, LayoutRelation::Equal, 1, c);
}
std::shared_ptr<LayoutConstraint> LayoutAnchor::constraintGreaterThanOrEqualToAnchor(const LayoutAnchor& o, double c) const {
  return build(&o, LayoutRelation::GreaterThanOrEqual, 1, c);
}
std::shared_ptr<LayoutConstraint> LayoutAnchor::constraintLessThanOrEqualToAnchor(const LayoutAnchor& o, double c) const {
  return build(&o, LayoutRelation::LessThanOrEqual, 1, c);
}
std::shared_ptr<LayoutConstraint> LayoutAnchor::constraintEqualToAnchorMultiplier(const LayoutAnchor& o, double m,
                                                                                  double c) const {
  return build(&o, LayoutRelation::Equal, m, c);
}
std::shared_ptr<LayoutConstraint> LayoutAnchor::constraintEqualToConstant(double c) const {
  return build(nullptr, LayoutRelation::Equal, 1, c);
}
std::shared_ptr<LayoutConstraint> LayoutAnchor::constraintGreaterThanOrEqualToConstant(double c) const {
  return build(nullptr, LayoutRelation::GreaterThanOrEqual, 1, c);
}
std::shared_ptr<LayoutConstraint> LayoutAnchor::constraintLessThanOrEqualToConstant(double c) const {
  return build(nullptr, LayoutRelation::LessThanOrEqual, 1, c);
}

// The flag in LayoutItem selects the view's own edges or, when true, those of its safe area.
Anchors anchorsOf(const std::shared_ptr<View>& view) { return Anchors{LayoutItem{view, false}}; }
Anchors safeAreaAnchorsOf(const std::shared_ptr<View>& view) { return Anchors{LayoutItem{view, true}}; }

// Solves in stages: collect the unknown views, gather constant size limits, spread equalities and
// intrinsic sizes, apply inequalities, then fill gaps from the current frames and set the new
// ones. A label pinned 20 from the holder's left, with an intrinsic size of 80 by 30, gets x = 20,
// width 80, height 30 and keeps its present y.
void resolveConstraints(View& holder) {
  std::vector<std::shared_ptr<LayoutConstraint>> list = holder.constraints();
  // Higher priorities come first and so claim a slot before lower ones. The sort is stable, so
  // constraints of equal priority keep the order in which the holder has them.
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a->priority > b->priority; });
  Solver s{holder, {}};
  auto addTarget = [&](const LayoutItem& item) {
    View* v = item.get();
    // The holder is the fixed reference, so it is not an unknown. The lookup keeps a view named by
    // several constraints to a single entry.
    if (!v || v == &holder || item.safeArea || s.target(v)) return;
    s.targets.push_back(Target{v, {}});
  };
  for (const auto& c : list) addTarget(c->firstItem);
  for (const auto& c : list) {
    // A view that appears only as a second item is solved for if it is a direct child of the
    // holder and has opted out of autoresizing. Otherwise its current frame is taken as given.
    if (!c->secondItem.empty() && !c->secondItem.safeArea && c->secondItem.get() != &holder &&
        c->secondItem.get()->superview() == &holder && !c->secondItem.get()->translatesAutoresizingMaskIntoConstraints()) {
      addTarget(c->secondItem);
    }
  }
  // Size limits from inequalities with a constant.
  for (const auto& c : list) {
    if (c->relation == LayoutRelation::Equal || !c->secondItem.empty()) continue;
    Target* t = c->firstItem.safeArea ? nullptr : s.target(c->firstItem.get());
    if (!t || slotOf(c->firstAttribute) != SizeSlot) continue;
    Axis& ax = t->axis[horizontal(c->firstAttribute) ? 0 : 1];
    // The tightest limit wins: minimums of 50 and 80 leave 80, and maximums of 200 and 120 leave
    // 120. A minimum starts from 0, so a negative one has no effect.
    if (c->relation == LayoutRelation::GreaterThanOrEqual) ax.minSize = std::max(ax.minSize.value_or(0), c->constant);
    else ax.maxSize = std::min(ax.maxSize.value_or(c->constant), c->constant);
  }
  // Makes one pass over the equalities and reports whether any slot was filled. A constraint whose
  // two sides are both known is left alone, even if they disagree.
  auto applyEqualities = [&] {
    bool progress = false;
    for (const auto& c : list) {
      if (c->relation != LayoutRelation::Equal) continue;
      if (c->secondItem.empty()) {
        progress |= s.assign(c->firstItem, c->firstAttribute, c->constant);
        continue;
      }
      auto first = s.value(c->firstItem, c->firstAttribute);
      auto second = s.value(c->secondItem, c->secondAttribute);
      // Works in either direction. For a.left = b.right + 8, a known b.right of 100 gives a.left =
      // 108, and a known a.left of 108 gives b.right = 100. The reverse needs a multiplier other
      // than 0 because it divides by it.
      if (!first && second) progress |= s.assign(c->firstItem, c->firstAttribute, c->multiplier * *second + c->constant);
      else if (first && !second && c->multiplier != 0)
        progress |= s.assign(c->secondItem, c->secondAttribute, (*first - c->constant) / c->multiplier);
    }
    return progress;
  };
  // Supplies one natural size and returns, so that the equalities can use it before another size
  // is assumed. Filling them all at once could fix a size that a constraint was about to
  // determine.
  auto fillOneIntrinsic = [&] {
    for (auto& t : s.targets) {
      const Size intrinsic = t.view->intrinsicContentSize();
      for (int a = 0; a < 2; ++a) {
        Axis& ax = t.axis[a];
        if (ax.known() >= 2 || ax.v[SizeSlot]) continue;
        const double size = a == 0 ? intrinsic.width : intrinsic.height;
        // A negative intrinsic size means the view has none. It is then used only if a minimum
        // exists, and the minimum takes its place: -1 with a minimum of 40 gives 40.
        if (size >= 0 || ax.minSize) {
          ax.set(SizeSlot, std::max(size, ax.minSize.value_or(0)));
          return true;
        }
      }
    }
    return false;
  };
  // Equalities are repeated until a sweep changes nothing, and only then is a size assumed. The
  // loop ends when neither step makes progress, or after 64 rounds.
  for (int guard = 0; guard < 64; ++guard) {
    if (applyEqualities()) continue;
    if (!fillOneIntrinsic()) break;
  }
  // Inequalities between items: a value that breaks one is moved to its limit.
  for (const auto& c : list) {
    if (c->relation == LayoutRelation::Equal || c->secondItem.empty()) continue;
    Target* t = c->firstItem.safeArea ? nullptr : s.target(c->firstItem.get());
    if (!t) continue;
    auto second = s.value(c->secondItem, c->secondAttribute);
    Axis& ax = t->axis[horizontal(c->firstAttribute) ? 0 : 1];
    const Slot slot = slotOf(c->firstAttribute);
    if (!second) continue;
    const double limit = c->multiplier * *second + c->constant;
    auto current = ax.get(slot);
    // An axis that is still open takes the limit as if the relation were an equality, so left >=
    // other.right + 8 with the other's right edge at 100 puts left at 108.
    if (!current && ax.known() < 2) {
      ax.set(slot, limit);
      continue;
    }
    if (!current) continue;
    const bool broken = c->relation == LayoutRelation::GreaterThanOrEqual ? *current < limit : *current > limit;
    if (!broken) continue;
    // A size is not changed here but recorded as a limit, which the last loop applies together
    // with the constant ones.
    if (slot == SizeSlot) {
      if (c->relation == LayoutRelation::GreaterThanOrEqual) ax.minSize = std::max(ax.minSize.value_or(0), limit);
      else ax.maxSize = limit;
    }
  }
  for (auto& t : s.targets) {
    // The present frame, converted to the holder's coordinates, supplies whatever the constraints
    // left open.
    const Rect frame = t.view->superview() ? t.view->superview()->convertRectTo(t.view->frame(), &holder) : t.view->frame();
    for (int a = 0; a < 2; ++a) {
      Axis& ax = t.axis[a];
      // The size is filled in before the position. After these two steps the axis is fully
      // determined, which is why the values below can be read without a check.
      if (!ax.v[SizeSlot] && ax.known() < 2) ax.set(SizeSlot, a == 0 ? frame.width() : frame.height());
      if (ax.known() < 2) ax.set(Min, a == 0 ? frame.minX() : frame.minY());
      // Conflicting edges can give a negative size, such as left 100 and right 80, and it becomes
      // 0. The maximum is applied after the minimum and so wins when the two contradict each
      // other.
      double size = std::max(0.0, *ax.v[SizeSlot]);
      if (ax.minSize) size = std::max(size, *ax.minSize);
      if (ax.maxSize) size = std::min(size, *ax.maxSize);
      if (size != *ax.v[SizeSlot]) {
        // Keep the edge that was pinned: the leading one when both or neither were.
        const double mn = *ax.v[Min];
        // Written directly because set refuses a determined axis, so the dependent slots have to
        // be updated by hand. A minimum of 10 and a size of 100 cut to 60 give a maximum of 70 and
        // a centre of 40.
        ax.v[SizeSlot] = size;
        ax.v[Max] = mn + size;
        ax.v[Center] = mn + size / 2;
      }
    }
    Rect r(*t.axis[0].v[Min], *t.axis[1].v[Min], *t.axis[0].v[SizeSlot], *t.axis[1].v[SizeSlot]);
    // A frame belongs to the coordinates of the view's own superview, so a target nested deeper
    // than the holder's children is converted first.
    if (View* parent = t.view->superview(); parent && parent != &holder) r = parent->convertRectFrom(r, &holder);
    t.view->setFrame(r);
  }
}

// ---- Visual format

namespace {

// One condition from a visual format, such as ">=50@750". When view is set, the size is compared
// with that view's and the constant is not used.
struct Predicate {
  LayoutRelation relation = LayoutRelation::Equal;
  double constant = 0;
  std::shared_ptr<View> view;  // equal to another view's size
  double priority = kLayoutPriorityRequired;
};

// A cursor over a format string from which all white space has been removed. It keeps references
// to the string and the two maps, so they must outlive it.
class FormatReader {
 public:
  FormatReader(const std::string& f, const std::map<std::string, double>& metrics,
               const std::map<std::string, std::shared_ptr<View>>& views)
      : f_(f), metrics_(metrics), views_(views) {}

  bool eof() const { return i_ >= f_.size(); }
  // Returns a null character at the end, so take and the character tests need no bounds check of
  // their own.
  char peek() const { return eof() ? '\0' : f_[i_]; }
  bool take(char c) {
    if (peek() != c) return false;
    ++i_;
    return true;
  }
  void expect(char c) {
    if (!take(c)) fail(std::string("expected '") + c + "'");
  }
  // Reports the current position, which counts characters in the stripped string and not in the
  // one the caller wrote.
  [[noreturn]] void fail(const std::string& why) const {
    raise(kInvalidArgument, "Unable to parse constraint format: %@ at %@ in \"%@\"", why, std::to_string(i_), f_);
  }
  std::string name() {
    // Returns an empty string and consumes nothing when the next character cannot be part of a
    // name; the lookup that follows decides what that means.
    const std::size_t start = i_;
    while (!eof() && (std::isalnum(static_cast<unsigned char>(peek())) || peek() == '_')) ++i_;
    return f_.substr(start, i_ - start);
  }
  std::optional<double> number() {
    const std::size_t start = i_;
    if (peek() == '-' || peek() == '+') ++i_;
    while (!eof() && (std::isdigit(static_cast<unsigned char>(peek())) || peek() == '.')) ++i_;
    if (i_ == start) return std::nullopt;
    return std::stod(f_.substr(start, i_ - start));
  }
  double constantOrMetric() {
    // Only a leading digit selects a literal number; anything else is looked up as a metric name,
    // and an unknown name raises.
    if (std::isdigit(static_cast<unsigned char>(peek()))) return *number();
    const std::string n = name();
    auto it = metrics_.find(n);
    if (it == metrics_.end()) fail("unknown metric '" + n + "'");
    return it->second;
  }
  Predicate predicate() {
    Predicate p;
    // The relation may be left out, in which case the default of Equal stays: "(100)" means the
    // same as "(==100)".
    if (take('=')) { expect('='); p.relation = LayoutRelation::Equal; }
    else if (take('>')) { expect('='); p.relation = LayoutRelation::GreaterThanOrEqual; }
    else if (take('<')) { expect('='); p.relation = LayoutRelation::LessThanOrEqual; }
    if (std::isalpha(static_cast<unsigned char>(peek()))) {
      const std::size_t save = i_;
      const std::string n = name();
      // A name found in both maps is taken as the metric. If it is not a view, the cursor goes
      // back to where the name began so that constantOrMetric can read it again.
      if (auto v = views_.find(n); v != views_.end() && !metrics_.count(n)) p.view = v->second;
      else { i_ = save; p.constant = constantOrMetric(); }
    } else {
      p.constant = constantOrMetric();
    }
    if (take('@')) p.priority = constantOrMetric();
    return p;
  }
  std::vector<Predicate> predicateList() {
    std::vector<Predicate> list;
    expect('(');
    // Reads at least one predicate. "(>=50,<=100@750)" gives two, and the priority applies to the
    // second alone.
    do { list.push_back(predicate()); } while (take(','));
    expect(')');
    return list;
  }
  std::shared_ptr<View> view(const std::string& n) const {
    auto it = views_.find(n);
    if (it == views_.end()) raise(kInvalidArgument, "Unknown view name '%@' in constraint format \"%@\"", n, f_);
    return it->second;
  }

 private:
  const std::string& f_;
  const std::map<std::string, double>& metrics_;
  const std::map<std::string, std::shared_ptr<View>>& views_;
  std::size_t i_ = 0;
};

}  // namespace

// Turns one line of visual format into inactive constraints, reading from left to right.
// "|-[a(100)]-[b]" gives a.width = 100, a.leading = superview.leading + 20 and b.leading =
// a.trailing + 8. Spacing is read right after a view and used when the next view or the closing
// bar is reached.
std::vector<std::shared_ptr<LayoutConstraint>> LayoutConstraint::constraintsWithVisualFormat(
    const std::string& format, unsigned options, const std::map<std::string, double>& metrics,
    const std::map<std::string, std::shared_ptr<View>>& views) {
  std::string f;
  // Stripping white space first means that none of the reading steps has to skip it.
  for (char c : format) if (!std::isspace(static_cast<unsigned char>(c))) f += c;
  FormatReader r(f, metrics, views);
  bool vertical = false;
  if (f.rfind("V:", 0) == 0) { vertical = true; r.take('V'); r.take(':'); }
  else if (f.rfind("H:", 0) == 0) { r.take('H'); r.take(':'); }
  // The prefix only changes which three attributes are used; the parsing is the same in both
  // directions. Without a prefix the line is horizontal.
  const LayoutAttribute lead = vertical ? LayoutAttribute::Top : LayoutAttribute::Leading;
  const LayoutAttribute trail = vertical ? LayoutAttribute::Bottom : LayoutAttribute::Trailing;
  const LayoutAttribute dim = vertical ? LayoutAttribute::Height : LayoutAttribute::Width;
  std::vector<std::shared_ptr<LayoutConstraint>> out;
  std::vector<std::shared_ptr<View>> line;

  // A connection: none (adjacent), "-" (standard), or "-N-" / "-(pred)-".
  auto connection = [&](bool toSuperview, std::vector<Predicate>& spacing) -> bool {
    // With no dash the two sides touch: a default Predicate is an equality with a constant of 0.
    if (!r.take('-')) { spacing = {Predicate{}}; return false; }
    // A dash directly followed by a view or a bar asks for the standard gap. Anything else must be
    // a value or a list in parentheses, closed by a second dash.
    if (r.peek() == '[' || r.peek() == '|') {
      Predicate p;
      p.constant = toSuperview ? kSuperviewSpacing : kStandardSpacing;
      spacing = {p};
      return true;
    }
    if (r.peek() == '(') spacing = r.predicateList();
    else { Predicate p; p.constant = r.constantOrMetric(); if (r.take('@')) p.priority = r.constantOrMetric(); spacing = {p}; }
    r.expect('-');
    return true;
  };
  auto addSpacing = [&](const std::shared_ptr<View>& a, LayoutAttribute aAttr, const std::shared_ptr<View>& b,
                        LayoutAttribute bAttr, const std::vector<Predicate>& spacing) {
    // b.attr = a.attr + spacing
    for (const auto& p : spacing) {
      // The later view is the first item, so a positive spacing moves it away from the earlier
      // one. Each predicate makes its own constraint, so "-(>=8,<=20)-" yields two.
      auto c = make(b, bAttr, p.relation, a, aAttr, 1, p.constant);
      c->priority = p.priority;
      out.push_back(c);
    }
  };

  bool leadingSuperview = r.take('|');
  std::vector<Predicate> spacing;
  bool hadConnection = false;
  if (leadingSuperview) hadConnection = connection(true, spacing);
  std::shared_ptr<View> previous;
  while (r.take('[')) {
    auto v = r.view(r.name());
    if (r.peek() == '(') {
      for (const auto& p : r.predicateList()) {
        auto c = p.view ? make(v, dim, p.relation, p.view, dim, 1, 0) : make(v, dim, p.relation, nullptr,
                                                                               LayoutAttribute::NotAnAttribute, 1, p.constant);
        c->priority = p.priority;
        out.push_back(c);
      }
    }
    r.expect(']');
    if (previous) {
      addSpacing(previous, trail, v, lead, spacing);
    } else if (leadingSuperview) {
      // The bar stands for the superview the view has now, so the view must have been added to one
      // before the format is parsed.
      auto parent = v->superviewShared();
      if (!parent) raise(kInvalidArgument, "Constraint format \"%@\" refers to the superview of a view without one", f);
      (void)hadConnection;
      addSpacing(parent, lead, v, lead, spacing);
    }
    line.push_back(v);
    previous = v;
    // A bar straight after the bracket means no gap to the superview's edge.
    if (r.peek() == '|') {
      spacing = {Predicate{}};
    } else {
      // Reads ahead before it is known whether a view or the superview follows, and so uses the
      // gap between views for a bare dash.
      connection(false, spacing);
    }
    if (r.take('|')) {
      auto parent = v->superviewShared();
      if (!parent) raise(kInvalidArgument, "Constraint format \"%@\" refers to the superview of a view without one", f);
      // superview.trail = v.trail + spacing
      for (const auto& p : spacing) {
        // A single spacing of 8 becomes 20 in front of the closing bar, so "[b]-|" leaves 20
        // between the view and the superview's edge.
        const double gap = (p.constant == kStandardSpacing && spacing.size() == 1) ? kSuperviewSpacing : p.constant;
        // The superview's edge is the first item here, which makes a positive gap point inwards.
        auto c = make(parent, trail, p.relation, v, trail, 1, gap);
        c->priority = p.priority;
        out.push_back(c);
      }
      // The closing bar ends the line; text after it is caught by the end-of-string check below.
      break;
    }
  }
  if (!r.eof()) r.fail("unexpected text");
  if (line.empty()) r.fail("no view");
  const std::pair<unsigned, LayoutAttribute> aligns[] = {
      {AlignAllLeft, LayoutAttribute::Left}, {AlignAllRight, LayoutAttribute::Right},
      {AlignAllTop, LayoutAttribute::Top}, {AlignAllBottom, LayoutAttribute::Bottom},
      {AlignAllCenterX, LayoutAttribute::CenterX}, {AlignAllCenterY, LayoutAttribute::CenterY}};
  for (const auto& [bit, attr] : aligns) {
    // The options are bits, so several alignments can be asked for at once.
    if (!(options & bit)) continue;
    // Each further view is aligned with the first one, not with its neighbour. A line with a
    // single view gets no alignment constraint.
    for (std::size_t i = 1; i < line.size(); ++i) out.push_back(make(line[i], attr, LayoutRelation::Equal, line[0], attr, 1, 0));
  }
  return out;
}

}  // namespace platform
