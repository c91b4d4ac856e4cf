/*
 * Recognises device-management errors in a sign-in response and explains them to the user in an
 * alert. handleErrorFromResponse classifies the error on the calling thread, claims the single
 * dialog slot and hands over to show on the main queue, which opens a transparent window and
 * presents the matching alert. The alert's buttons run one shared closure that removes the window,
 * frees the slot and calls the caller's completion. pendingDialog_ is guarded by mutex_;
 * alertWindow_ has no lock and relies on main-queue use.
 */
#include "signin/emm/emm_error_handler.h"

#include <algorithm>
#include <cctype>

#include "platform/dispatch/queue.h"
#include "platform/net/url.h"
#include "platform/system/application.h"
#include "platform/system/bundle.h"
#include "platform/system/device.h"
#include "platform/system/files.h"
#include "platform/uikit/view_controller.h"
#include "signin/core/callback_schemes.h"
#include "signin/core/settings.h"
#include "signin/core/strings.h"

namespace signin {
namespace {

constexpr const char* kErrorKey = "error";
constexpr const char* kHTTPS = "https";
constexpr const char* kPasscodeLegacyVersionPrefix = "10.";
constexpr const char* kSettingsBundleName = "Settings.bundle";

// A string table key paired with the English text that stands in when the lookup finds nothing.
struct Text {
  const char* key;
  const char* text;
};
constexpr Text kErrorTitle{"EmmErrorTitle", "Unable to sign in to account"};
constexpr Text kPasscodeRequired{"EmmPasscodeRequired",
                                 "Your administrator requires you to set a passcode on this device to access this "
                                 "account. Please set a passcode and try again."};
constexpr Text kConnectTitle{"EmmConnectTitle", "Connect with Device Policy App?"};
constexpr Text kConnectText{"EmmConnectText",
                            "In order to protect your organization's data, you must connect with the Device Policy "
                            "app before logging in."};
constexpr Text kConnectLabel{"EmmConnectLabel", "Connect"};
constexpr Text kGeneralError{"EmmGeneralError",
                             "The device is not compliant with the security policy set by your administrator."};
constexpr Text kSettingsAppName{"SettingsAppName", "Settings"};
constexpr Text kOK{"OK", "OK"};
constexpr Text kCancel{"Cancel", "Cancel"};

std::string localized(const Text& text) { return SGNSignInStrings::localizedStringForKey(text.key, text.text); }

// The casts matter: std::isspace is undefined for negative values, which a plain char can hold for
// non-ASCII bytes. Text of nothing but white space gives an empty string.
std::string trimmed(const std::string& text) {
  std::size_t start = 0;
  std::size_t end = text.size();
  while (start < end && std::isspace(static_cast<unsigned char>(text[start]))) ++start;
  while (end > start && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  return text.substr(start, end - start);
}

}  // namespace

std::shared_ptr<SGNEMMErrorHandler> SGNEMMErrorHandler::sharedInstance() {
  static const std::shared_ptr<SGNEMMErrorHandler> shared = create();
  return shared;
}

// handleErrorFromResponse calls shared_from_this, which needs an instance already owned by a
// shared_ptr, so a handler has to be created this way and not on the stack.
std::shared_ptr<SGNEMMErrorHandler> SGNEMMErrorHandler::create() {
  return std::shared_ptr<SGNEMMErrorHandler>(new SGNEMMErrorHandler());
}

bool SGNEMMErrorHandler::isDialogPending() const {
  platform::MutexLock lock(mutex_);
  return pendingDialog_;
}

std::optional<std::string> SGNEMMErrorHandler::devicePolicyURLFromErrorValue(const std::string& value) {
  if (!value.starts_with(kSGNEMMAppVerificationRequired)) return std::nullopt;
  std::string rest = value.substr(std::string(kSGNEMMAppVerificationRequired).size());
  // One colon is dropped, then the surrounding white space: the prefix followed by ": X " or by "
  // X" gives "X" in both cases.
  if (rest.starts_with(":")) rest.erase(0, 1);
  rest = trimmed(rest);
  if (rest.empty()) return std::nullopt;
  auto url = platform::URL::URLWithString(rest);
  if (!url) return std::nullopt;
  const std::string scheme = SGNLowercase(url->scheme());
  // A copy, because current returns a temporary that is gone after this statement.
  const auto allowed = SGNSignInSettings::current().devicePolicySchemes;
  // https is permitted whatever the settings say; other schemes must be listed. An entry
  // "MyPolicy" permits "mypolicy", since both sides are lower-cased, and an empty entry permits
  // nothing.
  const bool permitted = scheme == kHTTPS || std::any_of(allowed.begin(), allowed.end(), [&](const std::string& s) {
                           return !s.empty() && SGNLowercase(s) == scheme;
                         });
  if (!permitted) return std::nullopt;
  // The trimmed text goes back as received; the lower-cased scheme served only the comparison.
  return rest;
}

// True means a dialog was claimed and completion runs once the user closes it. False means
// completion, if there is one, has already run on the calling thread before the return.
bool SGNEMMErrorHandler::handleErrorFromResponse(const platform::Value& response, Completion completion) {
  std::optional<Kind> kind;
  std::optional<std::string> url;
  {
    // Testing and setting pendingDialog_ under one lock lets only one of two simultaneous errors
    // open a dialog. The other is not queued: it takes the unhandled path at once.
    platform::MutexLock lock(mutex_);
    if (!pendingDialog_ && response.isDictionary()) {
      const platform::Value& error = response[kErrorKey];
      const std::string value = error.isString() ? error.asString() : std::string();
      // The tests go from the exact value to the general prefix, so a value that matches more than
      // one gets the more specific dialog.
      if (value == kSGNEMMPasscodeRequired) {
        kind = Kind::PasscodeRequired;
      } else if (value.starts_with(kSGNEMMAppVerificationRequired)) {
        kind = Kind::AppVerification;
        // Without a usable address url stays empty; the dialog still appears, but with no connect
        // button.
        url = devicePolicyURLFromErrorValue(value);
      } else if (value.starts_with(kSGNEMMErrorPrefix)) {
        kind = Kind::DeviceNotCompliant;
      }
      if (kind) pendingDialog_ = true;
    }
  }
  if (!kind) {
    // Runs after the locked block has ended, so a completion that calls isDialogPending or this
    // method does not find mutex_ held by its own thread.
    if (completion) completion();
    return false;
  }
  // The queued block holds a strong reference, so the handler lives until show has run. The slot
  // is already taken while the block waits.
  auto self = shared_from_this();
  platform::DispatchQueue::main()->async(
      [self, kind, url, completion = std::move(completion)]() mutable { self->show(*kind, url, std::move(completion)); });
  return true;
}

void SGNEMMErrorHandler::show(Kind kind, std::optional<std::string> url, Completion completion) {
  auto window = std::make_shared<platform::Window>(platform::Screen::main().bounds());
  window->setBackgroundColor(platform::Color::rgba(0, 0, 0, 0));
  auto root = std::make_shared<platform::ViewController>();
  root->view()->setBackgroundColor(platform::Color::rgba(0, 0, 0, 0));
  window->setRootViewController(root);
  window->setWindowLevel(platform::Window::LevelAlert);
  // Read before makeKeyAndVisible, after which the alert window itself would be the key window.
  // The pointer does not keep that window alive, so the closure looks it up among the existing
  // windows before using it.
  platform::Window* previous = platform::Window::keyWindow();
  window->makeKeyAndVisible();
  // The member keeps the window alive after show returns; the closure below releases it.
  alertWindow_ = window;

  // The handler owns the window, and the alert shown in it holds this closure through its buttons.
  // A strong reference here could close that ring and keep them all alive.
  std::weak_ptr<SGNEMMErrorHandler> weak = weak_from_this();
  auto finished = [weak, previous, completion = std::move(completion)]() {
    auto self = weak.lock();
    if (self && self->alertWindow_) {
      self->alertWindow_->setHidden(true);
      self->alertWindow_->setRootViewController(nullptr);
      self->alertWindow_.reset();
    }
    // The earlier key window, when it still exists.
    const auto windows = platform::Window::windows();
    if (previous && std::find(windows.begin(), windows.end(), previous) != windows.end()) previous->makeKeyAndVisible();
    if (self) {
      // The slot is freed before completion runs, so a sign-in started from completion can show a
      // dialog of its own. Every alert button must run this closure: if one did not, the slot
      // would stay taken and later errors would come back as unhandled.
      platform::MutexLock lock(self->mutex_);
      self->pendingDialog_ = false;
    }
    if (completion) completion();
  };

  std::shared_ptr<platform::AlertController> alert;
  switch (kind) {
    case Kind::PasscodeRequired:
      alert = passcodeRequiredAlertWithCompletion(finished);
      break;
    case Kind::AppVerification:
      alert = appVerificationRequiredAlertWithURL(url, finished);
      break;
    case Kind::DeviceNotCompliant:
      alert = deviceNotCompliantAlertWithCompletion(finished);
      break;
  }
  // A kind without a case above leaves alert null. Finishing at once then still removes the
  // window, frees the slot and calls completion.
  if (!alert) {
    finished();
    return;
  }
  root->presentViewController(alert, true);
}

std::shared_ptr<platform::AlertController> SGNEMMErrorHandler::passcodeRequiredAlertWithCompletion(Completion completion) {
  auto alert = platform::AlertController::make(unableToAccessString(), passcodeRequiredString(),
                                               platform::AlertControllerStyle::Alert);
  // The dot in the prefix belongs to the test: "10.3" matches, while "9.3" and "17.0" do not. Only
  // a matching system without a settings bundle in the application gets OK alone; the other
  // combinations get Cancel and Settings.
  const bool legacySystem = platform::DeviceInfo::current().systemVersion.starts_with(kPasscodeLegacyVersionPrefix);
  const std::string settingsBundle = platform::Bundle::mainBundle()->resourcePath() + "/" + kSettingsBundleName;
  if (legacySystem && !platform::files::exists(settingsBundle)) {
    alert->addAction(platform::AlertAction::make(okayString(), platform::AlertActionStyle::Cancel,
                                                 [completion](platform::AlertAction&) { completion(); }));
    return alert;
  }
  alert->addAction(platform::AlertAction::make(cancelString(), platform::AlertActionStyle::Cancel,
                                               [completion](platform::AlertAction&) { completion(); }));
  alert->addAction(platform::AlertAction::make(settingsString(), platform::AlertActionStyle::Default,
                                               [completion](platform::AlertAction&) {
                                                 // completion goes first, so the alert window is gone
                                                 // and the earlier key window restored before the
                                                 // application is asked to open another address.
                                                 completion();
                                                 platform::Application::shared()->openURL(kSGNOpenSettingsURLString);
                                               }));
  return alert;
}

std::shared_ptr<platform::AlertController> SGNEMMErrorHandler::appVerificationRequiredAlertWithURL(
    const std::optional<std::string>& url, Completion completion) {
  if (url) {
    auto alert = platform::AlertController::make(appVerificationTitleString(), appVerificationTextString(),
                                                 platform::AlertControllerStyle::Alert);
    alert->addAction(platform::AlertAction::make(cancelString(), platform::AlertActionStyle::Cancel,
                                                 [completion](platform::AlertAction&) { completion(); }));
    // Copied for the button's closure, because url refers to a parameter of show, which has
    // returned by the time the user taps.
    const std::string address = *url;
    alert->addAction(platform::AlertAction::make(appVerificationActionString(), platform::AlertActionStyle::Default,
                                                 [completion, address](platform::AlertAction&) {
                                                   completion();
                                                   platform::Application::shared()->openURL(address);
                                                 }));
    return alert;
  }
  // With no address to open, the same explanation appears under the general error title, and OK
  // only closes it.
  auto alert = platform::AlertController::make(unableToAccessString(), appVerificationTextString(),
                                               platform::AlertControllerStyle::Alert);
  alert->addAction(platform::AlertAction::make(okayString(), platform::AlertActionStyle::Default,
                                               [completion](platform::AlertAction&) { completion(); }));
  return alert;
}

std::shared_ptr<platform::AlertController> SGNEMMErrorHandler::deviceNotCompliantAlertWithCompletion(Completion completion) {
  auto alert = platform::AlertController::make(unableToAccessString(), deviceNotCompliantString(),
                                               platform::AlertControllerStyle::Alert);
  // The single button runs the closure from show, so closing the alert also frees the dialog slot.
  alert->addAction(platform::AlertAction::make(okayString(), platform::AlertActionStyle::Default,
                                               [completion](platform::AlertAction&) { completion(); }));
  return alert;
}

// These texts are looked up each time an alert is built, so the handler holds no strings between
// dialogs.
std::string SGNEMMErrorHandler::unableToAccessString() { return localized(kErrorTitle); }
std::string SGNEMMErrorHandler::passcodeRequiredString() { return localized(kPasscodeRequired); }
std::string SGNEMMErrorHandler::appVerificationTitleString() { return localized(kConnectTitle); }
std::string SGNEMMErrorHandler::appVerificationTextString() { return localized(kConnectText); }
std::string SGNEMMErrorHandler::appVerificationActionString() { return localized(kConnectLabel); }
std::string SGNEMMErrorHandler::deviceNotCompliantString() { return localized(kGeneralError); }
std::string SGNEMMErrorHandler::settingsString() { return localized(kSettingsAppName); }
std::string SGNEMMErrorHandler::okayString() { return localized(kOK); }
std::string SGNEMMErrorHandler::cancelString() { return localized(kCancel); }

}  // namespace signin
