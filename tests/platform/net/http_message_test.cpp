/*
 * Checks the value types around an HTTP exchange without transferring anything: header fields,
 * requests, responses and the error made for a failed URL. Raw header text goes in and the
 * accessors' answers are compared, so the parsing itself is under test. Text that is malformed or
 * whose numbers do not fit 64 bits must come back as an empty optional or the unknown-length
 * marker, not as a wrong number. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <limits>

#include "platform/net/http_url_response.h"
#include "platform/net/url_error.h"
#include "platform/net/url_request.h"

namespace platform {
namespace {

TEST(HTTPHeadersTest, CaseInsensitiveAndOrdered) {
  HTTPHeaders headers;
  headers.set("Content-Type", "a");
  headers.set("X-One", "1");
  headers.set("content-type", "b");
  headers.add("x-one", "2");
  headers.set("Accept", "*/*");
  // A second set replaces the value but keeps the field's place and first spelling, so
  // "content-type" changes "Content-Type" to "b". A second add joins the values with a comma: "1"
  // and "2" become "1,2".
  EXPECT_EQ(headers.fields(), (std::vector<HTTPHeaders::Field>{{"Content-Type", "b"}, {"X-One", "1,2"}, {"Accept", "*/*"}}));
  EXPECT_EQ(headers.value("CONTENT-TYPE"), "b");
  headers.remove("X-ONE");
  EXPECT_FALSE(headers.contains("x-one"));
  // Only letters fold: bytes 0x20 apart that are not letters stay different.
  const struct {
    const char* a;
    const char* b;
    bool equal;
  } names[] = {{"X-APP-VERSION", "x-app-version", true}, {"X-[A]", "x-{a}", false}, {"X@", "x`", false},
               {"ETag", "etaG", true}, {"Age", "Ages", false}, {"", "", true}};
  // '[' is 0x5B and '{' is 0x7B, '@' is 0x40 and '`' is 0x60: a comparison that just ignored bit
  // 0x20 would call those pairs equal.
  for (const auto& name : names) EXPECT_EQ(equalsIgnoringCase(name.a, name.b), name.equal) << name.a << " " << name.b;
}

TEST(URLRequestTest, DefaultsAndBodies) {
  URLRequest request(URL::URLWithString("https://h/p"));
  EXPECT_EQ(request.HTTPMethod(), "GET");
  EXPECT_EQ(request.timeoutInterval(), 60.0);
  EXPECT_EQ(request.cachePolicy(), URLRequestCachePolicy::UseProtocolCachePolicy);
  request.setValue("v", "X-A");
  // Setting no value removes the field, and the name matches in another case.
  request.setValue(std::nullopt, "x-a");
  EXPECT_TRUE(request.allHTTPHeaderFields().empty());
  request.setHTTPBody(Data{1, 2});
  // A request has one body source at a time: naming a file drops the bytes set before it.
  request.setHTTPBodyFile("/tmp/x");
  EXPECT_FALSE(request.HTTPBody());
  EXPECT_EQ(request.HTTPBodyFile(), "/tmp/x");
}

TEST(HTTPURLResponseTest, ReadsTypeEncodingAndLength) {
  HTTPURLResponse response(*URL::URLWithString("https://h/dir/book.json"), 200,
                           HTTPHeaders{{"content-type", "Application/JSON; Charset=\"UTF-8\""}, {"Content-Length", " 42 "}});
  // Type and charset are lowered, the quotes around the charset go, and blanks around the length
  // are ignored.
  EXPECT_EQ(response.MIMEType(), "application/json");
  EXPECT_EQ(response.textEncodingName(), "utf-8");
  EXPECT_EQ(response.expectedContentLength(), 42);
  EXPECT_EQ(response.suggestedFilename(), "book.json");
  HTTPURLResponse bare(*URL::URLWithString("https://h/"), 204,
                       HTTPHeaders{{"Content-Length", "x"}, {"Content-Disposition", "attachment; filename=\"a b.mp3\""}});
  EXPECT_FALSE(bare.MIMEType());
  EXPECT_EQ(bare.expectedContentLength(), HTTPURLResponse::kUnknownLength);
  // The URL ends in a slash and offers no name, so this one comes from Content-Disposition, its
  // inner blank kept.
  EXPECT_EQ(bare.suggestedFilename(), "a b.mp3");
}

