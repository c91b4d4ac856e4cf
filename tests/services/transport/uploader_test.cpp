// The uploader against the stand-in service server over loopback, with real flat-file storage in a
// temporary container: what reaches the server, what stays in storage, the next upload time after each
// answer, tier selection per network, forced uploads, cancelling the rest of a pass, and redirects.
#include "services/transport/uploader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "platform/net/url_session_configuration.h"
#include "tests/platform/system/temporary_container.h"
#include "tests/support/run_loop_wait.h"
#include "tools/service-server/service_server.h"

namespace services {
namespace {

constexpr const char* kKey = "AIzaUploaderTestKey0123456789abcdefghij";

// A crash report message holding `text` as its app ID (field 3): the server reads every 1206 event as
// a report and refuses a batch with one that is not.
std::string report(const std::string& text) {
  std::string out = "\x1a";
  for (std::size_t n = text.size(); ; n >>= 7) {
    out += static_cast<char>((n & 0x7F) | (n > 0x7F ? 0x80 : 0));
    if (n <= 0x7F) break;
  }
  return out + text;
}

class UploaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The stand-in server speaks plain HTTP on loopback.
    platform::URLSessionConfiguration::setDefaultTransportSecurity(true, {});
    serviceserver::ServerOptions options;
    options.apiKey = kKey;
    server_ = std::make_unique<serviceserver::ServiceServer>(options);
    server_->start();
    TLMCUploadSettings settings;
    for (auto& [target, origin] : settings.origins) origin = server_->baseURL() + "/" + std::to_string(target);
    settings.apiKey = kKey;
    TLMCUploadSettings::setCurrent(settings);
    storage_ = std::make_shared<TLMFlatFileStorage>(nullptr, application_);
    for (std::int64_t target : {1000, 1001, 1002, 1003}) registrar_->registerStorage(storage_, target);
    uploader_ = std::make_shared<TLMCUploader>(registrar_, application_);
  }
  void TearDown() override {
    server_->stop();
    TLMCUploadSettings::setCurrent(std::nullopt);
    platform::URLSessionConfiguration::setDefaultTransportSecurity(false, {});
  }

  void store(const std::string& mapping, std::int64_t target, std::int64_t tier, const std::string& payload) {
    auto event = TLMEvent::initWithMappingID(mapping, target);
    event->setSerializedDataObjectBytes(platform::Data(payload.begin(), payload.end()));
    event->setQosTier(tier);
    event->setClockSnapshot(TLMClock::snapshot());
    std::atomic<bool> done{false};
    storage_->storeEvent(event, [&](bool written, std::optional<platform::Error>) {
      EXPECT_TRUE(written);
      done = true;
    });
    ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return done.load(); }));
  }
  bool hasEvents(std::int64_t target) {
    std::atomic<int> answer{-1};
    storage_->hasEventsForTarget(target, [&](bool has) { answer = has ? 1 : 0; });
    EXPECT_TRUE(testsupport::runMainLoopUntil([&] { return answer.load() >= 0; }));
    return answer == 1;
  }
  void upload(std::int64_t target, std::int64_t conditions) {
    uploader_->uploadTarget(target, conditions);
    ASSERT_TRUE(uploader_->waitForUploadFinishedWithTimeout(testsupport::kDefaultWaitSeconds));
  }
  // Milliseconds from now to the target's next upload time.
  std::int64_t waitOf(std::int64_t target) {
    auto next = uploader_->nextUploadTimeForTarget(target);
    EXPECT_TRUE(next);
    return next ? next->timeMillis() - TLMClock::snapshot()->timeMillis() : -1;
  }
  static std::string big() { return std::string(400, 'a'); }

  platform::testing::TemporaryContainer container_;
  std::shared_ptr<TLMApplication> application_ = std::make_shared<TLMApplication>(platform::Application::shared());
  std::shared_ptr<TLMRegistrar> registrar_ = std::make_shared<TLMRegistrar>();
  std::shared_ptr<TLMFlatFileStorage> storage_;
  std::shared_ptr<TLMCUploader> uploader_;
  std::unique_ptr<serviceserver::ServiceServer> server_;
};

