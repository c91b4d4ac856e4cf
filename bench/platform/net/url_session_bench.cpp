// URL session throughput against the loopback server, next to the curl tool fetching the same in the
// same iteration: 1,000 small GETs over one keep-alive connection, and one 50 MB download; each
// repetition reports its own ratio (`session_over_curl`).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "platform/net/url_session.h"
#include "tests/support/loopback_server.h"
#include "tests/support/spawn.h"

namespace {

constexpr int kSmallRequests = 1000;
constexpr std::size_t kLargeBytes = 50 * 1024 * 1024;
constexpr const char* kCurlTool = "curl";

testsupport::LoopbackServer& server() {
  static const auto instance = [] {
    auto s = testsupport::LoopbackServer::startHTTP();
    s->route("/small", testsupport::Behaviour{.body = std::string(200, 's')});
    s->route("/large", testsupport::Behaviour{.body = std::string(kLargeBytes, 'L'),
                                              .contentType = "application/octet-stream"});
    return s;
  }();
  return *instance;
}

std::shared_ptr<platform::URLSession> session() {
  static const auto instance = [] {
    auto configuration = platform::URLSessionConfiguration::ephemeralSessionConfiguration();
    configuration.setAllowsInsecureHTTP(true);
    return platform::URLSession::sessionWithConfiguration(configuration);
  }();
  return instance;
}

// curl with `arguments`, through the test kit (its standard error, if any, is passed on).
void runCurl(const std::vector<std::string>& arguments, benchmark::State& state) {
  std::vector<std::string> args{kCurlTool};
  args.insert(args.end(), arguments.begin(), arguments.end());
  testspawn::SpawnOptions options;
  options.searchPath = true;
  if (!testspawn::run(kCurlTool, args, options).exited(0)) state.SkipWithError("curl failed");
}

double elapsed(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double sessionSmallGets() {
  const auto url = *platform::URL::URLWithString(server().url("/small"));
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kSmallRequests; ++i) {
    std::promise<std::size_t> answer;
    session()
        ->dataTaskWithURL(url, [&answer](std::optional<platform::Data> data, auto, auto) {
          answer.set_value(data ? data->size() : 0);
        })
        ->resume();
    benchmark::DoNotOptimize(answer.get_future().get());
  }
  return elapsed(start);
}

double curlSmallGets(const std::filesystem::path& config, benchmark::State& state) {
  const auto start = std::chrono::steady_clock::now();
  runCurl({"-s", "--config", config.string()}, state);
  return elapsed(start);
}

double sessionLargeDownload(benchmark::State& state) {
  const auto url = *platform::URL::URLWithString(server().url("/large"));
  const auto start = std::chrono::steady_clock::now();
  std::promise<std::uintmax_t> answer;
  session()
      ->downloadTaskWithURL(url, [&answer](std::optional<platform::URL> location, auto, auto) {
        std::error_code ec;
        answer.set_value(location ? std::filesystem::file_size(location->path(), ec) : 0);
      })
      ->resume();
  if (answer.get_future().get() != kLargeBytes) state.SkipWithError("incomplete download");
  return elapsed(start);
}

double curlLargeDownload(const std::filesystem::path& file, benchmark::State& state) {
  const auto start = std::chrono::steady_clock::now();
  runCurl({"-s", "-o", file.string(), server().url("/large")}, state);
  return elapsed(start);
}

// Each iteration runs both sides back to back (in turn first), so every repetition reports the ratio of
// its own times: `session_over_curl`, next to the seconds of each side per iteration.
template <typename Session, typename Curl>
void compare(benchmark::State& state, Session ours, Curl theirs) {
  double sessionSeconds = 0;
  double curlSeconds = 0;
  bool curlFirst = false;
  for (auto _ : state) {
    if (curlFirst) {
      curlSeconds += theirs();
      sessionSeconds += ours();
    } else {
      sessionSeconds += ours();
      curlSeconds += theirs();
    }
    curlFirst = !curlFirst;
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["session_s"] = sessionSeconds / iterations;
  state.counters["curl_s"] = curlSeconds / iterations;
  if (curlSeconds > 0) state.counters["session_over_curl"] = sessionSeconds / curlSeconds;
}

void BM_SmallGets(benchmark::State& state) {
  const auto config = std::filesystem::temp_directory_path() / ("curl-small-" + std::to_string(getpid()) + ".cfg");
  {
    std::ofstream out(config);
    for (int i = 0; i < kSmallRequests; ++i) out << "url = \"" << server().url("/small") << "\"\noutput = \"/dev/null\"\n";
  }
  compare(state, [] { return sessionSmallGets(); }, [&] { return curlSmallGets(config, state); });
  std::filesystem::remove(config);
  state.SetItemsProcessed(state.iterations() * kSmallRequests * 2);
}
BENCHMARK(BM_SmallGets)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_LargeDownload(benchmark::State& state) {
  const auto file = std::filesystem::temp_directory_path() / ("curl-large-" + std::to_string(getpid()) + ".bin");
  compare(state, [&] { return sessionLargeDownload(state); }, [&] { return curlLargeDownload(file, state); });
  std::filesystem::remove(file);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kLargeBytes) * 2);
}
BENCHMARK(BM_LargeDownload)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
