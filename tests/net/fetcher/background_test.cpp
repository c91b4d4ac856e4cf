// Background sessions: identifiers and their metadata, the persisted list of running fetches, system
// completion handlers, and a download that goes on after the process that began it was killed.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include "platform/dispatch/clock.h"
#include "platform/system/container.h"
#include "tests/net/fetcher/fetcher_fixture.h"
#include "tests/support/spawn.h"

extern char** environ;

namespace fetcher {
namespace {

using platform::Dictionary;
using platform::URL;
using platform::Value;
using testsupport::runMainLoopUntil;

// The same suite name as in background_child.cpp, so the relaunch test can read the list that the
// killed child stored.
constexpr const char* kSuite = "fetcher-background-test";
// A session identifier is this prefix, a UUID of 36 characters and, if there is metadata, an
// underscore and a JSON object.
const std::string kPrefix = "com.zuderu.HFSessionFetcher_";

// The i / 251 term shifts the 26-letter cycle by one every 251 bytes: index 0 gives 'a', index 1
// 'h', and index 251 (1757 + 1) % 26 = 16, 'q'. A missing or repeated piece is thus more likely to
// show than with a plain cycle.
std::string patternBody(std::size_t size) {
  std::string body(size, '\0');
  for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return body;
}

// Gives each test a container root of its own below dir_, so that persisted lists do not pass from
// one test to another.
class BackgroundTest : public FetcherTest {
 protected:
  void SetUp() override {
    FetcherTest::SetUp();
    home_ = dir_ / "home";
    std::filesystem::create_directories(home_);
    platform::Container::setRoot(home_.string());
    platform::UserDefaults::resetStandardUserDefaults();
    // The factory makes a new object on each call; what the callers share is the stored suite, not
    // an instance.
    HFSessionFetcher::setFetcherUserDefaultsFactory([] { return std::make_shared<platform::UserDefaults>(kSuite); });
  }
  // Undoes SetUp in reverse order, so the global factory and container root are back before the
  // base fixture is torn down.
  void TearDown() override {
    HFSessionFetcher::setFetcherUserDefaultsFactory(nullptr);
    platform::UserDefaults::resetStandardUserDefaults();
    platform::Container::setRoot("");
    FetcherTest::TearDown();
  }
  // Gives nullopt if no list is stored, so the tests that expect false here ask for the key to be
  // gone and not for an empty list.
  std::optional<std::vector<std::string>> storedList() {
    return HFSessionFetcher::fetcherUserDefaults()->stringArrayForKey(std::string(kHFSessionFetcherPersistedDownloadsKey));
  }
  std::filesystem::path home_;
};

TEST_F(BackgroundTest, IdentifiersCarryTheirMetadata) {
  const auto destination = URL::fileURLWithPath((dir_ / "book.mp3").string());
  // Declared outside the block because it must outlive the first fetcher. The test drops its
  // reference at the end of the block, so the lookup after it has to build a fetcher from the
  // identifier alone.
  std::string identifier;
  {
    auto fetcher = fetcherFor(https_->url("/book"));
    fetcher->setDestinationFileURL(destination);
    fetcher->setClientWillReconnectBackgroundSession(true);
    fetcher->setSessionUserInfo(Dictionary{{"k", "user"}, {"book", "7"}});
    // Both keys clash on purpose: "k" with the user information and "_destURL" with the fetcher's
    // own entry, which shows the order in which the three sources are merged.
    identifier = fetcher->createSessionIdentifierWithMetadata(Dictionary{{"k", "extra"}, {"_destURL", "elsewhere"}});
    ASSERT_TRUE(identifier.starts_with(kPrefix));
    const auto metadata = fetcher->sessionIdentifierMetadata();
    ASSERT_TRUE(metadata);
    EXPECT_EQ((*metadata)["k"].asString(), "extra");                                   // extra over user information
    EXPECT_EQ((*metadata)["_destURL"].asString(), destination.absoluteString());       // the fetcher's own last
    EXPECT_EQ((*metadata)["_clientWillReconnect"].asString(), "YES");
    // The text after the prefix and the 36 characters of the UUID begins the metadata object.
    EXPECT_EQ(identifier.substr(kPrefix.size() + 36, 2), "_{");
  }
  // A fetcher made again from the identifier has the settings back.
  auto restored = HFSessionFetcher::fetcherWithSessionIdentifier(identifier);
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->destinationFileURL(), destination);
  EXPECT_TRUE(restored->clientWillReconnectBackgroundSession());
  EXPECT_TRUE(restored->wasCreatedFromBackgroundSession());
  EXPECT_TRUE(restored->isUsingBackgroundSession());
  EXPECT_EQ((*restored->sessionUserInfo())["book"].asString(), "7");
  // The fetcher's own underscore keys are turned back into settings and kept out of the user
  // information.
  EXPECT_FALSE(restored->sessionUserInfo()->contains("_destURL"));
  EXPECT_EQ(*restored->comment(), "Resuming " + identifier.substr(kPrefix.size(), 36));
  EXPECT_TRUE(restored->description().ends_with("(<from bg session>)"));
  // While restored is alive, the same identifier leads to the same object and not to a second
  // fetcher for one session.
  EXPECT_EQ(HFSessionFetcher::fetcherWithSessionIdentifier(identifier), restored);  // the live one
  EXPECT_TRUE(HFSessionFetcher::sessionIdentifierToFetcherMap().contains(identifier));

