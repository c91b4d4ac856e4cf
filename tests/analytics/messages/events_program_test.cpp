/*
 * Checks the typed layer over event and program messages: how a parameter's value is chosen, how
 * events and user attributes are built and updated, and how runtime entities become script nodes.
 * Fixtures are written as protobuf text, encoded by protoc and decoded by initWithBuffer; messages
 * built through the setters go the other way, from protoBuffer to protocDecode. Since protoc does
 * one half of each trip, a mistake made alike in the project's encoder and decoder still shows up.
 * Presence is tested apart from value, because a getter gives a default for an absent field.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "analytics/messages/accessors.h"
#include "analytics/messages/events.h"
#include "analytics/messages/program.h"
#include "tests/analytics/messages/protoc.h"

namespace analytics {
namespace {

TEST(EventMessages, ParameterReaderOrderAndUnreadFloat) {
  // string and int both present: the string wins; a float alone is no value and survives re-encoding.
  auto bytes = test::protocEncode("EventParam", "name: \"p\" int_value: 5 string_value: \"s\"");
  auto param = MSRPBEventParam::initWithBuffer(bytes);
  ASSERT_NE(param, nullptr);
  EXPECT_EQ(MSRPBEventParamValue(*param, true), platform::Value("s"));
  auto floatOnly = MSRPBEventParam::initWithBuffer(test::protocEncode("EventParam", "name: \"f\" float_value: 1.5"));
  ASSERT_NE(floatOnly, nullptr);
  EXPECT_TRUE(MSRPBEventParamValue(*floatOnly, true).isNil());
  // The reader returned nil for the float, so its survival can only be seen in bytes. The copy is
  // made from the same message info and must write float_value again although no accessor exposed
  // it.
  auto copy = MSRPBEventParam::initWithMessageInfo(floatOnly->messageInfo());
  EXPECT_NE(test::protocDecode("EventParam", *copy->protoBuffer()).find("float_value: 1.5"), std::string::npos);
  // The int outranks the double: 2.5 and 3 together read as 3.
  auto intAndDouble = MSRPBEventParam::initWithBuffer(test::protocEncode("EventParam", "double_value: 2.5 int_value: 3"));
  EXPECT_EQ(MSRPBEventParamValue(*intAndDouble, true), platform::Value(3));
  auto array = MSRPBEventParam::initWithBuffer(
      test::protocEncode("EventParam", "name: \"items\" param_value { param_value { name: \"a\" int_value: 1 } }"));
  // With true, nested parameters come back as an array of MSRPBEventParam objects; with false, the
  // same message reads as nil.
  auto value = MSRPBEventParamValue(*array, true);
  ASSERT_TRUE(value.isArray());
  ASSERT_EQ(value.asArray().size(), 1u);
  EXPECT_NE(value.asArray()[0].objectAs<MSRPBEventParam>(), nullptr);
  EXPECT_TRUE(MSRPBEventParamValue(*array, false).isNil());
}

TEST(EventMessages, EventsUserAttributesAndRawEvents) {
  auto p = MSRPBEventParam::initWithMessageInfo();
  MSRPBSetString(*p, kMSRPBParamName, "k");
  MSRPBSetInt64(*p, kMSRPBParamInt, 9);
  // A previous timestamp of nullopt leaves the field unset, and the getter still answers 0. Code
  // that must tell "absent" from "zero" has to ask MSRPBHasField.
  auto event = MSRPBMakeEvent("purchase", 1000, std::nullopt, {platform::Value(std::shared_ptr<platform::Object>(p))});
  EXPECT_FALSE(MSRPBHasField(*event, kMSRPBEventPreviousTimestamp));
  EXPECT_EQ(MSRPBGetInt64(*event, kMSRPBEventPreviousTimestamp), 0);
  auto raw = MSRPBRawEventData(*event);
  ASSERT_TRUE(raw);
  // The raw data holds the parameters and the timestamp but not the name, while the event itself
  // keeps "purchase". The whole text is compared, so an extra field in the raw bytes fails the
  // test.
  EXPECT_EQ(test::protocDecode("Event", *raw), "params {\n  name: \"k\"\n  int_value: 9\n}\ntimestamp_millis: 1000\n");
  EXPECT_EQ(MSRPBGetString(*event, kMSRPBEventName), "purchase");

  struct Case {
    platform::Value value;
    std::string text;
  };
  // The type of the value picks the wire field: 2.5 goes to double_value, 7 to int_value and "x"
  // to string_value. The exact comparison also shows that no second value field is written.
  for (const Case& c : {Case{2.5, "double_value: 2.5"}, Case{7, "int_value: 7"}, Case{"x", "string_value: \"x\""}}) {
    auto attribute = MSRPBMakeUserAttribute("prop", c.value, 42);
    EXPECT_EQ(test::protocDecode("UserAttribute", *attribute->protoBuffer()),
              "set_timestamp_millis: 42\nname: \"prop\"\n" + c.text + "\n");
  }

  auto bundle = MSRPBMeasurementBundle::initWithMessageInfo();
  MSRPBSetArray(*bundle, kMSRPBBundleUserAttributes,
                platform::Array{platform::Value(std::shared_ptr<platform::Object>(MSRPBMakeUserAttribute("a", 1, 1))),
                                platform::Value(std::shared_ptr<platform::Object>(MSRPBMakeUserAttribute("b", 2, 1)))});
  // An update looks the attribute up by name and replaces value and timestamp in place, so "b"
  // keeps its second position. An unknown name returns false and adds nothing, which is why "c" is
  // missing from the text below.
  EXPECT_TRUE(MSRPBUpdateUserAttribute(*bundle, "b", 20, 5));
  EXPECT_FALSE(MSRPBUpdateUserAttribute(*bundle, "c", 1, 1));
  auto text = test::protocDecode("MeasurementBundle", *bundle->protoBuffer());
  EXPECT_EQ(text,
            "user_attributes {\n  set_timestamp_millis: 1\n  name: \"a\"\n  int_value: 1\n}\n"
            "user_attributes {\n  set_timestamp_millis: 5\n  name: \"b\"\n  int_value: 20\n}\n");
}

TEST(ProgramMessages, EntityConversionDefaultsAndErrors) {
  struct Case {
    std::string text;
    std::int64_t code;  // 0: converts
  };
  // Error 12 stands for a type outside 1 to 4, be it 0, 5 or not given at all; error 14 for a
  // statement (type 4) with no function name. In the last case the statement itself is well
  // formed, but its second argument has type 9, and that error fails the whole conversion.
  std::vector<Case> cases = {
      {"type: 1", 0}, {"type: 2", 0}, {"type: 3", 0},
      {"type: 4 value { type: 1 }", 14},
      {"type: 0", 12}, {"type: 5", 12}, {"string_value: \"x\"", 12},
      {"type: 4 function_name: \"f\" value { type: 1 } value { type: 9 }", 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto entity = MSRPBRuntimeEntity::initWithBuffer(test::protocEncode("RuntimeEntity", c.text));
    ASSERT_NE(entity, nullptr);
    platform::Error error;
    auto node = MSRPBConvertEntity(*entity, &error);
    if (c.code == 0) {
      ASSERT_TRUE(node);
    } else {
      EXPECT_FALSE(node);
      EXPECT_EQ(error.domain, kMSRPixieErrorDomain);
      EXPECT_EQ(error.code, c.code);
    }
  }
  // A missing payload is no error. Each type falls back to its own default: NaN for a number, the
  // empty string for a string, false for a boolean.
  platform::Error error;
  auto number = MSRPBConvertEntity(*MSRPBRuntimeEntity::initWithBuffer(test::protocEncode("RuntimeEntity", "type: 2")), &error);
  EXPECT_TRUE(std::isnan(number->numberValue));
  auto str = MSRPBConvertEntity(*MSRPBRuntimeEntity::initWithBuffer(test::protocEncode("RuntimeEntity", "type: 1")), &error);
  EXPECT_EQ(str->stringValue, "");
  auto boolean = MSRPBConvertEntity(*MSRPBRuntimeEntity::initWithBuffer(test::protocEncode("RuntimeEntity", "type: 3")), &error);
  EXPECT_FALSE(boolean->booleanValue);
  auto statement = MSRPBConvertEntity(
      *MSRPBRuntimeEntity::initWithBuffer(test::protocEncode(
          "RuntimeEntity", "type: 4 function_name: \"add\" value { type: 2 number_value: 1 } value { type: 1 string_value: \"a\" }")),
      &error);
  ASSERT_TRUE(statement);
  EXPECT_EQ(statement->functionName, "add");
  ASSERT_EQ(statement->arguments.size(), 2u);
  // Arguments are converted recursively and keep their wire order, each with its own type.
  EXPECT_EQ(statement->arguments[0].numberValue, 1.0);
  EXPECT_EQ(statement->arguments[1].stringValue, "a");
}

TEST(ProgramMessages, ActivitiesOnlyWhenPresent) {
  auto bare = MSRPBProgram::initWithBuffer(test::protocEncode("Program", "instructions { type: 1 }"));
  ASSERT_NE(bare, nullptr);
  EXPECT_FALSE(MSRPBHasField(*bare, kMSRPBProgramActivities));
  // A program without ogt_activities gives an empty list, so callers can loop over it with no
  // presence check.
  EXPECT_TRUE(MSRPBProgramActivities(*bare).empty());
  EXPECT_EQ(MSRPBProgramInstructions(*bare).size(), 1u);
  auto full = MSRPBProgram::initWithBuffer(
      test::protocEncode("Program", "ogt_activities { activities { name: \"r\" data { type: 4 function_name: \"m\" } } }"));
  // The activities sit one level down, inside the ogt_activities wrapper; the accessor unwraps it
  // and returns the inner messages.
  auto activities = MSRPBProgramActivities(*full);
  ASSERT_EQ(activities.size(), 1u);
  EXPECT_EQ(MSRPBGetString(*activities[0], kMSRPBActivityName), "r");
  EXPECT_EQ(MSRPBGetArray(*activities[0], kMSRPBActivityData)->size(), 1u);
}

}  // namespace
}  // namespace analytics
