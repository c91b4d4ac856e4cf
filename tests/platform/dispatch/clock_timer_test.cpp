/*
 * Checks delayed blocks and timers against a hand-driven clock, then once against the real one.
 * The fixture installs its own manual clock before a test and clears it afterwards, so due times
 * are reached by explicit advances and not by waiting. An advance only queues the work that became
 * due; the test then has to pump the main run loop, or do an empty sync on the target queue,
 * before it reads a result. Handlers capture locals of the test by reference, so pending work must
 * be drained or cancelled before those locals go away.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/run_loop.h"
#include "platform/dispatch/timer.h"

namespace platform {
namespace {

// Seconds. A wait ends as soon as its predicate holds, so a passing test does not spend this long.
constexpr double kTimeout = 10.0;

// Installs a manual clock for the test; timers fire on the main queue, so after an advance the test
// pumps the run loop until nothing is left to run.
class ManualClockTest : public ::testing::Test {
 protected:
  void SetUp() override { Clock::setCurrent(clock_); }
  // The SystemClock test below expects the system clock to be current, so a manual clock must not
  // outlive its test.
  void TearDown() override { Clock::setCurrent(nullptr); }

  // Advances the clock and runs the main-queue blocks that the advance released.
  void advance(double seconds) {
    clock_->advance(seconds);
    bool flushed = false;
    // The main queue is first in, first out, so this marker runs after whatever the advance has
    // just queued. Once it has run, those blocks have run too.
    DispatchQueue::main()->async([&] { flushed = true; });
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return flushed; }, kTimeout));
  }

  // Wall time and monotonic time start at different values, so a mix-up of the two shows. gtest
  // builds a new fixture object for each test, so no time or pending entry carries over.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(1'000'000.0, 50.0);
};

TEST_F(ManualClockTest, ClockMovesOnlyWhenAdvanced) {
  EXPECT_EQ(Clock::current(), clock_);
  EXPECT_DOUBLE_EQ(clock_->now(), 1'000'000.0);
  EXPECT_DOUBLE_EQ(clock_->monotonic(), 50.0);
  clock_->advance(2.5);
  EXPECT_DOUBLE_EQ(clock_->now(), 1'000'002.5);
  EXPECT_DOUBLE_EQ(clock_->monotonic(), 52.5);
}

TEST_F(ManualClockTest, AfterFiresWhenDueInDueOrder) {
  std::vector<std::string> fired;
  auto main = DispatchQueue::main();
  main->after(3, [&] { fired.push_back("3s"); });
  main->after(1, [&] { fired.push_back("1s"); });
  main->after(2, [&] { fired.push_back("2s first"); });
  main->after(2, [&] { fired.push_back("2s second"); });

  // 0.75 and 0.25 add up to exactly 1 in binary, so the second advance lands on the due time
  // itself, which must count as due.
  advance(0.75);
  EXPECT_TRUE(fired.empty());
  advance(0.25);
  EXPECT_EQ(fired, (std::vector<std::string>{"1s"}));
  // One jump passes the due times at 2, 2 and 3 s. The blocks must still come out by due time,
  // with the tie settled by submission order, although "3s" was submitted first.
  advance(5);
  EXPECT_EQ(fired, (std::vector<std::string>{"1s", "2s first", "2s second", "3s"}));
  EXPECT_EQ(clock_->pendingCount(), 0u);
}

TEST_F(ManualClockTest, AfterRunsOnItsQueue) {
  auto queue = DispatchQueue::serial("test.after");
  std::string label;
  queue->after(1, [&] { label = DispatchQueue::currentLabel(); });
  clock_->advance(1);
  // The released block is already on the serial queue, so an empty sync returns after it. Pumping
  // the main loop would not wait for it.
  queue->sync([] {});
  EXPECT_EQ(label, "test.after");
}

TEST_F(ManualClockTest, RepeatingTimerFiresFirstThenEveryIntervalAndStopsOnCancel) {
  auto timer = DispatchTimer::create(DispatchQueue::main());
  int fires = 0;
  timer->setHandler([&] { ++fires; });
  timer->start(5, 10);
  EXPECT_TRUE(timer->isRunning());

  struct Step {
    double advance;
    int firesAfter;
  };
  // Times are exact binary fractions, so the steps land exactly on due times. First fire at 5 s, then
  // at 15, 25, ...; a jump over several intervals fires once (coalesced) and
  // keeps the grid: after the jump to 60 the next fire is at 65.
  const Step steps[] = {{4.5, 0}, {0.5, 1}, {9.5, 1}, {0.5, 2}, {10, 3}, {35, 4}, {4.5, 4}, {0.5, 5}};
  // The 35 s step goes from 25 to 60, past the due times 35, 45 and 55, yet the count rises only
  // from 3 to 4.
  for (const Step& step : steps) {
    advance(step.advance);
    EXPECT_EQ(fires, step.firesAfter) << "at monotonic " << clock_->monotonic();
  }

  timer->cancel();
  EXPECT_FALSE(timer->isRunning());
  advance(100);
  EXPECT_EQ(fires, 5);
  // Cancelling takes the entry out of the clock; it does not just silence the handler.
  EXPECT_EQ(clock_->pendingCount(), 0u);
}

TEST_F(ManualClockTest, OneShotTimerFiresOnceAndCanBeRestarted) {
  auto timer = DispatchTimer::create(DispatchQueue::main());
  int fires = 0;
  timer->setHandler([&] { ++fires; });
  timer->start(2);
  advance(2);
  EXPECT_EQ(fires, 1);
  EXPECT_FALSE(timer->isRunning());
  advance(10);
  EXPECT_EQ(fires, 1);

  // The handler survives the first run, so a restart needs no new setHandler.
  timer->start(1);
  advance(1);
  EXPECT_EQ(fires, 2);
}

TEST_F(ManualClockTest, CancelAfterTheFireWasQueuedStopsTheHandler) {
  auto timer = DispatchTimer::create(DispatchQueue::main());
  int fires = 0;
  timer->setHandler([&] { ++fires; });
  timer->start(1, 1);
  clock_->advance(1);  // the fire is queued on the main queue but has not run
  timer->cancel();
  // Moves no time but pumps the main queue, which gives the queued fire its chance to run.
  advance(0);
  EXPECT_EQ(fires, 0);
}

TEST_F(ManualClockTest, RestartMovesTheFirstFire) {
  auto timer = DispatchTimer::create(DispatchQueue::main());
  int fires = 0;
  timer->setHandler([&] { ++fires; });
  timer->start(5);
  advance(4);
  // Restarting at 4 s moves the due time from 5 to 9. At 8 s nothing has fired, so the old due
  // time is gone, and at 9 s there is one fire.
  timer->start(5);
  advance(4);
  EXPECT_EQ(fires, 0);
  advance(1);
  EXPECT_EQ(fires, 1);
}

TEST_F(ManualClockTest, DroppingTheTimerCancelsIt) {
  int fires = 0;
  auto timer = DispatchTimer::create(DispatchQueue::main());
  timer->setHandler([&] { ++fires; });
  timer->start(1, 1);
  timer.reset();
  // Checked before any advance, so it is the drop itself that removed the entry.
  EXPECT_EQ(clock_->pendingCount(), 0u);
  advance(5);
  EXPECT_EQ(fires, 0);
}

TEST_F(ManualClockTest, HandlerMayCancelItsOwnTimer) {
  auto timer = DispatchTimer::create(DispatchQueue::serial("test.timer"));
  std::atomic<int> fires{0};
  timer->setHandler([&] {
    if (++fires == 2) timer->cancel();
  });
  timer->start(1, 1);
  for (int i = 0; i < 4; ++i) {
    clock_->advance(1);
    // Lets each fire finish before the next advance. Fires one and two run, the second cancels,
    // and the last two advances find nothing to do.
    timer->queue()->sync([] {});
  }
  EXPECT_EQ(fires, 2);
}

TEST(SystemClock, AfterAndTimerFireInRealTime) {
  auto clock = SystemClock::shared();
  EXPECT_EQ(Clock::current(), clock);
  EXPECT_GT(clock->now(), 1'600'000'000.0);

  // Read before the delay is requested, so the measured difference cannot come out shorter than
  // the delay through the order of the readings.
  const double start = clock->monotonic();
  double firedAt = 0;
  DispatchQueue::main()->after(0.02, [&] { firedAt = clock->monotonic(); });
  int fires = 0;
  auto timer = DispatchTimer::create(DispatchQueue::main());
  timer->setHandler([&] { ++fires; });
  timer->start(0, 0.01);
  // Both blocks run on this thread while it pumps, so plain variables are enough. More than three
  // fires may have happened by the time the predicate is looked at.
  ASSERT_TRUE(RunLoop::main().runUntil([&] { return firedAt > 0 && fires >= 3; }, kTimeout));
  timer->cancel();
  EXPECT_GE(firedAt - start, 0.02);
}

}  // namespace
}  // namespace platform
