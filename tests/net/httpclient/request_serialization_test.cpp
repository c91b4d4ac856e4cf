/*
 * Checks how request serialisers turn a method, a URL and parameters into a request, and what a
 * loopback server then receives. Parameters end up in the query or in a body written as a form,
 * JSON or a property list. Default headers draw on the device and bundle settings, which the tests
 * set before they create a serialiser and the fixture puts back afterwards. A failed serialisation
 * gives no request and fills the caller's error. Copies, archives and a multipart body written to
 * a file are covered as well.
 */
#include "net/httpclient/request_serialization.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "net/httpclient/coding.h"
#include "platform/foundation/json.h"
#include "platform/foundation/plist.h"
#include "platform/net/url_session.h"
#include "platform/system/bundle.h"
#include "platform/system/device.h"
#include "tests/support/loopback_server.h"
#include "tests/support/run_loop_wait.h"

namespace httpclient {
namespace {

using platform::Dictionary;
using platform::Value;

std::string body(const platform::URLRequest& request) {
  return request.HTTPBody() ? std::string(request.HTTPBody()->begin(), request.HTTPBody()->end()) : "<none>";
}

class RequestSerializationTest : public ::testing::Test {
 protected:
  // The device and the main bundle path are global to the process, so a value left behind would
  // show up in the default headers of later tests.
  void TearDown() override {
    platform::DeviceInfo::reset();
    platform::Bundle::setMainBundlePath("");
    if (!bundleDir_.empty()) std::filesystem::remove_all(bundleDir_);
  }
  // A main bundle whose Info.plist holds `info`.
  void useMainBundle(const Dictionary& info) {
    // The process id and the counter together give each call a directory of its own, even when
    // several test processes run at once.
    static int counter = 0;
    bundleDir_ = std::filesystem::temp_directory_path() /
                 ("hc_bundle_" + std::to_string(::getpid()) + "_" + std::to_string(++counter));
    std::filesystem::create_directories(bundleDir_);
    auto plist = platform::writePropertyList(Value(info), platform::PropertyListFormat::XML);
    // The temporary stream closes at the end of this statement, so Info.plist is complete on disk
    // before the bundle path points to it.
    std::ofstream(bundleDir_ / "Info.plist", std::ios::binary)
        .write(reinterpret_cast<const char*>(plist->data()), static_cast<std::streamsize>(plist->size()));
    platform::Bundle::setMainBundlePath(bundleDir_.string());
  }
  // Starts from a copy of the current device, so the model, the scale and the other fields keep
  // their values.
  void useLanguages(std::vector<std::string> languages) {
    auto device = platform::DeviceInfo::current();
    device.preferredLanguages = std::move(languages);
    platform::DeviceInfo::setCurrent(device);
  }
  std::filesystem::path bundleDir_;
};

TEST_F(RequestSerializationTest, ParametersGoToTheQueryOrTheBodyByMethod) {
  auto serializer = HCHTTPRequestSerializer::serializer();
  platform::Error error;
  struct Case {
    const char* method;
    const char* url;
    Value parameters;
    std::string expectedURL;
    std::string expectedBody;
    // nullopt means that the request must not carry the header.
    std::optional<std::string> expectedType;
  };
  // The first row joins with & because the URL already has a query; otherwise a ? is added.
  // Lower-case "get" is still handled as a query method and keeps its spelling. Nil or empty
  // parameters leave the URL of a GET or HEAD unchanged, whereas a POST without parameters still
  // gets an empty body and the form content type.
  const Case cases[] = {
      {"GET", "http://h/p?x=0", Value(Dictionary{{"a", 1}}), "http://h/p?x=0&a=1", "<none>", std::nullopt},
      {"GET", "http://h/p", Value(), "http://h/p", "<none>", std::nullopt},
      {"get", "http://h/p", Value(Dictionary{{"q", "a b"}}), "http://h/p?q=a%20b", "<none>", std::nullopt},
      {"DELETE", "http://h/p", Value(Dictionary{{"id", 3}}), "http://h/p?id=3", "<none>", std::nullopt},
      {"HEAD", "http://h/p", Value(Dictionary{}), "http://h/p", "<none>", std::nullopt},
      {"POST", "http://h/p", Value(), "http://h/p", "", "application/x-www-form-urlencoded"},
      {"POST", "http://h/p", Value(Dictionary{{"b", 2}, {"a", "x&y"}}), "http://h/p", "a=x%26y&b=2",
       "application/x-www-form-urlencoded"},
      {"PUT", "http://h/p", Value(Dictionary{{"a", 1}}), "http://h/p", "a=1", "application/x-www-form-urlencoded"},
  };
  for (const auto& c : cases) {
    auto request = serializer->requestWithMethod(c.method, c.url, c.parameters, &error);
    // Stops the test on a missing request, which the next lines would dereference.
    ASSERT_TRUE(request) << c.method;
    EXPECT_EQ(request->URL()->absoluteString(), c.expectedURL) << c.method;
    EXPECT_EQ(body(*request), c.expectedBody) << c.method;
    EXPECT_EQ(request->valueForHTTPHeaderField("Content-Type"), c.expectedType) << c.method;
    EXPECT_EQ(request->HTTPMethod(), c.method);
  }

  // The caller's own content type and headers win over the defaults.
  platform::URLRequest own(platform::URL::URLWithString("http://h/p"));
  own.setHTTPMethod("POST");
  own.setValue(std::string("text/vendor"), "Content-Type");
  // Set in lower case and read back below as User-Agent, so the lookup of header names has to
  // ignore case.
  own.setValue(std::string("Mine/1"), "user-agent");
  auto request = serializer->requestBySerializingRequest(own, Value(Dictionary{{"a", 1}}), &error);
  EXPECT_EQ(request->valueForHTTPHeaderField("Content-Type"), "text/vendor");
  EXPECT_EQ(request->valueForHTTPHeaderField("User-Agent"), "Mine/1");
  EXPECT_EQ(body(*request), "a=1");
  // Defaults that the caller did not set are still filled in.
  EXPECT_TRUE(request->valueForHTTPHeaderField("Accept-Language"));
}

// The serialiser records which properties were set and copies just those to a request; the others
// stay at the platform's defaults. Copying all of them would switch off cellular access in the
// first request.
TEST_F(RequestSerializationTest, RequestPropertiesAreCopiedOnlyOnceSet) {
  auto serializer = HCHTTPRequestSerializer::serializer();
  platform::Error error;
  auto before = serializer->requestWithMethod("GET", "http://h/", Value(), &error);
  EXPECT_EQ(before->timeoutInterval(), platform::URLRequest::kDefaultTimeoutInterval);
  EXPECT_TRUE(before->allowsCellularAccess());  // the platform's default, though the serialiser holds NO
  EXPECT_TRUE(before->HTTPShouldHandleCookies());

  serializer->setTimeoutInterval(30);
  serializer->setAllowsCellularAccess(false);
  serializer->setHTTPShouldHandleCookies(false);
  serializer->setHTTPShouldUsePipelining(true);
  serializer->setCachePolicy(platform::URLRequestCachePolicy::ReloadIgnoringLocalCacheData);
  serializer->setNetworkServiceType(3);
  // Two rounds, because building a request must not use up the record of changed properties.
  for (int i = 0; i < 2; ++i) {
    auto after = serializer->requestWithMethod("GET", "http://h/", Value(), &error);
    EXPECT_EQ(after->timeoutInterval(), 30);
    EXPECT_FALSE(after->allowsCellularAccess());
    EXPECT_FALSE(after->HTTPShouldHandleCookies());
    EXPECT_TRUE(after->HTTPShouldUsePipelining());
    EXPECT_EQ(after->cachePolicy(), platform::URLRequestCachePolicy::ReloadIgnoringLocalCacheData);
    EXPECT_EQ(after->networkServiceType(), 3u);
  }
  // Setting a property to the value it holds still marks it.
  auto other = HCHTTPRequestSerializer::serializer();
  other->setAllowsCellularAccess(false);
  EXPECT_FALSE(other->requestWithMethod("GET", "http://h/", Value(), &error)->allowsCellularAccess());
  EXPECT_EQ(other->changedRequestProperties(), std::set<std::string>{"allowsCellularAccess"});
}

// The weight starts at 1 and falls by 0.1 per place, and the list ends after the sixth language at
// 0.5. Portuguese, the seventh, is left out.
TEST_F(RequestSerializationTest, AcceptLanguageListsAtMostSixWeightedLanguages) {
  useLanguages({"en", "fr", "de", "es", "it", "nl", "pt"});
  EXPECT_EQ(HCHTTPRequestSerializer::serializer()->valueForHTTPHeaderField("Accept-Language"),
            "en;q=1, fr;q=0.9, de;q=0.8, es;q=0.7, it;q=0.6, nl;q=0.5");
  useLanguages({"en-GB", "fr"});
  EXPECT_EQ(HCHTTPRequestSerializer::serializer()->valueForHTTPHeaderField("Accept-Language"), "en-GB;q=1, fr;q=0.9");
  useLanguages({});
  // The header has to be present though empty, since an unset optional does not equal an empty
  // text.
  EXPECT_EQ(HCHTTPRequestSerializer::serializer()->valueForHTTPHeaderField("Accept-Language"), "");
}

TEST_F(RequestSerializationTest, UserAgentNamesTheApplicationInASCII) {
  // Header text is kept to ASCII, so the Cyrillic name is transliterated to Kniga. The executable
  // name and the short version are used here; the second bundle lacks both, and its identifier and
  // build version take their place.
  useMainBundle(Dictionary{{"CFBundleExecutable", "Книга"}, {"CFBundleShortVersionString", "2.1"}});
  EXPECT_EQ(HCHTTPRequestSerializer::serializer()->valueForHTTPHeaderField("User-Agent"),
            "Kniga/2.1 (Phone; iOS 17.5; Scale/3.00)");
  useMainBundle(Dictionary{{"CFBundleIdentifier", "org.example.books"}, {"CFBundleVersion", "77"}});
  auto device = platform::DeviceInfo::current();
  // The scale is printed with two decimals, so 2 becomes 2.00.
  device.screenScale = 2;
  device.model = "Tablet";
  platform::DeviceInfo::setCurrent(device);
  EXPECT_EQ(HCHTTPRequestSerializer::serializer()->valueForHTTPHeaderField("User-Agent"),
            "org.example.books/77 (Tablet; iOS 17.5; Scale/2.00)");
}

TEST_F(RequestSerializationTest, HeadersAuthorisationAndQueryStringBlock) {
  auto serializer = HCHTTPRequestSerializer::serializer();
  platform::Error error;
  serializer->setValue(std::string("v1"), "X-Client");
  // Basic authorisation joins the two parts as user:pa:ss before the Base64 step. A colon in the
  // password does no harm, because the first one ends the user name.
  serializer->setAuthorizationHeaderFieldWithUsername("user", "pa:ss");
  EXPECT_EQ(serializer->valueForHTTPHeaderField("Authorization"), "Basic dXNlcjpwYTpzcw==");
  auto request = serializer->requestWithMethod("GET", "http://h/", Value(), &error);
  EXPECT_EQ(request->valueForHTTPHeaderField("X-Client"), "v1");
  EXPECT_EQ(request->valueForHTTPHeaderField("Authorization"), "Basic dXNlcjpwYTpzcw==");
  serializer->clearAuthorizationHeader();
  // nullopt takes the header away instead of leaving an empty one, as the next request shows.
  serializer->setValue(std::nullopt, "X-Client");
  request = serializer->requestWithMethod("GET", "http://h/", Value(), &error);
  EXPECT_FALSE(request->valueForHTTPHeaderField("Authorization"));
  EXPECT_FALSE(request->valueForHTTPHeaderField("X-Client"));

  // The block replaces the built-in encoding for query and form body alike. It reports failure by
  // filling the error and returning nullopt; the serialiser then returns no request and hands on
  // the domain and code as they are.
  serializer->setQueryStringSerializationWithBlock(
      [](const platform::URLRequest&, const Value& parameters, platform::Error* e) -> std::optional<std::string> {
        // A missing key reads as false, so parameters with only "v" go on to the custom text.
        if (parameters["fail"].boolValue()) {
          *e = platform::Error("test.query", 7);
          return std::nullopt;
        }
        return std::string("custom=") + parameters["v"].description();
      });
  request = serializer->requestWithMethod("GET", "http://h/", Value(Dictionary{{"v", 9}}), &error);
  EXPECT_EQ(request->URL()->absoluteString(), "http://h/?custom=9");
  EXPECT_FALSE(serializer->requestWithMethod("POST", "http://h/", Value(Dictionary{{"fail", true}}), &error));
  EXPECT_EQ(error.domain, "test.query");
  EXPECT_EQ(error.code, 7);

  // Choosing a style also puts the block set above out of use, so "v" no longer gives custom=9. A
  // GET now drops its parameters, and a POST still has a body, but an empty one.
  serializer->setQueryStringSerializationWithStyle(1);  // no query string at all
  request = serializer->requestWithMethod("GET", "http://h/", Value(Dictionary{{"v", 9}}), &error);
  EXPECT_EQ(request->URL()->absoluteString(), "http://h/");
  request = serializer->requestWithMethod("POST", "http://h/", Value(Dictionary{{"v", 9}}), &error);
  EXPECT_EQ(body(*request), "");
}

TEST_F(RequestSerializationTest, CopyAndArchiveKeepHeadersAndStyle) {
  // The unarchiver is told by name which classes to expect, so they are registered before the
  // archive is read.
  HCRegisterArchiveClasses();
  auto serializer = HCJSONRequestSerializer::serializerWithWritingOptions(platform::JSONWritingSortedKeys);
  serializer->setValue(std::string("v1"), "X-Client");
  serializer->setQueryStringSerializationWithStyle(1);
  // Set only to show that it is not carried over: the copy must start with no changed properties,
  // while headers, style and writing options do come along.
  serializer->setTimeoutInterval(5);
  // The cast also checks that the copy is still a JSON serialiser; a copy cut down to the base
  // class would give null here.
  auto copy = std::dynamic_pointer_cast<HCJSONRequestSerializer>(serializer->copy());
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->valueForHTTPHeaderField("X-Client"), "v1");
  EXPECT_EQ(copy->queryStringSerializationStyle(), 1u);
  EXPECT_EQ(copy->writingOptions(), platform::JSONWritingSortedKeys);
  EXPECT_TRUE(copy->changedRequestProperties().empty());  // properties are a new instance's
  // The copy needs headers of its own, or this change would show in the original.
  copy->setValue(std::string("v2"), "X-Client");
  EXPECT_EQ(serializer->valueForHTTPHeaderField("X-Client"), "v1");

