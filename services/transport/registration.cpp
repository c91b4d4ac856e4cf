/*
 * Connects the transport's shared objects at start-up. The application object and the lifecycle
 * fan-out are made first, then the storage and the uploader are registered.
 */
#include "services/transport/registration.h"

#include <mutex>

#include "services/transport/flat_file_storage.h"
#include "services/transport/transformer.h"
#include "services/transport/upload_coordinator.h"
#include "services/transport/uploader.h"

namespace services {

std::shared_ptr<TLMLifecycle> TLMSharedLifecycle() {
  static auto instance = std::make_shared<TLMLifecycle>(
      TLMApplication::sharedApplication(),
      TLMLifecycle::Components{TLMTransformer::sharedInstance(), TLMUploadCoordinator::sharedInstance(),
                               TLMRegistrar::sharedInstance()});
  return instance;
}

void TLMRegisterTransport() {
  static std::once_flag once;
  // A caller that arrives while another thread is in this block waits until it has returned.
  std::call_once(once, [] {
    (void)TLMApplication::sharedApplication();
    (void)TLMSharedLifecycle();
    auto storage = TLMFlatFileStorage::sharedInstance();
    // One storage object serves all five targets, so the registrar holds it under five keys.
    for (std::int64_t target : {TLMTargetTest, TLMTargetCCT, TLMTargetFLL, TLMTargetCSH, TLMTargetINT}) {
      TLMRegistrar::sharedInstance()->registerStorage(storage, target);
    }
    TLMCUploader::registerForTargets();
  });
}

}  // namespace services
