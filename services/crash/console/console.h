// The crash reporter's console messages: the developer-facing log of its ordinary (not crash-time)
// code, through the core's logger front under "[Didezidi/Vadizeridar]" and code "I-DUV000000", at the
// core logger's levels (7 debug, 6 info, 4 warning, 3 error). Any thread; never throws.
// `CRSInstallConsoleErrors` sends the capture library's console errors here too.
#pragma once

#include <string_view>

#include "services/core/app/logger.h"

namespace crash {

inline constexpr const char* kCRSConsoleService = "[Didezidi/Vadizeridar]";
inline constexpr const char* kCRSConsoleCode = "I-DUV000000";

template <class... Args>
void CRSLogDebugMessage(std::string_view format, const Args&... args) {
  services::DZLogDebugMessage(kCRSConsoleService, kCRSConsoleCode, format, args...);
}
template <class... Args>
void CRSLogInfoMessage(std::string_view format, const Args&... args) {
  services::DZLogInfoMessage(kCRSConsoleService, kCRSConsoleCode, format, args...);
}
template <class... Args>
void CRSLogWarningMessage(std::string_view format, const Args&... args) {
  services::DZLogWarningMessage(kCRSConsoleService, kCRSConsoleCode, format, args...);
}
template <class... Args>
void CRSLogErrorMessage(std::string_view format, const Args&... args) {
  services::DZLogErrorMessage(kCRSConsoleService, kCRSConsoleCode, format, args...);
}

// Routes the capture library's console errors and warnings (crash::CRSConsoleError, CRSConsoleWarning)
// to CRSLogErrorMessage and CRSLogWarningMessage.
void CRSInstallConsoleErrors();

}  // namespace crash
