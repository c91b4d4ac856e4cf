// The data controller's book downloads where a chapter cannot be asked for (its link gives no safe file
// name) or the server refuses it for good, where a chapter is cut on its way and taken up again in the
// same run from the part that arrived, and the unfinished books' record in the user defaults when what is
// stored there is not what the downloads wrote. Against loopback servers that log what the client sends,
// with relaunches that read the store and the user defaults again from their files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/coredata/context.h"
#include "platform/defaults/user_defaults.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"
#include "tests/app/data/controller/download_fixture.h"
#include "tests/support/chapter_server.h"
#include "tests/support/loopback_server.h"

using namespace app;

namespace downloadtest {
namespace {

// A link on the test's server whose last path component decodes to "..": the download manager refuses it.
std::string refusedLink(const catalogue::CatalogueServer& server) { return server.baseUrl() + "/files/book/%2e%2e"; }

class RefusedChapterTest : public FailedDownloadTest {
 protected:
  using FailedDownloadTest::relaunch;
  // The next launch: the saves run, the store and the user defaults read again from their files, a new
  // download component and manager; returns once the manager's launch reconcile (and any take-up it
  // starts) has run and the tasks it started are listed.
  std::shared_ptr<PLBook> relaunch(const std::string& sessionIdentifier, std::size_t* tasksAfterTakeUp) {
    auto book = relaunch(sessionIdentifier);
    // The session hands its task lists out in order: once the second is back, the reconcile has run.
    bool listed = false;
    manager->session()->getTasksWithCompletionHandler([&](auto, auto, auto) {
      platform::DispatchQueue::main()->async([&] {
        manager->session()->getTasksWithCompletionHandler([&](auto, auto, auto tasks) {
          platform::DispatchQueue::main()->async([&, count = tasks.size()] {
            *tasksAfterTakeUp = count;
            listed = true;
          });
        });
      });
    });
    EXPECT_TRUE(testsupport::runMainLoopUntil([&] { return listed; }));
    return book;
  }
};

// A book with a chapter whose link is refused: the others are fetched, the failure is told once with the
// book when nothing of it runs, and since nothing it lacks can be fetched it is not left unfinished: the
// next launch takes nothing up and tells nothing.
TEST_F(RefusedChapterTest, ARefusedLinkFailsTheBookOnceAndTheNextLaunchLeavesItAlone) {
  auto book = makeBook(3);
  auto chapters = book->chapters();
  chapters[1]->setLink(refusedLink(server));
  // What can be offered for download: the book and each chapter but the refused one.
  EXPECT_TRUE(downloads->canDownloadBook(book));
  EXPECT_TRUE(downloads->canDownloadChapter(chapters[0]));
  EXPECT_FALSE(downloads->canDownloadChapter(chapters[1]));
  EXPECT_TRUE(downloads->canDownloadChapter(chapters[2]));
  downloads->downloadBook(book);
  EXPECT_EQ(downloads->downloadCounters().count(kBookID), 2);
  ASSERT_TRUE(nothingRuns(book));
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return !told.empty(); }));
  testsupport::runMainLoopUntil([] { return false; }, 0.2);
  ASSERT_EQ(told, std::vector<std::shared_ptr<PLBook>>{book});
  EXPECT_EQ(takenUpAtLaunch, std::vector<bool>{false});
  // The notice says the missing chapter cannot be fetched, with nothing else missing.
  EXPECT_EQ(missing, (std::vector<std::pair<std::int64_t, std::int64_t>>{{1, 0}}));
  EXPECT_EQ(present(book), (std::vector<int>{0, 2}));
  EXPECT_EQ(book->downloadStatus(), 1);
  EXPECT_TRUE(downloads->unfinishedBooks().empty());
  EXPECT_EQ(logged("Refusing to download chapter 2: no safe file name in link " + refusedLink(server)), 1u);
  EXPECT_EQ(server.requests().size(), 2u);
  // Nothing more can be fetched: neither the book nor any chapter is to be offered any more.
  EXPECT_FALSE(downloads->canDownloadBook(book));
  for (const auto& chapter : chapters) EXPECT_FALSE(downloads->canDownloadChapter(chapter));

  std::size_t tasks = 99;
  auto stored = relaunch("com.pelloran.tests.refused", &tasks);
  ASSERT_TRUE(stored);
  EXPECT_EQ(tasks, 0u) << "no download started";
  EXPECT_EQ(logged("Taking up the unfinished download of book 4711"), 0u);
  EXPECT_FALSE(downloads->isBookDownloading(stored));
  EXPECT_EQ(told.size(), 1u);
  EXPECT_EQ(stored->downloadStatus(), 1);
}

