// `MSRUserDefaults`: a settings store over the platform's preferences, in one of two modes fixed at
// creation: the preferences library (a domain addressed by name: the suite name, or the application's
// own domain for an empty name) or a user-defaults suite object. Its preference file is kept out of
// backups (retried at every synchronisation until it succeeds). Invalid keys and unsupported values
// are refused with console warnings (codes 41000-41004). Thread-safe.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "analytics/base/config_store.h"
#include "platform/defaults/user_defaults.h"
#include "platform/foundation/thread_annotations.h"

namespace analytics {

class MSRUserDefaults final : public MSRConfigStore {
 public:
  // Whether new stores use the preferences library: the main bundle's "UseCFPreferencesLibrary" when
  // it holds a number, else true. Read once per run.
  static bool userPreferenceEnabled();
  // The shared store without a suite; needs no backup exclusion.
  static std::shared_ptr<MSRUserDefaults> standardUserDefaults();

  explicit MSRUserDefaults(const std::string& suiteName = {});
  MSRUserDefaults(const std::string& suiteName, bool useCFPreferencesLibrary);

  bool useCFPreferencesLibrary() const;
  // Switches modes; both address the same preferences here, so values stay readable.
  void setUseCFPreferencesLibrary(bool use);
  bool isPreferenceFileExcluded() const;
  void setIsPreferenceFileExcluded(bool excluded);

  platform::Value objectForKey(const std::string& key) override;
  void setObject(const platform::Value& value, const std::string& key) override;
  void removeObjectForKey(const std::string& key) override;
  void clearAllData() override;
  bool synchronize() override;

 private:
  std::string suiteName_;
  std::string appNameRef_;
  std::shared_ptr<platform::UserDefaults> storeForMode(bool useLibrary) const;
  std::shared_ptr<platform::UserDefaults> store() const;
  mutable platform::Mutex mutex_;
  bool useCFPreferencesLibrary_ PL_GUARDED_BY(mutex_);
  std::shared_ptr<platform::UserDefaults> store_ PL_GUARDED_BY(mutex_);  // the domain or suite the mode addresses
  bool isPreferenceFileExcluded_ PL_GUARDED_BY(mutex_) = false;
};

}  // namespace analytics
