// The category cell: initials, the cameo of authors, readers, genres and favourites, pictures from the
// stand-in server through the image loader, and the tablet's interface file.
#include <gtest/gtest.h>

#include "app/data/records/pl_favorite.h"
#include "app/data/records/record_model.h"
#include "platform/coredata/context.h"
#include "platform/foundation/exception.h"
#include "tests/app/screens/screens_fixture.h"
#include "tests/support/run_loop_wait.h"

using namespace app;

namespace {

using screenstest::ScreensTest;

// The expected pairs fix the rule: two words give the first letter of the first two, the second in
// lower case, so "H. G. Wells" gives "Hg" and not "Hw"; one word gives its first two letters, and
// "X" alone stays one letter. Leading blanks and dots are passed over, a name without a letter or
// an empty one gives "Xx", and "élodie" shows that capitals must work on characters rather than
// bytes.
TEST(CategoryCellInitialsTest, NamesGiveTwoLettersOrXx) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"jane austen", "Ja"}, {"John Smith", "Js"}, {"Homer", "Ho"}, {"O'Brien", "Ob"}, {"1984", "Xx"},
      {"", "Xx"},           {"élodie", "Él"},     {"X", "X"},       {"  ..H. G. Wells", "Hg"},
  };
  for (const auto& [name, initials] : cases) EXPECT_EQ(app::CategoryCell::nameInitials(name), initials) << name;
}

class CategoryCellTest : public ScreensTest {
 protected:
  // The cell comes out of a table by its reuse identifier, so its labels and image view are those
  // of the interface file. The table is a local and goes when the method returns; the cell is held
  // by the returned pointer. A gtest ASSERT cannot be used in a method that returns a value, which
  // is why a null cell is reported here and the callers assert it again before using it.
  std::shared_ptr<app::CategoryCell> makeCell() {
    auto table = platform::View::make<platform::TableView>(platform::Rect(0, 0, 375, 600));
    app::CategoryCell::registerNibWithTableView(*table);
    auto cell = std::dynamic_pointer_cast<app::CategoryCell>(table->dequeueReusableCellWithIdentifier("CategoryCell"));
    EXPECT_TRUE(cell);
    return cell;
  }
  static std::optional<platform::Color> color(const char* name) { return platform::Assets::colorNamed(name); }
};

TEST_F(CategoryCellTest, AnAuthorWithAPictureShowsItAndFallsBackToTheAvatar) {
  auto cell = makeCell();
  ASSERT_TRUE(cell);
  Author author("Jane Austen");
  // The gender gives the author a default avatar; the checks below dereference defaultAvatarName()
  // without testing it first.
  author.setGender(Gender::female);
  author.setImageUrl(portrait("Jane Austen"));
  cell->setAuthorWithAuthor(author);
  EXPECT_EQ(cell->nameLabel()->text(), "Jane Austen");
  EXPECT_EQ(cell->initialsLabel()->text(), "Ja");
  EXPECT_EQ(cell->secondaryLabel()->text(), "");
  // The cameo background at once; the picture once it arrived.
  EXPECT_EQ(cell->initialsLabel()->backgroundColor(), color(app::kColorCameoBackground));
  auto view = cell->cameoView();
  // The picture comes asynchronously, so the main loop has to run until the image view holds
  // something. An avatar would end this wait too, hence the comparison that follows it.
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return view->image() != nullptr; }));
  EXPECT_NE(view->image(), platform::Assets::imageNamed(*author.defaultAvatarName()));
  // The loader asks for the picture with a size suffix added to its address, and a single request
  // must have been enough.
  EXPECT_EQ(served("/pictures/people/Jane Austen.png=s132"), 1u);

  // A picture that cannot be read: the avatar.
  author.setImageUrl(server.baseUrl() + "/pictures/notimage");
  // Emptied by hand so that the wait below cannot end on the portrait left from the first half.
  view->setImage(nullptr);
  cell->setAuthorWithAuthor(author);
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return view->image() != nullptr; }));
  EXPECT_EQ(view->image(), platform::Assets::imageNamed(*author.defaultAvatarName()));
}

