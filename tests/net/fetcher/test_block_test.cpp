// Substituted responses: the callbacks a test block plays, its chunking, stream bodies, and errors that
// go through the retry decision.
#include <gtest/gtest.h>

#include "platform/dispatch/clock.h"
#include "tests/net/fetcher/fetcher_fixture.h"

namespace fetcher {
namespace {

using platform::Data;
using platform::Error;
using platform::HTTPURLResponse;
using platform::URL;
using testsupport::runMainLoopUntil;

// The URL string must parse, because the result of URLWithString is dereferenced without a check.
HTTPURLResponse okResponse(const std::string& url, int status = 200) {
  return HTTPURLResponse(*URL::URLWithString(url), status, platform::HTTPHeaders{{"Content-Type", "text/plain"}});
}

// Builds a block that gives the same three values each time it is asked, before it returns. The
// values are copied into it, but the counter is kept as a pointer and must outlive the block.
HFSessionFetcher::TestBlock answering(std::optional<HTTPURLResponse> response, std::optional<Data> data,
                                      std::optional<Error> error, int* calls = nullptr) {
  return [=](const std::shared_ptr<HFSessionFetcher>&, HFSessionFetcher::TestResponse answer) {
    if (calls) ++*calls;
    answer(response, data, error);
  };
}

// A body stream that records how much each read asked for.
class RecordingStream : public platform::InputStream {
 public:
  explicit RecordingStream(std::size_t size) : remaining_(size) {}
  // Hands out at most what is left, so 1,300 bytes read 512 at a time come as 512, 512 and 276,
  // and a further read returns 0 for the end of the stream.
  std::ptrdiff_t read(std::uint8_t* buffer, std::size_t capacity) override {
    // Noted before the clamp below, so a short last read still records the size that was asked
    // for.
    capacities.push_back(capacity);
    const std::size_t n = std::min(capacity, remaining_);
    std::fill(buffer, buffer + n, 'b');
    remaining_ -= n;
    return static_cast<std::ptrdiff_t>(n);
  }
  void open() override { opened = true; }
  void close() override { closed = true; }
  std::vector<std::size_t> capacities;
  bool opened = false;
  bool closed = false;

