// What a fetcher adds to a plain URL-session data task: 1,000 small GETs over one keep-alive
// connection through fetchers, next to the same through bare data tasks, in the same iteration. Both
// deliver on the main queue, which this thread runs.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "net/fetcher/session_fetcher.h"
#include "platform/dispatch/run_loop.h"
#include "tests/support/loopback_server.h"

namespace {

constexpr int kSmallRequests = 1000;
constexpr double kWaitSeconds = 30;

testsupport::LoopbackServer& server() {
  static const auto instance = [] {
    auto s = testsupport::LoopbackServer::startHTTP();
    s->route("/small", testsupport::Behaviour{.body = std::string(200, 's')});
    return s;
  }();
  return *instance;
}

// Hands the session's events to the fetcher of the moment (the fetches run one after another), as a
// service's dispatcher does for a shared session.
class Forwarder : public platform::URLSessionDelegate {
 public:
  std::shared_ptr<fetcher::HFSessionFetcher> current;
  void didReceiveResponse(const SessionPtr& s, const DataTaskPtr& t, const platform::HTTPURLResponse& r,
                          std::function<void(platform::URLSessionResponseDisposition)> h) override {
    current->didReceiveResponse(s, t, r, std::move(h));
  }
  void didReceiveData(const SessionPtr& s, const DataTaskPtr& t, const platform::Data& d) override {
    current->didReceiveData(s, t, d);
  }
  void didCompleteWithError(const SessionPtr& s, const TaskPtr& t, const std::optional<platform::Error>& e) override {
    current->didCompleteWithError(s, t, e);
  }
};

std::shared_ptr<platform::URLSession> makeSession(std::shared_ptr<platform::URLSessionDelegate> delegate) {
  auto configuration = platform::URLSessionConfiguration::ephemeralSessionConfiguration();
  configuration.setAllowsInsecureHTTP(true);
  return platform::URLSession::sessionWithConfiguration(configuration, std::move(delegate), platform::DispatchQueue::main());
}

double elapsed(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Seconds for the small GETs through bare data tasks on one session.
double bareDataTasks(benchmark::State& state) {
  static const auto session = makeSession(nullptr);
  const auto url = *platform::URL::URLWithString(server().url("/small"));
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kSmallRequests; ++i) {
    bool done = false;
    session->dataTaskWithRequest(platform::URLRequest(url), [&](auto data, auto, auto) {
      benchmark::DoNotOptimize(data);
      done = true;
    })->resume();
    if (!platform::RunLoop::main().runUntil([&] { return done; }, kWaitSeconds)) state.SkipWithError("no answer");
  }
  return elapsed(start);
}

// Seconds for the same GETs through one fetcher each.
double fetchers(benchmark::State& state) {
  static const auto forwarder = std::make_shared<Forwarder>();
  static const auto session = makeSession(forwarder);
  const std::string url = server().url("/small");
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kSmallRequests; ++i) {
    auto fetcher = fetcher::HFSessionFetcher::fetcherWithURLString(url);
    fetcher->setSession(session);
    fetcher->setSkipBackgroundTask(true);
    forwarder->current = fetcher;
    bool done = false;
    fetcher->beginFetchWithCompletionHandler([&](auto data, auto) {
      benchmark::DoNotOptimize(data);
      done = true;
    });
    if (!platform::RunLoop::main().runUntil([&] { return done; }, kWaitSeconds)) state.SkipWithError("no answer");
  }
  return elapsed(start);
}

// Each iteration runs both sides back to back (in turn first), so every repetition reports the ratio of
// its own times: `fetcher_over_bare` (goal <= 1.5), next to the seconds of each side per iteration.
void BM_FetchersAgainstBareDataTasks(benchmark::State& state) {
  double bare = 0;
  double fetched = 0;
  bool fetchersFirst = false;
  for (auto _ : state) {
    if (fetchersFirst) {
      fetched += fetchers(state);
      bare += bareDataTasks(state);
    } else {
      bare += bareDataTasks(state);
      fetched += fetchers(state);
    }
    fetchersFirst = !fetchersFirst;
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["bare_s"] = bare / iterations;
  state.counters["fetcher_s"] = fetched / iterations;
  if (bare > 0) state.counters["fetcher_over_bare"] = fetched / bare;
}

}  // namespace

BENCHMARK(BM_FetchersAgainstBareDataTasks)->Unit(benchmark::kMillisecond)->Iterations(3);
