/*
 * Hands out handles for one host or address and turns provider flag changes into callbacks on a
 * handle's queue. A change enters through flagsMayHaveChanged, which walks the registry of
 * scheduled handles and has each compare fresh flags with those it last reported. The registry and
 * each handle have their own mutex. A handle's mutex may be held while the registry's is taken,
 * never the other way round.
 */
#include "platform/reachability/reachability.h"

#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/reachability/src/system_provider.h"

namespace platform {
namespace {

struct Registry {
  std::mutex mutex;
  std::shared_ptr<ReachabilityProvider> provider;  // null: the system's
  std::vector<std::weak_ptr<Reachability>> scheduled;
};

Registry& registry() {
  // Never destroyed, so a detached watcher thread can still lock it while static destructors run
  // at exit.
  static auto* r = new Registry();
  return *r;
}

std::shared_ptr<ReachabilityProvider> currentProvider() {
  {
    std::lock_guard lock(registry().mutex);
    if (registry().provider) return registry().provider;
  }
  return SystemReachabilityProvider::shared();
}

}  // namespace

ReachabilityFlags TestReachabilityProvider::flagsForHost(const std::string& /*host*/) {
  std::lock_guard lock(mutex_);
  return flags_;
}

ReachabilityFlags TestReachabilityProvider::flagsForAddress(const sockaddr& /*address*/) {
  std::lock_guard lock(mutex_);
  return flags_;
}

void TestReachabilityProvider::setFlags(ReachabilityFlags flags) {
  {
    std::lock_guard lock(mutex_);
    flags_ = flags;
  }
  // Called after mutex_ is released, because the evaluation comes back into flagsForHost or
  // flagsForAddress, which lock it again.
  Reachability::flagsMayHaveChanged();
}

std::shared_ptr<Reachability> Reachability::withName(const std::string& host) {
  if (host.empty()) return nullptr;
  auto reachability = std::shared_ptr<Reachability>(new Reachability());
  reachability->host_ = host;
  return reachability;
}

std::shared_ptr<Reachability> Reachability::withAddress(const sockaddr* address) {
  if (!address || (address->sa_family != AF_INET && address->sa_family != AF_INET6)) return nullptr;
  auto reachability = std::shared_ptr<Reachability>(new Reachability());
  sockaddr_storage storage{};
  std::memcpy(&storage, address, address->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
  reachability->address_ = storage;
  return reachability;
}

void Reachability::setProvider(std::shared_ptr<ReachabilityProvider> provider) {
  {
    std::lock_guard lock(registry().mutex);
    registry().provider = std::move(provider);
  }
  flagsMayHaveChanged();
}

void Reachability::flagsMayHaveChanged() {
  std::vector<std::shared_ptr<Reachability>> handles;
  {
    std::lock_guard lock(registry().mutex);
    auto& scheduled = registry().scheduled;
    std::erase_if(scheduled, [](const std::weak_ptr<Reachability>& handle) { return handle.expired(); });
    for (const auto& handle : scheduled) {
      if (auto live = handle.lock()) handles.push_back(std::move(live));
    }
  }
  // The strong copies let this loop run without the registry lock, which flags() takes through
  // currentProvider.
  for (const auto& handle : handles) {
    std::lock_guard lock(handle->mutex_);
    if (handle->queue_) handle->evaluateLocked();
  }
}

Reachability::~Reachability() = default;

ReachabilityFlags Reachability::flags() const {
  // Reads host_ and address_ without mutex_, as only the factories write them; evaluateLocked
  // calls here with mutex_ already held.
  auto provider = currentProvider();
  return address_ ? provider->flagsForAddress(reinterpret_cast<const sockaddr&>(*address_))
                  : provider->flagsForHost(host_);
}

void Reachability::setCallback(Callback callback) {
  std::lock_guard lock(mutex_);
  callback_ = std::move(callback);
}

void Reachability::scheduleWithMainRunLoop() { schedule(DispatchQueue::main()); }

void Reachability::unscheduleFromMainRunLoop() { unschedule(); }

void Reachability::setDispatchQueue(std::shared_ptr<DispatchQueue> queue) {
  if (queue) {
    schedule(std::move(queue));
  } else {
    unschedule();
  }
}

void Reachability::schedule(std::shared_ptr<DispatchQueue> queue) {
  {
    // The handle is listed before its flags are read, so a change during scheduling is either seen
    // by that read or evaluated after it.
    std::lock_guard lock(registry().mutex);
    auto& scheduled = registry().scheduled;
    bool known = std::any_of(scheduled.begin(), scheduled.end(),
                             [this](const std::weak_ptr<Reachability>& handle) { return handle.lock().get() == this; });
    if (!known) scheduled.push_back(weak_from_this());
  }
  std::lock_guard lock(mutex_);
  bool first = !queue_;
  queue_ = std::move(queue);
  // A handle that already had a queue only changes place; it keeps reported_ and does not report
  // its first flags again.
  if (!first) return;
  if (address_) {
    reported_ = flags();
  } else {
    // An empty reported_ equals no flags value, not even 0, so the first evaluation always
    // enqueues a callback.
    reported_.reset();
    evaluateLocked();
  }
}

void Reachability::unschedule() {
  {
    std::lock_guard lock(registry().mutex);
    std::erase_if(registry().scheduled,
                  [this](const std::weak_ptr<Reachability>& handle) { return handle.lock().get() == this; });
  }
  std::lock_guard lock(mutex_);
  queue_.reset();
}

void Reachability::evaluateLocked() {
  ReachabilityFlags now = flags();
  if (reported_ == now) return;
  // Recorded on enqueue, not on delivery: with 2 reported, a change to 0 and back to 2 before the
  // queue runs still gives two callbacks, 0 then 2.
  reported_ = now;
  queue_->async([weak = weak_from_this(), now] {
    auto self = weak.lock();
    if (!self) return;
    Callback callback;
    {
      std::lock_guard lock(self->mutex_);
      // A handle without a queue by now drops the callbacks that were still waiting.
      if (!self->queue_) return;
      callback = self->callback_;
    }
    // Runs unlocked, so the callback may call setCallback or unschedule its own handle.
    if (callback) callback(now);
  });
}

}  // namespace platform
