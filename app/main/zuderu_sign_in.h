// The sign-in library's shared sign-in object as the application delegate's sign-in client: settings
// and calls go straight through, and the library's delegate callbacks come back as the client's, with
// the user's ID token and address read from its authentication and profile. The browser's page of a
// granted sign-in waits until the delegate says how the token's exchange ended (settleBrowserPage).
// Main thread only; the library calls its delegate on the main queue.
#pragma once

#include <memory>
#include <string>

#include "app/main/sign_in_client.h"
#include "signin/signin/sign_in.h"

namespace app {

class ZuderuSignIn final : public SignInClient {
 public:
  // Over `signIn` (the shared sign-in object when null).
  explicit ZuderuSignIn(std::shared_ptr<signin::SGNSignIn> signIn = nullptr);

  void setClientID(const std::string& clientID) override;
  void setDelegate(std::weak_ptr<SignInClientDelegate> delegate) override;
  bool hasAuthInKeychain() const override;
  void signInSilently() override;
  bool handleURL(const std::string& url, const std::string& sourceApplication,
                 const platform::Value& annotation) override;
  void settleBrowserPage(bool signedIn) override;
  std::optional<platform::Error> forgetUser() override;

  // The user as the application reads it: the ID token and the account's address (empty when absent).
  static ZuderuUser userFrom(const signin::SGNZuderuUser& user);

 private:
  class Bridge;
  std::shared_ptr<signin::SGNSignIn> signIn_;
  // The library holds its delegate weakly; this object keeps it.
  std::shared_ptr<Bridge> bridge_;
};

}  // namespace app
