// Scope rules: the short and full forms of the basic scopes, whether scopes identify the user or reach
// the social graph, and adding the basic profile. The full forms use the configured scope prefix.
// Pure functions; any thread.
#pragma once

#include <string>
#include <vector>

namespace signin {

class SGNScopes {
 public:
  static std::string emailScope();    // the prefix + "userinfo.email"
  static std::string profileScope();  // the prefix + "userinfo.profile"
  static std::string plusMeScope();
  static std::string plusLoginScope();
  static std::string gamesScope();

  static bool hasUserIDScope(const std::vector<std::string>& scopes);
  static bool hasSocialScope(const std::vector<std::string>& scopes);
  // Appends "email" when no e-mail scope is present, then "profile" when no profile scope is.
  static std::vector<std::string> scopesWithBasicProfile(std::vector<std::string> scopes);
};

}  // namespace signin
