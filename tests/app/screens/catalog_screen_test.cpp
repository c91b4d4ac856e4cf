// The catalogue tab driven as a person would, over the car data source it shares with the head unit:
// the first page, the segment lock, cached segments, per-category filters, short and empty pages,
// pull-to-refresh, a language change (with a car request in flight), pages shared with the car, the
// first-run prompt, a failed page, web-link authors, people rows, and two snapshots.
#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "app/data/features/account.h"
#include "app/playback/pl_content_data_source.h"
#include "app/screens/author_view_controller.h"
#include "app/screens/catalog_view_controller.h"
#include "app/screens/genre_view_controller.h"
#include "app/screens/settings_view_controller.h"
#include "platform/foundation/exception.h"
#include "platform/media/playable_content_manager.h"
#include "platform/system/application.h"
#include "platform/uikit/renderer.h"
#include "tests/app/screens/book_lists_fixture.h"
#include "tests/support/snapshot.h"
#include "widgets/infinite_scrolling/infinite_scrolling.h"

using namespace app;

namespace screenstest {
namespace {

inline constexpr const char* kCatalogStoryboard = "CatalogTest";

// The application delegate's answers about the run.
class RunFacts : public platform::ApplicationDelegate, public app::PLAppLanguageQuestions {
 public:
  RunFacts(bool firstRun, std::string language) : firstRun_(firstRun), language_(std::move(language)) {}
  bool isFirstRun() override {
    ++asked;
    return std::exchange(firstRun_, false);
  }
  std::string getAppLanguage() const override { return language_; }
  int asked = 0;

 private:
  bool firstRun_;
  std::string language_;
};

class CatalogScreenTest : public BookListsTest {
 protected:
  void SetUp() override {
    BookListsTest::SetUp();
    dataSource = PLContentDataSource::create(*controller, manager());
    PLContentDataSource::installShared(dataSource);
    platform::Storyboard::registerStoryboard(kCatalogStoryboard, [](platform::Storyboard& board) {
      app::addBookListScenes(board);
      app::addSettingsScenes(board);
      app::addCatalogScene(board);
      board.addScene(app::kBookDetailScene, [](platform::Storyboard&) { return std::make_shared<BookShown>(); });
    });
    catalogBoard = platform::Storyboard::storyboardWithName(kCatalogStoryboard);
  }
  void TearDown() override {
    screen.reset();
    BookListsTest::TearDown();
    platform::Application::shared()->reset();
    PLContentDataSource::installShared(nullptr);
    dataSource.reset();
    catalogBoard.reset();
  }

  static platform::PlayableContentManager& manager() { return platform::PlayableContentManager::sharedContentManager(); }

  void open() {
    screen = std::dynamic_pointer_cast<app::PLCatalogViewController>(
        catalogBoard->instantiateViewControllerWithIdentifier(app::kCatalogScene));
    ASSERT_TRUE(screen);
    show(screen);
  }
  platform::TableView& table() const { return *screen->tableView(); }
  platform::SegmentedControl& segments() const { return *screen->catalogSegmentedContol(); }
  // A finger on the segment's middle.
  bool tapSegment(std::size_t index) {
    const auto rect = segments().convertRectTo(segments().rectForSegment(index), nullptr);
    return person->tapAt({rect.midX(), rect.midY()});
  }
  bool footerShown() const {
    auto footer = widgets::WGInfiniteScrolling::infiniteScrollingView(table());
    return footer && !footer->isHidden();
  }
  bool loading() const { return !segments().isUserInteractionEnabled(); }
  // A finger from the middle of the list down past its top (the top edge is under the navigation bar).
  void pullToRefresh() {
    const auto b = table().bounds();
    ASSERT_TRUE(person->drag(table(), {b.midX(), b.midY()}, {b.midX(), b.midY() + 20000}, 400));
  }
  bool idle() { return person->runUntil([&] { return !loading(); }, 20); }
  std::size_t rows() { return static_cast<std::size_t>(table().numberOfRowsInSection(0)); }
  std::string alertTitle() const {
    auto alert = person->topAlert();
    return alert ? alert->alertTitle() : "";
  }

