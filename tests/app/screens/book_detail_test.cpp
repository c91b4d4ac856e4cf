// The book detail screen and its actions, driven through the navigation stack against the stand-in
// catalogue, a real player, the crash reporter's breadcrumb face and a manual clock.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "app/data/controller/books_data_controller.h"
#include "app/data/records/pl_book_list.h"
#include "app/data/records/pl_review.h"
#include "app/screens/author_view_controller.h"
#include "app/screens/book_detail_view_controller.h"
#include "app/screens/caret_view.h"
#include "app/screens/list_cell.h"
#include "app/screens/property_editors.h"
#include "app/screens/review_cell.h"
#include "platform/notifications/notification_center.h"
#include "platform/foundation/exception.h"
#include "platform/uikit/renderer.h"
#include "services/crash/vadizeridar.h"
#include "tests/app/screens/book_detail_fixture.h"
#include "tests/support/loopback_server.h"
#include "tests/support/snapshot.h"

using namespace app;

namespace screenstest {
namespace {

// Drives the book detail screen as a listener would and checks what the screen, the data
// controller, the player and the catalogue server show for it. A test typically opens a book
// through the fixture, taps views, rows or alert actions through person, and runs the loop until a
// condition holds, because details, covers and playback arrive later than the call that asks for
// them. Server behaviours and the device kind are set before the screen opens, since opening
// already sends requests and lays out views. Some states are set straight on the book or the
// screen, followed by a call that redraws.
TEST_F(BookDetailTest, OpeningLoadsDetailsAndSimilarBooksAndLeavesABreadcrumb) {
  open();
  // The line number that follows this text is left out of the search, so moving code in the view
  // controller does not break the test.
  EXPECT_TRUE(sink->has("viewDidLoad line "));
  EXPECT_TRUE(sink->has(" $ Loaded PLBookDetailView for Book 1001 (Pride and Prejudice by"));
  EXPECT_TRUE(detail->loadingBookDetails());
  // The title is there while the details are still loading, so it comes from the book handed over
  // and not from the answer.
  EXPECT_EQ(detail->navigationItem().title, "Pride and Prejudice");
  ASSERT_TRUE(person->runUntil([&] { return !detail->loadingBookDetails() && detail->bookList().size() == 3; }, 20));
  EXPECT_EQ(catalogueServer.requests("getbookdetails").size(), 1u);
  ASSERT_EQ(catalogueServer.requests("getsimilar").size(), 1u);
  EXPECT_EQ(queries("getsimilar", "book").front(), "1001");
  EXPECT_EQ(offsets("getsimilar").front(), "0");
  EXPECT_EQ(detail->book()->chapters().size(), 3u);
  ASSERT_TRUE(detail->navigationItem().rightBarButtonItem());
  EXPECT_EQ(detail->navigationItem().rightBarButtonItem()->systemItem(), platform::BarButtonSystemItem::Action);

  // Row counts per list type; any other index path is a programming error.
  EXPECT_EQ(table().numberOfSections(), 2);
  // Section 0 holds the heading at row 0 and the description at row 1, whichever list is shown
  // below.
  EXPECT_EQ(detail->numberOfRowsInSection(table(), 0), 2);
  EXPECT_EQ(detail->numberOfRowsInSection(table(), 1), 3);
  // The screen is asked directly as the table's data source, so the counts follow the type just
  // set without a reload. Three here is the "Review this book" row plus two reviews.
  detail->setBookDetailType(app::kDetailTypeReviews);
  EXPECT_EQ(detail->numberOfRowsInSection(table(), 1), 3);
  detail->setBookDetailType(app::kDetailTypeSimilar);
  EXPECT_EQ(detail->numberOfRowsInSection(table(), 1), 3);
  // 5 is none of the list types: the section is then empty rather than an error.
  detail->setBookDetailType(5);
  EXPECT_EQ(detail->numberOfRowsInSection(table(), 1), 0);
  try {
    detail->cellForRowAtIndexPath(table(), {2, 0});
    // Reached when the call above returns instead of throwing. Sections are 0 and 1, so {2, 0} is
    // refused, and the reason names it as section, dot, row: "2.0".
    ADD_FAILURE() << "no exception";
  } catch (const platform::Exception& e) {
    EXPECT_EQ(e.name(), "RuntimeException");
    EXPECT_EQ(e.reason(), "Unexpected index path 2.0");
  }
  detail->setBookDetailType(app::kDetailTypeChapters);
}

TEST_F(BookDetailTest, AFailedDetailsRequestShowsTheErrorAndSimilarBooksStillArrive) {
  // Set before open(), which already sends the request.
  catalogueServer.setBehaviour("getbookdetails", {.failure = catalogue::Failure::http500});
  open();
  ASSERT_TRUE(person->runUntil([&] { return person->topAlert() != nullptr; }, 20));
  EXPECT_EQ(person->topAlert()->alertTitle(), "Can not load book");
  ASSERT_TRUE(person->runUntil([&] { return catalogueServer.requests("getsimilar").size() == 1; }, 20));
  ASSERT_TRUE(person->runUntil([&] { return !detail->bookList().empty(); }, 20)) << "similar books append all the same";
  // A failed request leaves the loading flag set, so waiting for it to clear, as openLoaded()
  // does, would run out here.
  EXPECT_TRUE(detail->loadingBookDetails());
  ASSERT_TRUE(person->tapAlertAction("OK"));
  // Dismissing the alert also leaves the page: the stack is back at the search screen below it.
  ASSERT_TRUE(person->runUntil([&] { return nav->topViewController() == root; }));
}

TEST_F(BookDetailTest, ListsSwitchWithTheCaretAndRowsDoWhatTheyShow) {
  openLoaded();
  // Chapters: "Read by" only for the chapter read by someone else.
  auto rows = person->visibleRows(table());
  // visibleRows runs through both sections in one list: 0 is the heading, 1 the description, and 2
  // to 4 are the three chapters. So rows[4] is the cell at {1, 2}.
  ASSERT_GE(rows.size(), 5u);
  EXPECT_NE(rows[2].find("Chapter 1"), std::string::npos) << rows[2];
  EXPECT_EQ(rows[2].find("Read by"), std::string::npos) << rows[2];
  EXPECT_NE(rows[4].find("Read by Thomas Wren"), std::string::npos) << rows[4];

  // Reviews: "Review this book", then the two reviews.
  auto description = table().cellForRowAtIndexPath({0, 1});
  auto caret = std::dynamic_pointer_cast<app::CaretView>(description->viewWithTagShared(app::kDescriptionCaret));
  ASSERT_TRUE(caret);
  // The caret hangs on the button of the shown list, and that button's tag is the list type, so
  // the tag tells which list the caret points at.
  EXPECT_EQ(caret->attachedView()->tag(), app::kDetailTypeChapters);
  selectList(app::kDetailTypeReviews);
  EXPECT_EQ(detail->bookDetailType(), app::kDetailTypeReviews);
  EXPECT_EQ(caret->attachedView()->tag(), app::kDetailTypeReviews);
  rows = person->visibleRows(table());
  EXPECT_NE(rows[2].find("Review this book"), std::string::npos);
  EXPECT_NE(rows[3].find("Lovely reading"), std::string::npos);
  EXPECT_EQ(table().numberOfRowsInSection(1), 3);
  // The shown list's button again changes nothing.
  auto shownCell = table().cellForRowAtIndexPath({1, 1});
  selectList(app::kDetailTypeReviews);
  // Compares pointers: the row keeps the very cell it had before the second tap.
  EXPECT_EQ(table().cellForRowAtIndexPath({1, 1}), shownCell);

  // "Review this book" opens the editor with the book.
  ASSERT_TRUE(person->selectRow(table(), {1, 0}));
  settle();
  auto editor = std::dynamic_pointer_cast<ReviewEditorStandIn>(nav->topViewController());
  ASSERT_TRUE(editor);
  EXPECT_EQ(editor->book_, detail->book());
  // The tapped row does not stay selected once its screen has opened.
  EXPECT_FALSE(table().indexPathForSelectedRow());
  nav->popViewControllerAnimated(false);
  // The pop has to finish before the next tap, or the tap could land while the editor is still
  // leaving.
  person->settle(1.0);

  // Similar books: a row opens that book.
  selectList(app::kDetailTypeSimilar);
  // Similar books have no extra first row, so row 1 is bookList()[1]; in the reviews list row 0 is
  // the invitation to write one.
  ASSERT_TRUE(person->selectRow(table(), {1, 1}));
  settle();
  auto similar = std::dynamic_pointer_cast<app::PLBookDetailViewController>(nav->topViewController());
  ASSERT_TRUE(similar);
  // The similar book gets a screen of its own on the stack, so going back finds this page with its
  // list as it was.
  ASSERT_NE(similar, detail);
  EXPECT_EQ(similar->book(), detail->bookList()[1]);
  nav->popViewControllerAnimated(false);
  person->settle(1.0);

  // Chapters: a row plays the book from that chapter.
  selectList(app::kDetailTypeChapters);
  ASSERT_TRUE(person->selectRow(table(), {1, 1}));
  ASSERT_TRUE(person->runUntil([&] { return player->isPlaying(); }, 20));
  EXPECT_EQ(player->currentBook(), detail->book());
  // Chapter identifiers count from 0 here: row 1, the second chapter, has identifier 1.
  EXPECT_EQ(player->currentChapter()->chapterId(), 1);
  // The heading follows the player: playing hides the listen button; paused shows "RESUME" after a position.
  ASSERT_TRUE(person->runUntil([&] { return headingView<platform::Button>(app::kHeadingListen)->isHidden(); }));
  // 2 is the state while this book plays, 0 the state once it is paused; the listen button is
  // hidden in the first and shown in the second.
  EXPECT_EQ(detail->getPlaybackState(), 2);
  player->pause();
  ASSERT_TRUE(person->runUntil([&] { return !headingView<platform::Button>(app::kHeadingListen)->isHidden(); }));
  EXPECT_EQ(detail->getPlaybackState(), 0);
}

// Similar books that could not be fetched say so in their one row, which opens nothing; choosing the
// list again once the server is back asks again. A book without similar books has a blank row.
TEST_F(BookDetailTest, TheSimilarListWithoutBooksHasOneRowThatOpensNothing) {
  const auto placeholder = [&] {
    auto cell = table().cellForRowAtIndexPath({1, 0});
    auto label = cell ? std::dynamic_pointer_cast<platform::Label>(cell->viewWithTagShared(1)) : nullptr;
    // A missing label gives its own text, because the last check expects an empty one and must not
    // pass when there is no label at all.
    return label ? label->text() : std::string("(no label)");
  };
  catalogueServer.setBehaviour("getsimilar", {.failure = catalogue::Failure::drop});
  open();
  // openLoaded() would not do: it waits for similar books, and here none come.
  ASSERT_TRUE(person->runUntil([&] { return !detail->loadingBookDetails(); }, 20));
  ASSERT_TRUE(person->runUntil([&] { return !catalogueServer.requests("getsimilar").empty(); }, 20));
  settle();
  selectList(app::kDetailTypeSimilar);
  // One row although bookList() is empty: the row carries the message.
  EXPECT_EQ(table().numberOfRowsInSection(1), 1);
  ASSERT_TRUE(person->runUntil([&] { return placeholder() == "Unable to contact server"; }, 20)) << placeholder();
  // Unlike failed details, a failed similar request raises no alert and leaves the page open.
  EXPECT_FALSE(person->topAlert());
  ASSERT_TRUE(person->selectRow(table(), {1, 0}));
  settle();
  EXPECT_EQ(nav->topViewController(), detail);

  // Back: the chapters and then the similar books again; they are asked for once more and shown.
  catalogueServer.clearBehaviours();
  // Emptied so that the counts below cover the list changes alone and not the request that failed.
  catalogueServer.clearRequests();
  // The chapters have to come in between: the button of the list already shown does nothing, so it
  // would not ask again.
  selectList(app::kDetailTypeChapters);
  EXPECT_TRUE(catalogueServer.requests("getsimilar").empty()) << "the chapters ask for nothing";
  selectList(app::kDetailTypeSimilar);
  ASSERT_TRUE(person->runUntil([&] { return detail->bookList().size() == 3; }, 20));
  EXPECT_EQ(catalogueServer.requests("getsimilar").size(), 1u);
  EXPECT_EQ(table().numberOfRowsInSection(1), 3);
  selectList(app::kDetailTypeChapters);
  selectList(app::kDetailTypeSimilar);
  // The list now holds three books, so coming back to it shows them without a second request.
  EXPECT_EQ(catalogueServer.requests("getsimilar").size(), 1u) << "books shown are not asked for again";

  // An answer without books: one blank row.
  catalogueServer.clearRequests();
  // From here detail, and with it table() and placeholder, mean the new page.
  open(6100, "Unread Verses");
  ASSERT_TRUE(answered("getsimilar", 1));
  settle();
  selectList(app::kDetailTypeSimilar);
  EXPECT_EQ(table().numberOfRowsInSection(1), 1);
  // The row count is the same as after a failure; the blank text is what tells "none" from "could
  // not ask".
  EXPECT_EQ(placeholder(), "");
}

// One author and reader to put on the book, with the links and the reader line the heading must
// then show. An unset reader and an empty one differ: the first leaves the line empty, the second
// gives "Read by " with nothing after it.
struct HeadingCase {
  const char* name;
  std::optional<std::string> author, reader;
  bool authorLinked, readerLinked;
  std::string readerLine;
};

TEST_F(BookDetailTest, TheHeadingLinksOnlyRealPeople) {
  openLoaded();
  const HeadingCase cases[] = {
      {"linked", "Jane Austen", "Margaret Ellery", true, true, "Read by Margaret Ellery"},
      {"various", "Various", "Pelloran Volunteers", false, false, "Read by Pelloran Volunteers"},
      {"anonymous, no reader", "Anonymous", std::nullopt, false, false, ""},
      {"empty", "", "", false, false, "Read by "},
  };
  auto book = detail->book();
  for (const auto& c : cases) {
    // Names the case in a failure message, since all cases share the checks below.
    SCOPED_TRACE(c.name);
    book->setAuthor(c.author);
    book->setReader(c.reader);
    // The names are changed on the record behind the screen's back; the reload makes the heading
    // read them again.
    table().reloadData();
    person->settle(0.1);
    auto author = headingView<platform::Label>(app::kHeadingAuthor);
    auto reader = headingView<platform::Label>(app::kHeadingReader);
    ASSERT_TRUE(author && reader);
    EXPECT_EQ(author->text(), c.author.value_or(""));
    // A link is a tap recogniser together with the blue colour. Names such as "Various" and
    // "Anonymous" stay dark grey and take no tap.
    EXPECT_EQ(author->gestureRecognizers().size(), c.authorLinked ? 1u : 0u);
    EXPECT_EQ(author->textColor(), c.authorLinked ? platform::Color::systemBlue() : platform::Color::darkGray());
    EXPECT_EQ(reader->text(), c.readerLine);
    if (c.reader) {
      EXPECT_EQ(reader->gestureRecognizers().size(), c.readerLinked ? 1u : 0u);
    }
  }
  // Tapping a linked author opens the author's screen for that name.
  book->setAuthor(std::string("Jane Austen"));
  book->setReader(std::string("Margaret Ellery"));
  table().reloadData();
  // The second reload is deliberate: it fills the heading once more, so a recogniser added on each
  // fill would make the count below 2.
  table().reloadData();
  person->settle(0.1);
  auto author = headingView<platform::Label>(app::kHeadingAuthor);
  ASSERT_EQ(author->gestureRecognizers().size(), 1u) << "one recogniser however often the heading is filled";
  ASSERT_TRUE(person->tap(*author));
  settle();
  auto authorScreen = std::dynamic_pointer_cast<app::PLAuthorViewController>(nav->topViewController());
  ASSERT_TRUE(authorScreen);
  EXPECT_EQ(authorScreen->author()->name(), "Jane Austen");
  nav->popViewControllerAnimated(false);
  person->settle(1.0);
  // The label is looked up afresh, as the heading may have been filled again while the author's
  // screen covered it.
  ASSERT_TRUE(person->tap(*headingView<platform::Label>(app::kHeadingReader)));
  settle();
  auto readerScreen = std::dynamic_pointer_cast<app::PLReaderViewController>(nav->topViewController());
  ASSERT_TRUE(readerScreen);
  EXPECT_EQ(readerScreen->reader()->name(), "Margaret Ellery");
}

TEST_F(BookDetailTest, ListenAndSaveButtonsFollowTheBook) {
  openLoaded();
  EXPECT_EQ(listenTitle(), "LISTEN");
  EXPECT_EQ(saveTitle(), "Save");
  auto listen = headingView<platform::Button>(app::kHeadingListen);
  EXPECT_DOUBLE_EQ(listen->layer()->borderWidth(), 1.0);
  EXPECT_DOUBLE_EQ(listen->layer()->cornerRadius(), 5.0);
  detail->book()->setCurrentPosition(12);
  // Called five times here and three more times below, so the constraint count further down would
  // be well above 1 if each call added its own.
  for (int i = 0; i < 5; ++i) detail->updatePlayButton();
  EXPECT_EQ(listenTitle(), "RESUME");
  // The start of a later chapter is a place too; the book's start is not.
  detail->book()->setCurrentPosition(0);
  detail->book()->setCurrentChapter(1);
  detail->updatePlayButton();
  EXPECT_EQ(listenTitle(), "RESUME");
  detail->book()->setCurrentChapter(0);
  detail->updatePlayButton();
  EXPECT_EQ(listenTitle(), "LISTEN");
  // A place within the first chapter again, so the button is last set up with the longer "RESUME"
  // title before its constraints are counted.
  detail->book()->setCurrentPosition(12);
  detail->updatePlayButton();
  std::size_t minimums = 0;
  for (const auto& constraint : listen->constraints()) {
    // Counts just the "at least" constraints; the button may carry others, which do not matter
    // here.
    minimums += constraint->relation == platform::LayoutRelation::GreaterThanOrEqual ? 1 : 0;
  }
  EXPECT_EQ(minimums, 1u) << "one minimum-width constraint however often the buttons are set up";

  // Download buttons by download status.
  for (auto [status, downloadShown, removeShown] : std::vector<std::tuple<int, bool, bool>>{{0, true, false}, {1, true, true}, {2, false, true}}) {
    // 0 means nothing downloaded, 1 partly, 2 the whole book. A partly downloaded book shows both
    // buttons, since it can be completed as well as removed.
    detail->book()->setDownloadStatus(status);
    // Brings the heading's buttons in line with the status; setting the status alone is not relied
    // on to redraw them.
    detail->updateChapterRows(nullptr);
    EXPECT_EQ(!headingView<platform::Button>(app::kHeadingDownload)->isHidden(), downloadShown) << status;
    EXPECT_EQ(!headingView<platform::Button>(app::kHeadingRemove)->isHidden(), removeShown) << status;
    EXPECT_TRUE(headingView<platform::Button>(app::kHeadingProgress)->isHidden());
  }
  detail->book()->setDownloadStatus(0);

  // "Lists" while a favourite or an own list holds the book.
  controller->starBook(detail->book());
  detail->updatePlayButton();
  EXPECT_EQ(saveTitle(), "Lists");
  // starBook toggles: this second call takes the favourite away, so the "Lists" that follows comes
  // from the own list alone.
  controller->starBook(detail->book());
  auto list = controller->newBookList();
  list->setIsOwned(true);
  list->setName(std::string("Road Trip"));
  // Lists hold book identifiers as strings, so the number 1001 is written "1001" here.
  list->setBookIds(platform::Array{platform::Value("1001")});
  controller->saveData();
  detail->updatePlayButton();
  EXPECT_EQ(saveTitle(), "Lists");
  // The list still exists but no longer holds the book, and that is enough for "Save" to come
  // back.
  list->setBookIds(platform::Array{});
  detail->updatePlayButton();
  EXPECT_EQ(saveTitle(), "Save");
  // The favourite went to the server and came back off it.
  EXPECT_TRUE(answered("star", 1));
  EXPECT_TRUE(answered("unstar", 1));
}

// A book's page open while the account that placed the book signs out draws its button again once the
// account's records have left: the place was the account's, and the page says LISTEN.
TEST_F(BookDetailTest, AnOpenPageSaysListenOnceTheAccountThatPlacedTheBookHasLeft) {
  openLoaded();
  // Atomic because the observer is registered without a queue and may be called on a thread other
  // than the one that waits.
  std::atomic<bool> launched{false};
  auto& center = platform::NotificationCenter::defaultCenter();
  const auto observer = center.addObserverForName(app::kPLLaunchDataNotification, nullptr, nullptr,
                                                  [&](const platform::Notification&) { launched = true; });
  controller->sendZuderuToken("account-x-token", "x@example.com");
  // The place is set after the account's launch data has arrived, so that it is made while the
  // account is signed in.
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return launched.load(); }, 60));
  // The observer writes to a local variable, so it must be gone before the test returns.
  center.removeObserver(observer);
  detail->book()->setCurrentChapter(1);
  detail->book()->setCurrentPosition(12);
  controller->saveData();
  detail->updatePlayButton();
  ASSERT_EQ(listenTitle(), "RESUME");

  controller->signOut();
  // Checked at once, with no wait and no call to updatePlayButton: by the time signOut returns,
  // the open page must have redrawn its button.
  EXPECT_EQ(listenTitle(), "LISTEN");
}

