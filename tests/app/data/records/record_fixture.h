// The record model over a real SQLite file in a fresh folder, with test stand-ins for the data
// controller, the car data source and the image loader, and a capturing crash log.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>

#include "app/data/records/books_data_controller_interface.h"
#include "app/data/records/content_data_source_interface.h"
#include "app/data/records/image_loader_interface.h"
#include "app/data/records/pl_book.h"
#include "app/data/records/pl_book_list.h"
#include "app/data/records/pl_favorite.h"
#include "app/data/records/record_model.h"
#include "platform/coredata/context.h"
#include "platform/dispatch/clock.h"
#include "services/crash/vadizeridar.h"
#include "tests/support/test_environment.h"

using namespace app;

namespace record_testing {

// Stands in for the data controller. Percentage, file and favorite come from fields a test sets,
// whatever the arguments, while the two local lookups run real fetches on the context given at
// construction.
class FakeDataController : public BooksDataControllerInterface {
 public:
  explicit FakeDataController(std::shared_ptr<platform::ManagedObjectContext> context) : context_(std::move(context)) {}

  float downloadPercentage(const std::shared_ptr<PLBook>&) override { return fraction; }
  std::optional<std::string> fileForChapter(const std::shared_ptr<PLChapter>&) override { return file; }
  std::shared_ptr<PLFavorite> fetchFavoriteForObject(const std::shared_ptr<platform::Object>& object,
                                                     int type) override {
    // Keeps the arguments for the test to check, since the answer does not depend on them. The
    // stored pointer also keeps the object alive as long as this controller.
    favoriteLookups.emplace_back(object, type);
    return favorite;
  }
  std::shared_ptr<PLBook> localBookForId(std::int64_t bookID) override {
    return first<PLBook>(PLBook::kEntityName, platform::Predicate::equal("bookID", bookID));
  }
  std::shared_ptr<PLBookList> localBookListForKey(const std::string& key) override {
    return first<PLBookList>(PLBookList::kEntityName, platform::Predicate::equal("key", key));
  }
  // Records the version the list has at the time of the call, not the list itself. The lock lets
  // calls come from another thread while a test reads the record.
  void sendBookList(const std::shared_ptr<PLBookList>& list) override {
    std::lock_guard lock(mutex);
    sent.push_back(list->version());
  }
  // Returns a copy made under the lock, so the caller can walk it while more lists are being sent.
  std::vector<platform::Value> sentVersions() {
    std::lock_guard lock(mutex);
    return sent;
  }

  // This field and the three below are not covered by the mutex, which guards the sent versions
  // alone.
  float fraction = 0;
  std::optional<std::string> file;
  std::shared_ptr<PLFavorite> favorite;
  std::vector<std::pair<std::shared_ptr<platform::Object>, int>> favoriteLookups;

 private:
  // Gives the first match, or null when the fetch fails, finds nothing or yields an object of
  // another class. The request sets no sort order, so with several matches no particular one is
  // promised.
  template <class T>
  std::shared_ptr<T> first(const char* entity, platform::Predicate predicate) {
    auto found = context_->executeFetchRequest(platform::FetchRequest(entity, std::move(predicate)));
    return found && !found->empty() ? std::dynamic_pointer_cast<T>(found->front()) : nullptr;
  }

  std::shared_ptr<platform::ManagedObjectContext> context_;
  std::mutex mutex;
  std::vector<platform::Value> sent;
};

// Notes each category it is asked to invalidate, in call order and with repeats, and does nothing
// else.
class FakeContentDataSource : public PLContentDataSourceInterface {
 public:
  void invalidateCategoryIfNeeded(unsigned category) override { invalidated.push_back(category); }
  std::vector<unsigned> invalidated;
};

// An image is its description: "data:<bytes>" or "asset:<name>".
class TextImage : public platform::Object {
 public:
  explicit TextImage(std::string text) : text_(std::move(text)) {}
  std::string description() const override { return text_; }