  auto archive = platform::KeyedArchiver::archivedDataWithRootObject(Value(serializer));
  ASSERT_TRUE(archive);
  platform::Error archiveError;
  auto decoded = platform::KeyedUnarchiver::unarchivedObjectOfClasses({HCJSONRequestSerializer::kClassName}, *archive, &archiveError)
                     .objectAs<HCJSONRequestSerializer>();
  EXPECT_EQ(archiveError.code, 0) << archiveError.description();
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->HTTPRequestHeaders(), serializer->HTTPRequestHeaders());
  EXPECT_EQ(decoded->queryStringSerializationStyle(), 1u);
  EXPECT_EQ(decoded->writingOptions(), platform::JSONWritingSortedKeys);

  // XML is what a plain serializer() uses, so binary is chosen here: a format lost in the archive
  // would be noticed.
  auto plist = HCPropertyListRequestSerializer::serializerWithFormat(platform::PropertyListFormat::Binary, 0);
  archive = platform::KeyedArchiver::archivedDataWithRootObject(Value(plist));
  auto decodedPlist = platform::KeyedUnarchiver::unarchivedObjectOfClass(HCPropertyListRequestSerializer::kClassName, *archive)
                          .objectAs<HCPropertyListRequestSerializer>();
  ASSERT_TRUE(decodedPlist);
  EXPECT_EQ(decodedPlist->format(), platform::PropertyListFormat::Binary);
}

