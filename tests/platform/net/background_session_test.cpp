#include <gtest/gtest.h>

#include <sys/wait.h>

#include "tests/platform/net/session_fixture.h"
#include "tests/support/chapter_server.h"
#include "tests/support/spawn.h"

extern char** environ;

namespace platform {
namespace {

using testsupport::Behaviour;

constexpr const char* kIdentifier = "com.pelloran.chapters";

class BackgroundSessionTest : public SessionTest {
 protected:
  void SetUp() override {
    directory_ = std::filesystem::temp_directory_path() / ("background-" + std::to_string(getpid()) + "-" +
                                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(directory_);
    server_->route("/chapter.mp3", Behaviour{.body = body_, .supportsRanges = true});
  }
  void TearDown() override {
    SessionTest::TearDown();
    std::filesystem::remove_all(directory_);
  }

  // Runs the child process that starts the download and dies; its exit status.
  int runChild(const std::string& mode, std::optional<std::string> address = std::nullopt) {
    const std::string url = address.value_or(server_->url("/chapter.mp3"));
    const std::string dir = directory_.string();
    return testspawn::run(NET_BACKGROUND_CHILD, {NET_BACKGROUND_CHILD, dir, kIdentifier, url, mode}).exitCode();
  }

  // The relaunched application: a new session object with the same identifier.
  std::shared_ptr<URLSession> relaunch(std::shared_ptr<RecordingDelegate> delegate) {
    auto configuration = URLSessionConfiguration::backgroundSessionConfigurationWithIdentifier(kIdentifier);
    configuration.setBackgroundDirectory(directory_.string());
    return makeSession(std::move(delegate), configuration);
  }

  const std::string body_ = patternBody(600'000);
  std::filesystem::path directory_;
};

TEST_F(BackgroundSessionTest, ADownloadCutByTheProcessEndingGoesOnAfterRelaunch) {
  // The first answer stalls after 200 kB, so the child always dies in the middle of it.
  server_->route("/chapter.mp3", Behaviour{.body = body_, .trickleBytes = 200'000, .trickleIntervalSeconds = 600,
                                           .supportsRanges = true});
  ASSERT_EQ(runChild("exit-while-writing"), 0);
  ASSERT_EQ(server_->requestCount(), 1u);
  server_->route("/chapter.mp3", Behaviour{.body = body_, .supportsRanges = true});
  // The saved tasks name what the user listens to: owner-only, like every file of the application.
  const auto sessionFolder = directory_ / kIdentifier;
  EXPECT_EQ(std::filesystem::status(sessionFolder).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  EXPECT_EQ(std::filesystem::status(sessionFolder / "tasks.json").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // A temporary left by a killed write is gone once the session is made again.
  std::ofstream(sessionFolder / "tasks.json.tmp") << "[{\"half";

  auto delegate = std::make_shared<RecordingDelegate>();
  std::vector<std::shared_ptr<URLSessionDownloadTask>> restored;
  relaunch(delegate)->getTasksWithCompletionHandler([&](auto, auto, auto downloads) { restored = downloads; });
  ASSERT_TRUE(waitFor([&] { return delegate->backgroundEventsFinished; }));
  ASSERT_EQ(restored.size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(sessionFolder / "tasks.json.tmp"));
  EXPECT_EQ(restored[0]->taskDescription(), "chapter 7");
  EXPECT_EQ(restored[0]->originalRequest()->URL()->absoluteString(), server_->url("/chapter.mp3"));

  ASSERT_GE(delegate->events.size(), 4u);
  EXPECT_EQ(delegate->events[0].rfind("resumed ", 0), 0u);
  const auto tail = std::vector<std::string>(delegate->events.end() - 3, delegate->events.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"finished-downloading", "complete", "background-events-finished"}));
  EXPECT_TRUE(delegate->downloadedContent == body_);
  const auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[1].header("Range").has_value());
  EXPECT_EQ(requests[1].header("If-Range"), "\"etag\"");

  // Everything was delivered: the next launch has nothing to take over.
  invalidateAndWait(sessions_);
  auto later = std::make_shared<RecordingDelegate>();
  relaunch(later);
  std::size_t count = 99;
  sessions_.back()->getAllTasksWithCompletionHandler([&](auto tasks) { count = tasks.size(); });
  ASSERT_TRUE(waitFor([&] { return count != 99; }));
  EXPECT_EQ(count, 0u);
  EXPECT_TRUE(later->events.empty());
}

// The process dies while a download arrives; the file then changes on a server that ignores If-Range
// (it answers any range with a 206 of what it has now). The relaunched session knows the part's version
// as its first run did: under a weak tag only it asks for the whole again without Range or If-Range;
// under a strong tag kept by a file of another length, the 206's total tells the other version. Either
// way the file delivered is the new version byte for byte, never the old part followed by the new rest.
TEST_F(BackgroundSessionTest, ARelaunchedDownloadKeepsItsPartsVersion) {
  const std::string first = patternBody(600'000);
  const std::string changed = patternBody(600'007).substr(7);
  struct Case {
    const char* name;
    testsupport::ChapterServer::Version before;
    testsupport::ChapterServer::Version after;
    bool asksTheRest;  // the relaunch asks for a range (and then starts again)
  };
  const Case cases[] = {
      {"a weak tag only", {first, "W/\"pv1\""}, {changed, "W/\"pv2\""}, false},
      {"the same weak tag kept", {first, "W/\"pv1\""}, {changed, "W/\"pv1\""}, false},
      {"a strong tag kept, another length", {first, "\"pv1\""}, {first.substr(0, 500'000), "\"pv1\""}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(directory_);
    testsupport::ChapterServer chapter(c.before);
    chapter.setAnswer({.stallAt = 200'000});  // the child dies in the middle of it
    ASSERT_EQ(runChild("exit-while-writing", chapter.url()), 0);
    chapter.setVersion(c.after);
    chapter.setAnswer({.ignoresIfRange = true});

    auto delegate = std::make_shared<RecordingDelegate>();
    relaunch(delegate);
    ASSERT_TRUE(waitFor([&] { return delegate->backgroundEventsFinished; }));
    EXPECT_FALSE(delegate->completionError);
    EXPECT_TRUE(delegate->downloadedContent == c.after.body) << "the new version whole, nothing of the old";
    const auto requests = chapter.requests();
    ASSERT_EQ(requests.size(), c.asksTheRest ? 3u : 2u);
    for (const auto& request : requests) {
      EXPECT_FALSE(request.ifRange && request.ifRange->starts_with("W/")) << *request.ifRange;
    }
    if (c.asksTheRest) {
      EXPECT_EQ(requests[1].ifRange, "\"pv1\"");
      EXPECT_EQ(requests[1].status, 206);
    }
    EXPECT_EQ(requests.back().range, std::nullopt) << "from the first byte";
    EXPECT_EQ(requests.back().status, 200);
    invalidateAndWait(sessions_);
  }
}

TEST_F(BackgroundSessionTest, AFinishedDownloadIsDeliveredAgainWhenTheProcessDiedDuringDelivery) {
  ASSERT_EQ(runChild("exit-when-finished"), 0);
  auto delegate = std::make_shared<RecordingDelegate>();
  relaunch(delegate);
  ASSERT_TRUE(waitFor([&] { return delegate->backgroundEventsFinished; }));
  EXPECT_EQ(delegate->events,
            (std::vector<std::string>{"finished-downloading", "complete", "background-events-finished"}));
  EXPECT_TRUE(delegate->downloadedContent == body_);
  EXPECT_FALSE(std::filesystem::exists(delegate->downloadedPath));
  EXPECT_EQ(server_->requestCount(), 1u);
}

}  // namespace
}  // namespace platform
