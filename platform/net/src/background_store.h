// The tasks of a background session, kept on disk so that a later session with the same identifier
// (in this process or the next) takes them over.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/net/http_headers.h"

namespace platform {

struct BackgroundTaskRecord {
  std::uint64_t identifier = 0;
  std::string url;
  std::string method;
  HTTPHeaders headers;
  std::string taskDescription;
  // "upload" for an upload from a file (`file` is then the session's own copy of the body).
  std::string kind;
  // Where the bytes are: the partial file while running, the whole download once finished.
  std::string file;
  // The part's version: its strong entity tag or last-modified date, and the whole file's length.
  std::optional<std::string> validator;
  std::optional<std::int64_t> length;
  bool finished = false;
  int statusCode = 0;
  std::string responseURL;
  HTTPHeaders responseHeaders;
};

class BackgroundStore {
 public:
  // Keeps its records in "<directory>/tasks.json"; creates the directory.
  explicit BackgroundStore(std::string directory);

  const std::string& directory() const { return directory_; }
  std::vector<BackgroundTaskRecord> load() const;
  // Replaces the file atomically (temporary file, then rename).
  void save(const std::vector<BackgroundTaskRecord>& records) const;

 private:
  std::string directory_;
};

}  // namespace platform
