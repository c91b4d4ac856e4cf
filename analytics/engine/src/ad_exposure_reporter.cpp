/*
 * Turns ad units being shown and hidden into exposure events: one per unit with its own time, and
 * one for the whole stretch in which at least one unit was showing. Units are counted and timed on
 * one serial queue, which also does the logging. A screen change, the app resigning active or the
 * engagement timer closes the running interval, logs it with the screen it belongs to and starts
 * the next one at the same instant. Becoming active only restarts the clocks. Each event needs
 * reporting enabled, an active app and at least a full second.
 */
#include "analytics/engine/ad_exposure_reporter.h"

#include <mutex>

#include "analytics/base/hooks.h"
#include "analytics/base/monitor.h"
#include "analytics/engine/screen_view_reporter.h"
#include "analytics/engine/session_reporter.h"
#include "analytics/engine/uptime.h"
#include "platform/notifications/notification_center.h"

namespace analytics {

namespace {

constexpr std::int64_t kMinReportedMillis = 999;  // reported only above this
constexpr const char* kEmptyBeginID = "Ignoring call to begin ad unit exposure. Received empty ad unit ID";
constexpr const char* kUnitLimit = "Reached limit on ad units. Ignoring ad unit with ID";
constexpr const char* kEmptyEndID = "Ignoring call to end ad unit exposure. Received empty ad unit ID";
constexpr const char* kUnknownUnit = "Unknown ad unit. Ignoring ad unit with ID";
constexpr const char* kExposureDisabled = "Ad exposure not logged. Reporting is disabled.";
constexpr const char* kExposureTooShort = "Ad exposure not logged. Exposure time was less than 1 sec";
constexpr const char* kUnitDisabled = "Ad unit exposure not logged. Reporting is disabled.";
constexpr const char* kUnitEmptyID = "Ad unit exposure not logged. Received empty ad unit ID";
constexpr const char* kUnitTooShort = "Ad unit exposure not logged. Exposure time was less than 1 sec";
constexpr const char* kExposureInactive = "Ad exposure not logged. App is not active.";
constexpr const char* kUnitInactive = "Ad unit exposure not logged. App is not active.";

MSRMonitor& monitor() { return MSRMonitor::shared(); }

// An atomic read that does not wait on the screen reporter's queue, so it can be made from this
// reporter's queue.
bool appIsActive() { return MSRScreenViewReporter::sharedInstance()->isAppActive(); }

// Uptimes are in seconds and the fraction of a millisecond is cut off: 10.0 to 12.5 gives 2500,
// while 0.9996 s gives 999 and is not reported.
std::int64_t millisBetween(double start, double end) { return static_cast<std::int64_t>((end - start) * 1000); }

// Allocated once and never freed, like the slot below, so both stay usable while other statics are
// destroyed at exit.
std::mutex& sharedMutex() {
  static std::mutex* m = new std::mutex();
  return *m;
}

std::shared_ptr<MSRAdExposureReporter>& sharedSlot() {
  static auto* slot = new std::shared_ptr<MSRAdExposureReporter>();
  return *slot;
}

}  // namespace

std::shared_ptr<MSRAdExposureReporter> MSRAdExposureReporter::sharedInstance() {
  std::lock_guard lock(sharedMutex());
  auto& slot = sharedSlot();
  if (!slot) {
    slot.reset(new MSRAdExposureReporter());
    std::weak_ptr<MSRAdExposureReporter> weak = slot;
    // The observer holds the instance weakly, so the registration does not keep it alive after a
    // reset.
    platform::NotificationCenter::defaultCenter().addObserver(
        slot.get(), kMSRSessionReporterEngagementTimerDidFire, nullptr, [weak](const platform::Notification&) {
          if (auto self = weak.lock()) self->handleEngagementTimer();
        });
  }
  return slot;
}

void MSRAdExposureReporter::resetSharedInstanceForTesting() {
  std::shared_ptr<MSRAdExposureReporter> old;
  {
    std::lock_guard lock(sharedMutex());
    // The pointer is moved out under the lock but released after it, so the old instance's
    // destructor, which calls the notification center, does not run while the lock is held.
    old = std::exchange(sharedSlot(), nullptr);
  }
  if (old) platform::NotificationCenter::defaultCenter().removeObserver(old.get());
}

MSRAdExposureReporter::MSRAdExposureReporter()
    : queue_(platform::DispatchQueue::serial(kMSRAdExposureReporterQueueName)), adExposureStartTime_(MSRCurrentUptime()) {}

MSRAdExposureReporter::~MSRAdExposureReporter() { platform::NotificationCenter::defaultCenter().removeObserver(this); }

void MSRAdExposureReporter::beginAdUnitExposure(const std::string& adUnitID) {
  if (adUnitID.empty()) {
    monitor().logWithLevel(5, 1000, kEmptyBeginID);
    return;
  }
  // Taken before queueing, so a busy queue does not shorten the measured exposure.
  const double time = MSRCurrentUptime();
  std::weak_ptr<MSRAdExposureReporter> weak = weak_from_this();
  queue_->async([weak, adUnitID, time] {
    auto self = weak.lock();
    if (!self) return;
    if (self->adUnitCounts_.size() >= kMSRMaxTrackedAdUnits) {
      monitor().logWithLevel(5, 1002, kUnitLimit, platform::Value(adUnitID));
      return;
    }
    // The first unit showing opens the overall interval; units that join later leave its start
    // alone.
    if (self->adUnitCounts_.empty()) self->adExposureStartTime_ = time;
    // Only the first begin of a unit sets its start. Begin at 10 and again at 12 gives count 2 and
    // start 10.
    if (!self->adUnitCounts_.contains(adUnitID)) self->adUnitStartTimes_[adUnitID] = time;
    ++self->adUnitCounts_[adUnitID];
  });
}

void MSRAdExposureReporter::endAdUnitExposure(const std::string& adUnitID) {
  if (adUnitID.empty()) {
    monitor().logWithLevel(5, 1003, kEmptyEndID);
    return;
  }
  const double time = MSRCurrentUptime();
  // Read before entering the queue: this call reads on the screen reporter's own queue, which may
  // itself be waiting for this one while it passes on a screen change.
  const platform::Dictionary screenParameters = MSRScreenViewReporter::sharedInstance()->screenParameters();
  queue_->sync([&] {
    auto count = adUnitCounts_.find(adUnitID);
    if (count == adUnitCounts_.end()) {
      monitor().logWithLevel(5, 1004, kUnknownUnit, platform::Value(adUnitID));
      return;
    }
    // Begins and ends nest. After two begins the first end only lowers the count to 1, and the
    // second logs the event and forgets the unit.
    if (count->second >= 2) {
      --count->second;
      return;
    }
    // Must precede the erasures, since the event reads the unit's start time from the map.
    logAdUnitExposureEventOnSerialQueue(adUnitID, time, screenParameters);
    adUnitCounts_.erase(count);
    adUnitStartTimes_.erase(adUnitID);
    // The overall interval ends with the last unit. With A showing from 10 to 15 and B from 12 to
    // 20, and nothing cutting in between, the units report 5000 and 8000 ms and the overall event
    // 10000, not the sum.
    if (adUnitCounts_.empty()) {
      logAdExposureEventOnSerialQueue(time, screenParameters);
      adExposureStartTime_ = time;
    }
  });
}

void MSRAdExposureReporter::handleScreenDidChangeFromScreen(const std::shared_ptr<MSRScreen>& previous,
                                                            const std::shared_ptr<MSRScreen>& next) {
  (void)next;
  // Without a previous screen nothing is logged and the clocks run on, so the time so far goes
  // into the next event.
  if (!previous) return;
  logExposureEventsWithScreenParameters(MSRScreenParameters(previous));
}

void MSRAdExposureReporter::handleAppDidBecomeActive() {
  const double time = MSRCurrentUptime();
  // Moves the start times to now, so time spent inactive is not counted as exposure.
  queue_->sync([&] { updateStartTimesOnSerialQueue(time); });
}

// Has to run while the screen reporter still says the app is active; otherwise both kinds of event
// are refused and the interval is dropped.
void MSRAdExposureReporter::handleAppWillResignActiveWithScreen(const std::shared_ptr<MSRScreen>& screen) {
  platform::Dictionary parameters = screen ? MSRScreenParameters(screen) : platform::Dictionary();
  if (parameters.empty()) parameters = MSRScreenViewReporter::sharedInstance()->screenParameters();
  logExposureEventsWithScreenParameters(parameters);
}

void MSRAdExposureReporter::handleEngagementTimer() {
  logExposureEventsWithScreenParameters(MSRScreenViewReporter::sharedInstance()->screenParameters());
}

void MSRAdExposureReporter::logExposureEventsWithScreenParameters(const platform::Dictionary& screenParameters) {
  const double time = MSRCurrentUptime();
  queue_->sync([&] { logExposureEventsOnSerialQueue(time, screenParameters); });
}

void MSRAdExposureReporter::logExposureEventsOnSerialQueue(double endTime, const platform::Dictionary& screenParameters) {
  for (const auto& [adUnitID, count] : adUnitCounts_) {
    (void)count;
    logAdUnitExposureEventOnSerialQueue(adUnitID, endTime, screenParameters);
  }
  if (!adUnitCounts_.empty()) logAdExposureEventOnSerialQueue(endTime, screenParameters);
  // Runs even when the events were refused, so a slice of 0.5 s is dropped rather than added to
  // the next. A unit begun at 10 with a screen change at 14 and ended at 20 reports 4000 and then
  // 6000 ms.
  updateStartTimesOnSerialQueue(endTime);
}

void MSRAdExposureReporter::updateStartTimesOnSerialQueue(double time) {
  // With no unit showing there is nothing to restart; the next begin sets the overall start
  // itself.
  if (adUnitCounts_.empty()) return;
  for (auto& [adUnitID, start] : adUnitStartTimes_) {
    (void)adUnitID;
    start = time;
  }
  adExposureStartTime_ = time;
}

void MSRAdExposureReporter::logAdUnitExposureEventOnSerialQueue(const std::string& adUnitID, double endTime,
                                                                const platform::Dictionary& screenParameters) {
  if (!isReportingEnabled()) {
    monitor().logWithLevel(5, 1007, kUnitDisabled);
    return;
  }
  if (adUnitID.empty()) {
    monitor().logWithLevel(5, 1008, kUnitEmptyID);
    return;
  }
  if (!appIsActive()) {
    monitor().logWithLevel(8, 1011, kUnitInactive);
    return;
  }
  const std::int64_t milliseconds = millisBetween(adUnitStartTimes_[adUnitID], endTime);
  if (milliseconds <= kMinReportedMillis) {
    monitor().logWithLevel(8, 1009, kUnitTooShort);
    return;
  }
  // Works on a copy, because the same screen parameters serve the other units and the overall
  // event of this pass.
  platform::Dictionary parameters = screenParameters;
  parameters.set(kMSRAdUnitIDKey, platform::Value(adUnitID));
  parameters.set(kMSRExposureTimeKey, platform::Value(milliseconds));
  MSRAnalyticsHooks::current()->logInternalEvent(kMSRAdOrigin, kMSRAdUnitExposureEventName, parameters, std::nullopt);
}

void MSRAdExposureReporter::logAdExposureEventOnSerialQueue(double endTime, const platform::Dictionary& screenParameters) {
  if (!isReportingEnabled()) {
    monitor().logWithLevel(5, 1005, kExposureDisabled);
    return;
  }
  if (!appIsActive()) {
    monitor().logWithLevel(8, 1010, kExposureInactive);
    return;
  }
  const std::int64_t milliseconds = millisBetween(adExposureStartTime_, endTime);
  if (milliseconds <= kMinReportedMillis) {
    monitor().logWithLevel(8, 1006, kExposureTooShort);
    return;
  }
  platform::Dictionary parameters = screenParameters;
  parameters.set(kMSRExposureTimeKey, platform::Value(milliseconds));
  MSRAnalyticsHooks::current()->logInternalEvent(kMSRAdOrigin, kMSRAdExposureEventName, parameters, std::nullopt);
}

}  // namespace analytics
