/*
 * Runs the image downloader against a loopback HTTP server and checks what its callers hear, which
 * requests reach the server, and what the memory and disk caches keep. A test routes canned
 * answers, starts downloads whose callbacks append to one list of outcomes, then pumps the main
 * run loop until a count or state is reached. Reading the list sooner would race the download,
 * because callbacks come through the main queue. A route marked held keeps its answer back until
 * the test releases that path, which lets a test look at downloads frozen midway, fill the four
 * slots, or cancel at a known moment.
 */
#include "net/httpclient_image/image_downloader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "net/httpclient_image/image_response_serializer.h"
#include "platform/net/url_error.h"
#include "platform/system/container.h"
#include "tests/net/httpclient_image/image_bytes.h"
#include "tests/support/loopback_server.h"
#include "tests/support/run_loop_wait.h"
#include "tests/support/scoped_environment_variable.h"

namespace httpclient {
namespace {

using testsupport::Behaviour;
using testsupport::LoopbackServer;
using testsupport::runMainLoopUntil;

// Behaviour carries its body as a string. The iterator pair sets the length, so zero bytes inside
// a picture survive the copy.
std::string text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// With held set, the request is still counted by the server, but the answer waits for release() on
// the same path. Tests use the gap to join, cancel or queue downloads.
Behaviour png(int w, int h, bool held = false) {
  Behaviour b;
  b.body = text(imagebytes::pngRGB(w, h, 200, 10, 10));
  b.contentType = "image/png";
  b.held = held;
  return b;
}

// Compares queue labels, so it must be called from inside the callback being judged; called later
// from the test it would describe the test's own queue.
bool onMain() { return platform::DispatchQueue::currentLabel() == platform::DispatchQueue::main()->label(); }

// What callers heard, in order, on which thread.
struct Outcomes {
  // The two callback factories fill this so that a failure has no image and a success has no
  // error.
  struct Entry {
    std::string caller;
    std::shared_ptr<platform::Image> image;
    std::optional<platform::Error> error;
    // Sampled while the callback runs, not when the test reads the entry.
    bool onMain = false;
  };
  // Kept in arrival order, which the tests compare directly where order is part of the contract.
  // No lock guards it: callbacks append from the main queue while the test pumps that same loop.
  std::vector<Entry> entries;

  // The returned callback keeps a raw pointer to this object and its own copy of the caller name.
  // The Outcomes object must therefore outlive any download that can still call back.
  HCImageDownloadSuccess success(std::string caller) {
    return [this, caller](const platform::URLRequest&, const std::optional<platform::HTTPURLResponse>&,
                          const std::shared_ptr<platform::Image>& image) {
      entries.push_back({caller, image, std::nullopt, onMain()});
    };
  }
  HCImageDownloadFailure failure(std::string caller) {
    return [this, caller](const platform::URLRequest&, const std::optional<platform::HTTPURLResponse>&,
                          const platform::Error& error) {
      entries.push_back({caller, nullptr, error, onMain()});
    };
  }
  // Flattens the entries to short strings that compare in one go: a picture for "a" gives
  // "a:image" and a cancelled "a" gives "a:-999". The image is tested first, so the code appears
  // only when there is no image.
  std::vector<std::string> callers() const {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.caller + (e.image ? ":image" : e.error ? ":" + std::to_string(e.error->code) : ":none"));
    return out;
  }
};

// Gives each test its own server, home directory and outcome list, so request counts and cached
// files start from nothing.
class ImageDownloaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::URLSessionConfiguration::setDefaultTransportSecurity(true, {});
    server_ = LoopbackServer::startHTTP();
    // The process id separates test processes running side by side, and the test name separates
    // tests within one process.
    home_ = std::filesystem::temp_directory_path() / ("hc_image_" + std::to_string(::getpid()) + "_" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(home_);
    // Set once the directory exists, so whatever reads the variable finds a real place to write.
    homeVariable_.emplace("PELLORAN_HOME", home_.string());
  }
  // The order matters: the downloader goes while its server still runs, and the directory is
  // deleted last, after the variable has stopped pointing at it.
  void TearDown() override {
    downloader_.reset();
    server_.reset();
    homeVariable_.reset();
    std::filesystem::remove_all(home_);
  }

