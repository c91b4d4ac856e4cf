// The runtime configuration: which ways of asking for authorisation to try, in which order and how
// often, and whether managed-device support is on. `SGNRuntimeConfigFetcher` fetches it as JSON from the
// configured prefix + version + "?clientID=…&bundleID=…", shares one fetch among every caller that
// waits, follows "redirect" answers (only to absolute https addresses, or http where the platform
// allows it) with a loop guard, and answers nothing on failure (the caller then uses `defaultConfig`).
// Threads: fetch from any thread; handlers run on the fetcher's callback queue (main).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/foundation/error.h"
#include "platform/foundation/thread_annotations.h"
#include "platform/foundation/value.h"

namespace signin {

inline constexpr const char* kSGNSDKVersion = "4.4.0";
inline constexpr double kSGNRuntimeConfigTimeoutSeconds = 4.0;

class SGNAppSwitchScheme {
 public:
  explicit SGNAppSwitchScheme(const platform::Dictionary& dictionary);
  const std::optional<std::string>& scheme() const { return scheme_; }
  const std::optional<std::string>& protocolVersion() const { return protocolVersion_; }
  const std::optional<double>& rate() const { return rate_; }
  bool isWebBrowserScheme() const { return browser_; }
  bool isWebViewScheme() const { return webView_; }
  bool isSafariViewControllerScheme() const { return safari_; }
  bool isAuthenticationSessionScheme() const { return session_; }
  bool isFirstPartyApp() const { return !browser_ && !webView_ && !safari_ && !session_; }

 private:
  std::optional<std::string> scheme_, protocolVersion_;
  std::optional<double> rate_;
  bool browser_ = false, webView_ = false, safari_ = false, session_ = false;
};

class SGNAppSwitchConfig {
 public:
  explicit SGNAppSwitchConfig(const platform::Dictionary& dictionary);
  // Nothing when "schemes" is not an array; entries that are not objects are dropped.
  const std::optional<std::vector<SGNAppSwitchScheme>>& schemes() const { return schemes_; }

 private:
  std::optional<std::vector<SGNAppSwitchScheme>> schemes_;
};

class SGNRuntimeConfig {
 public:
  explicit SGNRuntimeConfig(const platform::Dictionary& dictionary);
  // The four in-process ways: authentication session, in-app browser, browser, web view.
  static std::shared_ptr<SGNRuntimeConfig> defaultConfig();

  const std::optional<SGNAppSwitchConfig>& appSwitch() const { return appSwitch_; }
  const std::optional<std::string>& developerMessage() const { return developerMessage_; }
  const std::optional<std::string>& redirectURLString() const { return redirectURLString_; }
  const std::optional<std::string>& emmSupport() const { return emmSupport_; }

 private:
  std::optional<SGNAppSwitchConfig> appSwitch_;
  std::optional<std::string> developerMessage_, redirectURLString_, emmSupport_;
};

class SGNRuntimeConfigFetcher : public std::enable_shared_from_this<SGNRuntimeConfigFetcher> {
 public:
  using Handler = std::function<void(std::shared_ptr<SGNRuntimeConfig>, std::optional<platform::Error>)>;

  static std::shared_ptr<SGNRuntimeConfigFetcher> initWithSDKVersion(std::string version, const std::string& clientID,
                                                                     const std::string& bundleID);
  // The configured prefix (`SGNSignInSettings::configurationPrefix`) unless replaced here.
  static std::string serverURLPrefix();
  static void setServerURLPrefix(std::optional<std::string> prefix);

  // Joins the running fetch, or starts one. A missing handler only starts (or joins) the fetch.
  void fetchWithCompletionHandler(Handler handler);
  const std::string& query() const { return query_; }

 private:
  SGNRuntimeConfigFetcher() = default;
  void fetchWithURLString(const std::string& url, std::set<std::string> history);
  void finish(std::shared_ptr<SGNRuntimeConfig> config, std::optional<platform::Error> error);

  std::string version_;
  std::string query_;
  platform::Mutex mutex_;
  std::optional<std::vector<Handler>> handlers_ PL_GUARDED_BY(mutex_);
};

}  // namespace signin
