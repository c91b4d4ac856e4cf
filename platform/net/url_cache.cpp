/*
 * Keeps HTTP answers by URL in two tiers: a memory list ordered by recent use and, when a
 * directory is given, one file per URL on disk. A lookup tries memory, then disk, and offers a
 * disk hit to memory; a store replaces or drops the older entry in each tier. The helpers whose
 * names end in Locked touch the shared list, index, usage count and files, so their callers must
 * hold mutex_. The lookup itself ignores age: responseToServe() applies the cache policy and the
 * freshness rule on top of it.
 */
#include "platform/net/url_cache.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <vector>

#include "platform/dispatch/clock.h"
#include "platform/foundation/json.h"
#include "platform/system/files.h"

namespace platform {
namespace {

// "PLURLCACHE1\n", the header's length (4 bytes, little-endian), the header (JSON), then the body.
constexpr std::string_view kMagic = "PLURLCACHE1\n";
constexpr std::size_t kLengthBytes = 4;
// Bounds the header readFileLocked() will parse; a longer one counts as damage.
constexpr std::size_t kMaximumHeaderBytes = 1024 * 1024;
constexpr const char* kURLKey = "url";
constexpr const char* kStatusKey = "status";
constexpr const char* kHeadersKey = "headers";
constexpr const char* kStoredKey = "stored";
constexpr const char* kCacheControl = "Cache-Control";
constexpr const char* kExpires = "Expires";
constexpr const char* kDateHeader = "Date";
constexpr const char* kNoStore = "no-store";
constexpr const char* kMaxAge = "max-age";
constexpr const char* kGET = "GET";
// An answer larger than this share of a capacity is not kept there.
constexpr std::uint64_t kEntryShareDivisor = 20;

std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The Cache-Control directives, lower-cased, split at commas (values keep their text).
std::vector<std::pair<std::string, std::string>> directives(const std::optional<std::string>& header) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!header) return out;
  std::string_view rest = *header;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    std::string_view part = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    while (!part.empty() && std::isspace(static_cast<unsigned char>(part.front()))) part.remove_prefix(1);
    while (!part.empty() && std::isspace(static_cast<unsigned char>(part.back()))) part.remove_suffix(1);
    if (part.empty()) continue;
    const auto equals = part.find('=');
    std::string name = lower(part.substr(0, equals));
    std::string value = equals == std::string_view::npos ? std::string() : std::string(part.substr(equals + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    out.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

// `name` has to be lower case, since the parsed names are.
bool hasDirective(const std::optional<std::string>& header, std::string_view name) {
  for (const auto& [n, v] : directives(header)) {
    if (n == name) return true;
  }
  return false;
}

// An HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT"), seconds since 1970.
std::optional<double> parseHTTPDate(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::tm tm{};
  // Reads up to the seconds; the zone after them is not looked at, and timegm below takes the
  // fields as UTC. Dates in another layout give nothing.
  const char* end = strptime(text->c_str(), "%a, %d %b %Y %H:%M:%S", &tm);
  if (!end) return std::nullopt;
  return static_cast<double>(timegm(&tm));
}

// Lowest byte first, the order readFileLocked() puts back together: 300 is 0x12C and becomes 2C 01
// 00 00.
void putLength(Data& out, std::uint32_t n) {
  for (std::size_t i = 0; i < kLengthBytes; ++i) out.push_back(static_cast<std::uint8_t>((n >> (8 * i)) & 0xFF));
}

// Body, header names and values, and a flat 256 bytes: a 1000-byte body with one header "ETag:
// abcd" counts 1000 + 256 + 4 + 4 = 1264. memoryUsage_ is raised and lowered by this figure, so it
// must come out the same for an entry as long as it is kept.
std::uint64_t sizeOf(const CachedURLResponse& cached) {
  std::uint64_t size = cached.data().size() + 256;
  for (const auto& [name, value] : cached.response().allHeaderFields().fields()) size += name.size() + value.size();
  return size;
}

// The whole URL text is the key, query included; a request without a URL gives an empty key, which
// the callers treat as nothing to cache.
std::string keyFor(const URLRequest& request) { return request.URL() ? request.URL()->absoluteString() : std::string(); }

}  // namespace

URLCache::URLCache(std::uint64_t memoryCapacity, std::uint64_t diskCapacity, std::string directory, Now now)
    : memoryCapacity_(memoryCapacity),
      diskCapacity_(diskCapacity),
      directory_(std::move(directory)),
      now_(now ? std::move(now) : Now([] { return Clock::current()->now(); })) {
  if (!directory_.empty()) (void)files::createDirectory(directory_, true);
}

// A SHA-256 in hex gives 64 characters whatever the URL's length, with none that a path would
// interpret. readFileLocked() compares the stored URL, so a shared digest cannot return another
// URL's answer.
std::string URLCache::fileNameForURL(const std::string& absoluteURL) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(absoluteURL.data(), absoluteURL.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  hex.reserve(length * 2);
  static constexpr char kDigits[] = "0123456789abcdef";
  for (unsigned int i = 0; i < length; ++i) {
    hex.push_back(kDigits[digest[i] >> 4]);
    hex.push_back(kDigits[digest[i] & 0x0F]);
  }
  return hex;
}

std::string URLCache::pathFor(const std::string& key) const {
  return (std::filesystem::path(directory_) / fileNameForURL(key)).string();
}

bool URLCache::isStorable(const URLRequest& request, const HTTPURLResponse& response) {
  if (request.HTTPMethod() != kGET || response.statusCode() != 200) return false;
  if (request.cachePolicy() == URLRequestCachePolicy::ReloadIgnoringLocalAndRemoteCacheData) return false;
  return !hasDirective(request.valueForHTTPHeaderField(kCacheControl), kNoStore) &&
         !hasDirective(response.valueForHTTPHeaderField(kCacheControl), kNoStore);
}

// The first max-age decides alone, and Expires counts only without one. Stored at 1000 with
// max-age=60, an answer is fresh at 1059 and stale at 1060.
bool URLCache::isFresh(const CachedURLResponse& cached, double now) {
  const auto& response = cached.response();
  const double stored = cached.storedDate().secondsSince1970;
  for (const auto& [name, value] : directives(response.valueForHTTPHeaderField(kCacheControl))) {
    if (name != kMaxAge) continue;
    char* end = nullptr;
    const double maxAge = std::strtod(value.c_str(), &end);
    if (end == value.c_str()) return false;
    return now - stored < maxAge;
  }
  const auto expires = parseHTTPDate(response.valueForHTTPHeaderField(kExpires));
  if (!expires) return false;
  // The server's own clock says how long the answer lives; count that from when it was stored.
  const double date = parseHTTPDate(response.valueForHTTPHeaderField(kDateHeader)).value_or(stored);
  // Date 12:00 and Expires 12:10 give 600 seconds from storing. Without a Date, `stored` cancels
  // out and this is simply now < expires.
  return now - stored < *expires - date;
}

std::uint64_t URLCache::currentMemoryUsage() const {
  MutexLock lock(mutex_);
  return memoryUsage_;
}

std::uint64_t URLCache::currentDiskUsage() const {
  if (directory_.empty()) return 0;
  MutexLock lock(mutex_);
  std::uint64_t total = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(directory_, ec)) {
    if (entry.is_regular_file(ec)) total += entry.file_size(ec);
  }
  return total;
}

std::optional<CachedURLResponse> URLCache::cachedResponseForRequest(const URLRequest& request) {
  const std::string key = keyFor(request);
  if (key.empty()) return std::nullopt;
  MutexLock lock(mutex_);
  if (auto it = memoryIndex_.find(key); it != memoryIndex_.end()) {
    // Moves the entry to the front, where eviction comes last. splice keeps list iterators valid,
    // so memoryIndex_ needs no update.
    memory_.splice(memory_.begin(), memory_, it->second);
    return it->second->cached;
  }
  auto cached = readFileLocked(key);
  if (cached) putMemoryLocked(key, *cached);
  return cached;
}

// The two ReturnCacheData policies accept an entry of any age; what to do when there is none is
// left to the caller. Policies not listed get nothing from the cache.
std::optional<CachedURLResponse> URLCache::responseToServe(const URLRequest& request, URLRequestCachePolicy policy) {
  switch (policy) {
    case URLRequestCachePolicy::ReturnCacheDataElseLoad:
    case URLRequestCachePolicy::ReturnCacheDataDontLoad:
      return cachedResponseForRequest(request);
    case URLRequestCachePolicy::UseProtocolCachePolicy: {
      auto cached = cachedResponseForRequest(request);
      if (cached && isFresh(*cached, now_())) return cached;
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

void URLCache::storeCachedResponse(const CachedURLResponse& cached, const URLRequest& request) {
  if (!isStorable(request, cached.response())) return;
  const std::string key = keyFor(request);
  if (key.empty()) return;
  MutexLock lock(mutex_);
  // The old answer goes first, so none survives in memory when the new one is too large to replace
  // it.
  dropMemoryLocked(key);
  if (sizeOf(cached) <= memoryCapacity_ / kEntryShareDivisor) putMemoryLocked(key, cached);
  if (!directory_.empty()) {
    // Each tier has its own limit, a twentieth of its capacity: 1,000,000 bytes admit entries up
    // to 50,000. A larger answer also removes the file of the one it supersedes.
    if (sizeOf(cached) <= diskCapacity_ / kEntryShareDivisor) {
      writeFileLocked(key, cached);
      trimDiskLocked();
    } else {
      (void)files::removeItem(pathFor(key));
    }
  }
}

void URLCache::removeCachedResponseForRequest(const URLRequest& request) {
  const std::string key = keyFor(request);
  if (key.empty()) return;
  MutexLock lock(mutex_);
  dropMemoryLocked(key);
  if (!directory_.empty()) (void)files::removeItem(pathFor(key));
}

void URLCache::removeAllCachedResponses() {
  MutexLock lock(mutex_);
  memory_.clear();
  memoryIndex_.clear();
  memoryUsage_ = 0;
  if (directory_.empty()) return;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(directory_, ec)) {
    if (entry.is_regular_file(ec)) std::filesystem::remove(entry.path(), ec);
  }
}

void URLCache::putMemoryLocked(const std::string& key, const CachedURLResponse& cached) {
  // Without this an entry already held would remain in the list unindexed and be counted twice.
  dropMemoryLocked(key);
  const std::uint64_t size = sizeOf(cached);
  if (size > memoryCapacity_ / kEntryShareDivisor) return;
  memory_.push_front(MemoryEntry{key, cached});
  memoryIndex_[key] = memory_.begin();
  memoryUsage_ += size;
  // Evicts from the back, the least recently used. The new entry sits in front and is at most a
  // twentieth of the capacity, so the loop ends before reaching it.
  while (memoryUsage_ > memoryCapacity_ && !memory_.empty()) {
    const auto& last = memory_.back();
    memoryUsage_ -= sizeOf(last.cached);
    memoryIndex_.erase(last.key);
    memory_.pop_back();
  }
}

void URLCache::dropMemoryLocked(const std::string& key) {
  auto it = memoryIndex_.find(key);
  if (it == memoryIndex_.end()) return;
  memoryUsage_ -= sizeOf(it->second->cached);
  memory_.erase(it->second);
  memoryIndex_.erase(it);
}

void URLCache::writeFileLocked(const std::string& key, const CachedURLResponse& cached) {
  const auto& response = cached.response();
  // An array of pairs, not a dictionary, so that order and repeated header names survive.
  Array headers;
  for (const auto& [name, value] : response.allHeaderFields().fields()) {
    headers.emplace_back(Array{Value(name), Value(value)});
  }
  Dictionary header{{kURLKey, Value(key)},
                    {kStatusKey, Value(static_cast<std::int64_t>(response.statusCode()))},
                    {kHeadersKey, Value(std::move(headers))},
                    {kStoredKey, Value(cached.storedDate().secondsSince1970)}};
  auto text = writeJSON(Value(std::move(header)));
  if (!text) return;
  Data bytes(kMagic.begin(), kMagic.end());
  putLength(bytes, static_cast<std::uint32_t>(text->size()));
  bytes.insert(bytes.end(), text->begin(), text->end());
  bytes.insert(bytes.end(), cached.data().begin(), cached.data().end());
  // A failed write leaves no entry: the answer is simply not kept on disk.
  if (!files::writeAtomically(pathFor(key), bytes)) (void)files::removeItem(pathFor(key));
}

std::optional<CachedURLResponse> URLCache::readFileLocked(const std::string& key) {
  if (directory_.empty()) return std::nullopt;
  const std::string path = pathFor(key);
  if (!files::exists(path)) return std::nullopt;
  // Deletes the file and reports a miss, so a bad entry is met once and the next store writes it
  // anew.
  auto damaged = [&]() -> std::optional<CachedURLResponse> {
    (void)files::removeItem(path);
    return std::nullopt;
  };
  auto bytes = files::read(path);
  // The size is checked before memcmp and the length bytes are read; it also keeps `size - start`
  // below from wrapping round.
  if (!bytes || bytes->size() < kMagic.size() + kLengthBytes ||
      std::memcmp(bytes->data(), kMagic.data(), kMagic.size()) != 0) {
    return damaged();
  }
  std::uint32_t length = 0;
  for (std::size_t i = 0; i < kLengthBytes; ++i) {
    length |= static_cast<std::uint32_t>((*bytes)[kMagic.size() + i]) << (8 * i);
  }
  // 12 bytes of magic and 4 of length make 16; with a 200-byte header the body starts at 216.
  const std::size_t start = kMagic.size() + kLengthBytes;
  if (length > kMaximumHeaderBytes || length > bytes->size() - start) return damaged();
  const Value header = parseJSON(std::string_view(reinterpret_cast<const char*>(bytes->data() + start), length));
  if (!header.isDictionary()) return damaged();
  const auto& fields = header.asDictionary();
  const Value& url = fields[kURLKey];
  const Value& status = fields[kStatusKey];
  const Value& headerList = fields[kHeadersKey];
  const Value& stored = fields[kStoredKey];
  // Another URL with the same digest is as good as a damaged file.
  if (!url.isString() || url.stringValue() != key || !status.isNumber() || !headerList.isArray() || !stored.isNumber()) {
    return damaged();
  }
  HTTPHeaders headers;
  for (const auto& pair : headerList.asArray()) {
    if (!pair.isArray() || pair.asArray().size() != 2 || !pair.asArray()[0].isString() || !pair.asArray()[1].isString()) {
      return damaged();
    }
    headers.add(pair.asArray()[0].stringValue(), pair.asArray()[1].stringValue());
  }
  auto parsed = URL::URLWithString(key);
  if (!parsed) return damaged();
  Data body(bytes->begin() + static_cast<std::ptrdiff_t>(start + length), bytes->end());
  // The stored time comes from the file, so reading an entry back does not make it any fresher.
  return CachedURLResponse(HTTPURLResponse(*parsed, static_cast<int>(status.intValue()), std::move(headers)),
                           std::move(body), Date{stored.doubleValue()});
}

// Removes the oldest files until the rest fit. With capacity 100 and files of 40, 50 and 30 from
// oldest to newest, the total of 120 loses the first and stops at 80.
void URLCache::trimDiskLocked() {
  struct FileEntry {
    std::filesystem::path path;
    std::uint64_t size;
    std::filesystem::file_time_type time;
  };
  std::vector<FileEntry> entries;
  std::uint64_t total = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(directory_, ec)) {
    // Temporaries of an atomic write are neither counted nor removed; deleting one could break the
    // write that needs it.
    if (!entry.is_regular_file(ec) || files::isAtomicWriteTemporary(entry.path().filename().string())) continue;
    const auto size = entry.file_size(ec);
    entries.push_back({entry.path(), size, entry.last_write_time(ec)});
    total += size;
  }
  if (total <= diskCapacity_) return;
  // Ordered by last write, not last use: reading an entry does not change its place here.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.time < b.time; });
  for (const auto& entry : entries) {
    if (total <= diskCapacity_) break;
    std::filesystem::remove(entry.path, ec);
    total -= entry.size;
  }
}

}  // namespace platform