TEST_F(RequestSerializationTest, JSONAndPropertyListBodies) {
  auto json = HCJSONRequestSerializer::serializerWithWritingOptions(platform::JSONWritingSortedKeys);
  platform::Error error;
  const Value parameters(Dictionary{{"b", Value(platform::Array{1, "x"})}, {"a", Value(Dictionary{{"n", 2.5}})}});
  auto request = json->requestWithMethod("POST", "http://h/p", parameters, &error);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->valueForHTTPHeaderField("Content-Type"), "application/json");
  // Compares parsed values and not text, so the order of keys in the body does not matter.
  EXPECT_EQ(platform::parseJSON(*request->HTTPBody()), parameters);

  // For a GET the JSON serialiser encodes the query like the form one, with neither a body nor a
  // JSON content type.
  request = json->requestWithMethod("GET", "http://h/p", Value(Dictionary{{"a", 1}}), &error);
  EXPECT_EQ(request->URL()->absoluteString(), "http://h/p?a=1");
  EXPECT_FALSE(request->HTTPBody());
  EXPECT_FALSE(request->valueForHTTPHeaderField("Content-Type"));

  // Nil parameters give no body at all, unlike the form serialiser, which sends an empty one. The
  // default headers are still added.
  request = json->requestWithMethod("POST", "http://h/p", Value(), &error);
  EXPECT_FALSE(request->HTTPBody());
  EXPECT_FALSE(request->valueForHTTPHeaderField("Content-Type"));
  EXPECT_TRUE(request->valueForHTTPHeaderField("User-Agent"));

  platform::URLRequest vendor(platform::URL::URLWithString("http://h/p"));
  vendor.setHTTPMethod("PATCH");
  vendor.setValue(std::string("application/vnd.books+json"), "Content-Type");
  // The JSON content type is filled in only where the caller has set none, so the vendor type
  // survives.
  request = json->requestBySerializingRequest(vendor, Value(Dictionary{{"a", 1}}), &error);
  EXPECT_EQ(request->valueForHTTPHeaderField("Content-Type"), "application/vnd.books+json");

  // JSON has no type for dates. The serialiser answers with an error in its own domain and builds
  // no request.
  EXPECT_FALSE(json->requestWithMethod("POST", "http://h/p", Value(Dictionary{{"when", platform::Date{1}}}), &error));
  EXPECT_EQ(error.domain, "com.httpclient.error.serialization.request");
  EXPECT_EQ(error.code, -1016);
  EXPECT_EQ(error.localizedFailureReason(), "The `parameters` argument is not valid JSON.");

  auto plist = HCPropertyListRequestSerializer::serializer();
  request = plist->requestWithMethod("POST", "http://h/p", parameters, &error);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->valueForHTTPHeaderField("Content-Type"), "application/x-plist");
  platform::PropertyListFormat format{};
  // The parser finds out the format by itself and reports it, which shows that the default output
  // is XML.
  EXPECT_EQ(platform::parsePropertyList(std::span<const std::uint8_t>(*request->HTTPBody()), nullptr, &format), parameters);
  EXPECT_EQ(format, platform::PropertyListFormat::XML);
  // A property list cannot hold null. Here the platform's own write error comes through, not the
  // -1016 that the JSON serialiser uses.
  EXPECT_FALSE(plist->requestWithMethod("POST", "http://h/p", Value(Dictionary{{"n", Value::null()}}), &error));
  EXPECT_EQ(error.code, platform::NSPropertyListWriteInvalidError);
}

