/*
 * Loads pages without a script engine and shows them as native labels and buttons built from a
 * PageModel. Network loads go from navigate() through decide() and startNetworkLoad() to
 * showPage(); local content and history steps reach it through startLocal(). Starting or stopping
 * a load raises generation_, and asynchronous callbacks compare the number they captured with the
 * current one, so late results of an abandoned load are dropped. history_ and index_ record the
 * entries shown, and page_ is the parsed form of the current one. The state has no lock: session
 * events arrive on the main queue, and the loading calls require the main thread.
 */
#include "platform/webkit/web_view.h"

#include <unicode/ucnv.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cctype>

#include "platform/dispatch/queue.h"
#include "platform/net/url_error.h"
#include "platform/net/url_session.h"
#include "platform/net/url_session_configuration.h"
#include "platform/net/url_session_delegate.h"
#include "platform/uikit/main_thread.h"

namespace platform {
namespace {

constexpr std::string_view kTitleScript = "document.title";
constexpr std::string_view kFormContentType = "application/x-www-form-urlencoded";
constexpr double kMargin = 8;

// Parameters are cut off and case is ignored, so "Text/HTML; charset=x" counts as markup. An empty
// type does too.
bool isMarkup(std::string_view mimeType) {
  std::string type(mimeType.substr(0, mimeType.find(';')));
  for (auto& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return type.empty() || type == "text/html" || type == "application/xhtml+xml";
}

bool isHTTP(const std::optional<URL>& url) {
  if (!url) return false;
  std::string scheme = url->scheme();
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme == "http" || scheme == "https";
}

// Strips outer white space and trailing semicolons, so " document.title; " still equals
// kTitleScript.
std::string trimmedScript(std::string_view script) {
  std::string s(script);
  while (!s.empty() && (std::isspace(static_cast<unsigned char>(s.back())) || s.back() == ';')) s.pop_back();
  std::size_t start = 0;
  while (start < s.size() && std::isspace(static_cast<unsigned char>(s[start]))) ++start;
  return s.substr(start);
}

}  // namespace

std::string decodeText(const Data& data, std::string_view charset) {
  const std::string name = charset.empty() ? std::string("UTF-8") : std::string(charset);
  UErrorCode status = U_ZERO_ERROR;
  // The converter is opened just to learn whether ICU knows the charset name. An unknown name
  // falls back to UTF-8, since UnicodeString would otherwise end up without usable text.
  UConverter* probe = ucnv_open(name.c_str(), &status);
  const bool known = U_SUCCESS(status) && probe;
  if (probe) ucnv_close(probe);
  const auto* bytes = reinterpret_cast<const char*>(data.data());
  icu::UnicodeString text(bytes, static_cast<int32_t>(data.size()), known ? name.c_str() : "UTF-8");
  std::string out;
  text.toUTF8String(out);
  return out;
}

// Session events reach the view on the main queue; the view may be gone by then.
class WebView::SessionDelegate : public URLSessionDelegate {
 public:
  explicit SessionDelegate(std::weak_ptr<WebView> view) : view_(std::move(view)) {}
  void willPerformHTTPRedirection(const SessionPtr&, const TaskPtr&, const HTTPURLResponse&, URLRequest newRequest,
                                  std::function<void(std::optional<URLRequest>)> completionHandler) override {
    auto view = view_.lock();
    if (!view) {
      // The completion handler has to be answered even when the view is gone; nullopt declines the
      // redirect.
      completionHandler(std::nullopt);
      return;
    }
    view->redirectDecision(newRequest, std::move(completionHandler));
  }

