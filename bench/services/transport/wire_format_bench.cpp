// Building the upload body for a batch of 500 events (grouping, the in-memory messages, nanopb encoding
// and gzip) against gzip alone over the already encoded bytes of the same batch, in one run.

#include <benchmark/benchmark.h>

#include "services/transport/wire_format.h"

namespace {

using namespace services;

constexpr int kEvents = 500;
constexpr std::size_t kPayloadBytes = 200;

TLMCEvents makeBatch() {
  TLMCEvents events;
  for (int i = 0; i < kEvents; ++i) {
    auto event = TLMEvent::initWithMappingID(i % 2 ? "137" : "1206", TLMTargetFLL);
    platform::Data payload(kPayloadBytes);
    for (std::size_t b = 0; b < payload.size(); ++b) payload[b] = static_cast<std::uint8_t>((b * 31 + i) % 251);
    event->setSerializedDataObjectBytes(std::move(payload));
    event->setClockSnapshot(std::make_shared<TLMClock>(1700000000000 + i, -18000, 0, std::int64_t(i) * 1'000'000));
    events.push_back(std::move(event));
  }
  return events;
}

void BM_BuildUploadBody(benchmark::State& state) {
  const TLMCEvents events = makeBatch();
  for (auto _ : state) {
    const platform::Data encoded = TLMCConstructRequestProtoWithEvents(events);
    auto zipped = TLMCCompressionHelper::gzippedData(encoded);
    benchmark::DoNotOptimize(zipped);
  }
}
BENCHMARK(BM_BuildUploadBody)->Unit(benchmark::kMicrosecond);

void BM_GzipEncodedBodyBaseline(benchmark::State& state) {
  const platform::Data encoded = TLMCConstructRequestProtoWithEvents(makeBatch());
  for (auto _ : state) {
    auto zipped = TLMCCompressionHelper::gzippedData(encoded);
    benchmark::DoNotOptimize(zipped);
  }
}
BENCHMARK(BM_GzipEncodedBodyBaseline)->Unit(benchmark::kMicrosecond);

}  // namespace
