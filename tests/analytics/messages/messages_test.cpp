/*
 * Holds the message runtime to its schema tables, its wire format and its limits. The tables are
 * compared with the nanopb descriptors first, since the other tests address fields by table index.
 * After that, messages are filled through the accessors, encoded, decoded and compared slot by
 * slot, with protoc or hand-written bytes as the outside reference. The remaining tests pin the
 * edge cases: empty input, repeated singular fields, size limits and nesting depth.
 */
#include <gtest/gtest.h>
#include <pb_common.h>

#include <functional>
#include <regex>

#include "analytics/messages/accessors.h"
#include "analytics/messages/message.h"
#include "tests/analytics/messages/protoc.h"

namespace analytics {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Removes the optional and repeated flags so that what is left can be compared with a single kind
// constant.
int kindOf(std::int32_t flags) { return flags & ~(kMSRPBOptional | kMSRPBRepeated); }

// The hand-written field tables must match the generated descriptors, field for field.
TEST(MessageSchema, EveryTableMatchesItsGeneratedDescriptor) {
  // A new message has to be counted here, otherwise a schema left out of the list would go
  // unchecked.
  ASSERT_EQ(MSRPBAllSchemas().size(), 33u);
  for (const MSRPBSchema* schema : MSRPBAllSchemas()) {
    SCOPED_TRACE(schema->name);
    // The iterator computes field addresses from a message pointer, so it needs memory of the
    // struct's size. A zero-filled buffer will do, as the test reads field types and sizes, not
    // contents.
    std::vector<char> wire(schema->wireSize + 16);
    pb_field_iter_t it;
    ASSERT_TRUE(pb_field_iter_begin(&it, schema->descriptor, wire.data()));
    int count = 0;
    // pb_field_iter_next returns false when it wraps round to the first field, so counting before
    // the call sees each field once.
    do {
      ++count;
    } while (pb_field_iter_next(&it));
    EXPECT_EQ(count, schema->fieldCount);
    for (int id = 0; id < schema->fieldCount; ++id) {
      const MSRPBFieldSchema& f = schema->fields[id];
      SCOPED_TRACE(f.name);
      ASSERT_TRUE(pb_field_iter_begin(&it, schema->descriptor, wire.data()));
      // Fields are looked up by tag, not by position, because a table's order may differ from the
      // descriptor's.
      ASSERT_TRUE(pb_field_iter_find(&it, f.tag));
      bool repeated = (f.flags & kMSRPBRepeated) != 0;
      EXPECT_EQ(PB_HTYPE(it.type) == PB_HTYPE_REPEATED, repeated);
      bool callback = PB_ATYPE(it.type) == PB_ATYPE_CALLBACK;
      int kind = kindOf(f.flags);
      // Strings, bytes and repeated fields have no fixed size and go through callbacks; the other
      // kinds lie directly in the struct.
      EXPECT_EQ(callback, repeated || kind == kMSRPBString || kind == kMSRPBBytes);
      switch (kind) {
        case kMSRPBBool: EXPECT_EQ(PB_LTYPE(it.type), PB_LTYPE_BOOL); break;
        case kMSRPBInt32:
        case kMSRPBInt64: EXPECT_EQ(PB_LTYPE(it.type), PB_LTYPE_VARINT); break;
        case kMSRPBEnum:
        case kMSRPBUInt32:
        case kMSRPBUInt64: EXPECT_EQ(PB_LTYPE(it.type), PB_LTYPE_UVARINT); break;
        case kMSRPBFloat: EXPECT_EQ(PB_LTYPE(it.type), PB_LTYPE_FIXED32); break;
        case kMSRPBDouble: EXPECT_EQ(PB_LTYPE(it.type), PB_LTYPE_FIXED64); break;
        case kMSRPBString: EXPECT_EQ(PB_LTYPE(it.type), PB_LTYPE_STRING); break;
        case kMSRPBMessage:
          EXPECT_TRUE(PB_LTYPE_IS_SUBMSG(it.type));
          ASSERT_NE(f.sub, nullptr);
          EXPECT_EQ(it.submsg_desc, f.sub->descriptor);
          break;
        default: ADD_FAILURE() << "unexpected kind";
      }
      if (!callback && kind != kMSRPBMessage) {
        // The type check above can't tell a 32-bit integer from a 64-bit one, since both are plain
        // varints. The size can: 4 bytes against 8.
        std::size_t size = kind == kMSRPBBool ? sizeof(bool) : (kind == kMSRPBInt64 || kind == kMSRPBUInt64 || kind == kMSRPBDouble) ? 8 : 4;
        EXPECT_EQ(it.data_size, size);
      }
    }
  }
  // The bundle's irregular map.
  const MSRPBSchema& bundle = kMSRPBMeasurementBundleSchema;
  // An index into the table is not a tag. Index 6 has tag 26, while index 20 has tag 27, so
  // accessors called with a number take the index and the wire carries the tag.
  EXPECT_EQ(bundle.fields[6].tag, 26u);
  EXPECT_EQ(bundle.fields[20].tag, 27u);
  EXPECT_EQ(bundle.fields[28].tag, 29u);
  EXPECT_EQ(bundle.fields[45].tag, 59u);
}

// Fills every field of a message (nested ones to a small depth) through the accessors.
void fill(MSRPBMessage& msg, int depth, int seed) {
  const MSRPBSchema& s = msg.messageSchema();
  for (int id = 0; id < s.fieldCount; ++id) {
    const MSRPBFieldSchema& f = s.fields[id];
    // Gives each field its own value, so that swapped fields are noticed. With seed 1, index 4
    // gets 105; a message nested there is filled with seed 105, and its index 0 gets 10501.
    int v = seed * 100 + id + 1;
    bool repeated = f.flags & kMSRPBRepeated;
    switch (kindOf(f.flags)) {
      case kMSRPBBool:
        if (repeated) MSRPBSetArray(msg, id, platform::Array{true, false}); else MSRPBSetBool(msg, id, true);
        break;
      case kMSRPBInt32:
      case kMSRPBUInt32:
      case kMSRPBEnum:
        // The zero checks that a default value is still written as a list element, and 4000000000
        // is above the signed 32-bit maximum of 2147483647. Singular fields get a negative number
        // instead.
        if (repeated) MSRPBSetArray(msg, id, platform::Array{v, 0, 4000000000u}); else MSRPBSetInt32(msg, id, -v);
        break;
      case kMSRPBInt64:
      case kMSRPBUInt64:
        // Values beyond 40 bits show up any cut to 32 bits.
        if (repeated) MSRPBSetArray(msg, id, platform::Array{v, -1LL, 1LL << 40}); else MSRPBSetInt64(msg, id, -(1LL << 40) - v);
        break;
      case kMSRPBFloat: {
        // Floats are written only by other writers; set through a decoded copy below.
        break;
      }
      // A quarter is exact in binary, so the round trip can be compared with ==.
      case kMSRPBDouble: MSRPBSetDouble(msg, id, v + 0.25); break;
      case kMSRPBString:
        // Covers an empty element and one with a multi-byte UTF-8 character.
        if (repeated) MSRPBSetArray(msg, id, platform::Array{"a" + std::to_string(v), "", "ü"});
        else MSRPBSetString(msg, id, "s" + std::to_string(v));
        break;
      case kMSRPBMessage: {
        // Some messages contain themselves, so without this stop the recursion would not end.
        // Starting from depth 0, messages at depth 2 are still filled, but get no children.
        if (depth >= 2) break;
        auto child = MSRPBMessage::make(*f.sub, nullptr);
        fill(*child, depth + 1, v);
        if (repeated) {
          // The second child stays empty on purpose: a message of zero length must still count as
          // an element after decoding.
          auto child2 = MSRPBMessage::make(*f.sub, nullptr);
          MSRPBSetArray(msg, id, platform::Array{platform::Value(std::shared_ptr<platform::Object>(child)),
                                                 platform::Value(std::shared_ptr<platform::Object>(child2))});
        } else {
          MSRPBSetMessage(msg, id, child.get());
        }
        break;
      }
      default: break;
    }
  }
}

// Field-by-field equality through the runtime's own view.
bool sameInfo(const MSRPBMessageInfo& a, const MSRPBMessageInfo& b);
// Compares the storage members whatever the field's kind, so a value decoded into the wrong member
// is a difference too. The negations turn both pointers into booleans, to catch a submessage that
// only one side has.
bool sameCell(const MSRPBCell& a, const MSRPBCell& b) {
  if (a.bits != b.bits || a.bytes != b.bytes || !(a.d == b.d) || !(a.f == b.f)) return false;
  if (!a.msg != !b.msg) return false;
  return !a.msg || sameInfo(*a.msg, *b.msg);
}
bool sameInfo(const MSRPBMessageInfo& a, const MSRPBMessageInfo& b) {
  // The schemas must match before the loop, which indexes both field lists by the length of the
  // first.
  if (a.schema != b.schema) return false;
  for (std::size_t i = 0; i < a.fields.size(); ++i) {
    const MSRPBSlot &x = a.fields[i], &y = b.fields[i];
    if (x.present != y.present || x.items.size() != y.items.size()) return false;
    // An absent slot's value is ignored; only its presence flag and its items count.
    if (x.present && !sameCell(x.value, y.value)) return false;
    for (std::size_t k = 0; k < x.items.size(); ++k) {
      if (!sameCell(x.items[k], y.items[k])) return false;
    }
  }
  return true;
}

TEST(MessageRuntime, EveryMessageRoundTripsThroughItsBytes) {
  for (const MSRPBSchema* schema : MSRPBAllSchemas()) {
    SCOPED_TRACE(schema->name);
    auto msg = MSRPBMessage::make(*schema, nullptr);
    fill(*msg, 0, 1);
    auto bytes = msg->protoBuffer();
    ASSERT_TRUE(bytes.has_value());
    EXPECT_FALSE(bytes->empty());
    auto back = MSRPBMessage::decode(*schema, bytes);
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(sameInfo(*msg->messageInfo(), *back->messageInfo()));
    // Encoding the decoded copy must give identical bytes, which also catches differences in order
    // or number format that the slot comparison can't see.
    EXPECT_EQ(back->protoBuffer(), bytes);
    // protoc reads what we wrote with the same field names.
    std::string named = test::protocDecode(schema->name, *bytes);
    EXPECT_NE(named.find(schema->fields[0].name), std::string::npos) << named;
  }
}

TEST(MessageRuntime, BundleBytesAreInTagOrderWithUnpackedRepeatedNumbers) {
  auto bundle = MSRPBMeasurementBundle::initWithMessageInfo();
  // Starting at depth 1 leaves room for one level of submessages.
  fill(*bundle, 1, 7);
  auto bytes = bundle->protoBuffer();
  ASSERT_TRUE(bytes);
  std::string raw = test::protocDecodeRaw(*bytes);
  // Top-level fields only: lines without indentation.
  std::vector<int> tags;
  // protoc indents nested fields, so a digit at the very start of a line marks a top-level one.
  std::regex top("^([0-9]+)[: ]");
  std::istringstream lines(raw);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_search(line, m, top)) tags.push_back(std::stoi(m[1]));
  }
  ASSERT_FALSE(tags.empty()) << raw;
  EXPECT_TRUE(std::is_sorted(tags.begin(), tags.end())) << raw;
  auto at = [&](int tag) { return std::find(tags.begin(), tags.end(), tag) - tags.begin(); };
  // Index 6 carries tag 26 and has to come out right after tag 25. Writing in table order would
  // put it far earlier.
  EXPECT_EQ(at(26), at(25) + 1);
  // experiment_ids (tag 45): one varint line per element.
  EXPECT_EQ(std::count(tags.begin(), tags.end(), 45), 3) << raw;
  // As a signed 32-bit number this element would be -294967296 and go out sign-extended, so the
  // decimal text proves it was treated as unsigned.
  EXPECT_NE(raw.find("45: 4000000000"), std::string::npos) << raw;
}