// The other roads to a refused chapter: every missing chapter refused (told at once, nothing asked), a
// refused chapter beside one whose transfer fails (told once; the book is taken up again for the one that
// can be fetched), and a refused chapter asked for alone.
TEST_F(RefusedChapterTest, EveryRoadToARefusedChapterTellsTheBookOnce) {
  struct Case {
    const char* name;
    std::vector<const char*> links;  // per chapter: "ok", "refused", "missing" (answered 404)
    bool wholeBook;                  // else only the refused chapter is asked for
    bool takenUpAtLaunch;
    bool unfinished;
    std::pair<std::int64_t, std::int64_t> missing;  // cannot be asked for, others
  };
  const Case cases[] = {
      {"every missing chapter refused", {"refused", "refused"}, true, false, false, {2, 0}},
      // The 404 ends the book's download: nothing is left to take up.
      {"refused beside a chapter the server refuses", {"ok", "refused", "missing"}, true, false, false, {1, 1}},
      {"a refused chapter asked for alone", {"ok", "refused"}, false, false, false, {1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    told.clear();
    takenUpAtLaunch.clear();
    triedAgainNow.clear();
    missing.clear();
    server.clearRequests();
    auto book = makeBook(static_cast<int>(c.links.size()));
    auto chapters = book->chapters();
    std::size_t asked = 0;
    for (std::size_t i = 0; i < chapters.size(); ++i) {
      const std::string kind = c.links[i];
      if (kind == "refused") chapters[i]->setLink(refusedLink(server));
      if (kind == "missing") chapters[i]->setLink(server.baseUrl() + "/files/book/missing.mp3");
      asked += kind != "refused" && c.wholeBook ? 1 : 0;
    }
    if (c.wholeBook) {
      downloads->downloadBook(book);
    } else {
      downloads->downloadChapter(chapters[1]);
    }
    ASSERT_TRUE(nothingRuns(book));
    ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return !told.empty(); }));
    testsupport::runMainLoopUntil([] { return false; }, 0.2);
    EXPECT_EQ(told, std::vector<std::shared_ptr<PLBook>>{book});
    EXPECT_EQ(takenUpAtLaunch, std::vector<bool>{c.takenUpAtLaunch});
    EXPECT_EQ(triedAgainNow, std::vector<bool>{false}) << "a link that cannot be asked for is not tried again";
    EXPECT_EQ(missing, (std::vector<std::pair<std::int64_t, std::int64_t>>{c.missing}));
    EXPECT_EQ(downloads->unfinishedBooks(), c.unfinished ? std::vector<std::int64_t>{kBookID} : std::vector<std::int64_t>{});
    EXPECT_EQ(server.requests().size(), asked);
    // Asked again with nothing changed, it is told again, once.
    told.clear();
    if (c.wholeBook) {
      downloads->downloadBook(book);
    } else {
      downloads->downloadChapter(chapters[1]);
    }
    ASSERT_TRUE(nothingRuns(book));
    ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return !told.empty(); }));
    testsupport::runMainLoopUntil([] { return false; }, 0.2);
    EXPECT_EQ(told.size(), 1u);
    downloads->deleteDownloadsForBook(book);
    main_->deleteObject(book);
    for (const auto& chapter : chapters) main_->deleteObject(chapter);
    ASSERT_TRUE(main_->save());
  }
}

