/*
 * Covers the rules that decide whether an audience is accepted and what a single stored filter row
 * answers. Audiences are written as protobuf text, encoded and parsed, then validated, with the
 * error's code and message telling which rule refused them. Further down, rows with good and
 * undecodable data go through the evaluation functions, where an empty optional means "no
 * decision" and differs from false. The bit arithmetic and the conversion of property messages to
 * attributes are tested by themselves.
 */
#include "analytics/measurement/audience_validation.h"

#include <gtest/gtest.h>

#include "analytics/base/errors.h"
#include "analytics/messages/accessors.h"
#include "tests/analytics/measurement/fixture.h"

namespace analytics {
namespace {

using platform::Data;
using platform::Dictionary;
using platform::Error;
using platform::Value;

// The extra text goes inside the braces, so a case can add conditions to a filter that is
// otherwise valid.
std::string eventFilter(int id, const std::string& extra = "") {
  return "event_filters { filter_id: " + std::to_string(id) + " event_name: \"purchase\" " + extra + " }";
}
// Valid as it stands; pass an empty string to get a property filter without any condition.
std::string propertyFilter(int id, const std::string& filter = "filter { number_filter { comparison_type: 2 "
                                                               "comparison_value: \"1\" } }") {
  return "property_filters { filter_id: " + std::to_string(id) + " property_name: \"genre\" " + filter + " }";
}
// Produces n valid conditions with different names, so only their number can break a rule.
std::string parameterFilters(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += "filters { parameter_name: \"p" + std::to_string(i) + "\" string_filter { match_type: 5 expression: \"x\" } } ";
  }
  return out;
}

class AudienceValidation : public test::MeasurementFixture {
 protected:
  // Parsing does not validate. A message lacking an ID or a name still gives an object, which lets
  // the cases reach the validator.
  std::shared_ptr<MSRPBAudience> audience(const std::string& text) {
    return MSRPBAudience::initWithBuffer(test::protocEncode("Audience", text));
  }
};

TEST_F(AudienceValidation, ValidationTable) {
  // The accepted set holds the audience IDs already taken, against which duplicates are found.
  // Code 9 is for the audience itself, 10 for its event filters and 11 for its property filters.
  struct Case {
    const char* what;
    std::string text;
    std::set<std::int32_t> accepted;
    std::int64_t code;  // 0: valid
    const char* message;
  };
  // Limits are tested from both sides: filter ID 9 passes and 10 fails, 25 conditions pass and 26
  // fail. The 11 filters are ten of one kind and one of the other, so both kinds count together.
  // Their last ID, 10, would be out of range too, but the count is reported, so it is checked
  // first. An ID shared by both kinds is blamed on the property filter.
  const std::vector<Case> cases = {
      {"ID 0", "audience_id: 0 " + eventFilter(0), {}, 0, ""},
      {"no ID", eventFilter(0), {}, 9, "Missing audience ID"},
      {"ID -1", "audience_id: -1 " + eventFilter(0), {}, 9, "Audience ID is negative"},
      {"duplicate", "audience_id: 4 " + eventFilter(0), {4}, 9, "Duplicate audience ID"},
      {"no filters", "audience_id: 1", {}, 9, "Audience filter count out of range"},
      {"11 filters",
       "audience_id: 1 " + eventFilter(0) + eventFilter(1) + eventFilter(2) + eventFilter(3) + eventFilter(4) +
           eventFilter(5) + eventFilter(6) + eventFilter(7) + eventFilter(8) + eventFilter(9) + propertyFilter(10),
       {}, 9, "Audience filter count out of range"},
      {"filter ID 10", "audience_id: 1 " + eventFilter(10), {}, 10, "Event filter ID is out of range"},
      {"filter ID 9", "audience_id: 1 " + eventFilter(9), {}, 0, ""},
      {"no event name", "audience_id: 1 event_filters { filter_id: 1 }", {}, 10, "Event filter missing event name"},
      {"no event filter ID", "audience_id: 1 event_filters { event_name: \"e\" }", {}, 10, "Missing event filter ID"},
      {"duplicate event filter", "audience_id: 1 " + eventFilter(2) + eventFilter(2), {}, 10,
       "Duplicate event filter ID"},
      {"shared ID across kinds", "audience_id: 1 " + eventFilter(3) + propertyFilter(3), {}, 11,
       "Duplicate property filter ID"},
      {"float count filter",
       "audience_id: 1 " + eventFilter(0, "event_count_filter { comparison_type: 2 comparison_value: \"1\" "
                                          "match_as_float: true }"),
       {}, 10, "Event filter has float event count filter"},
      {"invalid count filter", "audience_id: 1 " + eventFilter(0, "event_count_filter { comparison_type: 2 }"), {}, 10,
       "Event filter has invalid event count filter"},
      {"25 parameter filters", "audience_id: 1 " + eventFilter(0, parameterFilters(25)), {}, 0, ""},
      {"26 parameter filters", "audience_id: 1 " + eventFilter(0, parameterFilters(26)), {}, 10,
       "Event filter parameters filters count out of range"},
      {"parameter without name", "audience_id: 1 " + eventFilter(0, "filters { string_filter { match_type: 5 } }"),
       {}, 10, "Event filter missing parameter name"},
      {"parameter with both",
       "audience_id: 1 " +
           eventFilter(0, "filters { parameter_name: \"a\" string_filter { match_type: 5 expression: \"x\" } "
                          "number_filter { comparison_type: 2 comparison_value: \"1\" } }"),
       {}, 10, "Event filter must have exactly one of number or string filter"},
      {"bad REGEXP",
       "audience_id: 1 " + eventFilter(0, "filters { parameter_name: \"a\" string_filter { match_type: 1 "
                                          "expression: \"(\" } }"),
       {}, 10, "Event filter has invalid string filter"},
      {"property without comparison type",
       "audience_id: 1 " + propertyFilter(0, "filter { number_filter { comparison_value: \"1\" } }"), {}, 11,
       "Property filter must have exactly one of number or string filter"},
      {"property without filter", "audience_id: 1 " + propertyFilter(0, ""), {}, 11, "Property filter has no filter"},
      {"property bad string", "audience_id: 1 " + propertyFilter(0, "filter { string_filter { match_type: 0 } }"), {},
       11, "Property filter has invalid string filter"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto a = audience(c.text);
    ASSERT_TRUE(a);
    // A new Error for each case, so that a valid audience can be seen to leave the code at 0.
    Error error;
    EXPECT_EQ(MSRValidateAudience(*a, c.accepted, &error), c.code == 0);
    EXPECT_EQ(error.code, c.code);
    if (c.code) {
      EXPECT_EQ(error.localizedDescription(), c.message);
      EXPECT_EQ(error.domain, kMSRErrorDomain);
    }
  }
}

TEST_F(AudienceValidation, LimitsComeFromTheConfiguration) {
  useSettings(test::setting("measurement.audience.filter_max_count_per_audience", "20") +
              test::setting("measurement.audience.parameter_max_count_filter", "30"));
  Error error;
  // Filter ID 15 and 30 conditions would both break the limits that apply in the table above.
  EXPECT_TRUE(MSRValidateAudience(*audience("audience_id: 1 " + eventFilter(15, parameterFilters(30))), {}, &error))
      << error.localizedDescription();
}

TEST_F(AudienceValidation, StoredRowsAndPredicates) {
  Data good = test::protocEncode("EventFilter", "filter_id: 1 event_name: \"purchase\"");
  MSREventFilter row(5, 1, "purchase", good, false, false, false);
  // The filter has no conditions, so the event matches even without parameters.
  EXPECT_EQ(MSREvaluateEventFilterData(row, Dictionary{}, nullptr), std::optional<bool>(true));
  MSREventFilter broken(5, 2, "purchase", Data{0xff, 0xff}, false, true, false);
  capture.sink->take();
  // Undecodable data gives no decision instead of false, so a caller can leave the stored result
  // as it is.
  EXPECT_EQ(MSREvaluateEventFilterData(broken, Dictionary{}, nullptr), std::nullopt);
  auto lines = capture.sink->take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].code, 6035);
  EXPECT_EQ(lines[0].contexts.size(), 4u);
  EXPECT_EQ(lines[0].contexts[3], Value(true));
  // Tried again next time, with the same answer.
  EXPECT_EQ(MSREvaluateEventFilterData(broken, Dictionary{}, nullptr), std::nullopt);
  EXPECT_EQ(codes(), std::vector<std::int64_t>{6035});