TEST_F(CategoryCellTest, PeopleWithoutPicturesAndGenres) {
  auto cell = makeCell();
  ASSERT_TRUE(cell);
  Reader reader("Margaret Ellery");
  reader.setGender(Gender::female);
  cell->setReaderWithReader(reader);
  const auto avatar = reader.defaultAvatarName();
  ASSERT_TRUE(avatar);
  // rfind with position 0 is a prefix test. The rest of the avatar's name is left open, and the
  // name found here is used for the image comparison.
  EXPECT_EQ(avatar->rfind("female_", 0), 0u);
  EXPECT_EQ(cell->cameoView()->image(), platform::Assets::imageNamed(*avatar));
  // Needed beside the equality above, which would also hold if the cell and the asset lookup both
  // gave no image.
  EXPECT_TRUE(cell->cameoView()->image());
  EXPECT_EQ(cell->initialsLabel()->backgroundColor(), color(app::kColorCameoBackground));

  // Gender unknown: the initials on the reader's colour, the image view cleared.
  Reader unknown("Ada Pennick");
  // The same cell is used again, so the avatar of the previous reader is still in the image view
  // when this call starts and must be taken out by it.
  cell->setReaderWithReader(unknown);
  EXPECT_FALSE(cell->cameoView()->image());
  EXPECT_EQ(cell->initialsLabel()->text(), "Ap");
  EXPECT_EQ(cell->initialsLabel()->backgroundColor(), color(app::kColorReader));

  PLGenre genre;
  genre.setSystemName("science_fiction");
  genre.setUiName("Science Fiction");
  // An image is planted first, because the previous step left the view empty and a genre that
  // forgot to clear it would go unnoticed.
  cell->cameoView()->setImage(platform::Assets::imageNamed("male_1"));
  cell->setGenreWithGenre(genre);
  EXPECT_EQ(cell->nameLabel()->text(), "Science Fiction");
  EXPECT_EQ(cell->initialsLabel()->text(), "Sf");
  EXPECT_EQ(cell->initialsLabel()->backgroundColor(), color(app::kColorGenre));
  EXPECT_FALSE(cell->cameoView()->image());
}

// The author's picture is still on its way when the genre takes over the cell. The answer that
// arrives later belongs to the old entry and must not be put into the new one.
TEST_F(CategoryCellTest, AReusedCellDropsThePictureOfItsPreviousEntry) {
  auto cell = makeCell();
  ASSERT_TRUE(cell);
  Author author("Walt Whitman");
  author.setImageUrl(portrait("Walt Whitman"));
  cell->setAuthorWithAuthor(author);
  PLGenre genre;
  genre.setUiName("Poetry");
  cell->setGenreWithGenre(genre);
  // Waits until the server has served the portrait, so the check at the end is about a picture
  // that was really sent, not about a request that never left.
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return served("/pictures/people/Walt Whitman.png=s132") == 1; }));
  // The condition is never true, so this simply runs the main loop for 0.3 seconds and gives the
  // late picture time to be delivered. The result is of no interest.
  testsupport::runMainLoopUntil([] { return false; }, 0.3);
  EXPECT_FALSE(cell->cameoView()->image());
}

TEST_F(CategoryCellTest, FavouritesByKindAndTheTabletFile) {
  // A favourite is a managed object and is inserted into a context, so this test sets up a real
  // SQLite store in the fixture's directory.
  auto coordinator = std::make_shared<platform::PersistentStoreCoordinator>(recordModel());
  ASSERT_TRUE(coordinator->addSQLiteStore((root_ / "Pelloran.sqlite").string()));
  auto context = platform::ManagedObjectContext::mainQueueContext(coordinator);
  auto favorite = context->insertNewObject<PLFavorite>(PLFavorite::kEntityName);
  favorite->setName("Rainy Sunday");
  auto cell = makeCell();
  ASSERT_TRUE(cell);
  // The stored type number decides the colour: 2 author, 3 genre, 4 reader, 5 list. The name stays
  // the same in each round, so the initials must stay "Rs" while the background changes.
  const std::vector<std::pair<int, const char*>> kinds = {
      {2, app::kColorAuthor}, {3, app::kColorGenre}, {4, app::kColorReader}, {5, app::kColorList}};
  for (const auto& [type, colour] : kinds) {
    favorite->setType(type);
    cell->setFavoriteWithFavorite(*favorite);
    EXPECT_EQ(cell->initialsLabel()->backgroundColor(), color(colour)) << type;
    EXPECT_EQ(cell->initialsLabel()->text(), "Rs");
    EXPECT_EQ(cell->secondaryLabel()->text(), "");
  }
  // Type 1 has no colour in the cell and must throw. ADD_FAILURE is reached only when nothing was
  // thrown, and the reason has to carry the number.
  favorite->setType(1);
  try {
    cell->setFavoriteWithFavorite(*favorite);
    ADD_FAILURE() << "a book is no category";
  } catch (const platform::Exception& e) {
    EXPECT_EQ(e.reason(), "Unexpected favorite type 1");
  }

  // The device is changed before the second cell is made, since makeCell registers the interface
  // file anew and the cell already made keeps the phone's layout.
  platform::DeviceInfo::setCurrent(screenstest::phone(platform::UserInterfaceIdiom::Pad));
  auto tabletCell = makeCell();
  ASSERT_TRUE(tabletCell);
  // The table in makeCell is 375 wide, so a width of 768 can come only from the tablet's file.
  EXPECT_EQ(tabletCell->frame().size.width, 768);
}

}  // namespace
