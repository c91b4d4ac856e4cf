/*
 * Checks the helpers that connect network loads to views: pictures for image views and buttons,
 * tasks for activity indicators, refresh controls and progress views, and pages for web views. Two
 * fixtures start a loopback server for each test; one installs an image downloader as the shared
 * one for image views and buttons, the other holds a plain session manager that hands out tasks.
 * Tests start a load, pump the main loop until the view changes, and compare what the view shows.
 * Held answers keep a load pending while a second one replaces it, which is where most of the
 * rules on cancelled and late results are tested.
 */
#include <gtest/gtest.h>

#include "net/httpclient_image/image_response_serializer.h"
#include "net/httpclient_uikit/image_view_loading.h"
#include "net/httpclient_uikit/task_views.h"
#include "net/httpclient_uikit/web_view_loading.h"
#include "platform/net/url_error.h"
#include "platform/uikit/view.h"
#include "tests/net/httpclient_image/image_bytes.h"
#include "tests/support/loopback_server.h"
#include "tests/support/run_loop_wait.h"

namespace httpclient {
namespace {

using testsupport::Behaviour;
using testsupport::LoopbackServer;
using testsupport::runMainLoopUntil;

// Each test gives its pictures different widths, so the width alone tells which one a view is
// showing.
Behaviour png(int w, int h, bool held = false) {
  Behaviour b;
  const auto bytes = imagebytes::pngRGB(w, h, 20, 120, 220);
  b.body.assign(bytes.begin(), bytes.end());
  b.contentType = "image/png";
  b.held = held;
  return b;
}

// One pixel wide, which no served picture here is. Each call makes a new object, so pointer
// comparisons identify one particular placeholder.
std::shared_ptr<platform::Image> placeholder() {
  return std::make_shared<platform::Image>(platform::Bitmap::make(1, 1), 1);
}

// The loading helpers are static and find their downloader through a shared setting, so the
// fixture installs its own there for the length of a test.
class ImageViewLoadingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::URLSessionConfiguration::setDefaultTransportSecurity(true, {});
    server_ = LoopbackServer::startHTTP();
    auto manager = HCHTTPSessionManager::initWithSessionConfiguration(platform::URLSessionConfiguration::ephemeralSessionConfiguration());
    auto serializer = HCImageResponseSerializer::serializer();
    // A scale other than 1 makes pixel and point sizes differ, so the tests can see that the
    // setting is applied.
    serializer->setImageScale(2);
    manager->setResponseSerializer(serializer);
    downloader_ = HCImageDownloader::initWithSessionManager(
        manager, HCImageDownloadPrioritization::HCImageDownloadPrioritizationFIFO, 4, std::make_shared<HCAutoPurgingImageCache>());
    HCImageViewNetworking::setSharedImageDownloader(downloader_);
    HCButtonNetworking::setSharedImageDownloader(downloader_);
  }
  void TearDown() override {
    // The shared setting outlives the fixture. Clearing it keeps the next test from loading
    // through a downloader whose server has stopped.
    HCImageViewNetworking::setSharedImageDownloader(nullptr);
    HCButtonNetworking::setSharedImageDownloader(nullptr);
    server_.reset();
  }
  std::optional<platform::URL> url(const std::string& path) const { return platform::URL::URLWithString(server_->url(path)); }
  // Null both for an empty view and for an image of another class. A placeholder is a
  // platform::Image too, so it counts as shown.
  static std::shared_ptr<platform::Image> shown(const platform::ImageView& view) {
    return std::dynamic_pointer_cast<platform::Image>(view.image());
  }

  std::unique_ptr<LoopbackServer> server_;
  std::shared_ptr<HCImageDownloader> downloader_;
};

