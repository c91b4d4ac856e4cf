#pragma once

// The stand-in account provider: the OAuth 2 endpoints a native sign-in client talks to, on a loopback
// address, over HTTP or HTTPS.
//   "/o/oauth2/v2/auth"              authorisation page (account choice, Allow / Deny) and its decision
//   "/token", "/oauth2/v4/token"     code, refresh-token and JWT-bearer assertion grants
//   "/oauth2/v3/userinfo"            user information, Bearer header only
//   "/oauth2/v3/certs"               the key that signs id tokens (RS256, made at start)
//   "/o/oauth2/revoke"               revocation, POST form only
//   <configPrefix><version>          runtime configuration answers set by the caller
// Codes are used once and bound to client, redirect URI, "verifier" and PKCE challenge; tokens are
// accepted only in the Authorization header or a POST body. Requests without "state" or PKCE are served
// too. Tests switch per-endpoint faults on and read the in-memory log of every request; nothing secret is
// ever written to the console.
// Threads: every public member may be called from any thread; handlers run on the server's threads.
// Failures: start() throws std::runtime_error when the address cannot be bound or the TLS set-up fails.

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace signinprovider {

namespace tokens {
class SigningKey;
}

struct Client {
  std::string clientID;
  // Empty: a public (native) client, which sends no secret.
  std::string clientSecret{};
  // Besides the reversed-identifier scheme with "/oauth2callback", the out-of-band URI and loopback.
  std::vector<std::string> extraRedirectURIs{};

  // The reversed client identifier, lower-cased, + ":/oauth2callback".
  std::string customSchemeRedirectURI() const;
  bool allowsRedirectURI(const std::string& uri) const;
};

struct Account {
  std::string subject;
  std::string email;
  bool emailVerified = true;
  std::string givenName{};
  std::string familyName{};
  std::string picture{};
  std::string hostedDomain{};  // empty: a consumer account, no "hd" claim

  nlohmann::json claims() const;  // the profile claims shared by id tokens and user information
};

// Errors a managed device may be answered with.
enum class ManagedDeviceError {
  none,
  passcodeRequired,             // "emm_passcode_required"
  appVerification,              // "emm_app_verification_required"
  appVerificationWithURL,       // "emm_app_verification_required:<url>"
  notCompliant,                 // "emm_device_not_compliant"
};
std::string managedDeviceErrorText(ManagedDeviceError error, const std::string& appURL);

struct ProviderOptions {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: any free port
  // HTTPS when both are set (borrowed; the server takes its own references at start()).
  X509* certificate = nullptr;
  EVP_PKEY* key = nullptr;
  std::chrono::seconds accessTokenLifetime{3600};
  // Prefix of the runtime configuration's path; the version follows it.
  std::string configPrefix = "/identity/sdk/config/ios/v";
  std::vector<Client> clients{};
  std::vector<Account> accounts{};
  // When off, id tokens carry no "name", "given_name", "family_name" and "picture", so that a client must
  // ask the user-information endpoint.
  bool profileClaimsInIdToken = true;
  // Told the method, the path without its query, and the status of every answer: never a token, code,
  // verifier or assertion, which travel in queries, bodies and headers. Called on the server's threads.
  std::function<void(const std::string& method, const std::string& path, int status)> accessLog{};
};

enum class Fault {
  none,
  drop,                // headers with the full length and half the body, then the connection closes
  status,              // statusCode with a short text body
  serviceUnavailable,  // 503 with "Retry-After: <retryAfterSeconds>"
  notJson,             // 200 with an HTML page
  jsonError,           // 400 {"error": errorText}
  unauthorized,        // 401 {"error":"invalid_token"} with a WWW-Authenticate header
};

// What an endpoint ("auth", "token", "userinfo", "certs", "revoke", "config") does instead of its work.
struct Behaviour {
  std::chrono::milliseconds delay{0};  // before answering, whatever the answer
  Fault fault = Fault::none;
  int statusCode = 500;
  int retryAfterSeconds = 1;
  std::string errorText = "server_error";
  int skip = 0;    // requests answered normally first
  int times = -1;  // requests it applies to once started; -1: all
};

struct LoggedRequest {
  std::string endpoint;  // "auth", "decision", "token", "userinfo", "certs", "revoke", "config", "" (unknown)
  std::string method;
  std::string target;    // exactly as received
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int status = 0;

  std::optional<std::string> header(const std::string& name) const;  // name without letter case
};

// What a client sent for managed devices, per request that carried any of the three fields.
struct ManagedDeviceFields {
  std::string endpoint;
  std::optional<std::string> emmSupport;       // "emm_support"
  std::optional<std::string> deviceOS;         // "device_os"
  std::optional<std::string> passcodeInfo;     // "emm_passcode_info"
};

// What the authorisation request carried, bound to the code it produced.
struct IssuedCode {
  std::string code;
  std::string clientID;
  std::string redirectURI;
  std::string subject;
  std::string scope;
  std::optional<std::string> verifier;
  std::optional<std::string> state;
  std::optional<std::string> codeChallenge;
  std::optional<std::string> codeChallengeMethod;
  bool used = false;
};

class SigninProvider {
 public:
  // A client "48213-pelloran.apps.signin.test" and one account when the options name none.
  static constexpr const char* kDefaultClientID = "48213-pelloran.apps.signin.test";

  explicit SigninProvider(ProviderOptions options = {});
  ~SigninProvider();
  SigninProvider(const SigninProvider&) = delete;
  SigninProvider& operator=(const SigninProvider&) = delete;

  int start();
  // Refuses new connections, ends those still open (idle between requests, inside a handshake, a request
  // or an answer: a peer may take up to a minute over each before the server gives up on it), and returns
  // once the server's threads are gone. Handlers waiting on a delay end their wait.
  void stop();

  int port() const { return port_; }
  std::string baseURL() const;  // "http(s)://<host>:<port>"

  // Runtime configuration answered at this path (absolute, e.g. configPrefix + "4.4.0"); any JSON value,
  // so tests can answer arrays or redirects. The version path answers {"AppSwitch":...} of the four
  // in-process ways until a test sets it.
  void setConfiguration(const std::string& path, nlohmann::json answer);
  // Text answered as it is (non-JSON configurations).
  void setConfigurationText(const std::string& path, std::string text);

  // The next approvals ("auth" switch) or token requests ("token" switch) answer with this error.
  void setAuthorizationManagedDeviceError(ManagedDeviceError error, std::string appURL = "");
  void setTokenManagedDeviceError(ManagedDeviceError error, std::string appURL = "");

  void setBehaviour(const std::string& endpoint, Behaviour behaviour);
  void clearBehaviours();

  std::vector<LoggedRequest> requests() const;
  std::vector<LoggedRequest> requests(const std::string& endpoint) const;
  void clearRequests();
  std::vector<ManagedDeviceFields> managedDeviceFields() const;
  std::optional<IssuedCode> issuedCode(const std::string& code) const;
  // The access tokens currently valid (for tests that check revocation).
  bool isAccessTokenValid(const std::string& token) const;

  // Signs a JWT-bearer assertion the way a client holding the secret would (HS256); for tests and tools.
  static std::string signAssertion(const nlohmann::json& claims, const std::string& secret);

 private:
  struct Pending;
  struct Grant;
  struct AccessToken;
  struct Answer;

  void handle(const std::string& endpoint, const httplib::Request& request, httplib::Response& response);
  Answer answer(const std::string& endpoint, const httplib::Request& request, LoggedRequest& entry);
  Answer authorizationPage(const httplib::Request& request);
  Answer decision(const httplib::Request& request);
  Answer token(const httplib::Request& request);
  Answer userInfo(const httplib::Request& request);
  Answer revoke(const httplib::Request& request);
  Answer configuration(const httplib::Request& request);
  Answer tokensFor(const Client& client, const Account& account, const std::string& scope, bool withRefresh,
                   const std::optional<std::string>& existingRefresh);
  const Client* findClient(const std::string& clientID) const;
  const Account* findAccount(const std::string& subject) const;
  void noteManagedDeviceFields(const std::string& endpoint, const std::vector<std::pair<std::string, std::string>>& fields);
  std::optional<Behaviour> takeBehaviour(const std::string& endpoint);
  bool pause(std::chrono::milliseconds delay);

  ProviderOptions options_;
  std::unique_ptr<tokens::SigningKey> signingKey_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::atomic<bool> listenEnded_{false};
  int port_ = 0;

  mutable std::mutex mutex_;
  std::condition_variable stopping_;
  bool stopped_ = false;
  std::map<std::string, std::unique_ptr<Pending>> pending_;
  std::map<std::string, IssuedCode> codes_;
  std::map<std::string, std::unique_ptr<Grant>> refreshTokens_;
  std::map<std::string, std::unique_ptr<AccessToken>> accessTokens_;
  std::map<std::string, std::pair<std::string, std::string>> configurations_;  // path -> (type, body)
  std::pair<ManagedDeviceError, std::string> authorizationEMM_{ManagedDeviceError::none, ""};
  std::pair<ManagedDeviceError, std::string> tokenEMM_{ManagedDeviceError::none, ""};
  std::map<std::string, Behaviour> behaviours_;
  std::map<std::string, int> behaviourCounts_;
  std::vector<LoggedRequest> log_;
  std::vector<ManagedDeviceFields> managedDeviceFields_;
};

}  // namespace signinprovider
