// The offline road as a listener walks it: a book downloaded from its details screen while the stand-in
// catalogue server is up, the server then stopped, and "LISTEN" still plays chapter 1, read from the
// chapter's file in the container rather than from the network; pulling the catalogue to refresh then
// says the server cannot be reached.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/data/records/pl_book.h"
#include "app/data/records/pl_chapter.h"
#include "app/screens/book_detail_view_controller.h"
#include "app/screens/book_list_view_controller.h"
#include "app/screens/catalog_view_controller.h"
#include "platform/media/player_item.h"
#include "platform/system/container.h"
#include "platform/uikit/alert.h"
#include "tests/app/main/app_fixture.h"

namespace maintest {
namespace {

using namespace app;

class AppOfflineTest : public AppTest {};

TEST_F(AppOfflineTest, ADownloadedBookPlaysFromItsFilesOnceTheServerIsGone) {
  launch();
  ASSERT_TRUE(closeLoginDialog());
  auto book = firstTitle();
  ASSERT_TRUE(book);

  // The details screen, opened from the search tab's list as a book link does.
  ASSERT_TRUE(person->tapIdentifier("Tab.3"));
  auto& navigation = dynamic_cast<platform::NavigationController&>(*tabs()->viewControllers()[3]);
  auto list = std::dynamic_pointer_cast<PLBookListViewController>(navigation.topViewController());
  ASSERT_TRUE(list);
  list->openBook(book->bookID());
  ASSERT_TRUE(waitUntil([&] { return navigation.viewControllers().size() == 2 && person->findByTitle("LISTEN"); }));
  auto details = std::dynamic_pointer_cast<PLBookDetailViewController>(navigation.topViewController());
  ASSERT_TRUE(details);
  auto shown = details->book();
  ASSERT_TRUE(shown);
  ASSERT_TRUE(waitUntil([&] { return !shown->chapters().empty(); })) << "the details bring the chapters";

  // The download button asks first; "Download" starts every chapter.
  ASSERT_TRUE(person->tapIdentifier("downloadBook"));
  ASSERT_TRUE(waitUntil([&] { return person->tapAlertAction("Download"); }));
  ASSERT_TRUE(waitUntil([&] { return shown->downloadStatus() == 2; }, 60))
      << "every chapter arrived (status " << shown->downloadStatus() << ")";
  auto& data = environment->dataController();
  const auto first = shown->chapters().at(0);
  ASSERT_TRUE(data.isChapterDownloaded(first));
  const auto file = data.fileForChapter(first);
  ASSERT_TRUE(file);
  EXPECT_TRUE(std::filesystem::exists(*file));
  EXPECT_TRUE(file->starts_with(platform::Container::documentsDirectory())) << *file;

  // Offline: nothing answers on the server's address any more.
  server.stop();

  ASSERT_TRUE(person->tapTitle("LISTEN"));
  auto player = environment->player();
  ASSERT_TRUE(waitUntil([&] { return player->isPlaying() && player->currentTime().seconds() >= 0.5; }))
      << "the chapter plays without its server";
  ASSERT_TRUE(player->currentChapter());
  EXPECT_EQ(player->currentChapter()->chapterId(), 0) << "chapter 1";
  auto item = player->currentItem();
  ASSERT_TRUE(item);
  EXPECT_TRUE(item->asset()->url().isFileURL()) << item->asset()->url().absoluteString();
  EXPECT_NE(item->asset()->url().absoluteString().find(std::filesystem::path(*file).filename().string()),
            std::string::npos)
      << "the downloaded file of chapter 1";
  player->pause();

  // The catalogue, pulled to refresh, asks the missing server and says it cannot reach it.
  ASSERT_TRUE(person->tapIdentifier("Tab.1"));
  auto& catalogueStack = dynamic_cast<platform::NavigationController&>(*tabs()->viewControllers()[kCatalogueTab]);
  auto catalogue = std::dynamic_pointer_cast<PLCatalogViewController>(catalogueStack.topViewController());
  ASSERT_TRUE(catalogue);
  ASSERT_TRUE(catalogue->refreshControl());
  catalogue->refreshControl()->sendActionsForControlEvents(platform::ValueChanged);
  ASSERT_TRUE(waitUntil([&] {
    return std::dynamic_pointer_cast<platform::AlertController>(catalogue->presentedViewController()) != nullptr;
  }));
  auto alert = std::dynamic_pointer_cast<platform::AlertController>(catalogue->presentedViewController());
  EXPECT_EQ(alert->alertTitle(), "Unable to contact server");
  EXPECT_EQ(alert->message(), "Are you connected to the internet?");
}

}  // namespace
}  // namespace maintest
