/*
 * Checks when reachability handles report flag changes, where their callbacks run and which
 * targets are accepted. The fixture installs a test provider whose flags the tests set by hand; a
 * handle made from a name or an address is given a callback and then scheduled on the main run
 * loop or a dispatch queue. Callbacks meant for the main thread arrive only while the test pumps
 * the loop. The last test drops the provider and asks about loopback and the host's own network.
 */
#include "platform/reachability/reachability.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include "platform/dispatch/run_loop.h"
#include "tests/support/run_loop_wait.h"

namespace platform {
namespace {

// The three values share the reachable bit and differ in the others, so tests compare whole flag
// values and not just that bit.
constexpr ReachabilityFlags kWiFi = kReachabilityFlagsReachable;
constexpr ReachabilityFlags kCellular = kReachabilityFlagsReachable | kReachabilityFlagsIsWWAN;
constexpr ReachabilityFlags kNeedsConnection = kReachabilityFlagsReachable | kReachabilityFlagsConnectionRequired;

sockaddr_in zeroAddress() {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  return address;
}

class ReachabilityTest : public ::testing::Test {
 protected:
  // The provider is set for the whole class, not per handle, so it must be in place before a test
  // creates one.
  void SetUp() override { Reachability::setProvider(provider_); }
  // Clears the shared provider again so that later tests do not see this fixture's flags.
  void TearDown() override { Reachability::setProvider(nullptr); }

  // Pumps the main run loop until `count` callbacks arrived.
  bool waitFor(const std::vector<ReachabilityFlags>& seen, size_t count) {
    // Stops at count or more, so success does not show that nothing further arrives. Tests that
    // care pump once more for a short while.
    return RunLoop::main().runUntil([&] { return seen.size() >= count; }, testsupport::kDefaultWaitSeconds);
  }

