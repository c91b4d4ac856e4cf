// A small library model (shelves keep books, books keep ordered chapters and marks; a mark names a
// chapter too) over a real SQLite file in a fresh temporary folder per test.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/coredata/context.h"

namespace platform::testing {

// `customizeBook` may give "Book" its own record class.
inline std::shared_ptr<const ManagedObjectModel> libraryModel(
    int version = 2, const std::function<void(EntityDescription&)>& customizeBook = {}) {
  // Entities are appended one at a time, and each back() call below configures the entity just
  // added, so a constraint or index has to stay directly after its own emplace_back.
  std::vector<EntityDescription> entities;
  entities.emplace_back(
      "Shelf",
      std::vector<AttributeDescription>{{"code", AttributeType::String}, {"tags", AttributeType::Transformable}},
      std::vector<RelationshipDescription>{{"books", "Book", "shelf", true, DeleteRule::Cascade}});
  entities.back().addUniquenessConstraint({"code"}).addIndex("code");
  entities.emplace_back("Book",
                        std::vector<AttributeDescription>{{"bookID", AttributeType::Integer},
                                                          {"title", AttributeType::String},
                                                          {"rating", AttributeType::Float},
                                                          {"listened", AttributeType::Double},
                                                          {"starred", AttributeType::Boolean},
                                                          {"loaded", AttributeType::Date},
                                                          {"cover", AttributeType::Binary}},
                        std::vector<RelationshipDescription>{
                            {"shelf", "Shelf", "books", false, DeleteRule::Nullify},
                            {"chapters", "Chapter", "book", true, DeleteRule::Cascade},
                            {"marks", "Mark", "book", true, DeleteRule::Cascade},
                        });
  entities.back().addUniquenessConstraint({"bookID"}).addIndex("bookID");
  // Runs after Book has its own constraint and index, so the callback sees them in place. The
  // reference points into the vector, which may reallocate when Chapter is appended, so the
  // callback must not keep it. An empty function is skipped, since calling one would throw.
  if (customizeBook) customizeBook(entities.back());
  entities.emplace_back(
      "Chapter", std::vector<AttributeDescription>{{"index", AttributeType::Integer}, {"title", AttributeType::String}},
      std::vector<RelationshipDescription>{{"book", "Book", "chapters", false, DeleteRule::Nullify}});
  // The key is the pair: chapter 0 may exist once in each book, but a second chapter 0 in the same
  // book conflicts with the first.
  entities.back().addUniquenessConstraint({"book", "index"});
  entities.emplace_back(
      "Mark", std::vector<AttributeDescription>{{"name", AttributeType::String}, {"position", AttributeType::Double}},
      std::vector<RelationshipDescription>{{"book", "Book", "marks", false, DeleteRule::Nullify},
                                           {"chapter", "Chapter", "", false, DeleteRule::Nullify}});
  return std::make_shared<const ManagedObjectModel>(version, std::move(entities));
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so the pattern has to be a writable string,
    // and it holds the real folder name only after the call.
    std::string pattern = (std::filesystem::temp_directory_path() / "coredata-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    path_ = (dir_ / "Library.sqlite").string();
    open();
  }
  void TearDown() override {
    // The context goes before the coordinator it was made from, and both go before the folder is
    // deleted, so the fixture's own handles on the SQLite file are released first.
    main_.reset();
    coordinator_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Drops the contexts and opens the file again, as a new launch would.
  void open() {
    main_.reset();
    // Each open builds a new coordinator with the default model, so records reach the new context
    // only through the file. Tests save before calling this for whatever they expect to find
    // again. If adding the store fails, the assertion returns early and main_ stays null.
    coordinator_ = std::make_shared<PersistentStoreCoordinator>(libraryModel());
    Error error;
    ASSERT_TRUE(coordinator_->addSQLiteStore(path_, &error)) << error.description();
    main_ = ManagedObjectContext::mainQueueContext(coordinator_);
  }

  // Saves nothing; the caller decides when. Chapters are numbered from 0 and joined by setting
  // their "book" side: with chapters = 3 they get indexes 0, 1, 2 and titles "Chapter 0" to
  // "Chapter 2".
  std::shared_ptr<ManagedObject> insertBook(ManagedObjectContext& context, int bookID, const std::string& title,
                                            int chapters = 0) {
    auto book = context.insertNewObject("Book");
    book->setValue("bookID", bookID);
    book->setValue("title", title);
    for (int i = 0; i < chapters; ++i) {
      auto chapter = context.insertNewObject("Chapter");
      chapter->setValue("index", i);
      chapter->setValue("title", "Chapter " + std::to_string(i));
      chapter->setObject("book", book);
    }
    return book;
  }

  // A failed fetch records a test failure and returns an empty vector, so a test that expects no
  // results still fails when the fetch itself went wrong.
  std::vector<std::shared_ptr<ManagedObject>> fetch(ManagedObjectContext& context, const std::string& entity,
                                                    std::optional<Predicate> predicate = std::nullopt,
                                                    std::vector<SortDescriptor> sort = {}) {
    Error error;
    auto found = context.executeFetchRequest(FetchRequest(entity, std::move(predicate), std::move(sort)), &error);
    EXPECT_TRUE(found.has_value()) << error.description();
    return found.value_or(std::vector<std::shared_ptr<ManagedObject>>{});
  }

  static std::vector<std::string> titles(const std::vector<std::shared_ptr<ManagedObject>>& objects) {
    std::vector<std::string> out;
    for (const auto& o : objects) out.push_back(o->value("title").stringValue());
    return out;
  }

  std::filesystem::path dir_;
  std::string path_;
  std::shared_ptr<PersistentStoreCoordinator> coordinator_;
  std::shared_ptr<ManagedObjectContext> main_;
};

}  // namespace platform::testing
