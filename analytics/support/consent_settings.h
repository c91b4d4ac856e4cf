// `MSRConsentSettingsUtil`: the analytics library's current storage consent ("ad_storage" and
// "analytics_storage", each "granted" or "denied") with the source it came from, and the rules around
// it: source priority, the information-dictionary defaults, withdrawal of earlier consent, the consent
// signal sent with uploads and the printed state. Class operations only; the state lives in memory on
// the serial queue "MSRConsentSettingsUtilQueue": writes are queued, reads wait on the queue, so a read
// after a write from the same thread sees it. Never call a reading operation from a block already
// running on that queue. The remote switches (`MSRRemoteConfig::current()`) are read on the caller's
// thread. Nothing fails: unknown values are neither granted nor denied.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch/queue.h"
#include "platform/foundation/value.h"

namespace analytics {

inline constexpr const char* kMSRConsentTypeAdStorage = "ad_storage";
inline constexpr const char* kMSRConsentTypeAnalyticsStorage = "analytics_storage";
inline constexpr const char* kMSRConsentStatusGranted = "granted";
inline constexpr const char* kMSRConsentStatusDenied = "denied";

// Where settings came from; a lower number outranks a higher one.
inline constexpr std::int64_t kMSRConsentSourceAPI = 10;        // public interface ("consent_settings_3p")
inline constexpr std::int64_t kMSRConsentSourcePlist = 20;      // information-dictionary defaults
inline constexpr std::int64_t kMSRConsentSourceFrontEnd = 30;   // the front end's own ("consent_settings")
inline constexpr std::int64_t kMSRConsentSourceStartOptions = 40;  // start options
inline constexpr std::int64_t kMSRConsentSourceUnset = 100;

class MSRConsentSettingsUtil {
 public:
  static std::shared_ptr<platform::DispatchQueue> serialQueue();

  // nullopt until set.
  static std::optional<platform::Dictionary> consentSettings();
  // Queued; nullopt also returns the source to 100.
  static void setConsentSettings(std::optional<platform::Dictionary> settings);
  static std::int64_t consentSource();
  static void setConsentSource(std::int64_t source);
  // Queued: the current settings with these entries added or replaced.
  static void updateSettings(const platform::Dictionary& settings);

  // False whenever consent settings are switched off remotely; the stored value lower-cased is "denied".
  static bool isAdStorageDenied();
  static bool isAnalyticsStorageDenied();

  // Only the two consent entries of `dictionary`, values as given.
  static platform::Dictionary consentSettingsFromDictionary(const platform::Dictionary& dictionary);
  // The main bundle's defaults ("ZUDERU_ANALYTICS_DEFAULT_ALLOW_AD_STORAGE", "..._ANALYTICS_STORAGE"):
  // true → granted, false → denied, missing or not a number → no entry.
  static platform::Dictionary consentSettingsFromPlist();
  // A type newly "denied" compared with `previous` (nil counts as empty; any other non-dictionary
  // never withdraws).
  static bool didWithdrawPreviousConsent(const platform::Value& previous);
  // The current source is the same as or worse than `source`.
  static bool isConsentSourceHigherPriority(std::int64_t source);
  // "G1" + ad storage + analytics storage, each '1' granted, '0' denied, '-' otherwise; nullopt unless
  // both remote switches are on.
  static std::optional<std::string> consentSignals();
  // "ad_storage is <v>. analytics_storage is <v>." with an absent value printed as "granted".
  static std::string description();
};

}  // namespace analytics
