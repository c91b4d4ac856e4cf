/*
 * Checks the event record through its whole life: validation when it is built, changes through its
 * setters, conversion to and from protobuf messages and editable events, and the bytes kept in
 * storage. Parameters go in as plain values or as MSRValue objects and come out sorted by name,
 * with the origin held as the parameter "_o". Bad input seldom stops an event from being built;
 * the offending parameter is dropped and "_err", sometimes with "_ev", says why. Two tests compare
 * a faster path with the slower one it must equal, including the log lines, so they empty the log
 * sink before each step they measure.
 */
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

// Returns -1 both for an absent parameter and for one of another type, so an expected value of -1
// would prove nothing. Reading a text "7" through this gives -1 and not 7.
std::int64_t intAt(const MSREvent& e, const std::string& key) {
  auto v = e.parameter(key);
  return v && v->isInt64() ? v->int64Value() : -1;
}
// The marker lets a missing or non-text parameter show up in a failed comparison without a null
// pointer being dereferenced.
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
  // An origin may carry a suffix after a plus sign, but the part before it must not be empty, and
  // a hyphen is refused. The name "_vs" is accepted from internal code and refused for a public
  // event, which is why the flag differs between those two cases. An empty name is refused even
  // when the event is not public.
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
      // The origin is stored whole, so "app+tgm" keeps its suffix in the parameter.
      EXPECT_EQ(textAt(*event, "_o"), c.origin);
    }
  }
}

TEST_F(Event, OriginParameterIsAlwaysTheOrigin) {
  // The event is built as not public, so a reserved name such as "_o" could be passed in. The
  // origin argument still has to win over it.
  auto event = MSREvent::init("app", false, "my_event", 10, 0, Dictionary{{"_o", Value("forged")}});
  ASSERT_TRUE(event);
  EXPECT_EQ(textAt(*event, "_o"), "app");
  event = MSREvent::init("auto", false, "my_event", 10, 0, Dictionary{});
  EXPECT_EQ(event->parameters().keys(), std::vector<std::string>{"_o"});
}

// A previous time of 20 after an event time of 10 is inconsistent, but the event is neither
// refused nor corrected. Only the log line records it.
TEST_F(Event, PreviousTimestampAfterTimestampIsLoggedAndKept) {
  auto event = MSREvent::init("app", true, "my_event", 10, 20, Dictionary{});
  ASSERT_TRUE(event);
  EXPECT_EQ(event->previousTimestamp(), 20);
  EXPECT_TRUE(logged(16002));
}

TEST_F(Event, ProtoEventBytes) {
  Array items{Value(Dictionary{{"item_id", Value("a")}, {"price", Value(2.5)}})};
  // The time 1.9999 s becomes 1999 ms below, which shows that the conversion cuts off the
  // fraction; rounding would give 2000. The previous time of 0 stands for none, so its field must
  // be absent and not written as zero.
  auto event = MSREvent::init("app", true, "purchase", 1.9999, 0,
                              Dictionary{{"items", Value(items)}, {"n", Value(7)}, {"s", Value("x")}});
  ASSERT_TRUE(event);
  auto proto = event->protoEvent();
  EXPECT_FALSE(MSRPBHasField(*proto, kMSRPBEventPreviousTimestamp));
  auto bytes = proto->protoBuffer();
  ASSERT_TRUE(bytes);
  // The parameters appear in name order, whatever order they were given in. An array is a
  // parameter whose nested field 6 repeats once per item, and each item holds its members in field
  // 6 again. The fixed64 value 0x4004000000000000 is the double 2.5.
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
  // The item has one valid member beside the nested array, so the test can see that only the array
  // is left out and the rest of the item is still written.
  auto outer = MSRValue::initWithArray(
      Value(Array{Value(Dictionary{{"item_id", Value(MSRValue::initWithString(Value("a")))}, {"deep", Value(inner)}})}));
  auto event = MSREvent::init("app", false, "purchase", 1, 0, Dictionary{{"items", Value(outer)}});
  ASSERT_TRUE(event);
  // The event itself is built with the nested array in place. It is the conversion to a message
  // that drops the array and logs 16007.
  auto proto = event->protoEvent();
  EXPECT_TRUE(logged(16007));
  auto text = test::protocDecodeRaw(*proto->protoBuffer());
  EXPECT_NE(text.find("item_id"), std::string::npos);
  EXPECT_EQ(text.find("deep"), std::string::npos);
}

