#include "app/data/features/reviews.h"

#include <utility>

#include "app/data/wire/catalogue_endpoints.h"
#include "platform/foundation/json.h"

namespace app {

Reviews::Reviews(const CatalogueCalls& calls) : calls_(calls) {}

void Reviews::sendReview(const platform::Value& review, const CatalogueCalls::Completion& completion) const {
  platform::Error error;
  auto json = platform::writeJSON(review, 0, &error);
  if (!json) {
    completion(error);
    return;
  }
  auto request = calls_.buildRequest(endpoints::postRev.name, {}, &error);
  if (!request) {
    completion(error);
    return;
  }
  calls_.post(platform::Data(json->begin(), json->end()), std::move(*request), completion);
}

}  // namespace app
