// The car data source over the stand-in catalogue: the root, one load per path with its completions in
// order and the head unit's reload half a second after the load began, paging, whole lists, filters
// restarting a load in flight, invalidation by the records, the items the head unit is shown, the
// programming errors, a server that is gone, and the re-initialisation of a language change.
#include <gtest/gtest.h>

#include <chrono>

#include "app/data/records/pl_book.h"
#include "app/data/records/pl_book_list.h"
#include "app/data/records/pl_favorite.h"
#include "app/data/records/pl_genre.h"
#include "app/data/records/person.h"
#include "app/playback/index_path_text.h"
#include "platform/coredata/context.h"
#include "platform/foundation/exception.h"
#include "tests/app/playback/content_fixture.h"

namespace contenttest {
namespace {

using Path = platform::ContentIndexPath;

// Gives one string for each entry of the four known kinds, in list order. An entry of another kind
// adds nothing, so the result can be shorter than the input, while a book without a title still
// adds "" and keeps its position.
std::vector<std::string> titles(const ContentEntries& entries) {
  std::vector<std::string> out;
  for (const auto& entry : entries) {
    if (auto book = std::dynamic_pointer_cast<PLBook>(entry)) out.push_back(book->title().value_or(""));
    if (auto person = std::dynamic_pointer_cast<Person>(entry)) out.push_back(person->name());
    if (auto genre = std::dynamic_pointer_cast<PLGenre>(entry)) out.push_back(genre->uiName().value_or(""));
    if (auto favorite = std::dynamic_pointer_cast<PLFavorite>(entry)) out.push_back("favourite " + favorite->name().value_or(""));
  }
  return out;
}

// Two tables are needed because reading accepts more than writing produces: "12abc.4" reads as
// {12, 4}, which would be written back as "12.4".
TEST(IndexPathTextTest, ReadsAndWritesTheDottedForm) {
  struct Case {
    std::string text;
    Path path;
  };
  // Written and read back.
  for (const Case& c : std::vector<Case>{{"3.12", {3, 12}}, {"0", {0}}, {"7.0.39", {7, 0, 39}}, {"", {}}}) {
    EXPECT_EQ(toString(c.path), c.text);
    // The empty path is written as "" but "" reads back as {0}, the root's first child, so the
    // round trip is checked only for paths with at least one index.
    if (!c.path.empty()) {
      EXPECT_EQ(fromString(c.text), c.path) << c.text;
    }
  }
  // Read only: pieces that are not numbers read as 0, leading digits count, 32-bit saturation.
  const std::vector<Case> reads = {
      {"a.5", {0, 5}},
      {"12abc.4", {12, 4}},
      {" 6", {6}},
      {"", {0}},
      {"1..2", {1, 0, 2}},
      {"99999999999", {2147483647}},
      {"-1", {static_cast<std::size_t>(std::int64_t{-1})}},
  };
  // The "-1" row expects the sign to be kept and then wrapped into the unsigned index, giving the
  // largest std::size_t and not 0.
  for (const Case& c : reads) EXPECT_EQ(fromString(c.text), c.path) << c.text;
}

TEST_F(ContentTest, TheRootHasSevenChildrenAndOneLoadAnswersEveryWaitingRequestInOrder) {
  const auto before = reloads();
  EXPECT_EQ(dataSource_->numberOfChildItemsAtIndexPath({}), kContentRootChildCount);
  Answers answers;
  // The root's completion runs before this call returns, which is why the next line checks it
  // without pumping the run loop.
  dataSource_->beginLoadingChildItemsAtIndexPath({}, answers.make("root"));
  EXPECT_EQ(answers.calls, std::vector<std::string>{"root:ok"});
  drain();
  EXPECT_TRUE(server_.requests().empty());

  // The head unit counts Titles twice and asks for the children twice before the answer comes.
  EXPECT_EQ(dataSource_->numberOfChildItemsAtIndexPath({3}), 0);
  EXPECT_EQ(dataSource_->numberOfChildItemsAtIndexPath({3}), 0);
  dataSource_->beginLoadingChildItemsAtIndexPath({3}, answers.make("first"));
  dataSource_->beginLoadingChildItemsAtIndexPath({3}, answers.make("second"));
  ASSERT_TRUE(pumpUntil([&] { return answers.calls.size() == 3; }));
  EXPECT_EQ(answers.calls, (std::vector<std::string>{"root:ok", "first:ok", "second:ok"}));
  EXPECT_EQ(server_.requests("getrecs").size(), 1u);
  EXPECT_EQ(dataSource_->numberOfChildItemsAtIndexPath({3}), 40);

  // The head unit reads the tree again 0.5 s after the load began, not before.
  drain();
  // Draining first runs the work already queued, so an early reload would show up here. After that
  // only the test clock moves: 0.49 s must not trigger the reload and the last 0.01 s must.
  EXPECT_EQ(reloads(), before);
  advance(0.49);
  EXPECT_EQ(reloads(), before);
  advance(0.01);
  EXPECT_GT(reloads(), before);
  const auto afterFirst = reloads();
  advance(5);
  EXPECT_EQ(reloads(), afterFirst) << "a cached list schedules nothing more";
}

// The server holds its answer for 300 ms of real time while the test clock jumps 2 s. When the
// page arrives the half second is already over, so the reload must come without a further advance.
TEST_F(ContentTest, AReloadIsAtOnceWhenTheLoadTookLongerThanHalfASecond) {
  server_.setBehaviour("getrecs", {.delay = std::chrono::milliseconds(300), .times = 1});
  const auto before = reloads();
  EXPECT_EQ(dataSource_->numberOfChildItemsAtIndexPath({3}), 0);
  // The load has to be under way before the clock moves. If the clock moved first, the start of
  // the load would shift with it and the reload would still be half a second away.
  ASSERT_TRUE(pumpUntil([&] { return !server_.requests("getrecs").empty(); }));
  clock_->advance(2);
  ASSERT_TRUE(pumpUntil([&] { return reloads() > before; }));
  EXPECT_EQ(reloads(), before + 1);
}

TEST_F(ContentTest, PagedCategoriesGrowByFortyAndAnEmptyPageCompletesThem) {
  // load() hands back the completion's error, so EXPECT_FALSE here means that the load succeeded.
  EXPECT_FALSE(load({3}));
  EXPECT_EQ(dataSource_->itemsForCategory(3).size(), 40u);
  EXPECT_FALSE(load({3}));
  EXPECT_FALSE(load({3}));
  const std::size_t all = carCatalogue().books.size();
  // The catalogue must end inside the third page for the offsets below to hold. With 100 books,
  // for example, the pages bring 40, 40 and 20 rows, and the next request still asks for offset
  // 120: the offset moves by the page size, not by the rows received. A short page does not end
  // the list.
  ASSERT_LT(all, 120u);
  EXPECT_EQ(dataSource_->itemsForCategory(3).size(), all);
  EXPECT_TRUE(dataSource_->moreItemsInCategory(3));
  EXPECT_FALSE(load({3}));
  EXPECT_FALSE(dataSource_->moreItemsInCategory(3)) << "the empty page at 120 ends the list";
  // Loading a completed category succeeds without a request, so the offsets below stop at 120.
  EXPECT_FALSE(load({3}));
  EXPECT_EQ(offsets("getrecs"), (std::vector<std::string>{"0", "40", "80", "120"}));
  EXPECT_EQ(dataSource_->itemsForCategory(3).size(), all);

  // A reset starts again from the first page and drops what was cached.
  EXPECT_FALSE(load({3}, true));
  EXPECT_EQ(offsets("getrecs").back(), "0");
  EXPECT_EQ(dataSource_->itemsForCategory(3).size(), 40u);
  EXPECT_TRUE(dataSource_->moreItemsInCategory(3));

  // New books and authors page the same way, with their own requests.
  EXPECT_FALSE(load({4}));
  EXPECT_FALSE(load({4}));
  EXPECT_EQ(offsets("newbooks"), (std::vector<std::string>{"0", "40"}));
  EXPECT_EQ(titles(dataSource_->itemsForCategory(4)).front(), "Lost Recording") << "newest first";
  EXPECT_FALSE(load({5}));
  EXPECT_FALSE(load({5}));
  EXPECT_EQ(offsets("searchauthors"), (std::vector<std::string>{"0", "40"}));
  EXPECT_EQ(dataSource_->itemsForCategory(5).size(), carCatalogue().authors.size());
  EXPECT_EQ(dataSource_->itemsForCategory(7).size(), 0u) << "an uncached category is an empty list";
}

// Categories 0, 2 and 6 deliver everything in the first load yet still report more items. A second
// load, which adds no rows, is what marks them complete.
TEST_F(ContentTest, WholeListsArriveWithTheFirstPageAndCompleteWithTheSecond) {
  // A book the listener played is recent; the second page of Recent is empty without a request.
  auto context = controller_->managedObjectContext();
  auto book = context->insertNewObject<PLBook>(PLBook::kEntityName);
  book->setBookID(1001);
  book->setTitle("Pride and Prejudice");
  book->setLastAccessMillis(1'700'000'000'000);
  // Status 2 is the value for which an item no longer counts as streaming, so this one record is
  // expected in category 2 as well as in category 0.
  book->setDownloadStatus(2);
  controller_->saveData();
  struct Case {
    unsigned category;
    std::size_t size;
  };
  for (const Case& c : std::vector<Case>{{0, 1}, {2, 1}, {6, carCatalogue().genres.size()}}) {
    EXPECT_FALSE(load({c.category}));
    EXPECT_EQ(dataSource_->itemsForCategory(c.category).size(), c.size) << c.category;
    EXPECT_TRUE(dataSource_->moreItemsInCategory(c.category)) << c.category;
    EXPECT_FALSE(load({c.category}));
    EXPECT_FALSE(dataSource_->moreItemsInCategory(c.category)) << c.category;
    EXPECT_EQ(dataSource_->itemsForCategory(c.category).size(), c.size) << c.category;
  }
  // Genres were loaded twice above, but the second, empty page was produced without asking the
  // server.
  EXPECT_EQ(server_.requests("getgenres").size(), 1u);
  EXPECT_TRUE(server_.requests("getrecs").empty());
  EXPECT_EQ(titles(dataSource_->itemsForCategory(0)), std::vector<std::string>{"Pride and Prejudice"});
}

// The completion notes how many requests the server had seen when it ran. One entry with the value
// 2 shows both that it ran once and that it waited for the filtered load.
TEST_F(ContentTest, AFilterTypedDuringALoadRestartsItBeforeAnyCompletionRuns) {
  // Only the first request is delayed, which leaves time to apply the filter while it is in
  // flight. The restarted request is answered at normal speed.
  server_.setBehaviour("getgenres", {.delay = std::chrono::milliseconds(400), .times = 1});
  std::vector<std::size_t> requestsSeen;
  std::vector<std::string> listSeen;
  dataSource_->loadChildItemsAtIndexPath(
      {6},
      [&](std::optional<platform::Error> error) {
        EXPECT_FALSE(error);
        requestsSeen.push_back(server_.requests("getgenres").size());
        listSeen = titles(dataSource_->itemsForCategory(6));
      },
      false);
  // The first request must have reached the server before the filter is applied, otherwise the
  // count of 2 below would not be certain.
  ASSERT_TRUE(pumpUntil([&] { return !server_.requests("getgenres").empty(); }));
  const auto before = reloads();
  dataSource_->applyFilter("rom", 6);
  EXPECT_EQ(reloads(), before + 1) << "the head unit reads the filtered tree";
  EXPECT_EQ(dataSource_->filterForCategory(6), "rom");
  ASSERT_TRUE(pumpUntil([&] { return !requestsSeen.empty(); }));
  drain();
  EXPECT_EQ(requestsSeen, std::vector<std::size_t>{2}) << "answered once, by the second load";
  EXPECT_EQ(listSeen, std::vector<std::string>{"Romance"});

  // Titles with a filter search titles; the empty filter is no filter.
  dataSource_->applyFilter("Volume 9", 3);
  EXPECT_FALSE(load({3}));
  dataSource_->applyFilter("", 3);
  EXPECT_FALSE(load({3}));
  // Of the two loads of category 3 only the filtered one used search. The one after the empty
  // filter went to getrecs, as an unfiltered list does.
  ASSERT_EQ(server_.requests("search").size(), 1u);
  EXPECT_EQ(items("search", "query").front(), "title:Volume 9");
  EXPECT_EQ(titles(dataSource_->itemsForCategory(3)).size(), 40u);
  EXPECT_EQ(server_.requests("getrecs").size(), 1u);
  dataSource_->applyFilter(std::nullopt, 3);
  EXPECT_EQ(dataSource_->filterForCategory(3), std::nullopt);
}

// Each change is made twice: first with nothing cached, where it must have no visible effect, then
// with the category loaded, where it must empty the list, write a log line and cause exactly one
// reload.
TEST_F(ContentTest, TheRecordsEmptyTheirCategoriesOnlyWhenCachedAndTheHeadUnitReloads) {
  auto context = controller_->managedObjectContext();
  auto book = context->insertNewObject<PLBook>(PLBook::kEntityName);
  book->setBookID(1001);
  book->setTitle("Pride and Prejudice");
  book->setLastAccessMillis(1'700'000'000'000);
  controller_->saveData();
  auto p = player();

  // Nothing cached: nothing logged, nothing reloaded.
  auto before = reloads();
  controller_->starBook(book);
  book->updateDownloadStatus();
  dataSource_->invalidateCategoryIfNeeded(0);
  drain();
  EXPECT_EQ(reloads(), before);
  EXPECT_FALSE(log_->logged("Invalidating category"));

  // Invalidation acts only on cached categories, so all three are loaded first. The star set above
  // is what puts the one entry into category 1.
  for (unsigned c : {0u, 1u, 2u}) EXPECT_FALSE(load({c}));
  ASSERT_EQ(dataSource_->itemsForCategory(1).size(), 1u);
  struct Case {
    unsigned category;
    std::function<void()> change;
  };
  const std::vector<Case> cases = {
      {0, [&] { dataSource_->invalidateCategoryIfNeeded(0); }},  // what the player does after saving a place
      {1, [&] { controller_->starBook(book); }},
      {2, [&] { book->updateDownloadStatus(); }},
  };
  for (const Case& c : cases) {
    before = reloads();
    // Clearing the log ensures that the line found below was written by this change and not by an
    // earlier round.
    log_->clear();
    c.change();
    drain();
    EXPECT_EQ(reloads(), before + 1) << c.category;
    // The 0 shows that the cached list is gone, and the count itself starts a new load. That
    // load's reload falls due on the test clock, which this loop does not advance, so it does not
    // disturb the next round's count.
    EXPECT_EQ(dataSource_->numberOfChildItemsAtIndexPath({c.category}), 0) << "loads again";
    const std::string logged = " $ Invalidating category " + std::to_string(c.category);
    const auto lines = log_->lines();
    // A full line looks like "invalidateCategory line N $ Invalidating category 1". Only its start
    // and end are compared, so that the test does not depend on N.
    const auto line = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.ends_with(logged); });
    ASSERT_NE(line, lines.end()) << c.category;
    EXPECT_TRUE(line->starts_with("invalidateCategory line ")) << *line;
  }
  // From another thread the change reaches the tables on the main thread.
  EXPECT_FALSE(load({2}));
  before = reloads();
  // The block holds its own copy of dataSource_ and does not reach into the fixture from the other
  // thread. The main run loop has to be pumped afterwards, since the change is applied there.
  platform::DispatchQueue::global()->async([ds = dataSource_] { ds->invalidateCategoryIfNeeded(2); });
  ASSERT_TRUE(pumpUntil([&] { return reloads() > before; }));
  // A list that is merely empty could also be complete. More items being available shows that the
  // category went back to its unloaded state.
  EXPECT_TRUE(dataSource_->moreItemsInCategory(2));
}

