/*
 * Drives a WebView inside a real window through local HTML, raw bytes and pages from loopback
 * servers, with a Recorder listening as both of its delegates. Requests pass the Recorder's policy
 * answer before they are sent, and the tests then compare what the view shows with what the
 * Recorder and the server saw. Local loads finish inside the call, while network loads need the
 * main loop to run. The fixture changes the default transport security for the whole process and
 * restores it in TearDown.
 */
#include "platform/webkit/web_view.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/net/http_cookie_storage.h"
#include "platform/net/url_error.h"
#include "platform/net/url_session_configuration.h"
#include "platform/uikit/person.h"
#include "platform/uikit/window.h"
#include "tests/support/loopback_server.h"
#include "tests/support/run_loop_wait.h"
#include "tests/support/test_certificates.h"
#include "tools/signin-provider/provider.h"

namespace platform {
namespace {

// Records what both delegate shapes hear; refuses the URLs whose text contains one of `refuse`.
struct Recorder : WebViewDelegate, NavigationDelegate {
  // Holds the older delegate's calls mixed with the provisional and commit steps, in order. Policy
  // questions go to actions, and finished navigations are only counted.
  std::vector<std::string> events;
  std::vector<NavigationAction> actions;
  std::vector<std::string> refuse;
  // Matched at the start of the URL only. The sign-in test needs this because its callback address
  // is also a query value in the first URL, which must be allowed.
  std::vector<std::string> refusePrefix;
  std::optional<Error> failure;
  int finished = 0;

  bool refused(const URLRequest& r) const {
    const std::string url = r.URL() ? r.URL()->absoluteString() : "";
    for (const auto& part : refuse)
      if (url.find(part) != std::string::npos) return true;
    // With a start position of 0, rfind can match only at the beginning, so this is a starts-with
    // test.
    for (const auto& prefix : refusePrefix)
      if (url.rfind(prefix, 0) == 0) return true;
    return false;
  }
  bool shouldStartLoadWithRequest(WebView&, const URLRequest& r, WebViewNavigationType) override {
    events.push_back("should:" + (r.URL() ? r.URL()->absoluteString() : std::string("-")));
    return true;  // the newer shape decides below; both are asked
  }
  void webViewDidStartLoad(WebView&) override { events.push_back("start"); }
  void webViewDidFinishLoad(WebView&) override { events.push_back("finish"); }
  void didFailLoadWithError(WebView&, const Error& e) override { events.push_back("fail:" + std::to_string(e.code)); }
  void decidePolicyForNavigationAction(WebView&, const NavigationAction& a,
                                       std::function<void(NavigationActionPolicy)> decide) override {
    // The action is stored before the answer is given, so refused navigations are listed too. The
    // answer comes within the same call, which lets tests check a refusal straight after
    // loadRequest.
    actions.push_back(a);
    decide(refused(a.request) ? NavigationActionPolicy::Cancel : NavigationActionPolicy::Allow);
  }
  void didStartProvisionalNavigation(WebView&) override { events.push_back("provisional"); }
  void didCommitNavigation(WebView&) override { events.push_back("commit"); }
  void didFinishNavigation(WebView&) override { ++finished; }
  // Keeps the latest error until a test resets it. A wait for a new failure would otherwise end at
  // once on the old one.
  void didFailNavigation(WebView&, const Error& e) override { failure = e; }
};

// Gives each test a fresh certificate authority, a window with one WebView, and a Person who finds
// and taps the drawn views. The same Recorder serves as both delegates, so one object sees the
// whole order of events.
class WebViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    authority_ = std::make_unique<testsupport::TestCertificateAuthority>();
    certificate_ = authority_->issueServerCertificate();
    // Set before any load, so servers using certificate_ are accepted. The plain HTTP test
    // replaces this setting with its own.
    URLSessionConfiguration::setDefaultTransportSecurity(false, {authority_->certificate().der()});
    window_ = std::make_shared<Window>();
    window_->makeKeyAndVisible();
    view_ = View::make<WebView>(Rect(0, 0, 390, 800));
    window_->addSubview(view_);
    recorder_ = std::make_shared<Recorder>();
    view_->setDelegate(recorder_);
    view_->setNavigationDelegate(recorder_);
    person_ = std::make_unique<Person>(window_);
  }
  void TearDown() override {
    // The person was made from the window and the view sits in it, so they are let go before it.
    person_.reset();
    view_.reset();
    window_.reset();
    URLSessionConfiguration::setDefaultTransportSecurity(false, {});
  }
  bool waitIdle() {
    // This also holds when no load is running, so a test that needs a certain page checks its
    // title as well.
    return testsupport::runMainLoopUntil([&] { return !view_->isLoading(); });
  }