// The review screen's road: placeholder at once, the picture at scale later, the next view from memory.
TEST_F(ImageViewLoadingTest, PlaceholderThenThePictureThenTheMemoryCache) {
  // Held, so the placeholder and the repeated call can be examined before the picture arrives.
  server_->route("/cover.png", png(8, 6, true));
  auto view = platform::View::make<platform::ImageView>();
  auto dflt = placeholder();
  HCImageViewNetworking::setImageWithURL(view, url("/cover.png"), dflt);
  EXPECT_EQ(view->image(), dflt);
  // The same URL again while it loads: nothing new, the placeholder is not set again.
  view->setImage(nullptr);
  HCImageViewNetworking::setImageWithURL(view, url("/cover.png"), dflt);
  EXPECT_EQ(view->image(), nullptr);
  ASSERT_TRUE(runMainLoopUntil([&] { return server_->requestCount() == 1; }));
  EXPECT_EQ(server_->requests()[0].header("Accept"), "image/*");
  server_->release("/cover.png");
  // This wait relies on the view having been emptied above: a placeholder still in it would
  // satisfy the condition at once.
  ASSERT_TRUE(runMainLoopUntil([&] { return shown(*view) != nullptr; }));
  EXPECT_EQ(shown(*view)->scale(), 2.0);
  // 8 pixels at scale 2 are 4 points.
  EXPECT_EQ(shown(*view)->size().width, 4.0);
  // The receipt marks a load in progress, so it has to be cleared when the picture is set.
  EXPECT_EQ(HCImageViewNetworking::hc_activeImageDownloadReceipt(*view), nullptr);

  auto second = platform::View::make<platform::ImageView>();
  HCImageViewNetworking::setImageWithURL(second, url("/cover.png"), dflt);
  EXPECT_EQ(second->image(), view->image());  // at once, no placeholder flash
  // A picture found in memory starts no download, so there is no receipt to keep.
  EXPECT_EQ(HCImageViewNetworking::hc_activeImageDownloadReceipt(*second), nullptr);
  EXPECT_EQ(server_->requestCount(), 1u);

  // With a success callback the image is handed over, not set.
  auto third = platform::View::make<platform::ImageView>();
  std::shared_ptr<platform::Image> handed;
  HCImageViewNetworking::setImageWithURLRequest(
      third, platform::URLRequest(url("/cover.png")), dflt,
      [&](const auto&, const auto&, const std::shared_ptr<platform::Image>& image) { handed = image; }, nullptr);
  // Checked without running the loop: for a picture in memory the callback runs before the call
  // returns.
  EXPECT_EQ(handed, shown(*view));
  EXPECT_EQ(third->image(), nullptr);
}

TEST_F(ImageViewLoadingTest, AnotherURLDropsTheLateResult) {
  server_->route("/old.png", png(3, 3, true));
  server_->route("/new.png", png(5, 5, true));
  auto view = platform::View::make<platform::ImageView>();
  int failures = 0;
  HCImageViewNetworking::setImageWithURLRequest(view, platform::URLRequest(url("/old.png")), placeholder(), nullptr,
                                                [&](const auto&, const auto&, const auto&) { ++failures; });
  // Makes sure the old download has reached the server, so the next call replaces a load that is
  // really under way.
  ASSERT_TRUE(runMainLoopUntil([&] { return server_->requestCount() == 1; }));
  HCImageViewNetworking::setImageWithURL(view, url("/new.png"), placeholder());
  ASSERT_TRUE(runMainLoopUntil([&] { return server_->requestCount() == 2; }));
  server_->release("/new.png");
  ASSERT_TRUE(runMainLoopUntil([&] { return shown(*view) && shown(*view)->pixelWidth() == 5; }));
  // The old answer is let go only after the new picture is shown. If its result were still
  // accepted, the width would fall from 5 to 3.
  server_->release("/old.png");
  // Waiting until no download is active gives a late callback its chance to do harm before the
  // final checks.
  ASSERT_TRUE(runMainLoopUntil([&] { return downloader_->activeRequestCount() == 0; }));
  EXPECT_EQ(shown(*view)->pixelWidth(), 5);
  EXPECT_EQ(failures, 0);  // the cancelled load never reaches the caller
}

