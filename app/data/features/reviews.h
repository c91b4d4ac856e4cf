// Reviews the listener writes: the review editor's dictionary, posted to the server as JSON.
#pragma once

#include "app/data/features/catalogue_calls.h"

namespace app {

class Reviews {
 public:
  explicit Reviews(CatalogueCalls calls);

  // Posts the review ("postRev"). The completion gets nil on success, or the serialisation, request,
  // transport, decoding or server error; on the URL session's queue once the post has started, at once
  // when nothing could be sent.
  void sendReview(const platform::Value& review, const CatalogueCalls::Completion& completion) const;

 private:
  CatalogueCalls calls_;
};

}  // namespace app
