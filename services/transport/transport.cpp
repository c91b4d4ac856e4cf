/*
 * Gives a client events preset with its mapping ID and target, and passes filled events on to a
 * transformer. Both public send methods meet in sendEvent, which copies the event, stamps the copy
 * with the current clock and hands it over with the transport's transformer list and the
 * completion.
 */
#include "services/transport/transport.h"

#include "services/transport/console_log.h"

namespace services {
namespace {

constexpr const char* kCreated = "Transport object created. mappingID:%@ transformers:%@ target:%ld";

}  // namespace

std::shared_ptr<TLMTransport> TLMTransport::initWithMappingID(const std::string& mappingID,
                                                              std::vector<std::shared_ptr<platform::Object>> transformers,
                                                              std::int64_t target,
                                                              std::shared_ptr<TLMTransformer> transformer) {
  if (mappingID.empty() || target < 1) return nullptr;
  if (!transformer) transformer = TLMTransformer::sharedInstance();
  // Written before the return below moves transformers away; afterwards its size could no longer
  // be relied on.
  TLMWriteConsoleLog(kTLMCodeTrace, kTLMTraceLevel, kCreated, mappingID, static_cast<long>(transformers.size()),
                     static_cast<long>(target));
  return std::make_shared<TLMTransport>(mappingID, std::move(transformers), target, std::move(transformer));
}

std::shared_ptr<TLMEvent> TLMTransport::eventForTransport() const {
  return TLMEvent::initWithMappingID(mappingID_, target_);
}

void TLMTransport::sendTelemetryEvent(const std::shared_ptr<TLMEvent>& event, Completion onComplete) {
  // Set on the caller's own event, ahead of the copy in sendEvent, so the copy carries the tier.
  event->setQosTier(TLMEventQoSTelemetry);
  sendEvent(event, std::move(onComplete));
}

void TLMTransport::sendDataEvent(const std::shared_ptr<TLMEvent>& event, Completion onComplete) {
  sendEvent(event, std::move(onComplete));
}

void TLMTransport::sendEvent(const std::shared_ptr<TLMEvent>& event, Completion onComplete) {
  auto copy = event->copy();
  copy->setClockSnapshot(TLMClock::snapshot());
  transformerInstance_->transformEvent(copy, transformers_, std::move(onComplete));
}

}  // namespace services
