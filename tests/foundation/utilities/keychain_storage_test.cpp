/*
 * Checks a promise-based store that keeps archived objects in the keychain with an in-memory cache
 * in front. Several tests pair a writer with a second storage on the same service, because a fresh
 * storage has an empty cache and must go to the keychain; some also change keychain items
 * directly, to tell which layer answered. Promises go through `settled`, which drives the main
 * queue, before their value or error is read. The last two tests cover the error helper and the
 * cache's eviction without the fixture.
 */
#include "foundation/utilities/keychain_storage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "foundation/utilities/keychain_utils.h"
#include "logger_capture.h"
#include "platform/archive/keyed_archive.h"
#include "platform/dispatch/run_loop.h"
#include "platform/system/container.h"
#include "tests/platform/system/temporary_container.h"

using promises::PRMPromise;
using utilities::UTLKeychainErrorDomain;
using utilities::UTLKeychainStorage;
using utilities::UTLKeychainUtils;
using utilities::UTLObjectCache;

namespace {

constexpr const char* kService = "com.didezidi.ZAZAduzovevudora.installations";
constexpr const char* kKey = "1:123:ios:abc__DIRAZI_DEFAULT";
constexpr const char* kSecret = "refresh-token-7f3a9c1e-do-not-leak";
constexpr double kWaitSeconds = 10.0;

class KeychainStorageTest : public ::testing::Test {
 protected:
  // Runs the main queue, where the promise steps without a queue of their own run, until `promise`
  // has settled.
  static std::shared_ptr<PRMPromise> settled(std::shared_ptr<PRMPromise> promise) {
    // If the wait runs out, the failure is recorded and the promise is returned still pending, so
    // the caller's checks then run on an unsettled promise.
    EXPECT_TRUE(platform::RunLoop::main().runUntil([&] { return !promise->isPending(); }, kWaitSeconds));
    return promise;
  }

  static platform::KeychainAttributes query(const std::string& key) {
    platform::KeychainAttributes attributes;
    attributes.service = kService;
    attributes.account = key;
    return attributes;
  }

