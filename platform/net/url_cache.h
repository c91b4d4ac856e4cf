// A cache of HTTP answers for URL sessions whose configuration names it: answers in memory (least
// recently used dropped above the memory capacity) and, when a directory is given, one file per answer
// on disk (oldest dropped above the disk capacity), so a later run can still serve them.
//
// What is kept: answers with status 200 to GET requests, unless the request or the answer says
// "no-store". What is served: under the "return cache data" policies whatever is kept, fresh or not;
// under the protocol policy only while fresh (Cache-Control max-age, else Expires against the answer's
// Date); never under the reload policies. There is no revalidation. An answer larger than a twentieth of
// a capacity is not kept there.
//
// Files are written with the platform's atomic write (temporary file, flush, rename), owner-only in an
// owner-only folder. A damaged or unreadable file is a miss and is removed, never a crash.
//
// Threads: any thread; one lock guards the memory part and the folder.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/thread_annotations.h"
#include "platform/foundation/value.h"
#include "platform/net/http_url_response.h"
#include "platform/net/url_request.h"

namespace platform {

class CachedURLResponse {
 public:
  CachedURLResponse(HTTPURLResponse response, Data data, Date stored)
      : response_(std::move(response)), data_(std::move(data)), stored_(stored) {}
  const HTTPURLResponse& response() const { return response_; }
  const Data& data() const { return data_; }
  // When it was stored (wall clock).
  Date storedDate() const { return stored_; }

 private:
  HTTPURLResponse response_;
  Data data_;
  Date stored_;
};

class URLCache {
 public:
  // Seconds since 1970; the current clock's wall time unless a test gives its own.
  using Now = std::function<double()>;

  // An empty directory keeps answers in memory only. The directory is created (owner-only) when missing.
  URLCache(std::uint64_t memoryCapacity, std::uint64_t diskCapacity, std::string directory, Now now = nullptr);
  URLCache(const URLCache&) = delete;
  URLCache& operator=(const URLCache&) = delete;

  std::uint64_t memoryCapacity() const { return memoryCapacity_; }
  std::uint64_t diskCapacity() const { return diskCapacity_; }
  const std::string& directory() const { return directory_; }
  std::uint64_t currentMemoryUsage() const;
  std::uint64_t currentDiskUsage() const;

  // The kept answer for the request's URL (memory first, then disk), fresh or not.
  std::optional<CachedURLResponse> cachedResponseForRequest(const URLRequest& request);
  // Keeps the answer when `isStorable`; replaces an older one for the same URL.
  void storeCachedResponse(const CachedURLResponse& cached, const URLRequest& request);
  void removeCachedResponseForRequest(const URLRequest& request);
  void removeAllCachedResponses();

  // The kept answer the policy lets a task use without loading, or none.
  std::optional<CachedURLResponse> responseToServe(const URLRequest& request, URLRequestCachePolicy policy);

  static bool isStorable(const URLRequest& request, const HTTPURLResponse& response);
  static bool isFresh(const CachedURLResponse& cached, double now);
  // The file name of a URL's answer: the SHA-256 of its absolute string, in hex.
  static std::string fileNameForURL(const std::string& absoluteURL);

 private:
  struct MemoryEntry {
    std::string key;
    CachedURLResponse cached;
  };
  std::optional<CachedURLResponse> readFileLocked(const std::string& key) PL_REQUIRES(mutex_);
  void writeFileLocked(const std::string& key, const CachedURLResponse& cached) PL_REQUIRES(mutex_);
  void trimDiskLocked() PL_REQUIRES(mutex_);
  void putMemoryLocked(const std::string& key, const CachedURLResponse& cached) PL_REQUIRES(mutex_);
  void dropMemoryLocked(const std::string& key) PL_REQUIRES(mutex_);
  std::string pathFor(const std::string& key) const;

  const std::uint64_t memoryCapacity_;
  const std::uint64_t diskCapacity_;
  const std::string directory_;
  const Now now_;

  mutable Mutex mutex_;
  std::list<MemoryEntry> memory_ PL_GUARDED_BY(mutex_);  // most recently used first
  std::map<std::string, std::list<MemoryEntry>::iterator> memoryIndex_ PL_GUARDED_BY(mutex_);
  std::uint64_t memoryUsage_ PL_GUARDED_BY(mutex_) = 0;
};

}  // namespace platform
