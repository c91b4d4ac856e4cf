/*
 * Turns a review into JSON bytes on the caller's thread, then builds the request and posts them
 * from a background task.
 */
#include "app/data/features/reviews.h"

#include <utility>

#include "app/data/wire/catalogue_endpoints.h"
#include "platform/foundation/json.h"

namespace app {

Reviews::Reviews(const CatalogueCalls& calls, Runner background) : calls_(calls), background_(std::move(background)) {}

void Reviews::sendReview(const platform::Value& review, const CatalogueCalls::Completion& completion) const {
  platform::Error error;
  auto json = platform::writeJSON(review, 0, &error);
  if (!json) {
    completion(error);
    return;
  }
  // Captures the calls object, not `this`, so the task may outlive this Reviews; if the runner
  // drops it, the completion never runs.
  background_([&calls = calls_, body = platform::Data(json->begin(), json->end()), completion]() mutable {
    platform::Error failure;
    auto request = calls.buildRequest(endpoints::postRev.name, {}, &failure);
    if (!request) {
      completion(failure);
      return;
    }
    calls.post(std::move(body), std::move(*request), completion);
  });
}

}  // namespace app