TEST_F(BookDetailTest, ListenWhileLoadingWaitsForTheDetailsAndStopsWhenCovered) {
  // Holds back one details answer for 1500 ms, which leaves time to tap while the page is still
  // loading.
  catalogueServer.setBehaviour("getbookdetails", {.delay = std::chrono::milliseconds(1500), .times = 1});
  open();
  ASSERT_TRUE(detail->loadingBookDetails());
  ASSERT_TRUE(person->tap(*headingView<platform::Button>(app::kHeadingListen)));
  // Long enough for the waiting tap to try again, yet the details are still out, so nothing may
  // start.
  person->settle(0.35);
  EXPECT_FALSE(player->currentBook()) << "nothing plays while the details load";
  ASSERT_TRUE(person->runUntil([&] { return !detail->loadingBookDetails(); }, 30));
  const double arrived = clock->now();
  ASSERT_TRUE(person->runUntil([&] { return player->currentBook() != nullptr; }, 5));
  // Playback follows from the first tap, at most 0.15 on the test's clock after the details
  // arrived; nobody taps again.
  EXPECT_LE(clock->now() - arrived, 0.15);
  player->pause();
  // The listen button is hidden while the book plays, so the pause has to reach the heading before
  // the next tap.
  ASSERT_TRUE(person->runUntil([&] { return !headingView<platform::Button>(app::kHeadingListen)->isHidden(); }));

  // A book with no chapters retries while shown; once covered the retry only leaves a breadcrumb.
  detail->book()->setChapters({});
  ASSERT_TRUE(person->tap(*headingView<platform::Button>(app::kHeadingListen)));
  person->settle(0.5);
  // While the page is on top it keeps trying quietly; the breadcrumb may appear after it has been
  // covered and not before.
  EXPECT_FALSE(sink->has("Aborting play request"));
  // Any screen on top will do: what ends the retries is that the page is no longer the visible
  // one.
  nav->pushViewController(std::make_shared<platform::ViewController>(), false);
  ASSERT_TRUE(person->runUntil([&] { return sink->has("Aborting play request - we are not the visible view controller"); }));
  EXPECT_TRUE(sink->has("resumePlay line "));
}