TEST_F(ContentTest, ItemsCarryTheEntrysKindIdentifierAndFlags) {
  EXPECT_FALSE(load({3}));
  EXPECT_FALSE(load({5}));
  EXPECT_FALSE(load({6}));
  const auto category = dataSource_->contentItemAtIndexPath({3});
  ASSERT_TRUE(category);
  EXPECT_EQ(category->identifier(), "3");
  EXPECT_EQ(category->title(), "Titles");
  EXPECT_TRUE(category->isContainer());
  EXPECT_FALSE(category->isPlayable());

  // The path reads from the root down: category 3, then the entry at index 12. The identifier is
  // the same path in dotted form.
  const auto item = dataSource_->contentItemAtIndexPath({3, 12});
  ASSERT_TRUE(item);
  EXPECT_EQ(item->identifier(), "3.12");
  const auto book = dataSource_->objectAtIndexPath({3, 12}).objectAs<PLBook>();
  ASSERT_TRUE(book);
  EXPECT_EQ(item->title(), book->title().value_or("?"));
  EXPECT_TRUE(item->isPlayable());
  EXPECT_FALSE(item->isContainer());
  EXPECT_TRUE(item->isStreamingContent()) << "not downloaded";
  EXPECT_TRUE(item->artwork());
  EXPECT_TRUE(dataSource_->childItemsDisplayPlaybackProgressAtIndexPath({3, 12}));
  EXPECT_FALSE(dataSource_->childItemsDisplayPlaybackProgressAtIndexPath({5, 0}));
  // The item is fetched again after each change because the flag is read from the record's current
  // status. Status 1 still counts as streaming; only 2 clears it here.
  book->setDownloadStatus(1);
  EXPECT_TRUE(dataSource_->contentItemAtIndexPath({3, 12})->isStreamingContent());
  book->setDownloadStatus(2);
  EXPECT_FALSE(dataSource_->contentItemAtIndexPath({3, 12})->isStreamingContent());

  const auto author = dataSource_->contentItemAtIndexPath({5, 0});
  ASSERT_TRUE(author);
  EXPECT_EQ(author->title(), "Jane Austen");
  EXPECT_TRUE(author->isContainer());
  EXPECT_FALSE(author->isPlayable());

  const auto genres = titles(dataSource_->itemsForCategory(6));
  for (std::size_t i = 0; i < genres.size(); ++i) {
    const auto genre = dataSource_->contentItemAtIndexPath({6, i});
    EXPECT_EQ(genre->title(), genres[i]);
    EXPECT_TRUE(genre->isContainer());
    EXPECT_EQ(genre->isExplicitContent(), genres[i] == "Erotica") << genres[i];
  }
  // Nodes that are not there have no item.
  EXPECT_FALSE(dataSource_->contentItemAtIndexPath({}));
  // Index 500 lies beyond the 40 rows loaded for category 3, and category 7 has not been loaded in
  // this test at all.
  EXPECT_FALSE(dataSource_->contentItemAtIndexPath({3, 500}));
  EXPECT_FALSE(dataSource_->contentItemAtIndexPath({7, 0}));
}

