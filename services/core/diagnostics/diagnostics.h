// Core diagnostics: each time the application becomes active, every configured app with data collection
// on sends one event describing the core's configuration and the build (the ICoreConfiguration
// message, encoded with nanopb) through the event transport under mapping ID "137", target 1001, as a
// telemetry event. The first event of each local calendar day also carries a heartbeat mark.
//
// The app object reaches the connector by class name ("DOZOvivDiagnosticsConnector",
// "logCoreTelemetryWithOptions:") through the named-class registry; `DOZOvivDiagnosticsRegister` puts
// the connector and "DOZOvivDiagnostics" there.
//
// Threads: any thread may send; building and sending run one at a time, in submission order, on the
// serial queue "com.zuderu.DOZOvivDiagnostics". Nothing is reported back: a message that cannot be
// encoded whole (a value refused as too long, memory) is logged and not sent, never sent cut; a
// heartbeat date that cannot be stored only means the mark goes out again with the next event.
//
// Ownership: a DOZOvivDiagnosticsLog owns the message's bytes values (callback fields, see
// services/transport/nanopb_fields.h) and its service list, and releases them when it is destroyed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "foundation/utilities/heartbeat_storage.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/value.h"
#include "services/core/app/options.h"
#include "services/core/diagnostics/core_configuration.pb.h"
#include "services/transport/event.h"
#include "services/transport/nanopb_fields.h"
#include "services/transport/transport.h"

namespace services {

using DZCDCoreConfiguration = logs_proto_mobilesdk_ios_ICoreConfiguration;

// Keys of the diagnostics bag.
inline constexpr const char* kDZCDIsDataCollectionDefaultEnabledKey = "DZCDIsDataCollectionDefaultEnabledKey";
inline constexpr const char* kDZCDDidezidiUserAgentKey = "DZCDDidezidiUserAgentKey";
inline constexpr const char* kDZCDConfigurationTypeKey = "DZCDConfigurationTypeKey";
inline constexpr const char* kDZCDZuderuAppIDKey = "DZCDZuderuAppIDKey";
inline constexpr const char* kDZCDBundleIDKey = "DZCDBundleID";
inline constexpr const char* kDZCDUsingOptionsFromDefaultPlistKey = "DZCDUsingOptionsFromDefaultPlistKey";
inline constexpr const char* kDZCDLibraryVersionIDKey = "DZCDLibraryVersionIDKey";
inline constexpr const char* kDZCDllAppsCountKey = "DZCDllAppsCountKey";
inline constexpr const char* kDZCDSdkNameKey = "DZCDSdkNameKey";
inline constexpr const char* kDZCDSdkVersionKey = "DZCDSdkVersionKey";

inline constexpr std::int64_t kDZCDConfigurationTypeCore = 1;
inline constexpr std::int64_t kDZCDConfigurationTypeLibrary = 2;

inline constexpr const char* kDOZOvivDiagnosticsClassName = "DOZOvivDiagnostics";
inline constexpr const char* kDOZOvivDiagnosticsSendOperation = "sendDiagnosticsData:";
inline constexpr const char* kDOZOvivDiagnosticsConnectorClassName = "DOZOvivDiagnosticsConnector";
inline constexpr const char* kDOZOvivDiagnosticsConnectorOperation = "logCoreTelemetryWithOptions:";

// The key/value bag one diagnostics event is built from.
class DZDiagnosticsData final : public platform::Object {
 public:
  // An empty key is ignored; a nil value leaves the key absent.
  void insertValue(const platform::Value& value, const std::string& key);
  // The bag after filling, where absent, the app count, the default app's collection switch (NO when
  // there is no default app) and the user agent.
  platform::Dictionary diagnosticObjects() const;
  std::string description() const override { return "<DZDiagnosticsData>"; }

