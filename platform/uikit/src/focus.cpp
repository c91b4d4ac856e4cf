#include "platform/uikit/focus.h"

#include <algorithm>
#include <memory>

#include "platform/uikit/main_thread.h"
#include "platform/uikit/control.h"
#include "platform/uikit/window.h"

namespace platform {
namespace {

struct RingState {
  std::shared_ptr<Layer> layer;
  std::weak_ptr<View> owner;
  std::weak_ptr<View> around;
};

RingState& ring() {
  static RingState state;
  return state;
}

// Whether a click in the middle of the stop's shown part reaches it: a view in front of it (a panel's
// backdrop, a presented sheet, the mini player over a list) takes it out of the chain.
bool reachable(View& view, const Rect& shown) {
  Window* window = view.window();
  if (!window) return true;
  View* hit = window->hitTest(shown.center());
  return hit && (hit == &view || hit->isDescendantOfView(&view));
}

void collect(View& view, const Rect& clip, std::vector<FocusStop>& out) {
  if (view.isHidden() || view.alpha() < 0.01 || !view.isUserInteractionEnabled()) return;
  const Rect shown = view.convertRectTo(view.bounds(), nullptr).intersection(clip);
  if (shown.isEmpty() && view.clipsToBounds()) return;
  bool search = true;
  if (view.canTakeKeyFocus()) {
    View* ringed = view.keyFocusRingView();
    if (!ringed) ringed = &view;
    const Rect at = ringed->convertRectTo(ringed->bounds(), nullptr);
    // A table whose key row went under another view (a bar, the mini player) stays a stop while the
    // table itself can be reached: its arrows bring the row back.
    const bool reached =
        reachable(view, at.intersection(clip)) || (ringed != &view && !shown.isEmpty() && reachable(view, shown));
    if (!at.intersection(clip).isEmpty() && reached) out.push_back({&view, at});
    // A control's parts are the control; other stops (a table, a bar that opens on a tap) may hold
    // controls of their own.
    search = dynamic_cast<Control*>(&view) == nullptr;
  }
  if (!search) return;
  const Rect inner = view.clipsToBounds() ? shown : clip;
  // A copy: nothing here changes the tree, but the list is the view's own.
  const auto subviews = view.subviews();
  for (const auto& sub : subviews) collect(*sub, inner, out);
}

// Round the view with a gap, so a control's own border stays apart from the ring; inside the bounds of
// a view that clips and of a row (its table clips), where outside would not show.
void place(RingState& state, const View& owner, const View& around) {
  const bool inside = &around != &owner || around.clipsToBounds();
  state.layer->setFrame(inside ? around.bounds() : around.bounds().insetBy(-FocusRing::kOutset, -FocusRing::kOutset));
}

}  // namespace

std::vector<FocusStop> focusChain(View& root) {
  requireMainThread("focusChain");
  Rect clip = root.convertRectTo(root.bounds(), nullptr);
  if (Window* window = root.window()) clip = clip.intersection(window->bounds());
  std::vector<FocusStop> stops;
  collect(root, clip, stops);
  // Lines top to bottom, each left to right; the tree's order decides between equals.
  std::stable_sort(stops.begin(), stops.end(), [](const FocusStop& a, const FocusStop& b) {
    return a.frame.minY() < b.frame.minY();
  });
  std::vector<FocusStop> ordered;
  ordered.reserve(stops.size());
  for (std::size_t i = 0; i < stops.size();) {
    const double middle = stops[i].frame.midY();
    std::size_t end = i + 1;
    while (end < stops.size() && stops[end].frame.minY() < middle) ++end;
    std::stable_sort(stops.begin() + static_cast<std::ptrdiff_t>(i), stops.begin() + static_cast<std::ptrdiff_t>(end),
                     [](const FocusStop& a, const FocusStop& b) { return a.frame.minX() < b.frame.minX(); });
    ordered.insert(ordered.end(), stops.begin() + static_cast<std::ptrdiff_t>(i), stops.begin() + static_cast<std::ptrdiff_t>(end));
    i = end;
  }
  return ordered;
}

// Darker than the tint of buttons and links, so the ring is not taken for one.
Color FocusRing::color() { return Color::rgb255(0, 90, 200); }

void FocusRing::show(View& owner, View& around) {
  requireMainThread("FocusRing::show");
  RingState& state = ring();
  if (!state.layer) {
    state.layer = std::make_shared<Layer>();
    state.layer->setName("focusRing");
    state.layer->setBorderWidth(kWidth);
    state.layer->setBorderColor(color());
    state.layer->setCornerRadius(5);
  }
  state.owner = owner.weak_from_this();
  state.around = around.weak_from_this();
  const std::shared_ptr<Layer>& layer = around.layer();
  if (state.layer->superlayer() != layer.get() || layer->sublayers().back() != state.layer) {
    state.layer->removeFromSuperlayer();
    layer->addSublayer(state.layer);
  }
  place(state, owner, around);
}

void FocusRing::viewDidResize(View& view) {
  RingState& state = ring();
  if (!state.layer || state.around.expired()) return;
  auto around = state.around.lock();
  auto owner = state.owner.lock();
  if (around.get() != &view || !owner) return;
  place(state, *owner, view);
}

void FocusRing::hide() {
  RingState& state = ring();
  state.owner.reset();
  state.around.reset();
  if (state.layer) state.layer->removeFromSuperlayer();
}

View* FocusRing::owner() { return ring().owner.lock().get(); }
View* FocusRing::around() { return ring().around.lock().get(); }

}  // namespace platform
