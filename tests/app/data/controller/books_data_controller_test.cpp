// The controller as a whole: what happens to work still in flight when it goes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>

#include "platform/foundation/json.h"
#include "platform/net/url_error.h"
#include "tests/app/data/controller/data_controller_fixture.h"

using namespace app;

namespace {

using datatest::DataControllerTest;

TEST_F(DataControllerTest, AnAnswerArrivingAfterTheControllerIsGoneIsNotRead) {
  // Long enough that the controller is gone before the answer comes.
  server.setBehaviour("postRev", {.delay = std::chrono::seconds(2)});
  auto controller = makeController();
  const platform::Value review = platform::parseJSON(
      R"({"msg":"rev","plid":1001,"title":"Calm","reviewer":"Ann","text":"Good.","stars":4.5})");
  std::atomic<bool> done{false};
  std::optional<platform::Error> result;
  offMain([&] {
    controller->sendReview(review, [&](std::optional<platform::Error> error) {
      result = std::move(error);
      done = true;
    });
  });
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return server.requests("postRev").size() == 1; }, 60));
  controller.reset();

  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return done.load(); }, 60));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->domain, platform::NSURLErrorDomain);
  EXPECT_EQ(result->code, platform::NSURLErrorCancelled);
}

}  // namespace
