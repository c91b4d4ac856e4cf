#include "platform/webkit/authentication_session.h"

#include <atomic>
#include <cctype>

#include "platform/dispatch/queue.h"
#include "platform/net/url.h"
#include "platform/system/system_log.h"
#include "platform/uikit/alert.h"
#include "platform/uikit/main_thread.h"
#include "platform/uikit/window.h"
#include "platform/webkit/loopback_receiver.h"
#include "platform/webkit/web_view.h"

namespace platform {
namespace {

constexpr const char* kAllowLabel = "Allow";
constexpr const char* kDenyLabel = "Deny";
constexpr const char* kAccountField = "account";
constexpr const char* kLogFacility = "webkit";

std::string lowerScheme(const std::string& url) {
  const auto colon = url.find(':');
  std::string scheme = colon == std::string::npos ? std::string() : url.substr(0, colon);
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme;
}

bool isWebScheme(const std::string& url) {
  const auto scheme = lowerScheme(url);
  return scheme == "http" || scheme == "https";
}

Error cancelledError() { return Error(kAuthenticationErrorDomain, kAuthenticationErrorCanceledLogin); }

Error browserMissingError() {
  return Error(kDesktopBrowserErrorDomain, kDesktopBrowserErrorNotStarted,
               Dictionary{{std::string(NSLocalizedDescriptionKey), Value(std::string(kBrowserMissingMessage))}});
}

// The person sees why nothing opened: the log is out of sight on a desktop, so the message also shows
// over the front screen of the key window (when there is one).
void tellBrowserMissing() {
  SystemLog::write(LogLevel::Error, kLogFacility, kBrowserMissingMessage);
  Window* window = Window::keyWindow();
  std::shared_ptr<ViewController> screen = window ? window->rootViewController() : nullptr;
  if (!screen) return;
  while (auto presented = screen->presentedViewController()) screen = presented;
  auto alert = AlertController::make(kBrowserMissingTitle, kBrowserMissingMessage, AlertControllerStyle::Alert);
  alert->addAction(AlertAction::make(kBrowserMissingOKTitle, AlertActionStyle::Default));
  screen->presentViewController(alert, true);
}

}  // namespace

// ---- The session

AuthenticationSession::AuthenticationSession(std::string url, std::string callbackURLScheme, CompletionHandler completion)
    : url_(std::move(url)), scheme_(std::move(callbackURLScheme)), completion_(std::move(completion)) {}

AuthenticationSession::~AuthenticationSession() {
  if (backEnd_ && !finished_) backEnd_->cancelAuthentication();
}

namespace {
std::atomic<bool> sessionClassAvailable{true};
}  // namespace

bool AuthenticationSession::isAvailable() { return sessionClassAvailable.load(); }
void AuthenticationSession::setAvailable(bool available) { sessionClassAvailable.store(available); }

bool AuthenticationSession::start() {
  requireMainThread("AuthenticationSession::start");
  if (started_) return false;
  started_ = true;
  std::weak_ptr<AuthenticationSession> weak = weak_from_this();
  backEnd_ = std::dynamic_pointer_cast<AuthenticationBackEnd>(Application::shared()->urlOpener());
  if (!backEnd_) {
    // The plain recorder has no browser: the person can only have cancelled.
    DispatchQueue::main()->async([weak] {
      if (auto self = weak.lock()) self->finish(std::nullopt, cancelledError());
    });
    return true;
  }
  return backEnd_->startAuthentication(url_, scheme_, judge_,
                                       [weak](std::optional<std::string> callbackURL, std::optional<Error> failure) {
                                         auto self = weak.lock();
                                         if (!self) return;
                                         if (callbackURL) {
                                           self->finish(std::move(callbackURL), std::nullopt);
                                         } else {
                                           self->finish(std::nullopt, failure.value_or(cancelledError()));
                                         }
                                       });
}

std::optional<std::string> AuthenticationSession::loopbackRedirectURI() {
  auto desktop = std::dynamic_pointer_cast<DesktopAuthenticationBackEnd>(Application::shared()->urlOpener());
  if (!desktop) return std::nullopt;
  return desktop->prepareReceiver();
}

void AuthenticationSession::settleBrowserPage(LoopbackVerdict outcome) {
  requireMainThread("AuthenticationSession::settleBrowserPage");
  if (auto backEnd = std::dynamic_pointer_cast<AuthenticationBackEnd>(Application::shared()->urlOpener())) {
    backEnd->settleAuthentication(outcome);
  }
}

void AuthenticationSession::cancel() {
  requireMainThread("AuthenticationSession::cancel");
  if (!started_ || finished_) return;
  if (backEnd_) backEnd_->cancelAuthentication();
  finish(std::nullopt, cancelledError());
}

void AuthenticationSession::finish(std::optional<std::string> callbackURL, std::optional<Error> error) {
  if (finished_) return;
  finished_ = true;
  auto completion = std::move(completion_);
  if (completion) completion(std::move(callbackURL), std::move(error));
}

// ---- The desktop back-end

// One authentication handed to the browser. It ends once: with the receiver's answer, with the
// receiver's closing (cancelled, timed out), or with the browser's failure, whichever comes first.
// Main queue only.
class DesktopAuthenticationBackEnd::Attempt {
 public:
  Attempt(std::weak_ptr<LoopbackReceiver> receiver, Done done) : receiver_(std::move(receiver)), done_(std::move(done)) {}

