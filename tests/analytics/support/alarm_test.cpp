/*
 * Drives MSRAlarm with a manual clock, a recording log sink and a serial queue, so that firing,
 * replacement, cancellation and destruction are checked without real waiting. The alarm tests
 * schedule on the alarm's queue and advance the clock. They then either drain the queue with an
 * empty sync block, to show that nothing ran, or spin the main loop until the block has run. The
 * recorded codes and messages reveal the order of the alarm's steps. The last test needs no
 * fixture and checks how a millisecond time is cut back to an hour.
 */
#include "analytics/support/alarm.h"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/dispatch/clock.h"
#include "tests/analytics/support/support_fixture.h"
#include "tests/support/run_loop_wait.h"

namespace analytics {
namespace {

using supporttest::RecordingSink;

class AlarmTest : public testing::Test {
 protected:
  void SetUp() override {
    platform::Clock::setCurrent(clock_);
    MSRMonitor::shared().setSink(sink_);
  }
  // The clock and the sink are set on shared objects that outlive the fixture, so both are taken
  // out again before the next test runs.
  void TearDown() override {
    MSRMonitor::shared().setSink(nullptr);
    platform::Clock::setCurrent(nullptr);
  }
  // Runs `fn` on the alarm's queue, as its users do.
  void onQueue(const std::function<void()>& fn) { queue_->sync(fn); }

  std::shared_ptr<platform::ManualClock> clock_ = std::make_shared<platform::ManualClock>(1'000'000.0);
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::shared_ptr<platform::DispatchQueue> queue_ = platform::DispatchQueue::serial("alarm test");
};

TEST_F(AlarmTest, FiresOnceAfterLoggingFiredAndCanceled) {
  auto alarm = MSRAlarm::create(queue_, "Upload");
  std::atomic<int> runs{0};
  std::vector<std::string> seenByBlock;
  bool scheduledInBlock = true;
  onQueue([&] {
    alarm->runAfterDelay(30, [&] {
      seenByBlock = sink_->messages();
      scheduledInBlock = alarm->scheduledTimestamp().has_value();
      ++runs;
    });
  });
  EXPECT_EQ(alarm->scheduledTimestamp()->secondsSince1970, 1'000'030.0);
  EXPECT_TRUE(alarm->hasActiveTimer());
  // One second short of the 30-second deadline. The empty sync block runs behind anything already
  // put on the serial queue, so a zero count after it is not just a block still waiting its turn.
  clock_->advance(29);
  onQueue([] {});
  EXPECT_EQ(runs, 0);
  clock_->advance(1);
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return runs == 1; }));
  // The snapshot taken inside the block already ends with the canceled line, so the alarm clears
  // itself before it calls the block. That is also why the block sees no scheduled timestamp.
  EXPECT_EQ(seenByBlock, (std::vector<std::string>{"Upload scheduled to fire in approx. (s)", "Upload fired",
                                                   "Upload canceled"}));
  EXPECT_FALSE(scheduledInBlock);
  EXPECT_FALSE(alarm->hasActiveTimer());
  clock_->advance(100);
  onQueue([] {});
  EXPECT_EQ(runs, 1);
  const auto lines = sink_->lines();
  EXPECT_EQ(lines[0].code, 2002);
  // The delay travels as a separate context value, not as part of the message text.
  EXPECT_EQ(lines[0].contexts, (platform::Array{platform::Value(30.0)}));
  EXPECT_EQ(lines[1].code, 2001);
  EXPECT_EQ(lines[2].code, 2003);
}

TEST_F(AlarmTest, ANewScheduleReplacesThePendingOne) {
  auto alarm = MSRAlarm::create(queue_, "");
  std::atomic<int> first{0}, second{0};
  onQueue([&] {
    alarm->runAfterDelay(10, [&] { ++first; });
    alarm->runAfterDelay(50, [&] { ++second; });
  });
  EXPECT_EQ(clock_->pendingCount(), 1u);
  // Time 20 is past the first deadline of 10 but before the second of 50, so a surviving first
  // timer would show here. The next 30 seconds reach 50 exactly.
  clock_->advance(20);
  onQueue([] {});
  EXPECT_EQ(first + second, 0);
  clock_->advance(30);
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return second == 1; }));
  EXPECT_EQ(first, 0);
  // A missing name reads "Timer".
  EXPECT_EQ(sink_->messages(),
            (std::vector<std::string>{"Timer scheduled to fire in approx. (s)", "Timer canceled",
                                      "Timer scheduled to fire in approx. (s)", "Timer fired", "Timer canceled"}));
}

TEST_F(AlarmTest, CancelOnAnIdleAlarmLogsNothingAndAnEmptyBlockIsRefused) {
  auto alarm = MSRAlarm::create(queue_, "Idle");
  onQueue([&] { alarm->cancel(); });
  EXPECT_TRUE(sink_->lines().empty());
  onQueue([&] { alarm->runAfterDelay(5, nullptr); });
  ASSERT_EQ(sink_->lines().size(), 1u);
  EXPECT_EQ(sink_->lines()[0].level, 1);
  EXPECT_EQ(sink_->lines()[0].code, 2000);
  EXPECT_EQ(sink_->lines()[0].message, "Idle tried to schedule an empty block");
  EXPECT_FALSE(alarm->scheduledTimestamp());

  std::atomic<int> runs{0};
  onQueue([&] { alarm->runAfterDelay(5, [&] { ++runs; }); });
  onQueue([&] { alarm->cancel(); });
  EXPECT_EQ(sink_->messages().back(), "Idle canceled");
  clock_->advance(10);
  onQueue([] {});
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(clock_->pendingCount(), 0u);
}

TEST_F(AlarmTest, DestroyingTheAlarmCancelsIt) {
  std::atomic<int> runs{0};
  {
    auto alarm = MSRAlarm::create(queue_, "Gone");
    onQueue([&] { alarm->runAfterDelay(5, [&] { ++runs; }); });
  }
  // The only owner of the alarm went out of scope above with 5 seconds pending, so this passes a
  // deadline that no longer has an alarm.
  clock_->advance(10);
  onQueue([] {});
  EXPECT_EQ(runs, 0);
}

TEST(PreviousHourStart, TruncatesToTheHourBefore) {
  // An exact hour counts as the start of its own hour, so 7,200,000 gives the one before,
  // 3,600,000. One millisecond less is cut to 3,600,000 and then goes back an hour to 0.
  EXPECT_EQ(MSRPreviousHourStartMillis(7'200'000), 3'600'000);
  EXPECT_EQ(MSRPreviousHourStartMillis(7'199'999), 0);
  EXPECT_EQ(MSRPreviousHourStartMillis(3'600'000), 0);
}

}  // namespace
}  // namespace analytics
