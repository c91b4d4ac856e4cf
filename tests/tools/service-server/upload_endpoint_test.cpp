// The stand-in upload endpoint over loopback: bodies built by the transport's wire format (raw and
// gzip) read back field by field by the server's own reader, the API key rule per target, the switched
// answers, and malformed bodies.
#include "tools/service-server/upload_endpoint.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include "services/transport/wire_format.h"
#include "tools/service-server/service_server.h"
#include "tools/service-server/wire_reader.h"

namespace serviceserver {
namespace {

constexpr const char* kKey = "AIzaTestKeyForUploads0123456789abcdefgh";
constexpr const char* kFLLPath = "/1001/v1/direrov/legacy/batchlog";

std::shared_ptr<services::TLMEvent> makeEvent(const std::string& mappingID, const std::string& payload,
                                              std::int64_t millis, std::int64_t offset) {
  auto event = services::TLMEvent::initWithMappingID(mappingID, services::TLMTargetFLL);
  event->setSerializedDataObjectBytes(platform::Data(payload.begin(), payload.end()));
  event->setClockSnapshot(std::make_shared<services::TLMClock>(millis, offset, 0, 3'000'000'000));
  return event;
}

class UploadEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerOptions options;
    options.apiKey = kKey;
    server_ = std::make_unique<ServiceServer>(options);
    server_->start();
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
    client_->set_decompress(false);
  }

  // Posts `body` with the transport's own request headers.
  httplib::Result post(const std::string& path, std::int64_t target, const platform::Data& body,
                       const std::optional<std::string>& key) {
    auto request = services::TLMCConstructRequest(*platform::URL::URLWithString(server_->baseURL() + path), target,
                                                  body, key);
    EXPECT_TRUE(request);
    httplib::Headers headers;
    for (const char* name : {"Content-Encoding", "User-Agent", "X-Goog-Api-Key", "Accept-Encoding"}) {
      if (auto value = request->valueForHTTPHeaderField(name)) headers.emplace(name, *value);
    }
    const auto& bytes = *request->HTTPBody();
    return client_->Post(path, headers, std::string(bytes.begin(), bytes.end()), "application/x-protobuf");
  }

  std::unique_ptr<ServiceServer> server_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(UploadEndpointTest, GzipAndRawBatchesAreReadFieldByField) {
  const services::TLMCEvents events = {makeEvent("137", "core", 1700000000001, -18000),
                                       makeEvent("1206", "\x1a\x05" "crash", 1700000000002, 3600),
                                       makeEvent("137", "", 1700000000003, 0)};
  const platform::Data encoded = services::TLMCConstructRequestProtoWithEvents(events);
  const auto zipped = services::TLMCCompressionHelper::gzippedData(encoded);
  ASSERT_TRUE(zipped);
  ASSERT_LT(zipped->size(), encoded.size());
  auto result = post(kFLLPath, 1001, *zipped, std::string(kKey));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
  EXPECT_TRUE(result->body.empty());

  const auto uploads = server_->uploads().uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].contentEncoding, "gzip");
  EXPECT_EQ(uploads[0].apiKey, APIKeyCheck::Matching);
  EXPECT_EQ(uploads[0].userAgent, "datatransport/9.1.2 fllsupport/9.1.2 apple/");
  ASSERT_TRUE(uploads[0].decoded);
  ASSERT_EQ(uploads[0].logSources.size(), 2u);
  for (const auto& source : uploads[0].logSources) {
    EXPECT_EQ(source.clientType, 15);
    EXPECT_TRUE(source.requestTimeMs && source.requestUptimeMs);
    for (std::uint32_t field : {3u, 4u, 7u, 8u, 11u}) EXPECT_TRUE(source.appleClient.count(field)) << field;
  }

  const auto core = server_->uploads().eventsForLogSource(137);
  ASSERT_EQ(core.size(), 2u);
  EXPECT_EQ(core[0].payload, "core");
  EXPECT_EQ(core[0].eventTimeMs, 1700000000001);
  EXPECT_EQ(core[0].timezoneOffsetSeconds, -18000);
  EXPECT_EQ(core[0].uptimeMs, 3000);
  EXPECT_EQ(core[0].fields, (std::set<std::uint32_t>{1, 6, 15, 17}));
  EXPECT_EQ(core[1].payload, "");
  EXPECT_EQ(core[1].fields, (std::set<std::uint32_t>{1, 6, 15, 17}));
  const auto crash = server_->uploads().eventsForLogSource(1206);
  ASSERT_EQ(crash.size(), 1u);
  EXPECT_EQ(crash[0].timezoneOffsetSeconds, 3600);

