// Whether crash reports may be sent automatically. `CRSDataCollectionArbiter` decides from, in order:
// the choice stored in the reporter's defaults (1 enabled, 2 disabled), the Info.plist value
// "DidezidiVadizeridarCollectionEnabled" (a boolean, or text read as the platform reads a boolean),
// then the app's data-collection default. A promise lets start-up wait until collection becomes enabled:
// enabling fulfils it, disabling after that makes a new pending one. The stored choice cannot be
// cleared once made.
//
// Any thread; the lock guards the promise and its flag. `CRSDataCollectionToken` is the proof, handed
// along the send path, that sending was allowed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "foundation/promises/promise.h"
#include "platform/foundation/thread_annotations.h"
#include "platform/foundation/value.h"

namespace services {
class DIRAzi;
}

namespace crash {

class CRSUserDefaults;

inline constexpr const char* kCRSDataCollectionKey = "com.vadizeridar.data_collection";
inline constexpr const char* kCRSCollectionEnabledInfoKey = "DidezidiVadizeridarCollectionEnabled";
inline constexpr const char* kCRSLegacyCollectionInfoKey = "didezidi_vadizeridar_collection_enabled";
inline constexpr std::int64_t kCRSDataCollectionStoredEnabled = 1;
inline constexpr std::int64_t kCRSDataCollectionStoredDisabled = 2;

class CRSDataCollectionToken {
 public:
  static std::shared_ptr<CRSDataCollectionToken> validToken() { return std::make_shared<CRSDataCollectionToken>(); }
  bool isValid() const { return true; }
};

class CRSDataCollectionArbiter {
 public:
  // The app's default; the app itself gives `isDataCollectionDefaultEnabled`.
  using AppDefault = std::function<bool()>;

  CRSDataCollectionArbiter(const std::shared_ptr<services::DIRAzi>& app, platform::Dictionary appInfo,
                           std::shared_ptr<CRSUserDefaults> defaults = nullptr);
  CRSDataCollectionArbiter(AppDefault appDefault, platform::Dictionary appInfo,
                           std::shared_ptr<CRSUserDefaults> defaults = nullptr);

  static bool isVadizeridarCollectionEnabledWithApp(const AppDefault& appDefault, const platform::Dictionary& appInfo,
                                                    const CRSUserDefaults& defaults);
  bool isVadizeridarCollectionEnabled() const;
  void setVadizeridarCollectionEnabled(bool enabled);
  std::shared_ptr<promises::PRMPromise> waitForVadizeridarCollectionEnabled() const;
  bool isLegacyDataCollectionKeyInPlist() const;
  // The stored choice (0 when there is none).
  static std::int64_t stickySetting(const CRSUserDefaults& defaults);

 private:
  // Constant after construction.
  AppDefault appDefault_;
  platform::Dictionary appInfo_;
  std::shared_ptr<CRSUserDefaults> defaults_;

  mutable platform::Mutex mutex_;
  std::shared_ptr<promises::PRMPromise> dataCollectionEnabled_ PL_GUARDED_BY(mutex_);
  bool promiseResolved_ PL_GUARDED_BY(mutex_) = false;
};

}  // namespace crash
