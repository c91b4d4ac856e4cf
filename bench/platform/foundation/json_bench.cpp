// JSON parse of a 1 MB catalogue-like document: the platform reader (Values) against nlohmann's own
// document parse of the same bytes, as the reference rate.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "platform/foundation/format.h"
#include "platform/foundation/json.h"

namespace {

// A lower bound, not an exact size: the build loop stops after the first book that takes the text
// to 1,048,576 bytes or beyond, so the document ends up slightly larger.
constexpr std::size_t kDocumentSize = 1 << 20;

// Built on the first call and kept for the process. Both benchmarks fetch it before their timed
// loop, so neither times the building.
const std::string& document() {
  static const std::string text = [] {
    std::string s = R"({"msg":"ok","books":[)";
    for (int i = 0; s.size() < kDocumentSize; ++i) {
      if (i > 0) s += ',';
      s += platform::format(
          R"({"id":%d,"title":"Book %d \u00e9t\u00e9","author":{"id":%d,"name":"Author %d"},"rating":%.2f,)"
          R"("starred":%s,"cover":null,"url":"https:\/\/example.test\/b\/%d","chapters":[)",
          i, i, i % 97, i % 97, (i % 50) / 10.0, i % 2 ? "true" : "false", i);
      for (int c = 0; c < 4; ++c) {
        // For i = 9 and c = 2 this gives index 2, duration "03:05" (65 % 60 = 5) and start 18000.
        // The LL makes the product 64-bit, as %lld requires.
        s += platform::format(R"(%s{"index":%d,"duration":"%02d:%02d","start":%lld})", c ? "," : "", c, c + 1,
                              (i * 7 + c) % 60, 1000LL * c * i);
      }
      s += "]}";
    }
    return s + "]}";
  }();
  return text;
}

void PlatformParseJSON(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    platform::Value v = platform::parseJSON(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(PlatformParseJSON)->Unit(benchmark::kMillisecond);

void NlohmannParseJSON(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    nlohmann::json v = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(NlohmannParseJSON)->Unit(benchmark::kMillisecond);

}  // namespace
