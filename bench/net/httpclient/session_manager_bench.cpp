// 1,000 small GETs through HCHTTPSessionManager with the JSON response serialiser, against bare
// platform::URLSession data tasks followed by the same JSON parse, side by side in one run against one
// loopback server. The ratio counter is the manager's time over the bare session's.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "net/httpclient/http_session_manager.h"
#include "platform/dispatch/run_loop.h"
#include "platform/foundation/json.h"
#include "tests/support/loopback_server.h"

namespace {

// Both sides start all 1,000 requests before waiting for the first answer, then return the seconds
// until the last one is handled. They wait differently: viaManager runs the main run loop until
// its handlers have counted every request, while viaSession sleeps on a condition variable that
// the last handler signals. Answers with the expected id go into two process-wide tallies, from
// which the benchmark works out the share that succeeded.
constexpr int kRequests = 1000;
// Never reset, so they add up over the iterations: three clean ones leave 3,000 in each, and "ok"
// is 6,000 / (2 * 1,000 * 3) = 1. One bad answer among them gives 5,999 / 6,000.
std::atomic<long> sessionOK{0}, managerOK{0};
constexpr const char* kBody = R"({"id":7,"title":"Walden","authors":["H. D. Thoreau"],"free":true})";

testsupport::LoopbackServer& server() {
  static auto s = [] {
    platform::URLSessionConfiguration::setDefaultTransportSecurity(true, {});
    auto server = testsupport::LoopbackServer::startHTTP();
    server->route("/book", testsupport::Behaviour{.body = kBody, .contentType = "application/json"});
    return server;
  }();
  return *s;
}

double viaManager(httpclient::HCHTTPSessionManager& manager) {
  // Neither atomic nor locked, which relies on the handlers running on this thread, inside the run
  // loop below.
  int done = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRequests; ++i) {
    manager.GET(server().url("/book"), platform::Value(), {}, nullptr,
                [&done](const auto&, const platform::Value& object) {
                  ++done;
                  // A wrong id still counts as done, as does a failure in the other handler, so
                  // bad answers lower "ok" but do not hold up the wait.
                  if (object["id"].intValue() == 7) ++managerOK;
                },
                [&done](const auto&, const auto&) { ++done; });
  }
  platform::RunLoop::main().runUntil([&] { return done == kRequests; }, 120);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double viaSession(platform::URLSession& session) {
  // Guards `done`, which the completion handlers and the waiting thread share.
  std::mutex mutex;
  std::condition_variable all;
  int done = 0;
  const auto url = *platform::URL::URLWithString(server().url("/book"));
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRequests; ++i) {
    session.dataTaskWithURL(url, [&](std::optional<platform::Data> data, auto, auto) {
             // A request without data skips the parse but is still counted below, or the wait
             // would not end.
             const auto object = data ? platform::parseJSON(*data) : platform::Value();
             if (object["id"].intValue() == 7) ++sessionOK;
             // Taken after the parse, so parsing is not serialised by the lock. Notifying while
             // holding it keeps the waiter from returning and destroying `mutex` and `all`, both
             // on its stack, before notify_one is through.
             std::lock_guard lock(mutex);
             if (++done == kRequests) all.notify_one();
           })->resume();
  }
  std::unique_lock lock(mutex);
  // The predicate is tested before sleeping, so a signal sent before this line is not missed.
  all.wait(lock, [&] { return done == kRequests; });
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_ManagerOverSessionRatio(benchmark::State& state) {
  server();  // first: it allows plain http for the sessions made below
  auto manager = httpclient::HCHTTPSessionManager::manager();
  auto session = platform::URLSession::sessionWithConfiguration(platform::URLSessionConfiguration::defaultSessionConfiguration());
  double managerTime = 0, sessionTime = 0;
  for (auto _ : state) {
    sessionTime += viaSession(*session);
    managerTime += viaManager(*manager);
  }
  state.counters["manager_s"] = managerTime / static_cast<double>(state.iterations());
  state.counters["session_s"] = sessionTime / static_cast<double>(state.iterations());
  state.counters["ratio"] = managerTime / sessionTime;
  // Every request must have succeeded for the times to mean anything.
  state.counters["ok"] = static_cast<double>(sessionOK + managerOK) / (2.0 * kRequests * static_cast<double>(state.iterations()));
  session->invalidateAndCancel();
}
BENCHMARK(BM_ManagerOverSessionRatio)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