TEST(HTTPURLResponseTest, ReadsTheCompleteLengthOfAnUnsatisfiedRange) {
  const struct {
    const char* value;
    std::optional<std::int64_t> length;
  } cases[] = {
      {"bytes */132344", 132344},
      {" Bytes */0 ", 0},
      {"bytes */9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"bytes */99999999999999999999", std::nullopt},
      {"bytes */*", std::nullopt},
      {"bytes */-1", std::nullopt},
      {"bytes */", std::nullopt},
      {"bytes 0-9/10", std::nullopt},
      {"items */10", std::nullopt},
      {"bytes*/10", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseUnsatisfiedRange(c.value), c.length) << c.value;
  const HTTPURLResponse refused(*URL::URLWithString("http://h/f"), 416, HTTPHeaders{{"Content-Range", "bytes */42"}});
  EXPECT_EQ(refused.unsatisfiedRangeLength(), 42);
  EXPECT_FALSE(refused.contentRange());
}

TEST(HTTPURLResponseTest, ReadsASatisfiedContentRangeWhoseNumbersFit) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // The rule is first <= last < complete length: 0-20/20 fails because the last of 20 bytes is
  // number 19. Numbers are bare digits, so signs and inner blanks are refused. The last byte may
  // be at most kMax - 1, since end() can be last + 1 and must fit.
  const struct {
    const char* value;
    std::optional<ContentRange> range;
  } cases[] = {
      {"bytes 66172-132343/132344", ContentRange{66172, 132343, 132344}},
      {"Bytes 0-0/1", ContentRange{0, 0, 1}},
      {" bytes 5-9/* ", ContentRange{5, 9, std::nullopt}},
      {"bytes 9223372036854775800-9223372036854775806/*", ContentRange{kMax - 7, kMax - 1, std::nullopt}},
      {"bytes 0-9223372036854775806/9223372036854775807", ContentRange{0, kMax - 1, kMax}},
      {"bytes 0-9223372036854775807/*", std::nullopt},  // the byte after the last does not fit
      {"bytes 0-1/99999999999999999999", std::nullopt},
      {"bytes 99999999999999999999-99999999999999999999/*", std::nullopt},
      {"bytes 10-9/20", std::nullopt},
      {"bytes 0-20/20", std::nullopt},
      {"bytes 0-19/0", std::nullopt},
      {"bytes */20", std::nullopt},
      {"bytes -5-9/20", std::nullopt},
      {"bytes +5-9/20", std::nullopt},
      {"bytes 5 - 9/20", std::nullopt},
      {"bytes 5-9/", std::nullopt},
      {"bytes 5-9", std::nullopt},
      {"bytes=5-9/20", std::nullopt},
      {"items 5-9/20", std::nullopt},
      {"bytes5-9/20", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseContentRange(c.value), c.range) << c.value;
  const ContentRange known{100, 199, 1000};
  // Both ends count: 199 - 100 + 1 = 100.
  EXPECT_EQ(known.length(), 100);
  // With a known complete length, end() is that length and not 200, the byte after this range.
  EXPECT_EQ(known.end(), 1000);
  // Without a complete length it is last + 1, here exactly kMax.
  EXPECT_EQ((ContentRange{kMax - 7, kMax - 1, std::nullopt}.end()), kMax);

  HTTPHeaders headers;
  headers.set("Content-Range", "bytes 1-2/3");
  EXPECT_EQ(HTTPURLResponse(*URL::URLWithString("http://h/a"), 206, headers).contentRange(), (ContentRange{1, 2, 3}));
  EXPECT_FALSE(HTTPURLResponse(*URL::URLWithString("http://h/a"), 206, HTTPHeaders()).contentRange());
}

TEST(HTTPURLResponseTest, StatusTexts) {
  // Codes without a text of their own fall back to one for their hundred: 451 gives "client
  // error", 299 gives "success".
  const std::pair<int, const char*> cases[] = {{200, "no error"},      {404, "not found"},   {500, "internal server error"},
                                               {304, "not modified"}, {299, "success"},     {599, "server error"},
                                               {451, "client error"}, {399, "redirected"}, {103, "informational"}};
  for (const auto& [code, text] : cases) EXPECT_EQ(HTTPURLResponse::localizedStringForStatusCode(code), text) << code;
}

TEST(URLErrorTest, CarriesDomainCodeAndFailingURL) {
  const auto error = makeURLError(NSURLErrorTimedOut, URL::URLWithString("https://h/x"));
  EXPECT_EQ(error.domain, "NSURLErrorDomain");
  // Compared with the literal number, so a changed constant would show here.
  EXPECT_EQ(error.code, -1001);
  EXPECT_EQ(error.localizedDescription(), "The request timed out.");
  EXPECT_EQ(error.userInfo["NSErrorFailingURLStringKey"].stringValue(), "https://h/x");
}

}  // namespace
}  // namespace platform