// Four favourites are stored and two survive: the book list has no car item, and the last
// favourite's token matches no stored book.
TEST_F(ContentTest, FavouritesWithoutACarItemAreLeftOutOfFavorites) {
  auto context = controller_->managedObjectContext();
  auto book = context->insertNewObject<PLBook>(PLBook::kEntityName);
  book->setBookID(1002);
  book->setTitle("The Time Machine");
  controller_->saveData();
  controller_->createFavoriteForObject(book, PLFavorite::kTypeBook);
  controller_->createFavoriteForObject(std::make_shared<Author>("H. G. Wells"), PLFavorite::kTypeAuthor);
  auto list = controller_->newBookList();
  list->setName("Evening");
  list->setKey("5B1C7E0A-0000-4C8B-9A61-0D2E4F6A8B10");
  controller_->createFavoriteForObject(list, PLFavorite::kTypeBookList);
  auto gone = context->insertNewObject<PLFavorite>(PLFavorite::kEntityName);
  gone->setType(PLFavorite::kTypeBook);
  gone->setToken("424242");
  gone->setName("Never stored");
  controller_->saveData();
  ASSERT_EQ(controller_->getFavorites().size(), 4u);

  EXPECT_FALSE(load({1}));
  const auto kept = dataSource_->itemsForCategory(1);
  ASSERT_EQ(kept.size(), 2u);
  std::vector<std::string> shown;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    // The index counts the kept entries, not the stored favourites, so the left-out ones leave no
    // gaps in the paths.
    const auto item = dataSource_->contentItemAtIndexPath({1, i});
    shown.push_back(item->title() + (item->isPlayable() ? " (plays)" : " (opens)"));
  }
  // Sorting keeps the check independent of the order in which the favourites are listed.
  std::sort(shown.begin(), shown.end());
  EXPECT_EQ(shown, (std::vector<std::string>{"H. G. Wells (opens)", "The Time Machine (plays)"}));
}

