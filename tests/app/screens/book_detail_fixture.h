// The book detail screen pushed above a list screen, over the book-list fixture: the crash reporter's
// breadcrumbs captured, the list editor's and review view's interface files, and a stand-in review editor
// scene.
#pragma once

#include <mutex>
#include "app/data/records/pl_book_list.h"
#include "app/data/records/pl_review.h"
#include "app/screens/author_view_controller.h"
#include "app/screens/book_detail_view_controller.h"
#include "app/screens/caret_view.h"
#include "app/screens/list_cell.h"
#include "app/screens/property_editors.h"
#include "app/screens/review_cell.h"
#include "platform/foundation/exception.h"
#include "platform/uikit/renderer.h"
#include "services/crash/vadizeridar.h"
#include "tests/support/snapshot.h"
#include "tests/app/screens/book_lists_fixture.h"

using namespace app;

namespace screenstest {

class CapturingSink : public services::DZVadizeridar::Sink {
 public:
  void log(const std::string& line) override {
    std::lock_guard lock(mutex_);
    lines_.push_back(line);
  }
  void recordError(const platform::Error&) override {}
  void setUserID(const std::string&) override {}
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Searches the copy that lines() returns. It must not take the lock itself: lines() locks the
  // same non-recursive mutex.
  bool has(const std::string& text) const {
    for (const auto& line : lines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The review editor's place in the storyboard.
class ReviewEditorStandIn : public platform::ViewController, public app::PLReviewEditing {
 public:
  void setBook(const std::shared_ptr<PLBook>& book) override { book_ = book; }
  std::shared_ptr<PLBook> book_;
};

class BookDetailTest : public BookListsTest {
 protected:
  void SetUp() override {
    // The base goes first because the lines below already use its controller and catalogue server.
    BookListsTest::SetUp();
    sink = std::make_shared<CapturingSink>();
    services::DZVadizeridar::setSink(sink);
    app::PLReviewCell::registerNibs();
    app::PLListPropertyEditorViewController::registerNibs();
    app::PLListPropertyEditorViewController::setBooksDataController(controller.get());
    platform::Storyboard::registerStoryboard("DetailTest", [](platform::Storyboard& board) {
      app::addBookListScenes(board);
      board.addScene(app::kReviewEditorScene, [](platform::Storyboard&) { return std::make_shared<ReviewEditorStandIn>(); });
    });
    storyboard = platform::Storyboard::storyboardWithName("DetailTest");
    for (const char* file : {"1001/01.wav", "1001/02.wav", "1001/03.wav"}) {
      catalogueServer.setFile(file, catalogue::makeToneWav(4, 8000));
    }
  }
  void TearDown() override {
    // The screen goes and the class-wide controller pointer and sink are cleared before the base
    // is torn down, so neither points into a finished test.
    detail.reset();
    app::PLListPropertyEditorViewController::setBooksDataController(nullptr);
    services::DZVadizeridar::setSink(nullptr);
    BookListsTest::TearDown();
  }

  // The detail of a book known by its identifier and title, pushed above a list screen.
  void open(std::int64_t id = 1001, const std::string& title = "Pride and Prejudice") {
    // A book already in the store is reused, so opening the same identifier again inserts no
    // second record. The identifier finds it; the title counts just for a new one.
    auto book = controller->localBookForId(platform::Value(id));
    if (!book) {
      book = storeBook(id, title);
      ASSERT_TRUE(DataStore::save(*controller->managedObjectContext()));
    }
    detail = scene<app::PLBookDetailViewController>(app::kBookDetailScene);
    detail->setBook(book);
    root = scene<app::PLSearchViewController>(app::kSearchScene);
    show(detail, root);
  }
  void openLoaded(std::int64_t id = 1001) {
    open(id);
    // Needs at least one similar book. For a book without any, or when a request is made to fail,
    // this wait would run out, so such tests call open() and wait themselves.
    ASSERT_TRUE(person->runUntil([&] { return !detail->loadingBookDetails() && !detail->bookList().empty(); }, 20));
    settle();
  }
  platform::TableView& table() { return *detail->tableView(); }
  std::shared_ptr<platform::TableViewCell> heading() { return table().cellForRowAtIndexPath({0, 0}); }
  template <class T>
  std::shared_ptr<T> headingView(std::int64_t tag) {
    // Gives null when the heading has no cell, the tag is not found or the view is of another
    // class.
    auto cell = heading();
    return cell ? std::dynamic_pointer_cast<T>(cell->viewWithTagShared(tag)) : nullptr;
  }
  std::string listenTitle() {
    auto listen = headingView<platform::Button>(app::kHeadingListen);
    return listen ? listen->titleForState(platform::StateNormal).value_or("") : "";
  }
  std::string saveTitle() {
    auto save = headingView<platform::Button>(app::kHeadingSave);
    return save ? save->titleForState(platform::StateNormal).value_or("") : "";
  }
  void selectList(std::int32_t type) {
    auto description = table().cellForRowAtIndexPath({0, 1});
    ASSERT_TRUE(description);
    // The list type doubles as the tag of the button that chooses it.
    auto button = std::dynamic_pointer_cast<platform::Button>(description->viewWithTagShared(type));
    ASSERT_TRUE(button);
    ASSERT_TRUE(person->tap(*button));
    settle();
  }

  std::shared_ptr<CapturingSink> sink;
  std::shared_ptr<app::PLBookDetailViewController> detail;
  std::shared_ptr<platform::ViewController> root;
};

}  // namespace screenstest
