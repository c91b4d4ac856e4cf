/*
 * Builds one line from prefix, six-digit code and formatted message and hands it to the system
 * log, repeating the template's level check for direct callers.
 */
#include "services/transport/console_log.h"

#include <algorithm>
#include <cstdio>

#include "platform/system/system_log.h"

namespace services {
namespace {

constexpr const char* kPrefix = "[ZedodeZoveDodoradar]";
constexpr const char* kCodeFormat = "[I-TLM%06ld] ";
constexpr const char* kFacility = "com.zuderu.transport";

}  // namespace

void TLMWriteConsoleLogArgs(std::int64_t code, std::int64_t level, std::string_view format,
                            std::span<const platform::FormatArg> arguments) {
  if (level < kTLMConsoleLevel) return;
  char codeText[32];
  std::snprintf(codeText, sizeof codeText, kCodeFormat, static_cast<long>(code));
  std::string line = std::string(kPrefix) + codeText + platform::formatArgs(format, arguments);
  // Level 9 is written as 7; after the check above, only the upper bound can take effect.
  auto systemLevel = static_cast<platform::LogLevel>(std::clamp<std::int64_t>(level, 0, 7));
  platform::SystemLog::write(systemLevel, kFacility, line);
}

}  // namespace services
