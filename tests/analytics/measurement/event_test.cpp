#include "analytics/measurement/event.h"

#include <gtest/gtest.h>

#include "analytics/messages/accessors.h"
#include "analytics/messages/events.h"
#include "analytics/values/names.h"
#include "tests/analytics/measurement/fixture.h"

namespace analytics {
namespace {

using platform::Array;
using platform::Dictionary;
using platform::Value;

std::int64_t intAt(const MSREvent& e, const std::string& key) {
  auto v = e.parameter(key);
  return v && v->isInt64() ? v->int64Value() : -1;
}
std::string textAt(const MSREvent& e, const std::string& key) {
  auto v = e.parameter(key);
  return v && v->stringValue() ? *v->stringValue() : "<none>";
}

class Event : public test::MeasurementFixture {};

TEST_F(Event, OriginsAndNames) {
  struct Case {
    const char* origin;
    const char* name;
    bool isPublic;
    bool built;
  };
  const Case cases[] = {
      {"app", "my_event", true, true},      {"app+tgm", "my_event", true, true}, {"auto", "_vs", false, true},
      {"my-origin", "my_event", true, false}, {"", "my_event", true, false},     {"+tgm", "my_event", true, false},
      {"app", "_vs", true, false},          {"app", "", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.origin) + " / " + c.name);
    auto event = MSREvent::init(c.origin, c.isPublic, c.name, 10, 0, Dictionary{{"a", Value(1)}});
    EXPECT_EQ(static_cast<bool>(event), c.built);
    if (event) {
      EXPECT_EQ(textAt(*event, "_o"), c.origin);
    }
  }
}

TEST_F(Event, OriginParameterIsAlwaysTheOrigin) {
  auto event = MSREvent::init("app", false, "my_event", 10, 0, Dictionary{{"_o", Value("forged")}});
  ASSERT_TRUE(event);
  EXPECT_EQ(textAt(*event, "_o"), "app");
  event = MSREvent::init("auto", false, "my_event", 10, 0, Dictionary{});
  EXPECT_EQ(event->parameters().keys(), std::vector<std::string>{"_o"});
}

TEST_F(Event, PreviousTimestampAfterTimestampIsLoggedAndKept) {
  auto event = MSREvent::init("app", true, "my_event", 10, 20, Dictionary{});
  ASSERT_TRUE(event);
  EXPECT_EQ(event->previousTimestamp(), 20);
  EXPECT_TRUE(logged(16002));
}

TEST_F(Event, ProtoEventBytes) {
  Array items{Value(Dictionary{{"item_id", Value("a")}, {"price", Value(2.5)}})};
  auto event = MSREvent::init("app", true, "purchase", 1.9999, 0,
                              Dictionary{{"items", Value(items)}, {"n", Value(7)}, {"s", Value("x")}});
  ASSERT_TRUE(event);
  auto proto = event->protoEvent();
  EXPECT_FALSE(MSRPBHasField(*proto, kMSRPBEventPreviousTimestamp));
  auto bytes = proto->protoBuffer();
  ASSERT_TRUE(bytes);
  EXPECT_EQ(test::protocDecodeRaw(*bytes),
            "1 {\n  1: \"_o\"\n  2: \"app\"\n}\n"
            "1 {\n  1: \"items\"\n  6 {\n    6 {\n      1: \"item_id\"\n      2: \"a\"\n    }\n"
            "    6 {\n      1: \"price\"\n      5: 0x4004000000000000\n    }\n  }\n}\n"
            "1 {\n  1: \"n\"\n  3: 7\n}\n"
            "1 {\n  1: \"s\"\n  2: \"x\"\n}\n"
            "2: \"purchase\"\n"
            "3: 1999\n");

  auto withPrevious = event->copyWithPreviousTimestamp(1.5);
  EXPECT_EQ(MSRPBGetInt64(*withPrevious->protoEvent(), kMSRPBEventPreviousTimestamp), 1500);
  // The smallest previous time that counts is above 2^-52.
  EXPECT_FALSE(MSRPBHasField(*event->copyWithPreviousTimestamp(2.220446049250313e-16)->protoEvent(),
                             kMSRPBEventPreviousTimestamp));
}

TEST_F(Event, ArrayInsideAnItemIsDroppedWhenEncoding) {
  // Built directly as an MSRValue, the array skips the item checks; the encoder still refuses depth 2.
  auto inner = MSRValue::initWithArray(Value(Array{Value(Dictionary{})}));
  auto outer = MSRValue::initWithArray(
      Value(Array{Value(Dictionary{{"item_id", Value(MSRValue::initWithString(Value("a")))}, {"deep", Value(inner)}})}));
  auto event = MSREvent::init("app", false, "purchase", 1, 0, Dictionary{{"items", Value(outer)}});
  ASSERT_TRUE(event);
  auto proto = event->protoEvent();
  EXPECT_TRUE(logged(16007));
  auto text = test::protocDecodeRaw(*proto->protoBuffer());
  EXPECT_NE(text.find("item_id"), std::string::npos);
  EXPECT_EQ(text.find("deep"), std::string::npos);
}

TEST_F(Event, FromMessage) {
  auto proto = MSRPBEvent::initWithBuffer(test::protocEncode("Event", R"(
    name: "my_event" timestamp_millis: 5000 previous_timestamp_millis: 4000
    params { name: "_o" string_value: "auto" }
    params { name: "s" string_value: "x" }
    params { name: "i" int_value: 3 }
    params { name: "d" double_value: 1.5 }
    params { name: "f" float_value: 1.5 }
    params { name: "nested" param_value { name: "a" int_value: 1 } }
  )"));
  ASSERT_TRUE(proto);
  auto event = MSREvent::initWithEventProto(*proto);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->origin(), "auto");
  EXPECT_EQ(event->name(), "my_event");
  EXPECT_EQ(event->timestamp(), 5);
  EXPECT_EQ(event->previousTimestamp(), 4);
  EXPECT_EQ(event->parameters().keys(), (std::vector<std::string>{"_o", "d", "i", "s"}));
  EXPECT_TRUE(logged(15002));

  auto noOrigin = MSRPBEvent::initWithBuffer(
      test::protocEncode("Event", R"(name: "my_event" params { name: "s" string_value: "x" })"));
  EXPECT_FALSE(MSREvent::initWithEventProto(*noOrigin));
  auto intOrigin = MSRPBEvent::initWithBuffer(
      test::protocEncode("Event", R"(name: "my_event" params { name: "_o" int_value: 1 })"));
  EXPECT_FALSE(MSREvent::initWithEventProto(*intOrigin));
  EXPECT_TRUE(logged(15001));
}

TEST_F(Event, ConversionFlag) {
  auto event = MSREvent::init("app", false, "purchase", 1, 0,
                              Dictionary{{"_c", Value(1)}, {"value", Value(10)}, {"currency", Value("EUR")}});
  ASSERT_TRUE(event);
  EXPECT_TRUE(event->isConversion());
  event->setConversion(false);
  EXPECT_FALSE(event->isConversion());
  EXPECT_EQ(intAt(*event, "_err"), 10);
  event->setConversion(true);
  EXPECT_TRUE(event->isConversion());
  EXPECT_FALSE(event->parameters().contains("_err"));

  // A conversion whose value has no currency: "value" goes, "_err" 19, and it is no conversion.
  auto bad = MSREvent::init("app", false, "purchase", 1, 0, Dictionary{{"_c", Value(1)}, {"value", Value(10)}});
  ASSERT_TRUE(bad);
  EXPECT_FALSE(bad->isConversion());
  EXPECT_FALSE(bad->parameters().contains("value"));
  EXPECT_EQ(intAt(*bad, "_err"), 19);
  EXPECT_EQ(textAt(*bad, "_ev"), "currency");
  EXPECT_TRUE(logged(18014));
  // "ad_impression" is checked too, without being a conversion.
  auto ad = MSREvent::init("app", true, "ad_impression", 1, 0, Dictionary{{"value", Value("ten")}});
  EXPECT_EQ(intAt(*ad, "_err"), 18);
}

TEST_F(Event, RealtimeAndDebugFlags) {
  auto event = MSREvent::init("app", true, "my_event", 1, 0, Dictionary{});
  event->setRealtime(true);
  event->setDebug(true);
  EXPECT_TRUE(event->isRealtime());
  EXPECT_TRUE(event->isDebug());
  event->setRealtime(false);
  event->setDebug(false);
  EXPECT_FALSE(event->isRealtime());
  EXPECT_FALSE(event->isDebug());
  auto textual = MSREvent::init("app", false, "my_event", 1, 0, Dictionary{{"_r", Value("1")}});
  EXPECT_FALSE(textual->isRealtime());
  EXPECT_TRUE(logged(16006));
}

TEST_F(Event, ScreenParameters) {
  auto event = MSREvent::init("app", true, "my_event", 1, 0, Dictionary{});
  EXPECT_FALSE(event->addScreenParameters(Dictionary{}));
  EXPECT_FALSE(event->addScreenParameters(Dictionary{{"_sn", Value("Home")}}));  // no "_si"
  EXPECT_FALSE(event->addScreenParameters(Dictionary{{"_si", Value("7")}}));      // "_si" not a number
  EXPECT_FALSE(event->addScreenParameters(Dictionary{{"_si", Value(7)}, {"_sc", Value(std::string(101, 'c'))}}));
  EXPECT_TRUE(logged(16003));
  EXPECT_FALSE(event->addScreenParameters(Dictionary{{"_si", Value(7)}, {"_sn", Value("")}}));
  EXPECT_TRUE(logged(16004));
  EXPECT_EQ(event->parameters().size(), 1u);
  EXPECT_TRUE(event->addScreenParameters(
      Dictionary{{"_si", Value(7)}, {"_sc", Value(MSRValue::initWithString(Value("HomeView")))}, {"_sn", Value("Home")}}));
  EXPECT_EQ(intAt(*event, "_si"), 7);
  EXPECT_EQ(textAt(*event, "_sc"), "HomeView");
  EXPECT_EQ(textAt(*event, "_sn"), "Home");

  auto withClass = MSREvent::init("app", false, "my_event", 1, 0, Dictionary{{"_sc", Value("Mine")}});
  EXPECT_FALSE(withClass->addScreenParameters(Dictionary{{"_si", Value(7)}, {"_sn", Value("Home")}}));
  EXPECT_EQ(textAt(*withClass, "_sc"), "Mine");
  EXPECT_FALSE(withClass->parameters().contains("_si"));
}

TEST_F(Event, ApplyParametersKeepsTheEventsOwnValues) {
  auto event = MSREvent::init("app", true, "my_event", 1, 0, Dictionary{{"a", Value(2)}});
  event->applyParameters(Dictionary{{"a", Value(1)}, {"b", Value(3)}});
  EXPECT_EQ(intAt(*event, "a"), 2);
  EXPECT_EQ(intAt(*event, "b"), 3);
  // The defaults' error report joins only an event without its own.
  event->applyParameters(Dictionary{{"didezidi_x", Value(1)}, {"c", Value(1)}});
  EXPECT_EQ(intAt(*event, "_err"), 14);
  auto own = MSREvent::init("app", false, "my_event", 1, 0, Dictionary{{"_err", Value(5)}});
  own->applyParameters(Dictionary{{"didezidi_x", Value(1)}, {"c", Value(1)}});
  EXPECT_EQ(intAt(*own, "_err"), 5);
  EXPECT_FALSE(own->parameters().contains("_ev"));
  EXPECT_EQ(intAt(*own, "c"), 1);
}

TEST_F(Event, EditEventRoundTrip) {
  auto event = MSREvent::init("auto", false, "_vs", 3, 0, Dictionary{{"n", Value(1)}});
  ASSERT_TRUE(event);
  MSRPEvent edit = event->editEvent();
  EXPECT_EQ(edit.name, "screen_view");
  EXPECT_EQ(edit.timestamp, 3);
  EXPECT_EQ(edit.parameters.get("n"), Value(1));
  // Items become plain dictionaries.
  Array items{Value(Dictionary{{"item_id", Value("a")}})};
  auto purchase = MSREvent::init("app", true, "purchase", 3, 0, Dictionary{{"items", Value(items)}});
  EXPECT_EQ(purchase->editEvent().parameters.get("items").description(), "(\n        {\n        item_id = a;\n    }\n)");

  edit.parameters.remove("_o");
  auto back = MSREvent::eventFromEditEvent(edit);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->name(), "_vs");
  EXPECT_EQ(back->origin(), "app");
  EXPECT_EQ(back->previousTimestamp(), 0);
  edit.parameters.set("_o", Value("auto"));
  EXPECT_EQ(MSREvent::eventFromEditEvent(edit)->origin(), "auto");
}