  std::shared_ptr<PLContentDataSource> dataSource;
  std::shared_ptr<platform::Storyboard> catalogBoard;
  std::shared_ptr<app::PLCatalogViewController> screen;
};

TEST_F(CatalogScreenTest, OpensOnTitlesWithTheFirstPageAskedForOnce) {
  open();
  ASSERT_TRUE(person->runUntil([&] { return screen->bookList().size() == 40 && !loading(); }, 20));
  settle();
  EXPECT_EQ(screen->listingType(), PLContentCategoryTitles);
  EXPECT_EQ(segments().selectedSegmentIndex(), 0);
  std::vector<std::string> titles;
  for (std::size_t i = 0; i < 4; ++i) titles.push_back(segments().titleForSegmentAtIndex(i));
  EXPECT_EQ(titles, (std::vector<std::string>{"Titles", "Authors", "Readers", "New"}));
  EXPECT_EQ(screen->title(), "Titles");
  EXPECT_TRUE(screen->searchBar()) << "the filter field";
  EXPECT_EQ(offsets("getrecs"), std::vector<std::string>{"0"});
  EXPECT_EQ(rows(), 40u);
  const auto visible = person->visibleRows(table());
  ASSERT_FALSE(visible.empty());
  EXPECT_NE(visible.front().find(screen->bookList().front()->title().value_or("?")), std::string::npos)
      << visible.front();
  EXPECT_TRUE(footerShown());

  // Scrolling to the end asks for the next page, and the car sees the same list.
  person->scroll(table(), 6000);
  ASSERT_TRUE(person->runUntil([&] { return screen->bookList().size() == 80; }, 20));
  EXPECT_EQ(offsets("getrecs"), (std::vector<std::string>{"0", "40"}));
  EXPECT_EQ(dataSource->numberOfChildItemsAtIndexPath({3}), 80);
}

TEST_F(CatalogScreenTest, TheSegmentsAreLockedWhileAPageLoadsAndACachedSegmentNeedsNoRequest) {
  open();
  ASSERT_TRUE(person->runUntil([&] { return screen->bookList().size() == 40 && !loading(); }, 20));
  catalogueServer.setBehaviour("searchauthors", {.delay = std::chrono::milliseconds(800), .times = 1});
  ASSERT_TRUE(tapSegment(1));
  EXPECT_EQ(screen->listingType(), PLContentCategoryAuthors);
  EXPECT_EQ(screen->title(), "Authors");
  EXPECT_TRUE(loading()) << "locked while the authors load";
  ASSERT_TRUE(tapSegment(2));
  EXPECT_EQ(screen->listingType(), PLContentCategoryAuthors) << "a locked control ignores the finger";
  ASSERT_TRUE(idle());
  settle();
  ASSERT_TRUE(person->runUntil([&] { return rows() == 7 && !loading(); }, 20));
  const auto authors = person->visibleRows(table());
  ASSERT_FALSE(authors.empty());
  EXPECT_NE(authors.front().find("Jane Austen"), std::string::npos) << authors.front();

  // Back to Titles: the cached page at once, no request, the footer for the pages still to come.
  const auto before = catalogueServer.requests("getrecs").size();
  ASSERT_TRUE(tapSegment(0));
  EXPECT_FALSE(loading());
  EXPECT_EQ(rows(), 40u);
  EXPECT_EQ(screen->bookList().size(), 40u);
  EXPECT_TRUE(footerShown());
  settle();
  EXPECT_EQ(catalogueServer.requests("getrecs").size(), before);

  // New has no filter field.
  ASSERT_TRUE(tapSegment(3));
  EXPECT_EQ(screen->listingType(), PLContentCategoryNew);
  EXPECT_FALSE(screen->searchBar());
  ASSERT_TRUE(person->runUntil([&] { return screen->bookList().size() == 40 && !loading(); }, 20));
  EXPECT_EQ(offsets("newbooks"), std::vector<std::string>{"0"});
}

TEST_F(CatalogScreenTest, AShortPageIsFollowedAtOnceAndAnEmptyPageHidesTheFooter) {
  open();
  ASSERT_TRUE(person->runUntil([&] { return !loading(); }, 20));
  ASSERT_TRUE(tapSegment(2));
  // Three readers fill no screen: the next page is asked for without scrolling, and it is empty.
  ASSERT_TRUE(person->runUntil([&] { return catalogueServer.requests("searchreaders").size() == 2 && !loading(); }, 20));
  settle();
  EXPECT_EQ(offsets("searchreaders"), (std::vector<std::string>{"0", "40"}));
  EXPECT_EQ(rows(), 3u);
  EXPECT_FALSE(footerShown());
  EXPECT_FALSE(dataSource->moreItemsInCategory(PLContentCategoryReaders));
  person->scroll(table(), 2000);
  settle();
  EXPECT_EQ(catalogueServer.requests("searchreaders").size(), 2u) << "nothing more is asked";
}

TEST_F(CatalogScreenTest, EachCategoryKeepsItsOwnFilter) {
  open();
  ASSERT_TRUE(person->runUntil([&] { return screen->bookList().size() == 40 && !loading(); }, 20));
  ASSERT_TRUE(tapSegment(1));
  ASSERT_TRUE(person->runUntil([&] { return rows() == 7 && !loading(); }, 20));
  ASSERT_TRUE(person->typeInto(*screen->searchBar()->searchTextField(), "wells"));
  ASSERT_TRUE(person->runUntil([&] { return rows() == 1 && !loading(); }, 20));
  settle();
  EXPECT_EQ(queries("searchauthors").back(), "wells");
  EXPECT_EQ(dataSource->filterForCategory(PLContentCategoryAuthors), "wells");
  const auto shown = person->visibleRows(table());
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_NE(shown.front().find("H. G. Wells"), std::string::npos) << shown.front();

  // Titles keeps its own unfiltered page and an empty field.
  const auto before = catalogueServer.requests().size();
  ASSERT_TRUE(tapSegment(0));
  EXPECT_EQ(screen->searchBar()->text(), "");
  EXPECT_EQ(rows(), 40u);
  settle();
  EXPECT_EQ(catalogueServer.requests().size(), before);

  // A title filter reaches the server as a title search.
  ASSERT_TRUE(person->typeInto(*screen->searchBar()->searchTextField(), "Drama 9"));
  ASSERT_TRUE(person->runUntil([&] {
    return !loading() && !queries("search").empty() && queries("search").back() == "title:Drama 9" && rows() == 7;
  }, 20));
  EXPECT_EQ(screen->bookList().front()->title(), "Drama 9");

  // Back on Authors the field shows its filter again, with its rows.
  ASSERT_TRUE(tapSegment(1));
  EXPECT_EQ(screen->searchBar()->text(), "wells");
  EXPECT_EQ(rows(), 1u);
}

// A filter ended by Escape (typed in, or shown after Return) or by the Cancel button beside the field
// shows the category's whole list again, asked afresh from the server: the field is empty, the category
// keeps no filter, and coming back to the segment later shows no text in the field.
TEST_F(CatalogScreenTest, EscapeOrCancelEndsAFilterAndTheWholeListShowsAgain) {
  open();
  ASSERT_TRUE(person->runUntil([&] { return screen->bookList().size() == 40 && !loading(); }, 20));
  enum class Way { Escape, ReturnThenEscape, Cancel };
  struct Case {
    std::size_t segment;
    PLContentCategory category;
    const char* filter;
    std::size_t filtered, whole;
    Way way;
  };
  const Case cases[] = {
      {0, PLContentCategoryTitles, "Drama 9", 7, 40, Way::Escape},
      {0, PLContentCategoryTitles, "Drama 9", 7, 40, Way::Cancel},
      {1, PLContentCategoryAuthors, "wells", 1, 7, Way::ReturnThenEscape},
      {1, PLContentCategoryAuthors, "wells", 1, 7, Way::Cancel},
      {2, PLContentCategoryReaders, "a", 0, 3, Way::Escape},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.filter) + " on segment " + std::to_string(c.segment) + ", way " +
                 std::to_string(static_cast<int>(c.way)));
    ASSERT_TRUE(tapSegment(c.segment));
    ASSERT_TRUE(person->runUntil([&] { return rows() == c.whole && !loading(); }, 20));
    auto* bar = screen->searchBar();
    ASSERT_TRUE(bar);
    ASSERT_TRUE(person->typeInto(*bar->searchTextField(), c.filter));
    ASSERT_TRUE(person->runUntil([&] { return !loading() && dataSource->filterForCategory(c.category) == c.filter; }, 20));
    if (c.filtered > 0) {
      ASSERT_TRUE(person->runUntil([&] { return rows() == c.filtered && !loading(); }, 20));
    }
    if (c.way == Way::ReturnThenEscape) {
      ASSERT_TRUE(person->pressReturn());
      EXPECT_FALSE(bar->isFirstResponder());
    }
    if (c.way == Way::Cancel) {
      ASSERT_TRUE(person->tapIdentifier("searchCancelButton"));
    } else {
      person->pressKey(platform::DesktopInput::Key::Escape);
    }
    EXPECT_EQ(bar->text(), "");
    EXPECT_FALSE(bar->isFirstResponder());
    EXPECT_EQ(dataSource->filterForCategory(c.category), "");
    ASSERT_TRUE(person->runUntil([&] { return rows() == c.whole && !loading(); }, 20));
    EXPECT_FALSE(person->visibleRows(table()).empty());
    // Another segment and back: still no text, still the whole list.
    ASSERT_TRUE(tapSegment(c.segment == 0 ? 1 : 0));
    ASSERT_TRUE(idle());
    ASSERT_TRUE(tapSegment(c.segment));
    ASSERT_TRUE(idle());
    EXPECT_EQ(screen->searchBar()->text(), "");
    EXPECT_EQ(rows(), c.whole);
  }
}

