/*
 * Checks how a bundle directory answers for its property list, localized strings and resource
 * paths. Most tests open a fixture bundle by path, and the answers depend on the preferred
 * languages of the current device information, which the fixture pins to English and single tests
 * change midway. Later tests cover nested bundles, the configurable main bundle, and string tables
 * written to a temporary directory in several encodings. Language and main bundle path are
 * process-wide settings, so they are put back after use.
 */
#include "platform/system/bundle.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/foundation/plist.h"
#include "platform/foundation/utf16.h"
#include "platform/system/device.h"
#include "platform/system/files.h"
#include "tests/platform/system/temporary_container.h"

namespace platform {
namespace {

// PL_SYSTEM_FIXTURES has to be defined by the build as the directory that holds the fixture
// bundle.
const std::string kFixture = std::string(PL_SYSTEM_FIXTURES) + "/Fixture.bundle";

class BundleTest : public ::testing::Test {
 protected:
  // Without this the expected strings would depend on the language of the machine that runs the
  // tests.
  void SetUp() override { preferLanguages({"en-US"}); }
  void TearDown() override { DeviceInfo::reset(); }

  static void preferLanguages(std::vector<std::string> languages) {
    // Starts from the host's values so that only the languages differ. The change applies to
    // lookups on bundles that are already open as well.
    DeviceInfo device = DeviceInfo::fromHost();
    device.preferredLanguages = std::move(languages);
    DeviceInfo::setCurrent(device);
  }
  std::shared_ptr<Bundle> fixture() const { return Bundle::bundleWithPath(kFixture); }
};

TEST_F(BundleTest, ReadsTheInformationPropertyList) {
  auto bundle = fixture();
  ASSERT_TRUE(bundle);
  EXPECT_EQ(bundle->bundleIdentifier(), "org.pelloran.fixture");
  // The version is a string in the property list, so it must compare equal to a string Value and
  // not to a number; the switch below likewise stays a boolean.
  EXPECT_EQ(bundle->infoDictionary().get("CFBundleVersion"), Value("412"));
  EXPECT_EQ(bundle->infoDictionary().get("CFBundleShortVersionString"), Value("3.2.1"));
  EXPECT_EQ(bundle->infoDictionary().get("FixtureSwitch"), Value(false));
  EXPECT_EQ(bundle->infoDictionary().get("CFBundleURLTypes")[0]["CFBundleURLSchemes"],
            Value({Value("pelloran"), Value("fixture-callback")}));
  // The display name has a localized entry; the raw dictionary keeps the plain one.
  EXPECT_EQ(bundle->objectForInfoDictionaryKey("CFBundleDisplayName"), Value("Fixture App"));
  EXPECT_EQ(bundle->infoDictionary().get("CFBundleDisplayName"), Value("Fixture"));
  EXPECT_TRUE(bundle->objectForInfoDictionaryKey("Missing").isNil());
}

TEST_F(BundleTest, LooksUpStringTablesAndAnswersTheKeyWhenMissing) {
  auto bundle = fixture();
  // An empty table selects the default one. An empty value means that no fallback was given, so a
  // missing key answers itself.
  struct Case {
    const char* key;
    const char* value;
    const char* table;
    const char* expected;
  };
  // The Quote row covers escapes for quotes, newline, tab, a non-ASCII letter and a backslash.
  // "Missing key" appears twice: with a fallback the fallback wins, without one the key comes
  // back. A table that does not exist behaves like a missing key.
  const Case cases[] = {
      {"Search", "", "", "Search"},
      {"Loading", "", "", "Loading…"},
      {"Quote", "", "", "Say \"hi\"\n\tthen \u00e9\\"},
      {"Unquoted_Key", "", "", "plain"},
      {"Only key", "", "", "Only key"},
      {"Not Reachable", "", "Networking", "Offline"},
      {"Missing key", "", "", "Missing key"},
      {"Missing key", "Fallback", "", "Fallback"},
      {"Search", "", "NoSuchTable", "Search"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bundle->localizedStringForKey(c.key, c.value, c.table), c.expected) << c.key << " in " << c.table;
  }
  // de-DE has no exact match and uses the de strings. The same open bundle must pick up the new
  // preference.
  preferLanguages({"de-DE", "en"});
  EXPECT_EQ(bundle->localizedStringForKey("Search"), "Suche");
  EXPECT_EQ(bundle->localizedStringForKey("Loading"), "Loading…");  // falls through to English
}

TEST_F(BundleTest, PreferredLocalizationsFollowTheDevice) {
  auto bundle = fixture();
  // Lists the languages only: the bundle also has a Base.lproj directory, which does not count as
  // a localization.
  EXPECT_EQ(bundle->localizations(), (std::vector<std::string>{"de", "en"}));
  EXPECT_EQ(bundle->preferredLocalizations(), std::vector<std::string>{"en"});
  // de-AT falls back to plain de, and the unavailable fr is left out of the answer.
  preferLanguages({"de-AT", "fr"});
  EXPECT_EQ(bundle->preferredLocalizations(), std::vector<std::string>{"de"});
  preferLanguages({"fr"});
  EXPECT_EQ(bundle->preferredLocalizations(), std::vector<std::string>{"en"});  // the development region
}

TEST_F(BundleTest, FindsResourcesTopLevelThenLocalizedThenBase) {
  auto bundle = fixture();
  struct Case {
    const char* name;
    const char* type;
    const char* subdirectory;
    std::string expected;
  };
  // The type may be given apart or as part of the name. A search without a subdirectory does not
  // descend, so arrow is found only under images. Not found, as well as an empty name, gives an
  // empty path.
  const Case cases[] = {
      {"logo", "png", "", kFixture + "/logo.png"},
      {"logo.png", "", "", kFixture + "/logo.png"},
      {"arrow", "png", "images", kFixture + "/images/arrow.png"},
      {"arrow", "png", "", ""},
      {"Main", "storyboard", "", kFixture + "/Base.lproj/Main.storyboard"},
      {"only-de", "txt", "", ""},  // English is preferred and has none
      {"Nested", "bundle", "", kFixture + "/Nested.bundle"},
      {"missing", "png", "", ""},
      {"", "png", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bundle->pathForResource(c.name, c.type, c.subdirectory), c.expected) << c.name << "." << c.type;
  }
  // The file that was missing under English is found once German is preferred, so the language
  // directory is chosen at lookup time.
  preferLanguages({"de"});
  EXPECT_EQ(bundle->pathForResource("only-de", "txt"), kFixture + "/de.lproj/only-de.txt");
}

TEST_F(BundleTest, NestedBundlesHaveTheirOwnInformationAndTables) {
  auto nested = Bundle::bundleWithPath(fixture()->pathForResource("Nested", "bundle"));
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->bundleIdentifier(), "org.pelloran.fixture.nested");
  EXPECT_EQ(nested->localizedStringForKey("Sign in", "", "Nested"), "Sign in now");
  // Compares pointers: opening the same path again while the bundle is held must give the same
  // object, not an equal copy.
  EXPECT_EQ(Bundle::bundleWithPath(nested->bundlePath()), nested);
  // An existing path is not enough; a plain file is no bundle, just like a path that does not
  // exist.
  EXPECT_FALSE(Bundle::bundleWithPath(kFixture + "/logo.png"));
  EXPECT_FALSE(Bundle::bundleWithPath(kFixture + "/Missing.bundle"));
}

TEST_F(BundleTest, MainBundleIsConfigurable) {
  Bundle::setMainBundlePath(kFixture);
  EXPECT_EQ(Bundle::mainBundle()->bundleIdentifier(), "org.pelloran.fixture");
  EXPECT_EQ(Bundle::mainBundle()->appStoreReceiptPath(), kFixture + "/StoreKit/receipt");
  // An empty path restores the default, which keeps the setting from leaking into other tests.
  Bundle::setMainBundlePath({});
  // The default is the path of the running executable with ".bundle" appended, so a program at
  // /opt/app would use /opt/app.bundle.
  EXPECT_EQ(Bundle::mainBundle()->bundlePath(), std::filesystem::read_symlink("/proc/self/exe").string() + ".bundle");
}

// String tables also come compiled (a property list) or as UTF-16 text; broken ones are ignored.
TEST_F(BundleTest, ReadsEveryFormOfStringTable) {
  testing::TemporaryContainer container;
  const std::string root = container.root() + "/Tables.bundle";
  ASSERT_TRUE(files::createDirectory(root + "/en.lproj", true));
  // A failed ASSERT in here leaves only the lambda, not the test; the lookups below would then
  // fail in turn.
  auto write = [&](const std::string& table, const Data& bytes) {
    ASSERT_TRUE(files::writeAtomically(root + "/en.lproj/" + table + ".strings", bytes));
  };
  write("Binary", *writePropertyList(Value(Dictionary{{"key", Value("from binary")}}), PropertyListFormat::Binary));
  write("XML", *writePropertyList(Value(Dictionary{{"key", Value("from xml")}}), PropertyListFormat::XML));
  std::u16string utf16 = toUTF16("\"key\" = \"from utf-16 \u00fc\";");
  // Starts with the byte order mark FF FE, which marks the text as little-endian UTF-16.
  Data littleEndian{0xFF, 0xFE};
  for (char16_t unit : utf16) {
    // The low byte goes first: the letter U+00FC becomes FC 00. Writing the bytes by hand keeps
    // the file independent of the host's byte order.
    littleEndian.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    littleEndian.push_back(static_cast<std::uint8_t>(unit >> 8));
  }
  write("UTF16", littleEndian);
  std::string broken = "\"key\" = \"no semicolon\"";
  write("Broken", Data(broken.begin(), broken.end()));
  // The comment is never closed, so the entry inside it must not be taken as a string.
  std::string unterminated = "/* \"key\" = \"value\";";
  write("Unterminated", Data(unterminated.begin(), unterminated.end()));

  auto bundle = Bundle::bundleWithPath(root);
  ASSERT_TRUE(bundle);
  EXPECT_EQ(bundle->localizedStringForKey("key", "", "Binary"), "from binary");
  EXPECT_EQ(bundle->localizedStringForKey("key", "", "XML"), "from xml");
  EXPECT_EQ(bundle->localizedStringForKey("key", "", "UTF16"), "from utf-16 \u00fc");
  // An unreadable table acts like a missing one: the lookup answers the key, and the other tables
  // of the bundle keep working.
  EXPECT_EQ(bundle->localizedStringForKey("key", "", "Broken"), "key");
  EXPECT_EQ(bundle->localizedStringForKey("key", "", "Unterminated"), "key");
  // The directory has no property list, yet it opens as a bundle with an empty dictionary.
  EXPECT_TRUE(bundle->infoDictionary().empty());
}

}  // namespace
}  // namespace platform
