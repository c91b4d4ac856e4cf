/*
 * Checks how reachability flags turn into a status and how a manager reports it to its block and
 * to the notification centre. The fixture installs a provider whose flags a test changes by hand,
 * and records notifications in one list and the common order of blocks and notifications in
 * another. Reports arrive through the main loop, so a test changes the flags, runs the loop until
 * the expected report is in, and only then looks at the manager.
 */
#include "net/httpclient/reachability_manager.h"

#include <gtest/gtest.h>

#include <netinet/in.h>

#include "platform/foundation/exception.h"
#include "platform/notifications/notification_center.h"
#include "tests/support/run_loop_wait.h"

namespace httpclient {
namespace {

using namespace platform;

constexpr ReachabilityFlags kReachable = kReachabilityFlagsReachable;

// The reachable flag comes first, so WWAN alone is not reachable. A required connection then
// blocks the result unless it can come up on traffic or on demand without intervention.
// Intervention counts only together with a required connection, as the last row shows.
TEST(ReachabilityManagerTest, StatusFromFlags) {
  const struct {
    ReachabilityFlags flags;
    HCReachabilityStatus status;
  } cases[] = {
      {0, HCReachabilityStatusNotReachable},
      {kReachable, HCReachabilityStatusReachableViaWiFi},
      {kReachable | kReachabilityFlagsIsWWAN, HCReachabilityStatusReachableViaWWAN},
      {kReachabilityFlagsIsWWAN, HCReachabilityStatusNotReachable},
      {kReachable | kReachabilityFlagsConnectionRequired, HCReachabilityStatusNotReachable},
      {kReachable | kReachabilityFlagsConnectionRequired | kReachabilityFlagsConnectionOnTraffic,
       HCReachabilityStatusReachableViaWiFi},
      {kReachable | kReachabilityFlagsConnectionRequired | kReachabilityFlagsConnectionOnDemand | kReachabilityFlagsIsWWAN,
       HCReachabilityStatusReachableViaWWAN},
      {kReachable | kReachabilityFlagsConnectionRequired | kReachabilityFlagsConnectionOnTraffic |
           kReachabilityFlagsInterventionRequired,
       HCReachabilityStatusNotReachable},
      {kReachable | kReachabilityFlagsInterventionRequired, HCReachabilityStatusReachableViaWiFi},
  };
  for (const auto& c : cases) EXPECT_EQ(HCReachabilityStatusForFlags(c.flags), c.status) << c.flags;
}

class ReachabilityManagerMonitoringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    provider_ = std::make_shared<TestReachabilityProvider>(kReachable);
    Reachability::setProvider(provider_);
    token_ = NotificationCenter::defaultCenter().addObserverForName(
        HCReachabilityDidChangeNotification, nullptr, nullptr, [this](const Notification& n) {
          // The sender is kept with the status so that a test can tell which manager spoke. The
          // next line reads the entry just pushed, giving a text such as "note 2".
          notifications_.push_back({n.object, n.userInfo[HCNetworkingReachabilityNotificationStatusItem].integerValue()});
          events_.push_back("note " + std::to_string(notifications_.back().second));
        });
  }
  // The observer captures the fixture, so it has to be removed before the fixture is destroyed.
  void TearDown() override {
    NotificationCenter::defaultCenter().removeObserver(token_);
    Reachability::setProvider(nullptr);
  }
  // Writes to the same list as the observer, which makes the order of block and notification
  // comparable.
  void watch(HCNetworkReachabilityManager& manager) {
    manager.setReachabilityStatusChangeBlock(
        [this](HCReachabilityStatus status) { events_.push_back("block " + std::to_string(status)); });
  }

  std::shared_ptr<TestReachabilityProvider> provider_;
  ObserverToken token_ = 0;
  // An entry shares ownership of its sender, so a manager that has reported stays alive until the
  // fixture goes.
  std::vector<std::pair<std::shared_ptr<void>, std::int64_t>> notifications_;
  std::vector<std::string> events_;
};

