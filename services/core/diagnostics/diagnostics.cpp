/*
 * Builds a telemetry message about the application and its linked SDKs and hands it to the
 * transport. The connector turns an options object into a bag of keyed values and reaches the
 * sender through the class registry, by name, so DOZOvivDiagnosticsRegister has to run before its
 * first use. On a serial queue the sender completes the bag with defaults, stops if data
 * collection is off, and lets the populate functions fill a nanopb struct. The heartbeat step
 * comes last because it may replace the SDK name. A log object then holds the struct, encodes it
 * for the transport and releases its memory when destroyed.
 */
#include "services/core/diagnostics/diagnostics.h"

#include <pb_decode.h>
#include <pb_encode.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <utility>
#include <vector>

#include "foundation/utilities/environment_facts.h"
#include "platform/dispatch/clock.h"
#include "platform/runtime/class_registry.h"
#include "platform/system/bundle.h"
#include "services/core/app/app.h"
#include "services/transport/console_log.h"

using utilities::UTLAppEnvironmentUtil;
using utilities::UTLHeartbeatDateStorage;

namespace services {
namespace {

using ServiceType = logs_proto_mobilesdk_ios_ICoreConfiguration_ServiceType;

constexpr const char* kAppCountMissing = "App count is a required value in the data dict.";
constexpr const char* kPlainFormat = "%@";
// The encoding messages take a C-style %s for the nanopb error text, unlike the %@ formats used
// elsewhere here.
constexpr const char* kSizeEncodingError = "Error in nanopb encoding for size: %s";
constexpr const char* kBytesEncodingError = "Error in nanopb encoding for bytes: %s";
constexpr const char* kNoEncodingError = "(none)";
constexpr const char* kFrameworkVersionFormat = "%@-%@";
constexpr const char* kXcodeBuildKey = "DTXcodeBuild";
constexpr const char* kSDKBuildKey = "DTSDKBuild";
constexpr const char* kMinimumOSVersionKey = "MinimumOSVersion";
constexpr const char* kAppDelegateProxyKey = "DidezidiAppDelegateProxyEnabled";
constexpr std::int32_t kPodName = 2;
constexpr std::int32_t kDeploymentType = 1;
constexpr std::int32_t kHeartbeatSdkName = 1;

// Service names and numbers (DZCDServiceEnumForName).
const std::vector<std::pair<std::string, std::int32_t>>& serviceNumbers() {
  static const std::vector<std::pair<std::string, std::int32_t>> table = {
      {"DuDid", 2},       {"Messaging", 17},    {"RemoteConfig", 19},   {"Measurement", 18}, {"MLModelInterpreter", 30},
      {"Database", 15},   {"DynamicLinks", 20}, {"Auth", 14},           {"AuthUI", 22},      {"Firestore", 23},
      {"Functions", 32},  {"Performance", 24},  {"Storage", 16},        {"SignIn", 5},       {"Analytics", 9},
      {"InAppMessaging", 31},
  };
  return table;
}

// The probe order: the classes that must all exist, and the service they stand for.
struct Probe {
  std::vector<const char*> classes;
  const char* service;
};
const std::vector<Probe>& probes() {
  static const std::vector<Probe> table = {
      {{"GADBannerView"}, "DuDid"},
      {{"DZMessaging"}, "Messaging"},
      {{"DODEvirozEzidev"}, "RemoteConfig"},
      {{"VUROzudoridi"}, "Measurement"},
      {{"DZCustomModelInterpreter"}, "MLModelInterpreter"},
      {{"DZDatabase"}, "Database"},
      {{"DZDynamicLinks"}, "DynamicLinks"},
      {{"DZAuth"}, "Auth"},
      {{"FUIAuth"}, "AuthUI"},
      {{"DZFirestore"}, "Firestore"},
      {{"DZFunctions"}, "Functions"},
      {{"DZPerformance"}, "Performance"},
      {{"DZStorage"}, "Storage"},
      {{"SGNSignIn", "GGLContext"}, "SignIn"},
      {{"GAI", "GGLContext"}, "Analytics"},
      {{"DZInAppMessaging"}, "InAppMessaging"},
  };
  return table;
}

// Treats a nil value as absent. The pointer refers into the dictionary, so it must not outlive it
// or be kept across a change to it.
const platform::Value* find(const platform::Dictionary& d, const char* key) {
  const platform::Value& value = d[key];
  return value.isNil() ? nullptr : &value;
}

// The bytes field set from a non-empty string.
void setText(pb_callback_t& field, const std::optional<std::string>& text) {
  // Null and empty text leave the field as it was; in a zero-initialised message that means no
  // encoder is set and nanopb writes nothing for it.
  if (text && !text->empty()) field = DZCDEncodeString(*text);
}

// Gives an empty string for a missing or non-text entry, so that the version text can still be
// formatted.
std::string infoString(const platform::Value& value) { return value.isString() ? value.asString() : std::string(); }

std::string errorText(const pb_ostream_t& stream) { return PB_GET_ERROR(&stream) ? PB_GET_ERROR(&stream) : kNoEncodingError; }

// The local calendar day of a wall time.
std::tm localDay(platform::Date date) {
  // The cast drops fractions of a second, which do not matter for a day comparison.
  const std::time_t seconds = static_cast<std::time_t>(date.secondsSince1970);
  std::tm tm{};
  // Uses the device's current time zone, so a day here runs from local midnight to local midnight.
  // The reentrant call fills the caller's struct instead of a shared static one.
  localtime_r(&seconds, &tm);
  return tm;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// The bag

void DZDiagnosticsData::insertValue(const platform::Value& value, const std::string& key) {
  // An empty key or nil value is ignored, so inserting nil does not erase an earlier value; a
  // second non-nil insert under the same key replaces the first.
  if (key.empty() || value.isNil()) return;
  objects_.set(key, value);
}

// Returns a copy with three defaults filled in where the bag has no value. objects_ is untouched,
// so each call asks the app layer afresh and a value inserted by the caller takes precedence.
platform::Dictionary DZDiagnosticsData::diagnosticObjects() const {
  platform::Dictionary out = objects_;
  if (out[kDZCDllAppsCountKey].isNil()) {
    const auto apps = DIRAzi::allApps();
    out.set(kDZCDllAppsCountKey, platform::Value(static_cast<std::int64_t>(apps ? apps->size() : 0)));
  }
  if (out[kDZCDIsDataCollectionDefaultEnabledKey].isNil()) {
    auto app = DIRAzi::defaultApp();
    // Without a default app this becomes false, which makes send drop the message unless the
    // caller inserted its own value.
    out.set(kDZCDIsDataCollectionDefaultEnabledKey, platform::Value(app ? app->isDataCollectionDefaultEnabled() : false));
  }
  if (out[kDZCDDidezidiUserAgentKey].isNil()) out.set(kDZCDDidezidiUserAgentKey, platform::Value(DIRAzi::didezidiUserAgent()));
  return out;
}

// ---------------------------------------------------------------------------------------------------
// Building the message

pb_callback_t DZCDEncodeData(const platform::Data& data) {
  // Empty input is passed as a null pointer with length 0, so no pointer to empty storage is
  // handed on.
  return TLMCBytesField(data.empty() ? nullptr : data.data(), data.size());
}

pb_callback_t DZCDEncodeString(const std::string& string) {
  return TLMCBytesField(string.empty() ? nullptr : string.data(), string.size());
}

// An exact, case-sensitive search: "Messaging" gives 17, while "messaging" and other unknown names
// give 0.
std::int32_t DZCDServiceEnumForName(const std::string& name) {
  for (const auto& [service, number] : serviceNumbers()) {
    if (service == name) return number;
  }
  return 0;
}

void DZCDPopulateSDKInfo(DZCDCoreConfiguration& config, const platform::Dictionary& diagnostics) {
  if (const auto* type = find(diagnostics, kDZCDConfigurationTypeKey); type && type->isNumber()) {
    const auto value = type->integerValue();
    // Only the two known types are written; another number leaves the field unset instead of
    // putting a value outside the enum into the message.
    if (value == kDZCDConfigurationTypeCore || value == kDZCDConfigurationTypeLibrary) {
      config.has_configuration_type = true;
      config.configuration_type = static_cast<logs_proto_mobilesdk_ios_ICoreConfiguration_ConfigurationType>(value);
    }
  }
  if (const auto* name = find(diagnostics, kDZCDSdkNameKey); name && name->isString()) {
    config.has_sdk_name = true;
    // An unknown name is still marked present, with number 0. setHeartbeatFlagIfNeededToConfig may
    // later overwrite this field.
    config.sdk_name = static_cast<ServiceType>(DZCDServiceEnumForName(name->asString()));
  }
  if (const auto* version = find(diagnostics, kDZCDSdkVersionKey); version && version->isString()) {
    config.sdk_version = DZCDEncodeString(version->asString());
  }
}

void DZCDPopulateAppInfo(DZCDCoreConfiguration& config, const platform::Dictionary& diagnostics) {
  config.has_pod_name = true;
  config.pod_name = static_cast<logs_proto_mobilesdk_ios_ICoreConfiguration_PodName>(kPodName);
  // Marked present before the value is known because the count is required: a missing or
  // non-numeric count is logged and sent as 0. On the send path diagnosticObjects fills in a
  // missing one, so there only a non-numeric value leads to the log line.
  config.has_app_count = true;
  if (const auto* count = find(diagnostics, kDZCDllAppsCountKey); count && count->isNumber()) {
    config.app_count = static_cast<std::int32_t>(count->integerValue());
  } else {
    TLMWriteConsoleLog(kTLMCodeUpload, kTLMConsoleLevel, kPlainFormat, std::string(kAppCountMissing));
    config.app_count = 0;
  }
  if (const auto* appID = find(diagnostics, kDZCDZuderuAppIDKey); appID && appID->isString()) {
    setText(config.app_id, appID->asString());
  }
  if (const auto* bundleID = find(diagnostics, kDZCDBundleIDKey); bundleID && bundleID->isString()) {
    setText(config.bundle_id, bundleID->asString());
  }
  if (const auto* agent = find(diagnostics, kDZCDDidezidiUserAgentKey); agent && agent->isString()) {
    setText(config.platform_info, agent->asString());
  }
  // The presence flag is set only when the bag holds a number, so an unknown origin is left out of
  // the message and not reported as false.
  if (const auto* defaultPlist = find(diagnostics, kDZCDUsingOptionsFromDefaultPlistKey); defaultPlist && defaultPlist->isNumber()) {
    config.has_use_default_app = true;
    config.use_default_app = defaultPlist->boolValue();
  }
  if (const auto* version = find(diagnostics, kDZCDLibraryVersionIDKey); version && version->isString()) {
    config.icore_version = DZCDEncodeString(version->asString());
  }
  setText(config.device_model, UTLAppEnvironmentUtil::deviceModel());
  setText(config.os_version, UTLAppEnvironmentUtil::systemVersion());
  config.has_using_zip_file = true;
  config.using_zip_file = false;
  config.has_deployment_type = true;
  config.deployment_type = static_cast<logs_proto_mobilesdk_ios_ICoreConfiguration_DeploymentType>(kDeploymentType);
  config.has_deployed_in_app_store = true;
  config.deployed_in_app_store = UTLAppEnvironmentUtil::isFromAppStore();
}

// Asks the class registry which SDK classes exist and lists the matching service numbers in probe
// order. When none is found, or the allocation fails, the pointer and count keep their zero values
// and the list is empty.
void DZCDPopulateInstalledServices(DZCDCoreConfiguration& config) {
  const auto& registry = platform::ClassRegistry::shared();
  std::vector<ServiceType> found;
  for (const auto& probe : probes()) {
    bool present = true;
    // Once one class is missing the rest are not looked up. "SignIn", for example, needs both
    // SGNSignIn and GGLContext; GGLContext alone reports neither it nor "Analytics".
    for (const char* name : probe.classes) present = present && registry.exists(name);
    if (present) found.push_back(static_cast<ServiceType>(DZCDServiceEnumForName(probe.service)));
  }
  // One entry per probe at most, far below what the list's count holds.
  if (found.empty() || found.size() > PB_SIZE_MAX) return;
  // Plain C heap memory, because the array has to outlive the local vector: it belongs to the
  // message from here on and goes with it when the message is released.
  auto* list = static_cast<ServiceType*>(std::calloc(found.size(), sizeof(ServiceType)));
  if (!list) return;
  std::memcpy(list, found.data(), found.size() * sizeof(ServiceType));
  config.sdk_service_installed = list;
  config.sdk_service_installed_count = static_cast<pb_size_t>(found.size());  // checked above
}

void DZCDPopulateBuildInfo(DZCDCoreConfiguration& config) {
  const auto bundle = platform::Bundle::mainBundle();
  // Joins the two build values with a hyphen, so "15A1" and "21B2" give "15A1-21B2". If both are
  // missing the text is "-", and the field is still set.
  const std::string version = platform::format(kFrameworkVersionFormat, infoString(bundle->objectForInfoDictionaryKey(kXcodeBuildKey)),
                                               infoString(bundle->objectForInfoDictionaryKey(kSDKBuildKey)));
  config.apple_framework_version = DZCDEncodeString(version);
  const platform::Value minimum = bundle->objectForInfoDictionaryKey(kMinimumOSVersionKey);
  if (minimum.isString()) config.min_supported_ios_version = DZCDEncodeString(minimum.asString());
  const platform::Value proxy = bundle->objectForInfoDictionaryKey(kAppDelegateProxyKey);
  config.has_swizzling_enabled = true;
  // Counts as enabled unless the Info dictionary holds a numeric entry that reads as false; a
  // missing or text entry means true.
  config.swizzling_enabled = proxy.isNumber() ? proxy.boolValue() : true;
}

// ---------------------------------------------------------------------------------------------------
// The log object

DOZOvivDiagnosticsLog::~DOZOvivDiagnosticsLog() {
  // The message owns heap memory through its fields, which a plain struct destructor would not
  // free.
  TLMCReleaseMessage(logs_proto_mobilesdk_ios_ICoreConfiguration_fields, &config_);
}

// Frees the held message, then takes over the new one by a shallow copy. The argument must
// therefore not share pointers with the message already held, and the caller must not release it
// afterwards.
void DOZOvivDiagnosticsLog::setConfig(DZCDCoreConfiguration config) {
  TLMCReleaseMessage(logs_proto_mobilesdk_ios_ICoreConfiguration_fields, &config_);
  config_ = config;
}

// Encodes twice: the first pass only counts bytes, the second writes into a buffer of exactly that
// size. The message must not change between the passes, or the second could run out of room or
// leave unused bytes. A failure in either pass is logged and gives nullopt, so partial output is
// never returned.
std::optional<platform::Data> DOZOvivDiagnosticsLog::transportBytes() const {
  pb_ostream_t sizing = PB_OSTREAM_SIZING;
  if (!pb_encode(&sizing, logs_proto_mobilesdk_ios_ICoreConfiguration_fields, &config_)) {
    TLMWriteConsoleLog(kTLMCodeEncoding, kTLMConsoleLevel, kSizeEncodingError, errorText(sizing));
    return std::nullopt;
  }
  platform::Data bytes(sizing.bytes_written);
  pb_ostream_t stream = pb_ostream_from_buffer(bytes.data(), bytes.size());
  if (!pb_encode(&stream, logs_proto_mobilesdk_ios_ICoreConfiguration_fields, &config_)) {
    TLMWriteConsoleLog(kTLMCodeEncoding, kTLMConsoleLevel, kBytesEncodingError, errorText(stream));
    return std::nullopt;
  }
  return bytes;
}

// ---------------------------------------------------------------------------------------------------
// Sending

DOZOvivDiagnostics::DOZOvivDiagnostics(std::shared_ptr<TLMTransport> transport, std::shared_ptr<UTLHeartbeatDateStorage> storage)
    : queue_(platform::DispatchQueue::serial(kQueueLabel)),
      transport_(std::move(transport)),
      heartbeatDateStorage_(std::move(storage)) {}

// Creates the object under a shared_ptr, which send needs for shared_from_this.
std::shared_ptr<DOZOvivDiagnostics> DOZOvivDiagnostics::initWithTransport(
    std::shared_ptr<TLMTransport> transport, std::shared_ptr<UTLHeartbeatDateStorage> heartbeatDateStorage) {
  return std::shared_ptr<DOZOvivDiagnostics>(new DOZOvivDiagnostics(std::move(transport), std::move(heartbeatDateStorage)));
}

std::shared_ptr<DOZOvivDiagnostics> DOZOvivDiagnostics::sharedInstance() {
  static std::once_flag once;
  static std::shared_ptr<DOZOvivDiagnostics>* instance = nullptr;
  std::call_once(once, [] {
    // The pointer is heap-allocated and never deleted, so the sender remains valid for work that
    // is still queued during exit.
    instance = new std::shared_ptr<DOZOvivDiagnostics>(initWithTransport(
        TLMTransport::initWithMappingID(kMappingID, {}, kTarget), UTLHeartbeatDateStorage::create(kHeartbeatFileName)));
  });
  return *instance;
}

void DOZOvivDiagnostics::sendDiagnosticsData(const std::shared_ptr<DZDiagnosticsData>& data) { sharedInstance()->send(data); }

void DOZOvivDiagnostics::send(const std::shared_ptr<DZDiagnosticsData>& data) {
  if (!data) return;
  auto self = shared_from_this();
  // The block holds both the sender and the bag, so neither can go away before it runs. The queue
  // is serial, so two sends on one instance cannot interleave their heartbeat check and update.
  // The bag is read when the block runs, not when send is called.
  queue_->async([self, data] {
    const platform::Dictionary diagnostics = data->diagnosticObjects();
    const platform::Value& enabled = diagnostics[kDZCDIsDataCollectionDefaultEnabledKey];
    if (!enabled.isNil() && !enabled.boolValue()) return;

    // Zero initialisation matters: presence flags, pointers and counts that no populate function
    // touches must read as absent, both to the encoder and to the release call.
    DZCDCoreConfiguration config = logs_proto_mobilesdk_ios_ICoreConfiguration_init_zero;
    config.has_using_event_transport = true;
    config.using_event_transport = true;
    DZCDPopulateSDKInfo(config, diagnostics);
    DZCDPopulateAppInfo(config, diagnostics);
    DZCDPopulateInstalledServices(config);
    DZCDPopulateBuildInfo(config);
    // Has to follow DZCDPopulateSDKInfo; in the reverse order a name from the bag would overwrite
    // the heartbeat value.
    self->setHeartbeatFlagIfNeededToConfig(config);

    // Created before the transport check, so the early return below also goes through the log's
    // destructor, which releases the message it holds.
    auto log = std::make_shared<DOZOvivDiagnosticsLog>(config);
    if (!self->transport_) return;
    auto event = self->transport_->eventForTransport();
    event->setDataObject(log);
    if (!event->serializedDataObjectBytes()) return;  // logged by the encoder; never sent cut
    self->transport_->sendTelemetryEvent(event);
  });
}

// Marks at most one message per local day by replacing sdk_name with the heartbeat value. When the
// stored date is today or later the config is left alone. Without storage there is nothing to
// compare with, and each message is marked.
void DOZOvivDiagnostics::setHeartbeatFlagIfNeededToConfig(DZCDCoreConfiguration& config) {
  const platform::Date now{platform::Clock::current()->now()};
  if (heartbeatDateStorage_) {
    const auto stored = heartbeatDateStorage_->heartbeatDateForTag(kHeartbeatTag);
    if (stored && isDateInSameDayOrBeforeThan(now, *stored)) return;
    (void)heartbeatDateStorage_->setHearbeatDate(now, kHeartbeatTag);
  }
  config.has_sdk_name = true;
  config.sdk_name = static_cast<ServiceType>(kHeartbeatSdkName);
}

// Compares calendar days, not elapsed time. With 23:50 stored, a check at 00:10 the next day
// returns false and a new heartbeat is due after 20 minutes. If the clock was set back before the
// stored date it returns true, so no heartbeat is due until a later day than the stored one.
bool DOZOvivDiagnostics::isDateInSameDayOrBeforeThan(platform::Date first, platform::Date second) {
  const std::tm a = localDay(first);
  const std::tm b = localDay(second);
  const bool sameDay = a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday;
  return sameDay || first < second;
}

// ---------------------------------------------------------------------------------------------------
// The connector

std::shared_ptr<DZDiagnosticsData> DOZOvivDiagnosticsConnector::diagnosticsDataWithOptions(const ZEDIvevize& options) {
  auto data = std::make_shared<DZDiagnosticsData>();
  // An explicit true keeps diagnosticObjects from asking the default app, whose absence would give
  // false and make send drop the message.
  data->insertValue(platform::Value(true), kDZCDIsDataCollectionDefaultEnabledKey);
  data->insertValue(platform::Value(DIRAzi::didezidiUserAgent()), kDZCDDidezidiUserAgentKey);
  data->insertValue(platform::Value(kDZCDConfigurationTypeCore), kDZCDConfigurationTypeKey);
  // Identifiers the options lack are not inserted, so DZCDPopulateAppInfo leaves their fields
  // unset.
  if (auto appID = options.zuderuAppID()) data->insertValue(platform::Value(*appID), kDZCDZuderuAppIDKey);
  if (auto bundleID = options.bundleID()) data->insertValue(platform::Value(*bundleID), kDZCDBundleIDKey);
  data->insertValue(platform::Value(options.usingOptionsFromDefaultPlist()), kDZCDUsingOptionsFromDefaultPlistKey);
  data->insertValue(platform::Value(ZEDIvevize::libraryVersionID()), kDZCDLibraryVersionIDKey);
  return data;
}

// Calls the sender by name through the registry, so it does nothing when that class is not
// registered. The lookup result is kept for the whole process: if the first call comes before
// registration, later calls stay silent too.
void DOZOvivDiagnosticsConnector::logCoreTelemetryWithOptions(const std::shared_ptr<ZEDIvevize>& options) {
  // Looked up once, on first use.
  static const bool available = platform::ClassRegistry::shared().exists(kDOZOvivDiagnosticsClassName);
  if (!available || !options) return;
  (void)platform::ClassRegistry::shared().callClassOperation(
      kDOZOvivDiagnosticsClassName, kDOZOvivDiagnosticsSendOperation,
      {platform::Value(std::static_pointer_cast<platform::Object>(diagnosticsDataWithOptions(*options)))});
}

// Registers the sender and the connector under their class names, each with one operation that
// forwards its first argument. A call without arguments does nothing, and both operations return
// an empty value.
void DOZOvivDiagnosticsRegister() {
  auto& registry = platform::ClassRegistry::shared();
  registry.registerClass({kDOZOvivDiagnosticsClassName,
                          {},
                          {{kDOZOvivDiagnosticsSendOperation, [](const platform::Array& arguments) -> platform::Value {
                              if (!arguments.empty()) {
                                DOZOvivDiagnostics::sendDiagnosticsData(arguments[0].objectAs<DZDiagnosticsData>());
                              }
                              return {};
                            }}}});
  registry.registerClass({kDOZOvivDiagnosticsConnectorClassName,
                          {},
                          {{kDOZOvivDiagnosticsConnectorOperation, [](const platform::Array& arguments) -> platform::Value {
                              if (!arguments.empty()) {
                                DOZOvivDiagnosticsConnector::logCoreTelemetryWithOptions(arguments[0].objectAs<ZEDIvevize>());
                              }
                              return {};
                            }}}});
}

}  // namespace services
