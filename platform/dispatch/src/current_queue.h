#pragma once

namespace platform {
class DispatchQueue;
}

namespace platform::detail {

// The innermost queue the calling thread runs a block of, or null.
const DispatchQueue* innermostQueue();
bool isRunningOn(const DispatchQueue* queue);

// Marks the calling thread as running a block of `queue` for the scope's lifetime. Scopes nest (a
// `sync` from inside a block), so a thread knows every queue it is currently running on.
class CurrentQueueScope {
 public:
  explicit CurrentQueueScope(const DispatchQueue* queue);
  ~CurrentQueueScope();
  CurrentQueueScope(const CurrentQueueScope&) = delete;
  CurrentQueueScope& operator=(const CurrentQueueScope&) = delete;

 private:
  friend const DispatchQueue* innermostQueue();
  friend bool isRunningOn(const DispatchQueue* queue);

  const DispatchQueue* queue_;
  CurrentQueueScope* outer_;
};

}  // namespace platform::detail