TEST_F(RequestSerializationTest, MultipartBodyIsWrittenToAFile) {
  auto serializer = HCHTTPRequestSerializer::serializer();
  platform::Error error;
  // The parameters become ordinary form fields, here n with the value 5, and the block adds the
  // file part to the same form.
  auto request = serializer->multipartFormRequestWithMethod(
      "POST", "http://h/upload", Value(Dictionary{{"n", 5}}),
      [](HCMultipartFormData& form) { form.appendPartWithFileData({'a', 'b'}, "f", "f.txt", "text/plain"); }, &error);
  ASSERT_TRUE(request);
  const auto path = std::filesystem::temp_directory_path() / ("hc_stream_" + std::to_string(::getpid()) + ".bin");
  // The outer optional tells whether the handler has run, the inner one whether it was given an
  // error. A single optional could not tell "not called yet" from "finished without error".
  std::optional<std::optional<platform::Error>> outcome;
  // The returned request has lost its stream, since the body goes to the file. It must keep the
  // content type, because that holds the boundary which separates the parts in the file.
  auto copy = serializer->requestWithMultipartFormRequest(*request, platform::URL::fileURLWithPath(path.string()),
                                                          [&](std::optional<platform::Error> e) { outcome = e; });
  EXPECT_FALSE(copy.HTTPBodyStream());
  EXPECT_EQ(copy.valueForHTTPHeaderField("Content-Type"), request->valueForHTTPHeaderField("Content-Type"));
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return outcome.has_value(); }));
  EXPECT_FALSE(*outcome);
  std::ifstream in(path, std::ios::binary);
  const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The length announced in the request has to match the file byte for byte.
  EXPECT_EQ(std::to_string(written.size()), *request->valueForHTTPHeaderField("Content-Length"));
  EXPECT_NE(written.find("name=\"n\"\r\n\r\n5\r\n"), std::string::npos);
  std::filesystem::remove(path);

  // Without this the next wait would end at once on the outcome of the first write.
  outcome.reset();
  // The directory does not exist, so the write fails and the system's error arrives through the
  // same handler.
  serializer->requestWithMultipartFormRequest(*request, platform::URL::fileURLWithPath("/nonexistent-dir/x.bin"),
                                              [&](std::optional<platform::Error> e) { outcome = e; });
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return outcome.has_value(); }));
  ASSERT_TRUE(*outcome);
  EXPECT_EQ((*outcome)->domain, "NSPOSIXErrorDomain");
}

