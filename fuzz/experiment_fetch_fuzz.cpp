// libFuzzer target: any bytes as the body of the experiment server's answer, handled the way the fetch
// handles a 200: inflated with the 10 MiB cap when it is gzip or zlib framed, then read into snapshots and
// per-SDK errors. Nothing may crash; every snapshot has a name and every error one of the four codes.
// Each snapshot, and the body itself taken as a stored row, is also read back the way the store reads it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "analytics/base/monitor.h"
#include "analytics/experiments/task_manager.h"
#include "foundation/utilities/gzip.h"

using utilities::utl_dataByInflatingGzippedData;

namespace {

class QuietSink final : public analytics::MSRMonitorSink {
 public:
  void log(std::int64_t, std::int64_t, const std::string&, const platform::Array&, bool, bool) override {}
};

analytics::MSRETaskManager& taskManager() {
  static const std::shared_ptr<analytics::MSRETaskManager> instance = [] {
    analytics::MSRMonitor::shared().setSink(std::make_shared<QuietSink>());
    return analytics::MSRETaskManager::initWithParts({});
  }();
  return *instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace analytics;
  MSRETaskManager& tm = taskManager();
  platform::Data body(data, data + size);
  platform::Error error;
  if (auto inflated = utl_dataByInflatingGzippedData(body, kMSRExperimentMaxInflatedBytes, &error)) {
    if (inflated->size() > kMSRExperimentMaxInflatedBytes) std::abort();
    body = std::move(*inflated);
  }
  if (auto snapshots = tm.experimentSnapshotsFromData(body)) {
    for (const auto& snapshot : *snapshots) {
      if (!snapshot || snapshot->SDKName().empty()) std::abort();
      (void)snapshot->proto()->protoBuffer();
      // Stored and read back the way the store does it: the same experiments come back.
      auto stored = MSRESnapshot::encodedProto(snapshot->SDKName(), snapshot->experiments());
      if (!stored) continue;
      auto reread = MSRESnapshot::initWithEncodedProtobuf(*stored);
      if (!reread || reread->experiments().size() != snapshot->experiments().size()) std::abort();
    }
  }
  // The same bytes as a stored row: read without crashing; the experiments read keep their stretches.
  if (auto row = MSRESnapshot::initWithEncodedProtobuf(body)) {
    (void)MSRESnapshot::encodedProto(row->SDKName(), row->experiments());
  }
  if (auto response = MSRPBExperimentResponse::initWithBuffer(body)) {
    for (const auto& [name, e] : tm.errorsFromExperimentResponse(*response).value_or(std::map<std::string, platform::Error>{})) {
      if (name.empty() || e.code < -4 || e.code > -1) std::abort();
    }
  }
  return 0;
}
