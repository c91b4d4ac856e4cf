#include <openssl/sha.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <cctype>
#include <cstdio>
#include <filesystem>

#include "platform/net/entity_answer.h"
#include "platform/net/src/session_worker.h"
#include "platform/net/src/transfer.h"

namespace platform {
namespace {

constexpr std::size_t kMaxPlainStoreName = 128;
constexpr std::string_view kUploadBodyPrefix = "upload-";
constexpr std::string_view kUploadBodySuffix = ".body";
constexpr const char* kUploadBodyTemplate = "upload-XXXXXX.body";
constexpr std::string_view kHashedStorePrefix = "id-";

// The folder name of a background session's store. An identifier is the caller's text (it may carry
// URLs or be long): only a short, plain one is used as it is; any other becomes its SHA-256 in hex, so
// no identifier can name a path outside the sessions folder or one too long for the file system.
std::string storeNameForIdentifier(const std::string& identifier) {
  const bool plain = !identifier.empty() && identifier.size() <= kMaxPlainStoreName && identifier != "." &&
                     identifier != ".." && std::all_of(identifier.begin(), identifier.end(), [](unsigned char c) {
                       return std::isalnum(c) || c == '.' || c == '_' || c == '-';
                     });
  if (plain) return identifier;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(identifier.data()), identifier.size(), digest);
  std::string name(kHashedStorePrefix);
  char hex[3];
  for (unsigned char byte : digest) {
    std::snprintf(hex, sizeof hex, "%02x", byte);
    name += hex;
  }
  return name;
}

}  // namespace

std::optional<std::string> SessionWorker::copyBodyIntoStore(const std::string& path) const {
  if (!store_) return std::nullopt;
  std::string copy = (std::filesystem::path(store_->directory()) / kUploadBodyTemplate).string();
  const int out = mkstemps(copy.data(), static_cast<int>(kUploadBodySuffix.size()));  // 0600
  if (out < 0) return std::nullopt;
  const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  bool copied = in >= 0;
  char buffer[64 * 1024];
  while (copied) {
    const auto n = ::read(in, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0 || ::write(out, buffer, static_cast<std::size_t>(n)) != n) copied = false;
  }
  if (in >= 0) ::close(in);
  ::close(out);
  if (!copied) {
    std::error_code ignored;
    std::filesystem::remove(copy, ignored);
    return std::nullopt;
  }
  return copy;
}

bool SessionWorker::isBackgroundUpload(const Transfer& t) const {
  const auto& body = t.request.HTTPBodyFile();
  return store_ && t.task->kind() == URLSessionTask::Kind::Upload && body &&
         std::filesystem::path(*body).parent_path() == std::filesystem::path(store_->directory());
}

void SessionWorker::recordBackground(const Transfer& t, bool finished) {
  if (!store_) return;
  if (!t.isDownload()) {
    // An upload from the session's own body copy goes on after a relaunch, sent again from the start.
    if (!isBackgroundUpload(t) || records_.contains(t.identifier())) return;
    auto& record = records_[t.identifier()];
    const auto original = t.task->originalRequest().value_or(t.request);
    record.identifier = t.identifier();
    record.kind = std::string(kUploadRecordKind);
    record.url = original.URL() ? original.URL()->absoluteString() : std::string();
    record.method = original.HTTPMethod();
    record.headers = original.allHTTPHeaderFields();
    record.taskDescription = t.task->taskDescription();
    record.file = *t.request.HTTPBodyFile();
    persist();
    return;
  }
  auto& record = records_[t.identifier()];
  const auto original = t.task->originalRequest().value_or(t.request);
  record.identifier = t.identifier();
  record.url = original.URL() ? original.URL()->absoluteString() : std::string();
  record.method = original.HTTPMethod();
  record.headers = original.allHTTPHeaderFields();
  record.taskDescription = t.task->taskDescription();
  record.file = t.filePath;
  record.finished = finished;
  if (t.response) {
    // The part's version as a later run needs it to continue the part: a validator that may go into
    // If-Range (none for a weak tag: the next run asks for the whole again) and the whole file's length.
    // A 206 that continued the part is of the part's version, whether it says so or not.
    const auto& download = static_cast<const URLSessionDownloadTask&>(*t.task);
    const bool continued = t.response->statusCode() == 206;
    record.validator = entityValidator(*t.response);
    if (!record.validator && continued) record.validator = usableValidator(download.validator_);
    record.length = entityLength(*t.response);
    if (!record.length && continued) record.length = download.entityLength_;
    record.statusCode = t.response->statusCode();
    record.responseURL = t.response->URL().absoluteString();
    record.responseHeaders = t.response->allHeaderFields();
  }
  persist();
}

void SessionWorker::persist() {
  std::vector<BackgroundTaskRecord> records;
  for (const auto& [identifier, record] : records_) records.push_back(record);
  store_->save(records);
}

void SessionWorker::restoreBackgroundTasks() {
  const auto& identifier = configuration().identifier();
  if (!identifier) return;
  store_.emplace((std::filesystem::path(configuration().resolvedBackgroundDirectory()) / storeNameForIdentifier(*identifier)).string());
  std::set<std::string> uploadBodies;
  for (auto& record : store_->load()) {
    auto url = URL::URLWithString(record.url);
    if (!url) continue;
    URLRequest request(*url);
    request.setHTTPMethod(record.method);
    request.setAllHTTPHeaderFields(record.headers);
    if (record.kind == kUploadRecordKind) {
      std::error_code ec;
      if (!std::filesystem::is_regular_file(record.file, ec)) continue;
      uploadBodies.insert(record.file);
      request.setHTTPBodyFile(record.file);
      auto upload = session_.restoredUploadTask(record.identifier, request);
      upload->setTaskDescription(record.taskDescription);
      highestRestoredIdentifier_ = std::max(highestRestoredIdentifier_, record.identifier);
      tasks_[record.identifier] = upload;
      restoredPending_.push_back(record.identifier);
      records_[record.identifier] = record;
      upload->resume();
      continue;
    }
    auto task = session_.restoredDownloadTask(record.identifier, request);
    task->setTaskDescription(record.taskDescription);
    highestRestoredIdentifier_ = std::max(highestRestoredIdentifier_, record.identifier);
    tasks_[record.identifier] = task;
    restoredPending_.push_back(record.identifier);
    records_[record.identifier] = record;
    if (record.finished) {
      if (auto responseURL = URL::URLWithString(record.responseURL)) {
        std::lock_guard lock(task->mutex_);
        task->response_ = HTTPURLResponse(*responseURL, record.statusCode, record.responseHeaders);
      }
      post([this, task, file = record.file] { completeTask(task, std::nullopt, std::nullopt, file); });
    } else {
      task->partialFile_ = record.file.empty() ? std::nullopt : std::optional(record.file);
      // A weak tag an older record kept is dropped: the part is then asked for again whole.
      task->validator_ = usableValidator(record.validator);
      task->entityLength_ = record.length;
      task->resume();
    }
  }
  // Body copies no record names are what a killed run left behind.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(store_->directory(), ec)) {
    const auto name = entry.path().filename().string();
    if (name.starts_with(kUploadBodyPrefix) && name.ends_with(kUploadBodySuffix) && !uploadBodies.contains(entry.path().string())) {
      std::filesystem::remove(entry.path(), ec);
    }
  }
}

}  // namespace platform
