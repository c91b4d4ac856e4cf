/*
 * Checks the accessors that read and write message fields by numeric ID. A call that does not fit
 * the field's kind must log one exact line, return a zero or null value and leave the message
 * unchanged. Further tests cover integer kinds that share one accessor, copying on both set and
 * get, and arrays refused because of a single bad element. The fixture captures the system log,
 * and lines() hands out what was logged since its last call.
 */
#include <gtest/gtest.h>

#include "analytics/messages/accessors.h"
#include "platform/system/system_log.h"

namespace analytics {
namespace {

using Bytes = std::vector<std::uint8_t>;

class Accessors : public testing::Test {
 protected:
  // The log settings are static and outlive a single test, so TearDown has to undo both of them.
  void SetUp() override {
    platform::SystemLog::setWritesToStandardError(false);
    platform::SystemLog::startCapture();
  }
  void TearDown() override {
    platform::SystemLog::stopCapture();
    platform::SystemLog::setWritesToStandardError(true);
  }
  // Restarts the capture after reading, so each call returns only new lines. The table tests need
  // this to match exactly one line to each case.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (const auto& l : platform::SystemLog::capturedLines()) out.push_back(l.text);
    platform::SystemLog::stopCapture();
    platform::SystemLog::startCapture();
    return out;
  }
};

TEST_F(Accessors, KindMismatchesAreLoggedAndChangeNothing) {
  // EventParam: 0 name (string), 2 int_value (int64), 3 float, 4 double, 5 repeated.
  auto p = MSRPBEventParam::initWithMessageInfo();
  auto rf = MSRPBRuntimeEntity::initWithMessageInfo();  // 0 enum, 4 bool
  struct Case {
    // The calls are stored and run later in the loop, so each one's log line can be checked on its
    // own. They capture p and rf by reference, so all cases work on the same two messages.
    std::function<void()> call;
    std::string text;
  };
  // Each row pairs a call with the full line it must log. EventParam has the IDs 0 to 5, so the
  // rows with 6 and -1 step just past either end.
  std::vector<Case> cases = {
      {[&] { EXPECT_FALSE(MSRPBGetBool(*p, 2)); }, "<Nano/Failure> Field type isn't a scalar BOOL. Message: EventParam, field ID: 2"},
      {[&] { MSRPBSetBool(*p, 0, true); }, "<Nano/Failure> Field type isn't a scalar BOOL. Message: EventParam, field ID: 0"},
      {[&] { EXPECT_EQ(MSRPBGetInt32(*p, 2), 0); }, "<Nano/Failure> Field type isn't a scalar INT32. Message: EventParam, field ID: 2"},
      {[&] { EXPECT_EQ(MSRPBGetInt64(*rf, 0), 0); }, "<Nano/Failure> Field type isn't a scalar INT64. Message: RuntimeEntity, field ID: 0"},
      {[&] { EXPECT_EQ(MSRPBGetDouble(*p, 3), 0.0); }, "<Nano/Failure> Field type isn't a scalar DOUBLE. Message: EventParam, field ID: 3"},
      {[&] { EXPECT_EQ(MSRPBGetString(*p, 4), std::nullopt); }, "<Nano/Failure> Field type isn't a scalar STRING. Message: EventParam, field ID: 4"},
      {[&] { EXPECT_EQ(MSRPBGetMessageObject(*p, 0), nullptr); }, "<Nano/Failure> Field type isn't a scalar MESSAGE. Message: EventParam, field ID: 0"},
      {[&] { EXPECT_EQ(MSRPBGetMessageObject(*p, 5), nullptr); }, "<Nano/Failure> Field type isn't a scalar MESSAGE. Message: EventParam, field ID: 5"},
      {[&] { EXPECT_EQ(MSRPBGetArray(*p, 1), std::nullopt); }, "<Nano/Failure> Field type isn't REPEATED. Message: EventParam, field ID: 1"},
      {[&] { MSRPBSetArray(*p, 2, platform::Array{1}); }, "<Nano/Failure> Field type isn't REPEATED. Message: EventParam, field ID: 2"},
      {[&] { EXPECT_EQ(MSRPBGetInt64(*p, 6), 0); }, "<Nano/Failure> Unknown field ID. Message: EventParam, field ID: 6"},
      {[&] { EXPECT_FALSE(MSRPBHasField(*p, -1)); }, "<Nano/Failure> Unknown field ID. Message: EventParam, field ID: -1"},
  };
  for (auto& c : cases) {
    c.call();
    EXPECT_EQ(lines(), std::vector<std::string>{c.text});
  }
  // Runs after all the refused setters, so an empty buffer proves that none of them stored
  // anything.
  EXPECT_EQ(p->protoBuffer(), Bytes{});
  // Clearing an unknown field is reported on standard output, so it needs a capture of its own
  // around just this call.
  testing::internal::CaptureStdout();
  MSRPBClearField(*p, 9);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "<ERROR> EventParam: Cannot deallocate field 9: Unknown field\n");
}

