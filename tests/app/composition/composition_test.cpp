#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app/composition/app_composition.h"
#include "app/data/records/books_data_controller_interface.h"
#include "app/data/features/file_manager.h"
#include "app/data/records/pl_book.h"
#include "app/data/records/pl_chapter.h"
#include "app/data/records/content_data_source_interface.h"
#include "app/playback/pl_content_data_source.h"
#include "app/playback/pl_content_delegate.h"
#include "app/playback/pl_player.h"
#include "platform/media/playable_content_manager.h"
#include "platform/coredata/context.h"
#include "tests/app/data/controller/catalogue_fixture.h"
#include "tests/support/run_loop_wait.h"

using namespace app;

namespace {

constexpr const char* kSessionIdentifier = "com.pelloran.tests.composition";
constexpr double kWaitSeconds = 30;

class CompositionTest : public apptest::CatalogueTest {
 protected:
  // A composition over the test's container and stand-in server.
  std::unique_ptr<AppComposition> makeComposition(bool withPlayer) {
    auto data = services();
    data.downloadSessionIdentifier = kSessionIdentifier;
    return std::make_unique<AppComposition>(AppComposition::Parts{.data = std::move(data), .makePlayer = withPlayer});
  }
};

// Each launch's controller owns its own download manager; a controller that goes while its downloads
// run closes them, and a copy of the records' controller taken before (as another thread would) stays
// valid. Under the address sanitizer, a reference left dangling fails the test.
TEST_F(CompositionTest, TwoControllersComeAndGoWithDownloadsRunning) {
  // Large enough on the paced route to be still running when the controller goes.
  server.setFile("book/long.mp3", std::string(8 << 20, 'x'));
  std::weak_ptr<FileManager> earlierManager;
  for (int launch = 0; launch < 2; ++launch) {
    SCOPED_TRACE("launch " + std::to_string(launch));
    auto composition = makeComposition(launch == 1);
    BooksDataController& controller = composition->dataController();
    EXPECT_EQ(&BooksDataController::sharedInstance(), &controller);
    EXPECT_EQ(BooksDataControllerInterface::shared().get(), static_cast<BooksDataControllerInterface*>(&controller));
    if (launch == 1) {
      EXPECT_EQ(PLPlayer::sharedPlayer(), composition->player());
    }

    const std::int64_t bookID = 100 + launch;
    auto context = controller.managedObjectContext();
    auto book = context->insertNewObject<PLBook>(PLBook::kEntityName);
    book->setBookID(bookID);
    book->setTitle("Long book");
    auto chapter = context->insertNewObject<PLChapter>(PLChapter::kEntityName);
    chapter->setChapterId(0);
    chapter->setLink(server.baseUrl() + "/slow/book/long.mp3");
    book->setChapters({chapter});
    ASSERT_TRUE(context->save());

    auto manager = composition->fileManager();
    EXPECT_EQ(manager, controller.fileManager());
    EXPECT_TRUE(earlierManager.expired() || earlierManager.lock() != manager);
    ASSERT_TRUE(manager->queueChapterDownload(chapter));
    ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return manager->chapterDownloadProgress(*chapter) > 0; },
                                              kWaitSeconds));
    earlierManager = manager;

    auto copy = BooksDataControllerInterface::shared();
    manager.reset();
    chapter.reset();
    book.reset();
    context.reset();
    composition.reset();
    EXPECT_EQ(BooksDataControllerInterface::shared(), nullptr);
    // The copy owns what it points at: it still answers after the composition went.
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy->localBookForId(bookID), nullptr);
    copy.reset();  // the controller goes here, closing its downloads
    // Events of the closed downloads arrive and change nothing; the manager goes once its session lets
    // go of it.
    ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return earlierManager.expired(); }, kWaitSeconds));
  }
}

// The car tree belongs to the composition too: one data source over the launch's controller, given to
// the records, the head unit and the player, and a delegate playing through the launch's player; all of
// it put back when the composition goes, and a page loaded through it comes from this controller.
TEST_F(CompositionTest, TheCarTreeIsInstalledForTheRecordsTheHeadUnitAndThePlayer) {
  auto& content = platform::PlayableContentManager::sharedContentManager();
  for (const bool withPlayer : {false, true}) {
    SCOPED_TRACE(withPlayer ? "with a player" : "without a player");
    std::weak_ptr<PLContentDataSource> gone;
    {
      auto composition = makeComposition(withPlayer);
      auto tree = composition->carDataSource();
      ASSERT_NE(tree, nullptr);
      gone = tree;
      EXPECT_EQ(PLContentDataSource::sharedInstance(), tree);
      EXPECT_EQ(PLContentDataSourceInterface::shared(), tree);
      EXPECT_EQ(content.dataSource(), tree);
      if (withPlayer) {
        ASSERT_NE(composition->carDelegate(), nullptr);
        EXPECT_EQ(content.delegate(), composition->carDelegate());
        EXPECT_EQ(PLContentDelegate::sharedInstance(), composition->carDelegate());
        EXPECT_EQ(composition->carDelegate()->player(), composition->player());
        EXPECT_EQ(composition->carDelegate()->contentDataSource(), tree);
      } else {
        EXPECT_EQ(composition->carDelegate(), nullptr);
        EXPECT_EQ(content.delegate(), nullptr);
      }
      bool answered = false;
      tree->beginLoadingChildItemsAtIndexPath({PLContentCategoryTitles}, [&](std::optional<platform::Error> error) {
        EXPECT_FALSE(error);
        answered = true;
      });
      ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return answered; }, kWaitSeconds));
      EXPECT_GT(tree->numberOfChildItemsAtIndexPath({PLContentCategoryTitles}), 0);
      EXPECT_EQ(requestCount("getrecs"), withPlayer ? 2u : 1u);
    }
    EXPECT_TRUE(gone.expired());
    EXPECT_EQ(PLContentDataSource::installed(), nullptr);
    EXPECT_EQ(PLContentDataSourceInterface::shared(), nullptr);
    EXPECT_EQ(content.dataSource(), nullptr);
    EXPECT_EQ(content.delegate(), nullptr);
    EXPECT_EQ(PLContentDelegate::installed(), nullptr);
  }
}

}  // namespace
