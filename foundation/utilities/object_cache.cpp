/*
 * Keeps the entries in a single vector ordered by use: a lookup or a store moves its key to the
 * back, which leaves the front as the next to be evicted.
 */
#include "foundation/utilities/object_cache.h"

#include <algorithm>

namespace utilities {

platform::Value UTLObjectCache::objectForKey(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto found = std::find_if(entries_.begin(), entries_.end(), [&](const auto& entry) { return entry.first == key; });
  if (found == entries_.end()) return {};
  std::rotate(found, found + 1, entries_.end());
  return entries_.back().second;
}

void UTLObjectCache::setObject(platform::Value object, const std::string& key) {
  std::lock_guard lock(mutex_);
  // Dropping the old entry first means replacing a key never evicts another; with limit 2, storing
  // c after a and b drops a.
  std::erase_if(entries_, [&](const auto& entry) { return entry.first == key; });
  entries_.emplace_back(key, std::move(object));
  if (countLimit_ > 0 && entries_.size() > countLimit_) entries_.erase(entries_.begin());
}

void UTLObjectCache::removeObjectForKey(const std::string& key) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const auto& entry) { return entry.first == key; });
}

void UTLObjectCache::removeAllObjects() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

}  // namespace utilities
