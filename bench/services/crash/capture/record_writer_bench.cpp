// 100,000 record lines through the writer against one plain `write` per line of the same final bytes,
// in the same run. The buffered writer is what breadcrumbs use; the unbuffered one is the crash path's
// (one `write` per token, by design).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "services/crash/capture/record_file.h"

namespace {

constexpr int kLines = 100000;
constexpr const char* kMessage = "breadcrumb line number";

std::string benchPath() { return "/tmp/crs-bench-" + std::to_string(::getpid()) + ".crsrecord"; }

void writeLine(crash::CRSFile* file, int i) {
  crash::CRSFileBeginSection(file, crash::kCRSSectionLog);
  crash::CRSFileBeginObject(file);
  crash::CRSFileWriteKeyUnsigned(file, "time", 1700000000000ull + static_cast<unsigned>(i));
  crash::CRSFileWriteKeyHexString(file, "msg", kMessage);
  crash::CRSFileEndObject(file);
  crash::CRSFileEndSection(file);
}

// The same bytes the writer produces, one string per line.
std::vector<std::string> plainLines() {
  std::vector<std::string> lines;
  lines.reserve(kLines);
  const std::string hex = crash::CRSDataHex(kMessage);
  for (int i = 0; i < kLines; ++i) {
    lines.push_back("{\"log\":{\"time\":" + std::to_string(1700000000000ull + static_cast<unsigned>(i)) +
                    ",\"msg\":\"" + hex + "\"}}\n");
  }
  return lines;
}

void BM_PlainWritePerLine(benchmark::State& state) {
  const std::vector<std::string> lines = plainLines();
  const std::string path = benchPath();
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    for (const std::string& line : lines) benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
    ::close(fd);
  }
  ::unlink(path.c_str());
}
BENCHMARK(BM_PlainWritePerLine)->Unit(benchmark::kMillisecond);

void BM_RecordWriter(benchmark::State& state) {
  const bool buffered = state.range(0) != 0;
  const std::string path = benchPath();
  for (auto _ : state) {
    crash::CRSFile file;
    if (!crash::CRSFileInitWithPathMode(&file, path.c_str(), false, buffered)) {
      state.SkipWithError("cannot open the bench file");
      break;
    }
    for (int i = 0; i < kLines; ++i) writeLine(&file, i);
    (void)crash::CRSFileClose(&file);
  }
  ::unlink(path.c_str());
}
BENCHMARK(BM_RecordWriter)->Arg(1)->Arg(0)->ArgName("buffered")->Unit(benchmark::kMillisecond);

}  // namespace
