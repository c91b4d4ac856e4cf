#include <gtest/gtest.h>
#include <httplib.h>

#include <sndfile.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string_view>
#include <thread>

#include "media_test_support.h"
#include "platform/dispatch/queue.h"
#include "platform/media/asset_reader.h"
#include "platform/media/media_error.h"
#include "platform/media/player.h"
#include "platform/net/url_session_configuration.h"
#include "platform/system/application.h"
#include "tests/support/loopback_server.h"
#include "tests/support/spawn.h"
#include "platform/notifications/notification_center.h"

namespace {

using namespace media_test;
using platform::Player;
using platform::PlayerItem;

constexpr const char* kChapterPath = "/chapter.mp3";

// A loopback server whose chapter route sends only the bytes the test has released so far, so a
// download arrives in the steps the test chooses.
class TrickleServer {
 public:
  explicit TrickleServer(std::vector<std::uint8_t> body) : body_(std::move(body)) {
    server_.Get(kChapterPath, [this](const httplib::Request&, httplib::Response& response) {
      response.set_content_provider(body_.size(), "audio/mpeg", [this](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        std::unique_lock lock(mutex_);
        released_.wait(lock, [&] { return stopping_ || releasedBytes_ > offset; });
        if (stopping_) return false;
        const std::size_t count = std::min(length, releasedBytes_ - offset);
        lock.unlock();
        return sink.write(reinterpret_cast<const char*>(body_.data() + offset), count);
      });
    });
    server_.set_tcp_nodelay(true);  // each piece goes out at once, not after a delayed ACK
    port_ = server_.bind_to_any_port("127.0.0.1");
    // The socket already listens after binding, so clients may connect before the accept loop runs; but
    // a stop before the loop runs would go unnoticed, so the loop is running once this returns.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~TrickleServer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    released_.notify_all();
    server_.stop();
    thread_.join();
  }

  void release(std::size_t bytes) {
    {
      std::lock_guard lock(mutex_);
      releasedBytes_ = std::min(bytes, body_.size());
    }
    released_.notify_all();
  }
  platform::URL url(const std::string& path) const {
    return *platform::URL::URLWithString("http://127.0.0.1:" + std::to_string(port_) + path);
  }

 private:
  const std::vector<std::uint8_t> body_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable released_;
  std::size_t releasedBytes_ = 0;
  bool stopping_ = false;
};

// A loopback server that sends its chapter at a steady pace, as a slow network does.
class PacedServer {
 public:
  PacedServer(std::vector<std::uint8_t> body, std::size_t bytesPerSecond) : body_(std::move(body)) {
    constexpr std::size_t kStepsPerSecond = 8;
    const std::size_t step = bytesPerSecond / kStepsPerSecond;
    server_.Get(kWavePath, [this, step](const httplib::Request&, httplib::Response& response) {
      response.set_content_provider(body_.size(), "audio/wav", [this, step](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        // The pace itself, not a wait for the test: the transfer takes as long as the rate says.
        std::unique_lock lock(mutex_);
        if (offset > 0 && stopping_.wait_for(lock, std::chrono::milliseconds(1000 / kStepsPerSecond), [this] { return stop_; })) {
          return false;
        }
        lock.unlock();
        return sink.write(reinterpret_cast<const char*>(body_.data() + offset), std::min(length, step));
      });
    });
    server_.set_tcp_nodelay(true);  // each piece goes out at once, not after a delayed ACK
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~PacedServer() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    stopping_.notify_all();
    server_.stop();
    thread_.join();
  }
  platform::URL url() const { return *platform::URL::URLWithString("http://127.0.0.1:" + std::to_string(port_) + kWavePath); }

