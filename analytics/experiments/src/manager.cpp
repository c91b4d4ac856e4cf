/*
 * Serves flag values to registered SDK clients and moves experiment snapshots from pending to
 * activated and launched. Clients are thin handles that hold the manager weakly and forward calls
 * by SDK name. The manager keeps maps keyed by SDK name; a serial queue orders the work on them,
 * and mutex_ guards them because some callbacks read them off that queue. A flag is looked up in
 * the activated snapshot, then the launched one, then the registered defaults. Task-manager
 * callbacks fill the pending map and notify delegates, and an activation empties the SDK's entry
 * again.
 */
#include "analytics/experiments/manager.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <mutex>
#include <utility>

#include "analytics/bundle/experiments.h"
#include "analytics/messages/accessors.h"

namespace analytics {
namespace {

// An activated snapshot whose timestamp is not above this counts as having none, and its status is
// -2.
constexpr double kEpsilon = 2.220446049250313e-16;
constexpr const char* kVersionText = "10000000";

constexpr const char* kNilProperty = "Cannot register client with a nil SDK property";
constexpr const char* kNoSDKName = "Cannot register experiment client with no SDK name";
constexpr const char* kInvalidFlags = "Cannot register experiment client invalid flags. Flag name, value";
constexpr const char* kRegisteredTwice =
    "Registered an SDK that has already registered. Default flags will be overwritten. SDK name";
constexpr const char* kCannotRegister = "Cannot register client. SDK name";
constexpr const char* kRegistered = "Registered client";
constexpr const char* kClientInvalidName = "Cannot find the client for invalid SDK name";
constexpr const char* kClientEmptyName = "Cannot find the client for empty SDK Name";
constexpr const char* kFlagInvalidSDKName = "Cannot get flag value for an invalid SDK name";
constexpr const char* kFlagInvalidFlagName = "Cannot get flag value for invalid flag name. SDK name, flag name";
constexpr const char* kFlagEmptySDKName = "Cannot retrieve flag value for empty SDK name";
constexpr const char* kFlagEmptyFlagName = "Cannot retrieve flag value for empty flag name";
constexpr const char* kNotRegistered = "SDK is not registered yet";
constexpr const char* kNoDefaults = "Cannot get flag for unregistered SDK. SDK name, flag name";
constexpr const char* kNoDefaultFlag = "Cannot get flag for unregistered flag. SDK name, flag name";
constexpr const char* kLookingActivated = "Looking for activated flag. SDK name, flag name, activated snapshot";
constexpr const char* kLookingLaunched =
    "Cannot find activated flag. Looking for launched flag. SDK name, flag name, launched flag";
constexpr const char* kAsyncException = "Exception on async Experimentation serial queue";
constexpr const char* kSyncException = "Exception on sync Experimentation serial queue";
constexpr const char* kReturnedDefault =
    "Cannot find launched flag. Returned the default flag value. SDK name, flag name, default flag";
constexpr const char* kNothingToNotify = "No pending snapshots to notify the clients";
constexpr const char* kActivateNilName = "Cannot activate a pending snapshot for a nil SDK name";
constexpr const char* kCannotNotify =
    "Cannot notify new snapshot for SDK because the delegate does not implement -clientDidReceiveNewSnapshot:";
constexpr const char* kActivateEmptyName = "Cannot activate a pending snapshot for an empty SDK name";
constexpr const char* kNoPending = "No pending snapshot to activate. SDK name";
constexpr const char* kStatusEmptyName = "Cannot check activated snapshot for empty SDK Name";
constexpr const char* kResetEmptyName = "Cannot reset to defaults for empty SDK Name";
constexpr const char* kResetUnregistered = "Cannot reset to defaults for unregistered SDK name";
constexpr const char* kResetDone = "Reset all experiments to default. SDK name";
constexpr const char* kActivated = "Successfully activated a snapshot of SDK";
constexpr const char* kNilNameError = "SDK name cannot be nil";
constexpr const char* kEmptyNameError = "SDK name cannot be empty";
constexpr const char* kClientNilProperty = "Cannot initialize the client with nil property";
constexpr const char* kClientNilFlags = "Cannot initialize the client with nil default flags";
constexpr const char* kClientEmptyFlagName = "Cannot get value for empty flag name";
constexpr const char* kClientInvalidFlagName = "Cannot get flag value of an invalid flag name";

using Method = MSREExperimentObserverDelegate::Method;

// The remote configuration's observer as a client delegate: it has every method but the queue.
class ObserverAdapter final : public MSREExperimentObserverDelegate {
 public:
  explicit ObserverAdapter(std::weak_ptr<MSRExperimentObserver> observer) : observer_(std::move(observer)) {}
  // Answering false for Queue sends the new-snapshot callback to the main queue. The other methods
  // count as present even after the observer is gone, so new snapshots for such a client are still
  // marked for manual activation.
  bool respondsTo(Method method) const override { return method != Method::Queue; }
  void clientDidReceiveNewSnapshot(MSREClient& client) override {
    if (auto o = observer_.lock()) o->clientDidReceiveNewSnapshot(client);
  }
  void clientDidReceiveFetchError(MSREClient& client, const platform::Error& error) override {
    if (auto o = observer_.lock()) o->clientDidReceiveFetchError(client, error);
  }
  bool shouldFetchExperimentsForClient(MSREClient& client) override {
    // Once the observer is gone the answer is yes, so a vanished observer does not hold back
    // fetching.
    auto o = observer_.lock();
    return !o || o->shouldFetchExperimentsForClient(client);
  }

