// Objects kept in the keychain as secure keyed archives (generic passwords of one service, the key as
// account), behind a small in-memory cache and a promise interface. Cache work runs on one serial queue,
// keychain work on another; what is stored stays encrypted at rest and is never logged.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "foundation/promises/promise.h"
#include "foundation/utilities/object_cache.h"
#include "platform/keychain/keychain.h"

namespace utilities {

class UTLKeychainStorage {
 public:
  static constexpr std::size_t kDefaultCacheCountLimit = 5;

  explicit UTLKeychainStorage(std::string service);
  UTLKeychainStorage(std::string service, std::shared_ptr<UTLObjectCache> cache);

  // The object stored under `key`, read as `objectClass` (an archive class name): from the cache, else
  // from the keychain (then cached). Nil when there is no item.
  std::shared_ptr<promises::PRMPromise> getObjectForKey(const std::string& key, const std::string& objectClass,
                                                        const std::optional<std::string>& accessGroup);
  // The null object once stored. The cache takes the object first, so it keeps it even when the
  // keychain write fails.
  std::shared_ptr<promises::PRMPromise> setObject(const platform::Value& object, const std::string& key,
                                                  const std::optional<std::string>& accessGroup);
  // The null object once removed (also when there was nothing to remove).
  std::shared_ptr<promises::PRMPromise> removeObjectForKey(const std::string& key,
                                                           const std::optional<std::string>& accessGroup);
  void resetInMemoryCache();

 private:
  // Everything the queued steps use; they may outlive the storage.
  struct Context {
    std::string service;
    std::shared_ptr<platform::DispatchQueue> keychainQueue;
    std::shared_ptr<platform::DispatchQueue> inMemoryCacheQueue;
    std::shared_ptr<UTLObjectCache> inMemoryCache;

    platform::KeychainAttributes keychainQueryWithKey(const std::string& key,
                                                      const std::optional<std::string>& accessGroup) const;
  };

  static std::shared_ptr<promises::PRMPromise> getObjectFromKeychainForKey(
      const std::shared_ptr<const Context>& context, const std::string& key, const std::string& objectClass,
      const std::optional<std::string>& accessGroup);

  std::shared_ptr<const Context> context_;
};

}  // namespace utilities