  // Each call builds a separate session manager and memory cache, so two downloaders made in one
  // test share neither pictures nor slots. The 4 is the number of downloads that may run at once,
  // which the queue tests count against.
  std::shared_ptr<HCImageDownloader> make(HCImageDownloadPrioritization order = HCImageDownloadPrioritization::HCImageDownloadPrioritizationFIFO,
                                          std::optional<platform::URLSessionConfiguration> configuration = std::nullopt) {
    auto manager = HCHTTPSessionManager::initWithSessionConfiguration(
        configuration.value_or(platform::URLSessionConfiguration::ephemeralSessionConfiguration()));
    manager->setResponseSerializer(HCImageResponseSerializer::serializer());
    return HCImageDownloader::initWithSessionManager(manager, order, 4, std::make_shared<HCAutoPurgingImageCache>());
  }
  // Two calls with one path give separate but equal requests, which is what lets the downloader
  // merge them or find the cached picture. It asks server_ for the address, so it can't be used
  // once the server has been reset.
  platform::URLRequest request(const std::string& path) {
    platform::URLRequest r(platform::URL::URLWithString(server_->url(path)));
    r.addValue("image/*", "Accept");
    return r;
  }
  // Lists targets in the order the server received them. Index 4 is thus the fifth download to
  // start, which is how the queue tests read the start order.
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& r : server_->requests()) out.push_back(r.target);
    return out;
  }

  std::unique_ptr<LoopbackServer> server_;
  std::filesystem::path home_;
  // Optional so that TearDown can end the override at a chosen step instead of waiting for the
  // fixture's destruction.
  std::optional<testsupport::ScopedEnvironmentVariable> homeVariable_;
  // Stays empty in the tests that use the shared instance or a downloader from init().
  std::shared_ptr<HCImageDownloader> downloader_;
  Outcomes outcomes_;
};

TEST_F(ImageDownloaderTest, DefaultsAndTheSharedInstance) {
  auto configuration = HCImageDownloader::defaultURLSessionConfiguration();
  EXPECT_TRUE(configuration.HTTPShouldSetCookies());
  EXPECT_EQ(configuration.timeoutIntervalForRequest(), 60.0);
  EXPECT_EQ(configuration.requestCachePolicy(), platform::URLRequestCachePolicy::UseProtocolCachePolicy);
  // An assertion, not an expectation, because the lines below dereference the cache.
  ASSERT_TRUE(configuration.URLCache());
  // 20 * 1024 * 1024 = 20971520 bytes in memory; the disk figure on the next line is 150 * 1024 *
  // 1024 = 157286400.
  EXPECT_EQ(configuration.URLCache()->memoryCapacity(), 20971520u);
  EXPECT_EQ(configuration.URLCache()->diskCapacity(), 157286400u);
  // Built from the container's own caches directory, so the check holds for whichever home is in
  // force.
  EXPECT_EQ(configuration.URLCache()->directory(),
            (std::filesystem::path(platform::Container::cachesDirectory()) / "com.httpclient.imagedownloader").string());
  EXPECT_TRUE(std::filesystem::is_directory(configuration.URLCache()->directory()));

  auto shared = HCImageDownloader::defaultInstance();
  EXPECT_EQ(shared, HCImageDownloader::defaultInstance());
  EXPECT_EQ(shared->maximumActiveDownloads(), 4);
  EXPECT_EQ(shared->downloadPrioritization(), HCImageDownloadPrioritization::HCImageDownloadPrioritizationFIFO);
  // The cast yields null for any other serializer type, so this checks the concrete class; the
  // cache is checked the same way below.
  EXPECT_TRUE(std::dynamic_pointer_cast<HCImageResponseSerializer>(shared->sessionManager()->responseSerializer()));
  EXPECT_TRUE(std::dynamic_pointer_cast<HCAutoPurgingImageCache>(shared->imageCache()));
  EXPECT_EQ(shared->sessionManager()->maximumBodySize(), HCImageDownloader::kMaximumImageBytes);
  // rfind with start position 0 can match only at the very beginning, so a result of 0 means
  // "starts with". What follows the dash is left open.
  EXPECT_EQ(shared->synchronizationQueueLabel().rfind("com.httpclient.imagedownloader.synchronizationqueue-", 0), 0u);
  EXPECT_EQ(shared->responseQueueLabel().rfind("com.httpclient.imagedownloader.responsequeue-", 0), 0u);
}

