// The headless web view: a UI-kit view that loads HTML pages through a URL session sharing the process's
// cookie storage (so cookies go through the platform's domain-checked Set-Cookie parser), keeps a
// back/forward history, and shows the page model (title, text, links, form buttons) as subviews a person
// can tap. There is no script engine: evaluating "document.title" answers the title, any other script "".
//
// Navigation: every navigation the view starts, and every redirect the session reports, is first put to
// the delegates (the older `WebViewDelegate` and the newer `NavigationDelegate`; both are asked when both
// are set); a refusal stops it without a failure call. A "meta refresh" is followed like a redirect.
// The request decorator, when set, may add headers to each request (and redirect) before it is sent.
//
// Safety: full TLS verification and the platform's plain-http rule apply (no switch to accept invalid
// certificates); bodies above kMaximumBodyBytes fail the load with NSURLErrorDataLengthExceedsMaximum;
// only http(s) URLs are fetched (others fail with NSURLErrorUnsupportedURL).
//
// Ownership: make with View::make<WebView>(); delegates are held weakly. Main thread only.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/error.h"
#include "platform/foundation/value.h"
#include "platform/net/url.h"
#include "platform/net/url_request.h"
#include "platform/uikit/control.h"
#include "platform/uikit/view.h"
#include "platform/webkit/page_model.h"

namespace platform {

class URLSession;
class URLSessionDataTask;
class WebView;

enum class WebViewNavigationType { LinkClicked, FormSubmitted, BackForward, Reload, FormResubmitted, Other };

// The older delegate shape.
class WebViewDelegate {
 public:
  virtual ~WebViewDelegate() = default;
  virtual bool shouldStartLoadWithRequest(WebView&, const URLRequest&, WebViewNavigationType) { return true; }
  virtual void webViewDidStartLoad(WebView&) {}
  virtual void webViewDidFinishLoad(WebView&) {}
  virtual void didFailLoadWithError(WebView&, const Error&) {}
};

struct NavigationAction {
  URLRequest request;
  WebViewNavigationType navigationType = WebViewNavigationType::Other;
  bool isRedirect = false;
};

enum class NavigationActionPolicy { Cancel, Allow };

// The newer delegate shape. The decision handler may be called later (at most once); until then the
// navigation waits.
class NavigationDelegate {
 public:
  virtual ~NavigationDelegate() = default;
  virtual void decidePolicyForNavigationAction(WebView&, const NavigationAction&,
                                               std::function<void(NavigationActionPolicy)> decisionHandler) {
    decisionHandler(NavigationActionPolicy::Allow);
  }
  virtual void didStartProvisionalNavigation(WebView&) {}
  virtual void didCommitNavigation(WebView&) {}
  virtual void didFinishNavigation(WebView&) {}
  virtual void didFailNavigation(WebView&, const Error&) {}
};

class WebView : public View {
 public:
  static constexpr std::int64_t kMaximumBodyBytes = 4 * 1024 * 1024;
  static constexpr int kMaximumRefreshes = 20;
  // Adds headers to a request about to be sent; answers nothing.
  using RequestDecorator = std::function<void(URLRequest&)>;

  explicit WebView(const Rect& frame = {});
  ~WebView() override;

  void setDelegate(std::weak_ptr<WebViewDelegate> delegate) { delegate_ = std::move(delegate); }
  void setNavigationDelegate(std::weak_ptr<NavigationDelegate> delegate) { navigationDelegate_ = std::move(delegate); }
  std::shared_ptr<NavigationDelegate> navigationDelegate() const { return navigationDelegate_.lock(); }
  void setRequestDecorator(RequestDecorator decorator) { decorator_ = std::move(decorator); }

  // Loading.
  void loadRequest(URLRequest request);
  void loadHTMLString(std::string_view html, const std::optional<platform::URL>& baseURL);
  // `textEncodingName` is an IANA charset name; unknown or empty falls back to UTF-8. A MIME type other
  // than HTML is shown as plain text.
  void loadData(const Data& data, std::string_view MIMEType, std::string_view textEncodingName,
                const std::optional<platform::URL>& baseURL);
  void stopLoading();
  void reload();

  // History.
  bool canGoBack() const { return index_ > 0; }
  bool canGoForward() const { return index_ + 1 < static_cast<std::ptrdiff_t>(history_.size()); }
  void goBack();
  void goForward();

  // State.
  bool isLoading() const { return loading_; }
  const std::optional<URLRequest>& request() const { return request_; }
  std::optional<platform::URL> URL() const;
  const std::string& title() const { return page_.title; }
  const PageModel& page() const { return page_; }
  // "document.title" answers the title; every other script answers "".
  std::string stringByEvaluatingJavaScriptFromString(std::string_view script) const;
  void evaluateJavaScript(std::string_view script,
                          const std::function<void(std::string, std::optional<Error>)>& completion) const;

  // Person and test actions. Each answers false when there is nothing to act on.
  [[nodiscard]] bool followLink(std::string_view text);
  // Sets a named field of every form on the page that has it; a radio button or check box not ticked
  // is ticked when `value` is one of its values (a radio group keeps one).
  [[nodiscard]] bool fillField(std::string_view name, std::string value);
  // Submits the form whose submit button shows `buttonLabel`.
  [[nodiscard]] bool submitForm(std::string_view buttonLabel);

  void layoutSubviews() override;

 private:
  struct Entry {
    URLRequest request;
    std::optional<platform::URL> url;  // the document's URL (after redirects) or the base URL
    std::string html;                  // UTF-8
    bool plainText = false;            // shown as text, not read as markup
  };
  class SessionDelegate;

  void navigate(URLRequest request, WebViewNavigationType type, bool isRedirect, int refreshes);
  void decide(const URLRequest& request, WebViewNavigationType type, bool isRedirect,
              std::function<void(bool)> then);
  void startNetworkLoad(URLRequest request, int refreshes);
  void startLocal(Entry entry, bool pushHistory);
  void showPage(const Entry& entry, bool pushHistory, int refreshes);
  void fail(const Error& error);
  void finishCallbacks();
  void rebuildSubviews();
  std::optional<platform::URL> resolve(const std::string& href) const;
  std::shared_ptr<URLSession> session();
  bool redirectDecision(const URLRequest& request, std::function<void(std::optional<URLRequest>)> completion);

  std::weak_ptr<WebViewDelegate> delegate_;
  std::weak_ptr<NavigationDelegate> navigationDelegate_;
  RequestDecorator decorator_;
  std::shared_ptr<URLSession> session_;
  std::shared_ptr<URLSessionDataTask> task_;
  std::uint64_t generation_ = 0;  // bumped by each navigation and stop; stale callbacks compare it
  bool loading_ = false;
  std::optional<URLRequest> request_;
  std::vector<Entry> history_;
  std::ptrdiff_t index_ = -1;
  PageModel page_;
  std::vector<std::shared_ptr<View>> pageViews_;
};

// UTF-8 text of `data` decoded from `charset` with ICU; an unknown or empty charset decodes as UTF-8,
// malformed bytes become U+FFFD.
std::string decodeText(const Data& data, std::string_view charset);

}  // namespace platform