 private:
  static constexpr const char* kWavePath = "/chapter.wav";
  const std::vector<std::uint8_t> body_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable stopping_;
  bool stop_ = false;
};

class RemoteStreamingTest : public ManualClockTest {
 protected:
  void SetUp() override {
    ManualClockTest::SetUp();
    platform::URLSessionConfiguration::setDefaultTransportSecurity(true, {});  // the loopback server speaks plain HTTP
  }
  void TearDown() override {
    platform::URLSessionConfiguration::setDefaultTransportSecurity(false, {});
    ManualClockTest::TearDown();
  }
  double loadedEnd(const std::shared_ptr<PlayerItem>& item) const {
    return item->loadedTimeRanges().empty() ? 0 : item->loadedTimeRanges().back().end().seconds();
  }
  TemporaryFolder folder_;
};

TEST_F(RemoteStreamingTest, LoadedRangesGrowAndPlaybackWaitsForDataOnATrickledRoute) {
  writeToneWav(folder_.path("chapter.wav"), 44100, 1, 10 * 44100);
  const auto mp3 = encodeMp3(folder_.path("chapter.wav"), folder_.path("chapter.mp3"), 64);
  TrickleServer server(mp3);
  server.release(mp3.size() * 3 / 10);

  auto item = PlayerItem::create(platform::URLAsset::create(server.url(kChapterPath)));
  std::vector<double> loaded;
  std::vector<std::string> buffering;
  item->addObserver("loadedTimeRanges", platform::KeyValueObservingOptionNew,
                    [&](const std::string&) { loaded.push_back(loadedEnd(item)); });
  item->addObserver("playbackBufferEmpty", platform::KeyValueObservingOptionNew,
                    [&](const std::string&) { buffering.push_back(item->isPlaybackBufferEmpty() ? "empty" : "filled"); });
  ASSERT_TRUE(pumpUntil([&] { return item->status() != PlayerItem::Status::Unknown; }));
  ASSERT_EQ(item->status(), PlayerItem::Status::ReadyToPlay);
  EXPECT_DOUBLE_EQ(item->duration().seconds(), 10.0) << "known from the first bytes";
  ASSERT_TRUE(pumpUntil([&] { return loadedEnd(item) >= 2.9; }));
  EXPECT_LT(loadedEnd(item), 3.1);
  EXPECT_TRUE(item->isPlaybackLikelyToKeepUp());

  auto player = Player::create(item);
  player->play();
  advance(2.0);
  EXPECT_DOUBLE_EQ(player->currentTime().seconds(), 2.0);
  advance(5.0);
  // Playback caught up with the download: the position waits at the end of the data.
  EXPECT_NEAR(player->currentTime().seconds(), loadedEnd(item), 1e-9);
  EXPECT_TRUE(item->isPlaybackBufferEmpty());
  EXPECT_FALSE(item->isPlaybackLikelyToKeepUp());
  EXPECT_EQ(player->rate(), 1.0f) << "waiting for data is no pause";

  // A seek past the data waits there for it.
  player->seekToTime(platform::MediaTime::make(5, 1));
  drainMainQueue();
  EXPECT_DOUBLE_EQ(player->currentTime().seconds(), 5.0);
  EXPECT_TRUE(item->isPlaybackBufferEmpty());

  server.release(mp3.size() * 8 / 10);
  ASSERT_TRUE(pumpUntil([&] { return item->isPlaybackLikelyToKeepUp(); }));
  EXPECT_GE(loadedEnd(item), 7.0);
  EXPECT_DOUBLE_EQ(player->currentTime().seconds(), 5.0);
  advance(1.0);
  EXPECT_DOUBLE_EQ(player->currentTime().seconds(), 6.0);

  std::vector<std::shared_ptr<void>> ended;
  const auto token = platform::NotificationCenter::defaultCenter().addObserverForName(
      std::string(platform::AVPlayerItemDidPlayToEndTimeNotification), item.get(), nullptr,
      [&ended](const platform::Notification& notification) { ended.push_back(notification.object); });
  server.release(mp3.size());
  ASSERT_TRUE(pumpUntil([&] { return loadedEnd(item) == 10.0; }));
  advance(10.0);
  platform::NotificationCenter::defaultCenter().removeObserver(token);
  EXPECT_EQ(ended.size(), 1u);
  EXPECT_DOUBLE_EQ(player->currentTime().seconds(), 10.0);

  ASSERT_GE(loaded.size(), 3u);
  EXPECT_TRUE(std::is_sorted(loaded.begin(), loaded.end()));
  EXPECT_EQ(loaded.back(), 10.0);
  EXPECT_EQ(buffering, (std::vector<std::string>{"filled", "empty", "filled"}));
}

// A WAV chapter at 32 kB/s (a minute of it takes half a minute to arrive): it is ready, and likely to
// keep up, once its header and the first seconds are there; the player moves on at once; what arrived
// reads back exactly, also from a place sought within it.
TEST_F(RemoteStreamingTest, AWaveChapterOnASlowLinePlaysOnceItsFirstSecondsHaveArrived) {
  constexpr int kRate = 11025;
  constexpr std::int64_t kFrames = kRate * 60;
  writePatternFile(folder_.path("chapter.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, kRate, 1, kFrames);
  std::ifstream in(folder_.path("chapter.wav"), std::ios::binary);
  PacedServer server({std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()}, 32 * 1024);

  const auto asked = std::chrono::steady_clock::now();
  auto asset = platform::URLAsset::create(server.url());
  auto item = PlayerItem::create(asset);
  auto player = Player::create(item);
  player->play();
  ASSERT_TRUE(pumpUntil([&] { return item->status() != PlayerItem::Status::Unknown; }, 20));
  ASSERT_EQ(item->status(), PlayerItem::Status::ReadyToPlay);
  EXPECT_DOUBLE_EQ(item->duration().seconds(), 60.0) << "known from the header";
  ASSERT_TRUE(pumpUntil([&] { return item->isPlaybackLikelyToKeepUp(); }, 20));
  const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
  EXPECT_LT(waited, 8.0) << "two seconds of sound arrive in under two seconds; the whole takes half a minute";
  EXPECT_LT(loadedEnd(item), 30.0) << "far from all of it has arrived";

  advance(1.0);
  EXPECT_DOUBLE_EQ(player->currentTime().seconds(), 1.0) << "playing, not waiting for the rest";

  // The samples of the first second, and of a second sought within what arrived, are the file's.
  for (std::int64_t from : {std::int64_t{0}, std::int64_t{kRate / 2}}) {
    EXPECT_EQ(readSamples(asset, kRate, from, kRate), patternSamples(from, kRate)) << "from frame " << from;
  }
  EXPECT_LT(loadedEnd(item), 60.0);
}

TEST_F(RemoteStreamingTest, MissingAddressFailsTheItemWithTheServersAnswer) {
  auto server = testsupport::LoopbackServer::startHTTP();
  auto asset = platform::URLAsset::create(*platform::URL::URLWithString(server->url("/missing.mp3")));
  auto item = PlayerItem::create(asset);
  auto player = Player::create(item);
  player->play();
  ASSERT_TRUE(pumpUntil([&] { return item->status() != PlayerItem::Status::Unknown; }));
  EXPECT_EQ(item->status(), PlayerItem::Status::Failed);
  ASSERT_TRUE(item->error().has_value());
  EXPECT_EQ(item->error()->domain, platform::AVFoundationErrorDomain);
  EXPECT_EQ(item->error()->code, platform::AVErrorServerIncorrectlyConfigured);
  EXPECT_NE(item->error()->localizedFailureReason().find("404"), std::string::npos);
  platform::Error error;
  EXPECT_EQ(asset->statusOfValueForKey("playable", &error), platform::KeyValueStatus::Failed);
  EXPECT_EQ(error.code, platform::AVErrorServerIncorrectlyConfigured);
  ASSERT_EQ(server->requestCount(), 1u);
  EXPECT_EQ(server->requests()[0].method, "GET");
  EXPECT_EQ(server->requests()[0].target, "/missing.mp3");
}

TEST_F(RemoteStreamingTest, CancellingTheLoadOfAStreamThatHasNotArrived) {
  writeToneWav(folder_.path("chapter.wav"), 44100, 1, 44100);
  TrickleServer server(encodeMp3(folder_.path("chapter.wav"), folder_.path("chapter.mp3"), 64));
  auto asset = platform::URLAsset::create(server.url(kChapterPath));
  std::atomic<bool> answered{false};
  asset->loadValuesAsynchronouslyForKeys({"playable"}, [&answered] { answered = true; });
  EXPECT_EQ(asset->statusOfValueForKey("playable", nullptr), platform::KeyValueStatus::Loading);
  asset->cancelLoading();
  ASSERT_TRUE(pumpUntil([&answered] { return answered.load(); }));
  EXPECT_EQ(asset->statusOfValueForKey("playable", nullptr), platform::KeyValueStatus::Cancelled);
}

// ---- a quit while a reader waits for bytes of a download ----

constexpr const char* kQuitModeVariable = "PL_TEST_MEDIA_QUIT_MODE";
constexpr int kQuitExitStatus = 7;
constexpr const char* kQuitTookLine = "quit took ";

// The child: a chapter of which only the first bytes ever arrive, read whole on a background queue (as
// the waveform reads the chapter that plays); the quit comes while the read waits for the rest. A flush
// (run once the running work has ended or was cut) tells how long the end of the process took.
[[noreturn]] void quitWhileReadingADownload() {
  platform::URLSessionConfiguration::setDefaultTransportSecurity(true, {});
  TemporaryFolder folder;
  writeToneWav(folder.path("chapter.wav"), 8000, 1, 60 * 8000);
  std::ifstream in(folder.path("chapter.wav"), std::ios::binary);
  std::vector<std::uint8_t> wav((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Never destroyed: the process ends under it.
  auto* server = new TrickleServer(wav);
  server->release(32 * 1024);
  auto asset = platform::URLAsset::create(server->url(kChapterPath));
  std::atomic<bool> loaded{false};
  asset->loadValuesAsynchronouslyForKeys({"duration"}, [&loaded] { loaded = true; });
  if (!pumpUntil([&loaded] { return loaded.load(); })) std::_Exit(3);
  auto buffers = std::make_shared<std::atomic<int>>(0);
  platform::DispatchQueue::global(platform::QueuePriority::Background)->async([asset, buffers] {
    auto reader = platform::AssetReader::create(asset, nullptr);
    if (!reader) std::_Exit(4);
    const platform::Dictionary settings{{std::string(platform::AVFormatIDKey), platform::Value(0x6C70636D)},
                                        {std::string(platform::AVLinearPCMBitDepthKey), platform::Value(16)}};
    auto output = platform::AssetReaderTrackOutput::create(asset->tracksWithMediaType(platform::AVMediaTypeAudio)[0], settings);
    reader->addOutput(output);
    if (!reader->startReading()) std::_Exit(5);
    while (output->copyNextSampleBuffer()) ++*buffers;
  });
  // What arrived is read; then the read waits for bytes that do not come.
  if (!pumpUntil([&buffers] { return buffers->load() > 0; })) std::_Exit(6);
  const auto quit = std::chrono::steady_clock::now();
  platform::addTerminationFlush([quit] {
    std::fprintf(stderr, "%s%.3f s\n", kQuitTookLine,
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - quit).count());
  });
  platform::exitAfterTermination(kQuitExitStatus);
}

class QuitModeStart : public ::testing::EmptyTestEventListener {
  void OnTestProgramStart(const ::testing::UnitTest&) override {
    if (const char* mode = std::getenv(kQuitModeVariable); mode && std::string(mode) == "reading") {
      quitWhileReadingADownload();
    }
  }
};
[[maybe_unused]] const bool kQuitModeStartAppended = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new QuitModeStart);
  return true;
}();

// A quit ends a read that waits for a download's bytes at once, as it ends calls on the network: the
// process does not wait for the bytes, nor until its wait for running work is cut.
TEST(MediaQuitTest, AQuitEndsAReadWaitingForBytesThatHaveNotCome) {
  testspawn::SpawnOptions options;
  options.set = {{kQuitModeVariable, "reading"}};
  options.keepErrors = true;
  const auto ended = testspawn::run(testspawn::selfExecutable(), {"media-quit-child"}, options);
  ASSERT_TRUE(ended.exited(kQuitExitStatus)) << ended.status << "\n" << ended.errors;
  EXPECT_EQ(ended.errors.find("Work still running"), std::string::npos) << ended.errors;
  const auto at = ended.errors.find(kQuitTookLine);
  ASSERT_NE(at, std::string::npos) << ended.errors;
  const double seconds = std::atof(ended.errors.c_str() + at + std::string_view(kQuitTookLine).size());
  // Without the network's grace: nothing else runs.
  EXPECT_LT(seconds, platform::kTerminationNetworkGraceSeconds) << ended.errors;
}

}  // namespace