TEST_F(ImageDownloaderTest, OneURLTwoCallersOneRequestAndTheCacheServesTheNext) {
  // Held, so the second caller arrives while the first download is still open and can be joined to
  // it.
  server_->route("/cover.png", png(6, 4, true));
  downloader_ = make();
  auto first = downloader_->downloadImageForURLRequest(request("/cover.png"), outcomes_.success("a"), outcomes_.failure("a"));
  auto second = downloader_->downloadImageForURLRequest(request("/cover.png"), outcomes_.success("b"), outcomes_.failure("b"));
  ASSERT_TRUE(first && second);
  // One task serves both callers, but each gets a receipt of its own, so that one can withdraw
  // without the other.
  EXPECT_EQ(first->task(), second->task());
  EXPECT_NE(first->receiptID(), second->receiptID());
  ASSERT_TRUE(runMainLoopUntil([&] { return server_->requestCount() == 1; }));
  server_->release("/cover.png");
  ASSERT_TRUE(runMainLoopUntil([&] { return outcomes_.entries.size() == 2; }));
  EXPECT_EQ(outcomes_.callers(), (std::vector<std::string>{"a:image", "b:image"}));
  EXPECT_TRUE(outcomes_.entries[0].onMain);
  // Compares pointers: both callers receive the same decoded object, not equal copies.
  EXPECT_EQ(outcomes_.entries[0].image, outcomes_.entries[1].image);
  EXPECT_EQ(outcomes_.entries[0].image->pixelWidth(), 6);
  EXPECT_EQ(server_->requests()[0].header("Accept"), "image/*");

  // Policy 0 answers from memory: no receipt, no request, success still later on the main queue.
  ASSERT_TRUE(runMainLoopUntil([&] { return downloader_->activeRequestCount() == 0; }));
  auto cached = downloader_->downloadImageForURLRequest(request("/cover.png"), outcomes_.success("c"), nullptr);
  EXPECT_EQ(cached, nullptr);
  // Still two right after the call, which shows that the cached answer is not delivered before the
  // call returns.
  EXPECT_EQ(outcomes_.entries.size(), 2u);
  ASSERT_TRUE(runMainLoopUntil([&] { return outcomes_.entries.size() == 3; }));
  EXPECT_EQ(outcomes_.entries[2].image, outcomes_.entries[0].image);
  EXPECT_EQ(server_->requestCount(), 1u);

  // Policy 1 goes to the network and replaces the entry.
  auto reload = request("/cover.png");
  reload.setCachePolicy(platform::URLRequestCachePolicy::ReloadIgnoringLocalCacheData);
  EXPECT_TRUE(downloader_->downloadImageForURLRequest(reload, outcomes_.success("d"), nullptr));
  // The path was released earlier and stays so, hence this second request is answered without
  // another release().
  ASSERT_TRUE(runMainLoopUntil([&] { return outcomes_.entries.size() == 4; }));
  EXPECT_EQ(server_->requestCount(), 2u);
  // A pointer comparison again. The outcome list still owns the first image, so a new image can't
  // land on its address and look equal by chance.
  EXPECT_NE(downloader_->imageCache()->imageforRequest(request("/cover.png"), std::nullopt), outcomes_.entries[0].image);
}