TEST_F(ImageViewLoadingTest, FailuresAndMissingAddressesLeaveThePlaceholder) {
  Behaviour page;
  page.body = "<html></html>";
  page.contentType = "text/html";
  server_->route("/page", page);
  struct Case {
    const char* name;
    std::optional<platform::URL> address;
    std::int64_t code;
  };
  // The first two addresses fail on what the server answers; the last two, no address and an
  // unsupported scheme, fail without an answer from it.
  const std::vector<Case> cases = {
      {"html answer", url("/page"), -1016},
      {"missing", url("/missing.png"), -1011},
      {"no address", std::nullopt, -1000},
      {"ftp", platform::URL::URLWithString("ftp://127.0.0.1/c.png"), -1002},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto view = platform::View::make<platform::ImageView>();
    auto dflt = placeholder();
    std::optional<platform::Error> failed;
    platform::URLRequest request(c.address);
    request.addValue("image/*", "Accept");
    HCImageViewNetworking::setImageWithURLRequest(view, request, dflt, nullptr,
                                                  [&](const auto&, const auto&, const platform::Error& e) { failed = e; });
    ASSERT_TRUE(runMainLoopUntil([&] { return failed.has_value(); }));
    EXPECT_EQ(failed->code, c.code);
    // The same object as was passed in: a failure neither clears the placeholder nor replaces it.
    EXPECT_EQ(view->image(), dflt);
    // Without callbacks nothing is reported and the placeholder stays.
    auto quiet = platform::View::make<platform::ImageView>();
    HCImageViewNetworking::setImageWithURL(quiet, c.address, dflt);
    EXPECT_EQ(quiet->image(), dflt);
  }
  // The loads of the quiet views were never awaited, so they must drain before TearDown stops the
  // server.
  ASSERT_TRUE(runMainLoopUntil([&] { return downloader_->activeRequestCount() == 0; }));
}

TEST_F(ImageViewLoadingTest, ButtonStatesLoadIndependentlyAndShareTheNormalSlot) {
  // Only the normal picture is held. It must still be pending when state 3 takes over its slot.
  server_->route("/normal.png", png(2, 2, true));
  server_->route("/highlighted.png", png(3, 3));
  server_->route("/three.png", png(4, 4));
  server_->route("/background.png", png(6, 6));
  auto button = platform::View::make<platform::Button>();
  HCButtonNetworking::setImageForState(button, platform::StateNormal, url("/normal.png"), placeholder());
  HCButtonNetworking::setImageForState(button, platform::StateHighlighted, url("/highlighted.png"));
  HCButtonNetworking::setBackgroundImageForState(button, platform::StateNormal, url("/background.png"));
  // An unset state falls back to the normal one (the placeholder): wait for the highlighted picture itself.
  auto widthAt = [&](unsigned state) {
    auto image = std::dynamic_pointer_cast<platform::Image>(button->imageForState(state));
    return image ? image->pixelWidth() : 0;
  };
  ASSERT_TRUE(runMainLoopUntil([&] { return widthAt(platform::StateHighlighted) == 3; }));
  // The highlighted picture has arrived while the normal state still shows its placeholder, so the
  // two loads don't wait for each other.
  EXPECT_EQ(widthAt(platform::StateNormal), 1);
  // States 3 and 0 map to one key and state 4 to another. A slot holds one pending load, so states
  // with the same key replace each other's.
  EXPECT_EQ(HCButtonNetworking::receiptKey(3, false), HCButtonNetworking::receiptKey(0, false));
  EXPECT_NE(HCButtonNetworking::receiptKey(4, false), HCButtonNetworking::receiptKey(0, false));
  // Fetched before state 3 takes the slot, as afterwards the slot no longer leads to this task.
  auto pending = HCButtonNetworking::hc_imageDownloadReceiptForState(*button, platform::StateNormal);
  ASSERT_TRUE(pending);
  // State 3 shares the normal slot: its request cancels the pending normal one.
  HCButtonNetworking::setImageForState(button, 3, url("/three.png"));
  ASSERT_TRUE(runMainLoopUntil([&] { return widthAt(3) == 4; }));
  // The answer to "/normal.png" is still held here, so a completed task can only have ended by
  // being cancelled.
  ASSERT_TRUE(runMainLoopUntil([&] { return pending->task()->state() == platform::URLSessionTaskState::Completed; }));
  ASSERT_TRUE(runMainLoopUntil([&] { return button->backgroundImageForState(platform::StateNormal) != nullptr; }));
  EXPECT_EQ(std::dynamic_pointer_cast<platform::Image>(button->backgroundImageForState(platform::StateNormal))->pixelWidth(), 6);
  // The highlighted picture has a slot of its own and is untouched by the cancellation.
  EXPECT_EQ(widthAt(platform::StateHighlighted), 3);
  server_->release("/normal.png");
}