  std::unique_ptr<testsupport::TestCertificateAuthority> authority_;
  std::unique_ptr<testsupport::TestCertificate> certificate_;
  std::shared_ptr<Window> window_;
  std::shared_ptr<WebView> view_;
  std::shared_ptr<Recorder> recorder_;
  std::unique_ptr<Person> person_;
};

TEST_F(WebViewTest, LocalPagesTitleScriptsAndHistory) {
  const auto base = URL::URLWithString("https://pages.test/");
  view_->loadHTMLString("<title>One</title><p>first</p>", base);
  // The whole load has ended by the time loadHTMLString returns, with no turn of the main loop.
  // The exact list also shows that no "should:" question was asked for local HTML.
  EXPECT_EQ(recorder_->events, (std::vector<std::string>{"start", "provisional", "commit", "finish"}));
  // The pages share one base URL, so the history checks below tell them apart by title.
  view_->loadHTMLString("<title>Two</title>", base);
  view_->loadHTMLString("<title>Three</title>", base);
  EXPECT_EQ(view_->title(), "Three");
  EXPECT_EQ(view_->stringByEvaluatingJavaScriptFromString("document.title"), "Three");
  EXPECT_EQ(view_->stringByEvaluatingJavaScriptFromString("document.cookie"), "");
  std::string answer = "unset";
  // The script is accepted with spaces and a semicolon around it. The handler runs before the call
  // returns, since answer is read directly afterwards.
  view_->evaluateJavaScript(" document.title; ", [&](std::string r, std::optional<Error> e) {
    EXPECT_FALSE(e);
    answer = r;
  });
  EXPECT_EQ(answer, "Three");

  ASSERT_TRUE(view_->canGoBack());
  EXPECT_FALSE(view_->canGoForward());
  // History is One, Two, Three with Three current. Two steps back reach One, and one step forward
  // ends on Two.
  view_->goBack();
  EXPECT_EQ(view_->title(), "Two");
  view_->goBack();
  EXPECT_EQ(view_->title(), "One");
  EXPECT_FALSE(view_->canGoBack());
  view_->goForward();
  EXPECT_EQ(view_->title(), "Two");
  EXPECT_EQ(recorder_->actions.back().navigationType, WebViewNavigationType::BackForward);
  // Reloading keeps the place in the history, so Three is still ahead of Two until the next load
  // drops it.
  view_->reload();
  EXPECT_EQ(view_->title(), "Two");
  // A new page drops the forward entries.
  view_->loadHTMLString("<title>Four</title>", base);
  EXPECT_FALSE(view_->canGoForward());
  // The delegate may refuse going back.
  recorder_->refuse = {"pages.test"};
  // The entries were loaded with the pages.test base, so this one word refuses the step back. It
  // stays set for the loads below, which still show their pages: the refusal does not stop
  // loadHTMLString here.
  view_->goBack();
  EXPECT_EQ(view_->title(), "Four");
  // The page is drawn as views a person can find.
  view_->loadHTMLString("<title>Five</title><p>Body text</p><a href=\"/x\">A link</a>"
                        "<form><button>Go</button></form>", base);
  // Layout is run by hand so that the page's views are in place before the person looks for them.
  window_->layoutIfNeeded();
  EXPECT_NE(person_->findByLabel("Five"), nullptr);
  // The page text is one label that includes the words of the link and the button, and both can
  // also be found by their own titles.
  EXPECT_NE(person_->findByLabel("Body text A link Go"), nullptr);
  EXPECT_NE(person_->findByTitle("A link"), nullptr);
  EXPECT_NE(person_->findByTitle("Go"), nullptr);
  // Drawn top to bottom without overlap, long text wrapped rather than cut.
  view_->loadHTMLString("<title>Long</title><p>"
                        "Choose an account to continue to the app, then come back here when you are done with it all.</p>"
                            "<form><button>Allow</button><button>Deny</button></form>",
                        base);
  window_->layoutIfNeeded();
  // Carries the lower edge of the previous subview. Each next one must start at or below it, so
  // the check relies on subviews being in drawing order from the top.
  double bottom = 0;
  for (const auto& sub : view_->subviews()) {
    EXPECT_GE(sub->frame().minY(), bottom);
    bottom = sub->frame().maxY();
  }
  auto text = person_->findByLabel("Choose an account to continue to the app, then come back here when you are done with it all. Allow Deny");
  ASSERT_NE(text, nullptr);
  // The view is 390 points wide, so this long sentence has to wrap, and the height shows that it
  // did.
  EXPECT_GT(text->frame().height(), 30);
}