// What is stored under "DownloadsSettingsKey" that the unfinished books cannot be written into is set
// aside whole, not lost; a dictionary keeps its other entries.
TEST_F(RefusedChapterTest, AnUnreadableDownloadsSettingsValueIsSetAsideNotLost) {
  struct Case {
    const char* name;
    platform::Value stored;
    bool setAside;
    std::vector<std::int64_t> unfinished;  // after the book's download was asked for
  };
  const std::vector<Case> cases = {
      {"a text", platform::Value("legacy settings"), true, {kBookID}},
      {"an array", platform::Value(platform::Array{platform::Value(1), platform::Value(2)}), true, {kBookID}},
      {"unfinished books that are no array",
       platform::Value(platform::Dictionary{{"unfinishedBooks", platform::Value("12")}, {"wifiOnly", platform::Value(true)}}),
       true, {kBookID}},
      {"an identifier that is no number",
       platform::Value(platform::Dictionary{{"unfinishedBooks", platform::Array{platform::Value(12), platform::Value("x")}}}),
       true, {12, kBookID}},
      {"a readable dictionary",
       platform::Value(platform::Dictionary{{"unfinishedBooks", platform::Array{platform::Value(12)}}, {"wifiOnly", platform::Value(true)}}),
       false, {12, kBookID}},
  };
  auto book = makeBook(1, "slow", 400'000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto defaults = platform::UserDefaults::standardUserDefaults();
    defaults->removeObjectForKey(kDownloadsSettingsSetAsideKey);
    defaults->setObject(c.stored, FileManager::kDownloadsSettingsKey);
    downloads->downloadBook(book);
    EXPECT_EQ(downloads->unfinishedBooks(), c.unfinished);
    const platform::Value aside = defaults->objectForKey(kDownloadsSettingsSetAsideKey);
    if (c.setAside) {
      ASSERT_TRUE(aside.isArray());
      EXPECT_EQ(aside.asArray(), platform::Array{c.stored});
    } else {
      EXPECT_TRUE(aside.isNil());
    }
    // A dictionary's other entries stay.
    const platform::Value now = defaults->objectForKey(FileManager::kDownloadsSettingsKey);
    ASSERT_TRUE(now.isDictionary());
    if (c.stored.isDictionary() && c.stored.asDictionary().contains("wifiOnly")) {
      EXPECT_EQ(now.asDictionary().get("wifiOnly"), platform::Value(true));
    }
    // Written again, nothing more is set aside.
    downloads->cancelDownloadBook(book);
    ASSERT_TRUE(nothingRuns(book));
    const platform::Value after = defaults->objectForKey(kDownloadsSettingsSetAsideKey);
    EXPECT_EQ(after.isArray() ? after.asArray().size() : 0u, c.setAside ? 1u : 0u);
  }
  // What was set aside outlives a relaunch, as the user defaults' file keeps it.
  auto defaults = platform::UserDefaults::standardUserDefaults();
  defaults->setObject(platform::Value("legacy settings"), FileManager::kDownloadsSettingsKey);
  downloads->downloadBook(book);
  downloads->cancelDownloadBook(book);
  ASSERT_TRUE(nothingRuns(book));
  std::size_t tasks = 0;
  ASSERT_TRUE(relaunch("com.pelloran.tests.setaside", &tasks));
  const platform::Value kept = platform::UserDefaults::standardUserDefaults()->objectForKey(kDownloadsSettingsSetAsideKey);
  ASSERT_TRUE(kept.isArray());
  EXPECT_EQ(kept.asArray(), platform::Array{platform::Value("legacy settings")});
}