TEST_F(ImageDownloaderTest, CancellingOneReceiptKeepsTheOtherAndTheLastCancelsTheTask) {
  // Both routes are held so that neither download can finish before its cancel is issued.
  server_->route("/shared.png", png(2, 2, true));
  server_->route("/alone.png", png(2, 2, true));
  downloader_ = make();
  auto a = downloader_->downloadImageForURLRequest(request("/shared.png"), outcomes_.success("a"), outcomes_.failure("a"));
  auto b = downloader_->downloadImageForURLRequest(request("/shared.png"), outcomes_.success("b"), outcomes_.failure("b"));
  downloader_->cancelTaskForImageDownloadReceipt(a);
  ASSERT_TRUE(runMainLoopUntil([&] { return outcomes_.entries.size() == 1; }));
  // Asserted first because the following lines dereference the optional error.
  ASSERT_TRUE(outcomes_.entries[0].error);
  EXPECT_EQ(outcomes_.entries[0].error->domain, platform::NSURLErrorDomain);
  // -999 is the URL loading code for a cancelled request. Here it reaches only the caller who
  // withdrew, while the download itself goes on.
  EXPECT_EQ(outcomes_.entries[0].error->code, -999);
  EXPECT_EQ(outcomes_.entries[0].error->userInfo[platform::NSLocalizedFailureReasonErrorKey].stringValue(),
            "ImageDownloader cancelled URL request: " + server_->url("/shared.png"));
  // Caller "b" still waits on this task, so withdrawing "a" must not cancel it.
  EXPECT_NE(b->task()->state(), platform::URLSessionTaskState::Canceling);
  server_->release("/shared.png");
  ASSERT_TRUE(runMainLoopUntil([&] { return outcomes_.entries.size() == 2; }));
  EXPECT_EQ(outcomes_.callers(), (std::vector<std::string>{"a:-999", "b:image"}));
  // Cancelling after the end changes nothing and calls nobody.
  downloader_->cancelTaskForImageDownloadReceipt(b);

  auto alone = downloader_->downloadImageForURLRequest(request("/alone.png"), outcomes_.success("c"), outcomes_.failure("c"));
  ASSERT_TRUE(runMainLoopUntil([&] { return server_->requestCount() == 2; }));
  // This receipt is the only one on its task, so withdrawing it cancels the task as well.
  downloader_->cancelTaskForImageDownloadReceipt(alone);
  // Two completions handled: the shared download's and the withdrawn one's (which calls nobody).
  ASSERT_TRUE(runMainLoopUntil([&] { return downloader_->completionsHandled() == 2 && outcomes_.entries.size() == 3; }));
  // Completed, not Canceling: by now the cancelled task has run through its completion handler.
  EXPECT_EQ(alone->task()->state(), platform::URLSessionTaskState::Completed);
  EXPECT_EQ(outcomes_.callers(), (std::vector<std::string>{"a:-999", "b:image", "c:-999"}));
  // Callers hear before the slot is given back.
  EXPECT_TRUE(runMainLoopUntil([&] { return downloader_->activeRequestCount() == 0; }));
  // Nothing may stay registered under a URL once its callers are gone, or a later request could
  // join a finished task.
  EXPECT_EQ(downloader_->mergedTaskCount(), 0u);
}