TEST_F(UploaderTest, DeliveredBatchIsDeletedAndOrdinaryUploadsWaitFifteenMinutes) {
  store("137", 1001, 3, big());
  store("1206", 1001, 4, report(big()));
  upload(1001, TLMUploadConditionWifiData);

  const auto uploads = server_->uploads().uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].status, 200);
  EXPECT_EQ(uploads[0].contentEncoding, "gzip");
  EXPECT_EQ(uploads[0].apiKey, serviceserver::APIKeyCheck::Matching);
  EXPECT_EQ(uploads[0].userAgent, "datatransport/9.1.2 fllsupport/9.1.2 apple/");
  EXPECT_EQ(uploads[0].logSources.size(), 2u);
  EXPECT_FALSE(hasEvents(1001));
  EXPECT_NEAR(double(waitOf(1001)), 900'000.0, 10'000.0);

  // Inside the wait an ordinary upload sends nothing; a forced one does.
  store("137", 1001, 5, "x");
  upload(1001, TLMUploadConditionWifiData);
  EXPECT_EQ(server_->uploads().uploads().size(), 1u);
  EXPECT_TRUE(hasEvents(1001));
  upload(1001, TLMUploadConditionWifiData | TLMUploadConditionHighPriority);
  const auto after = server_->uploads().uploads();
  ASSERT_EQ(after.size(), 2u);
  // A tiny body goes raw.
  EXPECT_FALSE(after[1].contentEncoding);
  EXPECT_FALSE(hasEvents(1001));
}

TEST_F(UploaderTest, EventsOf64KiBAndMoreArriveWhole) {
  // Lengths from 64 KiB on were once stored modulo 65,536 on the way out.
  for (const std::size_t size : {std::size_t{65'536}, std::size_t{200 * 1024}}) {
    SCOPED_TRACE(size);
    server_->uploads().clear();
    std::string payload(size, '\0');
    std::uint32_t state = static_cast<std::uint32_t>(size);
    for (char& c : payload) {
      state = state * 1664525u + 1013904223u;
      c = static_cast<char>(state >> 24);
    }
    store("137", 1001, 3, payload);
    upload(1001, TLMUploadConditionWifiData | TLMUploadConditionHighPriority);
    const auto events = server_->uploads().eventsForLogSource(137);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].payload == payload) << events[0].payload.size() << " bytes arrived";
    EXPECT_FALSE(hasEvents(1001));
  }
}

