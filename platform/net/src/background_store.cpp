/*
 * Turns a session's task records into one JSON array on disk and back. Saving rewrites the whole
 * list: it goes to a temporary file in the same folder, is flushed, and is then renamed over the
 * real one, so a reader finds either the old list or the new. A failure before the rename leaves
 * the old list standing and is not reported. Nothing here takes a lock and the temporary name is
 * fixed, so two saves to one folder must not overlap.
 */
#include "platform/net/src/background_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/foundation/json.h"

namespace platform {
namespace {

constexpr std::string_view kTasksFile = "tasks.json";
constexpr std::string_view kTemporarySuffix = ".tmp";
constexpr mode_t kFileMode = 0600;
constexpr mode_t kDirectoryMode = 0700;

// An array of [name, value] pairs keeps the order of the fields and a name that occurs twice,
// which dictionary keys could not.
Value headersToValue(const HTTPHeaders& headers) {
  Array fields;
  for (const auto& [name, value] : headers.fields()) fields.push_back(Value(Array{Value(name), Value(value)}));
  return Value(std::move(fields));
}

HTTPHeaders headersFromValue(const Value& value) {
  HTTPHeaders headers;
  for (const auto& field : value.asArray()) headers.add(field[0].stringValue(), field[1].stringValue());
  return headers;
}

}  // namespace

// Creates the folder and its missing parents owner-only, whatever the umask.
void createPrivateDirectories(const std::filesystem::path& directory) {
  std::filesystem::path built;
  for (const auto& part : directory) {
    // For "/a/b" this tries "/", "/a" and "/a/b" in turn. The result of mkdir goes unchecked, as a
    // folder that is already there fails with EEXIST and keeps its mode.
    built /= part;
    ::mkdir(built.c_str(), kDirectoryMode);
  }
}

BackgroundStore::BackgroundStore(std::string directory) : directory_(std::move(directory)) {
  createPrivateDirectories(directory_);
  // Only this session writes here: a temporary file is what a killed run left.
  std::error_code ignored;
  std::filesystem::remove(std::filesystem::path(directory_) / (std::string(kTasksFile) + std::string(kTemporarySuffix)),
                          ignored);
}

std::vector<BackgroundTaskRecord> BackgroundStore::load() const {
  std::ifstream in(std::filesystem::path(directory_) / kTasksFile, std::ios::binary);
  if (!in) return {};
  std::stringstream text;
  text << in.rdbuf();
  std::vector<BackgroundTaskRecord> records;
  const Value stored = parseJSON(text.str());
  for (const auto& entry : stored.asArray()) {
    BackgroundTaskRecord r;
    r.identifier = entry["identifier"].unsignedLongLongValue();
    r.url = entry["url"].stringValue();
    r.method = entry["method"].stringValue();
    r.headers = headersFromValue(entry["headers"]);
    r.taskDescription = entry["description"].stringValue();
    r.file = entry["file"].stringValue();
    r.kind = entry["kind"].stringValue();
    // Only a value of the right type is taken, so a missing one stays nullopt and is not mistaken
    // for an empty validator or a length of 0.
    if (entry["validator"].isString()) r.validator = entry["validator"].stringValue();
    if (entry["length"].isNumber()) r.length = entry["length"].longLongValue();
    r.finished = entry["finished"].boolValue();
    r.statusCode = entry["status"].intValue();
    r.responseURL = entry["responseURL"].stringValue();
    r.responseHeaders = headersFromValue(entry["responseHeaders"]);
    // Without a URL there is nothing to ask for, and 0 is the record's default identifier, so such
    // an entry is dropped.
    if (r.identifier != 0 && !r.url.empty()) records.push_back(std::move(r));
  }
  return records;
}

void BackgroundStore::save(const std::vector<BackgroundTaskRecord>& records) const {
  Array entries;
  for (const auto& r : records) {
    Dictionary d;
    d.set("identifier", Value(r.identifier));
    d.set("url", Value(r.url));
    d.set("method", Value(r.method));
    d.set("headers", headersToValue(r.headers));
    d.set("description", Value(r.taskDescription));
    d.set("file", Value(r.file));
    if (!r.kind.empty()) d.set("kind", Value(r.kind));
    if (r.validator) d.set("validator", Value(*r.validator));
    if (r.length) d.set("length", Value(static_cast<long long>(*r.length)));
    d.set("finished", Value(r.finished));
    d.set("status", Value(r.statusCode));
    d.set("responseURL", Value(r.responseURL));
    d.set("responseHeaders", headersToValue(r.responseHeaders));
    entries.push_back(Value(std::move(d)));
  }
  const auto path = std::filesystem::path(directory_) / kTasksFile;
  const auto temporary = path.string() + std::string(kTemporarySuffix);
  const std::string text = writeJSON(Value(std::move(entries))).value_or("[]");
  // Owner-only (the records name what the user listens to), on the disk before the rename.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode);
  if (fd < 0) return;
  ::fchmod(fd, kFileMode);
  std::size_t written = 0;
  // A write may take less than it was given: of 1000 bytes the first call may store 600, and the
  // next then starts at 600. An interrupted call is repeated; another error or a count of 0 ends
  // the loop with the text incomplete.
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  const bool complete = written == text.size() && ::fsync(fd) == 0;
  ::close(fd);
  if (!complete || ::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return;
  }
  // The rename changes the folder, so the folder is flushed too; otherwise a power cut could bring
  // the old list back.
  if (const int dir = ::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

}  // namespace platform