TEST_F(CatalogScreenTest, PullToRefreshAsksForTheFirstPageAgain) {
  open();
  ASSERT_TRUE(person->runUntil([&] { return screen->bookList().size() == 40 && !loading(); }, 20));
  person->scroll(table(), 6000);
  ASSERT_TRUE(person->runUntil([&] { return screen->bookList().size() == 80 && !loading(); }, 20));
  settle();
  pullToRefresh();
  ASSERT_TRUE(person->runUntil([&] { return offsets("getrecs").size() == 3; }, 20));
  ASSERT_TRUE(person->runUntil([&] { return screen->bookList().size() == 40 && !loading(); }, 20));
  settle();
  EXPECT_EQ(offsets("getrecs").back(), "0");
  EXPECT_FALSE(screen->refreshControl()->isRefreshing());
}

TEST_F(CatalogScreenTest, ALanguageChangeEmptiesEveryCategoryAndAnswersTheCarWithoutAnAlert) {
  // The car waits for New; the phone waits for its first page of Titles.
  catalogueServer.setBehaviour("newbooks", {.delay = std::chrono::milliseconds(800), .times = 1});
  catalogueServer.setBehaviour("getrecs", {.delay = std::chrono::milliseconds(800), .times = 1});
  std::vector<std::string> car;
  dataSource->beginLoadingChildItemsAtIndexPath({4}, [&](std::optional<platform::Error> error) {
    car.push_back(error ? error->domain + " " + std::to_string(error->code) : "ok");
  });
  open();
  ASSERT_TRUE(loading()) << "the first page is on its way";
  platform::NotificationCenter::defaultCenter().post(app::kBookLanguagesDidChangeNotification);
  EXPECT_EQ(car, std::vector<std::string>{"PLContentDataSource -1"});
  EXPECT_TRUE(loading()) << "the first page of the new lists is asked for at once";
  // The pages asked for before the change arrive (the server logs what it answered) and are dropped:
  // the old first page would show every title twice.
  ASSERT_TRUE(person->runUntil([&] {
    return offsets("getrecs").size() == 2 && catalogueServer.requests("newbooks").size() == 1 && !loading();
  }, 20));
  settle();
  EXPECT_EQ(offsets("getrecs"), (std::vector<std::string>{"0", "0"}));
  ASSERT_EQ(screen->bookList().size(), 40u);
  std::set<std::string> distinct;
  for (const auto& book : screen->bookList()) distinct.insert(book->title().value_or(""));
  EXPECT_EQ(distinct.size(), 40u);
  EXPECT_EQ(rows(), 40u);
  EXPECT_TRUE(dataSource->itemsForCategory(PLContentCategoryNew).empty()) << "the car's New was dropped";
  EXPECT_EQ(car.size(), 1u);
  EXPECT_EQ(alertTitle(), "") << "no \"Unable to contact server\" for a load the change answered";

  // A later change reloads the shown category again (and empties the rest).
  settle();
  platform::NotificationCenter::defaultCenter().post(app::kBookLanguagesDidChangeNotification);
  EXPECT_EQ(rows(), 0u);
  ASSERT_TRUE(person->runUntil([&] { return offsets("getrecs").size() == 3 && rows() == 40 && !loading(); }, 20));
}

