/*
 * Runs server answers through the importer against a real store and checks what reaches each
 * level: the returned value, the main context and the stored data. Imported records travel from a
 * private child context up to the main context, whose save stores them. The tests therefore read
 * hasChanges() to see whether that last save happened, and call open() to drop unsaved state
 * before fetching again. Errors come back through an out parameter, separately from the result, so
 * a failed main save can still return records.
 */
#include "app/data/import/answer_import.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/data/records/person.h"
#include "app/data/records/pl_book_list.h"
#include "app/data/records/pl_chapter.h"
#include "platform/coredata/errors.h"
#include "platform/foundation/json.h"
#include "tests/app/data/controller/import_fixture.h"

using namespace app;

namespace {

using platform::Value;

// JSON nested three deep: each book is a string holding JSON, and each chapter is again such a
// string inside its book, hence the growing escapes. Book 1 has one chapter and book 2 has no
// chapter list at all.
const char* kTwoBooks = R"({"msg":"booklist","booklist":[
    "{\"plid_key\":1,\"title_key\":\"One\",\"chlist\":[\"{\\\"title\\\":\\\"c\\\"}\"]}",
    "{\"plid_key\":2,\"title_key\":\"Two\"}"]})";

class AnswerImportTest : public importtest::ImportTest {
 protected:
  Value importAnswer(std::string_view json, platform::Error* error) {
    return importer().parseJson(platform::parseJSON(json), error);
  }

  // A change the main context holds unsaved, to tell whether an import saved it.
  void leaveUnsavedChange() {
    auto favorite = insert<PLFavorite>(*main_);
    favorite->setToken("pending");
  }

  static platform::Error saveFailure() {
    return platform::Error(platform::NSCocoaErrorDomain, platform::NSPersistentStoreSaveError,
                           {{platform::NSLocalizedDescriptionKey, "The disk is full."}});
  }
};

TEST_F(AnswerImportTest, RecordsComeBackFromTheMainContextAndAreStored) {
  platform::Error error;
  Value books = offMain([&] { return importAnswer(kTwoBooks, &error); });
  EXPECT_FALSE(error.isSet()) << error.description();
  ASSERT_EQ(books.count(), 2u);
  for (const auto& book : books.asArray()) EXPECT_EQ(book.objectAs<PLBook>()->managedObjectContext(), main_);
  EXPECT_EQ(books[0].objectAs<PLBook>()->title(), "One");
  EXPECT_FALSE(main_->hasChanges());

  // Key 2 is already stored by the first answer, so this one must update that book; the equal
  // object IDs below show that no second record was made.
  Value single = offMain([&] { return importAnswer(R"({"msg":"bookdetails","plid_key":2,"desc":"D"})", &error); });
  auto two = single.objectAs<PLBook>();
  ASSERT_TRUE(two);
  EXPECT_EQ(two->managedObjectContext(), main_);
  EXPECT_EQ(two->objectID(), books[1].objectAs<PLBook>()->objectID());

  // Reopening discards what the contexts hold in memory, so the chapter and the description below
  // can only come from the store.
  open();
  auto stored = fetchAll<PLBook>(*main_);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0]->chapters().size(), 1u);
  EXPECT_EQ(stored[1]->bookDescription(), "D");
}

