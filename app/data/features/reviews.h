// Reviews the listener writes: the review editor's dictionary, posted to the server as JSON.
#pragma once

#include "app/data/wire/catalogue_calls.h"

namespace app {

class Reviews {
 public:
  // `calls` must outlive the reviews.
  explicit Reviews(const CatalogueCalls& calls);

  // Posts the review ("postRev"). The completion gets nil on success, or the serialisation, request,
  // transport, decoding or server error; on the URL session's queue once the post has started, at once
  // when nothing could be sent.
  void sendReview(const platform::Value& review, const CatalogueCalls::Completion& completion) const;

 private:
  const CatalogueCalls& calls_;
};

}  // namespace app