TEST_F(ImageDownloaderTest, FourRunAndTheFifthWaitsInFIFOOrLIFOOrder) {
  for (auto order : {HCImageDownloadPrioritization::HCImageDownloadPrioritizationFIFO,
                     HCImageDownloadPrioritization::HCImageDownloadPrioritizationLIFO}) {
    const bool lifo = order == HCImageDownloadPrioritization::HCImageDownloadPrioritizationLIFO;
    SCOPED_TRACE(lifo ? "LIFO" : "FIFO");
    // A new server for each round, so that the request count and the indices into paths() start
    // from zero again.
    server_ = LoopbackServer::startHTTP();
    outcomes_.entries.clear();
    // Pictures 0 to 3 are held and fill the four slots; 4 and 5 are answered as soon as they are
    // started.
    for (int i = 0; i < 6; ++i) server_->route("/" + std::to_string(i) + ".png", png(1, 1, i < 4));
    downloader_ = make(order);
    for (int i = 0; i < 6; ++i) {
      (void)downloader_->downloadImageForURLRequest(request("/" + std::to_string(i) + ".png"), outcomes_.success(std::to_string(i)),
                                                    outcomes_.failure(std::to_string(i)));
    }
    // Four requests at the server mean that the slots are full, and of the six downloads 6 - 4 = 2
    // are left in the queue.
    ASSERT_TRUE(runMainLoopUntil([&] { return server_->requestCount() == 4; }));
    EXPECT_EQ(downloader_->activeRequestCount(), 4);
    EXPECT_EQ(downloader_->queuedMergedTaskCount(), 2u);
    server_->release("/0.png");
    // The fifth is not held: once it is answered the sixth may follow at once.
    ASSERT_TRUE(runMainLoopUntil([&] { return server_->requestCount() >= 5; }));
    // With 4 and 5 waiting, FIFO starts the older one, 4, and LIFO the newer one, 5. The other
    // follows as the sixth request, checked further down.
    EXPECT_EQ(paths()[4], lifo ? "/5.png" : "/4.png");
    for (int i = 1; i < 4; ++i) server_->release("/" + std::to_string(i) + ".png");
    ASSERT_TRUE(runMainLoopUntil([&] { return outcomes_.entries.size() == 6; }));
    EXPECT_EQ(paths()[5], lifo ? "/4.png" : "/5.png");
    // Callers hear before the slot is given back.
    EXPECT_TRUE(runMainLoopUntil([&] { return downloader_->activeRequestCount() == 0; }));
  }
}

// A queued download withdrawn before it starts never held a slot: its completion frees none, so no
// fifth download runs beside the four.
TEST_F(ImageDownloaderTest, WithdrawingAQueuedDownloadNeverLetsFiveRun) {
  // All six are held, so no slot comes free by itself and a fifth request at the server could only
  // mean one too many running.
  for (int i = 0; i < 6; ++i) server_->route("/" + std::to_string(i) + ".png", png(1, 1, true));
  downloader_ = make();
  std::vector<std::shared_ptr<HCImageDownloadReceipt>> receipts;
  for (int i = 0; i < 5; ++i) {
    receipts.push_back(downloader_->downloadImageForURLRequest(request("/" + std::to_string(i) + ".png"),
                                                               outcomes_.success(std::to_string(i)),
                                                               outcomes_.failure(std::to_string(i))));
  }
  ASSERT_TRUE(runMainLoopUntil([&] { return server_->requestCount() == 4; }));
  // Downloads 0 to 3 hold the slots, so receipt 4 belongs to the one still queued.
  downloader_->cancelTaskForImageDownloadReceipt(receipts[4]);
  auto sixth = downloader_->downloadImageForURLRequest(request("/5.png"), outcomes_.success("5"), outcomes_.failure("5"));
  // Waits for the completion to be handled as well as for the caller to be told. Slots are settled
  // in the completion, so checking after the failure alone could come too early to see a wrongly
  // started download.
  ASSERT_TRUE(runMainLoopUntil([&] { return downloader_->completionsHandled() == 1 && outcomes_.entries.size() == 1; }));
  EXPECT_EQ(outcomes_.callers(), (std::vector<std::string>{"4:-999"}));
  // The withdrawn task's completion (handled above) started nothing: the next one still waits.
  EXPECT_EQ(sixth->task()->state(), platform::URLSessionTaskState::Suspended);
  EXPECT_EQ(downloader_->activeRequestCount(), 4);
  EXPECT_EQ(server_->requestCount(), 4u);

  server_->release("/0.png");
  ASSERT_TRUE(runMainLoopUntil([&] { return server_->requestCount() == 5; }));
  // The freed slot goes to 5: the withdrawn 4 must be passed over, although it was queued first.
  EXPECT_EQ(paths()[4], "/5.png");
  EXPECT_EQ(downloader_->activeRequestCount(), 4);
  for (int i = 1; i < 6; ++i) server_->release("/" + std::to_string(i) + ".png");
  // Six entries in all: the withdrawal of 4, then pictures for 0, 1, 2, 3 and 5.
  ASSERT_TRUE(runMainLoopUntil([&] { return outcomes_.entries.size() == 6; }));
  // Callers hear before the slot is given back.
  EXPECT_TRUE(runMainLoopUntil([&] { return downloader_->activeRequestCount() == 0; }));
}