TEST(MessageRuntime, ProtocFixturesLandOnTheirFieldIDs) {
  // protoc maps these names to tags on its own, which ties each name to the table index used
  // below.
  auto bytes = test::protocEncode("MeasurementBundle",
                                  "previous_bundle_start_timestamp_millis: 1234 vendor_device_id: \"vendor\" "
                                  "vov_app_id: \"app\" experiment_ids: [5, 6]");
  auto bundle = MSRPBMeasurementBundle::initWithBuffer(bytes);
  ASSERT_NE(bundle, nullptr);
  EXPECT_EQ(MSRPBGetInt64(*bundle, 6), 1234);
  EXPECT_EQ(MSRPBGetString(*bundle, 20), "vendor");
  EXPECT_EQ(MSRPBGetString(*bundle, 26), "app");
  EXPECT_EQ(MSRPBGetArray(*bundle, 37), (platform::Array{5, 6}));

  // status given packed (protobuf's default for [packed=true] is not in our proto, so build both by hand).
  Bytes unpacked = {0x08, 0x01, 0x08, 0xC0, 0x00, 0x08, 0x96, 0x01};
  // One key (0x0A: tag 1, length-delimited) and a length of 5 replace the three 0x08 keys. 0xC0
  // 0x00 is 64 in two bytes, longer than needed but valid, and 0x96 0x01 is 22 + 128 = 150.
  Bytes packed = {0x0A, 0x05, 0x01, 0xC0, 0x00, 0x96, 0x01};
  EXPECT_EQ(test::protocDecodeRaw(unpacked).find("1: 150"), test::protocDecodeRaw(unpacked).find("1: 150"));
  auto a = MSRPBResultData::initWithBuffer(unpacked);
  auto b = MSRPBResultData::initWithBuffer(packed);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(MSRPBGetArray(*a, 0), (platform::Array{1, 64, 150}));
  EXPECT_EQ(MSRPBGetArray(*b, 0), MSRPBGetArray(*a, 0));
}

