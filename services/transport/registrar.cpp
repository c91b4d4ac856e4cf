/*
 * Maps targets to uploaders and storages and passes application lifecycle calls on to them.
 * Registrations are queued and return at once, while look-ups wait on the same serial queue and
 * return copies of the maps. The lifecycle methods work through those copies, so the objects are
 * called outside the queue.
 */
#include "services/transport/registrar.h"

#include "services/transport/console_log.h"

namespace services {
namespace {

constexpr const char* kRegisteredUploader = "Registered an uploader: %@ for target:%ld";
constexpr const char* kRegisteredStorage = "Registered storage: %@ for target:%ld";

}  // namespace

std::shared_ptr<TLMRegistrar> TLMRegistrar::sharedInstance() {
  static auto instance = std::make_shared<TLMRegistrar>();
  return instance;
}

TLMRegistrar::TLMRegistrar() : registrarQueue_(platform::DispatchQueue::serial(kQueueLabel)) {}

void TLMRegistrar::registerUploader(std::shared_ptr<TLMUploader> uploader, std::int64_t target) {
  // The block holds the State and not the registrar, so a queued registration completes even if
  // the registrar is destroyed first.
  auto state = state_;
  registrarQueue_->async([state, uploader = std::move(uploader), target] {
    TLMWriteConsoleLog(kTLMCodeTrace, kTLMTraceLevel, kRegisteredUploader, platform::format("%p", uploader.get()),
                       static_cast<long>(target));
    // A second registration for the same target replaces the first.
    state->uploaders[target] = uploader;
  });
}

void TLMRegistrar::registerStorage(std::shared_ptr<TLMStorageProtocol> storage, std::int64_t target) {
  auto state = state_;
  registrarQueue_->async([state, storage = std::move(storage), target] {
    TLMWriteConsoleLog(kTLMCodeTrace, kTLMTraceLevel, kRegisteredStorage, platform::format("%p", storage.get()),
                       static_cast<long>(target));
    state->storages[target] = storage;
  });
}

// Returns a copy so that the caller can walk it while new registrations go on. Waiting with sync
// means it must not be called from the registrar's own queue, where it would deadlock.
std::map<std::int64_t, std::shared_ptr<TLMUploader>> TLMRegistrar::targetToUploader() {
  std::map<std::int64_t, std::shared_ptr<TLMUploader>> copy;
  registrarQueue_->sync([&] { copy = state_->uploaders; });
  return copy;
}

std::map<std::int64_t, std::shared_ptr<TLMStorageProtocol>> TLMRegistrar::targetToStorage() {
  std::map<std::int64_t, std::shared_ptr<TLMStorageProtocol>> copy;
  registrarQueue_->sync([&] { copy = state_->storages; });
  return copy;
}

// Calls once per map entry, not once per object: an object registered for five targets gets the
// same lifecycle call five times and must tolerate that. Since the queue is free during the calls,
// an object may use the registrar from inside them.
template <class Call>
void TLMRegistrar::forEachObject(Call call) {
  for (const auto& [target, uploader] : targetToUploader()) call(*uploader);
  for (const auto& [target, storage] : targetToStorage()) call(*storage);
}

void TLMRegistrar::appWillBackground(platform::Application& application) {
  forEachObject([&](TLMLifecycleProtocol& object) { object.appWillBackground(application); });
}

void TLMRegistrar::appWillForeground(platform::Application& application) {
  forEachObject([&](TLMLifecycleProtocol& object) { object.appWillForeground(application); });
}

void TLMRegistrar::appWillTerminate(platform::Application& application) {
  forEachObject([&](TLMLifecycleProtocol& object) { object.appWillTerminate(application); });
}

}  // namespace services
