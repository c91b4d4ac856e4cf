#include <sys/mount.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/data/features/chapter_files.h"
#include "platform/coredata/context.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"
#include "platform/defaults/user_defaults.h"
#include "platform/system/files.h"
#include "tests/app/data/controller/download_fixture.h"
#include "tests/support/chapter_server.h"
#include "tests/support/loopback_server.h"
#include "tests/support/spawn.h"

using namespace app;

extern char** environ;

namespace downloadtest {
namespace {

using platform::files::exists;

// Runs the download child with `arguments` (after the program) to its end; it must end with status 0.
void runDownloadChild(const std::vector<std::string>& arguments) {
  std::vector<std::string> args{DOWNLOAD_CHILD};
  args.insert(args.end(), arguments.begin(), arguments.end());
  const testspawn::Ending ended = testspawn::run(DOWNLOAD_CHILD, args);
  ASSERT_TRUE(ended.exited(0)) << ended.status;
}

TEST(ChapterFilesTest, AFileNameIsTheDecodedLastPathComponentOfASafeLink) {
  const struct {
    const char* link;
    std::optional<std::string> name;
  } cases[] = {
      {"http://h/books/7/ch01.mp3", "ch01.mp3"},
      {"http://h/books/7/ch%2001.mp3?x=1", "ch 01.mp3"},
      {"http://h/other/ch01.mp3", "ch01.mp3"},  // two links, one file name
      {"http://h/files/%2e%2e%2fx", std::nullopt},
      {"http://h/files/a%2Fb", std::nullopt},
      {"http://h/files/%2e%2e", std::nullopt},
      {"http://h/files/.", std::nullopt},
      {"http://h/files/x%00y", std::nullopt},
      {"http://h/", std::nullopt},
      {"http://h", std::nullopt},
      {"not a link", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(chapter_files::fileName(c.link), c.name) << c.link;
}

TEST_F(DownloadTest, ABookWithFourOfTenChaptersPresentQueuesSixAndCountsThemDown) {
  auto book = makeBook(10);
  auto chapters = book->chapters();
  for (int i = 0; i < 4; ++i) writeFile(*manager->fileForChapter(*chapters[i]), chapterBytes(i));
  std::vector<float> fractions;
  auto token = platform::NotificationCenter::defaultCenter().addObserverForName(
      kPLDownloadNotification, nullptr, nullptr, [&](const platform::Notification& n) {
        if (!manager->isChapterDownloading(*n.objectAs<PLChapter>())) fractions.push_back(downloads->downloadPercentage(book));
      });

  downloads->downloadBook(book);
  EXPECT_EQ(downloads->downloadCounters().count(kBookID), 6);
  EXPECT_FLOAT_EQ(downloads->downloadPercentage(book), 0.4f);
  EXPECT_EQ(notified.size(), 6u);
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return fractions.size() == 6; }));
  platform::NotificationCenter::defaultCenter().removeObserver(token);

  EXPECT_EQ(fractions, (std::vector<float>{0.5f, 0.6f, 0.7f, 0.8f, 0.9f, 1.0f}));
  EXPECT_FALSE(downloads->downloadCounters().count(kBookID));
  EXPECT_EQ(book->downloadStatus(), 2);
  std::vector<std::string> requested;
  for (const auto& request : server.requests()) requested.push_back(request.path);
  std::sort(requested.begin(), requested.end());
  EXPECT_EQ(requested, (std::vector<std::string>{"/files/book/chapter4.mp3", "/files/book/chapter5.mp3",
                                                 "/files/book/chapter6.mp3", "/files/book/chapter7.mp3",
                                                 "/files/book/chapter8.mp3", "/files/book/chapter9.mp3"}));
  for (int i = 4; i < 10; ++i) {
    const auto path = *manager->fileForChapter(*chapters[i]);
    EXPECT_EQ(contents(path), chapterBytes(i));
    EXPECT_TRUE(platform::files::isExcludedFromBackup(path));
    EXPECT_EQ(downloads->fileForChapter(chapters[i]), path);
  }
}

TEST_F(DownloadTest, QueueingAChapterThatIsDownloadingLogsAndChangesNothing) {
  auto chapter = makeBook(1, "slow", 200'000)->chapters()[0];
  downloads->downloadChapter(chapter);
  downloads->downloadChapter(chapter);

  EXPECT_EQ(logged("Chapter 1 is already downloading.  Ignoring queue request."), 1u);
  EXPECT_EQ(notified.size(), 1u);
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return downloads->isChapterDownloaded(chapter); }));
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(DownloadTest, ProgressIsKeptPerChapterUntilItCompletes) {
  auto chapter = makeBook(1, "slow", 200'000)->chapters()[0];
  std::vector<float> progress;
  auto token = platform::NotificationCenter::defaultCenter().addObserverForName(
      kPLDownloadNotification, nullptr, nullptr,
      [&](const platform::Notification&) { progress.push_back(downloads->chapterProgress(chapter)); });
  downloads->downloadChapter(chapter);
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return !downloads->isChapterDownloading(chapter); }));
  platform::NotificationCenter::defaultCenter().removeObserver(token);

  ASSERT_GE(progress.size(), 3u);
  EXPECT_EQ(progress.front(), 0.0f);
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end() - 1));
  EXPECT_GT(progress[progress.size() - 2], 0.0f);
  EXPECT_EQ(progress.back(), 0.0f);  // unregistered
  EXPECT_TRUE(downloads->isChapterDownloaded(chapter));
}

TEST_F(DownloadTest, CancellingUnregistersLowersTheCounterAndALateCompletionIsADuplicate) {
  auto book = makeBook(2, "slow", 400'000);
  auto first = book->chapters()[0];
  downloads->downloadBook(book);
  ASSERT_EQ(downloads->downloadCounters().count(kBookID), 2);

  downloads->cancelChapterDownload(first);
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return !downloads->isChapterDownloading(first); }));
  EXPECT_EQ(downloads->downloadCounters().count(kBookID), 1);
  EXPECT_EQ(notified.back(), first);
  EXPECT_FALSE(downloads->isChapterDownloaded(first));

  // The finished-file event of the cancelled task, arriving after the cancellation.
  auto late = manager->session()->downloadTaskWithRequest(platform::URLRequest(platform::URL::URLWithString(*first->link())));
  const auto temporary = (dir_ / "late.tmp").string();
  writeFile(temporary, "late");
  manager->downloadTaskComplete(*late, platform::URL::fileURLWithPath(temporary));
  EXPECT_EQ(logged("Received duplicate completion notification request for chapter 1.  Ignoring."), 1u);
  EXPECT_EQ(downloads->downloadCounters().count(kBookID), 1);
}

TEST_F(DownloadTest, ACompletedDownloadReplacesAnExistingFile) {
  auto chapter = makeBook(1)->chapters()[0];
  const auto path = *manager->fileForChapter(*chapter);
  writeFile(path, "an older download");

  downloads->downloadChapter(chapter);
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return !downloads->isChapterDownloading(chapter); }));

  EXPECT_EQ(logged(path + " exists.  Overwriting."), 1u);
  EXPECT_EQ(contents(path), chapterBytes(0));
  EXPECT_TRUE(platform::files::isExcludedFromBackup(path));
}

