// libFuzzer target: any bytes as the "data" column of a stored raw event (and as an event blob of a
// conditional property), as a stored audience filter blob and as stored audience results, read back the
// way the measurement code reads them. Nothing may crash; an event that comes back always carries its
// origin as "_o" and encodes again; result words are only touched where they exist.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "analytics/measurement/audience.h"
#include "analytics/measurement/audience_validation.h"
#include "analytics/measurement/event.h"
#include "analytics/measurement/raw_events.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace analytics;
  const std::vector<std::uint8_t> bytes(data, data + size);
  MSRRecord row{{"rowid", platform::Value(1)},
                {"name", platform::Value("my_event")},
                {"timestamp", platform::Value(1700000000.0)},
                {"metadata_fingerprint", platform::Value(7)},
                {"data", platform::Value(bytes)}};
  if (auto record = rawEventDataFromDictionary(&row, nullptr)) {
    auto event = record->rawEvent();
    if (!event || !event->parameter(kMSROriginParameter)) std::abort();
    if (!event->protoEvent()->protoBuffer()) std::abort();
  }
  if (auto proto = MSRPBEvent::initWithBuffer(bytes)) {
    if (auto event = MSREvent::initWithEventProto(*proto)) {
      if (!event->protoEvent()->protoBuffer()) std::abort();
      (void)event->editEvent();
    }
  }
  MSREventFilter eventRow(1, 70, "my_event", bytes, true, true, true);
  (void)MSREvaluateEventFilterData(eventRow, platform::Dictionary{}, nullptr);
  MSRFilterResult result(1, bytes, bytes);
  MSRAudienceTimestampsCache cache;
  cache.populateCachedTimestamps(&result, 1);
  cache.addEvaluationTimestamp(1700000000.5, eventRow);
  for (std::int32_t f : {0, 63, 64, 70, 4095}) {
    (void)MSRAudience::isFilterResultTrue(&result, f);
    auto updated = MSRAudience::updatedFilterResult(f, 1, &result, true, cache);
    if (!updated || !updated->currentResults() || updated->currentResults()->empty()) std::abort();
  }
  return 0;
}