// The server refuses a chapter for good: the book's download ends (the chapters on their way still
// arrive), the listener is told once with the reason, and neither the server's next answer nor the next
// launch asks for anything again.
TEST_F(RefusedChapterTest, AChapterTheServerRefusesEndsTheBooksDownloadToldOnceWithTheReason) {
  struct Case {
    int status;
    const char* reason;
  };
  const Case cases[] = {
      {403, "the server refuses access to chapter 2 (HTTP 403)"},
      {404, "chapter 2 is not on the server (HTTP 404)"},
  };
  auto chapterServer = testsupport::LoopbackServer::startHTTP();
  std::vector<std::string> reasons;
  auto reasonObserver = platform::NotificationCenter::defaultCenter().addObserverForName(
      kPLDownloadFailedNotification, nullptr, nullptr, [&](const platform::Notification& n) {
        reasons.push_back(n.userInfo.get(kPLDownloadFailedReasonKey).stringValue());
      });
  int launch = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    told.clear();
    takenUpAtLaunch.clear();
    triedAgainNow.clear();
    reasons.clear();
    chapterServer->clearRequests();
    auto book = makeBook(3);
    auto chapters = book->chapters();
    for (int i = 0; i < 3; ++i) {
      testsupport::Behaviour answer;
      answer.status = i == 1 ? c.status : 200;
      answer.body = i == 1 ? "<html>Refused</html>" : chapterBytes(i);
      answer.contentType = i == 1 ? "text/html" : "audio/wav";
      const std::string path = "/" + std::to_string(c.status) + "/chapter" + std::to_string(i) + ".mp3";
      chapterServer->route(path, answer);
      chapters[static_cast<std::size_t>(i)]->setLink(chapterServer->url(path));
    }
    ASSERT_TRUE(main_->save());
    downloads->downloadBook(book);
    ASSERT_TRUE(nothingRuns(book));
    ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return !told.empty(); }));
    // The server answers again (a catalogue call): nothing of the book is asked for again.
    platform::DispatchQueue::global()->async([this] { downloads->serverAnswered(); });
    testsupport::runMainLoopUntil([] { return false; }, 0.3);
    EXPECT_EQ(told, std::vector<std::shared_ptr<PLBook>>{book});
    EXPECT_EQ(reasons, std::vector<std::string>{c.reason});
    EXPECT_EQ(takenUpAtLaunch, std::vector<bool>{false});
    EXPECT_EQ(triedAgainNow, std::vector<bool>{false});
    EXPECT_EQ(present(book), (std::vector<int>{0, 2}));
    EXPECT_TRUE(downloads->unfinishedBooks().empty());
    const auto requests = chapterServer->requests();
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& request : requests) {
      EXPECT_EQ(request.method, "GET");
      EXPECT_FALSE(request.header("Range")) << request.target;
    }
    EXPECT_EQ(logged("Chapter 2 refused for good: " + std::string(c.reason) + "; the download of book 4711 ends"), 1u);

    // The next launch takes nothing up and tells nothing.
    std::size_t tasks = 99;
    auto stored = relaunch("com.pelloran.tests.refusedbyserver" + std::to_string(++launch), &tasks);
    ASSERT_TRUE(stored);
    EXPECT_EQ(tasks, 0u) << "no download started";
    EXPECT_EQ(logged("Taking up the unfinished download of book 4711"), 0u);
    EXPECT_FALSE(downloads->isBookDownloading(stored));
    EXPECT_EQ(chapterServer->requests().size(), 3u);
    EXPECT_EQ(told.size(), 1u);
    EXPECT_EQ(stored->downloadStatus(), 1);
    downloads->deleteDownloadsForBook(stored);
    for (const auto& chapter : stored->chapters()) main_->deleteObject(chapter);
    main_->deleteObject(stored);
    ASSERT_TRUE(main_->save());
  }
  platform::NotificationCenter::defaultCenter().removeObserver(reasonObserver);
}

// A chapter whose connection is reset half way waits for the server and is asked for again in the same
// run: when a catalogue call is answered, when the retry finds the chapter host answering (no catalogue
// call needed), or when the listener taps again. It asks for the rest of the part on disk
// ("Range: bytes=<part>-" naming the part's version); a server that ignores the range and sends the whole
// file (200) gives the whole file all the same, and an error page (503) answering the range leaves the
// part for the next try. The listener is told of the cut once.
class InterruptedChapterTest : public FailedDownloadTest {
 protected:
  void TearDown() override {
    platform::Clock::setCurrent(nullptr);
    FailedDownloadTest::TearDown();
  }
};

