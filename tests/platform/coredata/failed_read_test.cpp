// Reads of the store file and its log that fail as on a failing disk (EIO), at each read of a launch (the
// open, the first fetch and the full check) and of a save in turn, the one read only and every read from
// it on: the call that met it fails and says a read failed, the file is never moved aside nor emptied,
// no save answered as done is lost, and once the disk reads again every record is there.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "platform/coredata/errors.h"
#include "tests/platform/coredata/store_fixture.h"
#include "tests/support/store_read_faults.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

constexpr int kBooks = 150;
constexpr int kStarred = 7;
constexpr int kAdded = 900;

class FailedReadTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    faults_ = &storetest::StoreReadFaults::instance();  // the default file layer before any store opens
    testing::StoreTest::SetUp();
    faults_->watch(path_);
    // Part of the records folded into the file, the rest in the log, as a run leaves them.
    for (int i = 0; i < kBooks; ++i) {
      insertBook(*main_, i, "A title long enough to fill pages " + std::to_string(i), 2);
      if (i == kBooks * 2 / 3) {
        ASSERT_TRUE(main_->save());
        ASSERT_TRUE(coordinator_->checkpointStore());
      }
    }
    ASSERT_TRUE(main_->save());
    // Taken while the store is open: the next launch finds the log and checks the file first.
    template_ = dir_ / "template";
    fs::create_directory(template_);
    for (const char* suffix : {"", "-wal"}) fs::copy_file(path_ + suffix, template_ / ("Library.sqlite" + std::string(suffix)));
  }
  void TearDown() override {
    faults_->heal();
    testing::StoreTest::TearDown();
  }

  void close() {
    main_.reset();
    coordinator_.reset();
  }
  // The files as the template left them, nothing else beside them.
  void restore() {
    close();
    for (const auto& entry : fs::directory_iterator(dir_)) {
      if (entry.path() != template_) fs::remove(entry.path());
    }
    for (const char* suffix : {"", "-wal"}) fs::copy_file(template_ / ("Library.sqlite" + std::string(suffix)), path_ + suffix);
  }
  // A launch after a clean quit: nothing is checked, so the step reads what it needs itself.
  void cleanLaunch() {
    open();
    close();
    open();
  }
  bool thrownAway() const { return fs::exists(path_ + ".damaged"); }
  // The store opened again with the disk reading: the books it holds, and book 7's star.
  std::vector<std::shared_ptr<ManagedObject>> relaunchedBooks() {
    close();
    coordinator_ = std::make_shared<PersistentStoreCoordinator>(testing::libraryModel());
    Error error;
    EXPECT_TRUE(coordinator_->addSQLiteStore(path_, &error)) << error.description();
    main_ = ManagedObjectContext::mainQueueContext(coordinator_);
    return fetch(*main_, "Book");
  }
  static bool readFailureWords(const Error& error) {
    const std::string text = error.localizedDescription() + " " + error.localizedFailureReason();
    return text.find("malformed") == std::string::npos && text.find("damaged") == std::string::npos;
  }

  storetest::StoreReadFaults* faults_ = nullptr;
  fs::path template_;
};

TEST_F(FailedReadTest, AReadThatFailsAtALaunchFailsItsCallAndLeavesTheFileAsItIs) {
  // The reads of one launch.
  restore();
  faults_->failAt(0, false);
  coordinator_ = std::make_shared<PersistentStoreCoordinator>(testing::libraryModel());
  ASSERT_TRUE(coordinator_->addSQLiteStore(path_));
  main_ = ManagedObjectContext::mainQueueContext(coordinator_);
  ASSERT_EQ(fetch(*main_, "Book").size(), static_cast<std::size_t>(kBooks));
  ASSERT_TRUE(coordinator_->checkStoreIntegrity());
  const int reads = faults_->calls();
  ASSERT_GT(reads, 10);

  int swept = 0, thrown = 0, lost = 0;
  for (const bool onward : {false, true}) {
    for (int nth = 1; nth <= reads; ++nth) {
      SCOPED_TRACE((onward ? "from read " : "read ") + std::to_string(nth) + " of " + std::to_string(reads));
      restore();
      std::vector<Error> heard;
      faults_->failAt(nth, onward);
      coordinator_ = std::make_shared<PersistentStoreCoordinator>(testing::libraryModel());
      Error openError;
      if (coordinator_->addSQLiteStore(path_, &openError)) {
        coordinator_->setDamageHandler([&](const Error& damage) { heard.push_back(damage); });
        main_ = ManagedObjectContext::mainQueueContext(coordinator_);
        Error fetchError;
        auto books = main_->executeFetchRequest(FetchRequest("Book"), &fetchError);
        if (books) {
          EXPECT_EQ(books->size(), static_cast<std::size_t>(kBooks));
        } else {
          EXPECT_TRUE(readFailureWords(fetchError)) << fetchError.description();
        }
        std::optional<Error> notChecked;
        static_cast<void>(coordinator_->checkStoreIntegrity(&notChecked));
        EXPECT_FALSE(coordinator_->damagedStoreError());
      } else {
        EXPECT_TRUE(readFailureWords(openError)) << openError.description();
        EXPECT_NE(openError.code, NSPersistentStoreIncompatibleVersionHashError);
      }
      const bool met = faults_->failed() > 0;
      faults_->heal();
      ++swept;
      EXPECT_TRUE(met);
      EXPECT_TRUE(heard.empty()) << heard.front().description();
      if (thrownAway()) ++thrown;
      EXPECT_FALSE(thrownAway());
      const auto books = relaunchedBooks();
      if (books.size() != static_cast<std::size_t>(kBooks)) lost += kBooks - static_cast<int>(books.size());
      EXPECT_EQ(books.size(), static_cast<std::size_t>(kBooks));
    }
  }
  std::cout << "[counts] launch: reads swept " << swept << ", files thrown away " << thrown << ", records lost " << lost
            << "\n";
}

