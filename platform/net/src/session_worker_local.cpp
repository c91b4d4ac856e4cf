// "data:" and "file:" URLs answered without a connection, for sessions whose configuration asks for it.
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include <unistd.h>

#include "platform/net/src/session_worker.h"
#include "platform/net/url_error.h"

namespace platform {
namespace {

constexpr std::string_view kDataScheme = "data";
constexpr std::string_view kGET = "GET";
constexpr std::string_view kDefaultDataMIMEType = "text/plain;charset=US-ASCII";
constexpr std::string_view kDefaultFileMIMEType = "application/octet-stream";
constexpr std::string_view kBase64Parameter = ";base64";
constexpr std::string_view kLocalFileTemplate = "URLSessionLocal_XXXXXX.tmp";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Raw bytes of "%XX" escapes (the body of a data URL need not be text).
std::optional<Data> unescapeBytes(std::string_view text) {
  Data out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(static_cast<std::uint8_t>(text[i]));
      continue;
    }
    // Both digits must lie inside the text: "%41" passes, as 2 < 3, while "%4" fails, as 2 >= 2.
    // One broken escape rejects the whole text.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hexValue(text[i + 1]);
    const int low = hexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(high * 16 + low));
    i += 2;
  }
  return out;
}

// Gathers six bits per character and emits a byte whenever eight are there. "SGk=" gives 18, 6 and
// 36: after two characters buffer is 1158, 1158 >> 4 = 72 ('H') and 4 bits stay; after the third,
// 74148 >> 2 has the low byte 105 ('i'). The standard and the URL-safe alphabet are both taken,
// white space is skipped and the closing "=" may be missing.
std::optional<Data> decodeBase64(const Data& text) {
  auto value = [](std::uint8_t c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+' || c == '-') return 62;
    if (c == '/' || c == '_') return 63;
    return -1;
  };
  Data out;
  std::uint32_t buffer = 0;
  int bits = 0;
  bool padding = false;
  for (std::uint8_t c : text) {
    if (std::isspace(c)) continue;
    if (c == '=') {
      padding = true;
      continue;
    }
    const int v = value(c);
    // Data after a "=" is refused, so padding can only stand at the end.
    if (v < 0 || padding) return std::nullopt;
    buffer = (buffer << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((buffer >> bits) & 0xFF));
    }
  }
  if (bits >= 6) return std::nullopt;  // a lone trailing character carries no whole byte
  return out;
}

// "data:[<media type>][;base64],<data>": the media type and the bytes.
std::optional<std::pair<std::string, Data>> parseDataURL(const std::string& absolute) {
  const std::string_view rest = std::string_view(absolute).substr(kDataScheme.size() + 1);
  const auto comma = rest.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  std::string header(rest.substr(0, comma));
  // Escapes are resolved before the base64 step, so "%3D" in the body counts as "=".
  auto body = unescapeBytes(rest.substr(comma + 1));
  if (!body) return std::nullopt;
  bool base64 = false;
  if (header.size() >= kBase64Parameter.size()) {
    const auto tail = header.substr(header.size() - kBase64Parameter.size());
    // The marker counts only at the end of the header, in any letter case: "image/png;BASE64"
    // leaves "image/png".
    if (std::equal(tail.begin(), tail.end(), kBase64Parameter.begin(), kBase64Parameter.end(),
                   [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; })) {
      base64 = true;
      header.resize(header.size() - kBase64Parameter.size());
    }
  }
  if (base64) {
    body = decodeBase64(*body);
    if (!body) return std::nullopt;
  }
  auto mime = unescapeBytes(header);
  // Broken escapes in the media type do not fail the URL; they leave the type empty, and the
  // default takes its place.
  std::string type = mime ? std::string(mime->begin(), mime->end()) : std::string();
  if (type.empty() || type.front() == ';') type = std::string(kDefaultDataMIMEType);
  return std::pair{std::move(type), std::move(*body)};
}