TEST_F(InterruptedChapterTest, AChapterCutHalfWayIsTakenUpInTheSameRunFromItsPart) {
  enum class Road { serverAnswered, hostRetried, listenerTaps };
  struct Case {
    const char* name;
    Road road;
    bool honoursRange;
    bool failsOnceMore;  // the first try after the cut gets a 503
  };
  const Case cases[] = {
      {"a catalogue call answered, the range honoured", Road::serverAnswered, true, false},
      {"the chapter host answering a retry, the range ignored", Road::hostRetried, false, false},
      {"the listener tapping again, the range honoured", Road::listenerTaps, true, false},
      {"a 503 first, then a catalogue call answered", Road::serverAnswered, true, true},
  };
  constexpr std::size_t kChapterSize = 200'000;
  constexpr std::size_t kCut = kChapterSize / 2;
  const std::string whole = chapterBytes(0, kChapterSize);
  auto chapterServer = testsupport::LoopbackServer::startHTTP();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    told.clear();
    takenUpAtLaunch.clear();
    triedAgainNow.clear();
    auto clock = std::make_shared<platform::ManualClock>();
    platform::Clock::setCurrent(clock);
    const std::string path = "/cut" + std::to_string(++n) + "/chapter0.mp3";
    testsupport::Behaviour cut;
    cut.body = whole;
    cut.contentType = "audio/wav";
    cut.supportsRanges = true;  // names its version: ETag
    cut.dropAfterBytes = kCut;
    chapterServer->route(path, cut);
    chapterServer->clearRequests();
    auto book = makeBook(1);
    auto chapter = book->chapters()[0];
    chapter->setLink(chapterServer->url(path));
    ASSERT_TRUE(main_->save());
    downloads->downloadBook(book);
    ASSERT_TRUE(nothingRuns(book));
    ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return !told.empty(); }));
    EXPECT_EQ(takenUpAtLaunch, std::vector<bool>{true});
    EXPECT_EQ(triedAgainNow, std::vector<bool>{true}) << "the notice says that this run asks again";
    EXPECT_EQ(present(book), std::vector<int>{});
    ASSERT_EQ(chapterServer->requestCount(), 1u);

    if (c.failsOnceMore) {
      testsupport::Behaviour failing;
      failing.status = 503;
      failing.rangeAnswer = testsupport::ExactAnswer{503, {{"Content-Type", "text/html"}}, "<html>Busy</html>"};
      chapterServer->route(path, failing);
      platform::DispatchQueue::global()->async([this] { downloads->serverAnswered(); });
      ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return chapterServer->requestCount() == 2; }));
      ASSERT_TRUE(nothingRuns(book));
      EXPECT_EQ(present(book), std::vector<int>{});
    }
    // The server is whole again.
    testsupport::Behaviour back;
    back.body = whole;
    back.contentType = "audio/wav";
    back.supportsRanges = c.honoursRange;
    // Ignoring the range: the whole file with 200, as sent.
    if (!c.honoursRange) back.rangeAnswer = testsupport::ExactAnswer{200, {{"Content-Type", "audio/wav"}}, whole};
    chapterServer->route(path, back);
    switch (c.road) {
      case Road::serverAnswered:
        platform::DispatchQueue::global()->async([this] { downloads->serverAnswered(); });
        break;
      case Road::hostRetried:
        // Nothing is asked for before the retry is due.
        testsupport::runMainLoopUntil([] { return false; }, 0.2);
        EXPECT_EQ(chapterServer->requestCount(), 1u);
        clock->advance(10);
        break;
      case Road::listenerTaps:
        downloads->downloadBook(book);
        break;
    }
    ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return present(book) == std::vector<int>{0}; }, 30));
    ASSERT_TRUE(nothingRuns(book));
    EXPECT_EQ(contents(*manager->fileForChapter(*chapter)), whole);
    const auto requests = chapterServer->requests();
    ASSERT_EQ(requests.size(), c.failsOnceMore ? 3u : 2u);
    EXPECT_FALSE(requests[0].header("Range"));
    const std::string range = requests[1].header("Range").value_or("");
    ASSERT_TRUE(range.starts_with("bytes=") && range.ends_with("-")) << range;
    const std::size_t part = std::stoul(range.substr(6));
    EXPECT_GT(part, 0u);
    EXPECT_LE(part, kCut);
    for (std::size_t i = 1; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].header("Range"), range);
      EXPECT_EQ(requests[i].header("If-Range"), "\"etag\"");
    }
    EXPECT_EQ(book->downloadStatus(), 2);
    EXPECT_TRUE(downloads->unfinishedBooks().empty());
    EXPECT_EQ(told.size(), 1u);
    downloads->deleteDownloadsForBook(book);
    main_->deleteObject(chapter);
    main_->deleteObject(book);
    ASSERT_TRUE(main_->save());
  }
}