TEST_F(DownloadTest, HostileLinksWriteNothingOutsideTheBookFolder) {
  auto book = makeBook(1);
  auto chapter = book->chapters()[0];
  for (const char* tail : {"%2e%2e%2fx", "..%2F..%2Fx", "a%2Fb", "%2e%2e", "x%00y"}) {
    const std::string link = server.baseUrl() + "/files/" + tail;
    chapter->setLink(link);
    EXPECT_FALSE(manager->queueChapterDownload(chapter)) << tail;
    EXPECT_FALSE(downloads->isChapterDownloading(chapter)) << tail;
    EXPECT_EQ(logged("Refusing to download chapter 1: no safe file name in link " + link), 1u) << tail;
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(notified.empty());

  // Dot segments in the path itself never reach the file name.
  server.setFile("x", "outside");
  chapter->setLink(server.baseUrl() + "/files/../x");
  downloads->downloadBook(book);
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return !downloads->isChapterDownloading(chapter); }));
  const std::filesystem::path documents = platform::Container::documentsDirectory();
  for (const auto& entry : std::filesystem::recursive_directory_iterator(documents)) {
    if (entry.is_regular_file()) {
      EXPECT_EQ(entry.path().parent_path(), bookFolder()) << entry.path();
    }
  }
  EXPECT_FALSE(exists((documents / "x").string()));
  EXPECT_FALSE(exists((dir_ / "x").string()));
}

TEST_F(DownloadTest, AFailedTransferOrAnErrorPageStoresNoFileAndUnregistersTheChapter) {
  auto book = makeBook(2, "drop");
  auto chapters = book->chapters();
  chapters[0]->setLink(server.baseUrl() + "/files/book/missing.mp3");  // answers 404
  downloads->downloadBook(book);
  ASSERT_EQ(downloads->downloadCounters().count(kBookID), 2);

  ASSERT_TRUE(testsupport::runMainLoopUntil(
      [&] { return !downloads->isChapterDownloading(chapters[0]) && !downloads->isChapterDownloading(chapters[1]); }));
  EXPECT_FALSE(downloads->downloadCounters().count(kBookID));
  EXPECT_EQ(logged("Download of chapter 1 failed with HTTP status 404"), 1u);
  const auto lines = log_->lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const auto& line) {
                            return line.starts_with("didCompleteWithError line ") &&
                                   line.find(" $ Download of chapter 2 failed: Error Domain=NSURLErrorDomain") !=
                                       std::string::npos;
                          }),
            1);
  for (const auto& chapter : chapters) {
    EXPECT_FALSE(exists(*manager->fileForChapter(*chapter)));
    EXPECT_GE(std::count(notified.begin(), notified.end(), chapter), 2);  // queued, (progress,) failed
    EXPECT_FALSE(downloads->isChapterDownloading(chapter));
  }
  EXPECT_EQ(book->downloadStatus(), 0);
}

TEST_F(DownloadTest, OnlyAudioOfTheAnnouncedLengthThatDecodesCountsAsAChapter) {
  struct Case {
    std::string what;
    std::string route;
    std::string bytes;
    std::string type;
    std::string reason;  // empty: stored
  };
  const std::string wav = chapterBytes(0);
  const std::vector<Case> cases = {
      {"a captive portal's page", "files", "<html><body>Sign in to the hotel network</body></html>", "text/html",
       "the server sent text/html, not audio"},
      {"no type", "files", wav, "", "the server sent no type, not audio"},
      {"a page that claims to be audio", "files", "<html><body>Sign in</body></html>", "audio/mpeg",
       "its first frames do not decode"},
      {"a body cut in half without a length", "cut", wav, "audio/wav",
       "answer ended at byte 10000 of the 20000 the file's own header declares"},
      {"octet-stream audio", "files", wav, "application/octet-stream", ""},
      {"audio with parameters", "files", wav, "Audio/WAV; charset=binary", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto book = makeBook(1);
    auto chapter = book->chapters()[0];
    const std::string path = *manager->fileForChapter(*chapter);
    platform::files::removeItem(path);
    server.setFile("book/chapter0.mp3", c.bytes, c.type);
    chapter->setLink(server.baseUrl() + "/" + c.route + "/book/chapter0.mp3");
    ASSERT_TRUE(main_->save());
    downloads->downloadChapter(chapter);
    ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return !downloads->isChapterDownloading(chapter); }));
    if (c.reason.empty()) {
      EXPECT_EQ(contents(path), c.bytes);
    } else if (c.route == "cut") {
      // Refused by the session itself, as a stream would refuse it: the transfer fails with the words.
      EXPECT_FALSE(exists(path));
      EXPECT_EQ(failedIn(1, c.reason), 1u);
    } else {
      EXPECT_FALSE(exists(path));
      EXPECT_EQ(logged("Download of chapter 1 is no chapter: " + c.reason), 1u);
    }
    main_->deleteObject(book);
    ASSERT_TRUE(main_->save());
  }
}

// A partial answer counts only with a Content-Range that reads, that starts at the first byte and holds
// as many bytes as the body, and as a whole file only at the length the file's own header declares:
// refused by the session, before its body is taken, in the words a stream's failure says too. Numbers
// near the 64-bit end are compared as they are, never added up.
TEST_F(DownloadTest, APartialAnswerCountsOnlyAtTheWholeLengthItsRangeGives) {
  auto partial = testsupport::LoopbackServer::startHTTP();
  const std::string wav = chapterBytes(0);
  struct Case {
    std::string what;
    std::optional<std::string> range;
    std::string reason;  // empty: stored
  };
  const std::vector<Case> cases = {
      {"the whole as a range", "bytes 0-19999/20000", ""},
      {"the whole of an unknown total", "bytes 0-19999/*", ""},
      {"no Content-Range", std::nullopt, "the server's partial answer has no Content-Range"},
      {"an unreadable Content-Range", "bytes 0-19999/twenty",
       "the server's Content-Range \"bytes 0-19999/twenty\" cannot be read"},
      {"a total that does not fit", "bytes 0-19999/99999999999999999999",
       "the server's Content-Range \"bytes 0-19999/99999999999999999999\" cannot be read"},
      {"a longer total than the file's own header declares", "bytes 0-19999/30000", ""},
      {"an unknown total past the body", "bytes 0-24999/*",
       "the server's Content-Length 20000 disagrees with its range 0-24999 (25000 bytes)"},
      {"a range near the 64-bit end", "bytes 9223372036854775800-9223372036854775806/*",
       "the server's part starts at byte 9223372036854775800, after the 0 bytes held"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto book = makeBook(1);
    auto chapter = book->chapters()[0];
    const std::string path = *manager->fileForChapter(*chapter);
    platform::files::removeItem(path);
    testsupport::Behaviour answer{.status = 206, .body = wav, .contentType = "audio/wav"};
    if (c.range) answer.headers.emplace_back("Content-Range", *c.range);
    partial->route("/book/chapter0.mp3", answer);
    chapter->setLink(partial->url("/book/chapter0.mp3"));
    ASSERT_TRUE(main_->save());
    downloads->downloadChapter(chapter);
    ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return !downloads->isChapterDownloading(chapter); }));
    if (c.reason.empty()) {
      EXPECT_TRUE(contents(path) == wav);
    } else {
      EXPECT_FALSE(exists(path));
      EXPECT_EQ(failedIn(1, c.reason), 1u);
    }
    main_->deleteObject(book);
    ASSERT_TRUE(main_->save());
  }
}

TEST_F(DownloadTest, ARefusedDownloadLeavesTheFileAlreadyThere) {
  auto book = makeBook(1);
  auto chapter = book->chapters()[0];
  const std::string path = *manager->fileForChapter(*chapter);
  manager->checkForBookDirectory(*book);
  writeFile(path, chapterBytes(0));
  server.setFile("book/chapter0.mp3", "<html>portal</html>", "text/html");
  downloads->downloadChapter(chapter);
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return !downloads->isChapterDownloading(chapter); }));
  EXPECT_EQ(contents(path), chapterBytes(0));
}

