// A download cut on its way goes on from its part however long the way stays broken: a resumed try that
// gets no answer (silence past the request time-out, a server that is gone) keeps the part and hands
// over resume data for it; the part is continued only with the rest of its own version.
#include "platform/net/url_error.h"
#include "session_fixture.h"
#include "tests/support/chapter_server.h"

namespace platform {
namespace {

using testsupport::ChapterServer;

constexpr std::size_t kSize = 200'000;
constexpr std::size_t kCut = 80'000;
constexpr const char* kTag = "\"one\"";

class DownloadResumeTest : public SessionTest {
 protected:
  // A session whose requests give up after a second of silence.
  std::shared_ptr<URLSession> shortTimeoutSession() {
    auto configuration = URLSessionConfiguration::ephemeralSessionConfiguration();
    configuration.setTimeoutIntervalForRequest(1);
    return makeSession(delegate_, configuration);
  }
  // Runs the task to its completion; the resume data its error carries, if any.
  std::optional<Data> complete(const std::shared_ptr<URLSessionDownloadTask>& task) {
    const int before = delegate_->completions;
    task->resume();
    EXPECT_TRUE(waitFor([&] { return delegate_->completions == before + 1; }));
    if (!delegate_->completionError) return std::nullopt;
    const Value* part = delegate_->completionError->userInfo.find(NSURLSessionDownloadTaskResumeData);
    return part && part->isData() ? std::optional(part->asData()) : std::nullopt;
  }

  const std::string body_ = patternBody(kSize);
  std::shared_ptr<RecordingDelegate> delegate_ = std::make_shared<RecordingDelegate>();
  ChapterServer chapter_{{body_, kTag}};
};

// Cut after 80 kB; then the server keeps silent past the request time-out, then it is gone (connections
// refused); each try fails without an answer and keeps the part. Back again, the download ends with the
// file byte for byte, and every request after the first asked only for the missing bytes, naming the
// part's version.
TEST_F(DownloadResumeTest, ATryWithoutAnAnswerKeepsThePartHoweverLongTheWayIsBroken) {
  auto session = shortTimeoutSession();
  chapter_.setAnswer({.cutAt = kCut});
  auto resumeData = complete(session->downloadTaskWithURL(*URL::URLWithString(chapter_.url())));
  ASSERT_TRUE(resumeData) << "cut on its way";

  chapter_.setAnswer({.silent = true});
  resumeData = complete(session->downloadTaskWithResumeData(*resumeData));
  EXPECT_EQ(delegate_->completionError->code, NSURLErrorTimedOut);
  ASSERT_TRUE(resumeData) << "no answer came: the part stays";
  chapter_.release();

  chapter_.setReachable(false);
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto task = session->downloadTaskWithResumeData(*resumeData);
    ASSERT_TRUE(task) << "the part is still there, attempt " << attempt;
    resumeData = complete(task);
    EXPECT_EQ(delegate_->completionError->code, NSURLErrorCannotConnectToHost);
    ASSERT_TRUE(resumeData) << "attempt " << attempt;
  }

  chapter_.setAnswer({});
  chapter_.setReachable(true);
  delegate_->events.clear();
  EXPECT_FALSE(complete(session->downloadTaskWithResumeData(*resumeData)));
  EXPECT_FALSE(delegate_->completionError);
  EXPECT_EQ(delegate_->events.front(), "resumed " + std::to_string(kCut) + "/" + std::to_string(kSize));
  EXPECT_TRUE(delegate_->downloadedContent == body_) << "byte for byte";
  const auto requests = chapter_.requests();
  ASSERT_EQ(requests.size(), 3u) << "the first, the silent one, the last";
  EXPECT_EQ(requests[0].range, std::nullopt);
  for (std::size_t i = 1; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].range, "bytes=" + std::to_string(kCut) + "-") << i;
    EXPECT_EQ(requests[i].ifRange, kTag) << i;
  }
  EXPECT_EQ(requests[2].status, 206);
}

// The file changed while the download was cut, and the server ignores If-Range: its 206 of the new file
// (another entity tag, or the same tag with another length) is not appended to the part. The download
// starts again from the first byte and ends with the new file whole.
TEST_F(DownloadResumeTest, APartIsContinuedOnlyWithTheRestOfItsOwnVersion) {
  struct Case {
    const char* name;
    ChapterServer::Version changed;
  };
  const std::string other = patternBody(kSize + 7).substr(7);
  const Case cases[] = {
      {"another entity tag", {other, "\"two\""}},
      {"another length", {body_.substr(0, kSize - 50'000), kTag}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = shortTimeoutSession();
    chapter_.setVersion({body_, kTag});
    chapter_.setAnswer({.cutAt = kCut});
    const std::size_t before = chapter_.requestCount();
    auto resumeData = complete(session->downloadTaskWithURL(*URL::URLWithString(chapter_.url())));
    ASSERT_TRUE(resumeData);

    chapter_.setVersion(c.changed);
    chapter_.setAnswer({.ignoresIfRange = true});
    EXPECT_FALSE(complete(session->downloadTaskWithResumeData(*resumeData)));
    EXPECT_FALSE(delegate_->completionError);
    EXPECT_TRUE(delegate_->downloadedContent == c.changed.body) << "the new file whole, nothing of the old";
    const auto requests = chapter_.requests();
    ASSERT_EQ(requests.size(), before + 3);
    EXPECT_EQ(requests[before + 1].range, "bytes=" + std::to_string(kCut) + "-");
    EXPECT_EQ(requests[before + 1].ifRange, kTag);
    EXPECT_EQ(requests[before + 1].status, 206);
    EXPECT_EQ(requests[before + 2].range, std::nullopt) << "from the first byte";
    EXPECT_EQ(requests[before + 2].status, 200);
  }
}

// A server that names its versions with a weak tag only: nothing could make a request for the rest
// conditional, so a cut download hands over no resume data, its part is not kept, and the next try asks
// for the whole without Range or If-Range and gets it byte for byte.
TEST_F(DownloadResumeTest, APartUnderAWeakTagOnlyIsAskedForAgainWhole) {
  auto session = shortTimeoutSession();
  chapter_.setVersion({body_, "W/\"one\""});
  chapter_.setAnswer({.cutAt = kCut});
  EXPECT_FALSE(complete(session->downloadTaskWithURL(*URL::URLWithString(chapter_.url()))));
  ASSERT_TRUE(delegate_->completionError) << "cut on its way";

  const std::string changed = patternBody(kSize + 3).substr(3);
  chapter_.setVersion({changed, "W/\"one\""});
  chapter_.setAnswer({.ignoresIfRange = true});
  EXPECT_FALSE(complete(session->downloadTaskWithURL(*URL::URLWithString(chapter_.url()))));
  EXPECT_FALSE(delegate_->completionError);
  EXPECT_TRUE(delegate_->downloadedContent == changed) << "one version whole";
  const auto requests = chapter_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].range, std::nullopt);
  EXPECT_EQ(requests[1].ifRange, std::nullopt);
}

}  // namespace
}  // namespace platform
