/*
 * Checks the steps that prepare a measurement bundle for upload: applying consent to its
 * identifiers, completing it with events and sequence data, stamping it with a checksum, and
 * grouping queued bundles into a batch. Small helpers build the bundles, the functions under test
 * change them in place, and the result is serialized and read back by protoc as text or as a set
 * of top-level tags. That way a field's presence on the wire is tested and not just what the
 * accessors report. Each step is tested on its own bundles, so no test depends on another.
 */
#include "analytics/bundle/upload.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <sstream>

#include "analytics/base/categories.h"
#include "analytics/messages/accessors.h"
#include "analytics/messages/events.h"
#include "tests/analytics/messages/protoc.h"

namespace analytics {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The top-level tags protoc finds in the bytes.
std::set<int> topLevelTags(const Bytes& bytes) {
  std::set<int> tags;
  std::istringstream in(test::protocDecodeRaw(bytes));
  std::string line;
  while (std::getline(in, line)) {
    // Raw decoding starts a top-level field in the first column, indents nested fields and closes
    // a message with a brace. Skipping the last two leaves lines that begin with a tag number.
    if (line.empty() || line[0] == ' ' || line[0] == '}') continue;
    // The conversion stops at the first character that is not a digit, so a line starting "19:"
    // gives 19. A repeated field is reported once, as this is a set.
    tags.insert(std::stoi(line));
  }
  return tags;
}

std::set<int> tagsOf(const MSRPBMeasurementBundle& bundle) {
  auto bytes = bundle.protoBuffer();
  EXPECT_TRUE(bytes);
  // The expectation above records a failed serialization without ending the test; the empty set
  // avoids reading an empty optional.
  return bytes ? topLevelTags(*bytes) : std::set<int>{};
}

// Wire tags of the identifier fields: 19 advertising ID, 27 vendor ID, 21 app instance ID,
// 52 consent signals, 53 tracking status, 20 limit-ad-tracking flag.
constexpr int kTagAdID = 19, kTagVendor = 27, kTagInstance = 21, kTagSignals = 52, kTagStatus = 53, kTagLat = 20;

std::shared_ptr<MSRPBMeasurementBundle> bundleWithSignals(const std::string& signals) {
  auto b = MSRPBMeasurementBundle::initWithMessageInfo();
  MSRPBSetString(*b, kMSRBundleConsentSignals, signals);
  MSRPBSetString(*b, kMSRBundleAppID, std::string("1:123:ios:abc"));
  return b;
}

// Ad tracking is not limited and the tracking status is left unset, so with "G111" nothing here
// withholds the advertising ID. The table below varies one or two facts from this starting point.
MSRBundleIdentityFacts allIdentifiers(const std::string& signals) {
  MSRBundleIdentityFacts f;
  f.consentSignals = signals;
  f.limitAdTracking = false;
  f.advertisingID = "AD-ID";
  f.vendorID = "VENDOR-ID";
  f.appInstanceID = "instance";
  return f;
}

TEST(ConsentRules, Table) {
  struct Case {
    const char* name;
    MSRBundleIdentityFacts facts;
    std::set<int> present;
    std::set<int> absent;
  };
  // Has no advertising ID, so a missing vendor ID in this row is due to the denied consent and not
  // to an advertising ID taking its place.
  MSRBundleIdentityFacts analyticsDeniedVendorOnly;
  analyticsDeniedVendorOnly.consentSignals = "G110";
  analyticsDeniedVendorOnly.vendorID = "VENDOR-ID";
  analyticsDeniedVendorOnly.appInstanceID = "instance";
  MSRBundleIdentityFacts status6 = allIdentifiers("G111");
  status6.trackingStatus = 6;
  MSRBundleIdentityFacts status2Gated = allIdentifiers("G111");
  status2Gated.trackingStatus = 2;
  status2Gated.trackingStatusGatesAdvertisingID = true;
  MSRBundleIdentityFacts status2Ungated = status2Gated;
  status2Ungated.trackingStatusGatesAdvertisingID = false;
  MSRBundleIdentityFacts noLat = allIdentifiers("G111");
  noLat.limitAdTracking.reset();
  // The third character of the signals decides the advertising ID and the fourth the vendor and
  // app instance IDs. "G101" therefore drops the advertising ID and lets the vendor ID in. Status
  // 2 has the same effect when the gate is on and none on the advertising ID when it is off.
  // Status 6 is not written and does not hold the advertising ID back, while a missing
  // limit-ad-tracking value does and leaves tag 20 unset.
  std::vector<Case> cases = {
      {"G1 keeps the stored signals", allIdentifiers("G1"), {kTagSignals, kTagAdID, kTagInstance, kTagLat}, {kTagVendor}},
      {"G100 denies both", allIdentifiers("G100"), {kTagSignals}, {kTagAdID, kTagVendor, kTagInstance}},
      {"G110 analytics denied", analyticsDeniedVendorOnly, {kTagSignals}, {kTagVendor, kTagInstance, kTagAdID}},
      {"G101 ad denied", allIdentifiers("G101"), {kTagVendor, kTagInstance}, {kTagAdID}},
      {"status 6 not stored", status6, {kTagAdID}, {kTagStatus, kTagVendor}},
      {"status 2 gated", status2Gated, {kTagStatus, kTagVendor}, {kTagAdID}},
      {"status 2 not gated", status2Ungated, {kTagStatus, kTagAdID}, {kTagVendor}},
      {"no limit-ad-tracking value", noLat, {kTagVendor}, {kTagAdID, kTagLat}},
      {"empty signals remove field", allIdentifiers(""), {kTagAdID}, {kTagSignals}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts with stored signals, so that the row with empty signals can show the field being
    // removed.
    auto b = bundleWithSignals("G111");
    MSRApplyConsentIdentifiersToBundle(*b, c.facts);
    std::set<int> tags = tagsOf(*b);
    for (int t : c.present) EXPECT_TRUE(tags.count(t)) << "tag " << t;
    for (int t : c.absent) EXPECT_FALSE(tags.count(t)) << "tag " << t;
    // Holds for every row: the two device identifiers do not go out together.
    EXPECT_FALSE(tags.count(kTagAdID) && tags.count(kTagVendor));
    // Applied again (upload time), the bundle is byte for byte the same.
    auto once = b->protoBuffer();
    MSRApplyConsentIdentifiersToBundle(*b, c.facts);
    EXPECT_EQ(b->protoBuffer(), once);
  }
  // "G1" leaves a stored four-character signal as it was.
  auto b = bundleWithSignals("G111");
  MSRApplyConsentIdentifiersToBundle(*b, allIdentifiers("G1"));
  EXPECT_EQ(MSRPBGetString(*b, kMSRBundleConsentSignals), "G111");
  EXPECT_EQ(MSRPBGetString(*b, kMSRBundleResettableDeviceID), "AD-ID");
}

TEST(ConsentRules, ExistingIdentifierIsKeptAndTheOtherRemoved) {
  // The stored values differ from those in the facts, so an overwrite would show. The old
  // advertising ID must stay instead of becoming "AD-ID", and the stored vendor ID must go because
  // an advertising ID is present.
  auto b = bundleWithSignals("G111");
  MSRPBSetString(*b, kMSRBundleResettableDeviceID, std::string("OLD-AD"));
  MSRPBSetString(*b, kMSRBundleVendorDeviceID, std::string("OLD-VENDOR"));
  MSRApplyConsentIdentifiersToBundle(*b, allIdentifiers("G111"));
  EXPECT_EQ(MSRPBGetString(*b, kMSRBundleResettableDeviceID), "OLD-AD");
  EXPECT_FALSE(MSRPBHasField(*b, kMSRBundleVendorDeviceID));
  // The value and the presence are checked apart, since a getter that returns false cannot tell a
  // stored false from an unset field.
  EXPECT_FALSE(MSRPBGetBool(*b, kMSRBundleLimitedAdTracking));
  EXPECT_TRUE(MSRPBHasField(*b, kMSRBundleLimitedAdTracking));
}

// Empty device IDs leave their fields unset. The app ID is passed to the setter even when empty,
// which the completion test uses to see it filled in.
std::shared_ptr<MSRPBMeasurementBundle> queued(const std::string& appID, const std::string& adID,
                                               const std::string& vendorID) {
  auto b = MSRPBMeasurementBundle::initWithMessageInfo();
  MSRPBSetString(*b, kMSRBundleAppID, appID);
  if (!adID.empty()) MSRPBSetString(*b, kMSRBundleResettableDeviceID, adID);
  if (!vendorID.empty()) MSRPBSetString(*b, kMSRBundleVendorDeviceID, vendorID);
  return b;
}

TEST(Batch, LeadingRun) {
  struct Case {
    const char* name;
    std::vector<std::shared_ptr<MSRPBMeasurementBundle>> queue;
    std::size_t run;
  };
  // The run ends at the first bundle that conflicts with the reference identifier. In the second
  // row the first bundle has none, the second supplies V1, the third matches and V2 ends the run
  // at 3. In the fourth row X makes the advertising ID the reference, so a bundle with just a
  // vendor ID passes and Y ends the run at 2.
  std::vector<Case> cases = {
      {"app IDs A A B", {queued("A", "", "V"), queued("A", "", "V"), queued("B", "", "V")}, 2},
      {"reference from the second bundle",
       {queued("A", "", ""), queued("A", "", "V1"), queued("A", "", "V1"), queued("A", "", "V2")}, 3},
      {"differing vendor ID ends the run", {queued("A", "", "V1"), queued("A", "", "V2")}, 1},
      {"advertising ID is the reference field", {queued("A", "X", ""), queued("A", "", "V"), queued("A", "Y", "")}, 2},
      {"empty queue", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MSRBatchLeadingRunLength(c.queue), c.run);
  }
  // The whole queue of three is passed in, and the batch must contain the leading two, without the
  // bundle for app B.
  auto batch = MSRMakeBatch(cases[0].queue);
  ASSERT_TRUE(batch);
  auto bytes = batch->protoBuffer();
  ASSERT_TRUE(bytes);
  std::string decoded = test::protocDecode("MeasurementBatch", *bytes);
  EXPECT_EQ(decoded, "bundles {\n  app_id: \"A\"\n  vendor_device_id: \"V\"\n}\n"
                     "bundles {\n  app_id: \"A\"\n  vendor_device_id: \"V\"\n}\n");
}

TEST(Upload, ChecksumOverTheEncodingBeforeItsOwnField) {
  auto b = queued("A", "", "V");
  MSRPBSetInt64(*b, kMSRBundleChecksum, 12345);  // from an earlier attempt
  ASSERT_TRUE(MSRStampBundleForUpload(*b, 80901, 1700000000123, true));
  auto bytes = b->protoBuffer();
  ASSERT_TRUE(bytes);
  // Recompute from the decoder's view: the bundle re-encoded by protoc without tag 47.
  std::string text = test::protocDecode("MeasurementBundle", *bytes);
  EXPECT_NE(text.find("uploading_library_version: 80901"), std::string::npos);
  EXPECT_NE(text.find("upload_timestamp_millis: 1700000000123"), std::string::npos);
  std::string withoutChecksum;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // Compares at position 0, so this drops the top-level checksum line and keeps the others.
    if (line.rfind("bundle_checksum:", 0) != 0) withoutChecksum += line + "\n";
  }
  // The comparison works because protoc and protoBuffer must give the same bytes for the same
  // fields. A different field order would change the digest even with equal contents.
  Bytes reference = test::protocEncode("MeasurementBundle", withoutChecksum);
  // Had the earlier 12345 still been in the bundle while hashing, this would differ from the
  // digest over the text without it.
  EXPECT_EQ(MSRPBGetInt64(*b, kMSRBundleChecksum), msr_64LSBMD5(reference));
  EXPECT_NE(MSRPBGetInt64(*b, kMSRBundleChecksum), 12345);

  // Checksums off: no field 38.
  auto off = queued("A", "", "V");
  ASSERT_TRUE(MSRStampBundleForUpload(*off, 80901, 5, false));
  EXPECT_FALSE(MSRPBHasField(*off, kMSRBundleChecksum));
}

TEST(Upload, MillisecondRule) {
  // Fractions of a millisecond are cut towards zero: 1999.9 gives 1999 and -1999.9 gives -1999,
  // where rounding down would give -2000. NaN gives 0 and a value beyond the range gives the
  // largest integer, since a plain cast of either to an integer is undefined.
  EXPECT_EQ(MSRMillisecondsFromSeconds(1.9999), 1999);
  EXPECT_EQ(MSRMillisecondsFromSeconds(-1.9999), -1999);
  EXPECT_EQ(MSRMillisecondsFromSeconds(1700000000.5), 1700000000500);
  EXPECT_EQ(MSRMillisecondsFromSeconds(std::nan("")), 0);
  EXPECT_EQ(MSRMillisecondsFromSeconds(1e300), INT64_MAX);
}

TEST(Upload, CompletionOrderAndFallbacks) {
  auto b = queued("", "", "V");
  // An event already in the bundle, to show that completion replaces the list instead of adding to
  // it.
  MSRPBSetArray(*b, kMSRBundleEvents,
                platform::Array{platform::Value(MSRPBMakeEvent("stale", 1, std::nullopt, {}))});
  MSRBundleCompletion c;
  c.events = {MSRPBMakeEvent("_e", 2000, std::nullopt, {}), MSRPBMakeEvent("_s", 3000, std::nullopt, {})};
  // Zero counts as having no previous start. The end of 10.5 seconds must therefore appear as
  // 10500 milliseconds in both fields.
  c.previousBundleStartSeconds = 0;
  c.previousBundleEndSeconds = 10.5;
  c.bundleIndex = 7;
  c.experimentIDs = {11, 12};
  // Version 0 is a real version and is written; the -1 used further down leaves the field out.
  c.configVersion = 0;
  c.bundleIdentifier = "com.example.app";
  c.startTimestampMillis = 2000;
  c.endTimestampMillis = 3000;
  MSRCompleteBundle(*b, c);
  auto bytes = b->protoBuffer();
  ASSERT_TRUE(bytes);
  std::string text = test::protocDecode("MeasurementBundle", *bytes);
  EXPECT_EQ(text.find("stale"), std::string::npos);
  EXPECT_NE(text.find("name: \"_e\""), std::string::npos);
  EXPECT_NE(text.find("previous_bundle_end_timestamp_millis: 10500"), std::string::npos);
  // No previous start: the previous end stands in.
  EXPECT_NE(text.find("previous_bundle_start_timestamp_millis: 10500"), std::string::npos);
  EXPECT_NE(text.find("bundle_sequence_index: 7"), std::string::npos);
  EXPECT_NE(text.find("experiment_ids: 11\nexperiment_ids: 12"), std::string::npos);
  EXPECT_NE(text.find("config_version: 0"), std::string::npos);
  EXPECT_NE(text.find("app_id: \"com.example.app\""), std::string::npos);
  EXPECT_NE(text.find("start_timestamp_millis: 2000"), std::string::npos);
  EXPECT_NE(text.find("end_timestamp_millis: 3000"), std::string::npos);
  // The completion facts above give neither of these, so the fields must be absent and not empty.
  EXPECT_EQ(text.find("health_monitor_sample"), std::string::npos);
  EXPECT_EQ(text.find("audience_evaluation_results"), std::string::npos);

  // The identity's app ID comes before the bundle identifier; a stored one stays.
  auto withIdentity = queued("", "", "");
  // From here the facts hold both an app ID from the identity and a bundle identifier, so the next
  // two bundles show which one is taken.
  c.identityAppID = "1:1:ios:x";
  c.configVersion = -1;
  MSRCompleteBundle(*withIdentity, c);
  EXPECT_EQ(MSRPBGetString(*withIdentity, kMSRBundleAppID), "1:1:ios:x");
  EXPECT_FALSE(MSRPBHasField(*withIdentity, kMSRBundleConfigVersion));
  auto kept = queued("stored", "", "");
  MSRCompleteBundle(*kept, c);
  EXPECT_EQ(MSRPBGetString(*kept, kMSRBundleAppID), "stored");
}

// The metadata filler takes the configured hardware model, never the host's machine name.
TEST(Upload, DeviceModelIsTheConfiguredHardwareModel) {
  platform::DeviceInfo device;
  device.hardwareModel = "Pelloran9,2";
  device.systemVersion = "17.5";
  // The bundle keeps the language as given, unlike the app property of an experiment request,
  // which has it in lower case.
  device.preferredLanguages = {"en-US"};
  auto b = MSRPBMeasurementBundle::initWithMessageInfo();
  MSRFillBundleDeviceFields(*b, device);
  auto bytes = b->protoBuffer();
  ASSERT_TRUE(bytes);
  EXPECT_EQ(test::protocDecode("MeasurementBundle", *bytes),
            "platform: \"ios\"\nos_version: \"17.5\"\ndevice_model: \"Pelloran9,2\"\n"
            "user_default_language: \"en-US\"\n");
}

}  // namespace
}  // namespace analytics
