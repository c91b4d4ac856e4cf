// TLMTransformer: runs a sent event through the transport's transformers and hands the result to the
// storage registered for its target, inside the background task "TLMTransformer".
// Every transformer gets the event as it was sent, not the previous transformer's result (the transport
// is specified so; nothing in this system registers a transformer). A send for a target with no storage
// completes with NO and an error, so the sender never waits for ever.
// Threads: any thread; the work runs on the serial writing queue, completions on the storage's queue.
#pragma once

#include <memory>
#include <vector>

#include "platform/system/application.h"
#include "services/transport/registrar.h"

namespace services {

// An object that can change or drop (null) an event before it is stored.
class TLMEventTransformer {
 public:
  virtual ~TLMEventTransformer() = default;
  virtual std::shared_ptr<TLMEvent> transformTLMEvent(const std::shared_ptr<TLMEvent>& event) = 0;
};

class TLMTransformer : public TLMLifecycleProtocol {
 public:
  static constexpr const char* kQueueLabel = "com.zuderu.TLMTransformer";
  static constexpr const char* kBackgroundTaskName = "TLMTransformer";
  static constexpr const char* kErrorDomain = "TLMTransformer";

  static std::shared_ptr<TLMTransformer> sharedInstance();
  TLMTransformer(std::shared_ptr<platform::Application> application, std::shared_ptr<TLMRegistrar> registrar);

  // Transformers are any objects; those that are no TLMEventTransformer stop the event (logged).
  void transformEvent(const std::shared_ptr<TLMEvent>& event,
                      const std::vector<std::shared_ptr<platform::Object>>& transformers,
                      TLMStorageProtocol::StoreCompletion onComplete);
  // Waits until queued work is done.
  void appWillTerminate(platform::Application& application) override;

 private:
  std::shared_ptr<platform::DispatchQueue> eventWritingQueue_;
  std::shared_ptr<platform::Application> application_;
  std::shared_ptr<TLMRegistrar> registrar_;
};

}  // namespace services