TEST_F(AnswerImportTest, AnswersWithoutRecordsLeaveTheMainContextUnsaved) {
  struct Case {
    std::string json;
    Value::Kind kind;
    std::size_t count;
  };
  const std::vector<Case> cases = {
      {R"({"msg":"booklist","booklist":[]})", Value::Kind::Array, 0},
      {R"({"msg":"authors","authors":[{"name":"Leo"},{"name":"Ann"}]})", Value::Kind::Array, 2},
      {R"({"msg":"user","user_key":3,"token_key":"t"})", Value::Kind::Object, 0},
      {R"({"msg":"ld","histver":12})", Value::Kind::Int, 0},
      {R"({"msg":"list","list":[1,2,3]})", Value::Kind::Array, 3},
      {R"({"msg":"ok"})", Value::Kind::Nil, 0},
  };
  // Made once before the loop: if the import in one case saved the main context, this change would
  // be written and hasChanges() would turn false from that case on.
  leaveUnsavedChange();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    platform::Error error;
    Value result = offMain([&] { return importAnswer(c.json, &error); });
    EXPECT_FALSE(error.isSet()) << error.description();
    EXPECT_EQ(result.kind(), c.kind);
    // Kinds that are not arrays count as 0 here, even the user object, which has fields.
    EXPECT_EQ(result.count(), c.count);
    EXPECT_TRUE(main_->hasChanges());
  }
  // A caller may pass no error pointer and still gets its records.
  EXPECT_TRUE(offMain([&] { return importAnswer(R"({"msg":"authors","authors":[{"name":"Leo"}]})", nullptr); })[0]
                  .objectAs<Author>());
  // The favorite was never saved, so it must be gone after reopening. This also leaves the main
  // context without changes for the list case below.
  open();
  EXPECT_TRUE(fetchAll<PLFavorite>(*main_).empty());

  // Lists written as the server's are written at once, so the listener's next change of one is a save
  // of its own.
  platform::Error error;
  EXPECT_EQ(offMain([&] { return importAnswer(R"({"msg":"ld","histver":12,"ulists":[{"key":"k"}]})", &error); })
                .kind(),
            Value::Kind::Int);
  EXPECT_FALSE(main_->hasChanges());
  open();
  const auto lists = fetchAll<PLBookList>(*main_);
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_FALSE(lists[0]->serverUpdate());
}

TEST_F(AnswerImportTest, FailuresStopWhereTheyHappen) {
  struct Case {
    std::string name;
    bool childSavesFail;
    bool mainSaveFails;
    std::string answer;
    std::string errorDomain;
    // True only where the child's save succeeded before the failure, so that the records had
    // already reached the main context.
    bool recordsHandedOver;
  };
  const std::vector<Case> cases = {
      {"parser error", false, false, R"({"msg":"error","error":9,"message_key":"Nope"})", kPLParserErrorDomain, false},
      {"undecodable chapter", false, false, R"({"msg":"bookdetails","plid_key":1,"chlist":["{"]})",
       platform::NSCocoaErrorDomain.data(), false},
      {"private save", true, false, kTwoBooks, platform::NSCocoaErrorDomain.data(), false},
      {"main save", false, true, kTwoBooks, platform::NSCocoaErrorDomain.data(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open();
    // The second argument extends the failure to saves of child contexts; when it is false the
    // child's save passes and only the main context's save fails.
    if (c.childSavesFail || c.mainSaveFails)
      main_->persistentStoreCoordinator()->setSaveFailure(saveFailure(), c.childSavesFail);
    platform::Error error;
    Value result = offMain([&] { return importAnswer(c.answer, &error); });
    main_->persistentStoreCoordinator()->setSaveFailure(std::nullopt);
    EXPECT_EQ(error.domain, c.errorDomain);
    if (c.childSavesFail || c.mainSaveFails) {
      EXPECT_EQ(error, saveFailure());
    }
    // A failed main save gives both an error and the two books, which stay in the main context as
    // unsaved changes; the earlier failures leave nothing there.
    EXPECT_EQ(result.count(), c.recordsHandedOver ? 2u : 0u);
    EXPECT_EQ(fetchAll<PLBook>(*main_).size(), c.recordsHandedOver ? 2u : 0u);  // only what was pushed up
    EXPECT_EQ(main_->hasChanges(), c.recordsHandedOver);
  }
}

TEST_F(AnswerImportTest, WorkRunsInAFreshPrivateChildEachTime) {
  // Holding the contexts keeps the first one alive, so the second cannot be allocated at the same
  // address and the pointer comparison at the end is meaningful.
  std::vector<std::shared_ptr<platform::ManagedObjectContext>> seen;
  auto work = [&](platform::ManagedObjectContext& context, platform::Error*) {
    seen.push_back(context.shared_from_this());
    EXPECT_EQ(context.parentContext(), main_);
    return Value(7);
  };
  platform::Error error;
  EXPECT_EQ(importer().performOnPrivateQueue(work, &error), Value(7));
  EXPECT_EQ(importer().performOnPrivateQueue(work, &error), Value(7));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[0], seen[1]);
}

}  // namespace