TEST_F(Event, CopiesAreValidatedAgain) {
  auto event = MSREvent::init("app", true, "my_event", 1, 0, Dictionary{{"a", Value(1)}});
  auto copy = event->copyWithParameters(Dictionary{{"_o", Value("x")}, {"b", Value(std::string(300, 'b'))}});
  ASSERT_TRUE(copy);
  EXPECT_EQ(textAt(*copy, "_o"), "app");
  EXPECT_FALSE(copy->parameters().contains("b"));
  EXPECT_EQ(intAt(*copy, "_err"), 4);
  EXPECT_EQ(event->copy()->parameters().description(), event->parameters().description());
}

TEST_F(Event, Predicates) {
  auto err = MSREvent::init("auto", false, "_err", 1, 0, Dictionary{});
  EXPECT_TRUE(MSRIsErrorEvent(*err));
  auto iap = MSREvent::init("auto", false, "_iap", 1, 0, Dictionary{{"subscription", Value(1)}});
  EXPECT_TRUE(MSRIsSubscriptionEvent(*iap));
  EXPECT_FALSE(MSRIsSubscriptionEvent(*iap->copyWithParameters(Dictionary{{"subscription", Value("1")}})));
  EXPECT_TRUE(MSRIsSubscriptionEvent(*MSREvent::init("auto", false, "_assr", 1, 0, Dictionary{})));
  Array items{Value(Dictionary{{"item_id", Value("a")}}), Value(Dictionary{{"item_id", Value("b")}})};
  auto purchase = MSREvent::init("app", true, "purchase", 1, 0, Dictionary{{"items", Value(items)}});
  EXPECT_EQ(MSRArrayParameterElementCount(*purchase), 2u);
}

}  // namespace
}  // namespace analytics
