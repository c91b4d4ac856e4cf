// The component registry: each service library publishes the objects it offers under a protocol name;
// every app's container knows how to make each, which are eager (timing 1 in every app, timing 2 in the
// default app only) and which made instances may be handed out again (the cacheable flag). A protocol
// is a name plus the check that an instance implements the interface the name stands for (a
// dynamic_cast). The first registration of a name wins ("I-COR000029").
// DIRAziAssociationRegistration keeps objects per host and key, refusing re-entry for the same pair.
// Threads: a container's operations hold its recursive lock, so a creation block may look up siblings
// on the same thread. Registration happens before containers exist (RegisterServiceLibraries).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/value.h"

namespace services {

class DIRAzi;
class DZComponentContainer;

using DZInstance = std::shared_ptr<platform::Object>;

struct DZProtocol {
  std::string name;
  std::function<bool(const DZInstance&)> conforms;

  template <class Interface>
  static DZProtocol of(std::string name) {
    return {std::move(name), [](const DZInstance& instance) { return dynamic_cast<Interface*>(instance.get()) != nullptr; }};
  }
};

enum class DZInstantiationTiming : std::int64_t { Lazy = 0, AlwaysEager = 1, EagerInDefaultApp = 2 };

class DZDependency {
 public:
  static DZDependency dependencyWithProtocol(DZProtocol protocol, bool isRequired = true) {
    return DZDependency(std::move(protocol), isRequired);
  }
  DZDependency(DZProtocol protocol, bool isRequired) : protocol_(std::move(protocol)), isRequired_(isRequired) {}
  const DZProtocol& protocol() const { return protocol_; }
  bool isRequired() const { return isRequired_; }

 private:
  DZProtocol protocol_;
  bool isRequired_;
};

// (container, cacheable flag to set) -> instance or null.
using DZComponentCreationBlock = std::function<DZInstance(DZComponentContainer& container, bool& isCacheable)>;

class DZComponent {
 public:
  static DZComponent componentWithProtocol(DZProtocol protocol, DZComponentCreationBlock creationBlock) {
    return DZComponent(std::move(protocol), DZInstantiationTiming::Lazy, {}, std::move(creationBlock));
  }
  static DZComponent componentWithProtocol(DZProtocol protocol, DZInstantiationTiming timing,
                                           std::vector<DZDependency> dependencies, DZComponentCreationBlock block) {
    return DZComponent(std::move(protocol), timing, std::move(dependencies), std::move(block));
  }
  DZComponent(DZProtocol protocol, DZInstantiationTiming timing, std::vector<DZDependency> dependencies,
              DZComponentCreationBlock block)
      : protocol_(std::move(protocol)), timing_(timing), dependencies_(std::move(dependencies)), block_(std::move(block)) {}

  const DZProtocol& protocol() const { return protocol_; }
  DZInstantiationTiming instantiationTiming() const { return timing_; }
  const std::vector<DZDependency>& dependencies() const { return dependencies_; }
  const DZComponentCreationBlock& creationBlock() const { return block_; }

 private:
  DZProtocol protocol_;
  DZInstantiationTiming timing_;
  std::vector<DZDependency> dependencies_;
  DZComponentCreationBlock block_;
};

// A library "class" that registers components; `configureWithApp` is optional.
struct DZLibrary {
  std::string className;
  std::function<std::vector<DZComponent>()> componentsToRegister{};
  std::function<void(DIRAzi&)> configureWithApp{};
};

// Instances that want to hear of their app's deletion.
class DZComponentLifecycleMaintainer {
 public:
  virtual ~DZComponentLifecycleMaintainer() = default;
  virtual void appWillBeDeleted(DIRAzi& app) = 0;
};

class DZComponentContainer {
 public:
  // Adds the library to the process-wide registrant list (once per class name).
  static void registerAsComponentRegistrant(const DZLibrary& library);
  static void registerAsComponentRegistrant(const DZLibrary& library, std::vector<DZLibrary>& set);
  static std::vector<DZLibrary> registrants();
  // Forgets every registrant; for tests that start from an empty process.
  static void resetRegistrants();

  DZComponentContainer(std::weak_ptr<DIRAzi> app, bool isDefaultApp);
  DZComponentContainer(std::weak_ptr<DIRAzi> app, bool isDefaultApp, const std::vector<DZLibrary>& registrants);

  std::shared_ptr<DIRAzi> app() const { return app_.lock(); }
  void instantiateEagerComponents();
  DZInstance instanceForProtocol(const DZProtocol& protocol);
  DZInstance instanceForProtocolNamed(const std::string& name);
  DZInstance instantiateInstanceForProtocol(const std::string& name, const DZComponentCreationBlock& block);
  void removeAllCachedInstances();
  void removeAllComponents();

  template <class Interface>
  std::shared_ptr<Interface> instanceAs(const DZProtocol& protocol) {
    return std::dynamic_pointer_cast<Interface>(instanceForProtocol(protocol));
  }

 private:
  struct Entry {
    DZProtocol protocol;
    DZComponentCreationBlock block;
  };
  std::weak_ptr<DIRAzi> app_;
  std::recursive_mutex mutex_;
  std::map<std::string, Entry> components_;                      // guarded by mutex_
  std::map<std::string, DZInstance> cachedInstances_;            // guarded by mutex_
  std::optional<std::vector<std::string>> eagerProtocolsToInstantiate_;  // guarded by mutex_
};

class DZComponentType {
 public:
  template <class Interface>
  static std::shared_ptr<Interface> instanceForProtocol(const DZProtocol& protocol, DZComponentContainer* container) {
    return container ? container->instanceAs<Interface>(protocol) : nullptr;
  }
};

inline constexpr const char* kReenteringRegistrationName =
    "Reentering registeredObjectWithHost:key:creationBlock: not allowed";

class DIRAziAssociationRegistration {
 public:
  // The object under `key` for `host`, made by `creationBlock` on first use. Re-entering for the same
  // host and key from inside the block raises (name above, reason "host: <host> key: <key>").
  static DZInstance registeredObjectWithHost(const void* host, const std::string& key,
                                             const std::function<DZInstance()>& creationBlock);
  // Drops everything kept for the host (its owner goes away).
  static void removeHost(const void* host);
};

}  // namespace services
