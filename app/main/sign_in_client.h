// What the application delegate asks of the account sign-in library: the client identifier, the
// delegate that hears the results, whether an authorisation is stored, the silent sign-in and the
// redirect URLs the system opens the application with. The application's client is the library's sign-in
// object (zuderu_sign_in.h); `NoSignInLibrary` serves a build or a run without sign-in: nothing is
// stored, no silent sign-in starts and no URL is a sign-in redirect.
// Main thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/error.h"
#include "platform/foundation/value.h"

namespace app {

// The signed-in account as the application reads it: the ID token and the account's address.
struct ZuderuUser {
  std::string idToken;
  std::string email;
};

class SignInClientDelegate {
 public:
  virtual ~SignInClientDelegate() = default;
  // The user, or an error (a cancelled or failed sign-in). After a user, the delegate calls the client's
  // settleBrowserPage once the exchange of its token has ended.
  virtual void didSignInForUser(const std::optional<ZuderuUser>& user, const std::optional<platform::Error>& error) = 0;
  virtual void didDisconnectWithUser(const std::optional<ZuderuUser>& user,
                                     const std::optional<platform::Error>& error) = 0;
};

class SignInClient {
 public:
  virtual ~SignInClient() = default;
  virtual void setClientID(const std::string& clientID) = 0;
  virtual void setDelegate(std::weak_ptr<SignInClientDelegate> delegate) = 0;
  virtual bool hasAuthInKeychain() const = 0;
  virtual void signInSilently() = 0;
  virtual bool handleURL(const std::string& url, const std::string& sourceApplication,
                         const platform::Value& annotation) = 0;
  // How a sign-in the provider granted ended once the catalogue has had the token: the browser's page,
  // which waits for it, says so. A client without such a page does nothing.
  virtual void settleBrowserPage(bool /*signedIn*/) {}
  // Forgets the user the library keeps (its authorisation in the keychain too), so that the next sign-in
  // asks in the browser which account; the error when it could not go. A client that keeps none: nothing.
  [[nodiscard]] virtual std::optional<platform::Error> forgetUser() { return std::nullopt; }
};

// The build without the sign-in library: keeps the identifier and the delegate, stores nothing.
class NoSignInLibrary final : public SignInClient {
 public:
  void setClientID(const std::string& clientID) override { clientID_ = clientID; }
  void setDelegate(std::weak_ptr<SignInClientDelegate> delegate) override { delegate_ = std::move(delegate); }
  bool hasAuthInKeychain() const override { return false; }
  void signInSilently() override {}
  bool handleURL(const std::string&, const std::string&, const platform::Value&) override { return false; }
  const std::string& clientID() const { return clientID_; }

 private:
  std::string clientID_;
  std::weak_ptr<SignInClientDelegate> delegate_;
};

}  // namespace app
