/*
 * Adapts the sign-in library's callbacks to the client interface the application uses. Bridge
 * stands as the library's delegate, cuts the library's user down to the strings of ZuderuUser and
 * hands them to the target if it still exists. The bridge starts with an empty target, so events
 * are dropped until setDelegate has been called.
 */
#include "app/main/zuderu_sign_in.h"

namespace app {

class ZuderuSignIn::Bridge final : public signin::SGNSignInDelegate {
 public:
  // Weak, so the bridge does not keep the client's delegate alive; a callback that finds it gone
  // does nothing.
  std::weak_ptr<SignInClientDelegate> target;

  void signInDidSignInForUser(signin::SGNSignIn&, const std::shared_ptr<signin::SGNZuderuUser>& user,
                              const std::optional<platform::Error>& error) override {
    auto delegate = target.lock();
    if (!delegate) return;
    std::optional<ZuderuUser> read;
    if (user) read = userFrom(*user);
    // An error wins over a user here: if both arrive, the delegate gets no user. The disconnect
    // callback below passes both on.
    delegate->didSignInForUser(error ? std::nullopt : read, error);
  }
  // The catalogue's exchange of the token decides whether the person is signed in.
  bool settlesBrowserPage() const override { return !target.expired(); }
  bool implementsDidDisconnect() const override { return true; }
  void signInDidDisconnectWithUser(signin::SGNSignIn&, const std::shared_ptr<signin::SGNZuderuUser>& user,
                                   const std::optional<platform::Error>& error) override {
    auto delegate = target.lock();
    if (!delegate) return;
    std::optional<ZuderuUser> read;
    if (user) read = userFrom(*user);
    delegate->didDisconnectWithUser(read, error);
  }
};

ZuderuSignIn::ZuderuSignIn(std::shared_ptr<signin::SGNSignIn> signIn)
    : signIn_(signIn ? std::move(signIn) : signin::SGNSignIn::sharedInstance()), bridge_(std::make_shared<Bridge>()) {}

ZuderuUser ZuderuSignIn::userFrom(const signin::SGNZuderuUser& user) {
  ZuderuUser read;
  // Missing authentication or a missing token ends as an empty string, so callers test for empty,
  // not for null.
  if (const auto& authentication = user.authentication()) read.idToken = authentication->idToken().value_or("");
  if (const auto& profile = user.profile()) read.email = profile->email().value_or("");
  return read;
}

void ZuderuSignIn::setClientID(const std::string& clientID) { signIn_->setClientID(clientID); }

void ZuderuSignIn::setDelegate(std::weak_ptr<SignInClientDelegate> delegate) {
  // Filled before the bridge is registered, so a callback during registration would already find
  // its target.
  bridge_->target = std::move(delegate);
  signIn_->setDelegate(bridge_);
}

bool ZuderuSignIn::hasAuthInKeychain() const { return signIn_->hasAuthInKeychain(); }

void ZuderuSignIn::signInSilently() { signIn_->signInSilently(); }

void ZuderuSignIn::settleBrowserPage(bool signedIn) { signin::SGNSignIn::settleBrowserPage(signedIn); }

std::optional<platform::Error> ZuderuSignIn::forgetUser() { return signIn_->signOut(); }

bool ZuderuSignIn::handleURL(const std::string& url, const std::string& sourceApplication,
                             const platform::Value& annotation) {
  return signIn_->handleURL(url, sourceApplication, annotation);
}

}  // namespace app
