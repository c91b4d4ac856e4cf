// Chapter downloads against the stand-in catalogue server on loopback: a container of the test's own
// (documents, background session records), a stored book whose chapters link to the server's files,
// the data controller's download component behind the records' shared controller, and a download
// manager over a background session of the test's own.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "app/data/features/chapter_downloads.h"
#include "app/data/features/file_manager.h"
#include "app/data/records/pl_book.h"
#include "app/data/records/pl_chapter.h"
#include "platform/net/url_session_configuration.h"
#include "platform/notifications/notification_center.h"
#include "platform/system/container.h"
#include "tests/app/data/records/record_fixture.h"
#include "tests/support/run_loop_wait.h"
#include "tools/catalogue-server/catalogue_server.h"

using namespace app;

namespace downloadtest {

inline constexpr const char* kSessionIdentifier = "com.pelloran.tests.downloads";
inline constexpr std::int64_t kBookID = 4711;

// The records' shared controller, answering the download questions through the download component.
class DownloadsController : public record_testing::FakeDataController {
 public:
  DownloadsController(std::shared_ptr<platform::ManagedObjectContext> context, ChapterDownloads& downloads)
      : FakeDataController(std::move(context)), downloads_(downloads) {}
  float downloadPercentage(const std::shared_ptr<PLBook>& book) override { return downloads_.downloadPercentage(book); }
  std::optional<std::string> fileForChapter(const std::shared_ptr<PLChapter>& chapter) override {
    return downloads_.fileForChapter(chapter);
  }

 private:
  ChapterDownloads& downloads_;
};

// What the downloads ask of their owner: a save that runs on the main context's queue, and the test's
// download manager.
class DownloadsOwner final : public ChapterDownloads::Owner {
 public:
  DownloadsOwner(std::shared_ptr<platform::ManagedObjectContext> context, std::shared_ptr<FileManager>& manager)
      : context_(std::move(context)), manager_(manager) {}
  void saveData() override {
    context_->perform([context = context_] { context->save(); });
  }
  std::shared_ptr<FileManager> fileManager() override { return manager_; }

 private:
  std::shared_ptr<platform::ManagedObjectContext> context_;
  std::shared_ptr<FileManager>& manager_;
};

class DownloadTest : public record_testing::RecordTest {
 protected:
  void SetUp() override {
    RecordTest::SetUp();
    environment_.setContainerRoot(dir_.string());
    platform::URLSessionConfiguration::setDefaultTransportSecurity(true, {});
    server.start();
    owner = std::make_unique<DownloadsOwner>(main_, manager);
    downloads = std::make_unique<ChapterDownloads>(main_, *owner);
    manager = FileManager::create(*downloads, kSessionIdentifier);
    BooksDataControllerInterface::setShared(std::make_shared<DownloadsController>(main_, *downloads));
    observer = platform::NotificationCenter::defaultCenter().addObserverForName(
        kPLDownloadNotification, nullptr, nullptr, [this](const platform::Notification& n) {
          notified.push_back(n.objectAs<PLChapter>());
        });
  }

  void TearDown() override {
    platform::NotificationCenter::defaultCenter().removeObserver(observer);
    shutDown(manager);
    manager.reset();
    server.stop();
    platform::URLSessionConfiguration::setDefaultTransportSecurity(false, {});
    RecordTest::TearDown();
    downloads.reset();
  }

  // Cancels the manager's downloads and lets every event it still had reach the main queue and run.
  static void shutDown(const std::shared_ptr<FileManager>& fileManager) {
    if (!fileManager) return;
    auto session = fileManager->session();
    session->invalidateAndCancel();
    ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return session->delegate() == nullptr; }));
    bool drained = false;
    session->delegateQueue()->async([&] { platform::DispatchQueue::main()->async([&] { drained = true; }); });
    ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return drained; }));
  }

  // A stored book whose chapter i links to the server's file route `route` + "/chapter<i>.mp3".
  std::shared_ptr<PLBook> makeBook(int chapterCount, const std::string& route = "files", std::size_t size = 20'000) {
    auto book = insert<PLBook>(*main_);
    book->setBookID(kBookID);
    book->setTitle("Kim");
    std::vector<std::shared_ptr<PLChapter>> chapters;
    for (int i = 0; i < chapterCount; ++i) {
      auto chapter = insert<PLChapter>(*main_);
      chapter->setChapterId(i);
      chapter->setLink(serveChapter(i, route, size));
      chapters.push_back(chapter);
    }
    book->setChapters(chapters);
    EXPECT_TRUE(main_->save());
    return book;
  }

  // Serves chapter i's bytes and answers its link on the route.
  std::string serveChapter(int i, const std::string& route = "files", std::size_t size = 20'000) {
    const std::string name = "book/chapter" + std::to_string(i) + ".mp3";
    server.setFile(name, chapterBytes(i, size));
    return server.baseUrl() + "/" + route + "/" + name;
  }

  // A mono 16-bit PCM WAV file of `size` bytes whose samples differ from chapter to chapter: only
  // audio counts as a downloaded chapter.
  static std::string chapterBytes(int i, std::size_t size = 20'000) {
    constexpr std::size_t kHeader = 44;
    const std::size_t data = (std::max(size, kHeader + 2) - kHeader) & ~std::size_t{1};
    auto le = [](std::string& out, std::uint32_t value, int bytes) {
      for (int b = 0; b < bytes; ++b) out.push_back(static_cast<char>((value >> (8 * b)) & 0xff));
    };
    std::string bytes = "RIFF";
    le(bytes, static_cast<std::uint32_t>(36 + data), 4);
    bytes += "WAVEfmt ";
    le(bytes, 16, 4);
    le(bytes, 1, 2);      // PCM
    le(bytes, 1, 2);      // mono
    le(bytes, 8000, 4);   // frames per second
    le(bytes, 16000, 4);  // bytes per second
    le(bytes, 2, 2);      // bytes per frame
    le(bytes, 16, 2);     // bits per sample
    bytes += "data";
    le(bytes, static_cast<std::uint32_t>(data), 4);
    for (std::size_t k = 0; k < data; ++k) bytes.push_back(static_cast<char>('a' + (k + i) % 26));
    return bytes;
  }

  static std::string contents(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
  }

  static void writeFile(const std::string& path, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }

  std::string bookFolder() const { return (std::filesystem::path(platform::Container::documentsDirectory()) /
                                           std::to_string(kBookID)).string(); }

  // How many crash-log lines carry this message after their "<function> line <n> $ " prefix.
  std::size_t logged(const std::string& message) {
    const std::string tail = " $ " + message;
    std::size_t count = 0;
    for (const auto& line : log_->lines()) count += line.ends_with(tail) ? 1 : 0;
    return count;
  }

  // How many crash-log lines tell that chapter `number`'s download failed in `reason`'s words (a
  // sentence of their own in the line, so matched from the reason's second letter on).
  std::size_t failedIn(int number, const std::string& reason) {
    const std::string failed = "Download of chapter " + std::to_string(number) + " failed: ";
    std::size_t count = 0;
    for (const auto& line : log_->lines()) {
      count += line.find(failed) != std::string::npos && line.find(reason.substr(1)) != std::string::npos ? 1 : 0;
    }
    return count;
  }

  catalogue::CatalogueServer server;
  std::unique_ptr<DownloadsOwner> owner;
  std::unique_ptr<ChapterDownloads> downloads;
  std::shared_ptr<FileManager> manager;
  platform::ObserverToken observer = 0;
  std::vector<std::shared_ptr<PLChapter>> notified;
};

