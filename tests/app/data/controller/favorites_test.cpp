// Favourites through the data controller, against the stand-in server on loopback and a real store file.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include "app/data/records/content_data_source_interface.h"
#include "app/data/records/person.h"
#include "app/data/records/pl_book_list.h"
#include "app/data/records/pl_favorite.h"
#include "app/data/records/pl_genre.h"
#include "platform/foundation/exception.h"
#include "tests/app/data/controller/data_controller_fixture.h"
#include "tests/app/data/records/record_fixture.h"

using namespace app;

namespace {

class FavoritesTest : public datatest::DataControllerTest {
 protected:
  void SetUp() override {
    DataControllerTest::SetUp();
    PLContentDataSourceInterface::setShared(dataSource);
    controller = makeController();
  }
  void TearDown() override {
    controller.reset();
    PLContentDataSourceInterface::setShared(nullptr);
    DataControllerTest::TearDown();
  }

  platform::ManagedObjectContext& context() { return *controller->managedObjectContext(); }

  std::shared_ptr<PLBook> storedBook(std::int64_t id, const std::string& title) {
    auto book = context().insertNewObject<PLBook>(PLBook::kEntityName);
    book->setBookID(id);
    book->setTitle(title);
    EXPECT_TRUE(context().save());
    return book;
  }

  // Runs the main queue until the saves asked for so far have happened.
  void settle() { ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return !context().hasChanges(); })); }

  std::vector<std::string> starRequests() const {
    std::vector<std::string> names;
    for (const auto& name : endpointsRequested()) {
      if (name == "like" || name == "star" || name == "unstar") names.push_back(name);
    }
    return names;
  }

  // The favourite changes kept for the server, as the next launch reads them from the file: token -> starred.
  std::map<std::string, bool> storedChanges() const {
    std::map<std::string, bool> changes;
    for (const auto& [id, value] : storedPendingChanges()) {
      if (id.starts_with("favorite ")) changes[id.substr(9)] = value.boolValue();
    }
    return changes;
  }

  // Whether no favourite change waits for the server (in memory; the file follows with the save).
  bool nothingPending() const { return !controller->pendingChanges().isPending(PendingKind::favorite, "") &&
                                       controller->pendingChanges().pendingCount() == 0; }

  std::set<std::string> favoriteTokens() const {
    std::set<std::string> tokens;
    for (const auto& favorite : controller->getFavorites()) tokens.insert(favorite->token().value_or(""));
    return tokens;
  }

  std::set<std::int64_t> starredOnServer() {
    std::set<std::int64_t> ids;
    for (const auto& book : server.state().starredBooks(controller->currentUid())) ids.insert(book.id);
    return ids;
  }

  // The statuses the server answered to the endpoint, in order.
  std::vector<int> statuses(const std::string& endpoint) const {
    std::vector<int> out;
    for (const auto& request : server.requests(endpoint)) out.push_back(request.status);
    return out;
  }

  std::shared_ptr<record_testing::FakeContentDataSource> dataSource =
      std::make_shared<record_testing::FakeContentDataSource>();
  std::unique_ptr<BooksDataController> controller;
};

TEST_F(FavoritesTest, StarringABookTwiceCreatesThenRemovesItsFavouriteAndTellsTheServer) {
  const auto catalogueBook = server.state().books([](const auto&) { return true; }, 0, 1).at(0);
  auto book = storedBook(catalogueBook.id, catalogueBook.title);
  // Failed answers are only logged, which also tells the test when each message was handled.
  const catalogue::Behaviour refuse{.failure = catalogue::Failure::errorAnswer, .errorCode = 503,
                                    .errorMessage = "Try later"};
  server.setBehaviour("star", refuse);
  server.setBehaviour("unstar", refuse);
  auto refusals = [&] {
    const auto lines = log->lines();
    return std::count_if(lines.begin(), lines.end(),
                         [](const auto& line) { return line.ends_with(" $ Received error from server: Try later"); });
  };

  controller->starBook(book);
  EXPECT_TRUE(book->hasFavorite());
  EXPECT_EQ(dataSource->invalidated, (std::vector<unsigned>{PLContentCategoryFavorites}));
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return refusals() == 1; }));

  controller->starBook(book);
  EXPECT_FALSE(book->hasFavorite());
  EXPECT_EQ(dataSource->invalidated.size(), 2u);
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return refusals() == 2; }));
  settle();

  EXPECT_EQ(starRequests(), (std::vector<std::string>{"like", "star", "unstar"}));
  for (const auto& request : server.requests()) {
    if (request.endpoint == "like" || request.endpoint == "star" || request.endpoint == "unstar") {
      EXPECT_EQ(request.item("book")->value, std::to_string(catalogueBook.id));
      EXPECT_TRUE(request.refusal.empty()) << request.refusal;
    }
  }
  EXPECT_EQ(server.state().bookLikes(catalogueBook.id), 1);
  // The server's refusals change nothing of the favourite: the last star removed it, and it stays
  // removed; the removal is kept for the server.
  EXPECT_TRUE(controller->getFavorites().empty());
  EXPECT_EQ(storedChanges(), (std::map<std::string, bool>{{std::to_string(catalogueBook.id), false}}));
}

