/*
 * Turns a finished authorisation into the user, profile and authentication records, archives and
 * restores them, and keeps the tokens fresh. A refresh rebuilds an authorisation with HFAuth,
 * fetches with it, and brings the answer to tokensRefreshed, which stores the tokens, tells the
 * change observer and then answers the waiting handlers. Token fields are guarded by mutex_ and
 * the handler queue by handlerMutex_; observers and handlers run with neither held. With
 * managed-device support set, the fetch goes through a subclass that renews the device parameters
 * and handles managed-device errors before the caller hears the outcome.
 */
#include "signin/records/records.h"

#include <algorithm>
#include <mutex>

#include "platform/dispatch/clock.h"
#include "platform/system/device.h"
#include "signin/core/settings.h"
#include "signin/emm/emm_error_handler.h"
#include "signin/emm/passcode_state.h"
#include "signin/oauth/oauth2_signin.h"
#include "signin/records/profile_image_url.h"

namespace signin {
namespace {

using platform::Dictionary;
using platform::Value;

// Archive keys.
constexpr const char* kUserIDKey = "userID";
constexpr const char* kProfileDataKey = "profileData";
constexpr const char* kAuthenticationKey = "authentication";
constexpr const char* kAccessibleScopesKey = "accessibleScopes";
constexpr const char* kGrantedScopesKey = "grantedScopes";
constexpr const char* kHostedDomainKey = "hostedDomain";
constexpr const char* kServerAuthCodeKey = "serverAuthCode";
constexpr const char* kEmailKey = "email";
constexpr const char* kNameKey = "name";
constexpr const char* kPictureKey = "picture";
constexpr const char* kClientIDKey = "clientID";
// The access token is archived under "accessibleToken". Encoder and decoder share this constant,
// so changing the string would leave the token in archives already written unread.
constexpr const char* kAccessTokenArchiveKey = "accessibleToken";
constexpr const char* kExpirationDateKey = "expirationDate";
constexpr const char* kRefreshTokenKey = "refreshToken";
constexpr const char* kIDTokenArchiveKey = "idToken";
constexpr const char* kIDTokenExpirationDateKey = "idTokenExpirationDate";
constexpr const char* kEMMSupportArchiveKey = "emmSupport";
constexpr const char* kEMMPasscodeInfoRequiredKey = "emmPasscodeInfoRequired";

// Authorisation properties and parameters.
constexpr const char* kNameProperty = "name";
constexpr const char* kGivenNameProperty = "givenName";
constexpr const char* kFamilyNameProperty = "familyName";
constexpr const char* kPictureProperty = "picture";
constexpr const char* kHostedDomainProperty = "hostedDomain";
// At sign-in the id token's expiry comes from this property; after a refresh it is read from the
// token's own "exp" claim.
constexpr const char* kIDTokenExpProperty = "idTokenExp";
constexpr const char* kIDTokenParameter = "id_token";
constexpr const char* kServerCodeParameter = "server_code";
constexpr const char* kScopeParameter = "scope";
constexpr const char* kExpClaim = "exp";

// Managed-device parameters.
constexpr const char* kEMMSupportParameter = "emm_support";
constexpr const char* kDeviceOSParameter = "device_os";
constexpr const char* kEMMPasscodeInfoParameter = "emm_passcode_info";
constexpr const char* kOldSystemName = "iPhone OS";
constexpr const char* kNewSystemName = "iOS";
constexpr const char* kErrorJSONKey = "json";

const char* const kString = platform::kArchiveClassString;

// A property that is missing or not a string gives nothing, so a wrongly typed value never reaches
// a record.
std::optional<std::string> stringProperty(const std::shared_ptr<SGNOAuth2Authentication>& auth, const char* key) {
  const Value value = auth->propertyForKey(key);
  if (value.isString()) return value.asString();
  return std::nullopt;
}

std::optional<std::string> decodeString(platform::KeyedUnarchiver& coder, const char* key) {
  Value value = coder.decodeObjectOfClass(kString, key);
  if (value.isString()) return value.asString();
  return std::nullopt;
}

// Records hold dates as plain seconds since 1970; they are wrapped as a Date only inside the
// archive, here and in encodeDate.
std::optional<double> decodeDate(platform::KeyedUnarchiver& coder, const char* key) {
  Value value = coder.decodeObjectOfClass(platform::kArchiveClassDate, key);
  if (value.isDate()) return value.asDate().secondsSince1970;
  return std::nullopt;
}

// An absent value writes no key at all, which decodeString turns back into an absent value.
void encodeString(platform::KeyedArchiver& coder, const std::optional<std::string>& value, const char* key) {
  if (value) coder.encodeObject(Value(*value), key);
}

void encodeDate(platform::KeyedArchiver& coder, const std::optional<double>& value, const char* key) {
  if (value) coder.encodeObject(Value(platform::Date{*value}), key);
}

Value stringArray(const std::vector<std::string>& strings) {
  platform::Array array;
  for (const auto& s : strings) array.emplace_back(s);
  return Value(std::move(array));
}

// Gives nothing when the entry is not an array, which callers can tell from an empty list; entries
// that are not strings are skipped.
std::optional<std::vector<std::string>> decodeStringArray(platform::KeyedUnarchiver& coder, const char* key) {
  Value value = coder.decodeObjectOfClasses({platform::kArchiveClassArray, kString}, key);
  if (!value.isArray()) return std::nullopt;
  std::vector<std::string> strings;
  for (const auto& entry : value.asArray()) {
    if (entry.isString()) strings.push_back(entry.asString());
  }
  return strings;
}

std::string text(const std::optional<std::string>& value) { return value.value_or("(null)"); }

}  // namespace

// ---- SGNProfileData ----

SGNProfileData::SGNProfileData(std::optional<std::string> email, std::optional<std::string> name,
                               std::optional<std::string> givenName, std::optional<std::string> familyName,
                               std::optional<std::string> imageURL)
    : email_(std::move(email)),
      name_(std::move(name)),
      givenName_(std::move(givenName)),
      familyName_(std::move(familyName)),
      imageURL_(std::move(imageURL)) {}

std::shared_ptr<SGNProfileData> SGNProfileData::initWithAuthentication(const std::shared_ptr<SGNOAuth2Authentication>& auth) {
  if (!auth) return nullptr;
  return std::make_shared<SGNProfileData>(auth->userEmailValue(), stringProperty(auth, kNameProperty),
                                          stringProperty(auth, kGivenNameProperty), stringProperty(auth, kFamilyNameProperty),
                                          stringProperty(auth, kPictureProperty));
}

// Without an image address, or with one that does not parse, there is no result. An address on
// another host comes back untouched. On the provider's hosts the old options are replaced:
// "/a/photo=s50-c" with dimension 96 ends as "/a/photo=s96", and dimension 5000 writes "s3200".
std::optional<platform::URL> SGNProfileData::imageURLWithDimension(std::uint64_t dimension) const {
  if (!imageURL_) return std::nullopt;
  auto url = platform::URL::URLWithString(*imageURL_);
  if (!url) return std::nullopt;
  if (!isPIUUrl(*url)) return url;
  return PIUURLRequestingMaxSize(*url, static_cast<double>(dimension));
}

// The given and family names are not written, so a profile restored from an archive has neither.
void SGNProfileData::encodeWithCoder(platform::KeyedArchiver& coder) const {
  encodeString(coder, email_, kEmailKey);
  encodeString(coder, name_, kNameKey);
  encodeString(coder, imageURL_, kPictureKey);
}

std::string SGNProfileData::description() const { return "<SGNProfileData: " + text(email_) + ">"; }

// ---- SGNAuthentication ----

std::shared_ptr<SGNAuthentication> SGNAuthentication::initWithHFAuth(const std::shared_ptr<SGNOAuth2Authentication>& auth) {
  if (!auth) return nullptr;
  auto made = std::make_shared<SGNAuthentication>();
  platform::MutexLock lock(made->mutex_);
  made->clientID_ = auth->clientID();
  made->accessToken_ = auth->accessToken();
  made->accessTokenExpirationDate_ = auth->expirationDate();
  made->refreshToken_ = auth->refreshToken();
  const Value idToken = auth->parameters().get(kIDTokenParameter);
  if (idToken.isString()) made->idToken_ = idToken.asString();
  // The expiry is taken from the authorisation's property; the id token itself is not decoded
  // here.
  made->idTokenExpirationDate_ = dateWithNumber(auth->propertyForKey(kIDTokenExpProperty));
  made->userEmail_ = auth->userEmailValue();
  if (auto extra = auth->additionalTokenRequestParameters()) {
    const Value& support = extra->get(kEMMSupportParameter);
    if (support.isString()) made->emmSupport_ = support.asString();
    // Only the presence of the parameter counts, not its value: the value is the passcode state at
    // the time and is worked out anew for each request.
    made->emmPasscodeInfoRequired_ = extra->contains(kEMMPasscodeInfoParameter);
  }
  return made;
}

// Each getter returns a copy made under the lock. Two getters called in a row may fall on either
// side of a refresh, so their answers need not belong together.
#define SGN_GETTER(Type, name, member)      \
  Type SGNAuthentication::name() const {    \
    platform::MutexLock lock(mutex_);       \
    return member;                          \
  }
SGN_GETTER(std::optional<std::string>, clientID, clientID_)
SGN_GETTER(std::optional<std::string>, accessToken, accessToken_)
SGN_GETTER(std::optional<double>, accessTokenExpirationDate, accessTokenExpirationDate_)
SGN_GETTER(std::optional<std::string>, refreshToken, refreshToken_)
SGN_GETTER(std::optional<std::string>, idToken, idToken_)
SGN_GETTER(std::optional<double>, idTokenExpirationDate, idTokenExpirationDate_)
SGN_GETTER(std::optional<std::string>, userEmail, userEmail_)
SGN_GETTER(std::optional<std::string>, emmSupport, emmSupport_)
SGN_GETTER(bool, emmPasscodeInfoRequired, emmPasscodeInfoRequired_)
#undef SGN_GETTER

void SGNAuthentication::setChangeObserver(ChangeObserver observer) {
  // There is one observer at a time: a later call replaces it, and an empty function ends the
  // notices.
  platform::MutexLock lock(mutex_);
  changeObserver_ = std::move(observer);
}

// The observer is copied under the lock and called after it is released, so it can use the
// getters, which take the same lock. One that is being replaced may still get this last call.
void SGNAuthentication::changed(const std::string& property) {
  ChangeObserver observer;
  {
    platform::MutexLock lock(mutex_);
    observer = changeObserver_;
  }
  if (observer) observer(property);
}

// Builds a new authorisation from the current fields on each call, so a fetch works on its own
// object and the record changes only in tokensRefreshed.
std::shared_ptr<SGNOAuth2Authentication> SGNAuthentication::HFAuth() const {
  platform::MutexLock lock(mutex_);
  std::shared_ptr<SGNOAuth2Authentication> auth;
  // The support value decides the class: the subclass renews the managed-device parameters and
  // handles such errors on a fetch, which the plain one does not.
  if (emmSupport_) {
    auth = SGNOAuth2AuthenticationWithEMMSupport::create();
  } else {
    auth = SGNOAuth2Authentication::create();
  }
  auth->setClientID(clientID_);
  auth->setAccessToken(accessToken_);
  auth->setExpirationDate(accessTokenExpirationDate_);
  auth->setRefreshToken(refreshToken_);
  auth->setTokenURL(platform::URL::URLWithString(SGNSignInPreferences::zuderuTokenURL()));
  auth->setUserEmail(userEmail_);
  if (emmSupport_) {
    auth->setAdditionalTokenRequestParameters(parametersWithParameters(std::nullopt, emmSupport_, emmPasscodeInfoRequired_));
  }
  return auth;
}

// Answers at once, on the calling thread, when the tokens last long enough; otherwise the handler
// waits for a refresh.
void SGNAuthentication::getTokensWithHandler(Handler handler) {
  const double now = platform::Clock::current()->now();
  bool refresh;
  {
    platform::MutexLock lock(mutex_);
    // An unknown expiry counts as now, leaving 0 seconds. The id token matters only when there is
    // one. If the minimum were 60, a token with 59 seconds left would be refreshed and one with
    // exactly 60 handed out.
    refresh = accessTokenExpirationDate_.value_or(now) - now < kSGNMinimalTimeToExpire ||
              (idToken_ && idTokenExpirationDate_.value_or(now) - now < kSGNMinimalTimeToExpire);
  }
  if (refresh) {
    refreshTokensWithHandler(std::move(handler));
  } else if (handler) {
    handler(shared_from_this(), std::nullopt);
  }
}

// Calls made while a fetch is running join its queue instead of starting another: three calls make
// the queue 1, 2 and 3 long, only the first starts a fetch, and its answer serves all three.
void SGNAuthentication::refreshTokensWithHandler(Handler handler) {
  bool first;
  {
    platform::MutexLock lock(handlerMutex_);
    // An empty handler is replaced by one that does nothing, so it still counts in the queue
    // length and can be called like the others.
    handlerQueue_.push_back(handler ? std::move(handler) : Handler([](auto, auto) {}));
    first = handlerQueue_.size() == 1;
  }
  if (!first) return;
  // The callback holds this reference, so the record lives until the answer arrives even if its
  // owner lets go. It requires the record to be owned by a shared_ptr.
  auto self = shared_from_this();
  auto fetcher = SGNTokenFetchDelegate::beginTokenFetchWithAuth(
      HFAuth(), [self](const std::shared_ptr<SGNOAuth2Authentication>& auth, const std::optional<platform::Error>& error) {
        self->tokensRefreshed(auth, error);
      });
  if (!fetcher) {
    // Nothing to refresh with: the waiting handlers hear so instead of waiting for ever.
    tokensRefreshed(nullptr, platform::Error(kSGNOAuth2ErrorDomain, kSGNOAuth2ErrorAuthorizationFailed));
    return;
  }
  platform::MutexLock lock(handlerMutex_);
  refreshFetcher_ = fetcher;
}

void SGNAuthentication::tokensRefreshed(const std::shared_ptr<SGNOAuth2Authentication>& auth,
                                        const std::optional<platform::Error>& error) {
  // On an error the stored tokens stay as they are. On success they are written before any handler
  // runs, so a handler reads the new ones from the record.
  if (!error && auth) {
    {
      platform::MutexLock lock(mutex_);
      accessToken_ = auth->accessToken();
      accessTokenExpirationDate_ = auth->expirationDate();
    }
    // Sent after the lock is released, because changed takes the same lock to copy the observer.
    changed("accessToken");
    changed("accessTokenExpirationDate");
    const Value idToken = auth->parameters().get(kIDTokenParameter);
    // An answer without an id token leaves the old one and its expiry in place.
    if (idToken.isString()) {
      auto claims = decodedIdTokenFromString(idToken.asString());
      {
        platform::MutexLock lock(mutex_);
        idToken_ = idToken.asString();
        // A token that cannot be decoded, or has no "exp", is stored without an expiry, which
        // getTokensWithHandler treats as running out now.
        idTokenExpirationDate_ = claims ? dateWithNumber(claims->get(kExpClaim)) : std::nullopt;
      }
      changed("idToken");
      changed("idTokenExpirationDate");
    }
  }
  std::vector<Handler> handlers;
  {
    platform::MutexLock lock(handlerMutex_);
    // The queue is emptied before anyone is called. A handler that asks for another refresh
    // therefore finds it empty and starts a new fetch, and it can take the lock again.
    handlers.swap(handlerQueue_);
    refreshFetcher_.reset();
  }
  auto self = shared_from_this();
  // Handlers are answered in the order they were queued, each with either the record or the error.
  for (const auto& handler : handlers) {
    if (error) {
      handler(nullptr, error);
    } else {
      handler(self, std::nullopt);
    }
  }
}

void SGNAuthentication::getAccessTokenWithHandler(AccessTokenHandler handler) {
  getTokensWithHandler(authenticationHandlerWithAccessTokenHandler(std::move(handler)));
}

void SGNAuthentication::refreshAccessTokenWithHandler(AccessTokenHandler handler) {
  refreshTokensWithHandler(authenticationHandlerWithAccessTokenHandler(std::move(handler)));
}

// An empty handler stays empty, which both token methods accept. On failure there is no record to
// ask, so the caller gets no token along with the error.
SGNAuthentication::Handler SGNAuthentication::authenticationHandlerWithAccessTokenHandler(AccessTokenHandler handler) {
  if (!handler) return nullptr;
  return [handler = std::move(handler)](std::shared_ptr<SGNAuthentication> authentication, std::optional<platform::Error> error) {
    handler(authentication ? authentication->accessToken() : std::nullopt, std::move(error));
  };
}

// Reads the claims from the middle of three parts separated by dots. "a.b.c" decodes "b"; "a.b",
// "a.b.c." and "a..c" give nothing, since empty parts are counted and the middle one must not be
// empty.
std::optional<Dictionary> SGNAuthentication::decodedIdTokenFromString(const std::string& idToken) {
  std::vector<std::string> parts;
  std::string::size_type start = 0;
  while (true) {
    auto dot = idToken.find('.', start);
    parts.push_back(idToken.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3 || parts[1].empty()) return std::nullopt;
  auto bytes = SGNOAuth2SignIn::decodeWebSafeBase64(parts[1]);
  if (!bytes || bytes->empty()) return std::nullopt;
  return SGNOAuth2Authentication::dictionaryWithJSONData(*bytes);
}

// A missing value and an explicit null both mean "no date"; without this check they would go
// through the number conversion.
std::optional<double> SGNAuthentication::dateWithNumber(const Value& number) {
  if (number.isNil() || number.isNullObject()) return std::nullopt;
  return number.doubleValue();
}

// Without a support value the parameters pass through unchanged. Otherwise the result is a copy
// with the managed-device entries set over any old ones, and other entries are kept.
std::optional<Dictionary> SGNAuthentication::parametersWithParameters(const std::optional<Dictionary>& parameters,
                                                                      const std::optional<std::string>& emmSupport,
                                                                      bool isPasscodeInfoRequired) {
  if (!emmSupport) return parameters;
  Dictionary result = parameters.value_or(Dictionary());
  result.set(kEMMSupportParameter, Value(*emmSupport));
  const platform::DeviceInfo device = platform::DeviceInfo::current();
  // The system name "iPhone OS" is sent as "iOS"; any other name is sent as the device reports it,
  // followed by a blank and the version.
  const std::string systemName = device.systemName == kOldSystemName ? std::string(kNewSystemName) : device.systemName;
  result.set(kDeviceOSParameter, Value(systemName + " " + device.systemVersion));
  if (isPasscodeInfoRequired) result.set(kEMMPasscodeInfoParameter, Value(MDMPasscodeState::passcodeState()->info()));
  return result;
}

// Works out the device and passcode entries again for parameters set earlier. Passcode information
// is renewed only if it was there before, and parameters without a support string are returned as
// they are.
std::optional<Dictionary> SGNAuthentication::updatedEMMParametersWithParameters(const std::optional<Dictionary>& parameters) {
  if (!parameters) return parameters;
  const Value& support = parameters->get(kEMMSupportParameter);
  if (!support.isString()) return parameters;
  return parametersWithParameters(parameters, support.asString(), parameters->contains(kEMMPasscodeInfoParameter));
}

// The completion gets the error unchanged, or none on success, when there is no "json" entry.
// Otherwise the managed-device handler decides, and an error it takes is passed on under the
// sign-in domain with the same user info.
void SGNAuthentication::handleTokenFetchEMMError(const std::optional<platform::Error>& error,
                                                 std::function<void(std::optional<platform::Error>)> completion) {
  const Value* json = error ? error->userInfo.find(kErrorJSONKey) : nullptr;
  if (!json) {
    completion(error);
    return;
  }
  // Shared with the callback, which may run after this method has returned. It is set only once
  // the handler has answered, so a callback run later sees true when the error was taken.
  auto taken = std::make_shared<bool>(false);
  // Copied because the callback can outlive the caller's error.
  const platform::Error incoming = *error;
  // Not taken: the handler runs this before it returns, with `taken` still false.
  const bool handled = SGNEMMErrorHandler::sharedInstance()->handleErrorFromResponse(*json, [taken, incoming, completion] {
    if (*taken) {
      completion(platform::Error(kSGNSignInErrorDomain, kSGNSignInErrorCodeEMM, incoming.userInfo));
    } else {
      completion(incoming);
    }
  });
  *taken = handled;
}

// Held throughout, so a refresh cannot leave a new token beside an old expiry in the archive. The
// user's email is not written, and a restored record has none.
void SGNAuthentication::encodeWithCoder(platform::KeyedArchiver& coder) const {
  platform::MutexLock lock(mutex_);
  encodeString(coder, clientID_, kClientIDKey);
  encodeString(coder, accessToken_, kAccessTokenArchiveKey);
  encodeDate(coder, accessTokenExpirationDate_, kExpirationDateKey);
  encodeString(coder, refreshToken_, kRefreshTokenKey);
  encodeString(coder, idToken_, kIDTokenArchiveKey);
  encodeDate(coder, idTokenExpirationDate_, kIDTokenExpirationDateKey);
  encodeString(coder, emmSupport_, kEMMSupportArchiveKey);
  coder.encodeBool(emmPasscodeInfoRequired_, kEMMPasscodeInfoRequiredKey);
}

std::string SGNAuthentication::description() const {
  // Tokens never appear in a description.
  return "<SGNAuthentication: clientID=" + text(clientID()) + ">";
}

// ---- SGNZuderuUser ----

std::shared_ptr<SGNZuderuUser> SGNZuderuUser::initWithAuthentication(const std::shared_ptr<SGNOAuth2Authentication>& auth,
                                                                     std::vector<std::string> requestedScopes) {
  if (!auth) return nullptr;
  auto user = std::make_shared<SGNZuderuUser>();
  user->userID_ = auth->userID();
  user->profile_ = SGNProfileData::initWithAuthentication(auth);
  user->authentication_ = SGNAuthentication::initWithHFAuth(auth);
  // These are the scopes asked for; the ones granted come from the answer's "scope" parameter
  // below and may differ.
  user->accessibleScopes_ = std::move(requestedScopes);
  const Dictionary parameters = auth->parameters();
  // Without a "scope" string the granted scopes stay absent, while an empty string gives an empty
  // list.
  if (const Value& scope = parameters.get(kScopeParameter); scope.isString()) {
    std::vector<std::string> granted;
    std::string trimmed = scope.asString();
    std::string::size_type start = 0;
    // "email  profile " gives "email" and "profile". A blank at the very end puts start at the
    // text's length, where substr still works and returns an empty part.
    while (start <= trimmed.size()) {
      auto blank = trimmed.find(' ', start);
      std::string part = trimmed.substr(start, blank == std::string::npos ? std::string::npos : blank - start);
      // For a part made only of blanks the first erase removes everything; the second then gets
      // npos + 1, which wraps to 0 and is harmless on an empty string.
      part.erase(0, part.find_first_not_of(" \t\n\r"));
      part.erase(part.find_last_not_of(" \t\n\r") + 1);
      if (!part.empty()) granted.push_back(part);
      if (blank == std::string::npos) break;
      start = blank + 1;
    }
    user->grantedScopes_ = std::move(granted);
  }
  user->hostedDomain_ = stringProperty(auth, kHostedDomainProperty);
  if (const Value& code = parameters.get(kServerCodeParameter); code.isString()) user->serverAuthCode_ = code.asString();
  return user;
}

void SGNZuderuUser::encodeWithCoder(platform::KeyedArchiver& coder) const {
  encodeString(coder, userID_, kUserIDKey);
  if (profile_) coder.encodeObject(Value(std::static_pointer_cast<platform::Object>(profile_)), kProfileDataKey);
  if (authentication_) {
    coder.encodeObject(Value(std::static_pointer_cast<platform::Object>(authentication_)), kAuthenticationKey);
  }
  coder.encodeObject(stringArray(accessibleScopes_), kAccessibleScopesKey);
  // Left out when absent, so that after decoding "not known" can still be told from "none
  // granted".
  if (grantedScopes_) coder.encodeObject(stringArray(*grantedScopes_), kGrantedScopesKey);
  encodeString(coder, hostedDomain_, kHostedDomainKey);
  encodeString(coder, serverAuthCode_, kServerAuthCodeKey);
}

std::string SGNZuderuUser::description() const { return "<SGNZuderuUser: " + text(userID_) + ">"; }

void registerSignInRecordClasses() {
  // Repeated or simultaneous calls register once. The three classes go in together because an
  // archived user contains the other two.
  static std::once_flag once;
  std::call_once(once, [] {
    platform::registerArchiveClass("SGNProfileData", [](platform::KeyedUnarchiver& coder) -> std::shared_ptr<platform::SecureCoding> {
      return std::make_shared<SGNProfileData>(decodeString(coder, kEmailKey), decodeString(coder, kNameKey), std::nullopt,
                                              std::nullopt, decodeString(coder, kPictureKey));
    });
    platform::registerArchiveClass("SGNAuthentication", [](platform::KeyedUnarchiver& coder) -> std::shared_ptr<platform::SecureCoding> {
      auto made = std::make_shared<SGNAuthentication>();
      platform::MutexLock lock(made->mutex_);
      made->clientID_ = decodeString(coder, kClientIDKey);
      made->accessToken_ = decodeString(coder, kAccessTokenArchiveKey);
      made->accessTokenExpirationDate_ = decodeDate(coder, kExpirationDateKey);
      made->refreshToken_ = decodeString(coder, kRefreshTokenKey);
      made->idToken_ = decodeString(coder, kIDTokenArchiveKey);
      made->idTokenExpirationDate_ = decodeDate(coder, kIDTokenExpirationDateKey);
      made->emmSupport_ = decodeString(coder, kEMMSupportArchiveKey);
      made->emmPasscodeInfoRequired_ = coder.decodeBoolForKey(kEMMPasscodeInfoRequiredKey);
      return made;
    });
    platform::registerArchiveClass("SGNZuderuUser", [](platform::KeyedUnarchiver& coder) -> std::shared_ptr<platform::SecureCoding> {
      auto user = std::make_shared<SGNZuderuUser>();
      user->userID_ = decodeString(coder, kUserIDKey);
      user->profile_ = coder.decodeObjectOfClass<SGNProfileData>("SGNProfileData", kProfileDataKey);
      user->authentication_ = coder.decodeObjectOfClass<SGNAuthentication>("SGNAuthentication", kAuthenticationKey);
      // A missing list becomes an empty one here, while the granted scopes on the next line stay
      // absent.
      user->accessibleScopes_ = decodeStringArray(coder, kAccessibleScopesKey).value_or(std::vector<std::string>());
      user->grantedScopes_ = decodeStringArray(coder, kGrantedScopesKey);
      user->hostedDomain_ = decodeString(coder, kHostedDomainKey);
      user->serverAuthCode_ = decodeString(coder, kServerAuthCodeKey);
      return user;
    });
  });
}

// ---- managed-device authentication ----

namespace {

// Stands between a token fetch and the caller's delegate: a managed-device error in the answer is
// handled first, then the caller hears the outcome.
struct SGNOAuth2AuthenticationEMMChainedDelegate {
  SGNOAuth2Authentication::TokenFetchDelegate delegate;

  void operator()(const std::shared_ptr<SGNOAuth2Authentication>& auth,
                  const std::shared_ptr<fetcher::HFSessionFetcher>& fetcher,
                  const std::optional<platform::Error>& error) const {
    // The delegate, authorisation and fetcher are captured by value, because the managed-device
    // handler may complete after this object is gone.
    SGNAuthentication::handleTokenFetchEMMError(
        error, [delegate = delegate, auth, fetcher](std::optional<platform::Error> result) {
          if (delegate) delegate(auth, fetcher, result);
        });
  }
};

}  // namespace

std::shared_ptr<SGNOAuth2AuthenticationWithEMMSupport> SGNOAuth2AuthenticationWithEMMSupport::create() {
  return std::shared_ptr<SGNOAuth2AuthenticationWithEMMSupport>(new SGNOAuth2AuthenticationWithEMMSupport());
}

std::shared_ptr<fetcher::HFSessionFetcher> SGNOAuth2AuthenticationWithEMMSupport::beginTokenFetchWithDelegate(
    TokenFetchDelegate delegate) {
  // Done at the start of each fetch, so the request carries the passcode state of this moment and
  // not the one from when the parameters were set.
  setAdditionalTokenRequestParameters(SGNAuthentication::updatedEMMParametersWithParameters(additionalTokenRequestParameters()));
  return SGNOAuth2Authentication::beginTokenFetchWithDelegate(SGNOAuth2AuthenticationEMMChainedDelegate{std::move(delegate)});
}

}  // namespace signin
