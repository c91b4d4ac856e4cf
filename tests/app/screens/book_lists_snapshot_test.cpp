// What the listener sees: the search results for "austen" and a genre screen with its share button and
// favourite toggle, rendered at the screen's scale and compared with the committed references. Also the
// star row of the cells, set by a finger in half stars.
#include <gtest/gtest.h>

#include "app/screens/genre_view_controller.h"
#include "app/screens/rate_view.h"
#include "platform/uikit/renderer.h"
#include "tests/app/screens/book_lists_fixture.h"
#include "tests/support/snapshot.h"

using namespace app;

namespace screenstest {
namespace {

// Loads real lists from the test server, gives their books fixed covers and compares the rendered
// window with reference images. Both list tests keep one order: wait for the rows, replace the
// cover URLs, reload the table, wait until the covers are drawn, settle, then render. The star
// test needs no reference image: it taps a RateView in a bare window and reads back its rating,
// images and frames.
class BookListsSnapshotTest : public BookListsTest {
 protected:
  // True once each visible cell is a book cell holding a cover image. A table with no visible
  // cells also passes, so callers wait for rows first; a cell of another type keeps it false until
  // the wait times out.
  bool coversShown(platform::TableView& table) {
    for (const auto& cell : table.visibleCells()) {
      auto bookCell = std::dynamic_pointer_cast<app::PLBookCell>(cell);
      if (!bookCell || !bookCell->coverView.lock()->image()) return false;
    }
    return true;
  }
};

TEST_F(BookListsSnapshotTest, SearchResults) {
  auto screen = scene<app::PLSearchViewController>(app::kSearchScene);
  show(screen);
  auto* bar = screen->searchBar();
  ASSERT_TRUE(bar);
  bar->setText("austen");
  screen->handleSearch(*bar);
  ASSERT_TRUE(person->runUntil([&] { return !app::PLSearchViewController::searchState().loading && !screen->bookList().empty(); }, 20));
  // The loop below gives covers only to books already in the list, so the second search request
  // must be answered first.
  ASSERT_TRUE(person->runUntil([&] { return catalogueServer.requests("search").size() == 2 &&
                                            !app::PLSearchViewController::searchState().loading; }, 20));
  // The listener has played the first book.
  screen->bookList().front()->setLastAccessMillis(platform::Value(1700000000000LL));
  for (const auto& book : screen->bookList()) book->setCoverURL(cover(book->bookID()));
  screen->tableView()->reloadData();
  ASSERT_TRUE(person->runUntil([&] { return coversShown(*screen->tableView()); }, 20));
  person->settle();
  // Saved before the comparison, so the picture is there to look at when the match fails.
  ASSERT_TRUE(person->saveScreenshot((std::filesystem::temp_directory_path() / "pelloran-search.png").string()));
  auto image = platform::Renderer::renderView(*window);
  ASSERT_TRUE(image);
  EXPECT_TRUE(testsupport::matchesSnapshot(*image, "app/screens/snapshots/search_results.png", {.channel = 8, .differingPixels = 0.01}));
}

TEST_F(BookListsSnapshotTest, GenreWithItsShareButton) {
  auto screen = scene<app::PLGenreViewController>(app::kGenreScene);
  auto genre = std::make_shared<PLGenre>();
  genre->setSystemName(std::string(kBigGenre));
  genre->setUiName(std::string("Drama"));
  screen->setGenre(genre);
  show(screen);
  ASSERT_TRUE(person->runUntil([&] { return screen->bookList().size() == 40; }, 20));
  for (const auto& book : screen->bookList()) book->setCoverURL(cover(book->bookID()));
  screen->tableView()->reloadData();
  ASSERT_TRUE(person->runUntil([&] { return coversShown(*screen->tableView()); }, 20));
  person->settle();
  // Stops here on null, since the next line dereferences the button.
  ASSERT_TRUE(app::PLTableViewController::shareButton());
  EXPECT_TRUE(person->isVisible(*app::PLTableViewController::shareButton()));
  ASSERT_TRUE(person->saveScreenshot((std::filesystem::temp_directory_path() / "pelloran-genre.png").string()));
  auto image = platform::Renderer::renderView(*window);
  ASSERT_TRUE(image);
  EXPECT_TRUE(testsupport::matchesSnapshot(*image, "app/screens/snapshots/genre_screen.png", {.channel = 8, .differingPixels = 0.01}));
}

TEST_F(BookListsSnapshotTest, StarsFollowTheFingerInHalfStars) {
  auto stars = app::RateView::make(platform::Rect(20, 200, 100, 20));
  auto holder = std::make_shared<platform::ViewController>();
  holder->view()->addSubview(stars);
  window->setRootViewController(holder);
  person->settle();
  // A plain view ignores touches.
  ASSERT_TRUE(person->tapAt({20 + 2 * 15 + 3, 210}));
  EXPECT_EQ(stars->rating(), 0);
  stars->setEditable(true);
  stars->setLeftMargin(10);
  stars->setNeedsLayout();
  // Forces the layout now, so the taps below meet the stars at their new margin.
  stars->layoutIfNeeded();
  // x counts from the view's left edge: a margin of 10, then stars 15 wide. 10 + 2 * 15 + 3 = 43
  // is 3 into the third star, its left half, so 2.5; 12 into it gives 3. The tap at 5 lies in the
  // margin and must clear the 3 left by the case before.
  const struct {
    double x;
    float rating;
  } cases[] = {{10 + 2 * 15 + 3, 2.5f}, {10 + 2 * 15 + 12, 3}, {5, 0}, {10 + 4 * 15 + 14, 5}, {10.5, 0.5f}};
  for (const auto& c : cases) {
    // Adds the view's own x of 20; 210 is its vertical middle, 200 + 20 / 2.
    ASSERT_TRUE(person->tapAt({20 + c.x, 210})) << c.x;
    EXPECT_FLOAT_EQ(stars->rating(), c.rating) << c.x;
  }
  // 3.5 means indexes 0 to 2 full, 3 half and 4 empty.
  stars->setRating(3.5f);
  const auto full = platform::Assets::imageNamed(app::kStarFilledImage);
  ASSERT_EQ(stars->imageViews().size(), 5u);
  std::vector<std::shared_ptr<platform::Object>> shownImages;
  for (const auto& view : stars->imageViews()) shownImages.push_back(view->image());
  EXPECT_EQ(shownImages[0], stars->fullSelectedImage());
  EXPECT_EQ(shownImages[2], stars->fullSelectedImage());
  EXPECT_EQ(shownImages[3], stars->halfSelectedImage());
  EXPECT_EQ(shownImages[4], stars->notSelectedImage());
  EXPECT_TRUE(full);
  // Second star: margin 10 + 1 * 15 = 25.
  EXPECT_EQ(stars->imageViews()[1]->frame(), platform::Rect(25, 0, 15, 15));
}

}  // namespace
}  // namespace screenstest