TEST_F(DownloadTest, DeletingFilesReturnsChaptersToNotDownloaded) {
  auto book = makeBook(2);
  auto chapters = book->chapters();
  writeFile(*manager->fileForChapter(*chapters[0]), "a");
  writeFile(*manager->fileForChapter(*chapters[1]), "b");
  book->updateDownloadStatus();
  ASSERT_EQ(book->downloadStatus(), 2);

  downloads->deleteChapter(chapters[0]);
  EXPECT_FALSE(downloads->isChapterDownloaded(chapters[0]));
  EXPECT_EQ(book->downloadStatus(), 1);
  EXPECT_EQ(notified, (std::vector<std::shared_ptr<PLChapter>>{chapters[0]}));

  downloads->deleteChapter(chapters[0]);  // no file any more
  const auto lines = log_->lines();
  EXPECT_NE(lines.back().find(" $ Error while deleting chapter -- Filepath " + *manager->fileForChapter(*chapters[0]) +
                              ", Error:Error Domain=NSCocoaErrorDomain"),
            std::string::npos);

  downloads->deleteDownloadsForBook(book);
  EXPECT_FALSE(exists(bookFolder()));
  EXPECT_TRUE(book->value(PLBook::Key::downloadStatus).isNil());
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return !main_->hasChanges(); }));
  downloads->deleteDownloadsForBook(book);  // nothing left: still cleared and saved
  EXPECT_TRUE(book->value(PLBook::Key::downloadStatus).isNil());
}

TEST_F(DownloadTest, DownloadsInfoIsKeptInTheUserDefaults) {
  EXPECT_TRUE(manager->loadDownloadsInfo().isNil());
  const platform::Value info(platform::Dictionary{{"books", platform::Array{7, 9}}});
  manager->saveDownloadsInfo(info);
  EXPECT_EQ(manager->loadDownloadsInfo(), info);
  platform::UserDefaults::resetStandardUserDefaults();  // as the next launch reads the file
  EXPECT_EQ(manager->loadDownloadsInfo(), info);
  platform::UserDefaults::resetStandardUserDefaults();
}

TEST_F(DownloadTest, AChapterIsFoundByLinkOnlyWithABook) {
  auto book = makeBook(1);
  auto chapter = book->chapters()[0];
  auto orphan = insert<PLChapter>(*main_);
  orphan->setLink("http://h/orphan.mp3");
  EXPECT_EQ(downloads->chapterForLink(*chapter->link()), chapter);
  EXPECT_EQ(downloads->chapterForLink("http://h/orphan.mp3"), nullptr);
  EXPECT_EQ(downloads->chapterForLink("http://h/unknown.mp3"), nullptr);
}

TEST_F(DownloadTest, ADownloadFinishedAcrossARelaunchIsStillPlaced) {
  auto chapter = makeBook(1)->chapters()[0];
  shutDown(manager);
  const std::string identifier = "com.pelloran.tests.relaunch";
  const std::string sessions = (std::filesystem::path(platform::Container::libraryDirectory()) / "URLSessions").string();
  const std::string link = *chapter->link();
  ASSERT_TRUE(testspawn::run(DOWNLOAD_CHILD, {DOWNLOAD_CHILD, sessions, identifier, link}).exited(0));
  EXPECT_FALSE(downloads->isChapterDownloaded(chapter));

  manager = FileManager::create(*downloads, identifier);  // the next launch
  bool woken = false;
  manager->setSessionCompletionHandler([&] { woken = true; });
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return woken; }));

  EXPECT_EQ(contents(*manager->fileForChapter(*chapter)), chapterBytes(0));
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(DownloadTest, RelaunchesKeepOneTaskPerChapterAndNeverReplaceAFinishedFile) {
  // Chapters on the paced route, large enough that each run is killed long before they finish.
  constexpr std::size_t kChapterSize = 400'000;
  constexpr int kKilledRuns = 4;
  auto book = makeBook(3, "slow", kChapterSize);
  auto chapters = book->chapters();
  shutDown(manager);
  const std::string identifier = "com.pelloran.tests.duplicates";
  const std::string sessions = (std::filesystem::path(platform::Container::libraryDirectory()) / "URLSessions").string();
  // Chapter 1 was downloaded by an earlier run; its tasks are duplicates now.
  const std::string finished = *manager->fileForChapter(*chapters[0]);
  writeFile(finished, chapterBytes(0, kChapterSize));
  const std::string finishedBytes = contents(finished);

  // Each killed run started every chapter again, as the screens ask after a relaunch.
  for (int run = 0; run < kKilledRuns; ++run) {
    std::vector<std::string> arguments{DOWNLOAD_CHILD, "--killed", sessions, identifier};
    for (const auto& chapter : chapters) arguments.push_back(*chapter->link());
    const testspawn::Ending ended = testspawn::run(DOWNLOAD_CHILD, arguments);
    ASSERT_TRUE(ended.exited(0)) << "run " << run << " status " << ended.status;
  }

  manager = FileManager::create(*downloads, identifier);  // the next launch
  auto runningTasks = [&] {
    std::optional<std::multiset<std::string>> links;
    manager->session()->getTasksWithCompletionHandler([&](auto, auto, auto tasks) {
      std::multiset<std::string> running;
      for (const auto& task : tasks) {
        if (task->state() == platform::URLSessionTaskState::Running) running.insert(task->originalRequest()->URL()->absoluteString());
      }
      platform::DispatchQueue::main()->async([&, running] { links = running; });
    });
    EXPECT_TRUE(testsupport::runMainLoopUntil([&] { return links.has_value(); }));
    return links.value_or(std::multiset<std::string>{});
  };
  const std::multiset<std::string> wanted{*chapters[1]->link(), *chapters[2]->link()};
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return runningTasks() == wanted; }, 30));
  EXPECT_FALSE(downloads->isChapterDownloading(chapters[0]));
  EXPECT_TRUE(downloads->isChapterDownloading(chapters[1]));
  EXPECT_TRUE(downloads->isChapterDownloading(chapters[2]));
  // Asked again, a chapter already downloading gets no second task.
  downloads->downloadChapter(chapters[1]);
  EXPECT_EQ(logged("Chapter 2 is already downloading.  Ignoring queue request."), 1u);

  ASSERT_TRUE(testsupport::runMainLoopUntil(
      [&] { return !downloads->isChapterDownloading(chapters[1]) && !downloads->isChapterDownloading(chapters[2]); },
      60));
  for (int i : {1, 2}) EXPECT_EQ(contents(*manager->fileForChapter(*chapters[static_cast<std::size_t>(i)])), chapterBytes(i, kChapterSize));
  EXPECT_EQ(contents(finished), finishedBytes);
  EXPECT_EQ(logged(finished + " exists.  Overwriting."), 0u);
}