TEST_F(WebViewTest, LoadDataDecodesTheCharsetAndRefusesHugeBodies) {
  struct Case {
    std::string bytes;
    const char* charset;
    const char* title;
  };
  // Expected titles are UTF-8. Byte e9 is é in ISO-8859-1 and becomes c3 a9; byte 80 is the euro
  // sign in windows-1252 and becomes e2 82 ac. An unknown charset name still reads valid UTF-8
  // correctly, and the stray ff in the last case becomes the replacement character, ef bf bd.
  const Case cases[] = {
      {"<title>Caf\xe9 cr\xe8me</title>", "ISO-8859-1", "Caf\xc3\xa9 cr\xc3\xa8me"},
      {"<title>\x80 5</title>", "windows-1252", "\xe2\x82\xac 5"},
      {"<title>Caf\xc3\xa9</title>", "no-such-charset", "Caf\xc3\xa9"},
      {"<title>bad \xff end</title>", "", "bad \xef\xbf\xbd end"},
  };
  for (const auto& c : cases) {
    // Building the data from iterators hands over the raw bytes, high ones included, with no
    // conversion on the way.
    view_->loadData(Data(c.bytes.begin(), c.bytes.end()), "text/html", c.charset, URL::URLWithString("https://x.test/"));
    EXPECT_EQ(view_->title(), c.title) << c.charset;
  }
  // Plain text is shown as it is, not read as markup.
  const std::string text = "<title>not a title</title>";
  view_->loadData(Data(text.begin(), text.end()), "text/plain", "UTF-8", std::nullopt);
  EXPECT_EQ(view_->title(), "");
  EXPECT_EQ(view_->page().text, text);
  // One byte over the limit is the smallest body that must be refused.
  Data huge(static_cast<std::size_t>(WebView::kMaximumBodyBytes) + 1, 'a');
  view_->loadData(huge, "text/html", "UTF-8", std::nullopt);
  // The refusal is reported inside loadData, so no wait is needed.
  ASSERT_TRUE(recorder_->failure);
  EXPECT_EQ(recorder_->failure->code, NSURLErrorDataLengthExceedsMaximum);
  EXPECT_FALSE(view_->isLoading());
}

