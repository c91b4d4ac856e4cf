/*
 * Turns a JSON answer into typed configuration objects and fetches that answer over the network. A
 * fetch starts at prefix, version and query, and each answer is parsed into a configuration whose
 * redirect, if it may be followed, starts the next request with the same query. The addresses
 * already visited travel along the chain, while the waiting handlers stay in one guarded list
 * until the chain ends. That list also tells whether a fetch is running, so callers arriving
 * meanwhile join it instead of starting another.
 */
#include "signin/signin/runtime_config.h"

#include <mutex>

#include "net/fetcher/session_fetcher.h"
#include "net/fetcher/url_arguments.h"
#include "platform/foundation/json.h"
#include "platform/net/url.h"
#include "signin/core/callback_schemes.h"
#include "signin/core/settings.h"
#include "signin/oauth/oauth2_authentication.h"

namespace signin {
namespace {

using platform::Dictionary;
using platform::Value;

constexpr const char* kAppSwitchKey = "AppSwitch";
constexpr const char* kMessageKey = "message";
constexpr const char* kRedirectKey = "redirect";
constexpr const char* kEMMSupportKey = "emmSupport";
constexpr const char* kSchemesKey = "schemes";
constexpr const char* kSchemeKey = "scheme";
constexpr const char* kProtocolVersionKey = "protocolVersion";
constexpr const char* kRateKey = "rate";
constexpr const char* kBrowserKey = "browser";
constexpr const char* kWebViewKey = "webview";
constexpr const char* kSafariKey = "safariViewController";
constexpr const char* kSessionKey = "authenticationSession";
constexpr const char* kClientIDArgument = "clientID";
constexpr const char* kBundleIDArgument = "bundleID";
constexpr const char* kComment = "SGNRuntimeConfigFetcher: fetch runtime config for Identity SDK";

// A value of another type counts as absent, so a number under "message" leaves the field empty
// rather than failing the whole configuration.
std::optional<std::string> stringOf(const Dictionary& dictionary, const char* key) {
  const Value& value = dictionary.get(key);
  if (value.isString()) return value.asString();
  return std::nullopt;
}

// Shared by all fetchers in the process. A changed prefix affects later fetches only, because a
// running one has already built its address.
std::mutex prefixMutex;
std::optional<std::string> prefixOverride;  // guarded by prefixMutex

// Only absolute https addresses (or http where the platform allows plain loads) are followed.
bool mayFollow(const std::string& address) {
  // The scheme is lowercased before comparison, so "HTTPS" passes too. Relative addresses fail for
  // want of an authority or host.
  auto url = platform::URL::URLWithString(address);
  if (!url || !url->hasAuthority() || url->host().empty()) return false;
  const std::string scheme = SGNLowercase(url->scheme());
  return scheme == "https" || (scheme == "http" && fetcher::HFSessionFetcher::appAllowsInsecureRequests());
}

}  // namespace

// The four kinds are set by the presence of their key, whatever its value: {"browser": false}
// still marks a browser scheme. An entry with none of these keys counts as a first-party app.
SGNAppSwitchScheme::SGNAppSwitchScheme(const Dictionary& dictionary)
    : scheme_(stringOf(dictionary, kSchemeKey)),
      protocolVersion_(stringOf(dictionary, kProtocolVersionKey)),
      browser_(dictionary.contains(kBrowserKey)),
      webView_(dictionary.contains(kWebViewKey)),
      safari_(dictionary.contains(kSafariKey)),
      session_(dictionary.contains(kSessionKey)) {
  const Value& rate = dictionary.get(kRateKey);
  // Booleans are refused explicitly so that true is not read as a rate. Without a usable number
  // the rate stays empty, which differs from 0.
  if (rate.isNumber() && !rate.isBool()) rate_ = rate.doubleValue();
}

SGNAppSwitchConfig::SGNAppSwitchConfig(const Dictionary& dictionary) {
  const Value& schemes = dictionary.get(kSchemesKey);
  if (!schemes.isArray()) return;
  // Created before the loop so that an empty array gives an empty list, distinct from no list at
  // all.
  schemes_.emplace();
  for (const auto& entry : schemes.asArray()) {
    if (entry.isDictionary()) schemes_->emplace_back(entry.asDictionary());
  }
}

SGNRuntimeConfig::SGNRuntimeConfig(const Dictionary& dictionary)
    : developerMessage_(stringOf(dictionary, kMessageKey)),
      redirectURLString_(stringOf(dictionary, kRedirectKey)),
      emmSupport_(stringOf(dictionary, kEMMSupportKey)) {
  const Value& appSwitch = dictionary.get(kAppSwitchKey);
  if (appSwitch.isDictionary()) appSwitch_.emplace(appSwitch.asDictionary());
}

std::shared_ptr<SGNRuntimeConfig> SGNRuntimeConfig::defaultConfig() {
  platform::Array schemes;
  // One entry per way, since the array order is the order of attempts.
  for (const char* key : {kSessionKey, kSafariKey, kBrowserKey, kWebViewKey}) {
    Dictionary entry;
    entry.set(key, Value(true));
    schemes.emplace_back(std::move(entry));
  }
  Dictionary appSwitch;
  appSwitch.set(kSchemesKey, Value(std::move(schemes)));
  Dictionary config;
  config.set(kAppSwitchKey, Value(std::move(appSwitch)));
  // Built through the same constructor as a fetched answer; message, redirect and emmSupport stay
  // empty.
  return std::make_shared<SGNRuntimeConfig>(config);
}

std::shared_ptr<SGNRuntimeConfigFetcher> SGNRuntimeConfigFetcher::initWithSDKVersion(std::string version,
                                                                                   const std::string& clientID,
                                                                                   const std::string& bundleID) {
  // The constructor is private, so make_shared cannot reach it. Shared ownership is required
  // because a fetch calls shared_from_this.
  std::shared_ptr<SGNRuntimeConfigFetcher> fetcher(new SGNRuntimeConfigFetcher());
  fetcher->version_ = std::move(version);
  Dictionary arguments;
  arguments.set(kClientIDArgument, Value(clientID));
  arguments.set(kBundleIDArgument, Value(bundleID));
  fetcher->query_ = fetcher::hf_httpArgumentsString(arguments);
  return fetcher;
}

std::string SGNRuntimeConfigFetcher::serverURLPrefix() {
  std::lock_guard lock(prefixMutex);
  return prefixOverride.value_or(SGNSignInSettings::current().configurationPrefix);
}

void SGNRuntimeConfigFetcher::setServerURLPrefix(std::optional<std::string> prefix) {
  std::lock_guard lock(prefixMutex);
  prefixOverride = std::move(prefix);
}

// An engaged handlers_ means a fetch is running, even if the list is empty because no caller
// passed a handler. It is engaged under the lock, before the request starts, so a second caller
// sees it and joins.
void SGNRuntimeConfigFetcher::fetchWithCompletionHandler(Handler handler) {
  {
    platform::MutexLock lock(mutex_);
    if (handlers_) {
      if (handler) handlers_->push_back(std::move(handler));
      return;
    }
    handlers_.emplace();
    if (handler) handlers_->push_back(std::move(handler));
  }
  // Runs after the lock is released. Nothing is put between prefix and version, so the prefix must
  // bring its own separator.
  fetchWithURLString(serverURLPrefix() + version_ + "?" + query_, {});
}

void SGNRuntimeConfigFetcher::fetchWithURLString(const std::string& address, std::set<std::string> history) {
  platform::URLRequest request(platform::URL::URLWithString(address));
  request.setTimeoutInterval(kSGNRuntimeConfigTimeoutSeconds);
  auto fetch = fetcher::HFSessionFetcher::fetcherWithRequest(request);
  fetch->setComment(std::string(kComment));
  fetch->setMaximumBodySize(kSGNOAuth2MaximumAnswerBytes);
  fetch->setDeadlineInterval(kSGNOAuth2FetchDeadlineSeconds);
  // The completion handler holds this reference, keeping the fetcher alive until the answer
  // arrives even if callers drop theirs.
  auto self = shared_from_this();
  fetch->beginFetchWithCompletionHandler([self, address, history = std::move(history)](
                                             std::optional<platform::Data> data, std::optional<platform::Error> error) mutable {
    std::shared_ptr<SGNRuntimeConfig> config;
    if (data && !error) {
      platform::Error parseError;
      Value parsed = platform::parseJSON(*data, 0, &parseError);
      // Valid JSON that is neither an object nor null, such as an array, leaves both config and
      // error empty, so handlers must cope with neither.
      if (parsed.isDictionary()) {
        config = std::make_shared<SGNRuntimeConfig>(parsed.asDictionary());
      } else if (parsed.isNil()) {
        error = parseError;
      }
    }
    if (config && config->redirectURLString() && !config->redirectURLString()->empty()) {
      // Recorded before the check, so a self-redirect ends at once. If A points to B and B back to
      // A, the answer from B finds A in the history and B's configuration is delivered.
      history.insert(address);
      const std::string next = *config->redirectURLString() + "?" + self->query_;
      // A loop, or an address the sign-in may not follow, ends the chain with this configuration.
      if (!history.contains(next) && mayFollow(next)) {
        // The redirecting answer is dropped here: if the next request fails, handlers get that
        // failure and not this configuration. The handler list stays engaged, so callers can still
        // join during the chain.
        self->fetchWithURLString(next, std::move(history));
        return;
      }
    }
    self->finish(std::move(config), std::move(error));
  });
}

// Takes the list and clears the running state under the lock, then calls handlers unlocked in the
// order they joined. A handler may therefore call fetchWithCompletionHandler again, which starts a
// new fetch. All of them receive the same configuration object.
void SGNRuntimeConfigFetcher::finish(std::shared_ptr<SGNRuntimeConfig> config, std::optional<platform::Error> error) {
  std::vector<Handler> handlers;
  {
    platform::MutexLock lock(mutex_);
    if (handlers_) handlers.swap(*handlers_);
    handlers_.reset();
  }
  for (const auto& handler : handlers) handler(config, error);
}

}  // namespace signin
