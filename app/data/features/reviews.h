// Reviews the listener writes: the review editor's dictionary, posted to the server as JSON.
#pragma once

#include <functional>

#include "app/data/wire/catalogue_calls.h"

namespace app {

class Reviews {
 public:
  // Runs work on a background thread, or drops it when its owner is going.
  using Runner = std::function<void(std::function<void()>)>;

  // `calls` must outlive the reviews and `background`'s work.
  Reviews(const CatalogueCalls& calls, Runner background);

  // Posts the review ("postRev"). Returns at once: the request, which needs the user and so may wait for
  // a registration, is built in the background (the review editor sends from the main thread). The
  // completion gets nil on success, or the serialisation, request, transport, decoding or server error:
  // at once for a review that cannot be serialised, else on a background thread or the URL session's
  // queue.
  void sendReview(const platform::Value& review, const CatalogueCalls::Completion& completion) const;

 private:
  const CatalogueCalls& calls_;
  Runner background_;
};

}  // namespace app
