/*
 * Checks how plain platform values become typed records, and how those records are compared,
 * validated as user attributes and written into a message. Refusals show up as a null result plus
 * a code in the captured log, so the tests read both. Reading the codes also clears them, which
 * lets one capture serve several steps in a row. The last test covers the row ID rules of stored
 * raw events and the optional part of a filter result.
 */
#include "analytics/values/value.h"

#include <gtest/gtest.h>

#include "analytics/messages/accessors.h"
#include "analytics/messages/events.h"
#include "tests/analytics/bundle/monitor_capture.h"

namespace analytics {
namespace {

TEST(MSRValueTest, Classification) {
  test::MonitorCapture capture;
  auto existing = MSRValue::initWithInt64(9);
  struct Case {
    const char* name;
    platform::Value input;
    bool allowArray;
    std::int64_t type;  // -1: refused
    platform::Value held;
    std::int64_t code;  // monitor code when refused
  };
  // Classification goes by the kind of the input: a bool becomes the integer 1, while 3.0 stays a
  // double although it is whole. UINT64_MAX keeps its 64 bits and so reads as -1 when signed. The
  // array flag admits arrays only; dictionaries and data are refused even with it set.
  std::vector<Case> cases = {
      {"nil", platform::Value(), false, -1, {}, 35000},
      {"string", platform::Value("x"), false, MSRValue::kString, platform::Value("x"), 0},
      {"bool", platform::Value(true), false, MSRValue::kInt64, platform::Value(1), 0},
      {"double", platform::Value(3.0), false, MSRValue::kDouble, platform::Value(3.0), 0},
      {"float", platform::Value(2.5f), false, MSRValue::kDouble, platform::Value(2.5), 0},
      {"int", platform::Value(3), false, MSRValue::kInt64, platform::Value(3), 0},
      {"UINT64_MAX wraps", platform::Value(UINT64_MAX), false, MSRValue::kInt64, platform::Value(-1), 0},
      {"array refused", platform::Value(platform::Array{platform::Value(1)}), false, -1, {}, 35001},
      {"array allowed", platform::Value(platform::Array{platform::Value(1)}), true, MSRValue::kArray,
       platform::Value(platform::Array{platform::Value(1)}), 0},
      {"dictionary", platform::Value(platform::Dictionary{{"a", platform::Value(1)}}), true, -1, {}, 35001},
      {"data", platform::Value(platform::Data{1}), true, -1, {}, 35001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = MSRValue::valueFromObject(c.input, c.allowArray);
    // Read before the branch, so that the sink is cleared for accepted and refused rows alike.
    auto codes = capture.sink->codes();
    if (c.type < 0) {
      EXPECT_FALSE(v);
      EXPECT_EQ(codes, std::vector<std::int64_t>{c.code});
      continue;
    }
    ASSERT_TRUE(v);
    EXPECT_TRUE(codes.empty());
    EXPECT_EQ(v->valueType(), c.type);
    EXPECT_EQ(v->value(), c.held);
  }
  // An existing value comes back as the same object.
  EXPECT_EQ(MSRValue::valueFromObject(platform::Value(existing)), existing);
  // No conversion between types.
  auto three = MSRValue::initWithInt64(3);
  // A getter that does not match the held type yields 0.0 or null instead of failing, so a zero
  // alone does not prove that a double is held.
  EXPECT_EQ(three->doubleValue(), 0.0);
  EXPECT_EQ(three->int64Value(), 3);
  EXPECT_FALSE(three->stringValue());
  EXPECT_FALSE(three->arrayValue());
  // Typed constructors refuse the wrong kinds.
  EXPECT_FALSE(MSRValue::initWithString(platform::Value()));
  EXPECT_FALSE(MSRValue::initWithString(platform::Value(1)));
  EXPECT_FALSE(MSRValue::initWithArray(platform::Value()));
  EXPECT_FALSE(MSRValue::initWithArray(platform::Value("x")));
  // The codes follow the four calls above: nil then wrong kind for strings, nil then wrong kind
  // for arrays. The exact list also shows that the mismatched getters logged nothing.
  EXPECT_EQ(capture.sink->codes(), (std::vector<std::int64_t>{35002, 35003, 35004, 35005}));
}

TEST(MSRValueTest, EqualityAndHash) {
  auto i1 = MSRValue::initWithInt64(1);
  auto d1 = MSRValue::initWithDouble(1.0);
  auto a = MSRValue::initWithString(platform::Value("a"));
  auto a2 = MSRValue::initWithString(platform::Value("a"));
  // The type takes part in equality, so integer 1 and double 1.0 differ.
  EXPECT_FALSE(i1->isEqual(*d1));
  EXPECT_TRUE(a->isEqual(*a2));
  EXPECT_EQ(a->hash(), a2->hash());
  EXPECT_TRUE(i1->isEqual(*MSRValue::initWithInt64(1)));
  EXPECT_EQ(i1->hash(), MSRValue::initWithInt64(1)->hash());
  // hash = hash(held) ^ (type * 31)
  EXPECT_EQ(a->hash(), MSRHashOfValue(platform::Value("a")) ^ (2u * 31u));
  // A plain value is never equal to a record.
  EXPECT_FALSE(a->isEqual(platform::Value("a")));
  EXPECT_TRUE(a->isEqual(platform::Value(a2)));
  auto copy = a->copy();
  // Compares pointers: copy() makes a new object, whereas valueFromObject hands back the existing
  // one.
  EXPECT_NE(copy, a);
  EXPECT_TRUE(copy->isEqual(*a));
  // Arrays compare item by item, items being values themselves.
  auto arr1 = MSRValue::initWithArray(platform::Value(platform::Array{platform::Value(MSRValue::initWithInt64(4))}));
  auto arr2 = MSRValue::initWithArray(platform::Value(platform::Array{platform::Value(MSRValue::initWithInt64(4))}));
  // The inner records are separate objects, so comparing items by pointer would fail here.
  EXPECT_TRUE(arr1->isEqual(*arr2));
  EXPECT_EQ(arr1->hash(), arr2->hash());
}

TEST(UserAttributeTest, ValidationAndMessage) {
  test::MonitorCapture capture;
  auto text = [](std::size_t n) { return MSRValue::initWithString(platform::Value(std::string(n, 'x'))); };
  // The length limit depends on the name: 256 for _id and _gbraid, 36 for an ordinary name such as
  // color.
  EXPECT_TRUE(MSRUserAttribute::init("app", "_id", text(256), 1));
  EXPECT_FALSE(MSRUserAttribute::init("app", "_id", text(257), 1));
  EXPECT_TRUE(MSRUserAttribute::init("app", "_gbraid", text(256), 1));
  EXPECT_TRUE(MSRUserAttribute::init("app", "color", text(36), 1));
  EXPECT_FALSE(MSRUserAttribute::init("app", "color", text(37), 1));
  // Three characters fit any limit used here, so the hyphen in the name is what causes the
  // refusal.
  EXPECT_FALSE(MSRUserAttribute::init("app", "bad-name", text(3), 1));
  EXPECT_FALSE(MSRUserAttribute::init("app", "color", nullptr, 1));
  // Drops the lines logged by the refusals above; this test looks at results, not codes.
  capture.sink->take();

  auto array = MSRValue::initWithArray(platform::Value(platform::Array{platform::Value(1)}));
  // An array is accepted as a value but has no field in the message, so only name and timestamp
  // are checked as set. The time goes from seconds to whole milliseconds by cutting:
  // 1700000000999.9 becomes 1700000000999, not the next second.
  auto attribute = MSRUserAttribute::init("auto", "_npa", array, 1700000000.9999);
  ASSERT_TRUE(attribute);
  EXPECT_FALSE(attribute->isPublic());
  auto proto = attribute->protoUserAttribute();
  EXPECT_EQ(MSRPBGetString(*proto, kMSRPBAttributeName), "_npa");
  EXPECT_EQ(MSRPBGetInt64(*proto, kMSRPBAttributeTimestamp), 1700000000999);
  for (int id : {kMSRPBAttributeString, kMSRPBAttributeInt, 4, kMSRPBAttributeDouble}) {
    EXPECT_FALSE(MSRPBHasField(*proto, id)) << id;
  }
  struct Case {
    std::shared_ptr<MSRValue> value;
    int field;
  };
  for (const Case& c : {Case{MSRValue::initWithDouble(2.5), kMSRPBAttributeDouble},
                        Case{MSRValue::initWithInt64(7), kMSRPBAttributeInt},
                        Case{MSRValue::initWithString(platform::Value("s")), kMSRPBAttributeString}}) {
    // Rounding down would turn this small negative time into -1 instead of 0.
    auto a = MSRUserAttribute::init("app", "color", c.value, -0.0009);
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->isPublic());
    auto p = a->protoUserAttribute();
    EXPECT_TRUE(MSRPBHasField(*p, c.field));
    EXPECT_EQ(MSRPBGetInt64(*p, kMSRPBAttributeTimestamp), 0);  // -0.9 ms truncated toward zero
  }
}

TEST(RawEventDataTest, RowIDs) {
  test::MonitorCapture capture;
  // The event record lives in another layer; only its presence matters here.
  auto owner = std::make_shared<int>(0);
  // Shares ownership with the int but points at it as if it were an event. The pointer is merely
  // non-null and must not be dereferenced.
  std::shared_ptr<MSREvent> event(owner, reinterpret_cast<MSREvent*>(owner.get()));
  EXPECT_FALSE(MSRRawEventData::init(event, -1, 5));
  EXPECT_FALSE(MSRRawEventData::init(nullptr, 1, 5));
  EXPECT_EQ(capture.sink->codes(), (std::vector<std::int64_t>{28001, 28000}));
  // Zero is the lowest row ID accepted, since -1 was refused above; the fingerprint may be
  // negative.
  auto stored = MSRRawEventData::init(event, 0, -77);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->rowID(), 0);
  EXPECT_EQ(stored->metadataFingerprint(), -77);

  MSRFilterResult result(3, platform::Data{1, 2}, std::nullopt);
  EXPECT_EQ(result.audienceID(), 3);
  EXPECT_EQ(result.currentResults(), (platform::Data{1, 2}));
  // Missing previous results stay absent rather than turning into empty data.
  EXPECT_FALSE(result.previousResults());
}

}  // namespace
}  // namespace analytics
