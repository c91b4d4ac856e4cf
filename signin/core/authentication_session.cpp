#include "signin/core/authentication_session.h"

namespace signin {

std::shared_ptr<SGNAuthenticationSession> SGNAuthenticationSession::initWithURL(const std::string& url,
                                                                             const std::string& callbackURLScheme,
                                                                             CompletionHandler completionHandler) {
  if (!platform::AuthenticationSession::isAvailable()) return nullptr;
  auto session = std::make_shared<platform::AuthenticationSession>(url, callbackURLScheme, std::move(completionHandler));
  return std::shared_ptr<SGNAuthenticationSession>(new SGNAuthenticationSession(std::move(session)));
}

// The completion may drop this handle while the platform session still runs: a local copy keeps it.
bool SGNAuthenticationSession::start() {
  auto session = session_;
  return session->start();
}
void SGNAuthenticationSession::cancel() {
  auto session = session_;
  session->cancel();
}

}  // namespace signin