// Uses the session manager directly, without a downloader, because these views follow single
// tasks.
class TaskViewsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::URLSessionConfiguration::setDefaultTransportSecurity(true, {});
    server_ = LoopbackServer::startHTTP();
    manager_ = HCHTTPSessionManager::initWithSessionConfiguration(platform::URLSessionConfiguration::ephemeralSessionConfiguration());
  }
  void TearDown() override {
    manager_.reset();
    server_.reset();
  }
  // Returns the task without starting it, so a test can bind a view first and call resume()
  // itself. The completion writes through the pointer, so the flag has to outlive the task.
  std::shared_ptr<platform::URLSessionDataTask> task(const std::string& path, bool* done) {
    return manager_->dataTaskWithRequest(platform::URLRequest(platform::URL::URLWithString(server_->url(path))), nullptr, nullptr,
                                         [done](const auto&, const auto&, const auto&) { *done = true; });
  }
  std::unique_ptr<LoopbackServer> server_;
  std::shared_ptr<HCHTTPSessionManager> manager_;
};

TEST_F(TaskViewsTest, IndicatorAndRefreshControlFollowTheTask) {
  Behaviour held;
  held.body = "x";
  // Keeps the task running for as long as the test needs, since a one-byte answer would otherwise
  // be over before the views could be checked.
  held.held = true;
  server_->route("/slow", held);
  server_->route("/other", held);
  auto indicator = std::make_shared<platform::ActivityIndicatorView>();
  auto refresh = std::make_shared<platform::RefreshControl>();
  bool done = false;
  auto running = task("/slow", &done);
  running->resume();
  // The task is already running, so both views must start at once from its current state and not
  // wait for the next change.
  HCActivityIndicatorViewNetworking::setAnimatingWithStateOfTask(indicator, running);
  HCRefreshControlNetworking::setRefreshingWithStateOfTask(refresh, running);
  EXPECT_TRUE(indicator->isAnimating());
  EXPECT_TRUE(refresh->isRefreshing());
  server_->release("/slow");
  ASSERT_TRUE(runMainLoopUntil([&] { return done && !indicator->isAnimating() && !refresh->isRefreshing(); }));

  // A completed task: the indicator keeps what it does, the refresh control ends.
  indicator->startAnimating();
  refresh->beginRefreshing();
  HCActivityIndicatorViewNetworking::setAnimatingWithStateOfTask(indicator, running);
  HCRefreshControlNetworking::setRefreshingWithStateOfTask(refresh, running);
  EXPECT_TRUE(indicator->isAnimating());
  EXPECT_FALSE(refresh->isRefreshing());

  // A new task moves the observation: a suspended one stops the indicator, its resume starts it.
  bool otherDone = false;
  // Not resumed yet, so the indicator is bound to a suspended task.
  auto other = task("/other", &otherDone);
  HCActivityIndicatorViewNetworking::setAnimatingWithStateOfTask(indicator, other);
  EXPECT_FALSE(indicator->isAnimating());
  other->resume();
  ASSERT_TRUE(runMainLoopUntil([&] { return indicator->isAnimating(); }));
  server_->release("/other");
  ASSERT_TRUE(runMainLoopUntil([&] { return otherDone && !indicator->isAnimating(); }));
}

