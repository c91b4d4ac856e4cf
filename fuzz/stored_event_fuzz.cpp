// libFuzzer target: any bytes as the "data" column of a stored raw event (and as an event blob of a
// conditional property), read back the way the measurement code reads them. Nothing may crash; an
// event that comes back always carries its origin as "_o" and encodes again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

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
  return 0;
}
