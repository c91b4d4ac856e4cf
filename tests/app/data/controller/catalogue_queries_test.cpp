// The catalogue's read operations against the stand-in server on loopback, with a real store: the
// listings and their items, the seven-day detail cache on the manual clock, the offline fallback, the
// ordered local look-up, and the local queries.
#include <gtest/gtest.h>

#include <optional>

#include "app/data/records/person.h"
#include "app/data/records/pl_book_list.h"
#include "app/data/records/pl_genre.h"
#include "platform/foundation/exception.h"
#include "tests/app/data/controller/data_controller_fixture.h"

using namespace app;

namespace {

using platform::Value;

class CatalogueQueriesTest : public datatest::DataControllerTest {
 protected:
  void SetUp() override {
    DataControllerTest::SetUp();
    controller = makeController();
  }
  // The controller is released before the base fixture takes down what it was built on.
  void TearDown() override {
    controller.reset();
    DataControllerTest::TearDown();
  }

  // Flattens a missing result and an empty page to the same empty vector. Where the difference
  // matters, tests check has_value() separately.
  static std::vector<std::int64_t> ids(const std::optional<BooksDataController::Books>& books) {
    std::vector<std::int64_t> out;
    for (const auto& book : books.value_or(BooksDataController::Books{})) out.push_back(book->bookID());
    return out;
  }

  // The request's own items (before the common ones) as name=value.
  std::vector<std::string> ownItems(const std::string& endpoint, std::size_t count) const {
    auto requests = server.requests(endpoint);
    std::vector<std::string> out;
    if (requests.empty()) return out;
    const auto& items = requests.back().items;
    for (std::size_t i = 0; i < count && i < items.size(); ++i) {
      out.push_back(items[i].name + (items[i].value ? "=" + *items[i].value : ""));
    }
    return out;
  }

