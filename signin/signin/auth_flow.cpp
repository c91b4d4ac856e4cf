#include "signin/signin/auth_flow.h"

namespace signin {

void SGNCallbackQueue::addCallback(Callback callback) {
  if (!callback) return;
  queue_.push_back(std::move(callback));
  if (pending_ == 0) fire();
}

void SGNCallbackQueue::wait() {
  ++pending_;
  strongSelf_ = shared_from_this();
}

void SGNCallbackQueue::next() {
  if (pending_ == 0) return;
  if (--pending_ == 0) {
    // Let go of ourselves only after the run: the caller may hold no other reference.
    auto self = std::move(strongSelf_);
    strongSelf_.reset();
    fire();
  }
}

void SGNCallbackQueue::reset() {
  queue_.clear();
  pending_ = 0;
  strongSelf_.reset();
}

void SGNCallbackQueue::fire() {
  if (firing_) return;
  auto self = shared_from_this();
  firing_ = true;
  while (pending_ == 0 && !queue_.empty()) {
    Callback callback = std::move(queue_.front());
    queue_.pop_front();
    callback();
  }
  firing_ = false;
}

}  // namespace signin
