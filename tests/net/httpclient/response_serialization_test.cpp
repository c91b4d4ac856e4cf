/*
 * Checks how response serialisers judge an answer and turn its data into an object. Validation
 * looks at the status and the content type and reports through an error out-parameter; the JSON,
 * XML and property list serialisers parse or decline on that basis, and a compound one tries its
 * members in turn. Answers are built in memory, without a network. Several tests pass the same
 * error variable from call to call, so a check on it belongs to the call just before, and moving
 * calls around can change what it sees.
 */
#include "net/httpclient/response_serialization.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "net/httpclient/coding.h"
#include "platform/foundation/json.h"
#include "platform/foundation/plist.h"

namespace httpclient {
namespace {

using platform::Data;
using platform::Dictionary;
using platform::Value;

using Serializer = std::shared_ptr<HCHTTPResponseSerializer>;

Data bytes(const std::string& s) { return Data(s.begin(), s.end()); }

// Without a type the header is left out altogether. Validation treats that differently from a
// refused type: with an empty body the first is valid and the second is not.
platform::HTTPURLResponse answer(int status, std::optional<std::string> contentType) {
  platform::HTTPHeaders headers;
  if (contentType) headers.set("Content-Type", *contentType);
  return platform::HTTPURLResponse(*platform::URL::URLWithString("http://h/r"), status, headers);
}

TEST(ResponseSerializationTest, ValidationTable) {
  struct Case {
    const char* name;
    int status;
    std::optional<std::string> type;
    std::optional<Data> data;
    std::optional<std::set<std::string>> acceptable;
    bool valid;
    std::int64_t code;             // 0: no error
    std::int64_t underlyingCode;   // 0: none
  };
  const std::set<std::string> json = {"application/json"};
  // The status outranks the type: 500 with a refused type gives -1011 on the outside and -1016
  // beneath it. A refused type makes an error only when there is data, so an empty body can be
  // invalid without one. An answer without a type passes if its body is empty or absent, but not
  // with the body "x".
  const Case cases[] = {
      {"html with any type", 200, "text/html", bytes("<p>"), std::nullopt, true, 0, 0},
      {"html refused", 200, "text/html", bytes("<p>"), json, false, -1016, 0},
      {"404 with a body", 404, "application/json", bytes("{}"), json, false, -1011, 0},
      {"500 and a refused type", 500, "text/html", bytes("oops"), json, false, -1011, -1016},
      {"no type, empty body", 200, std::nullopt, bytes(""), json, true, 0, 0},
      {"no type, no body", 204, std::nullopt, std::nullopt, json, true, 0, 0},
      {"refused type, empty body: invalid but no error", 200, "text/html", bytes(""), json, false, 0, 0},
      {"refused type and status, empty body", 503, "text/html", bytes(""), json, false, -1011, 0},
      {"no type, a body", 200, std::nullopt, bytes("x"), json, false, -1016, 0},
  };
  for (const auto& c : cases) {
    auto serializer = HCHTTPResponseSerializer::serializer();
    serializer->setAcceptableContentTypes(c.acceptable);
    // The preset error shows what validation does to it: it has to stay for a valid answer, and be
    // replaced or cleared for an invalid one.
    std::optional<platform::Error> error = platform::Error("stale", 1);
    const auto response = answer(c.status, c.type);
    EXPECT_EQ(serializer->validateResponse(response, c.data, &error), c.valid) << c.name;
    if (c.valid) {
      EXPECT_EQ(error->domain, "stale") << c.name;  // untouched when valid
      continue;
    }
    // Invalid without an error: the stale one must have been cleared, so that a caller does not
    // take it for the reason.
    if (!c.code) {
      EXPECT_FALSE(error) << c.name;
      continue;
    }
    ASSERT_TRUE(error) << c.name;
    EXPECT_EQ(error->domain, "com.httpclient.error.serialization.response") << c.name;
    EXPECT_EQ(error->code, c.code) << c.name;
    EXPECT_EQ(error->userInfo[platform::NSURLErrorFailingURLErrorKey], Value("http://h/r")) << c.name;
    EXPECT_TRUE(error->userInfo["com.httpclient.serialization.response.error.response"].objectAs<HCURLResponseObject>());
    if (c.data) {
      EXPECT_EQ(error->userInfo["com.httpclient.serialization.response.error.data"], Value(*c.data)) << c.name;
    }
    const platform::Error* underlying = error->underlyingError();
    EXPECT_EQ(underlying ? underlying->code : 0, c.underlyingCode) << c.name;
    // The helper also looks beneath the outer error, so the row with 500 and a refused type counts
    // although its own code is -1011.
    EXPECT_EQ(HCErrorOrUnderlyingErrorHasCode(error), c.code == -1016 || c.underlyingCode == -1016) << c.name;
  }
}

TEST(ResponseSerializationTest, ErrorTextsAndHelpers) {
  std::optional<platform::Error> error;
  auto serializer = HCJSONResponseSerializer::serializer();
  (void)serializer->validateResponse(answer(404, "application/json"), bytes("{}"), &error);
  EXPECT_EQ(error->localizedDescription(), "Request failed: not found (404)");
  (void)serializer->validateResponse(answer(200, "text/html"), bytes("<p>"), &error);
  EXPECT_EQ(error->localizedDescription(), "Request failed: unacceptable content-type: text/html");

  // Not an HTTP answer (none): valid.
  EXPECT_TRUE(serializer->validateResponse(std::nullopt, bytes("x"), &error));

  const platform::Error a("a", 1), b("b", 2), c("c", 3);
  // If either side is missing, the other comes back unchanged.
  EXPECT_EQ(HCErrorWithUnderlyingError(std::nullopt, b), b);
  EXPECT_EQ(HCErrorWithUnderlyingError(a, std::nullopt), a);
  // Puts b beneath a. When c is offered next, that place is taken and b stays directly beneath a.
  const auto chained = HCErrorWithUnderlyingError(a, b);
  EXPECT_EQ(chained->underlyingError()->domain, "b");
  EXPECT_EQ(HCErrorWithUnderlyingError(chained, c)->underlyingError()->domain, "b");  // an existing one stays
  EXPECT_FALSE(HCErrorOrUnderlyingErrorHasCode(std::nullopt));
  const platform::Error refused("com.httpclient.error.serialization.response", -1016);
  // The refused error lies two levels down, beneath b beneath a, so the search has to follow the
  // chain past the first link.
  EXPECT_TRUE(HCErrorOrUnderlyingErrorHasCode(HCErrorWithUnderlyingError(a, HCErrorWithUnderlyingError(b, refused))));
  // The code alone is not enough; the domain has to match too.
  EXPECT_FALSE(HCErrorOrUnderlyingErrorHasCode(platform::Error("other", -1016)));

  // The base serialiser answers the data whatever the validation says.
  EXPECT_EQ(HCHTTPResponseSerializer::serializer()->responseObjectForResponse(answer(500, "x/y"), bytes("d"), &error),
            Value(bytes("d")));
  // Data came back although validation failed, so with the base class a caller must look at the
  // error, not the result, to notice a failure.
  EXPECT_EQ(error->code, -1011);
}

TEST(ResponseSerializationTest, JSONAnswers) {
  auto serializer = HCJSONResponseSerializer::serializer();
  std::optional<platform::Error> error;
  const Data withNulls = bytes(R"({"a": null, "b": [1, null, {"c": null, "d": [null]}]})");
  EXPECT_EQ(serializer->responseObjectForResponse(answer(200, "application/json"), withNulls, &error),
            Value(Dictionary{{"a", Value::null()},
                             {"b", Value(platform::Array{1, Value::null(),
                                                         Value(Dictionary{{"c", Value::null()}, {"d", Value(platform::Array{Value::null()})}})})}}));
  EXPECT_FALSE(error);
  // Keys with a null value go, here "a" and "c", and so do null elements of arrays. "b" keeps 1
  // and its dictionary, where "d" stays as an empty array: a container that has become empty is
  // not removed.
  serializer->setRemovesKeysWithNullValues(true);
  EXPECT_EQ(serializer->responseObjectForResponse(answer(200, "application/json"), withNulls, &error),
            Value(Dictionary{{"b", Value(platform::Array{1, Value(Dictionary{{"d", Value(platform::Array{})}})})}}));

  // An error answer is still parsed, and the status error stays.
  EXPECT_EQ(serializer->responseObjectForResponse(answer(500, "text/json"), bytes(R"({"e":1})"), &error),
            Value(Dictionary{{"e", 1}}));
  // Only the status is at fault here, the type text/json is accepted. That is why the body is
  // parsed, in contrast to the text/html answer below.
  EXPECT_EQ(error->code, -1011);
  // Without an error out-parameter a refused answer yields nothing.
  EXPECT_TRUE(serializer->responseObjectForResponse(answer(500, "text/json"), bytes(R"({"e":1})"), nullptr).isNil());
  // A refused type never parses.
  error.reset();
  // The body is valid JSON, so nothing but the refused type can explain the nil result.
  EXPECT_TRUE(serializer->responseObjectForResponse(answer(200, "text/html"), bytes("{}"), &error).isNil());
  EXPECT_EQ(error->code, -1016);
  // Empty answers.
  for (const char* empty : {"", " "}) {
    // Cleared in each round so that an old error is not taken for a new one. A single space counts
    // as empty, just like no bytes at all, and neither is an error.
    error.reset();
    EXPECT_TRUE(serializer->responseObjectForResponse(answer(200, "application/json"), bytes(empty), &error).isNil());
    EXPECT_FALSE(error);
  }
  // Invalid JSON: the parser's error, chained to the validation error when there is one.
  EXPECT_TRUE(serializer->responseObjectForResponse(answer(200, "application/json"), bytes("{nope"), &error).isNil());
  // With status 200 there is no validation error to chain, so the parser's error stands alone. The
  // 502 below has one, and it ends up beneath the parser's.
  EXPECT_EQ(error->domain, "NSCocoaErrorDomain");
  EXPECT_EQ(error->code, 3840);
  error.reset();
  EXPECT_TRUE(serializer->responseObjectForResponse(answer(502, "application/json"), bytes("{nope"), &error).isNil());
  EXPECT_EQ(error->code, 3840);
  ASSERT_TRUE(error->underlyingError());
  EXPECT_EQ(error->underlyingError()->code, -1011);
}

// Writes the parser's callbacks into one string in the order they arrive, so a whole parse can be
// compared with a single text. An empty element appears as a start tag followed by an end tag.
class Collector : public XMLParserDelegate {
 public:
  std::string events;
  void didStartElement(XMLParser&, const std::string& name, const std::string&, const std::string&,
                       const Dictionary& attributes) override {
    events += "<" + name;
    for (const auto& [k, v] : attributes) events += " " + k + "=" + v.asString();
    events += ">";
  }
  void didEndElement(XMLParser&, const std::string& name, const std::string&, const std::string&) override {
    events += "</" + name + ">";
  }
  // Appends, so text that arrives in several pieces is joined again.
  void foundCharacters(XMLParser&, const std::string& text) override { events += text; }
};

TEST(ResponseSerializationTest, XMLAnswersAreUnstartedParsersThatLoadNothingOutside) {
  auto serializer = HCXMLParserResponseSerializer::serializer();
  std::optional<platform::Error> error;
  auto parser = serializer->responseObjectForResponse(answer(200, "text/xml"), bytes("<a k=\"v\">hi &amp; <b/></a>"), &error)
                    .objectAs<XMLParser>();
  ASSERT_TRUE(parser);
  // The serialiser only wraps the data in a parser. The caller sets a delegate and then starts it;
  // had it already run, the events would have been lost.
  EXPECT_FALSE(parser->hasStarted());
  // This pointer keeps the collector alive during the parse and gives access to its text
  // afterwards.
  auto collector = std::make_shared<Collector>();
  parser->setDelegate(collector);
  EXPECT_TRUE(parser->parse());
  EXPECT_EQ(collector->events, "<a k=v>hi & <b></b></a>");
  EXPECT_TRUE(serializer->responseObjectForResponse(answer(200, "application/json"), bytes("<a/>"), &error).isNil());

  // An external entity naming a local file is never read, nor an external DTD.
  const auto secret = std::filesystem::temp_directory_path() / ("hc_secret_" + std::to_string(::getpid()));
  // The temporary stream is closed at once, so the text is on disk before the parse. Its absence
  // from the events then means that the file was not loaded, not that it was empty.
  std::ofstream(secret) << "TOPSECRET";
  // Entity x points to the local file and y is defined in the document itself. The expected
  // result, "inner" alone, shows that internal entities are still expanded while the external one
  // adds nothing.
  const std::string hostile = "<?xml version=\"1.0\"?><!DOCTYPE a [<!ENTITY x SYSTEM \"file://" + secret.string() +
                              "\"><!ENTITY y \"inner\">]><a>&x;&y;</a>";
  parser = serializer->responseObjectForResponse(answer(200, "application/xml"), bytes(hostile), &error).objectAs<XMLParser>();
  collector = std::make_shared<Collector>();
  parser->setDelegate(collector);
  (void)parser->parse();
  EXPECT_EQ(collector->events.find("TOPSECRET"), std::string::npos);
  EXPECT_EQ(collector->events, "<a>inner</a>");
  std::filesystem::remove(secret);

  // Exponential internal entities hit the bound instead of the memory.
  std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE l [<!ENTITY l0 \"lollollollollollollollollollol\">";
  // Each level names the one below ten times: l1 stands for 10 copies of l0, l2 for 100, and l9
  // for a thousand million, all from a very short document.
  for (int i = 1; i <= 9; ++i) {
    laughs += "<!ENTITY l" + std::to_string(i) + " \"";
    for (int j = 0; j < 10; ++j) laughs += "&l" + std::to_string(i - 1) + ";";
    laughs += "\">";
  }
  laughs += "]><l>&l9;</l>";
  XMLParser bomb(bytes(laughs));
  // The parser has to give up with an error of its own; expanding l9 in full would exhaust the
  // memory.
  EXPECT_FALSE(bomb.parse());
  ASSERT_TRUE(bomb.parserError());
  EXPECT_EQ(bomb.parserError()->domain, "NSXMLParserErrorDomain");

  // The element b is still open when a closes. A failed parse shows both in the return value and
  // in parserError.
  XMLParser broken(bytes("<a><b></a>"));
  EXPECT_FALSE(broken.parse());
  EXPECT_TRUE(broken.parserError());
}

TEST(ResponseSerializationTest, PropertyListAndCompoundAnswers) {
  const Value object(Dictionary{{"k", Value(platform::Array{1, "two"})}});
  auto plist = HCPropertyListResponseSerializer::serializer();
  std::optional<platform::Error> error;
  // The serialiser is not told the format, so it has to recognise both kinds from the data.
  for (auto format : {platform::PropertyListFormat::XML, platform::PropertyListFormat::Binary}) {
    const Data body = *platform::writePropertyList(object, format);
    EXPECT_EQ(plist->responseObjectForResponse(answer(200, "application/x-plist"), body, &error), object);
  }
  EXPECT_TRUE(plist->responseObjectForResponse(answer(200, "application/x-plist"), bytes("garbage"), &error).isNil());
  // The same code as for broken JSON, so the code alone does not tell which parser failed.
  EXPECT_EQ(error->code, 3840);
  EXPECT_TRUE(plist->responseObjectForResponse(answer(200, "application/x-plist"), std::nullopt, &error).isNil());

  // The null entry has to be skipped. The others are tried in order: for a property list the JSON
  // member refuses the type and the next one takes the data. The refusal on the way must not reach
  // the caller, so the error is cleared before the call and expected to be empty after it.
  auto compound = HCCompoundResponseSerializer::compoundSerializerWithResponseSerializers(
      {Serializer(HCJSONResponseSerializer::serializer()), nullptr, plist});
  const Data plistBody = *platform::writePropertyList(object, platform::PropertyListFormat::Binary);
  error.reset();
  EXPECT_EQ(compound->responseObjectForResponse(answer(200, "application/x-plist"), plistBody, &error), object);
  EXPECT_FALSE(error);
  EXPECT_EQ(compound->responseObjectForResponse(answer(200, "application/json"), bytes("[1]"), &error),
            Value(platform::Array{1}));
  // Nobody takes it: the base class's answer, the data.
  EXPECT_EQ(compound->responseObjectForResponse(answer(200, "image/png"), bytes("PNG"), &error), Value(bytes("PNG")));
  // Falling back to the raw data counts as success, so no error is left behind.
  EXPECT_FALSE(error);
}

TEST(ResponseSerializationTest, CopiesAndArchivesKeepTheSettings) {
  HCRegisterArchiveClasses();
  auto json = HCJSONResponseSerializer::serializerWithReadingOptions(platform::JSONReadingFragmentsAllowed);
  json->setRemovesKeysWithNullValues(true);
  json->setAcceptableStatusCodes(std::set<int>{200, 201});
  auto copy = std::dynamic_pointer_cast<HCJSONResponseSerializer>(json->copy());
  ASSERT_TRUE(copy);
  EXPECT_TRUE(copy->removesKeysWithNullValues());
  EXPECT_EQ(copy->readingOptions(), platform::JSONReadingFragmentsAllowed);
  // Clearing the types on the copy must leave the original's set in place, so the two cannot share
  // it.
  copy->setAcceptableContentTypes(std::nullopt);
  EXPECT_TRUE(json->acceptableContentTypes());

  auto compound = HCCompoundResponseSerializer::compoundSerializerWithResponseSerializers(
      {Serializer(json), Serializer(HCPropertyListResponseSerializer::serializerWithFormat(platform::PropertyListFormat::Binary, 0)),
       Serializer(HCXMLParserResponseSerializer::serializer())});
  auto archive = platform::KeyedArchiver::archivedDataWithRootObject(Value(compound));
  ASSERT_TRUE(archive);
  platform::Error archiveError;
  // Only the compound class is named here, yet its three members have to be decoded along with it.
  auto decoded = platform::KeyedUnarchiver::unarchivedObjectOfClasses({HCCompoundResponseSerializer::kClassName}, *archive,
                                                                     &archiveError)
                     .objectAs<HCCompoundResponseSerializer>();
  ASSERT_TRUE(decoded) << archiveError.description();
  // Stops the test on a wrong count, since the lines below index into the list.
  ASSERT_EQ(decoded->responseSerializers().size(), 3u);
  // The archive has to keep both the order of the members and their concrete classes, so a cast by
  // position finds the JSON serialiser first.
  auto decodedJSON = std::dynamic_pointer_cast<HCJSONResponseSerializer>(decoded->responseSerializers()[0]);
  ASSERT_TRUE(decodedJSON);
  EXPECT_TRUE(decodedJSON->removesKeysWithNullValues());
  EXPECT_EQ(decodedJSON->acceptableStatusCodes(), (std::set<int>{200, 201}));
  EXPECT_EQ(decodedJSON->acceptableContentTypes(), json->acceptableContentTypes());
  auto decodedPlist = std::dynamic_pointer_cast<HCPropertyListResponseSerializer>(decoded->responseSerializers()[1]);
  ASSERT_TRUE(decodedPlist);
  EXPECT_EQ(decodedPlist->format(), platform::PropertyListFormat::Binary);
  EXPECT_TRUE(std::dynamic_pointer_cast<HCXMLParserResponseSerializer>(decoded->responseSerializers()[2]));
  // The compound has a set of status codes of its own: 100 of them, untouched by the two chosen
  // for its JSON member.
  EXPECT_EQ(decoded->acceptableStatusCodes()->size(), 100u);
}

}  // namespace
}  // namespace httpclient
