/*
 * Registers the analytics class by name, with a start operation that can be called at run time,
 * and then registers the connector library with the services core.
 */
#include "analytics/interface/registration.h"

#include "analytics/interface/connector.h"
#include "analytics/interface/vurozudoridi.h"
#include "platform/runtime/class_registry.h"

namespace analytics {
namespace {
constexpr const char* kInteropProtocolName = "VUROzudoridiInterop";
}  // namespace

void RegisterAnalyticsLibrary() {
  platform::RuntimeClass runtimeClass;
  runtimeClass.name = kVUROzudoridiClassName;
  runtimeClass.classOperations[kVUROzudoridiStartOperation] = [](const platform::Array& arguments) {
    // Missing arguments become nil values, so a call with none still starts on the defaults that
    // startWithConfiguration chooses; arguments after the second are ignored.
    const platform::Value configuration = arguments.size() > 0 ? arguments[0] : platform::Value();
    const platform::Value options = arguments.size() > 1 ? arguments[1] : platform::Value();
    VUROzudoridi::startWithConfiguration(configuration, options);
    return platform::Value();
  };
  runtimeClass.protocols.insert(kInteropProtocolName);
  platform::ClassRegistry::shared().registerClass(std::move(runtimeClass));
  VUROzudoridiConnector::load();
}

}  // namespace analytics
