/*
 * Turns one URLRequest into a configured curl easy handle and handles what curl reports while the
 * exchange runs. prepare checks the URL, merges the header fields, opens the body and sets the
 * options; it must succeed before the handle is run. The callbacks get the Transfer as their
 * userdata: onHeader collects the head and passes it to the worker, onWrite hands body bytes to
 * receive, onRead, onSeek and onPrerequest govern sending and resending, and verifyChain asks the
 * worker about the server's certificates. Flags such as tooLarge or writeFailed record why a
 * callback refused, and SessionWorker::errorFor turns them into the task's error.
 */
#include "platform/net/src/transfer.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <charconv>
#include <filesystem>

#include "platform/net/http_cookie.h"
#include "platform/net/src/exit_gate.h"
#include "platform/net/src/session_worker.h"
#include "platform/net/url_error.h"

namespace platform {
namespace {

constexpr long kBufferSize = 256 * 1024;
constexpr std::string_view kHTTP = "http";
constexpr std::string_view kHTTPS = "https";
constexpr std::string_view kHEAD = "HEAD";
constexpr std::string_view kGET = "GET";
constexpr std::string_view kPOST = "POST";
constexpr std::string_view kContentLength = "Content-Length";

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Also strips the line ending curl leaves on each header line, which is how onHeader sees the
// blank line closing a head as empty.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

Data derOf(X509* certificate) {
  unsigned char* der = nullptr;
  // With a null pointer passed in, i2d_X509 allocates the buffer itself, so it has to be released
  // here. A failed encoding gives empty Data.
  const int length = i2d_X509(certificate, &der);
  Data result;
  if (length > 0) result.assign(der, der + length);
  OPENSSL_free(der);
  return result;
}

// Any return value but length makes curl abort the transfer. The buffer is not null-terminated,
// hence the explicit length.
size_t onHeader(char* buffer, size_t size, size_t count, void* userdata) {
  auto& t = *static_cast<Transfer*>(userdata);
  const size_t length = size * count;
  // Header lines alone are no progress: a server that sends one every few seconds and never ends its head
  // must not hold the request open. Only a head that ends, and body bytes, count.
  const std::string_view line = trim(std::string_view(buffer, length));
  // A status line starts a new head: "HTTP/1.1 404 Not Found" gives 404. The fields are emptied so
  // that those of an earlier interim answer do not mix with the final ones.
  if (line.starts_with("HTTP/")) {
    const auto space = line.find(' ');
    int status = 0;
    if (space != std::string_view::npos) {
      const auto code = line.substr(space + 1, 3);
      std::from_chars(code.data(), code.data() + code.size(), status);
    }
    t.statusCode = status;
    t.headers = HTTPHeaders();
    return length;
  }
  if (line.empty()) {
    if (t.statusCode >= 100 && t.statusCode < 200) return length;  // an interim answer
    t.touch();
    return t.worker.transferHeadersComplete(t, true) ? length : 0;
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) t.headers.add(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  return length;
}

size_t onWrite(char* buffer, size_t size, size_t count, void* userdata) {
  auto& t = *static_cast<Transfer*>(userdata);
  const size_t length = size * count;
  t.touch();
  // The body of a redirect is set aside instead of reaching the task, but the size limit holds for
  // it too.
  if (t.redirecting) {
    if (!t.withinLimit(static_cast<std::int64_t>(t.redirectBody.size() + length))) return 0;
    t.redirectBody.insert(t.redirectBody.end(), buffer, buffer + length);
    return length;
  }
  if (t.awaitingDisposition || t.suspended) {
    // Recorded because the return value below pauses curl without updatePause. If pauseMask still
    // said CURLPAUSE_CONT, updatePause would later see no change and never resume the transfer.
    t.pauseMask = CURLPAUSE_RECV;  // curl holds these bytes and hands them over again on unpause
    return CURL_WRITEFUNC_PAUSE;
  }
  return t.receive(reinterpret_cast<const std::uint8_t*>(buffer), length) ? length : 0;
}

size_t onRead(char* buffer, size_t size, size_t count, void* userdata) {
  auto& t = *static_cast<Transfer*>(userdata);
  t.touch();
  if (!t.body) return 0;
  std::ptrdiff_t n = 0;
  {
    // A caller's stream may wait on its provider, which may never answer once the process ends.
    ExitGate::Parked parked;
    n = t.body->read(reinterpret_cast<std::uint8_t*>(buffer), size * count);
  }
  if (n < 0) {
    t.bodyFailed = true;
    return CURL_READFUNC_ABORT;
  }
  if (n > 0) t.sent(n);
  return static_cast<size_t>(n);
}

// Sending one of these twice has the effect of sending it once.
bool isIdempotent(std::string_view method) {
  return method == kGET || method == kHEAD || method == "PUT" || method == "DELETE" || method == "OPTIONS" ||
         method == "TRACE";
}

// Called before each sending of the request, the first and any curl makes on a fresh connection after a
// reused one closed without an answer. The server may have acted on the lost request, so only one that
// may go twice goes again.
int onPrerequest(void* userdata, char*, char*, int, int) {
  auto& t = *static_cast<Transfer*>(userdata);
  // A POST passes with sendings at 1 and is refused at 2; a GET passes each time.
  if (++t.sendings > 1 && !t.mayResend) {
    t.resendRefused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

// curl asks for the body from its start again when it resends the request.
int onSeek(void* userdata, curl_off_t offset, int origin) {
  auto& t = *static_cast<Transfer*>(userdata);
  if (offset != 0 || origin != SEEK_SET || !t.mayResend) return CURL_SEEKFUNC_CANTSEEK;
  return t.rewindBody() ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_CANTSEEK;
}

// Takes the place of OpenSSL's own chain check and holds up the handshake until decideServerTrust
// returns. The leaf goes first, as the certificate being judged; the peer's list can contain it
// again, so that copy is skipped. The error is set along with the result because OpenSSL keeps it
// as the connection's verify result.
int verifyChain(X509_STORE_CTX* context, void* userdata) {
  auto& t = *static_cast<Transfer*>(userdata);
  std::vector<Data> chain;
  X509* leaf = X509_STORE_CTX_get0_cert(context);
  if (leaf) chain.push_back(derOf(leaf));
  if (STACK_OF(X509)* untrusted = X509_STORE_CTX_get0_untrusted(context)) {
    for (int i = 0; i < sk_X509_num(untrusted); ++i) {
      X509* certificate = sk_X509_value(untrusted, i);
      if (leaf && X509_cmp(certificate, leaf) == 0) continue;
      chain.push_back(derOf(certificate));
    }
  }
  const bool accepted = t.worker.decideServerTrust(t, std::move(chain));
  X509_STORE_CTX_set_error(context, accepted ? X509_V_OK : X509_V_ERR_APPLICATION_VERIFICATION);
  return accepted ? 1 : 0;
}

// curl calls this for a new TLS context before the handshake, the moment at which verifyChain can
// still be installed. userdata is the Transfer and is passed on to it.
CURLcode onSSLContext(CURL*, void* sslContext, void* userdata) {
  SSL_CTX_set_cert_verify_callback(static_cast<SSL_CTX*>(sslContext), verifyChain, userdata);
  return CURLE_OK;
}

}  // namespace

Transfer::Transfer(SessionWorker& worker, std::shared_ptr<URLSessionTask> task, URLRequest request)
    : worker(worker), task(std::move(task)), request(std::move(request)) {}

Transfer::~Transfer() {
  // The handle goes back first, while headerList, which it still points to, is alive.
  if (easy) worker.recycleHandle(easy);
  curl_slist_free_all(headerList);
  if (file) std::fclose(file);
  if (body) body->close();
}

bool Transfer::reportsToDelegate() const {
  if (isDownload()) return !static_cast<URLSessionDownloadTask&>(*task).completionHandler_;
  return !static_cast<URLSessionDataTask&>(*task).completionHandler_;
}

// Suspension outranks waiting: it stops both directions, while waiting for a disposition stops
// only receiving, so a body can still be sent. pauseMask is set before curl_easy_pause because
// curl may hand held bytes to onWrite from inside that call, and onWrite may set the mask again.
void Transfer::updatePause() {
  const int mask = suspended ? CURLPAUSE_ALL : awaitingDisposition ? CURLPAUSE_RECV : CURLPAUSE_CONT;
  if (!easy || mask == pauseMask) return;
  pauseMask = mask;
  curl_easy_pause(easy, mask);
  touch();
}

// A limit of zero or less means none. With a limit of 1000, a total of 1000 passes and 1001 sets
// tooLarge.
bool Transfer::withinLimit(std::int64_t total) {
  const auto limit = request.maximumResponseLength();
  if (limit <= 0 || total <= limit) return true;
  tooLarge = true;
  return false;
}

bool Transfer::receive(const std::uint8_t* bytes, std::size_t length) {
  if (!withinLimit(task->bytesReceived_ + static_cast<std::int64_t>(length))) return false;
  // With a rangeLength of 500 and 450 bytes received, a chunk of 60 exceeds the remaining 50. A
  // negative rangeLength switches the test off.
  if (rangeLength >= 0 && static_cast<std::uint64_t>(length) > static_cast<std::uint64_t>(rangeLength - task->bytesReceived_)) {
    restarting = true;  // more than the range holds (a body without a length): not the part asked for
    return false;
  }
  task->bytesReceived_ += static_cast<std::int64_t>(length);
  task->notifyChange();
  if (isDownload()) {
    if (!file || std::fwrite(bytes, 1, length, file) != length) {
      writeErrno = file ? errno : 0;
      writeFailed = true;
      return false;
    }
    if (reportsToDelegate()) {
      const auto written = static_cast<std::int64_t>(length);
      // bytesReceived_ counts this answer only, so the part from before the resume is added:
      // offset 1000, 200 received and 500 expected are reported as 1200 of 1500.
      const auto total = resumeOffset + task->bytesReceived_;
      const auto expected = task->bytesExpectedToReceive_ == NSURLSessionTransferSizeUnknown
                                ? NSURLSessionTransferSizeUnknown
                                : resumeOffset + task->bytesExpectedToReceive_;
      auto download = std::static_pointer_cast<URLSessionDownloadTask>(task);
      worker.deliver([session = worker.sessionPointer(), download, written, total, expected](const auto& delegate) {
        delegate->didWriteData(session, download, written, total, expected);
      });
    }
    return true;
  }
  if (cacheable) {
    // A body too large for the cache is given up entirely, as part of it would be no valid entry.
    // Swapping releases the memory, which clear would keep. The task itself goes on receiving.
    if (cacheBody.size() + length > cacheLimit) {
      cacheable = false;
      Data().swap(cacheBody);
    } else {
      cacheBody.insert(cacheBody.end(), bytes, bytes + length);
    }
  }
  if (reportsToDelegate()) {
    auto dataTask = std::static_pointer_cast<URLSessionDataTask>(task);
    // The chunk is copied because curl reuses its buffer after the callback returns, while the
    // delegate may run later.
    worker.deliver([session = worker.sessionPointer(), dataTask, chunk = Data(bytes, bytes + length)](const auto& delegate) {
      delegate->didReceiveData(session, dataTask, chunk);
    });
  } else {
    collected.insert(collected.end(), bytes, bytes + length);
  }
  return true;
}

// bodySent counts the current pass over the body only, so that rewindBody can take exactly that
// much off bytesSent_. The totals are read now, so the delegate sees them as of this chunk.
void Transfer::sent(std::int64_t count) {
  bodySent += count;
  task->bytesSent_ += count;
  task->notifyChange();
  worker.deliver([session = worker.sessionPointer(), t = task, count, total = task->bytesSent_.load(),
                  expected = task->bytesExpectedToSend_.load()](const auto& delegate) {
    delegate->didSendBodyData(session, t, count, total, expected);
  });
}

bool Transfer::rewindBody() {
  // Only bodies that can be read again from the start: a caller's stream is read once.
  std::shared_ptr<InputStream> fresh;
  if (request.HTTPBody()) {
    fresh = InputStream::inputStreamWithData(*request.HTTPBody());
  } else if (request.HTTPBodyFile()) {
    fresh = InputStream::inputStreamWithFileAtPath(*request.HTTPBodyFile());
  }
  // On failure the old body stays open and in place.
  if (!fresh) return false;
  if (body) body->close();
  body = std::move(fresh);
  body->open();
  // The progress reported counts what reached the server once.
  task->bytesSent_ -= bodySent;
  task->notifyChange();
  bodySent = 0;
  return true;
}

// Returns the error that keeps the request from starting, or nothing when the handle is ready.
// What was opened before a failure is released by the destructor.
std::optional<Error> Transfer::prepare() {
  const auto& configuration = worker.configuration();
  const auto& url = request.URL();
  if (!url || url->host().empty()) return makeURLError(NSURLErrorBadURL, url);
  const auto scheme = lower(url->scheme());
  if (scheme != kHTTP && scheme != kHTTPS) return makeURLError(NSURLErrorUnsupportedURL, url);
  if (scheme == kHTTP && !configuration.allowsInsecureHTTP()) {
    return makeURLError(NSURLErrorAppTransportSecurityRequiresSecureConnection, url);
  }

  idleTimeout = configuration.timeoutIntervalForRequest();
  // The shorter positive timeout wins: 60 and 10 give 10, 60 and 90 stay at 60, and 0 in the
  // configuration with 30 in the request gives 30.
  if (request.timeoutInterval() > 0 && (idleTimeout <= 0 || request.timeoutInterval() < idleTimeout)) {
    idleTimeout = request.timeoutInterval();
  }
  resourceTimeout = configuration.timeoutIntervalForResource();
  deadline = request.deadlineInterval();

  // Later fields replace earlier ones: the session's, then the request's. Stored cookies are added
  // only if neither brought a Cookie field.
  HTTPHeaders fields = configuration.HTTPAdditionalHeaders();
  for (const auto& [name, value] : request.allHTTPHeaderFields().fields()) fields.set(name, value);
  const auto& cookies = configuration.HTTPCookieStorage();
  if (configuration.HTTPShouldSetCookies() && request.HTTPShouldHandleCookies() && cookies &&
      !fields.contains("Cookie")) {
    const auto cookieFields = HTTPCookie::requestHeaderFieldsWithCookies(cookies->cookiesForURL(*url));
    for (const auto& [name, value] : cookieFields.fields()) fields.set(name, value);
  }
  if (resumeOffset > 0) {
    // An offset of 1000 asks for "bytes=1000-". With If-Range, a server whose file has changed
    // sends it whole instead of a part that would not fit the bytes already there.
    fields.set("Range", "bytes=" + std::to_string(resumeOffset) + "-");
    if (const auto& validator = static_cast<URLSessionDownloadTask&>(*task).validator_) fields.set("If-Range", *validator);
  }

  if (request.HTTPBody()) {
    body = InputStream::inputStreamWithData(*request.HTTPBody());
    bodyLength = static_cast<std::int64_t>(request.HTTPBody()->size());
  } else if (request.HTTPBodyFile()) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(*request.HTTPBodyFile(), ec);
    body = ec ? nullptr : InputStream::inputStreamWithFileAtPath(*request.HTTPBodyFile());
    if (!body) return makeURLError(NSURLErrorFileDoesNotExist, url);
    bodyLength = static_cast<std::int64_t>(size);
  } else if (request.HTTPBodyStream()) {
    body = request.HTTPBodyStream();
    // Only the caller can know a stream's length, so it is read here, before the field is removed
    // below. Text that does not start with a number gives -1, an unknown length.
    if (auto length = fields.value(kContentLength)) {
      std::int64_t value = -1;
      std::from_chars(length->data(), length->data() + length->size(), value);
      bodyLength = value;
    }
  }
  if (body) body->open();
  task->bytesExpectedToSend_ = body ? bodyLength : 0;
  task->notifyChange();
  fields.remove(kContentLength);  // curl writes the length it sends

  easy = worker.takeHandle();
  if (!easy) return makeURLError(NSURLErrorUnknown, url);
  curl_easy_setopt(easy, CURLOPT_URL, url->absoluteString().c_str());
  // The handle holds this pointer in several options, so the Transfer must stay at one address
  // until the handle is given back.
  curl_easy_setopt(easy, CURLOPT_PRIVATE, this);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // curl does not follow redirects itself, so each one arrives in onHeader as an answer for the
  // worker to judge.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kBufferSize);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onWrite);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
  mayResend = isIdempotent(request.HTTPMethod());
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, onPrerequest);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, this);
  if (idleTimeout > 0) curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(idleTimeout * 1000));
  // Peers are always verified: the chain by our own callback (which offers it to the delegate and
  // checks the host name), and curl refuses the connection when that callback refuses. Resumed TLS
  // sessions would skip the callback, so there are none.
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  // curl's own name check would come on top of the callback's verdict and could refuse a
  // certificate the delegate has accepted.
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
  // Our callback decides with the anchors it reads once for the process: curl's own certificate store
  // would be parsed from the system's bundle for every session, which a busy machine takes seconds for.
  curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(easy, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  // Without this hook verifyChain would never be asked, so a curl build that lacks it fails the
  // request.
  if (curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, onSSLContext) != CURLE_OK) {
    return makeURLError(NSURLErrorSecureConnectionFailed, url);
  }
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, this);

  const auto& method = request.HTTPMethod();
  if (method == kHEAD) {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (body) {
    // POST mode makes curl fetch the body through onRead whatever the method;
    // CURLOPT_CUSTOMREQUEST then changes only the word in the request line.
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, onRead);
    curl_easy_setopt(easy, CURLOPT_READDATA, this);
    curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, onSeek);
    curl_easy_setopt(easy, CURLOPT_SEEKDATA, this);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bodyLength));
    if (method != kPOST) curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    // The empty value becomes a removal line below; otherwise curl would label the body as form
    // data.
    if (!fields.contains("Content-Type")) fields.set("Content-Type", "");
  } else if (method == kGET) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (method == kPOST || method == "PUT" || method == "PATCH") {
    // An empty body, unlike none, makes curl send a length of 0 with these methods.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    if (method != kPOST) curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (!fields.contains("Content-Type")) fields.set("Content-Type", "");
  } else {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  // Keeps curl from adding "Expect: 100-continue" to larger bodies and waiting for an interim
  // answer.
  if (!fields.contains("Expect")) fields.set("Expect", "");

  for (const auto& [name, value] : fields.fields()) {
    // "Name:" removes a header curl would add; "Name;" sends one with an empty value.
    const bool removal = value.empty() && (name == "Content-Type" || name == "Expect") &&
                         !request.allHTTPHeaderFields().contains(name);
    // An empty Content-Type added above gives "Content-Type:", while an empty one set by the
    // request itself gives "Content-Type;".
    const std::string line = value.empty() ? name + (removal ? ":" : ";") : name + ": " + value;
    headerList = curl_slist_append(headerList, line.c_str());
  }
  // curl keeps the pointer and does not copy the list, so it is freed only in the destructor.
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headerList);
  return std::nullopt;
}

// A writeErrno of 0 means no file was open, so there is no system error to attach.
Error writeError(const Transfer& transfer, const std::optional<URL>& url) {
  Error error = makeURLError(NSURLErrorCannotWriteToFile, url);
  if (transfer.writeErrno != 0) {
    error.userInfo.set(NSUnderlyingErrorKey, Value(Error(NSPOSIXErrorDomain, transfer.writeErrno)));
  }
  return error;
}

}  // namespace platform