// A star made before the device has a user is no one's; the user registered while it is on its way
// takes it in, and the unstar that follows is that user's. The server busy with the star, the unstar
// goes at the star's answer, as any change made while another of its record was on its way does: not
// at the end of the star's backoff (the clock here never moves).
TEST_F(FavoritesTest, AnUnstarMadeWhileAStarOfNoUserIsOnItsWayGoesAtTheStarsAnswer) {
  const auto catalogueBook = server.state().books([](const auto&) { return true; }, 0, 1).at(0);
  auto book = storedBook(catalogueBook.id, catalogueBook.title);
  ASSERT_EQ(controller->currentOwner(), 0) << "a device with no user yet";
  server.setBehaviour("star", {.failure = catalogue::Failure::errorAnswer, .errorCode = 503,
                               .errorMessage = "Try later", .held = true});
  controller->starBook(book);
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return requestCount("star") == 1; }));
  ASSERT_NE(controller->currentOwner(), 0) << "the star went under a user registered for it";

  controller->starBook(book);
  EXPECT_FALSE(book->hasFavorite());
  settle();
  server.release("star");
  EXPECT_TRUE(testsupport::runMainLoopUntil([&] { return statuses("unstar") == std::vector<int>{200}; }, 10))
      << "the unstar waits for the star's backoff";
  EXPECT_EQ(requestCount("star"), 1u);
  EXPECT_TRUE(starredOnServer().empty());
  EXPECT_TRUE(testsupport::runMainLoopUntil([&] { return nothingPending() && storedChanges().empty(); }));
}

TEST_F(FavoritesTest, ChangesTheServerMissedStayPendingAcrossALaunchAndTheLaunchDataDoesNotUndoThem) {
  const auto catalogueBooks = server.state().books([](const auto&) { return true; }, 0, 2);
  const auto removedId = catalogueBooks.at(0).id;
  const auto addedId = catalogueBooks.at(1).id;
  auto removed = storedBook(removedId, catalogueBooks[0].title);
  auto added = storedBook(addedId, catalogueBooks[1].title);
  const std::string removedToken = std::to_string(removedId);
  const std::string addedToken = std::to_string(addedId);

  // Starred while the server is there: taken, nothing kept.
  controller->starBook(removed);
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] {
    return starredOnServer() == std::set<std::int64_t>{removedId} && statuses("star") == std::vector<int>{200} &&
           nothingPending() && !context().hasChanges();
  }));
  EXPECT_TRUE(testsupport::runMainLoopUntil([&] { return storedChanges().empty(); }));

  // The server goes away behind its proxy: one favourite removed, another added.
  for (const char* endpoint : {"like", "star", "unstar"}) {
    server.setBehaviour(endpoint, {.failure = catalogue::Failure::badGateway});
  }
  controller->starBook(removed);
  controller->starBook(added);
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] {
    return statuses("unstar") == std::vector<int>{502} && statuses("star") == std::vector<int>{200, 502};
  }));
  settle();
  EXPECT_EQ(favoriteTokens(), std::set<std::string>{addedToken});
  const std::map<std::string, bool> pending{{removedToken, false}, {addedToken, true}};
  EXPECT_EQ(storedChanges(), pending);

  // A sync while it is still away sends both again; both stay kept.
  controller->syncBooks();
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] {
    return statuses("unstar") == std::vector<int>{502, 502} && statuses("star") == std::vector<int>{200, 502, 502};
  }));
  settle();
  EXPECT_EQ(storedChanges(), pending);
  EXPECT_EQ(starredOnServer(), std::set<std::int64_t>{removedId});

  // The next launch with the server back: its launch data still lists the removed favourite.
  server.clearBehaviours();
  server.clearRequests();
  removed.reset();
  added.reset();
  controller.reset();
  controller = makeController();
  ASSERT_TRUE(installations->asked());
  installations->answer("installation-2");
  ASSERT_TRUE(testsupport::runMainLoopUntil(
      [&] {
        return starredOnServer() == std::set<std::int64_t>{addedId} && requestCount("unstar") == 1 &&
               requestCount("star") == 1 && nothingPending() && !context().hasChanges();
      },
      30));
  EXPECT_TRUE(testsupport::runMainLoopUntil([&] { return storedChanges().empty(); }));
  EXPECT_EQ(favoriteTokens(), std::set<std::string>{addedToken});
  // The launch data came while the removal was still kept, and listed the book as starred.
  const auto order = endpointsRequested();
  const auto startup = std::find(order.begin(), order.end(), "startup");
  ASSERT_NE(startup, order.end());
  EXPECT_LT(startup - order.begin(), std::find(order.begin(), order.end(), "unstar") - order.begin());
  // "like" went once with the listener's starring and is not sent again.
  EXPECT_EQ(requestCount("like"), 0u);
  EXPECT_EQ(server.state().bookLikes(addedId), 0);
}