TEST_F(CatalogScreenTest, PagesAreSharedWithTheCarBothWays) {
  // The car browsed Titles first.
  bool answered = false;
  dataSource->beginLoadingChildItemsAtIndexPath({3}, [&](std::optional<platform::Error>) { answered = true; });
  ASSERT_TRUE(person->runUntil([&] { return answered; }, 20));
  open();
  ASSERT_TRUE(idle());
  settle();
  EXPECT_EQ(screen->bookList().size(), 40u);
  EXPECT_EQ(offsets("getrecs"), std::vector<std::string>{"0"}) << "the phone asked nothing";

  // The phone loads Readers; the car counts them without a request.
  ASSERT_TRUE(tapSegment(2));
  ASSERT_TRUE(person->runUntil([&] { return rows() == 3 && !loading(); }, 20));
  settle();
  const auto before = catalogueServer.requests("searchreaders").size();
  EXPECT_EQ(dataSource->numberOfChildItemsAtIndexPath({7}), 3);
  settle();
  EXPECT_EQ(catalogueServer.requests("searchreaders").size(), before);
}

TEST_F(CatalogScreenTest, TheFirstRunOffersTheLanguageFilterUnlessTheLanguageIsEnglish) {
  struct Case {
    bool firstRun;
    std::string language;
    bool prompt;
  };
  for (const Case& c : std::vector<Case>{
           {true, "fr", true}, {true, "en", false}, {true, "en-GB", false}, {true, "fr-CA", true}, {false, "fr", false}}) {
    SCOPED_TRACE(c.language + (c.firstRun ? " first run" : " later run"));
    auto facts = std::make_shared<RunFacts>(c.firstRun, c.language);
    platform::Application::shared()->setDelegate(facts);
    open();
    settle();
    EXPECT_EQ(facts->asked, 1);
    EXPECT_EQ(alertTitle(), c.prompt ? "Pelloran" : "");
    if (c.prompt) {
      EXPECT_EQ(person->topAlert()->message(), app::kFirstRunMessage);
      ASSERT_TRUE(person->tapAlertAction("Yes"));
      settle();
      EXPECT_TRUE(std::dynamic_pointer_cast<app::PLLanguageViewController>(nav->topViewController()));
    }
    ASSERT_TRUE(idle());
  }
  // "No" only closes the prompt.
  platform::Application::shared()->setDelegate(std::make_shared<RunFacts>(true, "de"));
  open();
  settle();
  ASSERT_TRUE(person->tapAlertAction("No"));
  settle();
  EXPECT_EQ(alertTitle(), "");
  EXPECT_EQ(nav->topViewController(), screen);
}

