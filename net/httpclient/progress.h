// The progress of one transfer: completed and total unit counts with cancel, pause and resume handlers
// (the task delegate wires them to its task), and one observer told of every count change.
// Thread-safe: counts may change on any thread; the observer and handlers run on the changing thread,
// outside the lock.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

namespace httpclient {

class Progress {
 public:
  using Handler = std::function<void()>;
  using Observer = std::function<void(Progress&)>;

  // -1 while the size is not known.
  std::int64_t totalUnitCount() const;
  void setTotalUnitCount(std::int64_t count);
  std::int64_t completedUnitCount() const;
  void setCompletedUnitCount(std::int64_t count);
  // completed / total, or 0 while the total is not positive.
  double fractionCompleted() const;

  bool isCancellable() const;
  void setCancellable(bool cancellable);
  bool isPausable() const;
  void setPausable(bool pausable);
  bool isCancelled() const;
  bool isPaused() const;
  void setCancellationHandler(Handler handler);
  void setPausingHandler(Handler handler);
  void setResumingHandler(Handler handler);

  // Cancel and pause do something only when the progress is cancellable / pausable.
  void cancel();
  void pause();
  void resume();

  // Called after each change of a count.
  void setFractionObserver(Observer observer);

 private:
  void changed();

  mutable std::mutex mutex_;
  std::int64_t total_ = -1;         // guarded by mutex_
  std::int64_t completed_ = 0;      // guarded by mutex_
  bool cancellable_ = false;        // guarded by mutex_
  bool pausable_ = false;           // guarded by mutex_
  bool cancelled_ = false;          // guarded by mutex_
  bool paused_ = false;             // guarded by mutex_
  Handler cancellationHandler_;     // guarded by mutex_
  Handler pausingHandler_;          // guarded by mutex_
  Handler resumingHandler_;         // guarded by mutex_
  Observer observer_;               // guarded by mutex_
};

}  // namespace httpclient
