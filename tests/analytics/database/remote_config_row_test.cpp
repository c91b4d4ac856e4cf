/*
 * Checks the analytics database's remote configuration row and its two duplicate guards, for
 * purchase fingerprints and subscription IDs, against a real SQLite file. Time comes from a manual
 * clock, so the stamp stored with a configuration is an exact number. The tests write through the
 * database object and, where they need a row count, damaged bytes or a missing table, reach the
 * same file over a second connection. Steps within a test build on rows left by earlier steps, so
 * their order matters.
 */
#include <gtest/gtest.h>

#include "analytics/base/files.h"
#include "analytics/database/database.h"
#include "analytics/messages/accessors.h"
#include "platform/dispatch/clock.h"
#include "tests/analytics/bundle/monitor_capture.h"
#include "tests/analytics/database/temp_root.h"
#include "tests/analytics/messages/protoc.h"

namespace analytics {
namespace {

using platform::Error;

class RemoteConfigRow : public testing::Test {
 protected:
  void SetUp() override {
    platform::Clock::setCurrent(clock);
    db = MSRDatabase::initWithDatabaseName(kMSRDatabaseFileName, MSRPersistedConfig::initWithSuiteName("com.example.row"),
                                           nullptr);
    ASSERT_TRUE(db);
  }
  void TearDown() override {
    // Released while the manual clock is still current. The clock is then taken away so that a
    // later test does not inherit it.
    db.reset();
    platform::Clock::setCurrent(nullptr);
  }
  test::TempRoot root;
  test::MonitorCapture capture;
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>(1700000000.0);
  std::shared_ptr<MSRDatabase> db;
};

TEST_F(RemoteConfigRow, StoreReloadAndTimestamps) {
  Error error;
  // With nothing stored yet, both look-ups come back empty and leave error unset: absence is an
  // answer, not a failure.
  EXPECT_FALSE(db->queryMeasurementConfigWithError(&error));
  EXPECT_FALSE(db->lastRemoteConfigUpdateTimestamp(&error));
  EXPECT_FALSE(error.isSet());

  // Compared with the decoder's output after the round trip, so field order, spacing and line
  // breaks must stay as the decoder prints them.
  const std::string text = "version: 7\nzuderu_app_id: \"1:1:ios:a\"\nopaque_int32: -3\n"
                           "settings {\n  name: \"measurement.upload.interval\"\n  value: \"15000\"\n}\n"
                           "opaque_bool: true\n";
  auto config = MSRPBMeasurementConfig::initWithBuffer(test::protocEncode("MeasurementConfig", text));
  ASSERT_TRUE(config);
  // No time is passed in. The stamp is read from clock, which nothing here advances, hence exactly
  // 1700000000.0 below.
  ASSERT_TRUE(db->updateRemoteConfig(config.get(), &error)) << error.description();
  EXPECT_EQ(db->lastRemoteConfigUpdateTimestamp(&error), 1700000000.0);
  auto back = db->queryMeasurementConfigWithError(&error);
  ASSERT_TRUE(back);
  auto bytes = back->protoBuffer();
  ASSERT_TRUE(bytes);
  EXPECT_EQ(test::protocDecode("MeasurementConfig", *bytes), text);

  // No app ID: refused, the stored one stays.
  auto noID = MSRPBMeasurementConfig::initWithBuffer(test::protocEncode("MeasurementConfig", "version: 9"));
  Error refused;
  EXPECT_FALSE(db->updateRemoteConfig(noID.get(), &refused));
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.localizedDescription(), "Missing Zuderu app ID in measurement configuration");
  EXPECT_EQ(MSRPBGetInt64(*db->queryMeasurementConfigWithError(nullptr), 0), 7);

  // The timestamp alone moves.
  ASSERT_TRUE(db->updateRemoteConfigSuccessfulTimestamp(1700000500.0, &error));
  EXPECT_EQ(db->lastRemoteConfigUpdateTimestamp(&error), 1700000500.0);
  EXPECT_EQ(db->queryMeasurementConfigWithError(nullptr)->protoBuffer(), bytes);

  // Bytes that do not decode.
  test::Connection c(MSRApplicationSupportPath(kMSRDatabaseFileName));
  // Changed over a second connection after a good read, so the next query must look at the stored
  // bytes again.
  ASSERT_EQ(c.exec("UPDATE app_metadata SET remote_config_data = x'0aff'"), SQLITE_OK);
  Error corrupt;
  EXPECT_FALSE(db->queryMeasurementConfigWithError(&corrupt));
  EXPECT_EQ(corrupt.code, 2);
  EXPECT_EQ(corrupt.localizedDescription(), "Remote config data is corrupted");
}

TEST_F(RemoteConfigRow, PurchasesAndSubscriptions) {
  Error error;
  EXPECT_EQ(db->insertIfNotDuplicatePurchaseFingerprint("p0", &error), true);
  EXPECT_EQ(db->insertIfNotDuplicatePurchaseFingerprint("p0", &error), false);
  EXPECT_EQ(db->insertIfNotDuplicatePurchaseFingerprint("", &error), false);
  ASSERT_TRUE(db->performTransaction([&] {
    for (int i = 1; i <= 1000; ++i) {
      if (db->insertIfNotDuplicatePurchaseFingerprint("p" + std::to_string(i), nullptr) != true) return false;
    }
    return true;
  }));
  test::Connection c(MSRApplicationSupportPath(kMSRDatabaseFileName));
  EXPECT_EQ(c.text("SELECT count(*) FROM purchase_transactions"), "1000");
  // The first of 1001 is forgotten and accepted again; the newest stays known.
  EXPECT_EQ(db->insertIfNotDuplicatePurchaseFingerprint("p1000", &error), false);
  // Asked after p1000 because a duplicate adds no row, whereas accepting p0 writes one and would
  // disturb the set being checked.
  EXPECT_EQ(db->insertIfNotDuplicatePurchaseFingerprint("p0", &error), true);

  EXPECT_EQ(db->insertIfNotDuplicateSubscriptionID("42", &error), true);
  EXPECT_EQ(db->insertIfNotDuplicateSubscriptionID("42", &error), false);
  EXPECT_EQ(db->insertIfNotDuplicateSubscriptionID("", &error), false);
  EXPECT_EQ(c.text("SELECT count(*) FROM subscriptions"), "1");
  // One row is within the limit, so the answer is a count of 0, which differs from an empty
  // optional.
  EXPECT_EQ(db->deleteSubscriptionsOverLimit(&error), 0);

  // A failing look-up answers nothing at all, not "duplicate".
  ASSERT_EQ(c.exec("DROP TABLE subscriptions"), SQLITE_OK);
  Error failed;
  EXPECT_EQ(db->insertIfNotDuplicateSubscriptionID("43", &failed), std::nullopt);
  EXPECT_EQ(failed.code, 3);
}

}  // namespace
}  // namespace analytics