// Downloads that fail: every "PLDownloadFailedNotification" is kept (the book, and whether the notice said
// the next launch takes it up again and whether this run tries it again now), and the next launch can be played out.
class FailedDownloadTest : public DownloadTest {
 protected:
  void SetUp() override {
    DownloadTest::SetUp();
    failureObserver = platform::NotificationCenter::defaultCenter().addObserverForName(
        kPLDownloadFailedNotification, nullptr, nullptr,
        [this](const platform::Notification& n) {
          told.push_back(n.objectAs<PLBook>());
          takenUpAtLaunch.push_back(n.userInfo.get(kPLDownloadFailedTakenUpAtLaunchKey).boolValue());
          triedAgainNow.push_back(n.userInfo.get(kPLDownloadFailedTriedAgainNowKey).boolValue());
          missing.emplace_back(n.userInfo.get(kPLDownloadFailedUnfetchableKey).longLongValue(),
                               n.userInfo.get(kPLDownloadFailedFetchableKey).longLongValue());
          noRoom.push_back(n.userInfo.get(kPLDownloadFailedNoRoomKey).boolValue());
          const platform::Value reason = n.userInfo.get(kPLDownloadFailedReasonKey);
          reasons.push_back(reason.isString() ? reason.asString() : std::string());
        });
  }
  void TearDown() override {
    platform::NotificationCenter::defaultCenter().removeObserver(failureObserver);
    DownloadTest::TearDown();
  }

  bool nothingRuns(const std::shared_ptr<PLBook>& book) {
    return testsupport::runMainLoopUntil([&] { return !downloads->isBookDownloading(book); }, 30);
  }
  // The chapter files present, by chapter index.
  std::vector<int> present(const std::shared_ptr<PLBook>& book) {
    std::vector<int> found;
    auto chapters = book->chapters();
    for (std::size_t i = 0; i < chapters.size(); ++i) {
      if (downloads->isChapterDownloaded(chapters[i])) found.push_back(static_cast<int>(i));
    }
    return found;
  }
  // The store as the next launch reads it: the saves run, the file opened again with a new main context,
  // the user defaults read again from their file, and a new download component and manager.
  std::shared_ptr<PLBook> relaunch(const std::string& sessionIdentifier) {
    shutDown(manager);
    manager.reset();
    bool saved = false;
    main_->perform([&] { saved = true; });
    EXPECT_TRUE(testsupport::runMainLoopUntil([&] { return saved; }));
    open();
    owner = std::make_unique<DownloadsOwner>(main_, manager);
    downloads = std::make_unique<ChapterDownloads>(main_, *owner);
    BooksDataControllerInterface::setShared(std::make_shared<DownloadsController>(main_, *downloads));
    platform::UserDefaults::resetStandardUserDefaults();
    auto stored = main_->executeFetchRequest(
        platform::FetchRequest(PLBook::kEntityName, platform::Predicate::equal(PLBook::Key::bookID, kBookID)));
    EXPECT_TRUE(stored && stored->size() == 1);
    auto book = stored && !stored->empty() ? std::dynamic_pointer_cast<PLBook>(stored->front()) : nullptr;
    manager = FileManager::create(*downloads, sessionIdentifier);
    return book;
  }

  platform::ObserverToken failureObserver = 0;
  std::vector<std::shared_ptr<PLBook>> told;
  std::vector<bool> takenUpAtLaunch;  // as each notice said
  std::vector<bool> triedAgainNow;
  // As each notice said: how many missing chapters cannot be asked for, how many others are missing.
  std::vector<std::pair<std::int64_t, std::int64_t>> missing;
  std::vector<bool> noRoom;  // as each notice said: the storage was full
  std::vector<std::string> reasons;  // as each notice said: why the book's download stopped (else empty)
};

}  // namespace downloadtest
