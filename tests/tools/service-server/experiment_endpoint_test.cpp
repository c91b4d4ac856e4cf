// The stand-in experiment endpoint on its own: a request written byte by byte, the answer checked with
// protoc's raw decoder, and the switches as an HTTP client sees them.
#include "tools/service-server/experiment_endpoint.h"

#include <gtest/gtest.h>
#include <httplib.h>


#include "tests/support/wire_tools.h"
#include "tools/service-server/service_server.h"

namespace serviceserver {
namespace {

// Posts hand-built, gzip-compressed experiment requests to a running service server and checks
// both the answer and what the server logged. Messages are nested calls of field, which writes the
// tag and the length as one byte each: that holds for field numbers up to 15 and contents up to
// 127 bytes. Snapshots and behaviours are set on server_.experiments() before each post, since the
// answer is built from them.
std::string field(int number, const std::string& bytes) {
  return std::string(1, static_cast<char>((number << 3) | 2)) + static_cast<char>(bytes.size()) + bytes;
}

class ExperimentEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override { server_.start(); }
  void TearDown() override { server_.stop(); }
  // The body is compressed here, so callers pass plain message bytes; the header has to agree with
  // that. A new client for each call keeps a dropped connection from affecting the next post.
  httplib::Result post(const std::string& body) {
    httplib::Client client("127.0.0.1", server_.port());
    client.set_read_timeout(10, 0);
    return client.Post("/sdk-exp", {{"Content-Encoding", "gzip"}}, testsupport::gzipBytes(body),
                       "application/x-www-form-urlencoded");
  }
  ServiceServer server_;
};

TEST_F(ExperimentEndpointTest, ReadsTheRequestAndAnswersTheFixtureOfTheRequestedSDKs) {
  server_.experiments().setSnapshot("sdk", {.experiments = {{12, {{"f", std::int64_t{7}}, {"s", std::string("x")}}}}});
  // No request names "other", so its snapshot must be absent from the answer.
  server_.experiments().setSnapshot("other", {.experiments = {{3, {}}}});
  server_.experiments().setSnapshot("coded", {.experiments = {{4, {{"b", true}}}}, .sdkStatus = 2});
  // The bytes 0x18 0x2a are field 3 as a varint (3 << 3 | 0) with the value 42, read back below as
  // sdkVersion. They are written out because field makes only length-delimited fields.
  const std::string request = field(1, field(1, "ios") + field(5, "com.example")) +
                              field(2, field(1, "sdk") + field(2, "abc") + std::string("\x18\x2a", 2) +
                                           field(5, field(1, "k") + field(2, "v"))) +
                              field(2, field(1, "coded"));
  auto answer = post(request);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);

  auto received = server_.experiments().requests();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_TRUE(received[0].decoded);
  EXPECT_EQ(received[0].contentEncoding, "gzip");
  EXPECT_EQ(received[0].appProperty.at(1), "ios");
  EXPECT_EQ(received[0].appProperty.at(5), "com.example");
  ASSERT_EQ(received[0].clients.size(), 2u);
  EXPECT_EQ(received[0].clients[0].sdkName, "sdk");
  EXPECT_EQ(received[0].clients[0].diversionID, "abc");
  EXPECT_EQ(received[0].clients[0].sdkVersion, 42);
  ASSERT_EQ(received[0].clients[0].customProperties.size(), 1u);
  EXPECT_EQ(received[0].clients[0].customProperties[0].value, "v");

  const std::string decoded = testsupport::protocDecodeRaw(testsupport::gunzipBytes(answer->body));
  // An SDK without a status is answered in top-level field 1. One with a status goes to field 2,
  // with the status in its field 2 and the snapshot nested in field 3. The parameter's type picks
  // its field: 2 for an integer, 3 for a string, 5 for a boolean.
  EXPECT_EQ(decoded,
            "1 {\n  1: \"sdk\"\n  2 {\n    1: 12\n    2 {\n      1: \"f\"\n      2: 7\n    }\n"
            "    2 {\n      1: \"s\"\n      3: \"x\"\n    }\n  }\n}\n"
            "2 {\n  1: \"coded\"\n  2: 2\n  3 {\n    1: \"coded\"\n    2 {\n      1: 4\n"
            "      2 {\n        1: \"b\"\n        5: 1\n      }\n    }\n  }\n}\n");
}

TEST_F(ExperimentEndpointTest, Switches) {
  const std::string request = field(2, field(1, "sdk"));
  server_.experiments().setSnapshot("sdk", {.experiments = {{1, {}}}});

  server_.experiments().setBehaviour({.status = 503});
  auto failed = post(request);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 503);

  server_.experiments().setBehaviour({.plainBody = true});
  auto plain = post(request);
  ASSERT_TRUE(plain);
  // With plainBody the answer is the uncompressed message, so it can be compared directly with
  // answerFor.
  EXPECT_EQ(plain->body, server_.experiments().answerFor({"sdk"}));

  server_.experiments().setBehaviour({.rawBody = std::string("raw")});
  EXPECT_EQ(post(request)->body, "raw");

  server_.experiments().setBehaviour({.dropConnection = true});
  EXPECT_FALSE(post(request));

  // A body that is not a request is answered 400 and logged as unread.
  server_.experiments().setBehaviour({});
  // 0x0f is field 1 with wire type 7, which protocol buffers do not define, so reading fails at
  // the first tag.
  auto bad = post(std::string("\x0f\x01", 2));
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_FALSE(server_.experiments().requests().back().decoded);
  // The 503, plain, raw, dropped and unreadable requests all count, whatever answer they got.
  EXPECT_EQ(server_.experiments().requestCount(), 5);
}

}  // namespace
}  // namespace serviceserver
