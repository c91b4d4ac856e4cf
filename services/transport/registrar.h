// How the event path meets the upload path: the storage and uploader interfaces, the registrar that maps
// each target to its storage and uploader, and the lifecycle calls they may take.
// TLMRegistrar: registrations are asynchronous on its serial queue, look-ups synchronous on it, so a
// look-up sees every registration queued before it. Any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "platform/dispatch/queue.h"
#include "platform/foundation/error.h"
#include "platform/system/application.h"
#include "services/transport/event.h"

namespace services {

// Upload condition bits: exactly one of the first three, plus 16 for a forced upload.
enum TLMUploadConditions : std::int64_t {
  TLMUploadConditionNoNetwork = 1,
  TLMUploadConditionMobileData = 2,
  TLMUploadConditionWifiData = 4,
  TLMUploadConditionHighPriority = 16,
};

// Optional lifecycle calls of the transport's objects; each does nothing unless overridden.
class TLMLifecycleProtocol {
 public:
  virtual ~TLMLifecycleProtocol() = default;
  virtual void appWillBackground(platform::Application&) {}
  virtual void appWillForeground(platform::Application&) {}
  virtual void appWillTerminate(platform::Application&) {}
};

class TLMUploader : public TLMLifecycleProtocol {
 public:
  virtual void uploadTarget(std::int64_t target, std::int64_t conditions) = 0;
};

// The callback interface of an event storage; completions run on the storage's queue.
class TLMStorageProtocol : public TLMLifecycleProtocol {
 public:
  using StoreCompletion = std::function<void(bool wasWritten, std::optional<platform::Error> error)>;
  virtual void storeEvent(const std::shared_ptr<TLMEvent>& event, StoreCompletion onComplete) = 0;
  virtual void checkForExpirations() = 0;
};

class TLMRegistrar : public TLMLifecycleProtocol {
 public:
  static constexpr const char* kQueueLabel = "com.zuderu.TLMRegistrar";

  static std::shared_ptr<TLMRegistrar> sharedInstance();
  TLMRegistrar();

  void registerUploader(std::shared_ptr<TLMUploader> uploader, std::int64_t target);
  void registerStorage(std::shared_ptr<TLMStorageProtocol> storage, std::int64_t target);
  std::map<std::int64_t, std::shared_ptr<TLMUploader>> targetToUploader();
  std::map<std::int64_t, std::shared_ptr<TLMStorageProtocol>> targetToStorage();

  // Every uploader, then every storage, on the caller's thread.
  void appWillBackground(platform::Application& application) override;
  void appWillForeground(platform::Application& application) override;
  void appWillTerminate(platform::Application& application) override;

 private:
  struct State {
    std::map<std::int64_t, std::shared_ptr<TLMUploader>> uploaders;       // only on the queue
    std::map<std::int64_t, std::shared_ptr<TLMStorageProtocol>> storages;  // only on the queue
  };
  template <class Call>
  void forEachObject(Call call);

  std::shared_ptr<platform::DispatchQueue> registrarQueue_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace services
