// The authentication session and the browser back-ends it goes through.
//
// `AuthenticationSession` hands an authorisation URL to the application's URL-opening back-end
// (`Application::setURLOpener`) and completes once with the callback URL the browser reached, or with an
// error of domain kAuthenticationErrorDomain: code 1 when cancelled (by `cancel`, by the person, or
// because the installed back-end is the plain recorder, which has no browser); or with the back-end's
// own failure (the desktop's browser that could not be started, below). A back-end takes part when
// it also implements `AuthenticationBackEnd`. Where the callback arrives on a loopback address that any
// local process can reach (the desktop), the session's judge picks the awaited answer and says what the
// browser's page tells the person; an answer whose outcome is still to come keeps the page waiting until
// `settleBrowserPage` says how the sign-in ended. Other back-ends catch the callback scheme themselves and
// hand over the first URL.
//
// `ScriptedUserAgent` is the browser of tests: it loads pages with a web view, presses Allow or Deny (with
// an account when asked) on the provider's page, follows redirects, and on reaching a URL that is not
// http(s) hands it to the session's completion or, for pages opened by `Application::openURL`, to the
// application's open-URL entry with source application kSafariSourceApplication.
//
// Main thread only; completions run on the main thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/error.h"
#include "platform/system/application.h"
#include "platform/webkit/loopback_receiver.h"

namespace platform {

class WebView;

inline constexpr const char* kAuthenticationErrorDomain = "com.apple.SafariServices.Authentication";
inline constexpr std::int64_t kAuthenticationErrorCanceledLogin = 1;
inline constexpr const char* kSafariSourceApplication = "com.apple.mobilesafari";
inline constexpr const char* kSafariViewServiceSourceApplication = "com.apple.SafariViewService";

// A browser that can run an authentication: show `url`, and call `done` once with the URL of the
// `callbackScheme` it reached, or nothing when it gave up (with the failure when it did not give up of
// itself, else nothing: cancelled). A back-end that receives the callback on a loopback address hands
// over only an answer `judge` takes (none: the first). Answers false when it could not start.
class AuthenticationBackEnd {
 public:
  virtual ~AuthenticationBackEnd() = default;
  using Done = std::function<void(std::optional<std::string> callbackURL, std::optional<Error> failure)>;
  [[nodiscard]] virtual bool startAuthentication(const std::string& url, const std::string& callbackScheme,
                                                 LoopbackJudge judge, Done done) = 0;
  virtual void cancelAuthentication() = 0;
  // How the sign-in that the last answer began ended, for a browser page that waits to say so.
  virtual void settleAuthentication(LoopbackVerdict) {}
};

// A browser opener that says, after starting, whether the browser really came up (the desktop's opener
// program can start and then find no browser). `launch` answers false when nothing could be started;
// otherwise `launched` runs once, later, on the main queue: false when the browser could not be started.
class BrowserLauncher {
 public:
  virtual ~BrowserLauncher() = default;
  using Launched = std::function<void(bool launched)>;
  [[nodiscard]] virtual bool launch(const std::string& url, Launched launched) = 0;
};

// Make with std::make_shared: the completion reaches the session through a weak reference.
class AuthenticationSession : public std::enable_shared_from_this<AuthenticationSession> {
 public:
  using CompletionHandler = std::function<void(std::optional<std::string> callbackURL, std::optional<Error> error)>;

  AuthenticationSession(std::string url, std::string callbackURLScheme, CompletionHandler completion);
  ~AuthenticationSession();

  // The redirect URI to put in the authorisation URL when the installed back-end receives the callback on
  // loopback (the desktop): its receiver is opened now, before the caller builds the URL. Nothing with
  // other back-ends (they catch the callback scheme themselves).
  static std::optional<std::string> loopbackRedirectURI();

  // Whether the platform offers the session class at all (as on systems before it existed); true unless a
  // test or configuration says otherwise. Callers that find it missing choose another road.
  static bool isAvailable();
  static void setAvailable(bool available);

  // Judges each answer at a loopback callback address before the session completes (set before
  // `start`): one it does not await leaves the session waiting. Without a judge the first answer
  // completes it.
  void setLoopbackJudge(LoopbackJudge judge) { judge_ = std::move(judge); }

