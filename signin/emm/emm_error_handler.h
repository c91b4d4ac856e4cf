// SGNEMMErrorHandler: recognises a managed-device error in an answer ("error" equal to
// "emm_passcode_required", starting with "emm_app_verification_required" (with an optional ":" and the
// device-policy app's address), or any other "emm_" value) and shows one alert for it in an alert-level
// window of its own, then runs the caller's completion once the person answered.
//
// One alert at a time: an error arriving while one is up is not taken and its completion runs at once.
// The device-policy address comes from outside (a provider's answer or a crafted callback), so it is
// opened only when it is https or one of the configured device-policy schemes; any other address gives
// the alert without an address.
// Threads: `handleErrorFromResponse` from any thread (the pending flag is locked); every UI step runs on
// the main queue.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/thread_annotations.h"
#include "platform/foundation/value.h"
#include "platform/uikit/alert.h"
#include "platform/uikit/window.h"

namespace signin {

inline constexpr const char* kSGNEMMPasscodeRequired = "emm_passcode_required";
inline constexpr const char* kSGNEMMAppVerificationRequired = "emm_app_verification_required";
inline constexpr const char* kSGNEMMErrorPrefix = "emm_";
// The address that opens the application's page in the system settings.
inline constexpr const char* kSGNOpenSettingsURLString = "app-settings:";

class SGNEMMErrorHandler : public std::enable_shared_from_this<SGNEMMErrorHandler> {
 public:
  using Completion = std::function<void()>;

  static std::shared_ptr<SGNEMMErrorHandler> sharedInstance();
  // A handler of its own (tests).
  static std::shared_ptr<SGNEMMErrorHandler> create();

  // YES: the error was taken and `completion` runs after the alert; NO: it has run already.
  [[nodiscard]] bool handleErrorFromResponse(const platform::Value& response, Completion completion);
  bool isDialogPending() const;
  // The window the alert is shown in, while one is up.
  std::shared_ptr<platform::Window> alertWindow() const { return alertWindow_; }

  std::shared_ptr<platform::AlertController> passcodeRequiredAlertWithCompletion(Completion completion);
  // Without an address (or with one that may not be opened): the alert without "Connect".
  std::shared_ptr<platform::AlertController> appVerificationRequiredAlertWithURL(const std::optional<std::string>& url,
                                                                                Completion completion);
  std::shared_ptr<platform::AlertController> deviceNotCompliantAlertWithCompletion(Completion completion);

  // The device-policy address of an "emm_app_verification_required" value, when it may be opened.
  static std::optional<std::string> devicePolicyURLFromErrorValue(const std::string& value);

  static std::string unableToAccessString();
  static std::string passcodeRequiredString();
  static std::string appVerificationTitleString();
  static std::string appVerificationTextString();
  static std::string appVerificationActionString();
  static std::string deviceNotCompliantString();
  static std::string settingsString();
  static std::string okayString();
  static std::string cancelString();

 private:
  enum class Kind { PasscodeRequired, AppVerification, DeviceNotCompliant };
  SGNEMMErrorHandler() = default;
  void show(Kind kind, std::optional<std::string> url, Completion completion);

  mutable platform::Mutex mutex_;
  bool pendingDialog_ PL_GUARDED_BY(mutex_) = false;
  // Main thread only.
  std::shared_ptr<platform::Window> alertWindow_;
};

}  // namespace signin
