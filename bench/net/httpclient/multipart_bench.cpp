// Streaming a large file part through the multipart body stream against reading the same file with
// plain read(2), both in 64 KiB steps. The ratio counter is the stream's time over the plain read's.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <vector>

#include "net/httpclient/localized.h"
#include "net/httpclient/multipart.h"

namespace {

// Drains the same temporary file in two ways, by read(2) on a descriptor and as a file part of a
// finalized multipart request whose body stream is pulled. Each reader takes up to 64 KiB at a
// time and returns its byte count, which goes to DoNotOptimize so that the reading is not dropped
// as unused. Two benchmarks time one reader each, and a third runs both per iteration and divides
// the summed times.
constexpr std::size_t kFileSize = 50u << 20;
constexpr std::size_t kChunk = 64u << 10;

const std::string& bigFile() {
  static const std::string path = [] {
    // The process id in the name keeps two runs on one machine from sharing a file.
    const auto p = std::filesystem::temp_directory_path() / ("hc_multipart_bench_" + std::to_string(::getpid()));
    std::ofstream out(p, std::ios::binary);
    std::vector<char> block(1 << 20);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 31);
    // Fifty blocks of 1 MiB make exactly kFileSize, 52,428,800 bytes; a size that is no multiple
    // of the block would overshoot.
    for (std::size_t written = 0; written < kFileSize; written += block.size()) out.write(block.data(), block.size());
    // atexit takes a plain function pointer, so the lambda cannot capture `p` and builds the path
    // again. Keep both expressions the same, or the file stays behind.
    std::atexit([] { std::filesystem::remove(std::filesystem::temp_directory_path() /
                                             ("hc_multipart_bench_" + std::to_string(::getpid()))); });
    return p.string();
  }();
  return path;
}

std::size_t plainRead() {
  std::vector<std::uint8_t> buffer(kChunk);
  const int fd = ::open(bigFile().c_str(), O_RDONLY);
  std::size_t total = 0;
  // Stops at 0 (end of file) and at -1 (error) alike.
  for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) total += static_cast<std::size_t>(n);
  ::close(fd);
  return total;
}

std::size_t multipartRead() {
  httpclient::HCStreamingMultipartFormData form(platform::URLRequest(platform::URL::URLWithString("http://h/u")),
                                                httpclient::NSUTF8StringEncoding);
  if (!form.appendPartWithFileURL(platform::URL::fileURLWithPath(bigFile()), "file", nullptr)) return 0;
  auto request = form.requestByFinalizingMultipartFormData();
  // The stream belongs to `request`, which must stay in scope until the loop below ends.
  auto& stream = *request.HTTPBodyStream();
  stream.open();
  std::vector<std::uint8_t> buffer(kChunk);
  std::size_t total = 0;
  // The total also counts the boundaries and part headers around the file, so it comes out larger
  // than plainRead's.
  for (std::ptrdiff_t n; (n = stream.read(buffer.data(), buffer.size())) > 0;) total += static_cast<std::size_t>(n);
  return total;
}

void BM_PlainRead(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(plainRead());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_PlainRead)->Unit(benchmark::kMillisecond);

void BM_MultipartStream(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(multipartRead());
  // Counts the file's bytes alone, as BM_PlainRead does, so the two throughputs compare directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_MultipartStream)->Unit(benchmark::kMillisecond);

// Both side by side in each iteration, so the ratio shares the machine's state.
void BM_MultipartOverPlainRatio(benchmark::State& state) {
  double plain = 0, multipart = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(plainRead());
    auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(multipartRead());
    auto t2 = std::chrono::steady_clock::now();
    plain += std::chrono::duration<double>(t1 - t0).count();
    multipart += std::chrono::duration<double>(t2 - t1).count();
  }
  // A ratio of sums, not a mean of ratios: 0.2 s plain and 0.3 s multipart in total give 1.5.
  state.counters["ratio"] = multipart / plain;
}
BENCHMARK(BM_MultipartOverPlainRatio)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
