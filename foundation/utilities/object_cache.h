// A small in-memory cache of objects by key with a count limit: over the limit, the entry used least
// recently goes. Safe from any thread.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/foundation/value.h"

namespace utilities {

class UTLObjectCache {
 public:
  // 0: no limit.
  explicit UTLObjectCache(std::size_t countLimit = 0) : countLimit_(countLimit) {}

  std::size_t countLimit() const { return countLimit_; }
  // Nil when absent.
  platform::Value objectForKey(const std::string& key);
  void setObject(platform::Value object, const std::string& key);
  void removeObjectForKey(const std::string& key);
  void removeAllObjects();

 private:
  std::mutex mutex_;
  const std::size_t countLimit_;
  std::vector<std::pair<std::string, platform::Value>> entries_;  // least recently used first
};

}  // namespace utilities