  // Tells the browser's page of the last answer, when it waits for the outcome (a Pending verdict), how
  // the sign-in ended: SignedIn, AccessDenied or Failed. Does nothing when no page waits.
  static void settleBrowserPage(LoopbackVerdict outcome);

  // Whether the session started; false when it already ran or the browser could not be started.
  [[nodiscard]] bool start();
  void cancel();

 private:
  void finish(std::optional<std::string> callbackURL, std::optional<Error> error);

  std::string url_;
  std::string scheme_;
  CompletionHandler completion_;
  LoopbackJudge judge_;
  std::shared_ptr<AuthenticationBackEnd> backEnd_;
  bool started_ = false;
  bool finished_ = false;
};

// The desktop's back-end: URLs go to the desktop browser opener (`browser`, the window's xdg-open
// starter); an authentication session there receives its callback on a one-shot loopback receiver opened
// by `AuthenticationSession::loopbackRedirectURI`. When the browser cannot be started, the person is told
// so (kBrowserMissingMessage, in an alert over the key window's front screen and in the log) and that
// attempt's receiver closes. Found at once (the opener program cannot be executed), the session does not
// start; found when the opener ends with a failure (a `BrowserLauncher` says so), the started session
// completes with kDesktopBrowserErrorDomain / kDesktopBrowserErrorNotStarted, whose localized description
// is kBrowserMissingMessage.
inline constexpr const char* kBrowserMissingMessage =
    "Could not start the web browser to sign in (are xdg-open and a web browser installed?)";
inline constexpr const char* kBrowserMissingTitle = "Sign In";
inline constexpr const char* kBrowserMissingOKTitle = "OK";
inline constexpr const char* kDesktopBrowserErrorDomain = "DesktopBrowserErrorDomain";
inline constexpr std::int64_t kDesktopBrowserErrorNotStarted = 1;
inline constexpr const char* kNoLoopbackMessage = "Could not open the loopback address that receives the sign-in";

class DesktopAuthenticationBackEnd : public URLOpener, public AuthenticationBackEnd,
                                     public std::enable_shared_from_this<DesktopAuthenticationBackEnd> {
 public:
  explicit DesktopAuthenticationBackEnd(std::shared_ptr<URLOpener> browser);
  ~DesktopAuthenticationBackEnd() override;

  bool open(const std::string& url) override;
  // Opens the receiver the next authentication will use; nothing when no port could be opened.
  std::optional<std::string> prepareReceiver();
  bool startAuthentication(const std::string& url, const std::string& callbackScheme, LoopbackJudge judge,
                           Done done) override;
  void cancelAuthentication() override;
  void settleAuthentication(LoopbackVerdict outcome) override;

 private:
  class Attempt;
  void browserFailed(const std::shared_ptr<Attempt>& attempt);

  std::shared_ptr<URLOpener> browser_;
  std::shared_ptr<LoopbackReceiver> receiver_;
};

class ScriptedUserAgent : public URLOpener, public AuthenticationBackEnd,
                          public std::enable_shared_from_this<ScriptedUserAgent> {
 public:
  enum class Choice { Allow, Deny, Wait };

  ScriptedUserAgent();
  ~ScriptedUserAgent() override;

  // What the person presses on the provider's page; Wait leaves the page open (to cancel it).
  void setChoice(Choice choice) { choice_ = choice; }
  // The account (the form's "account" value) chosen before pressing.
  void setAccount(std::optional<std::string> account) { account_ = std::move(account); }

  // URLOpener: http(s) URLs are browsed; anything else is refused.
  bool open(const std::string& url) override;
  bool startAuthentication(const std::string& url, const std::string& callbackScheme, LoopbackJudge judge,
                           Done done) override;
  void cancelAuthentication() override;

  // The pages' titles in the order shown, and the web view (null before the first page).
  const std::vector<std::string>& titles() const { return titles_; }
  const std::shared_ptr<WebView>& webView() const { return view_; }

 private:
  class Driver;
  void browse(const std::string& url, std::optional<std::string> callbackScheme, Done done);

  Choice choice_ = Choice::Allow;
  std::optional<std::string> account_;
  std::shared_ptr<WebView> view_;
  std::shared_ptr<Driver> driver_;
  std::vector<std::string> titles_;
};

}  // namespace platform
