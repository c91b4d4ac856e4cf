// SGNAuthenticationSession: the sign-in's handle on the platform's authentication session, made only
// when the platform offers that class. Main thread only (as the platform session); the completion runs
// on the main thread with the callback URL or an error.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/error.h"
#include "platform/webkit/authentication_session.h"

namespace signin {

class SGNAuthenticationSession {
 public:
  using CompletionHandler = std::function<void(std::optional<std::string> callbackURL, std::optional<platform::Error>)>;

  // Null when the platform reports the session class missing.
  static std::shared_ptr<SGNAuthenticationSession> initWithURL(const std::string& url, const std::string& callbackURLScheme,
                                                               CompletionHandler completionHandler);
  // Judges the answers that reach a loopback callback address (the desktop browser's); set before
  // `start`. See platform::AuthenticationSession::setLoopbackJudge.
  void setLoopbackJudge(platform::LoopbackJudge judge) { session_->setLoopbackJudge(std::move(judge)); }
  // Whether the platform session started.
  [[nodiscard]] bool start();
  void cancel();

 private:
  explicit SGNAuthenticationSession(std::shared_ptr<platform::AuthenticationSession> session)
      : session_(std::move(session)) {}
  std::shared_ptr<platform::AuthenticationSession> session_;
};

}  // namespace signin
