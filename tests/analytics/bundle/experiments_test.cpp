/*
 * Checks the experiment message helpers with protoc as the second party. Text-format messages are
 * encoded by protoc and decoded by the MSRPB classes, or messages built by the helpers are
 * serialized with protoBuffer and turned back into text, so both directions are compared with an
 * independent encoder. The cases cover reading and making flag values, splitting an experiment
 * response into snapshots and per-SDK errors, and building a request from property facts and
 * device data. Refusals are seen through a MonitorCapture whose take() empties the log, so a check
 * on the exact lines needs earlier ones drained first.
 */
#include "analytics/bundle/experiments.h"

#include <gtest/gtest.h>

#include "analytics/messages/accessors.h"
#include "tests/analytics/bundle/monitor_capture.h"
#include "tests/analytics/messages/protoc.h"

namespace analytics {
namespace {

std::shared_ptr<MSRPBFlag> flagFromText(const std::string& text) {
  auto bytes = test::protocEncode("Flag", text);
  return MSRPBFlag::initWithBuffer(bytes);
}

TEST(ExperimentFlags, FlagValueOrder) {
  struct Case {
    const char* text;
    platform::Value expected;
  };
  // Rows that set several value fields pin the reading order: int wins over string, double wins
  // over string and bool, and string wins over bool. No row sets int and double together, so their
  // order is not fixed here.
  std::vector<Case> cases = {
      {"name: \"f\" int_value: 5 string_value: \"s\"", platform::Value(5)},
      {"name: \"f\" bool_value: true", platform::Value(true)},
      {"name: \"f\" double_value: 1.5 string_value: \"s\" bool_value: true", platform::Value(1.5)},
      {"name: \"f\" string_value: \"s\" bool_value: false", platform::Value("s")},
      {"name: \"f\"", platform::Value()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto flag = flagFromText(c.text);
    ASSERT_TRUE(flag);
    platform::Value v = MSRPBFlagValue(flag.get());
    EXPECT_EQ(v, c.expected);
    // The kind is compared as well, so that a value equal across kinds, should equality allow
    // that, could not hide a changed type.
    EXPECT_EQ(v.kind(), c.expected.kind());
  }
  // A null flag reads as nil, the same answer as a flag that has a name but no value.
  EXPECT_TRUE(MSRPBFlagValue(nullptr).isNil());
}

TEST(ExperimentFlags, FlagWithNameAndValue) {
  test::MonitorCapture capture;
  struct Case {
    platform::Value name;
    platform::Value value;
    const char* wire;  // protoc's text of the flag; nullptr for a refusal
    // Read for refusals; accepted rows carry 0 and are checked for an empty log instead.
    std::int64_t code;
  };
  // A bool is stored as int_value 1 or 0, so a flag made from true reads back as the number 1.
  // Refusals differ by cause: a nil name gives 850000, a name that is not a string 850001, and an
  // array as value 850002.
  std::vector<Case> cases = {
      {"f", 1.5, "name: \"f\"\ndouble_value: 1.5\n", 0},
      {"f", true, "name: \"f\"\nint_value: 1\n", 0},
      {"f", false, "name: \"f\"\nint_value: 0\n", 0},
      {"f", 7, "name: \"f\"\nint_value: 7\n", 0},
      {"f", "on", "name: \"f\"\nstring_value: \"on\"\n", 0},
      {platform::Value(), 1, nullptr, 850000},
      {platform::Value(3), 1, nullptr, 850001},
      {"f", platform::Array{platform::Value(1)}, nullptr, 850002},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.description());
    auto flag = MSRPBFlagWithNameAndValue(c.name, c.value);
    // Taken once per case, so the lines belong to this call alone.
    auto lines = capture.sink->take();
    if (!c.wire) {
      EXPECT_FALSE(flag);
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].code, c.code);
      EXPECT_EQ(lines[0].level, 1);
      continue;
    }
    ASSERT_TRUE(flag);
    EXPECT_TRUE(lines.empty());
    auto bytes = flag->protoBuffer();
    ASSERT_TRUE(bytes);
    EXPECT_EQ(test::protocDecode("Flag", *bytes), c.wire);
  }
}

