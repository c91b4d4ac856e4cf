/*
 * Checks the yes-or-no answers of `DZConnectorUtils` about origins, event names and user
 * properties against tables of expected results. The calls are static and the tests share no
 * state, so they can run in any order. Near misses sit beside the matching names to fix where each
 * rule stops. The expectations don't abort, so one wrong row doesn't hide the rest.
 */
#include "analytics/interface/dz_connector_utils.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace analytics {
namespace {

TEST(DZConnectorUtilsTest, OriginsThatMayLogAndListen) {
  struct Case {
    std::string origin;
    bool allowed;
    bool app;
    bool listener;
  };
  // The three answers vary independently: "app" is an app origin yet not allowed, while "app+tgm"
  // is both. "app+" counts as an app origin but "apps", "xapp" and "App" don't, so the match is
  // case-sensitive and needs the plus sign after the prefix.
  const std::vector<Case> cases = {
      {"auto", false, false, false}, {"app", false, true, false},   {"am", false, false, false},
      {"clx", true, false, true},    {"crash", true, false, true},  {"ziam", true, false, true},
      {"zcm", true, false, false},   {"zdl", true, false, false},   {"fa", true, false, false},
      {"app+tgm", true, true, false}, {"app+", true, true, false},  {"apps", true, false, false},
      {"xapp", true, false, false},  {"", true, false, false},      {"App", true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    EXPECT_EQ(DZConnectorUtils::isOriginAllowed(c.origin), c.allowed);
    EXPECT_EQ(DZConnectorUtils::isAppOrigin(c.origin), c.app);
    EXPECT_EQ(DZConnectorUtils::isListenerOriginAllowed(c.origin), c.listener);
  }
}

TEST(DZConnectorUtilsTest, EventsOtherComponentsMayLog) {
  struct Case {
    std::string name;
    platform::Dictionary parameters;
    bool allowed;
  };
  // Either the name or a parameter key can refuse an event: "_ae" passes until "_r" is present.
  // Keys and names match whole, so "_dbgx" and "_aux" pass.
  const std::vector<Case> cases = {
      {"_ae", {}, true},
      {"_ae", {{"timestamp", 1}, {"fatal", 1}}, true},
      {"_ae", {{"timestamp", 1}, {"_r", 1}}, false},
      {"_cmp", {{"_dbg", 1}}, false},
      {"_cmp", {{"_dbgx", 1}, {"r", 1}}, true},
      {"", {}, false},
      {"_e", {}, false},
      {"_f", {}, false},
      {"_iap", {}, false},
      {"_s", {}, false},
      {"_au", {}, false},
      {"_aux", {}, true},
      {"_xa", {}, true},  // hidden from listeners, not refused
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.parameters.description());
    EXPECT_EQ(DZConnectorUtils::shouldLogEventWithName(c.name, c.parameters), c.allowed);
  }
}

TEST(DZConnectorUtilsTest, UserPropertiesOtherComponentsMaySet) {
  struct Case {
    std::string name;
    std::string origin;
    bool allowed;
  };
  // The origin matters for "_ln". After "_ltv_" exactly three capitals are refused: "USD" fails,
  // while "usd", "US" and "USDX" pass. "_cc1" and "_cc5" are refused, but "_cc0", "_cc6" and
  // "_cc12" lie outside the range.
  const std::vector<Case> cases = {
      {"_ln", "ziam", true},       {"_ln", "zcm", true},          {"_ln", "clx", false},
      {"_ln", "crash", false},     {"_fot", "ziam", false},       {"_id", "zcm", false},
      {"_fi", "clx", false},       {"_lte", "clx", false},        {"_sid", "clx", false},
      {"_sno", "clx", false},      {"_ltv_USD", "clx", false},    {"_ltv_usd", "clx", true},
      {"_ltv_USDX", "clx", true},  {"_ltv_US", "clx", true},      {"x_ltv_USD", "clx", true},
      {"_cc1", "clx", false},      {"_cc5", "zcm", false},        {"_cc0", "clx", true},
      {"_cc6", "clx", true},       {"_cc12", "clx", true},        {"", "clx", false},
      {"", "zcm", false},          {"favourite_genre", "clx", true}, {"_ln", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " from " + c.origin);
    EXPECT_EQ(DZConnectorUtils::isUserPropertyAllowed(c.name, c.origin), c.allowed);
  }
}

TEST(DZConnectorUtilsTest, HiddenEventNames) {
  for (const char* name : {"_xa", "_xu", "_aq", "_aa", "_ai", "_ac", "campaign_details", "_iapx", "_ug", "_exp_set",
                           "_exp_clear", "_exp_activate", "_exp_timeout", "_exp_expire"}) {
    EXPECT_FALSE(DZConnectorUtils::isEventNameAllowedForListeners(name)) << name;
  }
  // "_exp" and "campaign" only begin hidden names, so they stay visible. "_e" is visible here
  // although other components may not log it.
  for (const char* name : {"_ae", "_vs", "screen_view", "_exp", "campaign", "_e"}) {
    EXPECT_TRUE(DZConnectorUtils::isEventNameAllowedForListeners(name)) << name;
  }
  // Equals the number of names in the first loop, so a name added to the set must be added there
  // too.
  EXPECT_EQ(DZConnectorUtils::hiddenEventNames().size(), 14u);
  EXPECT_EQ(DZConnectorUtils::allowedListenerOrigins(), (std::set<std::string>{"ziam", "crash", "clx"}));
}

}  // namespace
}  // namespace analytics
