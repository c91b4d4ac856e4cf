#include <algorithm>
#include <filesystem>

#include "platform/net/src/session_worker.h"
#include "platform/net/src/transfer.h"

namespace platform {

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
  store_.emplace((std::filesystem::path(configuration().resolvedBackgroundDirectory()) / *identifier).string());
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
