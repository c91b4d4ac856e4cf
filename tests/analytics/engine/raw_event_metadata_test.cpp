/*
 * Checks the metadata bundle built for raw events: its fields as protoc decodes them, the
 * identifiers that consent and tracking state let through, and the sharing of one stored row
 * between equal bundles. A test first sets the process-wide device, main bundle, consent and
 * remote settings, then builds a bundle through an identity over the fixture's store and compares
 * the decoded text. The fake support is shared between fixture and identity, so changing its
 * fields changes what later reads get. TearDown puts the process-wide state back, so no test
 * depends on the one before.
 */
#include "analytics/engine/raw_event_metadata.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "analytics/measurement/aggregates.h"
#include "analytics/measurement/raw_events.h"
#include "analytics/messages/accessors.h"
#include "analytics/support/aeu.h"
#include "analytics/support/consent_settings.h"
#include "platform/foundation/plist.h"
#include "platform/system/bundle.h"
#include "platform/system/device.h"
#include "tests/analytics/measurement/fixture.h"

namespace analytics {
namespace {

namespace fs = std::filesystem;
using platform::Dictionary;
using platform::Error;
using platform::Value;

constexpr const char* kAdvertisingID = "6D92078A-8246-4BA4-AE5B-76104861E7DC";
constexpr const char* kVendorID = "11111111-2222-4333-8444-555555555555";

// What the platform answers about advertising; fixed per test step.
class FakeIdentitySupport final : public MSRIdentitySupport {
 public:
  // Always true, so when the status line is missing on iOS 13.7 in the table below, the cause is
  // the system version and not this answer.
  bool hasAppDataConsentStatus() const override { return true; }
  std::uint64_t appDataConsentStatus() const override { return status; }
  // One flag drives this answer and the device ID together: with it off, the limited-tracking line
  // and the advertising ID both disappear from the expected bundle.
  bool hasLimitedAdTracking() const override { return advertisingAvailable; }
  bool limitedAdTracking() const override { return limited; }
  std::optional<std::string> resettableDeviceID() const override {
    if (!advertisingAvailable) return std::nullopt;
    return advertisingID;
  }
  std::uint64_t status = 3;  // authorized
  bool advertisingAvailable = true;
  bool limited = false;
  std::string advertisingID = kAdvertisingID;
};

// ASSERT_TRUE returns from this helper only; the caller carries on after a failed encoding, with
// the test already marked as failed.
void writePlist(const fs::path& file, const Dictionary& dictionary) {
  auto bytes = platform::writePropertyList(Value(dictionary), platform::PropertyListFormat::XML);
  ASSERT_TRUE(bytes);
  // The stream is a temporary, so it is flushed and closed at the end of this statement and the
  // file is complete before a caller points the main bundle at it.
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
}

// A configured device and main bundle (identifier, versions, the service property list with the app
// ID, a store receipt when asked), a real store, and a fresh identity over a fake advertising support.
class RawEventMetadata : public test::MeasurementFixture {
 protected:
  void SetUp() override {
    test::MeasurementFixture::SetUp();
    platform::DeviceInfo device;
    device.hardwareModel = "Pelloran9,2";
    device.systemVersion = "17.5";
    // Only the first language is expected in the bundle, in lower case: en-GB becomes en-gb.
    device.preferredLanguages = {"en-GB", "de-DE"};
    // 5400 seconds divided by 60 gives the 90 that the field table expects as
    // timezone_offset_minutes.
    device.secondsFromGMT = 5400;
    device.identifierForVendor = kVendorID;
    platform::DeviceInfo::setCurrent(device);
    makeBundle(false);
    MSRConsentSettingsUtil::setConsentSettings(std::nullopt);
  }
  // The identity was built on the store's persisted config, so it is let go before the base class
  // tears down. Consent, bundle path and device are process-wide and would otherwise leak into the
  // next test.
  void TearDown() override {
    identity.reset();
    MSRConsentSettingsUtil::setConsentSettings(std::nullopt);
    platform::Bundle::setMainBundlePath("");
    MSRAEU::resetForTesting();
    platform::DeviceInfo::reset();
    test::MeasurementFixture::TearDown();
  }
  // The two kinds get separate directories, so a test can switch from one to the other without a
  // receipt from the store bundle turning up in the manual one. The StoreKit directory exists in
  // both; only the receipt file inside it marks a store installation.
  void makeBundle(bool fromStore) {
    fs::path dir = fs::path(root.path) / (fromStore ? "store.app" : "manual.app");
    fs::create_directories(dir / "StoreKit");
    // The two version keys differ on purpose: the short version 2.5 is expected as app_version,
    // while 2.5.7 supplies major 2, minor 5 and release 7.
    writePlist(dir / "Info.plist", Dictionary{{"CFBundleIdentifier", Value("com.example.app")},
                                              {"CFBundleShortVersionString", Value("2.5")},
                                              {"CFBundleVersion", Value("2.5.7")}});
    // Both app IDs are present here, so the tests can show that the first one wins and
    // dudid_app_id is left out.
    writePlist(dir / "RuvuviVirovod-Info.plist", Dictionary{{"ZUDERU_APP_ID", Value(test::kTestAppID)},
                                                            {"DUDID_APP_ID", Value("dudid-app")}});
    if (fromStore) std::ofstream(dir / "StoreKit" / "receipt") << "receipt bytes";
    platform::Bundle::setMainBundlePath(dir.string());
    MSRAEU::resetForTesting();
  }
  // A new identity sees the support's answers of now (the identity re-reads them at most once a second).
  MSRIdentity& freshIdentity() {
    // The persisted config is the same each time, so the app instance ID survives the change of
    // identity. Without that, two bundles of equal state could not have equal fingerprints.
    identity = MSRIdentity::initWithPersistedConfig(db->persistedConfig(), support);
    EXPECT_TRUE(identity);
    return *identity;
  }
  // A null argument leaves that consent type unset, which is not the same as denied: unset shows
  // as a dash in the consent signals, denied as 0.
  void consent(const char* ad, const char* analytics) {
    Dictionary settings;
    if (ad) settings.set(kMSRConsentTypeAdStorage, Value(ad));
    if (analytics) settings.set(kMSRConsentTypeAnalyticsStorage, Value(analytics));
    MSRConsentSettingsUtil::setConsentSettings(settings);
  }
  // Each call replaces the identity member, so a test that reads something from identity must do
  // so after this call to get the one the bundle was built from.
  std::shared_ptr<MSRPBMeasurementBundle> metadata(
      const std::vector<std::shared_ptr<MSRUserAttribute>>& attributes = {}) {
    return MSRCreateRawEventMetadataWithUserAttributes(attributes, freshIdentity());
  }
  // A failed encoding gives an empty text, which would satisfy a check that some field is absent;
  // the EXPECT_TRUE makes the test fail in that case.
  static std::string decoded(const MSRPBMeasurementBundle& bundle) {
    auto bytes = bundle.protoBuffer();
    EXPECT_TRUE(bytes);
    return bytes ? test::protocDecode("MeasurementBundle", *bytes) : std::string();
  }
  // The identifier lines of the decoded bundle, in wire-tag order (the vendor ID's tag comes after the
  // app instance ID's).
  static std::string identifiers(const MSRPBMeasurementBundle& bundle, const std::string& appInstanceID) {
    std::string out;
    std::istringstream in(decoded(bundle));
    for (std::string line; std::getline(in, line);) {
      for (const char* field : {"resettable_device_id", "vendor_device_id", "limited_ad_tracking",
                                "app_instance_id", "consent_signals", "att_authorization_status"}) {
        // rfind with position 0 matches at the start of the line only, so indented lines of nested
        // messages are skipped. The colon keeps a longer field name with the same beginning from
        // matching.
        if (line.rfind(std::string(field) + ":", 0) == 0) out += line + "\n";
      }
    }
    std::string id = "\"" + appInstanceID + "\"";
    // The app instance ID differs between runs, so it is replaced by a fixed word. The quotes are
    // part of what is searched for, hence the bare AIID in the expected texts. The loop ends
    // because AIID does not contain the ID, and an empty ID skips it.
    for (std::size_t at; !appInstanceID.empty() && (at = out.find(id)) != std::string::npos;) out.replace(at, id.size(), "AIID");
    return out;
  }
  std::shared_ptr<MSRUserAttribute> attribute(const std::string& name, const platform::Value& value, double t,
                                              const std::string& origin = "app") {
    return MSRUserAttribute::init(origin, name, MSRValue::valueFromObject(value), t);
  }