// The stored form is written straight into bytes; it must be exactly what the message runtime writes
// for `protoEvent` without the name, with the same lines for what cannot be written.
TEST_F(Event, StoredDataIsTheEventMessageWithoutItsName) {
  // Wraps a plain value as an MSRValue, the form in which checked items hold their members. The
  // unchecked items below mix wrapped and plain members on purpose.
  auto v = [](Value plain) { return Value(MSRValue::valueFromObject(plain, true)); };
  Array manyItems;
  for (int i = 0; i < 200; ++i) {
    manyItems.push_back(Value(Dictionary{{"item_id", Value("item-" + std::to_string(i))}, {"price", Value(i + 0.5)},
                                         {"quantity", Value(i)}}));
  }
  // Items built directly as an MSRValue skip the item checks: a plain member and an array member.
  auto unchecked = MSRValue::initWithArray(Value(Array{
      Value(Dictionary{{"item_id", v(Value("a"))}, {"plain", Value(3)}, {"deep", v(Value(Array{Value(Dictionary{})}))}}),
      Value(Dictionary{}), Value("not an item")}));
  struct Case {
    const char* what;
    std::shared_ptr<MSREvent> event;
    std::vector<std::int64_t> lines;
  };
  // The values are picked to expose differences between two encoders. 9007199254740993 is 2^53 +
  // 1, which a double cannot hold, so an integer that passed through a double would change. A
  // previous time of 3e-16 s is above the threshold of about 2.2e-16 yet amounts to 0 whole
  // milliseconds, so the presence of the field must be decided from the seconds. The longer texts
  // need length prefixes of more than one byte.
  const Case cases[] = {
      {"values of every kind",
       MSREvent::init("app", true, "my_event", 1700000000.123, 0,
                      Dictionary{{"text", Value("caf\u00e9")}, {"empty", Value("")}, {"n", Value(7)},
                                 {"negative", Value(-3)}, {"big", Value(9007199254740993LL)}, {"d", Value(-0.25)},
                                 {"long", Value(std::string(100, 'x'))}}),
       {}},
      {"previous time and a negative time", MSREvent::init("auto", false, "_vs", -5.5, 1.9999, Dictionary{}), {}},
      {"a previous time just above 2^-52", MSREvent::init("auto", false, "_vs", 2, 3e-16, Dictionary{}), {}},
      {"200 items (lengths of three bytes)",
       MSREvent::init("app", true, "purchase", 3, 1,
                      Dictionary{{"items", Value(manyItems)}, {"value", Value(9.5)}, {"currency", Value("EUR")}}),
       {}},
      {"long internal texts (two-byte lengths)",
       MSREvent::init("app", false, "my_event", 3, 0,
                      Dictionary{{"_ev", Value(std::string(256, 'e'))}, {"_x", Value(std::string(200, 'y'))}}),
       {}},
      {"unchecked items", MSREvent::init("app", false, "purchase", 4, 0, Dictionary{{"items", Value(unchecked)}}),
       {16007, 16005}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.event);
    // Building the cases may already have logged something. Emptying the sink here leaves only the
    // lines written while encoding.
    capture.sink->take();
    auto expected = MSRPBRawEventData(*c.event->protoEvent());
    ASSERT_TRUE(expected);
    // Reading the codes empties the sink again, so the second reading below holds only what
    // storedData logs. Both encoders must report the same problems in the same order.
    std::vector<std::int64_t> messageLines = codes();
    EXPECT_EQ(messageLines, c.lines);
    EXPECT_EQ(c.event->storedData(), *expected);
    EXPECT_EQ(codes(), messageLines);
  }
}

