// The operations the front end and the rest of the engine call (see measurement.h).
#include <algorithm>

#include "analytics/base/files.h"
#include "analytics/engine/measurement.h"
#include "analytics/measurement/aggregates.h"
#include "analytics/measurement/queue.h"
#include "analytics/measurement/raw_events.h"
#include "analytics/measurement/sanitizer.h"
#include "analytics/support/consent_settings.h"
#include "analytics/values/names.h"
#include "analytics/values/validator.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"
#include "platform/system/bundle.h"

namespace analytics {

using platform::Dictionary;
using platform::Error;
using platform::Value;

namespace {

MSRMonitor& log() { return MSRMonitor::shared(); }
Value errorText(const Error& error) { return Value(error.description()); }
Value propertyName(const std::string& name) { return Value(MSRUserPropertyDisplayName(Value(name))); }
double now() { return platform::Clock::current()->now(); }

// Query answers go to a global queue: never the worker queue, never the caller's thread.
void answer(std::function<void()> block) {
  platform::DispatchQueue::global(platform::QueuePriority::Background)->async(std::move(block));
}

}  // namespace

// ---- logging ----------------------------------------------------------------------------------------------------

void MSRMeasurement::logEvent(const std::shared_ptr<MSREvent>& event) {
  // Null is rejected here, before posting, so the block behind `post` can rely on a real event.
  // The lambda holds its own shared_ptr, which keeps the event alive until the block has run.
  if (!event) {
    log().logWithLevel(4, 23048, "Attempted to log nil event");
    return;
  }
  post("MSRMeasurement:2241", [event](MSRMeasurement& engine) { engine.handleEventOnWorkerQueue(event); });
}

// Runs the event directly instead of posting it, so the caller must already be on the worker
// queue. Listeners are told only after the event has been handled.
void MSRMeasurement::logEventOnWorkerQueue(const std::shared_ptr<MSREvent>& event, bool notifyEventListeners) {
  if (!notifyEventListeners) {
    handleEventOnWorkerQueue(event);
    return;
  }
  // The copy is taken before handling so that listeners get the event as it was logged, whatever
  // handling does to the original. If no copy can be made, they get the original object instead.
  auto copy = event->copy();
  handleEventOnWorkerQueue(event);
  frontEnd_->notifyEventListeners(copy ? copy : event);
}

// ---- default event parameters ----------------------------------------------------------------------------------

void MSRMeasurement::setDefaultEventParameters(const std::optional<Dictionary>& parameters) {
  post("MSRMeasurement:2250",
       [parameters](MSRMeasurement& engine) { engine.handleSetDefaultEventParametersOnWorkerQueue(parameters); });
}

// Merges the given parameters into the persisted defaults and writes the whole set back. An absent
// dictionary and an empty one differ: absent leaves `result` empty and so clears every default,
// while an empty one starts from the stored defaults and adds nothing.
void MSRMeasurement::handleSetDefaultEventParametersOnWorkerQueue(const std::optional<Dictionary>& parameters) {
  MSRScheduler::checkOnBackgroundThreadWithMethodName("handleSetDefaultEventParametersOnWorkerQueue");
  if (!isEnabled()) {
    log().logWithLevel(7, 23211, "Analytics is disabled. Default event parameters not updated");
    return;
  }
  Dictionary result;
  if (parameters) {
    // Starting from the stored set makes the call incremental: keys that the caller leaves out
    // keep their earlier values.
    result = persistedConfig_->defaultEventParameters().value_or(Dictionary{});
    for (const auto& [key, value] : *parameters) {
      // Nil and the null object mean different things here. Nil is skipped and leaves the stored
      // default alone, while a null object passes the type check below and removes the key.
      if (value.isNil()) continue;
      if (!value.isNullObject() && !value.isNumber() && !value.isString()) {
        // Arrays are dropped like other unsupported types, but they also log an error event of
        // their own.
        if (value.isArray()) MSRLogErrorEvent(kMSRArrayDefaultParameterError);
        log().logWithLevel(4, 23213, "Invalid key in default event parameters. Parameter ignored.");
        continue;
      }
      std::int64_t failure = 0;
      if (!MSRDataTypeValidator::isValidPublicEventParameterName(Value(key), &failure)) {
        log().logWithLevel(4, 23214, "Invalid default event parameter name. Name", Value(key));
        continue;
      }
      // Removal comes after the name check, so a null object under an invalid name is ignored like
      // any other entry with that name. It comes before the value check because there is no value
      // to validate.
      if (value.isNullObject()) {
        result.remove(key);
        continue;
      }
      auto wrapped = MSRValue::valueFromObject(value);
      // The wrapped form serves only for validation; the original value is what gets stored. A
      // value that fails is skipped without a log line, and a default already stored under that
      // key stays.
      if (wrapped && MSRDataTypeValidator::isValidPublicEventParameterValue(Value(wrapped), &failure)) result.set(key, value);
    }
  }
  // The clamp to zero must come before the cast, since a negative limit turned into size_t would
  // become a huge number and switch the trimming off.
  const auto limit = static_cast<std::size_t>(std::max<std::int32_t>(0, configInForce()->maxPublicEventParams()));
  // The limit applies to the merged set, not just to the new entries. With a limit of 25, 20
  // stored defaults plus 10 new keys make 30, so the set is trimmed to 25 before it is saved.
  if (result.size() > limit) {
    MSRTrimAllParametersToLimit(result, limit);
    MSRLogErrorEvent(kMSRTooManyDefaultParametersError);
    log().logWithLevel(4, 23215, "Too many default event parameters set. Discarding beyond event parameter limit");
  }
  log().logWithLevel(7, 23216, "Updating default event parameters. Parameters", Value(result));
  persistedConfig_->setDefaultEventParameters(result);
}

// Returns a new dictionary and leaves the argument untouched. Without stored defaults the
// parameters come back as they are.
Dictionary MSRMeasurement::parametersWithAddedDefaultEventParameters(const Dictionary& parameters) {
  auto defaults = persistedConfig_->defaultEventParameters();
  if (!defaults || defaults->empty()) return parameters;
  // Defaults go in first so that the event's own parameters overwrite them. Defaults {a: 1, b: 2}
  // with parameters {b: 3} give {a: 1, b: 3}.
  Dictionary merged = *defaults;
  for (const auto& [key, value] : parameters) merged.set(key, value);
  return merged;
}

// ---- user properties ------------------------------------------------------------------------------------------

void MSRMeasurement::removeUserAttribute(const std::shared_ptr<MSRUserAttribute>& attribute) {
  if (!attribute) {
    log().logWithLevel(3, 23074, "Attempted to remove nil user property");
    return;
  }
  post("MSRMeasurement:2394", [attribute](MSRMeasurement& engine) { engine.removeUserAttributeOnWorkerQueue(attribute); });
}

void MSRMeasurement::removeUserAttributeOnWorkerQueue(const std::shared_ptr<MSRUserAttribute>& attribute) {
  MSRScheduler::checkOnBackgroundThreadWithMethodName("removeUserAttributeOnWorkerQueue");
  if (!isEnabled()) {
    log().logWithLevel(7, 23076, "Analytics is disabled. User property not removed");
    return;
  }
  auto database = this->database();
  if (!database) return;
  Error error;
  // A false return with error code 0 counts as removed; only a non-zero code is treated as a
  // failure.
  if (deleteUserAttributeWithName(*database, attribute->name(), &error) || error.code == 0) {
    log().logWithLevel(7, 23078, "User property removed. Name", propertyName(attribute->name()));
  } else {
    log().logWithLevel(1, 23077, "Unable to remove user property. Name, error", propertyName(attribute->name()),
                       errorText(error));
  }
}

void MSRMeasurement::setUserAttribute(const std::shared_ptr<MSRUserAttribute>& attribute) {
  if (!attribute) {
    log().logWithLevel(3, 23079, "Attempted to set nil user property");
    return;
  }
  post("MSRMeasurement:2434", [attribute](MSRMeasurement& engine) { engine.setUserAttributeOnWorkerQueue(attribute); });
}

// The stored-or-not result is dropped, so a caller of this method learns of a failure only through
// the log. Call setUserPropertyInDatabaseOnWorkerQueue directly when the outcome matters.
void MSRMeasurement::setUserAttributeOnWorkerQueue(const std::shared_ptr<MSRUserAttribute>& attribute) {
  MSRScheduler::checkOnBackgroundThreadWithMethodName("setUserAttributeOnWorkerQueue");
  if (!isEnabled()) {
    log().logWithLevel(7, 23081, "Analytics is disabled. User property not set");
    return;
  }
  (void)setUserPropertyInDatabaseOnWorkerQueue(attribute);
}

// Writes one user property and returns true only once it is stored. The order matters: find out
// whether the name exists, drop the reset mark if the user ID changes, check the limit for new
// names, then write.
bool MSRMeasurement::setUserPropertyInDatabaseOnWorkerQueue(const std::shared_ptr<MSRUserAttribute>& attribute) {
  MSRScheduler::checkOnBackgroundThreadWithMethodName("setUserPropertyInDatabaseOnWorkerQueue");
  auto database = this->database();
  if (!attribute || !database) return false;
  const std::string& name = attribute->name();
  Error error;
  auto contains = containsUserAttributeWithName(*database, name, &error);
  // No answer together with an error code stops the write, because without knowing whether the
  // name exists the limit check cannot be chosen. No answer and no error is taken as not stored.
  if (!contains && error.code != 0) {
    log().logWithLevel(1, 23082, "Unable to query existence of user property. Name, error", propertyName(name),
                       errorText(error));
    return false;
  }
  const bool stored = contains.value_or(false);
  auto config = configInForce();
  // Applies only when a user ID is already stored, so setting the first one skips this step. It
  // has to run before the update below, which would overwrite the previous value needed for the
  // comparison.
  if (config->lastAdvertisingIDResetFeatureEnabled() && name == kMSRUserIDPropertyName && stored) {
    // A new user ID drops the reset mark.
    auto previous = analytics::userAttributeWithName(*database, name, nullptr);
    // Values are compared by their text, with a missing value counting as empty text. Setting the
    // same user ID again therefore keeps the mark.
    auto text = [](const std::shared_ptr<MSRValue>& v) { return v ? v->value().description() : std::string(); };
    if (!previous || text(previous->value()) != text(attribute->value())) {
      (void)deleteUserAttributeWithName(*database, kMSRLastAdvertisingIDResetPropertyName, nullptr);
    }
  }
  // Only a new name can raise the count, so replacing an existing property skips the limit and
  // works even when the limit has been reached.
  if (!stored) {
    Error countError;
    std::optional<std::int64_t> count;
    std::int64_t limit = 0;
    // Public properties share one count and a limit from the config. Others are counted per origin
    // against a fixed constant.
    if (attribute->isPublic()) {
      count = publicUserAttributeCount(*database, &countError);
      limit = config->maxPublicUserProperties();
    } else {
      count = userAttributeCountForOrigin(*database, attribute->origin(), &countError);
      limit = kMSRMaxUserPropertiesPerOrigin;
    }
    if (!count && countError.code != 0) {
      log().logWithLevel(1, 23083, "Unable to query user property count. Origin, error", Value(attribute->origin()),
                         errorText(countError));
      return false;
    }
    // The count excludes the property being added, hence >= and not >. With a limit of 25, a count
    // of 24 lets the 25th in, and a count of 25 refuses the next.
    if (count.value_or(0) >= limit) {
      log().logWithLevel(3, 23084,
                         "Unable to set user property. Reached limit on set user properties for origin. Origin, name, "
                         "value",
                         Value(attribute->origin()), propertyName(name),
                         attribute->value() ? attribute->value()->value() : Value());
      MSRLogErrorEvent(kMSRUserPropertyLimitReachedError);
      return false;
    }
  }
  Error updateError;
  // As with removal, a false return with error code 0 counts as success.
  if (updateUserAttribute(*database, attribute.get(), &updateError) || updateError.code == 0) {
    log().logWithLevel(7, 23087, "User property set. Name, value", propertyName(name),
                       attribute->value() ? attribute->value()->value() : Value());
    return true;
  }
  log().logWithLevel(1, 23085, "Unable to set user property. Name, value, error", propertyName(name),
                     attribute->value() ? attribute->value()->value() : Value(), errorText(updateError));
  return false;
}

void MSRMeasurement::userAttributeWithName(const std::string& name,
                                           std::function<void(std::shared_ptr<MSRUserAttribute>)> callback) {
  // Without a callback there is nobody to answer, so the database is not queried at all.
  if (!callback) {
    log().logWithLevel(0, 23088, "userAttributeWithName callback is nil");
    return;
  }
  post("MSRMeasurement:2562", [name, callback](MSRMeasurement& engine) {
    // Stays null when there is no database, no such property or a failed query. The callback runs
    // in all three cases and cannot tell them apart.
    std::shared_ptr<MSRUserAttribute> found;
    if (auto database = engine.database()) {
      Error error;
      found = analytics::userAttributeWithName(*database, name, &error);
      if (!found && error.code != 0) {
        log().logWithLevel(1, 23089, "Unable to get user attribute by name. Name", propertyName(name));
      }
    }
    // Captures the callback and the result by value, because this block may run after the
    // enclosing one has returned.
    answer([callback, found] { callback(found); });
  });
}

void MSRMeasurement::userPropertiesIncludingInternal(bool includingInternal,
                                                     std::function<void(Dictionary)> callback) {
  if (!callback) {
    log().logWithLevel(0, 23090, "Unable to retrieve user properties. Callback is nil");
    return;
  }
  post("MSRMeasurement:2617", [includingInternal, callback](MSRMeasurement& engine) {
    Dictionary result;
    auto database = engine.database();
    Error error;
    auto attributes = database ? userAttributesIncludingInternal(*database, includingInternal, &error) : std::nullopt;
    // A missing database also lands here, through the nullopt above, and then the logged error is
    // a default one. The caller still gets an answer, an empty dictionary.
    if (!attributes || error.code != 0) {
      log().logWithLevel(1, 23091, "Unable to retrieve user properties. Error", errorText(error));
      answer([callback] { callback(Dictionary{}); });
      return;
    }
    for (const auto& attribute : *attributes) {
      // One bad row is skipped on its own, so the remaining properties still reach the caller.
      if (!attribute || attribute->name().empty() || !attribute->value()) {
        log().logWithLevel(3, 23092, "Cannot add invalid public user property name or value.");
        continue;
      }
      const auto& value = attribute->value();
      // Each value is unpacked to the plain type it holds. A value that is not a string, double or
      // 64-bit integer is left out of the result without a log line.
      if (value->isString()) {
        result.set(attribute->name(), Value(value->stringValue().value_or("")));
      } else if (value->isDouble()) {
        result.set(attribute->name(), Value(value->doubleValue()));
      } else if (value->isInt64()) {
        result.set(attribute->name(), Value(value->int64Value()));
      }
    }
    answer([callback, result] { callback(result); });
  });
}

void MSRMeasurement::maxUserPropertiesForOrigin(const std::string& origin, std::function<void(std::int32_t)> callback) {
  // Neither early return calls the callback, so a caller that passes an empty origin must not wait
  // for an answer.
  if (origin.empty()) {
    log().logWithLevel(0, 23093, "Origin for querying MaxUserProperties cannot be nil");
    return;
  }
  if (!callback) {
    log().logWithLevel(0, 23094, "MaxUserProperties callback cannot be nil. Origin", Value(origin));
    return;
  }
  // The limit is one constant for all origins, so no worker queue or database is involved;
  // `origin` is only checked and logged.
  answer([callback] { callback(kMSRMaxUserPropertiesPerOrigin); });
}

// ---- advertising settings ----------------------------------------------------------------------------------------

Value MSRMeasurement::shouldDisableAdPersonalization() const {
  // The persisted setting wins over the property list. Both say whether personalization is allowed
  // while the result says whether it is disabled, so the value is inverted: allowed true gives 0,
  // allowed false gives 1.
  Value persisted = persistedConfig_->allowPersonalizedAds();
  if (persisted.isNumber()) return Value(std::int64_t{persisted.boolValue() ? 0 : 1});
  Value plist = platform::Bundle::mainBundle()->objectForInfoDictionaryKey(kMSRAllowAdPersonalizationPlistKey);
  // Nil means that neither source has a setting, which callers can tell apart from an explicit 0.
  if (plist.isNil()) return Value();
  if (plist.isNumber()) return Value(std::int64_t{plist.boolValue() ? 0 : 1});
  return Value(std::int64_t{0});
}

bool MSRMeasurement::shouldAllowAdNetworkRegistration() const {
  Value plist = platform::Bundle::mainBundle()->objectForInfoDictionaryKey(kMSRAdNetworkRegistrationPlistKey);
  // Registration is allowed unless the property list holds a number that reads as false; a missing
  // or non-numeric entry gives true.
  return plist.isNumber() ? plist.boolValue() : true;
}

// Stores the reset mark with the value 1, but only if a user ID is stored and no mark exists yet.
// A failed lookup ends the method without writing, since neither condition can then be confirmed.
void MSRMeasurement::setLastAdvertisingIDResetUserPropertyOnWorkerQueue() {
  MSRScheduler::checkOnBackgroundThreadWithMethodName("setLastAdvertisingIDResetUserPropertyOnWorkerQueue");
  auto database = this->database();
  auto identity = this->identity();
  if (!database || !identity) return;
  Error idError;
  auto userID = containsUserAttributeWithName(*database, kMSRUserIDPropertyName, &idError);
  if (!userID && idError.code != 0) return;
  if (!userID.value_or(false)) return;
  Error lairError;
  auto lair = containsUserAttributeWithName(*database, kMSRLastAdvertisingIDResetPropertyName, &lairError);
  if (!lair && lairError.code != 0) return;
  if (lair.value_or(false)) return;
  auto attribute = MSRUserAttribute::init(kMSRAutoOrigin, kMSRLastAdvertisingIDResetPropertyName,
                                          MSRValue::initWithInt64(1), now());
  if (!attribute) return;
  setUserAttributeOnWorkerQueue(attribute);
  identity->setShouldSetLastAdvertisingIDResetUserProperty(false);
}

// ---- reset and wipe ------------------------------------------------------------------------------------------------

bool MSRMeasurement::resetAnalyticsDataWithAppInstanceID(const std::string& appInstanceID) {
  // An empty ID is accepted only while analytics storage consent is denied. The reset then stores
  // no ID at all, as nullopt, rather than an empty string.
  if (appInstanceID.empty()) {
    if (!MSRConsentSettingsUtil::isAnalyticsStorageDenied()) {
      log().logWithLevel(1, 23167, "Cannot reset with an empty app instance ID");
      return false;
    }
    log().logWithLevel(7, 23218, "Resetting with an empty app instance ID");
  }
  const double loadTimestamp = frontEnd_->loadTimestamp();
  bool result = false;
  // The block captures locals by reference and sets `result`, which works only because this call
  // waits for it to finish. An asynchronous dispatch would leave those references dangling.
  scheduler_->dispatchSyncOnWorkerQueueBlockID("MSRMeasurement:2989", [&] {
    MSRScheduler::checkOnBackgroundThreadWithMethodName("resetAnalyticsData");
    // The wipe must come first, because it clears the persisted config and would erase the app
    // instance ID and load timestamp written below. If it fails, none of them is written and the
    // method returns false.
    if (!wipeoutAnalyticsDataAndResetComponents()) return;
    persistedConfig_->setAppInstanceID(appInstanceID.empty() ? std::nullopt : std::optional<std::string>(appInstanceID));
    if (auto identity = this->identity()) {
      identity->setAppInstanceID(appInstanceID.empty() ? std::nullopt : std::optional<std::string>(appInstanceID));
    }
    log().logWithLevel(6, 23168, "Analytics data has been reset");
    storeDeferredCollectionIfAbsent(!isEnabled());
    // The same load timestamp goes into memory and into the persisted config, so the two agree
    // after the reset.
    initTimestamp_ = loadTimestamp;
    persistedConfig_->setLoadTimestampValue(Value(loadTimestamp));
    if (isEnabled()) {
      auto report = effectiveReports().reportFirstOpen;
      if (report) report();
    }
    result = true;
  });
  return result;
}

bool MSRMeasurement::wipeoutAnalyticsDataAndResetComponents() {
  log().logWithLevel(6, 23171, "Resetting App Measurement data");
  {
    // Must be read before clearValues() below. The inner scope releases the mutex right after the
    // assignment, so it is not held during the database work.
    auto previous = persistedConfig_->appIDFromVOV();
    platform::MutexLock lock(mutex_);
    previousVOVAppID_ = previous;
  }
  persistedConfig_->clearValues();
  if (auto backend = existingMonitorBackend()) backend->clearMonitoringData();
  auto database = this->database();
  if (database) {
    Error error;
    // The persisted values are already cleared at this point, so false does not mean that nothing
    // changed. Remote config, session reporter and identity are left as they were.
    if (!database->reset(&error)) {
      log().logWithLevel(1, 23209, "Failed to reset database", errorText(error));
      return false;
    }
    if (auto config = remoteConfigInstance()) config->reset();
    // The new reporter is built and switched on or off before the lock is taken, so other holders
    // of the mutex see either the old one or a fully set up one.
    auto sessions = MSRSessionReporter::initWithPersistedConfig(persistedConfig_);
    sessions->setReportingEnabled(isEnabled());
    platform::MutexLock lock(mutex_);
    sessionReporter_ = sessions;
  } else {
    // With no open database there is nothing to reset, so the file itself is deleted. A failed
    // deletion is logged and does not stop the wipe.
    Error error;
    const std::string path = MSRApplicationSupportPath(databaseName_);
    if (!MSRDeleteFileAtPath(path, &error) && error.code != 0) {
      log().logWithLevel(1, 23014, "Failed to delete old database file. Error", errorText(error));
    }
  }
  if (auto identity = this->identity()) identity->updateIdentifiers();
  return true;
}

// ---- the upload road -------------------------------------------------------------------------------------------------

bool MSRMeasurement::hasDataToUpload() {
  auto database = this->database();
  if (!database) return false;
  Error queueError;
  auto queueEmpty = isQueuedBundleTableEmpty(*database, &queueError);
  if (!queueEmpty) {
    log().logWithLevel(1, 23117, "Failed to check if queue table is empty. Error", errorText(queueError));
    return false;
  }
  // Queued bundles alone settle the answer, so the raw events table is read only when the queue is
  // empty.
  if (!*queueEmpty) return true;
  Error rawError;
  auto rawEmpty = isRawEventsTableEmpty(*database, &rawError);
  if (!rawEmpty) {
    log().logWithLevel(1, 23118, "Failed to check if raw events table is empty. Error", errorText(rawError));
    return false;
  }
  return !*rawEmpty;
}

bool MSRMeasurement::removeBundlesFromDatabaseWithIDs(const std::vector<std::int64_t>& rowIDs) {
  auto database = this->database();
  Error error;
  // A missing database takes the same path as a failed delete; the logged error is then just the
  // default one.
  if (!database || !deleteBundlesWithRowIDs(*database, rowIDs, &error)) {
    log().logWithLevel(1, 23122, "Failed to delete bundles from database. Error", errorText(error));
    return false;
  }
  return true;
}

}  // namespace analytics