TEST_F(UploaderTest, AnswersDecideWhetherEventsStayAndHowLongToWait) {
  struct Case {
    int status;
    std::optional<std::string> retryAfter;
    std::optional<std::int64_t> waitMillis;
    bool kept;
    double wait;
  };
  const Case cases[] = {
      {503, std::string("120"), std::nullopt, true, 120'000},
      // Seconds are a decimal number, blanks around it allowed; what is not a number waits the default.
      {503, std::string("1.5"), std::nullopt, true, 1'500},
      {503, std::string("120 "), std::nullopt, true, 120'000},
      {503, std::string("soon"), std::nullopt, true, 900'000},
      {429, std::nullopt, std::nullopt, true, 900'000},
      {400, std::nullopt, std::nullopt, false, 900'000},
      {200, std::nullopt, std::int64_t(60'000), false, 60'000},
      {503, std::string("99999999999999999999"), std::nullopt, true, 9.2e18},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " Retry-After: " + c.retryAfter.value_or("(none)"));
    serviceserver::UploadBehaviour behaviour;
    behaviour.status = c.status;
    behaviour.retryAfter = c.retryAfter;
    behaviour.waitMillis = c.waitMillis;
    server_->uploads().setBehaviour(1002, behaviour);
    store("1206", 1002, 3, report("crash"));
    upload(1002, TLMUploadConditionWifiData | TLMUploadConditionHighPriority);
    EXPECT_EQ(hasEvents(1002), c.kept);
    if (c.wait > 1e18) {
      EXPECT_EQ(uploader_->nextUploadTimeForTarget(1002)->timeMillis(), std::numeric_limits<std::int64_t>::max());
    } else {
      EXPECT_NEAR(double(waitOf(1002)), c.wait, 10'000.0);
    }
    // Start the next case from an empty store.
    server_->uploads().setBehaviour(1002, {});
    upload(1002, TLMUploadConditionWifiData | TLMUploadConditionHighPriority);
    EXPECT_FALSE(hasEvents(1002));
  }
}

TEST_F(UploaderTest, AnswersAboveTheLimitCountAsTransportErrors) {
  // Unknown fields are skipped: 1000 bytes of padding still give the wait.
  serviceserver::UploadBehaviour padded;
  padded.waitMillis = 30'000;
  padded.paddingBytes = 1000;
  server_->uploads().setBehaviour(1001, padded);
  store("137", 1001, 3, "x");
  upload(1001, TLMUploadConditionWifiData);
  EXPECT_FALSE(hasEvents(1001));
  EXPECT_NEAR(double(waitOf(1001)), 30'000.0, 10'000.0);

  // Above 64 KiB the answer is refused before decoding and the events stay.
  padded.paddingBytes = 70 * 1024;
  server_->uploads().setBehaviour(1001, padded);
  store("137", 1001, 3, "y");
  upload(1001, TLMUploadConditionWifiData | TLMUploadConditionHighPriority);
  ASSERT_EQ(server_->uploads().uploads().size(), 2u);
  EXPECT_TRUE(hasEvents(1001));
}

TEST_F(UploaderTest, MobileDataSendsTiersFourAndThreeOnly) {
  store("137", 1001, 5, "wifi-only");
  store("137", 1001, 1, "telemetry");
  store("137", 1001, 4, "fast");
  store("137", 1001, 3, "default");
  upload(1001, TLMUploadConditionMobileData);
  std::set<std::string> sent;
  for (const auto& event : server_->uploads().eventsForLogSource(137)) sent.insert(event.payload);
  EXPECT_EQ(sent, (std::set<std::string>{"fast", "default"}));
  EXPECT_TRUE(hasEvents(1001));
}

TEST_F(UploaderTest, OfflineSendsNothingAndTargetThousandCarriesNoKey) {
  store("137", 1000, 3, "x");
  upload(1000, TLMUploadConditionNoNetwork);
  EXPECT_TRUE(server_->uploads().uploads().empty());
  EXPECT_FALSE(uploader_->nextUploadTimeForTarget(1000));
  upload(1000, TLMUploadConditionWifiData);
  const auto uploads = server_->uploads().uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].apiKey, serviceserver::APIKeyCheck::None);
  EXPECT_EQ(uploads[0].status, 200);
  EXPECT_EQ(uploads[0].userAgent, "datatransport/9.1.2 cctsupport/9.1.2 apple/");
}

TEST_F(UploaderTest, OnceOneTargetSentTheRestOfThePassIsCancelled) {
  store("137", 1001, 3, "a");
  store("1206", 1002, 3, report("b"));
  store("9", 1003, 3, "c");
  // Hold the queue so that all three operations are queued before the first runs.
  uploader_->uploadOperationQueue()->setSuspended(true);
  for (std::int64_t target : {1001, 1002, 1003}) uploader_->uploadTarget(target, TLMUploadConditionWifiData);
  uploader_->uploadOperationQueue()->setSuspended(false);
  ASSERT_TRUE(uploader_->waitForUploadFinishedWithTimeout(testsupport::kDefaultWaitSeconds));
  const auto uploads = server_->uploads().uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].target, 1001);
  EXPECT_TRUE(hasEvents(1002));
  EXPECT_TRUE(hasEvents(1003));
}

TEST_F(UploaderTest, RedirectsKeepTheKeyOnTheSameOriginOnly) {
  // Same origin: the rebuilt request keeps target 1001's user agent and key.
  serviceserver::UploadBehaviour moved;
  moved.status = 301;
  moved.location = server_->baseURL() + "/1002/v1/direrov/legacy/batchlog";
  server_->uploads().setBehaviour(1001, moved);
  store("137", 1001, 3, "x");
  upload(1001, TLMUploadConditionWifiData);
  auto uploads = server_->uploads().uploads();
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[1].target, 1002);
  EXPECT_EQ(uploads[1].apiKey, serviceserver::APIKeyCheck::Matching);
  EXPECT_EQ(uploads[1].userAgent, "datatransport/9.1.2 fllsupport/9.1.2 apple/");
  EXPECT_EQ(uploads[1].status, 200);
  EXPECT_FALSE(hasEvents(1001));

  // Another origin (a second server): no key arrives there.
  serviceserver::ServerOptions options;
  options.apiKey = kKey;
  serviceserver::ServiceServer other(options);
  other.start();
  moved.status = 302;
  moved.location = other.baseURL() + "/1000/v0cc/log/batch";
  server_->uploads().setBehaviour(1001, moved);
  store("137", 1001, 3, "y");
  upload(1001, TLMUploadConditionWifiData | TLMUploadConditionHighPriority);
  const auto elsewhere = other.uploads().uploads();
  ASSERT_EQ(elsewhere.size(), 1u);
  EXPECT_EQ(elsewhere[0].apiKey, serviceserver::APIKeyCheck::None);
  EXPECT_EQ(elsewhere[0].userAgent, "datatransport/9.1.2 cctsupport/9.1.2 apple/");
  EXPECT_EQ(elsewhere[0].status, 200);
  other.stop();
}

TEST_F(UploaderTest, ExpiredBackgroundTaskCancelsTheRequestAndKeepsTheEvents) {
  serviceserver::UploadBehaviour slow;
  slow.delay = std::chrono::milliseconds(1500);
  server_->uploads().setBehaviour(1001, slow);
  store("137", 1001, 3, "x");
  uploader_->uploadTarget(1001, TLMUploadConditionWifiData);
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return server_->uploads().receivedCount() == 1; }));
  const auto names = application_->platformApplication()->runningBackgroundTaskNames();
  EXPECT_NE(std::find(names.begin(), names.end(), "TLMCUploader-upload"), names.end());
  application_->platformApplication()->expireBackgroundTasks();
  ASSERT_TRUE(uploader_->waitForUploadFinishedWithTimeout(testsupport::kDefaultWaitSeconds));
  // Finished before the server answered: the answer was never taken, the events stay.
  EXPECT_TRUE(server_->uploads().uploads().empty());
  EXPECT_TRUE(hasEvents(1001));
  const auto after = application_->platformApplication()->runningBackgroundTaskNames();
  EXPECT_EQ(std::find(after.begin(), after.end(), "TLMCUploader-upload"), after.end());
}