TEST(ExperimentAnswer, SnapshotsWinAndStatusesStillGiveErrors) {
  // Because a top-level snapshot is present, "direct" is the single snapshot returned, although
  // "other" and "fine" carry their own. The statuses are still read: "other" and "seven" give
  // errors, status 0 gives none, and the entry with status 1 but no name adds none, which leaves
  // two.
  auto bytes = test::protocEncode("ExperimentResponse", R"(
    snapshots { sdk_name: "direct" experiments { experiment_id: 4 flags { name: "a" int_value: 1 } } }
    sdk_responses { sdk_name: "other" status: 3 snapshot { sdk_name: "other" } }
    sdk_responses { sdk_name: "seven" status: 7 }
    sdk_responses { sdk_name: "fine" status: 0 snapshot { sdk_name: "fine" } }
    sdk_responses { status: 1 }
  )");
  auto response = MSRPBExperimentResponse::initWithBuffer(bytes);
  ASSERT_TRUE(response);
  MSRExperimentAnswer answer = MSRReadExperimentResponse(*response);
  ASSERT_EQ(answer.snapshots.size(), 1u);
  EXPECT_EQ(answer.snapshots[0].sdkName, "direct");
  ASSERT_EQ(answer.snapshots[0].experiments.size(), 1u);
  EXPECT_EQ(answer.snapshots[0].experiments[0].experimentID, 4);
  ASSERT_EQ(answer.snapshots[0].experiments[0].flags.count("a"), 1u);
  EXPECT_EQ(MSRPBFlagValue(answer.snapshots[0].experiments[0].flags.at("a").get()), platform::Value(1));
  ASSERT_EQ(answer.errors.size(), 2u);
  // Status 3 becomes -4 here and status 2 becomes -3 in the next test, while status 7 becomes -1.
  EXPECT_EQ(answer.errors.at("other").code, -4);
  EXPECT_EQ(answer.errors.at("other").domain, kMSRExperimentErrorDomain);
  EXPECT_EQ(answer.errors.at("seven").code, -1);
  EXPECT_FALSE(answer.errors.count("fine"));
}

TEST(ExperimentAnswer, AnswersGiveSnapshotsWithTheirNames) {
  // Without top-level snapshots the answers supply them. An outer name replaces the inner one, an
  // empty outer name leaves "own" in place, and an entry with neither name yields no snapshot. The
  // last entry has a status and no snapshot, so four entries give two snapshots and an error.
  auto bytes = test::protocEncode("ExperimentResponse", R"(
    sdk_responses { sdk_name: "renamed" snapshot { sdk_name: "old" experiments { } } }
    sdk_responses { sdk_name: "" snapshot { sdk_name: "own" } }
    sdk_responses { sdk_name: "" snapshot { } }
    sdk_responses { sdk_name: "none" status: 2 }
  )");
  auto response = MSRPBExperimentResponse::initWithBuffer(bytes);
  ASSERT_TRUE(response);
  MSRExperimentAnswer answer = MSRReadExperimentResponse(*response);
  ASSERT_EQ(answer.snapshots.size(), 2u);
  EXPECT_EQ(answer.snapshots[0].sdkName, "renamed");
  // The new name must be written into the message too, not just into sdkName, or the two would
  // disagree.
  EXPECT_EQ(MSRPBGetString(*answer.snapshots[0].message, kMSRPBSnapshotSdkName), "renamed");
  ASSERT_EQ(answer.snapshots[0].experiments.size(), 1u);
  // An experiment without an ID is kept and reads as 0.
  EXPECT_EQ(answer.snapshots[0].experiments[0].experimentID, 0);
  EXPECT_EQ(answer.snapshots[1].sdkName, "own");
  EXPECT_EQ(answer.errors.at("none").code, -3);
}

