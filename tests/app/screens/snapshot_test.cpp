// What a table of the shared cells looks like: a list cell, two category cells and the loading row,
// rendered at the screen's scale and compared with the committed reference.
#include <gtest/gtest.h>

#include "app/screens/table_screen.h"
#include "platform/uikit/navigation.h"
#include "platform/uikit/renderer.h"
#include "tests/app/screens/screens_fixture.h"
#include "tests/support/run_loop_wait.h"
#include "tests/support/snapshot.h"

using namespace app;

namespace {

// Builds a four-row table from the app's own cells and compares the drawn window with a stored
// picture. The test fills in the author and genre, puts the screen in a window so that its rows
// are built, then loads covers into the list cell the screen has remembered. It renders after the
// pictures have arrived, since a drawing made earlier would differ from run to run.
class CellsScreen : public app::PLTableViewController {
 public:
  // Author and genre are dereferenced when rows 1 and 2 are built, so set both before the window
  // shows the screen.
  std::shared_ptr<Author> author;
  std::shared_ptr<PLGenre> genre;
  std::shared_ptr<app::LoadingTableViewCell> loading = app::LoadingTableViewCell::make();
  // Null until row 0 is built; the test reaches the two covers through it.
  std::shared_ptr<app::PLListCell> listCell;

  void viewDidLoad() override {
    // Registration has to precede the first dequeue, because the cells below are used without a
    // null check.
    app::CategoryCell::registerNibWithTableView(*tableView());
    app::PLListCell::registerNibForTableView(*tableView());
  }
  std::int64_t numberOfRowsInSection(platform::TableView&, std::int64_t) override { return 4; }
  std::optional<double> heightForRowAtIndexPath(platform::TableView&, platform::IndexPath ip) override {
    // The heights come to 126 + 3 * 60 = 306 points, so the four rows fit the 812-point window
    // without scrolling.
    return ip.row == 0 ? 126.0 : 60.0;
  }
  std::shared_ptr<platform::TableViewCell> cellForRowAtIndexPath(platform::TableView& table, platform::IndexPath ip) override {
    if (ip.row == 0) {
      auto cell = std::dynamic_pointer_cast<app::PLListCell>(table.dequeueReusableCellWithIdentifier("ListCell"));
      listCell = cell;
      if (auto label = cell->titleLabel()) label->setText("Rainy Sunday & Tea");
      if (auto label = cell->ownerLabel()) label->setText("Catalogue Team");
      if (auto icon = cell->sharedIcon()) icon->setHidden(true);
      return cell;
    }
    // The one instance made with the screen is handed out again on each request; it does not pass
    // through the reuse queue.
    if (ip.row == 3) return loading;
    auto cell = std::dynamic_pointer_cast<app::CategoryCell>(table.dequeueReusableCellWithIdentifier("CategoryCell"));
    if (ip.row == 1) cell->setAuthorWithAuthor(*author);
    else cell->setGenreWithGenre(*genre);
    return cell;
  }
};

using SnapshotTest = screenstest::ScreensTest;

TEST_F(SnapshotTest, ATableOfTheSharedCells) {
  auto screen = std::make_shared<CellsScreen>();
  screen->author = std::make_shared<Author>("Jane Austen");
  screen->author->setImageUrl(portrait("Jane Austen"));
  screen->genre = std::make_shared<PLGenre>();
  screen->genre->setUiName("Science Fiction");
  auto nav = std::make_shared<platform::NavigationController>(screen);
  auto window = std::make_shared<platform::Window>(platform::Rect(0, 0, 375, 812));
  window->setRootViewController(nav);
  window->makeKeyAndVisible();
  platform::Person person(window, clock);
  screen->setTitle("Shared Cells");
  person.settle();
  ASSERT_TRUE(screen->listCell);
  // Fills cover slots 1 and 2 with the pictures numbered 1001 and 1002.
  for (int i = 1; i <= 2; ++i) {
    app::ImageLoader::loadImageOrDefaultWithView(screen->listCell->cover(i), cover(1000 + i), "default_cover");
  }
  // Waits for the portrait and both covers. The author's cell is looked up anew on each pass, and
  // a cell not yet there counts as not ready.
  ASSERT_TRUE(person.runUntil([&] {
    auto author = std::dynamic_pointer_cast<app::CategoryCell>(screen->tableView()->cellForRowAtIndexPath({0, 1}));
    return author && author->cameoView()->image() && screen->listCell->cover(1)->image() &&
           screen->listCell->cover(2)->image();
  }));
  person.settle();
  auto image = platform::Renderer::renderView(*window);
  ASSERT_TRUE(image);
  EXPECT_TRUE(testsupport::matchesSnapshot(*image, "app/screens/snapshots/shared_cells.png", {.channel = 8, .differingPixels = 0.01}));
}

}  // namespace
