/*
 * Runs a local HTTP or HTTPS server that plays an OAuth 2.0 sign-in provider. Its routes lead to
 * handle(), which applies a scripted fault or has answer() pick the endpoint's method, and then
 * logs the request. A sign-in moves through maps: authorizationPage() stores a Pending, decision()
 * turns it into an IssuedCode, and token() trades that for access and refresh tokens, which
 * userInfo() and revoke() look up. Server threads and callers share these maps, the log and the
 * scripted settings under mutex_.
 */
#include "tools/signin-provider/provider.h"

#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <sstream>
#include <stdexcept>

#include "tools/signin-provider/src/forms.h"
#include "tools/signin-provider/src/tokens.h"

namespace signinprovider {
namespace {

// How long a connection may stall inside a TLS handshake, a request or an answer, or stay idle between
// requests, before the server drops it: the test kit's wait, so a loaded machine's slow client is served
// and only a stalled one is cut off. The library's own 5 s cut loaded clients off mid-request, and a
// short keep-alive closed connections a client was about to reuse: a token request sent on one is lost
// and, not being safe to send twice, fails. stop() ends such connections instead of waiting on them.
constexpr time_t kPeerWaitSeconds = 60;
// Each open connection holds one of the server's threads, idle ones included: enough for every
// connection the clients of one test keep.
constexpr std::size_t kServerThreads = 64;
// How often stop() looks again for connections still open while the server's threads end.
constexpr auto kStopPollInterval = std::chrono::milliseconds(20);

constexpr const char* kJsonType = "application/json";
constexpr const char* kHtmlType = "text/html; charset=utf-8";
constexpr const char* kFormType = "application/x-www-form-urlencoded";
constexpr const char* kNotJsonBody = "<html><body><h1>502 Bad Gateway</h1></body></html>";

constexpr const char* kAuthorizationPath = "/o/oauth2/v2/auth";
constexpr const char* kDecisionPath = "/o/oauth2/v2/auth/decision";
constexpr const char* kTokenPath = "/token";
constexpr const char* kTokenPathV4 = "/oauth2/v4/token";
constexpr const char* kUserInfoPath = "/oauth2/v3/userinfo";
constexpr const char* kCertsPath = "/oauth2/v3/certs";
constexpr const char* kRevokePath = "/o/oauth2/revoke";
constexpr const char* kDefaultVersion = "4.4.0";

// A redirect URI with no address to send a browser to: authorizationPage() and decision() compare
// against it and answer with a page instead of a redirect.
constexpr const char* kOutOfBandURI = "urn:ietf:wg:oauth:2.0:oob";
constexpr const char* kCallbackPath = "/oauth2callback";
constexpr const char* kJwtBearerGrant = "urn:ietf:params:oauth:grant-type:jwt-bearer";

constexpr const char* kInvalidRequest = "invalid_request";
constexpr const char* kInvalidClient = "invalid_client";
constexpr const char* kInvalidGrant = "invalid_grant";
constexpr const char* kInvalidScope = "invalid_scope";
constexpr const char* kInvalidToken = "invalid_token";
constexpr const char* kUnsupportedGrant = "unsupported_grant_type";
constexpr const char* kUnsupportedResponseType = "unsupported_response_type";
constexpr const char* kAccessDenied = "access_denied";
constexpr const char* kRedirectMismatch = "redirect_uri_mismatch";

std::string lower(std::string text) {
  // The unsigned char parameter matters: std::tolower is undefined for the negative values a plain
  // char can hold.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Splits at runs of whitespace, so a scope of blanks gives an empty list, which the callers refuse
// just like a missing one.
std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream stream(text);
  for (std::string word; stream >> word;) out.push_back(word);
  return out;
}

// Taken from the request target, still percent-encoded, so that forms::decode does the decoding
// and can refuse what it cannot read. "/token?" and "/token" both give an empty string.
std::string rawQuery(const httplib::Request& request) {
  size_t question = request.target.find('?');
  return question == std::string::npos ? "" : request.target.substr(question + 1);
}

std::vector<std::pair<std::string, std::string>> sentHeaders(const httplib::Request& request) {
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& [name, value] : request.headers) {
    // The library adds these four entries to the headers itself; without the filter the log would
    // show them as sent by the client.
    if (name != "REMOTE_ADDR" && name != "REMOTE_PORT" && name != "LOCAL_ADDR" && name != "LOCAL_PORT") {
      headers.emplace_back(name, value);
    }
  }
  return headers;
}

// Announces the full length but writes half of it: of a 20-byte body, 10 bytes go out. The library
// then asks for the rest, and returning false makes it abandon the answer, so the client sees a
// body cut short. The shared pointer keeps the bytes alive, since the provider runs after the
// handler has returned.
void sendHalf(httplib::Response& response, std::string body, const std::string& contentType) {
  auto bytes = std::make_shared<std::string>(std::move(body));
  response.set_content_provider(bytes->size(), contentType,
                                [bytes, sent = false](size_t, size_t, httplib::DataSink& sink) mutable {
                                  if (sent) return false;
                                  sent = true;
                                  sink.write(bytes->data(), bytes->size() / 2);
                                  return true;
                                });
}

std::string errorPage(int status, const std::string& error, const std::string& description) {
  return "<!DOCTYPE html><html><head><title>Error " + std::to_string(status) + ": " + forms::html(error) +
         "</title></head><body><h1>Sign-in error</h1><p id=\"error\">" + forms::html(error) + "</p><p>" +
         forms::html(description) + "</p></body></html>";
}

// Appends with "&" when the URI already has a query: "app:/cb?x=1" and a code become
// "app:/cb?x=1&code=...".
std::string withQuery(const std::string& uri, const forms::Fields& fields) {
  return uri + (uri.find('?') == std::string::npos ? "?" : "&") + forms::encode(fields);
}

// The local port of a connected socket, or -1 for anything else (a listener, a file, another kind).
int connectedLocalPort(int fd) {
  int listening = 0;
  socklen_t size = sizeof listening;
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || listening) return -1;
  sockaddr_storage local{}, peer{};
  socklen_t localSize = sizeof local, peerSize = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) != 0) return -1;
  // Fails for a socket without a peer, which leaves out bound but unconnected ones. The peer's
  // address itself is not used.
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0) return -1;
  if (local.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(local).sin_port);
  if (local.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(local).sin6_port);
  return -1;
}

