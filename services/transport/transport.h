// TLMTransport: the front through which a client hands events of one (mapping ID, target) pair to the
// event transport. Sending works on a copy stamped with a clock snapshot; the client keeps its event.
// Threads: any thread; the hand-over to the transformer is synchronous, the rest is queued.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "services/transport/event.h"
#include "services/transport/transformer.h"

namespace services {

class TLMTransport {
 public:
  using Completion = TLMStorageProtocol::StoreCompletion;

  // Null for an empty mapping ID or a target below 1.
  static std::shared_ptr<TLMTransport> initWithMappingID(const std::string& mappingID,
                                                         std::vector<std::shared_ptr<platform::Object>> transformers,
                                                         std::int64_t target,
                                                         std::shared_ptr<TLMTransformer> transformer = nullptr);

  std::shared_ptr<TLMEvent> eventForTransport() const;
  // Tier 1 whatever the caller set.
  void sendTelemetryEvent(const std::shared_ptr<TLMEvent>& event, Completion onComplete = nullptr);
  // The caller's tier.
  void sendDataEvent(const std::shared_ptr<TLMEvent>& event, Completion onComplete = nullptr);

  const std::string& mappingID() const { return mappingID_; }
  std::int64_t target() const { return target_; }
  const std::vector<std::shared_ptr<platform::Object>>& transformers() const { return transformers_; }

  // Private; public for make_shared.
  TLMTransport(std::string mappingID, std::vector<std::shared_ptr<platform::Object>> transformers, std::int64_t target,
               std::shared_ptr<TLMTransformer> transformer)
      : mappingID_(std::move(mappingID)), transformers_(std::move(transformers)), target_(target),
        transformerInstance_(std::move(transformer)) {}

 private:
  void sendEvent(const std::shared_ptr<TLMEvent>& event, Completion onComplete);

  std::string mappingID_;
  std::vector<std::shared_ptr<platform::Object>> transformers_;
  std::int64_t target_;
  std::shared_ptr<TLMTransformer> transformerInstance_;
};

}  // namespace services