TEST(ExperimentRequest, ClientPropertyAndRequestShape) {
  test::MonitorCapture capture;
  MSRSDKPropertyFacts facts;
  facts.sdkName = "app_measurement";
  facts.sdkVersion = 80901;
  facts.appInstanceID = "instance";
  // "b" is set in both dictionaries and the dynamic value must win. It is also added before "a",
  // while the expected text below lists "a" first, so the output order does not follow insertion.
  facts.customProperties.set("b", "static");
  facts.customProperties.set("a", "static-a");
  facts.dynamicProperties.set("b", "dynamic");
  auto client = MSRMakeClientProperty(facts);
  ASSERT_TRUE(client);
  // MD5 digests computed independently (md5sum).
  EXPECT_EQ(MSRPBGetString(*client, kMSRPBClientDiversionID), "6762072885691c8664cce816a684b289");
  EXPECT_EQ(MSRDiversionID("abc", "sdk"), "92d25fa11d7ba52bd374ce2f91256f3b");
  // A diversion key wins over the app instance ID.
  facts.diversionKey = "abc";
  // With this name and the key "abc" the facts must give the digest just checked for
  // MSRDiversionID. The client built earlier is unaffected by these edits and still goes into the
  // request as "app_measurement".
  facts.sdkName = "sdk";
  EXPECT_EQ(MSRPBGetString(*MSRMakeClientProperty(facts), kMSRPBClientDiversionID), "92d25fa11d7ba52bd374ce2f91256f3b");

  platform::DeviceInfo device;
  device.hardwareModel = "Pelloran9,2";
  device.systemVersion = "17.5";
  // Upper case on purpose: the app property must carry "en-gb".
  device.preferredLanguages = {"EN-GB"};
  auto app = MSRMakeAppProperty(device, "com.example.app", true);
  auto request = MSRMakeExperimentRequest(*app, {client});
  auto bytes = request->protoBuffer();
  ASSERT_TRUE(bytes);
  std::string expected = "app_property {\n  platform: \"ios\"\n  os_version: \"17.5\"\n  device_model: \"Pelloran9,2\"\n"
                         "  language: \"en-gb\"\n  bundle_id: \"com.example.app\"\n  from_app_store: true\n"
                         "  library_version: 10000\n}\n"
                         "client_properties {\n  sdk_name: \"app_measurement\"\n  diversion_id: \"" +
                         *MSRPBGetString(*client, kMSRPBClientDiversionID) +
                         "\"\n  sdk_version: 80901\n"
                         "  custom_properties {\n    name: \"a\"\n    value: \"static-a\"\n  }\n"
                         "  custom_properties {\n    name: \"b\"\n    value: \"dynamic\"\n  }\n}\n";
  EXPECT_EQ(test::protocDecode("ExperimentRequest", *bytes), expected);

  // No property yields a client: no tag 2 at all.
  auto empty = MSRMakeExperimentRequest(*app, {});
  auto emptyBytes = empty->protoBuffer();
  ASSERT_TRUE(emptyBytes);
  // Raw decoding indents nested fields, so a newline directly before the tag matches top-level
  // fields alone. The app property is tag 1 and is printed first, so a tag 2 would have that
  // newline before it.
  EXPECT_EQ(test::protocDecodeRaw(*emptyBytes).find("\n2 {"), std::string::npos);

  // No key at all: no client property, 860001.
  MSRSDKPropertyFacts noKey;
  noKey.sdkName = "sdk";
  // Drops whatever the steps above logged, so that the single line expected below comes from the
  // refusal.
  capture.sink->take();
  EXPECT_FALSE(MSRMakeClientProperty(noKey));
  auto lines = capture.sink->take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].code, 860001);
  EXPECT_EQ(lines[0].message, "Diversion key is empty");
}

TEST(ExperimentRequest, DecodedWithoutTagOneHasNoAppProperty) {
  auto bytes = test::protocEncode("ExperimentRequest", "client_properties { sdk_name: \"x\" }");
  auto request = MSRPBExperimentRequest::initWithBuffer(bytes);
  ASSERT_TRUE(request);
  EXPECT_FALSE(MSRPBHasField(*request, kMSRPBRequestAppProperty));
  // The typed getter must return null for an absent message rather than an empty one.
  EXPECT_FALSE(MSRPBGetMessage<MSRPBAppProperty>(*request, kMSRPBRequestAppProperty));
}

}  // namespace
}  // namespace analytics
