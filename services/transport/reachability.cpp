/*
 * Keeps the latest network flags and answers questions about them. The constructor queues one read
 * of the current flags and installs a callback for later changes; both write the shared State on
 * the serial queue, and the accessors go through the same queue with sync, so no lock is needed.
 * If no reachability object can be made, the flags stay 0 until a setter changes them.
 */
#include "services/transport/reachability.h"

#include <netinet/in.h>

#include <cstring>

#include "services/transport/console_log.h"

namespace services {
namespace {

constexpr const char* kQueueNotSet = "The reachability queue wasn't set.";
constexpr const char* kChanged = "Reachability changed, new flags: %d";
constexpr const char* kInitial = "Initial reachability flags determined: %d";

}  // namespace

// Masks both bits and compares with one: if both are set, the masked value is not equal to
// Reachable alone and the result is false.
bool TLMFlagsAreReachable(platform::ReachabilityFlags flags) {
  return (flags & (platform::kReachabilityFlagsReachable | platform::kReachabilityFlagsConnectionRequired)) ==
         platform::kReachabilityFlagsReachable;
}

bool TLMFlagsAreCellular(platform::ReachabilityFlags flags) { return (flags & platform::kReachabilityFlagsIsWWAN) != 0; }

std::shared_ptr<TLMReachability> TLMReachability::sharedInstance() {
  static auto instance = std::make_shared<TLMReachability>();
  return instance;
}

platform::ReachabilityFlags TLMReachability::currentFlags() { return sharedInstance()->flagsNow(); }

TLMReachability::TLMReachability() : queue_(platform::DispatchQueue::serial(kQueueLabel)) {
  sockaddr_in zero{};
  zero.sin_family = AF_INET;
  reachability_ = platform::Reachability::withAddress(reinterpret_cast<const sockaddr*>(&zero));
  if (!reachability_) {
    TLMWriteConsoleLog(kTLMCodeReachability, 3, kQueueNotSet);
    return;
  }
  auto state = state_;
  // Captures the State and not this, so a late callback still has valid memory after the object is
  // gone.
  reachability_->setCallback([state](platform::ReachabilityFlags flags) {
    TLMWriteConsoleLog(kTLMCodeTrace, kTLMTraceLevel, kChanged, static_cast<int>(flags));
    if (state->callbackFlags != flags) state->callbackFlags = flags;
  });
  // Puts the callback on the queue that guards State, which is what lets it write without a sync.
  reachability_->setDispatchQueue(queue_);
  auto reachability = reachability_;
  // Queued so that the constructor doesn't wait for the read. The queue is serial, so a later
  // flagsNow or setFlags runs after it, and its result can't overwrite a value set through
  // setFlags.
  queue_->async([state, reachability] { state->flags = reachability->flags(); });
}

platform::ReachabilityFlags TLMReachability::flagsNow() {
  platform::ReachabilityFlags flags = 0;
  queue_->sync([&] { flags = state_->callbackFlags ? state_->callbackFlags : state_->flags; });
  TLMWriteConsoleLog(kTLMCodeTrace, kTLMTraceLevel, kInitial, static_cast<int>(flags));
  return flags;
}

void TLMReachability::setCallbackFlags(platform::ReachabilityFlags flags) {
  queue_->sync([&] {
    if (state_->callbackFlags != flags) state_->callbackFlags = flags;
  });
}

platform::ReachabilityFlags TLMReachability::flags() {
  platform::ReachabilityFlags flags = 0;
  queue_->sync([&] { flags = state_->flags; });
  return flags;
}

void TLMReachability::setFlags(platform::ReachabilityFlags flags) {
  queue_->sync([&] { state_->flags = flags; });
}

}  // namespace services
