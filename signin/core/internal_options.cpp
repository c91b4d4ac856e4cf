/*
 * Builds each option set by starting from the member defaults, interactive and with every way of
 * signing in allowed, and changing only the fields that set it apart. The variants with extra
 * parameters share optionsWithExtraParams, so a change there reaches the fallback and continuation
 * sets too. The class offers no setters, so these factories are where a set gets its values.
 */
#include "signin/core/internal_options.h"

namespace signin {

SGNSignInInternalOptions SGNSignInInternalOptions::defaultOptions() { return SGNSignInInternalOptions(); }

SGNSignInInternalOptions SGNSignInInternalOptions::silentOptions() {
  SGNSignInInternalOptions options;
  options.interactive_ = false;
  return options;
}

SGNSignInInternalOptions SGNSignInInternalOptions::optionsWithExtraParams(std::optional<platform::Dictionary> extraParams) {
  SGNSignInInternalOptions options;
  options.extraParams_ = std::move(extraParams);
  return options;
}

SGNSignInInternalOptions SGNSignInInternalOptions::optionsWithExtraParamsFallbackHandler(
    std::optional<platform::Dictionary> extraParams, FallbackHandler fallbackHandler) {
  SGNSignInInternalOptions options = optionsWithExtraParams(std::move(extraParams));
  options.fallbackHandler_ = std::move(fallbackHandler);
  return options;
}

SGNSignInInternalOptions SGNSignInInternalOptions::continuationOptionsWithExtraParams(
    std::optional<platform::Dictionary> extraParams) {
  SGNSignInInternalOptions options = optionsWithExtraParams(std::move(extraParams));
  options.continuation_ = true;
  return options;
}

SGNSignInInternalOptions SGNSignInInternalOptions::firstPartyOptionsWithFallbackHandler(FallbackHandler fallbackHandler) {
  // interactive_ stays true: the ways listed below are closed off, but the run does not count as
  // silent.
  SGNSignInInternalOptions options;
  options.allowsWebView_ = false;
  options.allowsBrowser_ = false;
  options.allowsExtension_ = false;
  options.allowsSafariViewController_ = false;
  options.fallbackHandler_ = std::move(fallbackHandler);
  (void)options.allowsExtension_;
  return options;
}

}  // namespace signin