TEST_F(WebViewTest, ProviderPageAllowEndsAtTheRefusedCallback) {
  signinprovider::ProviderOptions options;
  // The provider serves with the fixture's certificate, which SetUp has already made acceptable to
  // the view.
  options.certificate = certificate_->certificate();
  options.key = certificate_->key();
  signinprovider::SigninProvider provider(options);
  provider.start();
  const signinprovider::Client client{signinprovider::SigninProvider::kDefaultClientID};
  const std::string callback = client.customSchemeRedirectURI();
  auto components = *URLComponents::componentsWithString(provider.baseURL() + "/o/oauth2/v2/auth");
  components.setQueryItems(std::vector<URLQueryItem>{{"client_id", client.clientID},
                                                     {"redirect_uri", callback},
                                                     {"response_type", "code"},
                                                     {"scope", "email"},
                                                     {"state", "s1"}});
  // Takes what stands before the first colon: a callback such as "myapp:/done" would give "myapp",
  // and the refused prefix is then "myapp:".
  const auto scheme = callback.substr(0, callback.find(':'));
  recorder_->refusePrefix = {scheme + ":"};
  // The owner adds its header on https pages only.
  view_->setRequestDecorator([](URLRequest& r) {
    if (r.URL() && r.URL()->scheme() == "https") r.setValue(std::string("yes"), "X-Test-Decoration");
  });

  view_->loadRequest(URLRequest(*components.url()));
  ASSERT_TRUE(waitIdle());
  // On a mismatch the message prints the page text and the error code, which tell a provider error
  // page from a failed load.
  ASSERT_EQ(view_->title(), "Sign in") << view_->page().text << (recorder_->failure ? recorder_->failure->code : 0);
  EXPECT_EQ(recorder_->finished, 1);
  ASSERT_FALSE(provider.requests("auth").empty());
  // Read from the request the provider received, so it shows that the decorator's header really
  // was sent.
  EXPECT_EQ(provider.requests("auth")[0].header("X-Test-Decoration"), std::optional<std::string>("yes"));

  // A person presses "Allow" in the window.
  ASSERT_TRUE(person_->tapTitle("Allow"));
  // Being idle is not enough, because the view may not have started on the form yet. The wait
  // therefore also asks for a redirect as the last action, which is the callback being put to the
  // delegate.
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] {
    return !recorder_->actions.empty() && recorder_->actions.back().isRedirect && !view_->isLoading();
  }));
  const auto& last = recorder_->actions.back();
  const std::string url = last.request.URL()->absoluteString();
  // The added question mark makes sure the callback address is matched whole, with the answer
  // following as its query.
  EXPECT_EQ(url.rfind(callback + "?", 0), 0u) << url;
  EXPECT_NE(url.find("code="), std::string::npos);
  EXPECT_NE(url.find("state=s1"), std::string::npos);
  // The form submission was put to the delegate before it was sent.
  ASSERT_GE(recorder_->actions.size(), 3u);
  EXPECT_EQ(recorder_->actions[recorder_->actions.size() - 2].navigationType, WebViewNavigationType::FormSubmitted);
  EXPECT_EQ(recorder_->actions[recorder_->actions.size() - 2].request.HTTPMethod(), "POST");
  // A navigation the delegate refuses is not reported as an error.
  EXPECT_FALSE(recorder_->failure);
  EXPECT_EQ(view_->title(), "Sign in");  // the refused callback replaced nothing
  provider.stop();
}

TEST_F(WebViewTest, RefusedRedirectIsNeverRequestedAndPlainHTTPPagesGetNoDecoration) {
  // The first argument is true here, where the fixture passes false, because this test loads plain
  // http pages.
  URLSessionConfiguration::setDefaultTransportSecurity(true, {authority_->certificate().der()});
  auto server = testsupport::LoopbackServer::startHTTP();
  server->redirect("/a", 302, "/b");
  server->route("/b", {.body = "<title>B</title>", .contentType = "text/html"});
  server->route("/plain", {.body = "<title>Plain</title>", .contentType = "text/html"});
  view_->setRequestDecorator([](URLRequest& r) {
    if (r.URL() && r.URL()->scheme() == "https") r.setValue(std::string("yes"), "X-Test-Decoration");
  });
  view_->loadRequest(URLRequest(*URL::URLWithString(server->url("/plain"))));
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(view_->title(), "Plain");
  EXPECT_FALSE(server->requests().back().header("X-Test-Decoration"));

  recorder_->refuse = {"/b"};
  view_->loadRequest(URLRequest(*URL::URLWithString(server->url("/a"))));
  // Two loads have already been put to the delegate by now, so the list is not empty when back()
  // is read.
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return recorder_->actions.back().isRedirect; }));
  ASSERT_TRUE(waitIdle());
  // The server's own list is the proof. If the redirect were followed first and the delegate asked
  // later, "/b" would appear here.
  for (const auto& r : server->requests()) EXPECT_NE(r.target, "/b");
  EXPECT_EQ(view_->title(), "Plain");
  EXPECT_FALSE(recorder_->failure);

  // A refused first navigation sends nothing at all.
  const auto before = server->requestCount();
  view_->loadRequest(URLRequest(*URL::URLWithString(server->url("/b"))));
  // The refusal takes effect inside loadRequest, so the view is idle at once.
  EXPECT_FALSE(view_->isLoading());
  EXPECT_EQ(server->requestCount(), before);
}

