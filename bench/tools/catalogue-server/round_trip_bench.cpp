// Round trips to the stand-in catalogue over loopback on one kept-alive connection: a small signed GET
// and a history post, each timed alone, with the server's sockets sending at once (the default) against
// the baseline of Nagle's algorithm left on, where an answer's second write waits for the client's
// delayed acknowledgement. The client sends without delay, as the application's does. Each benchmark
// reports the median and the worst round trip of its run in milliseconds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/tools/catalogue-server/signed_client.h"
#include "tools/catalogue-server/catalogue_server.h"

namespace {

using catalogue::CatalogueServer;
using catalogue::ServerOptions;
using catalogue::testing::Session;
using catalogue::testing::SignedClient;
using Clock = std::chrono::steady_clock;

constexpr int kRoundTrips = 1000;

enum Kind { kSmallGet, kHistoryPost };

std::string historyPost(int64_t listened) {
  nlohmann::json entry = {{"book", "1001"}, {"time", listened}, {"cp", {{"chapter", 1}, {"position", 500}}}};
  return nlohmann::json{{"msg", "histories"}, {"histories", nlohmann::json::array({entry})}}.dump();
}

void roundTrips(benchmark::State& state, Kind kind) {
  ServerOptions options;
  options.tcpNoDelay = state.range(0) != 0;
  CatalogueServer server(std::make_shared<catalogue::CatalogueState>(), options);
  SignedClient client(server.start());
  client.http().set_keep_alive(true);
  client.http().set_tcp_nodelay(true);
  const Session user = client.registerUser();
  std::vector<double> millis;
  millis.reserve(kRoundTrips);
  int64_t listened = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    const auto answer = kind == kSmallGet ? client.get("getgenres", {{"syslang", "en"}}, user)
                                          : client.post("postUserHistory", historyPost(listened += 1000), user);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!answer || answer->status != 200) {
      state.SkipWithError("the catalogue did not answer 200");
      break;
    }
    state.SetIterationTime(seconds);
    millis.push_back(seconds * 1000);
  }
  if (millis.empty()) return;
  std::sort(millis.begin(), millis.end());
  state.counters["median_ms"] = millis[millis.size() / 2];
  state.counters["worst_ms"] = millis.back();
  server.stop();
}

void BM_SmallGet(benchmark::State& state) { roundTrips(state, kSmallGet); }
void BM_HistoryPost(benchmark::State& state) { roundTrips(state, kHistoryPost); }

// Argument: 1 = sockets send at once (the server's setting), 0 = Nagle's algorithm on (the baseline).
BENCHMARK(BM_SmallGet)->ArgName("nodelay")->Arg(1)->Arg(0)->Iterations(kRoundTrips)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HistoryPost)->ArgName("nodelay")->Arg(1)->Arg(0)->Iterations(kRoundTrips)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
