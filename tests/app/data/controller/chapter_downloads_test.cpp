// The data controller's book downloads where a chapter cannot be asked for (its link gives no safe file
// name), and the unfinished books' record in the user defaults when what is stored there is not what the
// downloads wrote. Against the stand-in catalogue server on loopback, with relaunches that read the store
// and the user defaults again from their files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/coredata/context.h"
#include "platform/defaults/user_defaults.h"
#include "tests/app/data/controller/download_fixture.h"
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
  downloads->downloadBook(book);
  EXPECT_EQ(downloads->downloadCounters().count(kBookID), 2);
  ASSERT_TRUE(nothingRuns(book));
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return !told.empty(); }));
  testsupport::runMainLoopUntil([] { return false; }, 0.2);
  ASSERT_EQ(told, std::vector<std::shared_ptr<PLBook>>{book});
  EXPECT_EQ(takenUpAtLaunch, std::vector<bool>{false});
  EXPECT_EQ(present(book), (std::vector<int>{0, 2}));
  EXPECT_EQ(book->downloadStatus(), 1);
  EXPECT_TRUE(downloads->unfinishedBooks().empty());
  EXPECT_EQ(logged("Refusing to download chapter 2: no safe file name in link " + refusedLink(server)), 1u);
  EXPECT_EQ(server.requests().size(), 2u);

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
  };
  const Case cases[] = {
      {"every missing chapter refused", {"refused", "refused"}, true, false, false},
      {"refused beside a failed transfer", {"ok", "refused", "missing"}, true, true, true},
      {"a refused chapter asked for alone", {"ok", "refused"}, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    told.clear();
    takenUpAtLaunch.clear();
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

}  // namespace
}  // namespace downloadtest
