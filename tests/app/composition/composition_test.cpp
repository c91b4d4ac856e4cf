#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app/composition/app_composition.h"
#include "app/data/books_data_controller_interface.h"
#include "app/data/file_manager.h"
#include "app/data/pl_book.h"
#include "app/data/pl_chapter.h"
#include "app/playback/pl_player.h"
#include "platform/coredata/context.h"
#include "tests/app/data/catalogue_fixture.h"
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

}  // namespace