TEST_F(BookDetailTest, SavingToListsAndToANewList) {
  openLoaded();
  auto list = controller->newBookList();
  list->setIsOwned(true);
  list->setName(std::string("Road Trip"));
  // The list already holds another book, which shows that adding appends: {1002} becomes {1002,
  // 1001}.
  list->setBookIds(platform::Array{platform::Value("1002")});
  controller->saveData();
  auto save = headingView<platform::Button>(app::kHeadingSave);
  ASSERT_TRUE(person->tap(*save));
  settle();
  auto sheet = person->topAlert();
  ASSERT_TRUE(sheet);
  EXPECT_EQ(sheet->alertTitle(), "Save Book");
  EXPECT_EQ(sheet->message(), "Easily find favorite books by saving to a list");
  std::vector<std::string> titles;
  for (const auto& action : sheet->actions()) titles.push_back(action->title());
  // The order counts: favourites, then the own list by name, then a new list, and Cancel last.
  EXPECT_EQ(titles, (std::vector<std::string>{"Add to Favorites", "Add to Road Trip", "Add to New List", "Cancel"}));
  ASSERT_TRUE(person->tapAlertAction("Add to Road Trip"));
  settle();
  EXPECT_EQ(list->bookIds(), (platform::Array{platform::Value("1002"), platform::Value("1001")}));
  // No unsaved changes are left: the action saves the list itself.
  EXPECT_FALSE(list->hasChanges());
  EXPECT_EQ(saveTitle(), "Lists");

  ASSERT_TRUE(person->tap(*save));
  settle();
  // The same list now offers "Remove", because the titles are made from what each list holds when
  // the sheet opens.
  ASSERT_TRUE(person->tapAlertAction("Remove from Road Trip"));
  settle();
  EXPECT_EQ(list->bookIds(), (platform::Array{platform::Value("1002")}));
  EXPECT_EQ(saveTitle(), "Save");

  // A new list holding only the book; cancelled, nothing.
  const auto before = controller->userBookListsForQuery(std::nullopt).size();
  ASSERT_TRUE(person->tap(*save));
  settle();
  ASSERT_TRUE(person->tapAlertAction("Add to New List"));
  settle();
  // The editor is presented inside a navigation controller of its own, so it is reached through
  // that controller's first screen.
  auto editorNav = std::dynamic_pointer_cast<platform::NavigationController>(detail->presentedViewController());
  ASSERT_TRUE(editorNav);
  auto editor = std::dynamic_pointer_cast<app::PLListPropertyEditorViewController>(editorNav->viewControllers().front());
  ASSERT_TRUE(editor);
  editor->cancel();
  settle();
  // Cancelling leaves no empty list behind: the number of lists is what it was before the sheet
  // opened.
  EXPECT_EQ(controller->userBookListsForQuery(std::nullopt).size(), before);
  ASSERT_TRUE(person->tap(*save));
  settle();
  ASSERT_TRUE(person->tapAlertAction("Add to New List"));
  settle();
  // Looked up again, because the second choice presents a new editor and the first one was
  // dismissed.
  editorNav = std::dynamic_pointer_cast<platform::NavigationController>(detail->presentedViewController());
  ASSERT_TRUE(editorNav);
  editor = std::dynamic_pointer_cast<app::PLListPropertyEditorViewController>(editorNav->viewControllers().front());
  ASSERT_TRUE(person->typeInto(*editor->nameField.lock(), "Bedtime"));
  // done() answers true when it accepts the name typed above.
  EXPECT_TRUE(editor->done());
  settle();
  auto lists = controller->userBookListsForQuery(std::nullopt);
  ASSERT_EQ(lists.size(), before + 1);
  // Without this flag the loop would pass even if no list had the new name.
  bool found = false;
  for (const auto& l : lists) {
    if (l->name() == "Bedtime") {
      found = true;
      EXPECT_EQ(l->bookIds(), (platform::Array{platform::Value("1001")}));
    }
  }
  EXPECT_TRUE(found);
}

