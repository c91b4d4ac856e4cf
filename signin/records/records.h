// What the sign-in hands to the application: the signed-in user (`SGNZuderuUser`), its profile
// (`SGNProfileData`) and its tokens (`SGNAuthentication`, with refresh shared by concurrent callers), all
// keyed-archivable; the id-token decoder; the managed-device parameters of token requests and the
// OAuth 2 authentication that adds them (`SGNOAuth2AuthenticationWithEMMSupport`).
//
// Ownership: shared pointers; records are immutable once made except the authentication's tokens,
// which a refresh replaces. Threads: any; an authentication's handler queue is locked, and handlers run
// on the token fetch's callback queue (main unless the service sets another).
// The id token is decoded without a signature check: it comes straight from the token endpoint over
// verified TLS.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/archive/keyed_archive.h"
#include "platform/foundation/error.h"
#include "platform/foundation/thread_annotations.h"
#include "platform/net/url.h"
#include "signin/oauth/oauth2_authentication.h"

namespace signin {

inline constexpr const char* kSGNSignInErrorDomain = "com.zuderu.SGNSignIn";
inline constexpr std::int64_t kSGNSignInErrorCodeEMM = -6;
inline constexpr double kSGNMinimalTimeToExpire = 60.0;

class SGNProfileData final : public platform::SecureCoding {
 public:
  static std::shared_ptr<SGNProfileData> initWithAuthentication(const std::shared_ptr<SGNOAuth2Authentication>& auth);
  SGNProfileData(std::optional<std::string> email, std::optional<std::string> name, std::optional<std::string> givenName,
                 std::optional<std::string> familyName, std::optional<std::string> imageURL);

  const std::optional<std::string>& email() const { return email_; }
  const std::optional<std::string>& name() const { return name_; }
  const std::optional<std::string>& givenName() const { return givenName_; }
  const std::optional<std::string>& familyName() const { return familyName_; }
  bool hasImage() const { return imageURL_.has_value(); }
  // The picture, rewritten for at most `dimension` pixels when it is a profile-image address.
  std::optional<platform::URL> imageURLWithDimension(std::uint64_t dimension) const;

  std::string classNameForCoder() const override { return "SGNProfileData"; }
  void encodeWithCoder(platform::KeyedArchiver& coder) const override;
  std::string description() const override;

 private:
  std::optional<std::string> email_, name_, givenName_, familyName_, imageURL_;
};

class SGNAuthentication final : public platform::SecureCoding, public std::enable_shared_from_this<SGNAuthentication> {
 public:
  using Handler = std::function<void(std::shared_ptr<SGNAuthentication>, std::optional<platform::Error>)>;
  using AccessTokenHandler = std::function<void(std::optional<std::string>, std::optional<platform::Error>)>;
  // Told the name of each property a refresh replaced ("accessToken", "accessTokenExpirationDate",
  // "idToken", "idTokenExpirationDate").
  using ChangeObserver = std::function<void(const std::string& property)>;

  // Null for a null authorisation.
  static std::shared_ptr<SGNAuthentication> initWithHFAuth(const std::shared_ptr<SGNOAuth2Authentication>& auth);
  SGNAuthentication() = default;

  std::optional<std::string> clientID() const;
  std::optional<std::string> accessToken() const;
  std::optional<double> accessTokenExpirationDate() const;  // seconds since 1970
  std::optional<std::string> refreshToken() const;
  std::optional<std::string> idToken() const;
  std::optional<double> idTokenExpirationDate() const;
  std::optional<std::string> userEmail() const;
  std::optional<std::string> emmSupport() const;
  bool emmPasscodeInfoRequired() const;
  void setChangeObserver(ChangeObserver observer);

  // A fresh OAuth 2 authorisation with these tokens (the managed-device variant when support is held).
  std::shared_ptr<SGNOAuth2Authentication> HFAuth() const;
  std::shared_ptr<fetcher::HFFetcherAuthorizationProtocol> fetcherAuthorizer() const { return HFAuth(); }

  // Refreshes when the access token, or a held id token, expires within 60 s (a missing date counts as
  // now); otherwise answers at once.
  void getTokensWithHandler(Handler handler);
  // One token fetch for every caller that asks before it ends; handlers in the order they came.
  void refreshTokensWithHandler(Handler handler);
  void getAccessTokenWithHandler(AccessTokenHandler handler);
  void refreshAccessTokenWithHandler(AccessTokenHandler handler);