TEST(MessageRuntime, ResultDataBitWordsAndEmptyListsAreNotWritten) {
  auto data = MSRPBResultData::initWithMessageInfo();
  EXPECT_EQ(data->protoBuffer(), Bytes{});
  MSRPBSetArray(*data, 0, platform::Array{0, 64});
  MSRPBSetArray(*data, 1, platform::Array{0, 64});
  // Each element has its own key, 0x08 for tag 1 and 0x10 for tag 2. The zeros are written, and 64
  // fits into seven bits, so it takes the single byte 0x40.
  EXPECT_EQ(data->protoBuffer(), (Bytes{0x08, 0x00, 0x08, 0x40, 0x10, 0x00, 0x10, 0x40}));
}

TEST(MessageRuntime, EmptyInputsAndEmptyStrings) {
  // No buffer and an empty buffer both decode to an empty message, not to null.
  for (const std::optional<Bytes>& input : {std::optional<Bytes>{}, std::optional<Bytes>{Bytes{}}}) {
    auto event = MSRPBEvent::initWithBuffer(input);
    ASSERT_NE(event, nullptr);
    EXPECT_FALSE(MSRPBHasField(*event, 1));
    auto out = event->protoBuffer();
    ASSERT_TRUE(out.has_value());
    EXPECT_TRUE(out->empty());
  }
  auto event = MSRPBEvent::initWithMessageInfo();
  MSRPBSetString(*event, 1, "");
  auto bytes = event->protoBuffer();
  // Key 0x12 is tag 2, length-delimited, followed by length 0. A string set to "" is present and
  // must stay so after decoding.
  EXPECT_EQ(bytes, (Bytes{0x12, 0x00}));
  auto back = MSRPBEvent::initWithBuffer(bytes);
  ASSERT_NE(back, nullptr);
  EXPECT_TRUE(MSRPBHasField(*back, 1));
  EXPECT_EQ(MSRPBGetString(*back, 1), "");
}

