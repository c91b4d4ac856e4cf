// Downloading a whole book from the detail screen, in a process of its own: the download manager is
// process-wide and bound to the first data controller that uses it.
#include <gtest/gtest.h>

#include "tests/app/screens/book_detail_fixture.h"

using namespace app;

namespace screenstest {
namespace {

TEST_F(BookDetailTest, DownloadingTheBookMakesItAFavouriteAndTheHeadingFollowsTheTransfer) {
  openLoaded();
  ASSERT_FALSE(detail->book()->hasFavorite());
  ASSERT_TRUE(person->tap(*headingView<platform::Button>(app::kHeadingDownload)));
  settle();
  ASSERT_TRUE(person->tapAlertAction("Download"));
  ASSERT_TRUE(person->runUntil([&] { return detail->downloading(); }));
  EXPECT_TRUE(detail->book()->hasFavorite());
  ASSERT_TRUE(person->runUntil([&] { return !catalogueServer.requests("star").empty() && !catalogueServer.requests("like").empty(); }, 20));
  EXPECT_EQ(queries("star", "book").front(), "1001");
  // The chapters arrive; the progress follows, and the notification after the last one clears it.
  ASSERT_TRUE(person->runUntil([&] {
    for (const auto& chapter : detail->book()->chapters()) {
      if (!controller->isChapterDownloaded(chapter)) return false;
    }
    return true;
  }, 60));
  ASSERT_TRUE(person->runUntil([&] { return !detail->downloading(); }, 20));
  EXPECT_TRUE(headingView<platform::Button>(app::kHeadingProgress)->isHidden());
  // Chapter rows show their delete buttons.
  auto row = table().cellForRowAtIndexPath({1, 0});
  ASSERT_TRUE(row);
  EXPECT_FALSE(row->viewWithTagShared(app::kChapterDelete)->isHidden());
  EXPECT_TRUE(row->viewWithTagShared(app::kChapterDownload)->isHidden());
  // A favourite stays one when a chapter is downloaded again.
  EXPECT_TRUE(detail->book()->hasFavorite());
}

}  // namespace
}  // namespace screenstest