// The picture formats as a server sends them, through the downloader's own session manager and serialiser.
TEST_F(ImageDownloaderTest, ServedFormatsArriveDecodedAtTheScreenScale) {
  struct Case {
    std::string path;
    std::string type;
    std::vector<std::uint8_t> bytes;
    bool animated;
    platform::ColorModel model;
    // Doubles as a marker: 0 means the picture must be refused, and the remaining expectations are
    // skipped for that row.
    int bitsPerComponent;
  };
  const std::vector<Case> cases = {
      {"/grey.png", "image/png", imagebytes::pngGrey(64, 96), false, platform::ColorModel::RGB, 8},
      {"/deep.png", "image/png", fixtures::png16(), false, platform::ColorModel::RGB, 16},
      {"/print.jpg", "image/jpeg", fixtures::jpegCMYK(true), false, platform::ColorModel::RGB, 8},
      {"/moving.gif", "image/gif", fixtures::gifThreeFrames(), true, platform::ColorModel::RGB, 8},
      {"/huge.png", "image/png", fixtures::pngHeaderOnly(100000, 100000), false, platform::ColorModel::RGB, 0},
  };
  for (const auto& c : cases) {
    Behaviour b;
    b.body = text(c.bytes);
    b.contentType = c.type;
    server_->route(c.path, b);
  }
  // Put together by hand because make() creates its serializer internally and gives no way to set
  // the scale on it.
  auto manager = HCHTTPSessionManager::initWithSessionConfiguration(platform::URLSessionConfiguration::ephemeralSessionConfiguration());
  auto serializer = HCImageResponseSerializer::serializer();
  serializer->setImageScale(3);
  manager->setResponseSerializer(serializer);
  downloader_ = HCImageDownloader::initWithSessionManager(manager, HCImageDownloadPrioritization::HCImageDownloadPrioritizationFIFO,
                                                          4, std::make_shared<HCAutoPurgingImageCache>());
  for (const auto& c : cases) {
    (void)downloader_->downloadImageForURLRequest(request(c.path), outcomes_.success(c.path), outcomes_.failure(c.path));
  }
  // Five downloads share four slots, so one waits its turn and the outcomes can arrive in a
  // different order from the table.
  ASSERT_TRUE(runMainLoopUntil([&] { return outcomes_.entries.size() == cases.size(); }));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Found by caller name, as the position in the list says nothing about which picture it is.
    auto it = std::find_if(outcomes_.entries.begin(), outcomes_.entries.end(), [&](const auto& e) { return e.caller == c.path; });
    ASSERT_NE(it, outcomes_.entries.end());
    if (c.bitsPerComponent == 0) {
      // Refused from the header: a decoding failure, nothing cached.
      ASSERT_TRUE(it->error);
      EXPECT_EQ(it->error->code, -1016);
      continue;
    }
    ASSERT_TRUE(it->image);
    EXPECT_EQ(it->image->isAnimated(), c.animated);
    // For the animated picture only the animation flag and the cache entry are checked.
    if (!c.animated) {
      EXPECT_EQ(it->image->scale(), 3.0);
      EXPECT_EQ(it->image->bitsPerComponent(), c.bitsPerComponent);
      EXPECT_EQ(it->image->colorModel(), c.model);
    }
    // The cache must hold the very object the caller received, not a second decoding of it.
    EXPECT_EQ(downloader_->imageCache()->imageforRequest(request(c.path), std::nullopt), it->image);
  }
}

