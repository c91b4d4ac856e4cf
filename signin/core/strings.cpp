/*
 * Looks up texts in the resource bundle's string table and returns the caller's default when there
 * is no bundle. The named methods only pick a key and a default; the lookup itself sits in
 * localizedStringForKey, which also serves callers with keys of their own. The bundle is fetched
 * on every call, so no text is cached here.
 */
#include "signin/core/strings.h"

#include "signin/core/resources.h"

namespace signin {
namespace {

constexpr const char* kSignIn = "Sign in";
constexpr const char* kSignInWithZuderu = "Sign in with Zuderu";
constexpr const char* kPromoTitle = "PromoTitle";
constexpr const char* kPromoMessage = "PromoMessage";
constexpr const char* kPromoActionCancel = "PromoActionCancel";
constexpr const char* kPromoActionInstall = "PromoActionInstall";

}  // namespace

std::string SGNSignInStrings::localizedStringForKey(const std::string& key, const std::string& text) {
  auto bundle = sgn_frameworkBundle();
  if (!bundle) return text;
  return bundle->localizedStringForKey(key, text, kSGNSignInStringsTable);
}

// The English text is both key and default, so rewording the constant also changes which table
// entry is looked up.
std::string SGNSignInStrings::signInString() { return localizedStringForKey(kSignIn, kSignIn); }
std::string SGNSignInStrings::signInWithZuderuString() {
  return localizedStringForKey(kSignInWithZuderu, kSignInWithZuderu);
}
std::string SGNSignInStrings::promoTitleString() { return localizedStringForKey(kPromoTitle, ""); }
std::string SGNSignInStrings::promoMessageString() { return localizedStringForKey(kPromoMessage, ""); }
std::string SGNSignInStrings::promoActionCancelString() { return localizedStringForKey(kPromoActionCancel, ""); }
std::string SGNSignInStrings::promoActionInstallString() { return localizedStringForKey(kPromoActionInstall, ""); }

}  // namespace signin