TEST_F(BookDetailTest, DownloadAlertsCarryTheirTexts) {
  openLoaded();
  ASSERT_TRUE(person->tap(*headingView<platform::Button>(app::kHeadingDownload)));
  settle();
  auto alert = person->topAlert();
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->alertTitle(), "Download Book?");
  EXPECT_EQ(alert->message(), "After downloading a book, you can listen to it without a network connection.");
  ASSERT_TRUE(person->tapAlertAction("Cancel"));
  person->settle(1.0);
  // Cancel must not start anything: the page's downloading flag stays down.
  EXPECT_FALSE(detail->downloading());

  // While a whole-book download runs (its first chapter held by the server), "Yes" on "Cancel
  // download?" hides the progress at once.
  auto chapterServer = testsupport::LoopbackServer::startHTTP();
  // The answer is held back, so the chapter keeps downloading for as long as the test needs it to.
  chapterServer->route("/held.wav", {.held = true});
  auto running = detail->book()->chapters().front();
  // The link has to change before the download starts, since the transfer is made from it.
  running->setLink(chapterServer->url("/held.wav"));
  controller->downloadChapter(running);
  ASSERT_TRUE(controller->isChapterDownloading(running));
  // The chapter was started through the controller and not through the heading's button, so the
  // page's own flag for a whole-book download is set by hand.
  detail->setDownloading(true);
  detail->updateChapterRows(nullptr);
  // Progress takes the place of the download button: one is shown and the other hidden while the
  // book downloads.
  auto progress = headingView<platform::Button>(app::kHeadingProgress);
  ASSERT_FALSE(progress->isHidden());
  EXPECT_TRUE(headingView<platform::Button>(app::kHeadingDownload)->isHidden());
  ASSERT_TRUE(person->tap(*progress));
  settle();
  alert = person->topAlert();
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->alertTitle(), "Cancel download?");
  EXPECT_EQ(alert->message(), "Are you sure you want to cancel downloading book?");
  ASSERT_TRUE(person->tapAlertAction("Yes"));
  settle();
  EXPECT_FALSE(detail->downloading());
  EXPECT_TRUE(headingView<platform::Button>(app::kHeadingProgress)->isHidden());

  // Says partly downloaded without any files, just to bring up the remove button; the alert is
  // then cancelled, so nothing is deleted.
  detail->book()->setDownloadStatus(1);
  table().reloadData();
  settle();
  ASSERT_TRUE(person->tap(*headingView<platform::Button>(app::kHeadingRemove)));
  settle();
  alert = person->topAlert();
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->alertTitle(), "Delete downloaded files");
  EXPECT_EQ(alert->message(), "Remove all downloads for this book?");
  // The deleting action stands first and is marked destructive.
  EXPECT_EQ(alert->actions()[0]->style(), platform::AlertActionStyle::Destructive);
  ASSERT_TRUE(person->tapAlertAction("Cancel"));
  settle();

  // The chapter sheets.
  auto chapterCell = table().cellForRowAtIndexPath({1, 0});
  ASSERT_TRUE(chapterCell);
  // Only the tapped view is passed; the chapter is worked out from the row it sits in. Row 0 of
  // the chapters gives "Chapter 1" in both sheets.
  detail->cancelDownloadChapter(*chapterCell->viewWithTagShared(app::kChapterProgress));
  settle();
  alert = person->topAlert();
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->alertTitle(), "");
  // The sentence ends in the word "chapter" followed by the title, which itself begins with
  // "Chapter", hence the word twice.
  EXPECT_EQ(alert->message(), "Would you like to cancel the download for chapter Chapter 1");
  // The harmless answer stands first in both chapter sheets.
  EXPECT_EQ(alert->actions()[0]->title(), "No");
  EXPECT_EQ(alert->actions()[1]->title(), "Yes");
  ASSERT_TRUE(person->tapAlertAction("No"));
  settle();
  detail->deleteChapter(*chapterCell->viewWithTagShared(app::kChapterDelete));
  settle();
  alert = person->topAlert();
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->message(), "Chapter 1");
  EXPECT_EQ(alert->actions()[0]->title(), "Cancel");
  EXPECT_EQ(alert->actions()[1]->title(), "Delete Download");
  ASSERT_TRUE(person->tapAlertAction("Cancel"));
  settle();
}