TEST_F(FailedReadTest, AReadThatFailsDuringASaveFailsTheSaveAndLosesNothing) {
  // The reads of one save: a star on a book held, and a book added.
  const auto step = [&] {
    auto held = main_->executeFetchRequest(FetchRequest("Book", Predicate::equal("bookID", kStarred)));
    if (!held || held->size() != 1u) return std::optional<bool>();
    (*held)[0]->setValue("starred", true);
    insertBook(*main_, kAdded, "Added while the disk fails");
    return std::optional<bool>(main_->save());
  };
  restore();
  cleanLaunch();
  faults_->failAt(0, false);
  ASSERT_EQ(step(), std::optional<bool>(true));
  const int reads = faults_->calls();
  ASSERT_GT(reads, 0);

  int swept = 0, thrown = 0, lost = 0;
  for (const bool onward : {false, true}) {
    for (int nth = 1; nth <= reads; ++nth) {
      SCOPED_TRACE((onward ? "from read " : "read ") + std::to_string(nth) + " of " + std::to_string(reads));
      restore();
      cleanLaunch();
      std::vector<Error> heard;
      coordinator_->setDamageHandler([&](const Error& damage) { heard.push_back(damage); });
      faults_->failAt(nth, onward);
      const std::optional<bool> saved = step();
      faults_->heal();
      ++swept;
      EXPECT_TRUE(heard.empty()) << heard.front().description();
      if (thrownAway()) ++thrown;
      EXPECT_FALSE(thrownAway());
      // What did not land waits in the context for a save that does.
      if (saved != std::optional<bool>(true)) {
        if (!saved) ASSERT_EQ(step(), std::optional<bool>(true));
        else EXPECT_TRUE(main_->save());
      }
      const auto books = relaunchedBooks();
      int missing = kBooks + 1 - static_cast<int>(books.size());
      const auto starred = fetch(*main_, "Book", Predicate::equal("bookID", kStarred));
      if (starred.size() != 1u || !starred[0]->value("starred").boolValue()) ++missing;
      lost += missing;
      EXPECT_EQ(missing, 0);
    }
  }
  std::cout << "[counts] save: reads swept " << swept << ", files thrown away " << thrown << ", changes lost " << lost
            << "\n";
}

// The log holds what was written since it was last folded into the file. One removed during the run
// (a cleaner, a backup that keeps only the file) is noticed by the next save, which answers false and is
// told once; a checkpoint leaves the file alone holding every record.
TEST_F(FailedReadTest, ALogRemovedDuringTheRunIsToldAndACheckpointLeavesTheFileWhole) {
  restore();
  open();
  std::vector<Error> told;
  coordinator_->setWriteFailureHandler([&](const Error& stop) { told.push_back(stop); });
  insertBook(*main_, kAdded, "Saved before the log went");
  ASSERT_TRUE(main_->save());
  ASSERT_TRUE(fs::exists(path_ + "-wal"));
  fs::remove(path_ + "-wal");
  insertBook(*main_, kAdded + 1, "Saved after the log went");
  Error error;
  EXPECT_FALSE(main_->save(&error));
  ASSERT_EQ(told.size(), 1u);
  EXPECT_NE(told[0].localizedFailureReason().find("its log " + path_ + "-wal was removed"), std::string::npos)
      << told[0].description();
  EXPECT_FALSE(coordinator_->hasStore());

  // A store whose log is folded in: a copy of the file alone has every record.
  restore();
  open();
  insertBook(*main_, kAdded, "Saved last");
  ASSERT_TRUE(main_->save());
  ASSERT_TRUE(coordinator_->checkpointStore());
  const std::string alone = (dir_ / "Alone.sqlite").string();
  fs::copy_file(path_, alone);
  auto coordinator = std::make_shared<PersistentStoreCoordinator>(testing::libraryModel());
  ASSERT_TRUE(coordinator->addSQLiteStore(alone));
  auto context = ManagedObjectContext::mainQueueContext(coordinator);
  EXPECT_EQ(fetch(*context, "Book").size(), static_cast<std::size_t>(kBooks + 1));
}

}  // namespace
}  // namespace platform