TEST_F(ContentTest, EntryListsComeWholeAndAreAskedForOnce) {
  EXPECT_FALSE(load({5}));
  EXPECT_FALSE(load({6}));
  EXPECT_FALSE(load({7}));
  // Counting an entry's children starts their load just as it does for a category, hence 0 now and
  // the real number once the answer is in.
  EXPECT_EQ(dataSource_->numberOfChildItemsAtIndexPath({5, 0}), 0);  // Jane Austen
  ASSERT_TRUE(pumpUntil([&] { return dataSource_->numberOfChildItemsAtIndexPath({5, 0}) > 0; }));
  EXPECT_EQ(items("loadauthor", "author"), std::vector<std::string>{"Jane Austen"});
  const auto austen = titles(dataSource_->itemsForCategory(5));
  const auto books = dataSource_->numberOfChildItemsAtIndexPath({5, 0});
  EXPECT_EQ(books, 2) << "Pride and Prejudice, Persuasion";
  // Opening the node again asks nothing and appends nothing.
  EXPECT_FALSE(load({5, 0}));
  EXPECT_EQ(dataSource_->numberOfChildItemsAtIndexPath({5, 0}), books);
  EXPECT_EQ(server_.requests("loadauthor").size(), 1u);
  EXPECT_EQ(dataSource_->contentItemAtIndexPath({5, 0, 1})->identifier(), "5.0.1");
  EXPECT_TRUE(dataSource_->contentItemAtIndexPath({5, 0, 1})->isPlayable());

  const auto genres = titles(dataSource_->itemsForCategory(6));
  // The position is looked up in the loaded list because a node is addressed by index, not by
  // name.
  const auto history = std::find(genres.begin(), genres.end(), "History") - genres.begin();
  EXPECT_FALSE(load({6, static_cast<std::size_t>(history)}));
  // The request carries "history", not the displayed title "History".
  EXPECT_EQ(items("getgenre", "genre"), std::vector<std::string>{"history"});
  EXPECT_EQ(offsets("getgenre"), std::vector<std::string>{"0"});
  EXPECT_FALSE(load({7, 1}));
  EXPECT_EQ(items("loadreader", "reader"), std::vector<std::string>{"Thomas Wren"});
  // More than 40 books after one load shows that a reader's list is not cut at the page size used
  // for categories.
  EXPECT_GT(dataSource_->numberOfChildItemsAtIndexPath({7, 1}), 40);

  // A node whose entry was dropped meanwhile answers with the error instead of listing nothing.
  dataSource_->invalidateCategory(5);
  // Invalidating category 5 removed the authors, so index 3 no longer leads to an entry. This is
  // reported through the completion and is not thrown, unlike the misuse in the next test.
  const auto error = load({5, 3});
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain, kPLContentDataSourceErrorDomain);
  EXPECT_EQ(error->code, -1);
}

