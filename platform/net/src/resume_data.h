// Resume data of a download: what it takes to ask the server for the rest of a partial file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/foundation/value.h"
#include "platform/net/url_request.h"

namespace platform {

struct ResumeInfo {
  URLRequest request;
  std::string file;
  std::string validator;  // the strong ETag, else the Last-Modified, of the answer the part came from
  std::optional<std::int64_t> length;  // the whole file's length, when that answer told it
};

Data encodeResumeData(const URLRequest& request, const std::string& file, const std::string& validator,
                      std::optional<std::int64_t> length);
// Nothing when the data is not resume data or its partial file is gone.
std::optional<ResumeInfo> decodeResumeData(const Data& data);

}  // namespace platform
