/*
 * Tests that values put in the keychain through MSRKeychainWrapper can be updated, refused,
 * migrated and read again, and that MSRInfoPlistFileUtil picks the right service property list.
 * Keychain state lives in the test's container, so a test can prepare items and then let runChild
 * start the program again on the same container. The child is caught before its tests begin, reads
 * the items named in its arguments and answers through its exit code. Separate processes are
 * needed because the migration is spent once per process.
 */
#include "analytics/support/keychain_wrapper.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "analytics/support/info_plist_file_util.h"
#include "platform/foundation/plist.h"
#include "platform/system/bundle.h"
#include "platform/system/container.h"
#include "platform/system/device.h"
#include "tests/analytics/support/support_fixture.h"
#include "tests/platform/system/temporary_container.h"

namespace analytics {
namespace {

namespace fs = std::filesystem;
using supporttest::runChild;

constexpr const char* kAppID = "com.example.listener";
constexpr const char* kFirstOpens = "_pfo";

platform::KeychainAttributes itemQuery(const std::string& identifier) {
  platform::KeychainAttributes query;
  query.service = kAppID;
  query.account = identifier;
  query.generic = identifier;
  return query;
}

// Goes straight to the platform keychain instead of through the wrapper, so looking at an item
// cannot set off the wrapper's migration. Any status other than success, not just a missing item,
// reads as nullopt.
std::optional<platform::KeychainItem> storedItem(const std::string& identifier) {
  platform::KeychainItem item;
  if (platform::Keychain::standard().copyMatching(itemQuery(identifier), &item) != platform::errSecSuccess) {
    return std::nullopt;
  }
  return item;
}

// An item as an older release wrote it: account and generic attribute as data.
void addOlderLayoutItem(const std::string& identifier, const std::string& value) {
  platform::KeychainAttributes attributes = itemQuery(identifier);
  attributes.accountIsData = true;
  attributes.genericIsData = true;
  ASSERT_EQ(platform::Keychain::standard().add(attributes, platform::Data(value.begin(), value.end())),
            platform::errSecSuccess);
}

// Child modes: each reads identifiers in the order given by its launch arguments and exits 0 when every
// answer and migration state is as the arguments say ("<identifier>=<value>[:migrated|:pending]").
int readInOrderMode() {
  int failures = 0;
  const std::vector<std::string> arguments = platform::ProcessInfo::fromHost().arguments;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string& a = arguments[i];
    // For "_old2=4:migrated" the '=' is at 5 and the colon at 7, so the value is the 7 - 5 - 1 = 1
    // character "4" and the state is "migrated". A value must not contain a colon, as the first
    // one ends it.
    const std::size_t eq = a.find('='), colon = a.find(':');
    const std::string identifier = a.substr(0, eq);
    const std::string value = a.substr(eq + 1, colon == std::string::npos ? std::string::npos : colon - eq - 1);
    const std::string state = colon == std::string::npos ? "" : a.substr(colon + 1);
    if (MSRKeychainWrapper::keychainValueWithIdentifier(identifier, kAppID).value_or("(none)") != value) ++failures;
    // The state is asked for after the read, because the read is what may migrate the item. Any
    // state other than "pending" is taken to mean that no migration is needed.
    if (!state.empty() &&
        MSRKeychainWrapper::isMigrationNeededForIdentifier(identifier, kAppID) != (state == "pending")) {
      ++failures;
    }
  }
  return failures;
}

// Exits from inside the start event, so a child process leaves without running a single test.
class KeychainChildModes : public testing::EmptyTestEventListener {
  void OnTestProgramStart(const testing::UnitTest&) override {
    const char* mode = std::getenv(supporttest::kModeVariable);
    if (mode && std::string(mode) == "keychain-read") std::exit(readInOrderMode());
  }
};
// Runs during static initialization, before the test program starts and the event is sent. The
// listener list takes ownership of the new object.
const bool kKeychainChildModes = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new KeychainChildModes);
  return true;
}();

class KeychainWrapperTest : public testing::Test {
 protected:
  void SetUp() override { (void)kKeychainChildModes; }
  platform::testing::TemporaryContainer container_;
};