TEST_F(Accessors, Int32AcceptsEnumInt32AndUInt32) {
  auto entity = MSRPBRuntimeEntity::initWithMessageInfo();  // enum
  MSRPBSetInt32(*entity, 0, 4);
  EXPECT_EQ(MSRPBGetInt32(*entity, 0), 4);
  auto config = MSRPBEventConfig::initWithMessageInfo();  // int32
  MSRPBSetInt32(*config, 3, -7);
  EXPECT_EQ(MSRPBGetInt32(*config, 3), -7);
  auto response = MSRPBSdkResponse::initWithMessageInfo();  // enum declared uint32 on the wire
  // As an unsigned 32-bit number -1 is 4294967295. Writing it out and reading it back must give -1
  // again, with no sign or range lost on the way.
  MSRPBSetInt32(*response, 1, -1);
  auto back = MSRPBSdkResponse::initWithBuffer(response->protoBuffer());
  EXPECT_EQ(MSRPBGetInt32(*back, 1), -1);
  // A kind mismatch would have logged a line, so an empty log shows that all three kinds were
  // accepted.
  EXPECT_TRUE(lines().empty());
}

TEST_F(Accessors, StringsMessagesAndArraysAreCopies) {
  auto p = MSRPBEventParam::initWithMessageInfo();
  MSRPBSetString(*p, 1, "v");
  EXPECT_TRUE(MSRPBHasField(*p, 1));
  // Setting no value clears the field; it does not store an empty string.
  MSRPBSetString(*p, 1, std::nullopt);
  EXPECT_FALSE(MSRPBHasField(*p, 1));
  // Invalid UTF-8 reads as nil.
  auto bad = MSRPBEventParam::initWithBuffer(Bytes{0x0A, 0x02, 0xC3, 0x28});
  // 0xC3 opens a two-byte character that 0x28 cannot continue. Parsing still succeeds and the
  // field counts as present, so HasField and GetString disagree here.
  ASSERT_NE(bad, nullptr);
  EXPECT_TRUE(MSRPBHasField(*bad, 0));
  EXPECT_EQ(MSRPBGetString(*bad, 0), std::nullopt);

  // Repeated fields: always "has"; never filled -> empty, not nil.
  EXPECT_TRUE(MSRPBHasField(*p, 5));
  auto empty = MSRPBGetArray(*p, 5);
  // Stops the test before the dereference below if there is no array.
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  // A changed GetMessage copy leaves the parent alone.
  auto filter = MSRPBPropertyFilter::initWithMessageInfo();
  auto inner = MSRPBFilter::initWithMessageInfo();
  MSRPBSetString(*inner, 3, "a");
  MSRPBSetMessage(*filter, 2, inner.get());
  // Changes inner after it was stored. The "a" read back below shows that SetMessage took a copy.
  MSRPBSetString(*inner, 3, "changed after set");
  auto got = MSRPBGetMessage<MSRPBFilter>(*filter, 2);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(MSRPBGetString(*got, 3), "a");
  MSRPBSetString(*got, 3, "b");
  // Reads the field afresh: "b" went into the copy in got, so the parent still says "a".
  EXPECT_EQ(MSRPBGetString(*MSRPBGetMessage<MSRPBFilter>(*filter, 2), 3), "a");
  // A message of another type is refused, never stored.
  auto foreign = MSRPBStringFilter::initWithMessageInfo();
  // The refused call must also leave the earlier message in place, which the read after the log
  // check confirms.
  MSRPBSetMessage(*filter, 2, foreign.get());
  EXPECT_EQ(lines(), std::vector<std::string>{
                         "<Nano/Failure> Field expects message Filter. Message: PropertyFilter, field ID: 2, given: StringFilter"});
  EXPECT_EQ(MSRPBGetString(*MSRPBGetMessage<MSRPBFilter>(*filter, 2), 3), "a");
  // The class asked for must be the field's.
  EXPECT_EQ(MSRPBGetMessage<MSRPBStringFilter>(*filter, 2), nullptr);
  // A null message clears the field, as a missing string does for a string field.
  MSRPBSetMessage(*filter, 2, nullptr);
  EXPECT_FALSE(MSRPBHasField(*filter, 2));
}

