// The stand-in for the platform's Apple ID authorisation: a request for scopes (full name, e-mail), a
// controller that performs requests and tells its delegate the outcome (an authorisation holding an
// Apple ID credential, or an error), the credential (user identifier, name components, e-mail, identity
// token), the sign-in button, and the person-name formatter.
//
// How the authorisation is obtained is the installed performer's business: tests script the outcome;
// without one the controller shows a small sheet in its presentation anchor's window asking a name and
// an e-mail address, with "Continue" (an authorisation with an opaque identity token the stand-in
// catalogue server accepts like any non-empty token) and "Cancel" (the cancellation error). Outcomes
// reach the delegate on the main queue, once per `performRequests`.
// Objects are held by std::shared_ptr; delegates weakly. Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/foundation/error.h"
#include "platform/foundation/value.h"
#include "platform/uikit/control.h"
#include "platform/uikit/window.h"

namespace platform {

inline constexpr const char* kAuthorizationErrorDomain = "com.pelloran.AuthenticationServices.AuthorizationError";
inline constexpr std::int64_t kAuthorizationErrorUnknown = 1000;
inline constexpr std::int64_t kAuthorizationErrorCanceled = 1001;

enum class AuthorizationScope { FullName, Email };

struct PersonNameComponents {
  std::optional<std::string> namePrefix;
  std::optional<std::string> givenName;
  std::optional<std::string> middleName;
  std::optional<std::string> familyName;
  std::optional<std::string> nameSuffix;
  std::optional<std::string> nickname;
};

class PersonNameComponentsFormatter {
 public:
  enum class Style { Default, Short, Medium, Long, Abbreviated };
  // The default style: given, middle and family names in that order, blank-separated; empty when none.
  static std::string localizedStringFromPersonNameComponents(const PersonNameComponents& components,
                                                             Style style = Style::Default);
};

class AuthorizationRequest {
 public:
  virtual ~AuthorizationRequest() = default;
};

class AuthorizationAppleIDRequest : public AuthorizationRequest {
 public:
  std::vector<AuthorizationScope> requestedScopes;
};

class AuthorizationAppleIDProvider {
 public:
  std::shared_ptr<AuthorizationAppleIDRequest> createRequest() const {
    return std::make_shared<AuthorizationAppleIDRequest>();
  }
};

class AuthorizationCredential {
 public:
  virtual ~AuthorizationCredential() = default;
  // The credential's class name, for messages.
  virtual std::string typeName() const = 0;
};

class AuthorizationAppleIDCredential : public AuthorizationCredential {
 public:
  std::string user;
  std::optional<PersonNameComponents> fullName;
  std::optional<std::string> email;
  std::optional<Data> identityToken;
  std::optional<Data> authorizationCode;
  std::string typeName() const override { return "ASAuthorizationAppleIDCredential"; }
};

struct Authorization {
  std::shared_ptr<AuthorizationCredential> credential;
};

class AuthorizationController;

class AuthorizationControllerDelegate {
 public:
  virtual ~AuthorizationControllerDelegate() = default;
  virtual void authorizationControllerDidCompleteWithAuthorization(AuthorizationController& controller,
                                                                   const Authorization& authorization) = 0;
  virtual void authorizationControllerDidCompleteWithError(AuthorizationController& controller, const Error& error) = 0;
};

class AuthorizationControllerPresentationContextProviding {
 public:
  virtual ~AuthorizationControllerPresentationContextProviding() = default;
  virtual Window* presentationAnchorForAuthorizationController(AuthorizationController& controller) = 0;
};

class AuthorizationController : public std::enable_shared_from_this<AuthorizationController> {
 public:
  using Outcome = std::variant<Authorization, Error>;
  // Obtains the outcome for the controller's requests and calls `finish` once (any thread).
  using Performer = std::function<void(AuthorizationController& controller, std::function<void(Outcome)> finish)>;

  explicit AuthorizationController(std::vector<std::shared_ptr<AuthorizationRequest>> requests)
      : requests_(std::move(requests)) {}

  const std::vector<std::shared_ptr<AuthorizationRequest>>& authorizationRequests() const { return requests_; }
  void setDelegate(std::weak_ptr<AuthorizationControllerDelegate> d) { delegate_ = std::move(d); }
  void setPresentationContextProvider(std::weak_ptr<AuthorizationControllerPresentationContextProviding> p) {
    provider_ = std::move(p);
  }
  std::shared_ptr<AuthorizationControllerPresentationContextProviding> presentationContextProvider() const {
    return provider_.lock();
  }
  // Starts the authorisation; the controller keeps itself alive until the delegate has heard.
  void performRequests();

  // Null restores the sheet.
  static void setPerformer(Performer performer);
  // The sheet's performer (what runs without a scripted one).
  static void presentSheet(AuthorizationController& controller, std::function<void(Outcome)> finish);

 private:
  std::vector<std::shared_ptr<AuthorizationRequest>> requests_;
  std::weak_ptr<AuthorizationControllerDelegate> delegate_;
  std::weak_ptr<AuthorizationControllerPresentationContextProviding> provider_;
};

// The sign-in button: a black button titled "Sign in with Apple".
class AuthorizationAppleIDButton : public Button {
 public:
  explicit AuthorizationAppleIDButton(const Rect& frame = {});
};

}  // namespace platform