 private:
  std::string text_;
};

// Loads nothing: it records what was asked for and answers with text images, so a test can tell
// from a description which path produced an image.
class FakeImageLoader : public PLImageLoaderInterface {
 public:
  void loadImageOrDefault(const std::shared_ptr<PLImageViewing>&, const std::optional<std::string>& imageUrl,
                          const std::optional<std::string>& defaultImage) override {
    // The view is left untouched. An absent string is stored as "(none)", which lets both
    // arguments be compared as plain strings.
    loads.emplace_back(imageUrl.value_or("(none)"), defaultImage.value_or("(none)"));
  }
  std::optional<platform::Data> getImageData(const std::optional<std::string>& imageUrl, int size) override {
    dataRequests.emplace_back(imageUrl.value_or("(none)"), size);
    // Every request gets the same bytes, or no value until a test sets them; the URL and size are
    // only recorded.
    return data;
  }
  std::shared_ptr<platform::Object> imageWithData(const platform::Data& bytes) override {
    // The bytes become part of the description: the three bytes of "abc" give "data:abc".
    return std::make_shared<TextImage>("data:" + std::string(bytes.begin(), bytes.end()));
  }
  std::shared_ptr<platform::Object> imageNamed(const std::string& name) override {
    return std::make_shared<TextImage>("asset:" + name);
  }

  std::optional<platform::Data> data;
  std::vector<std::pair<std::string, std::string>> loads;
  std::vector<std::pair<std::string, int>> dataRequests;
};

using CapturingLog = testsupport::CapturingCrashSink;

class RecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "records-XXXXXX").string();
    // mkdtemp overwrites the X's in place, so it needs a writable buffer, and the pattern holds
    // the real folder name afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    environment_.saveSlot(&BooksDataControllerInterface::shared, &BooksDataControllerInterface::setShared);
    environment_.saveSlot(&PLContentDataSourceInterface::shared, &PLContentDataSourceInterface::setShared);
    environment_.saveSlot(&PLImageLoaderInterface::shared, &PLImageLoaderInterface::setShared);
    environment_.setCrashSink(log_);
    open();
    PLContentDataSourceInterface::setShared(dataSource_);
    PLImageLoaderInterface::setShared(images_);
  }
  void TearDown() override {
    controller_.reset();
    main_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Opens the file again with a new main context, as a new launch would.
  void open() {
    // Drops only the fixture's own reference; the previous controller shares the old context until
    // it is replaced below.
    main_.reset();
    auto coordinator = std::make_shared<platform::PersistentStoreCoordinator>(recordModel());
    platform::Error error;
    // The file name is fixed within the test's folder, so a second call finds what was saved
    // before it, but not unsaved changes.
    ASSERT_TRUE(coordinator->addSQLiteStore((dir_ / "Pelloran.sqlite").string(), &error)) << error.description();
    main_ = platform::ManagedObjectContext::mainQueueContext(coordinator);
    // A new controller starts with default answers and empty records, so a test that reopens the
    // store must set them again. The data source and image loader carry over.
    controller_ = std::make_shared<FakeDataController>(main_);
    BooksDataControllerInterface::setShared(controller_);
  }

  // Takes the context as an argument so that a test can insert into one other than main_. Saving
  // is left to the test.
  template <class T>
  std::shared_ptr<T> insert(platform::ManagedObjectContext& context) {
    return context.insertNewObject<T>(T::kEntityName);
  }

  // Without a predicate it returns every record of T's entity, in no set order. A failed fetch
  // marks the test as failed but still returns an empty vector, so the test goes on.
  template <class T>
  std::vector<std::shared_ptr<T>> fetchAll(platform::ManagedObjectContext& context,
                                           std::optional<platform::Predicate> predicate = std::nullopt) {
    std::vector<std::shared_ptr<T>> out;
    auto found = context.executeFetchRequest(platform::FetchRequest(T::kEntityName, std::move(predicate)));
    EXPECT_TRUE(found.has_value());
    for (auto& o : found.value_or(std::vector<std::shared_ptr<platform::ManagedObject>>{})) {
      // An object of another class is added as a null pointer rather than skipped, so the size
      // still equals the number of records fetched.
      out.push_back(std::dynamic_pointer_cast<T>(o));
    }
    return out;
  }

  // First, so that it is the last to go: the slots it restores may hold the records' objects.
  testsupport::TestEnvironment environment_;
  std::filesystem::path dir_;
  std::shared_ptr<platform::ManagedObjectContext> main_;
  std::shared_ptr<FakeDataController> controller_;
  // Made together with the fixture object, before SetUp runs, so this, the image loader and the
  // log are ready when SetUp installs them.
  std::shared_ptr<FakeContentDataSource> dataSource_ = std::make_shared<FakeContentDataSource>();
  std::shared_ptr<FakeImageLoader> images_ = std::make_shared<FakeImageLoader>();
  std::shared_ptr<CapturingLog> log_ = std::make_shared<CapturingLog>();
};

}  // namespace record_testing