  bool ended() const { return !done_; }
  void end(std::optional<std::string> callbackURL, std::optional<Error> failure) {
    auto done = std::move(done_);
    done_ = nullptr;
    if (done) done(std::move(callbackURL), std::move(failure));
  }
  std::shared_ptr<LoopbackReceiver> receiver() const { return receiver_.lock(); }

 private:
  std::weak_ptr<LoopbackReceiver> receiver_;
  Done done_;
};

DesktopAuthenticationBackEnd::DesktopAuthenticationBackEnd(std::shared_ptr<URLOpener> browser)
    : browser_(std::move(browser)) {}

DesktopAuthenticationBackEnd::~DesktopAuthenticationBackEnd() {
  if (receiver_) receiver_->close();
}

bool DesktopAuthenticationBackEnd::open(const std::string& url) { return browser_ && browser_->open(url); }

std::optional<std::string> DesktopAuthenticationBackEnd::prepareReceiver() {
  if (receiver_) receiver_->close();
  receiver_ = LoopbackReceiver::open();
  if (!receiver_) {
    SystemLog::write(LogLevel::Error, kLogFacility, kNoLoopbackMessage);
    return std::nullopt;
  }
  return receiver_->redirectURI();
}

bool DesktopAuthenticationBackEnd::startAuthentication(const std::string& url, const std::string&, LoopbackJudge judge,
                                                       Done done) {
  // The callback can only come back through a receiver opened for this URL.
  if (!receiver_ || receiver_->isClosed() || url.find(std::to_string(receiver_->port())) == std::string::npos) {
    SystemLog::write(LogLevel::Error, kLogFacility, kNoLoopbackMessage);
    return false;
  }
  auto attempt = std::make_shared<Attempt>(receiver_, std::move(done));
  bool handedOn = false;
  if (auto launcher = std::dynamic_pointer_cast<BrowserLauncher>(browser_)) {
    std::weak_ptr<DesktopAuthenticationBackEnd> weak = weak_from_this();
    handedOn = launcher->launch(url, [weak, attempt](bool launched) {
      if (launched) return;
      // A back-end that is gone closed its receiver, which ended the attempt.
      if (auto self = weak.lock()) self->browserFailed(attempt);
    });
  } else {
    handedOn = open(url);
  }
  if (!handedOn) {
    tellBrowserMissing();
    receiver_->close();
    receiver_.reset();
    return false;
  }
  receiver_->start([attempt](std::optional<std::string> callbackURL) { attempt->end(std::move(callbackURL), std::nullopt); },
                   std::move(judge));
  return true;
}

void DesktopAuthenticationBackEnd::browserFailed(const std::shared_ptr<Attempt>& attempt) {
  requireMainThread("DesktopAuthenticationBackEnd::browserFailed");
  // Answered, cancelled or replaced by a newer attempt before the opener ended: nothing waits for this
  // browser any more, and the receiver's closing ends (or has ended) the attempt.
  auto receiver = attempt->receiver();
  if (attempt->ended() || !receiver || receiver->isClosed()) return;
  // Nobody will answer on the attempt's address: it stops listening. (Its closing tells the attempt too,
  // later, when the attempt has already ended.)
  receiver->close();
  if (receiver == receiver_) receiver_.reset();
  attempt->end(std::nullopt, browserMissingError());
  tellBrowserMissing();
}

void DesktopAuthenticationBackEnd::cancelAuthentication() {
  if (receiver_) receiver_->close();
  receiver_.reset();
}

void DesktopAuthenticationBackEnd::settleAuthentication(LoopbackVerdict outcome) {
  if (receiver_) receiver_->settle(outcome);
}

// ---- The scripted user agent

// Watches the agent's web view: answers the provider's page as told and catches the callback.
class ScriptedUserAgent::Driver : public NavigationDelegate {
 public:
  Driver(ScriptedUserAgent& agent, std::optional<std::string> callbackScheme, Done done)
      : agent_(agent), scheme_(std::move(callbackScheme)), done_(std::move(done)) {}

