/*
 * Turns timer ticks, forced requests and application state changes into uploadTarget calls on the
 * registered uploaders. The timer handler and forceUploadForTarget work out a set of condition
 * bits on the serial queue and pass them to uploadTargets, which queues one more block that looks
 * the uploaders up and calls them. The timer belongs to that queue: startTimer and stopTimer only
 * enqueue their work, and their blocks hold the coordinator weakly, so a shared_ptr must own it.
 */
#include "services/transport/upload_coordinator.h"

#include <set>

#include "services/transport/console_log.h"
#include "services/transport/application.h"
#include "services/transport/reachability.h"

namespace services {
namespace {

constexpr const char* kTimerStarted = "Upload timer started";
constexpr const char* kTimerFired = "Upload timer fired";
constexpr const char* kForcing = "Forcing an upload of target %ld";

}  // namespace

TLMUploadCoordinator::TLMUploadCoordinator(std::shared_ptr<TLMRegistrar> registrar, FlagsSource flags,
                                           BackgroundState isRunningInBackground)
    : queue_(platform::DispatchQueue::serial(kQueueLabel)),
      registrar_(std::move(registrar)),
      flags_(std::move(flags)),
      isRunningInBackground_(std::move(isRunningInBackground)) {}

std::shared_ptr<TLMUploadCoordinator> TLMUploadCoordinator::sharedInstance() {
  static auto instance = [] {
    auto coordinator = std::make_shared<TLMUploadCoordinator>(
        TLMRegistrar::sharedInstance(), [] { return TLMReachability::currentFlags(); },
        [] { return TLMApplication::sharedApplication()->isRunningInBackground(); });
    // Called after make_shared, not from the constructor: startTimer needs weak_from_this, which
    // is empty until a shared_ptr owns the object.
    coordinator->startTimer();
    return coordinator;
  }();
  return instance;
}

TLMUploadCoordinator::~TLMUploadCoordinator() {
  if (timer_) timer_->cancel();
}

std::int64_t TLMUploadCoordinator::uploadConditions() {
  platform::ReachabilityFlags flags = flags_();
  // Tested first, so the cellular flag only counts for a reachable network; what is reachable and
  // not cellular is taken as Wi-Fi.
  if (!TLMFlagsAreReachable(flags)) return TLMUploadConditionNoNetwork;
  if (TLMFlagsAreCellular(flags)) return TLMUploadConditionMobileData;
  return TLMUploadConditionWifiData;
}

void TLMUploadCoordinator::startTimer() {
  std::weak_ptr<TLMUploadCoordinator> weak = weak_from_this();
  queue_->async([weak] {
    auto self = weak.lock();
    // A second start leaves the running timer alone, as when the application comes to the
    // foreground after sharedInstance has started it.
    if (!self || self->timer_) return;
    self->timer_ = platform::DispatchTimer::create(self->queue_);
    // Holds the coordinator weakly; a strong hold would form a cycle, since the coordinator owns
    // the timer.
    self->timer_->setHandler([weak] {
      auto coordinator = weak.lock();
      if (!coordinator || coordinator->isRunningInBackground_()) return;
      std::int64_t conditions = coordinator->uploadConditions();
      TLMWriteConsoleLog(kTLMCodeTrace, kTLMTraceLevel, kTimerFired);
      std::vector<std::int64_t> targets;
      for (const auto& [target, uploader] : coordinator->registrar_->targetToUploader()) targets.push_back(target);
      coordinator->uploadTargets(std::move(targets), conditions);
    });
    TLMWriteConsoleLog(kTLMCodeTrace, kTLMTraceLevel, kTimerStarted);
    self->timer_->start(kTimerFirstFire, kTimerInterval);
  });
}

void TLMUploadCoordinator::stopTimer() {
  std::weak_ptr<TLMUploadCoordinator> weak = weak_from_this();
  queue_->async([weak] {
    if (auto self = weak.lock()) self->stopTimerOnQueue();
  });
}

void TLMUploadCoordinator::stopTimerOnQueue() {
  if (timer_) timer_->cancel();
  timer_ = nullptr;
}

void TLMUploadCoordinator::forceUploadForTarget(std::int64_t target) {
  std::weak_ptr<TLMUploadCoordinator> weak = weak_from_this();
  queue_->async([weak, target] {
    auto self = weak.lock();
    if (!self) return;
    TLMWriteConsoleLog(kTLMCodeTrace, kTLMTraceLevel, kForcing, static_cast<long>(target));
    // High priority is added to the network bits, not put in their place, so uploadTargets still
    // drops a forced upload when offline.
    self->uploadTargets({target}, self->uploadConditions() | TLMUploadConditionHighPriority);
  });
}

void TLMUploadCoordinator::uploadTargets(std::vector<std::int64_t> targets, std::int64_t conditions) {
  auto registrar = registrar_;
  queue_->async([registrar, targets = std::move(targets), conditions] {
    if (conditions & TLMUploadConditionNoNetwork) return;
    auto uploaders = registrar->targetToUploader();
    for (std::int64_t target : targets) {
      auto found = uploaders.find(target);
      if (found == uploaders.end() || !found->second) continue;
      found->second->uploadTarget(target, conditions);
    }
  });
}

void TLMUploadCoordinator::signalToStoragesToCheckExpirations() {
  // One storage may be registered for several targets; the set of pointers makes sure it is asked
  // only once per call.
  std::set<TLMStorageProtocol*> signalled;
  for (const auto& [target, storage] : registrar_->targetToStorage()) {
    if (storage && signalled.insert(storage.get()).second) storage->checkForExpirations();
  }
}

std::shared_ptr<TLMStorageProtocol> TLMUploadCoordinator::storageForTarget(std::int64_t target) {
  auto storages = registrar_->targetToStorage();
  auto found = storages.find(target);
  return found == storages.end() ? nullptr : found->second;
}

void TLMUploadCoordinator::appWillForeground(platform::Application&) {
  startTimer();
  signalToStoragesToCheckExpirations();
}

void TLMUploadCoordinator::appWillBackground(platform::Application&) { stopTimer(); }

void TLMUploadCoordinator::appWillTerminate(platform::Application&) {
  // Waits until the timer is stopped, where stopTimer would only enqueue the work. Must not be
  // called on the coordination queue, which could not run the block while the caller occupies it.
  queue_->sync([this] { stopTimerOnQueue(); });
}

}  // namespace services
