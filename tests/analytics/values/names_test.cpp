/*
 * Checks the tables that map public event and parameter names to internal ones, the predicates on
 * names, and the error parameters and display strings built with them. Error events pass through
 * the global hooks into a recorder, while log lines and the debug flag belong to the capture's
 * sink. Each test has its own recorder and capture and reads them straight after the call, so
 * logging has to reach them before it returns.
 */
#include "analytics/values/names.h"

#include <gtest/gtest.h>

#include <mutex>

#include "analytics/base/categories.h"
#include "analytics/base/hooks.h"
#include "analytics/values/value.h"
#include "tests/analytics/bundle/monitor_capture.h"

namespace analytics {
namespace {

struct LoggedEvent {
  std::string origin;
  std::string name;
  platform::Dictionary parameters;
};

// `present` is the reply to whether an analytics interface exists; a test can flip it between
// calls.
class RecordingHooks : public MSRAnalyticsHooks {
 public:
  void logInternalEvent(const std::string& origin, const std::string& name, const platform::Dictionary& parameters,
                        std::optional<double>) override {
    std::lock_guard lock(mutex);
    events.push_back({origin, name, parameters});
  }
  bool isAnalyticsInterfacePresent() const override { return present; }
  bool present = true;
  std::mutex mutex;
  std::vector<LoggedEvent> events;
};

class Names : public testing::Test {
 protected:
  void SetUp() override { MSRAnalyticsHooks::install(hooks); }
  // The installed hooks are global, so they are taken out before the next test installs its own.
  void TearDown() override { MSRAnalyticsHooks::install(nullptr); }
  test::MonitorCapture capture;
  std::shared_ptr<RecordingHooks> hooks = std::make_shared<RecordingHooks>();
};

TEST_F(Names, TablesBothWays) {
  EXPECT_EQ(MSRInternalEventNameMap().size(), 33u);
  EXPECT_EQ(MSRInternalParameterNameMap().size(), 54u);
  EXPECT_EQ(MSRErrorCodeNames().size(), 24u);
  EXPECT_EQ(MSRInternalEventNameMap()["screen_view"], platform::Value("_vs"));
  EXPECT_EQ(MSRPublicEventNameMap()["_vs"], platform::Value("screen_view"));
  // "_cmp" has two public names; the first in table order wins.
  EXPECT_EQ(MSRPublicEventNameMap()["_cmp"], platform::Value("didezidi_campaign"));
  // 33 public names lead to 32 internal ones, since the two for "_cmp" fall together.
  EXPECT_EQ(MSRPublicEventNameMap().size(), 32u);
  for (const auto& [publicName, internal] : MSRInternalEventNameMap()) {
    EXPECT_TRUE(MSRPublicEventNameMap().contains(internal.asString())) << publicName;
  }
  EXPECT_EQ(MSRReservedEventNameExceptions()["ad_impression"], platform::Value("_ai"));
  EXPECT_EQ(MSRErrorCodeNames()["2"], platform::Value("InvalidEventName"));
  EXPECT_EQ(MSRErrorCodeNames()["23"], platform::Value("CustomParamsInArrayElement"));
  EXPECT_TRUE(MSRIsEcommerceEventName("view_search_results"));
  EXPECT_FALSE(MSRIsEcommerceEventName("_vs"));
  EXPECT_TRUE(MSRIsEcommerceParameterName("item_location_id"));
  EXPECT_TRUE(MSRIsPurchaseEventName("_iap"));
  EXPECT_FALSE(MSRIsPurchaseEventName("add_to_cart"));
  EXPECT_FALSE(MSRIsNonErrorEventName("_err"));
}

TEST_F(Names, PredicatesAndCounts) {
  EXPECT_TRUE(MSRIsPublicName(platform::Value("name")));
  EXPECT_FALSE(MSRIsPublicName(platform::Value("_x")));
  // A leading underscore is a plain no without a log line; an empty name and a non-string are
  // refused and logged, as the two lines taken below show.
  EXPECT_TRUE(capture.sink->codes().empty());
  EXPECT_FALSE(MSRIsPublicName(platform::Value("")));
  EXPECT_FALSE(MSRIsPublicName(platform::Value(3)));
  auto lines = capture.sink->take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].code, 18003);
  EXPECT_EQ(lines[0].message, "Cannot check the name. Name is empty");
  EXPECT_EQ(lines[1].code, 18002);
  EXPECT_EQ(lines[1].level, 2);

