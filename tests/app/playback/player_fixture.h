// A fresh installation for each player test: its own container, a manual clock, the stand-in catalogue
// server on loopback serving generated WAV chapters, a real SQLite store with the books, stand-ins for
// the data controller's operations, the car data source and the review editor (recording their calls),
// a capturing crash log, and every player notification recorded in order.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/data/records/books_data_controller_interface.h"
#include "app/data/records/content_data_source_interface.h"
#include "app/data/records/pl_book.h"
#include "app/data/records/pl_chapter.h"
#include "app/playback/pl_player.h"
#include "app/playback/player_collaborators.h"
#include "platform/coredata/context.h"
#include "platform/defaults/user_defaults.h"
#include "platform/dispatch/clock.h"
#include "services/crash/vadizeridar.h"
#include "tests/support/test_environment.h"
#include "tools/catalogue-server/catalogue_server.h"

using namespace app;

namespace playertest {

// What the player asks of the data controller, over the test's main context.
class StoreDataSource : public PLPlayerDataSource {
 public:
  explicit StoreDataSource(std::shared_ptr<platform::ManagedObjectContext> context) : context_(std::move(context)) {}

  std::shared_ptr<PLBook> getDetailsForBookId(std::int64_t bookID) override;
  void saveData() override;
  void syncBooks() override { ++syncs; }
  // The downloaded files, as the data controller finds them.
  std::optional<std::string> fileForChapter(const std::shared_ptr<PLChapter>& chapter) override;

  // Answers the details loads (called on a global queue); none: nothing found.
  std::function<std::shared_ptr<PLBook>(std::int64_t)> details;
  std::atomic<int> detailsLoads{0};
  int saves = 0;
  int syncs = 0;

 private:
  std::shared_ptr<platform::ManagedObjectContext> context_;
};

// The downloaded file of a chapter: <documents>/<book id>/<last component of the link>, when it exists.
class DownloadedFiles : public BooksDataControllerInterface {
 public:
  static std::filesystem::path pathForChapter(const PLChapter& chapter);

  float downloadPercentage(const std::shared_ptr<PLBook>&) override { return 0; }
  std::optional<std::string> fileForChapter(const std::shared_ptr<PLChapter>& chapter) override;
  std::shared_ptr<PLFavorite> fetchFavoriteForObject(const std::shared_ptr<platform::Object>&, int) override {
    return nullptr;
  }
  std::shared_ptr<PLBook> localBookForId(std::int64_t) override { return nullptr; }
  std::shared_ptr<PLBookList> localBookListForKey(const std::string&) override { return nullptr; }
  void sendBookList(const std::shared_ptr<PLBookList>&) override {}
};

class RecordingContentDataSource : public PLContentDataSourceInterface {
 public:
  void invalidateCategoryIfNeeded(unsigned category) override { invalidated.push_back(category); }
  std::vector<unsigned> invalidated;
};

class RecordingReviewEditor : public PLReviewEditorPresenter {
 public:
  void presentReviewEditorForBook(const std::shared_ptr<PLBook>& book) override { presented.push_back(book); }
  std::vector<std::shared_ptr<PLBook>> presented;
};

using CapturingLog = testsupport::CapturingCrashSink;

// One player notification as observed.
struct Posted {
  std::string name;
  std::shared_ptr<void> object;

  // The number carried by "PLPlayerPosition" and "PLSleepUpdate".
  platform::Value number() const {
    return object ? *std::static_pointer_cast<platform::Value>(object) : platform::Value();
  }
};

struct ChapterPlan {
  double seconds = 4;
  std::string link;    // a path on the server ("/files/...") or an absolute address
  bool served = true;  // a "/files/" link gets its tone
  std::optional<std::string> altLink;
  platform::Value startPositionMillis;
  platform::Value volumeMB;
};

class PlayerTest : public ::testing::Test {
 protected:
  static constexpr int kSampleRate = 8000;

  void SetUp() override;
  void TearDown() override;

  // A WAV tone of `seconds` served at "/files/<name>"; answers the path.
  std::string serveChapter(const std::string& name, double seconds);
  // A stored book whose chapters are served (or, for links not under "/files/", left unserved).
  std::shared_ptr<PLBook> makeBook(std::int64_t bookID, const std::vector<ChapterPlan>& chapters);
  // A book of `count` chapters of `seconds` each.
  std::shared_ptr<PLBook> makeBook(std::int64_t bookID, int count, double seconds);
  std::string absolute(const std::string& link) const;

  // A player over the test's store (the previous one, if any, goes first).
  std::shared_ptr<PLPlayer> makePlayer();
  // Opens the store file again with a new main context and player, as a new launch does.
  void relaunch();

  // A transfer that breaks off fails its item at once instead of being asked again (until the test ends).
  void giveUpBrokenStreamsAtOnce();

  void advance(double seconds);
  // Waits (bounded) until the current item holds all of its sound and is likely to keep up, and the
  // reports of that arrival have been posted: from then on the stream adds no names of its own.
  bool waitForWholeItem();
  bool pumpUntil(const std::function<bool()>& condition, double timeoutSeconds = 10);
  void drainMainQueue();
  // Waits until the player has posted `name` `count` times in all.
  bool waitFor(const std::string& name, int count = 1);
  int count(const std::string& name) const;
  std::vector<std::string> names() const;
  // The recorded names from position `from` on, without "PLPlayerPosition" and "PLSleepUpdate".
  std::vector<std::string> stateNames(std::size_t from = 0) const;
  std::vector<std::int64_t> sleepStatuses() const;
  std::shared_ptr<PLBook> storedBook(std::int64_t bookID);
  // The book's place and listening time as another reader of the store file finds them now: what a
  // process killed at this moment would leave behind. Nil values when the book or the value is absent.
  struct PlaceOnDisk {
    platform::Value chapter, position, listenTime;
  };
  PlaceOnDisk placeOnDisk(std::int64_t bookID);
  // With no item to move in, the position commands are off, and a scrub or skip that comes anyway
  // changes nothing (it does not leave the player buffering).
  void expectNothingToSeek(const std::string& when);

  // First, so that it is the last to go: the slots it restores hold the test's sources.
  testsupport::TestEnvironment environment_;
  std::filesystem::path root_;
  std::shared_ptr<platform::ManualClock> clock_;
  std::shared_ptr<platform::UserDefaults> defaults_;
  std::shared_ptr<CapturingLog> log_;
  catalogue::CatalogueServer server_;
  std::shared_ptr<platform::ManagedObjectContext> context_;
  std::shared_ptr<StoreDataSource> data_;
  std::shared_ptr<DownloadedFiles> files_ = std::make_shared<DownloadedFiles>();
  std::shared_ptr<RecordingContentDataSource> contentDataSource_ = std::make_shared<RecordingContentDataSource>();
  std::shared_ptr<RecordingReviewEditor> reviewEditor_ = std::make_shared<RecordingReviewEditor>();
  std::shared_ptr<PLPlayer> player_;
  std::vector<Posted> posted_;

 private:
  void openStore();

  std::vector<platform::ObserverToken> observers_;
};

}  // namespace playertest
