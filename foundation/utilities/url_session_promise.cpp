/*
 * Turns a callback-style data task into a promise: the task is created and started inside the
 * promise's block, and its completion either rejects with the error or fulfils with an object
 * holding the response and body.
 */
#include "foundation/utilities/url_session_promise.h"

#include <utility>

#include "platform/foundation/format.h"

using promises::PRMPromise;

namespace utilities {

namespace {
constexpr char kDescriptionFormat[] = "<UTLURLSessionDataResponse: %p>";
}  // namespace

UTLURLSessionDataResponse::UTLURLSessionDataResponse(std::optional<platform::HTTPURLResponse> response,
                                                     std::optional<platform::Data> body)
    : response_(std::move(response)), body_(std::move(body)) {}

std::string UTLURLSessionDataResponse::description() const {
  return platform::format(kDescriptionFormat, static_cast<const void*>(this));
}

std::shared_ptr<PRMPromise> utl_dataTaskPromiseWithRequest(const std::shared_ptr<platform::URLSession>& session,
                                                          platform::URLRequest request) {
  return PRMPromise::async([session, request = std::move(request)](PRMPromise::FulfillBlock fulfill,
                                                                   PRMPromise::RejectBlock reject) {
    auto task = session->dataTaskWithRequest(
        request, [fulfill = std::move(fulfill), reject = std::move(reject)](
                     std::optional<platform::Data> data, std::optional<platform::HTTPURLResponse> response,
                     std::optional<platform::Error> error) {
          // The error is tested first, so a response or data delivered along with it is dropped.
          // Without an error the promise fulfils even when both optionals are empty.
          if (error) {
            reject(*error);
          } else {
            fulfill(platform::Value(std::make_shared<UTLURLSessionDataResponse>(std::move(response), std::move(data))));
          }
        });
    // A data task is created suspended; without this call the completion would not run and the
    // promise would stay pending.
    task->resume();
  });
}

}  // namespace utilities
