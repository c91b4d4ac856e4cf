// The list cell with a real data controller (its own store, the stand-in server), the loading cell, the
// progress button and the text helpers.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include "app/data/controller/books_data_controller.h"
#include "app/data/wire/installation_ids.h"
#include "app/data/records/pl_book.h"
#include "app/data/records/pl_book_list.h"
#include "app/screens/text_utils.h"
#include "platform/coredata/context.h"
#include "platform/defaults/user_defaults.h"
#include "platform/keychain/keychain.h"
#include "platform/notifications/notification_center.h"
#include "tests/app/screens/screens_fixture.h"
#include "tests/support/run_loop_wait.h"
#include "tools/catalogue-server/catalogue.h"
#include "tools/catalogue-server/pictures.h"

using namespace app;

namespace {

using screenstest::ScreensTest;

// An installation service that has not answered yet: the controller's launch tasks wait for it, so the
// only catalogue calls are the ones the cells make.
class QuietInstallations : public InstallationIDProvider {
 public:
  void installationIDWithCompletion(Completion) override {}
};

class ListCellTest : public ScreensTest {
 protected:
  void SetUp() override {
    ScreensTest::SetUp();
    platform::UserDefaults::resetStandardUserDefaults();
    auto defaults = platform::UserDefaults::standardUserDefaults();
    defaults->setObject(platform::Value("Jo Reader"), "DISPLAY_NAME");
    controller = makeController(server.baseUrl());
    app::PLListCell::setBooksDataController(controller.get());
    auto& context = *controller->managedObjectContext();
    for (long long id : {1001, 1002}) {
      auto book = context.insertNewObject<PLBook>(PLBook::kEntityName);
      book->setBookID(id);
      book->setTitle("Book " + std::to_string(id));
      book->setCoverURL(cover(id));
    }
    table = platform::View::make<platform::TableView>(platform::Rect(0, 0, 375, 600));
    app::PLListCell::registerNibForTableView(*table);
  }
  std::unique_ptr<BooksDataController> makeController(const std::string& baseUrl) {
    return std::make_unique<BooksDataController>(BooksDataController::Services{
        .config = AppConfig{.catalogueServerURL = baseUrl + "/", .signingKey = AppConfig::kDefaultSigningKey},
        .defaults = platform::UserDefaults::standardUserDefaults(),
        .keychain = platform::Keychain(platform::Container::keychainDirectory(), "tests"),
        .keychainService = "com.pelloran.tests",
        .appVersion = "214",
        .installations = std::make_shared<QuietInstallations>(),
        .history = nullptr,
        .notifications = &platform::NotificationCenter::defaultCenter(),
    });
  }
  void TearDown() override {
    app::PLListCell::setBooksDataController(nullptr);
    controller.reset();
    platform::UserDefaults::resetStandardUserDefaults();
    ScreensTest::TearDown();
  }

  std::shared_ptr<PLBookList> list(bool owned, bool isPublic) {
    auto list = controller->managedObjectContext()->insertNewObject<PLBookList>(PLBookList::kEntityName);
    list->setKey("K" + std::to_string(++lists_));
    list->setName("Rainy Sunday");
    list->setOwner("Catalogue Team");
    list->setIsOwned(owned);
    list->setIsPublic(isPublic);
    list->setBookIds(platform::Array{platform::Value(1001), platform::Value(1002)});
    return list;
  }
  std::shared_ptr<app::PLListCell> cell() {
    return std::dynamic_pointer_cast<app::PLListCell>(table->dequeueReusableCellWithIdentifier("ListCell"));
  }

  std::unique_ptr<BooksDataController> controller;
  std::shared_ptr<platform::TableView> table;
  int lists_ = 0;
};

TEST_F(ListCellTest, TwoBooksGiveTwoCoversAndOwnListsShowTheirMark) {
  auto listCell = cell();
  ASSERT_TRUE(listCell);
  listCell->setList(list(true, false));
  EXPECT_EQ(listCell->titleLabel()->text(), "Rainy Sunday");
  EXPECT_EQ(listCell->ownerLabel()->text(), "Jo Reader");
  EXPECT_FALSE(listCell->sharedIcon()->isHidden());
  EXPECT_EQ(listCell->sharedIcon()->image(), platform::Assets::imageNamed("private"));
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return listCell->cover(1)->image() && listCell->cover(2)->image(); }));
  EXPECT_FALSE(listCell->cover(3)->image());
  EXPECT_FALSE(listCell->cover(4)->image());
  EXPECT_NE(listCell->cover(1)->image(), platform::Assets::imageNamed("default_cover"));

  auto publicCell = cell();
  publicCell->setList(list(true, true));
  EXPECT_EQ(publicCell->sharedIcon()->image(), platform::Assets::imageNamed("shared"));

  auto foreign = cell();
  foreign->setList(list(false, true));
  EXPECT_EQ(foreign->ownerLabel()->text(), "Catalogue Team");
  EXPECT_TRUE(foreign->sharedIcon()->isHidden());
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return foreign->cover(2)->image() && publicCell->cover(2)->image(); }));
}

