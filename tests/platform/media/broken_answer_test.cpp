// Answers that break the rules, each sent once to a stream (a remote asset) and once to a download task,
// by a server that answers exactly the bytes each row scripts and records what each request asked for.
// Both judge an answer by the same checks, so they ask for the same bytes in the same order and end the
// same way: the whole file, byte for byte (the stream's sound sample for sample, the download's file
// byte for byte), or a failure whose words say what the server answered. Nothing wrong is ever joined.
// Both ask as a chapter is asked for: naming the types a chapter may be (Accept).
#include <gtest/gtest.h>

#include <sndfile.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "media_test_support.h"
#include "platform/media/player_item.h"
#include "platform/net/entity_answer.h"
#include "platform/net/url_error.h"
#include "platform/net/url_session.h"
#include "platform/net/url_session_configuration.h"
#include "tests/support/raw_answer_server.h"
#include "tests/support/wire_tools.h"

namespace {

using namespace media_test;
using platform::PlayerItem;
using platform::URLAsset;
using testsupport::RawAnswerServer;
using Answer = RawAnswerServer::Answer;

constexpr int kRate = 8000;
constexpr int kSeconds = 4;
constexpr const char* kPath = "/chapter.wav";
constexpr const char* kTag = "\"v1\"";

std::string rangeFrom(std::size_t offset) { return "bytes=" + std::to_string(offset) + "-"; }

// What an honest server answers: the rest from a range when If-Range names this version, else the whole.
Answer honest(const std::string& file, const RawAnswerServer::Request& request) {
  const auto range = request.header("Range");
  if (range && request.header("If-Range") == std::string(kTag) && range->starts_with("bytes=")) {
    const std::size_t first = std::stoul(range->substr(6));
    if (first >= file.size()) {
      return {{"HTTP/1.1 416 Range Not Satisfiable", "Content-Range: bytes */" + std::to_string(file.size()),
               std::string("ETag: ") + kTag, "Content-Length: 0"},
              ""};
    }
    return {{"HTTP/1.1 206 Partial Content", "Content-Type: audio/wav", std::string("ETag: ") + kTag,
             "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(file.size() - 1) + "/" +
                 std::to_string(file.size()),
             "Content-Length: " + std::to_string(file.size() - first)},
            file.substr(first)};
  }
  return {{"HTTP/1.1 200 OK", "Content-Type: audio/wav", std::string("ETag: ") + kTag, "Accept-Ranges: bytes",
           "Content-Length: " + std::to_string(file.size())},
          file};
}

// A 200 that announces `announced` bytes and sends `body`, then closes.
Answer whole(const std::string& body, std::size_t announced, std::vector<std::string> more = {}) {
  std::vector<std::string> head{"HTTP/1.1 200 OK", "Content-Type: audio/wav", std::string("ETag: ") + kTag,
                                "Accept-Ranges: bytes", "Content-Length: " + std::to_string(announced)};
  head.insert(head.end(), more.begin(), more.end());
  return {head, body};
}

Answer partial(const std::string& contentRange, std::size_t announced, const std::string& body) {
  return {{"HTTP/1.1 206 Partial Content", "Content-Type: audio/wav", std::string("ETag: ") + kTag,
           "Content-Range: " + contentRange, "Content-Length: " + std::to_string(announced)},
          body};
}

// How one transfer ended.
struct Outcome {
  bool whole = false;
  std::string reason;                              // the failure's words
  std::vector<std::optional<std::string>> ranges;  // each request's Range, in order
};

struct Row {
  const char* name;
  // The answer to the request of this index, given the file; nothing for an honest one.
  std::function<std::optional<Answer>(const std::string& file, std::size_t index)> answer;
  std::function<std::vector<std::optional<std::string>>(std::size_t size)> ranges;
  bool whole;
  const char* reason;       // in the failure's words, when not whole
  bool undeclared = false;  // the file's header does not say its length (a streaming writer's WAV)
  // How far the test clock moves at each look while the stream is waited on, once it has asked.
  double tick = 0;
  // The download's request time-out (0: the standard), for answers that never end.
  double requestTimeout = 0;
};

class BrokenAnswerTest : public ManualClockTest {
 protected:
  void SetUp() override {
    ManualClockTest::SetUp();
    platform::URLSessionConfiguration::setDefaultTransportSecurity(true, {});  // plain HTTP on loopback
    writePatternFile(folder_.path("chapter.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, kRate, 1, kSeconds * kRate);
    std::ifstream in(folder_.path("chapter.wav"), std::ios::binary);
    file_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // Wrong answers are asked again at once; the silence bound is never reached on the manual clock.
    platform::URLAssetStreamingPolicy policy;
    policy.firstRetryDelaySeconds = 0;
    policy.longestRetryDelaySeconds = 0;
    URLAsset::setStreamingPolicy(policy);
  }
  void TearDown() override {
    URLAsset::setStreamingPolicy(std::nullopt);
    platform::URLSessionConfiguration::setDefaultTransportSecurity(false, {});
    ManualClockTest::TearDown();
  }

  static std::vector<std::optional<std::string>> rangesOf(const RawAnswerServer& server) {
    std::vector<std::optional<std::string>> ranges;
    for (const auto& request : server.requests()) {
      EXPECT_TRUE(request.wellFormed) << request.method << " " << request.target;
      EXPECT_EQ(request.header("Accept"), std::string(platform::kAudioAccept));
      ranges.push_back(request.header("Range"));
    }
    return ranges;
  }

  // The stream: an asset of the address, loaded until its bytes are whole or its transfer failed.
  Outcome stream(const Row& row, const std::string& file) {
    RawAnswerServer server([&](const RawAnswerServer::Request& request, std::size_t index) {
      return row.answer(file, index).value_or(honest(file, request));
    });
    auto asset = URLAsset::create(*platform::URL::URLWithString(server.url(kPath)));
    auto item = PlayerItem::create(asset);
    Outcome outcome;
    platform::Error error;
    const auto loadedEnd = [&] {
      return item->loadedTimeRanges().empty() ? 0 : item->loadedTimeRanges().back().end().seconds();
    };
    const auto failed = [&] {
      return asset->statusOfValueForKey(platform::AVAssetKeyPlayable, &error) == platform::KeyValueStatus::Failed ||
             item->status() == PlayerItem::Status::Failed;
    };
    EXPECT_TRUE(pumpUntil([&] {
      if (row.tick > 0 && !server.requests().empty()) clock_->advance(row.tick);
      return failed() || loadedEnd() == kSeconds;
    }));
    if (!failed()) {
      outcome.whole = readSamples(asset, kRate, 0, kSeconds * kRate) == patternSamples(0, kSeconds * kRate);
    } else {
      if (item->status() == PlayerItem::Status::Failed && item->error()) error = *item->error();
      outcome.reason = error.localizedDescription();
    }
    outcome.ranges = rangesOf(server);
    return outcome;
  }

  // The download, as the download manager drives it: a transfer that fails with resume data is
  // continued from it, one that fails without is asked for whole again, three tries at most and a wrong
  // answer asked again once; a busy answer is asked again, and a time-out is left to wait for the server.
  // The file it ends with is judged by the same checks the stream's answers are.
  Outcome download(const Row& row, const std::string& file) {
    RawAnswerServer server([&](const RawAnswerServer::Request& request, std::size_t index) {
      return row.answer(file, index).value_or(honest(file, request));
    });
    auto configuration = platform::URLSessionConfiguration::defaultSessionConfiguration();
    if (row.requestTimeout > 0) configuration.setTimeoutIntervalForRequest(row.requestTimeout);
    auto session = platform::URLSession::sessionWithConfiguration(configuration, nullptr);
    struct Ended {
      std::mutex mutex;
      bool done = false;
      std::optional<std::string> bytes;
      std::optional<platform::HTTPURLResponse> response;
      std::optional<platform::Error> error;
    };
    Outcome outcome;
    std::optional<platform::Data> resume;
    int wrongAnswers = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
      auto ended = std::make_shared<Ended>();
      auto handler = [ended](std::optional<platform::URL> location, std::optional<platform::HTTPURLResponse> response,
                             std::optional<platform::Error> error) {
        std::lock_guard lock(ended->mutex);
        if (location) {
          std::ifstream in(location->path(), std::ios::binary);
          ended->bytes.emplace(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        ended->response = std::move(response);
        ended->error = std::move(error);
        ended->done = true;
      };
      platform::URLRequest request(*platform::URL::URLWithString(server.url(kPath)));
      request.setValue(std::string(platform::kAudioAccept), "Accept");
      auto task = resume ? session->downloadTaskWithResumeData(*resume, handler)
                         : session->downloadTaskWithRequest(request, handler);
      task->resume();
      EXPECT_TRUE(pumpUntil([&] {
        std::lock_guard lock(ended->mutex);
        return ended->done;
      }));
      std::lock_guard lock(ended->mutex);
      if (ended->error) {
        outcome.reason = ended->error->localizedDescription();
        const platform::Value* part = ended->error->userInfo.find(platform::NSURLSessionDownloadTaskResumeData);
        resume = part && part->isData() ? std::optional(part->asData()) : std::nullopt;
        if (ended->error->code == platform::NSURLErrorHTTPTooManyRedirects) break;  // never mended by asking again
        if (ended->error->code == platform::NSURLErrorTimedOut) break;  // the chapter waits for the server
        // A wrong answer is asked again once, unless asking again cannot mend it; wrong again, the chapter
        // is given up.
        if (platform::isAnswerFaultError(*ended->error) &&
            (!platform::isPassingAnswerFault(*ended->error) || ++wrongAnswers > 1)) {
          break;
        }
        continue;
      }
      // What the download manager keeps as a chapter: an answer that is the file's own bytes, all of them.
      const auto range = ended->response->contentRange();
      const auto verdict =
          platform::judgeAnswer(*ended->response, range ? range->first : 0, std::nullopt, platform::kAudioAccept);
      const int status = ended->response->statusCode();
      const bool busy = status < 200 || status > 299;
      if (verdict.kind == platform::AnswerVerdict::Kind::Fault && verdict.fault.passing && busy && status != 416 &&
          attempt < 2) {
        resume.reset();
        continue;  // a busy server: asked again once it may answer (its Retry-After, at least the manager's wait)
      }
      if (verdict.kind == platform::AnswerVerdict::Kind::Fault && status != 416) {
        outcome.reason = platform::answerFaultError(verdict.fault, std::nullopt).localizedDescription();
        // Not a chapter: asked again once, whole, when asking again may mend it.
        if (verdict.fault.passing && ++wrongAnswers <= 1) {
          resume.reset();
          continue;
        }
        break;
      }
      outcome.reason.clear();
      outcome.whole = ended->bytes == file;
      break;
    }
    session->invalidateAndCancel();
    outcome.ranges = rangesOf(server);
    return outcome;
  }

  TemporaryFolder folder_;
  std::string file_;
};

TEST_F(BrokenAnswerTest, TheStreamAndTheDownloadTakeTheSameBytesFromEveryBrokenAnswer) {
  using Ranges = std::vector<std::optional<std::string>>;
  const std::size_t size = file_.size();
  const Row rows[] = {
      {"a 206 whose Content-Length disagrees with its Content-Range",
       [](const std::string& file, std::size_t index) -> std::optional<Answer> {
         const std::size_t n = file.size(), held = n / 3, ahead = n / 6;
         if (index == 0) return whole(file.substr(0, held), n);  // cut: the connection closes
         if (index == 1) {
           return partial("bytes " + std::to_string(held) + "-" + std::to_string(n - 1) + "/" + std::to_string(n),
                          n - held - ahead, file.substr(held + ahead));
         }
         return std::nullopt;
       },
       [](std::size_t n) {
         return Ranges{std::nullopt, rangeFrom(n / 3), std::nullopt};
       },
       true, ""},
      {"a 206 that leaves a gap",
       [](const std::string& file, std::size_t index) -> std::optional<Answer> {
         const std::size_t n = file.size(), held = n / 3, ahead = 1000;
         if (index == 0) return whole(file.substr(0, held), n);
         if (index == 1) {
           return partial(
               "bytes " + std::to_string(held + ahead) + "-" + std::to_string(n - 1) + "/" + std::to_string(n),
               n - held - ahead, file.substr(held + ahead));
         }
         return std::nullopt;
       },
       [](std::size_t n) {
         return Ranges{std::nullopt, rangeFrom(n / 3), std::nullopt};
       },
       true, ""},
      {"an unreadable Content-Range",
       [](const std::string& file, std::size_t index) -> std::optional<Answer> {
         const std::size_t n = file.size(), held = n / 3;
         if (index == 0) return whole(file.substr(0, held), n);
         if (index == 1)
           return partial("bytes " + std::to_string(held) + "-/" + std::to_string(n), n - held, file.substr(held));
         return std::nullopt;
       },
       [](std::size_t n) {
         return Ranges{std::nullopt, rangeFrom(n / 3), std::nullopt};
       },
       true, ""},
      {"a short Content-Length on a 200",
       [](const std::string& file, std::size_t index) -> std::optional<Answer> {
         if (index == 0) return whole(file.substr(0, file.size() / 2), file.size() / 2);
         return std::nullopt;
       },
       [](std::size_t n) {
         return Ranges{std::nullopt, rangeFrom(n / 2)};
       },
       true, ""},
      {"a short Content-Length on a 200, every time",
       [](const std::string& file, std::size_t) -> std::optional<Answer> {
         return whole(file.substr(0, file.size() / 2), file.size() / 2);
       },
       [](std::size_t n) {
         return Ranges{std::nullopt, rangeFrom(n / 2)};
       },
       false, "announces"},
      {"a long Content-Length on a 200",
       [](const std::string& file, std::size_t index) -> std::optional<Answer> {
         if (index == 0) return whole(file, file.size() + 1000);
         return std::nullopt;
       },
       [](std::size_t) { return Ranges{std::nullopt}; }, true, ""},
      {"a 416 naming the held length",
       [](const std::string& file, std::size_t index) -> std::optional<Answer> {
         if (index == 0) return whole(file, file.size() + 1000);
         return std::nullopt;  // the honest 416 "bytes */<size>"
       },
       [](std::size_t n) {
         return Ranges{std::nullopt, rangeFrom(n)};
       },
       true, "", true},
      {"a redirect loop",
       [](const std::string&, std::size_t) -> std::optional<Answer> {
         return Answer{{"HTTP/1.1 302 Found", std::string("Location: ") + kPath, "Content-Length: 0"}, ""};
       },
       [](std::size_t) { return Ranges(17, std::nullopt); }, false, "too many HTTP redirects"},
      {"gzip-encoded audio",
       [](const std::string& file, std::size_t) -> std::optional<Answer> {
         const std::string packed = testsupport::gzipBytes(file);
         return whole(packed, packed.size(), {"Content-Encoding: gzip"});
       },
       [](std::size_t) { return Ranges{std::nullopt}; }, false, "gzip-encoded"},
      {"a 0-byte body", [](const std::string&, std::size_t) -> std::optional<Answer> { return whole("", 0); },
       [](std::size_t) { return Ranges{std::nullopt}; }, false, "empty file"},
      {"a web page of the chapter's length",
       [](const std::string& file, std::size_t) -> std::optional<Answer> {
         std::string page = "<html><body>Sign in to the network</body></html>";
         page.resize(file.size(), ' ');
         return Answer{{"HTTP/1.1 200 OK", "Content-Type: text/html; charset=utf-8",
                        "Content-Length: " + std::to_string(page.size())},
                       page};
       },
       [](std::size_t) { return Ranges{std::nullopt, std::nullopt}; }, false, "The server sent text/html, not audio."},
      {"a 206 to a request for the whole",
       [](const std::string& file, std::size_t index) -> std::optional<Answer> {
         const std::size_t n = file.size(), held = n / 3;
         if (index == 0) {
           return partial("bytes 0-" + std::to_string(held - 1) + "/" + std::to_string(n), held, file.substr(0, held));
         }
         return std::nullopt;
       },
       [](std::size_t n) {
         return Ranges{std::nullopt, rangeFrom(n / 3)};
       },
       true, ""},
      {"a cut 200, then a 416 naming the cut length",
       [](const std::string& file, std::size_t index) -> std::optional<Answer> {
         const std::size_t n = file.size(), held = n / 2;
         if (index == 0) return whole(file.substr(0, held), n);  // cut: the connection closes
         if (index == 1) {
           return Answer{{"HTTP/1.1 416 Range Not Satisfiable", "Content-Range: bytes */" + std::to_string(held),
                          std::string("ETag: ") + kTag, "Content-Length: 0"},
                         ""};
         }
         return std::nullopt;
       },
       [](std::size_t n) {
         return Ranges{std::nullopt, rangeFrom(n / 2), std::nullopt};
       },
       true, ""},
      {"a head whose lines never end",
       [](const std::string&, std::size_t) -> std::optional<Answer> {
         return Answer{{"HTTP/1.1 200 OK", "Content-Type: audio/wav"}, "", true};
       },
       [](std::size_t) { return Ranges{std::nullopt}; }, false, "The request timed out.", false, 30, 1},
      {"a first 503 with Retry-After",
       [](const std::string&, std::size_t index) -> std::optional<Answer> {
         if (index == 0) {
           return Answer{{"HTTP/1.1 503 Service Unavailable", "Retry-After: 10", "Content-Length: 0"}, ""};
         }
         return std::nullopt;
       },
       [](std::size_t) { return Ranges{std::nullopt, std::nullopt}; }, true, "", false, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string file = file_;
    if (row.undeclared) {
      for (int b = 4; b < 8; ++b) file[b] = '\xff';  // "length unknown", as a streaming writer leaves it
    }
    const Outcome streamed = stream(row, file);
    const Outcome downloaded = download(row, file);
    EXPECT_EQ(streamed.ranges, row.ranges(size)) << "the stream";
    EXPECT_EQ(downloaded.ranges, row.ranges(size)) << "the download";
    EXPECT_EQ(streamed.whole, row.whole) << streamed.reason;
    EXPECT_EQ(downloaded.whole, row.whole) << downloaded.reason;
    if (!row.whole) {
      EXPECT_NE(streamed.reason.find(row.reason), std::string::npos) << streamed.reason;
      EXPECT_EQ(streamed.reason, downloaded.reason) << "told in the same words";
      EXPECT_EQ(streamed.reason.find("connected to the internet"), std::string::npos);
    }
  }
}

}  // namespace
