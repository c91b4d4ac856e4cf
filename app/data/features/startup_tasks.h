// The background work that the data controller starts in each run: the launch tasks, sent to a global
// queue once the installation service has answered (the launch data, then the user, then the crash
// reporter's user identifier, one after the other), and the hourly sync timer on the main queue.
#pragma once

#include <functional>
#include <memory>

#include "app/data/features/in_flight_gate.h"

namespace platform {
class DispatchTimer;
}  // namespace platform

namespace app {

class PLUser;

class StartupTasks {
 public:
  static constexpr double kSyncIntervalSeconds = 3600;

  // What the tasks run (the data controller): each blocks its thread.
  class Steps {
   public:
    virtual ~Steps() = default;
    virtual void getLaunchData() = 0;
    virtual std::shared_ptr<PLUser> getUser() = 0;
    virtual void syncBooks() = 0;
  };

  // `steps` must outlive the tasks.
  explicit StartupTasks(Steps& steps);
  // Stops the timer and waits for launch tasks still running (on the main thread, running its queue
  // meanwhile, since they may need it).
  ~StartupTasks();
  StartupTasks(const StartupTasks&) = delete;
  StartupTasks& operator=(const StartupTasks&) = delete;

  // Returns at once; the tasks run on a global queue of default priority.
  void runLaunchTasks();
  // syncBooks every 3600 s on the main queue, the first time 3600 s from now (on the current clock).
  void startSyncTimer();

 private:
  Steps& steps_;
  std::shared_ptr<platform::DispatchTimer> timer_;
  InFlightGate running_;
};

}  // namespace app