  static std::optional<platform::Dictionary> decodedIdTokenFromString(const std::string& idToken);
  static std::optional<double> dateWithNumber(const platform::Value& number);
  static std::optional<platform::Dictionary> parametersWithParameters(const std::optional<platform::Dictionary>& parameters,
                                                                      const std::optional<std::string>& emmSupport,
                                                                      bool isPasscodeInfoRequired);
  static std::optional<platform::Dictionary> updatedEMMParametersWithParameters(
      const std::optional<platform::Dictionary>& parameters);
  // A token error with a managed-device answer: shown; the completion gets -6 (with the incoming user
  // information) when it was taken, else the incoming error.
  static void handleTokenFetchEMMError(const std::optional<platform::Error>& error,
                                       std::function<void(std::optional<platform::Error>)> completion);
  static Handler authenticationHandlerWithAccessTokenHandler(AccessTokenHandler handler);

  std::string classNameForCoder() const override { return "SGNAuthentication"; }
  void encodeWithCoder(platform::KeyedArchiver& coder) const override;
  std::string description() const override;

 private:
  friend void registerSignInRecordClasses();
  void tokensRefreshed(const std::shared_ptr<SGNOAuth2Authentication>& auth, const std::optional<platform::Error>& error);
  void changed(const std::string& property);

  mutable platform::Mutex mutex_;
  std::optional<std::string> clientID_ PL_GUARDED_BY(mutex_);
  std::optional<std::string> accessToken_ PL_GUARDED_BY(mutex_);
  std::optional<double> accessTokenExpirationDate_ PL_GUARDED_BY(mutex_);
  std::optional<std::string> refreshToken_ PL_GUARDED_BY(mutex_);
  std::optional<std::string> idToken_ PL_GUARDED_BY(mutex_);
  std::optional<double> idTokenExpirationDate_ PL_GUARDED_BY(mutex_);
  std::optional<std::string> userEmail_ PL_GUARDED_BY(mutex_);
  std::optional<std::string> emmSupport_ PL_GUARDED_BY(mutex_);
  bool emmPasscodeInfoRequired_ PL_GUARDED_BY(mutex_) = false;
  ChangeObserver changeObserver_ PL_GUARDED_BY(mutex_);

  mutable platform::Mutex handlerMutex_;
  std::vector<Handler> handlerQueue_ PL_GUARDED_BY(handlerMutex_);
  std::shared_ptr<fetcher::HFSessionFetcher> refreshFetcher_ PL_GUARDED_BY(handlerMutex_);
};

class SGNZuderuUser final : public platform::SecureCoding {
 public:
  static std::shared_ptr<SGNZuderuUser> initWithAuthentication(const std::shared_ptr<SGNOAuth2Authentication>& auth,
                                                               std::vector<std::string> requestedScopes);
  SGNZuderuUser() = default;

  const std::optional<std::string>& userID() const { return userID_; }
  const std::shared_ptr<SGNProfileData>& profile() const { return profile_; }
  const std::shared_ptr<SGNAuthentication>& authentication() const { return authentication_; }
  const std::vector<std::string>& accessibleScopes() const { return accessibleScopes_; }
  const std::optional<std::vector<std::string>>& grantedScopes() const { return grantedScopes_; }
  const std::optional<std::string>& hostedDomain() const { return hostedDomain_; }
  const std::optional<std::string>& serverAuthCode() const { return serverAuthCode_; }

  std::string classNameForCoder() const override { return "SGNZuderuUser"; }
  void encodeWithCoder(platform::KeyedArchiver& coder) const override;
  std::string description() const override;

 private:
  friend void registerSignInRecordClasses();
  std::optional<std::string> userID_;
  std::shared_ptr<SGNProfileData> profile_;
  std::shared_ptr<SGNAuthentication> authentication_;
  std::vector<std::string> accessibleScopes_;
  std::optional<std::vector<std::string>> grantedScopes_;
  std::optional<std::string> hostedDomain_;
  std::optional<std::string> serverAuthCode_;
};

// Registers how the three records are read from archives (once; later calls do nothing).
void registerSignInRecordClasses();

// The OAuth 2 authentication of a managed device: every token fetch carries the current managed-device
// parameters, and a managed-device error in its answer is shown and reported as -6.
class SGNOAuth2AuthenticationWithEMMSupport final : public SGNOAuth2Authentication {
 public:
  static std::shared_ptr<SGNOAuth2AuthenticationWithEMMSupport> create();
  std::shared_ptr<fetcher::HFSessionFetcher> beginTokenFetchWithDelegate(TokenFetchDelegate delegate) override;

 private:
  SGNOAuth2AuthenticationWithEMMSupport() = default;
};

}  // namespace signin
