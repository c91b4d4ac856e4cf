/*
 * Turns the platform's flags for one host into a status and passes it to a delegate when it
 * differs from the stored one. start() makes a handle through the operations table, attaches a
 * callback and schedules it; flags then arrive in reachabilityFlagsChanged, which classifies them
 * with statusForFlags. A non-null reachability_ marks the checker as running, and start(), stop()
 * and setReachabilityApi all branch on it. No member is locked, so callers must keep these calls
 * from overlapping with the callbacks.
 */
#include "foundation/utilities/reachability_checker.h"

#include "foundation/utilities/console_logger.h"
#include "platform/foundation/format.h"

namespace utilities {

namespace {

constexpr const char* kService = "[UTLReachability]";
constexpr const char* kCodeFormat = "I-REA%06ld";

constexpr long kCannotChangeApiCode = 902000;
constexpr const char* kCannotChangeApiMessage =
    "Cannot change reachability API while reachability is running. Call stop first.";
constexpr long kInvalidHostCode = 902001;
constexpr const char* kInvalidHostMessage = "Invalid host specified";
constexpr long kStartFailedCode = 902002;
constexpr const char* kStartFailedMessage = "Failed to start reachability handle";
constexpr long kMonitoringCode = 902003;
constexpr const char* kMonitoringMessage = "Monitoring the network status";
constexpr long kStatusChangedCode = 902004;
constexpr const char* kStatusChangedMessage = "Network status has changed. Code:%@, status:%@";

// Pads to six digits, so 902001 gives I-REA902001.
std::string code(long number) { return platform::format(kCodeFormat, number); }

const char* statusName(UTLReachabilityStatus status) {
  switch (status) {
    case UTLReachabilityStatus::Unknown:
      return "Unknown";
    case UTLReachabilityStatus::NotReachable:
      return "Disconnected";
    case UTLReachabilityStatus::ReachableViaWiFi:
    case UTLReachabilityStatus::ReachableViaCellular:
      return "Connected";
  }
  return "Unknown";
}

}  // namespace

// The callback, schedule and unschedule entries answer true unconditionally, so with this table
// start() can fail only when the handle cannot be created.
const UTLReachabilityApi& UTLReachabilityApi::systemApi() {
  static const UTLReachabilityApi api{
      .createWithNameFn = [](const std::string& host) { return platform::Reachability::withName(host); },
      .setCallbackFn =
          [](const UTLReachabilityHandle& handle, UTLReachabilityCallback callback) {
            handle->setCallback(std::move(callback));
            return true;
          },
      .scheduleWithRunLoopFn =
          [](const UTLReachabilityHandle& handle) {
            handle->scheduleWithMainRunLoop();
            return true;
          },
      .unscheduleFromRunLoopFn =
          [](const UTLReachabilityHandle& handle) {
            handle->unscheduleFromMainRunLoop();
            return true;
          },
      .releaseFn = [](UTLReachabilityHandle& handle) { handle.reset(); },
  };
  return api;
}

std::shared_ptr<UTLReachabilityChecker> UTLReachabilityChecker::create(std::weak_ptr<UTLReachabilityDelegate> delegate,
                                                                       std::string host) {
  if (host.empty()) {
    UTLLoggerWriteError(kService, false, code(kInvalidHostCode), kInvalidHostMessage);
    return nullptr;
  }
  // The constructor is private, which rules out make_shared. Shared ownership is required, because
  // start() relies on weak_from_this().
  return std::shared_ptr<UTLReachabilityChecker>(new UTLReachabilityChecker(std::move(delegate), std::move(host)));
}

// The system table is copied into the checker, so replacing it later affects this checker alone.
UTLReachabilityChecker::UTLReachabilityChecker(std::weak_ptr<UTLReachabilityDelegate> delegate, std::string host)
    : reachabilityApi_(UTLReachabilityApi::systemApi()), host_(std::move(host)), delegate_(std::move(delegate)) {}

UTLReachabilityChecker::~UTLReachabilityChecker() {
  delegate_.reset();
  stop();
}

bool UTLReachabilityChecker::start() {
  if (!reachability_) {
    reachability_ = reachabilityApi_.createWithNameFn(host_);
    // A handle that was never made needs no release, and this path returns false without a log
    // line.
    if (!reachability_) return false;
    // The handle does not keep the checker alive.
    auto callback = [weak = weak_from_this()](platform::ReachabilityFlags flags) {
      if (auto checker = weak.lock()) checker->reachabilityFlagsChanged(flags);
    };
    bool scheduled = reachabilityApi_.setCallbackFn(reachability_, std::move(callback)) &&
                     reachabilityApi_.scheduleWithRunLoopFn(reachability_);
    // Either step failing undoes the creation. Clearing the handle here as well keeps isActive()
    // false even if a replaced releaseFn leaves its argument set.
    if (!scheduled) {
      reachabilityApi_.releaseFn(reachability_);
      reachability_ = nullptr;
      UTLLoggerWriteError(kService, false, code(kStartFailedCode), kStartFailedMessage);
      return false;
    }
  }
  UTLLoggerWriteDebug(kService, false, code(kMonitoringCode), kMonitoringMessage);
  return true;
}

void UTLReachabilityChecker::stop() {
  if (!reachability_) return;
  // Back to unknown, so that after a restart the first known status is reported even if it equals
  // the one from before the stop.
  reachabilityStatus_ = UTLReachabilityStatus::Unknown;
  reachabilityApi_.unscheduleFromRunLoopFn(reachability_);
  reachabilityApi_.releaseFn(reachability_);
  reachability_ = nullptr;
}

void UTLReachabilityChecker::setReachabilityApi(UTLReachabilityApi api) {
  // The handle must be unscheduled and released by the same table that created it, so the table
  // stays fixed while a handle exists.
  if (reachability_) {
    UTLLoggerWriteError(kService, false, code(kCannotChangeApiCode), kCannotChangeApiMessage);
    return;
  }
  reachabilityApi_ = std::move(api);
}

// Reachable alone gives WiFi, and with IsWWAN cellular. Reachable with ConnectionRequired gives
// not reachable, unless ConnectionOnTraffic or ConnectionOnDemand is set too, since the connection
// then comes up by itself. InterventionRequired cancels that exception, because a user would have
// to act first.
UTLReachabilityStatus UTLReachabilityChecker::statusForFlags(platform::ReachabilityFlags flags) {
  if (!(flags & platform::kReachabilityFlagsReachable)) return UTLReachabilityStatus::NotReachable;
  UTLReachabilityStatus reachable = (flags & platform::kReachabilityFlagsIsWWAN)
                                        ? UTLReachabilityStatus::ReachableViaCellular
                                        : UTLReachabilityStatus::ReachableViaWiFi;
  if (!(flags & platform::kReachabilityFlagsConnectionRequired)) return reachable;
  constexpr platform::ReachabilityFlags kAutomaticConnection =
      platform::kReachabilityFlagsConnectionOnTraffic | platform::kReachabilityFlagsConnectionOnDemand;
  if (!(flags & kAutomaticConnection)) return UTLReachabilityStatus::NotReachable;
  if (flags & platform::kReachabilityFlagsInterventionRequired) return UTLReachabilityStatus::NotReachable;
  return reachable;
}

void UTLReachabilityChecker::reachabilityFlagsChanged(platform::ReachabilityFlags flags) {
  UTLReachabilityStatus status = statusForFlags(flags);
  // Different flags can map to the same status; such a change is neither logged nor passed on.
  if (status == reachabilityStatus_) return;
  UTLLoggerWriteDebug(kService, false, code(kStatusChangedCode), kStatusChangedMessage,
                      platform::Value(static_cast<std::int64_t>(status)), statusName(status));
  // Stored before the delegate is called, so the delegate reads the new status from the checker.
  // If it calls stop() from inside the call, the reset to unknown is not overwritten afterwards.
  reachabilityStatus_ = status;
  if (auto delegate = delegate_.lock()) delegate->reachability(*this, status);
}

}  // namespace utilities
