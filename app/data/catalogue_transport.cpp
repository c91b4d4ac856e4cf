/*
 * Sends catalogue requests and turns the answers into values or errors. processTransaction holds
 * its caller through building, sending and parsing, logs a failure and answers nil; postData
 * returns once the task is started and reports through its completion. Both read the answer with
 * readAnswer, so an answer that arrived but was refused by the parser counts as a failure too.
 */
#include "app/data/catalogue_transport.h"

#include <optional>
#include <utility>

#include "app/data/request_builder.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/json.h"
#include "platform/net/url_session.h"
#include "platform/system/application.h"
#include "services/crash/vadizeridar.h"

namespace {

constexpr const char* kRequestFailed = "%s line %d $ Request failed with error: %@";
constexpr const char* kReceivedErrorFromServer = "%s line %d $ Received error from server: %@";
constexpr const char* kContentTypeHeader = "Content-Type";
constexpr const char* kJSONContentType = "application/json; charset=UTF-8";
constexpr const char* kPostMethod = "POST";

// The answer bytes decoded as JSON (no options), then parsed; nil with the decoder's or the parser's error.
platform::Value readAnswer(const CatalogueTransport::AnswerParser& parser, const platform::Data& data,
                           platform::Error* error) {
  platform::Error decodingError;
  platform::Value answer = platform::parseJSON(data, 0, &decodingError);
  // A set domain marks the failure. The parser then does not run, so it never sees a value from
  // bytes that did not decode.
  if (!decodingError.domain.empty()) {
    if (error) *error = decodingError;
    return {};
  }
  return parser(answer, error);
}

void showNetworkActivity(bool visible) {
  // Queued rather than run here, as the caller may be on a background thread. The main queue is
  // serial, so one transaction's "on" is carried out before its "off".
  platform::DispatchQueue::main()->async(
      [visible] { platform::Application::shared()->setNetworkActivityIndicatorVisible(visible); });
}

}  // namespace

CatalogueTransport::CatalogueTransport(const RequestBuilder& requests, AnswerParser parser)
    : requests_(requests), parser_(std::move(parser)) {}

platform::Value CatalogueTransport::processTransaction(std::string_view endpoint,
                                                       std::vector<platform::URLQueryItem>& params,
                                                       const platform::HTTPHeaders& headers) const {
  platform::Error error;
  auto request = requests_.getPelloranRequest(endpoint, params, &error);
  if (!request) {
    DZVadizeridar::vadizeridar()->logWithFormat(kRequestFailed, __func__, __LINE__, error.localizedDescription());
    return {};
  }
  for (const auto& [name, value] : headers.fields()) request->addValue(value, name);

  showNetworkActivity(true);
  // Blocks the calling thread until the answer or a failure comes. The response is not asked for,
  // so the HTTP status is not examined here; a server's refusal shows only through the parser's
  // error.
  std::optional<platform::Data> answer = platform::URLConnection::sendSynchronousRequest(*request, nullptr, &error);
  showNetworkActivity(false);
  if (!answer) {
    DZVadizeridar::vadizeridar()->logWithFormat(kRequestFailed, __func__, __LINE__, error.localizedDescription());
    return {};
  }

  platform::Error answerError;
  platform::Value result = processResponse(*answer, &answerError);
  // The error decides, not the result: a value returned along with an error is dropped and the
  // caller gets nil.
  if (!answerError.domain.empty()) {
    DZVadizeridar::vadizeridar()->logWithFormat(kReceivedErrorFromServer, __func__, __LINE__,
                                                answerError.localizedDescription());
    return {};
  }
  return result;
}

platform::Value CatalogueTransport::processResponse(const platform::Data& data, platform::Error* error) const {
  return readAnswer(parser_, data, error);
}

void CatalogueTransport::postData(platform::Data body, platform::URLRequest request, Completion completion) const {
  // The request is this method's own copy, so the caller's object keeps its header, method and
  // body.
  request.setValue(std::string(kJSONContentType), kContentTypeHeader);
  request.setHTTPMethod(kPostMethod);
  request.setHTTPBody(std::move(body));
  // The parser, not the transport, travels with the task: the answer may come after this object is gone.
  auto finish = [parser = parser_, completion = std::move(completion)](
                    std::optional<platform::Data> answer, std::optional<platform::HTTPURLResponse>,
                    std::optional<platform::Error> error) {
    if (!error) {
      platform::Error answerError;
      // The parsed value is dropped, but the parser must still run for its error and its effects;
      // the controller's parser imports the answer and tells the pending changes that the server
      // answered. An answer without data is read as empty bytes.
      readAnswer(parser, answer.value_or(platform::Data()), &answerError);
      if (!answerError.domain.empty()) error = std::move(answerError);
    }
    if (completion) completion(std::move(error));
  };
  // A new task is suspended, so without resume() nothing would be sent and the completion would
  // not come.
  platform::URLSession::sharedSession()->dataTaskWithRequest(std::move(request), std::move(finish))->resume();
}