  // Without metadata: the UUID only, which parses to nothing.
  auto bare = fetcherFor(https_->url("/x"));
  const auto plain = bare->createSessionIdentifierWithMetadata(std::nullopt);
  EXPECT_EQ(plain.size(), kPrefix.size() + 36);
  EXPECT_FALSE(bare->sessionIdentifierMetadata());
  // An identifier without the fetcher's prefix gives no fetcher.
  EXPECT_FALSE(HFSessionFetcher::fetcherWithSessionIdentifier("com.example.other_1"));

  // A destination changed once the identifier exists is logged.
  bare->setDestinationFileURL(destination);
  // The destination was unset before, so the old value prints as "(null)" inside the message's own
  // parentheses.
  EXPECT_EQ(platform::SystemLog::capturedLines().back().text,
            "HFSessionFetcher: Destination File URL changed from ((null)) to (" + destination.absoluteString() +
                ") after session identifier has been created.");
  bare->forgetSessionIdentifierForFetcher();
  EXPECT_FALSE(bare->sessionIdentifier());
}

TEST_F(BackgroundTest, SystemCompletionHandlersByIdentifier) {
  int called = 0;
  // Without an identifier the handler is only reported in the log. The count of 1 further down
  // shows that it was never called.
  HFSessionFetcher::setSystemCompletionHandlerForSessionIdentifier([&] { ++called; }, std::nullopt);
  EXPECT_EQ(platform::SystemLog::capturedLines().back().text,
            "+[HFSessionFetcher setSystemCompletionHandler:forSessionIdentifier:] with nil identifier");
  HFSessionFetcher::setSystemCompletionHandlerForSessionIdentifier([&] { ++called; }, "id");
  ASSERT_TRUE(HFSessionFetcher::systemCompletionHandlerForSessionIdentifier("id"));
  // Looking a handler up does not remove it: the line above has already fetched it once. It stays
  // until it is replaced with nullptr.
  HFSessionFetcher::systemCompletionHandlerForSessionIdentifier("id")();
  EXPECT_EQ(called, 1);
  HFSessionFetcher::setSystemCompletionHandlerForSessionIdentifier(nullptr, "id");
  EXPECT_FALSE(HFSessionFetcher::systemCompletionHandlerForSessionIdentifier("id"));

  // Events for another program's session are not taken.
  HFSessionFetcher::applicationHandleEventsForBackgroundURLSession("com.example.other", [] {});
  EXPECT_FALSE(HFSessionFetcher::systemCompletionHandlerForSessionIdentifier("com.example.other"));
}

TEST_F(BackgroundTest, RunningDownloadsAreListedUntilTheyFinish) {
  // 300000 bytes in pieces of 50000 make six pieces, 0.02 seconds apart, which leaves time to read
  // the list while both downloads are running.
  https_->route("/book", {.body = patternBody(300000), .trickleBytes = 50000, .trickleIntervalSeconds = 0.02});
  std::vector<std::shared_ptr<HFSessionFetcher>> fetchers;
  std::vector<std::shared_ptr<Outcome>> outcomes;
  for (int i = 0; i < 2; ++i) {
    auto fetcher = fetcherFor(https_->url("/book"));
    fetcher->setUseBackgroundSession(true);
    fetcher->setDestinationFileURL(URL::fileURLWithPath((dir_ / ("book" + std::to_string(i))).string()));
    fetchers.push_back(fetcher);
    outcomes.push_back(begin(fetcher));
  }
  // Read before the test waits for the outcomes, because a fetch leaves the list when it finishes.
  const auto listed = storedList();
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 2u);
  EXPECT_EQ(HFSessionFetcher::activePersistedBackgroundSessions(), listed);
  for (const auto& identifier : *listed) EXPECT_TRUE(identifier.starts_with(kPrefix)) << identifier;
  ASSERT_TRUE(runMainLoopUntil([&] { return outcomes[0]->calls > 0 && outcomes[1]->calls > 0; }));
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_FALSE(outcomes[i]->error);
    EXPECT_EQ(fileContents(dir_ / ("book" + std::to_string(i))), patternBody(300000));
  }
  EXPECT_FALSE(storedList());
  // The raw object is checked too, since a stored value of another type would also give no string
  // array.
  EXPECT_FALSE(HFSessionFetcher::fetcherUserDefaults()->objectForKey(std::string(kHFSessionFetcherPersistedDownloadsKey)));
}