TEST_F(TaskViewsTest, ProgressFollowsARealUploadAndDownload) {
  Behaviour big;
  big.generatedBytes = 256 * 1024;
  server_->route("/download", big);
  Behaviour chunked;
  chunked.generatedBytes = 64 * 1024;
  // Without an announced length there is no total to divide by, so no fraction can be worked out.
  chunked.announceLength = false;
  server_->route("/unknown", chunked);
  server_->route("/upload", Behaviour{});

  auto download = std::make_shared<platform::ProgressView>();
  bool downloaded = false;
  auto d = task("/download", &downloaded);
  HCProgressViewNetworking::setProgressWithDownloadProgressOfTask(download, d, true);
  // The animation flag is kept separately for each direction: setting it for the download leaves
  // the upload's at false.
  EXPECT_TRUE(HCProgressViewNetworking::hc_downloadProgressAnimated(*download));
  EXPECT_FALSE(HCProgressViewNetworking::hc_uploadProgressAnimated(*download));
  d->resume();
  // Waits for both conditions, as the progress update and the completion need not arrive together.
  ASSERT_TRUE(runMainLoopUntil([&] { return downloaded && download->progress() == 1.0; }));

  // No expected length: the view never moves.
  auto unknown = std::make_shared<platform::ProgressView>();
  bool unknownDone = false;
  auto u = task("/unknown", &unknownDone);
  HCProgressViewNetworking::setProgressWithDownloadProgressOfTask(unknown, u, false);
  u->resume();
  ASSERT_TRUE(runMainLoopUntil([&] { return unknownDone; }));
  EXPECT_EQ(unknown->progress(), 0.0);

  auto upload = std::make_shared<platform::ProgressView>();
  bool uploaded = false;
  platform::URLRequest post(platform::URL::URLWithString(server_->url("/upload")));
  post.setHTTPMethod("POST");
  // 300 * 1024 = 307200 bytes, and the server's record of the last request is checked for the same
  // number below.
  auto up = manager_->uploadTaskWithRequestFromData(post, platform::Data(300 * 1024, 'u'), nullptr,
                                                    [&](const auto&, const auto&, const auto&) { uploaded = true; });
  HCProgressViewNetworking::setProgressWithUploadProgressOfTask(upload, up, false);
  up->resume();
  ASSERT_TRUE(runMainLoopUntil([&] { return uploaded && upload->progress() == 1.0; }));
  EXPECT_EQ(server_->requests().back().body.size(), 300u * 1024);

  // A completed task is ignored.
  auto untouched = std::make_shared<platform::ProgressView>();
  HCProgressViewNetworking::setProgressWithDownloadProgressOfTask(untouched, d, true);
  // The call asked for animation, so a flag still at false shows that the finished task was turned
  // away before anything was stored on the view.
  EXPECT_FALSE(HCProgressViewNetworking::hc_downloadProgressAnimated(*untouched));
}

// Writes both navigation events to one list, so a test can check their order as well as their
// number.
class Navigation : public platform::NavigationDelegate {
 public:
  void didStartProvisionalNavigation(platform::WebView&) override { events.push_back("start"); }
  void didFinishNavigation(platform::WebView&) override { events.push_back("finish"); }
  std::vector<std::string> events;
};