  void decidePolicyForNavigationAction(WebView&, const NavigationAction& action,
                                       std::function<void(NavigationActionPolicy)> decide) override {
    const std::string url = action.request.URL() ? action.request.URL()->absoluteString() : std::string();
    if (isWebScheme(url)) {
      decide(NavigationActionPolicy::Allow);
      return;
    }
    decide(NavigationActionPolicy::Cancel);
    if (scheme_) {
      if (lowerScheme(url) == lowerScheme(*scheme_ + ":")) end(url);
      return;
    }
    // A page opened through Application::openURL: the browser hands the app's URL back to it.
    auto app = Application::shared();
    const auto delegate = app->delegate();
    if (delegate && delegate->respondsTo(ApplicationDelegateMethod::openURLWithOptions)) {
      (void)app->handleOpenURL(url, Dictionary{{kApplicationOpenURLOptionsSourceApplicationKey, Value(std::string(kSafariSourceApplication))}});
    } else {
      (void)app->handleOpenURLWithSourceApplication(url, kSafariSourceApplication);
    }
  }

  void didFinishNavigation(WebView& view) override {
    agent_.titles_.push_back(view.title());
    const char* label = agent_.choice_ == Choice::Allow ? kAllowLabel : agent_.choice_ == Choice::Deny ? kDenyLabel : nullptr;
    if (!label || !view.page().findButton(label)) return;
    // Pressed after this call returns, as a person would.
    std::weak_ptr<WebView> weak = std::static_pointer_cast<WebView>(view.shared_from_this());
    const std::optional<std::string> account = agent_.account_;
    const std::string pressed = label;
    DispatchQueue::main()->async([weak, account, pressed] {
      auto v = weak.lock();
      if (!v) return;
      if (account) (void)v->fillField(kAccountField, *account);
      (void)v->submitForm(pressed);
    });
  }

  void didFailNavigation(WebView&, const Error&) override {
    if (scheme_) end(std::nullopt);
  }

  void end(std::optional<std::string> url) {
    auto done = std::move(done_);
    done_ = nullptr;
    if (done) done(std::move(url), std::nullopt);
  }

 private:
  ScriptedUserAgent& agent_;
  std::optional<std::string> scheme_;
  Done done_;
};

ScriptedUserAgent::ScriptedUserAgent() = default;

ScriptedUserAgent::~ScriptedUserAgent() {
  if (view_) view_->stopLoading();
}

bool ScriptedUserAgent::open(const std::string& url) {
  if (!isWebScheme(url)) return false;
  browse(url, std::nullopt, nullptr);
  return true;
}

// The scripted browser catches the callback scheme itself, as the session class does on a device: no
// other process can answer in its place, so there is nothing to judge.
bool ScriptedUserAgent::startAuthentication(const std::string& url, const std::string& callbackScheme, LoopbackJudge,
                                            Done done) {
  if (!isWebScheme(url)) return false;
  browse(url, callbackScheme, std::move(done));
  return true;
}

void ScriptedUserAgent::cancelAuthentication() {
  if (view_) view_->stopLoading();
  if (driver_) driver_->end(std::nullopt);
}

void ScriptedUserAgent::browse(const std::string& url, std::optional<std::string> callbackScheme, Done done) {
  requireMainThread("ScriptedUserAgent::browse");
  auto target = URL::URLWithString(url);
  if (!target) {
    if (done) done(std::nullopt, std::nullopt);
    return;
  }
  if (view_) view_->stopLoading();
  view_ = View::make<WebView>(Rect(0, 0, 390, 800));
  driver_ = std::make_shared<Driver>(*this, std::move(callbackScheme), std::move(done));
  view_->setNavigationDelegate(driver_);
  view_->loadRequest(URLRequest(*target));
}

}  // namespace platform