// Once the account told that the server refused the session even after a new registration, a failed
// page says so instead of blaming the connection; a page that loads again ends that.
TEST_F(CatalogScreenTest, AFailedPageAfterARefusedSessionSaysSoNotThatTheConnectionIsMissing) {
  open();
  ASSERT_TRUE(person->runUntil([&] { return screen->bookList().size() == 40 && !loading(); }, 20));
  settle();
  platform::NotificationCenter::defaultCenter().post(app::kPLSessionRefusedNotification, {},
                                                     {{app::kPLSessionRefusedSignedOutKey, false}});
  catalogueServer.setBehaviour("getrecs", {.failure = catalogue::Failure::http500, .times = 1});
  person->scroll(table(), 6000);
  ASSERT_TRUE(person->runUntil([&] { return !alertTitle().empty(); }, 20));
  EXPECT_EQ(alertTitle(), "Session refused");
  EXPECT_EQ(person->topAlert()->message().find("connected"), std::string::npos);
  ASSERT_TRUE(person->tapAlertAction("OK"));
  settle();

  pullToRefresh();
  ASSERT_TRUE(person->runUntil([&] { return screen->bookList().size() == 40 && footerShown() && !loading(); }, 20));
  catalogueServer.setBehaviour("getrecs", {.failure = catalogue::Failure::http500, .times = 1});
  person->scroll(table(), 6000);
  ASSERT_TRUE(person->runUntil([&] { return !alertTitle().empty(); }, 20));
  EXPECT_EQ(alertTitle(), "Unable to contact server");
}