TEST_F(DownloadTest, ChaptersAskedForAtRelaunchWaitForTheSavedTasksAndGetNoSecondOne) {
  constexpr std::size_t kChapterSize = 400'000;
  auto book = makeBook(3, "slow", kChapterSize);
  auto chapters = book->chapters();
  shutDown(manager);
  const std::string identifier = "com.pelloran.tests.asked-at-relaunch";
  const std::string sessions = (std::filesystem::path(platform::Container::libraryDirectory()) / "URLSessions").string();
  // The earlier session saved one running task per chapter when it was killed.
  std::vector<std::string> arguments{"--killed", sessions, identifier};
  for (const auto& chapter : chapters) arguments.push_back(*chapter->link());
  runDownloadChild(arguments);
  if (HasFatalFailure()) return;
  server.clearRequests();

  // The next launch: the screens ask for the book and one chapter again in the same turn of the main
  // loop, before the saved tasks have been looked at.
  manager = FileManager::create(*downloads, identifier);
  downloads->downloadBook(book);
  downloads->downloadChapter(chapters[1]);
  for (const auto& chapter : chapters) EXPECT_TRUE(downloads->isChapterDownloading(chapter));
  EXPECT_EQ(logged("Chapter 2 is already downloading.  Ignoring queue request."), 1u);

  // Every look at the session while the chapters download finds at most one task per chapter.
  std::size_t looks = 0;
  std::multiset<std::string> crowded;
  auto look = [&] {
    bool answered = false;
    manager->session()->getTasksWithCompletionHandler([&](auto, auto, auto tasks) {
      std::multiset<std::string> live;
      for (const auto& task : tasks) {
        if (task->state() != platform::URLSessionTaskState::Canceling) live.insert(task->originalRequest()->URL()->absoluteString());
      }
      platform::DispatchQueue::main()->async([&, live] {
        for (const auto& link : live) {
          if (live.count(link) > 1) crowded.insert(link);
        }
        ++looks;
        answered = true;
      });
    });
    return testsupport::runMainLoopUntil([&] { return answered; });
  };
  auto anyDownloading = [&] {
    return std::any_of(chapters.begin(), chapters.end(),
                       [&](const auto& chapter) { return downloads->isChapterDownloading(chapter); });
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (anyDownloading() && std::chrono::steady_clock::now() < deadline) ASSERT_TRUE(look());
  ASSERT_FALSE(anyDownloading());
  EXPECT_GT(looks, 1u);
  EXPECT_TRUE(crowded.empty()) << *crowded.begin();

  // One transfer per chapter reached the server after the relaunch, and each chapter is whole.
  std::map<std::string, int> transfers;
  for (const auto& request : server.requests()) ++transfers[request.path];
  for (std::size_t i = 0; i < chapters.size(); ++i) {
    const std::string path = "/slow/book/chapter" + std::to_string(i) + ".mp3";
    EXPECT_EQ(transfers[path], 1) << path;
    EXPECT_EQ(contents(*manager->fileForChapter(*chapters[i])), chapterBytes(static_cast<int>(i), kChapterSize));
  }
  EXPECT_EQ(downloads->downloadPercentage(book), 1.0f);
  EXPECT_EQ(logged("Cancelling a surplus download of " + *chapters[0]->link()), 0u);
}

// Runs the application once more, killed once each of `links` has received `bytes` in that run; its
// background session keeps the cut downloads in its records under `identifier`.
void runKilled(const std::string& identifier, const std::vector<std::string>& links, std::int64_t bytes) {
  const std::string sessions = (std::filesystem::path(platform::Container::libraryDirectory()) / "URLSessions").string();
  std::vector<std::string> arguments{"--killed-after", std::to_string(bytes), sessions, identifier};
  arguments.insert(arguments.end(), links.begin(), links.end());
  runDownloadChild(arguments);
}

// Paced chapters, cut after a quarter in the earlier run (more than a file buffer, so part of each is on
// the disk).
constexpr std::size_t kPacedChapterSize = 400'000;
constexpr std::int64_t kCutAfter = 100'000;

TEST_F(DownloadTest, ADownloadCutAcrossARelaunchGoesOnFromItsPartAndEndsWhole) {
  auto book = makeBook(1, "slow", kPacedChapterSize);
  auto chapter = book->chapters()[0];
  shutDown(manager);
  const std::string identifier = "com.pelloran.tests.resumed";
  runKilled(identifier, {*chapter->link()}, kCutAfter);
  ASSERT_FALSE(HasFatalFailure());
  server.clearRequests();

  manager = FileManager::create(*downloads, identifier);  // the next launch
  ASSERT_TRUE(testsupport::runMainLoopUntil(
      [&] { return downloads->isChapterDownloaded(chapter) && !downloads->isChapterDownloading(chapter); }, 30));

  EXPECT_EQ(contents(*manager->fileForChapter(*chapter)), chapterBytes(0, kPacedChapterSize));
  const auto lines = log_->lines();
  EXPECT_TRUE(std::none_of(lines.begin(), lines.end(),
                           [](const auto& line) { return line.find("is no chapter") != std::string::npos; }));
  // One transfer after the relaunch, and it asked only for what the cut run had not stored.
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/slow/book/chapter0.mp3");
  EXPECT_EQ(requests[0].status, 206);
  const auto range = requests[0].header("Range").value_or("");
  ASSERT_TRUE(range.starts_with("bytes=") && range.ends_with("-")) << range;
  const auto offset = std::stoll(range.substr(6, range.size() - 7));
  EXPECT_GT(offset, 0);
  EXPECT_LT(offset, static_cast<long long>(kPacedChapterSize));
  EXPECT_EQ(book->downloadStatus(), 2);
}

// After a relaunch the server answers the rest with another part of the file (here its start: a 206
// that ignored the range). That part is not appended: the download starts again from the first byte and
// the chapter ends whole.
TEST_F(DownloadTest, APartThatDoesNotContinueTheFileAfterARelaunchStartsTheChapterAgain) {
  auto partial = testsupport::LoopbackServer::startHTTP();
  const std::string wav = chapterBytes(0, kPacedChapterSize);
  const std::pair<std::string, std::string> tag{"ETag", "\"v1\""};
  partial->route("/book/chapter0.mp3", testsupport::Behaviour{.headers = {tag}, .body = wav, .contentType = "audio/wav",
                                                              .trickleBytes = 50'000, .trickleIntervalSeconds = 0.05});
  auto book = makeBook(1);
  auto chapter = book->chapters()[0];
  chapter->setLink(partial->url("/book/chapter0.mp3"));
  ASSERT_TRUE(main_->save());
  shutDown(manager);
  const std::string identifier = "com.pelloran.tests.misplaced";
  runKilled(identifier, {*chapter->link()}, kCutAfter);
  ASSERT_FALSE(HasFatalFailure());

  const std::string whole = "bytes 0-" + std::to_string(kPacedChapterSize - 1) + "/" + std::to_string(kPacedChapterSize);
  partial->route("/book/chapter0.mp3",
                 testsupport::Behaviour{.headers = {tag}, .body = wav, .contentType = "audio/wav",
                                        .rangeAnswer = testsupport::ExactAnswer{206, {{"Content-Range", whole}}, wav}});
  partial->clearRequests();
  manager = FileManager::create(*downloads, identifier);  // the next launch
  ASSERT_TRUE(testsupport::runMainLoopUntil(
      [&] { return downloads->isChapterDownloaded(chapter) && !downloads->isChapterDownloading(chapter); }, 30));

  EXPECT_TRUE(contents(*manager->fileForChapter(*chapter)) == wav);
  const auto requests = partial->requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto range = requests[0].header("Range").value_or("");
  ASSERT_TRUE(range.starts_with("bytes=") && range.ends_with("-")) << range;
  EXPECT_GT(std::stoll(range.substr(6, range.size() - 7)), 0);
  EXPECT_FALSE(requests[1].header("Range"));
  EXPECT_EQ(book->downloadStatus(), 2);
}

// A book's chapter from a server that names its versions with weak tags only: the run is killed while
// the chapter arrives, the file changes on the server (same length) and the server answers any range
// with a 206 of what it has now. The next launch asks for the whole, without Range or If-Range, and the
// stored chapter is the new version byte for byte, counted once as downloaded.
TEST_F(DownloadTest, AChapterUnderWeakTagsOnlyIsOneVersionAcrossARelaunch) {
  const std::string first = chapterBytes(0, kPacedChapterSize);
  const std::string second = chapterBytes(5, kPacedChapterSize);
  testsupport::ChapterServer weak({first, "W/\"pv1\""}, "/book/chapter0.mp3");
  weak.setAnswer({.stallAt = kPacedChapterSize / 2});
  auto book = makeBook(1);
  auto chapter = book->chapters()[0];
  chapter->setLink(weak.url());
  ASSERT_TRUE(main_->save());
  shutDown(manager);
  const std::string identifier = "com.pelloran.tests.weak";
  runKilled(identifier, {*chapter->link()}, kCutAfter);
  ASSERT_FALSE(HasFatalFailure());
  weak.setVersion({second, "W/\"pv2\""});
  weak.setAnswer({.ignoresIfRange = true});

  manager = FileManager::create(*downloads, identifier);  // the next launch
  ASSERT_TRUE(testsupport::runMainLoopUntil(
      [&] { return downloads->isChapterDownloaded(chapter) && !downloads->isChapterDownloading(chapter); }, 30));
  EXPECT_TRUE(contents(*manager->fileForChapter(*chapter)) == second) << "the new version whole";
  const auto requests = weak.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].range, std::nullopt);
  EXPECT_EQ(requests[1].ifRange, std::nullopt) << "a weak tag never goes into If-Range";
  EXPECT_EQ(requests[1].status, 200);
  EXPECT_EQ(book->downloadStatus(), 2);
}

// A run killed after a chapter's last byte reached its part but before the download's end was recorded:
// the next launch asks for the rest, "Range: bytes=<whole length>-", and the server answers 416 with
// "Content-Range: bytes */<whole length>" and the same entity tag. The part is the chapter: it is kept
// as it is, passes the chapter check and is stored byte for byte, with no second transfer.
TEST_F(DownloadTest, APartThatWasAlreadyWholeIsKeptWhenTheServerHasNothingMore) {
  auto partial = testsupport::LoopbackServer::startHTTP();
  const std::string wav = chapterBytes(0, kPacedChapterSize);
  const std::pair<std::string, std::string> tag{"ETag", "\"v1\""};
  partial->route("/book/chapter0.mp3", testsupport::Behaviour{.headers = {tag}, .body = wav, .contentType = "audio/wav",
                                                              .trickleBytes = 50'000, .trickleIntervalSeconds = 0.05});
  auto book = makeBook(1);
  auto chapter = book->chapters()[0];
  chapter->setLink(partial->url("/book/chapter0.mp3"));
  ASSERT_TRUE(main_->save());
  shutDown(manager);
  const std::string identifier = "com.pelloran.tests.whole-part";
  runKilled(identifier, {*chapter->link()}, kCutAfter);
  ASSERT_FALSE(HasFatalFailure());
  // What the killed run would have left had it been killed a moment later: every byte in the part.
  std::vector<std::filesystem::path> parts;
  const auto sessions = std::filesystem::path(platform::Container::libraryDirectory()) / "URLSessions";
  for (const auto& entry : std::filesystem::recursive_directory_iterator(sessions)) {
    if (entry.path().filename().string().starts_with("URLSessionDownload_")) parts.push_back(entry.path());
  }
  ASSERT_EQ(parts.size(), 1u);
  std::ofstream(parts[0], std::ios::binary | std::ios::trunc) << wav;

  const std::string refusal = "bytes */" + std::to_string(kPacedChapterSize);
  partial->route("/book/chapter0.mp3",
                 testsupport::Behaviour{.headers = {tag}, .body = wav, .contentType = "audio/wav",
                                        .rangeAnswer = testsupport::ExactAnswer{416, {{"Content-Range", refusal}, tag},
                                                                                "<html>416</html>"}});
  partial->clearRequests();
  manager = FileManager::create(*downloads, identifier);  // the next launch
  ASSERT_TRUE(testsupport::runMainLoopUntil(
      [&] { return downloads->isChapterDownloaded(chapter) && !downloads->isChapterDownloading(chapter); }, 30));

  EXPECT_TRUE(contents(*manager->fileForChapter(*chapter)) == wav);
  const auto requests = partial->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Range"), "bytes=" + std::to_string(kPacedChapterSize) + "-");
  EXPECT_EQ(requests[0].header("If-Range"), "\"v1\"");
  const auto lines = log_->lines();
  EXPECT_TRUE(std::none_of(lines.begin(), lines.end(),
                           [](const auto& line) { return line.find("is no chapter") != std::string::npos; }));
  EXPECT_EQ(book->downloadStatus(), 2);
}

TEST_F(DownloadTest, ChaptersWhoseSavedTasksEndWhileTheMainThreadIsHeldAtLaunchAreFetchedOnce) {
  auto book = makeBook(3, "slow", kPacedChapterSize);
  auto chapters = book->chapters();
  shutDown(manager);
  const std::string identifier = "com.pelloran.tests.held-at-launch";
  std::vector<std::string> links;
  for (const auto& chapter : chapters) links.push_back(*chapter->link());
  runKilled(identifier, links, kCutAfter);
  ASSERT_FALSE(HasFatalFailure());
  server.clearRequests();

  // The next launch asks for the book at once, and then the main thread is busy (the first screens
  // take seconds) until every saved task has ended, before the launch has looked at them.
  manager = FileManager::create(*downloads, identifier);
  downloads->downloadBook(book);
  struct Held {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<std::vector<std::shared_ptr<platform::URLSessionDownloadTask>>> tasks;
  };
  auto held = std::make_shared<Held>();
  manager->session()->getTasksWithCompletionHandler([held](auto, auto, auto tasks) {
    for (const auto& task : tasks) {
      task->addChangeObserver([weak = std::weak_ptr<Held>(held)](platform::URLSessionTask&) {
        if (auto alive = weak.lock()) {
          std::lock_guard lock(alive->mutex);
          alive->changed.notify_all();
        }
      });
    }
    std::lock_guard lock(held->mutex);
    held->tasks = tasks;
    held->changed.notify_all();
  });
  {
    std::unique_lock lock(held->mutex);
    ASSERT_TRUE(held->changed.wait_for(lock, std::chrono::seconds(30), [&] {
      return held->tasks && std::all_of(held->tasks->begin(), held->tasks->end(), [](const auto& task) {
               return task->state() == platform::URLSessionTaskState::Completed;
             });
    }));
    ASSERT_EQ(held->tasks->size(), 3u);
  }

  ASSERT_TRUE(testsupport::runMainLoopUntil([&] {
    return std::none_of(chapters.begin(), chapters.end(),
                        [&](const auto& chapter) { return downloads->isChapterDownloading(chapter); });
  }, 30));
  // The ended tasks' progress reports were queued before their completions and have run too.
  std::map<std::string, int> transfers;
  for (const auto& request : server.requests()) ++transfers[request.path];
  for (std::size_t i = 0; i < chapters.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(downloads->isChapterDownloading(chapters[i]));
    EXPECT_EQ(transfers["/slow/book/chapter" + std::to_string(i) + ".mp3"], 1);
    const auto path = *manager->fileForChapter(*chapters[i]);
    EXPECT_EQ(contents(path), chapterBytes(static_cast<int>(i), kPacedChapterSize));
    EXPECT_EQ(logged(path + " exists.  Overwriting."), 0u);
  }
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_FALSE(downloads->downloadCounters().count(kBookID));
  EXPECT_EQ(downloads->downloadPercentage(book), 1.0f);
  EXPECT_EQ(book->downloadStatus(), 2);
}

// A book download whose chapters fail: the failure is told once, when nothing of the book runs any more,
// with the book; the book is partly downloaded and stays unfinished. Asked again, only what is missing is
// fetched, and the book is finished.
TEST_F(FailedDownloadTest, AChapterAnswered503IsToldOnceAndAskingAgainFetchesOnlyIt) {
  auto chapterServer = testsupport::LoopbackServer::startHTTP();
  auto serve = [&](int i, int status) {
    testsupport::Behaviour answer;
    answer.status = status;
    if (status == 200) {
      answer.body = chapterBytes(i);
      answer.contentType = "audio/wav";
    }
    chapterServer->route("/book/chapter" + std::to_string(i) + ".mp3", answer);
  };
  auto book = makeBook(3);
  auto chapters = book->chapters();
  for (int i = 0; i < 3; ++i) {
    chapters[static_cast<std::size_t>(i)]->setLink(chapterServer->url("/book/chapter" + std::to_string(i) + ".mp3"));
    serve(i, i == 1 ? 503 : 200);
  }
  downloads->downloadBook(book);
  EXPECT_EQ(downloads->unfinishedBooks(), std::vector<std::int64_t>{kBookID});
  ASSERT_TRUE(nothingRuns(book));
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return !told.empty(); }));

  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told.front(), book);
  EXPECT_EQ(takenUpAtLaunch, std::vector<bool>{true});
  EXPECT_EQ(logged("Download of chapter 2 failed with HTTP status 503"), 1u);
  EXPECT_EQ(present(book), (std::vector<int>{0, 2}));
  EXPECT_EQ(book->downloadStatus(), 1);  // partly downloaded
  EXPECT_FALSE(downloads->downloadCounters().count(kBookID));
  EXPECT_LT(downloads->downloadPercentage(book), 1.0f);
  EXPECT_EQ(downloads->unfinishedBooks(), std::vector<std::int64_t>{kBookID});
  EXPECT_EQ(chapterServer->requestCount(), 3u);

  // The listener asks again once the server answers: only the missing chapter is fetched.
  serve(1, 200);
  chapterServer->clearRequests();
  downloads->downloadBook(book);
  EXPECT_EQ(downloads->downloadCounters().count(kBookID), 1);
  ASSERT_TRUE(nothingRuns(book));
  const auto again = chapterServer->requests();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again.front().target, "/book/chapter1.mp3");
  EXPECT_EQ(present(book), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(book->downloadStatus(), 2);
  EXPECT_TRUE(downloads->unfinishedBooks().empty());
  EXPECT_EQ(told.size(), 1u);

  // The store keeps what the book has.
  auto stored = relaunch("com.pelloran.tests.after503");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->downloadStatus(), 2);
}

