// The table of replaceable implementations: a method of a platform class that other code may replace at
// run time is called through this table, keyed by (class name, selector name, class-method flag). The
// class registers its own implementation as the original; a replacement takes its place until removed,
// and receives the previous implementation so it can call it. An unknown key answers "absent".
// Thread safety: any thread. Implementations run without the table's lock held.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "platform/foundation/value.h"

namespace platform {

struct SelectorKey {
  std::string className;
  std::string selector;
  bool isClassSelector = false;

  friend auto operator<=>(const SelectorKey&, const SelectorKey&) = default;
};

// receiver: the object the method runs on (null for class methods); arguments and answer as values.
using Implementation = std::shared_ptr<const std::function<Value(void* receiver, const Array& arguments)>>;

Implementation makeImplementation(std::function<Value(void* receiver, const Array& arguments)> body);

class ImplementationTable {
 public:
  static ImplementationTable& shared();

  // The method exists from now on, with this implementation as its original.
  void registerOriginal(const SelectorKey& key, Implementation original);
  [[nodiscard]] bool exists(const SelectorKey& key) const;
  // The implementation a call runs now: the replacement when there is one, else the original; null
  // when the method is unknown.
  [[nodiscard]] Implementation current(const SelectorKey& key) const;
  [[nodiscard]] Implementation original(const SelectorKey& key) const;
  // Replaces the current implementation of a known method; false (nothing changes) for an unknown one.
  [[nodiscard]] bool replace(const SelectorKey& key, Implementation replacement);
  // Back to the original.
  void removeReplacement(const SelectorKey& key);
  // Runs the current implementation; nothing when the method is unknown.
  std::optional<Value> call(const SelectorKey& key, void* receiver, const Array& arguments = {}) const;

 private:
  struct Entry {
    Implementation original;
    Implementation replacement;
  };
  mutable std::mutex mutex_;
  std::map<SelectorKey, Entry> entries_;  // guarded by mutex_
};

}  // namespace platform
