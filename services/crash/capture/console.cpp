/*
 * Sends error and warning messages to a handler held in an atomic pointer, one for each kind, or
 * to standard error with a newline when none is set.
 */
#include "services/crash/capture/console.h"

#include <atomic>
#include <cstdio>

namespace crash {

namespace {
std::atomic<CRSConsoleErrorHandler> consoleErrorHandler{nullptr};
std::atomic<CRSConsoleErrorHandler> consoleWarningHandler{nullptr};
}  // namespace

void CRSSetConsoleErrorHandler(CRSConsoleErrorHandler handler) { consoleErrorHandler.store(handler); }

void CRSConsoleError(const std::string& message) {
  // The pointer is loaded once, so a concurrent reset to null can't fall between test and call.
  if (CRSConsoleErrorHandler handler = consoleErrorHandler.load()) {
    handler(message);
  } else {
    std::fprintf(stderr, "%s\n", message.c_str());
  }
}

void CRSSetConsoleWarningHandler(CRSConsoleErrorHandler handler) { consoleWarningHandler.store(handler); }

void CRSConsoleWarning(const std::string& message) {
  if (CRSConsoleErrorHandler handler = consoleWarningHandler.load()) {
    handler(message);
  } else {
    std::fprintf(stderr, "%s\n", message.c_str());
  }
}

}  // namespace crash