// Whose name a row shows: an own list the listener's (the name it goes out with), or, on a home that has
// no name yet (another home of the account), the one the server keeps on the list; another listener's
// list its owner's, whatever the listener's name.
TEST_F(ListCellTest, AnOwnListShowsTheListenersNameOrTheServersWhenThisHomeHasNone) {
  struct Case {
    const char* displayName;  // nullptr: none stored
    bool owned;
    std::optional<std::string> owner;
    const char* shown;
  };
  const Case cases[] = {
      {"Jo Reader", true, "Jo (old name)", "Jo Reader"},
      {"Jo Reader", true, std::nullopt, "Jo Reader"},
      {nullptr, true, "Jo (old name)", "Jo (old name)"},
      {"", true, "Jo (old name)", "Jo (old name)"},
      {nullptr, true, std::nullopt, ""},
      {"Jo Reader", false, "Catalogue Team", "Catalogue Team"},
      {nullptr, false, "Catalogue Team", "Catalogue Team"},
      {"Jo Reader", false, std::nullopt, ""},
  };
  auto defaults = platform::UserDefaults::standardUserDefaults();
  // One cell for all: a row configured again keeps nothing of the last list's owner.
  auto row = cell();
  ASSERT_TRUE(row);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.displayName ? c.displayName : "(no name)") + (c.owned ? ", own" : ", foreign"));
    if (c.displayName) defaults->setObject(platform::Value(c.displayName), "DISPLAY_NAME");
    else defaults->removeObjectForKey("DISPLAY_NAME");
    auto shown = list(c.owned, false);
    shown->setOwner(c.owner);
    row->setList(shown);
    EXPECT_EQ(row->ownerLabel()->text(), c.shown);
  }
}

TEST_F(ListCellTest, ACoverArrivingAfterReuseIsDropped) {
  auto listCell = cell();
  ASSERT_TRUE(listCell);
  listCell->setList(list(false, true));
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return listCell->cover(1)->image() != nullptr; }));

  // Reuse clears the covers at once; loads still on their way, or a late fetch, are dropped.
  loader->clearCache();
  server.clearRequests();
  std::vector<std::shared_ptr<PLBook>> books;
  for (long long id : {1001, 1002}) books.push_back(controller->localBookForId(id));
  listCell->loadImagesForBooks(books);
  listCell->prepareForReuse();
  EXPECT_TRUE(listCell->resetLoad());
  EXPECT_FALSE(listCell->cover(1)->image());
  listCell->loadImagesForBooks(books);  // a fetch for the old list finishing now
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return loader->cachedKeys().size() == 2; }));
  testsupport::runMainLoopUntil([] { return false; }, 0.2);
  EXPECT_FALSE(listCell->cover(1)->image());
  EXPECT_FALSE(listCell->cover(2)->image());

  // A genre: its name, no owner, no mark.
  PLGenre genre;
  genre.setSystemName("no_such_genre");
  genre.setUiName("Nothing Yet");
  listCell->setGenre(genre);
  EXPECT_FALSE(listCell->resetLoad());
  EXPECT_EQ(listCell->titleLabel()->text(), "Nothing Yet");
  EXPECT_EQ(listCell->ownerLabel()->text(), "");
  EXPECT_TRUE(listCell->sharedIcon()->isHidden());
  // The genre's first page is asked of the server; nothing comes back, so no cover.
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] {
    for (const auto& r : server.requests()) {
      if (r.rawQuery.find("no_such_genre") != std::string::npos && r.status != 0) return true;
    }
    return false;
  }));
  testsupport::runMainLoopUntil([] { return false; }, 0.3);
  EXPECT_FALSE(listCell->cover(1)->image());
}