// The chapters' host drops off the network while a book downloads and comes back after a long while:
// every try meanwhile gets no answer at all (connections refused), and each chapter keeps what arrived.
// Back, each chapter asks only for its missing bytes, naming the version of its part, and ends byte for
// byte the file on the server.
TEST_F(InterruptedChapterTest, ABooksDownloadCutByANetworkDropGoesOnFromWhatArrived) {
  constexpr int kChapters = 3;
  constexpr std::size_t kChapterSize = 300'000;
  constexpr std::size_t kArrived = 120'000;  // what each chapter has when the network drops
  auto clock = std::make_shared<platform::ManualClock>();
  platform::Clock::setCurrent(clock);
  std::vector<std::unique_ptr<testsupport::ChapterServer>> hosts;
  auto book = makeBook(kChapters);
  for (int i = 0; i < kChapters; ++i) {
    hosts.push_back(std::make_unique<testsupport::ChapterServer>(
        testsupport::ChapterServer::Version{chapterBytes(i, kChapterSize), "\"chapter" + std::to_string(i) + "\""},
        "/book/chapter" + std::to_string(i) + ".wav"));
    hosts.back()->setAnswer({.stallAt = kArrived});
    book->chapters()[static_cast<std::size_t>(i)]->setLink(hosts.back()->url());
  }
  ASSERT_TRUE(main_->save());
  downloads->downloadBook(book);
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] {
    for (const auto& host : hosts) {
      if (host->requestCount() == 0) return false;
    }
    return true;
  }));
  // What stalls has arrived once every chapter reports its progress up to there.
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] {
    for (const auto& chapter : book->chapters()) {
      if (downloads->chapterProgress(chapter) < static_cast<float>(kArrived) / kChapterSize - 1e-4f) return false;
    }
    return true;
  }));

  // The network drops: the transfers break off, and the host stays gone through three retries.
  auto failures = [&] {
    std::size_t count = 0;
    for (const auto& line : log_->lines()) count += line.find("$ Download of chapter") != std::string::npos ? 1 : 0;
    return count;
  };
  for (auto& host : hosts) host->setReachable(false);
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return failures() == kChapters; }, 30));
  ASSERT_TRUE(nothingRuns(book));
  for (double retry : {10.0, 20.0, 40.0}) {
    const std::size_t before = failures();
    clock->advance(retry);
    ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return failures() == before + kChapters; }, 30))
        << "the retry after " << retry << " s";
    ASSERT_TRUE(nothingRuns(book));
  }
  EXPECT_EQ(present(book), std::vector<int>{});

  // Back: the next retry fetches the rest.
  for (auto& host : hosts) {
    host->setAnswer({});
    host->setReachable(true);
  }
  clock->advance(60);
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return present(book).size() == kChapters; }, 30));
  ASSERT_TRUE(nothingRuns(book));
  for (int i = 0; i < kChapters; ++i) {
    SCOPED_TRACE("chapter " + std::to_string(i));
    EXPECT_TRUE(contents(*manager->fileForChapter(*book->chapters()[static_cast<std::size_t>(i)])) ==
                chapterBytes(i, kChapterSize))
        << "byte for byte";
    const auto requests = hosts[static_cast<std::size_t>(i)]->requests();
    ASSERT_EQ(requests.size(), 2u) << "the first request and the one that continued it";
    EXPECT_EQ(requests[0].range, std::nullopt);
    const std::string range = requests[1].range.value_or("");
    ASSERT_TRUE(range.starts_with("bytes=") && range.ends_with("-")) << range;
    const std::size_t part = std::stoul(range.substr(6));
    EXPECT_GT(part, 0u);
    EXPECT_LE(part, kArrived) << "only the missing bytes";
    EXPECT_EQ(requests[1].ifRange, "\"chapter" + std::to_string(i) + "\"");
    EXPECT_EQ(requests[1].status, 206);
  }
  EXPECT_EQ(book->downloadStatus(), 2);
}

}  // namespace
}  // namespace downloadtest
