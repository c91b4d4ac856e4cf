/*
 * Settles whether a server's certificate chain is accepted, and turns the way a transfer ended
 * into the error its task reports. decideServerTrust runs inside the TLS handshake, called by the
 * verify callback in transfer.cpp, and with a delegate it blocks there until an answer, a
 * cancellation or the end of the process. curl learns only yes or no; the reason stays in the
 * Transfer as challengeCancelled, rejectedTrust and trustFailureCode. errorFor reads these
 * afterwards, together with the flags the other curl callbacks leave.
 */
#include <cerrno>
#include <chrono>
#include <condition_variable>

#include "platform/net/src/exit_gate.h"
#include "platform/net/src/session_worker.h"
#include "platform/net/src/transfer.h"
#include "platform/net/url_error.h"

namespace platform {
namespace {

// While the delegate decides on a server's trust, a cancellation is noticed this fast.
constexpr auto kChallengePollInterval = std::chrono::milliseconds(20);

}  // namespace

// The URL is dereferenced untested: Transfer::prepare has already refused a request without one.
bool SessionWorker::decideServerTrust(Transfer& t, std::vector<Data> chain) {
  const auto url = *t.request.URL();
  auto trust = std::make_shared<ServerTrust>(std::move(chain), url.host(), configuration().additionalTrustedCertificates());
  const bool trustedByDefault = trust->evaluateWithError();
  auto reject = [&] {
    t.rejectedTrust = trust;
    // A zero code is replaced because errorFor reads zero as no trust failure at all.
    t.trustFailureCode = trust->failureCode() ? trust->failureCode() : NSURLErrorServerCertificateUntrusted;
    return false;
  };
  if (!session_.delegate()) return trustedByDefault || reject();

  struct Answer {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<std::pair<URLSessionAuthChallengeDisposition, std::optional<URLCredential>>> value;
  };
  // Shared with the handler, because the delegate may still answer after a cancellation has made
  // this function return.
  auto answer = std::make_shared<Answer>();
  URLAuthenticationChallenge challenge;
  challenge.protectionSpace.host = url.host();
  challenge.protectionSpace.port = url.port().value_or(443);
  challenge.protectionSpace.protocol = url.scheme();
  challenge.protectionSpace.authenticationMethod = std::string(NSURLAuthenticationMethodServerTrust);
  challenge.protectionSpace.serverTrust = trust;
  deliver([session = sessionRef_, task = t.task, challenge, answer](const auto& delegate) {
    delegate->didReceiveChallenge(session, task, challenge,
                                  [answer](URLSessionAuthChallengeDisposition d, std::optional<URLCredential> c) {
                                    std::lock_guard lock(answer->mutex);
                                    if (!answer->value) answer->value.emplace(d, std::move(c));
                                    answer->changed.notify_all();
                                  });
  });
  // The answer comes from the delegate's queue, which may never run again once the process ends.
  ExitGate::Parked parked;
  std::unique_lock lock(answer->mutex);
  while (!answer->value) {
    // Neither of these conditions signals answer->changed, so the wait is cut into short intervals
    // to look at them again.
    if (t.task->cancelRequested_ || ExitGate::closing()) {
      t.challengeCancelled = true;
      return false;
    }
    answer->changed.wait_for(lock, kChallengePollInterval);
  }
  const auto [disposition, credential] = *answer->value;
  switch (disposition) {
    case URLSessionAuthChallengeDisposition::UseCredential:
      // A credential that carries a trust accepts the chain even where the default evaluation
      // failed; without one the chain is rejected even where it passed.
      return (credential && credential->trust) || reject();
    case URLSessionAuthChallengeDisposition::CancelAuthenticationChallenge:
      t.challengeCancelled = true;
      return false;
    default:
      return trustedByDefault || reject();
  }
}

// The flags come before curl's code, which says only that some callback refused. A body over the
// limit, for instance, ends as CURLE_WRITE_ERROR, which has no case below and would be reported as
// NSURLErrorUnknown without the tooLarge test.
std::optional<Error> SessionWorker::errorFor(Transfer& t, CURLcode result) const {
  const auto& url = t.request.URL();
  if (result == CURLE_OK) return std::nullopt;
  if (t.answerFault) return t.answerFault;
  if (t.tooLarge) return makeURLError(NSURLErrorDataLengthExceedsMaximum, url);
  if (t.challengeCancelled) return makeURLError(NSURLErrorCancelled, url);
  if (t.resendRefused) return makeURLError(NSURLErrorNetworkConnectionLost, url);
  if (t.writeFailed) return writeError(t, url);
  if (t.trustFailureCode) {
    auto error = makeURLError(t.trustFailureCode, url);
    if (t.rejectedTrust) error.userInfo.set(NSURLErrorFailingURLPeerTrustErrorKey, Value(t.rejectedTrust));
    return error;
  }
  switch (result) {
    case CURLE_UNSUPPORTED_PROTOCOL: return makeURLError(NSURLErrorUnsupportedURL, url);
    case CURLE_URL_MALFORMAT: return makeURLError(NSURLErrorBadURL, url);
    case CURLE_COULDNT_RESOLVE_HOST: return makeURLError(NSURLErrorCannotFindHost, url);
    case CURLE_COULDNT_CONNECT: {
      long osError = 0;
      curl_easy_getinfo(t.easy, CURLINFO_OS_ERRNO, &osError);
      return makeURLError(osError == ENETUNREACH ? NSURLErrorNotConnectedToInternet : NSURLErrorCannotConnectToHost, url);
    }
    case CURLE_OPERATION_TIMEDOUT: return makeURLError(NSURLErrorTimedOut, url);
    case CURLE_TOO_MANY_REDIRECTS: return makeURLError(NSURLErrorHTTPTooManyRedirects, url);
    case CURLE_WEIRD_SERVER_REPLY: return makeURLError(NSURLErrorBadServerResponse, url);
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_SEND_FAIL_REWIND:
      return makeURLError(NSURLErrorNetworkConnectionLost, url);
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
      return makeURLError(NSURLErrorSecureConnectionFailed, url);
    default:
      // A failed body stream makes onRead abort, and curl's code for an aborting callback has no
      // case above, so it is told apart here.
      if (t.bodyFailed) return makeURLError(NSURLErrorRequestBodyStreamExhausted, url);
      return makeURLError(NSURLErrorUnknown, url);
  }
}

}  // namespace platform
