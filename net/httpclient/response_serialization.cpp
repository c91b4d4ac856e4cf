/*
 * Checks a response's content type and status, then turns its body into a value. The JSON, XML and
 * property list serializers first call validateForParsing, which separates a refused type, where
 * they stop, from a refused status, where they decode the body and keep the error. Errors are
 * chained through HCErrorWithUnderlyingError, so a parse failure carries the validation failure
 * beneath it. The compound serializer tries its list in order and takes the first non-nil result.
 * An absent set of types or status codes accepts everything, and archiving keeps that distinct
 * from an empty set, which accepts nothing.
 */
#include "net/httpclient/response_serialization.h"

#include "net/httpclient/localized.h"
#include "platform/foundation/format.h"
#include "platform/foundation/json.h"

namespace httpclient {
namespace {

// Marks a refused content type. HCErrorOrUnderlyingErrorHasCode searches for this code, so an
// error carrying it in the response domain stops parsing.
constexpr std::int64_t kCannotDecodeContentData = -1016;
// Marks a refused status. It is a separate code so that validateForParsing can let such a body
// through to the parser.
constexpr std::int64_t kBadServerResponse = -1011;
constexpr const char* kUnacceptableContentType = "Request failed: unacceptable content-type: %@";
constexpr const char* kUnacceptableStatus = "Request failed: %@ (%ld)";

// Archive keys.
constexpr const char* kStatusCodesKey = "acceptableStatusCodes";
// Used by both encodeWithCoder and the decoding methods; a renamed key would read as absent from
// existing archives.
constexpr const char* kContentTypesKey = "acceptableContentTypes";
constexpr const char* kReadingOptionsKey = "readingOptions";
constexpr const char* kRemovesNullsKey = "removesKeysWithNullValues";
constexpr const char* kFormatKey = "format";
constexpr const char* kReadOptionsKey = "readOptions";
constexpr const char* kSerializersKey = "responseSerializers";

// Builds the details shared by type and status errors, so a caller can get at the failing
// response, its URL and the body from the error alone.
platform::Dictionary failureInfo(const platform::HTTPURLResponse& response, const std::optional<platform::Data>& data,
                                 std::string description) {
  platform::Dictionary info{
      {platform::NSLocalizedDescriptionKey, platform::Value(std::move(description))},
      {platform::NSURLErrorFailingURLErrorKey, platform::Value(response.URL().absoluteString())},
      {HCResponseSerializationFailingResponseKey,
       platform::Value(std::make_shared<HCURLResponseObject>(response))},
  };
  // The key is left out when there was no body, which lets a reader tell that apart from an empty
  // one.
  if (data) info.set(HCResponseSerializationFailingDataKey, platform::Value(*data));
  return info;
}

}  // namespace

std::string HCURLResponseObject::description() const {
  return platform::format("<HTTPURLResponse %p> { URL: %@ } { Status Code: %d }", this, response_.URL().absoluteString(),
                          response_.statusCode());
}

// Puts `underlyingError` beneath `error`. If one of them is missing the other is returned as it
// is, and if both are missing the result is empty, so callers can chain without checking first.
std::optional<platform::Error> HCErrorWithUnderlyingError(const std::optional<platform::Error>& error,
                                                          const std::optional<platform::Error>& underlyingError) {
  if (!error) return underlyingError;
  // An error that already has a cause keeps it, and `underlyingError` is then dropped.
  if (!underlyingError || error->userInfo.contains(platform::NSUnderlyingErrorKey)) return error;
  // Works on a copy, as the argument is const and may still be in use by the caller.
  platform::Error chained = *error;
  chained.userInfo.set(platform::NSUnderlyingErrorKey, platform::Value(*underlyingError));
  return chained;
}

bool HCErrorOrUnderlyingErrorHasCode(const std::optional<platform::Error>& error) {
  // Walks from the outermost error down through its causes, so a refused type is found even under
  // a status error. Without an error the loop does not run and the answer is false.
  for (const platform::Error* e = error ? &*error : nullptr; e; e = e->underlyingError()) {
    if (e->code == kCannotDecodeContentData && e->domain == HCURLResponseSerializationErrorDomain) return true;
  }
  return false;
}

platform::Value HCStripJSONNulls(const platform::Value& object, unsigned long readingOptions) {
  // Containers here are values either way: the mutable-containers option changes nothing observable.
  (void)readingOptions;
  if (object.isArray()) {
    platform::Array out;
    out.reserve(object.asArray().size());
    for (const auto& element : object.asArray()) {
      // Dropping an element shifts the later ones: [1, null, 2] becomes [1, 2], so positions may
      // differ from the JSON text.
      if (!element.isNullObject() && !element.isNil()) out.push_back(HCStripJSONNulls(element, readingOptions));
    }
    return platform::Value(std::move(out));
  }
  if (object.isDictionary()) {
    platform::Dictionary out;
    for (const auto& [key, value] : object.asDictionary()) {
      if (value.isNil() || value.isNullObject()) continue;
      // Containers are cleaned recursively but stay even when nothing is left in them: {"a": {"b":
      // null}} becomes {"a": {}}.
      out.set(key, value.isArray() || value.isDictionary() ? HCStripJSONNulls(value, readingOptions) : value);
    }
    return platform::Value(std::move(out));
  }
  // Scalars come back unchanged, including a null object passed in at the top level.
  return object;
}

// ---------------------------------------------------------------------------------------------------
// HCHTTPResponseSerializer

HCHTTPResponseSerializer::HCHTTPResponseSerializer() {
  std::set<int> codes;
  // Accepts 200 to 299. The content types are left unset here, so this base class accepts every
  // type.
  for (int code = 200; code < 300; ++code) codes.insert(code);
  acceptableStatusCodes_ = std::move(codes);
}

bool HCHTTPResponseSerializer::validateResponse(const std::optional<platform::HTTPURLResponse>& response,
                                                const std::optional<platform::Data>& data, ErrorOut error) const {
  // Without a response there is nothing to check, and the result is true.
  bool valid = true;
  std::optional<platform::Error> validationError;
  if (response) {
    const auto& mime = response->MIMEType();
    const bool emptyBody = !data || data->empty();
    // Refuses a type outside the set, with one exception: a response that has neither a type nor a
    // body passes, as an empty answer often names no type.
    if (acceptableContentTypes_ && !(mime && acceptableContentTypes_->count(*mime)) && !(!mime && emptyBody)) {
      // With an empty body a wrong type makes the result false but creates no error, so `error`
      // ends up empty if the status is accepted.
      if (!emptyBody) {
        platform::Error typeError(
            HCURLResponseSerializationErrorDomain, kCannotDecodeContentData,
            failureInfo(*response, data,
                        platform::format(HCLocalizedString(kUnacceptableContentType),
                                         mime ? platform::Value(*mime) : platform::Value())));
        validationError = HCErrorWithUnderlyingError(typeError, validationError);
      }
      valid = false;
    }
    if (acceptableStatusCodes_ && !acceptableStatusCodes_->count(response->statusCode())) {
      platform::Error statusError(
          HCURLResponseSerializationErrorDomain, kBadServerResponse,
          failureInfo(*response, data,
                      platform::format(HCLocalizedString(kUnacceptableStatus),
                                       platform::HTTPURLResponse::localizedStringForStatusCode(response->statusCode()),
                                       static_cast<long>(response->statusCode()))));
      // The status error goes on the outside with any type error as its cause. For status 500 with
      // "text/html" on a JSON serializer, -1011 wraps -1016, and the search through the chain
      // still finds the refused type.
      validationError = HCErrorWithUnderlyingError(statusError, validationError);
      valid = false;
    }
  }
  // Written only on refusal, so a caller's earlier error survives a response that passes.
  if (error && !valid) *error = validationError;
  return valid;
}

// Returns the raw body whatever the validation says, and nil just when there is no data. Callers
// must look at `error` to learn about a refusal.
platform::Value HCHTTPResponseSerializer::responseObjectForResponse(
    const std::optional<platform::HTTPURLResponse>& response, const std::optional<platform::Data>& data,
    ErrorOut error) const {
  (void)validateResponse(response, data, error);
  return data ? platform::Value(*data) : platform::Value();
}

bool HCHTTPResponseSerializer::validateForParsing(const std::optional<platform::HTTPURLResponse>& response,
                                                  const std::optional<platform::Data>& data, ErrorOut error) const {
  // A 404 with an accepted type fails here with a status error alone, so parsing goes on and the
  // caller gets both the decoded body and the error. With a null `error` there is no chain to
  // search, and any refusal stops parsing.
  if (validateResponse(response, data, error)) return true;
  // A refused status alone still parses (error answers have bodies); a refused type never does.
  return error && !HCErrorOrUnderlyingErrorHasCode(*error);
}

void HCHTTPResponseSerializer::copyBaseInto(HCHTTPResponseSerializer& other) const {
  // Copies the optionals as they are, so an absent set stays absent in the copy and replaces the
  // defaults from its constructor.
  other.acceptableStatusCodes_ = acceptableStatusCodes_;
  other.acceptableContentTypes_ = acceptableContentTypes_;
}

std::shared_ptr<HCHTTPResponseSerializer> HCHTTPResponseSerializer::copy() const {
  auto other = std::make_shared<HCHTTPResponseSerializer>();
  copyBaseInto(*other);
  return other;
}

void HCHTTPResponseSerializer::encodeWithCoder(platform::KeyedArchiver& coder) const {
  // An absent set writes no key and an empty set writes an empty array. decodeBase relies on this
  // to restore "accept everything" and "accept nothing" as different states.
  if (acceptableStatusCodes_) {
    platform::Array codes;
    for (int code : *acceptableStatusCodes_) codes.emplace_back(code);
    coder.encodeObject(platform::Value(std::move(codes)), kStatusCodesKey);
  }
  if (acceptableContentTypes_) {
    platform::Array types;
    for (const auto& type : *acceptableContentTypes_) types.emplace_back(type);
    coder.encodeObject(platform::Value(std::move(types)), kContentTypesKey);
  }
}

void HCHTTPResponseSerializer::decodeBase(platform::KeyedUnarchiver& coder) {
  // One list serves both keys: arrays of numbers for the status codes and arrays of strings for
  // the types.
  const std::set<std::string> classes = {platform::kArchiveClassArray, platform::kArchiveClassNumber,
                                         platform::kArchiveClassString};
  const platform::Value codes = coder.decodeObjectOfClasses(classes, kStatusCodesKey);
  if (codes.isArray()) {
    std::set<int> set;
    for (const auto& code : codes.asArray()) set.insert(code.intValue());
    acceptableStatusCodes_ = std::move(set);
  } else {
    // Needed because the constructor has already filled in defaults; without the reset, a
    // serializer archived as accepting every status would come back limited to 200 to 299.
    acceptableStatusCodes_.reset();
  }
  const platform::Value types = coder.decodeObjectOfClasses(classes, kContentTypesKey);
  if (types.isArray()) {
    std::set<std::string> set;
    for (const auto& type : types.asArray()) set.insert(type.stringValue());
    acceptableContentTypes_ = std::move(set);
  } else {
    // Clears subclass defaults too, such as the JSON types, when the archive holds no type list.
    acceptableContentTypes_.reset();
  }
}

std::shared_ptr<platform::SecureCoding> HCHTTPResponseSerializer::initWithCoder(platform::KeyedUnarchiver& coder) {
  auto serializer = std::make_shared<HCHTTPResponseSerializer>();
  serializer->decodeBase(coder);
  return serializer;
}

std::string HCHTTPResponseSerializer::description() const {
  // Prints the subclass's name, as classNameForCoder is virtual.
  return platform::format("<%@: %p>", classNameForCoder(), this);
}

// ---------------------------------------------------------------------------------------------------
// HCJSONResponseSerializer

HCJSONResponseSerializer::HCJSONResponseSerializer() {
  // Narrows the base class's "any type" to these three; the status range from the base constructor
  // stays as it is.
  setAcceptableContentTypes(std::set<std::string>{"application/json", "text/json", "text/javascript"});
}

std::shared_ptr<HCJSONResponseSerializer> HCJSONResponseSerializer::serializerWithReadingOptions(unsigned long options) {
  auto serializer = std::make_shared<HCJSONResponseSerializer>();
  serializer->readingOptions_ = options;
  return serializer;
}

platform::Value HCJSONResponseSerializer::responseObjectForResponse(
    const std::optional<platform::HTTPURLResponse>& response, const std::optional<platform::Data>& data,
    ErrorOut error) const {
  // May pass with `error` already set, in the case of a refused status, so a non-nil result does
  // not mean that the request succeeded.
  if (!validateForParsing(response, data, error)) return platform::Value();
  // Some servers answer a single space for an empty body.
  if (!data || data->empty() || (data->size() == 1 && (*data)[0] == ' ')) return platform::Value();
  platform::Error parseError;
  // The mask lets just the fragments option through to the parser; other reading options have no
  // effect on parsing.
  platform::Value object =
      platform::parseJSON(*data, static_cast<unsigned>(readingOptions_) & platform::JSONReadingFragmentsAllowed, &parseError);
  if (object.isNil()) {
    // The parse error goes outermost and an earlier status error becomes its cause, so a 500
    // answer with a malformed body reports both.
    if (error) *error = HCErrorWithUnderlyingError(parseError, *error);
    return platform::Value();
  }
  // Stripping runs on the finished value and is skipped by default work paths where the flag is
  // off, leaving null objects in place.
  return removesKeysWithNullValues_ ? HCStripJSONNulls(object, readingOptions_) : object;
}

std::shared_ptr<HCHTTPResponseSerializer> HCJSONResponseSerializer::copy() const {
  auto other = std::make_shared<HCJSONResponseSerializer>();
  copyBaseInto(*other);
  // The reading options and the null flag are not part of copyBaseInto, so a field added to this
  // class must be copied here as well as archived below.
  other->readingOptions_ = readingOptions_;
  other->removesKeysWithNullValues_ = removesKeysWithNullValues_;
  return other;
}

void HCJSONResponseSerializer::encodeWithCoder(platform::KeyedArchiver& coder) const {
  HCHTTPResponseSerializer::encodeWithCoder(coder);
  coder.encodeInt64(static_cast<std::int64_t>(readingOptions_), kReadingOptionsKey);
  coder.encodeBool(removesKeysWithNullValues_, kRemovesNullsKey);
}

std::shared_ptr<platform::SecureCoding> HCJSONResponseSerializer::initWithCoder(platform::KeyedUnarchiver& coder) {
  auto serializer = std::make_shared<HCJSONResponseSerializer>();
  // Replaces the constructor's JSON types with the archived ones before this class's own two
  // values are read.
  serializer->decodeBase(coder);
  serializer->readingOptions_ = static_cast<unsigned long>(coder.decodeInt64ForKey(kReadingOptionsKey));
  serializer->removesKeysWithNullValues_ = coder.decodeBoolForKey(kRemovesNullsKey);
  return serializer;
}

// ---------------------------------------------------------------------------------------------------
// HCXMLParserResponseSerializer

HCXMLParserResponseSerializer::HCXMLParserResponseSerializer() {
  setAcceptableContentTypes(std::set<std::string>{"application/xml", "text/xml"});
}

platform::Value HCXMLParserResponseSerializer::responseObjectForResponse(
    const std::optional<platform::HTTPURLResponse>& response, const std::optional<platform::Data>& data,
    ErrorOut error) const {
  if (!validateForParsing(response, data, error)) return platform::Value();
  // Hands back a parser over the body, or over empty data if there is none, so the result is
  // non-nil whenever validation lets it through. Nothing about malformed XML is reported through
  // `error` at this point.
  return platform::Value(std::make_shared<XMLParser>(data.value_or(platform::Data())));
}

std::shared_ptr<HCHTTPResponseSerializer> HCXMLParserResponseSerializer::copy() const {
  auto other = std::make_shared<HCXMLParserResponseSerializer>();
  copyBaseInto(*other);
  return other;
}

std::shared_ptr<platform::SecureCoding> HCXMLParserResponseSerializer::initWithCoder(platform::KeyedUnarchiver& coder) {
  // Must build this class so that the decoded object returns a parser again; nothing beyond the
  // base part is read from the archive.
  auto serializer = std::make_shared<HCXMLParserResponseSerializer>();
  serializer->decodeBase(coder);
  return serializer;
}

// ---------------------------------------------------------------------------------------------------
// HCPropertyListResponseSerializer

HCPropertyListResponseSerializer::HCPropertyListResponseSerializer() {
  setAcceptableContentTypes(std::set<std::string>{"application/x-plist"});
}

std::shared_ptr<HCPropertyListResponseSerializer> HCPropertyListResponseSerializer::serializerWithFormat(
    platform::PropertyListFormat format, unsigned long readOptions) {
  auto serializer = std::make_shared<HCPropertyListResponseSerializer>();
  serializer->format_ = format;
  serializer->readOptions_ = readOptions;
  return serializer;
}

platform::Value HCPropertyListResponseSerializer::responseObjectForResponse(
    const std::optional<platform::HTTPURLResponse>& response, const std::optional<platform::Data>& data,
    ErrorOut error) const {
  if (!validateForParsing(response, data, error)) return platform::Value();
  // A missing body gives nil without an error, but an empty one goes on to the parser, unlike in
  // the JSON serializer, which treats both as no content.
  if (!data) return platform::Value();
  platform::Error parseError;
  platform::Value object = platform::parsePropertyList(std::span<const std::uint8_t>(*data), &parseError);
  if (object.isNil()) {
    // As with JSON, the parse error wraps whatever validation has already stored.
    if (error) *error = HCErrorWithUnderlyingError(parseError, *error);
    return platform::Value();
  }
  return object;
}

std::shared_ptr<HCHTTPResponseSerializer> HCPropertyListResponseSerializer::copy() const {
  auto other = std::make_shared<HCPropertyListResponseSerializer>();
  copyBaseInto(*other);
  other->format_ = format_;
  other->readOptions_ = readOptions_;
  return other;
}

void HCPropertyListResponseSerializer::encodeWithCoder(platform::KeyedArchiver& coder) const {
  HCHTTPResponseSerializer::encodeWithCoder(coder);
  // Saved as a number and cast back in initWithCoder, so the enumerators must keep their values
  // for existing archives to stay readable.
  coder.encodeInt64(static_cast<std::int64_t>(format_), kFormatKey);
  coder.encodeInt64(static_cast<std::int64_t>(readOptions_), kReadOptionsKey);
}

std::shared_ptr<platform::SecureCoding> HCPropertyListResponseSerializer::initWithCoder(
    platform::KeyedUnarchiver& coder) {
  auto serializer = std::make_shared<HCPropertyListResponseSerializer>();
  serializer->decodeBase(coder);
  serializer->format_ = static_cast<platform::PropertyListFormat>(coder.decodeInt64ForKey(kFormatKey));
  serializer->readOptions_ = static_cast<unsigned long>(coder.decodeInt64ForKey(kReadOptionsKey));
  return serializer;
}

// ---------------------------------------------------------------------------------------------------
// HCCompoundResponseSerializer

HCCompoundResponseSerializer::HCCompoundResponseSerializer() = default;

std::shared_ptr<HCCompoundResponseSerializer> HCCompoundResponseSerializer::compoundSerializerWithResponseSerializers(
    std::vector<std::shared_ptr<HCHTTPResponseSerializer>> serializers) {
  auto compound = std::make_shared<HCCompoundResponseSerializer>();
  // The order is kept and matters, since responseObjectForResponse stops at the first serializer
  // that gives a result.
  compound->serializers_ = std::move(serializers);
  return compound;
}

platform::Value HCCompoundResponseSerializer::responseObjectForResponse(
    const std::optional<platform::HTTPURLResponse>& response, const std::optional<platform::Data>& data,
    ErrorOut error) const {
  for (const auto& serializer : serializers_) {
    // Null entries are allowed in the list and skipped.
    if (!serializer) continue;
    // A fresh error for each attempt, so a refusal by one serializer does not show up beside
    // another's success. For a property list answer and the list JSON, property list, the JSON
    // refusal is discarded and the caller's error stays untouched.
    std::optional<platform::Error> serializerError;
    platform::Value object = serializer->responseObjectForResponse(response, data, &serializerError);
    // A plain HCHTTPResponseSerializer returns the body whenever there is one, so entries placed
    // after it are reached only for responses without data.
    if (!object.isNil()) {
      // The winner may still carry an error, such as a refused status with a decoded body, and
      // that is passed on here.
      if (error) *error = HCErrorWithUnderlyingError(serializerError, *error);
      return object;
    }
  }
  // When nothing in the list gives a result, the raw body is returned and checked against this
  // object's own status codes and types.
  return HCHTTPResponseSerializer::responseObjectForResponse(response, data, error);
}

std::shared_ptr<HCHTTPResponseSerializer> HCCompoundResponseSerializer::copy() const {
  auto other = std::make_shared<HCCompoundResponseSerializer>();
  copyBaseInto(*other);
  // Copies the pointers, so both compounds share the same serializers and a change to one of those
  // is seen through either.
  other->serializers_ = serializers_;
  return other;
}

void HCCompoundResponseSerializer::encodeWithCoder(platform::KeyedArchiver& coder) const {
  HCHTTPResponseSerializer::encodeWithCoder(coder);
  platform::Array serializers;
  for (const auto& s : serializers_) {
    // Null entries are not archived, so a decoded list can be shorter than the one that was
    // encoded.
    if (s) serializers.emplace_back(std::static_pointer_cast<platform::SecureCoding>(s));
  }
  coder.encodeObject(platform::Value(std::move(serializers)), kSerializersKey);
}

std::shared_ptr<platform::SecureCoding> HCCompoundResponseSerializer::initWithCoder(platform::KeyedUnarchiver& coder) {
  auto serializer = std::make_shared<HCCompoundResponseSerializer>();
  serializer->decodeBase(coder);
  // Names the compound class as well, so nested compounds can be decoded. A new serializer class
  // must be added here before it can be read back from a compound's archive.
  const platform::Value list = coder.decodeObjectOfClasses(
      {platform::kArchiveClassArray, HCHTTPResponseSerializer::kClassName, HCJSONResponseSerializer::kClassName,
       HCXMLParserResponseSerializer::kClassName, HCPropertyListResponseSerializer::kClassName,
       HCCompoundResponseSerializer::kClassName, platform::kArchiveClassNumber, platform::kArchiveClassString},
      kSerializersKey);
  for (const auto& element : list.asArray()) {
    // Elements of another type are skipped, and the rest keep their archived order, which decides
    // which one is tried first.
    if (auto s = element.objectAs<HCHTTPResponseSerializer>()) serializer->serializers_.push_back(std::move(s));
  }
  return serializer;
}

}  // namespace httpclient