  // "_sn" and "_si" are the screen parameters here, and "price" and "custom" count as custom,
  // while the underscore names do not. With the flag true one of those two drops out, leaving 1.
  platform::Dictionary p{{"_sn", "Home"}, {"price", 1}, {"custom", 2}, {"_o", "app"}, {"_si", 4}};
  EXPECT_TRUE(MSRHasScreenParameters(p));
  EXPECT_EQ(MSRScreenParametersFromParameters(p), (platform::Dictionary{{"_sn", "Home"}, {"_si", 4}}));
  EXPECT_TRUE(MSRScreenParametersFromParameters({}).empty());
  EXPECT_EQ(MSRCountCustomParameters(p, false), 2u);
  EXPECT_EQ(MSRCountCustomParameters(p, true), 1u);
}

TEST_F(Names, ErrorParameters) {
  // 45 code points, two of them astral: cut to 40 code points plus "...".
  std::string name = std::string(43, 'a') + "\xF0\x9F\x98\x80\xF0\x9F\x98\x80";
  std::string cut = std::string(40, 'a') + "...";
  platform::Dictionary d;
  // Length is counted in code points: 43 + 2 = 45, where UTF-16 units would give 47 and UTF-8
  // bytes 51. The cut keeps 40, so the three dots come on top of the maximum.
  MSRSetErrorParametersIfAbsent(d, 2, platform::Value(name), 40, platform::Value(name));
  EXPECT_EQ(d["_err"], platform::Value(2));
  EXPECT_EQ(d["_ev"], platform::Value(cut));
  EXPECT_EQ(d["_el"], platform::Value(45));

  std::string astral;
  for (int i = 0; i < 41; ++i) astral += "\xF0\x9F\x98\x80";
  platform::Dictionary a;
  // 41 astral characters are cut to 40, and the dots make 43. The nil value leaves "_el" out.
  MSRAddErrorValueParameters(a, platform::Value(astral), 40, platform::Value());
  EXPECT_EQ(msr_UTF32Length(a["_ev"].asString()), 43u);
  EXPECT_FALSE(a.contains("_el"));

  // Never overwritten.
  platform::Dictionary existing{{"_err", 9}};
  // An "_err" already there blocks the whole write, so "_ev" and "_el" stay out too. In the next
  // check an existing "_ev" likewise keeps "_el" out.
  MSRSetErrorParametersIfAbsent(existing, 2, platform::Value("x"), 40, platform::Value("x"));
  EXPECT_EQ(existing, (platform::Dictionary{{"_err", 9}}));
  platform::Dictionary withEv{{"_ev", "old"}};
  MSRAddErrorValueParameters(withEv, platform::Value("new"), 40, platform::Value("v"));
  EXPECT_EQ(withEv, (platform::Dictionary{{"_ev", "old"}}));
  MSRSetErrorCodeIfAbsent(existing, 4);
  EXPECT_EQ(existing["_err"], platform::Value(9));

  // Names that are not strings, and values of every kind.
  platform::Dictionary kinds;
  // The length of an array is its element count, here 3. A number has length 0, and a number given
  // as the name is shown by its class name.
  MSRAddErrorValueParameters(kinds, platform::Value(), 40, platform::Value(platform::Array{1, 2, 3}));
  EXPECT_EQ(kinds["_ev"], platform::Value("(nil)"));
  EXPECT_EQ(kinds["_el"], platform::Value(3));
  platform::Dictionary number;
  MSRAddErrorValueParameters(number, platform::Value(5), 40, platform::Value(5));
  EXPECT_EQ(number["_ev"], platform::Value("NSNumber"));
  EXPECT_EQ(number["_el"], platform::Value(0));

  // `code` is the validation failure passed in, `error` the "_err" expected for it, with 0 meaning
  // that nothing is written, and `name` the expected "_ev".
  struct Case {
    std::int64_t code;
    std::int64_t error;
    const char* name;
  };
  // Failure 10 reports the event name "purchase_x", while 11, 12 and 13 report the parameter name.
  for (const Case& c : {Case{10, 21, "purchase_x"}, Case{11, 20, "param"}, Case{12, 17, "param"},
                        Case{13, 22, "param"}, Case{14, 0, ""}}) {
    platform::Dictionary f;
    MSRSetErrorForValidationFailure(f, c.code, "param", "purchase_x");
    if (c.error == 0) {
      EXPECT_TRUE(f.empty());
      continue;
    }
    EXPECT_EQ(f, (platform::Dictionary{{"_err", c.error}, {"_ev", c.name}}));
  }
}