TEST_F(WebViewTest, CookiesGoToTheSharedStoreForTheirDomainOnly) {
  auto server = testsupport::LoopbackServer::startHTTPS(*certificate_);
  // The first cookie names no domain and so belongs to the host that sent it, 127.0.0.1. The
  // second claims example.org, which this server is not part of, and must be dropped.
  server->route("/set", {.headers = {{"Set-Cookie", "wvsid=1; Path=/"}, {"Set-Cookie", "wvevil=1; Domain=example.org"}},
                         .body = "<title>Set</title>",
                         .contentType = "text/html"});
  view_->loadRequest(URLRequest(*URL::URLWithString(server->url("/set"))));
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(view_->title(), "Set");
  auto storage = HTTPCookieStorage::sharedHTTPCookieStorage();
  bool found = false;
  // The store is shared with the rest of the process, so cookies are looked up by name and not
  // counted.
  for (const auto& cookie : storage->cookies()) {
    EXPECT_NE(cookie.name(), "wvevil");
    if (cookie.name() == "wvsid") {
      found = true;
      EXPECT_EQ(cookie.domain(), "127.0.0.1");
    }
  }
  EXPECT_TRUE(found);
  EXPECT_TRUE(storage->cookiesForURL(*URL::URLWithString("https://example.org/")).empty());
}

TEST_F(WebViewTest, StopHugeBodiesUntrustedCertificatesAndMetaRefresh) {
  auto server = testsupport::LoopbackServer::startHTTPS(*certificate_);
  // The delay keeps this load under way long enough to be stopped.
  server->route("/slow", {.body = "<title>Slow</title>", .contentType = "text/html", .delaySeconds = 5});
  // 5u << 20 is 5,242,880 bytes, which must stay above WebView::kMaximumBodyBytes for the refusal
  // below to happen.
  server->route("/huge", {.contentType = "text/html", .generatedBytes = 5u << 20});
  server->route("/refresh", {.body = "<meta http-equiv=\"refresh\" content=\"0; url=/landing\"><title>Wait</title>",
                             .contentType = "text/html"});
  server->route("/landing", {.body = "<title>Landed</title>", .contentType = "text/html"});

  view_->loadRequest(URLRequest(*URL::URLWithString(server->url("/slow"))));
  EXPECT_TRUE(view_->isLoading());
  view_->stopLoading();
  EXPECT_FALSE(view_->isLoading());
  EXPECT_EQ(recorder_->finished, 0);

  view_->loadRequest(URLRequest(*URL::URLWithString(server->url("/huge"))));
  // The failure was not cleared after stopLoading, so an error recorded by the stop would end this
  // wait early and fail the code check.
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return recorder_->failure.has_value(); }));
  EXPECT_EQ(recorder_->failure->code, NSURLErrorDataLengthExceedsMaximum);

  view_->loadRequest(URLRequest(*URL::URLWithString(server->url("/refresh"))));
  // The title is "Wait" before the refresh runs, so both the final title and an idle view are
  // needed.
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return view_->title() == "Landed" && !view_->isLoading(); }));
  // A meta refresh is put to the delegate as a redirect, just like an HTTP one.
  EXPECT_TRUE(recorder_->actions.back().isRedirect);

  // Clears the error from the huge body; the next wait would otherwise return before the new load
  // was judged.
  recorder_->failure.reset();
  auto selfSigned = testsupport::TestCertificateAuthority::selfSignedServerCertificate();
  // This certificate signs itself and was not issued by authority_, the only root the fixture
  // passed in.
  auto untrusted = testsupport::LoopbackServer::startHTTPS(*selfSigned);
  untrusted->route("/", {.body = "<title>Untrusted</title>", .contentType = "text/html"});
  view_->loadRequest(URLRequest(*URL::URLWithString(untrusted->url("/"))));
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return recorder_->failure.has_value(); }));
  EXPECT_NE(view_->title(), "Untrusted");

  recorder_->failure.reset();
  view_->loadRequest(URLRequest(*URL::URLWithString("myapp:/callback?x=1")));
  // The Recorder refuses nothing here, so it is the view that rejects the scheme, and it does so
  // before loadRequest returns.
  ASSERT_TRUE(recorder_->failure);
  EXPECT_EQ(recorder_->failure->code, NSURLErrorUnsupportedURL);
}

}  // namespace
}  // namespace platform
