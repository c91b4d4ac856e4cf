// Downloading a whole book from the detail screen, in a process of its own: the download manager is
// process-wide and bound to the first data controller that uses it.
#include <gtest/gtest.h>

#include "app/data/features/chapter_downloads.h"
#include "platform/dispatch/queue.h"
#include "platform/notifications/notification_center.h"
#include "tests/app/screens/book_detail_fixture.h"
#include "tests/support/run_loop_wait.h"

using namespace app;

namespace screenstest {
namespace {

// The books whose download failure was told, for as long as it lives.
struct DownloadFailures {
  DownloadFailures()
      : observer(platform::NotificationCenter::defaultCenter().addObserverForName(
            app::kPLDownloadFailedNotification, nullptr, nullptr,
            [this](const platform::Notification& n) { told.push_back(n.objectAs<PLBook>()); })) {}
  ~DownloadFailures() { platform::NotificationCenter::defaultCenter().removeObserver(observer); }
  DownloadFailures(const DownloadFailures&) = delete;
  DownloadFailures& operator=(const DownloadFailures&) = delete;

  std::vector<std::shared_ptr<PLBook>> told;
  platform::ObserverToken observer;
};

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

// A chapter that fails (the server answers a page instead of audio): once nothing of the book runs, the
// ring goes and the book is offered for download again as partly downloaded, the chapter shows its
// arrow, and the failure is told once. Downloading again fetches only that chapter.
TEST_F(BookDetailTest, AChapterThatFailsEndsTheRingAndDownloadingAgainFetchesOnlyIt) {
  DownloadFailures failures;
  const auto& told = failures.told;
  catalogueServer.setFile("1001/02.wav", "<html>Service unavailable</html>", "text/html");
  openLoaded();
  auto downloadBook = [&] {
    ASSERT_TRUE(person->tap(*headingView<platform::Button>(app::kHeadingDownload)));
    settle();
    ASSERT_TRUE(person->tapAlertAction("Download"));
  };
  downloadBook();
  ASSERT_TRUE(person->runUntil([&] { return detail->downloading(); }));
  auto chapters = detail->book()->chapters();
  ASSERT_EQ(chapters.size(), 3u);
  auto running = [&] {
    for (const auto& chapter : chapters) {
      if (controller->isChapterDownloading(chapter)) return true;
    }
    return false;
  };
  ASSERT_TRUE(person->runUntil([&] { return !running() && !told.empty(); }, 60));
  settle();

  EXPECT_EQ(told, std::vector<std::shared_ptr<PLBook>>{detail->book()});
  EXPECT_FALSE(detail->downloading());
  EXPECT_TRUE(headingView<platform::Button>(app::kHeadingProgress)->isHidden());
  EXPECT_FALSE(headingView<platform::Button>(app::kHeadingDownload)->isHidden());
  EXPECT_FALSE(headingView<platform::Button>(app::kHeadingRemove)->isHidden());
  EXPECT_EQ(detail->book()->downloadStatus(), 1);
  EXPECT_TRUE(controller->isChapterDownloaded(chapters[0]));
  EXPECT_FALSE(controller->isChapterDownloaded(chapters[1]));
  auto failedRow = table().cellForRowAtIndexPath({1, 1});
  ASSERT_TRUE(failedRow);
  EXPECT_FALSE(failedRow->viewWithTagShared(app::kChapterDownload)->isHidden());
  EXPECT_TRUE(failedRow->viewWithTagShared(app::kChapterProgress)->isHidden());

  // The server answers again; the listener asks again and only the missing chapter is fetched.
  catalogueServer.setFile("1001/02.wav", catalogue::makeToneWav(4, 8000));
  catalogueServer.clearRequests();
  downloadBook();
  ASSERT_TRUE(person->runUntil([&] { return controller->isChapterDownloaded(chapters[1]) && !running(); }, 60));
  ASSERT_TRUE(person->runUntil([&] { return !detail->downloading(); }, 20));
  std::vector<std::string> files;
  for (const auto& request : catalogueServer.requests()) {
    if (request.path.ends_with(".wav")) files.push_back(request.path);
  }
  EXPECT_EQ(files, std::vector<std::string>{"/files/1001/02.wav"});
  EXPECT_EQ(detail->book()->downloadStatus(), 2);
  EXPECT_TRUE(headingView<platform::Button>(app::kHeadingProgress)->isHidden());
  EXPECT_TRUE(headingView<platform::Button>(app::kHeadingDownload)->isHidden());
  EXPECT_EQ(told.size(), 1u);
}

// A chapter that fails on its way (the server answers a page) is fetched again by itself in the same run
// once a catalogue call is answered: the listener does not tap again and hears of the failure once.
TEST_F(BookDetailTest, AFailedChapterIsFetchedAgainOnceACatalogueCallIsAnswered) {
  DownloadFailures failures;
  const auto& told = failures.told;
  catalogueServer.setFile("1001/02.wav", "<html>Service unavailable</html>", "text/html");
  openLoaded();
  // Until the server is whole no catalogue call is answered and the clock stands: either would take the
  // failed chapter up again, and its second page would give it up. The page's own calls end first; the
  // star and like the download makes are held.
  ASSERT_TRUE(testsupport::runMainLoopUntilGlobalQueuesIdle());
  catalogueServer.setBehaviour("star", {.held = true});
  catalogueServer.setBehaviour("like", {.held = true});
  ASSERT_TRUE(person->tap(*headingView<platform::Button>(app::kHeadingDownload)));
  settle();
  ASSERT_TRUE(person->tapAlertAction("Download"));
  auto chapters = detail->book()->chapters();
  ASSERT_EQ(chapters.size(), 3u);
  auto running = [&] {
    for (const auto& chapter : chapters) {
      if (controller->isChapterDownloading(chapter)) return true;
    }
    return false;
  };
  ASSERT_TRUE(person->runUntil([&] { return running() || !told.empty(); }));
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return !running() && !told.empty(); }, 60));
  EXPECT_FALSE(controller->isChapterDownloaded(chapters[1]));

  // The server is whole again and answers a catalogue call, made on a global queue as screens make them.
  catalogueServer.setFile("1001/02.wav", catalogue::makeToneWav(4, 8000));
  catalogueServer.clearRequests();
  catalogueServer.release("star");
  catalogueServer.release("like");
  bool answered = false;
  platform::DispatchQueue::global()->async([&, data = controller.get()] {
    const bool genres = data->getGenres().has_value();
    platform::DispatchQueue::main()->async([&, genres] { answered = genres; });
  });
  ASSERT_TRUE(person->runUntil([&] { return answered; }, 20));
  ASSERT_TRUE(person->runUntil([&] { return controller->isChapterDownloaded(chapters[1]) && !running(); }, 60));
  std::vector<std::string> files;
  for (const auto& request : catalogueServer.requests()) {
    if (request.path.ends_with(".wav")) files.push_back(request.path);
  }
  EXPECT_EQ(files, std::vector<std::string>{"/files/1001/02.wav"});
  EXPECT_EQ(detail->book()->downloadStatus(), 2);
  EXPECT_EQ(told.size(), 1u);
}

}  // namespace
}  // namespace screenstest
