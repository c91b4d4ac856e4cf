// What a fetcher adds to a plain URL-session data task: 1,000 small GETs over one keep-alive
// connection through fetchers, next to the same through bare data tasks, in one run. Both deliver on
// the main queue, which this thread runs.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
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

std::map<std::string, double>& secondsPerIteration() {
  static std::map<std::string, double> seconds;
  return seconds;
}

double elapsed(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_BareDataTasks(benchmark::State& state) {
  static const auto session = makeSession(nullptr);
  const auto url = *platform::URL::URLWithString(server().url("/small"));
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kSmallRequests; ++i) {
      bool done = false;
      session->dataTaskWithRequest(platform::URLRequest(url), [&](auto data, auto, auto) {
        benchmark::DoNotOptimize(data);
        done = true;
      })->resume();
      if (!platform::RunLoop::main().runUntil([&] { return done; }, kWaitSeconds)) state.SkipWithError("no answer");
    }
    total += elapsed(start);
  }
  secondsPerIteration()["bare"] = total / static_cast<double>(state.iterations());
}

void BM_Fetchers(benchmark::State& state) {
  static const auto forwarder = std::make_shared<Forwarder>();
  static const auto session = makeSession(forwarder);
  const std::string url = server().url("/small");
  double total = 0;
  for (auto _ : state) {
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
    total += elapsed(start);
  }
  secondsPerIteration()["fetcher"] = total / static_cast<double>(state.iterations());
}

void BM_Ratio(benchmark::State& state) {
  for (auto _ : state) {
  }
  const auto& s = secondsPerIteration();
  if (s.contains("bare") && s.contains("fetcher")) {
    const double ratio = s.at("fetcher") / s.at("bare");
    state.counters["fetcher_over_bare"] = ratio;
    std::printf("1,000 small GETs: fetchers %.3f s, bare data tasks %.3f s, ratio %.2f (goal <= 1.5)\n", s.at("fetcher"),
                s.at("bare"), ratio);
  }
}

}  // namespace

BENCHMARK(BM_BareDataTasks)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Fetchers)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Ratio)->Iterations(1);
