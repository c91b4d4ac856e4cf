// The option sets a sign-in runs with: silent or interactive, a continuation with extra parameters, or
// a first-party run with a fallback handler that allows none of the in-process ways. Plain values.
#pragma once

#include <functional>
#include <optional>

#include "platform/foundation/value.h"

namespace signin {

class SGNSignInInternalOptions {
 public:
  using FallbackHandler = std::function<void()>;

  static SGNSignInInternalOptions defaultOptions();
  static SGNSignInInternalOptions silentOptions();
  static SGNSignInInternalOptions optionsWithExtraParams(std::optional<platform::Dictionary> extraParams);
  static SGNSignInInternalOptions optionsWithExtraParamsFallbackHandler(std::optional<platform::Dictionary> extraParams,
                                                                        FallbackHandler fallbackHandler);
  static SGNSignInInternalOptions continuationOptionsWithExtraParams(std::optional<platform::Dictionary> extraParams);
  static SGNSignInInternalOptions firstPartyOptionsWithFallbackHandler(FallbackHandler fallbackHandler);

  bool interactive() const { return interactive_; }
  bool continuation() const { return continuation_; }
  bool allowsWebView() const { return allowsWebView_; }
  bool allowsBrowser() const { return allowsBrowser_; }
  bool allowsSafariViewController() const { return allowsSafariViewController_; }
  const std::optional<platform::Dictionary>& extraParams() const { return extraParams_; }
  const FallbackHandler& fallbackHandler() const { return fallbackHandler_; }

 private:
  SGNSignInInternalOptions() = default;

  bool interactive_ = true;
  bool continuation_ = false;
  bool allowsWebView_ = true;
  bool allowsBrowser_ = true;
  // Kept with the others; nothing reads it.
  bool allowsExtension_ = true;
  bool allowsSafariViewController_ = true;
  std::optional<platform::Dictionary> extraParams_;
  FallbackHandler fallbackHandler_;
};

}  // namespace signin
