// The stand-in measurement service on its own: a batch written byte by byte and posted gzip-compressed,
// the switched answers as an HTTP client sees them, and the configuration answer checked with protoc's
// raw decoder.
#include "tools/service-server/measurement_endpoint.h"

#include <gtest/gtest.h>
#include <httplib.h>


#include "tests/support/wire_tools.h"
#include "tools/service-server/service_server.h"

namespace serviceserver {
namespace {

// Sends hand-encoded measurement batches and configuration requests to a running service server,
// then compares the HTTP answers with the server's own log of them. The encoding helpers build up
// from varints to fields to a whole bundle, and a batch is bundles repeated in field 1. Upload
// answers come from a queue of statuses, while configuration answers come from a fixture stored by
// app ID and can be overridden by a behaviour.
std::string varint(std::uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    // The cast keeps the low eight bits: seven bits of value plus the continuation bit. For
    // example, 360 gives 0xE8 and then 0x02.
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
  return out;
}
std::string bytesField(int number, const std::string& bytes) {
  return varint(static_cast<std::uint64_t>(number) << 3 | 2) + varint(bytes.size()) + bytes;
}
// Wire type 0 adds nothing to the shifted number. Field 45 has the tag 360, which takes two bytes,
// so a one-byte tag would not do here.
std::string varintField(int number, std::uint64_t v) { return varint(static_cast<std::uint64_t>(number) << 3) + varint(v); }

// One bundle: app ID (field 14), start (5), upload time (4), one event with an int and a string param.
std::string bundle(const std::string& appID) {
  std::string param1 = bytesField(1, "_sr") + varintField(3, 10);
  std::string param2 = bytesField(1, "item") + bytesField(2, "book");
  // Field 1 of the event appears twice, once for each parameter. Fields 3 and 4 are read back as
  // the event's timestamp and its previous timestamp.
  std::string event = bytesField(1, param1) + bytesField(1, param2) + bytesField(2, "level_up") +
                      varintField(3, 1'700'000'000'123) + varintField(4, 1'699'999'999'000);
  // Field 45 is repeated by writing it twice, unpacked; the reader has to collect both values, in
  // order, as experimentIDs.
  return bytesField(2, event) + varintField(4, 1'700'000'001'000) + varintField(5, 1'700'000'000'123) +
         bytesField(14, appID) + varintField(45, 7) + varintField(45, 9);
}

class MeasurementEndpointTest : public testing::Test {
 protected:
  void SetUp() override { server.start(); }
  void TearDown() override { server.stop(); }
  httplib::Result post(const std::string& body) {
    httplib::Client client(server.baseURL());
    client.set_decompress(false);
    httplib::Headers headers{{"Content-Encoding", "gzip"}};
    return client.Post("/a", headers, testsupport::gzipBytes(body), "application/x-www-form-urlencoded");
  }
  ServiceServer server;
};

TEST_F(MeasurementEndpointTest, BatchesAreDecodedAndAnsweredAsSwitched) {
  // Each upload takes the next queued entry. After the three entries are used up, the last two
  // posts get the default, 204.
  server.measurement().queueUploadStatuses({200, 503, MeasurementEndpoint::kDropConnection});
  const std::string batch = bytesField(1, bundle("1:1:ios:a")) + bytesField(1, bundle("1:2:ios:b"));
  struct Case {
    int status;  // 0: no answer
  };
  const Case cases[] = {{200}, {503}, {0}, {204}, {204}};
  for (const auto& c : cases) {
    auto result = post(batch);
    if (c.status == 0) {
      // A dropped connection may show up as no result or as a result with an empty body, so either
      // is accepted.
      EXPECT_TRUE(!result || result->body.empty());
    } else {
      ASSERT_TRUE(result);
      EXPECT_EQ(result->status, c.status);
    }
  }
  auto batches = server.measurement().batches();
  // The batches answered with 503 or with a dropped connection are logged too, so all five posts
  // are counted.
  ASSERT_EQ(batches.size(), 5u);
  const auto& b = batches[0];
  EXPECT_TRUE(b.decoded);
  EXPECT_TRUE(b.gzipBody);
  ASSERT_EQ(b.bundles.size(), 2u);
  EXPECT_EQ(b.bundles[0].stringField(14), std::optional<std::string>("1:1:ios:a"));
  EXPECT_EQ(b.bundles[1].stringField(14), std::optional<std::string>("1:2:ios:b"));
  EXPECT_EQ(b.bundles[0].int64Field(4), std::optional<std::int64_t>(1'700'000'001'000));
  EXPECT_EQ(b.bundles[0].experimentIDs, (std::vector<std::uint64_t>{7, 9}));
  ASSERT_EQ(b.bundles[0].events.size(), 1u);
  const auto& e = b.bundles[0].events[0];
  EXPECT_EQ(e.name, "level_up");
  EXPECT_EQ(e.timestampMillis, std::optional<std::int64_t>(1'700'000'000'123));
  EXPECT_EQ(e.previousTimestampMillis, std::optional<std::int64_t>(1'699'999'999'000));
  EXPECT_EQ(e.intParams.at("_sr"), 10);
  EXPECT_EQ(e.stringParams.at("item"), "book");
  // The logged bytes are the bundle's contents alone, without the tag and length that wrapped it
  // in the batch.
  EXPECT_EQ(b.bundles[0].bytes, bundle("1:1:ios:a"));
}

TEST_F(MeasurementEndpointTest, UnreadableBatchesAreRefused) {
  // Tag 0x0a opens field 1, but both length bytes have the continuation bit set, so the length
  // never ends. The batch is still logged, marked as not decoded.
  auto result = post(std::string("\x0a\xff\xff", 3));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 400);
  auto batches = server.measurement().batches();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_FALSE(batches[0].decoded);
}

TEST_F(MeasurementEndpointTest, ConfigurationIsConditionalAndSwitchable) {
  ConfigFixture fixture;
  fixture.version = 3;
  fixture.settings = {{"measurement.upload.interval", "7200"}};
  // The empty third value leaves its field out of the answer: the decoded text checked below goes
  // from field 2 straight to field 4.
  fixture.eventConfigs = {{"banned", true, std::nullopt, 10}};
  server.measurement().setConfig("1:1:ios:a", fixture);
  httplib::Client client(server.baseURL());

  auto first = client.Get("/config/app/1:1:ios:a?app_instance_id=X&platform=ios&runtime_version=0&vov_version=80901");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->get_header_value("Last-Modified"), fixture.lastModified);
  const std::string text = testsupport::protocDecodeRaw(first->body);
  // Searching backwards from position 0 can match only at the start, so this checks that the
  // version is the first field.
  EXPECT_EQ(text.rfind("1: 3\n", 0), 0u) << text;
  // The literal is split because a hexadecimal escape takes in every hex digit after it: "\x09"
  // directly followed by "1" would be read as a single escape.
  EXPECT_NE(first->body.find(std::string("\x12\x09") + "1:1:ios:a"), std::string::npos);  // field 2, 9 bytes
  EXPECT_NE(text.find("1: \"measurement.upload.interval\"\n  2: \"7200\""), std::string::npos) << text;
  EXPECT_NE(text.find("1: \"banned\"\n  2: 1\n  4: 10"), std::string::npos) << text;

