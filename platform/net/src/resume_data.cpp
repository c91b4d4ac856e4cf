/*
 * Packs a download request and the path of its partial file into JSON bytes, and rebuilds the
 * request from them. The bytes name the part but do not contain it, so they are of use only while
 * that file exists. Of the request, the URL, method and headers are kept, not the body.
 */
#include "platform/net/src/resume_data.h"

#include <filesystem>

#include "platform/foundation/json.h"

namespace platform {
namespace {

constexpr std::string_view kURLKey = "url";
constexpr std::string_view kMethodKey = "method";
constexpr std::string_view kHeadersKey = "headers";
constexpr std::string_view kFileKey = "file";
constexpr std::string_view kValidatorKey = "validator";
constexpr std::string_view kLengthKey = "length";

}  // namespace

Data encodeResumeData(const URLRequest& request, const std::string& file, const std::string& validator,
                      std::optional<std::int64_t> length) {
  Array headers;
  for (const auto& [name, value] : request.allHTTPHeaderFields().fields()) {
    headers.push_back(Value(Array{Value(name), Value(value)}));
  }
  Dictionary d;
  d.set(kURLKey, Value(request.URL() ? request.URL()->absoluteString() : std::string()));
  d.set(kMethodKey, Value(request.HTTPMethod()));
  d.set(kHeadersKey, Value(std::move(headers)));
  d.set(kFileKey, Value(file));
  d.set(kValidatorKey, Value(validator));
  // Left out when unknown, so that decoding gives nullopt and not a length of 0.
  if (length) d.set(kLengthKey, Value(static_cast<long long>(*length)));
  const auto text = writeJSON(Value(std::move(d))).value_or("");
  return Data(text.begin(), text.end());
}

std::optional<ResumeInfo> decodeResumeData(const Data& data) {
  const Value value = parseJSON(data);
  if (!value.isDictionary()) return std::nullopt;
  auto url = URL::URLWithString(value[kURLKey].stringValue());
  const auto file = value[kFileKey].stringValue();
  std::error_code ec;
  // With the error code, a path that cannot be examined counts as missing instead of throwing.
  if (!url || file.empty() || !std::filesystem::exists(file, ec)) return std::nullopt;
  ResumeInfo info{URLRequest(*url), file, value[kValidatorKey].stringValue(), std::nullopt};
  if (value[kLengthKey].isNumber()) info.length = value[kLengthKey].longLongValue();
  info.request.setHTTPMethod(value[kMethodKey].stringValue());
  for (const auto& field : value[kHeadersKey].asArray()) {
    // The stored pair has the name first, but addValue takes the value first, hence index 1 before
    // 0.
    info.request.addValue(field[1].stringValue(), field[0].stringValue());
  }
  return info;
}

}  // namespace platform