// Two cells trade lists while the server holds the fetch of list A's books: the cell that went from A to
// the empty list B shows no cover when A's books come back late, and the cell that went from B to A shows
// A's two covers.
TEST_F(ListCellTest, ALateFetchForTheCellsEarlierListIsDropped) {
  // A's books are not in the store, so the cells ask the server for them; its covers are the pictures
  // of the fixture's server.
  catalogue::Catalogue books = catalogue::sampleCatalogue();
  catalogue::pointPicturesAt(books, server.baseUrl());
  catalogue::CatalogueServer lists(std::make_shared<catalogue::CatalogueState>(books));
  lists.start();
  ASSERT_EQ(lists.state().postList(7, catalogue::BookList{.key = "A", .name = "Rainy Sunday", .books = {1003, 1004}}),
            catalogue::ListPost::stored);
  app::PLListCell::setBooksDataController(nullptr);
  controller = makeController(lists.baseUrl());
  app::PLListCell::setBooksDataController(controller.get());
  auto& context = *controller->managedObjectContext();
  auto listA = context.insertNewObject<PLBookList>(PLBookList::kEntityName);
  listA->setKey("A");
  listA->setName("Rainy Sunday");
  listA->setBookIds(platform::Array{platform::Value(1003), platform::Value(1004)});
  auto listB = context.insertNewObject<PLBookList>(PLBookList::kEntityName);
  listB->setKey("B");
  listB->setName("Empty");
  listB->setBookIds(platform::Array{});
  lists.setBehaviour("getlist", catalogue::Behaviour{.held = true});

  auto first = cell();
  auto second = cell();
  ASSERT_TRUE(first && second && first != second);
  first->setList(listA);
  second->setList(listB);
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return lists.requests("getlist").size() == 1u; }));
  // Reused the other way round while A's fetch waits on the server.
  first->prepareForReuse();
  first->setList(listB);
  second->prepareForReuse();
  second->setList(listA);
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return lists.requests("getlist").size() == 2u; }));
  EXPECT_EQ(first->titleLabel()->text(), "Empty");
  lists.release("getlist");

  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return second->cover(1)->image() && second->cover(2)->image(); }));
  EXPECT_NE(second->cover(1)->image(), platform::Assets::imageNamed("default_cover"));
  EXPECT_FALSE(second->cover(3)->image());
  ASSERT_TRUE(testsupport::runMainLoopUntilGlobalQueuesIdle());
  testsupport::runMainLoopUntil([] { return false; }, 0.3);
  for (int i = 1; i <= 4; ++i) EXPECT_FALSE(first->cover(i)->image()) << "cover " << i << " of the empty list";
  app::PLListCell::setBooksDataController(nullptr);
  controller.reset();
}

TEST_F(ListCellTest, AControllerGoingWhileACellFetchesWaitsForTheFetch) {
  auto listCell = cell();
  ASSERT_TRUE(listCell);
  // A slow genre page keeps the fetch running while the controller goes; a fetch that went on with the
  // freed controller would be a use-after-free, which the sanitizer reports.
  server.setBehaviour("getgenre", catalogue::Behaviour{.delay = std::chrono::milliseconds(300)});
  PLGenre genre;
  genre.setSystemName("no_such_genre");
  genre.setUiName("Nothing Yet");
  listCell->setGenre(genre);
  app::PLListCell::setBooksDataController(nullptr);
  controller.reset();

  auto genreRequests = [&] {
    const auto requests = server.requests();
    return std::count_if(requests.begin(), requests.end(), [](const auto& r) {
      return r.rawQuery.find("no_such_genre") != std::string::npos;
    });
  };
  // The destructor waited for a fetch already running; one that had not started by then is skipped.
  const auto sentBeforeTheEnd = genreRequests();
  EXPECT_LE(sentBeforeTheEnd, 1);
  testsupport::runMainLoopUntil([&] { return genreRequests() > 0; }, 1);
  EXPECT_EQ(genreRequests(), sentBeforeTheEnd);
  EXPECT_FALSE(listCell->cover(1)->image());
}