TEST_F(FailedDownloadTest, AServerGoneMidwayIsToldOnceAndTheNextLaunchTakesTheBookUpAgain) {
  constexpr std::size_t kChapterSize = 400'000;  // seconds on the paced route
  auto book = makeBook(3, "slow", kChapterSize);
  auto chapters = book->chapters();
  downloads->downloadBook(book);
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return downloads->chapterProgress(chapters[0]) > 0; }));
  const int port = server.port();
  server.stop();  // gone in the middle of the transfers

  ASSERT_TRUE(nothingRuns(book));
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return !told.empty(); }));
  EXPECT_EQ(told.size(), 1u);
  EXPECT_EQ(present(book), std::vector<int>{});
  EXPECT_EQ(book->downloadStatus(), 0);
  EXPECT_FALSE(downloads->downloadCounters().count(kBookID));
  EXPECT_EQ(downloads->unfinishedBooks(), std::vector<std::int64_t>{kBookID});

  // The server is back, at the same address; the next launch takes the book up again by itself.
  catalogue::ServerOptions options;
  options.port = port;
  catalogue::CatalogueServer back(std::make_shared<catalogue::CatalogueState>(), options);
  for (int i = 0; i < 3; ++i) back.setFile("book/chapter" + std::to_string(i) + ".mp3", chapterBytes(i, kChapterSize));
  back.start();
  auto stored = relaunch("com.pelloran.tests.resume");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->downloadStatus(), 0);
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return present(stored).size() == 3; }, 60));
  ASSERT_TRUE(nothingRuns(stored));
  EXPECT_EQ(logged("Taking up the unfinished download of book 4711"), 1u) << [&] {
    std::string all;
    for (const auto& line : log_->lines()) all += line + "\n";
    return all;
  }();
  std::multiset<std::string> requested;
  for (const auto& request : back.requests()) requested.insert(request.path);
  EXPECT_EQ(requested, (std::multiset<std::string>{"/slow/book/chapter0.mp3", "/slow/book/chapter1.mp3",
                                                   "/slow/book/chapter2.mp3"}));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(contents(*manager->fileForChapter(*stored->chapters()[static_cast<std::size_t>(i)])), chapterBytes(i, kChapterSize));
  }
  EXPECT_EQ(stored->downloadStatus(), 2);
  EXPECT_TRUE(downloads->unfinishedBooks().empty());
  EXPECT_EQ(told.size(), 1u);
  shutDown(manager);
  back.stop();
}

