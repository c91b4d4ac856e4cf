/*
 * Looks objects up in the memory cache first and in the keychain second, and sends writes and
 * removals through both in that order. Each operation is a promise chain that hops between the two
 * serial queues, with the object archived on its way into the keychain and unarchived on its way
 * out. The steps capture the shared context rather than the storage, so a chain already started
 * does not depend on the storage staying alive.
 */
#include "foundation/utilities/keychain_storage.h"

#include "foundation/utilities/keychain_utils.h"
#include "foundation/utilities/secure_coding.h"

using promises::PRMPromise;

namespace utilities {

namespace {

constexpr const char* kKeychainQueueLabel = "com.utl.KeychainStorage.Keychain";
constexpr const char* kInMemoryCacheQueueLabel = "com.utl.KeychainStorage.InMemoryCache";

}  // namespace

UTLKeychainStorage::UTLKeychainStorage(std::string service)
    : UTLKeychainStorage(std::move(service), std::make_shared<UTLObjectCache>(kDefaultCacheCountLimit)) {}

UTLKeychainStorage::UTLKeychainStorage(std::string service, std::shared_ptr<UTLObjectCache> cache)
    : context_(std::make_shared<const Context>(Context{
          .service = std::move(service),
          .keychainQueue = platform::DispatchQueue::serial(kKeychainQueueLabel),
          .inMemoryCacheQueue = platform::DispatchQueue::serial(kInMemoryCacheQueueLabel),
          .inMemoryCache = std::move(cache),
      })) {}

platform::KeychainAttributes UTLKeychainStorage::Context::keychainQueryWithKey(
    const std::string& key, const std::optional<std::string>& accessGroup) const {
  platform::KeychainAttributes query;
  query.service = service;
  query.account = key;
  query.accessGroup = accessGroup;
  return query;
}

// A cache miss is made into a rejection by the validate step, and that rejection is what starts
// the keychain read in recover. A hit never touches the keychain.
std::shared_ptr<PRMPromise> UTLKeychainStorage::getObjectForKey(const std::string& key, const std::string& objectClass,
                                                                const std::optional<std::string>& accessGroup) {
  auto context = context_;
  return PRMPromise::do_(context->inMemoryCacheQueue,
                         [context, key] { return context->inMemoryCache->objectForKey(key); })
      ->validate([](const platform::Value& cached) { return !cached.isNil(); })
      ->recover([context, key, objectClass, accessGroup](const platform::Error&) {
        return platform::Value(getObjectFromKeychainForKey(context, key, objectClass, accessGroup));
      });
}

std::shared_ptr<PRMPromise> UTLKeychainStorage::getObjectFromKeychainForKey(
    const std::shared_ptr<const Context>& context, const std::string& key, const std::string& objectClass,
    const std::optional<std::string>& accessGroup) {
  auto read = [context, key, objectClass, accessGroup](PRMPromise::FulfillBlock fulfill,
                                                       PRMPromise::RejectBlock reject) {
    std::optional<platform::Error> readError;
    std::optional<platform::Data> data =
        UTLKeychainUtils::getItemWithQuery(context->keychainQueryWithKey(key, accessGroup), &readError);
    // The error is checked before the data, because getItemWithQuery gives no data both for a
    // failure and for a missing item. Only the missing item, which comes without an error, is
    // fulfilled with nil.
    if (readError) return reject(*readError);
    if (!data) return fulfill(platform::Value());
    platform::Error unarchiveError;
    platform::Value object = UTLSecureCoding::unarchivedObjectOfClass(objectClass, *data, &unarchiveError);
    // Both signs are needed: a nil object without an error is passed on as a plain nil result.
    if (object.isNil() && unarchiveError.isSet()) return reject(unarchiveError);
    fulfill(object);
  };
  return PRMPromise::async(context->keychainQueue, std::move(read))
      ->then(context->inMemoryCacheQueue, [context, key](const platform::Value& object) {
        // Nil is not cached, so a missing item is looked up in the keychain again next time.
        if (!object.isNil()) context->inMemoryCache->setObject(object, key);
        return object;
      });
}

std::shared_ptr<PRMPromise> UTLKeychainStorage::setObject(const platform::Value& object, const std::string& key,
                                                          const std::optional<std::string>& accessGroup) {
  auto context = context_;
  // The cache step is queued first, so a getObjectForKey issued after this call finds the new
  // object in memory even while the keychain write is still waiting.
  return PRMPromise::do_(context->inMemoryCacheQueue,
                         [context, object, key] {
                           context->inMemoryCache->setObject(object, key);
                           return platform::Value::null();
                         })
      ->then(context->keychainQueue, [context, object, key, accessGroup](const platform::Value&) -> platform::Value {
        platform::Error archiveError;
        std::optional<platform::Data> archive = UTLSecureCoding::archivedDataWithRootObject(object, &archiveError);
        // Returning an error from the step makes the promise fail; the object put into the cache
        // before stays there.
        if (!archive) return archiveError;
        std::optional<platform::Error> writeError;
        if (!UTLKeychainUtils::setItem(*archive, context->keychainQueryWithKey(key, accessGroup), &writeError)) {
          // setItem fills writeError on each path that returns false, and this dereference relies
          // on it.
          return *writeError;
        }
        return platform::Value::null();
      });
}

std::shared_ptr<PRMPromise> UTLKeychainStorage::removeObjectForKey(const std::string& key,
                                                                   const std::optional<std::string>& accessGroup) {
  auto context = context_;
  // The cache entry goes before the keychain item, so a lookup made after this call is not
  // answered from the old entry.
  return PRMPromise::do_(context->inMemoryCacheQueue,
                         [context, key] {
                           context->inMemoryCache->removeObjectForKey(key);
                           return platform::Value::null();
                         })
      ->then(context->keychainQueue, [context, key, accessGroup](const platform::Value&) -> platform::Value {
        std::optional<platform::Error> error;
        if (!UTLKeychainUtils::removeItemWithQuery(context->keychainQueryWithKey(key, accessGroup), &error)) {
          return *error;
        }
        return platform::Value::null();
      });
}

void UTLKeychainStorage::resetInMemoryCache() { context_->inMemoryCache->removeAllObjects(); }

}  // namespace utilities
