// What the fetcher tests share: loopback HTTP and HTTPS servers whose authority the sessions trust, a
// folder of the test's own, notification counts, captured log lines and a completion recorder.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "net/fetcher/session_fetcher.h"
#include "platform/net/url_session_configuration.h"
#include "platform/notifications/notification_center.h"
#include "platform/system/system_log.h"
#include "tests/support/loopback_server.h"
#include "tests/support/run_loop_wait.h"
#include "tests/support/test_certificates.h"

namespace fetcher {

// Starts every test from new loopback servers, an empty static cookie storage and an empty folder.
// A test passes a fetcher to begin or fetch; the completion handler fills a shared Outcome, while
// the observers added in SetUp count notifications by name in posted_. The certificate authority
// is shared by all suites in the process, since the servers' certificate and the sessions' trust
// must match. Derived fixtures call the base SetUp first and the base TearDown last.
struct Outcome {
  std::optional<platform::Data> data;
  std::optional<platform::Error> error;
  int calls = 0;
  // Absent data and empty data both read as "", so a test that must tell them apart has to look at
  // data itself.
  std::string body() const { return data ? std::string(data->begin(), data->end()) : std::string(); }
};

class FetcherTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The statics belong to this base class, so suites derived from it share them. Only the first
    // suite creates the authority and the certificate; later ones reuse them.
    if (!authority_) {
      authority_ = new testsupport::TestCertificateAuthority();
      certificate_ = authority_->issueServerCertificate().release();
    }
    platform::URLSessionConfiguration::setDefaultTransportSecurity(true, {authority_->certificate().der()});
  }

  void SetUp() override {
    http_ = testsupport::LoopbackServer::startHTTP();
    https_ = testsupport::LoopbackServer::startHTTPS(*certificate_);
    HFSessionFetcher::setAppAllowsInsecureRequestsForTesting(false);
    HFSessionFetcher::staticCookieStorage()->removeAllCookies();
    dir_ = std::filesystem::temp_directory_path() /
           ("fetcher_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A folder left by an earlier process with the same id is cleared first, so the test begins
    // with no files.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    platform::SystemLog::startCapture();
    auto& center = platform::NotificationCenter::defaultCenter();
    for (auto name : {kHFSessionFetcherStartedNotification, kHFSessionFetcherStoppedNotification,
                      kHFSessionFetcherCompletionInvokedNotification, kHFSessionFetcherRetryDelayStartedNotification,
                      kHFSessionFetcherRetryDelayStoppedNotification}) {
      // The callback captures this, so its token is kept and TearDown removes the observer before
      // the fixture is destroyed.
      tokens_.push_back(center.addObserverForName(std::string(name), nullptr, nullptr,
                                                  [this](const platform::Notification& n) { ++posted_[n.name]; }));
    }
  }

  void TearDown() override {
    for (auto token : tokens_) platform::NotificationCenter::defaultCenter().removeObserver(token);
    platform::SystemLog::stopCapture();
    HFSessionFetcher::setAppAllowsInsecureRequestsForTesting(std::nullopt);
    // Let sessions that finish their invalidation hand back their last events.
    testsupport::runMainLoopUntil([] { return false; }, 0.05);
    std::filesystem::remove_all(dir_);
  }

  std::shared_ptr<Outcome> begin(const std::shared_ptr<HFSessionFetcher>& fetcher) {
    // The handler shares ownership of the outcome, so it can still write to it after the test has
    // dropped its own pointer.
    auto outcome = std::make_shared<Outcome>();
    fetcher->beginFetchWithCompletionHandler([outcome](std::optional<platform::Data> data, std::optional<platform::Error> error) {
      outcome->data = std::move(data);
      outcome->error = std::move(error);
      // Counting instead of setting a flag lets tests detect a second completion, and check that a
      // stopped fetch had none.
      ++outcome->calls;
    });
    return outcome;
  }

  // Starts the fetch and waits for its completion and for the callbacks after it to drain.
  std::shared_ptr<Outcome> fetch(const std::shared_ptr<HFSessionFetcher>& fetcher) {
    auto outcome = begin(fetcher);
    // A time-out is recorded without leaving the function, so the caller still gets an outcome,
    // with calls at 0.
    EXPECT_TRUE(testsupport::runMainLoopUntil([&] { return outcome->calls > 0; }));
    EXPECT_TRUE(fetcher->waitForCompletionWithTimeout(testsupport::kDefaultWaitSeconds));
    return outcome;
  }

  static std::shared_ptr<HFSessionFetcher> fetcherFor(const std::string& url) {
    return HFSessionFetcher::fetcherWithURLString(url);
  }

  // A name that was not posted reads as 0, because operator[] inserts a zero entry.
  int posted(std::string_view name) { return posted_[std::string(name)]; }

  std::string fileContents(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  static inline testsupport::TestCertificateAuthority* authority_ = nullptr;
  static inline testsupport::TestCertificate* certificate_ = nullptr;
  std::unique_ptr<testsupport::LoopbackServer> http_;
  std::unique_ptr<testsupport::LoopbackServer> https_;
  std::filesystem::path dir_;
  std::vector<platform::ObserverToken> tokens_;
  std::map<std::string, int> posted_;
};

}  // namespace fetcher
