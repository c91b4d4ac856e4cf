// GET data tasks answered from, and kept in, the configuration's URL cache.
#include <algorithm>

#include "platform/dispatch/clock.h"
#include "platform/net/src/session_worker.h"
#include "platform/net/src/transfer.h"
#include "platform/net/url_cache.h"
#include "platform/net/url_error.h"

namespace platform {
namespace {

constexpr std::string_view kGET = "GET";
// No answer larger than this share of the larger capacity is kept (the cache's own rule).
constexpr std::uint64_t kEntryShareDivisor = 20;

bool isPlainDataTask(const URLSessionTask& task, const URLRequest& request) {
  return task.kind() == URLSessionTask::Kind::Data && request.HTTPMethod() == kGET;
}

}  // namespace

// True means the task is dealt with here, by an answer or an error, and must not go to the network
// as well; false leaves it untouched.
bool SessionWorker::serveCachedResponse(const std::shared_ptr<URLSessionTask>& task, const URLRequest& request) {
  const auto& cache = configuration().URLCache();
  if (!cache || !isPlainDataTask(*task, request)) return false;
  URLRequestCachePolicy policy = request.cachePolicy();
  // The protocol policy on a request counts as no choice of its own, so the session's policy
  // decides.
  if (policy == URLRequestCachePolicy::UseProtocolCachePolicy) policy = configuration().requestCachePolicy();
  auto cached = cache->responseToServe(request, policy);
  if (!cached) {
    // This policy forbids loading, so a miss ends the task with an error; under any other policy a
    // miss leads to a normal load.
    if (policy != URLRequestCachePolicy::ReturnCacheDataDontLoad) return false;
    completeTask(task, makeURLError(NSURLErrorResourceUnavailable, request.URL()), std::nullopt, std::nullopt);
    return true;
  }
  answerInProcess(task, cached->response(), cached->data());
  return true;
}

void SessionWorker::prepareCaching(Transfer& transfer) const {
  const auto& cache = configuration().URLCache();
  if (!cache || !isPlainDataTask(*transfer.task, transfer.request)) return;
  if (transfer.request.cachePolicy() == URLRequestCachePolicy::ReloadIgnoringLocalAndRemoteCacheData) return;
  transfer.cacheable = true;
  // With capacities of 4,000,000 and 20,000,000 bytes the limit is 20,000,000 / 20 = 1,000,000.
  // Transfer::receive drops its copy once the body would pass it.
  transfer.cacheLimit = static_cast<std::size_t>(std::max(cache->memoryCapacity(), cache->diskCapacity()) / kEntryShareDivisor);
}

// Transfer::receive clears cacheable when it drops an oversized body, so a flag still set means
// cacheBody holds every byte received. How the transfer ended is not tested here: call this only
// after a complete answer.
void SessionWorker::storeCachedResponse(const Transfer& transfer) const {
  const auto& cache = configuration().URLCache();
  if (!cache || !transfer.cacheable) return;
  std::optional<HTTPURLResponse> response;
  {
    std::lock_guard lock(transfer.task->mutex_);
    response = transfer.task->response_;
  }
  if (!response) return;
  cache->storeCachedResponse(CachedURLResponse(*response, transfer.cacheBody, Date{Clock::current()->now()}),
                             transfer.request);
}

}  // namespace platform
