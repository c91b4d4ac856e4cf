// The sign-in card and the login dialog. The card shows whether the listener is signed in (decided by
// the data controller's `signedInUser`): signed out, a heading and the Zuderu and Apple sign-in
// buttons; signed in, the account label and a sign-out button. It runs the Apple sign-in itself and
// hands the identity token with a name (full name, else e-mail, else the stored display name, else
// "Unknown") to the data controller, whose exchange ends with "PLLoginNotification"; the card refreshes
// on every such notification (posted from a global queue, so the refresh always goes through the main
// queue). A failed or cancelled Apple sign-in shows "Login Error" on the nearest screen and records the
// error with the crash reporter. Sign Out signs out of the sign-in library too (its current user and
// every keychain entry of the sign-in), so the next Zuderu sign-in asks in the browser; when the keychain
// entries cannot be removed the card stays signed in, shows "Sign Out Error" and records the error, and
// the data controller is not signed out. A Zuderu sign-in that fails (anything but the listener's own
// cancellation; the application delegate hands the error to `tellSignInFailure`) is told on every card,
// also one made later, while it is signed out: what failed and "Please try again.", under the heading
// (the sign-in library's keychain error as not saved on this device, which it left as it was);
// the message goes when the next sign-in is dispatched ("SGNSignInWillDispatch" without an error) or a
// card shows an account. A token exchange the catalogue refused ("PLLoginNotification" with an error)
// is told the same way. The dialog holds a card in its panel and closes itself on the first
// "PLLoginNotification" without an error (a failed sign-in stays, with the message).
// Views come from the interface files "LoginCard" and "LoginDialog" (`registerLoginNibs`). The card is
// made with `LoginCard::create`; main thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/data/controller/books_data_controller.h"
#include "platform/authservices/authorization.h"
#include "platform/uikit/controls.h"
#include "platform/uikit/view_controller.h"
#include "signin/button/sign_in_button.h"
#include "signin/signin/sign_in.h"

namespace app {

inline constexpr char kLoginCardNib[] = "LoginCard";
inline constexpr char kLoginDialogNib[] = "LoginDialog";
inline constexpr char kUnknownUserName[] = "Unknown";
// Posted on the main thread by `LoginCard::tellSignInFailure`; user information {"error": the error}.
inline constexpr char kPLZuderuSignInFailedNotification[] = "PLZuderuSignInFailedNotification";
inline constexpr char kPLZuderuSignInFailedErrorKey[] = "error";
// The card's size in its interface file.
inline constexpr double kLoginCardWidth = 311;
inline constexpr double kLoginCardHeight = 176;

// Adds both interface files to the process's table (start-up; tests).
void registerLoginNibs();

class LoginCard : public platform::View,
                  public platform::AuthorizationControllerDelegate,
                  public platform::AuthorizationControllerPresentationContextProviding {
 public:
  // The card with its interface file loaded, refreshed and observing logins.
  static std::shared_ptr<LoginCard> create(const platform::Rect& frame);
  explicit LoginCard(const platform::Rect& frame);
  ~LoginCard() override;

  // The data controller the card works with; null: the process's shared one.
  static void setBooksDataController(BooksDataController* controller);

  std::shared_ptr<platform::View> contentView;
  std::weak_ptr<platform::Label> headingLabel;
  std::weak_ptr<platform::Label> userNameLabel;
  std::weak_ptr<signin::SGNSignInButton> zuderuSignInButton;
  std::weak_ptr<platform::AuthorizationAppleIDButton> appleSignInButton;
  std::weak_ptr<platform::Button> signOutButton;
  // The failed sign-in's message; shown only while signed out.
  std::weak_ptr<platform::Label> messageLabel;

  // The cards' text for a failed Zuderu sign-in: what failed, and "Please try again.".
  static std::string signInFailureMessage(const platform::Error& error);
  // Every card, and every card made until then, shows the failure's message until the next dispatch or
  // sign-in; posts "PLZuderuSignInFailedNotification". Main thread.
  static void tellSignInFailure(const platform::Error& error);

  void prepareUI();
  void logOut();
  void handleAuthorizationAppleIDButtonPress();
  void requestAppleSignIn();
  void refreshLoginCardOnMain();
  void updateLoginCard();

  void authorizationControllerDidCompleteWithAuthorization(platform::AuthorizationController& controller,
                                                           const platform::Authorization& authorization) override;
  void authorizationControllerDidCompleteWithError(platform::AuthorizationController& controller,
                                                   const platform::Error& error) override;
  platform::Window* presentationAnchorForAuthorizationController(platform::AuthorizationController&) override {
    return window();
  }

 private:
  void setUpLoginCard();
  void embedLoginCardContent();
  void handleAppleIDCredential(const std::shared_ptr<platform::AuthorizationCredential>& credential);
  // An alert on the nearest screen; the error goes to the crash reporter.
  void showError(const char* title, const char* message, const platform::Error& error);
};

class LoginDialogViewController : public platform::ViewController, public signin::SGNSignInUIDelegate {
 public:
  LoginDialogViewController();
  ~LoginDialogViewController() override;

  std::weak_ptr<platform::View> dialogView;
  std::weak_ptr<LoginCard> loginCard;

  void viewDidLoad() override;
  void cancelAction();
  std::shared_ptr<platform::ViewController> delegateViewController() override { return shared_from_this(); }
};

}  // namespace app
