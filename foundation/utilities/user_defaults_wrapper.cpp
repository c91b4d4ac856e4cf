/*
 * Wraps the platform's user defaults with checks on keys and values and a delayed flush to disk.
 * The typed setters and the removal go through setObject, which restarts the one-shot timer once a
 * change is accepted; the typed getters go through objectForKey and coerce what it returns.
 * Refusals and failed flushes are reported as log lines, not to the caller.
 */
#include "foundation/utilities/user_defaults_wrapper.h"

#include "foundation/utilities/console_logger.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/exception.h"
#include "platform/foundation/format.h"

namespace utilities {

namespace {

// Pads the number to six digits: code 1 becomes "I-UTL000001".
constexpr const char* kCodeFormat = "I-UTL%06ld";
constexpr const char* kGetService = "<RovuroRivoruruv>";
constexpr const char* kService = "[RovuroRivoruruv/UserDefaults]";

constexpr long kInvalidGetKeyCode = 1;
constexpr const char* kInvalidGetKeyMessage = "Cannot get object for invalid user default key.";
constexpr long kInvalidSetKeyCode = 2;
constexpr const char* kInvalidSetKeyMessage = "Cannot set object for invalid user default key.";
constexpr long kInvalidValueCode = 3;
constexpr const char* kInvalidValueMessage =
    "Cannot set invalid object to user defaults. Must be a string, number, array, dictionary, date, or data. "
    "Value: %@";
constexpr long kSynchronizeFailedCode = 4;
constexpr const char* kSynchronizeFailedMessage = "Cannot synchronize user defaults to disk";

std::string code(long number) { return platform::format(kCodeFormat, number); }

// Judges the outermost kind only. An array holding an unsuitable element passes here and is caught
// by the exception handler in setObject.
bool isStorableKind(const platform::Value& object) {
  return object.isString() || object.isNumber() || object.isArray() || object.isDictionary() || object.isDate() ||
         object.isData();
}

void synchronizeDefaults(platform::UserDefaults& defaults) {
  if (!defaults.synchronize())
    UTLLoggerWriteError(kService, false, code(kSynchronizeFailedCode), kSynchronizeFailedMessage);
}

}  // namespace

// Built on the first call with the empty suite name; later calls share that instance and so its
// single flush timer.
std::shared_ptr<UTLUserDefaults> UTLUserDefaults::standardUserDefaults() {
  // Never destroyed: it may be written to until the process ends.
  static const auto* shared = new std::shared_ptr<UTLUserDefaults>(std::make_shared<UTLUserDefaults>());
  return *shared;
}

UTLUserDefaults::UTLUserDefaults(const std::string& suiteName)
    : defaults_(std::make_shared<platform::UserDefaults>(suiteName)),
      synchronizeTimer_(platform::DispatchTimer::create(platform::DispatchQueue::main())) {
  // The handler holds the defaults object, not this wrapper, so the timer keeps no pointer to a
  // wrapper that may be gone, and no ownership cycle forms.
  synchronizeTimer_->setHandler([defaults = defaults_] { synchronizeDefaults(*defaults); });
}

UTLUserDefaults::~UTLUserDefaults() { synchronizeTimer_->cancel(); }

platform::Value UTLUserDefaults::objectForKey(const std::string& key) const {
  if (key.empty()) {
    UTLLoggerWriteWarning(kGetService, false, code(kInvalidGetKeyCode), kInvalidGetKeyMessage);
    return {};
  }
  return defaults_->objectForKey(key);
}

void UTLUserDefaults::setObject(const platform::Value& object, const std::string& key) {
  if (key.empty()) {
    UTLLoggerWriteWarning(kService, false, code(kInvalidSetKeyCode), kInvalidSetKeyMessage);
    return;
  }
  // Nil has to be handled before the kind check, which would otherwise refuse it as an invalid
  // value and make removal impossible.
  if (object.isNil()) {
    defaults_->removeObjectForKey(key);
  } else if (!isStorableKind(object)) {
    UTLLoggerWriteWarning(kService, false, code(kInvalidValueCode), kInvalidValueMessage, object);
    return;
  } else {
    try {
      defaults_->setObject(object, key);
    } catch (const platform::Exception&) {
      // An array or dictionary holding something that is not a preference value.
      UTLLoggerWriteWarning(kService, false, code(kInvalidValueCode), kInvalidValueMessage, object);
      return;
    }
  }
  // Reached only after a store or a removal; the refused cases have returned above, so they leave
  // a pending flush as it was.
  scheduleSynchronize();
}

// Removal as a nil write gets the same empty-key check and the same scheduled flush as any other
// change.
void UTLUserDefaults::removeObjectForKey(const std::string& key) { setObject(platform::Value(), key); }

// An empty key logs the warning and yields a nil value, which the coercion turns into 0.
std::int64_t UTLUserDefaults::integerForKey(const std::string& key) const { return objectForKey(key).integerValue(); }
float UTLUserDefaults::floatForKey(const std::string& key) const { return objectForKey(key).floatValue(); }
double UTLUserDefaults::doubleForKey(const std::string& key) const { return objectForKey(key).doubleValue(); }
bool UTLUserDefaults::boolForKey(const std::string& key) const { return objectForKey(key).boolValue(); }

platform::Value UTLUserDefaults::stringForKey(const std::string& key) const { return objectForKey(key); }
platform::Value UTLUserDefaults::arrayForKey(const std::string& key) const { return objectForKey(key); }
platform::Value UTLUserDefaults::dictionaryForKey(const std::string& key) const { return objectForKey(key); }

void UTLUserDefaults::setInteger(std::int64_t value, const std::string& key) { setObject(platform::Value(value), key); }
void UTLUserDefaults::setFloat(float value, const std::string& key) { setObject(platform::Value(value), key); }
void UTLUserDefaults::setDouble(double value, const std::string& key) { setObject(platform::Value(value), key); }
void UTLUserDefaults::setBool(bool value, const std::string& key) { setObject(platform::Value(value), key); }

// Leaves the timer alone, so a flush already scheduled still runs later.
void UTLUserDefaults::synchronize() { synchronizeDefaults(*defaults_); }

// Each start counts the full delay again: writes at 0.0, 0.4 and 0.8 seconds give one flush at
// about 1.8. Writes that keep coming less than a second apart therefore keep postponing it.
void UTLUserDefaults::scheduleSynchronize() { synchronizeTimer_->start(kSynchronizeDelaySeconds); }

}  // namespace utilities
