// The library screens (favourites, collections, one list) over the book-list fixture: its own storyboard
// with those scenes next to the book lists', the list editors and list cells on the test's data
// controller, and helpers that store books, lists and favourites in the real SQLite store.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/data/records/books_data_controller_interface.h"
#include "app/data/records/pl_book_list.h"
#include "app/data/records/pl_favorite.h"
#include "app/screens/favorites_view_controller.h"
#include "app/screens/list_cell.h"
#include "app/screens/property_editors.h"
#include "app/screens/user_list_view_controller.h"
#include "app/screens/user_lists_view_controller.h"
#include "tests/app/screens/book_lists_fixture.h"

namespace screenstest {

inline constexpr const char* kLibraryStoryboard = "LibraryTest";

class LibraryTest : public BookListsTest {
 protected:
  void SetUp() override {
    previousShared_ = BooksDataControllerInterface::shared();
    BookListsTest::SetUp();
    app::PLListCell::setBooksDataController(controller.get());
    app::PLListPropertyEditorViewController::setBooksDataController(controller.get());
    app::PLListPropertyEditorViewController::registerNibs();
    platform::Storyboard::registerStoryboard(kLibraryStoryboard, [](platform::Storyboard& board) {
      app::addBookListScenes(board);
      board.addScene(app::kBookDetailScene, [](platform::Storyboard&) { return std::make_shared<BookShown>(); });
      app::addFavoritesScene(board);
      app::addUserListsScene(board);
      app::addUserListScene(board);
    });
    storyboard = platform::Storyboard::storyboardWithName(kLibraryStoryboard);
  }
  void TearDown() override {
    if (nav) window->setRootViewController(nullptr);
    // The list cells' cover fetches run on global queues through the controller; the book lists' teardown
    // waits for them before the controller goes.
    BookListsTest::TearDown();
    BooksDataControllerInterface::setShared(previousShared_);
    app::PLListCell::setBooksDataController(nullptr);
    app::PLListPropertyEditorViewController::setBooksDataController(nullptr);
  }

  std::shared_ptr<PLBook> playedBook(std::int64_t id, const std::string& title, std::int64_t millis) {
    auto book = storeBook(id, title);
    book->setLastAccessMillis(millis);
    return book;
  }
  std::shared_ptr<PLFavorite> favourite(const std::shared_ptr<platform::Object>& object, int type,
                                        std::int64_t accessSeconds) {
    auto favorite = controller->createFavoriteForObject(object, type);
    favorite->setLastAccess(platform::Date{static_cast<double>(accessSeconds)});
    controller->saveData();
    return favorite;
  }
  std::shared_ptr<PLBookList> ownList(const std::string& key, const std::string& name, std::vector<std::int64_t> ids,
                                      bool isPublic = false) {
    auto list = controller->newBookList();
    list->setKey(key);
    list->setName(name);
    list->setIsOwned(true);
    list->setIsPublic(isPublic);
    platform::Array array;
    for (auto id : ids) array.push_back(platform::Value(id));
    list->setBookIds(std::move(array));
    controller->saveData();
    // The save posts the list; the server knows it before the screens ask for its books.
    EXPECT_TRUE(person->runUntil([&] { return catalogueServer.state().list(key).has_value(); }, 20)) << key;
    return list;
  }
  std::shared_ptr<BooksDataControllerInterface> previousShared_;

  // What the catalogue received, one request a line (for failure messages).
  std::string dump() const {
    std::string out;
    for (const auto& r : catalogueServer.requests()) {
      out += "\n" + r.path + "?" + r.rawQuery + " -> " + std::to_string(r.status) + " " + r.refusal + " " + r.body;
    }
    return out;
  }
  static std::vector<std::int64_t> ids(const PLBookList& list) {
    std::vector<std::int64_t> out;
    for (const auto& v : list.bookIds()) out.push_back(v.integerValue());
    return out;
  }
  static std::vector<std::string> titles(const std::vector<std::shared_ptr<PLBook>>& books) {
    std::vector<std::string> out;
    for (const auto& b : books) out.push_back(b ? b->title().value_or("") : "(none)");
    return out;
  }
  std::string emptyMessage(platform::TableView& table) const {
    auto* label = dynamic_cast<platform::Label*>(table.backgroundView().get());
    return label ? label->text() : "";
  }
  // The segments whose titles would be cut (drawn 4 points in from each side of the segment).
  static std::vector<std::string> cutSegmentTitles(const platform::SegmentedControl& control) {
    std::vector<std::string> cut;
    for (std::size_t i = 0; i < control.numberOfSegments(); ++i) {
      const std::string title = control.titleForSegmentAtIndex(i);
      const double need = platform::measureText(title, platform::Font::systemFont(13, platform::FontWeight::Semibold), 0, 1).width;
      if (control.rectForSegment(i).width() - 8 < need) cut.push_back(title);
    }
    return cut;
  }
  // A finger on segment `index` of a segment control.
  bool tapSegment(platform::SegmentedControl& control, std::size_t index) {
    const platform::Rect r = control.rectForSegment(index);
    const platform::Point centre{r.origin.x + r.size.width / 2, r.origin.y + r.size.height / 2};
    const bool tapped = person->tapAt(control.convertPointTo(centre, nullptr));
    person->settle();
    return tapped && control.selectedSegmentIndex() == static_cast<std::int64_t>(index);
  }
  std::vector<std::string> sheetActions() const {
    std::vector<std::string> out;
    if (auto alert = person->topAlert()) {
      for (const auto& action : alert->actions()) out.push_back(action->title());
    }
    return out;
  }
};

}  // namespace screenstest