TEST_F(TaskViewsTest, TheWebViewLoadsALatin1PageThroughTheSessionManager) {
  Behaviour latin;
  // In ISO-8859-1 each accented letter is a single byte, such as 0xE9 for the last letter of the
  // title. The literal is split after \xdf because a hex escape takes in every hex digit that
  // follows, and the next letter is an "e".
  latin.body = "<html><head><title>Caf\xe9</title></head><body><p>Gr\xfc\xdf" "e aus K\xf6ln</p></body></html>";
  latin.contentType = "text/html; charset=ISO-8859-1";
  server_->route("/latin", latin);
  Behaviour held = latin;
  // The first page never answers during the test, so the second load is certain to replace one
  // still in progress.
  held.held = true;
  server_->route("/first", held);

  auto web = platform::View::make<platform::WebView>();
  auto navigation = std::make_shared<Navigation>();
  web->setNavigationDelegate(navigation);
  manager_->setResponseSerializer(HCHTTPResponseSerializer::serializer());
  HCWebViewNetworking::setSessionManager(*web, manager_);
  // Shared by both loads. One entry at the end therefore also shows that the second load did not
  // fail.
  std::vector<std::int64_t> failures;
  HCWebViewNetworking::loadRequest(web, platform::URLRequest(platform::URL::URLWithString(server_->url("/first"))), nullptr,
                                   nullptr, [&](const platform::Error& e) { failures.push_back(e.code); });
  // Kept from before the second load, which puts its own task in this place.
  auto first = HCWebViewNetworking::hc_URLSessionTask(*web);
  ASSERT_TRUE(first);
  ASSERT_TRUE(runMainLoopUntil([&] { return server_->requestCount() == 1; }));

  std::string seen;
  std::shared_ptr<Progress> progress;
  HCWebViewNetworking::loadRequest(web, platform::URLRequest(platform::URL::URLWithString(server_->url("/latin"))), &progress,
                                   [&](const platform::HTTPURLResponse&, const std::string& text) {
                                     seen = text;
                                     std::string changed = text;
                                     // The page shows what this callback returns, so the swapped
                                     // word separates the text handed in, which has "aus", from
                                     // the text displayed, which has "in". If the word were
                                     // missing, find() would return npos and replace() would
                                     // throw.
                                     changed.replace(changed.find("aus"), 3, "in");
                                     return changed;
                                   },
                                   [&](const platform::Error& e) { failures.push_back(e.code); });
  // Cancelling or already completed are both fine here, depending on how far the cancellation has
  // come.
  EXPECT_NE(first->state(), platform::URLSessionTaskState::Running);
  EXPECT_TRUE(progress);
  // The platform view reports its own data load too; ours frame it: start at the task's start, finish last.
  ASSERT_TRUE(runMainLoopUntil([&] { return !seen.empty() && navigation->events.back() == "finish"; }));
  ASSERT_GE(navigation->events.size(), 3u);
  // One start for each load, with no finish between them, because the first load was replaced
  // before it was done.
  EXPECT_EQ(navigation->events[0], "start");
  EXPECT_EQ(navigation->events[1], "start");
  // The callback already gets UTF-8: the single bytes 0xFC and 0xDF have become the pairs C3 BC
  // and C3 9F.
  EXPECT_NE(seen.find("Gr\xc3\xbc\xc3\x9f" "e aus K\xc3\xb6ln"), std::string::npos);
  EXPECT_EQ(web->title(), "Caf\xc3\xa9");
  EXPECT_NE(web->page().text.find("Gr\xc3\xbc\xc3\x9f" "e in K\xc3\xb6ln"), std::string::npos);
  EXPECT_EQ(web->URL()->absoluteString(), server_->url("/latin"));
  ASSERT_TRUE(runMainLoopUntil([&] { return failures.size() == 1; }));
  // This comes from the first load: replacing it is reported to its own failure callback as a
  // cancellation. Image views differ, as there a replaced load stays silent.
  EXPECT_EQ(failures[0], -999);
  server_->release("/first");
}

TEST(WebViewText, CharsetsRoundTripAndUnknownNamesMeanUTF8) {
  // 0xF6 is one byte here and C3 B6 in UTF-8. Decoding and encoding must undo each other, and the
  // charset name is accepted in upper and lower case.
  const platform::Data latin = {'K', 0xF6, 'l', 'n'};
  EXPECT_EQ(HCWebViewNetworking::decodeText(latin, "ISO-8859-1"), "K\xc3\xb6ln");
  EXPECT_EQ(HCWebViewNetworking::encodeText("K\xc3\xb6ln", "iso-8859-1"), latin);
  // C3 A9 is already valid UTF-8, so the fallback returns it unchanged; read as ISO-8859-1 it
  // would turn into two letters.
  EXPECT_EQ(HCWebViewNetworking::decodeText(platform::Data{'a', 0xC3, 0xA9}, "no-such-charset"), "a\xc3\xa9");
  EXPECT_EQ(HCWebViewNetworking::decodeText(platform::Data{'a', 0xC3, 0xA9}, ""), "a\xc3\xa9");
}

}  // namespace
}  // namespace httpclient
