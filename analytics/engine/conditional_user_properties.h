// Conditional user properties: user properties another component prepares in advance (through the
// analytics connector) that take effect when an event of a given name is logged within a trigger
// timeout, and are withdrawn again once their time to live has passed. There is no timer: time-outs,
// expiries and triggers are found while the engine processes the next event
// (`processEventOnWorkerQueue`). The records are analytics/measurement's `MSRConditionalUserProperty`
// rows of "conditional_properties"; the user properties they produce live in "user_attributes".
//
// The controller has no state of its own beyond what the engine gives it (`MSRConditionalUserProperty
// Engine`: its worker-queue scheduler, its enabled state, its store and its checked event-write entry).
// Until the engine has installed that, set and clear do nothing and a query answers nil at once.
//
// Threads: `setConditionalUserProperty`, `clearConditionalUserPropertyWithClearEvent` and
// `conditionalUserPropertiesWithNamePrefix` may be called on any thread except the worker queue (the
// query waits for the worker queue, at most `queryTimeout` seconds; a result that arrives later is
// dropped). The ...OnWorkerQueue operations and the three steps of event processing run on the worker
// queue only, each change inside one store transaction; events they produce are written only after the
// transaction has ended. Failures are monitor lines (10000-10011, 11000-11020); nothing throws.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analytics/base/scheduler.h"
#include "analytics/database/database.h"
#include "analytics/measurement/conditional.h"
#include "analytics/measurement/event.h"
#include "platform/foundation/thread_annotations.h"
#include "platform/foundation/value.h"

namespace analytics {

// The name the connector uses for the record; it adds nothing.
struct REZOConditionalUserProperty : MSRConditionalUserProperty {};

// A copy that shares nothing mutable with the original: the events are copied too.
MSRConditionalUserProperty MSRConditionalUserPropertyCopy(const MSRConditionalUserProperty& property);

// The checks of a CUP about to be stored, in order: origin, name, value (when there is one), then the
// trigger timeout (11000) and the time to live (11001), each within [0.001, 15552000] seconds inclusive.
// Stops at the first failure; the validator logs its own failures.
bool MSRIsValidConditionalUserProperty(const MSRConditionalUserProperty& property);

inline constexpr double kMSRConditionalUserPropertyMinimumInterval = 0.001;
inline constexpr double kMSRConditionalUserPropertyMaximumInterval = 15552000;
inline constexpr double kMSRConditionalUserPropertyQueryTimeout = 30;

using MSREventList = std::vector<std::shared_ptr<MSREvent>>;

// What the engine lends the controller when it starts.
struct MSRConditionalUserPropertyEngine {
  std::shared_ptr<MSRScheduler> scheduler;
  // Read on the worker queue.
  std::function<bool()> isEnabled;
  std::function<std::shared_ptr<MSRDatabase>()> database;
  // The engine's checked write entry for the events this controller produces; worker queue.
  std::function<void(const std::shared_ptr<MSREvent>&)> writeEvent;
  // How long a query waits for the worker queue.
  double queryTimeout = kMSRConditionalUserPropertyQueryTimeout;
};

class MSRConditionalUserPropertyController {
 public:
  virtual ~MSRConditionalUserPropertyController() = default;

  // One controller per process (also when asked through the connector's name).
  static std::shared_ptr<MSRConditionalUserPropertyController> sharedInstance();

  // Installed by the engine when it starts; an empty engine detaches.
  void setEngine(MSRConditionalUserPropertyEngine engine);

  // Stores, replaces or (a nil value) removes the CUP named `name`. A nil property logs 11002; a copy
  // that fails the validity check is dropped. The creation time is now, whatever the caller put there.
  void setConditionalUserProperty(const MSRConditionalUserProperty* property, const std::string& name);
  // Removes the CUP named `name` and logs the clear event (nullptr: none), when the name is valid.
  void clearConditionalUserPropertyWithClearEvent(const std::shared_ptr<MSREvent>& clearEvent, const std::string& name);
  // `prefix` and `origin` are nil or strings (anything else: 11003 / 11004 and nil). Both are matched
  // literally, ASCII case folded. nil when disabled (11005), on a store failure (11006) or when the
  // worker queue did not answer in time.
  std::optional<MSRConditionalUserProperties> conditionalUserPropertiesWithNamePrefix(const platform::Value& prefix,
                                                                                      const platform::Value& origin);

  // Worker queue. The events of triggered CUPs (possibly none), or nullopt when the update failed and
  // was rolled back; the events of timed-out and expired CUPs are written here, after the commit.
  std::optional<MSREventList> processEventOnWorkerQueue(const std::shared_ptr<MSREvent>& event);
  void setConditionalUserPropertyOnWorkerQueue(const MSRConditionalUserProperty* property);
  void removeConditionalUserPropertyOnWorkerQueue(const MSRConditionalUserProperty* property);
  // The three steps of event processing; inside the caller's transaction.
  [[nodiscard]] bool removeTimedOutCUPWithTimedOutEvents(MSREventList* timedOutEvents);
  [[nodiscard]] bool removeExpiredCUPWithExpiredEvents(MSREventList* expiredEvents);
  std::optional<MSREventList> updateConditionalUserPropertiesWithEventNameOnWorkerQueue(const std::string& eventName);

 protected:
  MSRConditionalUserPropertyController() = default;

 private:
  MSRConditionalUserPropertyEngine engine() const;
  // The store when the engine has one.
  std::shared_ptr<MSRDatabase> database() const;
  bool isEnabled() const;
  void writeEvents(const MSREventList& events) const;
  bool setBody(MSRDatabase& database, MSRConditionalUserProperty& property, std::shared_ptr<MSREvent>* eventToLog);
  bool removeBody(MSRDatabase& database, const MSRConditionalUserProperty& request,
                  std::shared_ptr<MSREvent>* eventToLog);

  mutable platform::Mutex mutex_;
  MSRConditionalUserPropertyEngine engine_ PL_GUARDED_BY(mutex_);
};

// The name the connector uses for the controller; `sharedInstance` answers the one controller.
class REZOConditionalUserPropertyController : public MSRConditionalUserPropertyController {
 protected:
  REZOConditionalUserPropertyController() = default;
};

}  // namespace analytics
