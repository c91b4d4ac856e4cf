// A change of an own list that the server refuses for good, on the own-lists screen over the real store
// and the stand-in catalogue server: the listener is told once, and the screen then shows the list as
// the server holds it.
#include <gtest/gtest.h>

#include <atomic>

#include "app/data/records/pending_changes.h"
#include "platform/notifications/notification_center.h"
#include "tests/app/screens/library_fixture.h"

namespace screenstest {
namespace {

class RefusedChangeTest : public LibraryTest {};

// The listener swipes an own list away; the server refuses the deletion (422): the list comes back on
// the screen, as the server still holds it.
TEST_F(RefusedChangeTest, AListDeletionTheServerRefusesComesBackOnTheOwnListsScreen) {
  ownList("MINE1", "Road trip", {5000});
  catalogueServer.setBehaviour("postlist", {.failure = catalogue::Failure::http500, .httpStatus = 422});
  std::atomic<int> told{0};
  auto observer = platform::NotificationCenter::defaultCenter().addObserverForName(
      app::kPLChangeRefusedNotification, nullptr, nullptr, [&](const platform::Notification&) { ++told; });
  auto screen = scene<app::PLUserListsViewController>(app::kUserListsScene);
  show(screen);
  ASSERT_TRUE(person->runUntil([&] { return !screen->loading() && screen->lists().size() == 1; }, 20));

  ASSERT_TRUE(person->deleteRow(*screen->tableView(), {0, 0}));
  ASSERT_TRUE(person->runUntil([&] { return told.load() == 1; }, 20));
  ASSERT_TRUE(person->runUntil([&] { return !screen->loading() && screen->lists().size() == 1; }, 20));
  EXPECT_EQ(screen->lists()[0]->name(), "Road trip");
  EXPECT_FALSE(controller->localBookListForKey("MINE1")->userDeleted());
  EXPECT_FALSE(catalogueServer.state().list("MINE1")->deleted);
  EXPECT_EQ(told.load(), 1);
  platform::NotificationCenter::defaultCenter().removeObserver(observer);
}

}  // namespace
}  // namespace screenstest