TEST_F(CatalogScreenTest, AFailedPageShowsTheAlertKeepsTheRowsAndAsksNothingUntilRefreshed) {
  open();
  ASSERT_TRUE(person->runUntil([&] { return screen->bookList().size() == 40 && !loading(); }, 20));
  settle();
  catalogueServer.setBehaviour("getrecs", {.failure = catalogue::Failure::http500, .times = 1});
  person->scroll(table(), 6000);
  ASSERT_TRUE(person->runUntil([&] { return alertTitle() == "Unable to contact server"; }, 20));
  EXPECT_EQ(person->topAlert()->message(), "Are you connected to the internet?");
  ASSERT_TRUE(person->tapAlertAction("OK"));
  settle();
  EXPECT_EQ(alertTitle(), "");
  EXPECT_EQ(rows(), 40u);
  EXPECT_FALSE(footerShown());
  EXPECT_FALSE(loading());
  person->scroll(table(), 6000);
  settle();
  EXPECT_EQ(offsets("getrecs"), (std::vector<std::string>{"0", "40"})) << "scrolling asks nothing";

  pullToRefresh();
  ASSERT_TRUE(person->runUntil([&] { return offsets("getrecs").size() == 3 && !loading(); }, 20));
  ASSERT_TRUE(person->runUntil([&] { return screen->bookList().size() == 40 && footerShown(); }, 20));
  EXPECT_EQ(offsets("getrecs").back(), "0");
}

