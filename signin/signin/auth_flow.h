// A queue of steps that may wait for network answers: `SGNCallbackQueue` runs its steps in order; a
// step that calls `wait` stops the run until the matching `next`. While it waits the queue holds itself,
// so a flow with no other owner stays alive until its last step ran. `SGNAuthFlow` carries the OAuth 2
// authorisation, the error and the managed-device support value from step to step.
// Threads: one flow is driven from one thread at a time (steps run where `addCallback` or `next` is
// called); no lock.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/error.h"
#include "signin/oauth/oauth2_authentication.h"

namespace signin {

class SGNCallbackQueue : public std::enable_shared_from_this<SGNCallbackQueue> {
 public:
  using Callback = std::function<void()>;
  virtual ~SGNCallbackQueue() = default;

  // A missing callback is ignored; otherwise it is queued and, when nothing waits, the queue runs.
  void addCallback(Callback callback);
  void wait();
  void next();
  void reset();
  void fire();
  int pending() const { return pending_; }

 protected:
  SGNCallbackQueue() = default;

 private:
  bool firing_ = false;
  int pending_ = 0;
  std::deque<Callback> queue_;
  std::shared_ptr<SGNCallbackQueue> strongSelf_;
};

class SGNAuthFlow final : public SGNCallbackQueue {
 public:
  static std::shared_ptr<SGNAuthFlow> create() { return std::shared_ptr<SGNAuthFlow>(new SGNAuthFlow()); }
  std::shared_ptr<SGNOAuth2Authentication> auth;
  std::optional<platform::Error> error;
  std::optional<std::string> emmSupport;

 private:
  SGNAuthFlow() = default;
};

}  // namespace signin
