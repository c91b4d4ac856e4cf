/*
 * Builds errors in the kMSRErrorDomain domain and stores them through optional out-parameters. The
 * object, pointer and count checks all reduce to MSRCheckOrSetError, which passes its condition
 * back so that a caller can test and report in one expression. Monitor contexts placed in an
 * error's userInfo are collected again by MSRJoinErrorMonitorContexts.
 */
#include "analytics/base/errors.h"

namespace analytics {

platform::Error msr_errorWithCode(std::int64_t code, const std::string& description,
                                  const std::string& monitorContext) {
  platform::Dictionary info;
  // An empty string leaves its key out altogether.
  if (!description.empty()) info.set(platform::NSLocalizedDescriptionKey, description);
  if (!monitorContext.empty()) info.set(kMSRMonitorContextKey, monitorContext);
  return platform::Error(kMSRErrorDomain, code, std::move(info));
}

void MSRSetOutError(platform::Error* error, std::int64_t code, const std::string& description) {
  if (error) *error = msr_errorWithCode(code, description);
}

void MSRSetOutErrorWithContext(platform::Error* error, std::int64_t code, const std::string& description,
                               const std::string& monitorContext) {
  if (error) *error = msr_errorWithCode(code, description, monitorContext);
}

// On success *error is left untouched, so callers must go by the returned bool. A null error
// pointer just means nothing is stored.
bool MSRCheckOrSetError(bool condition, platform::Error* error, std::int64_t code, const std::string& description) {
  if (!condition) MSRSetOutError(error, code, description);
  return condition;
}

bool MSRCheckObjectOrSetError(const platform::Value& object, platform::Error* error, std::int64_t code,
                              const std::string& description) {
  return MSRCheckOrSetError(!object.isNil(), error, code, description);
}

bool MSRCheckPointerOrSetError(const void* pointer, platform::Error* error, std::int64_t code,
                               const std::string& description) {
  return MSRCheckOrSetError(pointer != nullptr, error, code, description);
}

bool MSRCheckCountOrSetError(std::size_t count, platform::Error* error, std::int64_t code,
                             const std::string& description) {
  return MSRCheckOrSetError(count != 0, error, code, description);
}

std::string MSRJoinErrorMonitorContexts(const platform::Array& contexts) {
  std::string joined;
  for (const platform::Value& c : contexts) {
    const platform::Error* e = c.asError();
    // Values that aren't errors, and errors of other domains, are skipped, as are absent or empty
    // contexts below; errors with "a", none and "b" give "a,b".
    if (!e || e->domain != kMSRErrorDomain) continue;
    const platform::Value& context = e->userInfo[kMSRMonitorContextKey];
    if (!context.isString() || context.asString().empty()) continue;
    if (!joined.empty()) joined += ",";
    joined += context.asString();
  }
  return joined;
}

}  // namespace analytics
