// `DZConnectorUtils`: the fixed lists that decide what may cross the analytics connector in either
// direction: which origins may log or set user properties, which event names and parameters other
// components may not log, which user properties they may not set (by name or by pattern), which
// origins may listen and which events listeners never see. Pure functions over sets built once on
// first use; callable from any thread. Nothing fails: a refusal is a false answer.
#pragma once

#include <set>
#include <string>

#include "platform/foundation/value.h"

namespace analytics {

class DZConnectorUtils {
 public:
  static const std::set<std::string>& allowedListenerOrigins();
  static const std::set<std::string>& blocklistedOrigins();
  static const std::set<std::string>& blocklistedEventNames();
  static const std::set<std::string>& blocklistedParameters();
  static const std::set<std::string>& blocklistedUserProperties();
  // Regular expressions (ECMAScript syntax), matched by search.
  static const std::set<std::string>& blocklistedUserPropertyPatterns();
  static const std::set<std::string>& hiddenEventNames();

  // Not a blocked origin.
  static bool isOriginAllowed(const std::string& origin);
  // "app", or "app" followed by "+" and anything.
  static bool isAppOrigin(const std::string& origin);
  static bool isListenerOriginAllowed(const std::string& origin);
  // Not a hidden event name.
  static bool isEventNameAllowedForListeners(const std::string& name);
  // A non-empty name that is not blocked, and no blocked parameter among the keys.
  static bool shouldLogEventWithName(const std::string& name, const platform::Dictionary& parameters);
  // A non-empty name; "_ln" only for the origins that own it; otherwise neither a blocked name nor a
  // match of a blocked pattern.
  static bool isUserPropertyAllowed(const std::string& name, const std::string& origin);
};

}  // namespace analytics