TEST_F(KeychainWrapperTest, UpsertAddsThenUpdatesTheOneItemKeepingItsAccessibility) {
  ASSERT_TRUE(MSRKeychainWrapper::upsertKeychainValue(platform::Value("1"), kFirstOpens, kAppID));
  std::optional<platform::KeychainItem> item = storedItem(kFirstOpens);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->accessible, platform::kSecAttrAccessibleAlwaysThisDeviceOnly);
  EXPECT_EQ(item->service, kAppID);

  ASSERT_TRUE(MSRKeychainWrapper::upsertKeychainValue(platform::Value("2"), kFirstOpens, kAppID));
  EXPECT_EQ(MSRKeychainWrapper::keychainValueWithIdentifier(kFirstOpens, kAppID), "2");
  item = storedItem(kFirstOpens);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->accessible, platform::kSecAttrAccessibleAlwaysThisDeviceOnly);
  // The update matches on the accessibility too: an item written without it is not changed.
  ASSERT_EQ(platform::Keychain::standard().add(itemQuery("_bare"), platform::Data{'5'}), platform::errSecSuccess);
  // An item exists under this identifier, yet the upsert reports failure. The read still finds
  // "5", which shows that reading does not depend on the accessibility.
  EXPECT_FALSE(MSRKeychainWrapper::upsertKeychainValue(platform::Value("6"), "_bare", kAppID));
  EXPECT_EQ(MSRKeychainWrapper::keychainValueWithIdentifier("_bare", kAppID), "5");
  // One item: removing it leaves none.
  MSRKeychainWrapper::deleteKeychainValueWithIdentifier(kFirstOpens, kAppID);
  EXPECT_FALSE(storedItem(kFirstOpens));
  EXPECT_EQ(MSRKeychainWrapper::keychainValueWithIdentifier(kFirstOpens, kAppID), std::nullopt);
}

TEST_F(KeychainWrapperTest, RefusedValuesAndArgumentsLeaveTheKeychainUntouched) {
  ASSERT_TRUE(MSRKeychainWrapper::upsertKeychainValue(platform::Value("7"), kFirstOpens, kAppID));
  struct Case {
    const char* what;
    platform::Value value;
    std::string identifier;
    std::string appID;
  };
  // Each row spoils one thing and keeps the rest valid, so a refusal can be traced to that one
  // value or argument.
  const Case cases[] = {
      {"a number", platform::Value(8), kFirstOpens, kAppID},
      {"an empty string", platform::Value(""), kFirstOpens, kAppID},
      {"nil", platform::Value(), kFirstOpens, kAppID},
      {"no identifier", platform::Value("8"), "", kAppID},
      {"no app ID", platform::Value("8"), kFirstOpens, ""},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(MSRKeychainWrapper::upsertKeychainValue(c.value, c.identifier, c.appID)) << c.what;
    EXPECT_EQ(MSRKeychainWrapper::keychainValueWithIdentifier(kFirstOpens, kAppID), "7") << c.what;
  }
  // A refusal for an identifier that has no item yet must not leave a new one behind.
  EXPECT_FALSE(MSRKeychainWrapper::upsertKeychainValue(platform::Value(8), "_other", kAppID));
  EXPECT_FALSE(storedItem("_other"));
  EXPECT_EQ(MSRKeychainWrapper::searchDirectoryForIdentifier("", kAppID), std::nullopt);
  EXPECT_EQ(MSRKeychainWrapper::keychainDataWithIdentifier(kFirstOpens, ""), std::nullopt);
  EXPECT_FALSE(MSRKeychainWrapper::isMigrationNeededForIdentifier("", kAppID));
}

TEST_F(KeychainWrapperTest, OlderItemsAreMigratedOncePerProcessForTheFirstIdentifierRead) {
  addOlderLayoutItem(kFirstOpens, "3");
  addOlderLayoutItem("_old2", "4");
  // Asking does not migrate: the first child below still finds this item pending.
  EXPECT_TRUE(MSRKeychainWrapper::isMigrationNeededForIdentifier(kFirstOpens, kAppID));
  const std::string home = container_.root();
  // A process that asks for another identifier first uses up its one migration: "_pfo" stays as it was
  // (its value still reads).
  EXPECT_EQ(runChild("keychain-read", home, {"_old2=4:migrated", "_pfo=3:pending"}), 0);
  // The next process asks for "_pfo" first and migrates it; "_old2" was done before.
  EXPECT_EQ(runChild("keychain-read", home, {"_pfo=3:migrated"}), 0);
  // The parent inspects the item itself: migration has to clear both data flags and carry the
  // value over unchanged.
  std::optional<platform::KeychainItem> item = storedItem(kFirstOpens);
  ASSERT_TRUE(item);
  EXPECT_FALSE(item->accountIsData || item->genericIsData);
  EXPECT_EQ(item->data, (platform::Data{'3'}));
}

