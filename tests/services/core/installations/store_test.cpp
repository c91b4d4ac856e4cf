// The installation store (keychain record plus defaults marker) and the legacy identifier stores read
// from fixtures written the way the legacy library left them.

#include <gtest/gtest.h>

#include <openssl/sha.h>

#include "tests/services/core/installations/installations_fixture.h"

using utilities::UTLKeychainStorage;
using utilities::UTLUserDefaults;

namespace services::testing {
namespace {

// Stores are created through one helper, so a test can save through one instance and look the
// record up through another. A second instance shares nothing with the first but the keychain
// service and the defaults suite.
class InstallationStoreTest : public InstallationsTest {
 protected:
  // Without a group the marker goes to the default suite. With one, the group also becomes the
  // name of the suite that holds the marker.
  std::shared_ptr<ZAZAduzovevudoraStore> makeStore(std::optional<std::string> group = std::nullopt) {
    return std::make_shared<ZAZAduzovevudoraStore>(
        std::make_shared<UTLKeychainStorage>(ZAZAduzovevudoraIDController::kKeychainService), std::move(group));
  }
};

// Takes two records of one app ID through save, read, hide and remove. The marker key is the app
// ID followed directly by the app name, so the default app and "second" have separate markers, and
// hiding or removing one says nothing about the other.
TEST_F(InstallationStoreTest, RecordsNeedTheirMarkerAndAreKeptPerAppName) {
  auto store = makeStore();
  auto missing = store->installationForAppID(kGoodAppID, kDIRAziDefaultAppName);
  // The lookup returns a promise, which must settle before its state is read. A pending promise
  // would be neither rejected nor fulfilled, and the error read further down exists only after a
  // rejection.
  ASSERT_TRUE(settle(missing));
  ASSERT_TRUE(missing->isRejected());
  EXPECT_EQ(missing->error()->localizedFailureReason(),
            std::string("Installation for appID ") + kGoodAppID + " appName __DIRAZI_DEFAULT not found");

  auto item = std::make_shared<ZAZAduzovevudoraItem>(kGoodAppID, kDIRAziDefaultAppName);
  item->didezidiInstallationID = "fidOfDefault";
  item->registrationStatus = 1;
  auto other = std::make_shared<ZAZAduzovevudoraItem>(kGoodAppID, "second");
  other->didezidiInstallationID = "fidOfSecond";
  other->registrationStatus = 1;
  ASSERT_TRUE(settle(store->saveInstallation(item)));
  ASSERT_TRUE(settle(store->saveInstallation(other)));
  EXPECT_TRUE(store->userDefaults()->boolForKey(std::string(kGoodAppID) + "__DIRAZI_DEFAULT"));
  EXPECT_TRUE(store->userDefaults()->boolForKey(std::string(kGoodAppID) + "second"));

  // A fresh store (no cache) reads the keychain on disk.
  auto read = makeStore()->installationForAppID(kGoodAppID, "second");
  ASSERT_TRUE(settle(read));
  ASSERT_TRUE(read->isFulfilled()) << read->description();
  EXPECT_EQ(itemOf(read)->didezidiInstallationID, "fidOfSecond");

  // Without its marker the record is not read.
  ASSERT_TRUE(settle(store->setInstallationExists(false, item->identifier())));
  // The keychain record is still there and just its marker was cleared, so this rejection comes
  // from the marker check. A new store is needed because the old one may still hold the saved item
  // in memory.
  auto hidden = makeStore()->installationForAppID(kGoodAppID, kDIRAziDefaultAppName);
  ASSERT_TRUE(settle(hidden));
  EXPECT_TRUE(hidden->isRejected());

  ASSERT_TRUE(settle(store->removeInstallationForAppID(kGoodAppID, "second")));
  auto removed = makeStore()->installationForAppID(kGoodAppID, "second");
  ASSERT_TRUE(settle(removed));
  EXPECT_TRUE(removed->isRejected());
}

TEST_F(InstallationStoreTest, AccessGroupNamesTheMarkerSuite) {
  auto store = makeStore(std::string("group.example.shared"));
  auto item = std::make_shared<ZAZAduzovevudoraItem>(kGoodAppID, "app");
  item->didezidiInstallationID = "fid";
  item->registrationStatus = 1;
  ASSERT_TRUE(settle(store->saveInstallation(item)));
  // The marker is looked up in the suites directly, not through the store, so a store that wrote
  // and read the wrong suite consistently would still be caught.
  EXPECT_TRUE(UTLUserDefaults("group.example.shared").boolForKey(item->identifier()));
  EXPECT_FALSE(UTLUserDefaults(ZAZAduzovevudoraStore::kDefaultSuiteName).boolForKey(item->identifier()));
}

// Pins the bit pattern of the derived identifier. 0xAB is 1010 1011; keeping the low four bits and
// setting the high four to 0111 gives 0111 1011, which is 0x7B. Its top six bits, 011110, are 30,
// and entry 30 of the base64 alphabet is "e".
TEST_F(InstallationStoreTest, LegacyIdentifierDerivation) {
  // A key whose SHA-1 starts with 0xAB gives the prefix 0x7B, so the identifier begins with "e".
  platform::Data key;
  // Searches for a suitable key instead of storing one. About one digest in 256 starts with a
  // given byte, so the loop ends after a few hundred tries on average.
  for (std::uint32_t n = 0;; ++n) {
    key = bytes("key-" + std::to_string(n));
    std::uint8_t digest[SHA_DIGEST_LENGTH];
    SHA1(key.data(), key.size(), digest);
    if (digest[0] == 0xAB) break;
  }
  std::string iid = ZAZAduzovevudoraIIDStore::IIDWithPublicKeyData(key);
  // Eight bytes encode to twelve base64 characters, the last of them "=" padding. Eleven
  // characters without "=" are that text with the padding cut off.
  EXPECT_EQ(iid.size(), 11u);
  EXPECT_EQ(iid[0], 'e');
  EXPECT_EQ(iid.find('='), std::string::npos);
}

// Builds the legacy state up step by step: nothing stored, keys without the flag, then keys with
// flag and token. It then deletes the identifier and checks what is left on disk and in the
// keychain.
TEST_F(InstallationStoreTest, LegacyStoresReadFixturesAndDeleteFlagAndKeys) {
  ZAZAduzovevudoraIIDStore iidStore;
  ZAZAduzovevudoraIIDTokenStore tokenStore("123456789");
  auto none = iidStore.existingIID();
  ASSERT_TRUE(settle(none));
  EXPECT_TRUE(none->isRejected()) << "no flag, no identifier";
  // A token that was never stored is reported with the same reason as one that can't be read, so
  // callers can't tell the two apart by this text.
  auto noToken = tokenStore.existingIIDDefaultToken();
  ASSERT_TRUE(settle(noToken));
  EXPECT_EQ(noToken->error()->localizedFailureReason(),
            "IID token data stored in Keychain is corrupted or in an incompatible format.");

  // The keys are written before the flag so that the rejection below can be put down to the
  // missing flag alone. The private bytes do not affect the identifier: the expected value further
  // down is computed from the public key only.
  platform::Data key = bytes("public key bytes");
  writeLegacyKey(ZAZAduzovevudoraIIDStore::kPublicTagPrefix, key);
  writeLegacyKey(ZAZAduzovevudoraIIDStore::kPrivateTagPrefix, bytes("private"));
  auto keyWithoutFlag = iidStore.existingIID();
  ASSERT_TRUE(settle(keyWithoutFlag));
  EXPECT_TRUE(keyWithoutFlag->isRejected());
  writeLegacyFlag(true);
  writeLegacyToken("legacy-default-token");
  auto iid = iidStore.existingIID();
  ASSERT_TRUE(settle(iid));
  ASSERT_TRUE(iid->isFulfilled());
  EXPECT_EQ(iid->value().asString(), ZAZAduzovevudoraIIDStore::IIDWithPublicKeyData(key));
  auto token = tokenStore.existingIIDDefaultToken();
  ASSERT_TRUE(settle(token));
  ASSERT_TRUE(token->isFulfilled()) << token->description();
  EXPECT_EQ(token->value().asString(), "legacy-default-token");

  auto deleted = iidStore.deleteExistingIID();
  ASSERT_TRUE(settle(deleted));
  EXPECT_TRUE(deleted->isFulfilled()) << deleted->description();
  // The property list is parsed from disk again to show that deletion takes out the flag entry and
  // leaves the unrelated one, rather than dropping the whole file.
  auto plist = platform::parsePropertyList(*platform::files::read(iidStore.plistPath()));
  EXPECT_FALSE(plist.asDictionary().contains(ZAZAduzovevudoraIIDStore::kFlagKey));
  EXPECT_EQ(plist["other"].asString(), "kept");
  // The query sets a class but no tag, so it would match the public key as well as the private
  // one. "Not found" therefore covers both.
  platform::KeychainAttributes keys;
  keys.itemClass = platform::kSecClassKey;
  EXPECT_EQ(platform::Keychain::standard().copyMatching(keys, nullptr), platform::errSecItemNotFound);
  // Nothing left: deleting again still succeeds.
  std::filesystem::remove(iidStore.plistPath());
  auto again = iidStore.deleteExistingIID();
  ASSERT_TRUE(settle(again));
  EXPECT_TRUE(again->isFulfilled());
}

}  // namespace
}  // namespace services::testing