// A chapter asked for alone that fails is told too, as one the next launch does not take up.
TEST_F(FailedDownloadTest, AChapterAskedForAloneThatFailsIsToldAndLeftToTheListener) {
  auto book = makeBook(2);
  auto chapters = book->chapters();
  chapters[1]->setLink(server.baseUrl() + "/files/book/missing.mp3");  // answers 404
  downloads->downloadChapter(chapters[1]);
  ASSERT_TRUE(nothingRuns(book));
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return !told.empty(); }));
  EXPECT_EQ(told, std::vector<std::shared_ptr<PLBook>>{book});
  EXPECT_EQ(takenUpAtLaunch, std::vector<bool>{false});
  EXPECT_TRUE(downloads->unfinishedBooks().empty());
  EXPECT_EQ(book->downloadStatus(), 0);
}

// Cancelling or removing a book's downloads is what the listener wants: nothing is told, and the next
// launch takes nothing up.
TEST_F(FailedDownloadTest, ACancelledBookIsNotTakenUpAgain) {
  auto book = makeBook(2, "slow", 400'000);
  downloads->downloadBook(book);
  ASSERT_EQ(downloads->unfinishedBooks(), std::vector<std::int64_t>{kBookID});
  downloads->cancelDownloadBook(book);
  EXPECT_TRUE(downloads->unfinishedBooks().empty());
  ASSERT_TRUE(nothingRuns(book));
  downloads->downloadBook(book);
  downloads->deleteDownloadsForBook(book);
  EXPECT_TRUE(downloads->unfinishedBooks().empty());
  downloads->cancelDownloadBook(book);
  ASSERT_TRUE(nothingRuns(book));
  auto stored = relaunch("com.pelloran.tests.cancelled");
  ASSERT_TRUE(stored);
  // The session hands its task lists out in order: once this one is back, the launch reconcile (and any
  // take-up) has run.
  bool reconciled = false;
  manager->session()->getTasksWithCompletionHandler([&](auto, auto, auto) {
    platform::DispatchQueue::main()->async([&] {
      // Asked only now, after whatever the take-up would have started.
      manager->session()->getTasksWithCompletionHandler([&](auto, auto, auto tasks) {
        platform::DispatchQueue::main()->async([&, count = tasks.size()] {
          EXPECT_EQ(count, 0u) << "no download started";
          reconciled = true;
        });
      });
    });
  });
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return reconciled; }));
  EXPECT_EQ(logged("Taking up the unfinished download of book 4711"), 0u);
  EXPECT_FALSE(downloads->isBookDownloading(stored));
  EXPECT_TRUE(told.empty());
}

