// The upload time and alarm decision: the retry doubling, the back-off floor, debug and real-time
// intervals, and an alarm that already fires early enough.
#include "analytics/engine/upload_schedule.h"

#include <gtest/gtest.h>

#include <string>

namespace analytics {
namespace {

// Checks two pure timing calculations against tables of cases, with every time expressed relative
// to one fixed present, so no clock, alarm or network is involved. The first table covers when the
// next upload is due, where 0 means none is scheduled. The second covers how that due time
// combines with a back-off period and an alarm already set. Rows are independent, and each failure
// message carries its row's name.
constexpr double kNow = 1'700'000'000;

struct TimingCase {
  std::string name;
  MSRUploadTimingInputs in;
  double expected;
};

// Leaves retryCount at its default, which the "sixth retry" and "retries used up" rows depend on.
MSRUploadTimingInputs inputs(double latest, double success, double failure, bool realtime = false, bool debug = false) {
  MSRUploadTimingInputs in;
  in.now = kNow;
  in.latestDataTimestamp = latest;
  in.lastSuccessfulUpload = success;
  in.lastFailedUpload = failure;
  in.realtime = realtime;
  in.debugMode = debug;
  return in;
}

TEST(UploadSchedule, NextUploadingTime) {
  const double data = kNow - 100;
  MSRUploadTimingInputs future = inputs(kNow + 500, 0, 0);  // data stamped in the future counts as now - 500
  // This failure falls exactly on the second retry, 1800 + 3600 after the base of data + 15. With
  // the default count the same input yields a third retry 7200 later; a count of 2 yields 0.
  MSRUploadTimingInputs shortRetries = inputs(data, 0, data + 15 + 1800 + 3600);
  shortRetries.retryCount = 2;
  // Retry gaps double, so the sixth retry lies 1800 * (1+2+4+8+16+32) = 1800 * 63 after the base.
  // A failure stamped exactly at the data time already counts; one second earlier does not.
  const TimingCase cases[] = {
      {"no data", inputs(0, kNow - 600, 0), 0},
      {"recent success waits the interval", inputs(data, kNow - 600, 0), kNow - 600 + 3600},
      {"old success waits the initial delay", inputs(data, kNow - 7200, 0), data + 15},
      {"real-time uses its interval", inputs(data, kNow - 5, 0, true), kNow - 5 + 10},
      {"real-time after the interval", inputs(data, kNow - 60, 0, true), data + 15},
      {"debug comes within a second of the data", inputs(data, kNow - 5, 0, false, true), data + 1},
      {"debug keeps an earlier base", inputs(kNow, kNow - 9.5, 0, false, true), kNow + 0.5},
      {"data in the future", future, kNow - 500 + 15},
      {"failure before the data is ignored", inputs(data, 0, data - 1), data + 15},
      {"first retry", inputs(data, 0, data), data + 15 + 1800},
      {"second retry", inputs(data, 0, data + 15 + 1800), data + 15 + 1800 + 3600},
      {"third retry", inputs(data, 0, data + 15 + 1800 + 3600), data + 15 + 1800 + 3600 + 7200},
      {"sixth retry", inputs(data, 0, data + 15 + 1800 * 31), data + 15 + 1800 * 63},
      {"retries used up", inputs(data, 0, data + 15 + 1800 * 63), 0},
      {"retry count bounds the doubling", shortRetries, 0},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(MSRNextUploadingTime(c.in), c.expected) << c.name;
  }
}

TEST(UploadSchedule, AlarmDecision) {
  struct Case {
    std::string name;
    // Zero in lastBackoff or existingFire stands for none.
    double uploadTime, lastBackoff, existingFire;
    bool keep;
    double time, delay;
  };
  const double t = kNow + 100;
  // A kept alarm sets the delay but not the reported time: with the back-off raising the time to
  // kNow + 42200, an alarm at kNow + 500 still gives a delay of 500.
  const Case cases[] = {
      {"plain", t, 0, 0, false, t, 100},
      {"back-off raises the time", t, kNow - 1000, 0, false, kNow - 1000 + 43200, 43200 - 1000},
      {"back-off period over", t, kNow - 43200, 0, false, t, 100},
      {"later time than the back-off", kNow + 50000, kNow - 1000, 0, false, kNow + 50000, 50000},
      {"earlier alarm kept", t, 0, kNow + 40, true, t, 40},
      {"alarm at the time kept", t, 0, t, true, t, 100},
      {"later alarm replaced", t, 0, t + 1, false, t, 100},
      {"alarm before the back-off kept", t, kNow - 1000, kNow + 500, true, kNow - 1000 + 43200, 500},
      {"zero delay becomes a millisecond", kNow, 0, 0, false, kNow, 0.001},
  };
  for (const auto& c : cases) {
    auto d = MSRDecideAlarm(c.uploadTime, kNow, c.lastBackoff, 43200, c.existingFire);
    EXPECT_EQ(d.keepExistingAlarm, c.keep) << c.name;
    EXPECT_DOUBLE_EQ(d.uploadTime, c.time) << c.name;
    EXPECT_DOUBLE_EQ(d.delay, c.delay) << c.name;
  }
}

}  // namespace
}  // namespace analytics