TEST_F(ReachabilityManagerMonitoringTest, FirstStatusThenChangesReachTheBlockAndTheNotificationInOrder) {
  auto manager = HCNetworkReachabilityManager::manager();
  EXPECT_EQ(manager->networkReachabilityStatus(), HCReachabilityStatusNotYetDetermined);
  EXPECT_FALSE(manager->isReachable());
  EXPECT_EQ(manager->localizedNetworkReachabilityStatusString(), "Unknown");
  watch(*manager);
  manager->startMonitoring();
  // Waiting for the notification covers the block too, because the block is called first for the
  // same status.
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return notifications_.size() == 1; }));
  EXPECT_EQ(manager->networkReachabilityStatus(), HCReachabilityStatusReachableViaWiFi);
  EXPECT_TRUE(manager->isReachableViaWiFi());
  EXPECT_EQ(manager->localizedNetworkReachabilityStatusString(), "Reachable via WiFi");
  EXPECT_EQ(notifications_[0].first.get(), manager.get());

  provider_->setFlags(kReachable | kReachabilityFlagsIsWWAN);
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return notifications_.size() == 2; }));
  EXPECT_TRUE(manager->isReachableViaWWAN());
  EXPECT_EQ(manager->localizedNetworkReachabilityStatusString(), "Reachable via WWAN");
  provider_->setFlags(0);
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return notifications_.size() == 3; }));
  EXPECT_EQ(manager->localizedNetworkReachabilityStatusString(), "Not Reachable");
  EXPECT_EQ(events_, (std::vector<std::string>{"block 2", "note 2", "block 1", "note 1", "block 0", "note 0"}));

  // Stopped: changes are no longer reported.
  manager->stopMonitoring();
  provider_->setFlags(kReachable);
  // Silence cannot be waited for, so a second manager is started after the change. When its report
  // comes in as the fourth, the stopped manager has had its chance to report as well; a stray
  // report would have shown up at index 3 or in its status.
  auto marker = HCNetworkReachabilityManager::manager();
  marker->startMonitoring();
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return notifications_.size() == 4; }));
  EXPECT_EQ(notifications_[3].first.get(), marker.get());
  EXPECT_EQ(manager->networkReachabilityStatus(), HCReachabilityStatusNotReachable);
}

TEST_F(ReachabilityManagerMonitoringTest, StartingTwiceKeepsOneCallback) {
  auto manager = HCNetworkReachabilityManager::manager();
  watch(*manager);
  manager->startMonitoring();
  manager->startMonitoring();
  // Each start takes one first reading.
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return notifications_.size() == 2; }));
  // The reports of the two starts are left out of the count below.
  const std::size_t before = notifications_.size();
  provider_->setFlags(0);
  // Waits for the status and not for a number of notifications, since that number is what is being
  // tested.
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return manager->networkReachabilityStatus() == 0; }));
  // This change serves as a marker: once status 1 is in, a doubled report of 0 would have been
  // recorded too, and the count of zeros would be 2.
  provider_->setFlags(kReachable | kReachabilityFlagsIsWWAN);
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return manager->networkReachabilityStatus() == 1; }));
  std::size_t zeros = 0;
  for (std::size_t i = before; i < notifications_.size(); ++i) zeros += notifications_[i].second == 0;
  EXPECT_EQ(zeros, 1u);
}

// A pending first report must not keep its manager alive. The notification still goes out with the
// status, but without a sender, and the block is not called.
TEST_F(ReachabilityManagerMonitoringTest, AManagerGoneBeforeItsStatusLeavesANotificationWithoutObject) {
  bool blockCalled = false;
  {
    auto manager = HCNetworkReachabilityManager::manager();
    manager->setReachabilityStatusChangeBlock([&](HCReachabilityStatus) { blockCalled = true; });
    manager->startMonitoring();
  }  // released before the main queue ran anything
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return notifications_.size() == 1; }));
  EXPECT_FALSE(notifications_[0].first);
  EXPECT_EQ(notifications_[0].second, HCReachabilityStatusReachableViaWiFi);
  EXPECT_FALSE(blockCalled);
}

TEST(ReachabilityManagerTest, CreationAndTexts) {
  try {
    HCNetworkReachabilityManager::init();
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.name(), "NSGenericException");
    EXPECT_EQ(e.reason(), "`-init` unavailable. Use `-initWithReachability:` instead");
  }
  EXPECT_EQ(HCNetworkReachabilityManager::sharedManager(), HCNetworkReachabilityManager::sharedManager());
  EXPECT_TRUE(HCNetworkReachabilityManager::sharedManager()->networkReachability());
  // The shared manager lives as long as the process, so this holds only while no other test has
  // started monitoring on it.
  EXPECT_EQ(HCNetworkReachabilityManager::sharedManager()->networkReachabilityStatus(), HCReachabilityStatusNotYetDetermined);
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  // Socket addresses hold the IP address in network byte order, hence the conversion.
  v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_TRUE(HCNetworkReachabilityManager::managerForAddress(reinterpret_cast<sockaddr*>(&v4))->networkReachability());
  auto domain = HCNetworkReachabilityManager::managerForDomain("books.example");
  ASSERT_TRUE(domain->networkReachability());
  // A manager without a reference starts nothing.
  auto empty = HCNetworkReachabilityManager::managerForDomain("");
  EXPECT_FALSE(empty->networkReachability());
  empty->startMonitoring();
  EXPECT_EQ(HCReachabilityStatusLocalizedText(-1), "Unknown");
  EXPECT_EQ(HCReachabilityStatusLocalizedText(7), "Unknown");
}

}  // namespace
}  // namespace httpclient
