// libFuzzer target: any bytes as the experiment server's answer, an audience definition and an audience
// result, read the way the measurement code reads them. Nothing may crash; every bit-set word index
// stays within the words present.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "analytics/bundle/audience.h"
#include "analytics/bundle/experiments.h"
#include "analytics/database/database.h"
#include "analytics/messages/accessors.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace analytics;
  const std::vector<std::uint8_t> bytes(data, data + size);
  if (auto response = MSRPBExperimentResponse::initWithBuffer(bytes)) {
    MSRExperimentAnswer answer = MSRReadExperimentResponse(*response);
    for (const auto& snapshot : answer.snapshots) {
      if (snapshot.sdkName.empty()) std::abort();
      for (const auto& experiment : snapshot.experiments) {
        for (const auto& [name, flag] : experiment.flags) (void)MSRPBFlagValue(flag.get());
      }
    }
  }
  if (auto result = MSRPBResultData::initWithBuffer(bytes)) {
    MSRFilterBits bits = MSRFilterBitsFromResultData(*result);
    if (bits.status.size() != bits.results.size()) std::abort();
    for (std::int32_t f = 0; f < static_cast<std::int32_t>(bits.status.size() * 64) && f < 4096; ++f) {
      (void)MSRFilterResultOf(bits, f);
    }
  }
  if (auto param = MSRPBEventParam::initWithBuffer(bytes)) {
    (void)MSREventParametersFromProto(param.get(), false, nullptr);
  }
  return 0;
}