  std::unique_ptr<BooksDataController> controller;
};

TEST_F(CatalogueQueriesTest, SearchTypesPageByFortyAndReturnMainContextBooks) {
  struct Case {
    std::int64_t type;
    Value query;
    std::string endpoint;
    std::vector<std::string> items;
    std::vector<std::int64_t> books;
  };
  // The search type picks the endpoint and how the query is used: 0 ignores it, 1 sends it as
  // query, 2 ignores it and 3 sends it as book. Type 3 takes the id as a number or as a string and
  // sends the same form, as in book=1002 and book=1001.
  const std::vector<Case> cases = {
      {0, Value(), "getrecs", {"limit=40", "offset=0"}, {1001, 1002, 1003, 1004, 1005, 1006, 1007, 3000000001}},
      {1, "austen", "search", {"limit=40", "offset=0", "query=austen"}, {1001, 3000000001}},
      {1, "title:time", "search", {"limit=40", "offset=0", "query=title:time"}, {1002}},
      {2, Value(), "newbooks", {"limit=40", "offset=0"}, {}},
      {3, Value(1002), "getsimilar", {"limit=40", "offset=0", "book=1002"}, {}},
      {3, "1001", "getsimilar", {"limit=40", "offset=0", "book=1001"}, {1003, 1007, 3000000001}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint + " " + c.query.description());
    auto books = offMain([&] { return controller->getBooks(0, c.type, c.query); });
    ASSERT_TRUE(books.has_value());
    // For newbooks the empty list in the table is not an expectation; only the request and the
    // presence of a result are checked. For the other rows an empty list means that no books may
    // come back.
    if (c.endpoint != "newbooks") {
      EXPECT_EQ(ids(books), c.books);
    }
    EXPECT_EQ(ownItems(c.endpoint, c.items.size()), c.items);
    for (const auto& book : *books) EXPECT_EQ(book->managedObjectContext(), controller->managedObjectContext());
  }
  // The next page: offset 40, and past the end an empty page rather than nothing.
  auto second = offMain([&] { return controller->getBooks(40, 0, Value()); });
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(second->empty());
  EXPECT_EQ(ownItems("getrecs", 2), (std::vector<std::string>{"limit=40", "offset=40"}));

  // Called directly and not through offMain, so the exception reaches this catch on the test's own
  // thread.
  try {
    static_cast<void>(controller->getBooks(0, 4, Value()));
    FAIL() << "search type 4 was accepted";
  } catch (const platform::Exception& e) {
    EXPECT_EQ(e.name(), "RuntimeException");
    EXPECT_EQ(e.reason(), "Unexpected search type 4");
  }

  server.setBehaviour("getrecs", catalogue::Behaviour{.failure = catalogue::Failure::http500});
  EXPECT_FALSE(offMain([&] { return controller->getBooks(0, 0, Value()); }).has_value());
}

TEST_F(CatalogueQueriesTest, DetailsComeFromTheStoreForSevenDaysAndStaleWhenOffline) {
  // Day 0: nothing is stored yet, so the server is asked and the answer is kept along with its
  // three chapters.
  auto details = offMain([&] { return controller->getDetailsForBookId(1001); });
  ASSERT_TRUE(details);
  EXPECT_EQ(details->chapters().size(), 3u);
  EXPECT_EQ(requestCount("getbookdetails"), 1u);
  EXPECT_EQ(ownItems("getbookdetails", 1), std::vector<std::string>{"book=1001"});

  // Day 6, within the seven days: the same object comes back and the request count stays at one.
  clock->advance(6 * 86400);
  EXPECT_EQ(offMain([&] { return controller->getDetailsForBook(*details); }), details);
  EXPECT_EQ(requestCount("getbookdetails"), 1u);

  // Day 8, past the limit: the server is asked a second time. The result is still the same object,
  // so a refresh updates the stored record in place and pointers held by callers stay valid.
  clock->advance(2 * 86400);
  EXPECT_EQ(offMain([&] { return controller->getDetailsForBookId(1001); }), details);
  EXPECT_EQ(requestCount("getbookdetails"), 2u);

  // Offline: the stored book with chapters is better than nothing; a book known only from a listing
  // (no chapters) gives nothing.
  clock->advance(8 * 86400);
  // Day 16, eight days after the last refresh, so the stored details are stale again. The search
  // runs while the server still answers and is there to store a book from a listing alone.
  ASSERT_TRUE(offMain([&] { return controller->getBooks(0, 1, "wells"); }).has_value());
  server.setBehaviour("getbookdetails", catalogue::Behaviour{.failure = catalogue::Failure::drop});
  EXPECT_EQ(offMain([&] { return controller->getDetailsForBookId(1001); }), details);
  EXPECT_EQ(offMain([&] { return controller->getDetailsForBookId(1002); }), nullptr);
  // Book 99 was never stored, so there is nothing to fall back on and the result is null.
  EXPECT_EQ(offMain([&] { return controller->getDetailsForBookId(99); }), nullptr);
}

TEST_F(CatalogueQueriesTest, ListBooksComeFromTheStoreOnlyWhenAllAreThere) {
  // Fills the store with the whole catalogue, so that the list below can be answered locally.
  ASSERT_TRUE(offMain([&] { return controller->getBooks(0, 0, Value()); }).has_value());
  auto list = controller->managedObjectContext()->insertNewObject<PLBookList>(PLBookList::kEntityName);
  list->setKey("A7D3B2C1-9E8F-4A6B-8C5D-1E2F3A4B5C6D");
  // Ids may be strings or numbers. The books come back in the list's own order, 1005 before 1004,
  // and no request is made.
  list->setBookIds({Value("1005"), Value(1004)});
  EXPECT_EQ(ids(offMain([&] { return controller->getBooksForList(*list); })), (std::vector<std::int64_t>{1005, 1004}));
  EXPECT_EQ(requestCount("getlist"), 0u);

  // One unknown id, 424242, is enough to send the whole list to the server. The order is then that
  // of the answer, 1004 before 1005, and the missing book is simply absent.
  list->setBookIds({Value(1005), Value(424242), Value(1004)});
  EXPECT_EQ(ids(offMain([&] { return controller->getBooksForList(*list); })), (std::vector<std::int64_t>{1004, 1005}));
  EXPECT_EQ(ownItems("getlist", 1), std::vector<std::string>{"key=A7D3B2C1-9E8F-4A6B-8C5D-1E2F3A4B5C6D"});

  // This look-up never fills gaps: id 5 is skipped, the order asked for is kept, and the repeated
  // 1003 is returned twice.
  EXPECT_EQ(ids(controller->localBooksForIds({Value(1003), Value("1001"), Value(1003), Value(5)})),
            (std::vector<std::int64_t>{1003, 1001, 1003}));
}

TEST_F(CatalogueQueriesTest, GenresAuthorsAndReaders) {
  // The mixed case shows that the filter ignores case and matches part of a name: "hIsT" finds
  // History.
  auto genres = offMain([&] { return controller->getGenresWithFilter(std::string("hIsT")); });
  ASSERT_TRUE(genres.has_value());
  ASSERT_EQ(genres->size(), 1u);
  EXPECT_EQ((*genres)[0]->systemName(), "history");
  EXPECT_EQ(ownItems("getgenres", 1)[0].rfind("syslang", 0), 0u);

  // No filter and an empty filter mean the same: all eight genres, in alphabetical order of their
  // display names.
  for (const std::optional<std::string>& all : {std::optional<std::string>(), std::optional<std::string>("")}) {
    auto sorted = offMain([&] { return controller->getGenresWithFilter(all); });
    ASSERT_TRUE(sorted.has_value());
    std::vector<std::string> names;
    for (const auto& genre : *sorted) names.push_back(genre->uiName().value_or(""));
    EXPECT_EQ(names, (std::vector<std::string>{"Children", "Fiction", "History", "Mystery", "Philosophy", "Poetry",
                                               "Romance", "Science Fiction"}));
  }
  // One filtered call and two unfiltered ones make three requests, so genres are not served from
  // an earlier answer.
  EXPECT_EQ(requestCount("getgenres"), 3u);  // every call asks

  EXPECT_EQ(ids(offMain([&] { return controller->getBooksInGenre("romance", 0); })),
            (std::vector<std::int64_t>{1001, 3000000001}));
  // The genre comes before the paging items here, whereas a search puts its query after them. The
  // comparison depends on that order.
  EXPECT_EQ(ownItems("getgenre", 3), (std::vector<std::string>{"genre=romance", "limit=40", "offset=0"}));

  auto authors = offMain([&] { return controller->getAuthorsWithFilter("austen", 0); });
  ASSERT_TRUE(authors.has_value());
  ASSERT_EQ(authors->size(), 1u);
  EXPECT_EQ((*authors)[0]->name(), "Jane Austen");
  EXPECT_EQ((*authors)[0]->gender(), Gender::female);
  EXPECT_EQ(ownItems("searchauthors", 4),
            (std::vector<std::string>{"query=austen", "limit=40", "offset=0", "format=v2"}));
  // Books by author are asked for by full name, as it stands in the author record, and without an
  // offset.
  EXPECT_EQ(ids(offMain([&] { return controller->getBooksForAuthor("Jane Austen"); })),
            (std::vector<std::int64_t>{1001, 3000000001}));

  auto readers = offMain([&] { return controller->getReadersWithFilter("wren", 0); });
  ASSERT_TRUE(readers.has_value());
  ASSERT_EQ(readers->size(), 1u);
  EXPECT_EQ((*readers)[0]->imageUrl(), "https://people.example.org/wren.jpg");
  EXPECT_EQ(ownItems("searchreaders", 3), (std::vector<std::string>{"query=wren", "limit=40", "offset=0"}));
  EXPECT_EQ(ids(offMain([&] { return controller->getBooksForReader("Thomas Wren"); })),
            (std::vector<std::int64_t>{1002, 1006}));
}

TEST_F(CatalogueQueriesTest, LocalQueriesSelectRecentDownloadedAndUnsyncedBooks) {
  // Each of the first three books carries the one mark that its query selects, so every query must
  // return exactly one id. Book 4 has its listening time marked as synced and must appear in none
  // of them.
  auto& context = *controller->managedObjectContext();
  auto recent = addBook(context, 1, 1);
  recent->setLastAccessMillis(1700000000000.0);
  auto downloaded = addBook(context, 2, 1);
  downloaded->setDownloadStatus(1);
  auto unsynced = addBook(context, 3, 1);
  // Recording listening time is what makes a book unsynced. Books 1 and 2 have none recorded and
  // are not reported, although nothing marks them as synced.
  unsynced->recordListenTime(5);
  addBook(context, 4, 1)->setListenTimeSynced(true);
  ASSERT_TRUE(context.save());

  // Answered from another thread too.
  EXPECT_EQ(ids(offMain([&] { return controller->getRecent(); })), std::vector<std::int64_t>{1});
  EXPECT_EQ(ids(controller->getDownloaded()), std::vector<std::int64_t>{2});
  EXPECT_EQ(ids(controller->getUnsynced()), std::vector<std::int64_t>{3});
  EXPECT_EQ(controller->localBookForId(4)->bookID(), 4);
  // A string id finds the same record as a number would, and from another thread the result is
  // still the main context's own object.
  EXPECT_EQ(offMain([&] { return controller->localBookForId(Value("3")); }), unsynced);
  // An unknown id gives null; the local look-up raises no error.
  EXPECT_EQ(controller->localBookForId(9), nullptr);
}

}  // namespace
