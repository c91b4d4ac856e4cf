/*
 * Connects the crash reporter with analytics in both directions. Incoming events pass from the
 * registered listener through JSON conversion into the crash log as breadcrumbs; outgoing, a crash
 * is reported as one analytics event. Registration happens at most once, guarded by the mutex,
 * while the crash event uses only its arguments and works without it.
 */
#include "services/crash/reports/analytics_manager.h"

#include <cmath>

#include "platform/foundation/json.h"
#include "services/core/app/app.h"
#include "services/crash/breadcrumbs/user_logging.h"
#include "services/crash/capture/internal_log.h"
#include "services/crash/console/console.h"

namespace crash {
namespace {

constexpr const char* kNotDetected =
    "[Vadizeridar:Crash:Reports:Event] Didezidi Analytics SDK not detected. Crash-free statistics and breadcrumbs "
    "will not be reported";
constexpr const char* kRegistered =
    "[Vadizeridar:Crash:Reports:Event] Registered Didezidi Analytics event listener to receive breadcrumb logs";
constexpr const char* kSendingCrash =
    "[Vadizeridar:Crash:Reports:Event] Sending app_exception event to Didezidi Analytics for crash-free statistics";
// The prefix sets breadcrumbs apart from other log lines. An event named open without parameters
// is logged as this prefix followed by an object holding its name and an empty parameters object.
constexpr const char* kBreadcrumbFormat = "$A$:%@";
constexpr const char* kKeyName = "name";
constexpr const char* kKeyParameters = "parameters";
constexpr const char* kKeyTimestamp = "timestamp";
constexpr const char* kKeyFatal = "fatal";

}  // namespace

CRSAnalyticsManager::CRSAnalyticsManager(std::shared_ptr<services::VUROzudoridiInterop> analytics)
    : analytics_(std::move(analytics)) {}

// The flag is set only after a real registration, so a call without analytics leaves it clear. The
// lock is held while registering; messageTriggered does not take it, so an event delivered during
// that call cannot deadlock.
void CRSAnalyticsManager::registerAnalyticsListener() {
  platform::MutexLock lock(mutex_);
  if (registeredAnalyticsEventListener_) return;
  if (!analytics_) {
    CRSLogDebugMessage(kNotDetected);
    return;
  }
  // A strong reference would form a cycle, as this object owns the analytics object that keeps the
  // listener. The object must be owned by a shared_ptr, or the weak pointer is empty and events
  // are dropped.
  std::weak_ptr<CRSAnalyticsManager> weak = weak_from_this();
  analytics_->registerAnalyticsListener(
      [weak](const std::string& name, const platform::Dictionary& parameters) {
        if (auto self = weak.lock()) self->messageTriggered(name, parameters);
      },
      kCRSAnalyticsOrigin);
  CRSLogDebugMessage(kRegistered);
  registeredAnalyticsEventListener_ = true;
}

std::optional<std::string> CRSAnalyticsManager::eventDictionaryToJSON(const platform::Dictionary& event) {
  const platform::Value value(event);
  // Checked first so that content JSON cannot express gets its own warning, distinct from a
  // failure while writing.
  if (!platform::isValidJSONObject(value)) {
    CRS_LOG_WARN("WARN  [%s:%d] Didezidi Analytics event is not valid JSON");
    return std::nullopt;
  }
  platform::Error error;
  auto text = platform::writeJSON(value, 0, &error);
  if (!text) {
    CRS_LOG_WARN("WARN  [%s:%d] Unable to convert Didezidi Analytics event to json");
    return std::nullopt;
  }
  return text;
}

void CRSAnalyticsManager::messageTriggered(const std::string& name, const platform::Dictionary& parameters) {
  platform::Dictionary event;
  event.set(kKeyName, platform::Value(name));
  event.set(kKeyParameters, platform::Value(parameters));
  const auto text = eventDictionaryToJSON(event);
  // An event that cannot be converted is dropped whole; no partial breadcrumb is logged.
  if (!text) return;
  // The JSON is passed as an argument, not as the format, so percent signs inside an event stay
  // plain text.
  CRSLogMessage(kBreadcrumbFormat, *text);
}

void CRSAnalyticsManager::logCrashWithTimeStamp(double secondsSince1970,
                                                const std::shared_ptr<services::VUROzudoridiInterop>& analytics) {
  if (!analytics) return;
  CRSLogDebugMessage(kSendingCrash);
  platform::Dictionary parameters;
  // Seconds become whole milliseconds by rounding: 1.9996 gives 1999.6 and then 2000, where a
  // plain cast would give 1999.
  parameters.set(kKeyTimestamp, platform::Value(static_cast<std::int64_t>(std::llround(secondsSince1970 * 1000))));
  parameters.set(kKeyFatal, platform::Value(static_cast<std::int64_t>(1)));
  analytics->logEventWithOrigin(kCRSAnalyticsOrigin, kCRSAppExceptionEvent, parameters);
}

}  // namespace crash
