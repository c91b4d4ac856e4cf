// URL session throughput against the loopback server, next to the curl tool fetching the same in the
// same run: 1,000 small GETs over one keep-alive connection, and one 50 MB download.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "platform/net/url_session.h"
#include "tests/support/loopback_server.h"

extern char** environ;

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

// Seconds per iteration of each benchmark, for the closing comparison.
std::map<std::string, double>& secondsPerIteration() {
  static std::map<std::string, double> seconds;
  return seconds;
}

void record(benchmark::State& state, const std::string& name, double seconds) {
  secondsPerIteration()[name] = seconds / static_cast<double>(state.iterations());
}

void runCurl(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(kCurlTool));
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, kCurlTool, nullptr, nullptr, argv.data(), environ) != 0) return;
  int status = 0;
  waitpid(pid, &status, 0);
}

double elapsed(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_SessionSmallGets(benchmark::State& state) {
  const auto url = *platform::URL::URLWithString(server().url("/small"));
  double total = 0;
  for (auto _ : state) {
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
    total += elapsed(start);
  }
  record(state, "small-session", total);
  state.SetItemsProcessed(state.iterations() * kSmallRequests);
}
BENCHMARK(BM_SessionSmallGets)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_CurlSmallGets(benchmark::State& state) {
  const auto config = std::filesystem::temp_directory_path() / ("curl-small-" + std::to_string(getpid()) + ".cfg");
  {
    std::ofstream out(config);
    for (int i = 0; i < kSmallRequests; ++i) out << "url = \"" << server().url("/small") << "\"\noutput = \"/dev/null\"\n";
  }
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    runCurl({"-s", "--config", config.string()});
    total += elapsed(start);
  }
  std::filesystem::remove(config);
  record(state, "small-curl", total);
  state.SetItemsProcessed(state.iterations() * kSmallRequests);
}
BENCHMARK(BM_CurlSmallGets)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_SessionLargeDownload(benchmark::State& state) {
  const auto url = *platform::URL::URLWithString(server().url("/large"));
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::promise<std::uintmax_t> answer;
    session()
        ->downloadTaskWithURL(url, [&answer](std::optional<platform::URL> location, auto, auto) {
          std::error_code ec;
          answer.set_value(location ? std::filesystem::file_size(location->path(), ec) : 0);
        })
        ->resume();
    if (answer.get_future().get() != kLargeBytes) state.SkipWithError("incomplete download");
    total += elapsed(start);
  }
  record(state, "large-session", total);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kLargeBytes));
}
BENCHMARK(BM_SessionLargeDownload)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_CurlLargeDownload(benchmark::State& state) {
  const auto file = std::filesystem::temp_directory_path() / ("curl-large-" + std::to_string(getpid()) + ".bin");
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    runCurl({"-s", "-o", file.string(), server().url("/large")});
    total += elapsed(start);
  }
  std::filesystem::remove(file);
  record(state, "large-curl", total);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kLargeBytes));
}
BENCHMARK(BM_CurlLargeDownload)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  auto& seconds = secondsPerIteration();
  for (const char* name : {"small", "large"}) {
    const auto ours = seconds.find(std::string(name) + "-session");
    const auto theirs = seconds.find(std::string(name) + "-curl");
    if (ours == seconds.end() || theirs == seconds.end() || theirs->second <= 0) continue;
    std::printf("%s: URL session %.1f ms, curl %.1f ms, ratio session/curl %.2f\n", name, ours->second * 1000,
                theirs->second * 1000, ours->second / theirs->second);
  }
  return 0;
}