TEST_F(ScreensTest, LoadingCellAndProgressButton) {
  auto loading = app::LoadingTableViewCell::make();
  EXPECT_EQ(loading->title, "Loading");
  EXPECT_EQ(loading->titleLabel->text(), "Loading");
  EXPECT_DOUBLE_EQ(loading->titleLabel->font().pointSize(), 18.0);
  EXPECT_TRUE(loading->activityIndicator->isAnimating());
  loading->setFrame(platform::Rect(0, 0, 375, 44));
  loading->layoutIfNeeded();
  loading->setNeedsLayout();
  loading->layoutIfNeeded();
  const auto label = loading->titleLabel->frame();
  EXPECT_NEAR(label.origin.x + label.size.width / 2, loading->contentView()->bounds().size.width / 2, 1);
  EXPECT_NEAR(loading->activityIndicator->frame().origin.y, label.origin.y, 0.5);
  EXPECT_NEAR(loading->activityIndicator->frame().origin.x, label.origin.x + label.size.width + 8, 0.5);

  auto button = app::ProgressButton::make(platform::Rect(0, 0, 40, 40));
  EXPECT_EQ(button->backgroundImageForState(platform::StateNormal), platform::Assets::imageNamed("progressbtn_bg"));
  EXPECT_TRUE(button->backgroundImageForState(platform::StateNormal));
  EXPECT_EQ(button->progressView->frame(), platform::Rect(6, 10, 28, 20));
  EXPECT_EQ(button->progressView->progress(), 0);
  EXPECT_FALSE(button->progressView->isUserInteractionEnabled());
}

TEST(TextUtilsTest, HtmlComesOutPlainInTheFontsSize) {
  EXPECT_TRUE(app::stringWithHtml(std::nullopt, platform::Font::systemFont(14)).empty());
  const auto text = app::stringWithHtml("Read <a href=\"https://x.example/\">this</a> <b>now</b>", platform::Font::systemFont(14));
  EXPECT_EQ(text.string(), "Read this now");
  bool anyLink = false;
  text.enumerateRuns([&](platform::Range, const platform::TextAttributes& a) {
    anyLink |= a.link.has_value() || a.foregroundColor.has_value() || a.underlineStyle.has_value();
    ASSERT_TRUE(a.font);
    EXPECT_DOUBLE_EQ(a.font->pointSize(), 14);
  });
  EXPECT_FALSE(anyLink);
  const auto large = app::stringWithHtml("Big", platform::Font::systemFont(22));
  ASSERT_TRUE(large.attributesAt(0).font);
  EXPECT_DOUBLE_EQ(large.attributesAt(0).font->pointSize(), 22);
}

TEST(TextUtilsTest, LabelsShrinkUntilTheirTextFits) {
  platform::Label fits(platform::Rect(0, 0, 300, 40));
  fits.setText("Short");
  fits.setFont(platform::Font::systemFont(17));
  fits.setMinimumScaleFactor(0.7);
  app::adjustFontSizeToFit(fits);
  EXPECT_DOUBLE_EQ(fits.font().pointSize(), 17);

  platform::Label tight(platform::Rect(0, 0, 120, 40));
  tight.setText("A title long enough to need two lines here");
  tight.setNumberOfLines(0);
  tight.setFont(platform::Font::systemFont(20));
  tight.setMinimumScaleFactor(0.7);
  app::adjustFontSizeToFit(tight);
  EXPECT_LT(tight.font().pointSize(), 20);
  EXPECT_GE(tight.font().pointSize(), 14);
  // A title far too long to fit, filled again and again (a heading refilled): never below the minimum
  // of its own size.
  tight.setText(std::string(5000, 'w'));
  for (int fill = 0; fill < 5; ++fill) app::adjustFontSizeToFit(tight);
  EXPECT_GE(tight.font().pointSize(), 14);

  const auto size = app::PLLayoutUtils::textSizeWithFont("Hello", platform::Font::systemFont(17), {1000, 1000});
  EXPECT_EQ(size.width, std::ceil(size.width));
  EXPECT_GT(size.width, 0);
  const platform::LineBreakMode mode = platform::LineBreakMode::ByWordWrapping;
  const auto wrapped = app::PLLayoutUtils::textSizeWithFont("Hello there world", platform::Font::systemFont(17), {40, 1000}, &mode);
  EXPECT_GT(wrapped.height, size.height);
  const auto attributed = app::PLLayoutUtils::attributedTextConstrainedToSize(
      platform::AttributedString("Hello", {.font = platform::Font::systemFont(17)}), {1000, 1000});
  EXPECT_EQ(attributed, size);
}

}  // namespace
