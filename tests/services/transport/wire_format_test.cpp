// The upload request's bytes checked by protoc's raw decoder, gzip checked by inflating, the response
// decoder on good and broken bytes, and the HTTP request's headers.
#include "services/transport/wire_format.h"

#include <gtest/gtest.h>
#include <string>

#include "platform/system/device.h"
#include "platform/system/system_log.h"
#include "tests/support/wire_tools.h"

namespace services {
namespace {

// Builds telemetry events, pushes them through the wire format functions and checks the resulting
// bytes with independent tools, so an encoder fault cannot hide behind a matching decoder fault.
// makeEvent supplies events with a payload and a clock snapshot; the fixture fixes the device
// facts that end up in the client description and resets them afterwards. The later tests cover
// compression, the upload response, the HTTP request and the refusal of oversized values. Messages
// that own memory are released by hand after use, on failed decodes as well.
std::shared_ptr<TLMEvent> makeEvent(const std::string& mappingID, std::string payload, std::int64_t millis,
                                    std::int64_t offset, std::int64_t uptimeNanos) {
  auto event = TLMEvent::initWithMappingID(mappingID, TLMTargetFLL);
  event->setSerializedDataObjectBytes(platform::Data(payload.begin(), payload.end()));
  event->setClockSnapshot(std::make_shared<TLMClock>(millis, offset, 0, uptimeNanos));
  return event;
}

class WireFormatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::DeviceInfo info;
    info.systemVersion = "17.4.1";
    info.countryCode = "";
    info.hardwareModel = "Pelloran9,9";
    platform::DeviceInfo::setCurrent(info);
  }
  void TearDown() override { platform::DeviceInfo::reset(); }
};