TEST_F(ContentTest, ProgrammingErrorsRaiseRuntimeExceptions) {
  EXPECT_FALSE(load({3}));
  // A book list is pushed straight into category 0 because it has no car item; this is how the
  // last case reaches an entry of an unexpected type.
  dataSource_->dataForIndexPath({0}).push_back(controller_->newBookList());
  struct Case {
    std::string reason;
    std::function<void()> act;
  };
  const std::vector<Case> cases = {
      {"Unexpected category 8", [&] { dataSource_->numberOfChildItemsAtIndexPath({8}); }},
      {"Unexpected category 9", [&] { dataSource_->loadChildItemsAtIndexPath({9}, [](auto) {}, true); }},
      {"Unsupported category type PLBook", [&] { dataSource_->beginLoadingChildItemsAtIndexPath({3, 0}, [](auto) {}); }},
      {"Unexpected object type PLBookList", [&] { dataSource_->contentItemAtIndexPath({0, 0}); }},
  };
  for (const Case& c : cases) {
    try {
      c.act();
      // Reached only when the call returned normally. The failure is not fatal, so the remaining
      // cases still run.
      ADD_FAILURE() << "no exception for " << c.reason;
    } catch (const platform::Exception& e) {
      EXPECT_EQ(e.name(), "RuntimeException");
      EXPECT_EQ(e.reason(), c.reason);
    }
  }
  // Nothing was left waiting: the same paths load normally afterwards.
  EXPECT_EQ(dataSource_->numberOfChildItemsAtIndexPath({5}), 0);
  ASSERT_TRUE(pumpUntil([&] { return dataSource_->numberOfChildItemsAtIndexPath({5}) > 0; }));
}