TEST_F(BookDetailTest, TheDescriptionTogglesBetweenAnExcerptAndTheWholeText) {
  openLoaded();
  // Finds the label's height constraint by its constant of 100 and leaves the relation out of the
  // search, since the relation is what the toggle changes. It looks in the current cell each time,
  // because the row may have been redrawn, and gives null when there is none.
  auto heightConstraint = [&]() -> std::shared_ptr<platform::LayoutConstraint> {
    auto label = table().cellForRowAtIndexPath({0, 1})->viewWithTagShared(app::kDescriptionLabel);
    std::shared_ptr<platform::LayoutConstraint> found;
    for (const auto& c : label->constraints()) {
      if (c->firstAttribute == platform::LayoutAttribute::Height && c->constant == 100) found = c;
    }
    return found;
  };
  auto constraint = heightConstraint();
  ASSERT_TRUE(constraint);
  // Equal to 100 cuts the text to an excerpt; "at least 100" lets the label grow to the whole
  // text. The constant stays the same in both modes.
  EXPECT_EQ(constraint->relation, platform::LayoutRelation::Equal);
  // Below the required priority of 1000, so the layout may give way on this height instead of
  // reporting a conflict.
  EXPECT_DOUBLE_EQ(constraint->priority, 900);
  auto label = std::dynamic_pointer_cast<platform::Label>(table().cellForRowAtIndexPath({0, 1})->viewWithTagShared(app::kDescriptionLabel));
  EXPECT_NE(label->attributedText()->string().find("mother's schemes & a proud"), std::string::npos);
  ASSERT_TRUE(person->selectRow(table(), {0, 1}));
  settle();
  EXPECT_EQ(detail->bookDescriptionMode(), 1);
  EXPECT_EQ(heightConstraint()->relation, platform::LayoutRelation::GreaterThanOrEqual);
  ASSERT_TRUE(person->selectRow(table(), {0, 1}));
  settle();
  EXPECT_EQ(detail->bookDescriptionMode(), 0);
  EXPECT_EQ(heightConstraint()->relation, platform::LayoutRelation::Equal);
  // The heading ignores taps.
  ASSERT_TRUE(person->selectRow(table(), {0, 0}));
  settle();
  EXPECT_EQ(nav->topViewController(), detail);
  EXPECT_FALSE(table().indexPathForSelectedRow());
}