  std::shared_ptr<FakeIdentitySupport> support = std::make_shared<FakeIdentitySupport>();
  std::shared_ptr<MSRIdentity> identity;
};

// Every field of the table, read back by protoc.
TEST_F(RawEventMetadata, TheFieldsOfTheTable) {
  // The attributes are given out of order and expected sorted by name; the underscore sorts before
  // lower-case letters, so _ltv_USD comes first. Set times go from seconds to milliseconds,
  // 1700000001.5 to 1700000001500, and the type of the value picks the int, double or string
  // field.
  auto bundle = metadata({attribute("zeta", Value("z"), 1700000000), attribute("_ltv_USD", Value(7), 1700000001.5),
                          attribute("alpha", Value(2.5), 1700000002)});
  ASSERT_TRUE(bundle);
  std::string aiid = identity->appInstanceID().value_or("");
  ASSERT_EQ(aiid.size(), 32u);
  std::string text = decoded(*bundle);
  // The whole text is compared, so an extra field fails as well as a missing one. There is no
  // vendor_device_id because the advertising ID is present.
  std::string expected =
      "protocol_version: 1\n"
      "user_attributes {\n  set_timestamp_millis: 1700000001500\n  name: \"_ltv_USD\"\n  int_value: 7\n}\n"
      "user_attributes {\n  set_timestamp_millis: 1700000002000\n  name: \"alpha\"\n  double_value: 2.5\n}\n"
      "user_attributes {\n  set_timestamp_millis: 1700000000000\n  name: \"zeta\"\n  string_value: \"z\"\n}\n"
      "platform: \"ios\"\n"
      "os_version: \"17.5\"\n"
      "device_model: \"Pelloran9,2\"\n"
      "user_default_language: \"en-gb\"\n"
      "timezone_offset_minutes: 90\n"
      "install_source: \"manual_install\"\n"
      "app_id: \"com.example.app\"\n"
      "app_version: \"2.5\"\n"
      "library_version: 80901\n"
      "resettable_device_id: \"" + std::string(kAdvertisingID) + "\"\n"
      "limited_ad_tracking: false\n"
      "app_instance_id: \"" + aiid + "\"\n"
      "vov_app_id: \"" + test::kTestAppID + "\"\n"
      "app_version_major: 2\n"
      "app_version_minor: 5\n"
      "app_version_release: 7\n"
      "consent_signals: \"G1--\"\n"
      "att_authorization_status: 3\n";
  EXPECT_EQ(text, expected);

  // A store installation carries no install source; the DuDid app ID only stands in for a missing
  // service-file app ID; the installation ID when there is one.
  makeBundle(true);
  EXPECT_EQ(decoded(*metadata()).find("install_source"), std::string::npos);
  // The metadata() call above replaced the identity, so the installation ID is set on that new
  // one. The next bundle is built directly from it, because metadata() would make yet another
  // identity.
  identity->setDidezidiInstallationID("fid-1");
  auto withInstallation = MSRCreateRawEventMetadataWithUserAttributes({}, *identity);
  EXPECT_NE(decoded(*withInstallation).find("didezidi_installation_id: \"fid-1\"\n"), std::string::npos);
  EXPECT_EQ(decoded(*withInstallation).find("dudid_app_id"), std::string::npos);
}

TEST_F(RawEventMetadata, TheDuDidAppIDStandsInForAMissingServiceAppID) {
  fs::path dir = fs::path(root.path) / "dudid.app";
  fs::create_directories(dir);
  // No version keys are written here, so that the last check can expect the version fields to be
  // left out rather than written empty.
  writePlist(dir / "Info.plist", Dictionary{{"CFBundleIdentifier", Value("com.example.app")}});
  writePlist(dir / "RuvuviVirovod-Info.plist", Dictionary{{"DUDID_APP_ID", Value("dudid-app")}});
  platform::Bundle::setMainBundlePath(dir.string());
  std::string text = decoded(*metadata());
  EXPECT_NE(text.find("dudid_app_id: \"dudid-app\"\n"), std::string::npos);
  EXPECT_EQ(text.find("vov_app_id"), std::string::npos);
  // The search text is also the beginning of app_version_major, app_version_minor and
  // app_version_release, so this one check covers all four fields.
  EXPECT_EQ(text.find("app_version"), std::string::npos);
}

// Consent and tracking-authorisation state against the identifiers a metadata bundle carries.
TEST_F(RawEventMetadata, ConsentAndTrackingTable) {
  // One row of the table: a null ad or analytics leaves that consent unset, gate is the remote
  // setting measurement.attmas_gate, and advertising tells whether the fake support answers about
  // advertising at all.
  struct Case {
    const char* label;
    const char* ad;
    const char* analytics;
    const char* systemVersion;
    std::uint64_t status;
    bool gate;
    bool advertising;
    std::string expected;
  };
  const std::string ad = std::string("resettable_device_id: \"") + kAdvertisingID + "\"\n";
  const std::string vendor = std::string("vendor_device_id: \"") + kVendorID + "\"\n";
  const std::string lat = "limited_ad_tracking: false\n";
  const std::string aiid = "app_instance_id: AIID\n";
  // The consent signals are G1 followed by one character for ad storage and one for analytics
  // storage: ad granted with analytics denied gives G110, the reverse G101. Denied analytics
  // removes the app instance ID. The vendor ID appears only where the advertising ID is left out
  // and analytics is not denied, so with both denied neither is written.
  const Case cases[] = {
      {"nothing set", nullptr, nullptr, "17.5", 3, false, true,
       ad + lat + aiid + "consent_signals: \"G1--\"\natt_authorization_status: 3\n"},
      {"analytics denied", "granted", "denied", "17.5", 3, false, true,
       ad + lat + "consent_signals: \"G110\"\natt_authorization_status: 3\n"},
      {"ad denied", "denied", "granted", "17.5", 3, false, true,
       lat + aiid + vendor + "consent_signals: \"G101\"\natt_authorization_status: 3\n"},
      {"both denied", "denied", "DENIED", "17.5", 3, false, true,
       lat + "consent_signals: \"G100\"\natt_authorization_status: 3\n"},
      {"gate on, not authorised", nullptr, nullptr, "17.5", 2, true, true,
       lat + aiid + vendor + "consent_signals: \"G1--\"\natt_authorization_status: 2\n"},
      {"gate off, not authorised", nullptr, nullptr, "17.5", 2, false, true,
       ad + lat + aiid + "consent_signals: \"G1--\"\natt_authorization_status: 2\n"},
      {"no advertising support: status 6 is not written", nullptr, nullptr, "17.5", 3, false, false,
       aiid + vendor + "consent_signals: \"G1--\"\n"},
      {"before iOS 14 no status and no gate", nullptr, nullptr, "13.7", 2, true, true,
       ad + lat + aiid + "consent_signals: \"G1--\"\n"},
  };
  for (const auto& c : cases) {
    // Only the system version changes; the rest of the current device, the vendor ID among it, is
    // kept. Each pass sets every input again, so the rows do not depend on their order.
    platform::DeviceInfo device = platform::DeviceInfo::current();
    device.systemVersion = c.systemVersion;
    platform::DeviceInfo::setCurrent(device);
    useSettings(test::setting("measurement.attmas_gate", c.gate ? "1" : "0"));
    MSRConsentSettingsUtil::setConsentSettings(std::nullopt);
    // With both values null, consent() would store an empty dictionary instead of no settings, so
    // it is not called and the nullopt set above stands.
    if (c.ad || c.analytics) consent(c.ad, c.analytics);
    support->status = c.status;
    support->advertisingAvailable = c.advertising;
    auto bundle = metadata();
    std::string id = db->persistedConfig()->appInstanceID().value_or("");
    EXPECT_EQ(identifiers(*bundle, id), c.expected) << c.label;

    // Applied again (as at upload) with the same state, the bytes stay the same.
    auto before = bundle->protoBuffer();
    // The gate is read from the current remote config, which is the value this row has just set.
    // Passing a fixed value could change the identifiers and make the byte comparison fail.
    MSRApplyConsentIdentifiersToBundle(*bundle, MSRConsentSettingsUtil::consentSignals(),
                                       MSRRemoteConfig::current()->gateIDFAOnATTMASEnabled(), *identity);
    EXPECT_EQ(bundle->protoBuffer(), before) << c.label;
  }
}

// The consent text as the upload applies it: 4 characters or more set it and may deny, an empty or
// missing text removes it, 1 to 3 characters change nothing; withdrawn consent removes identifiers
// written earlier.
TEST_F(RawEventMetadata, TheRulesAtUploadFollowTheConsentOfThatMoment) {
  auto bundle = metadata();
  std::string id = identity->appInstanceID().value_or("");
  const std::string stored = identifiers(*bundle, id);
  // Makes sure the identifier was there to begin with; otherwise its absence after consent is
  // withdrawn would prove nothing.
  ASSERT_NE(stored.find("app_instance_id"), std::string::npos);

  struct Case {
    std::optional<std::string> signals;
    std::string signalLine;
  };
  // The stored bundle already says G1--, so the two short texts must leave that line as it is,
  // while the empty and the missing text must take it away.
  const Case cases[] = {
      {std::string("G1"), "consent_signals: \"G1--\"\n"},
      {std::string("G1-"), "consent_signals: \"G1--\"\n"},
      {std::string(""), ""},
      {std::string("G111"), "consent_signals: \"G111\"\n"},
      {std::nullopt, ""},
  };
  for (const auto& c : cases) {
    // Each case works on its own copy decoded from the stored bytes, so a line removed by one case
    // is still there for the next.
    auto copy = MSRPBMeasurementBundle::initWithBuffer(*bundle->protoBuffer());
    ASSERT_TRUE(copy);
    MSRApplyConsentIdentifiersToBundle(*copy, c.signals, false, *identity);
    std::string text = identifiers(*copy, id);
    EXPECT_NE(text.find("app_instance_id: AIID"), std::string::npos) << c.signals.value_or("nil");
    // The status line follows the consent line, so the text from consent_signals onward is exactly
    // those two lines. When the consent line is gone, both sides are empty strings.
    EXPECT_EQ(text.find("consent_signals") == std::string::npos ? std::string() : text.substr(text.find("consent_signals")),
              c.signalLine.empty() ? std::string() : c.signalLine + "att_authorization_status: 3\n")
        << c.signals.value_or("nil");
  }

  // Consent withdrawn after the metadata was stored.
  consent("denied", "denied");
  // This part keeps the same identity, which re-reads the support at most once a second; two
  // seconds are enough for it to read again.
  clock->advance(2);
  MSRApplyConsentIdentifiersToBundle(*bundle, MSRConsentSettingsUtil::consentSignals(), false, *identity);
  EXPECT_EQ(identifiers(*bundle, id), "limited_ad_tracking: false\nconsent_signals: \"G100\"\natt_authorization_status: 3\n");
}

// Events written under the same state share one metadata row; a user-property change makes a second.
// The row's key is the MD5-based fingerprint of the stored bytes, recomputed here independently.
TEST_F(RawEventMetadata, EqualStateSharesOneStoredRow) {
  // Stores one event together with its metadata. The metadata row goes in first and the && skips
  // the event if that fails, so no event is written with a key that has no row. The checks are
  // EXPECT because the lambda returns a value, and ASSERT works only in functions returning void.
  auto write = [&](const std::string& name) {
    Error error;
    auto attributes = userAttributesIncludingInternal(*db, true, &error);
    EXPECT_TRUE(attributes);
    auto bundle = MSRCreateRawEventMetadataWithUserAttributes(*attributes, freshIdentity());
    auto fingerprint = MSRRawEventMetadataFingerprint(*bundle);
    EXPECT_TRUE(fingerprint);
    EXPECT_TRUE(db->performTransaction([&] {
      return insertIfNotExistsRawEventMetadata(*db, *bundle, &error) &&
             insertRawEvent(*db, MSREvent::init("app", true, name, clock->now(), 0, Dictionary{}), *fingerprint,
                            false, &error);
    })) << error.description();
    return *fingerprint;
  };
  Error error;
  ASSERT_TRUE(updateUserAttribute(*db, attribute("b_prop", Value("1"), clock->now()).get(), &error));
  ASSERT_TRUE(updateUserAttribute(*db, attribute("a_prop", Value("1"), clock->now()).get(), &error));
  std::int64_t first = write("one");
  // Five seconds pass between the two events, so the equal fingerprints show that the time of an
  // event is not part of the metadata.
  clock->advance(5);
  EXPECT_EQ(write("two"), first);
  ASSERT_TRUE(updateUserAttribute(*db, attribute("a_prop", Value("2"), clock->now()).get(), &error));
  std::int64_t second = write("three");
  EXPECT_NE(second, first);

  // Reads the database file over a separate connection, so the checks see what was stored and not
  // what db holds in memory.
  test::Connection connection(file);
  EXPECT_EQ(connection.rows("SELECT count(*) FROM raw_events_metadata"), "2\n");
  EXPECT_EQ(connection.rows("SELECT name, metadata_fingerprint FROM raw_events ORDER BY rowid"),
            "one|" + std::to_string(first) + "\ntwo|" + std::to_string(first) + "\nthree|" + std::to_string(second) + "\n");
  // The key is MD5 bytes 8-15 of the stored encoding, big-endian.
  sqlite3_stmt* s = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(connection.db, "SELECT metadata_fingerprint, metadata FROM raw_events_metadata", -1, &s,
                               nullptr),
            SQLITE_OK);
  int rows = 0;
  while (sqlite3_step(s) == SQLITE_ROW) {
    ++rows;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    ASSERT_EQ(EVP_Digest(sqlite3_column_blob(s, 1), static_cast<size_t>(sqlite3_column_bytes(s, 1)), digest, &length,
                         EVP_md5(), nullptr),
              1);
    ASSERT_EQ(length, 16u);
    std::uint64_t low = 0;
    // Byte 8 ends up as the most significant one. SQLite integers are signed 64-bit values, so the
    // result is cast before comparing: a digest whose byte 8 is 0x80 or more gives a negative key.
    for (int i = 8; i < 16; ++i) low = (low << 8) | digest[i];
    EXPECT_EQ(sqlite3_column_int64(s, 0), static_cast<std::int64_t>(low));
  }
  sqlite3_finalize(s);
  // The loop above would also pass on an empty result; the count shows that both rows were really
  // checked.
  EXPECT_EQ(rows, 2);
}

}  // namespace
}  // namespace analytics