// A failed load marks its list complete. That breaks the cycle in which a count starts a load, the
// load fails, the failure causes a reload, and the reload makes the head unit count again.
TEST_F(ContentTest, WithTheServerGoneLoadsFailOnceAndNoReloadStormFollows) {
  EXPECT_FALSE(load({3}));
  server_.stop();
  Answers answers;
  dataSource_->loadChildItemsAtIndexPath({3}, answers.make("next page"), false);
  // This request joins the load started on the line before, so one failure answers both, in the
  // order they were made.
  dataSource_->loadChildItemsAtIndexPath({3}, answers.make("joined"), false);
  ASSERT_TRUE(pumpUntil([&] { return answers.calls.size() == 2; }));
  EXPECT_EQ(answers.calls,
            (std::vector<std::string>{"next page:PLContentDataSource -1", "joined:PLContentDataSource -1"}));
  EXPECT_EQ(dataSource_->itemsForCategory(3).size(), 40u) << "the rows loaded before stay";
  EXPECT_FALSE(dataSource_->moreItemsInCategory(3));
  EXPECT_FALSE(load({3})) << "complete: answered at once";

  // An uncached category: the head unit's count fails once, then answers 0 without asking again.
  const auto before = reloads();
  EXPECT_EQ(dataSource_->numberOfChildItemsAtIndexPath({5}), 0);
  // The failed load has no completion of its own to wait for, so the test watches for the category
  // being marked complete.
  ASSERT_TRUE(pumpUntil([&] { return !dataSource_->moreItemsInCategory(5); }));
  advance(0.5);
  EXPECT_EQ(reloads(), before + 1);
  // If each count started another load, these six rounds, each half a second long, would add
  // reloads to the total checked below.
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(dataSource_->numberOfChildItemsAtIndexPath({5}), 0);
    advance(0.5);
  }
  EXPECT_EQ(reloads(), before + 1) << "no reload storm";
  // The category is now complete and empty, so a plain load succeeds without contacting the
  // server.
  EXPECT_FALSE(load({5}));

  // Invalidation tries again (and fails again, with one reload).
  dataSource_->invalidateCategory(5);
  EXPECT_EQ(dataSource_->numberOfChildItemsAtIndexPath({5}), 0);
  ASSERT_TRUE(pumpUntil([&] { return !dataSource_->moreItemsInCategory(5); }));
  advance(0.5);
  EXPECT_EQ(reloads(), before + 2);
  // So does a reset.
  const auto error = load({5}, true);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain, kPLContentDataSourceErrorDomain);
}

