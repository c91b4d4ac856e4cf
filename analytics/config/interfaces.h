// What the remote configuration needs from the layers above it, as interfaces owned here: the
// experiment manager and client (implemented by the experiment library), the event-editing engine
// (implemented by the script runtime, whose maker the engine installs) and the engine's facts. The
// modules a program may use are described by plain structs; the engine turns them into its own
// objects. Implementations must be callable from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "analytics/base/hooks.h"
#include "analytics/messages/message.h"
#include "platform/foundation/error.h"
#include "platform/foundation/value.h"

namespace analytics {

class MSRExperimentClient;

// Callbacks the experiment client makes into the remote configuration.
class MSRExperimentObserver {
 public:
  virtual ~MSRExperimentObserver() = default;
  virtual void clientDidReceiveNewSnapshot(MSRExperimentClient& client) = 0;
  virtual void clientDidReceiveFetchError(MSRExperimentClient& client, const platform::Error& error) = 0;
  virtual bool shouldFetchExperimentsForClient(MSRExperimentClient& client) = 0;
};

class MSRExperimentClient {
 public:
  virtual ~MSRExperimentClient() = default;
  [[nodiscard]] virtual bool activateLatestSnapshot(platform::Error* error) = 0;
  // The flag's value by name; nil when the client has none.
  virtual platform::Value flagValue(const std::string& name) = 0;
  virtual std::vector<std::uint32_t> experimentIDs() = 0;
};

class MSRExperimentManager {
 public:
  virtual ~MSRExperimentManager() = default;
  // Registers an SDK with its default flags (name → value); nullptr when refused.
  virtual std::shared_ptr<MSRExperimentClient> registerSDKProperty(const std::string& name, std::int64_t version,
                                                                   const platform::Dictionary& defaultFlags,
                                                                   std::weak_ptr<MSRExperimentObserver> observer) = 0;
  virtual void reset() = 0;
};

// Modules an event-editing program may call.
struct MSRKeyValueModule {
  std::string name;
  std::function<std::optional<std::string>(const std::string& key)> valueForKey;
};
struct MSRObjectProviderModule {
  std::string name;
  std::function<platform::Dictionary()> object;
};
struct MSRLoggerModule {
  std::string name;
};
using MSREventEditingModule = std::variant<MSRKeyValueModule, MSRObjectProviderModule, MSRLoggerModule>;

struct MSREventEditingResult {
  bool hasEdits = false;
  bool hasCreatedEvents = false;
  std::optional<MSRPEvent> editedEvent;
  std::vector<MSRPEvent> createdEvents;
  // Set when the program failed: the engine then stores the event as it came in and nothing created.
  std::optional<platform::Error> error;
};

class MSREventEditing {
 public:
  virtual ~MSREventEditing() = default;
  virtual void setModuleCreator(const std::string& name, std::function<MSREventEditingModule()> creator) = 0;
  [[nodiscard]] virtual bool loadProgram(const MSRPBProgram& program, platform::Error* error) = 0;
  virtual MSREventEditingResult handleEvent(const MSRPEvent& event) = 0;
};

using MSREventEditingFactory = std::function<std::shared_ptr<MSREventEditing>()>;

// The engine's facts, given at creation.
struct MSRRemoteConfigFacts {
  std::string origin;            // "am" turns on the DuDid app ID check
  std::string bundleIdentifier;  // the application's
  std::int64_t libraryVersion = 0;
  std::optional<std::string> appVersion;
  std::function<bool()> isEnabled;  // whether the engine is enabled (experiment fetches)
  // Scheme and host of the configuration endpoint: https, or http for a loopback host only.
  std::string configurationOrigin = "https://app-measurement.zuderu.com";
};

}  // namespace analytics