TEST_F(BookDetailTest, SharingTheBook) {
  // The identifier is above 2147483647, the largest signed 32-bit number, so a narrowing anywhere
  // on the way would show in the shared link.
  openLoaded(3000000001);
  detail->shareBook();
  ASSERT_TRUE(person->runUntil([&] { return std::dynamic_pointer_cast<platform::ActivityViewController>(detail->presentedViewController()) != nullptr; }, 20));
  auto sheet = std::dynamic_pointer_cast<platform::ActivityViewController>(detail->presentedViewController());
  // Text, picture and link, in that order.
  ASSERT_EQ(sheet->activityItems().size(), 3u);
  EXPECT_EQ(sheet->activityItems()[0].stringValue(), "Jane Austen: Persuasion");
  EXPECT_TRUE(sheet->activityItems()[1].asObject());
  // The same object and not just an equal picture: the bundled cover stands in when the book's own
  // cannot be loaded.
  EXPECT_EQ(sheet->activityItems()[1].asObject(), std::static_pointer_cast<platform::Object>(platform::Assets::imageNamed("default_cover")))
      << "the catalogue's cover address cannot be read here";
  EXPECT_EQ(sheet->activityItems()[2].stringValue(), "https://books.pelloran.example/book/3000000001");
  // The first sheet has to go, or the wait for the second one would be met by it at once.
  detail->dismissViewControllerAnimated(false);
  settle();

  // A cover that loads is shared; a book without author shares ": " and the title.
  detail->book()->setCoverURL(cover(3000000001));
  // With no author the separator still stays, so the text begins with ": ".
  detail->book()->setAuthor(std::nullopt);
  detail->shareBook();
  ASSERT_TRUE(person->runUntil([&] { return std::dynamic_pointer_cast<platform::ActivityViewController>(detail->presentedViewController()) != nullptr; }, 20));
  sheet = std::dynamic_pointer_cast<platform::ActivityViewController>(detail->presentedViewController());
  EXPECT_EQ(sheet->activityItems()[0].stringValue(), ": Persuasion");
  // Both checks are needed: the item must differ from the bundled cover and still be a picture.
  EXPECT_NE(sheet->activityItems()[1].asObject(), std::static_pointer_cast<platform::Object>(platform::Assets::imageNamed("default_cover")));
  EXPECT_TRUE(std::dynamic_pointer_cast<platform::Image>(sheet->activityItems()[1].asObject()));
}