TEST_F(ImageDownloaderTest, FailuresReachEveryCallerOnTheMainQueue) {
  Behaviour html;
  html.body = "<html>not a picture</html>";
  html.contentType = "text/html";
  server_->route("/page", html);
  // The body is a valid picture, so it is the status alone that makes this download fail.
  Behaviour missing = png(2, 2);
  missing.status = 404;
  server_->route("/missing.png", missing);
  downloader_ = make();

  (void)downloader_->downloadImageForURLRequest(request("/page"), outcomes_.success("html"), outcomes_.failure("html"));
  (void)downloader_->downloadImageForURLRequest(request("/missing.png"), outcomes_.success("404"), outcomes_.failure("404"));
  // No receipt comes back for a request without a URL, yet its failure still reaches the callback.
  // That is why four outcomes are awaited below.
  EXPECT_EQ(downloader_->downloadImageForURLRequest(platform::URLRequest(std::nullopt), outcomes_.success("no url"),
                                                    outcomes_.failure("no url")),
            nullptr);
  (void)downloader_->downloadImageForURLRequest(platform::URLRequest(platform::URL::URLWithString("ftp://127.0.0.1/c.png")),
                                                outcomes_.success("ftp"), outcomes_.failure("ftp"));
  ASSERT_TRUE(runMainLoopUntil([&] { return outcomes_.entries.size() == 4; }));
  // Keyed by caller, so the comparison does not depend on which failure arrives first.
  std::map<std::string, std::int64_t> codes;
  for (const auto& e : outcomes_.entries) {
    EXPECT_TRUE(e.onMain);
    ASSERT_TRUE(e.error) << e.caller;
    codes[e.caller] = e.error->code;
  }
  // The page of the wrong type gives -1016, the 404 gives -1011 although its body decodes, a
  // missing URL gives -1000 and an unsupported scheme -1002.
  EXPECT_EQ(codes, (std::map<std::string, std::int64_t>{{"html", -1016}, {"404", -1011}, {"no url", -1000}, {"ftp", -1002}}));
  EXPECT_EQ(downloader_->imageCache()->imageforRequest(request("/missing.png"), std::nullopt), nullptr);
}

TEST_F(ImageDownloaderTest, OversizedAnswersAndSlowDripsEndTheDownload) {
  Behaviour huge;
  // One mebibyte above the cap, so the whole body can never be accepted.
  huge.generatedBytes = HCImageDownloader::kMaximumImageBytes + 1024 * 1024;
  huge.contentType = "image/png";
  server_->route("/huge.png", huge);
  Behaviour drip = png(2, 2);
  // One byte each 0.2 seconds. The signature and the IHDR, IDAT and IEND chunks alone take at
  // least 8 + 25 + 12 + 12 = 57 bytes, so the picture needs more than 11 seconds. Bytes keep
  // coming all the while, so it takes a limit on the total time to end it.
  drip.trickleBytes = 1;
  drip.trickleIntervalSeconds = 0.2;
  server_->route("/drip.png", drip);
  // The size cap with the default deadline; the deadline (short here) on a server that drips for far longer.
  downloader_ = make();
  EXPECT_EQ(downloader_->downloadDeadline(), 120.0);
  // A second downloader, so that the short deadline can't cut off the huge download before it
  // meets the size cap.
  auto dripping = make();
  dripping->setDownloadDeadline(0.5);
  (void)downloader_->downloadImageForURLRequest(request("/huge.png"), outcomes_.success("huge"), outcomes_.failure("huge"));
  (void)dripping->downloadImageForURLRequest(request("/drip.png"), outcomes_.success("drip"), outcomes_.failure("drip"));
  ASSERT_TRUE(runMainLoopUntil([&] { return outcomes_.entries.size() == 2; }, 60));
  std::map<std::string, std::int64_t> codes;
  // A success is recorded as 0, which matches neither expected code and so fails the comparison.
  for (const auto& e : outcomes_.entries) codes[e.caller] = e.error ? e.error->code : 0;
  EXPECT_EQ(codes, (std::map<std::string, std::int64_t>{{"huge", -1103}, {"drip", -1001}}));
  // Callers hear before the slot is given back.
  EXPECT_TRUE(runMainLoopUntil([&] { return downloader_->activeRequestCount() == 0 && dripping->activeRequestCount() == 0; }));
}

