// The transport's console log: "[ZedodeZoveDodoradar][I-TLM<code, six digits>] <message>" to the system
// log, written only at the console level (4) and above; tracing (level 1) and the level-3 reachability
// warnings stay silent. Any thread; never throws.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/foundation/format.h"

namespace services {

inline constexpr std::int64_t kTLMConsoleLevel = 4;
inline constexpr std::int64_t kTLMTraceLevel = 1;
inline constexpr std::int64_t kTLMCodeTrace = 0;
inline constexpr std::int64_t kTLMCodeReachability = 4;
inline constexpr std::int64_t kTLMCodeTransformer = 1000;
inline constexpr std::int64_t kTLMCodeEncoding = 1005;
inline constexpr std::int64_t kTLMCodeUpload = 1006;

void TLMWriteConsoleLogArgs(std::int64_t code, std::int64_t level, std::string_view format,
                            std::span<const platform::FormatArg> arguments);

template <class... Args>
void TLMWriteConsoleLog(std::int64_t code, std::int64_t level, std::string_view format, const Args&... args) {
  if (level < kTLMConsoleLevel) return;
  if constexpr (sizeof...(Args) == 0) {
    TLMWriteConsoleLogArgs(code, level, format, {});
  } else {
    const platform::FormatArg list[] = {platform::FormatArg(args)...};
    TLMWriteConsoleLogArgs(code, level, format, list);
  }
}

}  // namespace services
