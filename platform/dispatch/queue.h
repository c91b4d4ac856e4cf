#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace platform {

// Priorities of the global concurrent queues. They are labels over one shared worker pool: every global
// queue runs on the same threads, so a priority only names the queue.
enum class QueuePriority { High, Default, Utility, Low, Background };

// A queue of blocks. Serial queues run one block at a time in submission order; concurrent queues run
// blocks side by side, except barrier blocks, which run alone after everything submitted before them.
// Serial and concurrent queues run on one elastic worker pool: a queue takes a pool thread only while it
// has work, so idle queues cost no thread and a busy serial queue drains its blocks in a loop on one
// thread instead of paying a hand-off per block. The main queue runs on the thread that drives
// `RunLoop::main()`.
//
// sync rule: `sync` onto a queue the calling thread is already running a block of (directly or through
// nested `sync` calls) runs the block inline instead of deadlocking; `sync` onto the main queue from the
// main thread runs inline too. Otherwise `sync` waits its turn; on a serial or concurrent queue the block
// then runs on the calling thread (as the platform does), on the main queue it runs on the main thread.
// An exception thrown by a `sync` block reaches the caller. One escaping an `async` block is not caught:
// on a pool thread it ends the process; on the main queue it leaves the run loop call.
class DispatchQueue : public std::enable_shared_from_this<DispatchQueue> {
 public:
  using Block = std::function<void()>;
  enum class Kind { Serial, Concurrent, Main };

  static std::shared_ptr<DispatchQueue> serial(std::string label);
  static std::shared_ptr<DispatchQueue> concurrent(std::string label);
  static std::shared_ptr<DispatchQueue> main();
  static std::shared_ptr<DispatchQueue> global(QueuePriority priority = QueuePriority::Default);

  // Label of the queue whose block the calling thread is running; the main queue's label on the main
  // thread outside any block; empty on other threads outside any block.
  static std::string currentLabel();

  virtual ~DispatchQueue();

  const std::string& label() const { return label_; }
  Kind kind() const { return kind_; }
  // Whether the calling thread is running a block of this queue (the main thread counts as the main queue).
  bool isCurrent() const;

  void async(Block block);
  void barrierAsync(Block block);
  // Runs `block` once `seconds` have passed on the current clock (Clock::current()).
  void after(double seconds, Block block);

  // Runs `fn` on this queue and returns its result (see the sync rule above).
  template <typename F>
  std::invoke_result_t<F&> sync(F&& fn) {
    return syncWith(false, std::forward<F>(fn));
  }
  template <typename F>
  std::invoke_result_t<F&> barrierSync(F&& fn) {
    return syncWith(true, std::forward<F>(fn));
  }

 protected:
  DispatchQueue(std::string label, Kind kind);

  virtual void submit(Block block, bool barrier) = 0;
  virtual void runSync(const std::function<void()>& block, bool barrier) = 0;

 private:
  template <typename F>
  std::invoke_result_t<F&> syncWith(bool barrier, F&& fn) {
    using Result = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<Result>) {
      runSync([&fn] { fn(); }, barrier);
    } else if constexpr (std::is_reference_v<Result>) {
      std::remove_reference_t<Result>* result = nullptr;
      runSync([&fn, &result] { result = &fn(); }, barrier);
      return static_cast<Result>(*result);
    } else {
      std::optional<Result> result;
      runSync([&fn, &result] { result.emplace(fn()); }, barrier);
      return std::move(*result);
    }
  }

  const std::string label_;
  const Kind kind_;
};

}  // namespace platform