// A record from stored parameters: the same record, the same lines as `init` (not public) with those
// parameters, whether they are clean (taken as they are) or need the sanitiser.
TEST_F(Event, StoredParametersGiveWhatInitGives) {
  using Entries = std::vector<Dictionary::Entry>;
  // Stored parameters are expected to be MSRValue objects already. Cases that leave out this
  // wrapper test what happens to a plain value.
  auto v = [](Value plain) { return Value(MSRValue::valueFromObject(plain, true)); };
  Entries clean;
  // The names are added in descending order, so the result can match only if the stored path sorts
  // them, as a Dictionary does for init.
  for (int i = 9; i >= 0; --i) clean.emplace_back("param_" + std::to_string(i), v(Value(i)));
  clean.emplace_back("_r", v(Value(1)));
  clean.emplace_back("items", v(Value(Array{Value(Dictionary{{"item_id", v(Value("a"))}})})));
  Entries tooMany;
  // Thirty custom parameters go beyond what an event may hold, so some are dropped. The "_err"
  // added after them checks that an existing error is treated the same way on both paths.
  for (int i = 0; i < 30; ++i) tooMany.emplace_back("p" + std::to_string(i), v(Value(i)));
  tooMany.emplace_back("_err", v(Value(2)));
  struct Case {
    const char* what;
    std::string origin, name;
    double timestamp, previous;
    Entries parameters;
  };
  // An entry list, unlike a Dictionary, can be unsorted and can name a parameter twice, so these
  // inputs cover both. No expected values are written down: whatever init produces for a case,
  // including a refusal, is the expectation. Limits can therefore change in init without edits
  // here, but a mistake shared by both paths would go unnoticed.
  const Case cases[] = {
      {"clean", "app", "my_event", 10, 9, clean},
      {"nothing", "auto", "_vs", 10, 0, {}},
      {"a later duplicate wins", "app", "e", 10, 0, {{"b", v(Value(1))}, {"a", v(Value(2))}, {"b", v(Value(3))}}},
      {"a forged origin", "app", "e", 10, 0, {{"_o", v(Value("forged"))}, {"a", v(Value(1))}}},
      {"a plain value", "app", "e", 10, 0, {{"a", Value(5)}, {"b", Value("x")}}},
      {"a bad name", "app", "e", 10, 0, {{"bad-name", v(Value(1))}, {"a", v(Value(1))}}},
      {"a letter outside ASCII", "app", "e", 10, 0, {{"caf\u00e9", v(Value(1))}}},
      {"a name of 41", "app", "e", 10, 0, {{std::string(41, 'n'), v(Value(1))}}},
      {"a text of 257", "app", "e", 10, 0, {{"t", v(Value(std::string(257, 't')))}}},
      {"256 code points in more bytes", "app", "e", 10, 0, {{"t", v(Value(std::string(128, 'a') + [] {
                                                               // Each of these letters takes two bytes in UTF-8.
                                                               // With the 128 plain letters before them the text
                                                               // has 256 code points in 384 bytes, so a path that
                                                               // measured bytes would treat it differently from one
                                                               // that counts code points.
                                                               std::string s;
                                                               for (int i = 0; i < 128; ++i) s += "\u00e9";
                                                               return s;
                                                             }()))}}},
      {"malformed text", "app", "e", 10, 0, {{"t", v(Value(std::string("\xff\xfe")))}}},
      {"an error value to cut", "app", "e", 10, 0, {{"_ev", v(Value(std::string(300, 'e')))}}},
      {"an error value already cut", "app", "e", 10, 0, {{"_ev", v(Value(std::string(256, 'e') + "..."))}}},
      {"too many custom parameters", "app", "e", 10, 0, tooMany},
      {"a conversion without currency", "app", "purchase", 10, 0, {{"_c", v(Value(1))}, {"value", v(Value(10))}}},
      {"a conversion with currency", "app", "purchase", 10, 0,
       {{"_c", v(Value(1))}, {"value", v(Value(10))}, {"currency", v(Value("EUR"))}}},
      {"an ad impression with a text value", "app", "ad_impression", 10, 0, {{"value", v(Value("ten"))}}},
      {"previous after the time", "app", "e", 10, 20, {{"a", v(Value(1))}}},
      {"a forwarded origin", "app+tgm", "e", 10, 0, {{"a", v(Value(1))}}},
      {"a bad origin", "bad-origin", "e", 10, 0, {{"a", v(Value(1))}}},
      {"no name", "app", "", 10, 0, {{"a", v(Value(1))}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    capture.sink->take();
    Dictionary asDictionary;
    // Entries are set in list order, so for b = 1, a = 2, b = 3 the dictionary ends with b = 3.
    // That is the rule the stored path must follow when it meets a duplicate.
    for (const auto& [key, value] : c.parameters) asDictionary.set(key, value);
    auto expected = MSREvent::init(c.origin, false, c.name, c.timestamp, c.previous, asDictionary);
    // Taking the lines here keeps those of init apart from those of the stored path, which runs
    // next.
    std::vector<std::int64_t> initLines = codes();
    auto stored = MSREvent::initWithStoredParameters(c.origin, c.name, c.timestamp, c.previous, c.parameters);
    EXPECT_EQ(codes(), initLines);
    ASSERT_EQ(static_cast<bool>(stored), static_cast<bool>(expected));
    // When both paths refuse the input, as for a bad origin or an empty name, there is no record
    // left to compare. The assertion above has already made sure that they agree on this.
    if (!expected) continue;
    EXPECT_EQ(stored->parameters().keys(), expected->parameters().keys());
    EXPECT_EQ(stored->description(), expected->description());
    EXPECT_EQ(stored->storedData(), expected->storedData());
    EXPECT_EQ(stored->previousTimestamp(), expected->previousTimestamp());
    EXPECT_EQ(stored->isConversion(), expected->isConversion());
  }
}

TEST_F(Event, FromMessage) {
  // Message times are in milliseconds and event times in seconds, so 5000 and 4000 must come back
  // as 5 and 4. The float parameter and the nested one have no counterpart in the event and are
  // dropped with a log line, while the rest of the event is kept.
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

  // The origin can come only from a text parameter "_o". Without one, or with an integer in its
  // place, no event is built, as there would be no valid origin to give it.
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
  // Switching the flag off on a conversion records "_err" 10, and switching it on again removes
  // that error, so the pair of calls leaves no trace of a conversion that was only suspended.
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
  // The error names what was missing: 19 with "currency" in "_ev". It differs from the 18 below,
  // which is given when the value itself is not a number.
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
  // The realtime flag is read from the parameter "_r" and counts only as an integer. A text "1" is
  // logged and taken as not set.
  auto textual = MSREvent::init("app", false, "my_event", 1, 0, Dictionary{{"_r", Value("1")}});
  EXPECT_FALSE(textual->isRealtime());
  EXPECT_TRUE(logged(16006));
}

// Screen parameters are applied as a whole or not at all. Each refused call has a single defect,
// and the one that succeeds shows that a value may be plain or already wrapped.
TEST_F(Event, ScreenParameters) {
  auto event = MSREvent::init("app", true, "my_event", 1, 0, Dictionary{});
  EXPECT_FALSE(event->addScreenParameters(Dictionary{}));
  EXPECT_FALSE(event->addScreenParameters(Dictionary{{"_sn", Value("Home")}}));  // no "_si"
  EXPECT_FALSE(event->addScreenParameters(Dictionary{{"_si", Value("7")}}));      // "_si" not a number
  // The class name has 101 characters and is too long. The valid "_si" beside it must not be added
  // on its own.
  EXPECT_FALSE(event->addScreenParameters(Dictionary{{"_si", Value(7)}, {"_sc", Value(std::string(101, 'c'))}}));
  EXPECT_TRUE(logged(16003));
  EXPECT_FALSE(event->addScreenParameters(Dictionary{{"_si", Value(7)}, {"_sn", Value("")}}));
  EXPECT_TRUE(logged(16004));
  // After five refused calls the event still holds just one parameter, its origin, so none of them
  // left part of its values behind.
  EXPECT_EQ(event->parameters().size(), 1u);
  EXPECT_TRUE(event->addScreenParameters(
      Dictionary{{"_si", Value(7)}, {"_sc", Value(MSRValue::initWithString(Value("HomeView")))}, {"_sn", Value("Home")}}));
  EXPECT_EQ(intAt(*event, "_si"), 7);
  EXPECT_EQ(textAt(*event, "_sc"), "HomeView");
  EXPECT_EQ(textAt(*event, "_sn"), "Home");

  // An event that already has one of the screen parameters keeps its own, and the whole new set is
  // refused. Adding the others would mix the details of two screens.
  auto withClass = MSREvent::init("app", false, "my_event", 1, 0, Dictionary{{"_sc", Value("Mine")}});
  EXPECT_FALSE(withClass->addScreenParameters(Dictionary{{"_si", Value(7)}, {"_sn", Value("Home")}}));
  EXPECT_EQ(textAt(*withClass, "_sc"), "Mine");
  EXPECT_FALSE(withClass->parameters().contains("_si"));
}

TEST_F(Event, ApplyParametersKeepsTheEventsOwnValues) {
  auto event = MSREvent::init("app", true, "my_event", 1, 0, Dictionary{{"a", Value(2)}});
  // The event has a = 2 and the defaults offer a = 1, so 2 stays and only b is added.
  event->applyParameters(Dictionary{{"a", Value(1)}, {"b", Value(3)}});
  EXPECT_EQ(intAt(*event, "a"), 2);
  EXPECT_EQ(intAt(*event, "b"), 3);
  // The defaults' error report joins only an event without its own.
  event->applyParameters(Dictionary{{"didezidi_x", Value(1)}, {"c", Value(1)}});
  // The default with the unacceptable name is dropped and reported as error 14 on the event, which
  // had no error until then.
  EXPECT_EQ(intAt(*event, "_err"), 14);
  auto own = MSREvent::init("app", false, "my_event", 1, 0, Dictionary{{"_err", Value(5)}});
  own->applyParameters(Dictionary{{"didezidi_x", Value(1)}, {"c", Value(1)}});
  EXPECT_EQ(intAt(*own, "_err"), 5);
  // Error code and error value belong together. Since the event keeps its own "_err" 5, the "_ev"
  // of the defaults must stay out as well, or it would seem to explain the wrong error. The valid
  // default c is still added.
  EXPECT_FALSE(own->parameters().contains("_ev"));
  EXPECT_EQ(intAt(*own, "c"), 1);
}

TEST_F(Event, EditEventRoundTrip) {
  auto event = MSREvent::init("auto", false, "_vs", 3, 0, Dictionary{{"n", Value(1)}});
  ASSERT_TRUE(event);
  MSRPEvent edit = event->editEvent();
  // An editable event shows the public name for an internal one, "screen_view" for "_vs", and its
  // parameters are plain values without the MSRValue wrapper. The way back must translate the name
  // again.
  EXPECT_EQ(edit.name, "screen_view");
  EXPECT_EQ(edit.timestamp, 3);
  EXPECT_EQ(edit.parameters.get("n"), Value(1));
  // Items become plain dictionaries.
  Array items{Value(Dictionary{{"item_id", Value("a")}})};
  auto purchase = MSREvent::init("app", true, "purchase", 3, 0, Dictionary{{"items", Value(items)}});
  EXPECT_EQ(purchase->editEvent().parameters.get("items").description(), "(\n        {\n        item_id = a;\n    }\n)");

  // Without "_o" the rebuilt event gets the origin "app", although the first event came from
  // "auto". An editor that drops the parameter therefore changes the origin. The previous time is
  // not part of the round trip and comes back as 0.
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
  // The copy keeps the origin of its source and ignores the "_o" passed in. The new parameters
  // replace the old ones and are checked as for a new event: a text of 300 characters is too long,
  // so it is dropped and "_err" becomes 4.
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
  // The subscription mark must be an integer, so the same event with the text "1" is not a
  // subscription. "_assr" needs no such parameter, since its name alone is enough.
  EXPECT_FALSE(MSRIsSubscriptionEvent(*iap->copyWithParameters(Dictionary{{"subscription", Value("1")}})));
  EXPECT_TRUE(MSRIsSubscriptionEvent(*MSREvent::init("auto", false, "_assr", 1, 0, Dictionary{})));
  Array items{Value(Dictionary{{"item_id", Value("a")}}), Value(Dictionary{{"item_id", Value("b")}})};
  auto purchase = MSREvent::init("app", true, "purchase", 1, 0, Dictionary{{"items", Value(items)}});
  // The count is of the elements inside the array, two items here, and not of the parameters that
  // hold arrays, of which there is one.
  EXPECT_EQ(MSRArrayParameterElementCount(*purchase), 2u);
}

}  // namespace
}  // namespace analytics
