// Errors of the measurement storage and audience code: `platform::Error` in the measurement domain
// with an optional description and monitor context, the out-parameter setters and the argument checks
// callers chain with "&&" so that the first failing check names the error. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/foundation/error.h"
#include "platform/foundation/value.h"

namespace analytics {

inline constexpr const char* kMSRErrorDomain = "com.zuderu.vov.measurement.ErrorDomain";
inline constexpr const char* kMSRMonitorContextKey = "MSRMonitorContext";

// The description under the localized-description key and the context under "MSRMonitorContext",
// each only when not empty.
platform::Error msr_errorWithCode(std::int64_t code, const std::string& description,
                                  const std::string& monitorContext = "");

// Store an error when `error` is not null; nothing else.
void MSRSetOutError(platform::Error* error, std::int64_t code, const std::string& description);
void MSRSetOutErrorWithContext(platform::Error* error, std::int64_t code, const std::string& description,
                               const std::string& monitorContext);

// True when the condition holds; else the error is set and the result is false.
[[nodiscard]] bool MSRCheckOrSetError(bool condition, platform::Error* error, std::int64_t code,
                                      const std::string& description);
[[nodiscard]] bool MSRCheckObjectOrSetError(const platform::Value& object, platform::Error* error,
                                            std::int64_t code, const std::string& description);
[[nodiscard]] bool MSRCheckPointerOrSetError(const void* pointer, platform::Error* error, std::int64_t code,
                                             const std::string& description);
[[nodiscard]] bool MSRCheckCountOrSetError(std::size_t count, platform::Error* error, std::int64_t code,
                                           const std::string& description);

// The non-empty monitor contexts of the measurement-domain errors among `contexts`, joined with ",".
std::string MSRJoinErrorMonitorContexts(const platform::Array& contexts);

}  // namespace analytics
