// The crash reporter's link to the analytics component when it is present: analytics events become
// "$A$:" breadcrumb lines, and a crash of an earlier run is logged to analytics as "_ae" for
// crash-free statistics. Without an analytics instance both are skipped with a debug line.
// Events arrive on the main queue and are written through the breadcrumb log (logging queue).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/thread_annotations.h"
#include "platform/foundation/value.h"

namespace services {
class VUROzudoridiInterop;
}

namespace crash {

inline constexpr const char* kCRSAnalyticsOrigin = "clx";
inline constexpr const char* kCRSAppExceptionEvent = "_ae";

class CRSAnalyticsManager : public std::enable_shared_from_this<CRSAnalyticsManager> {
 public:
  explicit CRSAnalyticsManager(std::shared_ptr<services::VUROzudoridiInterop> analytics);

  // Once: registers as listener with origin "clx".
  void registerAnalyticsListener();
  // Writes the event as the breadcrumb line "$A$:<json>".
  void messageTriggered(const std::string& name, const platform::Dictionary& parameters);
  // {"name": name, "parameters": parameters} as JSON text; nullopt (with the internal-log warning) when
  // it is not a valid JSON object.
  static std::optional<std::string> eventDictionaryToJSON(const platform::Dictionary& event);
  // "_ae" with {"timestamp": milliseconds (rounded), "fatal": 1}.
  static void logCrashWithTimeStamp(double secondsSince1970,
                                    const std::shared_ptr<services::VUROzudoridiInterop>& analytics);

 private:
  std::shared_ptr<services::VUROzudoridiInterop> analytics_;
  platform::Mutex mutex_;
  bool registeredAnalyticsEventListener_ PL_GUARDED_BY(mutex_) = false;
};

}  // namespace crash
