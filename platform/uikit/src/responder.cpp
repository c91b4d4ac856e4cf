/*
 * Keeps the current focus holder in one file-level pointer and moves it between responders, asking
 * both the taker and the holder before anything changes. Touches that a responder does not
 * override climb through nextResponder() until an override takes them or the chain ends.
 */
#include "platform/uikit/responder.h"

#include "platform/uikit/main_thread.h"
#include "platform/uikit/view.h"

namespace platform {

namespace {
Responder* gFirstResponder = nullptr;

// A view draws whether it has the keys (a field's insertion point, a picker's turning wheel): the one
// gaining them and the one losing them are both drawn again.
void markFocusChanged(Responder& responder) {
  if (auto* view = dynamic_cast<View*>(&responder)) view->setNeedsDisplay();
}
}  // namespace

Point Touch::locationInView(const View* v) const {
  return v ? v->convertPointFrom(locationInWindow, nullptr) : locationInWindow;
}

Point Touch::previousLocationInView(const View* v) const {
  return v ? v->convertPointFrom(previousLocationInWindow, nullptr) : previousLocationInWindow;
}

// The pointer does not own its target, so a dying holder must clear it. No resign hook or redraw
// runs here.
Responder::~Responder() {
  if (gFirstResponder == this) gFirstResponder = nullptr;
}

Responder* Responder::current() { return gFirstResponder; }

bool Responder::becomeFirstResponder() {
  requireMainThread("Responder::becomeFirstResponder");
  if (gFirstResponder == this) return true;
  if (!canBecomeFirstResponder()) return false;
  // The old holder goes through its whole resignation first; if it refuses, focus stays where it
  // was.
  if (gFirstResponder && !gFirstResponder->resignFirstResponder()) return false;
  gFirstResponder = this;
  markFocusChanged(*this);
  didBecomeFirstResponder();
  return true;
}

bool Responder::resignFirstResponder() {
  requireMainThread("Responder::resignFirstResponder");
  // Resigning without holding focus counts as success and runs no hook.
  if (gFirstResponder != this) return true;
  if (!canResignFirstResponder()) return false;
  // Cleared before the hook, so code in didResignFirstResponder() already sees no holder.
  gFirstResponder = nullptr;
  markFocusChanged(*this);
  didResignFirstResponder();
  return true;
}

void Responder::touchesBegan(const std::vector<const Touch*>& t, const Event& e) {
  if (auto* n = nextResponder()) n->touchesBegan(t, e);
}
void Responder::touchesMoved(const std::vector<const Touch*>& t, const Event& e) {
  if (auto* n = nextResponder()) n->touchesMoved(t, e);
}
void Responder::touchesEnded(const std::vector<const Touch*>& t, const Event& e) {
  if (auto* n = nextResponder()) n->touchesEnded(t, e);
}
void Responder::touchesCancelled(const std::vector<const Touch*>& t, const Event& e) {
  if (auto* n = nextResponder()) n->touchesCancelled(t, e);
}

}  // namespace platform