  // A body that is not gzip travels raw, without the header.
  server_->uploads().clear();
  result = post(kFLLPath, 1001, encoded, std::string(kKey));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
  const auto raw = server_->uploads().uploads();
  ASSERT_EQ(raw.size(), 1u);
  EXPECT_FALSE(raw[0].contentEncoding);
  EXPECT_EQ(raw[0].logSources.size(), 2u);
}

TEST_F(UploadEndpointTest, ACrashReportEventThatDoesNotReadAsAReportIsRefusedWhole) {
  // A report's length cut on the way (a field claiming more bytes than follow), and bytes that are no
  // message at all: the batch is answered 400, with the reason, and nothing of it is taken.
  const std::string report = std::string("\x1a\x03" "abc") + "\x52\x80\x02" + std::string(10, 'x');
  for (const std::string& payload : {report, std::string("crash")}) {
    server_->uploads().clear();
    const platform::Data body = services::TLMCConstructRequestProtoWithEvents(
        {makeEvent("137", "core", 1, 0), makeEvent("1206", payload, 2, 0)});
    auto result = post(kFLLPath, 1001, body, std::string(kKey));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 400);
    const auto uploads = server_->uploads().uploads();
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_FALSE(uploads[0].decoded);
    EXPECT_NE(uploads[0].rejection.find("does not read as a crash report"), std::string::npos) << uploads[0].rejection;
    EXPECT_TRUE(server_->uploads().crashReports().empty());
    EXPECT_TRUE(server_->uploads().eventsForLogSource(137).empty());
  }
  // The same report whole is taken.
  server_->uploads().clear();
  const std::string whole = std::string("\x1a\x03" "abc") + "\x52\x0c\x0a\x0a\x0a\x01" "n" "\x12\x05" "bytes";
  auto result = post(kFLLPath, 1001, services::TLMCConstructRequestProtoWithEvents({makeEvent("1206", whole, 2, 0)}),
                     std::string(kKey));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
  const auto reports = server_->uploads().crashReports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].appID, "abc");
  ASSERT_EQ(reports[0].files.size(), 1u);
  EXPECT_EQ(reports[0].files[0].filename, "n");
  EXPECT_EQ(reports[0].files[0].contents, "bytes");
}

TEST_F(UploadEndpointTest, APIKeyRulePerTarget) {
  const platform::Data body = services::TLMCConstructRequestProtoWithEvents({makeEvent("137", "x", 1, 0)});
  struct Case {
    const char* path;
    std::int64_t target;
    std::optional<std::string> key;
    int status;
  };
  const Case cases[] = {
      {"/1000/v0cc/log/batch", 1000, std::nullopt, 200},
      {"/1000/v0cc/log/batch", 1000, std::string(kKey), 400},
      {"/1001/v1/direrov/legacy/batchlog", 1001, std::nullopt, 403},
      {"/1002/v1/direrov/legacy/batchlog", 1002, std::string("wrong"), 403},
      {"/1002/v1/direrov/legacy/batchlog", 1002, std::string(kKey), 200},
      {"/1003/dummy/api/very/long", 1003, std::string(kKey), 200},
      {"/1003/v0cc/log/batch", 1003, std::string(kKey), 404},
      {"/1004/v0cc/log/batch", 1004, std::nullopt, 404},
  };
  for (const auto& c : cases) {
    auto result = post(c.path, c.target, body, c.key);
    ASSERT_TRUE(result) << c.path;
    EXPECT_EQ(result->status, c.status) << c.path << " " << c.key.value_or("(none)");
  }
}

TEST_F(UploadEndpointTest, SwitchedAnswers) {
  const platform::Data body = services::TLMCConstructRequestProtoWithEvents({makeEvent("137", "x", 1, 0)});
  UploadBehaviour overloaded;
  overloaded.status = 503;
  overloaded.retryAfter = "120";
  server_->uploads().setBehaviour(1001, overloaded);
  auto result = post(kFLLPath, 1001, body, std::string(kKey));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 503);
  EXPECT_EQ(result->get_header_value("Retry-After"), "120");

  UploadBehaviour wait;
  wait.waitMillis = 60000;
  server_->uploads().setBehaviour(1001, wait);
  result = post(kFLLPath, 1001, body, std::string(kKey));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
  // The answer decodes with the client's response reader.
  platform::Error error;
  auto response = services::TLMCParseUploadResponse(platform::Data(result->body.begin(), result->body.end()), &error);
  EXPECT_FALSE(error.isSet());
  EXPECT_TRUE(response.has_next_request_wait_millis);
  EXPECT_EQ(response.next_request_wait_millis, 60000);
  services::TLMCRelease(response);
}

TEST_F(UploadEndpointTest, MalformedBodiesAreRefused) {
  const std::pair<std::string, const char*> cases[] = {
      {std::string("\x0a\x05\x10", 3), nullptr},        // length beyond the end
      {std::string("\x0b", 1), nullptr},                // wire type 3
      {std::string("\x1f\x8b\x08\x00", 4), "gzip"},     // truncated gzip
  };
  for (const auto& [body, encoding] : cases) {
    httplib::Headers headers;
    if (encoding) headers.emplace("Content-Encoding", encoding);
    headers.emplace("X-Goog-Api-Key", kKey);
    auto result = client_->Post(kFLLPath, headers, body, "application/x-protobuf");
    ASSERT_TRUE(result);
    EXPECT_GE(result->status, 400);
  }
  auto result = client_->Post(kFLLPath, httplib::Headers{{"X-Goog-Api-Key", kKey}}, "", "text/plain");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 400);
}

TEST(WireReaderTest, FieldsAndZigzag) {
  const auto fields = readWireFields(std::string("\x08\x96\x01\x12\x02hi\x78\xbf\xb2\x04", 11));
  ASSERT_TRUE(fields);
  ASSERT_EQ(fields->size(), 3u);
  EXPECT_EQ((*fields)[0].value, 150u);
  EXPECT_EQ((*fields)[1].bytes, "hi");
  EXPECT_EQ((*fields)[2].number, 15u);
  EXPECT_EQ(zigzagDecode((*fields)[2].value), -36000);
  EXPECT_EQ(zigzagDecode(35999), -18000);
  EXPECT_FALSE(readWireFields(std::string("\x08", 1)));
  EXPECT_EQ(encodeVarintField(1, 60000), std::string("\x08\xe0\xd4\x03", 4));
}

}  // namespace
}  // namespace serviceserver
