/*
 * Checks that a fetch answers over saved rows and a context's unsaved changes together, for
 * several predicate forms and sort orders. Every test starts with the main context holding pending
 * changes. The first test runs one table of predicates twice: in the main context, then in a child
 * context that reads through it and adds a record of its own. The last test builds a separate
 * coordinator without a store, where fetch and save must both fail.
 */
#include "store_fixture.h"

namespace platform::testing {
namespace {

// Five books: three saved to the file, then one changed, one deleted and two inserted without saving,
// so that every fetch answers over the file plus unsaved changes.
class FetchTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    auto a = insertBook(*main_, 10, "Émile, or On Education");
    a->setValue("listened", 30.0);
    auto b = insertBook(*main_, 20, "Rock Music", 1);
    b->setValue("listened", 0.0);
    auto c = insertBook(*main_, 30, "Doomed");
    ASSERT_TRUE(main_->save());
    open();
    // Looks records up afresh after open(), since a, b and c were made before it; at(0) throws if
    // the book is missing.
    auto byID = [&](int id) { return fetch(*main_, "Book", Predicate::equal("bookID", id)).at(0); };
    byID(20)->setValue("title", "ROCK and Roll");
    main_->deleteObject(byID(30));
    insertBook(*main_, 40, "Unsaved Émile")->setValue("listened", 5.0);
    insertBook(*main_, 5, "Zebra")->setValue("starred", true);
  }
};

TEST_F(FetchTest, EachPredicateFormAnswersOverTheFileAndUnsavedChanges) {
  struct Case {
    const char* name;
    std::optional<Predicate> predicate;
    std::vector<std::string> titles;
    bool childMatches = false;  // whether the child's own "Child Émile" (50, nothing else set) matches
  };
  // Titles are compared in order: file rows first, then unsaved inserts as made, so Zebra (5)
  // comes last. Listened is 30, 0, 5 and unset for books 10, 20, 40 and 5: greater than 0 drops
  // both the zero and the unset one, while is nil finds only the unset one.
  const std::vector<Case> cases = {
      {"all, in store order",
       std::nullopt,
       {"Émile, or On Education", "ROCK and Roll", "Unsaved Émile", "Zebra"},
       true},
      {"equal", Predicate::equal("bookID", 20), {"ROCK and Roll"}},
      {"equal on a changed text", Predicate::equal("title", "Rock Music"), {}},
      {"equal on a deleted record", Predicate::equal("bookID", 30), {}},
      {"a quote in a value stays a value", Predicate::equal("title", "x' OR '1'='1"), {}},
      {"equal boolean", Predicate::equal("starred", true), {"Zebra"}},
      {"in", Predicate::in("bookID", Array{40, 10, 30, 99}), {"Émile, or On Education", "Unsaved Émile"}},
      {"greater than", Predicate::greaterThan("listened", 0), {"Émile, or On Education", "Unsaved Émile"}},
      {"is nil", Predicate::isNil("listened"), {"Zebra"}, true},
      {"contains, case and diacritics ignored",
       Predicate::containsCD("title", "emile"),
       {"Émile, or On Education", "Unsaved Émile"},
       true},
      {"contains, upper case", Predicate::containsCD("title", "rOcK"), {"ROCK and Roll"}},
      {"and", Predicate::containsCD("title", "EMILE") && Predicate::greaterThan("bookID", 20), {"Unsaved Émile"}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(titles(fetch(*main_, "Book", c.predicate)), c.titles) << c.name;
  }
  // A child sees the same through its parent, and adds its own changes.
  auto child = ManagedObjectContext::privateQueueContext(main_);
  child->performAndWait([&] {
    insertBook(*child, 50, "Child Émile");
    for (const auto& c : cases) {
      auto expected = c.titles;
      // The child's insert is expected after everything from the parent, so its title goes last.
      if (c.childMatches) expected.push_back("Child Émile");
      EXPECT_EQ(titles(fetch(*child, "Book", c.predicate)), expected) << c.name;
    }
  });
}

TEST_F(FetchTest, RelationshipPredicatesAndSortOrders) {
  auto rock = fetch(*main_, "Book", Predicate::equal("bookID", 20)).at(0);
  auto loose = main_->insertNewObject("Chapter");
  loose->setValue("title", "Loose");
  // A relationship is matched by the object ID of its target; Loose has no book and must stay out.
  EXPECT_EQ(titles(fetch(*main_, "Chapter", Predicate::equal("book", rock->objectID()))),
            std::vector<std::string>{"Chapter 0"});
  EXPECT_EQ(titles(fetch(*main_, "Chapter", Predicate::isNil("book"))), std::vector<std::string>{"Loose"});

  EXPECT_EQ(titles(fetch(*main_, "Book", std::nullopt, {{"bookID", true}})),
            (std::vector<std::string>{"Zebra", "Émile, or On Education", "ROCK and Roll", "Unsaved Émile"}));
  // Descending by listened gives 30, 5, 0, then the unset value; no two are equal, so title never
  // decides.
  EXPECT_EQ(titles(fetch(*main_, "Book", std::nullopt, {{"listened", false}, {"title", true}})),
            (std::vector<std::string>{"Émile, or On Education", "Unsaved Émile", "ROCK and Roll", "Zebra"}));
}

TEST_F(FetchTest, FetchingWithoutAStoreFails) {
  auto coordinator = std::make_shared<PersistentStoreCoordinator>(libraryModel());
  auto context = ManagedObjectContext::mainQueueContext(coordinator);
  Error error;
  // Failure is an empty optional with the error filled in, distinct from an empty result.
  EXPECT_FALSE(context->executeFetchRequest(FetchRequest("Book"), &error).has_value());
  EXPECT_FALSE(error.localizedDescription().empty());
  insertBook(*context, 1, "Nowhere");
  EXPECT_FALSE(context->save(&error));
}

}  // namespace
}  // namespace platform::testing
