// URL session throughput against the loopback server, next to libcurl fetching the same in the same
// iteration: 1,000 small GETs over one keep-alive connection, and one 50 MB download to a file; each
// repetition reports its own ratio (`session_over_curl`). The baseline is libcurl in this process with
// one easy handle reused throughout, as a client of it would: no process start-up and no new
// connection in its times.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <unistd.h>

#include <cstdio>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "platform/net/url_session.h"
#include "tests/support/loopback_server.h"

namespace {

constexpr int kSmallRequests = 1000;
constexpr std::size_t kLargeBytes = 50 * 1024 * 1024;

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

// One libcurl handle for the whole run: its connection stays open between transfers.
CURL* curlHandle() {
  static CURL* const handle = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return curl_easy_init();
  }();
  return handle;
}

std::size_t countBytes(char*, std::size_t size, std::size_t count, void* total) {
  *static_cast<std::size_t*>(total) += size * count;
  return size * count;
}

std::size_t writeToFile(char* bytes, std::size_t size, std::size_t count, void* file) {
  return std::fwrite(bytes, size, count, static_cast<std::FILE*>(file)) * size;
}

// A GET of `url` on the shared handle, its body handed to `write`; whether it succeeded with 200.
bool curlGet(const std::string& url, curl_write_callback write, void* sink) {
  CURL* handle = curlHandle();
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, write);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, sink);
  if (curl_easy_perform(handle) != CURLE_OK) return false;
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  return status == 200;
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

double curlSmallGets(benchmark::State& state) {
  const std::string url = server().url("/small");
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kSmallRequests; ++i) {
    std::size_t bytes = 0;
    if (!curlGet(url, &countBytes, &bytes) || bytes != 200) state.SkipWithError("libcurl failed");
  }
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

// Into a file, as the session's download task delivers it.
double curlLargeDownload(const std::filesystem::path& file, benchmark::State& state) {
  const auto start = std::chrono::steady_clock::now();
  std::FILE* out = std::fopen(file.c_str(), "wb");
  const bool fetched = out != nullptr && curlGet(server().url("/large"), &writeToFile, out);
  if (out != nullptr) std::fclose(out);
  std::error_code ec;
  if (!fetched || std::filesystem::file_size(file, ec) != kLargeBytes) state.SkipWithError("libcurl failed");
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
  compare(state, [] { return sessionSmallGets(); }, [&] { return curlSmallGets(state); });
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
