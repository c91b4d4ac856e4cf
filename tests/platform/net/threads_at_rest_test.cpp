// At rest a URL session's thread with nothing to transfer sleeps until work comes: it waits with no
// bound shorter than the pool's idle exit (commands wake it; curl takes no endless wait, so its bound is
// the longest it takes). Nothing is timed: the bounds the threads sleep on are read from the kernel.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "platform/dispatch/queue.h"
#include "tests/platform/net/session_fixture.h"
#include "tests/support/thread_waits.h"

namespace platform {
namespace {

using testsupport::Behaviour;
using threadwaits::ThreadWait;

constexpr char kSessionThread[] = "pl.urlsession";
// The dispatch pool's idle exit, the longest any worker of the process sleeps with nothing to do.
constexpr double kIdleExitSeconds = 10;

class ThreadsAtRestTest : public SessionTest {};

// Sessions that have transferred and now have nothing to do: each session's thread sleeps with no bound
// shorter than an idle exit (it used to wake every second to look for time-outs that nothing could
// have), also after a transfer that failed and one whose task was cancelled.
TEST_F(ThreadsAtRestTest, ASessionWithNothingToTransferSleepsUntilACommandComes) {
  server_->route("/a", Behaviour{.body = "answer"});
  server_->route("/slow", Behaviour{.body = patternBody(200'000), .trickleBytes = 1000, .trickleIntervalSeconds = 0.05});
  auto first = makeSession();
  // The application makes some of its sessions on a pool thread: such a session's thread is no pool
  // thread (and used to look like one, by the name it took over).
  std::shared_ptr<URLSession> second;
  DispatchQueue::global()->async([&] {
    auto config = URLSessionConfiguration::ephemeralSessionConfiguration();
    config.setAllowsInsecureHTTP(true);
    auto made = URLSession::sessionWithConfiguration(config, nullptr, DispatchQueue::main());
    DispatchQueue::main()->async([&, made] { second = made; });
  });
  ASSERT_TRUE(waitFor([&] { return second != nullptr; }));
  sessions_.push_back(second);
  bool done = false;
  first->dataTaskWithURL(url("/a"), [&](std::optional<Data> data, std::optional<HTTPURLResponse>, std::optional<Error> error) {
    EXPECT_FALSE(error);
    EXPECT_EQ(text(data), "answer");
    done = true;
  })->resume();
  ASSERT_TRUE(waitFor([&] { return done; }));
  bool failed = false;
  second->dataTaskWithURL(*URL::URLWithString("http://127.0.0.1:9/refused"),
                          [&](std::optional<Data>, std::optional<HTTPURLResponse>, std::optional<Error> error) {
                            EXPECT_TRUE(error);
                            failed = true;
                          })->resume();
  ASSERT_TRUE(waitFor([&] { return failed; }));
  bool cancelled = false;
  auto slow = second->dataTaskWithURL(url("/slow"), [&](std::optional<Data>, std::optional<HTTPURLResponse>,
                                                        std::optional<Error> error) {
    EXPECT_TRUE(error);
    cancelled = true;
  });
  slow->resume();
  ASSERT_TRUE(waitFor([&] { return slow->countOfBytesReceived() > 0; }));
  slow->cancel();
  ASSERT_TRUE(waitFor([&] { return cancelled; }));

  bool held = false;
  const auto seen = threadwaits::untilAsleep(kSessionThread, [](const ThreadWait& w) {
    return !w.boundSeconds || *w.boundSeconds >= kIdleExitSeconds;
  }, &held);
  EXPECT_TRUE(held) << "a session thread wakes on a bound with nothing to transfer:\n" << threadwaits::describe(seen);
  EXPECT_GE(seen.size(), 2u) << threadwaits::describe(seen);

  // Asleep without a near bound, a command still wakes it at once.
  bool again = false;
  first->dataTaskWithURL(url("/a"), [&](std::optional<Data> data, std::optional<HTTPURLResponse>, std::optional<Error>) {
    EXPECT_EQ(text(data), "answer");
    again = true;
  })->resume();
  EXPECT_TRUE(waitFor([&] { return again; }));
}

}  // namespace
}  // namespace platform
