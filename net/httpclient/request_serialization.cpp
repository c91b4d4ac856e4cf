/*
 * Turns a method, a URL string and a parameter value into URL requests. requestWithMethod builds
 * the bare request, applies the properties whose setters have run, and hands it to the virtual
 * requestBySerializingRequest, where the form, JSON or property list version adds default headers
 * and puts the parameters into the URL or the body. The multipart path runs requestWithMethod with
 * nil parameters and adds them as form parts afterwards. The default headers sit behind a
 * reader/writer lock; the other settings have none, so they must be in place before requests are
 * built on other threads.
 */
#include "net/httpclient/request_serialization.h"

#include <openssl/evp.h>
#include <unicode/utrans.h>

#include <cstdio>
#include <mutex>

#include "net/httpclient/localized.h"
#include "net/httpclient/query_string.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/format.h"
#include "platform/foundation/json.h"
#include "platform/foundation/utf16.h"
#include "platform/system/bundle.h"
#include "platform/system/device.h"

namespace httpclient {
namespace {

constexpr const char* kAcceptLanguage = "Accept-Language";
constexpr const char* kUserAgent = "User-Agent";
constexpr const char* kAuthorization = "Authorization";
constexpr const char* kContentType = "Content-Type";
constexpr const char* kFormContentType = "application/x-www-form-urlencoded";
constexpr const char* kJSONContentType = "application/json";
constexpr const char* kPropertyListContentType = "application/x-plist";
constexpr const char* kUserAgentFormat = "%@/%@ (%@; iOS %@; Scale/%0.2f)";
// ICU applies the three rules left to right: other scripts to Latin letters, accented Latin to
// plain ASCII, then removal of what is still outside ASCII.
constexpr const char* kTransliteration = "Any-Latin; Latin-ASCII; [:^ASCII:] Remove";
constexpr const char* kInvalidJSONReason = "The `parameters` argument is not valid JSON.";
constexpr std::int64_t kCannotDecodeContentData = -1016;
constexpr std::size_t kStreamCopyChunk = 1024;

// Archive keys.
constexpr const char* kHeadersKey = "mutableHTTPRequestHeaders";
// encodeWithCoder writes under these strings and the decoding methods look them up, so changing
// one makes existing archives lose that value.
constexpr const char* kQueryStyleKey = "queryStringSerializationStyle";
constexpr const char* kWritingOptionsKey = "writingOptions";
constexpr const char* kFormatKey = "format";
constexpr const char* kWriteOptionsKey = "writeOptions";

// Names of the observed request properties, in the order they are applied.
constexpr const char* kAllowsCellularAccess = "allowsCellularAccess";
constexpr const char* kCachePolicy = "cachePolicy";
constexpr const char* kHTTPShouldHandleCookies = "HTTPShouldHandleCookies";
constexpr const char* kHTTPShouldUsePipelining = "HTTPShouldUsePipelining";
constexpr const char* kNetworkServiceType = "networkServiceType";
constexpr const char* kTimeoutInterval = "timeoutInterval";

bool isASCII(const std::string& text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

// Returns nothing when ICU rejects the rules or the conversion fails, which leaves the choice of a
// fallback to userAgent.
std::optional<std::string> transliterateToASCII(const std::string& text) {
  UErrorCode status = U_ZERO_ERROR;
  const std::u16string id = platform::toUTF16(kTransliteration);
  UTransliterator* transliterator =
      utrans_openU(reinterpret_cast<const UChar*>(id.data()), static_cast<int32_t>(id.size()), UTRANS_FORWARD, nullptr,
                   0, nullptr, &status);
  if (U_FAILURE(status) || !transliterator) return std::nullopt;
  std::u16string buffer = platform::toUTF16(text);
  int32_t length = static_cast<int32_t>(buffer.size());
  // ICU reads `length` and `limit` as the range to convert and updates both in place, so they must
  // hold the text's size from before the buffer grows.
  int32_t limit = length;
  // Latin transliteration can lengthen the text (one letter into several).
  buffer.resize(buffer.size() * 4 + 16);
  // The capacity passed is the enlarged size: 10 units of input give room for 56. Text that would
  // outgrow it sets a failing status instead of writing past the end.
  utrans_transUChars(transliterator, reinterpret_cast<UChar*>(buffer.data()), &length,
                     static_cast<int32_t>(buffer.size()), 0, &limit, &status);
  // Closed before the status is looked at, so a failed conversion frees the transliterator too.
  utrans_close(transliterator);
  if (U_FAILURE(status)) return std::nullopt;
  // Cuts off the spare room; without this the result would end in the zero units added by the
  // earlier resize.
  buffer.resize(static_cast<std::size_t>(length));
  return platform::toUTF8(buffer);
}

// Ranks the preferred languages by falling weight: "en" and "fr" give "en;q=1, fr;q=0.9". With no
// languages the header is an empty string.
std::string acceptLanguage() {
  std::string header;
  int index = 0;
  for (const auto& language : platform::DeviceInfo::current().preferredLanguages) {
    const float q = 1.0f - static_cast<float>(index) * 0.1f;
    if (index) header += ", ";
    header += platform::format("%@;q=%0.1g", language, q);
    ++index;
    // Tested after the entry is added, so the language with weight 0.5 is still included. The
    // weights run 1, 0.9, 0.8, 0.7, 0.6, 0.5, which caps the list at six.
    if (q <= 0.5f) break;
  }
  return header;
}

std::string userAgent() {
  auto bundle = platform::Bundle::mainBundle();
  platform::Value name = bundle->objectForInfoDictionaryKey("CFBundleExecutable");
  // The bundle identifier stands in when there is no executable name, just as the build version
  // below stands in for a missing short version.
  if (name.isNil()) name = bundle->objectForInfoDictionaryKey("CFBundleIdentifier");
  platform::Value version = bundle->objectForInfoDictionaryKey("CFBundleShortVersionString");
  if (version.isNil()) version = bundle->objectForInfoDictionaryKey("CFBundleVersion");
  const auto device = platform::DeviceInfo::current();
  std::string text = platform::format(kUserAgentFormat, name, version, device.model, device.systemVersion,
                                      device.screenScale);
  if (!isASCII(text)) {
    // If transliteration fails, the text is kept as formatted, non-ASCII characters included.
    if (auto ascii = transliterateToASCII(text)) text = std::move(*ascii);
  }
  return text;
}

std::string base64(const std::string& text) {
  // Four output characters for every three input bytes, rounded up, plus one for the terminating
  // zero that EVP_EncodeBlock writes. Seven bytes give 4 * 3 + 1 = 13.
  std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  // The returned count leaves out the terminating zero, so this drops it: 13 becomes 12 for seven
  // input bytes.
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Drains the stream into a newly truncated file and returns nothing on success. If it fails
// part-way, the file stays behind with what was written so far.
std::optional<platform::Error> copyStreamToFile(platform::InputStream& input, const std::string& path) {
  std::FILE* output = std::fopen(path.c_str(), "wb");
  if (!output) return platform::Error(platform::NSPOSIXErrorDomain, errno, {{platform::NSFilePathErrorKey, path}});
  // Opened after the file, so a path that cannot be written leaves the stream unopened and unread.
  input.open();
  std::optional<platform::Error> failure;
  std::uint8_t buffer[kStreamCopyChunk];
  for (;;) {
    const std::ptrdiff_t read = input.read(buffer, sizeof buffer);
    // Looked at before the count, so the stream's own error is reported in preference to the
    // general one used for a bare negative count.
    if (auto error = input.streamError()) {
      failure = error;
      break;
    }
    if (read < 0) {
      failure = platform::Error(platform::NSCocoaErrorDomain, 256);
      break;
    }
    // At the end of the stream `read` is 0 and so is `written`; the comparison below then passes
    // and the loop ends at its last check. Negative counts have already left the loop, so the
    // casts to size_t are in range.
    const std::size_t written = read > 0 ? std::fwrite(buffer, 1, static_cast<std::size_t>(read), output) : 0;
    if (written != static_cast<std::size_t>(read)) {
      failure = platform::Error(platform::NSPOSIXErrorDomain, errno, {{platform::NSFilePathErrorKey, path}});
      break;
    }
    if (read == 0) break;
  }
  // fclose flushes buffered bytes, so a full disk may show up only here. It runs first in the
  // condition, which closes the file after earlier failures as well, and the first failure is the
  // one kept.
  if (std::fclose(output) != 0 && !failure) {
    failure = platform::Error(platform::NSPOSIXErrorDomain, errno, {{platform::NSFilePathErrorKey, path}});
  }
  input.close();
  return failure;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// HCHTTPRequestSerializer

HCHTTPRequestSerializer::HCHTTPRequestSerializer() {
  // No lock is needed, as no other thread can reach the object yet. Both values are worked out
  // once here; a later change of the device's languages reaches new serializers but not this one.
  headers_.set(kAcceptLanguage, acceptLanguage());
  headers_.set(kUserAgent, userAgent());
}

std::shared_ptr<HCHTTPRequestSerializer> HCHTTPRequestSerializer::serializer() {
  return std::make_shared<HCHTTPRequestSerializer>();
}

// Like the five setters after it, stores the value and records its name. requestWithMethod tests
// for the same constant, so a new property needs a setter and a check that share one name.
void HCHTTPRequestSerializer::setAllowsCellularAccess(bool v) {
  allowsCellularAccess_ = v;
  markChanged(kAllowsCellularAccess);
}
void HCHTTPRequestSerializer::setCachePolicy(platform::URLRequestCachePolicy v) {
  cachePolicy_ = v;
  markChanged(kCachePolicy);
}
void HCHTTPRequestSerializer::setHTTPShouldHandleCookies(bool v) {
  HTTPShouldHandleCookies_ = v;
  markChanged(kHTTPShouldHandleCookies);
}
void HCHTTPRequestSerializer::setHTTPShouldUsePipelining(bool v) {
  HTTPShouldUsePipelining_ = v;
  markChanged(kHTTPShouldUsePipelining);
}
void HCHTTPRequestSerializer::setNetworkServiceType(std::uint64_t v) {
  networkServiceType_ = v;
  markChanged(kNetworkServiceType);
}
// The field starts at 0, but that 0 reaches a request only if this setter is called; otherwise the
// request keeps its own timeout.
void HCHTTPRequestSerializer::setTimeoutInterval(double v) {
  timeoutInterval_ = v;
  markChanged(kTimeoutInterval);
}

platform::HTTPHeaders HCHTTPRequestSerializer::HTTPRequestHeaders() const {
  // The lock covers just the copy, so callers can loop over the result while other threads change
  // the headers.
  std::shared_lock lock(headersMutex_);
  return headers_;
}

std::optional<std::string> HCHTTPRequestSerializer::valueForHTTPHeaderField(const std::string& field) const {
  std::shared_lock lock(headersMutex_);
  return headers_.value(field);
}

void HCHTTPRequestSerializer::setValue(const std::optional<std::string>& value, const std::string& field) {
  // Exclusive, because both branches modify the map that readers copy under the shared lock.
  std::unique_lock lock(headersMutex_);
  if (value) {
    headers_.set(field, *value);
  } else {
    headers_.remove(field);
  }
}

void HCHTTPRequestSerializer::setAuthorizationHeaderFieldWithUsername(const std::string& username,
                                                                      const std::string& password) {
  // User name "a" and password "b" become "a:b" and then "Basic YTpi". The user name must not
  // contain a colon, since the receiver splits at the first one. A second call replaces the
  // earlier credentials.
  setValue(platform::format("Basic %@", base64(platform::format("%@:%@", username, password))), kAuthorization);
}

void HCHTTPRequestSerializer::clearAuthorizationHeader() { setValue(std::nullopt, kAuthorization); }

void HCHTTPRequestSerializer::setQueryStringSerializationWithStyle(unsigned long style) {
  queryStringStyle_ = style;
  // requestBySerializingRequest prefers the block to the style, so a block left in place would
  // keep the new style from taking effect.
  queryStringBlock_ = nullptr;
}

// Lets "get" match "GET" in the URI method set. Entries of that set are not converted, so they
// must be stored in upper case to match. The cast to unsigned char keeps toupper defined for bytes
// from 0x80 up.
std::string HCHTTPRequestSerializer::upper(const std::string& text) {
  std::string out = text;
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::optional<platform::URLRequest> HCHTTPRequestSerializer::requestWithMethod(const std::string& method,
                                                                               const std::string& URLString,
                                                                               const platform::Value& parameters,
                                                                               platform::Error* error) const {
  platform::URLRequest request(platform::URL::URLWithString(URLString));
  request.setHTTPMethod(method);
  // Properties that were never set are skipped, so the request keeps its own values for them
  // instead of this class's initial ones.
  const auto changed = [this](const char* name) { return changedKeyPaths_.count(name) > 0; };
  if (changed(kAllowsCellularAccess)) request.setAllowsCellularAccess(allowsCellularAccess_);
  if (changed(kCachePolicy)) request.setCachePolicy(cachePolicy_);
  if (changed(kHTTPShouldHandleCookies)) request.setHTTPShouldHandleCookies(HTTPShouldHandleCookies_);
  if (changed(kHTTPShouldUsePipelining)) request.setHTTPShouldUsePipelining(HTTPShouldUsePipelining_);
  if (changed(kNetworkServiceType)) request.setNetworkServiceType(networkServiceType_);
  if (changed(kTimeoutInterval)) request.setTimeoutInterval(timeoutInterval_);
  // A virtual call: on a JSON or property list serializer it runs that class's version, which is
  // why those classes need no requestWithMethod of their own.
  return requestBySerializingRequest(request, parameters, error);
}

platform::URLRequest HCHTTPRequestSerializer::withDefaultHeaders(const platform::URLRequest& request) const {
  platform::URLRequest out = request;
  const platform::HTTPHeaders defaults = HTTPRequestHeaders();
  for (const auto& [field, value] : defaults.fields()) {
    // Fields already on the request win, so a caller can override a default for a single request.
    if (!out.valueForHTTPHeaderField(field)) out.setValue(value, field);
  }
  return out;
}

std::optional<platform::URLRequest> HCHTTPRequestSerializer::requestBySerializingRequest(
    const platform::URLRequest& request, const platform::Value& parameters, platform::Error* error) const {
  platform::URLRequest out = withDefaultHeaders(request);
  // Stays empty for nil parameters and for a style other than the default one; the two branches
  // below treat that differently.
  std::optional<std::string> query;
  if (!parameters.isNil()) {
    if (queryStringBlock_) {
      platform::Error blockError;
      // The block receives the request with its default headers already filled in. Returning
      // nothing aborts the whole build, while an empty string counts as success.
      query = queryStringBlock_(out, parameters, &blockError);
      if (!query) {
        if (error) *error = blockError;
        return std::nullopt;
      }
    } else if (queryStringStyle_ == HCHTTPRequestQueryStringDefaultStyle) {
      query = HCEncodeQueryParameters(parameters);
    }
  }
  if (methodsInURI_.count(upper(out.HTTPMethod()))) {
    // An empty query leaves the URL untouched, so no bare "?" is added.
    if (query && !query->empty() && out.URL()) {
      const auto& url = *out.URL();
      // Joins with "&" if the URL has a query already: "/list?a=1" plus "b=2" gives
      // "/list?a=1&b=2", while "/list" gives "/list?b=2".
      const std::string text = url.absoluteString() + (url.query() ? "&" : "?") + *query;
      out.setURL(platform::URL::URLWithString(text));
    }
  } else {
    // Methods with a body get one even without parameters: it is empty and still labelled as form
    // data, unless the request or the default headers name another content type.
    if (!query) query = std::string();
    if (!out.valueForHTTPHeaderField(kContentType)) out.setValue(std::string(kFormContentType), kContentType);
    auto body = encodeString(*query, stringEncoding_);
    out.setHTTPBody(body ? std::move(*body) : platform::Data());
  }
  return out;
}

std::optional<platform::URLRequest> HCHTTPRequestSerializer::multipartFormRequestWithMethod(
    const std::string& method, const std::string& URLString, const platform::Value& parameters,
    const ConstructingBodyBlock& block, platform::Error* error) const {
  // Nil parameters keep them out of the URL and the plain body, as they are added as form parts
  // below. The changed properties and default headers are still applied.
  auto request = requestWithMethod(method, URLString, platform::Value(), error);
  if (!request) return std::nullopt;
  HCStreamingMultipartFormData formData(std::move(*request), NSUTF8StringEncoding);
  if (!parameters.isNil()) {
    // Nested parameters come out as flat field and value pairs, and each pair becomes one part at
    // most.
    for (const auto& pair : HCFlattenQueryValue(platform::Value(), parameters)) {
      std::optional<platform::Data> data;
      // Data goes in as raw bytes and a null object as an empty part; anything else is sent as its
      // description in the configured encoding. A value that cannot be encoded gets no part.
      if (pair.value().isData()) {
        data = pair.value().asData();
      } else if (pair.value().isNullObject()) {
        data = platform::Data();
      } else {
        data = encodeString(pair.value().description(), stringEncoding_);
      }
      if (data) formData.appendPartWithFormData(*data, pair.field().description());
    }
  }
  // Runs after the parameters, so the parts it appends follow them in the body.
  if (block) block(formData);
  return formData.requestByFinalizingMultipartFormData();
}

platform::URLRequest HCHTTPRequestSerializer::requestWithMultipartFormRequest(
    const platform::URLRequest& request, const platform::URL& fileURL,
    std::function<void(std::optional<platform::Error>)> completionHandler) const {
  // The job below captures this shared pointer by value, so the stream outlives the caller's
  // request.
  std::shared_ptr<platform::InputStream> input = request.HTTPBodyStream();
  const std::string path = fileURL.path();
  // Returns without waiting. The file may still be incomplete when the caller gets the returned
  // request, so it must not be uploaded until completionHandler reports success.
  platform::DispatchQueue::global(platform::QueuePriority::Default)->async([input, path, completionHandler] {
    std::optional<platform::Error> failure;
    if (input) {
      failure = copyStreamToFile(*input, path);
    } else if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
      // A request without a body stream still leaves an empty file at the path, so the caller
      // finds one in either case.
      std::fclose(f);
    } else {
      failure = platform::Error(platform::NSPOSIXErrorDomain, errno, {{platform::NSFilePathErrorKey, path}});
    }
    if (completionHandler) {
      platform::DispatchQueue::main()->async([completionHandler, failure] { completionHandler(failure); });
    }
  });
  platform::URLRequest copy = request;
  copy.setHTTPBodyStream(nullptr);
  return copy;
}

void HCHTTPRequestSerializer::copyBaseInto(HCHTTPRequestSerializer& other) const {
  // Takes the snapshot under this object's lock and releases it before locking the other, so the
  // two locks are never held together and cannot deadlock.
  platform::HTTPHeaders headers = HTTPRequestHeaders();
  {
    std::unique_lock lock(other.headersMutex_);
    other.headers_ = std::move(headers);
  }
  other.queryStringStyle_ = queryStringStyle_;
  other.queryStringBlock_ = queryStringBlock_;
}

std::shared_ptr<HCHTTPRequestSerializer> HCHTTPRequestSerializer::copy() const {
  // The constructor fills in fresh language and user agent headers, which copyBaseInto then
  // replaces, so a header removed from the source stays removed in the copy.
  auto other = std::make_shared<HCHTTPRequestSerializer>();
  copyBaseInto(*other);
  return other;
}

void HCHTTPRequestSerializer::encodeWithCoder(platform::KeyedArchiver& coder) const {
  platform::Dictionary headers;
  const platform::HTTPHeaders defaults = HTTPRequestHeaders();
  for (const auto& [field, value] : defaults.fields()) headers.set(field, platform::Value(value));
  coder.encodeObject(platform::Value(std::move(headers)), kHeadersKey);
  // The style is archived but the block is not, as a function cannot be stored; a decoded
  // serializer therefore starts without one.
  coder.encodeInt64(static_cast<std::int64_t>(queryStringStyle_), kQueryStyleKey);
}

void HCHTTPRequestSerializer::decodeBase(platform::KeyedUnarchiver& coder) {
  const platform::Value headers = coder.decodeObjectOfClasses({platform::kArchiveClassDictionary, platform::kArchiveClassString}, kHeadersKey);
  // If the archive holds no dictionary here, the headers set by the constructor remain.
  if (headers.isDictionary()) {
    platform::HTTPHeaders fields;
    for (const auto& [field, value] : headers.asDictionary()) fields.set(field, value.stringValue());
    // The new headers are built before locking, so the lock is held just for the move.
    std::unique_lock lock(headersMutex_);
    headers_ = std::move(fields);
  }
  queryStringStyle_ = static_cast<unsigned long>(coder.decodeInt64ForKey(kQueryStyleKey));
}

std::shared_ptr<platform::SecureCoding> HCHTTPRequestSerializer::initWithCoder(platform::KeyedUnarchiver& coder) {
  auto serializer = std::make_shared<HCHTTPRequestSerializer>();
  serializer->decodeBase(coder);
  return serializer;
}

std::string HCHTTPRequestSerializer::description() const {
  // classNameForCoder is virtual, so subclasses print their own name through this one method.
  return platform::format("<%@: %p>", classNameForCoder(), this);
}

// ---------------------------------------------------------------------------------------------------
// HCJSONRequestSerializer

std::shared_ptr<HCJSONRequestSerializer> HCJSONRequestSerializer::serializerWithWritingOptions(unsigned long options) {
  auto serializer = std::make_shared<HCJSONRequestSerializer>();
  serializer->writingOptions_ = options;
  return serializer;
}

std::optional<platform::URLRequest> HCJSONRequestSerializer::requestBySerializingRequest(
    const platform::URLRequest& request, const platform::Value& parameters, platform::Error* error) const {
  // Methods that carry parameters in the URL have no JSON body, so the base version builds their
  // query string, including any custom block.
  if (HTTPMethodsEncodingParametersInURI().count(upper(request.HTTPMethod()))) {
    return HCHTTPRequestSerializer::requestBySerializingRequest(request, parameters, error);
  }
  platform::URLRequest out = withDefaultHeaders(request);
  // Without parameters there is no body and no JSON content type, unlike the base class, which
  // labels an empty form body.
  if (parameters.isNil()) return out;
  if (!out.valueForHTTPHeaderField(kContentType)) out.setValue(std::string(kJSONContentType), kContentType);
  // Tested before writing, so a value JSON cannot represent is reported with a readable reason
  // instead of the writer's own error.
  if (!platform::isValidJSONObject(parameters)) {
    if (error) {
      *error = platform::Error(HCURLRequestSerializationErrorDomain, kCannotDecodeContentData,
                               {{platform::NSLocalizedFailureReasonErrorKey,
                                 platform::Value(HCLocalizedString(kInvalidJSONReason))}});
    }
    return std::nullopt;
  }
  // A local error keeps the caller's untouched when writing succeeds and lets the caller pass
  // null.
  platform::Error writeError;
  auto json = platform::writeJSON(parameters, static_cast<unsigned>(writingOptions_), &writeError);
  if (!json) {
    if (error) *error = writeError;
    return std::nullopt;
  }
  out.setHTTPBody(platform::Data(json->begin(), json->end()));
  return out;
}

std::shared_ptr<HCHTTPRequestSerializer> HCJSONRequestSerializer::copy() const {
  // Must create this class, not the base: the base version would return a form serializer and lose
  // the writing options.
  auto other = std::make_shared<HCJSONRequestSerializer>();
  copyBaseInto(*other);
  other->writingOptions_ = writingOptions_;
  return other;
}

void HCJSONRequestSerializer::encodeWithCoder(platform::KeyedArchiver& coder) const {
  // The base part shares the archive with the line below, so a key added here must differ from the
  // base class's keys.
  HCHTTPRequestSerializer::encodeWithCoder(coder);
  coder.encodeInt64(static_cast<std::int64_t>(writingOptions_), kWritingOptionsKey);
}

std::shared_ptr<platform::SecureCoding> HCJSONRequestSerializer::initWithCoder(platform::KeyedUnarchiver& coder) {
  auto serializer = std::make_shared<HCJSONRequestSerializer>();
  serializer->decodeBase(coder);
  serializer->writingOptions_ = static_cast<unsigned long>(coder.decodeInt64ForKey(kWritingOptionsKey));
  return serializer;
}

// ---------------------------------------------------------------------------------------------------
// HCPropertyListRequestSerializer

std::shared_ptr<HCPropertyListRequestSerializer> HCPropertyListRequestSerializer::serializerWithFormat(
    platform::PropertyListFormat format, unsigned long writeOptions) {
  auto serializer = std::make_shared<HCPropertyListRequestSerializer>();
  serializer->format_ = format;
  serializer->writeOptions_ = writeOptions;
  return serializer;
}

std::optional<platform::URLRequest> HCPropertyListRequestSerializer::requestBySerializingRequest(
    const platform::URLRequest& request, const platform::Value& parameters, platform::Error* error) const {
  // Same split as in the JSON serializer: URL methods go to the base, and the rest get a property
  // list body.
  if (HTTPMethodsEncodingParametersInURI().count(upper(request.HTTPMethod()))) {
    return HCHTTPRequestSerializer::requestBySerializingRequest(request, parameters, error);
  }
  platform::URLRequest out = withDefaultHeaders(request);
  if (parameters.isNil()) return out;
  if (!out.valueForHTTPHeaderField(kContentType)) out.setValue(std::string(kPropertyListContentType), kContentType);
  platform::Error writeError;
  // There is no separate validity check here, so unsuitable parameters show up as an error from
  // the writer.
  auto data = platform::writePropertyList(parameters, format_, &writeError);
  if (!data) {
    if (error) *error = writeError;
    return std::nullopt;
  }
  out.setHTTPBody(std::move(*data));
  return out;
}

std::shared_ptr<HCHTTPRequestSerializer> HCPropertyListRequestSerializer::copy() const {
  auto other = std::make_shared<HCPropertyListRequestSerializer>();
  copyBaseInto(*other);
  other->format_ = format_;
  other->writeOptions_ = writeOptions_;
  return other;
}

void HCPropertyListRequestSerializer::encodeWithCoder(platform::KeyedArchiver& coder) const {
  HCHTTPRequestSerializer::encodeWithCoder(coder);
  // Stored as the enumerator's number, so renumbering PropertyListFormat would change the meaning
  // of existing archives.
  coder.encodeInt64(static_cast<std::int64_t>(format_), kFormatKey);
  coder.encodeInt64(static_cast<std::int64_t>(writeOptions_), kWriteOptionsKey);
}

std::shared_ptr<platform::SecureCoding> HCPropertyListRequestSerializer::initWithCoder(
    platform::KeyedUnarchiver& coder) {
  auto serializer = std::make_shared<HCPropertyListRequestSerializer>();
  // Reads the headers and query style into the new object first; the two fields of this class
  // follow under their own keys.
  serializer->decodeBase(coder);
  serializer->format_ = static_cast<platform::PropertyListFormat>(coder.decodeInt64ForKey(kFormatKey));
  serializer->writeOptions_ = static_cast<unsigned long>(coder.decodeInt64ForKey(kWriteOptionsKey));
  return serializer;
}

}  // namespace httpclient