 private:
  std::size_t remaining_;
};

class TestBlockTest : public FetcherTest {};

TEST_F(TestBlockTest, PlaysTheBodyInChunksWithoutTheNetwork) {
  const std::string url = https_->url("/never");
  auto fetcher = fetcherFor(url);
  fetcher->setTestBlock(answering(okResponse(url), Data(10, 'x'), std::nullopt));
  // Ten bytes in three chunks means a chunk size of 10 / 3 rounded up to 4, hence 4, 4 and a
  // remainder of 2.
  fetcher->setTestBlockAccumulateDataChunkCount(3);
  std::vector<std::size_t> chunks;
  std::vector<std::string> events;
  // A missing chunk is noted as 0, so it would show up as an extra entry in the comparison below.
  fetcher->setAccumulateDataBlock([&](const std::optional<Data>& chunk) { chunks.push_back(chunk ? chunk->size() : 0); });
  fetcher->setDidReceiveResponseBlock([&](const HTTPURLResponse& r, auto) { events.push_back("response " + std::to_string(r.statusCode())); });
  // Neither this block nor the two beside it answers its last argument; the fetch is expected to
  // finish all the same.
  fetcher->setWillRedirectBlock([&](const HTTPURLResponse&, platform::URLRequest, auto) { events.push_back("redirect"); });
  fetcher->setChallengeBlock([&](const auto&, const platform::URLAuthenticationChallenge& challenge, auto) {
    events.push_back("challenge " + challenge.protectionSpace.authenticationMethod + " " + challenge.protectionSpace.host);
  });
  auto outcome = fetch(fetcher);
  EXPECT_FALSE(outcome->error);
  EXPECT_EQ(chunks, (std::vector<std::size_t>{4, 4, 2}));
  EXPECT_EQ(events, (std::vector<std::string>{"redirect", "challenge NSURLAuthenticationMethodHTTPBasic 127.0.0.1",
                                              "response 200"}));
  EXPECT_EQ(fetcher->statusCode(), 200);
  // The URL belongs to the running server, so a request that slipped past the block would be
  // counted here.
  EXPECT_EQ(https_->requestCount(), 0u);

  // Without an accumulate block the data is the result, and progress comes in N chunks too.
  auto plain = fetcherFor(url);
  plain->setTestBlock(answering(okResponse(url), Data(10, 'y'), std::nullopt));
  plain->setTestBlockAccumulateDataChunkCount(0);  // counts as 1
  std::vector<std::pair<std::int64_t, std::int64_t>> progress;
  plain->setReceivedProgressBlock([&](std::int64_t n, std::int64_t total) { progress.emplace_back(n, total); });
  EXPECT_EQ(fetch(plain)->body(), std::string(10, 'y'));
  EXPECT_EQ(progress, (std::vector<std::pair<std::int64_t, std::int64_t>>{{10, 10}}));
}

TEST_F(TestBlockTest, ReadsAStreamBodyIn512ByteReadsAndReportsUploadProgress) {
  const std::string url = https_->url("/never");
  auto stream = std::make_shared<RecordingStream>(1300);
  auto fetcher = fetcherFor(url);
  // The test keeps the stream to read its records after the fetch. The stream cannot be rewound,
  // so a second pass over it would find no bytes left.
  fetcher->setBodyStreamProvider([stream](auto give) { give(stream); });
  fetcher->setTestBlock(answering(okResponse(url), Data{'o', 'k'}, std::nullopt));
  std::vector<std::int64_t> sent;
  fetcher->setSendProgressBlock([&](std::int64_t n, std::int64_t total, std::int64_t expected) {
    sent.push_back(n);
    EXPECT_EQ(expected, 1300);
    EXPECT_LE(total, 1300);
  });
  auto outcome = fetch(fetcher);
  EXPECT_EQ(outcome->body(), "ok");
  EXPECT_TRUE(stream->opened && stream->closed);
  // An empty list would let the loop below pass without checking anything.
  ASSERT_FALSE(stream->capacities.empty());
  for (auto capacity : stream->capacities) EXPECT_EQ(capacity, 512u);
  // The progress steps do not follow the 512-byte reads: 1,300 in three parts, rounded up, gives
  // 434, 434 and the remaining 432.
  EXPECT_EQ(sent, (std::vector<std::int64_t>{434, 434, 432}));
  EXPECT_EQ(fetcher->request()->HTTPMethod(), "POST");
}

TEST_F(TestBlockTest, SubstitutedErrorsGoThroughTheRetryDecision) {
  // Installed before the fetch begins, so that the retry delay passes only when the test advances
  // the time.
  auto clock = std::make_shared<platform::ManualClock>();
  platform::Clock::setCurrent(clock);
  const std::string url = https_->url("/never");
  int calls = 0;
  auto fetcher = fetcherFor(url);
  fetcher->setRetryEnabled(true);
  // The counter tells the attempts apart: the first gets a 503, the next one a normal answer.
  fetcher->setTestBlock([&](const std::shared_ptr<HFSessionFetcher>&, HFSessionFetcher::TestResponse answer) {
    ++calls;
    if (calls == 1) {
      answer(std::nullopt, std::nullopt, Error(kHFSessionFetcherStatusDomain, 503));
    } else {
      answer(okResponse(url), Data{'2'}, std::nullopt);
    }
  });
  auto outcome = begin(fetcher);
  // The delay has to be running before the clock is moved, otherwise the step could pass before
  // there is a timer to fire.
  ASSERT_TRUE(runMainLoopUntil([&] { return posted(kHFSessionFetcherRetryDelayStartedNotification) == 1; }));
  EXPECT_EQ(outcome->calls, 0);
  clock->advance(2.0);
  ASSERT_TRUE(runMainLoopUntil([&] { return outcome->calls > 0; }));
  platform::Clock::setCurrent(nullptr);
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(outcome->error);
  EXPECT_EQ(outcome->body(), "2");
  EXPECT_EQ(fetcher->retryCount(), 1u);

  // A code in 200-399 counts as success.
  auto odd = fetcherFor(url);
  // The code 250 is accepted although the domain is not the fetcher's own status domain.
  odd->setTestBlock(answering(okResponse(url), Data{'s'}, Error("com.example", 250)));
  auto oddOutcome = fetch(odd);
  EXPECT_FALSE(oddOutcome->error);
  EXPECT_EQ(oddOutcome->body(), "s");
}

TEST_F(TestBlockTest, NothingAnsweredFallsThroughToTheNetworkAndTheGlobalBlockApplies) {
  https_->route("/real", {.body = "network"});
  auto fetcher = fetcherFor(https_->url("/real"));
  int calls = 0;
  // Three empty values decline the request; the counter shows that the block was still asked,
  // once.
  fetcher->setTestBlock(answering(std::nullopt, std::nullopt, std::nullopt, &calls));
  EXPECT_EQ(fetch(fetcher)->body(), "network");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(https_->requestCount(), 1u);

  int globalCalls = 0;
  // The global block is static state, so it is cleared right after the fetch; left in place it
  // could also answer fetches of later tests.
  HFSessionFetcher::setGlobalTestBlock(answering(okResponse(https_->url("/real")), Data{'g'}, std::nullopt, &globalCalls));
  auto global = fetch(fetcherFor(https_->url("/real")));
  HFSessionFetcher::setGlobalTestBlock(nullptr);
  EXPECT_EQ(global->body(), "g");
  EXPECT_EQ(globalCalls, 1);
  // Still the single request of the first fetch, so the global block kept the second one off the
  // network.
  EXPECT_EQ(https_->requestCount(), 1u);

  // Downloads are written to their destination.
  auto download = fetcherFor(https_->url("/real"));
  download->setTestBlock(answering(okResponse(https_->url("/real")), Data{'f', 'i', 'l', 'e'}, std::nullopt));
  download->setDestinationFileURL(URL::fileURLWithPath((dir_ / "d.bin").string()));
  EXPECT_FALSE(fetch(download)->error);
  EXPECT_EQ(fileContents(dir_ / "d.bin"), "file");
}

}  // namespace
}  // namespace fetcher
