/*
 * Keeps a process-wide map from class name to its factory, operations and protocols, and answers
 * questions about it under one mutex. The two methods that run registered code, callClassOperation
 * and make, copy the function out under the lock and call it after releasing it.
 */
#include "platform/runtime/class_registry.h"

namespace platform {

ClassRegistry& ClassRegistry::shared() {
  static ClassRegistry registry;
  return registry;
}

void ClassRegistry::registerClass(RuntimeClass runtimeClass) {
  std::lock_guard lock(mutex_);
  // The name is copied, not moved, because it serves both as the map key and as the name inside
  // the stored class.
  std::string name = runtimeClass.name;
  // An earlier entry is replaced whole; its operations and protocols are not merged with the new
  // ones.
  classes_.insert_or_assign(std::move(name), std::move(runtimeClass));
}

void ClassRegistry::unregisterClass(std::string_view name) {
  std::lock_guard lock(mutex_);
  auto found = classes_.find(name);
  if (found != classes_.end()) classes_.erase(found);
}

bool ClassRegistry::exists(std::string_view name) const {
  std::lock_guard lock(mutex_);
  return classes_.find(name) != classes_.end();
}

bool ClassRegistry::conformsTo(std::string_view name, std::string_view protocol) const {
  std::lock_guard lock(mutex_);
  auto found = classes_.find(name);
  // The protocol set has no transparent comparison, unlike classes_, so the view must become a
  // string first.
  return found != classes_.end() && found->second.protocols.contains(std::string(protocol));
}

bool ClassRegistry::respondsToClassOperation(std::string_view name, std::string_view operation) const {
  std::lock_guard lock(mutex_);
  auto found = classes_.find(name);
  return found != classes_.end() && found->second.classOperations.contains(std::string(operation));
}

std::optional<Value> ClassRegistry::callClassOperation(std::string_view name, std::string_view operation,
                                                       const Array& arguments) const {
  RuntimeClass::ClassOperation call;
  {
    std::lock_guard lock(mutex_);
    auto found = classes_.find(name);
    if (found == classes_.end()) return std::nullopt;
    auto op = found->second.classOperations.find(std::string(operation));
    if (op == found->second.classOperations.end() || !op->second) return std::nullopt;
    // The copy stays valid if another thread unregisters or replaces the class during the call.
    call = op->second;
  }
  return call(arguments);
}

std::shared_ptr<Object> ClassRegistry::make(std::string_view name) const {
  RuntimeClass::Factory factory;
  {
    std::lock_guard lock(mutex_);
    auto found = classes_.find(name);
    if (found == classes_.end()) return nullptr;
    factory = found->second.factory;
  }
  return factory ? factory() : nullptr;
}

std::vector<std::string> ClassRegistry::classNames() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  // The map is ordered, so the names come out sorted.
  for (const auto& [name, _] : classes_) names.push_back(name);
  return names;
}

}  // namespace platform