  // The value 0 is never above 1, so the filter's own answer is false in all the cases below and
  // only the stored result and the flags vary.
  auto answer = MSRUserAttribute::init("app", "genre", MSRValue::initWithInt64(0), 1);
  Data gt1 = test::protocEncode("PropertyFilter", "filter_id: 1 property_name: \"genre\" filter { number_filter { "
                                                  "comparison_type: 2 comparison_value: \"1\" } }");
  struct Case {
    bool stored, sessionScoped, dynamic, sequence;
    std::optional<bool> expected;
  };
  const Case cases[] = {
      {false, false, false, false, false},        // not true over not true
      {true, false, false, false, std::nullopt},  // a plain filter's true is not taken back
      {true, true, false, false, false},          // session-scoped: it is
      {true, false, true, false, false},          // dynamic
      {true, false, false, true, false},          // sequence
  };
  for (const Case& c : cases) {
    MSRPropertyFilter p(5, 1, "genre", gt1, c.sessionScoped, c.dynamic, c.sequence);
    // An empty optional tells the caller to keep the stored true; false tells it to take the true
    // back.
    EXPECT_EQ(MSREvaluatePropertyFilterData(c.stored, p, answer.get()), c.expected);
  }
  MSRPropertyFilter corrupt(5, 1, "genre", Data{0xff}, false, false, false);
  // Nothing is decided here even though the stored result is false: bad data is not treated as a
  // failed condition.
  EXPECT_EQ(MSREvaluatePropertyFilterData(false, corrupt, answer.get()), std::nullopt);
  EXPECT_EQ(codes(), std::vector<std::int64_t>{6036});

