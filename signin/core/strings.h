// The sign-in's texts from the "ZuderuSignIn" string table of its resource bundle, each with its
// English default when the bundle or the key is missing. Any thread.
#pragma once

#include <string>

namespace signin {

inline constexpr const char* kSGNSignInStringsTable = "ZuderuSignIn";

class SGNSignInStrings {
 public:
  static std::string localizedStringForKey(const std::string& key, const std::string& text);
  static std::string signInString();
  static std::string signInWithZuderuString();
  static std::string promoTitleString();
  static std::string promoMessageString();
  static std::string promoActionCancelString();
  static std::string promoActionInstallString();
};

}  // namespace signin
