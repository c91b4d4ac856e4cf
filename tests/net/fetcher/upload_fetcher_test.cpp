// The resumable upload fetcher against a loopback server that keeps the protocol's state and checks
// every chunk against the bytes it holds.
#include "net/fetcher/session_upload_fetcher.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include "platform/system/container.h"
#include "tests/net/fetcher/fetcher_fixture.h"
#include "tests/support/resumable_upload_server.h"
#include "tests/support/spawn.h"

extern char** environ;

namespace fetcher {
namespace {

using platform::Data;
using platform::Error;
using platform::URL;
using platform::URLRequest;
using testsupport::ResumableUploadServer;
using testsupport::runMainLoopUntil;
using testsupport::UploadScript;

// Repeatable test bytes: the same size gives the same content, and a shorter pattern is a prefix
// of a longer one. The i * 7 term alone repeats every 26 bytes; adding i / 251 shifts the letters
// as the offset grows, so a chunk stored at the wrong place is likely to show. For example i = 1
// gives 'h', and i = 251 gives 1758 % 26 = 16, 'q', where 'p' would stand without the shift.
Data pattern(std::size_t size) {
  Data data(size);
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>('a' + (i * 7 + i / 251) % 26);
  return data;
}

std::string text(const Data& data) { return std::string(data.begin(), data.end()); }

// Keeps the order of the server's log, so tests can compare the whole course of an upload with one
// list.
std::vector<std::string> commands(const ResumableUploadServer& server) {
  std::vector<std::string> out;
  for (const auto& r : server.requests()) out.push_back(r.command);
  return out;
}

// Signs at once, inside authorizeRequest, and keeps no state, so there is nothing for the stop
// methods to undo.
class SigningAuthorizer : public HFFetcherAuthorizationProtocol {
 public:
  bool authorizeRequest(std::shared_ptr<URLRequest> request, const std::shared_ptr<HFSessionFetcher>&,
                        AuthorizationFinished finished) override {
    // The header has to be set before finished is called, since finished is given the request as
    // it stands at that moment.
    request->setValue("Bearer upload", "Authorization");
    finished(*request, std::nullopt);
    return true;
  }
  void stopAuthorization() override {}
  void stopAuthorizationForRequest(const std::shared_ptr<URLRequest>&) override {}
  bool isAuthorizingRequest(const std::shared_ptr<URLRequest>&) override { return false; }
  bool isAuthorizedRequest(const URLRequest&) override { return false; }
  std::optional<std::string> userEmail() override { return std::nullopt; }
};

// Each test talks to the server held in server_ and keeps its container under dir_. The server's
// log grows with each upload, so tests put a fresh server in server_ where they need clean counts.
// That swap has to come before upload(), which takes the start URL from whichever server is
// current.
class UploadFetcherTest : public FetcherTest {
 protected:
  void SetUp() override {
    FetcherTest::SetUp();
    server_ = ResumableUploadServer::start();
    platform::Container::setRoot((dir_ / "home").string());
  }
  void TearDown() override {
    platform::Container::setRoot("");
    FetcherTest::TearDown();
  }
  std::shared_ptr<HFSessionUploadFetcher> upload(std::int64_t chunkSize, const std::string& method = "POST") {
    URLRequest request(URL::URLWithString(server_->startURL()));
    request.setHTTPMethod(method);
    return HFSessionUploadFetcher::uploadFetcherWithRequest(request, "audio/mpeg", chunkSize, nullptr);
  }
  // Begins the upload and turns the main loop until the completion handler has run, for at most 60
  // seconds, then also waits for the fetcher itself to report completion. After a timeout the
  // outcome comes back with calls still 0.
  std::shared_ptr<Outcome> run(const std::shared_ptr<HFSessionUploadFetcher>& upload) {
    auto outcome = std::make_shared<Outcome>();
    // The handler shares ownership of the outcome, so a call that comes after the wait has timed
    // out still writes to a live object.
    upload->beginFetchWithCompletionHandler([outcome](auto data, auto error) {
      outcome->data = data;
      outcome->error = error;
      ++outcome->calls;
    });
    // EXPECT is needed here because the ASSERT macros return without a value and so do not compile
    // in a function that returns one.
    EXPECT_TRUE(runMainLoopUntil([&] { return outcome->calls > 0; }, 60));
    EXPECT_TRUE(upload->waitForCompletionWithTimeout(testsupport::kDefaultWaitSeconds));
    return outcome;
  }
  std::size_t temporaryChunkFiles() {
    std::size_t count = 0;
    std::error_code ec;
    // With the error code overload a directory that does not exist gives an empty range, so the
    // count is 0 rather than an exception.
    for (const auto& entry : std::filesystem::directory_iterator(platform::Container::temporaryDirectory(), ec)) {
      count += entry.path().filename().string().starts_with("HFUpload_temp_");
    }
    return count;
  }
  std::unique_ptr<ResumableUploadServer> server_;
};

// Each row gives the content length, the requested chunk size, the server's granularity and the
// chunks expected on the wire. 30,000,000 is capped at 10,485,760. With granularity 4,096 a size
// of 10,000 is rounded down to 8,192 and one of 1,000 is raised to 4,096. A small leftover joins
// the last chunk: 10,000 by 4,000 goes as 4,000 and 6,000, not with a third chunk of 2,000, while
// the 5,424 left in the fourth row stays a chunk of its own.
TEST_F(UploadFetcherTest, ChunkTables) {
  const struct {
    std::size_t length;
    std::int64_t chunkSize;
    long long granularity;
    std::vector<std::size_t> chunks;
  } cases[] = {
      {10, 4, 0, {10}},
      {10'000, 4'000, 0, {4'000, 6'000}},
      {20'000'000, 30'000'000, 0, {10'485'760, 9'514'240}},
      {30'000, 10'000, 4096, {8'192, 8'192, 8'192, 5'424}},
      {10'000, 1'000, 4096, {4'096, 5'904}},
  };
  for (const auto& c : cases) {
    // A new server for each row, because chunkSizes() and requests() add up over all uploads to
    // the same one.
    auto restarted = ResumableUploadServer::start();
    server_ = std::move(restarted);
    server_->setGranularity(c.granularity);
    const Data data = pattern(c.length);
    auto fetcher = upload(c.chunkSize);
    fetcher->setUploadData(data);
    auto outcome = run(fetcher);
    EXPECT_FALSE(outcome->error) << c.length;
    EXPECT_EQ(outcome->body(), "uploaded " + std::to_string(c.length));
    EXPECT_EQ(server_->chunkSizes(), c.chunks) << c.length << "/" << c.chunkSize;
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of content.
    EXPECT_TRUE(server_->received() == text(data)) << c.length;
    const auto requests = server_->requests();
    EXPECT_EQ(requests.front().command, "start");
    EXPECT_EQ(requests.front().method, "POST");
    EXPECT_EQ(requests.front().fullLength, std::to_string(c.length));
    EXPECT_EQ(requests.back().command, "upload, finalize");
    // Looks only at the requests between the start and the finalizing one. An upload in a single
    // chunk has two requests, so the loop does not run for it.
    for (std::size_t i = 1; i + 1 < requests.size(); ++i) {
      EXPECT_EQ(requests[i].command, "upload");
      EXPECT_EQ(requests[i].method, "PUT");
    }
    // A finished upload has nothing left to resume, so its location is dropped.
    EXPECT_FALSE(fetcher->uploadLocationURL());
    EXPECT_EQ(fetcher->statusCode(), 200);
  }
}

TEST_F(UploadFetcherTest, ProviderWithUnknownLengthEndsWithAnEmptyFinalize) {
  const Data content = pattern(8'000);
  auto fetcher = upload(4'000);
  // A length of -1 means that the total is not known yet. The provider repeats -1 with each full
  // chunk and gives the real total, 8,000, only when it is asked for bytes at the end; the upload
  // then closes with a finalize that carries no data.
  fetcher->setUploadDataLength(-1, [content](std::int64_t offset, std::int64_t length, auto respond) {
    if (offset >= static_cast<std::int64_t>(content.size())) {
      respond(Data{}, static_cast<std::int64_t>(content.size()), std::nullopt);
      return;
    }
    // The slice is not clamped. It stays inside the content because 8,000 is exactly two chunks of
    // 4,000; another size would need a bound here.
    respond(Data(content.begin() + offset, content.begin() + offset + length), -1, std::nullopt);
  });
  auto outcome = run(fetcher);
  EXPECT_FALSE(outcome->error);
  EXPECT_EQ(commands(*server_), (std::vector<std::string>{"start", "upload", "upload", "finalize"}));
  EXPECT_EQ(server_->chunkSizes(), (std::vector<std::size_t>{4'000, 4'000, 0}));
  const auto requests = server_->requests();
  EXPECT_EQ(requests[0].fullLength, "-1");
  // The full length travels with the start request, not with the chunks.
  EXPECT_FALSE(requests[1].fullLength);
  EXPECT_TRUE(server_->received() == text(content));

  // A provider that answers a chunk of the wrong size fails the upload.
  auto wrong = upload(4'000);
  // Gives 100 bytes where 4,000 are wanted and does not declare an end, so this cannot pass for a
  // short last chunk.
  wrong->setUploadDataLength(-1, [](std::int64_t, std::int64_t, auto respond) { respond(Data(100, 'x'), -1, std::nullopt); });
  auto failed = run(wrong);
  ASSERT_TRUE(failed->error);
  EXPECT_EQ(failed->error->code, kHFSessionFetcherErrorChunkUnavailable);
}

TEST_F(UploadFetcherTest, FilesGoWholeFromTheFileOrThroughRemovedChunkFiles) {
  const auto small = dir_ / "small.bin";
  const auto large = dir_ / "large.bin";
  {
    const Data five = pattern(5'000);
    // The temporary stream closes at the end of the statement, so the file is complete before an
    // upload opens it.
    std::ofstream(small, std::ios::binary).write(reinterpret_cast<const char*>(five.data()), 5'000);
    const Data twenty = pattern(20'000);
    std::ofstream(large, std::ios::binary).write(reinterpret_cast<const char*>(twenty.data()), 20'000);
  }
  auto whole = upload(8'000);
  whole->setUploadFileURL(URL::fileURLWithPath(small.string()));
  EXPECT_FALSE(run(whole)->error);
  EXPECT_EQ(server_->chunkSizes(), std::vector<std::size_t>{5'000});
  EXPECT_EQ(whole->lastChunkRequest()->valueForHTTPHeaderField("X-Goog-Upload-Command"), "upload, finalize");
  // 5,000 bytes fit into one chunk of 8,000, so the file is sent directly and no chunk file is
  // left behind.
  EXPECT_EQ(temporaryChunkFiles(), 0u);

  // Without a new server the 5,000 of the first upload would head the chunk sizes checked below.
  server_ = ResumableUploadServer::start();
  auto chunked = upload(6'000);
  chunked->setUploadFileURL(URL::fileURLWithPath(large.string()));
  std::vector<std::int64_t> progress;
  chunked->setSendProgressBlock([&](std::int64_t, std::int64_t total, std::int64_t expected) {
    progress.push_back(total);
    EXPECT_EQ(expected, 20'000);
  });
  EXPECT_FALSE(run(chunked)->error);
  // After two chunks 8,000 bytes remain; the 2,000 beyond a full chunk are sent with the last one.
  EXPECT_EQ(server_->chunkSizes(), (std::vector<std::size_t>{6'000, 6'000, 8'000}));
  EXPECT_TRUE(server_->received() == text(pattern(20'000)));
  EXPECT_EQ(temporaryChunkFiles(), 0u);
  ASSERT_FALSE(progress.empty());
  // The second progress argument is the running total over the whole upload, so its last value
  // must be the file's length.
  EXPECT_EQ(progress.back(), 20'000);
}

TEST_F(UploadFetcherTest, FailedChunksLeadToOffsetQueries) {
  const Data data = pattern(10'000);
  // 400 while active: the server is asked where it stands and the upload goes on from there.
  server_->script({.command = "upload", .status = 400, .uploadStatus = "active", .body = "bad"});
  auto fetcher = upload(4'000);
  fetcher->setUploadData(data);
  EXPECT_FALSE(run(fetcher)->error);
  // The scripted answer is used up by the first chunk. The server kept nothing of it, so after the
  // query the upload starts again at 0 with 4,000 bytes and finishes with 6,000.
  EXPECT_EQ(commands(*server_), (std::vector<std::string>{"start", "upload", "query", "upload", "upload, finalize"}));
  EXPECT_TRUE(server_->received() == text(data));

  // 404: the caller gets the error and keeps the location.
  server_ = ResumableUploadServer::start();
  // Same upload status as in the case above, but here the HTTP status decides: the upload ends
  // instead of asking for the offset.
  server_->script({.command = "upload", .status = 404, .uploadStatus = "active", .body = "gone"});
  auto lost = upload(4'000);
  lost->setUploadData(data);
  auto lostOutcome = run(lost);
  ASSERT_TRUE(lostOutcome->error);
  EXPECT_EQ(lostOutcome->error->code, 404);
  EXPECT_TRUE(lost->uploadLocationURL());

  // A dropped connection (retry on): query, then on from the bytes the server kept.
  server_ = ResumableUploadServer::start();
  // The server stores the 4,000 bytes of the chunk and then cuts the connection, so the client
  // cannot know that they arrived.
  server_->script({.command = "upload", .dropConnection = true, .keepBytes = true});
  auto dropped = upload(4'000);
  dropped->setUploadData(data);
  dropped->setRetryEnabled(true);
  EXPECT_FALSE(run(dropped)->error);
  EXPECT_EQ(commands(*server_), (std::vector<std::string>{"start", "upload", "query", "upload, finalize"}));
  // Index 3 is the request after start, upload and query. Its offset of 4,000 shows that the
  // stored chunk is not sent again.
  EXPECT_EQ(server_->requests()[3].offset, 4'000);
  EXPECT_TRUE(server_->received() == text(data));
}

TEST_F(UploadFetcherTest, AServerThatNeverMovesOnEndsTheUploadAfterThreeQueries) {
  // Five refusals are more than the three queries can use up, so the server does not start to
  // accept chunks before the upload gives up.
  for (int i = 0; i < 5; ++i) server_->script({.command = "upload", .status = 400, .uploadStatus = "active"});
  auto fetcher = upload(4'000);
  fetcher->setUploadData(pattern(10'000));
  auto outcome = run(fetcher);
  ASSERT_TRUE(outcome->error);
  // The caller gets the server's refusal as a status error, not an error about the chunk or the
  // queries.
  EXPECT_EQ(outcome->error->domain, kHFSessionFetcherStatusDomain);
  const auto sent = commands(*server_);
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "query"), 3);
  EXPECT_TRUE(fetcher->uploadLocationURL());  // kept, so the caller can take it up later
}

TEST_F(UploadFetcherTest, StartAnswersAndRequestHeaders) {
  // A finished or cancelled upload at the start is an early failure (501).
  server_->setStartUploadStatus("final");
  auto final = upload(4'000);
  final->setUploadData(pattern(10));
  auto outcome = run(final);
  ASSERT_TRUE(outcome->error);
  EXPECT_EQ(outcome->error->domain, kHFSessionFetcherStatusDomain);
  EXPECT_EQ(outcome->error->code, 501);

  // The content goes only to an http(s) location.
  server_ = ResumableUploadServer::start();
  server_->setLocationOverride("file:///etc/passwd");
  auto local = upload(4'000);
  local->setUploadData(pattern(10));
  EXPECT_EQ(run(local)->error->code, 501);
  // The start is the only request, so none of the content was sent after the location was turned
  // down.
  EXPECT_EQ(commands(*server_), std::vector<std::string>{"start"});

  // GET goes as POST, PUT stays; the user agent is tagged once.
  server_ = ResumableUploadServer::start();
  // The lower case row shows that the method is compared without regard to case.
  const struct {
    std::string method;
    std::string sent;
  } methods[] = {{"GET", "POST"}, {"get", "POST"}, {"PUT", "PUT"}};
  // All three uploads go to one server, so the log read below holds the requests of each of them
  // in order.
  for (const auto& m : methods) {
    auto fetcher = upload(4'000, m.method);
    fetcher->setUploadData(pattern(10));
    EXPECT_FALSE(run(fetcher)->error) << m.method;
  }
  const auto requests = server_->requests();
  std::vector<std::string> startMethods;
  for (const auto& r : requests) {
    if (r.command == "start") startMethods.push_back(r.method);
    EXPECT_NE(r.userAgent.find("(HFSUF/1)"), std::string::npos);
    // Equal first and last positions mean a single occurrence. The check above is needed too,
    // because a missing tag would give npos for both.
    EXPECT_EQ(r.userAgent.find("(HFSUF/1)"), r.userAgent.rfind("(HFSUF/1)"));
  }
  EXPECT_EQ(startMethods, (std::vector<std::string>{"POST", "POST", "PUT"}));

  // setUploadFileLength takes effect only while the length is unknown.
  auto lengths = upload(4'000);
  // The upload starts with no known length, so 100 is taken and the later 200 is ignored.
  lengths->setUploadFileLength(100);
  lengths->setUploadFileLength(200);
  EXPECT_EQ(lengths->uploadFileLength(), 100);
}

TEST_F(UploadFetcherTest, CredentialsStayWithTheStartOrigin) {
  auto other = ResumableUploadServer::start();
  const struct {
    bool sameOrigin;
  } cases[] = {{true}, {false}};
  // Both servers are replaced in each round, so front() and back() refer to the upload of that
  // round alone.
  for (const auto& c : cases) {
    server_ = ResumableUploadServer::start();
    other = ResumableUploadServer::start();
    // The start still goes to server_, but the location it hands out lies on the second server and
    // therefore on another origin.
    if (!c.sameOrigin) server_->setLocationOverride(other->baseURL() + "/upload/session");
    auto fetcher = upload(4'000);
    // The authorizer is set on the fetcher of the start request; the chunk fetchers have to get it
    // from there.
    fetcher->fetcher()->setAuthorizer(std::make_shared<SigningAuthorizer>());
    fetcher->setUploadData(pattern(10));
    EXPECT_FALSE(run(fetcher)->error);
    EXPECT_EQ(server_->requests().front().authorization, "Bearer upload");
    // The last chunk has to be looked up on the server that the location pointed to.
    const auto chunkRequest = c.sameOrigin ? server_->requests().back() : other->requests().back();
    EXPECT_EQ(chunkRequest.command, "upload, finalize");
    EXPECT_EQ(chunkRequest.authorization.has_value(), c.sameOrigin);
  }
}

TEST_F(UploadFetcherTest, StoppingCancels) {
  // Before the location is known: the handler hears of it once, with nothing.
  int calls = 0;
  bool hadFetcher = true;
  auto early = upload(4'000);
  early->setUploadData(pattern(10));
  // With no location there is no cancel request to send, so the handler gets a null fetcher.
  early->setCancellationHandler([&](const auto& fetcher, auto, auto) {
    ++calls;
    hadFetcher = fetcher != nullptr;
  });
  auto earlyOutcome = std::make_shared<Outcome>();
  // Counts separately from the cancellation handler, to show that stopping does not also run the
  // completion handler.
  early->beginFetchWithCompletionHandler([earlyOutcome](auto, auto) { ++earlyOutcome->calls; });
  // Called before the main loop has turned again, so the answer to the start request has not been
  // handled yet.
  early->stopFetching();
  ASSERT_TRUE(runMainLoopUntil([&] { return calls > 0; }));
  // The condition is never met, so this just turns the loop for 0.1 seconds and gives an unwanted
  // second call time to appear.
  runMainLoopUntil([] { return false; }, 0.1);
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(hadFetcher);
  EXPECT_EQ(earlyOutcome->calls, 0);

  // Once the location is known: a cancel request, whose answer the handler gets.
  server_ = ResumableUploadServer::start();
  auto late = upload(4'000);
  // A provider that does not respond holds the upload at a fixed point: the location is known, but
  // no chunk is under way when the stop comes.
  late->setUploadDataLength(-1, [](std::int64_t, std::int64_t, auto) {});  // the chunk never comes
  std::optional<std::string> cancelAnswer;
  late->setCancellationHandler([&](const std::shared_ptr<HFSessionFetcher>& fetcher, auto, auto error) {
    // Inside the lambda a failed ASSERT leaves only the lambda. The test then goes on and fails at
    // the wait for cancelAnswer.
    ASSERT_TRUE(fetcher);
    EXPECT_FALSE(error);
    cancelAnswer = fetcher->responseHeaders()->value("X-Goog-Upload-Status");
  });
  late->beginFetchWithCompletionHandler([](auto, auto) {});
  ASSERT_TRUE(runMainLoopUntil([&] { return late->uploadLocationURL().has_value(); }));
  late->stopFetching();
  ASSERT_TRUE(runMainLoopUntil([&] { return cancelAnswer.has_value(); }));
  EXPECT_EQ(cancelAnswer, "cancelled");
  EXPECT_TRUE(server_->cancelled());
  // A cancelled upload cannot be resumed, so the location is dropped, unlike after a failure.
  EXPECT_FALSE(late->uploadLocationURL());
  // Holds when nothing is fetching any more, or when the active fetcher is the one of the start
  // request; a chunk or cancel fetcher still at work fails it.
  EXPECT_FALSE(late->isFetching() && late->activeFetcher() != late->fetcher());
}

TEST_F(UploadFetcherTest, RestartedUploadBeginsWithAQuery) {
  // An upload whose first chunk the server kept although it answered 404.
  const Data data = pattern(10'000);
  auto first = upload(4'000);
  first->setUploadData(data);
  // The client sees a failure while the server already holds 4,000 bytes, so the resumed upload
  // can learn the true offset only by asking.
  server_->script({.command = "upload", .status = 404, .uploadStatus = "active", .keepBytes = true});
  auto failed = run(first);
  ASSERT_TRUE(failed->error);
  const auto location = first->uploadLocationURL();
  ASSERT_TRUE(location);

  auto resumed = HFSessionUploadFetcher::uploadFetcherWithLocation(location, "audio/mpeg", 4'000, nullptr);
  EXPECT_TRUE(resumed->isRestartedUpload());
  // The whole content is set again, not just the rest, since the upload skips to the offset that
  // the server reports.
  resumed->setUploadData(data);
  EXPECT_FALSE(run(resumed)->error);
  const auto sent = commands(*server_);
  // The log also holds the start and the chunk of the first upload, so only its last two entries
  // belong to the resumed one.
  EXPECT_EQ(std::vector<std::string>(sent.end() - 2, sent.end()), (std::vector<std::string>{"query", "upload, finalize"}));
  EXPECT_EQ(server_->requests().back().offset, 4'000);
  EXPECT_TRUE(server_->received() == text(data));
}

TEST_F(UploadFetcherTest, RebuildsUploadsFromChunkMetadata) {
  using platform::Dictionary;
  // No file is written at this path: the rebuild is expected to work from the metadata without
  // reading the content.
  const std::string file = URL::fileURLWithPath((dir_ / "book.bin").string()).absoluteString();
  // Refused because the metadata has no file length.
  EXPECT_FALSE(HFSessionUploadFetcher::uploadFetcherForSessionIdentifierMetadata(
      Dictionary{{kHFUploadChunkKey, true}, {kHFUploadFileURLKey, file}}));
  // Refused because the offset of 5,000 lies beyond the length of 4,000.
  EXPECT_FALSE(HFSessionUploadFetcher::uploadFetcherForSessionIdentifierMetadata(Dictionary{
      {kHFUploadChunkKey, true}, {kHFUploadFileURLKey, file}, {kHFUploadFileLengthKey, 4000}, {kHFUploadCurrentOffsetKey, 5000}}));

  // A chunk size of 0 stands for no limit and becomes the largest 64-bit value. Cellular access is
  // not given here and is expected to default to true.
  auto unbounded = HFSessionUploadFetcher::uploadFetcherForSessionIdentifierMetadata(
      Dictionary{{kHFUploadFileURLKey, file}, {kHFUploadFileLengthKey, 4000}, {kHFUploadChunkSizeKey, 0}});
  ASSERT_TRUE(unbounded);
  EXPECT_EQ(unbounded->chunkSize(), std::numeric_limits<std::int64_t>::max());
  EXPECT_TRUE(unbounded->uploadSessionIdentifierMetadata()[kHFUploadAllowsCellularAccessKey].boolValue());

  const std::string location = server_->baseURL() + "/upload/session";
  // Complete metadata has to survive the round trip. The location is what makes this a restarted
  // upload, and the explicit false for cellular access must not be replaced by the default.
  auto rebuilt = HFSessionUploadFetcher::uploadFetcherForSessionIdentifierMetadata(Dictionary{
      {kHFUploadChunkKey, true}, {kHFUploadFileURLKey, file}, {kHFUploadFileLengthKey, 4000}, {kHFUploadLocationURLKey, location},
      {kHFUploadMIMETypeKey, "audio/mpeg"}, {kHFUploadChunkSizeKey, 1000}, {kHFUploadCurrentOffsetKey, 2000},
      {kHFUploadAllowsCellularAccessKey, false}});
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(rebuilt->uploadLocationURL()->absoluteString(), location);
  EXPECT_TRUE(rebuilt->isRestartedUpload());
  EXPECT_EQ(rebuilt->uploadMIMEType(), "audio/mpeg");
  EXPECT_EQ(rebuilt->chunkSize(), 1000);
  EXPECT_EQ(rebuilt->currentOffset(), 2000);
  EXPECT_EQ(rebuilt->uploadFileLength(), 4000);
  EXPECT_EQ(rebuilt->uploadFileURL()->absoluteString(), file);
  EXPECT_FALSE(rebuilt->uploadSessionIdentifierMetadata()[kHFUploadAllowsCellularAccessKey].boolValue());
  EXPECT_TRUE(rebuilt->fetcher()->allowedInsecureSchemes().empty());  // no plain-http allowance added
  EXPECT_TRUE(rebuilt->useBackgroundSession());
}

TEST_F(UploadFetcherTest, BackgroundChunksAndRestoredChunkFetchers) {
  // The factory is static state shared by all fetchers, so it has to be reset at the end of the
  // test.
  HFSessionFetcher::setFetcherUserDefaultsFactory([] { return std::make_shared<platform::UserDefaults>("upload-background-test"); });
  // Every upload is listed while it uses background sessions.
  auto listed = upload(4'000);
  auto inList = [&](const std::shared_ptr<HFSessionUploadFetcher>& u) {
    const auto all = HFSessionUploadFetcher::uploadFetcherPointerArrayForBackgroundSessions();
    return std::find(all.begin(), all.end(), u) != all.end();
  };
  // An upload is listed from its creation; it does not have to begin first.
  EXPECT_TRUE(inList(listed));
  listed->setUseBackgroundSession(false);
  // Turning it off a second time must change nothing, although the upload has already left the
  // list.
  listed->setUseBackgroundSession(false);
  EXPECT_FALSE(inList(listed));
  listed->setUseBackgroundSession(true);
  EXPECT_TRUE(inList(listed));

  // A file upload's chunk names its upload in its background session identifier.
  const auto path = dir_ / "file.bin";
  {
    const Data content = pattern(20'000);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(content.data()), 20'000);
  }
  auto fileUpload = upload(8'000);
  fileUpload->setUploadFileURL(URL::fileURLWithPath(path.string()));
  std::optional<platform::Dictionary> chunkMetadata;
  // The metadata is copied while a chunk fetcher is at work, and only from the first one seen. The
  // upload is captured by reference, so the block does not keep its own owner alive.
  fileUpload->setSendProgressBlock([&](auto, auto, auto) {
    if (auto chunk = fileUpload->chunkFetcher(); chunk && !chunkMetadata) chunkMetadata = chunk->sessionIdentifierMetadata();
  });
  EXPECT_FALSE(run(fileUpload)->error);
  ASSERT_TRUE(chunkMetadata);
  EXPECT_TRUE((*chunkMetadata)[kHFUploadChunkKey].boolValue());
  EXPECT_EQ((*chunkMetadata)[kHFUploadFileLengthKey].integerValue(), 20'000);
  EXPECT_EQ((*chunkMetadata)[kHFUploadFileURLKey].asString(), URL::fileURLWithPath(path.string()).absoluteString());

  // Restored chunk fetchers (as a relaunch finds them) are turned back into uploads, once each.
  auto identifierFor = [](const platform::Dictionary& metadata) {
    auto maker = HFSessionFetcher::fetcherWithRequest(std::nullopt);
    maker->setClientWillReconnectBackgroundSession(true);
    auto identifier = maker->createSessionIdentifierWithMetadata(metadata);
    maker->forgetSessionIdentifierForFetcher();
    return identifier;
  };
  const std::string file = URL::fileURLWithPath(path.string()).absoluteString();
  const auto chunkId = identifierFor(platform::Dictionary{
      {kHFUploadChunkKey, true}, {kHFUploadFileURLKey, file}, {kHFUploadFileLengthKey, 20'000}, {kHFUploadChunkSizeKey, 8'000}});
  const auto brokenId = identifierFor(platform::Dictionary{{kHFUploadChunkKey, true}, {kHFUploadFileURLKey, file}});
  const auto otherId = identifierFor(platform::Dictionary{{kHFUploadChunkKey, false}, {"note", "download"}});
  // Fills the persisted list that the restore reads. The order counts, because restored[1] and
  // restored[2] below stand for the broken and the unrelated identifier.
  HFSessionFetcher::fetcherUserDefaults()->setObject(
      platform::Value(platform::Array{platform::Value(chunkId), platform::Value(brokenId), platform::Value(otherId)}),
      std::string(kHFSessionFetcherPersistedDownloadsKey));
  // Held here as the relaunch's restored fetchers would be held by their sessions.
  const auto restored = HFSessionFetcher::fetchersForBackgroundSessions();
  ASSERT_EQ(restored.size(), 3u);
  const auto first = HFSessionUploadFetcher::uploadFetchersForBackgroundSessions();
  std::shared_ptr<HFSessionUploadFetcher> rebuilt;
  // Found by its identifier and not by position, since the result may also hold uploads such as
  // listed, which uses background sessions but has no chunk.
  for (const auto& u : first) {
    if (u->chunkFetcher() && u->chunkFetcher()->sessionIdentifier() == chunkId) rebuilt = u;
  }
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(rebuilt->activeFetcher(), rebuilt->chunkFetcher());
  EXPECT_EQ(HFSessionUploadFetcher::uploadFetcherForSessionIdentifier(chunkId), rebuilt);
  // A second call must find the upload already built for this chunk instead of making another
  // round the same fetcher.
  const auto second = HFSessionUploadFetcher::uploadFetchersForBackgroundSessions();
  EXPECT_EQ(std::count_if(second.begin(), second.end(),
                          [&](const auto& u) { return u->chunkFetcher() && u->chunkFetcher()->sessionIdentifier() == chunkId; }),
            1);
  EXPECT_TRUE(restored[1]->userStoppedFetching());  // metadata without a length: stopped
  EXPECT_FALSE(HFSessionUploadFetcher::uploadFetcherForSessionIdentifier(otherId));
  EXPECT_FALSE(restored[2]->userStoppedFetching());  // not a chunk: left alone
  rebuilt->stopFetching();
  // Has to come before the factory is reset, because fetcherUserDefaults() must still lead to the
  // suite that the list was written to.
  HFSessionFetcher::fetcherUserDefaults()->removeObjectForKey(std::string(kHFSessionFetcherPersistedDownloadsKey));
  HFSessionFetcher::setFetcherUserDefaultsFactory(nullptr);
}

TEST_F(UploadFetcherTest, AChunkInABackgroundSessionGoesOnAfterTheProcessWasKilled) {
  // The suite name must be the one that the child process uses, or its persisted sessions would
  // not be found here.
  HFSessionFetcher::setFetcherUserDefaultsFactory(
      [] { return std::make_shared<platform::UserDefaults>("fetcher-upload-background-test"); });
  // The same directory that SetUp made the container root; the child gets it as an argument, so
  // both processes share one container.
  const auto home = dir_ / "home";
  const auto path = dir_ / "book.bin";
  // Three times the child's chunk size of 1 MiB, so the upload cannot be finished by the chunk
  // during which the child dies.
  const Data content = pattern(3 * 1024 * 1024);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
  std::vector<std::string> arguments{FETCHER_UPLOAD_CHILD, home.string(), server_->startURL(), path.string()};
  // The child exits with 0 only when progress is reported while a chunk fetcher exists. It gives 2
  // for wrong arguments, 3 when the upload completed first and 4 when it ran out of time.
  ASSERT_EQ(testspawn::run(FETCHER_UPLOAD_CHILD, arguments).exitCode(), 0)
      << "the child did not die during its first chunk";
  EXPECT_FALSE(server_->finalized());

  // The relaunch: the chunk's session takes its upload task up again and the upload is rebuilt round it.
  platform::UserDefaults::resetStandardUserDefaults();
  const auto uploads = HFSessionUploadFetcher::uploadFetchersForBackgroundSessions();
  ASSERT_EQ(uploads.size(), 1u);
  auto rebuilt = uploads.front();
  EXPECT_TRUE(rebuilt->isRestartedUpload());
  EXPECT_TRUE(rebuilt->fetcher()->allowedInsecureSchemes().empty());
  auto outcome = std::make_shared<Outcome>();
  // Only the handler is set and the upload is not begun again: the restored chunk is already
  // running and carries the upload on.
  rebuilt->setCompletionHandler([outcome](auto data, auto error) {
    outcome->data = data;
    outcome->error = error;
    ++outcome->calls;
  });
  ASSERT_TRUE(runMainLoopUntil([&] { return outcome->calls > 0; }, 60));
  EXPECT_FALSE(outcome->error) << outcome->error->description();
  EXPECT_TRUE(server_->finalized());
  EXPECT_TRUE(server_->received() == text(content));
  // The first chunk went out again from the restored task, then the upload went on.
  const auto sent = commands(*server_);
  // Start, the repeated chunk and the finalizing chunk are the least that can appear; the check
  // also makes index 1 valid below.
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(sent.front(), "start");
  EXPECT_EQ(server_->requests()[1].offset, 0);
  EXPECT_EQ(sent.back(), "upload, finalize");
  // The session's own body copies are gone once their tasks completed.
  std::size_t copies = 0;
  std::error_code ec;
  // The files may lie in folders of single sessions, hence the recursive walk.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home / "Library" / "URLSessions", ec)) {
    copies += entry.path().filename().string().ends_with(".body");
  }
  EXPECT_EQ(copies, 0u);
  HFSessionFetcher::setFetcherUserDefaultsFactory(nullptr);
}

}  // namespace
}  // namespace fetcher
