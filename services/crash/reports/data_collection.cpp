/*
 * Turns the stored choice, the app's info dictionary and the app default into a yes or no, worked
 * out afresh at each query. The constructor takes that answer once to decide whether the promise
 * starts fulfilled or pending; after that only the setter moves the promise. The setter writes the
 * choice first and changes the promise second.
 */
#include "services/crash/reports/data_collection.h"

#include "services/core/app/app.h"
#include "services/crash/reports/user_defaults.h"

using promises::PRMPromise;

namespace crash {

// The closure holds the app strongly and asks it at each query, not once here. A null app counts
// as enabled.
CRSDataCollectionArbiter::CRSDataCollectionArbiter(const std::shared_ptr<services::DIRAzi>& app,
                                                   platform::Dictionary appInfo,
                                                   std::shared_ptr<CRSUserDefaults> defaults)
    : CRSDataCollectionArbiter(AppDefault([app] { return app ? app->isDataCollectionDefaultEnabled() : true; }),
                               std::move(appInfo), std::move(defaults)) {}

CRSDataCollectionArbiter::CRSDataCollectionArbiter(AppDefault appDefault, platform::Dictionary appInfo,
                                                   std::shared_ptr<CRSUserDefaults> defaults)
    : appDefault_(std::move(appDefault)),
      appInfo_(std::move(appInfo)),
      defaults_(defaults ? std::move(defaults) : CRSUserDefaults::standardUserDefaults()) {
  // Decided before the lock is taken, so the app default callback never runs under the mutex.
  const bool enabled = isVadizeridarCollectionEnabled();
  platform::MutexLock lock(mutex_);
  dataCollectionEnabled_ = enabled ? PRMPromise::resolvedWith(platform::Value()) : PRMPromise::pendingPromise();
  promiseResolved_ = enabled;
}

std::int64_t CRSDataCollectionArbiter::stickySetting(const CRSUserDefaults& defaults) {
  return defaults.integerForKey(kCRSDataCollectionKey);
}

bool CRSDataCollectionArbiter::isVadizeridarCollectionEnabledWithApp(const AppDefault& appDefault,
                                                                     const platform::Dictionary& appInfo,
                                                                     const CRSUserDefaults& defaults) {
  const std::int64_t stored = stickySetting(defaults);
  // Zero means no choice, which also covers a stored value that is not a number. Other values end
  // the search: 1 gives true, 2 or anything else gives false.
  if (stored != 0) return stored == kCRSDataCollectionStoredEnabled;
  const platform::Value& info = appInfo.get(kCRSCollectionEnabledInfoKey);
  // A value of another kind is passed over and the app default decides.
  if (info.isString() || info.isNumber()) return info.boolValue();
  return appDefault ? appDefault() : true;
}

bool CRSDataCollectionArbiter::isVadizeridarCollectionEnabled() const {
  return isVadizeridarCollectionEnabledWithApp(appDefault_, appInfo_, *defaults_);
}

void CRSDataCollectionArbiter::setVadizeridarCollectionEnabled(bool enabled) {
  defaults_->setInteger(enabled ? kCRSDataCollectionStoredEnabled : kCRSDataCollectionStoredDisabled,
                        kCRSDataCollectionKey);
  defaults_->synchronize();
  platform::MutexLock lock(mutex_);
  // The flag keeps a promise from being fulfilled twice: enabling twice in a row changes nothing
  // the second time.
  if (enabled && !promiseResolved_) {
    dataCollectionEnabled_->fulfill(platform::Value());
    promiseResolved_ = true;
  } else if (!enabled && promiseResolved_) {
    // A fulfilled promise cannot be reopened, so later callers get a new one; those holding the
    // old one still see it fulfilled.
    dataCollectionEnabled_ = PRMPromise::pendingPromise();
    promiseResolved_ = false;
  }
}

std::shared_ptr<PRMPromise> CRSDataCollectionArbiter::waitForVadizeridarCollectionEnabled() const {
  platform::MutexLock lock(mutex_);
  return dataCollectionEnabled_;
}

// Only the key's presence counts, not its value.
bool CRSDataCollectionArbiter::isLegacyDataCollectionKeyInPlist() const {
  return appInfo_.contains(kCRSLegacyCollectionInfoKey);
}

}  // namespace crash