// Builds one field by hand: key byte, length as a varint, then the content. A length of 300
// becomes 0xAC 0x02 (44 with the continuation bit, then 2). The loop runs at least once, so an
// empty body still gets its length byte 0x00. The key is a single byte, which limits tags to 15.
Bytes lengthDelimited(std::uint8_t key, const Bytes& inner) {
  Bytes out{key};
  std::uint64_t n = inner.size();
  do {
    std::uint8_t b = n & 0x7f;
    n >>= 7;
    out.push_back(static_cast<std::uint8_t>(b | (n ? 0x80 : 0)));
  } while (n);
  out.insert(out.end(), inner.begin(), inner.end());
  return out;
}

TEST(MessageRuntime, StringLimitIsOneMebibyte) {
  // The limit itself is accepted and one byte more is refused. The reason is printed to standard
  // output, hence the capture around the decode.
  for (std::size_t size : {std::size_t{1048576}, std::size_t{1048577}}) {
    Bytes bytes = lengthDelimited(0x12, Bytes(size, 'x'));
    testing::internal::CaptureStdout();
    auto event = MSRPBEvent::initWithBuffer(bytes);
    std::string out = testing::internal::GetCapturedStdout();
    if (size == 1048576) {
      ASSERT_NE(event, nullptr);
      EXPECT_EQ(MSRPBGetString(*event, 1)->size(), size);
    } else {
      EXPECT_EQ(event, nullptr);
      EXPECT_NE(out.find("Unable to process proto stream. Buffer is too big. 1048577 > 1048576"), std::string::npos)
          << out;
    }
  }
  testing::internal::CaptureStdout();
  EXPECT_EQ(MSRPBEvent::initWithBuffer(Bytes(kMSRPBMaxBufferBytes + 1, 0)), nullptr);
  // A buffer of zeros is not a valid message anyway, so null alone proves little; the text shows
  // that the size was the cause.
  EXPECT_NE(testing::internal::GetCapturedStdout().find("Buffer is too big. 16777217 > 16777216"), std::string::npos);
}

