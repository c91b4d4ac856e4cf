// "data:" and "file:" URLs served in-process by sessions that opt in; refused (bad or unsupported URL)
// everywhere else.
#include <gtest/gtest.h>

#include "platform/net/url_error.h"
#include "tests/platform/net/session_fixture.h"

namespace platform {
namespace {

// Gives each test a directory with one small file, and a configuration that opts in to local URLs.
class LocalURLTest : public SessionTest {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() / ("local_url_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    // The temporary stream closes at the end of the statement, so the text is on disk before a
    // test reads it.
    std::ofstream(dir_ / "note.txt") << "from disk";
  }
  void TearDown() override {
    // The base goes first, so the files are still there while it winds down.
    SessionTest::TearDown();
    std::filesystem::remove_all(dir_);
  }
  URLSessionConfiguration serving() {
    auto config = URLSessionConfiguration::ephemeralSessionConfiguration();
    config.setServesLocalURLs(true);
    return config;
  }
  std::filesystem::path dir_;
};

TEST_F(LocalURLTest, ServesDataAndFileURLsOnlyWhenAskedTo) {
  // "aGk=" is base64 for "hi" and %7B%7D decodes to "{}". A data URL that names no type counts as
  // text/plain; bad base64, a missing comma or an absent file must fail.
  const struct {
    std::string url;
    std::optional<std::string> body;  // nothing: fails
    std::string mimeType;
  } cases[] = {
      {"data:text/plain;base64,aGk=", "hi", "text/plain"},
      {"data:application/json,%7B%7D", "{}", "application/json"},
      {"data:,plain", "plain", "text/plain"},
      {"data:text/plain;base64,@@", std::nullopt, ""},
      {"data:no-comma", std::nullopt, ""},
      {URL::fileURLWithPath((dir_ / "note.txt").string()).absoluteString(), "from disk", "text/plain"},
      {URL::fileURLWithPath((dir_ / "absent.txt").string()).absoluteString(), std::nullopt, ""},
  };
  // Both sessions get the same URLs, so the configuration alone accounts for the different
  // outcomes.
  auto session = makeSession(nullptr, serving());
  auto plain = makeSession();
  for (const auto& c : cases) {
    std::optional<Data> data;
    std::optional<HTTPURLResponse> response;
    std::optional<Error> error;
    bool done = false;
    session->dataTaskWithURL(*URL::URLWithString(c.url), [&](auto d, auto r, auto e) {
      data = d, response = r, error = e, done = true;
    })->resume();
    ASSERT_TRUE(waitFor([&] { return done; })) << c.url;
    EXPECT_EQ(!error, c.body.has_value()) << c.url;
    if (c.body) {
      EXPECT_EQ(text(data), *c.body) << c.url;
      EXPECT_EQ(response->statusCode(), 200);
      EXPECT_EQ(response->MIMEType(), c.mimeType) << c.url;
      // The length is that of the decoded body: 2 for "aGk=", not 4.
      EXPECT_EQ(response->expectedContentLength(), static_cast<std::int64_t>(c.body->size()));
    }

    // Elsewhere they stay unsupported.
    done = false;
    plain->dataTaskWithURL(*URL::URLWithString(c.url), [&](auto, auto, auto e) { error = e, done = true; })->resume();
    // This wait relies on done having been cleared: left true, it would pass at once and the
    // checks below would see the first session's error.
    ASSERT_TRUE(waitFor([&] { return done; }));
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->code == NSURLErrorBadURL || error->code == NSURLErrorUnsupportedURL) << c.url << " " << error->code;
  }
}

TEST_F(LocalURLTest, DelegateAndDownloadTasksAndNoRedirectTarget) {
  auto delegate = std::make_shared<RecordingDelegate>();
  auto session = makeSession(delegate, serving());
  session->dataTaskWithURL(*URL::URLWithString("data:,abc"))->resume();
  // The delegate serves all three tasks and its count runs on, so each wait names the next total.
  ASSERT_TRUE(waitFor([&] { return delegate->completions == 1; }));
  // A local answer reaches the delegate in the order response, data, completion.
  EXPECT_EQ(delegate->events, (std::vector<std::string>{"response 200", "data", "complete"}));
  EXPECT_EQ(text(delegate->received), "abc");

  session->downloadTaskWithURL(URL::fileURLWithPath((dir_ / "note.txt").string()))->resume();
  ASSERT_TRUE(waitFor([&] { return delegate->completions == 2; }));
  EXPECT_EQ(delegate->downloadedContent, "from disk");

  // A server cannot point a task at a local file.
  server_->redirect("/to-file", 302, URL::fileURLWithPath((dir_ / "note.txt").string()).absoluteString());
  session->dataTaskWithURL(url("/to-file"))->resume();
  ASSERT_TRUE(waitFor([&] { return delegate->completions == 3; }));
  ASSERT_TRUE(delegate->completionError);
  EXPECT_TRUE(delegate->completionError->code == NSURLErrorBadURL ||
              delegate->completionError->code == NSURLErrorUnsupportedURL);
  // Still the three bytes of "abc": neither the download nor the refused redirect added to them.
  EXPECT_TRUE(delegate->received.size() == 3);
}

}  // namespace
}  // namespace platform