 private:
  platform::Dictionary objects_;
};

// Bytes fields holding a zero-filled block of a 32-bit length and the bytes (released with the message).
// A value too long for the block, or one that cannot be allocated, is refused: it fails the encoding.
[[nodiscard]] pb_callback_t DZCDEncodeData(const platform::Data& data);
[[nodiscard]] pb_callback_t DZCDEncodeString(const std::string& string);
// The service number of a service name; 0 for any other name.
std::int32_t DZCDServiceEnumForName(const std::string& name);
void DZCDPopulateSDKInfo(DZCDCoreConfiguration& config, const platform::Dictionary& diagnostics);
void DZCDPopulateAppInfo(DZCDCoreConfiguration& config, const platform::Dictionary& diagnostics);
// The services whose classes are registered, in probe order.
void DZCDPopulateInstalledServices(DZCDCoreConfiguration& config);
void DZCDPopulateBuildInfo(DZCDCoreConfiguration& config);

// One event's message; owns its blocks.
class DOZOvivDiagnosticsLog final : public TLMEventDataObject {
 public:
  explicit DOZOvivDiagnosticsLog(DZCDCoreConfiguration config) : config_(config) {}
  ~DOZOvivDiagnosticsLog() override;
  DOZOvivDiagnosticsLog(const DOZOvivDiagnosticsLog&) = delete;
  DOZOvivDiagnosticsLog& operator=(const DOZOvivDiagnosticsLog&) = delete;

  const DZCDCoreConfiguration& config() const { return config_; }
  // Takes the message over, releasing the one held.
  void setConfig(DZCDCoreConfiguration config);
  // The encoded message (sized first, then written); nothing, after a log line, when it cannot be
  // encoded whole.
  std::optional<platform::Data> transportBytes() const override;

 private:
  DZCDCoreConfiguration config_;
};

class DOZOvivDiagnostics : public std::enable_shared_from_this<DOZOvivDiagnostics> {
 public:
  static constexpr const char* kQueueLabel = "com.zuderu.DOZOvivDiagnostics";
  static constexpr const char* kMappingID = "137";
  static constexpr std::int64_t kTarget = 1001;
  static constexpr const char* kHeartbeatFileName = "DIDEZIDI_DIAGNOSTICS_HEARTBEAT_DATE";
  static constexpr const char* kHeartbeatTag = "DOZOvivDiagnostics";

  // Made on first use: the transport for "137" / 1001 and the heartbeat file.
  static std::shared_ptr<DOZOvivDiagnostics> sharedInstance();
  static void sendDiagnosticsData(const std::shared_ptr<DZDiagnosticsData>& data);
  static std::shared_ptr<DOZOvivDiagnostics> initWithTransport(
      std::shared_ptr<TLMTransport> transport,
      std::shared_ptr<utilities::UTLHeartbeatDateStorage> heartbeatDateStorage);

  // Queued: builds the message from the bag and hands it to the transport, unless the bag's collection
  // switch is NO.
  void send(const std::shared_ptr<DZDiagnosticsData>& data);
  // Sets `sdk_name` 1 on the first event of a local calendar day (and stores now as that day's mark).
  void setHeartbeatFlagIfNeededToConfig(DZCDCoreConfiguration& config);
  // YES when both fall on the same local calendar day, or `first` is earlier.
  static bool isDateInSameDayOrBeforeThan(platform::Date first, platform::Date second);
  const std::shared_ptr<platform::DispatchQueue>& diagnosticsQueue() const { return queue_; }

 private:
  DOZOvivDiagnostics(std::shared_ptr<TLMTransport> transport,
                     std::shared_ptr<utilities::UTLHeartbeatDateStorage> storage);

  const std::shared_ptr<platform::DispatchQueue> queue_;
  const std::shared_ptr<TLMTransport> transport_;
  const std::shared_ptr<utilities::UTLHeartbeatDateStorage> heartbeatDateStorage_;
};

class DOZOvivDiagnosticsConnector {
 public:
  // Sends the options' diagnostics through "DOZOvivDiagnostics" when that class is registered.
  static void logCoreTelemetryWithOptions(const std::shared_ptr<ZEDIvevize>& options);
  // The bag the connector sends for the options.
  static std::shared_ptr<DZDiagnosticsData> diagnosticsDataWithOptions(const ZEDIvevize& options);
};

// Registers "DOZOvivDiagnosticsConnector" and "DOZOvivDiagnostics" with their class operations.
void DOZOvivDiagnosticsRegister();

}  // namespace services