// The raw answer stays in the disk URL cache: a new downloader (a relaunch) is served with the server gone.
TEST_F(ImageDownloaderTest, TheDiskURLCacheServesARelaunchWithTheServerStopped) {
  Behaviour cover = png(3, 3);
  // max-age lets the stored answer be reused for an hour without asking the server. The other
  // route answers with no-store, which forbids keeping it, so the two must part ways after the
  // relaunch.
  cover.headers = {{"Cache-Control", "max-age=3600"}};
  server_->route("/cover.png", cover);
  Behaviour fresh = png(3, 3);
  fresh.headers = {{"Cache-Control", "no-store"}};
  server_->route("/private.png", fresh);
  // Both addresses are taken now, because server_ is gone by the time the second downloader needs
  // them.
  const auto url = server_->url("/cover.png");
  const auto privateURL = server_->url("/private.png");
  {
    // Uses init(), not make(), whose ephemeral configuration is not meant to outlive its session.
    // The inner scope drops this downloader before the server stops, as quitting the app would.
    auto first = HCImageDownloader::init();
    (void)first->downloadImageForURLRequest(request("/cover.png"), outcomes_.success("first"), outcomes_.failure("first"));
    (void)first->downloadImageForURLRequest(request("/private.png"), outcomes_.success("private"), outcomes_.failure("private"));
    ASSERT_TRUE(runMainLoopUntil([&] { return outcomes_.entries.size() == 2; }));
    auto callers = outcomes_.callers();
    // The two downloads run side by side and may finish in either order.
    std::sort(callers.begin(), callers.end());
    EXPECT_EQ(callers, (std::vector<std::string>{"first:image", "private:image"}));
  }
  server_.reset();
  auto relaunched = HCImageDownloader::init();
  (void)relaunched->downloadImageForURLRequest(platform::URLRequest(platform::URL::URLWithString(url)),
                                               outcomes_.success("again"), outcomes_.failure("again"));
  (void)relaunched->downloadImageForURLRequest(platform::URLRequest(platform::URL::URLWithString(privateURL)),
                                               outcomes_.success("private again"), outcomes_.failure("private again"));
  ASSERT_TRUE(runMainLoopUntil([&] { return outcomes_.entries.size() == 4; }));
  std::map<std::string, std::string> got;
  // Entries 0 and 1 belong to the first downloader; 2 and 3 are what the relaunched one delivered.
  for (std::size_t i = 2; i < 4; ++i) {
    got[outcomes_.entries[i].caller] = outcomes_.entries[i].image ? "image" : std::to_string(outcomes_.entries[i].error->code);
  }
  EXPECT_EQ(got["again"], "image");
  // -1004 is the code for a host that can't be reached: the answer was not in the cache, so the
  // request went out and found no server.
  EXPECT_EQ(got["private again"], "-1004");
}

}  // namespace
}  // namespace httpclient