// A folder on a file system of its own, `bytes` large (tmpfs): a home whose disk can be filled without
// touching the machine's. Mounting needs the right to (root, or a user namespace of the test's own).
class SmallDisk {
 public:
  SmallDisk(std::filesystem::path folder, std::size_t bytes) : folder_(std::move(folder)) {
    std::filesystem::create_directories(folder_);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    mounted_ = ::mount("tmpfs", folder_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::filesystem::path& folder() const { return folder_; }
  std::uint64_t room() const { return platform::files::availableCapacity(folder_.string()).value_or(0); }
  // Fills the disk until `left` bytes stay free.
  void fillLeaving(std::uint64_t left) {
    const std::uint64_t room = this->room();
    ASSERT_GT(room, left);
    std::ofstream(folder_ / "filler", std::ios::binary) << std::string(room - left, 'f');
    ASSERT_NEAR(static_cast<double>(this->room()), static_cast<double>(left), 8192);
  }
  void removeFiller() { std::filesystem::remove(folder_ / "filler"); }

 private:
  std::filesystem::path folder_;
  bool mounted_ = false;
};

class FullDiskTest : public FailedDownloadTest {
 protected:
  // Runs what the main queue holds now.
  static void settleMain() {
    bool ran = false;
    platform::DispatchQueue::main()->async([&] { ran = true; });
    ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return ran; }));
  }
  void TearDown() override {
    shutDown(manager);  // the session lets go of the disk before it goes
    manager.reset();
    disk_.reset();
    platform::Clock::setCurrent(nullptr);
    FailedDownloadTest::TearDown();
  }
  // The home moves onto a small disk: a new download manager whose session keeps its parts there.
  bool moveHomeToSmallDisk(std::size_t bytes) {
    shutDown(manager);
    manager.reset();
    disk_ = std::make_unique<SmallDisk>(dir_ / "small", bytes);
    if (!disk_->mounted()) return false;
    environment_.setContainerRoot(disk_->folder().string());
    manager = FileManager::create(*downloads, kSessionIdentifier);
    return true;
  }
  // Files the session keeps below the home's library (its records and any part of a download).
  std::vector<std::string> partsLeft() const {
    std::vector<std::string> parts;
    const auto library = std::filesystem::path(platform::Container::libraryDirectory());
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(library, ec); !ec && it != decltype(it)(); ++it) {
      const auto name = it->path().filename().string();
      if (it->is_regular_file() && name.ends_with(".tmp") && name.starts_with("URLSessionDownload_")) {
        parts.push_back(name);
      }
    }
    return parts;
  }

  std::unique_ptr<SmallDisk> disk_;
};

constexpr std::size_t kSmallDisk = 3 * 1024 * 1024;
constexpr std::size_t kLargeChapter = 1'000'000;

// With room for a chapter but not for a second copy of it, the chapter is downloaded and moved into
// place: stored byte for byte, and nothing is told.
TEST_F(FullDiskTest, AChapterIsPlacedWithRoomForItsDownloadAlone) {
  if (!moveHomeToSmallDisk(kSmallDisk)) GTEST_SKIP() << "no right to mount a small file system here";
  auto book = makeBook(1, "files", kLargeChapter);
  auto chapter = book->chapters()[0];
  disk_->fillLeaving(kLargeChapter + 300'000);
  downloads->downloadBook(book);
  ASSERT_TRUE(nothingRuns(book));
  EXPECT_TRUE(contents(*manager->fileForChapter(*chapter)) == chapterBytes(0, kLargeChapter));
  EXPECT_EQ(book->downloadStatus(), 2);
  settleMain();
  EXPECT_TRUE(told.empty());
  EXPECT_TRUE(partsLeft().empty());
}

// The disk fills while a book's chapter arrives: the listener is told once that the storage is full;
// nothing of the chapter is kept, so the room it took is free again. While the disk stays full, the look
// at its room (every 10 s) asks for nothing. The next launch, the disk still full, takes the book up and
// tells it once more there. Once room is made, the next look asks for the chapter again, from its first
// byte, and it is stored byte for byte without a further notice.
TEST_F(FullDiskTest, AFullDiskIsToldOnceKeepsNoPartAndTheDownloadGoesOnWhenThereIsRoom) {
  if (!moveHomeToSmallDisk(kSmallDisk)) GTEST_SKIP() << "no right to mount a small file system here";
  auto clock = std::make_shared<platform::ManualClock>();
  platform::Clock::setCurrent(clock);
  auto book = makeBook(1, "files", kLargeChapter);
  auto chapter = book->chapters()[0];
  disk_->fillLeaving(600'000);
  const std::uint64_t freeBefore = disk_->room();
  downloads->downloadBook(book);
  ASSERT_TRUE(nothingRuns(book));
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return !told.empty(); }));
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(noRoom, std::vector<bool>{true});
  EXPECT_FALSE(downloads->isChapterDownloaded(chapter));
  EXPECT_TRUE(partsLeft().empty()) << "no part held against the full disk";
  EXPECT_NEAR(static_cast<double>(disk_->room()), static_cast<double>(freeBefore), 64 * 1024);
  EXPECT_EQ(downloads->unfinishedBooks(), std::vector<std::int64_t>{kBookID});
  const std::size_t asked = server.requests().size();

  clock->advance(10);
  settleMain();
  EXPECT_EQ(server.requests().size(), asked) << "still full: nothing asked";
  EXPECT_FALSE(downloads->isChapterDownloading(chapter));
  clock->advance(10);
  settleMain();
  EXPECT_EQ(told.size(), 1u) << "told once in the run";

  book = relaunch(kSessionIdentifier);
  ASSERT_TRUE(book);
  chapter = book->chapters()[0];
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return told.size() == 2; }, 30));
  EXPECT_EQ(noRoom, (std::vector<bool>{true, true})) << "the next launch says it too";
  ASSERT_TRUE(nothingRuns(book));
  EXPECT_TRUE(partsLeft().empty());
  const std::size_t askedAtLaunch = server.requests().size();
  EXPECT_GT(askedAtLaunch, asked);

  disk_->removeFiller();
  clock->advance(10);
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return downloads->isChapterDownloaded(chapter); }, 30));
  ASSERT_TRUE(nothingRuns(book));
  EXPECT_TRUE(contents(*manager->fileForChapter(*chapter)) == chapterBytes(0, kLargeChapter));
  EXPECT_EQ(book->downloadStatus(), 2);
  EXPECT_TRUE(downloads->unfinishedBooks().empty());
  settleMain();
  EXPECT_EQ(told.size(), 2u) << "told once a run";
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), askedAtLaunch + 1);
  EXPECT_FALSE(requests.back().header("Range")) << "from its first byte";
}