TEST_F(BackgroundTest, AnEmptyRejoinedSessionFailsOneSecondLater) {
  auto clock = std::make_shared<platform::ManualClock>();
  // Installed before the fetch begins, so that the one-second delay is measured on the manual
  // clock.
  platform::Clock::setCurrent(clock);
  const std::string identifier = kPrefix + "00000000-0000-4000-8000-000000000000";
  {
    std::vector<std::string> list{identifier};
    platform::Array array{Value(identifier)};
    // Plants the list as an earlier process would have left it, for a session that has no tasks.
    // The last check of the test needs the failure to take the entry out again.
    HFSessionFetcher::fetcherUserDefaults()->setObject(Value(array), std::string(kHFSessionFetcherPersistedDownloadsKey));
  }
  auto fetcher = HFSessionFetcher::fetcherWithSessionIdentifier(identifier);
  fetcher->setConfigurationBlock([this](const auto&, platform::URLSessionConfiguration& configuration) {
    configuration.setBackgroundDirectory((home_ / "sessions").string());
  });
  auto outcome = begin(fetcher);
  // The condition never holds, so this simply runs the loop for the given time and lets the fetch
  // get under way before the clock moves.
  runMainLoopUntil([] { return false; }, 0.1);
  // At 0.9 seconds the fetch must still be waiting; the later step of 0.2 brings the clock to 1.1,
  // past the one-second limit.
  clock->advance(0.9);
  runMainLoopUntil([] { return false; }, 0.05);
  EXPECT_EQ(outcome->calls, 0);
  clock->advance(0.2);
  ASSERT_TRUE(runMainLoopUntil([&] { return outcome->calls > 0; }));
  platform::Clock::setCurrent(nullptr);
  ASSERT_TRUE(outcome->error);
  EXPECT_EQ(outcome->error->domain, kHFSessionFetcherErrorDomain);
  EXPECT_EQ(outcome->error->code, kHFSessionFetcherErrorBackgroundFetchFailed);
  EXPECT_TRUE(outcome->error->userInfo.empty());
  EXPECT_FALSE(storedList());
}

TEST_F(BackgroundTest, ADownloadGoesOnAfterTheProcessThatBeganItWasKilled) {
  const std::string body = patternBody(2'000'000);
  // 2,000,000 bytes in pieces of 65,536 make 31 pieces, about 0.6 seconds in all. The child quits
  // once 100,000 bytes are reported, a mark that falls within the second piece, so most of the
  // body is still to come.
  http_->route("/chapter", {.body = body, .trickleBytes = 64 * 1024, .trickleIntervalSeconds = 0.02, .supportsRanges = true});
  const auto destination = dir_ / "chapter.mp3";
  const std::string url = http_->url("/chapter");
  // The program's path comes first as argv[0], which gives the child the argc of 4 that it insists
  // on.
  std::vector<std::string> arguments{FETCHER_BACKGROUND_CHILD, home_.string(), url, destination.string()};
  // Only the child's progress block exits with 0. It returns 2 for a wrong argument count, 3 if
  // the fetch completed first and 4 if it ran out of time.
  ASSERT_EQ(testspawn::run(FETCHER_BACKGROUND_CHILD, arguments).exitCode(), 0)
      << "the child did not die in the middle of the download";
  EXPECT_FALSE(std::filesystem::exists(destination));

  // The relaunch: the stored identifier gives a fetcher that the client reconnects itself.
  platform::UserDefaults::resetStandardUserDefaults();
  const auto stored = storedList();
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1u);
  const auto fetchers = HFSessionFetcher::fetchersForBackgroundSessions();
  ASSERT_EQ(fetchers.size(), 1u);
  auto fetcher = fetchers.front();
  EXPECT_TRUE(fetcher->wasCreatedFromBackgroundSession());
  EXPECT_EQ(fetcher->destinationFileURL(), URL::fileURLWithPath(destination.string()));
  EXPECT_EQ((*fetcher->sessionUserInfo())["book"].asString(), "7");
  // The child asked to reconnect the session itself, so the restored fetcher stays idle until
  // begin() is called.
  EXPECT_FALSE(fetcher->isFetching());
  auto outcome = begin(fetcher);
  ASSERT_TRUE(runMainLoopUntil([&] { return outcome->calls > 0; }));
  // The streamed message is evaluated only if the check fails, and then the error is set, so the
  // dereference is valid.
  EXPECT_FALSE(outcome->error) << outcome->error->description();
  EXPECT_EQ(fileContents(destination), body);
  EXPECT_FALSE(storedList());
  // The server was asked for the rest only.
  const auto requests = http_->requests();
  // At least one request came from the child and one from the resumed download. More are allowed,
  // so only the last must carry a Range header.
  ASSERT_GE(requests.size(), 2u);
  EXPECT_TRUE(requests.back().header("Range").has_value());
}

}  // namespace
}  // namespace fetcher