TEST_F(Names, ErrorEventsReachTheHooks) {
  // Code 0 logs nothing, so these five calls give four events.
  MSRLogErrorEvent(0);
  MSRLogErrorEvent(11);
  MSRLogErrorEventWithValue(7, platform::Value("color"), 24, platform::Value(std::string(40, 'v')));
  MSRLogErrorEventWithValue(2, platform::Value("bad-name"), 40, platform::Value("bad-name"));
  MSRLogErrorEventWithValue(2, platform::Value("n"), 3, platform::Value("long value"));
  ASSERT_EQ(hooks->events.size(), 4u);
  for (const auto& e : hooks->events) {
    EXPECT_EQ(e.origin, "auto");
    EXPECT_EQ(e.name, "_err");
  }
  EXPECT_EQ(hooks->events[0].parameters, (platform::Dictionary{{"_err", 11}}));
  EXPECT_EQ(hooks->events[1].parameters, (platform::Dictionary{{"_err", 7}, {"_ev", "color"}, {"_el", 40}}));
  // Code 2 with a short value: no length.
  EXPECT_EQ(hooks->events[2].parameters, (platform::Dictionary{{"_err", 2}, {"_ev", "bad-name"}}));
  // A string longer than the maximum: its length goes along.
  EXPECT_EQ(hooks->events[3].parameters, (platform::Dictionary{{"_err", 2}, {"_ev", "n"}, {"_el", 10}}));

  // Without an analytics interface nothing is sent and nothing fails.
  MSRAnalyticsHooks::install(nullptr);
  // The fixture still holds the recorder after it is uninstalled, so its count can be read and
  // must still be 4.
  MSRLogErrorEvent(3);
  EXPECT_EQ(hooks->events.size(), 4u);
}

TEST_F(Names, DisplayNames) {
  struct Case {
    bool debug;
    bool present;
    const char* event;
    const char* parameter;
  };
  // With debug on and an interface present the public name is shown first; either one missing
  // gives the bare internal name.
  for (const Case& c : {Case{true, true, "screen_view (_vs)", "ga_screen (_sn)"}, Case{false, true, "_vs", "_sn"},
                        Case{true, false, "_vs", "_sn"}}) {
    capture.sink->debug = c.debug;
    hooks->present = c.present;
    EXPECT_EQ(MSREventDisplayName(platform::Value("_vs")), c.event);
    EXPECT_EQ(MSRParameterDisplayName(platform::Value("_sn")), c.parameter);
  }
  // The loop ended with `present` false, so both are set again for the checks below.
  capture.sink->debug = true;
  hooks->present = true;
  // Only "didezidi_" keys match: the last of them.
  platform::Dictionary map{{"didezidi_a", "_x"}, {"didezidi_b", "_x"}};
  EXPECT_EQ(MSRDisplayName(platform::Value("_x"), map), "didezidi_b (_x)");
  EXPECT_EQ(MSREventDisplayName(platform::Value("_cmp")), "ga_campaign (_cmp)");
  EXPECT_EQ(MSREventDisplayName(platform::Value("public")), "public");
  EXPECT_EQ(MSREventDisplayName(platform::Value("_unknown")), "_unknown");
  // An "_exp_" name is shown as experiment_id with its full internal name in brackets. Unlike the
  // event names above, it reads the same with debug off, as the last check shows.
  EXPECT_EQ(MSRUserPropertyDisplayName(platform::Value("_exp_123")), "experiment_id (_exp_123)");
  EXPECT_EQ(MSRUserPropertyDisplayName(platform::Value("_id")), "user_id (_id)");
  capture.sink->debug = false;
  EXPECT_EQ(MSRUserPropertyDisplayName(platform::Value("_exp_123")), "experiment_id (_exp_123)");
}

TEST_F(Names, ParametersDescription) {
  capture.sink->debug = true;
  // The lines are sorted by the names as shown, not by the keys: in byte order "_err" would come
  // before "a", but "ga_error (_err)" comes after "b".
  platform::Dictionary p{{"b", "x"}, {"_err", 2}, {"A", 1}, {"a", 3}, {"_o", "auto"}, {"_ev", "n"}};
  EXPECT_EQ(MSRParametersDescription(platform::Value(p)),
            "{\n"
            "    A = 1;\n"
            "    a = 3;\n"
            "    b = x;\n"
            "    ga_error (_err) = InvalidEventName (2);\n"
            "    ga_error_value (_ev) = n;\n"
            "    ga_event_origin (_o) = auto;\n"
            "}");
  // 99 gets no error name, so the bare number is printed, where 2 became "InvalidEventName (2)".
  platform::Dictionary unknown{{"_err", 99}};
  EXPECT_EQ(MSRParametersDescription(platform::Value(unknown)), "{\n    ga_error (_err) = 99;\n}");
  capture.sink->debug = false;
  EXPECT_EQ(MSRParametersDescription(platform::Value(p)), platform::Value(p).description());
}

}  // namespace
}  // namespace analytics