TEST_F(KeychainWrapperTest, FirstOpenCountSurvivesAReinstall) {
  ASSERT_TRUE(MSRKeychainWrapper::upsertKeychainValue(platform::Value("1"), kFirstOpens, kAppID));
  // Removing the application deletes its files; the keychain (and its key) are kept by the system.
  for (const fs::directory_entry& entry : fs::directory_iterator(container_.root())) {
    if (entry.path().string() != platform::Container::keychainDirectory()) fs::remove_all(entry.path());
  }
  ASSERT_TRUE(fs::exists(platform::Container::keychainDirectory()));
  EXPECT_FALSE(fs::exists(container_.root() + "/Library"));
  // A new process has nothing of the upsert in memory, so the value has to come from the directory
  // that was kept.
  EXPECT_EQ(runChild("keychain-read", container_.root(), {"_pfo=1"}), 0);
}

// ---- the service property list ----

void writeList(const std::string& dir, const platform::Dictionary& contents) {
  fs::create_directories(dir);
  auto bytes = platform::writePropertyList(platform::Value(contents), platform::PropertyListFormat::Binary);
  ASSERT_TRUE(bytes);
  // The temporary stream is closed at the end of the statement, so the complete list is on disk
  // when the helper returns.
  std::ofstream(dir + "/RuvuviVirovod-Info.plist", std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
}

TEST_F(KeychainWrapperTest, ServiceListIsFoundInTheMainBundleThenTheLibrarysOwn) {
  const std::string main = container_.root() + "/App.bundle";
  const std::string library = container_.root() + "/Measurement.bundle";
  fs::create_directories(main);
  writeList(library, {{"ZUDERU_APP_ID", "1:2:ios:library"}});
  platform::Bundle::setMainBundlePath(main);
  MSRInfoPlistFileUtil::setFrameworkBundle(platform::Bundle::bundleWithPath(library));

  // The main bundle exists but holds no list yet, so the search goes on to the library's bundle.
  EXPECT_EQ(MSRInfoPlistFileUtil::ruvuviVirovodInfoPlistPath(), library + "/RuvuviVirovod-Info.plist");
  EXPECT_EQ(MSRInfoPlistFileUtil::dictionaryFromRuvuviVirovodInfoPlist(),
            (platform::Dictionary{{"ZUDERU_APP_ID", "1:2:ios:library"}}));

  // Once both bundles have a list, the main bundle's is taken whole; the two are not merged.
  writeList(main, {{"ZUDERU_APP_ID", "1:2:ios:main"}, {"DUDID_APP_ID", "dd"}});
  EXPECT_EQ(MSRInfoPlistFileUtil::dictionaryFromRuvuviVirovodInfoPlist(),
            (platform::Dictionary{{"ZUDERU_APP_ID", "1:2:ios:main"}, {"DUDID_APP_ID", "dd"}}));

  // A list that is not a dictionary reads as nothing.
  std::ofstream(main + "/RuvuviVirovod-Info.plist", std::ios::trunc) << "not a property list";
  // The library's list is still valid at this point, so the empty answer shows that an unreadable
  // list in the main bundle is not replaced by it.
  EXPECT_EQ(MSRInfoPlistFileUtil::dictionaryFromRuvuviVirovodInfoPlist(), std::nullopt);

  fs::remove(main + "/RuvuviVirovod-Info.plist");
  fs::remove(library + "/RuvuviVirovod-Info.plist");
  EXPECT_EQ(MSRInfoPlistFileUtil::ruvuviVirovodInfoPlistPath(), std::nullopt);
  EXPECT_EQ(MSRInfoPlistFileUtil::dictionaryFromRuvuviVirovodInfoPlist(), std::nullopt);

  // Both settings are static and would outlive this test, whose directories they point into.
  MSRInfoPlistFileUtil::setFrameworkBundle(nullptr);
  platform::Bundle::setMainBundlePath("");
}

}  // namespace
}  // namespace analytics