// Ends every connection the server on `port` has accepted in this process: its reads and writes return at
// once. The sockets are only shut down, not closed: the server's threads own them and close them.
// Connections are the process's sockets whose local end is `port` (a client's end has another port).
void shutDownConnections(int port) {
  // Relies on Linux's /proc. If it cannot be opened nothing is shut down, and stop() then waits
  // for the connections to end by themselves.
  DIR* fds = ::opendir("/proc/self/fd");
  if (!fds) return;
  const int own = ::dirfd(fds);
  while (const dirent* entry = ::readdir(fds)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    // "." and ".." hold no digits, so strtol leaves end at the start of the name and they are
    // skipped. own is the descriptor of this directory listing.
    if (end == entry->d_name || *end != '\0' || fd == own) continue;
    if (connectedLocalPort(static_cast<int>(fd)) == port) ::shutdown(static_cast<int>(fd), SHUT_RDWR);
  }
  ::closedir(fds);
}

}  // namespace

// An authorization request that waits for the user's choice, stored in pending_ under the random
// identifier in the page's form. The optionals keep a parameter that was absent apart from one
// that was sent empty.
struct SigninProvider::Pending {
  std::string clientID;
  std::string redirectURI;
  std::string scope;
  std::optional<std::string> state;
  std::optional<std::string> verifier;
  std::optional<std::string> codeChallenge;
  std::optional<std::string> codeChallengeMethod;
};

// What a refresh token stands for, stored in refreshTokens_ under the token's text. Refreshing
// reads it and leaves it in place, so the same refresh token works again until revoke() erases it.
struct SigninProvider::Grant {
  std::string clientID;
  std::string subject;
  std::string scope;
};

// Stays in accessTokens_ after it expires, so a lookup has to compare expiresAt, in seconds since
// the epoch, with the current time as well.
struct SigninProvider::AccessToken {
  std::string clientID;
  std::string subject;
  std::string scope;
  int64_t expiresAt = 0;
  std::string refreshToken;  // the grant it came from; empty for assertion grants
};

// Carries an endpoint's result as plain data, so the endpoint methods leave httplib::Response
// alone and handle() copies everything over in one place.
struct SigninProvider::Answer {
  int status = 200;
  std::string contentType = kJsonType;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers{};

  static Answer json(int status, const nlohmann::json& body) { return {status, kJsonType, body.dump(), {}}; }
  // Uses status 400 whatever the error, invalid_client included. A refusal that needs another
  // status builds its own answer, as userInfo() does for 401.
  static Answer error(const std::string& error, const std::string& description = "") {
    nlohmann::json body = {{"error", error}};
    if (!description.empty()) body["error_description"] = description;
    return json(400, body);
  }
  static Answer page(int status, std::string html) { return {status, kHtmlType, std::move(html), {}}; }
  static Answer redirect(const std::string& location) {
    return {302, kHtmlType, "", {{"Location", location}}};
  }
};

// Splits the identifier at its dots and joins the parts in reverse order, in lower case:
// "123.Apps.example" gives "example.apps.123:/oauth2callback". An identifier without a dot is a
// single part and becomes the scheme as it is, apart from its case.
std::string Client::customSchemeRedirectURI() const {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t dot = clientID.find('.', start);
    parts.push_back(clientID.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  std::string scheme;
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    if (!scheme.empty()) scheme += ".";
    scheme += *it;
  }
  return lower(scheme) + ":" + kCallbackPath;
}

// Apart from loopback addresses, which forms::isLoopbackRedirect judges, the URI has to match
// character for character. The custom scheme is built in lower case, so the same scheme sent in
// capitals does not match it.
bool Client::allowsRedirectURI(const std::string& uri) const {
  if (uri == customSchemeRedirectURI() || uri == kOutOfBandURI || forms::isLoopbackRedirect(uri)) return true;
  return std::find(extraRedirectURIs.begin(), extraRedirectURIs.end(), uri) != extraRedirectURIs.end();
}

// Shared by the ID token in tokensFor() and the answer of userInfo(). Empty profile values are
// left out instead of being sent as empty strings.
nlohmann::json Account::claims() const {
  nlohmann::json claims = {{"sub", subject}, {"email", email}, {"email_verified", emailVerified}};
  if (!givenName.empty() || !familyName.empty()) {
    // The space goes in when both parts exist: "Ada" and "Reader" give "Ada Reader", while "Ada"
    // alone gets no trailing blank.
    claims["name"] = givenName + (givenName.empty() || familyName.empty() ? "" : " ") + familyName;
  }
  if (!givenName.empty()) claims["given_name"] = givenName;
  if (!familyName.empty()) claims["family_name"] = familyName;
  if (!picture.empty()) claims["picture"] = picture;
  if (!hostedDomain.empty()) claims["hd"] = hostedDomain;
  return claims;
}

// appURL matters for appVerificationWithURL and is ignored for the other values. The return after
// the switch covers a value outside the enumeration.
std::string managedDeviceErrorText(ManagedDeviceError error, const std::string& appURL) {
  switch (error) {
    case ManagedDeviceError::none: return "";
    case ManagedDeviceError::passcodeRequired: return "emm_passcode_required";
    case ManagedDeviceError::appVerification: return "emm_app_verification_required";
    case ManagedDeviceError::appVerificationWithURL: return "emm_app_verification_required:" + appURL;
    case ManagedDeviceError::notCompliant: return "emm_device_not_compliant";
  }
  return "";
}

// Compares names without regard to case, as HTTP header names require, and returns the first value
// when a header was sent more than once.
std::optional<std::string> LoggedRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  }
  return std::nullopt;
}

