// The library tab: the three listings from the real store, the sort criteria kept in the user defaults,
// the sort sheet, swipe removal per listing (the server sees an unstarred book), the downloads alert, the
// empty-listing hints and opening a favourite.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "app/data/features/account.h"
#include "app/data/features/chapter_files.h"
#include "app/data/records/person.h"
#include "app/data/records/pl_genre.h"
#include "app/screens/author_view_controller.h"
#include "app/screens/screen_resources.h"
#include "platform/foundation/exception.h"
#include "platform/notifications/notification_center.h"
#include "tests/app/screens/library_fixture.h"

namespace screenstest {
namespace {

class FavoritesScreenTest : public LibraryTest {
 protected:
  std::shared_ptr<app::PLFavoritesViewController> showFavorites() {
    auto screen = scene<app::PLFavoritesViewController>(app::kFavoritesScene);
    show(screen);
    return screen;
  }
  void chooseSort(const char* title) {
    ASSERT_TRUE(person->tapIdentifier(app::kFavoritesSortIdentifier));
    person->settle();
    ASSERT_TRUE(person->tapAlertAction(app::localized(title))) << title;
    person->settle();
  }
  std::vector<std::int64_t> storedOrder() const {
    std::vector<std::int64_t> out;
    if (auto stored = defaults->arrayForKey(app::kFavoritesSortOrderKey)) {
      for (const auto& v : *stored) out.push_back(v.integerValue());
    }
    return out;
  }
  std::vector<std::string> favoriteNames(const app::PLFavoritesViewController& screen) const {
    std::vector<std::string> out;
    for (const auto& f : screen.favorites()) out.push_back(f->name().value_or(""));
    return out;
  }
  // One favourite of every kind, the most recently used first in this order: list, reader, genre,
  // author, book.
  void storeOneOfEach() {
    favourite(storeBook(1001, "Zebra Tales"), PLFavorite::kTypeBook, 100);
    auto author = std::make_shared<Author>("Mary Shelley");
    favourite(author, PLFavorite::kTypeAuthor, 200);
    auto genre = std::make_shared<PLGenre>();
    genre->setSystemName(kBigGenre);
    genre->setUiName("Drama");
    favourite(genre, PLFavorite::kTypeGenre, 300);
    auto reader = std::make_shared<Reader>("Ada Pennick");
    favourite(reader, PLFavorite::kTypeReader, 400);
    favourite(ownList("L1", "Bedtime", {1001}), PLFavorite::kTypeBookList, 500);
  }
};

TEST_F(FavoritesScreenTest, RecentBooksSortByTheCriteriaChosenLastWithEarlierOnesBreakingTies) {
  playedBook(1, "Bravo", 1000);
  playedBook(2, "Alpha", 3000);
  playedBook(3, "Delta", 1000);
  playedBook(4, "Charlie", 2000);
  storeBook(5, "Never Played");
  controller->saveData();
  auto screen = showFavorites();
  EXPECT_EQ(screen->listingType(), app::kListingRecent);
  EXPECT_EQ(screen->title(), "Recent");
  // No stored order: most recently played first (equal times keep the store's order).
  EXPECT_EQ(titles(screen->bookList()), (std::vector<std::string>{"Alpha", "Charlie", "Bravo", "Delta"}));
  EXPECT_TRUE(storedOrder().empty());

  // The sheet of the Recent listing has no "Type".
  ASSERT_TRUE(person->tapIdentifier(app::kFavoritesSortIdentifier));
  person->settle();
  auto sheet = person->topAlert();
  ASSERT_TRUE(sheet);
  ASSERT_TRUE(sheet->attributedMessage());
  EXPECT_EQ(sheet->attributedMessage()->string(), "Sort by");
  EXPECT_EQ(sheetActions(), (std::vector<std::string>{"Name", "Recently used"}));
  ASSERT_TRUE(person->tapAlertAction("Name"));
  person->settle();
  EXPECT_EQ(titles(screen->bookList()), (std::vector<std::string>{"Alpha", "Bravo", "Charlie", "Delta"}));
  EXPECT_EQ(storedOrder(), (std::vector<std::int64_t>{3, 1}));

  chooseSort(app::kSortRecentTitle);
  EXPECT_EQ(storedOrder(), (std::vector<std::int64_t>{1, 3}));
  EXPECT_EQ(titles(screen->bookList()), (std::vector<std::string>{"Alpha", "Charlie", "Bravo", "Delta"}));
  EXPECT_EQ(person->visibleRows(*screen->tableView()).size(), 4u);

  // A stored "Type" changes nothing for books.
  defaults->setObject(platform::Value(platform::Array{platform::Value(1), platform::Value(3), platform::Value(2)}),
                      app::kFavoritesSortOrderKey);
  screen->sortResults();
  EXPECT_EQ(titles(screen->bookList()), (std::vector<std::string>{"Alpha", "Charlie", "Bravo", "Delta"}));
}

TEST_F(FavoritesScreenTest, FavoritesShowEachKindInItsRowAndTypeGroupsThem) {
  storeOneOfEach();
  // A favourite book that is no longer stored has no row, and its favourite stays.
  auto gone = storeBook(1002, "Gone Book");
  favourite(gone, PLFavorite::kTypeBook, 600);
  controller->deleteObject(gone);
  controller->saveData();
  auto screen = showFavorites();
  ASSERT_TRUE(tapSegment(*screen->catalogSegmentedContol(), app::kListingFavorites));
  EXPECT_EQ(screen->title(), "Favorites");
  EXPECT_EQ(favoriteNames(*screen), (std::vector<std::string>{"Bedtime", "Ada Pennick", "Drama", "Mary Shelley", "Zebra Tales"}));
  ASSERT_EQ(screen->objects().size(), 5u);
  ASSERT_EQ(screen->bookList().size(), 5u);
  EXPECT_FALSE(screen->bookList()[0]);
  EXPECT_TRUE(screen->bookList()[4]);
  EXPECT_EQ(controller->getFavorites().size(), 6u);

  // Rows by kind: list cell, category cells, book cell.
  auto* table = screen->tableView();
  EXPECT_TRUE(std::dynamic_pointer_cast<app::PLListCell>(table->cellForRowAtIndexPath({0, 0})));
  for (std::int64_t row : {1, 2, 3}) {
    EXPECT_TRUE(std::dynamic_pointer_cast<app::CategoryCell>(table->cellForRowAtIndexPath({0, row}))) << row;
  }
  EXPECT_TRUE(std::dynamic_pointer_cast<app::PLBookCell>(table->cellForRowAtIndexPath({0, 4})));
  const auto rows = person->visibleRows(*table);
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_NE(rows[1].find("Ada Pennick"), std::string::npos) << rows[1];
  EXPECT_NE(rows[4].find("Zebra Tales"), std::string::npos) << rows[4];

  // The Favorites sheet offers "Type", which groups books, authors, genres, readers and lists.
  ASSERT_TRUE(person->tapIdentifier(app::kFavoritesSortIdentifier));
  person->settle();
  EXPECT_EQ(sheetActions(), (std::vector<std::string>{"Name", "Type", "Recently used"}));
  ASSERT_TRUE(person->tapAlertAction("Type"));
  person->settle();
  EXPECT_EQ(favoriteNames(*screen), (std::vector<std::string>{"Zebra Tales", "Mary Shelley", "Drama", "Ada Pennick", "Bedtime"}));
  EXPECT_EQ(storedOrder(), (std::vector<std::int64_t>{3, 2}));
  chooseSort(app::kSortNameTitle);
  EXPECT_EQ(favoriteNames(*screen), (std::vector<std::string>{"Ada Pennick", "Bedtime", "Drama", "Mary Shelley", "Zebra Tales"}));
}

TEST_F(FavoritesScreenTest, AnUnknownFavoriteTypeRaisesWhenItsRowIsBuilt) {
  auto favorite = controller->managedObjectContext()->insertNewObject<PLFavorite>(PLFavorite::kEntityName);
  favorite->setType(9);
  favorite->setToken("x");
  favorite->setName("Odd");
  controller->saveData();
  auto screen = scene<app::PLFavoritesViewController>(app::kFavoritesScene);
  screen->setListingType(app::kListingFavorites);
  screen->loadViewIfNeeded();
  screen->setListingType(app::kListingFavorites);
  try {
    screen->loadBooks();
    FAIL() << "no exception";
  } catch (const platform::Exception& e) {
    EXPECT_EQ(e.name(), "IllegalStateException");
    EXPECT_EQ(e.reason(), "Unknown favorite type 9");
  }
}

// Rows go by the desktop's ways (a drag left and the Delete button, a right click's menu); Escape over
// the question about the downloads is its Cancel.
TEST_F(FavoritesScreenTest, SwipesForgetFavoritesClearRecentsAndAskBeforeDeletingDownloads) {
  storeOneOfEach();
  playedBook(2001, "Played Once", 5000);
  auto downloaded = storeBook(2002, "On Disk");
  downloaded->setDownloadStatus(2);
  controller->saveData();
  const std::string folder = chapter_files::bookDirectory(2002);
  std::filesystem::create_directories(folder);
  std::ofstream(folder + "/01.mp3") << "audio";
  auto screen = showFavorites();
  auto* table = screen->tableView();

  // Recent: the swiped book leaves and stays out when the tab shows again.
  ASSERT_EQ(titles(screen->bookList()), (std::vector<std::string>{"Played Once"}));
  ASSERT_TRUE(person->deleteRow(*table, {0, 0}));
  EXPECT_TRUE(screen->bookList().empty());
  EXPECT_EQ(emptyMessage(*table), app::localized(app::kRecentsNullState));
  screen->viewWillAppear(false);
  EXPECT_TRUE(screen->bookList().empty());

  // Favorites: a book goes through starBook (the server hears "unstar"); an author is only deleted.
  ASSERT_TRUE(tapSegment(*screen->catalogSegmentedContol(), app::kListingFavorites));
  ASSERT_EQ(favoriteNames(*screen).back(), "Zebra Tales");
  catalogueServer.clearRequests();
  ASSERT_TRUE(person->deleteRow(*table, {0, 4}));
  EXPECT_TRUE(person->runUntil([&] { return !catalogueServer.requests("unstar").empty(); }, 20));
  EXPECT_EQ(queries("unstar", "book"), (std::vector<std::string>{"1001"}));
  ASSERT_EQ(favoriteNames(*screen).back(), "Mary Shelley");
  catalogueServer.clearRequests();
  // The author by a right click's menu.
  ASSERT_TRUE(person->revealRow(*table, {0, 3}));
  ASSERT_TRUE(person->rightClickAt(table->convertPointTo(table->rectForRowAtIndexPath({0, 3}).center(), nullptr)));
  ASSERT_TRUE(person->runUntil([&] { return person->topAlert() != nullptr; }));
  ASSERT_TRUE(person->tapAlertAction("Delete"));
  settle();
  EXPECT_TRUE(catalogueServer.requests().empty());
  EXPECT_EQ(favoriteNames(*screen), (std::vector<std::string>{"Bedtime", "Ada Pennick", "Drama"}));
  EXPECT_EQ(screen->objects().size(), 3u);
  EXPECT_EQ(controller->getFavorites().size(), 3u);

  // Downloaded: "Cancel" keeps files and row, "Delete" removes the files.
  ASSERT_TRUE(tapSegment(*screen->catalogSegmentedContol(), app::kListingDownloaded));
  ASSERT_EQ(titles(screen->bookList()), (std::vector<std::string>{"On Disk"}));
  ASSERT_TRUE(person->deleteRow(*table, {0, 0}));
  person->settle();
  auto alert = person->topAlert();
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->alertTitle(), "Delete downloaded files");
  EXPECT_EQ(alert->message(), "Remove all downloads for this book?");
  // Escape is its Cancel.
  person->pressKey(platform::DesktopInput::Key::Escape);
  ASSERT_TRUE(person->runUntil([&] { return person->topAlert() == nullptr; }));
  person->settle();
  EXPECT_TRUE(std::filesystem::exists(folder + "/01.mp3"));
  EXPECT_EQ(screen->bookList().size(), 1u);
  ASSERT_TRUE(person->deleteRow(*table, {0, 0}));
  person->settle();
  ASSERT_TRUE(person->tapAlertAction("Delete"));
  person->settle();
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_TRUE(screen->bookList().empty());
  EXPECT_EQ(emptyMessage(*table), app::localized(app::kDownloadedNullState));
}

TEST_F(FavoritesScreenTest, AnEmptyFavoritesListingShowsItsHint) {
  auto screen = showFavorites();
  ASSERT_TRUE(tapSegment(*screen->catalogSegmentedContol(), app::kListingFavorites));
  EXPECT_EQ(screen->tableView()->numberOfRowsInSection(0), 0);
  EXPECT_EQ(emptyMessage(*screen->tableView()), app::localized(app::kFavoritesNullState));
  EXPECT_NE(app::localized(app::kFavoritesNullState), app::kFavoritesNullState) << "the hint has a text";
}

// The segments in the navigation bar show their whole titles, clear of the sort button.
TEST_F(FavoritesScreenTest, TheSegmentsTitlesShowWholeBesideTheSortButton) {
  auto screen = showFavorites();
  settle();
  auto& segments = *screen->catalogSegmentedContol();
  EXPECT_EQ(cutSegmentTitles(segments), std::vector<std::string>{});
  auto sort = person->findByIdentifier(app::kFavoritesSortIdentifier);
  ASSERT_TRUE(sort);
  const platform::Rect control = segments.convertRectTo(segments.bounds(), nullptr);
  const platform::Rect button = sort->convertRectTo(sort->bounds(), nullptr);
  EXPECT_LE(control.maxX(), button.minX()) << "the segments end before the sort button";
  EXPECT_GE(control.minX(), 0);
}

TEST_F(FavoritesScreenTest, ChoosingAFavoriteAuthorRecordsTheAccessAndOpensTheAuthor) {
  storeOneOfEach();
  auto screen = showFavorites();
  ASSERT_TRUE(tapSegment(*screen->catalogSegmentedContol(), app::kListingFavorites));
  ASSERT_EQ(favoriteNames(*screen)[3], "Mary Shelley");
  auto author = screen->favorites()[3];
  ASSERT_TRUE(person->selectRow(*screen->tableView(), {0, 3}));
  person->settle();
  auto opened = std::dynamic_pointer_cast<app::PLAuthorViewController>(nav->topViewController());
  ASSERT_TRUE(opened);
  ASSERT_TRUE(opened->author());
  EXPECT_EQ(opened->author()->name(), "Mary Shelley");
  ASSERT_TRUE(author->lastAccess());
  EXPECT_NE(author->lastAccess()->secondsSince1970, 200.0);
  // Back on the tab, it is the most recently used.
  nav->popViewControllerAnimated(false);
  person->settle();
  EXPECT_EQ(favoriteNames(*screen).front(), "Mary Shelley");
}


// Recent shows the books an account played; when the account signs out, its places leave with it and
// the open listing follows at once, without being chosen again.
TEST_F(FavoritesScreenTest, RecentFollowsASignOutWithoutBeingChosenAgain) {
  std::atomic<bool> launched{false};
  auto& center = platform::NotificationCenter::defaultCenter();
  const auto observer = center.addObserverForName(app::kPLLaunchDataNotification, nullptr, nullptr,
                                                  [&](const platform::Notification&) { launched = true; });
  controller->sendZuderuToken("account-x-token", "x@example.com");
  ASSERT_TRUE(person->runUntil([&] { return launched.load(); }, 60));
  center.removeObserver(observer);
  playedBook(1, "Bravo", 1000);
  playedBook(2, "Alpha", 3000);
  controller->saveData();
  auto screen = showFavorites();
  ASSERT_EQ(screen->listingType(), app::kListingRecent);
  ASSERT_EQ(titles(screen->bookList()), (std::vector<std::string>{"Alpha", "Bravo"}));

  controller->signOut();
  EXPECT_TRUE(person->runUntil([&] { return screen->bookList().empty(); }, 20)) << titles(screen->bookList()).size();
}

}  // namespace
}  // namespace screenstest
