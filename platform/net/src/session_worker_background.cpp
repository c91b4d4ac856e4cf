#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>

#include "platform/net/src/session_worker.h"
#include "platform/net/src/transfer.h"

namespace platform {
namespace {

constexpr std::size_t kMaxPlainStoreName = 128;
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

void SessionWorker::recordBackground(const Transfer& t, bool finished) {
  if (!store_ || !t.isDownload()) return;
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
    auto validator = t.response->valueForHTTPHeaderField("ETag");
    if (!validator) validator = t.response->valueForHTTPHeaderField("Last-Modified");
    record.validator = validator;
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
  for (auto& record : store_->load()) {
    auto url = URL::URLWithString(record.url);
    if (!url) continue;
    URLRequest request(*url);
    request.setHTTPMethod(record.method);
    request.setAllHTTPHeaderFields(record.headers);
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
      task->validator_ = record.validator;
      task->resume();
    }
  }
}

}  // namespace platform
