// What names the version of the file an HTTP answer carries, for downloads that continue a part: only a
// strong entity tag or a last-modified date may make a range conditional (If-Range); a weak tag (W/"...")
// never does, so a part without one is never continued, it is asked for again whole. Plain functions,
// any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/net/http_url_response.h"

namespace platform {

inline bool isWeakEntityTag(const std::string& tag) { return tag.starts_with("W/"); }

// A validator kept from an earlier run or resume data, as long as it may still go into If-Range.
inline std::optional<std::string> usableValidator(const std::optional<std::string>& validator) {
  if (!validator || validator->empty() || isWeakEntityTag(*validator)) return std::nullopt;
  return std::optional<std::string>(*validator);
}

// The answer's strong entity tag, else its last-modified date.
inline std::optional<std::string> entityValidator(const HTTPURLResponse& response) {
  if (auto tag = response.valueForHTTPHeaderField("ETag"); tag && !isWeakEntityTag(*tag)) return tag;
  return response.valueForHTTPHeaderField("Last-Modified");
}

// The whole file's length as an answer tells it: a 206's total, a 200's body length.
inline std::optional<std::int64_t> entityLength(const HTTPURLResponse& response) {
  if (response.statusCode() == 206) {
    const auto range = response.contentRange();
    return range && range->total ? std::optional<std::int64_t>(*range->total) : std::nullopt;
  }
  const auto length = response.expectedContentLength();
  return length >= 0 ? std::optional(length) : std::nullopt;
}

}  // namespace platform
