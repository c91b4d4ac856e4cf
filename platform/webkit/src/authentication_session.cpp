#include "platform/webkit/authentication_session.h"

#include <atomic>
#include <cctype>

#include "platform/dispatch/queue.h"
#include "platform/net/url.h"
#include "platform/system/system_log.h"
#include "platform/uikit/main_thread.h"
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
  return backEnd_->startAuthentication(url_, scheme_, judge_, [weak](std::optional<std::string> callbackURL) {
    auto self = weak.lock();
    if (!self) return;
    if (callbackURL) {
      self->finish(std::move(callbackURL), std::nullopt);
    } else {
      self->finish(std::nullopt, cancelledError());
    }
  });
}

std::optional<std::string> AuthenticationSession::loopbackRedirectURI() {
  auto desktop = std::dynamic_pointer_cast<DesktopAuthenticationBackEnd>(Application::shared()->urlOpener());
  if (!desktop) return std::nullopt;
  return desktop->prepareReceiver();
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
  if (!open(url)) {
    SystemLog::write(LogLevel::Error, kLogFacility, kBrowserMissingMessage);
    receiver_->close();
    receiver_.reset();
    return false;
  }
  receiver_->start(std::move(done), std::move(judge));
  return true;
}

void DesktopAuthenticationBackEnd::cancelAuthentication() {
  if (receiver_) receiver_->close();
  receiver_.reset();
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
    if (done) done(std::move(url));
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
    if (done) done(std::nullopt);
    return;
  }
  if (view_) view_->stopLoading();
  view_ = View::make<WebView>(Rect(0, 0, 390, 800));
  driver_ = std::make_shared<Driver>(*this, std::move(callbackScheme), std::move(done));
  view_->setNavigationDelegate(driver_);
  view_->loadRequest(URLRequest(*target));
}

}  // namespace platform
