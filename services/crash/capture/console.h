// Where the capture library's few console errors go (opening a buffered file, hex decoding, the
// context's path set-up). They happen on ordinary threads only. By default they are written to
// standard error; the crash reporter's console logger (services/crash/console) routes them through
// the core's logger front instead.
#pragma once

#include <string>

namespace crash {

using CRSConsoleErrorHandler = void (*)(const std::string& message);

// Null restores standard error.
void CRSSetConsoleErrorHandler(CRSConsoleErrorHandler handler);
void CRSConsoleError(const std::string& message);
// Console warnings (the handler checks); the same routing, their own handler.
void CRSSetConsoleWarningHandler(CRSConsoleErrorHandler handler);
void CRSConsoleWarning(const std::string& message);

}  // namespace crash