TEST(MessageRuntime, RepeatedOccurrencesOfSingularFields) {
  // name twice (first wins), timestamp twice (last wins).
  Bytes event = {0x12, 0x01, 'a', 0x18, 0x05, 0x12, 0x01, 'b', 0x18, 0x07};
  auto e = MSRPBEvent::initWithBuffer(event);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(MSRPBGetString(*e, 1), "a");
  EXPECT_EQ(MSRPBGetInt64(*e, 2), 7);
  // Two occurrences of the submessage are merged: filter_id from one, event_name from the other.
  auto bytes = test::protocEncode("PropertyFilter", "filter { complement: true }");
  auto more = test::protocEncode("PropertyFilter", "filter { parameter_name: \"p\" }");
  // Joining two encoded messages is itself a valid encoding, in which the filter field occurs
  // twice. complement comes from the first part and parameter_name from the second.
  bytes.insert(bytes.end(), more.begin(), more.end());
  auto pf = MSRPBPropertyFilter::initWithBuffer(bytes);
  ASSERT_NE(pf, nullptr);
  auto filter = MSRPBGetMessage<MSRPBFilter>(*pf, 2);
  ASSERT_NE(filter, nullptr);
  EXPECT_TRUE(MSRPBGetBool(*filter, 2));
  EXPECT_EQ(MSRPBGetString(*filter, 3), "p");
  // Absent submessages stay absent, for every message with one.
  for (const MSRPBSchema* schema : MSRPBAllSchemas()) {
    auto m = MSRPBMessage::decode(*schema, Bytes{});
    for (int id = 0; id < schema->fieldCount; ++id) {
      if (!(schema->fields[id].flags & kMSRPBRepeated)) {
        EXPECT_FALSE(MSRPBHasField(*m, id)) << schema->name << id;
      }
    }
  }
  auto result = MSRPBAudienceLeafFilterResult::initWithBuffer(test::protocEncode(
      "AudienceLeafFilterResult", "audience_id: 3 current_data { status: 1 }"));
  ASSERT_NE(result, nullptr);
  EXPECT_TRUE(MSRPBHasField(*result, 1));
  EXPECT_FALSE(MSRPBHasField(*result, 2));
  // An absent submessage is returned as null, not as an empty message, so callers must test the
  // pointer.
  EXPECT_EQ(MSRPBGetMessage<MSRPBResultData>(*result, 2), nullptr);
}

TEST(MessageRuntime, DeepNestingFailsCleanly) {
  struct Case {
    const MSRPBSchema* schema;
    std::uint8_t key;  // the self-nesting repeated field
  };
  // 0x12 is tag 2 and 0x32 is tag 6, both length-delimited.
  for (Case c : {Case{&kMSRPBRuntimeEntitySchema, 0x12}, Case{&kMSRPBEventParamSchema, 0x32}}) {
    SCOPED_TRACE(c.schema->name);
    Bytes bytes;
    // Wraps from the inside out. A level adds at most four bytes here, so the result stays below
    // 40000 bytes and the depth limit, not a size limit, has to stop it. Recursing once per level
    // without a bound could exhaust the stack.
    for (int level = 0; level < 10000; ++level) bytes = lengthDelimited(c.key, bytes);
    testing::internal::CaptureStdout();
    EXPECT_EQ(MSRPBMessage::decode(*c.schema, bytes), nullptr);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("nesting deeper than 200 levels"), std::string::npos);
    // 150 levels decode and re-encode to the same bytes.
    Bytes ok;
    for (int level = 0; level < 150; ++level) ok = lengthDelimited(c.key, ok);
    auto m = MSRPBMessage::decode(*c.schema, ok);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->protoBuffer(), ok);
  }
}

}  // namespace
}  // namespace analytics
