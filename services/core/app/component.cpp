/*
 * Turns the process-wide list of registered libraries into per-container tables of creation
 * blocks, and makes instances from those blocks on request. A container reads the list once, in
 * its constructor, so a library added later is unknown to containers that already exist. A lookup
 * tries the cache, then the block stored for the name, and keeps the result only if the block
 * asked for that. The second half is a separate process-wide store of objects by host and key,
 * with its own lock.
 */
#include "services/core/app/component.h"

#include <algorithm>
#include <cstdio>

#include "platform/foundation/exception.h"
#include "services/core/app/app.h"
#include "services/core/app/logger.h"

namespace services {
namespace {

constexpr const char* kMessageDuplicate = "Attempted to register protocol %@, but it already has an implementation.";
constexpr const char* kMessageNotConforming =
    "An instance conforming to %@ was requested, but the instance provided does not conform to the protocol";

// Never freed, so the list stays usable while other statics are being destroyed. No lock guards
// it, so registration must not overlap with other use of the list.
std::vector<DZLibrary>& registrantSet() {
  static auto* set = new std::vector<DZLibrary>();
  return *set;
}

}  // namespace

// Only the class name is compared: a second library with the same name is dropped even if its
// functions differ. Order of arrival is kept, and it decides which library wins a contested
// protocol.
void DZComponentContainer::registerAsComponentRegistrant(const DZLibrary& library, std::vector<DZLibrary>& set) {
  bool known = std::any_of(set.begin(), set.end(), [&](const DZLibrary& l) { return l.className == library.className; });
  if (!known) set.push_back(library);
}

void DZComponentContainer::registerAsComponentRegistrant(const DZLibrary& library) {
  registerAsComponentRegistrant(library, registrantSet());
}

std::vector<DZLibrary> DZComponentContainer::registrants() { return registrantSet(); }

void DZComponentContainer::resetRegistrants() { registrantSet().clear(); }

DZComponentContainer::DZComponentContainer(std::weak_ptr<DIRAzi> app, bool isDefaultApp)
    : DZComponentContainer(std::move(app), isDefaultApp, registrantSet()) {}

// The eager list starts as an empty vector, not as nullopt, because nullopt means that the eager
// pass has already finished.
DZComponentContainer::DZComponentContainer(std::weak_ptr<DIRAzi> app, bool isDefaultApp,
                                           const std::vector<DZLibrary>& registrants)
    : app_(std::move(app)), eagerProtocolsToInstantiate_(std::vector<std::string>{}) {
  for (const DZLibrary& library : registrants) {
    // Calling an empty std::function would throw, so a library without components is passed over
    // here.
    if (!library.componentsToRegister) continue;
    for (const DZComponent& component : library.componentsToRegister()) {
      const std::string& key = component.protocol().name;
      if (components_.contains(key)) {
        DZLogErrorMessage(kDZCoreService, "I-COR000029", kMessageDuplicate, key);
        // Skipping the rest also keeps the losing component's timing from queuing the name for
        // eager creation.
        continue;
      }
      components_.emplace(key, Entry{component.protocol(), component.creationBlock()});
      auto timing = component.instantiationTiming();
      // With timing 2 and isDefaultApp false both tests fail, so the component is stored but made
      // only when somebody asks for it.
      if (timing == DZInstantiationTiming::AlwaysEager ||
          (timing == DZInstantiationTiming::EagerInDefaultApp && isDefaultApp)) {
        eagerProtocolsToInstantiate_->push_back(key);
      }
    }
  }
}

void DZComponentContainer::instantiateEagerComponents() {
  std::lock_guard lock(mutex_);
  if (!eagerProtocolsToInstantiate_) return;
  // Creation blocks may re-enter the container, so the loop walks a copy that a nested reset
  // cannot destroy.
  std::vector<std::string> eager = *eagerProtocolsToInstantiate_;
  // The result is dropped: an instance whose block did not mark it cacheable lives on only if
  // something else holds it.
  for (const std::string& name : eager) (void)instanceForProtocolNamed(name);
  eagerProtocolsToInstantiate_.reset();
}

DZInstance DZComponentContainer::instanceForProtocol(const DZProtocol& protocol) {
  return instanceForProtocolNamed(protocol.name);
}

DZInstance DZComponentContainer::instanceForProtocolNamed(const std::string& name) {
  std::lock_guard lock(mutex_);
  auto cached = cachedInstances_.find(name);
  if (cached != cachedInstances_.end()) return cached->second;
  auto found = components_.find(name);
  if (found == components_.end()) return nullptr;
  // Copied because the block may call removeAllComponents, which would destroy the stored function
  // while it runs.
  DZComponentCreationBlock block = found->second.block;
  return instantiateInstanceForProtocol(name, block);
}

DZInstance DZComponentContainer::instantiateInstanceForProtocol(const std::string& name,
                                                                const DZComponentCreationBlock& block) {
  std::lock_guard lock(mutex_);
  if (!block) return nullptr;
  // A block that leaves the flag alone gives a new instance for each request. The cache is filled
  // after the block returns, so a block must not look up its own protocol.
  bool isCacheable = false;
  DZInstance instance = block(*this, isCacheable);
  if (!instance) return nullptr;
  auto found = components_.find(name);
  // A failed check is only logged; the instance is still cached and returned. Callers using
  // instanceAs then get null from its cast.
  if (found != components_.end() && found->second.protocol.conforms && !found->second.protocol.conforms(instance)) {
    DZLogErrorMessage(kDZCoreService, "I-COR000030", kMessageNotConforming, name);
  }
  if (isCacheable) cachedInstances_[name] = instance;
  return instance;
}

// Maintainers are told before the cache is emptied, so they can still reach cached siblings. If
// the app can no longer be locked, the calls are skipped and the cache is cleared all the same.
void DZComponentContainer::removeAllCachedInstances() {
  std::lock_guard lock(mutex_);
  auto app = app_.lock();
  for (const auto& [name, instance] : cachedInstances_) {
    if (auto maintainer = std::dynamic_pointer_cast<DZComponentLifecycleMaintainer>(instance); maintainer && app) {
      maintainer->appWillBeDeleted(*app);
    }
  }
  cachedInstances_.clear();
}

// Cached instances stay, and lookups keep returning them, since the cache is consulted before this
// table.
void DZComponentContainer::removeAllComponents() {
  std::lock_guard lock(mutex_);
  components_.clear();
}

namespace {

// Creation blocks run with this lock held: the same thread may ask for other pairs, while other
// threads wait. Hosts are bare addresses and are not kept alive, so entries must be removed before
// an address can be reused.
struct Registry {
  std::recursive_mutex mutex;
  // host -> key -> object; an entry without object is the in-progress marker.
  std::map<const void*, std::map<std::string, DZInstance>> objects;
};

Registry& registry() {
  static auto* r = new Registry();
  return *r;
}

std::string addressOf(const void* host) {
  char text[32];
  std::snprintf(text, sizeof text, "%p", host);
  return text;
}

}  // namespace

DZInstance DIRAziAssociationRegistration::registeredObjectWithHost(const void* host, const std::string& key,
                                                                   const std::function<DZInstance()>& creationBlock) {
  std::lock_guard lock(registry().mutex);
  auto& objects = registry().objects[host];
  auto found = objects.find(key);
  if (found != objects.end()) {
    // A block for key "a" may request "b" on the same host, but requesting "a" again finds the
    // empty marker and raises.
    if (!found->second) platform::raise(kReenteringRegistrationName, "host: %@ key: %@", addressOf(host), key);
    return found->second;
  }
  objects[key] = nullptr;  // in progress
  DZInstance made;
  try {
    made = creationBlock ? creationBlock() : nullptr;
  } catch (...) {
    // Without this the marker would stay behind and later requests for the pair would raise as
    // re-entry.
    registry().objects[host].erase(key);
    throw;
  }
  // Looked up afresh because the block may have called removeHost, which would leave the earlier
  // reference dangling.
  auto& after = registry().objects[host];
  if (made) {
    after[key] = made;
  } else {
    // A null result is not remembered, so the next request runs its block again.
    after.erase(key);
  }
  return made;
}

void DIRAziAssociationRegistration::removeHost(const void* host) {
  std::lock_guard lock(registry().mutex);
  registry().objects.erase(host);
}

}  // namespace services
