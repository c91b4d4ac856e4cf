// Classes known by name. Where a component creates or calls a class that may or may not be linked into
// the program (an optional collaborator found by its name), it asks this registry: a class registers
// its name, an optional factory, its class operations and the protocol names it conforms to. An
// unknown class or operation answers "absent"; nothing here throws for a missing name.
// Thread safety: every member may be called from any thread; the registry's lock is never held while a
// factory or class operation runs, so they may use the registry themselves.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/value.h"

namespace platform {

struct RuntimeClass {
  using Factory = std::function<std::shared_ptr<Object>()>;
  using ClassOperation = std::function<Value(const Array& arguments)>;

  std::string name;
  Factory factory{};                                   // empty: instances are not made by name
  std::map<std::string, ClassOperation> classOperations{};
  std::set<std::string> protocols{};
};

class ClassRegistry {
 public:
  static ClassRegistry& shared();

  // A later registration under the same name replaces the earlier one.
  void registerClass(RuntimeClass runtimeClass);
  void unregisterClass(std::string_view name);

  [[nodiscard]] bool exists(std::string_view name) const;
  [[nodiscard]] bool conformsTo(std::string_view name, std::string_view protocol) const;
  [[nodiscard]] bool respondsToClassOperation(std::string_view name, std::string_view operation) const;
  // The operation's answer; nothing when the class or the operation is unknown.
  [[nodiscard]] std::optional<Value> callClassOperation(std::string_view name, std::string_view operation,
                                                        const Array& arguments = {}) const;
  // A new instance; null when the class is unknown or has no factory.
  [[nodiscard]] std::shared_ptr<Object> make(std::string_view name) const;
  std::vector<std::string> classNames() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, RuntimeClass, std::less<>> classes_;  // guarded by mutex_
};

}  // namespace platform
