/*
 * Checks how audience filters are evaluated against values, events and user properties, mostly
 * through tables of cases. Filters are written as protobuf text, encoded to bytes and parsed by
 * the message classes, so they take the same form as filters received in encoded form. An
 * evaluation gives true, false or undecided, and an undecided result usually comes with log codes
 * that tell why. The tables therefore compare both the result and the exact codes, and rely on
 * codes() handing over each logged line once.
 */
#include "analytics/measurement/evaluation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/analytics/measurement/fixture.h"

namespace analytics {
namespace {

using platform::Dictionary;
using platform::Value;

// The helpers below differ only in the message type they encode. Text that parses to nothing gives
// a null pointer, which the table tests check before they dereference it.
std::shared_ptr<MSRPBFilter> filter(const std::string& text) {
  return MSRPBFilter::initWithBuffer(test::protocEncode("Filter", text));
}
std::shared_ptr<MSRPBEventFilter> eventFilter(const std::string& text) {
  return MSRPBEventFilter::initWithBuffer(test::protocEncode("EventFilter", text));
}
std::shared_ptr<MSRPBPropertyFilter> propertyFilter(const std::string& text) {
  return MSRPBPropertyFilter::initWithBuffer(test::protocEncode("PropertyFilter", text));
}
std::shared_ptr<MSRValue> str(const std::string& s) { return MSRValue::initWithString(Value(s)); }
std::shared_ptr<MSRValue> dbl(double d) { return MSRValue::initWithDouble(d); }
std::shared_ptr<MSRValue> i64(std::int64_t i) { return MSRValue::initWithInt64(i); }
// The comparison value is quoted because the message holds it as text, which lets a case pass
// forms such as "+1.5" unchanged. In these tests type 1 is less than, 2 greater than, 3 equal and
// 4 between.
std::string number(int type, const std::string& value) {
  return "number_filter { comparison_type: " + std::to_string(type) + " comparison_value: \"" + value + "\" }";
}
// The expression is pasted in unescaped, so it must not contain a quote or a backslash.
// case_sensitive is left out when false, so those cases also cover a filter in which the field is
// absent.
std::string stringFilter(int type, const std::string& expression, bool caseSensitive = false) {
  return "string_filter { match_type: " + std::to_string(type) + " expression: \"" + expression + "\"" +
         (caseSensitive ? " case_sensitive: true" : "") + " }";
}

// Undecided is an empty optional and not a kind of false: it must survive a complement, and it
// compares unequal to both decided results.
const MSRTriState kTrue = true, kFalse = false, kUndecided = std::nullopt;

class Evaluation : public test::MeasurementFixture {
 protected:
  void SetUp() override {
    MeasurementFixture::SetUp();
    // Discards what the fixture's own set-up logged, so that the first codes() in a test returns
    // only lines the test caused.
    capture.sink->take();
  }
};

TEST_F(Evaluation, ValueMatcherTable) {
  struct Case {
    const char* what;
    std::string filterText;
    std::shared_ptr<MSRValue> value;
    MSRTriState expected;
    std::vector<std::int64_t> codes;
  };
  // Both bounds belong to the range: 1 and 3.0 match, 4 does not.
  const std::string between = "number_filter { comparison_type: 4 min_comparison_value: \"1\" max_comparison_value: \"3\" }";
  // The first two cases fix the tolerance of EQUAL: 0.1 + 0.2 lies one representable double above
  // 0.3 and counts as equal, while 0.3000000000000001 lies two above and does not. Complement
  // turns true into false and back but leaves undecided alone. An undecidable string filter logs
  // its specific code first and then 9006. Case folding maps one letter to one letter, so capital
  // sharp s matches the small one, but neither matches "ss".
  const std::vector<Case> cases = {
      {"EQUAL 0.3 vs 0.1+0.2", number(3, "0.3"), dbl(0.1 + 0.2), kTrue, {}},
      {"EQUAL 0.3 vs 0.3000000000000001", number(3, "0.3"), dbl(0.3000000000000001), kFalse, {}},
      {"EQUAL 5 vs int 5", number(3, "5"), i64(5), kTrue, {}},
      {"EQUAL 5 vs text 5.0", number(3, "5"), str("5.0"), kTrue, {}},
      {"count 2 < 2.5", number(1, "2.5"), i64(2), kTrue, {}},
      {"GREATER_THAN on a double", number(2, "+1.5"), dbl(1.75), kTrue, {}},
      {"BETWEEN min inclusive", between, i64(1), kTrue, {}},
      {"BETWEEN max inclusive", between, dbl(3.0), kTrue, {}},
      {"BETWEEN above", between, i64(4), kFalse, {}},
      {"letters vs number", number(2, "1"), str("abc"), kUndecided, {7001}},
      {"NaN", number(2, "1"), dbl(std::nan("")), kUndecided, {7002}},
      {"infinity", number(2, "1"), dbl(std::numeric_limits<double>::infinity()), kUndecided, {7002}},
      {"number wins over string", number(3, "7") + " " + stringFilter(5, "x"), str("7"), kTrue, {}},
      {"string filter vs int", stringFilter(5, "x"), i64(1), kUndecided, {7003}},
      {"no filter kind", "complement: true", i64(1), kUndecided, {7000}},
      {"complement true", number(3, "5") + " complement: true", i64(5), kFalse, {}},
      {"complement false", number(3, "5") + " complement: true", i64(6), kTrue, {}},
      {"complement undecided", number(3, "5") + " complement: true", str("x"), kUndecided, {7001}},
      {"40-digit decimal text", number(2, "1"), str("1234567890123456789012345678901234567891"), kUndecided,
       {26003}},
      {"ENDS_WITH any case", stringFilter(3, "Xyz"), str("abcxyz"), kTrue, {}},
      {"ENDS_WITH case-sensitive", stringFilter(3, "Xyz", true), str("abcxyz"), kFalse, {}},
      {"ENDS_WITH capital sharp s", stringFilter(3, "ẞE"), str("STRAßE"), kTrue, {}},
      {"sharp s is not ss", stringFilter(3, "SSE"), str("straße"), kFalse, {}},
      {"astral letters fold", stringFilter(3, "𐐀"), str("ab𐐨"), kTrue, {}},
      {"BEGINS_WITH", stringFilter(2, "AB"), str("abc"), kTrue, {}},
      {"PARTIAL", stringFilter(4, "BC"), str("abcd"), kTrue, {}},
      {"EXACT needs equal length", stringFilter(5, "ab"), str("abc"), kFalse, {}},
      {"EXACT any case", stringFilter(5, "ABC"), str("abc"), kTrue, {}},
      {"IN_LIST without expression", "string_filter { match_type: 6 expression_list: \"foo\" expression_list: \"BAR\" }",
       str("bar"), kTrue, {}},
      {"IN_LIST case-sensitive", "string_filter { match_type: 6 expression_list: \"BAR\" case_sensitive: true }",
       str("bar"), kFalse, {}},
      {"IN_LIST empty", "string_filter { match_type: 6 }", str("bar"), kUndecided, {9003, 9006}},
      {"match type 7", stringFilter(7, "abc"), str("abc"), kFalse, {}},
      {"match type 0", stringFilter(0, "abc"), str("abc"), kUndecided, {9001, 9006}},
      {"no expression", "string_filter { match_type: 2 }", str("abc"), kUndecided, {9002, 9006}},
      {"no match type", "string_filter { expression: \"a\" }", str("abc"), kUndecided, {9000, 9006}},
      {"REGEXP unanchored", stringFilter(1, "b"), str("abc"), kTrue, {}},
      {"REGEXP case-insensitive", stringFilter(1, "B"), str("abc"), kTrue, {}},
      {"REGEXP case-sensitive", stringFilter(1, "B", true), str("abc"), kFalse, {}},
      {"REGEXP bad pattern", stringFilter(1, "("), str("abc"), kUndecided, {9004, 9006}},
      {"REGEXP too long", stringFilter(1, std::string(1001, 'a')), str("abc"), kUndecided, {9004, 9006}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto f = filter(c.filterText);
    // A text that cannot be parsed ends the test here, because the next line dereferences the
    // filter.
    ASSERT_TRUE(f);
    EXPECT_EQ(MSREvaluateFilterValue(*f, *c.value), c.expected);
    // Reading the codes also empties the sink, so a line left by one case cannot be counted
    // against the next.
    EXPECT_EQ(codes(), c.codes);
  }
}

// Against forty letters a followed by b, the nested repetition can split the letters in about 2^39
// ways, and none reaches the end of the text. Matching has to be cut off, which gives undecided
// and the single code 9007, without the 9006 that follows other string filter failures.
TEST_F(Evaluation, RunawayRegularExpressionIsStoppedAndTheNextOneRuns) {
  auto runaway = filter(stringFilter(1, "(a+)+$"));
  EXPECT_EQ(MSREvaluateFilterValue(*runaway, *str(std::string(40, 'a') + "b")), kUndecided);
  EXPECT_EQ(codes(), std::vector<std::int64_t>{9007});
  // The same text with a harmless pattern must still match, which shows that the stop does not
  // carry over to later evaluations.
  EXPECT_EQ(MSREvaluateFilterValue(*filter(stringFilter(1, "a+b$")), *str(std::string(40, 'a') + "b")), kTrue);
  // A pattern of exactly 1,000 units still compiles.
  EXPECT_EQ(MSREvaluateFilterValue(*filter(stringFilter(1, std::string(1000, 'a'))), *str(std::string(1000, 'a'))),
            kTrue);
}

TEST_F(Evaluation, NumberFilterValidation) {
  struct Case {
    std::string text;
    bool valid;
    std::vector<std::int64_t> codes;
  };
  // A missing comparison value and one in exponent form share code 8008. BETWEEN reports each
  // missing bound separately, so a filter with neither logs two codes. The last case has a minimum
  // of 1 above a maximum of .5 and is still valid, because validation looks at the form of the
  // bounds and not at their order.
  const std::vector<Case> cases = {
      {"comparison_value: \"1\"", false, {8006}},
      {"comparison_type: 0 comparison_value: \"1\"", false, {8007}},
      {"comparison_type: 9 comparison_value: \"1\"", false, {8011}},
      {"comparison_type: 1", false, {8008}},
      {"comparison_type: 1 comparison_value: \"1e5\"", false, {8008}},
      {"comparison_type: 4", false, {8009, 8010}},
      {"comparison_type: 4 min_comparison_value: \"1\" max_comparison_value: \".5\"", true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto f = MSRPBNumberFilter::initWithBuffer(test::protocEncode("NumberFilter", c.text));
    EXPECT_EQ(MSRIsValidNumberFilter(*f), c.valid);
    EXPECT_EQ(codes(), c.codes);
  }
}

TEST_F(Evaluation, EventFilterTable) {
  // The cases show which counts are read: 10 is the lifetime count, and the fourth argument, 3
  // here and 2 below, is the session count. With "greater than 2" the lifetime count passes for
  // both, while the session count passes only for the first.
  auto purchase = MSREventAggregates::init("purchase", 10, 1, 3, 1);
  auto sessionTwo = MSREventAggregates::init("purchase", 10, 1, 2, 1);
  auto other = MSREventAggregates::init("refund", 10, 1, 3, 1);
  // The same number is held once as an integer and once as text, because an event parameter must
  // have the kind its filter asks for.
  Dictionary params{{"amount", Value(i64(42))}, {"code", Value(str("42"))}};
  const std::string countGT2 = "event_count_filter { comparison_type: 2 comparison_value: \"2\" }";
  // With a lifetime count of 10 this condition is false. Paired with the missing parameter, it
  // shows that a false count ends the evaluation before any parameter is looked up, since a lookup
  // would give undecided and log 7009.
  const std::string countGT50 = "event_count_filter { comparison_type: 2 comparison_value: \"50\" }";
  const std::string missingParam = "filters { parameter_name: \"missing\" " + number(2, "1") + " }";
  struct Case {
    const char* what;
    std::string text;
    std::string eventName;
    const MSREventAggregates* aggregates;
    MSRTriState expected;
    std::vector<std::int64_t> codes;
  };
  // Aggregates are needed only when the filter has a count condition, so several cases pass none.
  // When they are needed, null aggregates and those of another event are treated alike, as
  // undecided with 7007.
  const std::vector<Case> cases = {
      {"no conditions", "", "purchase", nullptr, kTrue, {}},
      {"name mismatch", "", "refund", purchase.get(), kUndecided, {7006}},
      {"empty event name", "", "", purchase.get(), kUndecided, {7005}},
      {"count false ends it", countGT50 + " " + missingParam, "purchase", purchase.get(), kFalse, {}},
      {"count true, then the parameter", countGT2 + " " + missingParam, "purchase", purchase.get(), kUndecided, {7009}},
      {"nil aggregates", countGT2, "purchase", nullptr, kUndecided, {7007}},
      {"foreign aggregates", countGT2, "purchase", other.get(), kUndecided, {7007}},
      {"lifetime count", countGT2, "purchase", sessionTwo.get(), kTrue, {}},
      {"session count 3", countGT2 + " session_scoped: true", "purchase", purchase.get(), kTrue, {}},
      {"session count 2", countGT2 + " session_scoped: true", "purchase", sessionTwo.get(), kFalse, {}},
      {"number parameter", "filters { parameter_name: \"amount\" " + number(2, "41") + " }", "purchase", nullptr, kTrue,
       {}},
      {"string parameter, number filter", "filters { parameter_name: \"code\" " + number(2, "41") + " }", "purchase",
       nullptr, kUndecided, {7010}},
      {"string parameter, string filter", "filters { parameter_name: \"code\" " + stringFilter(5, "42") + " }",
       "purchase", nullptr, kTrue, {}},
      {"no parameter name", "filters { " + number(2, "41") + " }", "purchase", nullptr, kUndecided, {7008}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each filter asks for "purchase", and a case adds only its extra conditions. Protobuf text
    // accepts fields in any order, so they can simply be appended.
    auto f = eventFilter("filter_id: 1 event_name: \"purchase\" " + c.text);
    ASSERT_TRUE(f);
    EXPECT_EQ(MSREvaluateEventFilter(f.get(), c.eventName, params, c.aggregates), c.expected);
    EXPECT_EQ(codes(), c.codes);
  }
  EXPECT_EQ(MSREvaluateEventFilter(nullptr, "purchase", params, nullptr), kUndecided);
  EXPECT_EQ(codes(), std::vector<std::int64_t>{7004});
}

TEST_F(Evaluation, PropertyFilterTable) {
  // The attribute is text on purpose. A property filter turns "42" into a number and finds it
  // greater than 41, whereas the event filter above leaves a text parameter undecided under a
  // number filter.
  auto genre = MSRUserAttribute::init("app", "answer", str("42"), 1);
  auto gt41 = propertyFilter("filter_id: 1 property_name: \"answer\" filter { " + number(2, "41") + " }");
  EXPECT_EQ(MSREvaluatePropertyFilter(gt41.get(), genre.get()), kTrue);  // compared as a number
  auto other = propertyFilter("filter_id: 1 property_name: \"other\" filter { " + number(2, "41") + " }");
  EXPECT_EQ(MSREvaluatePropertyFilter(other.get(), genre.get()), kUndecided);
  EXPECT_EQ(codes(), std::vector<std::int64_t>{7013});
  auto noFilter = propertyFilter("filter_id: 1 property_name: \"answer\"");
  EXPECT_EQ(MSREvaluatePropertyFilter(noFilter.get(), genre.get()), kUndecided);
  EXPECT_EQ(codes(), std::vector<std::int64_t>{7014});
  // Two evaluations run before the codes are read, so the expected list also fixes their order:
  // 7011 for the null filter, then 7012 for the null attribute.
  EXPECT_EQ(MSREvaluatePropertyFilter(nullptr, genre.get()), kUndecided);
  EXPECT_EQ(MSREvaluatePropertyFilter(gt41.get(), nullptr), kUndecided);
  EXPECT_EQ(codes(), (std::vector<std::int64_t>{7011, 7012}));
}

}  // namespace
}  // namespace analytics
