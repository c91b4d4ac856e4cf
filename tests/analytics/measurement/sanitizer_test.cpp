/*
 * Feeds parameter dictionaries to MSRSanitizeEventParameters and checks which keys survive and
 * what the error parameters "_err", "_ev" and "_el" hold afterwards. Small builders make inputs
 * just past a limit, and small readers turn a missing result into a fixed marker, so that a table
 * row can also state that something is absent. The inherited fixture supplies the remote settings
 * and the log codes that some tests check. The last test calls MSRValidateValueAndCurrency
 * directly, which edits the dictionary it is given instead of returning a new one.
 */
#include "analytics/measurement/sanitizer.h"

#include <gtest/gtest.h>

#include "analytics/values/names.h"
#include "tests/analytics/measurement/fixture.h"

namespace analytics {
namespace {

using platform::Array;
using platform::Dictionary;
using platform::Value;

std::shared_ptr<MSRValue> at(const Dictionary& d, const std::string& key) { return d.get(key).objectAs<MSRValue>(); }
// Gives -1 both for a missing key and for a value that is not an int64, so an expected -1 means
// "no such number". A stored -1 could not be told apart from that.
std::int64_t intAt(const Dictionary& d, const std::string& key) {
  auto v = at(d, key);
  return v && v->isInt64() ? v->int64Value() : -1;
}
std::string textAt(const Dictionary& d, const std::string& key) {
  auto v = at(d, key);
  return v && v->stringValue() ? *v->stringValue() : "<none>";
}
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}
// The zero padding makes string order equal to numeric order: "p02" sorts before "p10", while "p2"
// would sort after it. The trimming tests rely on this to know which name sorts last. Two digits
// keep the order up to n = 100.
Dictionary customParameters(int n) {
  Dictionary d;
  for (int i = 0; i < n; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "p%02d", i);
    d.set(name, Value(i));
  }
  return d;
}
// Each item carries its own index in "item_id", so a test can tell which items were kept and not
// just how many.
Array items(int n) {
  Array a;
  for (int i = 0; i < n; ++i) a.push_back(Value(Dictionary{{"item_id", Value("sku" + std::to_string(i))}}));
  return a;
}

class Sanitizer : public test::MeasurementFixture {};

TEST_F(Sanitizer, EveryValueBecomesAnMSRValueInKeyOrder) {
  // The keys are written out of order on purpose, so the sorted result below does not simply
  // mirror the input.
  auto out = MSRSanitizeEventParameters(Dictionary{{"z", Value(2.5)}, {"a", Value(true)}, {"m", Value("x")}},
                                        "my_event", true, false);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->keys(), (std::vector<std::string>{"a", "m", "z"}));
  // A boolean comes out as an int64, so true reads back as 1.
  EXPECT_EQ(intAt(*out, "a"), 1);
  EXPECT_TRUE(at(*out, "z")->isDouble());
  EXPECT_EQ(textAt(*out, "m"), "x");
  // An empty input gives no dictionary at all, which is why the other tests assert the result
  // before they read it.
  EXPECT_FALSE(MSRSanitizeEventParameters(Dictionary{}, "my_event", true, false));
}

TEST_F(Sanitizer, ParameterLimitTrimsTheHighestSortingCustomNames) {
  // Public: the 26th custom parameter goes, "_err" 5 is recorded.
  auto out = MSRSanitizeEventParameters(customParameters(26), "my_event", true, false);
  ASSERT_TRUE(out);
  // The names run from p00 to p25. With room for 25, p24 is the last one kept and p25 the first to
  // go.
  EXPECT_FALSE(out->contains("p25"));
  EXPECT_TRUE(out->contains("p24"));
  EXPECT_EQ(intAt(*out, kMSRErrorParameter), 5);
  EXPECT_TRUE(logged(18017));

  // Internal parameters are never trimmed and an existing "_err" wins.
  Dictionary withInternal = customParameters(26);
  withInternal.set("_err", Value(7));
  // Together with "_err" this makes 28 entries, yet the limit counts only the 26 custom ones, so
  // p25 is still the name that goes.
  withInternal.set("_zz", Value(1));
  out = MSRSanitizeEventParameters(withInternal, "my_event", false, false);
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->contains("p25"));
  EXPECT_TRUE(out->contains("_zz"));
  EXPECT_EQ(intAt(*out, kMSRErrorParameter), 7);
}