  platform::testing::TemporaryContainer container_;
};

TEST_F(KeychainStorageTest, StoresReadsAndRemovesThroughPromises) {
  UTLKeychainStorage writer(kService);
  // A finished write or removal answers `Value::null()`, while a lookup that finds nothing answers
  // `Value()`; the tests keep the two apart.
  EXPECT_EQ(settled(writer.setObject(kSecret, kKey, std::nullopt))->value(), platform::Value::null());

  // Another storage has nothing cached: its miss is recovered from the keychain.
  UTLKeychainStorage reader(kService);
  auto read = settled(reader.getObjectForKey(kKey, platform::kArchiveClassString, std::nullopt));
  EXPECT_EQ(read->value(), platform::Value(kSecret));

  // The item is an archive of the object, stored for this device after first unlock.
  platform::KeychainItem item;
  ASSERT_EQ(platform::Keychain::standard().copyMatching(query(kKey), &item), platform::errSecSuccess);
  EXPECT_EQ(platform::KeyedUnarchiver::unarchivedObjectOfClass(platform::kArchiveClassString, item.data),
            platform::Value(kSecret));
  EXPECT_EQ(item.accessible, platform::kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly);

  // Now cached: the reader answers it even with the keychain item gone behind its back.
  ASSERT_EQ(platform::Keychain::standard().remove(query(kKey)), platform::errSecSuccess);
  EXPECT_EQ(settled(reader.getObjectForKey(kKey, platform::kArchiveClassString, std::nullopt))->value(),
            platform::Value(kSecret));

  EXPECT_EQ(settled(writer.setObject("second", kKey, std::nullopt))->value(), platform::Value::null());
  // Removal has to clear both layers: the direct query shows the keychain item gone, and the
  // lookup through the same writer would still answer from the cache if that entry had stayed.
  EXPECT_EQ(settled(writer.removeObjectForKey(kKey, std::nullopt))->value(), platform::Value::null());
  EXPECT_EQ(platform::Keychain::standard().copyMatching(query(kKey), &item), platform::errSecItemNotFound);
  EXPECT_EQ(settled(writer.getObjectForKey(kKey, platform::kArchiveClassString, std::nullopt))->value(),
            platform::Value());
}

TEST_F(KeychainStorageTest, AnUpdateKeepsTheItemsAccessibility) {
  platform::KeychainAttributes attributes = query(kKey);
  // The planted item's accessibility differs from the one a new item gets, so deleting and adding
  // it again would show up as a change. Its one-byte content must be replaced all the same, which
  // the last check confirms.
  attributes.accessible = platform::kSecAttrAccessibleAlwaysThisDeviceOnly;
  ASSERT_EQ(platform::Keychain::standard().add(attributes, {1}), platform::errSecSuccess);
  UTLKeychainStorage storage(kService);
  EXPECT_EQ(settled(storage.setObject(kSecret, kKey, std::nullopt))->value(), platform::Value::null());
  platform::KeychainItem item;
  ASSERT_EQ(platform::Keychain::standard().copyMatching(query(kKey), &item), platform::errSecSuccess);
  EXPECT_EQ(item.accessible, platform::kSecAttrAccessibleAlwaysThisDeviceOnly);
  EXPECT_EQ(platform::KeyedUnarchiver::unarchivedObjectOfClass(platform::kArchiveClassString, item.data),
            platform::Value(kSecret));
}

TEST_F(KeychainStorageTest, NothingStoredIsNoError) {
  UTLKeychainStorage storage(kService);
  auto read = settled(storage.getObjectForKey("never stored", platform::kArchiveClassString, std::nullopt));
  EXPECT_TRUE(read->isFulfilled());
  EXPECT_EQ(read->value(), platform::Value());
  auto removed = settled(storage.removeObjectForKey("never stored", std::nullopt));
  EXPECT_TRUE(removed->isFulfilled());
  EXPECT_EQ(removed->value(), platform::Value::null());
}

TEST_F(KeychainStorageTest, AccessGroupsKeepItemsApart) {
  UTLKeychainStorage writer(kService);
  settled(writer.setObject(kSecret, kKey, std::string("group.first")));
  UTLKeychainStorage reader(kService);
  // The same reader asks for both groups, so the miss under the second must not stand in for the
  // item in the first.
  EXPECT_EQ(settled(reader.getObjectForKey(kKey, platform::kArchiveClassString, std::string("group.second")))->value(),
            platform::Value());
  EXPECT_EQ(settled(reader.getObjectForKey(kKey, platform::kArchiveClassString, std::string("group.first")))->value(),
            platform::Value(kSecret));
}

TEST_F(KeychainStorageTest, AnObjectOfAnotherClassRejects) {
  UTLKeychainStorage writer(kService);
  settled(writer.setObject(kSecret, kKey, std::nullopt));
  // A fresh storage must decode the stored archive, and there the string fails the request for a
  // number; this rejects the promise and does not pass for a miss.
  UTLKeychainStorage reader(kService);
  auto read = settled(reader.getObjectForKey(kKey, platform::kArchiveClassNumber, std::nullopt));
  ASSERT_TRUE(read->isRejected());
  EXPECT_EQ(read->error()->domain, platform::NSCocoaErrorDomain);
  EXPECT_EQ(read->error()->code, platform::NSCoderReadCorruptError);
}

TEST_F(KeychainStorageTest, AFailedWriteStillLeavesTheObjectCached) {
  // A file where the keychain's directory belongs: every keychain call fails.
  std::ofstream(platform::Container::root() + "/Keychains") << "in the way";
  UTLKeychainStorage storage(kService);
  auto written = settled(storage.setObject(kSecret, kKey, std::nullopt));
  ASSERT_TRUE(written->isRejected());
  EXPECT_EQ(written->error()->domain, UTLKeychainErrorDomain);
  // Writing looks for an existing item first, so the call named here is the lookup and not an add.
  EXPECT_EQ(written->error()->localizedFailureReason(), "SecItemCopyMatching (-36)");
  EXPECT_EQ(settled(storage.getObjectForKey(kKey, platform::kArchiveClassString, std::nullopt))->value(),
            platform::Value(kSecret));

  // Dropping the cache makes the next lookup reach the keychain, whose failure now shows; the
  // lookup above was answered from memory.
  storage.resetInMemoryCache();
  auto read = settled(storage.getObjectForKey(kKey, platform::kArchiveClassString, std::nullopt));
  ASSERT_TRUE(read->isRejected());
  EXPECT_EQ(read->error()->localizedFailureReason(), "SecItemCopyMatching (-36)");
}

TEST_F(KeychainStorageTest, SecretsStayEncryptedAndOutOfTheLog) {
  // Must exist before the storages do their work, so that log lines from both the write and the
  // read fall within the capture.
  utilities_test::LoggerCapture capture;
  UTLKeychainStorage storage(kService);
  settled(storage.setObject(kSecret, kKey, std::nullopt));
  UTLKeychainStorage reader(kService);
  settled(reader.getObjectForKey(kKey, platform::kArchiveClassString, std::nullopt));

  const std::string secret = kSecret;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(container_.root())) {
    if (!entry.is_regular_file()) continue;
    std::ifstream file(entry.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // Searches the raw bytes of each regular file in the container, so the text would also be
    // found inside a larger archive if it were stored unencrypted.
    EXPECT_EQ(bytes.find(secret), std::string::npos) << entry.path();
  }
  for (const auto& line : platform::SystemLog::capturedLines()) EXPECT_EQ(line.text.find(secret), std::string::npos);
}

TEST(KeychainUtilsTest, ErrorsNameTheCallAndStatus) {
  platform::Error error = UTLKeychainUtils::keychainErrorWithFunction("SecItemAdd", platform::errSecDuplicateItem);
  EXPECT_EQ(error.domain, "com.utl.keychain.ErrorDomain");
  // The status does not become the code, which is 0; it appears in the failure reason, as -25299
  // for a duplicate item.
  EXPECT_EQ(error.code, 0);
  EXPECT_EQ(error.localizedFailureReason(), "SecItemAdd (-25299)");
}

// With room for two, reading `a` makes `b` the older entry, so adding `c` drops `b`. After that
// `a` and `c` fill the cache, and setting `a` again must replace it in place: counted as a third
// entry, it would push one out.
TEST(ObjectCacheTest, TheLeastRecentlyUsedGoesOverTheLimit) {
  UTLObjectCache cache(2);
  cache.setObject("A", "a");
  cache.setObject("B", "b");
  EXPECT_EQ(cache.objectForKey("a"), platform::Value("A"));
  cache.setObject("C", "c");
  EXPECT_EQ(cache.objectForKey("b"), platform::Value());
  EXPECT_EQ(cache.objectForKey("a"), platform::Value("A"));
  EXPECT_EQ(cache.objectForKey("c"), platform::Value("C"));
  cache.setObject("A2", "a");  // replacing counts as one entry
  EXPECT_EQ(cache.objectForKey("c"), platform::Value("C"));
  EXPECT_EQ(cache.objectForKey("a"), platform::Value("A2"));
}

}  // namespace