// The first page fails while a dialog covers the list (the launch's sign-in card): the alert is shown
// over the dialog, once though two loads heard the failure. Closing the alert asks nothing; closing the
// dialog asks for the page again and fills the list, without a pull. A segment that a failure left empty
// is asked for again when it is chosen again, and the screen shown again does the same.
TEST_F(CatalogScreenTest, AListAFailureLeftEmptyIsAskedForAgainWhenTheListenerComesBack) {
  catalogueServer.setBehaviour("getrecs", {.failure = catalogue::Failure::http500, .held = true, .times = 1});
  open();
  auto card = std::make_shared<platform::ViewController>();
  card->setModalPresentationStyle(platform::ModalPresentationStyle::OverFullScreen);
  nav->presentViewController(card, false);
  catalogueServer.release("getrecs");
  ASSERT_TRUE(person->runUntil([&] { return alertTitle() == "Unable to contact server"; }, 20));
  EXPECT_EQ(person->topAlert()->presentingViewController(), card.get()) << "over the dialog";
  settle();
  EXPECT_FALSE(person->topAlert()->presentedViewController()) << "told once";
  ASSERT_TRUE(person->tapAlertAction("OK"));
  settle();
  EXPECT_EQ(alertTitle(), "");
  EXPECT_EQ(rows(), 0u);
  EXPECT_EQ(offsets("getrecs"), std::vector<std::string>{"0"}) << "closing the alert asks nothing";

  card->dismissViewControllerAnimated(true);
  ASSERT_TRUE(person->runUntil([&] { return rows() == 40u && !loading(); }, 20));
  EXPECT_EQ(offsets("getrecs"), (std::vector<std::string>{"0", "0"}));
  EXPECT_EQ(alertTitle(), "");

  // Authors fail once: chosen again, they are asked for again.
  catalogueServer.setBehaviour("searchauthors", {.failure = catalogue::Failure::http500, .times = 1});
  ASSERT_TRUE(tapSegment(1));
  ASSERT_TRUE(person->runUntil([&] { return alertTitle() == "Unable to contact server"; }, 20));
  ASSERT_TRUE(person->tapAlertAction("OK"));
  ASSERT_TRUE(idle());
  settle();
  EXPECT_EQ(rows(), 0u);
  ASSERT_TRUE(tapSegment(0));
  EXPECT_EQ(rows(), 40u);
  ASSERT_TRUE(tapSegment(1));
  ASSERT_TRUE(person->runUntil([&] { return rows() == 7u && !loading(); }, 20));
  // The first page again, and the next one (the short page does not fill the screen).
  EXPECT_EQ(offsets("searchauthors"), (std::vector<std::string>{"0", "0", "40"}));

  // A failed refresh keeps the rows it had: coming back to them asks nothing.
  catalogueServer.setBehaviour("searchauthors", {.failure = catalogue::Failure::http500, .times = 1});
  pullToRefresh();
  ASSERT_TRUE(person->runUntil([&] { return alertTitle() == "Unable to contact server"; }, 20));
  ASSERT_TRUE(person->tapAlertAction("OK"));
  ASSERT_TRUE(idle());
  settle();
  ASSERT_EQ(rows(), 7u);
  const auto reappear = [&] {
    nav->beginAppearanceTransition(false, false);
    nav->endAppearanceTransition();
    nav->beginAppearanceTransition(true, false);
    nav->endAppearanceTransition();
    settle();
  };
  reappear();
  EXPECT_EQ(offsets("searchauthors"), (std::vector<std::string>{"0", "0", "40", "0"}));

  // Readers fail at once: the screen shown again (its tab chosen again) asks for them again.
  catalogueServer.setBehaviour("searchreaders", {.failure = catalogue::Failure::http500, .times = 1});
  ASSERT_TRUE(tapSegment(2));
  ASSERT_TRUE(person->runUntil([&] { return alertTitle() == "Unable to contact server"; }, 20));
  ASSERT_TRUE(person->tapAlertAction("OK"));
  ASSERT_TRUE(idle());
  settle();
  ASSERT_EQ(rows(), 0u);
  reappear();
  ASSERT_TRUE(person->runUntil([&] { return rows() > 0u && !loading(); }, 20));
  ASSERT_GE(offsets("searchreaders").size(), 2u);
  EXPECT_EQ(offsets("searchreaders")[1], "0");
  EXPECT_EQ(alertTitle(), "");
}