// What a serialised request puts on the wire, as a server receives it.
TEST_F(RequestSerializationTest, ServerReceivesTheSerialisedRequests) {
  platform::URLSessionConfiguration::setDefaultTransportSecurity(true, {});
  useLanguages({"de", "en"});
  auto server = testsupport::LoopbackServer::startHTTP();
  server->route("/items", testsupport::Behaviour{.body = "ok"});
  auto session = platform::URLSession::sessionWithConfiguration(platform::URLSessionConfiguration::ephemeralSessionConfiguration());
  // Waits until the task has completed, so the server sees the requests in the order they are sent
  // and they can be checked by index. A failed assertion leaves only this lambda, not the test.
  auto send = [&](const platform::URLRequest& request) {
    auto task = session->dataTaskWithRequest(request);
    task->resume();
    ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return task->state() == platform::URLSessionTaskState::Completed; }));
  };
  platform::Error error;
  auto form = HCHTTPRequestSerializer::serializer();
  send(*form->requestWithMethod("GET", server->url("/items?x=0"), Value(Dictionary{{"tag", Value(platform::Array{"a b", "c"})}}), &error));
  send(*form->requestWithMethod("POST", server->url("/items"), Value(Dictionary{{"title", "Émile"}}), &error));
  send(*HCJSONRequestSerializer::serializer()->requestWithMethod("PUT", server->url("/items"), Value(Dictionary{{"id", 4}}), &error));
  session->invalidateAndCancel();

  const auto requests = server->requests();
  ASSERT_EQ(requests.size(), 3u);
  // Both array values share the field tag[], with its brackets escaped, and follow the query that
  // the URL already had.
  EXPECT_EQ(requests[0].target, "/items?x=0&tag%5B%5D=a%20b&tag%5B%5D=c");
  EXPECT_EQ(requests[0].header("Accept-Language"), "de;q=1, en;q=0.9");
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].header("Content-Type"), "application/x-www-form-urlencoded");
  // The accented letter takes two bytes in UTF-8, C3 and 89, and each is escaped by itself.
  EXPECT_EQ(requests[1].body, "title=%C3%89mile");
  EXPECT_EQ(requests[2].method, "PUT");
  EXPECT_EQ(requests[2].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[2].body, "{\"id\":4}");
}

}  // namespace
}  // namespace httpclient
