/*
 * Keeps the process-wide consent settings with their source, and answers questions about them. The
 * state lives in one ConsentState that is reached only through blocks on a serial queue: writers
 * post asynchronously, and readers wait for their turn, so a read sees the writes the same thread
 * posted before it. The denial and withdrawal checks also depend on the remote configuration, and
 * report false while the consent feature is off. Separate helpers build settings from a dictionary
 * or the bundle's plist without storing them.
 */
#include "analytics/support/consent_settings.h"

#include <algorithm>
#include <cctype>

#include "analytics/config/remote_config.h"
#include "platform/system/bundle.h"

namespace analytics {
namespace {

constexpr const char* kQueueLabel = "MSRConsentSettingsUtilQueue";
constexpr const char* kPlistDefaultAdStorageKey = "ZUDERU_ANALYTICS_DEFAULT_ALLOW_AD_STORAGE";
constexpr const char* kPlistDefaultAnalyticsStorageKey = "ZUDERU_ANALYTICS_DEFAULT_ALLOW_ANALYTICS_STORAGE";
constexpr const char* kSignalPrefix = "G1";
constexpr const char* kDescriptionFormat = "%@ is %@. %@ is %@.";

// The state, touched only by blocks of the consent queue.
struct ConsentState {
  std::optional<platform::Dictionary> settings;
  std::int64_t source = kMSRConsentSourceUnset;
};

ConsentState& state() {
  static ConsentState instance;
  return instance;
}

std::string lowered(const std::string& text) {
  std::string out = text;
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Whether `settings` holds `status` for `type` (compared lower-cased; non-strings never match).
bool holds(const std::optional<platform::Dictionary>& settings, const char* type, const char* status) {
  if (!settings) return false;
  const platform::Value& value = settings->get(type);
  return value.isString() && lowered(value.asString()) == status;
}

// A missing type or an unknown status gives '-', which keeps "not stated" apart from denied and
// granted.
char signalCharacter(const std::optional<platform::Dictionary>& settings, const char* type) {
  if (holds(settings, type, kMSRConsentStatusDenied)) return '0';
  if (holds(settings, type, kMSRConsentStatusGranted)) return '1';
  return '-';
}

// Returns a copy taken on the queue. Blocks already running there use state() directly, since this
// call would wait for the queue they occupy.
std::optional<platform::Dictionary> readSettings() {
  return MSRConsentSettingsUtil::serialQueue()->sync([] { return state().settings; });
}

bool consentSettingsEnabled() { return MSRRemoteConfig::current()->isConsentSettingsEnabled(); }

// Only an explicit denial counts: a missing setting is not denied.
bool isDenied(const char* type) {
  if (!consentSettingsEnabled()) return false;
  return holds(readSettings(), type, kMSRConsentStatusDenied);
}

}  // namespace

std::shared_ptr<platform::DispatchQueue> MSRConsentSettingsUtil::serialQueue() {
  static const std::shared_ptr<platform::DispatchQueue> queue = platform::DispatchQueue::serial(kQueueLabel);
  return queue;
}

std::optional<platform::Dictionary> MSRConsentSettingsUtil::consentSettings() { return readSettings(); }

void MSRConsentSettingsUtil::setConsentSettings(std::optional<platform::Dictionary> settings) {
  serialQueue()->async([settings = std::move(settings)] {
    // Clearing the settings also resets the source, so no source outlives the settings it
    // described.
    if (!settings) state().source = kMSRConsentSourceUnset;
    state().settings = settings;
  });
}

std::int64_t MSRConsentSettingsUtil::consentSource() {
  return serialQueue()->sync([] { return state().source; });
}

void MSRConsentSettingsUtil::setConsentSource(std::int64_t source) {
  serialQueue()->async([source] { state().source = source; });
}

void MSRConsentSettingsUtil::updateSettings(const platform::Dictionary& settings) {
  serialQueue()->async([settings] {
    // Merges key by key, and the new value wins. With ad storage denied in the state and only
    // analytics storage granted in the argument, the result holds both. The source stays as it
    // was.
    platform::Dictionary merged = state().settings.value_or(platform::Dictionary{});
    for (const auto& [key, value] : settings) merged.set(key, value);
    state().settings = std::move(merged);
  });
}

bool MSRConsentSettingsUtil::isAdStorageDenied() { return isDenied(kMSRConsentTypeAdStorage); }

bool MSRConsentSettingsUtil::isAnalyticsStorageDenied() { return isDenied(kMSRConsentTypeAnalyticsStorage); }

platform::Dictionary MSRConsentSettingsUtil::consentSettingsFromDictionary(const platform::Dictionary& dictionary) {
  platform::Dictionary out;
  for (const char* type : {kMSRConsentTypeAdStorage, kMSRConsentTypeAnalyticsStorage}) {
    const platform::Value& value = dictionary.get(type);
    // Values are copied without checking their status, and keys other than the two consent types
    // are dropped.
    if (!value.isNil()) out.set(type, value);
  }
  return out;
}

platform::Dictionary MSRConsentSettingsUtil::consentSettingsFromPlist() {
  platform::Dictionary out;
  auto bundle = platform::Bundle::mainBundle();
  if (!bundle) return out;
  const std::pair<const char*, const char*> entries[] = {{kPlistDefaultAdStorageKey, kMSRConsentTypeAdStorage},
                                                         {kPlistDefaultAnalyticsStorageKey, kMSRConsentTypeAnalyticsStorage}};
  for (const auto& [key, type] : entries) {
    const platform::Value value = bundle->infoDictionary().get(key);
    // An absent entry or a string is skipped, which leaves the type unset rather than denied.
    if (!value.isNumber()) continue;
    out.set(type, platform::Value(value.boolValue() ? kMSRConsentStatusGranted : kMSRConsentStatusDenied));
  }
  return out;
}

// True when at least one type is denied now and was not denied before. A nil `previous` counts as
// "nothing denied", so a first denial gives true; a value of another kind gives false. Going from
// ad storage granted to denied gives true, from denied to granted false.
bool MSRConsentSettingsUtil::didWithdrawPreviousConsent(const platform::Value& previous) {
  if (!consentSettingsEnabled()) return false;
  if (!previous.isNil() && !previous.isDictionary()) return false;
  const std::optional<platform::Dictionary> current = readSettings();
  if (!current) return false;
  std::optional<platform::Dictionary> before;
  if (previous.isDictionary()) before = previous.asDictionary();
  if (before && *before == *current) return false;
  for (const char* type : {kMSRConsentTypeAdStorage, kMSRConsentTypeAnalyticsStorage}) {
    if (!holds(before, type, kMSRConsentStatusDenied) && holds(current, type, kMSRConsentStatusDenied)) return true;
  }
  return false;
}

bool MSRConsentSettingsUtil::isConsentSourceHigherPriority(std::int64_t source) {
  // Equality counts: a stored source of 20 compared with 20 gives true.
  return consentSource() >= source;
}

// Needs both remote flags, otherwise there is no signal. The order is fixed, ad storage before
// analytics storage: denied and granted give "G101", and no settings at all give "G1--".
std::optional<std::string> MSRConsentSettingsUtil::consentSignals() {
  auto config = MSRRemoteConfig::current();
  if (!config->isConsentSettings3PEnabled() || !config->isConsentSettingsEnabled()) return std::nullopt;
  const std::optional<platform::Dictionary> settings = readSettings();
  std::string signal = kSignalPrefix;
  signal += signalCharacter(settings, kMSRConsentTypeAdStorage);
  signal += signalCharacter(settings, kMSRConsentTypeAnalyticsStorage);
  return signal;
}

std::string MSRConsentSettingsUtil::description() {
  const std::optional<platform::Dictionary> settings = readSettings();
  // The four placeholders match the two types with one value each. With fewer of them, find would
  // return npos and replace would throw.
  std::string text = kDescriptionFormat;
  std::size_t at = 0;
  for (const char* type : {kMSRConsentTypeAdStorage, kMSRConsentTypeAnalyticsStorage}) {
    const platform::Value value = settings ? settings->get(type) : platform::Value();
    // A type without a setting is shown as granted.
    const std::string shown = value.isNil() ? std::string(kMSRConsentStatusGranted) : value.description();
    for (const std::string& piece : {std::string(type), shown}) {
      at = text.find("%@", at);
      text.replace(at, 2, piece);
      // Moving past the inserted text keeps a "%@" inside a value from being filled in turn.
      at += piece.size();
    }
  }
  return text;
}

}  // namespace analytics