TEST_F(ContentTest, ReinitialisingAnswersWaitingRequestsAndDropsTheirPages) {
  EXPECT_FALSE(load({5}));
  dataSource_->applyFilter("Writer", 7);
  // The delay keeps the page in flight while the data source is re-initialised.
  server_.setBehaviour("getrecs", {.delay = std::chrono::milliseconds(400), .times = 1});
  Answers answers;
  dataSource_->beginLoadingChildItemsAtIndexPath({3}, answers.make("car"));
  ASSERT_TRUE(pumpUntil([&] { return !server_.requests("getrecs").empty(); }));
  const auto generation = dataSource_->generation();
  dataSource_->reinitialize();
  // No pumping comes before this check: the waiting request is answered with the error inside
  // reinitialize() itself.
  EXPECT_EQ(answers.calls, std::vector<std::string>{"car:PLContentDataSource -1"});
  EXPECT_NE(dataSource_->generation(), generation);
  EXPECT_TRUE(dataSource_->itemsForCategory(5).empty());
  EXPECT_EQ(dataSource_->filterForCategory(7), std::nullopt);
  // The page asked for under the old settings arrives and is dropped.
  ASSERT_TRUE(pumpUntil([&] { return server_.requests("getrecs").front().status != 0; }));
  // The condition is never true, so the main loop runs for the full 0.3 s. This gives the late
  // page time to be delivered, and without it the checks below could pass simply because nothing
  // had arrived yet.
  platform::RunLoop::main().runUntil([] { return false; }, 0.3);
  drain();
  EXPECT_TRUE(dataSource_->itemsForCategory(3).empty());
  EXPECT_EQ(answers.calls.size(), 1u);
  // The next request loads afresh.
  EXPECT_FALSE(load({3}));
  EXPECT_EQ(dataSource_->itemsForCategory(3).size(), 40u);
  // Both requests ask for offset 0, so the dropped page did not move the paging position either.
  EXPECT_EQ(offsets("getrecs"), (std::vector<std::string>{"0", "0"}));
}

// Cached lists, filters and waiting requests belong to an instance, so all three ways of reaching
// it must give the same object. An invalidation sent to a different one would leave these lists
// unchanged.
TEST_F(ContentTest, TheSharedInstanceIsTheInstalledOneForTheRecordsToo) {
  EXPECT_EQ(PLContentDataSource::sharedInstance(), dataSource_);
  EXPECT_EQ(PLContentDataSourceInterface::shared(), dataSource_);
  EXPECT_EQ(manager().dataSource(), dataSource_);
}

}  // namespace
}  // namespace contenttest
