// `MSRSearchAdReporter`: asks the platform's search-ad attribution service (the class "ADClient",
// looked up by name; absent on this platform) once whether this installation came from a search-ad
// campaign and, when it did, logs "_cmp" through `MSRAnalyticsHooks`. Look-ups are a day apart, stop
// after an answer was recorded or ten attempts, and all of that state lives in the persisted
// configuration. Schedule, cancel and look up on the worker queue; the platform's answer may arrive on
// any thread and is handed back to the worker queue; recording the campaign is serialised by a lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "analytics/base/persisted_config.h"
#include "analytics/support/alarm.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/thread_annotations.h"
#include "platform/foundation/value.h"

namespace analytics {

inline constexpr const char* kMSRAttributionClientClass = "ADClient";
inline constexpr const char* kMSRAttributionRequestSelector = "requestAttributionDetailsWithBlock:";

// The answer block handed to the platform client's request (its one argument): call it with the
// attribution dictionary (or nil) and an error (or nil).
class MSRAttributionBlock final : public platform::Object {
 public:
  using Handler = std::function<void(const platform::Value& attribution, const platform::Value& error)>;
  explicit MSRAttributionBlock(Handler handler) : handler_(std::move(handler)) {}
  void operator()(const platform::Value& attribution, const platform::Value& error) const { handler_(attribution, error); }
  std::string description() const override { return "<MSRAttributionBlock>"; }

 private:
  Handler handler_;
};

class MSRSearchAdReporter : public std::enable_shared_from_this<MSRSearchAdReporter> {
 public:
  // Nothing (with a log line) without a queue or configuration, after ten look-ups, or once an answer
  // was recorded (32002).
  static std::shared_ptr<MSRSearchAdReporter> create(std::shared_ptr<platform::DispatchQueue> workerQueue,
                                                     std::shared_ptr<MSRPersistedConfig> persistedConfig);

  // Schedules the first look-up, or logs 32003 when the platform client is missing.
  void start();
  void scheduleSearchAdReport();
  // Cancels and drops the alarm: this instance never schedules again.
  void cancelScheduling();
  void maybeLogIAdCampaignEvent();
  void fetchAttributionDetails();
  void logCampaignEvent(bool searchAdCampaign, const std::string& campaign, const std::string& term);
  void handleAttribution(const platform::Value& attribution, const platform::Value& error);

  bool isSearchAdReporterEnabled() const;
  void setSearchAdReporterEnabled(bool enabled);
  // The platform client ("ADClient" `sharedClient`), looked up once; null when absent.
  std::shared_ptr<platform::Object> adClientInstance();
  std::shared_ptr<MSRAlarm> alarm() const;

 private:
  MSRSearchAdReporter(std::shared_ptr<platform::DispatchQueue> workerQueue,
                      std::shared_ptr<MSRPersistedConfig> persistedConfig);

  const std::shared_ptr<platform::DispatchQueue> workerQueue_;
  const std::shared_ptr<MSRPersistedConfig> persistedConfig_;
  mutable platform::Mutex mutex_;
  std::shared_ptr<MSRAlarm> alarm_ PL_GUARDED_BY(mutex_);
  bool enabled_ PL_GUARDED_BY(mutex_) = false;
  bool clientLookedUp_ PL_GUARDED_BY(mutex_) = false;
  std::shared_ptr<platform::Object> client_ PL_GUARDED_BY(mutex_);
  platform::Mutex recordMutex_;  // the check-and-set of the campaign value
};

// The answer handler: logs failures and reschedules, treats the placeholder answer as empty, records
// a real one and stops.
void MSRSearchAdAttributionHandler(const std::weak_ptr<MSRSearchAdReporter>& reporter,
                                   const platform::Value& attribution, const platform::Value& error);

}  // namespace analytics