 private:
  std::weak_ptr<MSRExperimentObserver> observer_;
};

void setError(platform::Error* error, const char* description) {
  if (error) {
    *error = platform::Error(kMSRExperimentErrorDomain, 1,
                             {{platform::NSLocalizedDescriptionKey, platform::Value(description)}});
  }
}

}  // namespace

// ---- client ----

std::shared_ptr<MSREClient> MSREClient::initWithSDKProperty(
    std::shared_ptr<MSRESDKProperty> property, std::optional<std::vector<std::shared_ptr<MSRPBFlag>>> flags,
    std::weak_ptr<MSREManager> manager) {
  if (!property) {
    MSREMonitorShared().logWithLevel(0, 830000, kClientNilProperty);
    return nullptr;
  }
  // An absent list is refused but an empty one is accepted; registerSDKProperty passes an empty
  // list when it gets nil defaults.
  if (!flags) {
    MSREMonitorShared().logWithLevel(0, 830001, kClientNilFlags);
    return nullptr;
  }
  return std::shared_ptr<MSREClient>(new MSREClient(std::move(property), std::move(*flags), std::move(manager)));
}

std::string MSREClient::SDKName() const { return SDKProperty_->name(); }

platform::Value MSREClient::valueForFlag(const std::string& flagName) {
  if (flagName.empty()) {
    MSREMonitorShared().logWithLevel(0, 830002, kClientEmptyFlagName);
    return {};
  }
  // The client does not keep the manager alive. Once the manager is gone a lookup returns nil,
  // just as it does for an unknown flag.
  auto manager = manager_.lock();
  return manager ? manager->flagValueForFlagName(platform::Value(flagName), platform::Value(SDKName()))
                 : platform::Value();
}

platform::Value MSREClient::objectForKeyedSubscript(const platform::Value& key) {
  if (!key.isString()) {
    MSREMonitorShared().logWithLevel(0, 830003, kClientInvalidFlagName);
    return {};
  }
  auto manager = manager_.lock();
  return manager ? manager->flagValueForFlagName(key, platform::Value(SDKName())) : platform::Value();
}

platform::Value MSREClient::flagValue(const std::string& name) { return objectForKeyedSubscript(platform::Value(name)); }

// False can come without error being set: when the manager is gone, or when the SDK has no pending
// snapshot.
bool MSREClient::activateLatestSnapshot(platform::Error* error) {
  auto manager = manager_.lock();
  return manager && manager->activateSnapshotOfSDK(SDKName(), error);
}

bool MSREClient::hasStaleSnapshot() {
  auto manager = manager_.lock();
  // Status 1 alone means stale. An unregistered SDK (-1) and one without an activated snapshot
  // (-2) give false, just as a fresh one (0) does.
  return manager && manager->activatedSnapshotStatusOfSDKName(SDKName()) == 1;
}

void MSREClient::resetToDefaults() {
  if (auto manager = manager_.lock()) manager->resetToDefaultsOfSDKName(SDKName());
}

// Gives the IDs from the whole manager, not from this client alone. The cast keeps the 32 bits, so
// an ID of -1 would come out as 4294967295.
std::vector<std::uint32_t> MSREClient::experimentIDs() {
  std::vector<std::uint32_t> ids;
  if (auto manager = manager_.lock()) {
    for (auto id : manager->experimentIDs()) ids.push_back(static_cast<std::uint32_t>(id));
  }
  return ids;
}

// Returns a strong reference, so the delegate stays alive for the calls its caller is about to
// make. Null means that none was set or that it has expired.
std::shared_ptr<MSREExperimentObserverDelegate> MSREClient::delegate() const {
  platform::MutexLock lock(mutex_);
  return delegate_.lock();
}

void MSREClient::setDelegate(std::weak_ptr<MSREExperimentObserverDelegate> delegate) {
  platform::MutexLock lock(mutex_);
  delegate_ = std::move(delegate);
}

// Keeps a strong reference beside the weak one that delegate() reads. An ObserverAdapter has no
// other owner, so setDelegate alone would let it expire at once. A later setDelegate changes the
// weak reference and leaves the retained object alive.
void MSREClient::retainDelegate(std::shared_ptr<MSREExperimentObserverDelegate> delegate) {
  platform::MutexLock lock(mutex_);
  delegate_ = delegate;
  retainedDelegate_ = std::move(delegate);
}

// ---- manager: construction ----

std::int64_t MSREManager::version() {
  // Drops the last three digits: of the eight characters in "10000000" the first five remain,
  // giving 10000. The text needs more than three digits, or stoll gets an empty string and throws.
  const std::string text(kVersionText);
  return std::stoll(text.substr(0, text.size() - 3));
}

std::shared_ptr<MSREManager> MSREManager::sharedInstance() {
  // The initialiser runs once even when several threads arrive together. The task manager is
  // started after init() because its delegate is set there, and taskManagerDidStart needs a
  // receiver. A manager taken from init() directly has not been started.
  static const std::shared_ptr<MSREManager> shared = [] {
    auto manager = init();
    manager->taskManager()->startTaskManager();
    return manager;
  }();
  return shared;
}

std::shared_ptr<MSREManager> MSREManager::init() { return initWithTaskManager(MSRETaskManager::init()); }

std::shared_ptr<MSREManager> MSREManager::initWithTaskManager(std::shared_ptr<MSRETaskManager> taskManager) {
  if (!taskManager) return nullptr;
  std::shared_ptr<MSREManager> manager(new MSREManager(std::move(taskManager)));
  // Set after construction because no shared_ptr to the manager exists inside its constructor. The
  // queued methods need that ownership too, since they call weak_from_this().
  manager->taskManager_->setDelegate(manager);
  return manager;
}

MSREManager::MSREManager(std::shared_ptr<MSRETaskManager> taskManager)
    : taskManager_(std::move(taskManager)), queue_(platform::DispatchQueue::serial(kMSREExperimentSerialQueueName)) {}

// A std::exception ends the block that threw it and is logged, so it does not escape into the
// queue. The block runs after this call returns, so it must own what it captures; those queued
// here hold the manager weakly.
void MSREManager::dispatchAsyncOnSerialQueue(std::function<void()> block) {
  queue_->async([block = std::move(block)] {
    try {
      block();
    } catch (const std::exception& e) {
      MSREMonitorShared().logWithLevel(1, 800017, kAsyncException, platform::Value(e.what()));
    }
  });
}

// Waits for the block, which may therefore capture locals by reference. After a caught exception
// the caller goes on with what its locals held, such as false or -1. Never call this while holding
// mutex_: the blocks take that lock, and this thread would be waiting for them.
void MSREManager::dispatchSyncOnSerialQueue(const std::function<void()>& block) {
  auto guarded = [&block] {
    try {
      block();
    } catch (const std::exception& e) {
      MSREMonitorShared().logWithLevel(1, 800018, kSyncException, platform::Value(e.what()));
    }
  };
  // Already on the queue (a task-manager callback moved here): run inline instead of waiting on itself.
  if (queue_->isCurrent()) {
    guarded();
  } else {
    queue_->sync(guarded);
  }
}

// Takes mutex_ itself, so call it without the lock. The returned shared_ptr keeps the client
// usable even if a new registration replaces the map entry right afterwards.
std::shared_ptr<MSREClient> MSREManager::registeredClient(const std::string& sdkName) const {
  platform::MutexLock lock(mutex_);
  auto found = registeredClientsBySDKName_.find(sdkName);
  return found == registeredClientsBySDKName_.end() ? nullptr : found->second;
}

// As with registeredClient, the caller gets its own reference, so the snapshot stays readable
// after an activation or a reset drops it from the map.
std::shared_ptr<MSRESnapshot> MSREManager::activatedSnapshot(const std::string& sdkName) const {
  platform::MutexLock lock(mutex_);
  auto found = activatedSnapshotsBySDKName_.find(sdkName);
  return found == activatedSnapshotsBySDKName_.end() ? nullptr : found->second;
}
std::shared_ptr<MSRESnapshot> MSREManager::pendingSnapshot(const std::string& sdkName) const {
  platform::MutexLock lock(mutex_);
  auto found = pendingSnapshotsBySDKName_.find(sdkName);
  return found == pendingSnapshotsBySDKName_.end() ? nullptr : found->second;
}
std::shared_ptr<MSRESnapshot> MSREManager::launchedSnapshot(const std::string& sdkName) const {
  platform::MutexLock lock(mutex_);
  auto found = launchedSnapshotsBySDKName_.find(sdkName);
  return found == launchedSnapshotsBySDKName_.end() ? nullptr : found->second;
}

// ---- registration and lookup ----

std::shared_ptr<MSREClient> MSREManager::registerSDKProperty(const std::shared_ptr<MSRESDKProperty>& property,
                                                             const platform::Value& defaultFlags) {
  MSREMonitor& monitor = MSREMonitorShared();
  if (!property) {
    monitor.logWithLevel(0, 800000, kNilProperty);
    return nullptr;
  }
  if (property->name().empty()) {
    monitor.logWithLevel(0, 800001, kNoSDKName);
    return nullptr;
  }
  std::vector<std::shared_ptr<MSRPBFlag>> flags;
  std::map<std::string, std::shared_ptr<MSRPBFlag>> flagsByName;
  // Nil defaults register the SDK with no flags, after which its flag lookups return nil.
  if (!defaultFlags.isNil()) {
    if (!defaultFlags.isDictionary()) {
      monitor.logWithLevel(0, 800002, kInvalidFlags, platform::Value(), defaultFlags);
      return nullptr;
    }
    for (const auto& [name, value] : defaultFlags.asDictionary()) {
      auto flag = MSRPBFlagWithNameAndValue(platform::Value(name), value);
      // One value that cannot become a flag rejects the whole registration. Nothing has been
      // queued yet, so a refused call leaves the maps unchanged.
      if (!flag) {
        monitor.logWithLevel(0, 800002, kInvalidFlags, platform::Value(name), value);
        return nullptr;
      }
      flags.push_back(flag);
      flagsByName[name] = flag;
    }
  }
  auto client = MSREClient::initWithSDKProperty(property, flags, weak_from_this());
  if (!client) {
    monitor.logWithLevel(1, 800004, kCannotRegister, platform::Value(property->name()));
    return nullptr;
  }
  std::weak_ptr<MSREManager> weak = weak_from_this();
  // The client is returned before the maps know it. Lookups made afterwards from other threads
  // still find it, because they line up behind this block on the same queue. The weak reference
  // keeps a waiting block from prolonging the manager's life.
  dispatchAsyncOnSerialQueue([weak, client, property, flagsByName] {
    auto self = weak.lock();
    if (!self) return;
    const std::string& name = property->name();
    {
      platform::MutexLock lock(self->mutex_);
      // A second registration is logged and still goes through. Client and defaults are replaced
      // under one lock, so a reader never pairs the new client with the old defaults; the SDK's
      // snapshots are left alone.
      if (self->registeredClientsBySDKName_.count(name)) {
        MSREMonitorShared().logWithLevel(3, 800003, kRegisteredTwice, platform::Value(name));
      }
      self->registeredClientsBySDKName_[name] = client;
      self->defaultFlagsBySDKName_[name] = flagsByName;
    }
    self->taskManager_->requestBuilder()->addSDKProperty(property);
    MSREMonitorShared().logWithLevel(8, 800005, kRegistered, platform::Value(name));
  });
  return client;
}

std::shared_ptr<MSRExperimentClient> MSREManager::registerSDKProperty(const std::string& name, std::int64_t version,
                                                                      const platform::Dictionary& defaultFlags,
                                                                      std::weak_ptr<MSRExperimentObserver> observer) {
  auto property = MSRESDKProperty::initWithName(platform::Value(name));
  if (!property) return nullptr;
  property->setVersion(version);
  auto client = registerSDKProperty(property, platform::Value(defaultFlags));
  if (client) client->retainDelegate(std::make_shared<ObserverAdapter>(std::move(observer)));
  return client;
}

std::shared_ptr<MSREClient> MSREManager::clientForSDKName(const platform::Value& sdkName) {
  if (!sdkName.isString()) {
    MSREMonitorShared().logWithLevel(0, 800006, kClientInvalidName);
    return nullptr;
  }
  if (sdkName.asString().empty()) {
    MSREMonitorShared().logWithLevel(0, 800007, kClientEmptyName);
    return nullptr;
  }
  std::shared_ptr<MSREClient> client;
  // Going through the queue puts the lookup behind registrations already waiting there, so a
  // client registered just before is found.
  dispatchSyncOnSerialQueue([&] { client = registeredClient(sdkName.asString()); });
  return client;
}

std::vector<std::int32_t> MSREManager::experimentIDs() {
  std::vector<std::int32_t> ids;
  dispatchSyncOnSerialQueue([&] {
    platform::MutexLock lock(mutex_);
    for (const auto& [name, client] : registeredClientsBySDKName_) {
      // Clients with a diversion key are left out, and so are SDKs without an activated snapshot.
      // Launched snapshots are not consulted.
      if (!client->SDKProperty()->diversionKey().empty()) continue;
      auto found = activatedSnapshotsBySDKName_.find(name);
      if (found == activatedSnapshotsBySDKName_.end()) continue;
      for (const auto& experiment : found->second->experiments()) ids.push_back(experiment->experimentID());
    }
  });
  // The IDs were gathered SDK by SDK, so they need sorting. Duplicates stay: 42, 7 and 7 become 7,
  // 7, 42.
  std::sort(ids.begin(), ids.end());
  return ids;
}

platform::Value MSREManager::flagValueForFlagName(const platform::Value& flagName, const platform::Value& sdkName) {
  MSREMonitor& monitor = MSREMonitorShared();
  if (!sdkName.isString()) {
    monitor.logWithLevel(0, 800008, kFlagInvalidSDKName);
    return {};
  }
  if (!flagName.isString()) {
    monitor.logWithLevel(0, 800009, kFlagInvalidFlagName, sdkName, flagName);
    return {};
  }
  if (sdkName.asString().empty()) {
    monitor.logWithLevel(0, 800010, kFlagEmptySDKName);
    return {};
  }
  if (flagName.asString().empty()) {
    monitor.logWithLevel(0, 800011, kFlagEmptyFlagName);
    return {};
  }
  const std::string& sdk = sdkName.asString();
  const std::string& name = flagName.asString();
  platform::Value result;
  dispatchSyncOnSerialQueue([&] {
    std::shared_ptr<MSRPBFlag> defaultFlag;
    std::shared_ptr<MSRESnapshot> activated, launched;
    {
      // One lock gathers all that the lookup needs from the maps. The copied pointers then let the
      // search through the snapshots go on without it, on a state taken at one moment.
      platform::MutexLock lock(mutex_);
      if (!registeredClientsBySDKName_.count(sdk)) {
        monitor.logWithLevel(3, 800012, kNotRegistered, sdkName);
        return;
      }
      auto defaults = defaultFlagsBySDKName_.find(sdk);
      if (defaults == defaultFlagsBySDKName_.end()) {
        monitor.logWithLevel(3, 800013, kNoDefaults, sdkName, flagName);
        return;
      }
      // A flag must have a registered default to be readable: without one the result is nil, even
      // where a snapshot carries a flag of that name.
      auto flag = defaults->second.find(name);
      if (flag == defaults->second.end()) {
        monitor.logWithLevel(3, 800014, kNoDefaultFlag, sdkName, flagName);
        return;
      }
      defaultFlag = flag->second;
      if (auto a = activatedSnapshotsBySDKName_.find(sdk); a != activatedSnapshotsBySDKName_.end()) activated = a->second;
      if (auto l = launchedSnapshotsBySDKName_.find(sdk); l != launchedSnapshotsBySDKName_.end()) launched = l->second;
    }
    monitor.logWithLevel(8, 800015, kLookingActivated, sdkName, flagName, platform::Value(activated));
    // With a default of 1, a launched value of 2 and an activated value of 3, the result is 3.
    // Without the activated value it is 2, and without both it is 1. A nil value counts as not
    // found and falls through to the next source.
    if (activated) {
      platform::Value value = MSRPBFlagValue(activated->flagByName(name).get());
      if (!value.isNil()) {
        result = value;
        return;
      }
    }
    auto launchedFlag = launched ? launched->flagByName(name) : nullptr;
    monitor.logWithLevel(8, 800016, kLookingLaunched, sdkName, flagName, platform::Value(launchedFlag));
    platform::Value value = MSRPBFlagValue(launchedFlag.get());
    if (!value.isNil()) {
      result = value;
      return;
    }
    result = MSRPBFlagValue(defaultFlag.get());
    monitor.logWithLevel(8, 800019, kReturnedDefault, sdkName, flagName, platform::Value(defaultFlag));
  });
  return result;
}

// ---- activation, freshness, reset ----

bool MSREManager::activateSnapshotOfSDK(const std::optional<std::string>& sdkName, platform::Error* error) {
  MSREMonitor& monitor = MSREMonitorShared();
  if (!sdkName) {
    setError(error, kNilNameError);
    monitor.logWithLevel(3, 800021, kActivateNilName);
    return false;
  }
  if (sdkName->empty()) {
    setError(error, kEmptyNameError);
    monitor.logWithLevel(3, 800022, kActivateEmptyName);
    return false;
  }
  const std::string& sdk = *sdkName;
  bool activated = false;
  dispatchSyncOnSerialQueue([&] {
    std::shared_ptr<MSRESnapshot> pending;
    {
      platform::MutexLock lock(mutex_);
      auto found = pendingSnapshotsBySDKName_.find(sdk);
      if (found != pendingSnapshotsBySDKName_.end()) pending = found->second;
    }
    if (!pending) {
      monitor.logWithLevel(3, 800023, kNoPending, platform::Value(sdk));
      return;
    }
    // One time is taken for both the snapshots in memory and the task manager's call, so the two
    // work from the same timestamp.
    const double now = MSRENow();
    // The pending snapshot left the manager's table just below and is only read from now on, so the
    // activated and launched snapshots share its experiments instead of copying every flag.
    auto [launched, active] = pending->activationSharingExperiments(now);
    // The snapshots this activation replaces are freed after the lock, so flag reads on other threads
    // do not wait while their flags go.
    std::shared_ptr<MSRESnapshot> replacedLaunched, replacedActivated;
    {
      platform::MutexLock lock(mutex_);
      // An activation that yields no launched snapshot leaves the earlier launched flags in force.
      // The swaps and the erase share one lock, so a reader sees the state before the activation
      // or after it, never a mixture.
      if (launched) replacedLaunched = std::exchange(launchedSnapshotsBySDKName_[sdk], launched);
      replacedActivated = std::exchange(activatedSnapshotsBySDKName_[sdk], active);
      pendingSnapshotsBySDKName_.erase(sdk);
    }
    // Called after the maps have changed and without the lock, so flag reads need not wait for it.
    // The true returned to the caller means activated in memory and does not tell how this call
    // turned out.
    taskManager_->activatePendingSnapshot(pending, now);
    activated = true;
  });
  if (activated) monitor.logWithLevel(8, 800028, kActivated, platform::Value(sdk));
  return activated;
}

// Returns 0 for a fresh snapshot, 1 for a stale one, -1 for an empty or unregistered name, and -2
// when there is no activated snapshot or no usable timestamp. Registration is tested first, so an
// unregistered SDK gives -1 even if a snapshot was loaded for it.
std::int64_t MSREManager::activatedSnapshotStatusOfSDKName(const std::string& sdkName) {
  if (sdkName.empty()) {
    MSREMonitorShared().logWithLevel(0, 800024, kStatusEmptyName);
    return -1;
  }
  std::int64_t status = -1;
  dispatchSyncOnSerialQueue([&] {
    platform::MutexLock lock(mutex_);
    if (!registeredClientsBySDKName_.count(sdkName)) {
      status = -1;
      return;
    }
    auto found = activatedSnapshotsBySDKName_.find(sdkName);
    if (found == activatedSnapshotsBySDKName_.end() || found->second->timestamp() <= kEpsilon) {
      status = -2;
      return;
    }
    // The distance is absolute, so a snapshot dated too far ahead, say after the clock was set
    // back, is stale too. A distance of exactly the interval is still fresh.
    status = std::fabs(found->second->timestamp() - MSRENow()) > kMSREStaleSnapshotInterval ? 1 : 0;
  });
  return status;
}

// Removes the activated snapshot alone. The launched one stays, so a flag then reads as its
// launched value if it has one and as its default otherwise. A pending snapshot also stays and can
// still be activated.
void MSREManager::resetToDefaultsOfSDKName(const std::string& sdkName) {
  if (sdkName.empty()) {
    MSREMonitorShared().logWithLevel(0, 800025, kResetEmptyName);
    return;
  }
  dispatchSyncOnSerialQueue([&] {
    bool removed = false;
    {
      platform::MutexLock lock(mutex_);
      removed = activatedSnapshotsBySDKName_.erase(sdkName) > 0;
    }
    // The task manager is called only if an entry was erased, so repeating the reset does not
    // reach it again.
    if (removed) {
      taskManager_->resetToDefaultsForSDKName(sdkName);
      MSREMonitorShared().logWithLevel(8, 800027, kResetDone, platform::Value(sdkName));
    } else {
      MSREMonitorShared().logWithLevel(0, 800026, kResetUnregistered, platform::Value(sdkName));
    }
  });
}

void MSREManager::reset() {
  std::weak_ptr<MSREManager> weak = weak_from_this();
  // The caller does not wait for this work. Clients and defaults stay registered, so flags read as
  // their defaults afterwards. The lock is taken after the task manager's reset, so that readers
  // do not wait for that step.
  dispatchAsyncOnSerialQueue([weak] {
    auto self = weak.lock();
    if (!self) return;
    self->taskManager_->reset();
    platform::MutexLock lock(self->mutex_);
    self->activatedSnapshotsBySDKName_.clear();
    self->pendingSnapshotsBySDKName_.clear();
    self->launchedSnapshotsBySDKName_.clear();
  });
}

// ---- task-manager callbacks ----

bool MSREManager::taskManagerShouldFetchExperiments(MSRETaskManager&) {
  std::vector<std::shared_ptr<MSREClient>> clients;
  {
    // The clients are copied out so that no lock is held while delegates run: a delegate may call
    // back into its client, which leads to code that takes mutex_.
    platform::MutexLock lock(mutex_);
    for (const auto& entry : registeredClientsBySDKName_) clients.push_back(entry.second);
  }
  for (const auto& client : clients) {
    auto delegate = client->delegate();
    // One yes is enough, and a client without a delegate or without this method counts as one. The
    // answer is no when each delegate declines, and also when no client is registered.
    if (!delegate || !delegate->respondsTo(Method::ShouldFetchExperiments)) return true;
    if (delegate->shouldFetchExperimentsForClient(*client)) return true;
  }
  return false;
}

void MSREManager::taskManagerDidStart(MSRETaskManager&, const std::vector<std::shared_ptr<MSRESnapshot>>& activated,
                                      const std::vector<std::shared_ptr<MSRESnapshot>>& pending,
                                      const std::vector<std::shared_ptr<MSRESnapshot>>& launched) {
  std::weak_ptr<MSREManager> weak = weak_from_this();
  dispatchAsyncOnSerialQueue([weak, activated, pending, launched] {
    auto self = weak.lock();
    if (!self) return;
    // The three maps are filled under one lock, so a reader does not see them half loaded. Entries
    // are merged by name: of two snapshots for one SDK in a list the later wins, and SDKs absent
    // from a list keep their entry.
    platform::MutexLock lock(self->mutex_);
    for (const auto& s : activated) {
      if (auto c = s->copy()) self->activatedSnapshotsBySDKName_[c->SDKName()] = c;
    }
    for (const auto& s : pending) {
      if (auto c = s->copy()) self->pendingSnapshotsBySDKName_[c->SDKName()] = c;
    }
    for (const auto& s : launched) {
      if (auto c = s->copy()) self->launchedSnapshotsBySDKName_[c->SDKName()] = c;
    }
  });
}

void MSREManager::taskManagerDidFinishFetchingExperimentSnapshots(
    MSRETaskManager&, const std::vector<std::shared_ptr<MSRESnapshot>>& snapshots,
    const std::map<std::string, platform::Error>& errors) {
  // Errors without snapshots still have to reach the delegates, so both must be empty to stop
  // here.
  if (snapshots.empty() && errors.empty()) {
    MSREMonitorShared().logWithLevel(3, 800020, kNothingToNotify);
    return;
  }
  std::weak_ptr<MSREManager> weak = weak_from_this();
  dispatchAsyncOnSerialQueue([weak, snapshots, errors] {
    auto self = weak.lock();
    if (!self) return;
    std::vector<std::shared_ptr<MSRESnapshot>> manual;
    for (const auto& snapshot : snapshots) {
      // Marking a copy leaves the task manager's snapshot unchanged. The mark is set before the
      // copy enters the map, where other code can reach it.
      auto pending = snapshot->copy();
      if (!pending) continue;
      auto client = self->registeredClient(pending->SDKName());
      auto delegate = client ? client->delegate() : nullptr;
      if (delegate && delegate->respondsTo(Method::ClientDidReceiveNewSnapshot)) {
        pending->setManuallyActivated(true);
        manual.push_back(pending);
      }
      // Locked only here because registeredClient above takes mutex_ itself; the lock is released
      // before the next round calls it again.
      platform::MutexLock lock(self->mutex_);
      self->pendingSnapshotsBySDKName_[pending->SDKName()] = pending;
    }
    for (const auto& [name, error] : errors) {
      auto client = self->registeredClient(name);
      auto delegate = client ? client->delegate() : nullptr;
      if (delegate && delegate->respondsTo(Method::ClientDidReceiveFetchError)) {
        // Runs directly on the serial queue, not on the delegate's own. A delegate that calls its
        // client from here does not block itself, since dispatchSyncOnSerialQueue then runs
        // inline.
        delegate->clientDidReceiveFetchError(*client, error);
      }
    }
    // The delegates have not been told of these snapshots yet; that happens in
    // taskManagerDidUpsertPendingSnapshots. Snapshots without such a delegate stay in the pending
    // map and are not handed over here.
    if (!manual.empty()) self->taskManager_->upsertPendingSnapshots(manual);
  });
}

void MSREManager::taskManagerDidUpsertPendingSnapshots(MSRETaskManager&,
                                                       const std::vector<std::shared_ptr<MSRESnapshot>>& snapshots) {
  for (const auto& snapshot : snapshots) {
    auto client = registeredClient(snapshot->SDKName());
    auto delegate = client ? client->delegate() : nullptr;
    if (!delegate || !delegate->respondsTo(Method::ClientDidReceiveNewSnapshot)) {
      MSREMonitorShared().logWithLevel(0, 800021, kCannotNotify, platform::Value(snapshot->SDKName()));
      continue;
    }
    std::shared_ptr<platform::DispatchQueue> queue;
    if (delegate->respondsTo(Method::Queue)) queue = delegate->queue();
    // Used when the delegate names no queue or returns null, as well as for ObserverAdapter.
    if (!queue) queue = platform::DispatchQueue::main();
    // The block holds the client strongly because it passes it by reference, and the delegate
    // weakly, so a delegate released in the meantime is simply not called.
    std::weak_ptr<MSREExperimentObserverDelegate> weakDelegate = delegate;
    queue->async([weakDelegate, client] {
      if (auto d = weakDelegate.lock()) d->clientDidReceiveNewSnapshot(*client);
    });
  }
}

}  // namespace analytics