TEST_F(Accessors, SetArrayIsAllOrNothing) {
  auto sf = MSRPBStringFilter::initWithMessageInfo();  // 3: repeated string
  MSRPBSetArray(*sf, 3, platform::Array{"a", "b"});
  // The 3 at index 2 is not a string, so the whole call fails. The field ends up empty: "x" and
  // "y" are not kept, and neither are "a" and "b" from the call before.
  MSRPBSetArray(*sf, 3, platform::Array{"x", "y", 3, "z"});
  EXPECT_EQ(lines(), std::vector<std::string>{"<ERROR> Invalid object type. String fields expect NSString. Type: NSNumber"});
  EXPECT_EQ(MSRPBGetArray(*sf, 3), platform::Array{});

  struct Case {
    std::shared_ptr<MSRPBMessage> msg;
    int id;
    platform::Array values;
    std::string text;
  };
  // These messages are built straight from a schema with no buffer, so their fields start out
  // empty.
  auto batch = MSRPBMessage::make(kMSRPBMeasurementBatchSchema, nullptr);
  auto data = MSRPBMessage::make(kMSRPBResultDataSchema, nullptr);
  auto bundle = MSRPBMessage::make(kMSRPBMeasurementBundleSchema, nullptr);
  auto event = MSRPBMessage::make(kMSRPBEventSchema, nullptr);
  // In every row the bad element comes last, after two good ones, so a setter that stored elements
  // as it went would leave two behind. The last row holds only messages, but one has the wrong
  // schema, and that is reported with the same text as a refused SetMessage.
  std::vector<Case> cases = {
      {data, 0, {1, 2, "3"}, "<ERROR> Invalid object type. Int64 fields expect NSNumber. Type: NSString"},
      {bundle, 37, {1, 2, platform::Data{1}}, "<ERROR> Invalid object type. Int32 fields expect NSNumber. Type: NSData"},
      {batch, 0, {platform::Value(std::shared_ptr<platform::Object>(bundle)), bundle, "x"},
       "<ERROR> Invalid object type. Message fields expect NANOMessageBase. Type: NSString"},
      {batch, 0, {platform::Value(std::shared_ptr<platform::Object>(bundle)), platform::Value(std::shared_ptr<platform::Object>(bundle)),
                  platform::Value(std::shared_ptr<platform::Object>(event))},
       "<Nano/Failure> Field expects message MeasurementBundle. Message: MeasurementBatch, field ID: 0, given: Event"},
  };
  for (auto& c : cases) {
    MSRPBSetArray(*c.msg, c.id, c.values);
    EXPECT_EQ(lines(), std::vector<std::string>{c.text});
    // The field reads as an empty array and not as a missing one, because a repeated field always
    // has a value.
    EXPECT_EQ(MSRPBGetArray(*c.msg, c.id), platform::Array{});
  }
}

}  // namespace
}  // namespace analytics
