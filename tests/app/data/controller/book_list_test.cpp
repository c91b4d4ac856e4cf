#include "platform/dispatch/clock.h"
#include "tests/app/data/records/record_fixture.h"

using namespace app;

namespace record_testing {
namespace {

class BookListTest : public RecordTest {
 protected:
  void SetUp() override {
    RecordTest::SetUp();
    environment_.setClock(clock_);
  }

  std::int64_t nowMillis() const { return static_cast<std::int64_t>(clock_->now() * 1000); }

  std::shared_ptr<platform::ManualClock> clock_ = std::make_shared<platform::ManualClock>(1'700'000'000.0);
};

TEST_F(BookListTest, OwnListsAreStampedOncePer151MillisecondsAndSentAfterEachSave) {
  auto list = insert<PLBookList>(*main_);
  list->setKey("K");
  list->setIsOwned(true);
  ASSERT_TRUE(main_->save());
  const std::int64_t stamp = nowMillis();
  EXPECT_EQ(list->version(), platform::Value(stamp));

  struct Step {
    double advanceSeconds;
    std::int64_t expectedVersionOffset;  // from the first stamp
  };
  // 100 ms later: kept. 150 ms after the stamp: kept. 151 ms after the stamp (and a half, so that the
  // clock's sum of steps is past it): restamped.
  const std::vector<Step> steps = {{0.100, 0}, {0.050, 0}, {0.0015, 151}};
  int n = 0;
  for (const auto& step : steps) {
    clock_->advance(step.advanceSeconds);
    list->setName("Name " + std::to_string(++n));
    ASSERT_TRUE(main_->save());
    EXPECT_EQ(list->version(), platform::Value(stamp + step.expectedVersionOffset)) << n;
  }
  EXPECT_EQ(controller_->sentVersions(), (std::vector<platform::Value>{stamp, stamp, stamp, stamp + 151}));

  // Someone else's list is neither stamped nor sent.
  auto foreign = insert<PLBookList>(*main_);
  foreign->setKey("F");
  ASSERT_TRUE(main_->save());
  EXPECT_TRUE(foreign->version().isNil());
  EXPECT_EQ(controller_->sentVersions().size(), 4u);
}

TEST_F(BookListTest, ImportedListsAreNotEchoedButLaterChangesAre) {
  // The answer parser writes the list in an import context with serverUpdate.
  auto import = platform::ManagedObjectContext::privateQueueContext(main_);
  import->performAndWait([&] {
    auto list = insert<PLBookList>(*import);
  list->setKey("SERVER");
  list->setIsOwned(true);
  list->setVersion(1234);
  list->setServerUpdate(true);
  ASSERT_TRUE(import->save());
});
ASSERT_TRUE(main_->save());
EXPECT_TRUE(controller_->sentVersions().empty());
EXPECT_FALSE(main_->hasChanges());

open();
auto list = fetchAll<PLBookList>(*main_).at(0);
EXPECT_FALSE(list->serverUpdate());
EXPECT_EQ(list->version(), platform::Value(1234));

// The listener's change, made in the main context, is stamped and sent once.
list->setName("Mine");
ASSERT_TRUE(main_->save());
EXPECT_EQ(list->version(), platform::Value(nowMillis()));
EXPECT_EQ(controller_->sentVersions(), std::vector<platform::Value>{nowMillis()});

// A change made in a child is stamped and sent by the main save only.
clock_->advance(1);
auto child = platform::ManagedObjectContext::privateQueueContext(main_);
child->performAndWait([&] {
  auto inChild = fetchAll<PLBookList>(*child).at(0);
  inChild->setName("Changed in a child");
  ASSERT_TRUE(child->save());
  EXPECT_EQ(inChild->version(), list->version());
});
EXPECT_EQ(controller_->sentVersions().size(), 1u);
ASSERT_TRUE(main_->save());
EXPECT_EQ(controller_->sentVersions(), (std::vector<platform::Value>{nowMillis() - 1000, nowMillis()}));
}  // namespace

}  // namespace record_testing
}  // namespace record_testing