TEST_F(CatalogScreenTest, AuthorsAndReadersOpenTheirScreensAndAWebLinkNamesAnyAuthor) {
  open();
  ASSERT_TRUE(idle());
  screen->showAuthor("Jane Q. Unlisted");
  settle();
  auto author = std::dynamic_pointer_cast<app::PLAuthorViewController>(nav->topViewController());
  ASSERT_TRUE(author);
  EXPECT_EQ(author->author()->name(), "Jane Q. Unlisted");
  ASSERT_TRUE(answered("loadauthor", 1));
  EXPECT_EQ(queries("loadauthor", "author"), std::vector<std::string>{"Jane Q. Unlisted"});
  nav->popViewControllerAnimated(false);
  settle();

  ASSERT_TRUE(tapSegment(1));
  ASSERT_TRUE(person->runUntil([&] { return rows() == 7 && !loading(); }, 20));
  settle();
  ASSERT_TRUE(person->selectRowContaining(table(), "Walt Whitman"));
  settle();
  author = std::dynamic_pointer_cast<app::PLAuthorViewController>(nav->topViewController());
  ASSERT_TRUE(author);
  EXPECT_EQ(author->author()->name(), "Walt Whitman");
  nav->popViewControllerAnimated(false);
  settle();

  ASSERT_TRUE(tapSegment(2));
  ASSERT_TRUE(person->runUntil([&] { return rows() == 3 && !loading(); }, 20));
  settle();
  ASSERT_TRUE(person->selectRowContaining(table(), "Thomas Wren"));
  settle();
  auto reader = std::dynamic_pointer_cast<app::PLReaderViewController>(nav->topViewController());
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->reader()->name(), "Thomas Wren");
  nav->popViewControllerAnimated(false);
  settle();

  // A book row opens its details.
  ASSERT_TRUE(tapSegment(0));
  ASSERT_TRUE(person->selectRowContaining(table(), screen->bookList()[2]->title().value_or("?")));
  settle();
  auto details = std::dynamic_pointer_cast<BookShown>(nav->topViewController());
  ASSERT_TRUE(details);
  EXPECT_EQ(details->book(), screen->bookList()[2]);
}

TEST_F(CatalogScreenTest, AnUnknownSegmentIsAProgrammingError) {
  open();
  ASSERT_TRUE(idle());
  platform::SegmentedControl five({"a", "b", "c", "d", "e"});
  five.setSelectedSegmentIndex(4);
  try {
    screen->selectListing(five);
    ADD_FAILURE() << "no exception";
  } catch (const platform::Exception& e) {
    EXPECT_EQ(e.name(), "RuntimeException");
    EXPECT_EQ(e.reason(), "Unexpected button bar index 4");
  }
}

class CatalogSnapshotTest : public CatalogScreenTest {
 protected:
  bool coversShown() {
    for (const auto& cell : table().visibleCells()) {
      auto bookCell = std::dynamic_pointer_cast<app::PLBookCell>(cell);
      if (bookCell && !bookCell->coverView.lock()->image()) return false;
    }
    return true;
  }
};

TEST_F(CatalogSnapshotTest, TitlesAndAuthors) {
  open();
  ASSERT_TRUE(person->runUntil([&] { return screen->bookList().size() == 40 && !loading(); }, 20));
  for (const auto& book : screen->bookList()) book->setCoverURL(cover(book->bookID()));
  table().reloadData();
  ASSERT_TRUE(person->runUntil([&] { return coversShown(); }, 20));
  person->settle();
  ASSERT_TRUE(person->saveScreenshot((std::filesystem::temp_directory_path() / "pelloran-catalog-titles.png").string()));
  auto titles = platform::Renderer::renderView(*window);
  ASSERT_TRUE(titles);
  EXPECT_TRUE(testsupport::matchesSnapshot(*titles, "app/screens/snapshots/catalog_titles.png",
                                           {.channel = 8, .differingPixels = 0.01}));

  ASSERT_TRUE(tapSegment(1));
  ASSERT_TRUE(person->runUntil([&] { return rows() == 7 && !loading(); }, 20));
  person->settle(1.0);
  ASSERT_TRUE(person->saveScreenshot((std::filesystem::temp_directory_path() / "pelloran-catalog-authors.png").string()));
  auto authors = platform::Renderer::renderView(*window);
  ASSERT_TRUE(authors);
  EXPECT_TRUE(testsupport::matchesSnapshot(*authors, "app/screens/snapshots/catalog_authors.png",
                                           {.channel = 8, .differingPixels = 0.01}));
}

}  // namespace
}  // namespace screenstest
