#include "platform/net/src/background_store.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/foundation/json.h"

namespace platform {
namespace {

constexpr std::string_view kTasksFile = "tasks.json";
constexpr std::string_view kTemporarySuffix = ".tmp";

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

BackgroundStore::BackgroundStore(std::string directory) : directory_(std::move(directory)) {
  std::error_code ignored;
  std::filesystem::create_directories(directory_, ignored);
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
    if (entry["validator"].isString()) r.validator = entry["validator"].stringValue();
    r.finished = entry["finished"].boolValue();
    r.statusCode = entry["status"].intValue();
    r.responseURL = entry["responseURL"].stringValue();
    r.responseHeaders = headersFromValue(entry["responseHeaders"]);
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
    if (r.validator) d.set("validator", Value(*r.validator));
    d.set("finished", Value(r.finished));
    d.set("status", Value(r.statusCode));
    d.set("responseURL", Value(r.responseURL));
    d.set("responseHeaders", headersToValue(r.responseHeaders));
    entries.push_back(Value(std::move(d)));
  }
  const auto path = std::filesystem::path(directory_) / kTasksFile;
  const auto temporary = path.string() + std::string(kTemporarySuffix);
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << writeJSON(Value(std::move(entries))).value_or("[]");
    if (!out.flush()) return;
  }
  std::error_code ignored;
  std::filesystem::rename(temporary, path, ignored);
}

}  // namespace platform
