// TLMReachability: the transport's holder of the current network flags, over the platform's reachability
// of the zero IPv4 address (whose provider tests replace). Flags are read once at start and then
// follow the change callback; state lives only on the serial queue "com.zuderu.TLMReachability", and
// `currentFlags` waits for that queue, so it must not be called from it.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/dispatch/queue.h"
#include "platform/reachability/reachability.h"

namespace services {

// Reachable and no connection required.
bool TLMFlagsAreReachable(platform::ReachabilityFlags flags);
// Through the cellular interface.
bool TLMFlagsAreCellular(platform::ReachabilityFlags flags);

class TLMReachability {
 public:
  static constexpr const char* kQueueLabel = "com.zuderu.TLMReachability";

  static std::shared_ptr<TLMReachability> sharedInstance();
  static platform::ReachabilityFlags currentFlags();

  TLMReachability();
  // The flags last delivered by the change callback when there are any, else those read at start.
  platform::ReachabilityFlags flagsNow();
  void setCallbackFlags(platform::ReachabilityFlags flags);
  platform::ReachabilityFlags flags();
  void setFlags(platform::ReachabilityFlags flags);

 private:
  struct State {
    platform::ReachabilityFlags callbackFlags = 0;  // only on the queue
    platform::ReachabilityFlags flags = 0;          // only on the queue
  };
  std::shared_ptr<platform::DispatchQueue> queue_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::shared_ptr<platform::Reachability> reachability_;
};

}  // namespace services