  // Each test gets a new fixture object and with it a new provider that starts out at kWiFi.
  std::shared_ptr<TestReachabilityProvider> provider_ = std::make_shared<TestReachabilityProvider>(kWiFi);
};

TEST_F(ReachabilityTest, ChangesReachTheMainRunLoopInOrder) {
  sockaddr_in zero = zeroAddress();
  auto reachability = Reachability::withAddress(reinterpret_cast<sockaddr*>(&zero));
  ASSERT_TRUE(reachability);
  std::vector<ReachabilityFlags> seen;
  // Needs no lock: the callback runs on the main thread, the same one that reads seen while
  // pumping.
  reachability->setCallback([&](ReachabilityFlags flags) {
    EXPECT_TRUE(isMainThread());
    seen.push_back(flags);
  });
  reachability->scheduleWithMainRunLoop();
  EXPECT_EQ(reachability->flags(), kWiFi);

  // Nothing pumps the loop between these changes, yet each distinct value must arrive later. A
  // report therefore has to carry the flags of its own change, not those current when it runs.
  for (ReachabilityFlags flags : {kCellular, ReachabilityFlags{0}, kNeedsConnection, kNeedsConnection, kWiFi}) {
    provider_->setFlags(flags);
  }
  // Five calls make four reports, since the second kNeedsConnection changes nothing.
  ASSERT_TRUE(waitFor(seen, 4));
  // Pumps for another 0.05 seconds and expects the wait to time out, which shows that no fifth
  // report follows.
  EXPECT_FALSE(RunLoop::main().runUntil([&] { return seen.size() > 4; }, 0.05));
  // The repeated flags were reported once; the address reported nothing on scheduling.
  EXPECT_EQ(seen, (std::vector<ReachabilityFlags>{kCellular, 0, kNeedsConnection, kWiFi}));
}

TEST_F(ReachabilityTest, HostNameReportsItsFirstFlagsOnceScheduled) {
  auto reachability = Reachability::withName("app-measurement.example.org");
  ASSERT_TRUE(reachability);
  std::vector<ReachabilityFlags> seen;
  reachability->setCallback([&](ReachabilityFlags flags) { seen.push_back(flags); });
  reachability->scheduleWithMainRunLoop();
  // Unlike an address, a host name reports its current flags after scheduling, without any change
  // from the provider.
  ASSERT_TRUE(waitFor(seen, 1));
  EXPECT_EQ(seen, std::vector<ReachabilityFlags>{kWiFi});

  reachability->unscheduleFromMainRunLoop();
  // The change comes after unscheduling, so no second callback may arrive, although asking for the
  // flags directly gives the new value.
  provider_->setFlags(0);
  EXPECT_FALSE(RunLoop::main().runUntil([&] { return seen.size() > 1; }, 0.05));
  EXPECT_EQ(reachability->flags(), 0u);  // still answers when asked
}

TEST_F(ReachabilityTest, CallbacksRunOnTheGivenQueue) {
  auto queue = DispatchQueue::serial("org.pelloran.tests.reachability");
  auto reachability = Reachability::withName("example.org");
  // The callback runs on the serial queue while the main thread polls, so each access to seen
  // takes this mutex.
  std::mutex mutex;
  std::vector<ReachabilityFlags> seen;
  reachability->setCallback([&](ReachabilityFlags flags) {
    EXPECT_TRUE(queue->isCurrent());
    std::lock_guard lock(mutex);
    seen.push_back(flags);
  });
  reachability->setDispatchQueue(queue);
  provider_->setFlags(kCellular);
  ASSERT_TRUE(RunLoop::main().runUntil(
      [&] {
        std::lock_guard lock(mutex);
        // Two reports are due: the initial kWiFi for a host name, then kCellular from the change
        // above.
        return seen.size() == 2;
      },
      5));
  // Detaches the handle from the queue before the locals that the callback refers to go out of
  // scope.
  reachability->setDispatchQueue(nullptr);
  std::lock_guard lock(mutex);
  EXPECT_EQ(seen, (std::vector<ReachabilityFlags>{kWiFi, kCellular}));
}

TEST_F(ReachabilityTest, ReleasedHandlesAreNeverCalledBack) {
  int calls = 0;
  {
    auto reachability = Reachability::withName("example.org");
    reachability->setCallback([&](ReachabilityFlags) { ++calls; });
    reachability->scheduleWithMainRunLoop();  // its first report is queued...
  }                                           // ...and the handle is gone before it runs
  provider_->setFlags(0);
  // The loop is pumped only now, after the handle is destroyed, so both the queued first report
  // and the change to 0 get their chance to run and must be dropped.
  EXPECT_FALSE(RunLoop::main().runUntil([&] { return calls > 0; }, 0.05));
}

TEST_F(ReachabilityTest, InvalidTargetsMakeNoHandle) {
  EXPECT_FALSE(Reachability::withName(""));
  EXPECT_FALSE(Reachability::withAddress(nullptr));
  // A non-null address of a family other than IPv4 or IPv6, to show that the family is checked as
  // well as the pointer.
  sockaddr unix{};
  unix.sa_family = AF_UNIX;
  EXPECT_FALSE(Reachability::withAddress(&unix));
}

TEST(SystemReachabilityTest, LoopbackIsAlwaysReachableLocallyAndDirectly) {
  // This test has no fixture, so it selects the default provider itself instead of relying on an
  // earlier teardown.
  Reachability::setProvider(nullptr);
  constexpr ReachabilityFlags kLocal =
      kReachabilityFlagsReachable | kReachabilityFlagsIsLocalAddress | kReachabilityFlagsIsDirect;
  EXPECT_EQ(Reachability::withName("localhost")->flags(), kLocal);
  EXPECT_EQ(Reachability::withName("127.0.0.1")->flags(), kLocal);
  EXPECT_EQ(Reachability::withName("::1")->flags(), kLocal);
  sockaddr_in6 loopback{};
  loopback.sin6_family = AF_INET6;
  loopback.sin6_addr = in6addr_loopback;
  EXPECT_EQ(Reachability::withAddress(reinterpret_cast<sockaddr*>(&loopback))->flags(), kLocal);

  // The general network: reachable or not, never local.
  sockaddr_in zero = zeroAddress();
  // Whether the machine running the test has a network is unknown, so either answer passes; any
  // extra bit, such as the local one, fails.
  ReachabilityFlags general = Reachability::withAddress(reinterpret_cast<sockaddr*>(&zero))->flags();
  EXPECT_TRUE(general == 0 || general == kReachabilityFlagsReachable) << general;
  // A name that is not loopback gets the same answer as the zero address.
  EXPECT_EQ(Reachability::withName("example.org")->flags(), general);
}

}  // namespace
}  // namespace platform