  // Sending back the fixture's own date means nothing has changed, so the answer is 304.
  auto second = client.Get("/config/app/1:1:ios:a", {{"If-Modified-Since", fixture.lastModified}});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 304);
  auto unknown = client.Get("/config/app/1:9:ios:z");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
  // The path still asks for 1:1:ios:a, but the answer must now carry the app ID given here.
  server.measurement().setConfigBehaviour({0, std::string("1:9:ios:z"), std::nullopt});
  auto foreign = client.Get("/config/app/1:1:ios:a");
  ASSERT_TRUE(foreign);
  EXPECT_NE(foreign->body.find(std::string("\x12\x09") + "1:9:ios:z"), std::string::npos);
  server.measurement().setConfigBehaviour({503, std::nullopt, std::nullopt});
  auto busy = client.Get("/config/app/1:1:ios:a");
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 503);

  auto requests = server.measurement().configRequests();
  // The 304, 404 and 503 answers are logged as well as the two with a body.
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0].appID, "1:1:ios:a");
  const std::vector<std::pair<std::string, std::string>> query = {
      {"app_instance_id", "X"}, {"platform", "ios"}, {"runtime_version", "0"}, {"vov_version", "80901"}};
  EXPECT_EQ(requests[0].query, query);
  EXPECT_FALSE(requests[0].ifModifiedSince);
  EXPECT_EQ(requests[1].ifModifiedSince, std::optional<std::string>(fixture.lastModified));
}

}  // namespace
}  // namespace serviceserver