TEST_F(WireFormatTest, TwoMappingIDsGiveTwoLogSourceRequestsWithEveryRecordField) {
  // Three events share two mapping IDs, so grouping must yield two log source requests. The values
  // also cover a negative offset, a zero offset and an empty payload.
  const TLMCEvents events = {makeEvent("1206", "crash", 1700000000123, -18000, 5'000'000'000),
                             makeEvent("137", "core", 1700000000456, 3600, 7'000'000'000),
                             makeEvent("137", "", 1700000000789, 0, 9'000'000'000)};
  const platform::Data bytes = TLMCConstructRequestProtoWithEvents(events);
  const std::string text = testsupport::protocDecodeRaw(std::string(bytes.begin(), bytes.end()));

  // Mapping IDs in ascending text order: "1206" before "137".
  const auto first = text.find("2: 1206");
  const auto second = text.find("2: 137");
  ASSERT_NE(first, std::string::npos) << text;
  ASSERT_NE(second, std::string::npos) << text;
  EXPECT_LT(first, second);
  // Client description: type 15 with the Apple facts; missing country left out, nil bundle ID empty.
  EXPECT_NE(text.find("1: 15"), std::string::npos) << text;
  EXPECT_NE(text.find("3: \"17\""), std::string::npos) << text;
  EXPECT_NE(text.find("4: \"17.4.1\""), std::string::npos) << text;
  EXPECT_NE(text.find("7: \"Pelloran9,9\""), std::string::npos) << text;
  EXPECT_NE(text.find("8: \""), std::string::npos) << text;
  EXPECT_NE(text.find("11: \"\""), std::string::npos) << text;
  // The leading newline and six spaces tie the search to the nesting depth of the device facts. A
  // bare "6: " would also hit the payload field of the records, which sits two spaces further
  // left.
  EXPECT_EQ(text.find("\n      6: "), std::string::npos) << "no country field:\n" << text;
  // Records: time, payload (empty when none), zigzag offset (-18000 -> 35999), uptime in ms.
  EXPECT_NE(text.find("1: 1700000000123"), std::string::npos) << text;
  EXPECT_NE(text.find("6: \"crash\""), std::string::npos) << text;
  EXPECT_NE(text.find("15: 35999"), std::string::npos) << text;
  EXPECT_NE(text.find("17: 5000"), std::string::npos) << text;
  // Zigzag doubles a non-negative value, so 3600 becomes 7200, while a negative n becomes 2 * |n|
  // - 1.
  EXPECT_NE(text.find("15: 7200"), std::string::npos) << text;
  // An empty payload and a zero offset must still be written as fields rather than dropped as
  // defaults.
  EXPECT_NE(text.find("6: \"\""), std::string::npos) << text;
  EXPECT_NE(text.find("15: 0"), std::string::npos) << text;
  // No custom bytes: no event code and no network information.
  EXPECT_EQ(text.find("\n    11: "), std::string::npos) << text;
  EXPECT_EQ(text.find("23 {"), std::string::npos) << text;
  // Request time and uptime on each log source request.
  std::size_t count = 0;
  // Two spaces of indent select field 4 directly inside a log source request; the system version
  // is also a field 4 but lies deeper, so it is not counted.
  for (auto at = text.find("\n  4: "); at != std::string::npos; at = text.find("\n  4: ", at + 1)) ++count;
  EXPECT_EQ(count, 2u) << text;
}

TEST_F(WireFormatTest, CustomBytesGiveEventCodeAndNetworkInformation) {
  auto event = makeEvent("137", "x", 1, 0, 0);
  event->setEventCode(42);
  // has type, type 1; has subtype, subtype 7 (little-endian record).
  event->setNetworkConnectionInfoData(platform::Data{1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 7, 0, 0, 0});
  const platform::Data encoded = TLMCConstructRequestProtoWithEvents({event});
  const std::string text = testsupport::protocDecodeRaw(std::string(encoded.begin(), encoded.end()));
  EXPECT_NE(text.find("11: 42"), std::string::npos) << text;
  // Matching the braces, indent and both subfields in one string proves that the type and subtype
  // sit inside field 23 and not elsewhere in the record.
  EXPECT_NE(text.find("23 {\n      1: 1\n      2: 7\n"), std::string::npos) << text;
}

TEST_F(WireFormatTest, NoEventsEncodeToNothing) {
  EXPECT_TRUE(TLMCConstructRequestProtoWithEvents({}).empty());
}

TEST(CompressionTest, GzipRoundTripsAndTinyBodiesGrow) {
  // Empty input gives no value at all, not a gzip stream of zero bytes.
  EXPECT_FALSE(TLMCCompressionHelper::gzippedData({}).has_value());
  platform::Data big(20000);
  // A cycle of 97 byte values repeats about 206 times in 20000 bytes, so deflate has plenty to
  // match and the size check below is sure to hold.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i % 97);
  const auto zipped = TLMCCompressionHelper::gzippedData(big);
  ASSERT_TRUE(zipped);
  EXPECT_TRUE(TLMCCompressionHelper::isGzipped(*zipped));
  EXPECT_LT(zipped->size(), big.size());
  EXPECT_EQ(testsupport::gunzipBytes(std::string(zipped->begin(), zipped->end())), std::string(big.begin(), big.end()));

  const platform::Data tiny{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  const auto tinyZipped = TLMCCompressionHelper::gzippedData(tiny);
  ASSERT_TRUE(tinyZipped);
  // A gzip header and trailer take 18 bytes by themselves, so ten bytes of input cannot shrink.
  EXPECT_GE(tinyZipped->size(), tiny.size());
  EXPECT_EQ(testsupport::gunzipBytes(std::string(tinyZipped->begin(), tinyZipped->end())),
            std::string(tiny.begin(), tiny.end()));
  EXPECT_FALSE(TLMCCompressionHelper::isGzipped(tiny));
  // One byte is only half of the two-byte gzip signature, so the check has to look at the length
  // before the second byte.
  EXPECT_FALSE(TLMCCompressionHelper::isGzipped(platform::Data{0x1F}));
}

TEST(UploadResponseTest, DecodesWaitAndReportsBrokenBytes) {
  struct Case {
    platform::Data bytes;
    bool ok;
    bool hasWait;
    std::int64_t wait;
  };
  // The first case by hand: 0x08 is field 1 as a varint, and E0 D4 03 carries 0x60 + 0x54 * 128 +
  // 3 * 16384 = 96 + 10752 + 49152 = 60000.
  const Case cases[] = {
      {{0x08, 0xE0, 0xD4, 0x03}, true, true, 60000},  // field 1 = 60000
      {{}, true, false, 0},                           // empty body: no wait
      // field 3 with one override entry and a fingerprint, then field 1 = 5
      {{0x1A, 0x08, 0x0A, 0x04, 0x10, 0x02, 0x18, 0x01, 0x10, 0x09, 0x08, 0x05}, true, true, 5},
      {{0x08}, false, false, 0},                      // truncated varint
      {{0x1A, 0x05, 0x0A}, false, false, 0},          // length beyond the end
  };
  for (const auto& c : cases) {
    // A fresh error for each case keeps a failure from showing up in the next one.
    platform::Error error;
    tlmc_UploadResponse response = TLMCParseUploadResponse(c.bytes, &error);
    EXPECT_EQ(!error.isSet(), c.ok);
    EXPECT_EQ(response.has_next_request_wait_millis, c.hasWait);
    EXPECT_EQ(response.next_request_wait_millis, c.wait);
    if (!c.ok) {
      EXPECT_EQ(error.domain, "NSURLErrorDomain");
      EXPECT_EQ(error.code, -1);
      EXPECT_TRUE(error.userInfo["nanopb error:"].isString());
      // The last case breaks inside field 3, yet the response must not report that field as
      // present.
      EXPECT_FALSE(response.has_tier_overrides);
    }
    // Runs for failed decodes too, so a response must be fit for release whatever the parser
    // returned.
    TLMCRelease(response);
  }
}

TEST(UploadRequestTest, HeadersPerTargetAndBody) {
  const auto url = *platform::URL::URLWithString("http://127.0.0.1:1/v1/direrov/legacy/batchlog");
  // An empty body yields no request.
  EXPECT_FALSE(TLMCConstructRequest(url, TLMTargetFLL, {}, std::nullopt).has_value());

  const platform::Data raw{1, 2, 3};
  const auto plain = TLMCConstructRequest(url, TLMTargetCCT, raw, std::nullopt);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->HTTPMethod(), "POST");
  EXPECT_EQ(plain->valueForHTTPHeaderField("Content-Type"), "application/x-protobuf");
  EXPECT_EQ(plain->valueForHTTPHeaderField("Accept-Encoding"), "gzip");
  EXPECT_FALSE(plain->valueForHTTPHeaderField("Content-Encoding"));
  EXPECT_FALSE(plain->valueForHTTPHeaderField("X-Goog-Api-Key"));
  EXPECT_EQ(plain->valueForHTTPHeaderField("User-Agent"), "datatransport/9.1.2 cctsupport/9.1.2 apple/");
  EXPECT_EQ(plain->HTTPBody(), raw);

  // These four bytes are not a complete gzip stream. Content-Encoding must therefore follow from
  // the leading bytes of the body, with no flag from the caller and no trial inflate.
  const platform::Data zipped{0x1F, 0x8B, 8, 0};
  const auto keyed = TLMCConstructRequest(url, TLMTargetFLL, zipped, std::string("key"));
  ASSERT_TRUE(keyed);
  EXPECT_EQ(keyed->valueForHTTPHeaderField("Content-Encoding"), "gzip");
  EXPECT_EQ(keyed->valueForHTTPHeaderField("X-Goog-Api-Key"), "key");
  EXPECT_TRUE(keyed->isCredentialHeaderField("X-Goog-Api-Key"));
  EXPECT_EQ(keyed->valueForHTTPHeaderField("User-Agent"), "datatransport/9.1.2 fllsupport/9.1.2 apple/");

  // 999 has no name of its own and falls back to "unknown".
  const std::pair<std::int64_t, const char*> names[] = {
      {1000, "cct"}, {1001, "fll"}, {1002, "csh"}, {1003, "int"}, {999, "unknown"}};
  for (const auto& [target, name] : names) EXPECT_EQ(TLMCTargetShortName(target), name);
}

TEST_F(WireFormatTest, AValueTooLongForItsBlockIsRefusedNotCut) {
  // Past the block's 32-bit length the value is refused before anything is read or allocated.
  const char byte = 'x';
  const pb_callback_t refused = TLMCBytesField(&byte, kTLMCMaxBytesLength + 1);
  EXPECT_TRUE(TLMCFieldRefused(refused));
  EXPECT_EQ(TLMCBytesFieldBlock(refused), nullptr);

  tlmc_BatchUploadRequest request = TLMCBuildBatchUploadRequest({{"137", {makeEvent("137", "core", 1, 0, 0)}}});
  auto* source = TLMCRepeatedElement<tlmc_LogSourceRequest>(request.log_request, 0);
  ASSERT_NE(source, nullptr);
  auto* record = TLMCRepeatedElement<tlmc_EventRecord>(source->log_event, 0);
  ASSERT_NE(record, nullptr);
  const TLMCBytesBlock* payload = TLMCBytesFieldBlock(record->source_extension);
  ASSERT_NE(payload, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(payload->bytes()), payload->size), "core");
  // The record's contents are released before source_extension is overwritten, because the field
  // is what leads to the "core" block.
  TLMCReleaseMessage(tlmc_EventRecord_fields, record);
  record->source_extension = refused;

  platform::SystemLog::setWritesToStandardError(false);
  platform::SystemLog::startCapture();
  const platform::Data bytes = TLMCSerializeBatchUploadRequest(request);
  const auto lines = platform::SystemLog::capturedLines();
  platform::SystemLog::stopCapture();
  // The log settings are shared by the process, so they are restored before the assertions; a
  // failing ASSERT returns from the test at once.
  platform::SystemLog::setWritesToStandardError(true);
  TLMCRelease(request);
  // One refused field empties the whole result, so no partial batch comes out, and the reason is
  // logged exactly once.
  EXPECT_TRUE(bytes.empty());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, std::string("[ZedodeZoveDodoradar][I-TLM001006] Error in nanopb encoding for size: ") +
                               kTLMCBytesRefused);
}

TEST(LogSourceTest, MappingIDIntegerValue) {
  // Leading digits count and parsing stops at the first other character, so "12x" gives 12 and
  // "abc" gives 0. A value above the 32-bit range is held at INT32_MAX instead of wrapping.
  const std::pair<const char*, std::int32_t> cases[] = {
      {"137", 137}, {"1206", 1206}, {"abc", 0}, {"12x", 12}, {"-5", -5}, {"99999999999", INT32_MAX}};
  for (const auto& [text, value] : cases) EXPECT_EQ(TLMCLogSourceFromMappingID(text), value) << text;
}

}  // namespace
}  // namespace services
