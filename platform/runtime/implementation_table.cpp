/*
 * Holds an original and an optional replacement for each method key, and runs whichever is in
 * force. Lookups hand out shared pointers, so call() runs its implementation unlocked, and a swap
 * on another thread cannot destroy it midway.
 */
#include "platform/runtime/implementation_table.h"

namespace platform {

Implementation makeImplementation(std::function<Value(void* receiver, const Array& arguments)> body) {
  return std::make_shared<const std::function<Value(void*, const Array&)>>(std::move(body));
}

ImplementationTable& ImplementationTable::shared() {
  static ImplementationTable table;
  return table;
}

void ImplementationTable::registerOriginal(const SelectorKey& key, Implementation original) {
  std::lock_guard lock(mutex_);
  // Creates the entry if needed; registering again changes only the original and leaves a
  // replacement in force.
  entries_[key].original = std::move(original);
}

bool ImplementationTable::exists(const SelectorKey& key) const {
  std::lock_guard lock(mutex_);
  return entries_.contains(key);
}

Implementation ImplementationTable::current(const SelectorKey& key) const {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(key);
  if (found == entries_.end()) return nullptr;
  return found->second.replacement ? found->second.replacement : found->second.original;
}

Implementation ImplementationTable::original(const SelectorKey& key) const {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(key);
  return found == entries_.end() ? nullptr : found->second.original;
}

bool ImplementationTable::replace(const SelectorKey& key, Implementation replacement) {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(key);
  if (found == entries_.end()) return false;
  // There is one slot, not a stack: a second replacement overwrites the first, and removing it
  // goes back to the original. Code that wants to call the previous implementation must fetch it
  // with current() beforehand.
  found->second.replacement = std::move(replacement);
  return true;
}

void ImplementationTable::removeReplacement(const SelectorKey& key) {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(key);
  if (found != entries_.end()) found->second.replacement = nullptr;
}

std::optional<Value> ImplementationTable::call(const SelectorKey& key, void* receiver, const Array& arguments) const {
  Implementation implementation = current(key);
  // makeImplementation returns a non-null pointer even for an empty body, so both the pointer and
  // the function are tested.
  if (!implementation || !*implementation) return std::nullopt;
  return (*implementation)(receiver, arguments);
}

}  // namespace platform