  MSRPropertyFilter plain(1, 1, "genre", gt1, false, false, false);
  MSRPropertyFilter dynamic(1, 1, "genre", gt1, false, true, false);
  MSRPropertyFilter dynamicSession(1, 1, "genre", gt1, true, true, false);
  // The first argument works in opposite ways. For events, true stops a plain filter but not a
  // dynamic one. For properties, false stops a plain filter and a dynamic one that is also
  // session-scoped, but not one that is only dynamic.
  EXPECT_TRUE(MSRShouldEvaluateEventFilter(false, plain));
  EXPECT_FALSE(MSRShouldEvaluateEventFilter(true, plain));
  EXPECT_TRUE(MSRShouldEvaluateEventFilter(true, dynamic));
  EXPECT_TRUE(MSRShouldEvaluatePropertyFilter(true, plain));
  EXPECT_FALSE(MSRShouldEvaluatePropertyFilter(false, plain));
  EXPECT_TRUE(MSRShouldEvaluatePropertyFilter(false, dynamic));
  EXPECT_FALSE(MSRShouldEvaluatePropertyFilter(false, dynamicSession));
}

TEST_F(AudienceValidation, BitsAndNanoProperties) {
  EXPECT_FALSE(MSRBitsetHasAnyBit({}));
  EXPECT_FALSE(MSRBitsetHasAnyBit({0, 0}));
  // The only set bit is in the second word, so looking at the first word alone would give the
  // wrong answer.
  EXPECT_TRUE(MSRBitsetHasAnyBit({0, 64}));
  // 70 = 1 * 64 + 6 gives word 1, bit 6. ID 63 is the last bit of word 0, just before the step to
  // the next word.
  EXPECT_EQ(MSRFilterBitWordIndex(70), 1);
  EXPECT_EQ(MSRFilterBitOffset(70), 6);
  EXPECT_EQ(MSRFilterBitWordIndex(63), 0);
  EXPECT_EQ(MSRFilterBitOffset(63), 63);

  struct Case {
    std::string text;
    const char* description;  // of the value; null: no attribute
  };
  // A string or a double wins over an int in the same message, whatever their order in the text. A
  // float value alone is not read, so no attribute results.
  const Case cases[] = {
      {"set_timestamp_millis: 1500 name: \"genre\" string_value: \"poetry\" int_value: 3", "poetry"},
      {"set_timestamp_millis: 1500 name: \"genre\" double_value: 2.5 int_value: 3", "2.5"},
      {"set_timestamp_millis: 1500 name: \"genre\" int_value: 3", "3"},
      {"set_timestamp_millis: 1500 name: \"genre\" float_value: 3", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto message = MSRPBUserAttribute::initWithBuffer(test::protocEncode("UserAttribute", c.text));
    ASSERT_TRUE(message);
    auto attribute = MSRUserAttributeFromNanoProperty(*message);
    if (!c.description) {
      EXPECT_FALSE(attribute);
      continue;
    }
    ASSERT_TRUE(attribute);
    EXPECT_EQ(attribute->value()->description(), c.description);
    EXPECT_EQ(attribute->origin(), "");
    EXPECT_EQ(attribute->name(), "genre");
    // The message counts in milliseconds and the attribute in seconds: 1500 becomes 1.5.
    EXPECT_EQ(attribute->lastSetTimestamp(), 1.5);
  }
}

}  // namespace
}  // namespace analytics
