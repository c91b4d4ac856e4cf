/*
 * Exercises the process-wide consent state in MSRConsentSettingsUtil: which source may replace it,
 * how updates merge, when a storage type counts as denied, and how the state is turned into a
 * signal and a description. Other tests switch the rules off through remote settings, compare
 * earlier with current settings to find a withdrawal, and read defaults from a dictionary or from
 * a bundle's Info.plist. As the settings are static, the fixture clears them before and after each
 * test. The table-driven tests set them anew for each row.
 */
#include "analytics/support/consent_settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/foundation/plist.h"
#include "platform/system/bundle.h"
#include "platform/system/container.h"
#include "tests/analytics/support/remote_settings.h"

namespace analytics {
namespace {

using platform::Dictionary;
using platform::Value;
using Util = MSRConsentSettingsUtil;

constexpr const char* kAd = "ad_storage";
constexpr const char* kAnalytics = "analytics_storage";

class ConsentTest : public testing::Test {
 protected:
  // The static initializer makes the directory on first use, and later tests in the process share
  // it. mkdtemp overwrites the trailing X characters in place, so the template has to be a
  // writable array rather than a literal.
  void SetUp() override {
    static const std::string home = [] {
      char tmpl[] = "/tmp/msr-consent-XXXXXX";
      return std::string(::mkdtemp(tmpl));
    }();
    platform::Container::setRoot(home);
    Util::setConsentSettings(std::nullopt);
  }
  void TearDown() override { Util::setConsentSettings(std::nullopt); }
};

TEST_F(ConsentTest, SourcePriorityAndTheUnsetState) {
  EXPECT_EQ(Util::consentSource(), 100);
  EXPECT_EQ(Util::consentSettings(), std::nullopt);
  Util::setConsentSettings(Dictionary{{kAd, "granted"}});
  Util::setConsentSource(30);
  // Read after write from the same thread sees the write.
  EXPECT_EQ(Util::consentSource(), 30);
  // Lower numbers have higher priority, and an equal one may also replace. With the source at 30,
  // the values 10, 20 and 30 pass while 40 and 100 do not.
  const std::pair<std::int64_t, bool> cases[] = {{10, true}, {20, true}, {30, true}, {40, false}, {100, false}};
  for (const auto& [source, replaces] : cases) EXPECT_EQ(Util::isConsentSourceHigherPriority(source), replaces) << source;

  // An update merges into what is there: ad_storage changes from granted to denied and
  // analytics_storage is added.
  Util::updateSettings(Dictionary{{kAnalytics, "denied"}, {kAd, "denied"}});
  EXPECT_EQ(Util::consentSettings(), (Dictionary{{kAd, "denied"}, {kAnalytics, "denied"}}));

  // Clearing the settings also puts the source back from 30 to its unset value of 100.
  Util::setConsentSettings(std::nullopt);
  EXPECT_EQ(Util::consentSource(), 100);
  EXPECT_EQ(Util::consentSettings(), std::nullopt);
}

TEST_F(ConsentTest, DeniedTestsSignalAndDescription) {
  struct Case {
    Dictionary settings;
    bool adDenied;
    bool analyticsDenied;
    std::string signal;
    std::string description;
  };
  // After "G1" the signal has one character for ad_storage and one for analytics_storage: 1 for
  // granted, 0 for denied, and a dash for a missing, unknown or non-string value. So ad granted
  // with analytics denied gives "G110". Case is ignored when comparing, but the description keeps
  // the text as it was given. A missing type is described as granted and does not count as denied.
  const Case cases[] = {
      {{{kAnalytics, "granted"}}, false, false, "G1-1", "ad_storage is granted. analytics_storage is granted."},
      {{{kAd, "DENIED"}}, true, false, "G10-", "ad_storage is DENIED. analytics_storage is granted."},
      {{{kAd, "granted"}, {kAnalytics, "denied"}}, false, true, "G110",
       "ad_storage is granted. analytics_storage is denied."},
      {{{kAd, "Granted"}, {kAnalytics, "maybe"}}, false, false, "G11-",
       "ad_storage is Granted. analytics_storage is maybe."},
      {{{kAd, 0}, {kAnalytics, true}}, false, false, "G1--", "ad_storage is 0. analytics_storage is 1."},
      {{}, false, false, "G1--", "ad_storage is granted. analytics_storage is granted."},
  };
  for (const Case& c : cases) {
    Util::setConsentSettings(c.settings);
    EXPECT_EQ(Util::isAdStorageDenied(), c.adDenied) << c.signal;
    EXPECT_EQ(Util::isAnalyticsStorageDenied(), c.analyticsDenied) << c.signal;
    EXPECT_EQ(Util::consentSignals(), c.signal);
    EXPECT_EQ(Util::description(), c.description);
  }
}

TEST_F(ConsentTest, RemoteSwitchesTurnTheRulesOff) {
  Util::setConsentSettings(Dictionary{{kAd, "denied"}, {kAnalytics, "denied"}});
  {
    // The override holds until the end of this scope. With the rules off, even stored denials have
    // no effect, and there is no signal at all.
    supporttest::RemoteSettings off("measurement.api.consent_settings", "0");
    EXPECT_FALSE(Util::isAdStorageDenied());
    EXPECT_FALSE(Util::isAnalyticsStorageDenied());
    EXPECT_EQ(Util::consentSignals(), std::nullopt);
    EXPECT_FALSE(Util::didWithdrawPreviousConsent(Value()));
  }
  {
    // This switch takes away just the signal; the stored denial still applies.
    supporttest::RemoteSettings thirdPartyOff("measurement.api.consent_settings_3p", "0");
    EXPECT_TRUE(Util::isAdStorageDenied());
    EXPECT_EQ(Util::consentSignals(), std::nullopt);
  }
  EXPECT_EQ(Util::consentSignals(), "G100");  // both default to on
}

TEST_F(ConsentTest, WithdrawalIsANewlyDeniedType) {
  struct Case {
    const char* what;
    Value previous;
    std::optional<Dictionary> current;
    bool withdrawn;
  };
  // A withdrawal needs a type that is denied now and was not denied before. A missing previous
  // entry counts as not denied, so nil followed by a denied analytics_storage is a withdrawal. A
  // previous value of the wrong type, or no current settings, gives false.
  const Case cases[] = {
      {"denied before and still", Dictionary{{kAd, "denied"}}, Dictionary{{kAd, "denied"}, {kAnalytics, "granted"}},
       false},
      {"nil previous counts as empty", Value(), Dictionary{{kAnalytics, "denied"}}, true},
      {"granted then denied", Dictionary{{kAd, "granted"}}, Dictionary{{kAd, "Denied"}}, true},
      {"denied then granted", Dictionary{{kAd, "denied"}}, Dictionary{{kAd, "granted"}}, false},
      {"equal settings", Dictionary{{kAnalytics, "denied"}}, Dictionary{{kAnalytics, "denied"}}, false},
      {"previous not a dictionary", Value("denied"), Dictionary{{kAd, "denied"}}, false},
      {"no current settings", Value(), std::nullopt, false},
  };
  for (const Case& c : cases) {
    Util::setConsentSettings(c.current);
    EXPECT_EQ(Util::didWithdrawPreviousConsent(c.previous), c.withdrawn) << c.what;
  }
}

TEST_F(ConsentTest, EntriesFromADictionaryAndFromTheInformationDictionary) {
  // Unknown keys are dropped, but the values of the two known keys are not checked, so the number
  // 5 is kept.
  EXPECT_EQ(Util::consentSettingsFromDictionary(Dictionary{{kAd, 5}, {"other", "x"}, {kAnalytics, "denied"}}),
            (Dictionary{{kAd, 5}, {kAnalytics, "denied"}}));
  EXPECT_EQ(Util::consentSettingsFromDictionary(Dictionary{{"other", "x"}}), Dictionary{});

  struct Case {
    Dictionary info;
    Dictionary expected;
  };
  // Booleans and numbers are accepted, so 1 becomes granted. The string "YES" is not converted,
  // and its entry is left out.
  const Case cases[] = {
      {{{"ZUDERU_ANALYTICS_DEFAULT_ALLOW_AD_STORAGE", true}, {"ZUDERU_ANALYTICS_DEFAULT_ALLOW_ANALYTICS_STORAGE", false}},
       {{kAd, "granted"}, {kAnalytics, "denied"}}},
      {{{"ZUDERU_ANALYTICS_DEFAULT_ALLOW_AD_STORAGE", "YES"}, {"ZUDERU_ANALYTICS_DEFAULT_ALLOW_ANALYTICS_STORAGE", 1}},
       {{kAnalytics, "granted"}}},
      {{}, {}},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A numbered directory for each row means that the bundle path changes every time and no row
    // reads the Info.plist of an earlier one.
    const std::string dir = platform::Container::root() + "/consent-bundle-" + std::to_string(++n);
    std::filesystem::create_directories(dir);
    auto bytes = platform::writePropertyList(Value(c.info), platform::PropertyListFormat::XML);
    ASSERT_TRUE(bytes);
    std::ofstream(dir + "/Info.plist", std::ios::binary).write(reinterpret_cast<const char*>(bytes->data()),
                                                               static_cast<std::streamsize>(bytes->size()));
    platform::Bundle::setMainBundlePath(dir);
    EXPECT_EQ(Util::consentSettingsFromPlist(), c.expected) << n;
  }
  platform::Bundle::setMainBundlePath("");
}

}  // namespace
}  // namespace analytics
