/*
 * Runs the validator's static checks over one table of edge inputs and compares the boolean
 * result, the failure code and the log line that come out. Each row pairs a closure calling one
 * check with its expected outcome. A row that expects a log line is run twice, the second time
 * without a code pointer, and must log the same code again. The rows share one log capture, so it
 * has to be empty again after each run, or a line would be counted against the next row. The
 * reserved prefix test and the kind label don't fit that shape and are asserted after the loop.
 */
#include "analytics/values/validator.h"

#include <gtest/gtest.h>

#include <functional>

#include "analytics/values/value.h"
#include "tests/analytics/bundle/monitor_capture.h"

namespace analytics {
namespace {

using V = MSRDataTypeValidator;

// Gives a check the bare string. Name checks take it like this, but event parameter values must be
// wrapped: "x" passed this way to isValidPublicEventParameterValue is refused with code 5.
platform::Value str(const std::string& s) { return platform::Value(s); }
// Wraps twice: the text goes into an MSRValue, and that record into the platform::Value the checks
// accept.
platform::Value val(const std::string& s) { return platform::Value(MSRValue::initWithString(platform::Value(s))); }
// The count is in pieces, not bytes: repeat(kAstral, 100) is 400 bytes, 200 UTF-16 units and 100
// code points. Zero or a negative count gives an empty string.
std::string repeat(const std::string& piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// Shows which unit a length limit counts. With a limit of 100, 100 of these pass and 101 fail, so
// code points are counted; UTF-16 units would already fail at 51 and bytes at 26.
const std::string kAstral = "\xF0\x9F\x98\x80";  // one code point, two UTF-16 units

// The failure code and the log code are independent expectations. A nil forwarded origin fails
// with code 1 yet logs nothing, and log code 13000 goes with both failure code 2 (too long) and 5
// (wrong type).
struct Case {
  const char* name;
  // Takes the pointer as an argument so that the loop can run the same row with a real variable
  // and with null.
  std::function<bool(std::int64_t*)> check;
  std::int64_t code;     // 0: passes
  std::int64_t logCode;  // 0: no log line
  // Level and message are compared only if logCode is not 0; in silent rows they are fillers.
  std::int64_t level;
  // Matched as a whole and without the rejected input: "US1" and "USDX" expect the same text, even
  // though it ends in "value".
  std::string message;
};

// Some rows fix what is measured, not just the limit. A forwarded origin must end in +tgm, and
// that suffix is left out of the length: 32 letters plus +tgm are 36 characters and pass a limit
// of 32, while +tgm alone counts as empty. A currency code needs three letters in either case, and
// É counts as one letter although it takes two bytes.
TEST(Validator, EdgeTable) {
  test::MonitorCapture capture;
  // The array rows also fix the order of the checks. The first breaks every rule at once (nested,
  // event "other", parameter "other", 500 items) and must report nesting, code 13. Clearing one
  // fault at a time then gives 10 for the event, 11 for the parameter name and 12 for the size,
  // where 201 fails and 200 passes. Reordering the checks in the validator changes these codes.
  std::vector<Case> cases = {
      {"non-Latin letters and digits", [](std::int64_t* c) { return V::isValidPublicEventName(str("название_١٢"), c); }, 0, 0, 0, ""},
      {"combining accent", [](std::int64_t* c) { return V::isValidPublicEventName(str("cafe\xCC\x81"), c); }, 3, 13002, 0,
       "Event name must contain only letters, numbers, or underscores"},
      {"starts with a digit", [](std::int64_t* c) { return V::isValidPublicEventName(str("1abc"), c); }, 3, 13003, 0,
       "Event name must start with a letter"},
      {"starts with underscore", [](std::int64_t* c) { return V::isValidPublicEventName(str("_abc"), c); }, 3, 13003, 0,
       "Event name must start with a letter"},
      {"hyphen", [](std::int64_t* c) { return V::isValidPublicEventName(str("a-b"), c); }, 3, 13002, 0,
       "Event name must contain only letters, numbers, or underscores"},
      {"reserved first_open", [](std::int64_t* c) { return V::isValidPublicEventName(str("first_open"), c); }, 4, 13006, 0,
       "Event name is reserved. Ignoring event"},
      {"reserved prefix ga_", [](std::int64_t* c) { return V::isValidPublicEventName(str("ga_x"), c); }, 4, 13007, 0,
       "Event name uses reserved prefix. Ignoring event"},
      {"screen_view passes", [](std::int64_t* c) { return V::isValidPublicEventName(str("screen_view"), c); }, 0, 0, 0, ""},
      {"ad_impression passes", [](std::int64_t* c) { return V::isValidPublicEventName(str("ad_impression"), c); }, 0, 0, 0, ""},
      {"41 characters", [](std::int64_t* c) { return V::isValidPublicEventName(str(std::string(41, 'a')), c); }, 2, 13000, 0,
       "Event name is too long. The maximum supported length is 40"},
      {"nil event name", [](std::int64_t* c) { return V::isValidInternalEventName(platform::Value(), c); }, 1, 13001, 0,
       "Event name is required and can't be nil"},
      {"empty event name", [](std::int64_t* c) { return V::isValidInternalEventName(str(""), c); }, 1, 13001, 0,
       "Event name is required and can't be empty"},
      {"number as name", [](std::int64_t* c) { return V::isValidInternalEventName(platform::Value(4), c); }, 5, 13000, 0,
       "Event name must be of type NSString"},
      {"invalid UTF-8 name", [](std::int64_t* c) { return V::isValidInternalEventName(str("a\xFF"), c); }, 5, 13000, 0,
       "Event name must be of type NSString"},
      {"parameter prefix", [](std::int64_t* c) { return V::isValidPublicEventParameterName(str("zuderu_p"), c); }, 4, 13008, 0,
       "Parameter name uses reserved prefix. Ignoring parameter"},
      {"100 astral characters", [](std::int64_t* c) { return V::isValidPublicEventParameterValue(val(repeat(kAstral, 100)), c); }, 0, 0, 0, ""},
      {"101 astral characters", [](std::int64_t* c) { return V::isValidPublicEventParameterValue(val(repeat(kAstral, 101)), c); }, 2, 13000, 3,
       "Event parameter value is too long. The maximum supported length is 100"},
      {"empty parameter string", [](std::int64_t* c) { return V::isValidPublicEventParameterValue(val(""), c); }, 0, 0, 0, ""},
      {"internal parameter 256", [](std::int64_t* c) { return V::isValidInternalEventParameterValue(val(std::string(256, 'x')), c); }, 0, 0, 0, ""},
      {"parameter value nil", [](std::int64_t* c) { return V::isValidPublicEventParameterValue(platform::Value(), c); }, 1, 13004, 3,
       "Event parameter value cannot be nil"},
      {"parameter value plain", [](std::int64_t* c) { return V::isValidPublicEventParameterValue(str("x"), c); }, 5, 13005, 3,
       "Event parameter value must be a MSRValue instance. value"},
      {"empty user property value", [](std::int64_t* c) { return V::isValidPublicUserAttributeValue(val(""), c); }, 1, 0, 0, ""},
      {"37-character property value", [](std::int64_t* c) { return V::isValidPublicUserAttributeValue(val(std::string(37, 'x')), c); }, 2, 13000, 3,
       "User property value is too long. The maximum supported length is 36"},
      {"_gbraid 256", [](std::int64_t* c) { return V::isValidInternalUserAttributeValue(val(std::string(256, 'x')), "_gbraid", c); }, 0, 0, 0, ""},
      {"reserved property user_id", [](std::int64_t* c) { return V::isValidPublicUserAttributeName(str("user_id"), c); }, 4, 13009, 0,
       "User property name is reserved. Ignoring user property"},
      {"property prefix", [](std::int64_t* c) { return V::isValidPublicUserAttributeName(str("didezidi_x"), c); }, 4, 13010, 0,
       "User property name uses reserved prefix. Ignoring user property"},
      {"25-character property name", [](std::int64_t* c) { return V::isValidPublicUserAttributeName(str(std::string(25, 'p')), c); }, 2, 13000, 0,
       "User property name is too long. The maximum supported length is 24"},
      {"only +tgm", [](std::int64_t* c) { return V::isValidForwardedEventOrigin(str("+tgm"), c); }, 1, 13001, 0,
       "Event origin is required and can't be empty"},
      {"no +tgm", [](std::int64_t* c) { return V::isValidForwardedEventOrigin(str("app"), c); }, 6, 0, 0, ""},
      {"nil forwarded origin", [](std::int64_t* c) { return V::isValidForwardedEventOrigin(platform::Value(), c); }, 1, 0, 0, ""},
      {"32 characters +tgm", [](std::int64_t* c) { return V::isValidForwardedEventOrigin(str(std::string(32, 'o') + "+tgm"), c); }, 0, 0, 0, ""},
      {"33 characters +tgm", [](std::int64_t* c) { return V::isValidForwardedEventOrigin(str(std::string(33, 'o') + "+tgm"), c); }, 2, 13000, 0,
       "Event origin is too long. The maximum supported length is 32"},
      {"screen value plain string", [](std::int64_t* c) { return V::isValidScreenParameterValue(str("Home"), c); }, 0, 0, 0, ""},
      {"screen value empty", [](std::int64_t* c) { return V::isValidScreenParameterValue(str(""), c); }, 1, 13001, 0,
       "Screen parameter value is required and can't be empty"},
      {"conditional origin", [](std::int64_t* c) { return V::isValidConditionalUserPropertyOrigin(str("a b"), c); }, 3, 13002, 0,
       "Conditional user property origin must contain only letters, numbers, or underscores"},
      {"conditional value", [](std::int64_t* c) { return V::isValidConditionalUserPropertyValue(val(""), c); }, 1, 13001, 0,
       "Conditional user property value is required and can't be empty"},
      {"numeric int", [](std::int64_t* c) { return V::isValidNumericValue(platform::Value(MSRValue::initWithInt64(1)), c); }, 0, 0, 0, ""},
      {"numeric string", [](std::int64_t* c) { return V::isValidNumericValue(val("1"), c); }, 8, 13011, 3,
       "Event parameter value must be specified with a numeric type. value"},
      {"currency usd", [](std::int64_t* c) { return V::isValidCurrencyCode(val("usd"), c); }, 0, 0, 0, ""},
      {"currency USD", [](std::int64_t* c) { return V::isValidCurrencyCode(val("USD"), c); }, 0, 0, 0, ""},
      {"currency ÉUR", [](std::int64_t* c) { return V::isValidCurrencyCode(val("\xC3\x89UR"), c); }, 0, 0, 0, ""},
      {"currency US1", [](std::int64_t* c) { return V::isValidCurrencyCode(val("US1"), c); }, 9, 13012, 3,
       "Event parameter value must contain a 3-letter ISO_4217 currency code. value"},
      {"currency USDX", [](std::int64_t* c) { return V::isValidCurrencyCode(val("USDX"), c); }, 9, 13012, 3,
       "Event parameter value must contain a 3-letter ISO_4217 currency code. value"},
      {"currency astral", [](std::int64_t* c) { return V::isValidCurrencyCode(val("A" + kAstral), c); }, 9, 13012, 3,
       "Event parameter value must contain a 3-letter ISO_4217 currency code. value"},
      {"currency missing", [](std::int64_t* c) { return V::isValidCurrencyCode(platform::Value(), c); }, 1, 13004, 3,
       "Event parameter value cannot be nil"},
      {"array nested first", [](std::int64_t* c) { return V::isValidArrayParamForEvent("other", "other", 500, true, c); }, 13, 13013, 0,
       "Nested array parameters are not allowed. Name"},
      {"array not ecommerce", [](std::int64_t* c) { return V::isValidArrayParamForEvent("other", "other", 500, false, c); }, 10, 13013, 0,
       "Only ecommerce events are allowed to contain array parameters. Invalid ecommerce name"},
      {"array not items", [](std::int64_t* c) { return V::isValidArrayParamForEvent("purchase", "other", 500, false, c); }, 11, 13013, 0,
       "Event parameter name is an invalid ecommerce items. The name of array parameters for ecommerce should be \"items\". Invalid parameter name"},
      {"array 201 items", [](std::int64_t* c) { return V::isValidArrayParamForEvent("purchase", "items", 201, false, c); }, 12, 13013, 0,
       "Array parameter has too many items. The maximum number of supported items is 200. Invalid array size"},
      {"array 200 items", [](std::int64_t* c) { return V::isValidArrayParamForEvent("purchase", "items", 200, false, c); }, 0, 0, 0, ""},
      {"array item not dictionary", [](std::int64_t* c) { return V::isValidArrayParamItem(str("x"), c); }, 14, 13014, 0,
       "Array param must be a dictionary. Parameters"},
      {"array item dictionary", [](std::int64_t* c) { return V::isValidArrayParamItem(platform::Value(platform::Dictionary{}), c); }, 0, 0, 0, ""},
  };
  for (const Case& c : cases) {
    // All rows fail on the same assertion lines, so the row name is what identifies the culprit in
    // the output.
    SCOPED_TRACE(c.name);
    // Starts at a value no row expects, so a check that passes without writing 0 is caught too.
    std::int64_t code = -1;
    bool ok = c.check(&code);
    EXPECT_EQ(ok, c.code == 0);
    EXPECT_EQ(code, c.code);
    // Has to empty the sink as well as read it; otherwise the null-pointer run below would find
    // two codes instead of one.
    auto lines = capture.sink->take();
    if (c.logCode == 0) {
      EXPECT_TRUE(lines.empty());
      // Silent rows end here and are not run with a null pointer.
      continue;
    }
    // ASSERT rather than EXPECT, because lines[0] would be read out of bounds if nothing was
    // logged. A failure here leaves the whole test, so later rows do not run.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].code, c.logCode);
    EXPECT_EQ(lines[0].level, c.level);
    EXPECT_EQ(lines[0].message, c.message);
    // No failure-code pointer: the same log line.
    c.check(nullptr);
    // Expects exactly one code, from the second run alone, and leaves the sink empty for the next
    // row.
    EXPECT_EQ(capture.sink->codes(), std::vector<std::int64_t>{c.logCode});
  }
  EXPECT_TRUE(V::hasReservedPrefixes("zuderu_a"));
  // The underscore belongs to the prefix: "ga_x" is refused in the table, but "gax" is not
  // reserved.
  EXPECT_FALSE(V::hasReservedPrefixes("gax"));
  // A kind number without a label of its own falls back to "Object". STREQ compares the
  // characters, not the pointers.
  EXPECT_STREQ(V::labelForKind(42), "Object");
}

}  // namespace
}  // namespace analytics
