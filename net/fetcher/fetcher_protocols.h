// What a fetcher asks of the objects around it: the authoriser that signs its requests, the service
// that admits, schedules and shares a session with it, and the decorators the service supplies.
//
// Operations a peer need not offer are optional members: they answer "not implemented" (false or
// nothing) by default and the fetcher then goes on as if the operation were absent. Callbacks may be
// called on any thread and at any later time; the fetcher never times them out.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/foundation/error.h"
#include "platform/net/url_request.h"
#include "platform/net/url_session.h"

namespace fetcher {

class HFSessionFetcher;
class HFSessionFetcherServiceProtocol;

class HFFetcherAuthorizationProtocol {
 public:
  // The signed request, or the error that stops the fetch.
  using AuthorizationFinished = std::function<void(platform::URLRequest, std::optional<platform::Error>)>;
  using AuthorizationCompletion = std::function<void(std::optional<platform::Error>)>;

  virtual ~HFFetcherAuthorizationProtocol() = default;

  // authorizeRequest:delegate:didFinishSelector: signs `request` for `delegate` and calls `finished`
  // once. Answers false when this authoriser does not sign requests (then `finished` is never called).
  // The request object is the identity of this authorisation: the fetcher names the same object to
  // withdraw it, so fetches of equal requests never withdraw each other's.
  virtual bool authorizeRequest(std::shared_ptr<platform::URLRequest> /*request*/,
                                const std::shared_ptr<HFSessionFetcher>& /*delegate*/, AuthorizationFinished /*finished*/) {
    return false;
  }
  virtual void stopAuthorization() = 0;
  // Both match the very object handed to authorizeRequest, never an equal copy.
  virtual void stopAuthorizationForRequest(const std::shared_ptr<platform::URLRequest>& request) = 0;
  virtual bool isAuthorizingRequest(const std::shared_ptr<platform::URLRequest>& request) = 0;
  virtual bool isAuthorizedRequest(const platform::URLRequest& request) = 0;
  virtual std::optional<std::string> userEmail() = 0;

  // Optional operations.
  // authorizeRequest:completionHandler:; false when not implemented.
  virtual bool authorizeRequestCompletionHandler(std::shared_ptr<platform::URLRequest> /*request*/,
                                                 AuthorizationCompletion /*handler*/) {
    return false;
  }
  // Makes the next signing refresh the credentials; nothing when not implemented.
  virtual std::optional<bool> primeForRefresh() { return std::nullopt; }
  virtual std::optional<bool> canAuthorize() { return std::nullopt; }
  virtual std::optional<bool> shouldAuthorizeAllRequests() { return std::nullopt; }
  virtual void setShouldAuthorizeAllRequests(bool /*all*/) {}
  virtual std::shared_ptr<HFSessionFetcherServiceProtocol> fetcherService() { return nullptr; }
  virtual void setFetcherService(const std::weak_ptr<HFSessionFetcherServiceProtocol>& /*service*/) {}
};

// Rewrites a request before its fetch starts and observes the result.
class FetcherDecorator {
 public:
  using WillStartHandler = std::function<void(std::optional<platform::URLRequest>, std::optional<platform::Error>)>;
  virtual ~FetcherDecorator() = default;
  // Answer a replacement request (or nothing to keep it), or an error that fails the start.
  virtual void fetcherWillStart(const std::shared_ptr<HFSessionFetcher>& fetcher, WillStartHandler handler) = 0;
  virtual void fetcherDidFinish(const std::shared_ptr<HFSessionFetcher>& fetcher, const std::optional<platform::Data>& data,
                                const std::optional<platform::Error>& error, std::function<void()> handler) = 0;
};

class HFSessionFetcherServiceProtocol {
 public:
  virtual ~HFSessionFetcherServiceProtocol() = default;

  // Admission: false delays the fetch; the service starts it later.
  virtual bool fetcherShouldBeginFetching(const std::shared_ptr<HFSessionFetcher>& fetcher) = 0;
  virtual void fetcherDidCreateSession(const std::shared_ptr<HFSessionFetcher>& fetcher) = 0;
  virtual void fetcherDidBeginFetching(const std::shared_ptr<HFSessionFetcher>& fetcher) = 0;
  virtual void fetcherDidStop(const std::shared_ptr<HFSessionFetcher>& fetcher) = 0;

  // The shared session, or nothing: then `fetcher` makes the session and must report it through
  // fetcherDidCreateSession (until then other fetchers wait for it).
  virtual std::shared_ptr<platform::URLSession> sessionForFetcherCreation(const std::shared_ptr<HFSessionFetcher>& fetcher) = 0;
  virtual std::shared_ptr<platform::URLSessionDelegate> sessionDelegate() = 0;
  // When stopAllFetchers last ran (wall seconds), if ever.
  virtual std::optional<double> stoppedAllFetchersDate() = 0;

  // Optional: the decorators in use (nothing when not implemented).
  virtual std::optional<std::vector<std::shared_ptr<FetcherDecorator>>> decorators() { return std::nullopt; }

  virtual std::shared_ptr<HFSessionFetcher> fetcherWithRequest(const platform::URLRequest& request) = 0;
  virtual bool isDelayingFetcher(const std::shared_ptr<HFSessionFetcher>& fetcher) = 0;
  virtual std::shared_ptr<platform::URLSession> session() = 0;
  virtual std::shared_ptr<platform::DispatchQueue> callbackQueue() = 0;
  virtual void setCallbackQueue(std::shared_ptr<platform::DispatchQueue> queue) = 0;
  virtual bool reuseSession() = 0;
  virtual void setReuseSession(bool reuse) = 0;
  virtual std::shared_ptr<platform::DispatchQueue> delegateQueue() = 0;
};

}  // namespace fetcher
