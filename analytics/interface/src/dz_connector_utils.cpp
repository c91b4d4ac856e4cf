/*
 * Decides which origins, event names, parameters and user properties may pass through the
 * connector, and who may listen. The predicates look names up in fixed sets, matching exactly and
 * with case, apart from the app origin prefix and the user property patterns. Each set is a local
 * static, built on first use and only read afterwards, so the returned references stay valid.
 */
#include "analytics/interface/dz_connector_utils.h"

#include <regex>
#include <vector>

namespace analytics {
namespace {

// The only user property a component may set although analytics owns it, and who may set it.
constexpr const char* kLastNotificationProperty = "_ln";
constexpr const char* kMessagingOrigin = "zcm";
constexpr const char* kInAppMessagingOrigin = "ziam";
constexpr const char* kAppOrigin = "app";
constexpr const char* kAppOriginPrefix = "app+";

const std::vector<std::regex>& compiledUserPropertyPatterns() {
  // Compiled once and kept, because building a regex costs far more than running it and each
  // property name may be tested against all of them.
  static const std::vector<std::regex> compiled = [] {
    std::vector<std::regex> patterns;
    for (const auto& pattern : DZConnectorUtils::blocklistedUserPropertyPatterns()) {
      patterns.emplace_back(pattern, std::regex::ECMAScript | std::regex::optimize);
    }
    return patterns;
  }();
  return compiled;
}

}  // namespace

const std::set<std::string>& DZConnectorUtils::allowedListenerOrigins() {
  static const std::set<std::string> origins{"ziam", "crash", "clx"};
  return origins;
}

const std::set<std::string>& DZConnectorUtils::blocklistedOrigins() {
  static const std::set<std::string> origins{"auto", "app", "am"};
  return origins;
}

const std::set<std::string>& DZConnectorUtils::blocklistedEventNames() {
  static const std::set<std::string> names{"_e", "_f", "_iap", "_s", "_au"};
  return names;
}

const std::set<std::string>& DZConnectorUtils::blocklistedParameters() {
  static const std::set<std::string> names{"_r", "_dbg"};
  return names;
}

const std::set<std::string>& DZConnectorUtils::blocklistedUserProperties() {
  static const std::set<std::string> names{"_fot", "_ln", "_id", "_fi", "_lte", "_sid", "_sno"};
  return names;
}

// The first pattern refuses "_ltv_USD" but lets "_ltv_usd" pass; the second refuses "_cc1" to
// "_cc5" but not "_cc6".
const std::set<std::string>& DZConnectorUtils::blocklistedUserPropertyPatterns() {
  static const std::set<std::string> patterns{"^_ltv_[A-Z]{3}$", "^_cc[1-5]{1}$"};
  return patterns;
}

const std::set<std::string>& DZConnectorUtils::hiddenEventNames() {
  static const std::set<std::string> names{"_xa",      "_xu",          "_aq",         "_aa",       "_ai",
                                           "_ac",      "campaign_details", "_iapx",   "_ug",       "_exp_set",
                                           "_exp_clear", "_exp_activate", "_exp_timeout", "_exp_expire"};
  return names;
}

bool DZConnectorUtils::isOriginAllowed(const std::string& origin) { return !blocklistedOrigins().contains(origin); }

bool DZConnectorUtils::isAppOrigin(const std::string& origin) {
  // "app+x" counts as an app origin, while "apple" does not, because the plus sign is part of the
  // prefix.
  return origin == kAppOrigin || origin.starts_with(kAppOriginPrefix);
}

bool DZConnectorUtils::isListenerOriginAllowed(const std::string& origin) {
  return allowedListenerOrigins().contains(origin);
}

bool DZConnectorUtils::isEventNameAllowedForListeners(const std::string& name) {
  return !hiddenEventNames().contains(name);
}

bool DZConnectorUtils::shouldLogEventWithName(const std::string& name, const platform::Dictionary& parameters) {
  if (name.empty() || blocklistedEventNames().contains(name)) return false;
  for (const auto& blocked : blocklistedParameters()) {
    // One blocked parameter refuses the whole event; it is not stripped from it.
    if (parameters.contains(blocked)) return false;
  }
  return true;
}

bool DZConnectorUtils::isUserPropertyAllowed(const std::string& name, const std::string& origin) {
  if (name.empty()) return false;
  // Has to come before the set lookup: "_ln" is also in the blocked set, so the other order would
  // refuse it to the two origins that may set it.
  if (name == kLastNotificationProperty) return origin == kMessagingOrigin || origin == kInAppMessagingOrigin;
  if (blocklistedUserProperties().contains(name)) return false;
  for (const auto& pattern : compiledUserPropertyPatterns()) {
    // A search is enough here because both patterns are anchored at each end, so they match whole
    // names only.
    if (std::regex_search(name, pattern)) return false;
  }
  return true;
}

}  // namespace analytics