TEST_F(FavoritesTest, AControllerGoingWhileAStarIsOnItsWayWaitsForItAndSendsNoMore) {
  const auto catalogueBook = server.state().books([](const auto&) { return true; }, 0, 1).at(0);
  auto book = storedBook(catalogueBook.id, catalogueBook.title);
  // A slow "like" keeps the message on its way while the controller goes; a message that reached the
  // controller after it was freed would be a use-after-free, which the sanitizer reports.
  server.setBehaviour("like", catalogue::Behaviour{.delay = std::chrono::milliseconds(300)});
  controller->starBook(book);
  controller.reset();

  // The destructor waited for a message already on its way; none starts after it began.
  const auto sentBeforeTheEnd = starRequests();
  EXPECT_TRUE(sentBeforeTheEnd.empty() || sentBeforeTheEnd == std::vector<std::string>{"like"});
  // Whatever was queued and had not started by then runs now, and sends nothing.
  testsupport::runMainLoopUntil([&] { return !starRequests().empty(); }, 1);
  EXPECT_EQ(starRequests(), sentBeforeTheEnd);
}

TEST_F(FavoritesTest, FavouritesAreKeyedByTokenWhateverTheirType) {
  auto book = storedBook(7, "Kim");
  auto author = std::make_shared<Author>("Ursula");
  author->setGender(Gender::female);
  author->setImageUrl("http://img/ursula.png");
  auto genre = std::make_shared<PLGenre>();
  genre->setSystemName("sci_fi");
  genre->setUiName("Science fiction");
  auto reader = std::make_shared<Reader>("Ursula");
  auto list = context().insertNewObject<PLBookList>(PLBookList::kEntityName);
  list->setKey("K1");
  list->setName("Road trip");

  const struct {
    std::shared_ptr<platform::Object> object;
    int type;
    std::string token;
    std::string name;
  } cases[] = {
      {book, 1, "7", "Kim"},
      {author, 2, "Ursula", "Ursula"},
      {genre, 3, "sci_fi", "Science fiction"},
      {reader, 4, "Ursula", "Ursula"},
      {list, 5, "K1", "Road trip"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BooksDataController::tokenForObject(c.object, c.type), c.token) << c.type;
    EXPECT_EQ(BooksDataController::nameForObject(c.object, c.type), c.name) << c.type;
    if (c.type != 4) controller->createFavoriteForObject(c.object, c.type);
  }
  settle();

  auto favorites = controller->getFavorites();
  ASSERT_EQ(favorites.size(), 4u);
  std::vector<std::int64_t> types;
  for (const auto& favorite : favorites) {
    types.push_back(favorite->type().integerValue());
    EXPECT_EQ(favorite->lastAccess()->secondsSince1970, clock->now());
  }
  EXPECT_EQ(types, (std::vector<std::int64_t>{1, 2, 3, 5}));
  // The reader shares the author's token, so it finds the author's favourite.
  auto shared = controller->fetchFavoriteForObject(reader, 4);
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared->type().integerValue(), 2);
  EXPECT_EQ(shared->gender().integerValue(), 0);
  EXPECT_EQ(shared->imageUrl(), "http://img/ursula.png");
  EXPECT_TRUE(controller->fetchFavoriteForObject(genre, 3)->gender().isNil());

  clock->advance(90);
  controller->updateFavorite(shared);
  settle();
  EXPECT_EQ(shared->lastAccess()->secondsSince1970, clock->now());

  for (int type : {0, 6}) {
    try {
      controller->createFavoriteForObject(book, type);
      ADD_FAILURE() << type;
    } catch (const platform::Exception& e) {
      EXPECT_EQ(e.name(), "IllegalStateException");
      EXPECT_EQ(e.reason(), "Unknown favorite type " + std::to_string(type));
    }
  }
  EXPECT_EQ(controller->getFavorites().size(), 4u);
}

}  // namespace
