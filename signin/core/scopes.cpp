/*
 * Sorts scope strings into those that identify the user and those that reach the social graph, and
 * fills in the basic profile scopes. Full names are put together from the current settings at each
 * use, so replacing the settings changes later answers. E-mail and profile are recognised in short
 * and full form, the others in full form only.
 */
#include "signin/core/scopes.h"

#include <algorithm>

#include "signin/core/settings.h"

namespace signin {
namespace {

constexpr const char* kEmailShort = "email";
constexpr const char* kProfileShort = "profile";
constexpr const char* kEmailName = "userinfo.email";
constexpr const char* kProfileName = "userinfo.profile";
constexpr const char* kPlusMeName = "plus.me";
constexpr const char* kPlusLoginName = "plus.login";
constexpr const char* kGamesName = "games";
constexpr const char* kPlusName = "plus.";

std::string full(const char* name) { return SGNSignInSettings::current().scopePrefix + name; }

bool isEmailScope(const std::string& scope) { return scope == kEmailShort || scope == SGNScopes::emailScope(); }
bool isProfileScope(const std::string& scope) { return scope == kProfileShort || scope == SGNScopes::profileScope(); }

}  // namespace

std::string SGNScopes::emailScope() { return full(kEmailName); }
std::string SGNScopes::profileScope() { return full(kProfileName); }
std::string SGNScopes::plusMeScope() { return full(kPlusMeName); }
std::string SGNScopes::plusLoginScope() { return full(kPlusLoginName); }
std::string SGNScopes::gamesScope() { return full(kGamesName); }

bool SGNScopes::hasUserIDScope(const std::vector<std::string>& scopes) {
  return std::any_of(scopes.begin(), scopes.end(), [](const std::string& scope) {
    return isProfileScope(scope) || isEmailScope(scope) || scope == plusMeScope() || scope == plusLoginScope() ||
           scope == gamesScope();
  });
}

bool SGNScopes::hasSocialScope(const std::vector<std::string>& scopes) {
  // With prefix P, P + "plus.login" contains P + "plus." and counts as social; P + "plus.me"
  // contains it too and is ruled out by the second test below.
  const std::string plus = full(kPlusName);
  return std::any_of(scopes.begin(), scopes.end(), [&](const std::string& scope) {
    if (scope == gamesScope()) return true;
    return scope.find(plus) != std::string::npos && scope != plusMeScope();
  });
}

std::vector<std::string> SGNScopes::scopesWithBasicProfile(std::vector<std::string> scopes) {
  // Either form counts as present: {"email"} becomes {"email", "profile"}, and a second pass adds
  // nothing. The caller's order is kept, with additions at the end.
  if (std::none_of(scopes.begin(), scopes.end(), isEmailScope)) scopes.emplace_back(kEmailShort);
  if (std::none_of(scopes.begin(), scopes.end(), isProfileScope)) scopes.emplace_back(kProfileShort);
  return scopes;
}

}  // namespace signin