TEST_F(BookDetailTest, AfterTheScreenFirstLeftAListChangeNoLongerReloadsIt) {
  openLoaded();
  auto first = table().cellForRowAtIndexPath({1, 0});
  // Posted before the page has ever been covered; the row must still have a cell afterwards.
  platform::NotificationCenter::defaultCenter().post(app::kBooklistChangedNotification);
  EXPECT_NE(table().cellForRowAtIndexPath({1, 0}), nullptr);
  const auto created = table().cellsCreated();
  // Covering the page once is what ends its interest in list changes; coming back does not renew
  // it.
  nav->pushViewController(std::make_shared<platform::ViewController>(), false);
  settle();
  nav->popViewControllerAnimated(false);
  person->settle(1.0);
  // Emptied to make a reload visible: the table keeps its count of 3 until it reloads, and would
  // then have no chapter rows.
  detail->book()->setChapters({});
  platform::NotificationCenter::defaultCenter().post(app::kBooklistChangedNotification);
  EXPECT_EQ(table().numberOfRowsInSection(1), 3) << "not reloaded";
  (void)first;
  (void)created;
}

TEST_F(BookDetailTest, ReviewCellsShowStyledTextAndStars) {
  auto cell = app::PLReviewCell::make();
  // The cell holds its labels and stars weakly, so each must still be alive inside the finished
  // cell.
  ASSERT_TRUE(cell->titleLabel.lock() && cell->authorLabel.lock() && cell->reviewLabel.lock() && cell->rateView.lock());
  auto review = controller->managedObjectContext()->insertNewObject<PLReview>(PLReview::kEntityName);
  // Titles, names and texts may carry markup and entities; the cell shows the plain result, so
  // "&amp;" becomes "&" and the tags disappear.
  review->setTitle(std::string("Tea &amp; Sympathy"));
  review->setReviewerName(std::string("<b>bookworm</b>"));
  review->setText(std::string("<p>First part.</p><p>Second part.</p>"));
  review->setRating(platform::Value(4.5));
  cell->setReview(review);
  EXPECT_EQ(cell->titleLabel.lock()->attributedText()->string(), "Tea & Sympathy");
  EXPECT_EQ(cell->authorLabel.lock()->attributedText()->string(), "bookworm");
  const std::string text = cell->reviewLabel.lock()->attributedText()->string();
  EXPECT_NE(text.find("First part."), std::string::npos);
  EXPECT_NE(text.find("\n"), std::string::npos) << "paragraphs stay apart: " << text;
  auto font = cell->reviewLabel.lock()->attributedText()->attributesAt(0).font;
  ASSERT_TRUE(font);
  // The styled text takes the label's own size and not a default one from the markup.
  EXPECT_DOUBLE_EQ(font->pointSize(), cell->reviewLabel.lock()->font().pointSize());
  auto stars = cell->rateView.lock();
  EXPECT_FLOAT_EQ(stars->rating(), 4.5f);
  // 4.5 stars fill the images at index 0 to 3 and leave index 4 half filled.
  EXPECT_EQ(stars->imageViews()[3]->image(), stars->fullSelectedImage());
  EXPECT_EQ(stars->imageViews()[4]->image(), stars->halfSelectedImage());
  // A review without a rating, put into the same cell, has to clear all the stars left from the
  // 4.5 before it.
  auto unrated = controller->managedObjectContext()->insertNewObject<PLReview>(PLReview::kEntityName);
  cell->setReview(unrated);
  for (const auto& star : stars->imageViews()) EXPECT_EQ(star->image(), stars->notSelectedImage());
}