// The session's downloads folder (Library/URLSessions) on a small file system of its own, full, and the
// documents where chapters go with room to spare: the chapter's part cannot be written, which is told
// once. The room is looked at where the parts are written, so while that folder stays full nothing is
// asked for again, however much room the documents have; once room is made there, the chapter is asked
// for again from its first byte and placed byte for byte, without a further notice.
TEST_F(FullDiskTest, TheRoomForADownloadIsMeasuredWhereItsPartsAreWritten) {
  shutDown(manager);
  manager.reset();
  const auto sessions = std::filesystem::path(platform::Container::libraryDirectory()) / "URLSessions";
  disk_ = std::make_unique<SmallDisk>(sessions, kSmallDisk);
  if (!disk_->mounted()) GTEST_SKIP() << "no right to mount a small file system here";
  manager = FileManager::create(*downloads, kSessionIdentifier);
  auto clock = std::make_shared<platform::ManualClock>();
  platform::Clock::setCurrent(clock);
  auto book = makeBook(1, "files", kLargeChapter);
  auto chapter = book->chapters()[0];
  disk_->fillLeaving(600'000);
  ASSERT_GT(platform::files::availableCapacity(platform::Container::documentsDirectory()).value_or(0),
            10 * kLargeChapter) << "the documents have room";
  downloads->downloadBook(book);
  ASSERT_TRUE(nothingRuns(book));
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return !told.empty(); }));
  EXPECT_EQ(noRoom, std::vector<bool>{true});
  std::size_t saidWhere = 0;
  for (const auto& line : log_->lines()) {
    if (line.find("No room for chapter") != std::string::npos && line.ends_with(sessions.string())) ++saidWhere;
  }
  EXPECT_EQ(saidWhere, 1u) << "the log names the folder that is full";
  EXPECT_FALSE(downloads->isChapterDownloaded(chapter));
  const std::size_t asked = server.requests().size();

  for (int look = 0; look < 4; ++look) {
    clock->advance(10);
    settleMain();
  }
  EXPECT_EQ(server.requests().size(), asked) << "the parts' folder is still full: nothing asked";
  EXPECT_FALSE(downloads->isChapterDownloading(chapter));

  disk_->removeFiller();
  clock->advance(10);
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return downloads->isChapterDownloaded(chapter); }, 30));
  ASSERT_TRUE(nothingRuns(book));
  EXPECT_TRUE(contents(*manager->fileForChapter(*chapter)) == chapterBytes(0, kLargeChapter));
  settleMain();
  EXPECT_EQ(told.size(), 1u) << "told once";
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), asked + 1);
  EXPECT_FALSE(requests.back().header("Range")) << "from its first byte";
}

class WrongAnswerTest : public FailedDownloadTest {
 protected:
  void SetUp() override {
    FailedDownloadTest::SetUp();
    platform::Clock::setCurrent(clock_);
  }
  void TearDown() override {
    platform::Clock::setCurrent(nullptr);
    FailedDownloadTest::TearDown();
  }
  // Moves time on and runs what the main queue holds then.
  void advance(double seconds) {
    clock_->advance(seconds);
    bool ran = false;
    platform::DispatchQueue::main()->async([&] { ran = true; });
    ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return ran; }));
  }
  std::shared_ptr<platform::ManualClock> clock_ = std::make_shared<platform::ManualClock>();

  // A chapter whose server answers wrongly every time: told "interrupted" once and asked again; wrong
  // again, it is given up, the log says why, the listener is told once more with why and what to do, no
  // part of it stays in the session's folder, and nothing asks for it again however long the run goes on.
  void expectGivenUpAfterOneMoreTry(const testsupport::Behaviour& answer, const std::string& why,
                                    std::size_t requests = 2) {
    auto chapterServer = testsupport::LoopbackServer::startHTTP();
    auto book = makeBook(1);
    auto chapter = book->chapters()[0];
    chapterServer->route("/book/wrong.mp3", answer);
    chapter->setLink(chapterServer->url("/book/wrong.mp3"));
    ASSERT_TRUE(main_->save());
    downloads->downloadBook(book);
    ASSERT_TRUE(nothingRuns(book));
    ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return told.size() == 1; }));
    EXPECT_EQ(chapterServer->requestCount(), 1u);

    advance(10);  // the first wait for a server that answered wrongly
    ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return chapterServer->requestCount() == requests; }));
    ASSERT_TRUE(nothingRuns(book));
    const auto lines = log_->lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const auto& line) {
                              return line.find("Download of chapter 1 came back wrong 2 times in a row: ") !=
                                         std::string::npos &&
                                     line.find(why) != std::string::npos && line.ends_with("Not asked again.");
                            }),
              1);
    ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return told.size() == 2; }));
    EXPECT_NE(reasons.back().find("chapter 1 came back wrong twice (" + why + ")"), std::string::npos)
        << reasons.back();
    EXPECT_NE(reasons.back().find("the download button asks for it again"), std::string::npos);
    EXPECT_TRUE(downloads->unfinishedBooks().empty()) << "its download has stopped";
    std::error_code ec;
    const auto sessions = std::filesystem::path(platform::Container::libraryDirectory()) / "URLSessions";
    for (const auto& entry : std::filesystem::recursive_directory_iterator(sessions, ec)) {
      EXPECT_FALSE(entry.path().filename().string().starts_with("URLSessionDownload_")) << entry.path();
    }
    for (double wait : {20.0, 40.0, 60.0, 60.0}) advance(wait);
    EXPECT_EQ(chapterServer->requestCount(), requests) << "given up";
    EXPECT_EQ(told.size(), 2u) << "told once";
    EXPECT_FALSE(downloads->isChapterDownloaded(chapter));
    EXPECT_FALSE(downloads->isChapterDownloading(chapter));
  }
};

TEST_F(WrongAnswerTest, APageWhereTheChapterShouldBeIsGivenUpAfterOneMoreTry) {
  expectGivenUpAfterOneMoreTry({.body = "<html>Sign in</html>", .contentType = "text/html"},
                               "the server sent text/html, not audio");
}

TEST_F(WrongAnswerTest, ABodyItsOwnHeaderSaysIsCutIsGivenUpAfterOneMoreTry) {
  const std::string wav = chapterBytes(0);
  expectGivenUpAfterOneMoreTry({.body = wav.substr(0, wav.size() / 2), .contentType = "audio/wav"},
                               "the server's answer ended at byte 10000 of the 20000 the file's own header declares");
}

// A busy server that says when to ask again (Retry-After: 30) is not asked before then, though the
// first retry of a waiting chapter is due after 10 s.
TEST_F(WrongAnswerTest, ABusyChapterIsAskedAgainNoSoonerThanItsRetryAfter) {
  auto chapterServer = testsupport::LoopbackServer::startHTTP();
  auto book = makeBook(1);
  auto chapter = book->chapters()[0];
  chapterServer->route("/book/busy.mp3", {.status = 503, .headers = {{"Retry-After", "30"}}, .body = "busy"});
  chapter->setLink(chapterServer->url("/book/busy.mp3"));
  ASSERT_TRUE(main_->save());
  downloads->downloadBook(book);
  ASSERT_TRUE(nothingRuns(book));
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return told.size() == 1; }));
  for (int look = 0; look < 2; ++look) {
    advance(10);
    EXPECT_FALSE(downloads->isChapterDownloading(chapter)) << "asked again after " << 10 * (look + 1) << " s";
  }
  chapterServer->route("/book/busy.mp3", {.body = chapterBytes(0), .contentType = "audio/wav"});
  advance(10);
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return downloads->isChapterDownloaded(chapter); }, 30));
  EXPECT_EQ(chapterServer->requestCount(), 2u);
  const auto requests = chapterServer->requests();
  EXPECT_EQ(requests.back().header("Accept"), std::string(platform::kAudioAccept)) << "asked for as audio";
}

// The part that arrived under a strong tag is kept to be continued; the server's 416 "bytes */10000" to
// the rest is no word that it is whole (its own header declares 20000 bytes): the chapter is asked for
// again whole, comes back cut again, and is given up with its part.
TEST_F(WrongAnswerTest, AShortBodyTwiceUnderAStrongTagIsGivenUpWithItsPart) {
  const std::string wav = chapterBytes(0);
  expectGivenUpAfterOneMoreTry(
      {.headers = {{"ETag", "\"v1\""}}, .body = wav.substr(0, wav.size() / 2), .contentType = "audio/wav"},
      "the server's answer ended at byte 10000 of the 20000 the file's own header declares", 3);
}

}  // namespace
}  // namespace downloadtest