TEST_F(Sanitizer, ConfigurableLimitIsReadAtEveryCall) {
  useSettings(test::setting("measurement.upload.configurable_limits_enabled", "1") +
              test::setting("measurement.upload.max_public_event_params", "60"));
  // 61 names, p00 to p60, against a limit of 60: p60 alone is over.
  auto out = MSRSanitizeEventParameters(customParameters(61), "my_event", true, false);
  ASSERT_TRUE(out);
  EXPECT_EQ(MSRCountCustomParameters(*out, false), 60u);
  EXPECT_FALSE(out->contains("p60"));
  EXPECT_EQ(intAt(*out, kMSRErrorParameter), 5);

  // With the configuration gone, the same input is cut to 25. A limit remembered from the call
  // above would still give 60.
  MSRRemoteConfig::setCurrent(nullptr);
  out = MSRSanitizeEventParameters(customParameters(61), "my_event", true, false);
  EXPECT_EQ(MSRCountCustomParameters(*out, false), 25u);
}

TEST_F(Sanitizer, RefusedNamesAndValuesRecordTheFirstError) {
  struct Case {
    const char* what;
    Dictionary input;
    bool isPublic;
    std::int64_t err;
    // Expected "_ev": the refused parameter's name, itself cut to 40 characters plus "..." when
    // the name is what was too long.
    std::string ev;
    std::int64_t el;  // -1: no "_el"
    std::string gone;
  };
  std::string longName = repeat("n", 41);
  // "é" takes two bytes in UTF-8, so this is 202 bytes long. The expected "_el" of 101 shows that
  // code points are counted, not bytes.
  std::string longValue = repeat("é", 101);
  std::vector<Case> cases = {
      {"reserved prefix", Dictionary{{"didezidi_x", Value(1)}, {"ok", Value(1)}}, true, 14, "didezidi_x", -1,
       "didezidi_x"},
      {"41-character name", Dictionary{{longName, Value(1)}, {"ok", Value(1)}}, true, 3, repeat("n", 40) + "...", 41,
       longName},
      {"101 code points", Dictionary{{"text", Value(longValue)}, {"ok", Value(1)}}, true, 4, "text", 101, "text"},
      {"257 code points, internal", Dictionary{{"text", Value(repeat("a", 257))}, {"ok", Value(1)}}, false, 4, "text",
       257, "text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto out = MSRSanitizeEventParameters(c.input, "my_event", c.isPublic, false);
    ASSERT_TRUE(out);
    EXPECT_FALSE(out->contains(c.gone));
    // The harmless neighbour has to survive, since a refusal removes one parameter and not the
    // whole event.
    EXPECT_EQ(intAt(*out, "ok"), 1);
    EXPECT_EQ(intAt(*out, kMSRErrorParameter), c.err);
    EXPECT_EQ(textAt(*out, kMSRErrorValueParameter), c.ev);
    EXPECT_EQ(intAt(*out, kMSRErrorLengthParameter), c.el);
  }
}

TEST_F(Sanitizer, EveryKeyRemovedLeavesOnlyTheErrorParameters) {
  auto out = MSRSanitizeEventParameters(Dictionary{{"didezidi_a", Value(1)}, {"didezidi_b", Value(2)}}, "my_event",
                                        true, false);
  ASSERT_TRUE(out);
  // Comparing the full key list also proves that a refused prefix adds no "_el".
  EXPECT_EQ(out->keys(), (std::vector<std::string>{"_err", "_ev"}));
  EXPECT_EQ(textAt(*out, "_ev"), "didezidi_a");  // the first in key order
}

TEST_F(Sanitizer, OverlongErrorValueIsCutUnlessAlreadyCut) {
  auto out = MSRSanitizeEventParameters(Dictionary{{"_ev", Value(repeat("x", 300))}}, "my_event", false, false);
  ASSERT_TRUE(out);
  EXPECT_EQ(textAt(*out, "_ev"), repeat("x", 256) + "...");
  // "_el" keeps the length before the cut, 300, while the stored text is 256 + 3 = 259 characters.
  EXPECT_EQ(intAt(*out, "_el"), 300);

  std::string cut = repeat("x", 256) + "...";
  out = MSRSanitizeEventParameters(Dictionary{{"_ev", Value(cut)}}, "my_event", false, false);
  EXPECT_EQ(textAt(*out, "_ev"), cut);
  // Cutting this 259-character text again would give the very same text, so the missing "_el" is
  // what shows that no second cut took place.
  EXPECT_FALSE(out->contains("_el"));
}

TEST_F(Sanitizer, ItemArrays) {
  // 250 items: the first 200 stay, "_err" 17.
  auto out = MSRSanitizeEventParameters(Dictionary{{"items", Value(items(250))}}, "purchase", true, false);
  ASSERT_TRUE(out);
  ASSERT_TRUE(at(*out, "items"));
  auto kept = at(*out, "items")->arrayValue();
  ASSERT_EQ(kept->size(), 200u);
  // "sku199" at index 199 shows that the tail was dropped and the order kept.
  EXPECT_EQ(textAt((*kept)[199].asDictionary(), "item_id"), "sku199");
  EXPECT_EQ(intAt(*out, kMSRErrorParameter), 17);

  // Not an e-commerce event: removed, "_err" 21 naming the event.
  out = MSRSanitizeEventParameters(Dictionary{{"items", Value(items(2))}, {"x", Value(1)}}, "my_event", true, false);
  EXPECT_FALSE(out->contains("items"));
  EXPECT_EQ(intAt(*out, kMSRErrorParameter), 21);
  // Here "_ev" holds the event name, not the name of the removed parameter "items".
  EXPECT_EQ(textAt(*out, kMSRErrorValueParameter), "my_event");

  // A custom parameter inside an item: it goes, the item keeps "item_id" and carries "_err" 23.
  Array mixed{Value(Dictionary{{"item_id", Value("a")}, {"colour", Value("red")}})};
  out = MSRSanitizeEventParameters(Dictionary{{"items", Value(mixed)}}, "purchase", true, false);
  auto item = (*at(*out, "items")->arrayValue())[0].asDictionary();
  EXPECT_EQ(textAt(item, "item_id"), "a");
  EXPECT_FALSE(item.contains("colour"));
  // The error is written into the item itself, not next to "items" in the event's own parameters.
  EXPECT_EQ(intAt(item, kMSRErrorParameter), 23);
  EXPECT_TRUE(logged(18016));

  // An array inside an item: removed, the item carries "_err" 22.
  Array nested{Value(Dictionary{{"item_id", Value("a")}, {"items", Value(items(1))}})};
  out = MSRSanitizeEventParameters(Dictionary{{"items", Value(nested)}}, "purchase", true, false);
  item = (*at(*out, "items")->arrayValue())[0].asDictionary();
  EXPECT_FALSE(item.contains("items"));
  EXPECT_EQ(intAt(item, kMSRErrorParameter), 22);

  // A non-dictionary item at index 3: dropped, "_err" 4 with "items[3]".
  Array withString = items(5);
  // Replaces sku3, leaving four valid items. The index in the error text is the position in the
  // array as given, before the drop.
  withString[3] = Value("not an item");
  out = MSRSanitizeEventParameters(Dictionary{{"items", Value(withString)}}, "purchase", true, false);
  EXPECT_EQ(at(*out, "items")->arrayValue()->size(), 4u);
  EXPECT_EQ(intAt(*out, kMSRErrorParameter), 4);
  EXPECT_EQ(textAt(*out, kMSRErrorValueParameter), "items[3]");

  // An array already given as an MSRValue keeps its items unchecked.
  auto prebuilt = MSRValue::initWithArray(Value(Array{Value(Dictionary{{"colour", Value("red")}})}));
  out = MSRSanitizeEventParameters(Dictionary{{"items", Value(prebuilt)}}, "purchase", true, false);
  // Comparing pointers shows that the very same object is passed on, not a rebuilt copy.
  EXPECT_EQ(at(*out, "items").get(), prebuilt.get());
}

TEST_F(Sanitizer, ValueAndCurrency) {
  struct Case {
    const char* what;
    Dictionary input;
    bool valid;
    std::int64_t err;
    // Also false for the row whose input never had a "value".
    bool valueKept;
  };
  // Wraps each input as an MSRValue, because these rows do not pass through
  // MSRSanitizeEventParameters first.
  auto v = [](Value x) { return Value(MSRValue::valueFromObject(x)); };
  std::vector<Case> cases = {
      {"no value", Dictionary{{"a", v(1)}}, true, -1, false},
      {"value and currency", Dictionary{{"value", v(10)}, {"currency", v("EUR")}}, true, -1, true},
      {"no currency", Dictionary{{"value", v(10)}}, false, 19, false},
      {"bad currency", Dictionary{{"value", v(1.5)}, {"currency", v("EU")}}, false, 19, false},
      {"text value", Dictionary{{"value", v("ten")}, {"currency", v("EUR")}}, false, 18, false},
  };
  // Taken by non-const reference because the validator changes the input: on failure it removes
  // "value" and adds "_err".
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(MSRValidateValueAndCurrency(c.input), c.valid);
    EXPECT_EQ(c.input.contains("value"), c.valueKept);
    // intAt reads only MSRValue entries, so a plain "_err" has to be wrapped before it can be
    // compared.
    MSRWrapPlainParameters(c.input);
    EXPECT_EQ(intAt(c.input, kMSRErrorParameter), c.err);
  }
  EXPECT_TRUE(logged(18014));
}

}  // namespace
}  // namespace analytics