SigninProvider::SigninProvider(ProviderOptions options)
    : options_(std::move(options)), signingKey_(std::make_unique<tokens::SigningKey>()) {
  // Defaults fill a list that is empty; naming one client or account replaces the default entry
  // and does not add to it.
  if (options_.clients.empty()) options_.clients.push_back(Client{kDefaultClientID});
  if (options_.accounts.empty()) {
    options_.accounts.push_back(Account{"108244613374520935501", "reader@example.org", true, "Ada", "Reader",
                                        "https://example.org/avatars/reader.png", ""});
  }
  nlohmann::json defaults = {{"AppSwitch",
                              {{"schemes", nlohmann::json::array({{{"authenticationSession", true}},
                                                                  {{"safariViewController", true}},
                                                                  {{"browser", true}},
                                                                  {{"webview", true}}})}}}};
  // The key is the whole request path, prefix included, because handle() and configuration() look
  // entries up by request.path.
  configurations_[options_.configPrefix + kDefaultVersion] = {kJsonType, defaults.dump()};
}

// Destroying a std::thread that is still joinable ends the process, so the server thread has to be
// joined first. After an explicit stop() this call finds nothing left to join.
SigninProvider::~SigninProvider() { stop(); }

// Returns the bound port, or throws std::runtime_error when TLS cannot be set up or the address
// cannot be bound. Call it once per provider: it replaces server_, which the thread of an earlier
// call would still use, and stopped_ is not reset after a stop().
int SigninProvider::start() {
  if (options_.certificate && options_.key) {
    auto secure = std::make_unique<httplib::SSLServer>(options_.certificate, options_.key);
    if (!secure->is_valid()) throw std::runtime_error("cannot set up TLS");
    server_ = std::move(secure);
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  // The library takes ownership of the queue returned here and deletes it, which is why a bare new
  // is right.
  server_->new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
  server_->set_keep_alive_timeout(kPeerWaitSeconds);
  // Headers and body are two writes: without this the body waits for the client's delayed ACK.
  server_->set_tcp_nodelay(true);
  server_->set_read_timeout(kPeerWaitSeconds, 0);
  server_->set_write_timeout(kPeerWaitSeconds, 0);
  // The name given here selects the method in answer(), keys setBehaviour() and appears in the
  // log. It is kept as a bare pointer, so it has to be a literal. Both token paths use "token", so
  // their requests count together for a scripted behaviour.
  auto route = [this](const char* endpoint) {
    return [this, endpoint](const httplib::Request& request, httplib::Response& response) {
      handle(endpoint, request, response);
    };
  };
  // Exact paths first; anything else may be a runtime configuration.
  server_->Get(kAuthorizationPath, route("auth"));
  server_->Post(kDecisionPath, route("decision"));
  server_->Post(kTokenPath, route("token"));
  server_->Post(kTokenPathV4, route("token"));
  server_->Get(kUserInfoPath, route("userinfo"));
  server_->Post(kUserInfoPath, route("userinfo"));
  server_->Get(kCertsPath, route("certs"));
  server_->Post(kRevokePath, route("revoke"));
  // Without this route a GET would fall through to the configuration route below; here revoke()
  // can refuse it with an error of its own.
  server_->Get(kRevokePath, route("revoke"));
  server_->Get(".*", route("config"));
  // The empty name matches no endpoint: handle() looks up no behaviour for it and answer() ends in
  // its 404.
  server_->Post(".*", route(""));
  // Every answer sent, also the library's own for a method no route takes.
  if (options_.accessLog) {
    // The callback runs on the server's worker threads, several at a time, so accessLog has to
    // cope with concurrent calls. request.path carries no query, which keeps codes and tokens sent
    // in one out of the log line.
    server_->set_logger([log = options_.accessLog](const httplib::Request& request, const httplib::Response& response) {
      log(request.method, request.path, response.status);
    });
  }
  // Address reuse only: the library's default also shares the port with another listener, which would
  // let a second provider start on a port in use and split the requests with the first.
  server_->set_socket_options([](int socket) {
    int yes = 1;
    setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  // Cleared so that a value left by some earlier call is not reported as the reason for a failed
  // bind; when it is still 0 afterwards the message gives no reason.
  errno = 0;
  // Port 0 asks the system for a free port. Both branches give a positive port on success and -1
  // on failure, so one test below covers them.
  port_ = options_.port == 0 ? server_->bind_to_any_port(options_.host)
                             : (server_->bind_to_port(options_.host, options_.port) ? options_.port : -1);
  if (port_ <= 0) {
    const std::string reason = errno != 0 ? std::string(": ") + std::strerror(errno) : std::string();
    throw std::runtime_error("cannot listen on " + options_.host + ":" + std::to_string(options_.port) + reason);
  }
  thread_ = std::thread([this] {
    server_->listen_after_bind();
    // Set however listening ends. The loop below would otherwise spin forever if the server
    // stopped before it was seen running, and stop() waits for this flag too.
    listenEnded_ = true;
  });
  // stop() does nothing until the thread accepts; hand the server out only once it runs (microseconds).
  while (!server_->is_running() && !listenEnded_) std::this_thread::yield();
  return port_;
}

void SigninProvider::stop() {
  {
    // Set under the mutex that pause() waits with, so a handler cannot check the flag, miss the
    // notification and then sleep through its whole delay.
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  stopping_.notify_all();
  if (!server_ || !thread_.joinable()) return;
  // No connection is accepted once the listener is closed; those already accepted (an idle keep-alive, a
  // client that has not finished its handshake or request, one that does not read its answer) would hold
  // the server's threads for up to the peer wait, so they are ended until the threads are gone. A
  // connection accepted just before the listener closed is found by a later round.
  server_->stop();
  // Runs without mutex_, because handlers that are still finishing need it to write their log
  // entries.
  while (!listenEnded_) {
    shutDownConnections(port_);
    std::this_thread::sleep_for(kStopPollInterval);
  }
  thread_.join();
}

// Also the issuer in ID tokens and an accepted audience for assertions. With options_.port 0 the
// real port is known after start(), so take the URL from there on.
std::string SigninProvider::baseURL() const {
  return std::string(options_.certificate && options_.key ? "https" : "http") + "://" + options_.host + ":" +
         std::to_string(port_);
}

// path is the full request path, as in options_.configPrefix + "4.4.0", and an existing entry is
// replaced. Once stored, requests for the path are handled and logged as "config".
void SigninProvider::setConfiguration(const std::string& path, nlohmann::json answer) {
  std::lock_guard lock(mutex_);
  configurations_[path] = {kJsonType, answer.dump()};
}

// Stores the text as it is, without parsing it, so an answer that is not JSON can be served as
// well.
void SigninProvider::setConfigurationText(const std::string& path, std::string text) {
  std::lock_guard lock(mutex_);
  configurations_[path] = {"text/plain", std::move(text)};
}

// Stays in force until it is set back to ManagedDeviceError::none; clearBehaviours() does not
// reset it. The same holds for the token variant below.
void SigninProvider::setAuthorizationManagedDeviceError(ManagedDeviceError error, std::string appURL) {
  std::lock_guard lock(mutex_);
  authorizationEMM_ = {error, std::move(appURL)};
}

void SigninProvider::setTokenManagedDeviceError(ManagedDeviceError error, std::string appURL) {
  std::lock_guard lock(mutex_);
  tokenEMM_ = {error, std::move(appURL)};
}

void SigninProvider::setBehaviour(const std::string& endpoint, Behaviour behaviour) {
  std::lock_guard lock(mutex_);
  behaviours_[endpoint] = std::move(behaviour);
  // Starting again at 0 makes skip and times count from this call, not from requests seen under an
  // earlier behaviour.
  behaviourCounts_[endpoint] = 0;
}

void SigninProvider::clearBehaviours() {
  std::lock_guard lock(mutex_);
  behaviours_.clear();
  behaviourCounts_.clear();
}

std::vector<LoggedRequest> SigninProvider::requests() const {
  std::lock_guard lock(mutex_);
  return log_;
}

std::vector<LoggedRequest> SigninProvider::requests(const std::string& endpoint) const {
  std::lock_guard lock(mutex_);
  std::vector<LoggedRequest> matching;
  std::copy_if(log_.begin(), log_.end(), std::back_inserter(matching),
               [&](const LoggedRequest& entry) { return entry.endpoint == endpoint; });
  return matching;
}

// Forgets what was recorded but leaves codes, tokens and pending requests, so a client that is
// signed in stays signed in.
void SigninProvider::clearRequests() {
  std::lock_guard lock(mutex_);
  log_.clear();
  managedDeviceFields_.clear();
}

std::vector<ManagedDeviceFields> SigninProvider::managedDeviceFields() const {
  std::lock_guard lock(mutex_);
  return managedDeviceFields_;
}

// Spent codes are found too, since token() marks them as used and keeps the entry. The result is a
// copy, so a later exchange does not show in it.
std::optional<IssuedCode> SigninProvider::issuedCode(const std::string& code) const {
  std::lock_guard lock(mutex_);
  auto found = codes_.find(code);
  if (found == codes_.end()) return std::nullopt;
  return found->second;
}

bool SigninProvider::isAccessTokenValid(const std::string& token) const {
  std::lock_guard lock(mutex_);
  auto found = accessTokens_.find(token);
  // A token counts as expired from the second expiresAt itself, the same test that userInfo()
  // applies.
  return found != accessTokens_.end() && found->second->expiresAt > nowSeconds();
}

// Builds header.claims.signature, each part in base64url. The HMAC covers the first two parts with
// the dot between them, which is the text token() checks the signature against.
std::string SigninProvider::signAssertion(const nlohmann::json& claims, const std::string& secret) {
  nlohmann::json header = {{"alg", "HS256"}, {"typ", "JWT"}};
  std::string input = tokens::base64url(header.dump()) + "." + tokens::base64url(claims.dump());
  return input + "." + tokens::base64url(tokens::hmacSha256(secret, input));
}

// The pointer leads into options_.clients, which is not changed after the constructor, so it stays
// valid for the provider's life and no lock is needed. findAccount() works the same way.
const Client* SigninProvider::findClient(const std::string& clientID) const {
  for (const Client& client : options_.clients) {
    if (client.clientID == clientID) return &client;
  }
  return nullptr;
}

const Account* SigninProvider::findAccount(const std::string& subject) const {
  for (const Account& account : options_.accounts) {
    // Matches the address as well as the subject, so a form or an assertion may name the account
    // either way.
    if (account.subject == subject || account.email == subject) return &account;
  }
  return nullptr;
}

// Counts the request and decides whether the behaviour applies to it. With skip 1 and times 2, the
// first request is answered normally, the second and third get the behaviour, and later ones are
// normal again. A negative times sets no limit. Returns a copy, because the entry may be replaced
// as soon as the lock is released.
std::optional<Behaviour> SigninProvider::takeBehaviour(const std::string& endpoint) {
  std::lock_guard lock(mutex_);
  auto found = behaviours_.find(endpoint);
  if (found == behaviours_.end()) return std::nullopt;
  const Behaviour& behaviour = found->second;
  int seen = behaviourCounts_[endpoint]++;
  if (seen < behaviour.skip) return std::nullopt;
  if (behaviour.times >= 0 && seen >= behaviour.skip + behaviour.times) return std::nullopt;
  return behaviour;
}

// Waiting releases the mutex, so other requests go on meanwhile. True means the whole delay
// passed; false means stop() cut it short.
bool SigninProvider::pause(std::chrono::milliseconds delay) {
  std::unique_lock lock(mutex_);
  return !stopping_.wait_for(lock, delay, [this] { return stopped_; });
}

void SigninProvider::noteManagedDeviceFields(const std::string& endpoint,
                                             const std::vector<std::pair<std::string, std::string>>& fields) {
  ManagedDeviceFields seen{endpoint, forms::find(fields, "emm_support"), forms::find(fields, "device_os"),
                           forms::find(fields, "emm_passcode_info")};
  // A request with none of the three fields leaves no entry, so the list holds just the requests
  // that carried device information.
  if (!seen.emmSupport && !seen.deviceOS && !seen.passcodeInfo) return;
  std::lock_guard lock(mutex_);
  managedDeviceFields_.push_back(std::move(seen));
}

void SigninProvider::handle(const std::string& endpoint, const httplib::Request& request,
                            httplib::Response& response) {
  LoggedRequest entry{endpoint, request.method, request.target, sentHeaders(request), request.body, 0};
  if (endpoint == "config") {
    std::lock_guard lock(mutex_);
    // The configuration route catches any GET that no earlier route took. An unknown path loses
    // its endpoint name here, so it gets a 404 and does not use up a behaviour scripted for
    // "config".
    if (!configurations_.contains(request.path)) entry.endpoint.clear();
  }

  auto behaviour = entry.endpoint.empty() ? std::nullopt : takeBehaviour(entry.endpoint);
  if (behaviour && behaviour->delay.count() > 0) pause(behaviour->delay);
  Fault fault = behaviour ? behaviour->fault : Fault::none;
  // Apart from Fault::none, the cases skip answer(): a faulted token request spends no code and
  // issues no token, so the client can repeat it with the same code.
  switch (fault) {
    case Fault::none: {
      Answer result = answer(entry.endpoint, request, entry);
      response.status = result.status;
      for (const auto& [name, value] : result.headers) response.set_header(name, value);
      // A redirect without a body goes out with no content set. Other empty answers, such as the
      // one from revoke(), still get their content type.
      if (!result.body.empty() || result.status != 302) response.set_content(result.body, result.contentType);
      break;
    }
    case Fault::drop:
      response.status = 200;
      // The JSON text is complete in itself; it is the transfer that breaks off half way, after a
      // 200 status has already been sent.
      sendHalf(response, nlohmann::json({{"error", behaviour->errorText}}).dump(), kJsonType);
      break;
    case Fault::status:
      response.status = behaviour->statusCode;
      response.set_content("status " + std::to_string(behaviour->statusCode), "text/plain");
      break;
    case Fault::serviceUnavailable:
      response.status = 503;
      response.set_header("Retry-After", std::to_string(behaviour->retryAfterSeconds));
      response.set_content("Service Unavailable", "text/plain");
      break;
    case Fault::notJson:
      response.status = 200;
      response.set_content(kNotJsonBody, "text/html");
      break;
    case Fault::jsonError:
      response.status = 400;
      response.set_content(nlohmann::json({{"error", behaviour->errorText}}).dump(), kJsonType);
      break;
    case Fault::unauthorized:
      response.status = 401;
      response.set_header("WWW-Authenticate", "Bearer error=\"invalid_token\"");
      response.set_content(nlohmann::json({{"error", kInvalidToken}}).dump(), kJsonType);
      break;
  }
  // Logged once the answer is decided, so the log follows the order in which handlers finish: a
  // request held by a delay comes after a quicker one that arrived later. The entry is in place
  // before the library sends the answer.
  entry.status = response.status;
  std::lock_guard lock(mutex_);
  log_.push_back(std::move(entry));
}

SigninProvider::Answer SigninProvider::answer(const std::string& endpoint, const httplib::Request& request,
                                              LoggedRequest&) {
  if (endpoint == "auth") return authorizationPage(request);
  if (endpoint == "decision") return decision(request);
  if (endpoint == "token") return token(request);
  if (endpoint == "userinfo") return userInfo(request);
  if (endpoint == "revoke") return revoke(request);
  if (endpoint == "config") return configuration(request);
  if (endpoint == "certs") return Answer::json(200, signingKey_->jwks());
  return Answer{404, "text/plain", "not found", {}};
}

SigninProvider::Answer SigninProvider::authorizationPage(const httplib::Request& request) {
  auto fields = forms::decode(rawQuery(request));
  if (!fields) return Answer::page(400, errorPage(400, kInvalidRequest, "The request's query cannot be read."));
  noteManagedDeviceFields("auth", *fields);
  // Returns an optional, so the checks below can tell a missing parameter from an empty one.
  auto field = [&](const char* name) { return forms::find(*fields, name); };

  // Until client and redirect URI are known good, errors stay on this page: redirecting to an
  // unchecked address would hand the answer to whoever named it.
  const Client* client = findClient(field("client_id").value_or(""));
  if (!client) return Answer::page(400, errorPage(400, kInvalidClient, "The OAuth client was not found."));
  std::string redirectURI = field("redirect_uri").value_or("");
  if (!client->allowsRedirectURI(redirectURI)) {
    return Answer::page(400, errorPage(400, kRedirectMismatch, "The redirect URI is not registered for this client."));
  }
  auto state = field("state");
  // From here on the redirect URI has been accepted, so errors travel to the client together with
  // its state. The out-of-band URI has nowhere to redirect to and gets a page.
  auto fail = [&](const std::string& error) {
    forms::Fields answer = {{"error", error}};
    if (state) answer.emplace_back("state", *state);
    if (redirectURI == kOutOfBandURI) {
      return Answer::page(400, errorPage(400, error, "The authorisation request was refused."));
    }
    return Answer::redirect(withQuery(redirectURI, answer));
  };
  if (field("response_type").value_or("") != "code") return fail(kUnsupportedResponseType);
  std::string scope = field("scope").value_or("");
  if (words(scope).empty()) return fail(kInvalidScope);
  auto challenge = field("code_challenge");
  auto method = field("code_challenge_method");
  // A challenge alone is accepted and means "plain", as the proof key standard (PKCE) has it; a
  // method without a challenge is refused, and so is an unknown method. Sending neither is
  // accepted, and token() then checks no code_verifier.
  if (challenge && method && *method != "S256" && *method != "plain") return fail(kInvalidRequest);
  if (!challenge && method) return fail(kInvalidRequest);

  auto pending = std::make_unique<Pending>();
  pending->clientID = client->clientID;
  pending->redirectURI = redirectURI;
  pending->scope = scope;
  pending->state = state;
  // A parameter of its own beside the code challenge: it is stored as sent, and token() expects
  // the same text in its "verifier" field.
  pending->verifier = field("verifier");
  pending->codeChallenge = challenge;
  if (challenge) pending->codeChallengeMethod = method.value_or("plain");
  std::string requestID = tokens::randomToken("req-");
  {
    std::lock_guard lock(mutex_);
    // Kept until a form with this identifier is posted; loading the page again stores another
    // entry under a new identifier.
    pending_[requestID] = std::move(pending);
  }

  auto hint = field("login_hint");
  std::string page =
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Sign in</title></head><body>"
      "<h1>Choose an account</h1><p>to continue to " + forms::html(client->clientID) + "</p>"
      "<form method=\"post\" action=\"" + std::string(kDecisionPath) + "\">"
      "<input type=\"hidden\" name=\"request\" value=\"" + forms::html(requestID) + "\">";
  bool first = true;
  for (const Account& account : options_.accounts) {
    // A login hint preselects the account it names, by address or subject; a hint that fits none
    // leaves every button unchecked. Without a hint the first account is preselected.
    bool chosen = hint ? (*hint == account.email || *hint == account.subject) : first;
    page += "<label><input type=\"radio\" name=\"account\" value=\"" + forms::html(account.subject) + "\"" +
            (chosen ? " checked" : "") + "> " + forms::html(account.email) + "</label><br>";
    first = false;
  }
  page += "<button type=\"submit\" name=\"action\" value=\"allow\">Allow</button>"
          "<button type=\"submit\" name=\"action\" value=\"deny\">Deny</button></form></body></html>";
  Answer result = Answer::page(200, page);
  // The page holds a request identifier; keep it out of shared caches and frames of other sites.
  result.headers = {{"Cache-Control", "no-store"}, {"X-Frame-Options", "DENY"}};
  return result;
}

SigninProvider::Answer SigninProvider::decision(const httplib::Request& request) {
  auto fields = forms::decode(request.body);
  if (!fields) return Answer::page(400, errorPage(400, kInvalidRequest, "The form cannot be read."));
  std::unique_ptr<Pending> pending;
  {
    // Found and removed under one lock, so when the same form is submitted twice, one submission
    // gets the request and the other is told that it has expired.
    std::lock_guard lock(mutex_);
    auto found = pending_.find(forms::find(*fields, "request").value_or(""));
    if (found != pending_.end()) {
      pending = std::move(found->second);
      pending_.erase(found);
    }
  }
  if (!pending) return Answer::page(400, errorPage(400, kInvalidRequest, "This sign-in request has expired."));

  bool outOfBand = pending->redirectURI == kOutOfBandURI;
  // Out of band, the answer is placed in the page's title, form-encoded after one word: "Denied
  // error=access_denied", or "Success code=..." with the other fields. success chooses that word
  // and has no effect on a redirect.
  auto reply = [&](const forms::Fields& answer, bool success) {
    if (outOfBand) {
      std::string title = std::string(success ? "Success" : "Denied") + " " + forms::encode(answer);
      return Answer::page(200, "<!DOCTYPE html><html><head><title>" + forms::html(title) +
                                   "</title></head><body><p>Copy this code to your application.</p></body></html>");
    }
    return Answer::redirect(withQuery(pending->redirectURI, answer));
  };
  // Errors carry the state as well, so the client can match a refusal to its request. A state that
  // was not sent is not invented.
  auto withState = [&](forms::Fields fields) {
    if (pending->state) fields.emplace_back("state", *pending->state);
    return fields;
  };

  std::string action = forms::find(*fields, "action").value_or("");
  // Anything but "allow" counts as a refusal, a missing action included.
  if (action != "allow") return reply(withState({{"error", kAccessDenied}}), false);
  const Account* account = findAccount(forms::find(*fields, "account").value_or(""));
  if (!account) return reply(withState({{"error", kAccessDenied}}), false);
  {
    // Applied after the user has allowed the request but before a code is made, so the client gets
    // the error and codes_ stays unchanged. Returning with the lock held works because reply() and
    // withState() do not take it.
    std::lock_guard lock(mutex_);
    if (authorizationEMM_.first != ManagedDeviceError::none) {
      std::string error = managedDeviceErrorText(authorizationEMM_.first, authorizationEMM_.second);
      return reply(withState({{"error", error}}), false);
    }
  }
  // The Pending entry is already gone, so whatever token() must compare later has to be copied
  // into the code's record here.
  IssuedCode issued;
  issued.code = tokens::randomToken("4/");
  issued.clientID = pending->clientID;
  issued.redirectURI = pending->redirectURI;
  issued.subject = account->subject;
  issued.scope = pending->scope;
  issued.verifier = pending->verifier;
  issued.state = pending->state;
  issued.codeChallenge = pending->codeChallenge;
  issued.codeChallengeMethod = pending->codeChallengeMethod;
  {
    std::lock_guard lock(mutex_);
    codes_[issued.code] = issued;
  }
  return reply(withState({{"code", issued.code}, {"scope", issued.scope}}), true);
}

// Serves three grants. An assertion passes false and no token: nothing is stored as a refresh
// token. An authorization code passes true and no token: a new one is made, stored and returned. A
// refresh passes true and its own token: the new access token is tied to it, and the answer does
// not repeat it.
SigninProvider::Answer SigninProvider::tokensFor(const Client& client, const Account& account,
                                                 const std::string& scope, bool withRefresh,
                                                 const std::optional<std::string>& existingRefresh) {
  int64_t now = nowSeconds();
  auto lifetime = static_cast<int64_t>(options_.accessTokenLifetime.count());
  std::string access = tokens::randomToken("ya29.");
  std::string refresh = existingRefresh.value_or(withRefresh ? tokens::randomToken("1//") : "");
  nlohmann::json claims = account.claims();
  // Removes the profile claims from the ID token only; userInfo() still returns them.
  if (!options_.profileClaimsInIdToken) {
    for (const char* name : {"name", "given_name", "family_name", "picture"}) claims.erase(name);
  }
  claims["iss"] = baseURL();
  claims["aud"] = client.clientID;
  claims["azp"] = client.clientID;
  claims["iat"] = now;
  claims["exp"] = now + lifetime;
  // Ties the ID token to this access token as OpenID Connect defines it: the left half of the
  // SHA-256 digest, 16 of its 32 bytes, in base64url.
  claims["at_hash"] = tokens::base64url(tokens::sha256(access).substr(0, 16));
  {
    std::lock_guard lock(mutex_);
    accessTokens_[access] = std::make_unique<AccessToken>(
        AccessToken{client.clientID, account.subject, scope, now + lifetime, refresh});
    // On a refresh the grant is already stored and keeps its full scope, even when this access
    // token was asked for with a narrower one.
    if (!refresh.empty() && !refreshTokens_.contains(refresh)) {
      refreshTokens_[refresh] = std::make_unique<Grant>(Grant{client.clientID, account.subject, scope});
    }
  }
  // expires_in is a duration, while exp in the ID token and expiresAt in the map are points in
  // time: now + lifetime.
  nlohmann::json body = {{"access_token", access}, {"expires_in", lifetime}, {"token_type", "Bearer"},
                         {"scope", scope}, {"id_token", signingKey_->sign(claims)}};
  if (withRefresh && !existingRefresh) body["refresh_token"] = refresh;
  Answer result = Answer::json(200, body);
  result.headers = {{"Cache-Control", "no-store"}, {"Pragma", "no-cache"}};
  return result;
}

SigninProvider::Answer SigninProvider::token(const httplib::Request& request) {
  auto query = forms::decode(rawQuery(request));
  // Refuses any query parameter, not just credentials, so a code or secret that a client puts in
  // the URL shows up as an error.
  if (!query || !query->empty()) return Answer::error(kInvalidRequest, "Parameters belong in the POST body.");
  std::string contentType = request.get_header_value("Content-Type");
  // A prefix test, so a suffix such as "; charset=utf-8" is accepted.
  if (!contentType.starts_with(kFormType)) return Answer::error(kInvalidRequest, "Expected a form body.");
  auto fields = forms::decode(request.body);
  if (!fields) return Answer::error(kInvalidRequest, "The body cannot be read.");
  noteManagedDeviceFields("token", *fields);
  auto field = [&](const char* name) { return forms::find(*fields, name).value_or(""); };
  {
    // Checked before the grant type and the client, so while an error is set it answers each
    // readable token request and no code is spent.
    std::lock_guard lock(mutex_);
    if (tokenEMM_.first != ManagedDeviceError::none) {
      return Answer::error(managedDeviceErrorText(tokenEMM_.first, tokenEMM_.second));
    }
  }

  std::string grant = field("grant_type");
  // An assertion proves the client by its signature, so this branch returns before the client
  // authentication further down.
  if (grant == kJwtBearerGrant) {
    auto jws = tokens::parseJws(field("assertion"));
    if (!jws) return Answer::error(kInvalidGrant, "The assertion is not a signed JWT.");
    const Client* client = jws->claims.contains("iss") && jws->claims["iss"].is_string()
                               ? findClient(jws->claims["iss"].get<std::string>())
                               : nullptr;
    // The secret is the HMAC key. A client without one cannot use this grant, since anybody could
    // compute a signature with an empty key.
    if (!client || client->clientSecret.empty()) return Answer::error(kInvalidClient);
    // The algorithm is compared as well, so a token that names another one is refused before its
    // signature is looked at.
    if (jws->header.value("alg", "") != "HS256" ||
        !tokens::constantTimeEquals(jws->signature, tokens::hmacSha256(client->clientSecret, jws->signingInput))) {
      return Answer::error(kInvalidGrant, "Invalid JWT signature.");
    }
    std::string audience = jws->claims.value("aud", "");
    // Accepts the URL this request was sent to or the bare base URL. An assertion made for
    // "/token" is therefore refused at "/oauth2/v4/token".
    if (audience != baseURL() + request.path && audience != baseURL()) {
      return Answer::error(kInvalidGrant, "Invalid JWT audience.");
    }
    // The type is tested first because get<int64_t>() throws on a string. An expiry equal to the
    // current second already counts as expired.
    if (!jws->claims.contains("exp") || !jws->claims["exp"].is_number() ||
        jws->claims["exp"].get<int64_t>() <= nowSeconds()) {
      return Answer::error(kInvalidGrant, "The JWT has expired.");
    }
    const Account* account = findAccount(jws->claims.value("sub", ""));
    if (!account) return Answer::error(kInvalidGrant, "Unknown subject.");
    // The scope claim wins; the form field is used when the assertion has none.
    std::string scope = jws->claims.value("scope", field("scope"));
    if (words(scope).empty()) return Answer::error(kInvalidScope);
    return tokensFor(*client, *account, scope, false, std::nullopt);
  }

  // Client authentication: identifier and secret in the body or as HTTP Basic.
  std::string clientID = field("client_id");
  std::string secret = field("client_secret");
  std::string authorization = request.get_header_value("Authorization");
  // Basic credentials replace those from the body when they decode; otherwise the body's values
  // stay in use.
  if (authorization.size() > 6 && strncasecmp(authorization.c_str(), "Basic ", 6) == 0) {
    std::string text = authorization.substr(6);
    // Basic uses the standard base64 alphabet, while the decoder below takes the URL one, so the
    // two characters that differ are translated first.
    for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
    std::string decoded = tokens::unbase64url(text).value_or("");
    size_t colon = decoded.find(':');
    // OAuth form-encodes both halves before joining them with a colon. Rebuilding them as a
    // two-field form lets forms::decode undo the percent escapes. Text without a colon is dropped
    // by the test below.
    auto credentials = forms::decode("id=" + decoded.substr(0, colon) + "&secret=" +
                                     (colon == std::string::npos ? "" : decoded.substr(colon + 1)));
    if (colon != std::string::npos && credentials) {
      clientID = forms::find(*credentials, "id").value_or("");
      secret = forms::find(*credentials, "secret").value_or("");
    }
  }
  const Client* client = findClient(clientID);
  if (!client) return Answer::error(kInvalidClient, "The OAuth client was not found.");
  // A client configured without a secret is a public one: whatever secret it sends is ignored.
  if (!client->clientSecret.empty() && !tokens::constantTimeEquals(secret, client->clientSecret)) {
    return Answer::error(kInvalidClient, "Unauthorized");
  }

  if (grant == "authorization_code") {
    std::string code = field("code");
    if (code.empty()) return Answer::error(kInvalidRequest, "Missing code.");
    IssuedCode issued;
    {
      // The lookup and the marking share one lock, so of two simultaneous requests with the same
      // code only one gets past this block. The checks below work on the copy.
      std::lock_guard lock(mutex_);
      auto found = codes_.find(code);
      if (found == codes_.end()) return Answer::error(kInvalidGrant, "Malformed auth code.");
      // Spent on first presentation, whatever follows: a wrong verifier gets no second guess.
      if (found->second.used) return Answer::error(kInvalidGrant, "Bad Request");
      found->second.used = true;
      issued = found->second;
    }
    if (issued.clientID != client->clientID) return Answer::error(kInvalidGrant, "Unauthorized");
    if (field("redirect_uri") != issued.redirectURI) return Answer::error(kInvalidGrant, "Bad Request");
    if (issued.verifier && !tokens::constantTimeEquals(field("verifier"), *issued.verifier)) {
      return Answer::error(kInvalidGrant, "Bad Request");
    }
    // For S256 the stored challenge has to equal the base64url SHA-256 digest of code_verifier;
    // for "plain" it has to equal the verifier itself. An empty verifier fails in both cases.
    if (issued.codeChallenge) {
      std::string verifier = field("code_verifier");
      std::string expected =
          issued.codeChallengeMethod == "S256" ? tokens::base64url(tokens::sha256(verifier)) : verifier;
      if (verifier.empty() || !tokens::constantTimeEquals(expected, *issued.codeChallenge)) {
        return Answer::error(kInvalidGrant, "Invalid code verifier.");
      }
    }
    // The code records the subject, not the account, so the account is looked up again.
    const Account* account = findAccount(issued.subject);
    if (!account) return Answer::error(kInvalidGrant);
    return tokensFor(*client, *account, issued.scope, true, std::nullopt);
  }

  if (grant == "refresh_token") {
    std::string refresh = field("refresh_token");
    if (refresh.empty()) return Answer::error(kInvalidRequest, "Missing refresh token.");
    Grant found;
    {
      std::lock_guard lock(mutex_);
      auto it = refreshTokens_.find(refresh);
      if (it == refreshTokens_.end()) return Answer::error(kInvalidGrant, "Token has been expired or revoked.");
      // Copied so that the checks below run without the lock, and the entry stays in the map for
      // the next refresh.
      found = *it->second;
    }
    if (found.clientID != client->clientID) return Answer::error(kInvalidGrant, "Unauthorized");
    std::string scope = field("scope");
    if (scope.empty()) {
      scope = found.scope;
    } else {
      auto granted = words(found.scope);
      // A refresh may narrow the scope but not widen it: with "openid email" granted, "email"
      // passes and "email profile" is refused.
      for (const std::string& asked : words(scope)) {
        if (std::find(granted.begin(), granted.end(), asked) == granted.end()) return Answer::error(kInvalidScope);
      }
    }
    const Account* account = findAccount(found.subject);
    if (!account) return Answer::error(kInvalidGrant);
    return tokensFor(*client, *account, scope, true, refresh);
  }

  // A missing grant type is a malformed request; an unknown one is reported as unsupported.
  return Answer::error(grant.empty() ? kInvalidRequest : kUnsupportedGrant);
}

SigninProvider::Answer SigninProvider::userInfo(const httplib::Request& request) {
  auto query = forms::decode(rawQuery(request));
  if (!query || forms::find(*query, "access_token")) {
    return Answer::error(kInvalidRequest, "Access tokens are accepted in the Authorization header only.");
  }
  std::string authorization = request.get_header_value("Authorization");
  auto unauthorized = [](const std::string& challenge) {
    Answer result = Answer::json(401, {{"error", kInvalidToken}});
    result.headers = {{"WWW-Authenticate", challenge}};
    return result;
  };
  // "Bearer " has 7 characters, so at least one more has to follow. The scheme is compared without
  // regard to case. A request without such a header gets the bare challenge, while a token that
  // fails the lookup gets one naming invalid_token.
  if (authorization.size() <= 7 || strncasecmp(authorization.c_str(), "Bearer ", 7) != 0) {
    return unauthorized("Bearer");
  }
  std::string presented = authorization.substr(7);
  std::optional<AccessToken> access;
  {
    std::lock_guard lock(mutex_);
    auto found = accessTokens_.find(presented);
    // Copied out under the lock, since revoke() may erase the entry while the answer is being
    // built.
    if (found != accessTokens_.end() && found->second->expiresAt > nowSeconds()) access = *found->second;
  }
  if (!access) return unauthorized("Bearer error=\"invalid_token\"");
  const Account* account = findAccount(access->subject);
  if (!account) return unauthorized("Bearer error=\"invalid_token\"");
  return Answer::json(200, account->claims());
}

SigninProvider::Answer SigninProvider::revoke(const httplib::Request& request) {
  auto query = forms::decode(rawQuery(request));
  // Tested before the method, so a GET with the token in its query is told about the query and not
  // about the method.
  if (!query || forms::find(*query, "token")) {
    return Answer::error(kInvalidRequest, "The token belongs in the POST body.");
  }
  if (request.method != "POST") return Answer::error(kInvalidRequest, "Use POST.");
  auto fields = forms::decode(request.body);
  std::string presented = fields ? forms::find(*fields, "token").value_or("") : "";
  if (presented.empty()) return Answer::error(kInvalidRequest, "Missing token.");
  // Held to the end, so no other request can find the refresh token gone while its access tokens
  // still work.
  std::lock_guard lock(mutex_);
  if (refreshTokens_.erase(presented) > 0) {
    // Revoking a refresh token also ends the access tokens issued from it. The reverse does not
    // hold: revoking an access token leaves its refresh token usable.
    std::erase_if(accessTokens_, [&](const auto& entry) { return entry.second->refreshToken == presented; });
  } else {
    // Unknown tokens are not an error: the client's aim, that the token is dead, holds.
    accessTokens_.erase(presented);
  }
  return Answer{200, kJsonType, "", {}};
}

SigninProvider::Answer SigninProvider::configuration(const httplib::Request& request) {
  auto query = forms::decode(rawQuery(request));
  // Either parameter being absent or empty gives the error; their values are not compared with the
  // known clients.
  if (!query || forms::find(*query, "clientID").value_or("").empty() ||
      forms::find(*query, "bundleID").value_or("").empty()) {
    return Answer::error(kInvalidRequest, "clientID and bundleID are required.");
  }
  std::lock_guard lock(mutex_);
  // at() finds the entry because handle() sends only stored paths here, and entries are added or
  // replaced but not removed. type and body refer into the map, so the lock is held until the
  // answer has its copies.
  const auto& [type, body] = configurations_.at(request.path);
  return Answer{200, type, body, {}};
}

}  // namespace signinprovider