TEST(SetAsLinkTest, MarksOnlyTheFirstOccurrence) {
  platform::AttributedString text("read more, then read more");
  // "read more" is nine characters long, so the link covers 0 to 8. Index 9 is the comma and 16
  // the start of the second "read more"; both must stay without a link.
  EXPECT_TRUE(app::setAsLink(text, "read more", "https://example.org/a"));
  EXPECT_EQ(text.attributesAt(0).link, "https://example.org/a");
  EXPECT_EQ(text.attributesAt(8).link, "https://example.org/a");
  EXPECT_FALSE(text.attributesAt(9).link.has_value());
  EXPECT_FALSE(text.attributesAt(16).link.has_value());
  const auto before = text;
  EXPECT_FALSE(app::setAsLink(text, "absent", "https://example.org/b"));
  // A text that is not found gives false and leaves the string, with the link already set, as it
  // was.
  EXPECT_EQ(text, before);
}

}  // namespace
}  // namespace screenstest
namespace screenstest {
namespace {

TEST_F(BookDetailTest, SnapshotsOfTheChapterAndReviewLists) {
  openLoaded();
  detail->book()->setCoverURL(cover(1001));
  table().reloadData();
  // The picture is taken once the real cover is in place. A missing image and either bundled cover
  // all mean it is still loading, and a snapshot then would depend on timing.
  ASSERT_TRUE(person->runUntil([&] {
    auto view = headingView<platform::ImageView>(app::kHeadingCover);
    return view && view->image() && view->image() != platform::Assets::imageNamed("default_cover") &&
           view->image() != platform::Assets::imageNamed("default_cover_large");
  }, 20));
  settle();
  auto image = platform::Renderer::renderView(*window);
  ASSERT_TRUE(image);
  // Small differences in drawing are let through by the two tolerances, one for a colour channel
  // and one for the share of pixels that may differ.
  EXPECT_TRUE(testsupport::matchesSnapshot(*image, "app/screens/snapshots/book_detail_chapters.png", {.channel = 8, .differingPixels = 0.01}));
  selectList(app::kDetailTypeReviews);
  // Gives the new list time to finish appearing before the window is drawn a second time.
  person->settle(1.0);
  image = platform::Renderer::renderView(*window);
  ASSERT_TRUE(image);
  EXPECT_TRUE(testsupport::matchesSnapshot(*image, "app/screens/snapshots/book_detail_reviews.png", {.channel = 8, .differingPixels = 0.01}));
}

}  // namespace
}  // namespace screenstest
namespace screenstest {
namespace {

// On a tablet the share sheet is a popover at the share button that was clicked, under it, not at the
// window's top left.
TEST_F(BookDetailTest, OnATabletTheShareSheetOpensAtTheShareButton) {
  // Set before the page opens, so that it is built and presented the tablet way from the start.
  platform::DeviceInfo::setCurrent(phone(platform::UserInterfaceIdiom::Pad));
  openLoaded(3000000001);
  std::shared_ptr<platform::BarButtonItem> share;
  for (const auto& item : detail->navigationItem().rightBarButtonItems) {
    // Found by its identifier, as the bar may hold other buttons beside it.
    if (item->accessibilityIdentifier() == "shareBook") share = item;
  }
  ASSERT_TRUE(share && share->view());
  ASSERT_TRUE(person->tap(*share->view()));
  ASSERT_TRUE(person->runUntil([&] { return std::dynamic_pointer_cast<platform::ActivityViewController>(detail->presentedViewController()) != nullptr; }, 20));
  person->settle(1.0);
  auto sheet = detail->presentedViewController();
  // Both rectangles are converted to window coordinates; the button and the sheet lie in different
  // views and could not be compared otherwise.
  const platform::Rect button = share->view()->convertRectTo(share->view()->bounds(), nullptr);
  const platform::Rect at = sheet->view()->convertRectTo(sheet->view()->bounds(), nullptr);
  // The sheet's top edge lies 13 below the button's bottom edge, give or take 1.
  EXPECT_NEAR(at.minY(), button.maxY() + 13, 1) << "under the button";
  EXPECT_LE(at.minX(), button.midX());
  // Together with the check above, the button's middle falls between the sheet's left and right
  // edges.
  EXPECT_GE(at.maxX(), button.midX()) << "reaching under the button";
  detail->dismissViewControllerAnimated(false);
  settle();
}

TEST_F(BookDetailTest, OnATabletTheReviewEditorIsTheFirstScreenOfItsNavigationController) {
  platform::DeviceInfo::setCurrent(phone(platform::UserInterfaceIdiom::Pad));
  openLoaded();
  selectList(app::kDetailTypeReviews);
  ASSERT_TRUE(person->selectRow(table(), {1, 0}));
  person->settle(1.0);
  // On the phone the editor is pushed onto the page's own stack; on a tablet it is presented over
  // the page, so it is looked for there.
  auto presented = std::dynamic_pointer_cast<platform::NavigationController>(detail->presentedViewController());
  ASSERT_TRUE(presented);
  auto editor = std::dynamic_pointer_cast<ReviewEditorStandIn>(presented->viewControllers().front());
  ASSERT_TRUE(editor);
  // The book must reach the editor through the extra navigation controller too.
  EXPECT_EQ(editor->book_, detail->book());
}

}  // namespace
}  // namespace screenstest
