// A chapter that cannot be streamed says why: what the server answered (a refusal, a redirect loop,
// audio sent gzip-encoded, an empty file) in the player's reason and the "Playback failed" alert, and
// the question about the listener's connection only when nothing came from the server.
#include <string>

#include "app/screens/play_view_controller.h"
#include "player_fixture.h"
#include "platform/uikit/alert.h"
#include "tests/support/raw_answer_server.h"
#include "tests/support/wire_tools.h"

namespace playertest {
namespace {

using testsupport::RawAnswerServer;
using Answer = RawAnswerServer::Answer;

constexpr const char* kPath = "/broken.wav";

struct Case {
  const char* name;
  Answer answer;
  const char* says;  // in the reason; empty: the connection is what the listener is asked about
};

TEST_F(PlayerTest, AStreamThatCannotGoOnSaysWhatTheServerAnswered) {
  const std::string packed = testsupport::gzipBytes(std::string(4000, 'a'));
  const Case cases[] = {
      {"a refusal", {{"HTTP/1.1 404 Not Found", "Content-Type: text/plain", "Content-Length: 9"}, "not found"}, "404"},
      {"a redirect loop",
       {{"HTTP/1.1 302 Found", std::string("Location: ") + kPath, "Content-Length: 0"}, ""},
       "Too many HTTP redirects."},
      {"gzip-encoded audio",
       {{"HTTP/1.1 200 OK", "Content-Type: audio/wav", "Content-Encoding: gzip",
         "Content-Length: " + std::to_string(packed.size())},
        packed},
       "gzip-encoded"},
      {"a 0-byte chapter", {{"HTTP/1.1 200 OK", "Content-Type: audio/wav", "Content-Length: 0"}, ""}, "empty file"},
      {"no server at all", {}, ""},
  };
  std::int64_t bookID = 700;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string link;
    {
      auto server = std::make_unique<RawAnswerServer>([&](const auto&, std::size_t) { return c.answer; });
      link = server->url(kPath);
      if (std::string(c.name) != "no server at all") {
        makePlayer();
        const int before = count(kPLPlayerPlaybackError);
        player_->playBook(makeBook(++bookID, {{.link = link}}), 0);
        ASSERT_TRUE(pumpUntil([&] { return count(kPLPlayerPlaybackError) > before; }));
      }
    }
    if (std::string(c.name) == "no server at all") {  // the server's port is closed now
      makePlayer();
      const int before = count(kPLPlayerPlaybackError);
      player_->playBook(makeBook(++bookID, {{.link = link}}), 0);
      ASSERT_TRUE(pumpUntil([&] { return count(kPLPlayerPlaybackError) > before; }));
    }
    const std::string reason = player_->playbackFailureReason();
    const std::string message = app::makePlaybackFailedAlert(reason)->message();
    if (std::string(c.says).empty()) {
      EXPECT_EQ(reason, "");
      EXPECT_EQ(message, "Unable to play chapter.  Are you connected to the internet?");
    } else {
      EXPECT_NE(reason.find(c.says), std::string::npos) << reason;
      EXPECT_EQ(message, "Unable to play chapter.  " + reason);
      EXPECT_EQ(message.find("connected to the internet"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace playertest
