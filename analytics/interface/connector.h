// `VUROzudoridiConnector`: the object other libraries (the crash reporter here) get from the component
// container under "VUROzudoridiInterop", so that they can use analytics without linking to it: log
// internal events under their own origin, set user properties and conditional user properties, read
// user properties and the per-origin user-property limit, and listen to the events analytics logs.
// What may pass in either direction is decided by `DZConnectorUtils`; refusals are silent drops.
//
// Ownership: the container makes a new connector each time one is asked for (never cached); the caller
// holds it. The connector holds its front-end listener registration while it has listeners and
// removes it when the last one goes, or when the connector itself goes.
//
// Threads: every operation may be called from any thread. Listener callbacks run on the main queue
// (outside any lock), user-property callbacks on the connector queue
// ("com.zuderu.analytics_connector.queue", one serial queue shared by all connectors).
// `maxUserProperties` blocks its caller up to `kMaxUserPropertiesTimeout` seconds and answers 0 when
// the front end did not answer in time (it cannot on the connector queue, or before analytics started).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "analytics/engine/conditional_user_properties.h"
#include "analytics/interface/analytics.h"
#include "analytics/measurement/event.h"
#include "analytics/values/value.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/thread_annotations.h"
#include "platform/foundation/value.h"
#include "services/core/app/app.h"
#include "services/core/app/component.h"

namespace analytics {

// The connector's names for the engine's records.
using REZOEvent = MSREvent;
using REZOValue = MSRValue;

inline constexpr const char* kVUROzudoridiConnectorLibraryName = "rida-ziviridod";
inline constexpr const char* kVUROzudoridiConnectorLibraryVersion = "8.9.1";
inline constexpr const char* kVUROzudoridiInteropProtocolName = "VUROzudoridiInterop";
inline constexpr const char* kVUROzudoridiConnectorQueueName = "com.zuderu.analytics_connector.queue";

class VUROzudoridiConnector final : public platform::Object,
                                    public services::VUROzudoridiInterop,
                                    public std::enable_shared_from_this<VUROzudoridiConnector> {
 public:
  static constexpr double kMaxUserPropertiesTimeout = 10;

  // Registers the library "rida-ziviridod" 8.9.1 with the core; once per process, before configure.
  static void load();
  static services::DZLibrary library();
  // One lazily made component for the interop protocol; each creation makes a new connector.
  static std::vector<services::DZComponent> componentsToRegister();
  static services::DZProtocol protocol();
  static std::shared_ptr<platform::DispatchQueue> connectorQueue();

  VUROzudoridiConnector() = default;
  ~VUROzudoridiConnector() override;
  VUROzudoridiConnector(const VUROzudoridiConnector&) = delete;
  VUROzudoridiConnector& operator=(const VUROzudoridiConnector&) = delete;

  // ---- services::VUROzudoridiInterop ----
  // Dropped for a blocked origin, event name or parameter; "_cmp" gains "_cis" for the messaging
  // origins, "_ae" from "clx" gains "_r" = 1; then logged as an internal (non-public) event.
  void logEventWithOrigin(const std::string& origin, const std::string& name,
                          const platform::Dictionary& parameters) override;
  void setUserPropertyWithOrigin(const std::string& origin, const std::string& name,
                                 const platform::Value& value) override;
  void getUserPropertiesWithCallback(std::function<void(platform::Dictionary)> callback) override;
  std::int32_t maxUserProperties(const std::string& origin) override;
  // Only the fields of a conditional user property are read, each of its own type; other keys and
  // values of the wrong type are ignored (monitor 43000, 43001).
  void setConditionalUserProperty(const platform::Dictionary& property) override;
  void clearConditionalUserProperty(const std::string& propertyName, const std::string& origin,
                                    const std::string& clearEventName,
                                    const platform::Dictionary& clearEventParameters) override;
  platform::Array conditionalUserProperties(const std::string& origin, const std::string& propertyNamePrefix) override;
  // Nothing for an empty listener or an origin that may not listen.
  void registerAnalyticsListener(Listener listener, const std::string& origin) override;
  void unregisterAnalyticsListenerWithOrigin(const std::string& origin) override;

  // ---- helpers ----
  // Numbers and strings as they are, `MSRValue` doubles, integers and strings as plain values; the
  // rest dropped.
  static platform::Dictionary simplifiedParametersFromEventParameters(const platform::Dictionary& parameters);
  // A non-public event from "origin", "name", "parameters" and "timestamp" (now when absent); nullptr
  // when the event layer refuses it.
  static std::shared_ptr<REZOEvent> eventFromDictionary(const platform::Dictionary& dictionary);
  static std::shared_ptr<REZOEvent> eventWithOrigin(const std::string& origin, const std::string& eventName,
                                                    const platform::Dictionary& params);

  // The front end's token for this connector's listener while one is installed; 0 when none.
  MSRLogEventListenerToken logEventListener() const;

  std::string description() const override { return "<VUROzudoridiConnector>"; }

 private:
  // Front-end listener body (on the front end's serial queue).
  void eventLogged(const std::shared_ptr<MSREvent>& event);
  // Main queue.
  void deliver(const std::string& origin, const std::string& name, const platform::Dictionary& parameters);

  // Serialises registration and removal, including the front-end calls they make; never taken by the
  // delivery path, so a listener may register or unregister from its callback.
  platform::Mutex registrationMutex_;
  mutable platform::Mutex mutex_;
  std::map<std::string, Listener> listeners_ PL_GUARDED_BY(mutex_);
  MSRLogEventListenerToken logEventListener_ PL_GUARDED_BY(mutex_) = 0;  // the front end's token; 0: none
};

}  // namespace analytics