 private:
  std::weak_ptr<WebView> view_;
};

WebView::WebView(const Rect& frame) : View(frame) {}

WebView::~WebView() {
  if (session_) session_->invalidateAndCancel();
}

std::shared_ptr<URLSession> WebView::session() {
  // The session is created on first use, not in the constructor, because shared_from_this() does
  // not work until a shared_ptr owns the view.
  if (!session_) {
    // The default configuration shares the process's cookie storage.
    auto self = std::static_pointer_cast<WebView>(shared_from_this());
    session_ = URLSession::sessionWithConfiguration(URLSessionConfiguration::defaultSessionConfiguration(),
                                                    std::make_shared<SessionDelegate>(self), DispatchQueue::main());
  }
  return session_;
}

std::optional<URL> WebView::URL() const {
  // While a load is under way this gives the address being loaded; otherwise it gives that of the
  // entry on show, which can differ from request_ after a load was stopped or failed.
  if (index_ >= 0 && index_ < static_cast<std::ptrdiff_t>(history_.size()) && !loading_) return history_[index_].url;
  if (request_) return request_->URL();
  return std::nullopt;
}

// Asks the two delegates in turn. A refusal from the first is final and the second is then not
// consulted; with no navigation delegate the load is allowed. The navigation delegate may answer
// later, so callers must check afterwards that the load is still current.
void WebView::decide(const URLRequest& request, WebViewNavigationType type, bool isRedirect,
                     std::function<void(bool)> then) {
  if (auto d = delegate_.lock()) {
    if (!d->shouldStartLoadWithRequest(*this, request, type)) {
      then(false);
      return;
    }
  }
  auto nd = navigationDelegate_.lock();
  if (!nd) {
    then(true);
    return;
  }
  auto once = std::make_shared<bool>(false);
  nd->decidePolicyForNavigationAction(*this, NavigationAction{request, type, isRedirect},
                                      [once, then = std::move(then)](NavigationActionPolicy policy) {
                                        // A delegate that answers twice would otherwise start the
                                        // same load twice; the shared flag lets the first answer
                                        // through.
                                        if (*once) return;
                                        *once = true;
                                        then(policy == NavigationActionPolicy::Allow);
                                      });
}

void WebView::loadRequest(URLRequest request) {
  requireMainThread("WebView::loadRequest");
  navigate(std::move(request), WebViewNavigationType::Other, false, 0);
}

void WebView::navigate(URLRequest request, WebViewNavigationType type, bool isRedirect, int refreshes) {
  // The number is raised before the delegates are asked, so the previous load is abandoned even if
  // this one is then refused.
  const auto generation = ++generation_;
  if (task_) task_->cancel();
  task_.reset();
  std::weak_ptr<WebView> weak = std::static_pointer_cast<WebView>(shared_from_this());
  // The weak capture keeps an unanswered decision from holding the view alive, and the generation
  // check drops an answer that comes after another navigation has begun.
  decide(request, type, isRedirect, [weak, generation, request, refreshes](bool allowed) mutable {
    auto self = weak.lock();
    if (!self || self->generation_ != generation || !allowed) return;
    self->startNetworkLoad(std::move(request), refreshes);
  });
}

void WebView::startNetworkLoad(URLRequest request, int refreshes) {
  loading_ = true;
  request_ = request;
  if (auto d = delegate_.lock()) d->webViewDidStartLoad(*this);
  if (auto nd = navigationDelegate_.lock()) nd->didStartProvisionalNavigation(*this);
  // The check follows the start callbacks, so delegates see a start and then a failure for an
  // unsupported scheme.
  if (!isHTTP(request.URL())) {
    fail(makeURLError(NSURLErrorUnsupportedURL, request.URL()));
    return;
  }
  if (decorator_) decorator_(request);
  request.setMaximumResponseLength(kMaximumBodyBytes);
  const auto generation = generation_;
  std::weak_ptr<WebView> weak = std::static_pointer_cast<WebView>(shared_from_this());
  task_ = session()->dataTaskWithRequest(
      request, [weak, generation, request, refreshes](std::optional<Data> data, std::optional<HTTPURLResponse> response,
                                                      std::optional<Error> error) {
        auto self = weak.lock();
        // Cancelling a task may still run this handler. By then generation_ has moved on, so the
        // cancellation is not reported as a failed load.
        if (!self || self->generation_ != generation) return;
        self->task_.reset();
        if (error) {
          self->fail(*error);
          return;
        }
        Entry entry;
        entry.request = request;
        // The response's own URL is preferred because resolve() uses it as the base for relative
        // links; the request's URL stands in when there is no response.
        entry.url = response ? std::optional<platform::URL>(response->URL()) : request.URL();
        const std::string charset = response && response->textEncodingName() ? *response->textEncodingName() : "";
        entry.html = decodeText(data.value_or(Data{}), charset);
        // A response that names no type is treated as markup.
        entry.plainText = response && response->MIMEType() && !isMarkup(*response->MIMEType());
        self->showPage(entry, true, refreshes);
      });
  task_->resume();
}

// Puts a redirect to the same delegates as a fresh navigation, but keeps the current generation
// because it belongs to the load in progress. The callback calls completion on each of its paths,
// as the session waits for that answer.
bool WebView::redirectDecision(const URLRequest& request, std::function<void(std::optional<URLRequest>)> completion) {
  const auto generation = generation_;
  std::weak_ptr<WebView> weak = std::static_pointer_cast<WebView>(shared_from_this());
  decide(request, WebViewNavigationType::Other, true,
         [weak, generation, request = URLRequest(request), completion = std::move(completion)](bool allowed) mutable {
           auto self = weak.lock();
           if (!self || self->generation_ != generation) {
             completion(std::nullopt);
             return;
           }
           if (!allowed) {
             // The refused redirect ends the load: its own answer is not shown.
             ++self->generation_;
             self->loading_ = false;
             if (self->task_) self->task_->cancel();
             self->task_.reset();
             completion(std::nullopt);
             return;
           }
           // request_ is updated so that URL() reports the new address while the load goes on. The
           // decorator runs again because the redirect is a new request that lacks its changes.
           self->request_ = request;
           if (self->decorator_) self->decorator_(request);
           completion(std::move(request));
         });
  return true;
}

void WebView::loadHTMLString(std::string_view html, const std::optional<platform::URL>& baseURL) {
  requireMainThread("WebView::loadHTMLString");
  Entry entry;
  entry.request = URLRequest(baseURL);
  entry.url = baseURL;
  // Passing UTF-8 through the decoder replaces malformed bytes, so the stored text is valid for
  // PageModel::parse().
  entry.html = decodeText(Data(html.begin(), html.end()), "UTF-8");
  startLocal(std::move(entry), true);
}

void WebView::loadData(const Data& data, std::string_view MIMEType, std::string_view textEncodingName,
                       const std::optional<platform::URL>& baseURL) {
  requireMainThread("WebView::loadData");
  Entry entry;
  entry.request = URLRequest(baseURL);
  entry.url = baseURL;
  if (static_cast<std::int64_t>(data.size()) > kMaximumBodyBytes) {
    // Raising the number makes a load already under way drop its result, so it cannot put a page
    // up after this error.
    ++generation_;
    fail(makeURLError(NSURLErrorDataLengthExceedsMaximum, baseURL));
    return;
  }
  entry.html = decodeText(data, textEncodingName);
  entry.plainText = !isMarkup(MIMEType);
  startLocal(std::move(entry), true);
}

// Takes the entry by value because goBack() and goForward() pass an element of history_, which a
// delegate called below could change. pushHistory is false when index_ already points at the
// entry.
void WebView::startLocal(Entry entry, bool pushHistory) {
  const auto generation = ++generation_;
  if (task_) task_->cancel();
  task_.reset();
  loading_ = true;
  request_ = entry.request;
  if (auto d = delegate_.lock()) d->webViewDidStartLoad(*this);
  if (auto nd = navigationDelegate_.lock()) nd->didStartProvisionalNavigation(*this);
  if (generation_ != generation) return;  // a delegate started another navigation
  showPage(entry, pushHistory, 0);
}

void WebView::showPage(const Entry& entry, bool pushHistory, int refreshes) {
  if (pushHistory) {
    // Showing a new page drops the entries ahead of the current one: with index_ 1 of four
    // entries, the history is cut to two, the new entry is added and index_ becomes 2. From the
    // empty state, index_ -1 cuts to zero and ends at 0.
    history_.resize(static_cast<std::size_t>(index_ + 1));
    history_.push_back(entry);
    index_ = static_cast<std::ptrdiff_t>(history_.size()) - 1;
  }
  request_ = entry.request;
  if (entry.plainText) {
    page_ = PageModel{};
    // Plain text bypasses the parser, so angle brackets show as typed and the page has no title,
    // links or forms.
    page_.text = entry.html.substr(0, PageModel::kMaxTextBytes);
  } else {
    page_ = PageModel::parse(entry.html);
  }
  if (auto nd = navigationDelegate_.lock()) nd->didCommitNavigation(*this);
  rebuildSubviews();
  // Cleared before the finish callbacks, so a delegate that asks for URL() there gets the address
  // of the page now on show.
  loading_ = false;
  finishCallbacks();
  // The count travels along the chain of refreshes, so pages that refresh to each other stop after
  // kMaximumRefreshes. Loads started by links, forms or loadRequest() begin again at 0. Entries
  // without an http or https address do not refresh.
  if (page_.metaRefresh && refreshes < kMaximumRefreshes && isHTTP(entry.url)) {
    if (auto target = resolve(page_.metaRefresh->url)) {
      navigate(URLRequest(*target), WebViewNavigationType::Other, true, refreshes + 1);
    }
  }
}

void WebView::finishCallbacks() {
  if (auto d = delegate_.lock()) d->webViewDidFinishLoad(*this);
  if (auto nd = navigationDelegate_.lock()) nd->didFinishNavigation(*this);
}

void WebView::fail(const Error& error) {
  loading_ = false;
  if (auto d = delegate_.lock()) d->didFailLoadWithError(*this, error);
  if (auto nd = navigationDelegate_.lock()) nd->didFailNavigation(*this, error);
}

// Abandons the load without a failure callback; the page on show and the history stay as they are.
void WebView::stopLoading() {
  requireMainThread("WebView::stopLoading");
  ++generation_;
  if (task_) task_->cancel();
  task_.reset();
  loading_ = false;
}

void WebView::reload() {
  requireMainThread("WebView::reload");
  if (index_ < 0) return;
  // This has to be a copy, because the resize below destroys the element it comes from.
  const Entry entry = history_[static_cast<std::size_t>(index_)];
  if (isHTTP(entry.request.URL())) {
    // A reload replaces the current entry rather than adding one.
    history_.resize(static_cast<std::size_t>(index_));
    // Stepping back lets showPage() add the fresh entry in the old slot: from index_ 2 the history
    // is cut to two entries, index_ becomes 1, and the push brings it back to 2.
    index_ -= 1;
    navigate(entry.request, WebViewNavigationType::Reload, false, 0);
  } else {
    startLocal(entry, false);
  }
}

void WebView::goBack() {
  requireMainThread("WebView::goBack");
  if (!canGoBack()) return;
  const auto target = index_ - 1;
  const auto generation = ++generation_;
  std::weak_ptr<WebView> weak = std::static_pointer_cast<WebView>(shared_from_this());
  // index_ moves only after the delegates agree. The generation check also keeps target valid,
  // since a navigation that could have changed the history raises the number. The page is then
  // rebuilt from its stored text, without a network request.
  decide(history_[static_cast<std::size_t>(target)].request, WebViewNavigationType::BackForward, false,
         [weak, generation, target](bool allowed) {
           auto self = weak.lock();
           if (!self || self->generation_ != generation || !allowed) return;
           self->index_ = target;
           self->startLocal(self->history_[static_cast<std::size_t>(target)], false);
         });
}

void WebView::goForward() {
  requireMainThread("WebView::goForward");
  if (!canGoForward()) return;
  const auto target = index_ + 1;
  const auto generation = ++generation_;
  std::weak_ptr<WebView> weak = std::static_pointer_cast<WebView>(shared_from_this());
  // Works as in goBack(), one entry ahead; the entries exist until showPage() pushes a new page
  // over them.
  decide(history_[static_cast<std::size_t>(target)].request, WebViewNavigationType::BackForward, false,
         [weak, generation, target](bool allowed) {
           auto self = weak.lock();
           if (!self || self->generation_ != generation || !allowed) return;
           self->index_ = target;
           self->startLocal(self->history_[static_cast<std::size_t>(target)], false);
         });
}

std::string WebView::stringByEvaluatingJavaScriptFromString(std::string_view script) const {
  // The title is the one expression understood; other scripts give an empty string and no error.
  return trimmedScript(script) == kTitleScript ? page_.title : std::string();
}

void WebView::evaluateJavaScript(std::string_view script,
                                 const std::function<void(std::string, std::optional<Error>)>& completion) const {
  // The completion runs before this call returns, so callers must not count on it arriving later.
  if (completion) completion(stringByEvaluatingJavaScriptFromString(script), std::nullopt);
}

std::optional<URL> WebView::resolve(const std::string& href) const {
  std::optional<platform::URL> base;
  if (index_ >= 0) base = history_[static_cast<std::size_t>(index_)].url;
  // An empty reference means the current page itself, which is how a form without an action posts
  // back to its own address. Before the first page there is no base, and the result is then empty.
  if (href.empty()) return base;
  if (base) return platform::URL::URLWithString(href, *base);
  return platform::URL::URLWithString(href);
}

bool WebView::followLink(std::string_view text) {
  requireMainThread("WebView::followLink");
  const PageLink* link = page_.findLink(text);
  if (!link) return false;
  auto target = resolve(link->href);
  if (!target) return false;
  navigate(URLRequest(*target), WebViewNavigationType::LinkClicked, false, 0);
  return true;
}

// Sets a value in each form that has a match and returns whether there was one. An unchecked box
// or radio button is matched by name and value together, other fields by name alone.
bool WebView::fillField(std::string_view name, std::string value) {
  bool found = false;
  for (auto& form : page_.forms) {
    const auto choice = std::find_if(form.choices.begin(), form.choices.end(),
                                     [&](const PageField& c) { return c.name == name && c.value == value; });
    if (choice != form.choices.end()) {
      // Radio buttons of one name exclude each other, so with size=S chosen, filling "L" removes S
      // before adding L. Checkboxes of the same name can be chosen side by side.
      if (choice->type == "radio")
        std::erase_if(form.fields, [&](const PageField& f) { return f.name == name && f.type == "radio"; });
      // The copy must be made before the erase, which invalidates the iterator.
      form.fields.push_back(*choice);
      form.choices.erase(choice);
      found = true;
      continue;
    }
    for (auto& field : form.fields)
      if (field.name == name && field.type != "radio" && field.type != "checkbox") {
        field.value = value;
        found = true;
      } else if (field.name == name && field.value == value) {
        found = true;  // already chosen
      }
  }
  return found;
}

bool WebView::submitForm(std::string_view buttonLabel) {
  requireMainThread("WebView::submitForm");
  const auto position = page_.findButton(buttonLabel);
  if (!position) return false;
  const PageForm& form = page_.forms[position->first];
  const PageField& button = form.buttons[position->second];
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& field : form.fields) pairs.emplace_back(field.name, field.value);
  // Just the pressed button is sent, and only if it has a name, so the server can tell which of
  // several buttons was used.
  if (!button.name.empty()) pairs.emplace_back(button.name, button.value);
  const std::string body = formURLEncode(pairs);
  auto target = resolve(form.action);
  if (!target) return false;
  URLRequest request;
  if (form.method == "POST") {
    request = URLRequest(*target);
    request.setHTTPMethod("POST");
    request.setValue(std::string(kFormContentType), "Content-Type");
    request.setHTTPBody(Data(body.begin(), body.end()));
  } else {
    URLComponents components(*target);
    // A GET form replaces the query of its action: "/s?x=1" with the field q=a requests "/s?q=a".
    components.setPercentEncodedQuery(body);
    auto withQuery = components.url();
    if (!withQuery) return false;
    request = URLRequest(*withQuery);
  }
  navigate(std::move(request), WebViewNavigationType::FormSubmitted, false, 0);
  return true;
}

void WebView::rebuildSubviews() {
  // Old views have to leave the view tree before the list is cleared, because the list is how they
  // are found again.
  for (auto& v : pageViews_) v->removeFromSuperview();
  pageViews_.clear();
  auto addLabel = [this](const std::string& text, bool bold) {
    auto label = std::make_shared<Label>();
    label->setText(text);
    label->setNumberOfLines(0);
    label->setLineBreakMode(LineBreakMode::ByWordWrapping);
    if (bold) label->setFont(Font::boldSystemFont(17));
    addSubview(label);
    pageViews_.push_back(label);
  };
  if (!page_.title.empty()) addLabel(page_.title, true);
  if (!page_.text.empty()) addLabel(page_.text, false);
  for (std::size_t i = 0; i < page_.links.size(); ++i) {
    auto button = Button::withType(ButtonType::System);
    // The text is copied into the handler because page_ is replaced by the next load. The link is
    // then looked up by that text, so of two links with the same text the first is followed.
    const std::string text = page_.links[i].text;
    button->setTitle(text);
    button->addTarget(this, [this, text](Control&, const Event*) { (void)followLink(text); }, TouchUpInside);
    addSubview(button);
    pageViews_.push_back(button);
  }
  for (const auto& form : page_.forms) {
    for (const auto& label : form.buttonLabels) {
      auto button = Button::withType(ButtonType::System);
      button->setTitle(label);
      // The press goes by label as well, so submitForm() picks the first button with this label
      // across all forms.
      button->addTarget(this, [this, label](Control&, const Event*) { (void)submitForm(label); }, TouchUpInside);
      addSubview(button);
      pageViews_.push_back(button);
    }
  }
  setNeedsLayout();
}

void WebView::layoutSubviews() {
  View::layoutSubviews();
  const double width = std::max(0.0, bounds().width() - 2 * kMargin);
  double y = kMargin;
  // Stacks the views in the order rebuildSubviews() added them. In a view 390 wide each gets 374;
  // a first label 20 high is raised to 22, so the next starts at 8 + 22 + 8 = 38.
  for (auto& v : pageViews_) {
    const Size size = v->sizeThatFits({width, 10000});
    v->setFrame(Rect(kMargin, y, width, std::max(size.height, 22.0)));
    y += std::max(size.height, 22.0) + kMargin;
  }
}

}  // namespace platform