std::string mimeTypeForPath(const std::filesystem::path& path) {
  static const std::map<std::string, std::string_view> types = {
      {".txt", "text/plain"},  {".html", "text/html"},        {".htm", "text/html"},   {".json", "application/json"},
      {".xml", "text/xml"},    {".plist", "application/xml"}, {".png", "image/png"},   {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"}, {".gif", "image/gif"},         {".mp3", "audio/mpeg"},  {".pdf", "application/pdf"},
  };
  std::string extension = path.extension().string();
  // Lower-casing lets "A.PNG" find ".png". A path without an extension gives an empty key, which
  // is not in the table, and so the default type.
  for (auto& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto it = types.find(extension);
  return std::string(it == types.end() ? kDefaultFileMIMEType : it->second);
}

}  // namespace

// False means the URL is not one to answer here and the task is untouched. Past the checks on
// scheme, kind and method, the task is answered or failed here and the result is true: data tasks
// go through answerInProcess, downloads receive a temporary file of their own.
bool SessionWorker::serveLocalURL(const std::shared_ptr<URLSessionTask>& task, const URLRequest& request) {
  const auto& url = request.URL();
  if (!configuration().servesLocalURLs() || !url) return false;
  const bool isData = equalsIgnoringCase(url->scheme(), kDataScheme);
  if (!isData && !url->isFileURL()) return false;
  if (task->kind() == URLSessionTask::Kind::Upload || request.HTTPMethod() != kGET) return false;

  std::string mimeType;
  Data body;
  // Set only for the download of a file, which is copied on disk later without being read into
  // memory; body then stays empty.
  std::string sourceFile;
  std::optional<Error> error;
  if (isData) {
    if (auto parsed = parseDataURL(url->absoluteString())) {
      mimeType = std::move(parsed->first);
      body = std::move(parsed->second);
    } else {
      error = makeURLError(NSURLErrorBadURL, url);
    }
  } else {
    std::error_code ec;
    const std::filesystem::path path(url->path());
    if (!std::filesystem::is_regular_file(path, ec)) {
      error = makeURLError(NSURLErrorFileDoesNotExist, url);
    } else if (task->kind() == URLSessionTask::Kind::Download) {
      sourceFile = path.string();
      mimeType = mimeTypeForPath(path);
    } else {
      std::ifstream in(path, std::ios::binary);
      body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      // The iterators read the stream's buffer and leave its state alone, so what shows here is a
      // failed open, such as a file without read permission.
      if (!in && !in.eof()) error = makeURLError(NSURLErrorResourceUnavailable, url);
      mimeType = mimeTypeForPath(path);
    }
  }
  if (error) {
    completeTask(task, std::move(error), std::nullopt, std::nullopt);
    return true;
  }

  std::error_code ec;
  const std::int64_t length = sourceFile.empty() ? static_cast<std::int64_t>(body.size())
                                                 : static_cast<std::int64_t>(std::filesystem::file_size(sourceFile, ec));
  HTTPHeaders headers;
  headers.set("Content-Type", mimeType);
  headers.set("Content-Length", std::to_string(length));
  HTTPURLResponse response(*url, 200, headers);
  if (task->kind() != URLSessionTask::Kind::Download) {
    answerInProcess(task, response, std::move(body));
    return true;
  }
  {
    std::lock_guard lock(task->mutex_);
    task->response_ = response;
  }
  task->bytesExpectedToReceive_ = length;
  task->bytesReceived_ = length;
  task->notifyChange();

  {
    std::string path = (std::filesystem::path(temporaryDirectory()) / kLocalFileTemplate).string();
    // mkstemps writes the chosen name into path in place, keeping the 4 characters of ".tmp". It
    // also creates the file, so the name stays taken after the descriptor is closed.
    const int fd = mkstemps(path.data(), 4);
    bool written = fd >= 0;
    if (written) ::close(fd);
    if (written && !sourceFile.empty()) {
      // The target already exists, made by mkstemps, so the copy would fail without
      // overwrite_existing.
      written = std::filesystem::copy_file(sourceFile, path, std::filesystem::copy_options::overwrite_existing, ec);
    } else if (written) {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(body.data()), static_cast<std::streamsize>(body.size()));
      written = static_cast<bool>(out);
    }
    if (!written) {
      std::filesystem::remove(path, ec);
      completeTask(task, makeURLError(NSURLErrorCannotCreateFile, url), std::nullopt, std::nullopt);
      return true;
    }
    auto download = std::static_pointer_cast<URLSessionDownloadTask>(task);
    // One report stands for the whole transfer: a 500-byte file gives 500 written, 500 of 500. An
    // empty file gives none.
    if (!download->completionHandler_ && length > 0) {
      deliver([session = sessionRef_, download, length](const auto& delegate) {
        delegate->didWriteData(session, download, length, length, length);
      });
    }
    completeTask(task, std::nullopt, std::nullopt, path);
    return true;
  }
}

// Takes any task but a download, since the task is cast to URLSessionDataTask. The response and
// the byte counts are set before anyone is called, so a handler or delegate that looks at the task
// finds them in place.
void SessionWorker::answerInProcess(const std::shared_ptr<URLSessionTask>& task, const HTTPURLResponse& response,
                                    Data body) {
  {
    std::lock_guard lock(task->mutex_);
    task->response_ = response;
  }
  const auto length = static_cast<std::int64_t>(body.size());
  task->bytesExpectedToReceive_ = length;
  task->bytesReceived_ = length;
  task->notifyChange();

  auto dataTask = std::static_pointer_cast<URLSessionDataTask>(task);
  // Without a delegate to ask, or with a completion handler that wants everything at once, the
  // whole body goes straight to completeTask.
  if (dataTask->completionHandler_ || !session_.delegate()) {
    completeTask(task, std::nullopt, std::move(body), std::nullopt);
    return;
  }
  // The delegate may hold on to the completion handler for long. The weak pointer lets the worker
  // go away meanwhile, and a late answer then does nothing.
  std::weak_ptr<SessionWorker> weak = weak_from_this();
  deliver([session = sessionRef_, dataTask, response, weak, body = std::move(body)](const auto& delegate) {
    delegate->didReceiveResponse(session, dataTask, response, [weak, dataTask, body](URLSessionResponseDisposition d) {
      auto worker = weak.lock();
      if (!worker) return;
      // The delegate may answer from a thread of its own, so the task is looked up and finished in
      // a job posted to the worker.
      worker->post([worker, dataTask, body, d] {
        if (!worker->tasks_.contains(dataTask->taskIdentifier())) return;  // cancelled meanwhile
        if (d == URLSessionResponseDisposition::Cancel) {
          worker->cancelTask(dataTask);
          return;
        }
        // The body is delivered in one piece, after the response and before the end; an empty one
        // skips this call. completeTask then gets no data, as the delegate already has it.
        if (!body.empty()) {
          worker->deliver([session = worker->sessionRef_, dataTask, body](const auto& delegate) {
            delegate->didReceiveData(session, dataTask, body);
          });
        }
        worker->completeTask(dataTask, std::nullopt, std::nullopt, std::nullopt);
      });
    });
  });
}

}  // namespace platform
