/*
 * Checks what the URL cache keeps, for how long and under which policy it serves it, how entries
 * live on disk, and that a session answers from it. Most tests build a response with answer(),
 * store it under the request made by get() for the same URL, and look it up again. Time comes from
 * now_ where a test needs to age entries. A test has a directory of its own, emptied before and
 * removed after, so that nothing kept by one can be found by another.
 */
#include "platform/net/url_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "platform/dispatch/queue.h"
#include "platform/net/url_session.h"
#include "tests/support/loopback_server.h"
#include "tests/support/run_loop_wait.h"

namespace platform {
namespace {

class URLCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep test runs in parallel apart; the removal below
    // clears what an earlier process with the same id may have left.
    dir_ = std::filesystem::temp_directory_path() / ("url_cache_" + std::to_string(::getpid()) + "_" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override {
    // This default belongs to the whole process. Resetting it here covers a test that changed it
    // and then stopped at a failed assertion.
    URLSessionConfiguration::setDefaultTransportSecurity(false, {});
    std::filesystem::remove_all(dir_);
  }

  // The stored argument is the entry's date in seconds since 1970, which lets a test choose the
  // age of an entry.
  static CachedURLResponse answer(const std::string& url, std::vector<std::pair<std::string, std::string>> headers,
                                  const std::string& body, double stored, int status = 200) {
    HTTPHeaders h;
    for (const auto& [n, v] : headers) h.add(n, v);
    return CachedURLResponse(HTTPURLResponse(*URL::URLWithString(url), status, h), Data(body.begin(), body.end()),
                             Date{stored});
  }
  static URLRequest get(const std::string& url) { return URLRequest(URL::URLWithString(url)); }

  std::filesystem::path dir_;
  // The cache reads this through a function that captures the fixture, so a changed value counts
  // from the next lookup on.
  double now_ = 1000000;
};

TEST_F(URLCacheTest, WhatIsKeptAndWhatEachPolicyServes) {
  // The memory limit comes first (1 << 20 is 1,048,576 bytes) and the disk limit second (1 << 22
  // is 4,194,304).
  URLCache cache(1 << 20, 1 << 22, dir_.string(), [this] { return now_; });
  const std::string u = "http://h.example/a";
  cache.storeCachedResponse(answer(u, {{"Cache-Control", "max-age=60"}}, "fresh", now_), get(u));
  cache.storeCachedResponse(answer(u + "ns", {{"Cache-Control", "private, no-store"}}, "x", now_), get(u + "ns"));
  cache.storeCachedResponse(answer(u + "404", {}, "x", now_, 404), get(u + "404"));
  URLRequest post = get(u + "post");
  post.setHTTPMethod("POST");
  cache.storeCachedResponse(answer(u + "post", {}, "x", now_), post);
  // The lifetime is Expires minus Date, 08:50:37 - 08:49:37 = 60 seconds, counted from the time of
  // storing. Measured directly against now_, which lies in January 1970, this Expires would still
  // be ahead at 61 seconds and the entry wrongly served.
  cache.storeCachedResponse(answer(u + "exp", {{"Date", "Sun, 06 Nov 1994 08:49:37 GMT"}, {"Expires", "Sun, 06 Nov 1994 08:50:37 GMT"}},
                                   "expires", now_),
                            get(u + "exp"));
  EXPECT_TRUE(cache.cachedResponseForRequest(get(u)));
  // Nothing is kept for an answer marked no-store, for this 404 or for an answer to a POST.
  for (const auto& missing : {u + "ns", u + "404", u + "post"}) EXPECT_FALSE(cache.cachedResponseForRequest(get(missing))) << missing;

  struct Case {
    std::string url;
    double age;
    URLRequestCachePolicy policy;
    bool served;
  };
  // Both entries live 60 seconds, so 59 is fresh and 61 is stale. The two policies that return
  // cache data serve the stale entry too, while the two that reload serve nothing even at age 0.
  const std::vector<Case> cases = {
      {u, 59, URLRequestCachePolicy::UseProtocolCachePolicy, true},
      {u, 61, URLRequestCachePolicy::UseProtocolCachePolicy, false},
      {u, 61, URLRequestCachePolicy::ReturnCacheDataElseLoad, true},
      {u, 61, URLRequestCachePolicy::ReturnCacheDataDontLoad, true},
      {u, 0, URLRequestCachePolicy::ReloadIgnoringLocalCacheData, false},
      {u, 0, URLRequestCachePolicy::ReloadRevalidatingCacheData, false},
      {u + "exp", 59, URLRequestCachePolicy::UseProtocolCachePolicy, true},
      {u + "exp", 61, URLRequestCachePolicy::UseProtocolCachePolicy, false},
  };
  const double start = now_;
  for (const auto& c : cases) {
    // Counted from the start each time, so the ages of the cases do not add up.
    now_ = start + c.age;
    EXPECT_EQ(static_cast<bool>(cache.responseToServe(get(c.url), c.policy)), c.served) << c.url << " " << c.age;
  }
}

TEST_F(URLCacheTest, EntriesSurviveARestartAreOwnerOnlyAndDamageIsAMiss) {
  const std::string u = "http://h.example/cover.png";
  {
    // The inner scope destroys this cache before the next one opens the directory, so what is
    // found later has come from disk.
    URLCache cache(1 << 20, 1 << 22, dir_.string());
    cache.storeCachedResponse(answer(u, {{"Content-Type", "image/png"}, {"X-Extra", "1"}}, "bytes", 5), get(u));
  }
  struct stat st{};
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  // The mask leaves the permission bits: the directory is open to its owner alone, and so is the
  // file below.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const auto file = dir_ / URLCache::fileNameForURL(u);
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  URLCache reopened(1 << 20, 1 << 22, dir_.string());
  auto cached = reopened.cachedResponseForRequest(get(u));
  ASSERT_TRUE(cached);
  EXPECT_EQ(std::string(cached->data().begin(), cached->data().end()), "bytes");
  EXPECT_EQ(cached->response().MIMEType(), "image/png");
  EXPECT_EQ(cached->response().valueForHTTPHeaderField("X-Extra"), "1");
  // The date of storing is read back, not replaced by the time of reopening; otherwise a restart
  // would make old entries look fresh.
  EXPECT_EQ(cached->storedDate().secondsSince1970, 5);

  for (const std::string& damage : {std::string("PLURLCACHE1\n\xff\xff\xff\x7f{"), std::string("garbage"), std::string()}) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << damage;
    // A cache opened after the damage holds nothing in memory, so its answer depends on the
    // damaged file.
    URLCache fresh(1 << 20, 1 << 22, dir_.string());
    EXPECT_FALSE(fresh.cachedResponseForRequest(get(u)));
    // The damaged file is gone once the lookup has missed. Storing again then has to work, and
    // gives the next round a kept entry to damage.
    EXPECT_FALSE(std::filesystem::exists(file));
    fresh.storeCachedResponse(answer(u, {}, "again", 5), get(u));
  }
}

TEST_F(URLCacheTest, DiskAndMemoryStayWithinTheirCapacities) {
  URLCache cache(10000, 12000, dir_.string());
  const std::string body(150, 'b');
  for (int i = 0; i < 60; ++i) {
    const std::string u = "http://h.example/" + std::to_string(i);
    cache.storeCachedResponse(answer(u, {}, body, i), get(u));
  }
  EXPECT_LE(cache.currentDiskUsage(), 12000u);
  // The lower bound shows that making room does not throw out everything: at least half of the
  // 12,000 bytes stays in use, and the newest entry is still found.
  EXPECT_GT(cache.currentDiskUsage(), 6000u);
  EXPECT_LE(cache.currentMemoryUsage(), 10000u);
  EXPECT_TRUE(cache.cachedResponseForRequest(get("http://h.example/59")));
  // Larger than a twentieth of both capacities: not kept at all.
  cache.storeCachedResponse(answer("http://h.example/big", {}, std::string(500, 'x'), 1), get("http://h.example/big"));
  // A twentieth is 500 bytes of the memory and 600 of the disk capacity. The body alone takes 500,
  // and what is stored beside it brings the entry over.
  EXPECT_FALSE(cache.cachedResponseForRequest(get("http://h.example/big")));
  cache.removeAllCachedResponses();
  EXPECT_EQ(cache.currentDiskUsage(), 0u);
  EXPECT_FALSE(cache.cachedResponseForRequest(get("http://h.example/59")));
}

// A session with the cache: the second GET is answered without the server; "return cache data, do not
// load" with nothing kept fails at once.
TEST_F(URLCacheTest, ASessionServesFromItsCache) {
  // Must come before the configuration is made, since a new configuration takes its permission for
  // plain http from this default.
  URLSessionConfiguration::setDefaultTransportSecurity(true, {});
  auto server = testsupport::LoopbackServer::startHTTP();
  testsupport::Behaviour b;
  b.body = "kept";
  b.headers = {{"Cache-Control", "max-age=600"}};
  server->route("/k", b);
  auto configuration = URLSessionConfiguration::ephemeralSessionConfiguration();
  configuration.setURLCache(std::make_shared<URLCache>(1 << 20, 1 << 22, dir_.string()));
  // Completions on the main queue, where the test reads what they recorded.
  auto session = URLSession::sessionWithConfiguration(configuration, nullptr, DispatchQueue::main());
  std::vector<std::string> bodies;
  std::vector<std::int64_t> codes;
  auto fetch = [&](URLRequest request) {
    session->dataTaskWithRequest(request, [&](std::optional<Data> data, std::optional<HTTPURLResponse>, std::optional<Error> error) {
      bodies.push_back(data ? std::string(data->begin(), data->end()) : "");
      // Code 0 stands for a completion without an error, which keeps codes in step with bodies.
      codes.push_back(error ? error->code : 0);
    })->resume();
  };
  fetch(get(server->url("/k")));
  // The second GET may start only when the first is complete, or there would be no entry for it
  // yet.
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return bodies.size() == 1; }));
  fetch(get(server->url("/k")));
  URLRequest offline = get(server->url("/other"));
  offline.setCachePolicy(URLRequestCachePolicy::ReturnCacheDataDontLoad);
  fetch(offline);
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return bodies.size() == 3; }));
  EXPECT_EQ(bodies[0], "kept");
  EXPECT_EQ(bodies[1], "kept");
  // One request for three tasks: neither the repeated GET nor the one that must not load reached
  // the server.
  EXPECT_EQ(server->requestCount(), 1u);
  EXPECT_EQ(codes, (std::vector<std::int64_t>{0, 0, -1008}));
  // This fixture keeps no list of sessions, so the test ends its own.
  session->invalidateAndCancel();
}

}  // namespace
}  // namespace platform
