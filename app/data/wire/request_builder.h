// Builds every catalogue request: the caller's own query items followed by the common ones
// ("languages", "ff", "timestamp", "user"), the address "api/<endpoint>" on the configured server, the
// checksum over the encoded query and the signing key, and the identification headers in order. The
// server address is parsed once; each request appends its endpoint and query to it. Any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/data/wire/app_config.h"
#include "platform/foundation/error.h"
#include "platform/net/url.h"
#include "platform/net/url_request.h"

namespace platform {
class UserDefaults;
}

namespace app {

class PLUser;

inline constexpr const char* kBooksDataControllerErrorDomain = "BooksDataControllerErrorDomain";

// The session a request speaks for: the user's identifier ("user") and the session token it carried
// ("X-USERTOKEN"; nothing when the user had none).
struct CatalogueSession {
  std::int64_t uid = 0;
  std::optional<std::string> token;

  bool operator==(const CatalogueSession&) const = default;
};

// Whom the requests speak for (the account).
class RequestUserSource {
 public:
  virtual ~RequestUserSource() = default;
  // The current user, registering one when needed (may block); null when none can be had.
  virtual std::shared_ptr<PLUser> getUser() = 0;
  // The server refused `session`, the one a call carried (it no longer knows it): answers whether the
  // call may be sent again, with the user `getUser` gives now. May block (a registration).
  virtual bool sessionRefused(const CatalogueSession& /*session*/) { return false; }
  // The server answered a call that carried `session` without refusing it. Any thread.
  virtual void sessionAccepted(const CatalogueSession& /*session*/) {}
  // Whose records a call that carries `session` speaks for: the owner of the device's user when the
  // session is its, something no owner is otherwise. Without owners of its own, the server user.
  virtual std::int64_t ownerOfSession(const CatalogueSession& session) const { return session.uid; }
};

// The installation identifier sent as "X-INSTALL" (the data controller, which asks the service for it).
class InstallationIDSource {
 public:
  virtual ~InstallationIDSource() = default;
  // Nothing until the installation service has answered. Any thread.
  virtual std::optional<std::string> instanceId() const = 0;
};

class RequestBuilder {
 public:
  static constexpr const char* kLanguagesKey = "languages";
  static constexpr const char* kFamilyFriendlyKey = "famfriendly";

  // `user` and `installationID` must outlive the builder.
  RequestBuilder(AppConfig config, std::shared_ptr<platform::UserDefaults> defaults, std::string appVersion,
                 RequestUserSource& user, const InstallationIDSource& installationID);

  // The signed request for the caller's own items (`params`, taken over) followed by the common ones;
  // the items it was signed over are its URL's query. Without a user (every endpoint but "newuser"
  // needs one) answers nothing and sets `error` to "Unable to create session.". Getting the user may wait
  // for a registration on the network: never on the main thread (asserted in debug builds).
  [[nodiscard]] std::optional<platform::URLRequest> getPelloranRequest(std::string_view endpoint,
                                                                       std::vector<platform::URLQueryItem> params,
                                                                       platform::Error* error) const;
  // The session `request` was signed for; nothing for a request without a user ("newuser").
  static std::optional<CatalogueSession> sessionOf(const platform::URLRequest& request);
  // Whose records `request` speaks for (RequestUserSource::ownerOfSession); 0 without a user.
  std::int64_t ownerOf(const platform::URLRequest& request) const;
  // Tells the user source that the server refused the session `request` carried; answers whether the
  // call may be built and sent again. False for a request without a user.
  [[nodiscard]] bool sessionRefused(const platform::URLRequest& request) const;
  // Tells the user source that the server answered `request` without refusing its session.
  void sessionAccepted(const platform::URLRequest& request) const;

 private:
  AppConfig config_;
  std::optional<platform::URL> apiBase_;  // "<server>api/"; nothing when the server address is not a URL
  std::shared_ptr<platform::UserDefaults> defaults_;
  std::string appVersion_;
  RequestUserSource& user_;
  const InstallationIDSource& installationID_;
  // What every request shares: credential fields, redirect rule, answer limit and deadline.
  platform::URLRequest prototype_;
};

}  // namespace app
