// What the listener sees in the library tab: the Recent listing with its segment control and sort
// button, rendered and compared with the reference.
#include <gtest/gtest.h>

#include "platform/uikit/renderer.h"
#include "tests/app/screens/library_fixture.h"
#include "tests/support/snapshot.h"

namespace screenstest {
namespace {

using LibrarySnapshotTest = LibraryTest;

TEST_F(LibrarySnapshotTest, RecentListing) {
  playedBook(5000, "Drama 1", 1700000300000LL);
  playedBook(5001, "Drama 2", 1700000200000LL);
  playedBook(6000, "Austen Letters 1", 1700000100000LL);
  controller->saveData();
  auto screen = scene<app::PLFavoritesViewController>(app::kFavoritesScene);
  show(screen);
  ASSERT_EQ(screen->bookList().size(), 3u);
  person->settle();
  auto image = platform::Renderer::renderView(*window);
  ASSERT_TRUE(image);
  EXPECT_TRUE(testsupport::matchesSnapshot(*image, "app/screens/snapshots/favorites_recent.png",
                                           {.channel = 8, .differingPixels = 0.01}));
}

}  // namespace
}  // namespace screenstest
