/*
 * Takes an event through its transformers on a serial queue and passes the result to the storage
 * found in the registrar. A background task is begun before the work is queued and ended by the
 * completion wrapper, so each way out of the queued block has to call that wrapper or hand it on.
 * Failures before storage report false.
 */
#include "services/transport/transformer.h"

#include "services/transport/console_log.h"

namespace services {
namespace {

constexpr const char* kNoTransformOperation = "Transformer doesn't implement transformTLMEvent: %@";
constexpr const char* kApplying = "Applying a transformer to event %@";
constexpr const char* kNoStorageFormat = "No storage is registered for target %ld.";

}  // namespace

std::shared_ptr<TLMTransformer> TLMTransformer::sharedInstance() {
  static auto instance = std::make_shared<TLMTransformer>(platform::Application::shared(), TLMRegistrar::sharedInstance());
  return instance;
}

TLMTransformer::TLMTransformer(std::shared_ptr<platform::Application> application,
                               std::shared_ptr<TLMRegistrar> registrar)
    : eventWritingQueue_(platform::DispatchQueue::serial(kQueueLabel)),
      application_(std::move(application)),
      registrar_(std::move(registrar)) {}

void TLMTransformer::transformEvent(const std::shared_ptr<TLMEvent>& event,
                                    const std::vector<std::shared_ptr<platform::Object>>& transformers,
                                    TLMStorageProtocol::StoreCompletion onComplete) {
  auto application = application_;
  // Shared because the expiration handler is created before beginBackgroundTask has returned the
  // identifier it needs to end.
  auto task = std::make_shared<platform::BackgroundTaskIdentifier>(platform::kBackgroundTaskInvalid);
  *task = application->beginBackgroundTask(kBackgroundTaskName, [application, task] {
    application->endBackgroundTask(*task);
  });
  auto completion = [application, task, onComplete](bool wasWritten, std::optional<platform::Error> error) {
    // The caller's completion runs before the task is ended, so its work is still covered by the
    // background task.
    if (onComplete) onComplete(wasWritten, std::move(error));
    application->endBackgroundTask(*task);
  };
  auto registrar = registrar_;
  eventWritingQueue_->async([event, transformers, completion, registrar] {
    std::shared_ptr<TLMEvent> result = event;
    for (const auto& object : transformers) {
      auto transformer = std::dynamic_pointer_cast<TLMEventTransformer>(object);
      if (!transformer) {
        TLMWriteConsoleLog(kTLMCodeTransformer, kTLMConsoleLevel, kNoTransformOperation,
                           object ? object->description() : std::string("(null)"));
        // Stops at the first object of the wrong type; later transformers don't run and nothing is
        // stored. The missing error tells this case and a dropped event apart from a missing
        // storage.
        return completion(false, std::nullopt);
      }
      TLMWriteConsoleLog(kTLMCodeTrace, kTLMTraceLevel, kApplying, event->description());
      result = transformer->transformTLMEvent(event);
      if (!result) return completion(false, std::nullopt);
    }
    auto storages = registrar->targetToStorage();
    // Looks up the target of the result, not of the sent event, so a transformer can redirect an
    // event by changing its target.
    auto storage = storages.find(result->target());
    if (storage == storages.end() || !storage->second) {
      platform::Dictionary info{{platform::NSLocalizedFailureReasonErrorKey,
                                 platform::Value(platform::format(kNoStorageFormat, static_cast<long>(result->target())))}};
      // For an unregistered target 1005 the error carries code -1 and the reason "No storage is
      // registered for target 1005."
      return completion(false, platform::Error(kErrorDomain, -1, std::move(info)));
    }
    // From here the storage must call the completion, or the background task stays open until it
    // expires.
    storage->second->storeEvent(result, completion);
  });
}

void TLMTransformer::appWillTerminate(platform::Application&) {
  // An empty block on a serial queue returns only after the blocks queued before it. Calling this
  // from the writing queue itself would deadlock.
  eventWritingQueue_->sync([] {});
}

}  // namespace services
