/*
 * Asks the ad attribution client, looked up by class name at run time, for campaign details and
 * logs at most one campaign event for them. start() sets an alarm; when it fires, the look-up time
 * is saved, a request is sent and the next alarm is set straight away. The answer arrives
 * separately in handleAttribution, which either asks for another schedule or records the result
 * and drops the alarm. The persisted config carries the retry count, the last look-up time and the
 * recorded result, so these decide whether a later reporter is created at all.
 */
#include "analytics/support/search_ad.h"

#include <cmath>

#include "analytics/base/hooks.h"
#include "analytics/base/monitor.h"
#include "platform/dispatch/clock.h"
#include "platform/runtime/class_registry.h"
#include "platform/runtime/implementation_table.h"

namespace analytics {
namespace {

constexpr const char* kAlarmName = "Search Ad campaign report alarm";
constexpr const char* kSharedClient = "sharedClient";
// create() tests the same limit as a count above 9, so the two places must change together.
constexpr std::int64_t kMaxRetries = 10;
constexpr double kLookUpInterval = 86400;
constexpr const char* kPlaceholderCampaignID = "1234567890";
constexpr const char* kPlaceholderCampaignName = "CampaignName";
constexpr const char* kAttributionKey = "iad-attribution";
constexpr const char* kCampaignNameKey = "iad-campaign-name";
constexpr const char* kKeywordKey = "iad-keyword";
constexpr const char* kCampaignIDKey = "iad-campaign-id";
constexpr const char* kEventName = "_cmp";
constexpr const char* kOrigin = "auto";

constexpr const char* kNoQueue = "Cannot init Search Ad reporter. Queue must be provided";
constexpr const char* kNoConfig = "Cannot init Search Ad reporter. Persisted config must be provided";
constexpr const char* kAlreadyReported =
    "Search Ad campaign attribution was already reported. Do not start Search Ad Reporter.";
constexpr const char* kNotLinked = "iAd framework is not linked. Search Ad Attribution Reporter is disabled.";
constexpr const char* kNotScheduledReported =
    "Search Ad report not scheduled. Search Ad campaign attribution was already reported.";
constexpr const char* kAlreadyScheduled = "Search Ad Campaign attribution alarm is already scheduled";
constexpr const char* kScheduling = "Scheduling Search Ad Report timer";
constexpr const char* kMaxRetriesText =
    "Search Ad Campaign attribution exceeds the max number of retries. Do not schedule again.";
constexpr const char* kAlreadyTracked = "Search Ad Campaign is already tracked";
constexpr const char* kNoClickTimestamp = "Search Ad Campaign does not have click_timestamp.";
constexpr const char* kRequestError = "Cannot send request for Search Ad campaign attribution. Error";
constexpr const char* kEmptyDetails = "Cannot get Search Ad campaign attribution. Search Ad details are empty";
constexpr const char* kDummyData = "Search Ad Reporter returns dummy data. Will retry next time.";
constexpr const char* kAlarmCanceled = "Search Ad Campaign attribution alarm is already canceled";

MSRMonitor& monitor() { return MSRMonitor::shared(); }

}  // namespace

// Returns null when a dependency is missing, the attempts are used up or a result is already
// stored, so callers must check the pointer. The object has to be owned by a shared_ptr, because
// the alarm and request callbacks are built from weak_from_this().
std::shared_ptr<MSRSearchAdReporter> MSRSearchAdReporter::create(std::shared_ptr<platform::DispatchQueue> workerQueue,
                                                                 std::shared_ptr<MSRPersistedConfig> persistedConfig) {
  if (!workerQueue) {
    monitor().logWithLevel(2, 32000, kNoQueue);
    return nullptr;
  }
  if (!persistedConfig) {
    monitor().logWithLevel(2, 32001, kNoConfig);
    return nullptr;
  }
  if (persistedConfig->searchAdRetryCount() > 9) return nullptr;
  if (!persistedConfig->searchAdCampaignValue().isNil()) {
    monitor().logWithLevel(7, 32002, kAlreadyReported);
    return nullptr;
  }
  return std::shared_ptr<MSRSearchAdReporter>(new MSRSearchAdReporter(std::move(workerQueue), std::move(persistedConfig)));
}

// alarm_ is built from the member workerQueue_, as the parameter of similar name has already been
// moved from. This relies on workerQueue_ being declared before alarm_ in the class.
MSRSearchAdReporter::MSRSearchAdReporter(std::shared_ptr<platform::DispatchQueue> workerQueue,
                                         std::shared_ptr<MSRPersistedConfig> persistedConfig)
    : workerQueue_(std::move(workerQueue)),
      persistedConfig_(std::move(persistedConfig)),
      alarm_(MSRAlarm::create(workerQueue_, kAlarmName)) {}

bool MSRSearchAdReporter::isSearchAdReporterEnabled() const {
  platform::MutexLock lock(mutex_);
  return enabled_;
}

void MSRSearchAdReporter::setSearchAdReporterEnabled(bool enabled) {
  platform::MutexLock lock(mutex_);
  enabled_ = enabled;
}

std::shared_ptr<MSRAlarm> MSRSearchAdReporter::alarm() const {
  platform::MutexLock lock(mutex_);
  return alarm_;
}

// Looks the client up once and caches the outcome, including a null one, so a missing class is not
// searched for again. The registry is called without holding mutex_; two threads may therefore
// both do the first look-up, and the later one's result is kept.
std::shared_ptr<platform::Object> MSRSearchAdReporter::adClientInstance() {
  {
    platform::MutexLock lock(mutex_);
    if (clientLookedUp_) return client_;
  }
  std::shared_ptr<platform::Object> client;
  auto& registry = platform::ClassRegistry::shared();
  if (registry.respondsToClassOperation(kMSRAttributionClientClass, kSharedClient)) {
    if (auto answer = registry.callClassOperation(kMSRAttributionClientClass, kSharedClient)) client = answer->asObject();
  }
  platform::MutexLock lock(mutex_);
  clientLookedUp_ = true;
  client_ = client;
  return client_;
}

void MSRSearchAdReporter::start() {
  if (!adClientInstance()) {
    monitor().logWithLevel(7, 32003, kNotLinked);
    return;
  }
  scheduleSearchAdReport();
}

// Sets the alarm for the next look-up unless one of the checks below ends the attempt. It is
// called from start(), after each look-up and after a failed answer, so it must tolerate being
// called when nothing is left to schedule.
void MSRSearchAdReporter::scheduleSearchAdReport() {
  std::shared_ptr<MSRAlarm> alarm = this->alarm();
  if (!alarm) {
    monitor().logWithLevel(5, 32013, kAlarmCanceled);
    return;
  }
  // Disabling cancels the timer but leaves alarm_ in place, unlike cancelScheduling(), so a later
  // call can still reach the alarm.
  if (!isSearchAdReporterEnabled()) {
    alarm->cancel();
    return;
  }
  if (!persistedConfig_->searchAdCampaignValue().isNil()) {
    monitor().logWithLevel(7, 32004, kNotScheduledReported);
    cancelScheduling();
    return;
  }
  // A failed answer usually gets here after maybeLogIAdCampaignEvent() has set the next alarm;
  // returning keeps that alarm and its time.
  if (alarm->scheduledTimestamp()) {
    monitor().logWithLevel(5, 32005, kAlreadyScheduled);
    return;
  }
  if (persistedConfig_->searchAdRetryCount() >= kMaxRetries) {
    monitor().logWithLevel(5, 32007, kMaxRetriesText);
    cancelScheduling();
    return;
  }
  monitor().logWithLevel(7, 32006, kScheduling);
  const double now = platform::Clock::current()->now();
  // Waits for what remains of the interval since the last look-up. A look-up 3600 ago gives 86400
  // - 3600 = 82800; one 100000 ago gives -13600, which becomes 0. The absolute value keeps the
  // delay at or below 86400 even when the clock was set back and the saved time lies in the
  // future.
  double delay = kLookUpInterval - std::fabs(now - persistedConfig_->lastSearchAdLookUpTimestamp());
  if (delay < 0) delay = 0;
  std::weak_ptr<MSRSearchAdReporter> weak = weak_from_this();
  alarm->runAfterDelay(delay, [weak] {
    if (auto self = weak.lock()) self->maybeLogIAdCampaignEvent();
  });
}

// Gives up the alarm for good: alarm_ is emptied under the lock, so later schedule calls stop at
// their null check and a second cancel does nothing. The alarm itself is cancelled after the lock
// is released.
void MSRSearchAdReporter::cancelScheduling() {
  std::shared_ptr<MSRAlarm> alarm;
  {
    platform::MutexLock lock(mutex_);
    alarm = std::move(alarm_);
  }
  if (alarm) alarm->cancel();
}

void MSRSearchAdReporter::maybeLogIAdCampaignEvent() {
  if (!adClientInstance()) return;
  // Saved before rescheduling, since the next delay is computed from it; with the old time the
  // delay could come out as 0 and the alarm would fire again at once.
  persistedConfig_->setLastSearchAdLookUpTimestamp(platform::Clock::current()->now());
  fetchAttributionDetails();
  // After the tenth attempt the count is 10, so this call drops the alarm. A late answer to that
  // attempt can still be recorded, because handleAttribution() does not need the alarm.
  scheduleSearchAdReport();
}

void MSRSearchAdReporter::fetchAttributionDetails() {
  // Counted before the request, so a request that never answers still uses up an attempt.
  persistedConfig_->setSearchAdRetryCount(persistedConfig_->searchAdRetryCount() + 1);
  std::shared_ptr<platform::Object> client = adClientInstance();
  platform::SelectorKey key{kMSRAttributionClientClass, kMSRAttributionRequestSelector, false};
  auto& table = platform::ImplementationTable::shared();
  if (!client || !table.exists(key)) return;
  // The block holds only a weak reference, so a pending request does not keep the reporter alive
  // and an answer after its destruction is ignored.
  std::weak_ptr<MSRSearchAdReporter> weak = weak_from_this();
  auto block = std::make_shared<MSRAttributionBlock>(
      [weak](const platform::Value& attribution, const platform::Value& error) {
        MSRSearchAdAttributionHandler(weak, attribution, error);
      });
  (void)table.call(key, client.get(), {platform::Value(std::static_pointer_cast<platform::Object>(block))});
}

void MSRSearchAdAttributionHandler(const std::weak_ptr<MSRSearchAdReporter>& reporter,
                                   const platform::Value& attribution, const platform::Value& error) {
  auto self = reporter.lock();
  if (!self) return;
  self->handleAttribution(attribution, error);
}

void MSRSearchAdReporter::handleAttribution(const platform::Value& attribution, const platform::Value& error) {
  // The answer may come on any thread; the alarm belongs to the worker queue.
  std::weak_ptr<MSRSearchAdReporter> weak = weak_from_this();
  // Capturing this is fine only because the lambda is run inside this method, while the caller
  // holds a strong reference. The task put on the queue outlives the call and so takes the weak
  // pointer alone.
  auto reschedule = [this, weak] {
    workerQueue_->async([weak] {
      if (auto self = weak.lock()) self->scheduleSearchAdReport();
    });
  };
  if (!error.isNil() && !error.isNullObject()) {
    monitor().logWithLevel(1, 32010, kRequestError, error);
    reschedule();
    return;
  }
  if (!attribution.isDictionary()) {
    monitor().logWithLevel(1, 32011, kEmptyDetails);
    reschedule();
    return;
  }
  const platform::Dictionary& outer = attribution.asDictionary();
  // The details sit one level down, under a key whose name is not checked: the first entry of the
  // outer dictionary is used and must itself be a non-empty dictionary.
  if (outer.empty() || !outer.begin()->second.isDictionary() || outer.begin()->second.asDictionary().empty()) {
    reschedule();
    return;
  }
  const platform::Value& details = outer.begin()->second;
  const std::string campaignID = details[kCampaignIDKey].stringValue();
  const std::string campaignName = details[kCampaignNameKey].stringValue();
  // Both placeholders must match for the answer to count as dummy data; a real campaign sharing
  // just one of them is still recorded.
  if (campaignID == kPlaceholderCampaignID && campaignName == kPlaceholderCampaignName) {
    monitor().logWithLevel(2, 32012, kDummyData);
    reschedule();
    return;
  }
  logCampaignEvent(details[kAttributionKey].boolValue(), campaignName, details[kKeywordKey].stringValue());
  workerQueue_->async([weak] {
    if (auto self = weak.lock()) self->cancelScheduling();
  });
}

// Stores the result and sends the event at most once. recordMutex_ covers both the check and the
// store, so two answers arriving together cannot both pass the nil test.
void MSRSearchAdReporter::logCampaignEvent(bool searchAdCampaign, const std::string& campaign,
                                           const std::string& term) {
  platform::MutexLock lock(recordMutex_);
  if (!persistedConfig_->searchAdCampaignValue().isNil()) {
    monitor().logWithLevel(5, 32008, kAlreadyTracked);
    return;
  }
  // A false result is stored too: it is not nil, so it ends further look-ups just as a true one
  // does, but no event is sent for it.
  persistedConfig_->setSearchAdCampaignValue(platform::Value(searchAdCampaign));
  if (!searchAdCampaign) return;
  platform::Dictionary parameters;
  parameters.set("source", platform::Value("Apple"));
  parameters.set("medium", platform::Value("search"));
  if (!campaign.empty()) parameters.set("campaign", platform::Value(campaign));
  if (!term.empty()) parameters.set("term", platform::Value(term));
  const std::int64_t firstOpen = persistedConfig_->firstOpenTimestampMilliseconds();
  // The click is dated one millisecond before the first open, so 1000 becomes 999. Below 2 the
  // result would be zero or negative, and the event goes out without the parameter.
  if (firstOpen < 2) {
    monitor().logWithLevel(5, 32009, kNoClickTimestamp);
  } else {
    parameters.set("click_timestamp", platform::Value(firstOpen - 1));
  }
  MSRAnalyticsHooks::current()->logInternalEvent(kOrigin, kEventName, parameters, std::nullopt);
}

}  // namespace analytics