TEST(UploadRedirectTest, SameOriginKeepsTargetAndKeyOtherOriginsGetNone) {
  const auto upload = *platform::URL::URLWithString("http://127.0.0.1:8000/1001/v1/direrov/legacy/batchlog");
  const platform::Data body{1, 2, 3};
  platform::URLRequest same(platform::URL::URLWithString("http://127.0.0.1:8000/moved"));
  auto rebuilt = TLMCUploadOperation::redirectedRequest(upload, 1001, same, body, std::string(kKey));
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(rebuilt->valueForHTTPHeaderField("X-Goog-Api-Key"), kKey);
  EXPECT_EQ(rebuilt->valueForHTTPHeaderField("User-Agent"), "datatransport/9.1.2 fllsupport/9.1.2 apple/");
  EXPECT_EQ(rebuilt->HTTPBody(), body);
  for (const char* other : {"http://127.0.0.1:8001/moved", "https://127.0.0.1:8000/moved", "http://localhost:8000/x"}) {
    platform::URLRequest elsewhere(platform::URL::URLWithString(other));
    rebuilt = TLMCUploadOperation::redirectedRequest(upload, 1001, elsewhere, body, std::string(kKey));
    ASSERT_TRUE(rebuilt) << other;
    EXPECT_FALSE(rebuilt->valueForHTTPHeaderField("X-Goog-Api-Key")) << other;
    EXPECT_EQ(rebuilt->HTTPBody(), body);
  }
}

TEST(UploaderSettingsTest, EndpointsPerTargetAndKeyRule) {
  TLMCUploadSettings::setCurrent(std::nullopt);
  auto uploader = std::make_shared<TLMCUploader>(std::make_shared<TLMRegistrar>(), nullptr);
  EXPECT_FALSE(uploader->APIKeyForTarget(1000));
  for (std::int64_t target : {1001, 1002, 1003}) {
    auto key = uploader->APIKeyForTarget(target);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->size(), 39u);
  }
  EXPECT_FALSE(uploader->serverURLForTarget(999));
  EXPECT_EQ(uploader->serverURLForTarget(1000)->absoluteString().find("/v0cc/log/batch") != std::string::npos, true);
  TLMCUploader::setTestServerURL(platform::URL::URLWithString("http://127.0.0.1:1/test"));
  EXPECT_EQ(uploader->serverURLForTarget(1002)->absoluteString(), "http://127.0.0.1:1/test");
  TLMCUploader::setTestServerURL(std::nullopt);
}

}  // namespace
}  // namespace services
